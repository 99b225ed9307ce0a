// The DCH server's test seam: what tests, the fuzz target and benchmarks may see of a DCHserver
// beyond its public interface. Production code never includes it (the layering check refuses).
//
// The registry, the waiting list and the handlers belong to the request thread: read them only
// after stop(), or on a server without transport (which has no request thread).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>

#include "agent/dch/server/dch_action_requests.h"
#include "agent/dch/server/dch_server.h"

namespace dch {

class DCHserverTestAccess {
 public:
  using ReplySink = DCHserver::ReplySink;

  // A server without threads and without sockets: its answers go to `sink` (bytes, connection)
  // instead of a transport.
  static std::unique_ptr<DCHserver> withoutTransport(DCHserverOptions options, ReplySink sink) {
    return std::unique_ptr<DCHserver>(
        new DCHserver(std::move(options), std::move(sink), DCHserver::NoTransportTag{}));
  }
  // One request as the request loop takes it from the queue.
  static void handleQueuedRequest(DCHserver& server, const uint8_t* buffer, int dataLength,
                                  const uint8_t* clientAddr, int addrLen, const char* clientName,
                                  int connectedSockFD) {
    server.handleQueuedRequest(buffer, dataLength, clientAddr, addrLen, clientName,
                               connectedSockFD);
  }
  static applSpaceList& registry(DCHserver& server) { return *server._buckets; }
  static DCwaitingList& waitingList(DCHserver& server) { return *server._waitList; }
  // The action table (its counters may be read from any thread).
  // The parked demand-report requests.
  static const DemandReportWaits& demandReports(DCHserver& server) { return *server.demandWaits_; }
  static actionTable* actionList(DCHserver& server) { return server._actionList.get(); }
  static int errorCount(const DCHserver& server) { return server.errorCount_.load(); }
  // Counts a failed take from the queue, as the request loop does (any thread: the count is
  // atomic); the loop looks at the limit before it takes the next request.
  static void countFailedTake(DCHserver& server) { server.countFailedTake(); }
  static int droppedMessages(const DCHserver& server) { return server.droppedMessages_.load(); }
};

}  // namespace dch
