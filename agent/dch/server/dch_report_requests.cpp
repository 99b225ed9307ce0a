// Report requests, the demand-reporting option, clearing prior data and the application name
// list.
#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include "agent/dch/registry/appl_space.h"
#include "agent/dch/server/dch_action_requests.h"
#include "agent/dch/server/dch_agent_services.h"
#include "agent/dch/server/dch_handlers.h"
#include "agent/dch/server/dch_peer_host.h"
#include "platform/dchshared/dch_protocol.h"
#include "agent/dch/server/dch_request_fields.h"
#include "platform/agentutil/dch_codec.h"
#include "platform/trace/trace.h"

namespace dch {

namespace {

// Capacity of the messages built in this unit, both the name list and the report results.
constexpr size_t kReportMessageSize = 4096;
// Longest name list that is sent, 6 bytes under kReportMessageSize. The two belong together:
// raising this one alone would let a list outgrow the message built for it.
constexpr size_t kApplNameListMax = 4090;
// Waiters parked under one of these source names receive the list when a request names no source.
// Each name must have four characters, because isProviderTypeName turns away other lengths before
// it compares.
constexpr const char* kProviderTypeNames[] = {"APIS", "ASFS", "FILE", "HTTP", "ODBC",
                                              "POST", "SCRP", "SNMP", "SOCK"};

// The comparison is exact and case-sensitive: "SNMP" matches, while "snmp" and "SNMP1" do not.
bool isProviderTypeName(const std::string& name) {
  if (name.size() != 4) return false;
  for (const char* type : kProviderTypeNames) {
    if (name == type) return true;
  }
  return false;
}

// Copies the requester's address into `*to` (zeroed first), at most its size; the length kept.
int32_t copyRequesterAddress(const DchRequestContext& context, std::array<uint8_t, 256>* to) {
  to->fill(0);
  const int32_t capacity = static_cast<int32_t>(to->size());
  // The length comes with the request context and is forced into the array's range, so -1 becomes
  // 0 and 300 becomes 256. The copy below therefore cannot write past the 256 bytes.
  int32_t addrLen = std::clamp<int32_t>(context.clientAddrLen, 0, capacity);
  if (addrLen > 0 && context.clientAddr != nullptr) {
    std::memcpy(to->data(), context.clientAddr, static_cast<size_t>(addrLen));
  }
  return addrLen;
}

// Reads a text of at most `limit` characters: 0, 1 when missing, -1 when too long (both traced).
int readBoundedText(DchMessageReader& reader, uint16_t tag, const char* tagName,
                    const char* itemName, size_t limit, std::string* text) {
  // `*text` is written only on success, so after either failure the caller still has its old
  // value. The two failures have different codes, which callers may pass on or fold into one.
  DchField field;
  if (!readField(reader, &field, tag, tagName)) return DCH_ALREADY_OR_MISSING;
  std::string value = fieldText(field);
  // A value of exactly `limit` characters is accepted; one more is refused, not cut short.
  if (value.size() > limit) {
    // The precision of 64 keeps an overlong value from flooding the trace.
    LOQ1_TRACE(loq1::kError, "Error: invalid length %d for %s <%.*s>", traceLength(value.size()),
               itemName, 64, value.c_str());
    return DCH_FAILED;
  }
  *text = value;
  return DCH_OK;
}

// Application name (3 to 20 characters) and its key; group (at most 32, upper-cased). -1 on any
// failure, traced.
int readApplAndGroup(DchMessageReader& reader, std::string* applName, std::string* applKey,
                     std::string* attrGroup) {
  // The name is read before the group, and both name outputs are filled before the group is looked
  // at. On a group failure the caller therefore already holds a valid name and key beside an unset
  // group.
  DchField field;
  if (!readField(reader, &field, DCH_applName, "DCH_applName")) return DCH_FAILED;
  std::string name = fieldText(field);
  // Both bounds are inclusive: names of 3 and 20 characters pass, while 2 and 21 are refused.
  if (name.size() < kApplNameMin || name.size() > kApplNameMax) {
    LOQ1_TRACE(loq1::kError, "Error: invalid length %d for applName <%.*s>",
               traceLength(name.size()), 64, name.c_str());
    return DCH_FAILED;
  }
  *applName = name;
  *applKey = name.substr(0, kApplKeyMax);
  // Only the key is cut and upper-cased; `*applName` keeps the spelling that was sent. Lookups in
  // the samples list use the key, while waiting-list entries are matched on the name.
  upperCase(*applKey);
  // Missing and too long are told apart by readBoundedText but both end as DCH_FAILED here.
  if (readBoundedText(reader, DCH_attrGroup, "DCH_attrGroup", "attrGroup", kAttrGroupMax,
                      attrGroup) != DCH_OK) {
    return DCH_FAILED;
  }
  upperCase(*attrGroup);
  return DCH_OK;
}

// ---------------------------------------------------------------------------------------------

int deferReportRequest(DchRequestContext& context, const uint8_t* message,
                                 size_t length) {
  // The three numbers must come first and in the order of `numberTags`, since each turn of the
  // loop takes the next field and accepts only the tag at its own index. A wrong or absent number
  // gives DCH_ALREADY_OR_MISSING, whereas any trouble with the texts after it gives DCH_FAILED.
  DchMessageReader reader = requestFields(message, length);
  DchField field;
  int32_t numbers[3] = {};
  const uint16_t numberTags[] = {DCH_actionID, DCH_objectPtr, DCH_time};
  const char* numberNames[] = {"DCH_actionID", "DCH_objectPtr", "DCH_time"};
  for (int i = 0; i < 3; ++i) {
    int tag = reader.next(&field);
    if (tag != numberTags[i]) {
      LOQ1_TRACE(loq1::kError, "Error: %s missing, dataType: %d", numberNames[i], tag);
      return DCH_ALREADY_OR_MISSING;
    }
    numbers[i] = field.asInt32();
  }
  std::string applKey, tableName, sourceName;
  // The || chain stops at the first text that fails, so the reader does not go on past a bad
  // field.
  if (readBoundedText(reader, DCH_applKey, "DCH_applKey", "applKey", kApplKeyMax, &applKey) != 0 ||
      readBoundedText(reader, DCH_tableName, "DCH_tableName", "tableName", kTableNameMax,
                      &tableName) != 0 ||
      readBoundedText(reader, DCH_sourceName, "DCH_sourceName", "sourceName", kSourceNameMax,
                      &sourceName) != 0) {
    return DCH_FAILED;
  }
  // Without a samples list there is nowhere to keep the request, and that counts as success. The
  // message has been fully checked by now, so a malformed one is still reported.
  if (!context.sampling.hasSamplesList()) return DCH_OK;
  // The identifier travels as a signed number and is used unsigned: -1 on the wire becomes
  // 4294967295. Zero means that no object was named and skips the check for a live one.
  const uint32_t requestObject = static_cast<uint32_t>(numbers[1]);
  // The field names a request object of the agent's own framework side by its identifier; one
  // that is not live (gone, or never given) is never used.
  if (requestObject != 0 && !context.sampling.requestObjectKnown(requestObject)) {
    LOQ1_TRACE(loq1::kError,
               "Warning: unknown request object <%u> for actionID <%d>; report request ignored",
               requestObject, numbers[0]);
    // An unknown object is traced but reported as success, so the sender sees no error for a
    // request that was dropped.
    return DCH_OK;
  }
  return context.sampling.addDeferredReportRequest(applKey, tableName, sourceName, numbers[0],
                                                   requestObject, numbers[2]);
}

// Turns the handle into application, group and source names through the registry, then asks the
// sampling side to redrive the request deferred under those names and the action ID.
int redriveReportRequest(DchRequestContext& context, const uint8_t* message,
                                   size_t length) {
  DchMessageReader reader = requestFields(message, length);
  DchField field;
  if (!readField(reader, &field, DCH_handle, "DCH_handle")) return DCH_FAILED;
  const uint32_t handle = field.asUInt32();
  if (!readField(reader, &field, DCH_actionID, "DCH_actionID")) return DCH_ALREADY_OR_MISSING;
  const int32_t actionID = field.asInt32();
  std::optional<std::string> applName, attrGroup, sourceName;
  // The ownership check runs only for a handle the registry knows. An unknown one goes on to the
  // lookups below, where the first name that cannot be resolved ends the request with its own
  // trace.
  if (context.registry != nullptr && context.registry->findAttrInfoList(handle) != nullptr &&
      handler::ownSourceOfHandle(context, handle, "dp_redriveReportRequest") == nullptr) {
    return DCH_FAILED;
  }
  // Without a registry all three names stay empty, and the test of `applName` below then returns
  // DCH_FAILED.
  if (context.registry != nullptr) {
    applName = context.registry->getApplNameByHandle(handle);
    attrGroup = context.registry->getAttrGroupByHandle(handle);
    sourceName = context.registry->getSourceName(handle);
  }
  if (!applName) {
    LOQ1_TRACE(loq1::kError, "Error: could not resolve applName from handle=%u", handle);
    return DCH_FAILED;
  }
  if (!attrGroup) {
    LOQ1_TRACE(loq1::kError, "Error: could not resolve attrGroup from handle=%u", handle);
    return DCH_FAILED;
  }
  if (!sourceName) {
    LOQ1_TRACE(loq1::kError, "Error: could not resolve sourceName from handle=%u", handle);
    return DCH_FAILED;
  }
  // Tested after the names are resolved, so a bad handle fails even when there is no samples list,
  // while a good one then succeeds with nothing to do.
  if (!context.sampling.hasSamplesList()) return DCH_OK;
  // The key is the start of the registered name; a name shorter than kApplKeyMax is taken whole.
  std::string applKey = applName->substr(0, kApplKeyMax);
  return context.sampling.redriveDeferredReportRequest(applKey, *attrGroup, *sourceName, actionID);
}

int clearPriorData(DchRequestContext& context, const uint8_t* message, size_t length) {
  // This comes before any parsing, so with the option at 'Y' even a malformed message is answered
  // with DCH_OK and no data is touched.
  if (context.services.getIgnoreClearPriorData() == 'Y') {
    LOQ1_TRACE(loq1::kFlow,
               "Skipping dp_clearPriorData request per ZOXA_IGNORE_CLEAR_PRIOR_DATA environment "
               "variable");
    return DCH_OK;
  }
  DchMessageReader reader = requestFields(message, length);
  std::string applName, applKey, attrGroup, sourceName;
  if (readApplAndGroup(reader, &applName, &applKey, &attrGroup) != DCH_OK) return DCH_FAILED;
  if (readBoundedText(reader, DCH_sourceName, "DCH_sourceName", "sourceName", kSourceNameMax,
                      &sourceName) != DCH_OK) {
    return DCH_FAILED;
  }
  // Whether the requester may act on this source is settled before the samples are looked up or
  // emptied. Keep this ahead of emptyDataList, which discards data.
  if (!handler::mayActOnSource(context, applName, attrGroup, sourceName, "dp_clearPriorData")) {
    return DCH_FAILED;
  }
  // A missing samples list is a failure here, unlike in the defer and redrive requests, because
  // the caller asked for data to be cleared and nothing was.
  if (!context.sampling.hasSamplesList()) {
    LOQ1_TRACE(loq1::kError, "Error: samplesList object is not available");
    return DCH_FAILED;
  }
  // Two lookups are needed: the samples entry is found by attribute group, but the data list is
  // emptied by table name. The first supplies the table name for the second.
  std::optional<std::string> tableName =
      context.sampling.getTableName(applKey, attrGroup, sourceName);
  if (!tableName) {
    LOQ1_TRACE(loq1::kError, "Error: samplesListEntry object is not available for <%s/%s/%s>",
               applKey.c_str(), attrGroup.c_str(), sourceName.c_str());
    return DCH_FAILED;
  }
  if (!context.sampling.emptyDataList(applKey, *tableName, sourceName)) {
    LOQ1_TRACE(loq1::kError, "Error: dataList object is not available for <%s/%s/%s>",
               applKey.c_str(), tableName->c_str(), sourceName.c_str());
    return DCH_FAILED;
  }
  return DCH_OK;
}

// Works in two stages: a request with a source name first makes sure that a waiter for it is on
// the waiting list, then the list is sent to the matching waiters. The requester itself is reached
// only through its waiting-list entry, not through a direct reply.
int sendApplNameList(DchRequestContext& context, const uint8_t* message, size_t length) {
  DchMessageReader reader = requestFields(message, length);
  DchField field;
  if (!readField(reader, &field, DCH_sourceName, "DCH_sourceName")) return DCH_ALREADY_OR_MISSING;
  const std::string sourceName = field.text(kSourceNameMax);
  // An empty source name means a broadcast. Nothing is parked for it; it only serves waiters that
  // are there already.
  const bool toAll = sourceName.empty();
  if (toAll) {
    LOQ1_TRACE(loq1::kFlow, "SourceName is NULL. Sending ApplNameList to all DPs.");
  } else {
    DCwaitingListEntry* waiter = nullptr;
    // nextEntry(true) starts the walk and nextEntry(false) continues it. Each walk is closed with
    // endWalk, also after the early break, before the list is changed or walked again.
    for (DCwaitingListEntry* entry = context.waitList.nextEntry(true); entry != nullptr;
         entry = context.waitList.nextEntry(false)) {
      // Entries marked for deletion are passed over, so a provider whose old entry is on its way
      // out gets a new one instead of reviving it.
      if (!entry->markForDelete && entry->waiterType == DCH_dc_waitForApplNameList &&
          entry->sourceName == sourceName) {
        waiter = entry;
        break;
      }
    }
    context.waitList.endWalk();
    if (waiter != nullptr) {
      // The provider asked again: it may have come back on another connection or port, and the
      // list goes where it is now.
      context.waitList.moveToRequester(waiter, context.clientAddr, context.clientAddrLen,
                                       context.connectedSockFD);
      // Failures counted against the old address say nothing about the new one, so the count
      // towards dropping the entry starts again.
      waiter->sendFailedCount = 0;
    } else {
      LOQ1_TRACE(loq1::kFlow, "Putting dc_waitForApplNameList on waiting list.");
      int parked = context.waitList.addEntry("NULL", "NULL", DCH_dc_waitForApplNameList,
                                             context.clientAddr, context.clientAddrLen,
                                             context.connectedSockFD, sourceName, 1);
      // A full waiting list gives DCH_FAILED with no trace from here; other refusals are traced
      // below and give DCH_ALREADY_OR_MISSING.
      if (parked == DCwaitingList::kBoundReached) return DCH_FAILED;
      if (parked != DCwaitingList::kParked) {
        LOQ1_TRACE(loq1::kError, "Error: Adding entry for <%x> srcName[%s]",
                   DCH_dc_waitForApplNameList, sourceName.c_str());
        return DCH_ALREADY_OR_MISSING;
      }
    }
  }

  // Fetched after the waiter is parked or moved. When there is no list yet, the early return
  // leaves that waiter in place, so a later call can still serve it.
  std::optional<std::string> list = context.sampling.getApplNameList();
  if (!list || list->empty()) {
    LOQ1_TRACE(loq1::kFlow, "ApplNameList is empty, not sending response back to requestor");
    return DCH_NOTHING_TO_SEND;
  }
  // A list of 4090 characters is sent and one of 4091 is refused whole. No shortened list goes
  // out, since a provider could not tell it from a complete one.
  if (list->size() > kApplNameListMax) {
    LOQ1_TRACE(loq1::kError,
               "Error: Insufficient buffer size %d for ApplNameList with length %d, ApplNameList "
               "not being sent to DP(s)",
               static_cast<int>(kReportMessageSize), traceLength(list->size()));
    return DCH_ALREADY_OR_MISSING;
  }
  // Built once; every waiter chosen below gets the same bytes.
  DchMessageBuilder out = DchMessageBuilder::request(dc_getApplNameList, kReportMessageSize);
  out.addText(DCH_applNameList, *list);

  int result = DCH_OK;
  for (DCwaitingListEntry* entry = context.waitList.nextEntry(true); entry != nullptr;
       entry = context.waitList.nextEntry(false)) {
    if (entry->markForDelete || entry->waiterType != DCH_dc_waitForApplNameList) continue;
    // A broadcast reaches only waiters whose source name is a provider type, so one parked as
    // "HTTP" is served and one parked as "MYAPP" is skipped. A request with a name reaches only
    // the waiters with exactly that name.
    if (toAll ? !isProviderTypeName(entry->sourceName) : entry->sourceName != sourceName) continue;
    int sent = sendReply(context, out.data(), out.size(), entry->clientAddr.data(), entry->clientAddrLen,
                            entry->connectedSockFD);
    if (sent < 0) {
      // One dead provider does not keep the list from the others; it leaves after repeated
      // failures.
      int error = errno;
      // errno is copied before this point because the tracing calls may themselves change it.
      LOQ1_TRACE(loq1::kError,
                 "Error: byte send operation failed, errno=%d, sockerr=%d, sendFailedCount=%d",
                 error, error, entry->sendFailedCount + 1);
      context.waitList.dropAfterFailedSend(entry);
      // One failure decides the result: later successful sends do not set it back to DCH_OK,
      // though the remaining waiters are still tried.
      result = DCH_FAILED;
    } else {
      DCwaitingList::sendSucceeded(entry);
    }
  }
  context.waitList.endWalk();
  return result;
}

}  // namespace

namespace handler {

// The outcome goes back as a bare result, without a status reply to the sender.
DchAnswer dc_deferReportRequest(DchRequestContext& context, const uint8_t* message,
                                size_t length) {
  return DchAnswer::resultOnly(deferReportRequest(context, message, length));
}

DchAnswer dp_redriveReportRequest(DchRequestContext& context, const uint8_t* message,
                                  size_t length) {
  return DchAnswer::statusReply(redriveReportRequest(context, message, length));
}

DchAnswer dp_clearPriorData(DchRequestContext& context, const uint8_t* message, size_t length) {
  return DchAnswer::statusReply(clearPriorData(context, message, length));
}

// The list itself has already gone out through the waiting list, so the answer carries only the
// result. Having nothing to send gets a trace of its own but is passed on unchanged.
DchAnswer dp_getApplNameList(DchRequestContext& context, const uint8_t* message, size_t length) {
  int result = sendApplNameList(context, message, length);
  if (result == DCH_NOTHING_TO_SEND) {
    LOQ1_TRACE(loq1::kError, "Warning: dp_getApplNameList result %d\n", result);
  }
  return DchAnswer::resultOnly(result);
}

DchAnswer dp_setDemandReportOption(DchRequestContext& context, const uint8_t* message,
                                   size_t length) {
  // An empty optional means the request is parked in `pending_`. Sending a status now would answer
  // it twice, as recheck reports the final one through its callback.
  std::optional<int> settled = context.demandReports->request(context, message, length);
  // Not settled: answered once its source entry is there, or the wait is over.
  return settled ? DchAnswer::statusReply(*settled) : DchAnswer::nothing();
}

}  // namespace handler

// ---------------------------------------------------------------------------------------------
// The demand-reporting option

DemandReportWaits::DemandReportWaits(zox::Clock* clock, DemandReportLimits limits)
    : clock_(clock != nullptr ? clock : &zox::systemClock()), limits_(limits) {}

// Counts by host key, so requests from several connections of one host add up against the same
// limit. It scans all of `pending_`, whose size is bounded by maxPending.
int32_t DemandReportWaits::pendingOfHost(const void* clientAddr, int32_t clientAddrLen) const {
  const uint32_t host = peerHostKey(clientAddr, clientAddrLen);
  int32_t count = 0;
  for (const PendingDemandReport& request : pending_) {
    if (peerHostKey(request.clientAddr.data(), request.clientAddrLen) == host) ++count;
  }
  return count;
}

// Returns a status when the request is settled at once, whether done or refused, and nullopt when
// it has been queued for recheck. The order is parse, check the limits, park a waiter, then look
// for the samples entry.
std::optional<int> DemandReportWaits::request(DchRequestContext& context, const uint8_t* message,
                                              size_t length) {
  DchMessageReader reader = requestFields(message, length);
  DchField field;
  PendingDemandReport request;
  int result = DCH_OK;
  int tag = reader.next(&field);
  if (tag != DCH_controlField) {
    LOQ1_TRACE(loq1::kError, "Error: DCH_controlField missing, dataType: %d", tag);
    result = DCH_ALREADY_OR_MISSING;
  } else {
    // Only zero against nonzero matters later, in settle. A field of -1 becomes 65535 and so
    // counts as enabling.
    request.value = static_cast<uint16_t>(field.asInt16());
    result = readApplAndGroup(reader, &request.applName, &request.applKey, &request.attrGroup);
  }
  if (result == DCH_OK) {
    tag = reader.next(&field);
    if (tag != DCH_sourceName) {
      LOQ1_TRACE(loq1::kError, "Error: DCH_sourceName missing, dataType: %d", tag);
      result = DCH_FAILED;
    } else {
      // The stored name carries the instance prefix, and all later lookups and the result message
      // use that form, not the one received.
      request.sourceName = instancePrefixedSourceName(fieldText(field), context.instanceName);
    }
  }
  if (result != DCH_OK) {
    answerWaiter(context, request, result);
    return result;
  }

  // Any host may ask, and each request may wait half a minute: what waits is bounded.
  const uint32_t host = peerHostKey(context.clientAddr, context.clientAddrLen);
  // The limit itself is the number allowed: with a maximum of 3, the third request is queued and a
  // fourth finds three waiting and is refused. Both limits are tested before a waiter is parked,
  // so a refusal has nothing to undo.
  if (static_cast<int64_t>(pending_.size()) >= limits_.maxPending) {
    LOQ1_TRACE(loq1::kError,
               "Error: %d demand-report requests wait already; request of <%s> for <%s/%s/%s> "
               "refused",
               static_cast<int>(pending_.size()), peerHostText(host).c_str(),
               request.applName.c_str(), request.attrGroup.c_str(), request.sourceName.c_str());
    return DCH_FAILED;
  }
  const int32_t ofHost = pendingOfHost(context.clientAddr, context.clientAddrLen);
  if (ofHost >= limits_.maxPendingPerHost) {
    LOQ1_TRACE(loq1::kError,
               "Error: host <%s> has %d demand-report requests waiting; request for <%s/%s/%s> "
               "refused",
               peerHostText(host).c_str(), ofHost, request.applName.c_str(),
               request.attrGroup.c_str(), request.sourceName.c_str());
    return DCH_FAILED;
  }
  // The waiter must be on the list before any call to settle below, because settle delivers the
  // result by finding that entry. Parking it later would leave an immediate result with no one to
  // go to.
  if (context.waitList.addEntry(request.applName, request.attrGroup, DCH_dc_getDemandReportResults,
                                context.clientAddr, context.clientAddrLen,
                                context.connectedSockFD, "NULL", 1) != DCwaitingList::kParked) {
    return DCH_FAILED;
  }
  // The address is copied into the request because it may outlive this call; pendingOfHost reads
  // the copy on later requests.
  request.clientAddrLen = copyRequesterAddress(context, &request.clientAddr);
  request.connectedSockFD = context.connectedSockFD;
  if (!context.sampling.hasSamplesList()) {
    LOQ1_TRACE(loq1::kError, "Error: samplesList object is not available");
    return settle(context, request, false);
  }
  // This immediate look counts as the first of kMaxLooks. If the maximum were 3, looks would
  // happen at 0, 1 and 2 intervals and the request would be given up at 3.
  request.looks = 1;
  if (context.sampling.hasSamplesListEntry(request.applKey, request.attrGroup, request.sourceName)) {
    return settle(context, request, true);
  }
  LOQ1_TRACE(loq1::kFlow, "Waiting for samplesListEntry creation for <%s/%s/%s>",
             request.applKey.c_str(), request.attrGroup.c_str(), request.sourceName.c_str());
  request.nextLook = clock_->now() + kLookInterval;
  // `request` is moved from here, so anything that needs its fields, such as the trace above, has
  // to come earlier.
  pending_.push_back(std::move(request));
  return std::nullopt;
}

void DemandReportWaits::dropConnection(int32_t connectedSockFD) {
  // Zero stands for no connection of its own. Without this return, a call with 0 would drop all
  // pending requests that carry 0, whoever sent them.
  if (connectedSockFD == 0) return;
  std::erase_if(pending_, [&](const PendingDemandReport& request) {
    return request.connectedSockFD == connectedSockFD;
  });
}

// Goes once through the pending requests, looks again for those that are due, and hands each
// settled one to `reply`. It does not wait itself, so it has to be called repeatedly for requests
// to progress or expire.
void DemandReportWaits::recheck(
    DchRequestContext& context,
    const std::function<void(int32_t status, const PendingDemandReport&)>& reply) {
  const auto now = clock_->now();
  // The index moves only when a request stays. After an erase the next request slides into
  // position i, and advancing as well would skip it.
  for (size_t i = 0; i < pending_.size();) {
    PendingDemandReport& request = pending_[i];
    if (now < request.nextLook) {
      ++i;
      continue;
    }
    int status = 0;
    bool settled = false;
    // The last look was made one interval ago, so a request that has used them all is failed
    // without looking again.
    if (request.looks >= kMaxLooks) {
      status = settle(context, request, false);
      settled = true;
    } else {
      ++request.looks;
      if (context.sampling.hasSamplesList() &&
          context.sampling.hasSamplesListEntry(request.applKey, request.attrGroup,
                                               request.sourceName)) {
        status = settle(context, request, true);
        settled = true;
      } else {
        LOQ1_TRACE(loq1::kFlow, "Waiting for samplesListEntry creation for <%s/%s/%s>",
                   request.applKey.c_str(), request.attrGroup.c_str(), request.sourceName.c_str());
        // Counted from this pass, not from the missed due time, so a late pass does not lead to a
        // burst of catch-up looks.
        request.nextLook = now + kLookInterval;
      }
    }
    if (settled) {
      // `request` refers into `pending_` and is no longer valid for this entry after the erase.
      // Its contents are moved out first, and the callback runs last, on the local copy, with the
      // vector already consistent.
      PendingDemandReport done = std::move(request);
      pending_.erase(pending_.begin() + static_cast<std::ptrdiff_t>(i));
      reply(status, done);
    } else {
      ++i;
    }
  }
}

// Applies the option when the samples entry was found, then tells the waiter in either case.
// Callers remove the request from `pending_` themselves.
int DemandReportWaits::settle(DchRequestContext& context, const PendingDemandReport& request,
                              bool found) {
  int result = DCH_FAILED;
  if (found) {
    const char* key = request.applKey.c_str();
    const char* group = request.attrGroup.c_str();
    const char* source = request.sourceName.c_str();
    if (request.value != 0) {
      LOQ1_TRACE(loq1::kFlow, "Enabling DemandReporting for <%s/%s/%s>", key, group, source);
      context.sampling.setDemandReportingOption(request.applKey, request.attrGroup,
                                                request.sourceName, 1);
      // Reporting for one source also needs the agent-wide option, which is raised here if it is
      // off. The disabling branch leaves it on, since other sources may still be using it.
      if (context.services.getDemandReport() != 'Y') {
        LOQ1_TRACE(loq1::kFlow, "Enabling global DemandReporting option");
        context.services.setDemandReport('Y');
      }
      context.sampling.initializeDemandReporting(request.applKey, request.attrGroup,
                                                 request.sourceName);
    } else {
      LOQ1_TRACE(loq1::kFlow, "Disabling DemandReporting for <%s/%s/%s>", key, group, source);
      // Requests already deferred for the source are removed along with the option, so none stays
      // behind once demand reporting is off.
      context.sampling.removeDeferredReportRequests(request.applKey, request.attrGroup,
                                                    request.sourceName);
      context.sampling.setDemandReportingOption(request.applKey, request.attrGroup,
                                                request.sourceName, 0);
    }
    // Only the found case reaches this; otherwise `result` keeps its initial DCH_FAILED.
    result = DCH_OK;
  } else if (request.looks >= kMaxLooks) {
    LOQ1_TRACE(loq1::kError, "Error: samplesListEntry object is not available for <%s/%s/%s>",
               request.applKey.c_str(), request.attrGroup.c_str(), request.sourceName.c_str());
  }
  answerWaiter(context, request, result);
  return result;
}

// Sends the result to the first live waiter for this application and group, then takes it off the
// list. If there is none, nothing is sent.
void DemandReportWaits::answerWaiter(DchRequestContext& context,
                                     const PendingDemandReport& request, int result) {
  for (DCwaitingListEntry* entry = context.waitList.nextEntry(true); entry != nullptr;
       entry = context.waitList.nextEntry(false)) {
    if (entry->markForDelete || entry->waiterType != DCH_dc_getDemandReportResults ||
        entry->attrGroup != request.attrGroup || entry->applName != request.applName) {
      continue;
    }
    DchMessageBuilder out = DchMessageBuilder::request(dp_reportResult, kReportMessageSize);
    // The expiration time is given only with success; a failed result carries 0.
    out.addInt32(DCH_time, result == DCH_OK ? context.services.getReportRequestExpiration() : 0);
    out.addInt32(DCH_status, result);
    out.addText(DCH_applName, request.applName);
    out.addText(DCH_attrGroup, request.attrGroup);
    out.addText(DCH_sourceName, request.sourceName);
    // The outcome of the send is not examined: the waiter is removed either way, so a result is
    // tried once and not repeated.
    sendReply(context, out.data(), out.size(), entry->clientAddr.data(), entry->clientAddrLen,
                 entry->connectedSockFD);
    context.waitList.removeEntry1(entry);
    // Leaving at once means the walk does not continue from an entry that has just been removed.
    break;
  }
  // Reached both after the break and when no entry matched, so the walk is closed on either path.
  context.waitList.endWalk();
}

}  // namespace dch
