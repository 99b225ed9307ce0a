// The bytes a server holds for its connections at once: request bodies while they are read and
// served, then the part of each answer its caller has not taken yet. Internal to the serving side.
//
// A holding of at most kUncountedBytes is not counted (the connection limit bounds those: 256
// connections hold at most 16 MiB), so small calls never take the budget's lock. A claim that does
// not fit waits in line, first come first served, without being asked again: when room is given
// back the budget makes the claim itself and calls the waiter's `granted`. A claim that is alone
// may exceed the limit, so that one body of any allowed size can be served.
//
// Threads: every listen thread of the server. One mutex guards every claim's fields and the line.
// `granted` runs with that mutex held: it may only hand the news to its thread (lock order: the
// budget's mutex before a listen thread's hand-over mutex) and must not call the budget.
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <mutex>

namespace rpc_internal {

constexpr uint64_t kUncountedBytes = 64 * 1024;

class RequestBudget {
 public:
  // What one connection holds; owned by the connection, which calls release() before it goes.
  class Claim {
   public:
    explicit Claim(std::function<void()> granted) : granted_(std::move(granted)) {}
    Claim(const Claim&) = delete;  // the line points at it
    Claim& operator=(const Claim&) = delete;

   private:
    friend class RequestBudget;
    // Written by the owner's thread only: the claim may hold or wait for something, so releasing
    // it needs the lock. Lets a small call skip the lock without reading what grants write.
    bool engaged_ = false;
    uint64_t held_ = 0;    // counted bytes this claim holds
    uint64_t wanted_ = 0;  // counted bytes it waits for (waiting_)
    bool waiting_ = false;
    std::list<Claim*>::iterator place_;  // in the line, while waiting_
    std::function<void()> granted_;
  };

  explicit RequestBudget(uint64_t limit) : limit_(limit) {}
  RequestBudget(const RequestBudget&) = delete;
  RequestBudget& operator=(const RequestBudget&) = delete;

  // Makes `claim` hold `bytes` (it holds nothing now). True when it does at once; false when it
  // waits in line, and its `granted` runs once the budget has made the claim.
  bool claimOrWait(Claim& claim, uint64_t bytes);
  // Makes `claim` hold `bytes` instead of what it holds, at once or not at all: false (nothing
  // changed) when more bytes do not fit. Never waits.
  bool resize(Claim& claim, uint64_t bytes);
  // Gives back what `claim` holds or takes it out of the line.
  void release(Claim& claim) { resize(claim, 0); }
  // The server ends: nobody is granted anything any more (their threads are going away).
  void close();

  // Counted bytes held and claims waiting (tests, traces).
  uint64_t held();
  size_t waiting();

 private:
  static uint64_t counted(uint64_t bytes) { return bytes > kUncountedBytes ? bytes : 0; }
  bool fitsLocked(uint64_t more) const { return held_ == 0 || held_ + more <= limit_; }
  void grantLocked();

  const uint64_t limit_;
  std::mutex mutex_;
  uint64_t held_ = 0;
  std::list<Claim*> line_;
  bool closed_ = false;
};

}  // namespace rpc_internal
