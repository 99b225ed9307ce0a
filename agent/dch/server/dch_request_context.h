// The one shape of the DCH server's request handlers (dch_handlers.h): each takes the context of
// its request and the message, and returns a DchAnswer, what the request loop sends back.
//
// The context says who asked (the requester's name, socket address and TCP connection, copied
// from the queue entry of this request), where answers go (`send`: the reply transport), and
// which of the server's parts the handler works on. The server builds one per request on its
// request thread; nothing of a request is kept in the server between requests. Tests build their
// own over the parts they need (a part left null is not used by the handlers they call).
//
// Threads: the request thread only; the parts are the request thread's.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "agent/dch/server/dc_waiting_list.h"
#include "agent/dch/server/dch_sampling_services.h"
#include "platform/agentutil/clock.h"

namespace dch {

class DchAgentServices;
class DemandReportWaits;
class actionTable;
class applSpaceList;

// The action log's start and stop, called by dp_online and dp_offline when the agent's own
// "DPLOG" group comes online or its last source goes offline. Each returns 0 on success. An empty
// function is the server's own action table's (a server without transport has no log threads:
// there the call succeeds and does nothing).
struct ActionLogControl {
  std::function<int()> doActionOnline;
  std::function<int()> doActionData;
  std::function<int()> doActionOffline;
};

// The action log's calls and what the server remembers of them (owned by the server).
struct ActionLogState {
  ActionLogControl control;
  int16_t online = 0;
  int16_t dataStarted = 0;
};

struct DchRequestContext {
  DchRequestContext(DCwaitingList& list, DchAgentServices& agent, DchSamplingServices& samples)
      : waitList(list), services(agent), sampling(samples) {}

  // ---- who asked, over what -----------------------------------------------------------------
  // The requester's name as the transport gave it (dotted address; blanks for the transport's
  // own entries).
  const char* requesterName = "";
  // Its socket address (an IPv4 address of clientAddrLen bytes) and its TCP connection (0: it
  // came by UDP).
  const void* clientAddr = nullptr;
  int32_t clientAddrLen = 0;
  int32_t connectedSockFD = 0;
  // The connection being cleaned up after its client went away (0: none): nothing is sent on it.
  int32_t closingConnection = 0;

  // ---- where answers go -------------------------------------------------------------------
  // Sends `length` bytes to a client (address, its length, connection or 0 for UDP): the send's
  // result, negative on failure.
  std::function<int(const void* data, size_t length, const void* clientAddr,
                    int32_t clientAddrLen, int32_t connectedSockFD)>
      send;

  // ---- the server's parts -------------------------------------------------------------------
  DCwaitingList& waitList;
  DchAgentServices& services;
  DchSamplingServices& sampling;
  applSpaceList* registry = nullptr;
  actionTable* actions = nullptr;  // null: no action log in this server
  DemandReportWaits* demandReports = nullptr;
  ActionLogState* actionLog = nullptr;
  // The data reply is built here (the values buffer, sized by the agent's setting).
  std::vector<uint8_t>* valuesBuf = nullptr;
  // The server's clock (null: zox::systemClock()).
  zox::Clock* clock = nullptr;
  // ZOXA_MAX_APPLICATIONS as settled, and the groups one application may hold.
  int maxApplications = 64;
  int maxGroupsPerApplication = 4096;
  // Product-specification item 33; empty: none.
  std::string instanceName;
  // The action-log condition: item 0 not set, or item 14 set.
  bool actionLogCondition = true;
  // ZOXA_DCH_TRAPEMIT begins with Y or y.
  bool trapEmit = false;
};

// Sends through `context.send`, except on the connection being closed (then nothing, 0).
inline int sendReply(DchRequestContext& context, const void* data, size_t length,
                     const void* clientAddr, int32_t clientAddrLen, int32_t connectedSockFD) {
  if (context.closingConnection != 0 && connectedSockFD == context.closingConnection) return 0;
  return context.send(data, length, clientAddr, clientAddrLen, connectedSockFD);
}

// The server's clock.
inline zox::Clock& serverClock(const DchRequestContext& context) {
  return context.clock != nullptr ? *context.clock : zox::systemClock();
}

// Lets other threads run before a provider is told that its offline or results arrived, as the
// providers expect a moment for the consumers to be served first (10 ms of the server's clock).
inline void pauseForConsumers(DchRequestContext& context) {
  std::this_thread::yield();
  serverClock(context).sleepFor(std::chrono::milliseconds(10));
}

// What the request loop does for the requester once a handler returned.
struct DchAnswer {
  enum class Kind {
    kStatusReply,  // a status reply carrying `status` (and `handle` when not 0); `result` kept
    kResultOnly,   // the handler sent what there was to send (or nothing); `result` kept
    kNothing,      // no answer now (parked, or answered by the handler): nothing kept
  };
  Kind kind = Kind::kNothing;
  // The request's result, kept as the loop's last status.
  int32_t result = 0;
  int32_t status = 0;
  uint32_t handle = 0;

  static DchAnswer statusReply(int32_t result, uint32_t handle = 0) {
    return {Kind::kStatusReply, result, result, handle};
  }
  // A status reply whose value is not the request's result.
  static DchAnswer statusReplyOf(int32_t result, int32_t status) {
    return {Kind::kStatusReply, result, status, 0};
  }
  static DchAnswer resultOnly(int32_t result) { return {Kind::kResultOnly, result, 0, 0}; }
  static DchAnswer nothing() { return {}; }
};

}  // namespace dch
