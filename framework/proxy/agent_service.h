// The agent's side of the agents' RPC interface (zilbagt): what an agent serves so that a
// standalone proxy can discover it and the message sender can deliver to it. The agent's start-up
// hands an AgentInterfaceService to the framework layer (AGX_SetAgentService), and zilmain starts
// it.
//
// It listens on the first free port of the candidate range (QVAGX_IP_PORT, ZUN_SCAN_RANGE, the
// same range discovery calls) and answers operation 0 on table "ZILCOMMAND":
//   "REGISTER(<proxy address>)", "REGISTER_UMSG(<proxy address>)": after answering, the agent
//     registers with that proxy (proxy operation 0: origin node, affinity, listener port, manager
//     version kAgentManagerVersion, flags 0), but only when the proxy's address is the caller's own
//     host: the agent calls no other host that a caller names;
//   "MESSAGE(...)" (with or without a "SENDTO(...)" behind it): parsed into a message row (time
//     stamp filled when not given) and kept in the message history.
// On table "CLACTRMT" the trace command of the "CLCMD" threshold is recorded, never run: that table
// reaches the take-action callback, which can run local commands, and this interface knows no
// trusted caller. Anything else, and operations 1 to 3, answer 0x21020001.
//
// Threads: the runtime's listen threads call the stubs; registrations go out after the answer on
// the service's registrar threads, started as registrations wait (at most kMaxRegistrars), so a
// proxy that never answers holds up only its own registration. At most kMaxWaitingRegistrations
// wait; one naming a proxy that already waits or is being called is answered 0 and not queued
// again. One service serves per process (the runtime has one listen loop).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "framework/base/message_history.h"
#include "framework/proxy/agent_rpc.h"
#include "platform/framework/zil.h"
#include "platform/rpc/rpc_types.h"

// The manager version an agent announces when it registers with a proxy.
constexpr uint32_t kAgentManagerVersion = 2;

// Operation 0's request as the agent reads it. Raises as StubReader does (0x1C010015,
// 0x1C000007) for stub data that do not hold a whole request.
struct StartAgentRequest {
  uint32_t leadingWord = 0;
  uint32_t requestHandle = 0;
  uint32_t agentHandle = 0;
  char application[13] = {};
  char table[13] = {};
  char node[kMaxStartNodeName + 1] = {};
  uint32_t sampleType = 0;
  uint32_t interval = 0;
  char situation[34] = {};
  std::string text;
  struct Threshold {
    int16_t oper;
    std::string name;   // at most 11 characters
    std::string value;  // at most 63 characters
  };
  std::vector<Threshold> thresholds;  // only from a predicate of type 1 (a ThresholdArray)
};
StartAgentRequest readStartAgentRequest(const uint8_t* body, size_t length, uint32_t drep);

// What a ZILCOMMAND text asks for.
// A message's text is data: its fields ("category=...;severity=...") come before the "message="
// keyword, and everything after that keyword up to the closing ")" is the message, whatever it
// holds (";", "=", "SENDTO(", ")"). A trailing "SENDTO(<address>)" clause (an address holds no
// parenthesis) is the sender's and not part of the message.
struct AgentCommand {
  enum Kind { kUnsupported, kRegister, kMessage } kind = kUnsupported;
  std::string argument;  // the proxy address, or the fields of "MESSAGE(...)" before its message
  std::optional<std::string> message;  // the message text, when the keyword "message=" is given
};
AgentCommand parseAgentCommand(const std::string& text);

class AgentInterfaceService : public AGX_AgentService {
 public:
  AgentInterfaceService();
  ~AgentInterfaceService() override;

  // Registers the interface, opens the listener and serves. 0, or the runtime's status (then
  // nothing is served).
  int Start() override;
  void Stop() override;
  Listing Messages() override;
  Listing Traces() override;

  // The listener's port (0 while not serving).
  uint32_t Port() const { return port_; }

  // One operation-0 call as the stub hands it over; `caller` is the calling host's address.
  // Answers the status of the reply.
  uint32_t startAgent(const StartAgentRequest& request, const RpcSocketAddress& caller, uint32_t callerLength);

  // Waits until every registration queued so far has gone out (tests).
  bool waitIdle(int seconds);

 private:
  struct Registration {
    RpcSocketAddress proxy;
    uint32_t proxyLength;
    bool operator==(const Registration& other) const;
  };
  static constexpr size_t kMaxWaitingRegistrations = 64;
  static constexpr size_t kMaxRegistrars = 64;
  // Queues a registration (mutex held): 0, or the reply's status.
  uint32_t queueRegistrationLocked(const Registration& registration);
  void registrationLoop();
  void registerWith(const Registration& registration);

  MessageHistoryList history_;
  std::mutex mutex_;  // guards everything below
  std::condition_variable changed_;
  std::deque<Registration> registrations_;
  std::vector<Registration> calling_;  // registrations going out now
  size_t idleRegistrars_ = 0;
  bool stopping_ = false;
  std::vector<std::vector<std::string>> traces_;
  std::vector<std::thread> registrars_;
  std::thread listener_;  // the listen loop, when this service started it
  std::atomic<uint32_t> port_{0};
  bool serving_ = false;
  RpcInterfaceSpec spec_{};
};
