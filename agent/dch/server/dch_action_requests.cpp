/*
 * Matches actions requested by consumers with the providers that wait for them, and carries the
 * results back. A provider is parked in the shared waiting list under a source name and an action
 * type; an incoming action is entered in the action table when logging is on, then sent to the
 * parked providers whose type and name fit. Results come back by action ID, are recorded in the
 * same table and go to the consumers parked for that ID. A consumer whose action already has a
 * status is answered at once instead of parked. Request fields are read strictly in sequence, so
 * the order of the reads follows the message layout.
 */
#include "agent/dch/server/dch_action_requests.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <vector>

#include "agent/dch/server/dch_action_table.h"
#include "agent/dch/server/dch_agent_services.h"
#include "agent/dch/server/dch_handlers.h"
#include "platform/dchshared/dch_protocol.h"
#include "agent/dch/server/dch_request_fields.h"
#include "agent/dch/server/dch_source_names.h"
#include "platform/agentutil/dch_codec.h"
#include "platform/dchshared/zoxa.h"
#include "platform/trace/trace.h"

namespace dch {

namespace {

constexpr size_t kActionMessageSize = 4096;
// One byte more than the longest text copied in, so the value ends in a zero byte even when the
// text is full length.
constexpr size_t kResultTextBufferSize = kActionResultMax + 1;

// What a trace line may show of a command or its parameters: nothing after "PASSWORD=", nothing
// from a logon suffix on.
std::string forTrace(const std::string& text) {
  std::string shown = maskPassword(text);
  size_t logon = shown.find(" LOGONID=");
  if (logon != std::string::npos) shown.erase(logon);
  return shown;
}

// Suffix test that looks only at the first place where host occurs. "inst1_hostA" with "hostA"
// gives 6 + 5 = 11, the full size, so true; "ab_ab" with "ab" stops at position 0 and gives false.
// An empty host is found at 0 and never reaches the end of a non-empty name, so it gives false
// too.
bool endsWithAtFirstOccurrence(const std::string& sourceName, const std::string& host) {
  if (sourceName.empty()) return false;
  size_t at = sourceName.find(host);
  return at != std::string::npos && at + host.size() == sourceName.size();
}

// One action request as relayAction reads it. Its fields feed both the action table record and the
// message for the providers.
struct Action {
  uint16_t actionType = 0;
  std::string owner;
  std::string node;
  // Goes into the action table record only; buildActionMessage leaves it out.
  std::string subnode;
  std::string name;
  int32_t actionID = 0;
  uint16_t utf8 = 0;
  // Empty means that no parameters came with the request, or that they were empty; both are
  // treated alike from here on.
  std::string parms;
};

// Writes the fields in the order in which relayAction read them, less the second source name.
std::vector<uint8_t> buildActionMessage(const Action& action) {
  DchMessageBuilder message = DchMessageBuilder::request(dp_actionMessage, kActionMessageSize);
  message.addInt16(DCH_actionType, static_cast<int16_t>(action.actionType));
  message.addText(DCH_actionOwner, action.owner);
  // The node goes out as received, application key included; the host name worked out by
  // actionHostName serves only to pick the waiter.
  message.addText(DCH_sourceName, action.node);
  message.addText(DCH_actionName, action.name);
  message.addInt32(DCH_actionID, action.actionID);
  message.addInt16(DCH_actionUTF8, static_cast<int16_t>(action.utf8));
  // An empty field is not sent, so a receiver has to accept a message that ends after
  // DCH_actionUTF8.
  if (!action.parms.empty()) message.addText(DCH_actionParms, action.parms);
  return message.bytes();
}

// Reads a text field into `*text`; the status of a missing (1) or too long (-1) field, else 0.
int readText(DchMessageReader& reader, uint16_t tag, const char* tagName, const char* limitName,
             size_t limit, std::string* text) {
  DchField field;
  if (!readField(reader, &field, tag, tagName)) return DCH_ALREADY_OR_MISSING;
  std::string value = fieldText(field);
  // A value of exactly limit characters passes. A longer one is refused rather than cut, and *text
  // keeps its former content, as it does when the field is missing.
  if (value.size() > limit) {
    LOQ1_TRACE(loq1::kError, "Error: %s length %d > %d\n", limitName,
               traceLength(value.size()), static_cast<int>(limit));
    return DCH_FAILED;
  }
  *text = value;
  return DCH_OK;
}

}  // namespace

std::vector<uint8_t> buildActionResultsMessage(int32_t actionID, const std::string& resultText) {
  // The text in a zeroed 257-byte value, as the consumers read it, followed by the identifier of
  // the action the results belong to.
  std::vector<uint8_t> text(kResultTextBufferSize, 0);
  // The copy stops at 256 bytes, which leaves byte 257 zero. Longer text loses its end.
  std::memcpy(text.data(), resultText.data(), std::min(resultText.size(), kActionResultMax));
  DchMessageBuilder message(kActionMessageSize);
  // The whole buffer is added whatever the text length: "ok" travels as 2 characters and 255 zero
  // bytes. It goes under DCH_status, not under the DCH_actionResult tag with which the provider
  // delivered it.
  message.addValue(DCH_status, text.data(), static_cast<uint32_t>(text.size()));
  message.addInt32(DCH_actionID, actionID);
  return message.bytes();
}

// Works out the source name to look for in the waiting list from an action node. Cutting at the
// last ':' turns "inst:hostA:UD" into "inst:hostA". A node that fills the whole name length may
// have lost its front, so there the instance name is used to restore it, or the caller is told
// through *possiblyTruncated to compare more loosely. Empty only when the node has no ':'.
std::optional<std::string> actionHostName(const std::string& actionNode,
                                          const std::string& instanceName,
                                          bool* possiblyTruncated) {
  *possiblyTruncated = false;
  // The node is "<source>:<application key...>"; a source may itself hold ":".
  size_t colon = actionNode.rfind(':');
  if (colon == std::string::npos) return std::nullopt;
  const std::string firstToken = actionNode.substr(0, colon);
  // Only a node of exactly the maximum length is suspected of having been cut; any other length is
  // taken as complete.
  if (actionNode.size() != kSourceNameMax) return firstToken;
  // Without an instance name there is nothing to rebuild the lost front from, so the shortened
  // name is returned with the flag set and relayAction then also accepts names that end with it.
  if (instanceName.empty()) {
    LOQ1_TRACE(loq1::kFlow, "Setting possible hostname truncation flag for <%s>\n",
               actionNode.c_str());
    *possiblyTruncated = true;
    return firstToken;
  }
  // Without a '_' the find returns npos and the token is the whole node.
  const std::string prefixToken = actionNode.substr(0, actionNode.find('_'));
  // A token shorter than the instance name but contained in it is taken for its remainder. For a
  // full-length node starting "inst1_hostA:" and the instance "db2inst1", the token "inst1"
  // qualifies and the host becomes "db2inst1_hostA".
  if (!prefixToken.empty() && prefixToken.size() < instanceName.size() &&
      instanceName.find(prefixToken) != std::string::npos) {
    LOQ1_TRACE(loq1::kError, "Warning: Instname <%s> truncated in actionNode <%s>\n",
               instanceName.c_str(), actionNode.c_str());
    size_t underscore = firstToken.find('_');
    std::string host =
        instanceName + (underscore == std::string::npos ? std::string() : firstToken.substr(underscore));
    if (host.size() > kSourceNameMax) {
      LOQ1_TRACE(loq1::kError, "Warning: InstName + SourceName length=%d > %d -> truncating\n",
                 static_cast<int>(host.size()), static_cast<int>(kSourceNameMax));
      // Cuts from the front, as instancePrefixedSourceName does when a provider is parked. Both
      // sides must shorten the same way, or the exact comparison in relayAction would miss.
      host.erase(0, host.size() - kSourceNameMax);
      LOQ1_TRACE(loq1::kError, "Warning: srcNameWithInstanceName now equals <%s>\n", host.c_str());
    }
    return host;
  }
  // The token is as long as the instance name or longer, or is no part of it, so there is no
  // ground for rebuilding the name.
  return firstToken;
}

// Gives the form under which a provider is parked: led by the instance name if there is one, and
// never longer than kSourceNameMax. Works on its own copy of the name.
std::string instancePrefixedSourceName(std::string sourceName, const std::string& instanceName) {
  // A plain prefix test without the '_': for the instance "db2", a source "db2x_host" counts as
  // already prefixed. A source shorter than the instance name compares unequal and gets the
  // prefix.
  if (!instanceName.empty() && sourceName.compare(0, instanceName.size(), instanceName) != 0) {
    LOQ1_TRACE(loq1::kFlow, "Prepending instance name <%s> to source name <%s>\n",
               instanceName.c_str(), sourceName.c_str());
    sourceName = instanceName + "_" + sourceName;
    if (sourceName.size() > kSourceNameMax) {
      LOQ1_TRACE(loq1::kError, "Warning: SourceName <%s> length=%d > max length=%d -> truncating\n",
                 sourceName.c_str(), static_cast<int>(sourceName.size()),
                 static_cast<int>(kSourceNameMax));
      // Drops the excess at the front and keeps the end, where the host part stands. A name 3
      // characters too long loses its first 3, which come from the prefix just added.
      sourceName.erase(0, sourceName.size() - kSourceNameMax);
      LOQ1_TRACE(loq1::kError, "Warning: SourceName now equals <%s>\n", sourceName.c_str());
    }
  } else if (sourceName.size() > kSourceNameMax) {
    LOQ1_TRACE(loq1::kError, "Warning: SourceName length=%d > %d -> truncating\n",
               traceLength(sourceName.size()), static_cast<int>(kSourceNameMax));
    sourceName.erase(0, sourceName.size() - kSourceNameMax);
  }
  return sourceName;
}

// ---------------------------------------------------------------------------------------------

namespace {

// Registers a provider as waiting for actions of one type on one source. The action itself is sent
// later by relayAction, which finds the entry by these two values.
int parkActionProvider(DchRequestContext& context, const uint8_t* message, size_t length) {
  DchMessageReader reader = requestFields(message, length);
  DchField field;
  if (!readField(reader, &field, DCH_actionType, "DCH_actionType")) return DCH_ALREADY_OR_MISSING;
  // The unsigned cast turns a negative type into a large number, -1 into 65535, so the upper bound
  // below is enough to refuse it.
  uint16_t actionType = static_cast<uint16_t>(field.asInt16());
  if (actionType == 0 || actionType > kActionTypeReport) {
    LOQ1_TRACE(loq1::kError, "Error: actionType %d not supported\n", actionType);
    return DCH_FAILED;
  }
  if (!readField(reader, &field, DCH_sourceName, "DCH_sourceName")) return DCH_ALREADY_OR_MISSING;
  // The name must be normalized before the duplicate check and before parking, since both use the
  // stored form.
  const std::string sourceName = instancePrefixedSourceName(fieldText(field), context.instanceName);

  // The same wait of the same requester is parked once (the list keeps the one it has).
  if (context.waitList.contains("NULL", "NULL", DCH_dp_waitForAction, context.clientAddr,
                                context.clientAddrLen, context.connectedSockFD, sourceName,
                                actionType)) {
    LOQ1_TRACE(loq1::kFlow, "Found a waiting DCH_dp_waitForAction for sourceName<%s>\n",
               sourceName.c_str());
    // A repeated wait is answered like a new one, so a provider may send its request again without
    // gathering entries and receiving an action twice.
    return DCH_OK;
  }
  LOQ1_TRACE(loq1::kFlow, "Adding DCH_dp_waitForAction actionType<%d> sourceName<%s>\n",
             actionType, sourceName.c_str());
  int status = context.waitList.addEntry("NULL", "NULL", DCH_dp_waitForAction, context.clientAddr,
                                         context.clientAddrLen, context.connectedSockFD,
                                         sourceName, actionType);
  // kParked itself is passed on and compared with DCH_OK below, so the code relies on the two
  // having the same value.
  if (status != DCwaitingList::kParked) status = DCH_FAILED;
  if (status == DCH_OK && XO_Debug() == 1) context.waitList.printList();
  return status;
}

// Takes the results of one action from a provider, records them, and hands them to the consumers
// parked by waitForResults for the same action ID.
int relayActionResults(DchRequestContext& context, const uint8_t* message,
                                   size_t length) {
  DchMessageReader reader = requestFields(message, length);
  DchField field;
  if (!readField(reader, &field, DCH_actionID, "DCH_actionID")) return DCH_ALREADY_OR_MISSING;
  const int32_t actionID = field.asInt32();
  if (!readField(reader, &field, DCH_status, "DCH_status")) return DCH_ALREADY_OR_MISSING;
  const int32_t actionStatus = field.asInt32();
  std::string resultText;
  // The result text is optional. If the next field is something else or there is none, the text
  // stays empty and the results are still relayed.
  int tag = reader.next(&field);
  if (tag == DCH_actionResult) {
    resultText = field.text(kActionResultMax);
  } else {
    LOQ1_TRACE(loq1::kFlow, "Note: DCH_actionResult missing, dataType: %d\n", tag);
  }

  // The record is what lets waitForResults answer a consumer that asks after this point. With
  // logging off nothing is recorded here, and the results reach only the consumers already parked.
  if (context.actionLogCondition && context.actions != nullptr) {
    // A record the full buffer had to drop is counted there; the results still reach the
    // consumers that wait for them.
    context.actions->recordActionResults(actionID, actionStatus,
                                         resultText.empty() ? nullptr : resultText.c_str());
  }

  // Built once, since each matching waiter gets the same bytes. The numeric actionStatus is not in
  // it; that goes to the table alone.
  const std::vector<uint8_t> results = buildActionResultsMessage(actionID, resultText);
  // A walk starts with nextEntry(true), goes on with nextEntry(false) and is closed by endWalk.
  // The loop has no return in it, and a new exit would have to close the walk as well.
  for (DCwaitingListEntry* entry = context.waitList.nextEntry(true); entry != nullptr;
       entry = context.waitList.nextEntry(false)) {
    if (entry->markForDelete || entry->waiterType != DCH_dc_waitForActionResults ||
        entry->actionID != actionID) {
      continue;
    }
    LOQ1_TRACE(loq1::kFlow, "Found a waiting DCH_dc_waitForActionResults:\n");
    // Zero stands for a waiter without a connection, which is reached through its stored client
    // address.
    if (entry->connectedSockFD != 0) {
      LOQ1_TRACE(loq1::kFlow, "Sending using connection mode: connectedSockFD<%d>>\n",
                 entry->connectedSockFD);
    } else {
      LOQ1_TRACE(loq1::kFlow, "Sending using connection-less mode\n");
    }
    sendReply(context, results.data(), results.size(), entry->clientAddr.data(), entry->clientAddrLen,
                 entry->connectedSockFD);
    // Served: the waiter asked for these results only.
    context.waitList.removeEntry1(entry);
  }
  context.waitList.endWalk();
  // Having no waiter is no error: the consumer may not have asked yet.
  return DCH_OK;
}

// Reads an action, records it if logging is on, and sends it to all waiting providers that match.
// Any failed send makes the result DCH_FAILED, even if others succeeded. When nothing matched, the
// code at the end sorts the outcome by action name and owner.
int relayAction(DchRequestContext& context, const uint8_t* message, size_t length) {
  DchMessageReader reader = requestFields(message, length);
  DchField field;
  Action action;
  if (!readField(reader, &field, DCH_actionType, "DCH_actionType")) return DCH_ALREADY_OR_MISSING;
  action.actionType = static_cast<uint16_t>(field.asInt16());
  if (action.actionType == 0 || action.actionType > kActionTypeReport) {
    LOQ1_TRACE(loq1::kError, "Error: actionType %d not supported\n", action.actionType);
    return DCH_FAILED;
  }
  // Each read depends on the one before, because the reader only moves forward; the first bad
  // status skips the remaining reads and is returned.
  int status = readText(reader, DCH_actionOwner, "DCH_actionOwner", "actionOwner",
                        kActionOwnerMax, &action.owner);
  if (status == DCH_OK) {
    status = readText(reader, DCH_sourceName, "DCH_sourceName", "actionNode", kActionNodeMax,
                      &action.node);
  }
  if (status == DCH_OK) {
    // The same tag occurs twice in a row: the first is the action node, this one the subnode. Only
    // their position tells them apart.
    status = readText(reader, DCH_sourceName, "DCH_sourceName", "subNode", kSourceNameMax,
                      &action.subnode);
  }
  if (status == DCH_OK) {
    status = readText(reader, DCH_actionName, "DCH_actionName", "actionName", kActionNameMax,
                      &action.name);
  }
  if (status != DCH_OK) return status;
  if (!readField(reader, &field, DCH_actionID, "DCH_actionID")) return DCH_ALREADY_OR_MISSING;
  action.actionID = field.asInt32();
  if (!readField(reader, &field, DCH_actionUTF8, "DCH_actionUTF8")) return DCH_ALREADY_OR_MISSING;
  action.utf8 = static_cast<uint16_t>(field.asInt16());
  int tag = reader.next(&field);
  if (tag == DCH_actionParms) {
    action.parms = fieldText(field);
    if (action.parms.size() > kActionParmsMax) {
      LOQ1_TRACE(loq1::kError, "Error: actionParms length %d > %d\n",
                 traceLength(action.parms.size()), static_cast<int>(kActionParmsMax));
      return DCH_FAILED;
    }
  } else {
    LOQ1_TRACE(loq1::kFlow, "Note: DCH_actionParms missing, dataType: %d\n", tag);
  }

  // Done ahead of the search for a provider, so a stopped situation loses its event list even when
  // nobody waits for the action. The count is tested first, so no removal is tried when there are
  // no atomic situations.
  if (action.name == "RULESTOP" && context.sampling.getNoOfAtomicSituations() > 0 &&
      context.sampling.removeAtomicEventList(action.owner)) {
    LOQ1_TRACE(loq1::kFlow, "Removing atomic event list for situation <%s>\n",
               action.owner.c_str());
  }

  // Recorded before the send, so that the entry exists when the provider returns results for this
  // ID. A TRAPEMIT action is recorded only with trapEmit set, but it is relayed either way.
  if (context.actionLogCondition && context.actions != nullptr &&
      (action.name != "TRAPEMIT" || context.trapEmit)) {
    if (action.parms.empty()) {
      LOQ1_TRACE(loq1::kFlow, "Inserting actionType %d actionName <%s> actionOwner <%s> into actionTable\n",
                 action.actionType, forTrace(action.name).c_str(), action.owner.c_str());
    } else {
      LOQ1_TRACE(loq1::kFlow,
                 "Inserting actionType %d actionName <%s> actionOwner <%s> actionParms <%s> into "
                 "actionTable\n",
                 action.actionType, forTrace(action.name).c_str(), action.owner.c_str(),
                 forTrace(action.parms).c_str());
    }
    // A record the full buffer had to drop is counted there; the action is relayed all the same.
    context.actions->addEntry(action.actionType, action.owner, action.subnode, action.name,
                              action.actionID, action.parms.empty() ? nullptr : action.parms.c_str());
  }

  bool possiblyTruncated = false;
  std::optional<std::string> host =
      actionHostName(action.node, context.instanceName, &possiblyTruncated);
  if (!host) {
    LOQ1_TRACE(loq1::kError, "Error: HostName could not be resolved from actionName<%s>\n",
               action.node.c_str());
    return DCH_FAILED;
  }

  const std::vector<uint8_t> actionMessage = buildActionMessage(action);
  // Holds copies of what a new waiter needs, because the entry they come from is removed before
  // the new one is added.
  struct Replacement {
    std::string sourceName;
    std::array<uint8_t, 256> clientAddr;
    int32_t clientAddrLen;
    int32_t connectedSockFD;
  };
  // Filled during the walk and worked off after endWalk. Adding entries inside the loop could let
  // it meet the new one and send the same action again.
  std::vector<Replacement> replacements;
  bool matched = false;
  bool sendFailed = false;
  int loopCounter = 0;
  for (DCwaitingListEntry* entry = context.waitList.nextEntry(true); entry != nullptr;
       entry = context.waitList.nextEntry(false)) {
    ++loopCounter;
    if (entry->markForDelete || entry->waiterType != DCH_dp_waitForAction ||
        entry->actionType != action.actionType) {
      continue;
    }
    // The name must match exactly unless the node may have been cut. In that case the host
    // "inst1_hostA" also finds the waiter "db2inst1_hostA".
    if (entry->sourceName != *host &&
        !(possiblyTruncated && endsWithAtFirstOccurrence(entry->sourceName, *host))) {
      continue;
    }
    // Set before the send and without leaving the loop, since several providers may wait for the
    // same type and source.
    matched = true;
    LOQ1_TRACE(loq1::kFlow, "Found a waiting DCH_dp_waitForAction:\n");
    LOQ1_TRACE(loq1::kFlow, "Found matching node @%p in DCwaitingList, loopCtr: %d\n",
               static_cast<void*>(entry), loopCounter);
    int sent = sendReply(context, actionMessage.data(), actionMessage.size(), entry->clientAddr.data(),
                            entry->clientAddrLen, entry->connectedSockFD);
    if (sent >= 0) {
      DCwaitingList::sendSucceeded(entry);
      continue;
    }
    // One dead provider does not keep the action from the providers after it.
    sendFailed = true;
    // Saved at once, because the trace calls that follow could change errno.
    int error = errno;
    LOQ1_TRACE(loq1::kError,
               "Error: byte send operation failed for action <%s> totalLen=%d, errno=%d, "
               "sockerr=%d, sendFailedCount=%d\n",
               forTrace(action.name).c_str(), static_cast<int>(actionMessage.size()), error, error,
               entry->sendFailedCount + 1);
    // Waiters of other types are handed to dropAfterFailedSend at the first failure. Report
    // waiters are kept and counted until the limit is reached, then replaced.
    if (entry->actionType != kActionTypeReport) {
      context.waitList.dropAfterFailedSend(entry);
      continue;
    }
    entry->incrementSendFailedCount();
    // The count already includes this failure, so the replacement happens on the failure that
    // reaches the limit, not on the one after it.
    if (entry->sendFailedCount >= kActionSendFailuresBeforeReplace) {
      replacements.push_back(
          {entry->sourceName, entry->clientAddr, entry->clientAddrLen, entry->connectedSockFD});
      context.waitList.removeEntry1(entry);
    }
  }
  context.waitList.endWalk();
  // Parks each replaced provider again with its old address, socket and source name. The type can
  // be fixed because only report waiters get past the check in the loop.
  for (const Replacement& old : replacements) {
    LOQ1_TRACE(loq1::kFlow, "Adding new waiter for actionType<%d> sourceName<%s> connectedSockFD<%d>>\n",
               kActionTypeReport, old.sourceName.c_str(), old.connectedSockFD);
    context.waitList.addEntry("NULL", "NULL", DCH_dp_waitForAction, old.clientAddr.data(),
                              old.clientAddrLen, old.connectedSockFD, old.sourceName,
                              kActionTypeReport);
  }
  // Must come before the test of matched: with two good sends and one failed, the caller gets
  // DCH_FAILED.
  if (sendFailed) return DCH_FAILED;
  if (matched) return DCH_OK;

  // From here on no provider matched. The order of the tests matters, as the first that applies
  // decides both the status and the trace text.
  const bool ruleName = action.name == "RULESTART" || action.name == "RULESTOP";
  if (context.services.getDemandReport() == 'Y' && ruleName) {
    LOQ1_TRACE(loq1::kFlow,
               "Note: Did not find a waitlist object to process request for ActionID[%d] "
               "ActionName<%s> ActionOwner <%s> ActionNode<%s>. Action ignored.\n",
               action.actionID, forTrace(action.name).c_str(), action.owner.c_str(),
               action.node.c_str());
    return DCH_NO_PROVIDER_WAITING;
  }
  if (action.owner.empty()) {
    LOQ1_TRACE(loq1::kFlow,
               "Note: Did not find a waitlist object to process request for ActionID[%d] "
               "ActionName<%s> ActionNode<%s>. Action ignored.\n",
               action.actionID, forTrace(action.name).c_str(), action.node.c_str());
    return DCH_NO_PROVIDER_WAITING;
  }
  if (ruleName) {
    // Affects the trace level only: these cases are logged as normal flow, other RULESTART misses
    // as errors. The returned status is the same.
    const bool own = action.name == "RULESTOP" ||
                     action.node.find("ACT:DUDIVE") != std::string::npos;
    LOQ1_TRACE(own ? loq1::kFlow : loq1::kError,
               "Note: Did not find a waitlist object to process %s request for ActionID[%d] "
               "ActionOwner <%s> ActionNode<%s>. Action skipped.\n",
               action.name.c_str(), action.actionID, action.owner.c_str(), action.node.c_str());
    return DCH_NOTHING_TO_SEND;
  }
  LOQ1_TRACE(loq1::kError,
             "Note: Did not find a waitlist object to process request for ActionID[%d] "
             "ActionName<%s> ActionOwner <%s> ActionNode<%s>. Action ignored.\n",
             action.actionID, forTrace(action.name).c_str(), action.owner.c_str(),
             action.node.c_str());
  // An action with an owner that is no rule start or stop counts as failed when nobody waits for
  // it, and dc_provideAction traces it as such.
  return DCH_FAILED;
}

// Answers a consumer from the action table or parks it until relayActionResults serves it. The
// return value tells how the request went, *actionStatus how the action stands.
int waitForResults(DchRequestContext& context, const uint8_t* message,
                                   size_t length, int32_t* actionStatus) {
  DchMessageReader reader = requestFields(message, length);
  DchField field;
  int32_t actionID = 0;
  int tag = reader.next(&field);
  if (tag == DCH_actionID) {
    actionID = field.asInt32();
  } else {
    LOQ1_TRACE(loq1::kError, "Error: DCH_actionID missing, dataType: %d\n", tag);
  }
  *actionStatus = context.actions != nullptr ? context.actions->getActionStatus(actionID)
                                             : kActionStatusPending;
  // A known status is returned directly and no entry is made. Without an action table the status
  // is always pending, so the consumer is parked.
  if (*actionStatus != kActionStatusPending) return DCH_OK;
  // Results of an action that never gets them are never sent: a UDP waiter would otherwise stay
  // for ever (a TCP one leaves with its connection).
  context.waitList.dropOlderThan(DCH_dc_waitForActionResults, kActionEntryLifetimeSeconds);
  // relayActionResults selects by waiter type and action ID, so the source name "NULL" and the
  // type 1 play no part in finding this entry.
  int status = context.waitList.addEntry("NULL", "NULL", DCH_dc_waitForActionResults,
                                         context.clientAddr, context.clientAddrLen,
                                         context.connectedSockFD, "NULL", 1, actionID);
  if (status != DCwaitingList::kParked) {
    // Not parked (bound reached, traced): the consumer is told so instead of "pending".
    *actionStatus = DCH_FAILED;
    status = DCH_FAILED;
  }
  if (status == DCH_OK && XO_Debug() == 1) context.waitList.printList();
  return status;
}

}  // namespace

namespace handler {

DchAnswer dp_waitForAction(DchRequestContext& context, const uint8_t* message, size_t length) {
  return DchAnswer::statusReply(parkActionProvider(context, message, length));
}

DchAnswer dp_provideActionResults(DchRequestContext& context, const uint8_t* message,
                                  size_t length) {
  int result = relayActionResults(context, message, length);
  // The pause follows only results that were accepted and relayed; a refused request is answered
  // without it.
  if (result == DCH_OK) pauseForConsumers(context);
  return DchAnswer::statusReply(result);
}

DchAnswer dc_provideAction(DchRequestContext& context, const uint8_t* message, size_t length) {
  int result = relayAction(context, message, length);
  // The two excepted codes mean that no provider was waiting, which is an ordinary outcome and not
  // traced as a failure here.
  if (result != DCH_OK && result != DCH_NO_PROVIDER_WAITING && result != DCH_NOTHING_TO_SEND) {
    LOQ1_TRACE(loq1::kError, "DCprovideAction failed.\n");
  }
  return DchAnswer::resultOnly(result);
}

DchAnswer dc_waitForActionResults(DchRequestContext& context, const uint8_t* message,
                                  size_t length) {
  int32_t actionStatus = 0;
  int result = waitForResults(context, message, length, &actionStatus);
  // Both values are needed: the result of handling the request and the status of the action, which
  // may still be pending after a successful call.
  return DchAnswer::statusReplyOf(result, actionStatus);
}

// Reads neither the message nor the context, so waits that are already parked stay in the list.
DchAnswer dc_cancel(DchRequestContext&, const uint8_t*, size_t) { return DchAnswer::nothing(); }

}  // namespace handler
}  // namespace dch
