// What the take-action and report handlers (dch_handlers.h) share: the source-name rules of
// actions, the results message, and the demand-report requests that wait for their source.
//
// Threads: the request thread only.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <array>
#include <optional>
#include <string>
#include <vector>

#include "agent/dch/server/dch_request_context.h"
#include "platform/agentutil/clock.h"

namespace dch {

// Failed sends after which a provider waiter of a REPORT action is re-created, and after which
// any other provider waiter or a name-list waiter is dropped.
constexpr int32_t kActionSendFailuresBeforeReplace = 3;

// A provider's source name with the instance prefix: prefix "_" name when the name does not
// begin with the prefix; longer than 32 characters, its last 32 (traced).
std::string instancePrefixedSourceName(std::string sourceName, const std::string& instanceName);

// The host name an action is meant for: the action node's text before its last ":"; nullopt
// when the node has no ":".
// `*possiblyTruncated` tells whether a waiter's source name may end with the host name instead
// of equalling it.
std::optional<std::string> actionHostName(const std::string& actionNode,
                                          const std::string& instanceName,
                                          bool* possiblyTruncated);

// A demand-report request whose source entry does not exist yet. It is looked at again on later
// passes of the request loop, 3 seconds apart, up to 10 looks in all, and answered 3 seconds
// after the last miss with -1, as a request that waited in place would be; other requests are
// served meanwhile.
struct PendingDemandReport {
  uint16_t value = 0;
  std::string applName, applKey, attrGroup, sourceName;
  std::array<uint8_t, 256> clientAddr{};
  int32_t clientAddrLen = 0;
  int32_t connectedSockFD = 0;
  int looks = 0;
  zox::Clock::TimePoint nextLook;
};

// How many demand-report requests may wait for their source (the server reads them from its
// settings, see the README).
struct DemandReportLimits {
  int32_t maxPending = 1024;        // ZOXA_DCH_MAX_DEMAND_REPORTS
  int32_t maxPendingPerHost = 256;  // ZOXA_DCH_MAX_DEMAND_REPORTS_PER_HOST (loopback: one host)
};

class DemandReportWaits {
 public:
  static constexpr int kMaxLooks = 10;
  static constexpr std::chrono::seconds kLookInterval{3};

  // `clock` (the server's; null: zox::systemClock()) times the looks; it must outlive this.
  explicit DemandReportWaits(zox::Clock* clock = nullptr, DemandReportLimits limits = {});
  // The handler. Returns the result for the status reply, or nullopt when the request was
  // parked (its 0x1090 message and status reply are sent when it is settled). A request that
  // would wait beyond a bound is refused with -1 and a trace line.
  std::optional<int> request(DchRequestContext& context, const uint8_t* message, size_t length);
  // Looks again at the parked requests whose time has come and settles those that found their
  // entry or ran out of looks: the 0x1090 message to the waiter, then `reply(status, request)`.
  void recheck(DchRequestContext& context,
               const std::function<void(int32_t status, const PendingDemandReport&)>& reply);
  // Forgets the requests of a TCP connection that went away (nothing may be sent on it).
  void dropConnection(int32_t connectedSockFD);
  bool empty() const { return pending_.empty(); }
  size_t size() const { return pending_.size(); }
  const DemandReportLimits& limits() const { return limits_; }

 private:
  // Applies the option when the entry was found; the result, also sent to the waiter.
  int settle(DchRequestContext& context, const PendingDemandReport& request, bool found);
  // The 0x1090 message with `result` to the first demand-report waiter of the request's names.
  static void answerWaiter(DchRequestContext& context, const PendingDemandReport& request,
                           int result);
  // Requests waiting from the host of this address.
  int32_t pendingOfHost(const void* clientAddr, int32_t clientAddrLen) const;
  zox::Clock* clock_;
  DemandReportLimits limits_;
  std::vector<PendingDemandReport> pending_;
};

// The results message: DCH_status with the 257-byte result text, then DCH_actionID.
std::vector<uint8_t> buildActionResultsMessage(int32_t actionID, const std::string& resultText);

}  // namespace dch
