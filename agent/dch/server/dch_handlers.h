// The DCH server's request handlers, one per request type, named as the requests are. Each has
// the one shape of dch_request_context.h:
//
//   DchAnswer handler::<request>(DchRequestContext& context, const uint8_t* message, size_t length)
//
// `message` is the whole request (length word first) of `length` bytes, its framing already
// checked; the answer tells the request loop what to send the requester. Answers to waiters
// parked by an earlier request (at the waiter's own address and connection) are the reply
// functions below, named after the request that parked them.
//
// The request loop's table of which handler serves which request type is DCHserver::dispatch
// (dch_server.cpp). Implementations: dch_provider_requests.cpp, dch_consumer_requests.cpp,
// dch_action_requests.cpp, dch_report_requests.cpp.
//
// Threads: the request thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "agent/dch/server/dch_request_context.h"

namespace dch {

struct SourceStatus;
class attrInfoList;

namespace handler {

// ---- provider requests ------------------------------------------------------------------------
DchAnswer dp_register(DchRequestContext& context, const uint8_t* message, size_t length);
// The status reply carries the source's handle.
DchAnswer dp_online(DchRequestContext& context, const uint8_t* message, size_t length);
DchAnswer dp_data(DchRequestContext& context, const uint8_t* message, size_t length);
DchAnswer dp_offline(DchRequestContext& context, const uint8_t* message, size_t length);
DchAnswer dp_unregister(DchRequestContext& context, const uint8_t* message, size_t length);

// ---- take-action and report requests ----------------------------------------------------------
DchAnswer dp_waitForAction(DchRequestContext& context, const uint8_t* message, size_t length);
DchAnswer dp_provideActionResults(DchRequestContext& context, const uint8_t* message,
                                  size_t length);
DchAnswer dp_redriveReportRequest(DchRequestContext& context, const uint8_t* message,
                                  size_t length);
// Answered once its source entry is there, or its looks are over (DemandReportWaits).
DchAnswer dp_setDemandReportOption(DchRequestContext& context, const uint8_t* message,
                                   size_t length);
DchAnswer dp_clearPriorData(DchRequestContext& context, const uint8_t* message, size_t length);
// Also serves dc_getApplNameList.
DchAnswer dp_getApplNameList(DchRequestContext& context, const uint8_t* message, size_t length);
DchAnswer dc_cancel(DchRequestContext& context, const uint8_t* message, size_t length);
DchAnswer dc_provideAction(DchRequestContext& context, const uint8_t* message, size_t length);
// The status reply carries the action's status; the result is the request's own.
DchAnswer dc_waitForActionResults(DchRequestContext& context, const uint8_t* message,
                                  size_t length);
DchAnswer dc_deferReportRequest(DchRequestContext& context, const uint8_t* message,
                                size_t length);

// ---- consumer requests (each sends its own answer, or parks the requester) --------------------
DchAnswer dc_getApplications(DchRequestContext& context, const uint8_t* message, size_t length);
DchAnswer dc_getApplAttributes(DchRequestContext& context, const uint8_t* message,
                               size_t length);
DchAnswer dc_getApplHelp(DchRequestContext& context, const uint8_t* message, size_t length);
DchAnswer dc_waitOnData(DchRequestContext& context, const uint8_t* message, size_t length);
DchAnswer dc_waitForDPStatus(DchRequestContext& context, const uint8_t* message, size_t length);

// ---- replies to parked waiters -----------------------------------------------------------------
// Each sends to `waiter`'s address and connection and returns the send's result (-1 failed,
// else bytes sent; 0 when nothing was sent).

// The applInfo text of `applName` (registered since the waiter asked).
int dc_getApplicationsReply(DchRequestContext& context, const std::string& applName,
                            const DCwaitingListEntry& waiter);
// The attrInfo text of `applName`.
int dc_getApplAttributesReply(DchRequestContext& context, const std::string& applName,
                              const DCwaitingListEntry& waiter);
// The current row of `source`, with its source name.
int dc_waitOnDataReply(DchRequestContext& context, attrInfoList& source,
                       const DCwaitingListEntry& waiter);
// One provider-status message (dp_online or dp_offline in `status.requestType`). Empty
// `hostAddr` reads as the requester's name, empty `hostInfo` as "NULL". Sent to the given
// address and connection (a waiter's, or the requester's own for the current status).
int dc_waitForDPStatusReply(DchRequestContext& context, const SourceStatus& status,
                            const std::string& hostAddr, const std::string& hostInfo,
                            const void* clientAddr, int32_t clientAddrLen,
                            int32_t connectedSockFD);

// ---- what a disconnect does with the requests of its provider --------------------------------
// dp_offline of one source by handle (the waiters of its provider-status and actions are told
// or dropped, the action log stopped with its last source); 0, or -1 when the handle is unknown.
int takeSourceOffline(DchRequestContext& context, uint32_t handle);
// dp_unregister of one application: the registry's result (0, 3 online, -1 missing).
int unregisterApplication(DchRequestContext& context, const std::string& applName);

// The source of `handle` when the requester may act on it: a handle answers only to the host
// that brought its source online. Null (traced, naming `request`) for an unknown handle or
// another host.
attrInfoList* ownSourceOfHandle(DchRequestContext& context, uint32_t handle, const char* request);
// The same rule for a source named by application, group and source name: false (traced) when
// the registry has that source and another host brought it online.
bool mayActOnSource(DchRequestContext& context, const std::string& applName,
                    const std::string& attrGroup, const std::string& sourceName,
                    const char* request);

// The agent's own application: its fixed name, or the node type where the product has one.
bool isOwnApplication(const std::string& applName);
// The node type of the product specification, upper-cased; nullopt where it has none.
std::optional<std::string> nodeType();

}  // namespace handler
}  // namespace dch
