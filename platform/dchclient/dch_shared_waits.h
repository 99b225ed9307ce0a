// Data waits of one process that share one connection to a DCH.
//
// A data wait parked on a connection of its own costs a TCP connection of the DCH (which takes
// a bounded number) and three descriptors in a process that runs the DCH itself; an agent with
// thousands of groups would run out of both. Here every data wait of the process for one DCH
// endpoint is parked on one shared TCP connection (a DchConnection without its UDP companion:
// the DCH answers these waits on the connection), numbered by a tag of its own (DCH_objectPtr
// after DCH_status in dc_waitOnData): the DCH ends each data message for it, and a refusal to
// park it, with that number, and one reader thread hands each message to its wait.
//
// Ownership and threads: a hub is shared by its waits (std::shared_ptr); the last wait to leave
// closes it, and its destructor stops and joins the reader thread before the connection is
// closed. Any thread may park, leave, cancel and confirm; one thread at a time waits on a given
// tag. Sends take turns under the send lock (never held while a wait waits); the reader thread
// only receives. When the connection fails every wait of the hub fails (status 1) and later
// waits are parked on a new hub.
//
// Placing: the first caller that finds no usable hub for the endpoint connects one, with no lock
// held; callers that come meanwhile wait for its outcome. cancelPlacements() ends the connects in
// progress (and has later ones fail) until resumePlacements(), so a stop never waits out a
// connect's time-out.
//
// Memory: what a hub holds for its waits is counted by each message's size plus a fixed
// overhead (kDchSharedWaitMessageOverhead). A wait holds at most kDchSharedWaitQueueBytes and all
// waits of a hub together at most kDchSharedWaitsQueueBytes: beyond, the oldest message of the
// wait that holds the most is dropped with a trace line (the receiving wait's own oldest at its
// bound), so a wait whose thread stalls never stops the rows of the others (with a connection of
// its own it would have been dropped by the DCH instead).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/agentutil/clock.h"
#include "platform/dchclient/dch_connection.h"

constexpr size_t kDchSharedWaitQueueBytes = 4u * 1024 * 1024;
constexpr size_t kDchSharedWaitsQueueBytes = 64u * 1024 * 1024;
// What a queued message costs beside its bytes (its vector, its queue slot, the allocator).
constexpr size_t kDchSharedWaitMessageOverhead = 64;

class DchSharedDataWaits {
 public:
  // The open hub of `endpoint` (a new one, connected, when there is none or it failed); null
  // when it cannot connect within the endpoint's time-out, or placements are cancelled.
  static std::shared_ptr<DchSharedDataWaits> forEndpoint(const DchEndpoint& endpoint,
                                                         zox::Clock& clock);
  // Ends the connects of hubs in progress at once and has every later one fail, until
  // resumePlacements(). Waits already placed are not touched. Any thread.
  static void cancelPlacements();
  static void resumePlacements();

  ~DchSharedDataWaits();
  DchSharedDataWaits(const DchSharedDataWaits&) = delete;
  DchSharedDataWaits& operator=(const DchSharedDataWaits&) = delete;

  // Parks a data wait for (applName, attrGroup): its tag, or 0 when the request was not sent.
  uint32_t park(const std::string& applName, const std::string& attrGroup);
  // The next data message of `tag`: 0 with it, -1 cancelled, 1 failure (connection gone, or the
  // DCH refused the wait), 2 nothing within `timeoutMs` (negative: no limit).
  int next(uint32_t tag, std::vector<uint8_t>& message, int timeoutMs);
  void cancel(uint32_t tag);
  bool cancelled(uint32_t tag);
  // Takes the wait out of the DCH's waiting list and forgets it.
  void leave(uint32_t tag);
  // Waits until the DCH has taken every request sent on the shared connection so far (see
  // DchWait::confirm). 0 when confirmed.
  int confirm(const std::string& application, int timeoutMs);

 private:
  struct Wait {
    std::string applName, attrGroup;
    std::deque<std::vector<uint8_t>> messages;
    size_t bytes = 0;
    bool cancelled = false;
    bool refused = false;
    std::condition_variable arrived;
  };

  DchSharedDataWaits(std::unique_ptr<DchConnection> connection, const DchEndpoint& endpoint,
                     zox::Clock& clock);
  bool connect();
  // Sends the whole request by the time-out; a failure gives the connection up. sendWithTurn
  // is for a caller that holds sendMutex_ already.
  bool send(const std::vector<uint8_t>& message);
  bool sendWithTurn(const std::vector<uint8_t>& message);
  void readLoop();
  void dispatch(std::vector<uint8_t>& message);
  void fail();
  // Queues `message` for `wait` (mutex_ held), dropping old messages to stay within the bounds.
  void enqueue(uint32_t tag, Wait& wait, std::vector<uint8_t>&& message);
  // Drops the oldest message of the wait of `tag` (mutex_ held).
  void dropOldest(uint32_t tag, Wait& wait);
  // Sets what the wait of `tag` holds, in its count, the hub's and byBytes_ (mutex_ held).
  void setHeld(uint32_t tag, Wait& wait, size_t bytes);
  // Waits on `condition` under `lock` until `done` or the deadline of `timeoutMs` (by the clock).
  template <typename Done>
  bool waitFor(std::unique_lock<std::mutex>& lock, std::condition_variable& condition,
               int timeoutMs, Done done);

  const DchEndpoint endpoint_;
  zox::Clock& clock_;
  const std::unique_ptr<DchConnection> connection_;
  std::thread reader_;

  std::mutex sendMutex_;  // one sender at a time; never held while waiting for a message

  std::mutex mutex_;  // guards everything below
  bool failed_ = false;
  uint32_t nextTag_ = 1;
  std::map<uint32_t, std::shared_ptr<Wait>> waits_;
  size_t queuedBytes_ = 0;  // of every wait
  // The waits that hold messages, by what they hold (the largest is dropped from first).
  std::set<std::pair<size_t, uint32_t>> byBytes_;
  uint64_t confirmsSent_ = 0;
  uint64_t confirmsAnswered_ = 0;
  std::condition_variable confirmed_;
};
