// Test support: a scripted peer of the agent interface, served in-process over loopback. Its
// server stubs record every request body and answer with the scripted replies in order (bodies
// in a declared representation, faults or silence); with nothing scripted they answer as an agent
// that accepts everything. One peer at a time per process (the runtime serves one listen loop).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "framework/proxy/agent_rpc.h"
#include "platform/rpc/rpc.h"

class AgentPeer {
 public:
  struct Answer {
    enum Kind { kReply, kFault, kSilence, kHold } kind = kReply;
    std::vector<uint8_t> body;   // kReply: the reply's stub data
    uint32_t drep = ZOBR1_StaticData;  // kReply: the representation declared for it
    uint32_t status = 0;         // kFault: the status raised
  };
  static Answer reply(std::vector<uint8_t> body, uint32_t drep = ZOBR1_StaticData);
  static Answer fault(uint32_t status);
  // No answer until the peer is destroyed: the caller meets its call time-out.
  static Answer silence();
  // The automatic answer, given only once release() was called (or the peer is destroyed).
  static Answer hold();

  struct Received {
    uint32_t operation;
    std::vector<uint8_t> body;
    uint32_t drep;
    long packetsInUse;  // runtime packets in use in this process while the stub ran
    std::chrono::steady_clock::time_point at;  // when the stub received it
  };

  // Registers the agent interface and listens on 127.0.0.1 (a free port) with `threads` threads.
  explicit AgentPeer(uint32_t threads = 4);
  ~AgentPeer();
  AgentPeer(const AgentPeer&) = delete;
  AgentPeer& operator=(const AgentPeer&) = delete;

  // A new binding to the peer; the caller frees it with rpc__free_handle.
  rpc_handle_t bind() const;
  void script(Answer answer);
  std::vector<Received> received() const;
  // Lets the calls held now answer; later holds wait for the next release().
  void release();

  // Automatic answers: starts echo the request handle with agent handle = request handle +
  // kAgentHandleOffset and status 0; stops and request lists answer status 0 (no entries).
  static constexpr uint32_t kAgentHandleOffset = 0x10000;

 private:
  static void serve(uint32_t operation, uint8_t* request, uint32_t requestLength, uint32_t drep,
                    const void* managerVector, uint8_t* replyBuffer, uint32_t replyBufferSize,
                    uint8_t** replyPacket, uint32_t* replyLength, uint8_t* mustFree, uint32_t* status);
  Answer next(uint32_t operation, const std::vector<uint8_t>& body, uint32_t drep);

  mutable std::mutex mutex_;
  std::condition_variable released_;
  bool stopping_ = false;
  uint64_t releases_ = 0;
  std::deque<Answer> script_;
  std::vector<Received> received_;
  RpcSocketAddress address_{};
  uint32_t addressLength_ = sizeof(RpcSocketAddress);
  std::thread listener_;
  template <uint32_t Operation>
  friend void agentPeerStub(rpc_handle_t, uint8_t*, uint32_t, uint8_t*, uint32_t, uint32_t,
                            const void*, uint8_t**, uint32_t*, uint8_t*, uint32_t*);
};

// A request-list entry for tests: words base to base + 4, APPL "APP", TABLE "TABLE1", SIT `sit`,
// LSTDATE "1261217120000000", RuleRoot "R", RuleName empty.
StoredRequest sampleStoredRequest(uint32_t base, const char* sit);

// Little helpers for writing expected stub data in tests.
struct Bytes {
  std::vector<uint8_t> data;
  Bytes& u8(uint8_t v);
  Bytes& u16(uint16_t v);  // local order, no alignment
  Bytes& u32(uint32_t v);
  Bytes& text(const char* s, size_t n);  // n raw bytes
  Bytes& zeros(size_t n);
};
