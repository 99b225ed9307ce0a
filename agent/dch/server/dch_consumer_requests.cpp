// The consumer requests: application descriptions, data subscriptions and provider status.
//
// Each request answers on the requester's own connection when it came over TCP: an answer sent by
// UDP to a TCP client's address reaches nobody. What was parked is answered later by the reply
// functions at the end (the waiter's recorded address and connection).
#include <netinet/in.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <optional>
#include <string>

#include "platform/dchshared/dch_protocol.h"
#include "agent/dch/server/dch_request_fields.h"
#include "agent/dch/registry/appl_space.h"
#include "agent/dch/server/dch_handlers.h"
#include "agent/dch/transport/ipc_transport.h"
#include "platform/dchshared/zoxa.h"
#include "platform/trace/trace.h"

namespace dch {

namespace {

// The application name of a consumer request: 3 to 20 characters; nullopt (traced) otherwise.
std::optional<std::string> consumerApplName(const DchField& field) {
  std::string name = fieldText(field);
  if (name.size() < kApplNameMin || name.size() > kApplNameMax) {
    LOQ1_TRACE(loq1::kError, "Error: invalid applName length: %d\n", traceLength(name.size()));
    return std::nullopt;
  }
  return name;
}

// The application name of an attribute or help request; nullopt when the request is malformed.
std::optional<std::string> infoRequestName(const uint8_t* message, size_t length) {
  DchMessageReader reader = requestFields(message, length);
  DchField field;
  if (!readField(reader, &field, DCH_applName, "DCH_applName")) return std::nullopt;
  return consumerApplName(field);
}

// Sends an information reply sized from its text; `kind` names it in the trace line.
int sendInfoText(DchRequestContext& context, const std::string& text, const char* kind,
                 const void* clientAddr, int32_t clientAddrLen, int32_t connectedSockFD) {
  // Sized from the text: the applications of a busy agent describe themselves at length.
  DchMessageBuilder reply(text.size() + kInfoReplyExtra);
  reply.addText(DCH_infoText, text);
  int sent = sendReply(context, reply.data(), reply.size(), clientAddr, clientAddrLen,
                       connectedSockFD);
  LOQ1_TRACE(loq1::kFlow, "%s Info message sent to client: %d bytes\n", kind,
             static_cast<int>(reply.size()));
  return sent;
}

// The same, to the requester.
int sendInfoTextToRequester(DchRequestContext& context, const std::string& text,
                            const char* kind) {
  return sendInfoText(context, text, kind, context.clientAddr, context.clientAddrLen,
                      context.connectedSockFD);
}

// Parks the requester as a waiter of `waiterType` for (applName, attrGroup); a data wait may
// carry its number on a shared connection and be one of this process's own.
int park(DchRequestContext& context, const std::string& applName, const std::string& attrGroup,
         uint16_t waiterType, uint32_t waitTag = 0, bool ownWait = false) {
  return context.waitList.addEntry(applName, attrGroup, waiterType, context.clientAddr,
                                   context.clientAddrLen, context.connectedSockFD, "NULL", 1, 0,
                                   waitTag, ownWait);
}

// What the request loop sends after parking: nothing, or -1 when a bound refused the wait (the
// waiting list traced it), so that the consumer is not left waiting for what never comes.
DchAnswer parkedAnswer(int parked) {
  return parked == DCwaitingList::kBoundReached ? DchAnswer::statusReply(DCH_FAILED)
                                                : DchAnswer::nothing();
}

// The number of a data wait kept with others on one connection (DCH_objectPtr), or 0. Looked
// for in the whole request, so that a request refused for another field is still refused by it.
uint32_t numberedWaitTag(const uint8_t* message, size_t length) {
  DchMessageReader reader = requestFields(message, length);
  DchField field;
  for (int tag; (tag = reader.next(&field)) > 0;) {
    if (tag == DCH_objectPtr && field.length == 4) return field.asUInt32();
  }
  return 0;
}

// Tells the consumer of numbered wait `waitTag` that it was not parked: its wait ends instead of
// waiting for rows that never come.
void refuseNumberedWait(DchRequestContext& context, uint32_t waitTag) {
  DchMessageBuilder refusal(kStatusReplySize);
  refusal.addInt32(DCH_status, DCH_FAILED);
  refusal.addInt32(DCH_objectPtr, static_cast<int32_t>(waitTag));
  sendReply(context, refusal.data(), refusal.size(), context.clientAddr, context.clientAddrLen,
            context.connectedSockFD);
}

// Sends a data wait of the agent's own that was just placed the current row of each online
// source of the group: rows stored before the wait was placed (the first ones of a source, or
// those that came while the wait was placed again after a break) would otherwise reach no one,
// and a provider that sends only on change would leave its table empty. Skipped: a row older
// than the group's time to live (stale), and an event row that has gone to the agent's wait
// already (an event is told once; a sampled row sent again only repeats the current state).
void sendCurrentRows(DchRequestContext& context, const std::string& applName,
                     const std::string& attrGroup, uint32_t waitTag) {
  applSpaceEntry* application = context.registry->searchApplSpaceNames(applName);
  if (application == nullptr) return;
  DCwaitingListEntry waiter;
  const size_t addressLength = std::min<size_t>(
      static_cast<size_t>(std::max<int32_t>(context.clientAddrLen, 0)), waiter.clientAddr.size());
  if (context.clientAddr != nullptr) {
    std::memcpy(waiter.clientAddr.data(), context.clientAddr, addressLength);
  }
  waiter.clientAddrLen = static_cast<int32_t>(addressLength);
  waiter.connectedSockFD = context.connectedSockFD;
  waiter.waiterType = DCH_dc_waitOnData;
  waiter.waitTag = waitTag;
  waiter.ownWait = true;
  const zox::Clock::TimePoint now = serverClock(context).now();
  for (const auto& group : application->groups()) {
    if (group->getAttrGroup() != attrGroup || group->getStatus() != DP_STATUS_ONLINE ||
        !group->hasRow() || group->getTTL() <= 0) {
      continue;
    }
    if (now - group->rowStoredAt() >= std::chrono::seconds(group->getTTL())) continue;
    if (group->getAttrGroupType() == 'E' && group->rowSentToOwnWait()) continue;
    LOQ1_TRACE(loq1::kFlow, "Sending the current row of source <%s> to the new wait for <%s/%s>\n",
               group->getSourceName().c_str(), applName.c_str(), attrGroup.c_str());
    if (handler::dc_waitOnDataReply(context, *group, waiter) < 0) return;
  }
}

// Removes the requester's own waiter of `waiterType` for (applName, attrGroup) (of that number).
int unpark(DchRequestContext& context, const std::string& applName, const std::string& attrGroup,
           uint16_t waiterType, uint32_t waitTag = 0) {
  return context.waitList.removeEntry2(waiterType, applName, attrGroup, context.clientAddr,
                                       context.clientAddrLen, context.connectedSockFD, waitTag);
}

}  // namespace

namespace handler {

DchAnswer dc_getApplications(DchRequestContext& context, const uint8_t* message, size_t length) {
  std::optional<std::string> name;
  DchMessageReader reader = requestFields(message, length);
  DchField field;
  if (reader.next(&field) == DCH_applName) {
    name = consumerApplName(field);
    if (!name) return DchAnswer::nothing();
  } else {
    LOQ1_TRACE(loq1::kFlow, "applName not specified so querying for all applications.\n");
  }

  std::optional<std::string> text = context.registry->getApplInfo(name ? name->c_str() : nullptr);
  if (text) {
    sendInfoTextToRequester(context, *text, "Application");
    return DchAnswer::nothing();
  }
  // The texts of every application are always there (the empty text for none): only a request
  // for one named application gets here.
  if (!name) return DchAnswer::nothing();
  LOQ1_TRACE(loq1::kFlow, "No information on applName <%s>\n", name->c_str());
  LOQ1_TRACE(loq1::kFlow, "Putting on waiting list\n");
  return parkedAnswer(park(context, *name, "NULL", DCH_dc_getAppl));
}

DchAnswer dc_getApplAttributes(DchRequestContext& context, const uint8_t* message,
                               size_t length) {
  std::optional<std::string> name = infoRequestName(message, length);
  if (!name) return DchAnswer::nothing();
  const std::string* text = context.registry->getAttrInfo(*name);
  if (text != nullptr) {
    LOQ1_TRACE(loq1::kDetail, "attrInfo <%d><%s>\n", static_cast<int>(text->size()), text->c_str());
    sendInfoTextToRequester(context, *text, "Attribute");
    return DchAnswer::nothing();
  }
  LOQ1_TRACE(loq1::kFlow, "No information on applName <%s>\n", name->c_str());
  LOQ1_TRACE(loq1::kFlow, "Putting on waiting list\n");
  return parkedAnswer(park(context, *name, "NULL", DCH_dc_getAttrInfo));
}

DchAnswer dc_getApplHelp(DchRequestContext& context, const uint8_t* message, size_t length) {
  std::optional<std::string> name = infoRequestName(message, length);
  if (!name) return DchAnswer::nothing();
  const std::string* text = context.registry->getApplHelp(*name);
  if (text != nullptr) {
    LOQ1_TRACE(loq1::kDetail, "applHelp %d<%s>\n", static_cast<int>(text->size()), text->c_str());
    sendInfoTextToRequester(context, *text, "Attribute");
    return DchAnswer::nothing();
  }
  // Nothing answers a parked help request later, so it is not parked: the entry would only
  // take room until its connection closed, or for ever for a UDP requester.
  LOQ1_TRACE(loq1::kFlow, "No information on applName <%s>; help request not parked\n",
             name->c_str());
  return DchAnswer::nothing();
}

DchAnswer dc_waitOnData(DchRequestContext& context, const uint8_t* message, size_t length) {
  // A consumer that keeps several waits on one connection numbers them: its data messages and a
  // refusal then name the wait they are for. A numbered request that cannot be taken is refused
  // by its number; an unnumbered one ends without an answer.
  const uint32_t waitTag = numberedWaitTag(message, length);
  auto dropped = [&] {
    if (waitTag != 0) refuseNumberedWait(context, waitTag);
    return DchAnswer::nothing();
  };
  DchMessageReader reader = requestFields(message, length);
  DchField field;
  if (!readField(reader, &field, DCH_applName, "DCH_applName")) return dropped();
  auto applName = consumerApplName(field);
  if (!applName) return dropped();
  upperCase(*applName);
  if (!readField(reader, &field, DCH_attrGroup, "DCH_attrGroup")) return dropped();
  std::string attrGroup = fieldText(field);
  if (attrGroup.size() > kAttrGroupMax) {
    LOQ1_TRACE(loq1::kError, "Error: attrGroup length %d > max length %d\n",
               traceLength(attrGroup.size()), static_cast<int>(kAttrGroupMax));
    return dropped();
  }
  upperCase(attrGroup);
  if (!readField(reader, &field, DCH_status, "DCH_status")) return dropped();
  int32_t status = field.asInt32();
  if (status == 1) {
    LOQ1_TRACE(loq1::kFlow, "Putting on waiting list: applName <%s> attrGroup <%s>\n",
               applName->c_str(), attrGroup.c_str());
    const bool ownWait = isAgentOwnConnection(context.connectedSockFD);
    int parked = park(context, *applName, attrGroup, DCH_dc_waitOnData, waitTag, ownWait);
    if (parked != DCwaitingList::kParked) {
      LOQ1_TRACE(loq1::kError, "Error: Adding entry for applName <%s> attrGroup <%s>\n",
                 applName->c_str(), attrGroup.c_str());
      if (waitTag != 0) return dropped();
      return parkedAnswer(parked);
    }
    if (ownWait) sendCurrentRows(context, *applName, attrGroup, waitTag);
  } else if (status == 0) {
    LOQ1_TRACE(loq1::kFlow, "Removing from waiting list: applName <%s> attrGroup <%s>\n",
               applName->c_str(), attrGroup.c_str());
    if (unpark(context, *applName, attrGroup, DCH_dc_waitOnData, waitTag) != 0) {
      LOQ1_TRACE(loq1::kError, "Error: removing entry for <%x> and <%s> and <%s>\n",
                 DCH_dc_waitOnData, applName->c_str(), attrGroup.c_str());
    }
  } else {
    LOQ1_TRACE(loq1::kError, "Error: status of <%x> unrecognizable.\n", status);
    return dropped();
  }
  if (XO_Debug() == 1) context.waitList.printList();
  return DchAnswer::nothing();
}

DchAnswer dc_waitForDPStatus(DchRequestContext& context, const uint8_t* message, size_t length) {
  DchMessageReader reader = requestFields(message, length);
  DchField field;
  if (!readField(reader, &field, DCH_status, "DCH_status")) return DchAnswer::nothing();
  int32_t status = field.asInt32();
  if (status == 1) {
    int parked = park(context, "NULL", "NULL", DCH_dc_waitForDPStatus);
    if (parked != DCwaitingList::kParked) {
      LOQ1_TRACE(loq1::kError, "Error: Adding entry for <%x> and <%s>\n", DCH_dc_waitForDPStatus,
                 "NULL");
      return parkedAnswer(parked);
    }
    // What the consumer would have seen had it waited from the start.
    LOQ1_TRACE(loq1::kFlow, "Calling sendCurrentStatus.\n");
    for (const SourceStatus& source : context.registry->currentStatus()) {
      dc_waitForDPStatusReply(context, source, "", "", context.clientAddr, context.clientAddrLen,
                              context.connectedSockFD);
    }
  } else if (status == 0) {
    if (unpark(context, "NULL", "NULL", DCH_dc_waitForDPStatus) != 0) {
      LOQ1_TRACE(loq1::kError, "Error: removing entry for <%x> and <%s>\n", DCH_dc_waitForDPStatus,
                 "NULL");
    }
  } else {
    LOQ1_TRACE(loq1::kError, "Error: status of <%x> unrecognizable.\n", status);
  }
  return DchAnswer::nothing();
}

// ---------------------------------------------------------------------------------------------
// Replies to parked waiters

int dc_getApplicationsReply(DchRequestContext& context, const std::string& applName,
                            const DCwaitingListEntry& waiter) {
  std::optional<std::string> text = context.registry->getApplInfo(applName.c_str());
  if (!text) {
    LOQ1_TRACE(loq1::kError, "Error: redriven but no applName <%s> found.\n", applName.c_str());
    return 0;
  }
  return sendInfoText(context, *text, "Application", waiter.clientAddr.data(),
                      waiter.clientAddrLen, waiter.connectedSockFD);
}

int dc_getApplAttributesReply(DchRequestContext& context, const std::string& applName,
                              const DCwaitingListEntry& waiter) {
  const std::string* text = context.registry->getAttrInfo(applName);
  if (text == nullptr) {
    LOQ1_TRACE(loq1::kError, "Error: redriven but no applName <%s> found.\n", applName.c_str());
    return 0;
  }
  LOQ1_TRACE(loq1::kDetail, "attrInfo <%d><%s>\n", static_cast<int>(text->size()), text->c_str());
  return sendInfoText(context, *text, "Attribute", waiter.clientAddr.data(), waiter.clientAddrLen,
                      waiter.connectedSockFD);
}

int dc_waitOnDataReply(DchRequestContext& context, attrInfoList& source,
                       const DCwaitingListEntry& waiter) {
  if (context.closingConnection != 0 && waiter.connectedSockFD == context.closingConnection) {
    return 0;
  }
  std::vector<uint8_t>& values = *context.valuesBuf;
  int32_t dataLength = source.getAttrValues(values, source.getSourceName().c_str());
  if (dataLength <= 0) {
    LOQ1_TRACE(loq1::kError, "Error: getData for handle %u returned %d\n", source.getHandle(),
               dataLength);
    return 0;
  }
  if (waiter.waitTag != 0) {
    // The wait's number goes last, after the values, where a reader of values stops.
    const size_t tagged = static_cast<size_t>(dataLength) + kDchFieldHeaderSize + 4;
    if (values.size() <= tagged) values.resize(tagged + 1);
    const int32_t tag = static_cast<int32_t>(waiter.waitTag);
    uint32_t written = ZOX0_FormatDataField(values.data(), values.size(),
                                            values.data() + dataLength, DCH_objectPtr, &tag, 0, 0);
    dataLength += static_cast<int32_t>(written);
    dchSetMessageLength(values.data(), static_cast<uint32_t>(dataLength));
  }
  int sent = sendReply(context, values.data(), static_cast<size_t>(dataLength),
                       waiter.clientAddr.data(), waiter.clientAddrLen, waiter.connectedSockFD);
  if (sent >= 0 && waiter.ownWait) source.noteRowSentToOwnWait();
  LOQ1_TRACE(loq1::kFlow, "dc_waitOnData response sent to client: %d bytes\n", dataLength);
  return sent;
}

int dc_waitForDPStatusReply(DchRequestContext& context, const SourceStatus& status,
                            const std::string& hostAddr, const std::string& hostInfo,
                            const void* clientAddr, int32_t clientAddrLen,
                            int32_t connectedSockFD) {
  if (context.closingConnection != 0 && connectedSockFD == context.closingConnection) return 0;
  // As C texts: a name never reaches the message past a zero byte.
  std::string host = hostAddr.c_str();
  if (host.empty()) {
    LOQ1_TRACE(loq1::kDetail, "hostAddr value not provided, using _ipcClientName <%s>\n",
               context.requesterName);
    host = context.requesterName;
  }
  std::string info = hostInfo.c_str();
  if (info.empty()) {
    LOQ1_TRACE(loq1::kDetail, "hostInfo value not provided, using NULL string\n");
    info = "NULL";
  }
  DchMessageBuilder message(kDpStatusMessageSize);
  bool built = message.addText(DCH_applName, status.applName.c_str()) &&
               message.addText(DCH_attrGroup, status.attrGroup.c_str()) &&
               message.addText(DCH_sourceName, status.sourceName.c_str()) &&
               message.addText(DCH_hostAddr, host.substr(0, kHostAddrMax)) &&
               message.addText(DCH_hostInfo, info.substr(0, kHostInfoMax)) &&
               message.addInt16(DCH_requestType, static_cast<int16_t>(status.requestType));
  if (!built) {
    LOQ1_TRACE(loq1::kError, "Error: DP-status message for [%s][%s] does not fit\n",
               status.applName.c_str(), status.attrGroup.c_str());
    return 0;
  }
  int sent = sendReply(context, message.data(), message.size(), clientAddr, clientAddrLen,
                       connectedSockFD);
  LOQ1_TRACE(loq1::kFlow, "dc_waitForDPStatus response sent to client: %d bytes\n",
             static_cast<int>(message.size()));
  return sent;
}

}  // namespace handler
}  // namespace dch
