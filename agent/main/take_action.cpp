/*
 * Turns one automation command into a framework message, a local shell command or a provider
 * action, and reports the outcome through the capsule. The command is split, its nodes are found,
 * its atomic value is checked, and only then is it dispatched and completed. One Action record on
 * the caller's stack carries the state through these steps, and a non-zero result in it keeps the
 * command from being dispatched. Commands may run side by side, so what they share lies outside
 * that record: the clock pointer, the last-action time, the action counter and the lists of
 * subnodes and atomic situations.
 */
#include "agent/main/take_action.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <vector>

#include "agent/core/settings.h"
#include "agent/dch/server/dch_action_table.h"
#include "agent/tables/atomic_situations.h"
#include "agent/tables/samples_list.h"
#include "platform/agentutil/texts.h"
#include "platform/dchclient/dch_client.h"
#include "platform/dchshared/zoxa.h"
#include "platform/framework/zil.h"
#include "platform/process/process.h"
#include "platform/trace/trace.h"

namespace {

constexpr uint16_t kAutomationAction = 1;
constexpr size_t kOwnerMax = 64;
constexpr size_t kActionNodeMax = 70;
constexpr size_t kOriginNodeMax = 32;
constexpr const char* kPolicyTable = "CLACTRMT";
constexpr const char* kSubmitted = "Command was submitted.";
constexpr const char* kSeeLog =
    "Error occurred while performing action. Check agent log file for details.";
// The leading blank is part of the marker. providerAction writes it and traceableCommand searches
// for it, so both depend on the same text.
constexpr const char* kLogonMarker = " LOGONID=";

// Atomic because command threads read it while another thread may set it. The clock is not owned
// and must outlive the commands that use it.
std::atomic<zox::Clock*> gClock{nullptr};

zox::Clock& clock() {
  zox::Clock* injected = gClock.load();
  return injected ? *injected : zox::systemClock();
}

// Commands of the same second as the last one are spaced by a short pause.
void spaceFromLastAction(int milliseconds, const char* note) {
  // Only whole seconds are compared: with a last action at second 100, a command at second 100
  // pauses and one at 101 does not. The pause is a few milliseconds and does not wait for the next
  // second.
  if (clock().wallSeconds() == static_cast<int64_t>(getLastActionTime())) {
    LOQ1_TRACE(loq1::kFlow, "%s", note);
    clock().sleepFor(std::chrono::milliseconds(milliseconds));
  }
}

// One column of a row as text: at most `limit` bytes of the field, up to a zero byte, without
// trailing blanks. Empty when the column lies outside the row.
std::string fieldText(const char* row, int rowSize, const ColumnInfo& column, size_t limit) {
  // The whole column has to fit, even when the limit would read less of it: offset 100 with length
  // 32 needs a row of at least 132 bytes.
  if (row == nullptr || rowSize <= 0 ||
      static_cast<size_t>(column.offset) + column.length > static_cast<size_t>(rowSize)) {
    return "";
  }
  size_t length = std::min<size_t>(column.length, limit);
  // The extra byte leaves room for a terminating zero when the text fills the field completely.
  std::vector<char> field(length + 1, '\0');
  std::memcpy(field.data(), row + column.offset, length);
  ZOX0_terminateString(field.data(), ' ', length + 1);
  return field.data();
}

bool startsWith(const std::string& text, const char* prefix) {
  return text.compare(0, std::strlen(prefix), prefix) == 0;
}

std::string firstWord(const std::string& text) {
  size_t start = text.find_first_not_of(' ');
  if (start == std::string::npos) return "";
  // With no later blank, find gives npos, and npos minus start is still longer than the rest, so
  // the word runs to the end. For "  ann x" start is 2, the blank is at 5 and the result is "ann".
  return text.substr(start, text.find(' ', start) - start);
}

// Working state of a single command. The capsule, the request and the row are borrowed from the
// framework and are not released here.
struct Action {
  QvagxAutomationCapsule* capsule = nullptr;
  qvagx* request = nullptr;
  std::string command;  // as received
  std::string tableName;
  uint16_t utf8 = 0;
  bool policy = false;
  ActionCommand split;
  std::string owner, subnode, actionNode;
  const char* row = nullptr;
  bool registered = false;  // the situation's subnode is a registered subnode of this agent
  int32_t result = 0;
  std::string message;

  // The first non-empty reason is kept and later ones are dropped. An empty reason only sets the
  // result, and XO_Action then reports the general text that points to the log.
  void refuse(std::string why) {
    result = 1;
    if (message.empty()) message = std::move(why);
  }
};

// Policy: the request's first subnode. Situation: the triggering row's origin node, which must
// be a registered subnode of this agent, and its full source name.
void findNodes(Action& action) {
  qvagx* request = action.request;
  if (action.policy) {
    action.owner = "_POLNAME_";
    request->ResetGetSubnode();
    const char* first = request->GetSubnode();
    if (first == nullptr || *first == '\0') {
      action.refuse("Error: No subnodes in the action request.");
      return;
    }
    // A policy has no triggering row, so one name serves as both subnode and action node. The
    // registered flag stays false, which keeps policies out of checkAtomic.
    action.subnode = action.actionNode = first;
    return;
  }
  action.owner = request->SituationName();
  action.row = request->Data(action.capsule->DataRowNum());
  if (action.row == nullptr) {
    LOQ1_TRACE(loq1::kError, "Error: dataRow was NULL.");
    action.refuse("");
    return;
  }
  ColumnInfo origin;
  int rc = request->GetColumnInfoByName(&origin, "ORIGINNODE");
  if (rc != 0) {
    LOQ1_TRACE(loq1::kError, "Error: GetColumnInfoByName failed for <%s>. rc: %d", "ORIGINNODE",
               rc);
    action.refuse("");
    return;
  }
  action.subnode = fieldText(action.row, request->DataSize(), origin, kOriginNodeMax);
  samplesList* samples = getSamplesList();
  // Asking changes nothing: a subnode that is not registered stays as it is.
  if (samples == nullptr || samples->getSubnodeStatus(action.subnode) != 3) {
    LOQ1_TRACE(loq1::kError, "Error: subnode <%s> is not a registered subnode of this agent.",
               action.subnode.c_str());
    action.refuse("");
    return;
  }
  action.registered = true;
  std::optional<std::string> full = samples->getSubnodeNameUntouched(action.subnode, action.tableName);
  if (full) {
    action.actionNode = *full;
  } else if (action.tableName == "LOCALTIME" || action.tableName == "UTCTIME") {
    // For these two tables a missing full name is no error: the origin node from the row stands in
    // for it.
    action.actionNode = action.subnode;
    LOQ1_TRACE(loq1::kFlow, "Action for LOCALTIME or UTCTIME. Using actionNode <%s>",
               action.actionNode.c_str());
  } else {
    LOQ1_TRACE(loq1::kError, "Error: getOriginalSubnodeName(%s) returned NULL",
               action.subnode.c_str());
    action.refuse("");
  }
}

// An atomic situation acts once per value of its atomic column within its interval: the look-up
// and the recording of the value are one step under the value list's lock.
void checkAtomic(Action& action) {
  atomicSituationList* situations = getAtomicSituationList();
  // Without a list, or without an entry for this owner, the situation is not atomic and the action
  // goes on unchecked.
  if (situations == nullptr || situations->getNoOfElements() < 1) return;
  std::shared_ptr<atomicSituationEntry> situation = situations->findEntry(action.owner);
  if (!situation) return;
  const int32_t interval = action.request->Interval();
  // The entry is shared by all commands of the situation and takes the interval of the current
  // request, even if the column look-up below fails.
  situation->setInterval(interval);
  ColumnInfo column;
  int rc = action.request->GetColumnInfo(&column, situation->getColumnNumber());
  if (rc != 0) {
    LOQ1_TRACE(loq1::kError,
               "Error: GetColumnInfo failed for column number <%d> in atomic situation <%s>, rc: %d",
               situation->getColumnNumber(), action.owner.c_str(), rc);
    // The result is left alone here, so the action continues without a duplicate check. An empty
    // value, by contrast, refuses it below.
    return;
  }
  std::string value = fieldText(action.row, action.request->DataSize(), column, column.length);
  if (value.empty()) {
    LOQ1_TRACE(loq1::kError, "Error: No atomic value was supplied for situation <%s> column number <%d>",
               action.owner.c_str(), situation->getColumnNumber());
    action.refuse("");
    return;
  }
  std::shared_ptr<atomicEventList> events = situation->addAtomicEventList();
  if (!events) {
    LOQ1_TRACE(loq1::kError, "Error: unable to add atomicEventEntry object for attribute value <%s>",
               value.c_str());
    return;
  }
  // The first command for a value gets kNew and goes on. A second one with the same value inside
  // the interval gets kDuplicate and ends with result 1, though it is traced as normal flow and
  // not as an error.
  switch (events->checkValue(value, interval)) {
    case atomicEventList::Check::kNew:
      break;
    case atomicEventList::Check::kDuplicate:
      LOQ1_TRACE(loq1::kFlow,
                 "Duplicate action request for atomic attribute value <%s> node @%p, skipping "
                 "action processing",
                 value.c_str(), static_cast<void*>(events.get()));
      action.refuse("");
      break;
    case atomicEventList::Check::kRefused:
      LOQ1_TRACE(loq1::kError, "Error: unable to add atomicEventEntry object for attribute value <%s>",
                 value.c_str());
      action.refuse("");
      break;
  }
}

void messageAction(Action& action) {
  const std::string parameters = action.split.parameters.value_or("");
  if (parameters.size() > kMessageParametersMax) {
    action.refuse("Error: Corvan_Message parameters are longer than 1024 characters.");
    return;
  }
  MessageFields fields = parseMessageParameters(parameters);
  const std::string shown = traceableCommand(parameters);
  // All three keys are checked before giving up, so each missing one gets its own trace line. With
  // only "SEV=2" given, CAT= and MSG= are both traced, while the capsule's message names CAT=, the
  // first one refused.
  for (auto [value, key] : {std::pair{&fields.category, "CAT="}, std::pair{&fields.severity, "SEV="},
                            std::pair{&fields.text, "MSG="}}) {
    if (value->has_value()) continue;
    LOQ1_TRACE(loq1::kError,
               "Error: No %s value supplied. Unable to process Corvan_Message request for action "
               "parms <%s>",
               key, shown.c_str());
    action.refuse(std::string("Error: No ") + key +
                  " value supplied. Corvan_Message needs CAT=, SEV= and MSG= values.");
  }
  if (action.result != 0) return;
  spaceFromLastAction(5, "Delaying call to dc_provideAction...");
  // All three values are present at this point. The call takes severity before category, the
  // reverse of their order in MessageFields.
  AGX_CreateMessage(fields.severity->c_str(), fields.category->c_str(), fields.text->c_str(),
                    nullptr);
}

void localAction(Action& action) {
  // With nothing to run the result stays 0 and the command counts as submitted.
  if (!action.split.parameters || action.split.parameters->empty()) return;
  const std::string& parameters = *action.split.parameters;
  if (parameters.size() > kLocalCommandMax) {
    action.refuse("Error: Local_Action command is longer than 1023 characters.");
    return;
  }
  spaceFromLastAction(10, "Delaying call to system...");
  std::string command = parameters;
  if (action.utf8 == 1) {
    char converted[kLocalCommandMax + 1];
    // A return of 0 means there is no converted text, and the command then runs with the bytes it
    // arrived in.
    if (ZOX0_ConvertUTF8CommandToDOS(parameters.c_str(), parameters.size(), converted,
                                     sizeof converted) != 0) {
      command = converted;
    }
  }
  // The command is a single argument, so the shell does all the splitting and quoting. The exit
  // status is needed below, so the calling framework thread is held until the command ends.
  ProcessResult ran = runProcess({"/bin/sh", "-c", command}, nullptr, nullptr);
  const std::string shown = traceableCommand(command);
  if (ran.outcome != ProcessOutcome::kRan) {
    LOQ1_TRACE(loq1::kError, "Error: Local_Action <%s> could not be started, errno %d",
               shown.c_str(), ran.error);
    action.refuse("Error: Local_Action command could not be started.");
    return;
  }
  LOQ1_TRACE(loq1::kFlow, "Received rc %d from Local_Action <%s>", ran.exitCode, shown.c_str());
  // The exit status itself goes only into the message: a command that exits with 3 gives result 1
  // and a text ending in "exit status 3."
  if (ran.exitCode != 0) {
    action.refuse("Error: Local_Action command ended with exit status " +
                  std::to_string(ran.exitCode) + ".");
  }
}

void providerAction(Action& action, int32_t actionID) {
  // A copy, because the logon marker may be appended to it below while the split stays as
  // received.
  std::optional<std::string> parameters = action.split.parameters;
  const std::string& name = action.split.actionName;
  const std::string user = action.capsule->User() ? action.capsule->User() : "";
  if (name == "DP_CONFIG" && parameters && parameters->find("URLADD URL=") != std::string::npos) {
    size_t userAt = parameters->find("USER=");
    size_t cacheAt = parameters->find("CACHE=");
    // The range runs from USER= to just before the blank in front of CACHE=. In "URLADD URL=x
    // USER=ann CACHE=5" the keys are at 13 and 22, so the 8 bytes "USER=ann" are searched and
    // pass; "USER=ann b CACHE=5" has a blank inside and is refused.
    if (userAt != std::string::npos && cacheAt != std::string::npos && cacheAt > userAt + 1 &&
        parameters->substr(userAt, cacheAt - 1 - userAt).find(' ') != std::string::npos) {
      LOQ1_TRACE(loq1::kError,
                 "Error: embedded blank not allowed in User ID parameter for URL Add <%s>",
                 traceableCommand(action.command).c_str());
      action.refuse("Error: embedded blank not allowed in User ID parameter for URL Add.");
      return;
    }
    if (getHttpUseQopLogonid() == 'Y') {
      size_t blank = user.find(' ');
      if (blank != std::string::npos) {
        // The owner becomes the part of the user text before its first blank, "ann" for "ann
        // host". Without a blank the owner set by findNodes stays.
        action.owner = user.substr(0, blank);
      } else {
        LOQ1_TRACE(loq1::kFlow,
                   "Note: did not find userid value in QvagxAutomationCapsule parameter [%s]",
                   user.c_str());
      }
    }
  }
  if (getTakeActionLogonid() != 'N') {
    std::string logon = firstWord(user);
    // Parameters that were absent become present here. The addition counts towards the length
    // limit below: for the user "ann" it is 9 + 3 + 7 = 19 bytes, so 1005 bytes of parameters
    // still fit into 1024 and 1006 do not. That is why the limits are checked only after this
    // step.
    if (!logon.empty()) parameters = parameters.value_or("") + kLogonMarker + logon + "<e*n*d>";
  }
  // Whatever the DCH would refuse is refused here, with a reason, instead of vanishing there.
  const char* tooLong = nullptr;
  if (name.size() > kActionNameMax) {
    tooLong = "Error: action name is longer than 256 characters.";
  } else if (parameters && parameters->size() > kActionParametersMax) {
    tooLong = "Error: action parameters are longer than 1024 characters.";
  } else if (action.owner.size() > kOwnerMax) {
    tooLong = "Error: action owner is longer than 64 characters.";
  } else if (action.actionNode.size() > kActionNodeMax) {
    tooLong = "Error: action node is longer than 70 characters.";
  } else if (action.subnode.size() > kSubnodeNameMax) {
    tooLong = "Error: subnode name is longer than 32 characters.";
  }
  if (tooLong != nullptr) {
    LOQ1_TRACE(loq1::kError, "%s Command <%s>", tooLong, traceableCommand(action.command).c_str());
    action.refuse(tooLong);
    return;
  }
  spaceFromLastAction(100, "Delaying call to dc_provideAction...");
  // Absent parameters are passed as null, which keeps them distinct from empty ones.
  int rc = dc_provideAction(kAutomationAction, action.owner.c_str(), action.actionNode.c_str(),
                            action.subnode.c_str(), name.c_str(), actionID, action.utf8,
                            parameters ? parameters->c_str() : nullptr);
  if (rc != 0) {
    LOQ1_TRACE(loq1::kError, "Error: dc_provideAction failed for action <%s>, rc %d",
               traceableCommand(name).c_str(), rc);
    // The provider call's own status becomes the result, so this is where values other than 0 and
    // 1 come from. No message is set, so the capsule gets the general text.
    action.result = rc;
  }
}

void dispatch(Action& action) {
  // The number is drawn before the kind of action is known, so messages and local commands use up
  // numbers too and those seen by providers can have gaps.
  const int32_t actionID = getNextActionID();
  const std::string& name = action.split.actionName;
  if (action.policy && name == "SNMP") action.owner = "SNMP Control";
  if (name.empty()) {
    const std::string shown = traceableCommand(action.command);
    LOQ1_TRACE(loq1::kError, "Error: supplied command <%s> is missing an actionName", shown.c_str());
    action.refuse("Error: supplied command [" + shown + "] is missing an action name.");
    return;
  }
  // Corvan_Message is matched as a prefix but Local_Action as a whole name. When the setting is
  // not 'Y', a Corvan_Message goes to the providers. A quoted name starts with a double quote
  // after the split, so it matches neither and goes to the providers as well.
  if (getPyrCommand() == 'Y' && startsWith(name, "Corvan_Message")) {
    messageAction(action);
  } else if (name == "Local_Action") {
    localAction(action);
  } else {
    providerAction(action, actionID);
  }
  // Read after the action, so a long local command counts from its end. It is also set when the
  // chosen branch refused the command.
  setLastActionTime(static_cast<std::time_t>(clock().wallSeconds()));
}

}  // namespace

void setTakeActionClock(zox::Clock* clock) { gClock = clock; }

std::string traceableCommand(const std::string& command) {
  std::string shown = dch::maskPassword(command);
  size_t logon = command.find(kLogonMarker);
  // The masked text is a prefix of the command, so positions in the two can be compared. In "A
  // PASSWORD=x LOGONID=ann" the marker is at 12, beyond the 11 bytes kept, and the shorter masked
  // form stays.
  if (logon != std::string::npos && logon < shown.size()) shown = command.substr(0, logon);
  return shown;
}

ActionCommand splitActionCommand(const std::string& command) {
  ActionCommand out;
  // Only a quote in the very first byte starts a quoted name; after leading blanks it is an
  // ordinary character of the name.
  if (!command.empty() && command[0] == '\'') {
    // The name ends at its closing quote; whatever follows is left to the parameters untouched.
    size_t close = command.find('\'', 1);
    if (close == std::string::npos) {
      out.error = "Error: Invalid action command string. No closing single quote was found.";
      return out;
    }
    out.actionName = "\"" + command.substr(1, close - 1) + "\"";
    if (close + 1 < command.size()) {
      size_t start = close + 1;
      // A single separating blank is dropped: "'My act' p1" gives the name "My act" in double
      // quotes and the parameters "p1". When that blank is the last byte, the parameters are
      // present but empty.
      if (command[start] == ' ') ++start;
      out.parameters = command.substr(start);
    }
    // The two added quotes are always there, so a length below 3 means that nothing stood between
    // the original ones.
    if (out.actionName.size() < 3) out.error = "Error: Action command string is empty.";
    return out;
  }
  size_t start = command.find_first_not_of(' ');
  if (start == std::string::npos) {
    out.error = "Error: cannot determine actionName from command string: " + traceableCommand(command);
    return out;
  }
  size_t end = command.find(' ', start);
  out.actionName = command.substr(start, end == std::string::npos ? std::string::npos : end - start);
  // Only one blank is removed, so "RUN  a b" leaves " a b". A lone blank after the name gives no
  // parameters, unlike in the quoted form.
  if (end != std::string::npos && end + 1 < command.size()) out.parameters = command.substr(end + 1);
  return out;
}

MessageFields parseMessageParameters(const std::string& parameters) {
  // The keys are found in an upper-cased copy; the values are taken from the parameters at the
  // same places, in their own case. A category or severity value ends the parameters after it.
  std::string text = parameters;
  std::string upper = parameters;
  ZOX0_ConvertStringToUpper(upper.data(), 0);
  auto at = [&](size_t i) { return i < text.size() ? text[i] : '\0'; };
  // The index may equal the length, where compare sees an empty rest, but must not exceed it, or
  // compare throws. The loops below keep to this because they stop at the zero that the helper
  // above reports at the end.
  auto keyAt = [&](size_t i, const char* key) { return upper.compare(i, 4, key) == 0; };
  auto valueAfter = [&](const char* key, const char* other1,
                        const char* other2) -> std::optional<std::string> {
    size_t found = upper.find(key);
    if (found == std::string::npos) return std::nullopt;
    size_t start = found + 4;
    while (at(start) == ' ') ++start;
    // Another key directly after this one means the value is missing: in "CAT= SEV=2 MSG=hi" the
    // category is none and is not read as "SEV=2".
    if (at(start) == '\0' || keyAt(start, other1) || keyAt(start, other2)) return std::nullopt;
    size_t end = start;
    while (at(end) != '\0' && at(end) != ' ') ++end;
    std::string value = text.substr(start, end - start);
    // Only text gets the zero, so keys further on are still found in upper. A message that stands
    // before the key ends here: "MSG=hi CAT=a SEV=2" gives the text "hi CAT=a".
    if (at(end) == ' ') text[end] = '\0';
    return value;
  };
  MessageFields fields;
  fields.category = valueAfter("CAT=", "SEV=", "MSG=");
  fields.severity = valueAfter("SEV=", "CAT=", "MSG=");
  size_t found = upper.find("MSG=");
  if (found == std::string::npos) return fields;
  size_t start = found + 4;
  while (at(start) == ' ') ++start;
  if (keyAt(start, "CAT=") || keyAt(start, "SEV=")) return fields;
  size_t end = start;
  while (at(end) != '\0') ++end;
  std::string message;
  for (size_t i = start; i < end; ++i) {
    // A quote is dropped unless another quote stands right before it, so a pair leaves one: "disk"
    // in quotes becomes disk, and ""b"" becomes "b".
    if (text[i] == '"' && (i == start || text[i - 1] != '"')) continue;
    message += text[i];
  }
  size_t last = message.find_last_not_of(' ');
  message.erase(last == std::string::npos ? 0 : last + 1);
  // An empty message still counts as supplied: "MSG=" at the end gives an empty text, whereas an
  // empty category or severity is reported as missing.
  fields.text = message;
  return fields;
}

int32_t XO_Action(QvagxAutomationCapsule* capsule) {
  // Without a capsule there is nowhere to put a result or message and nothing to complete.
  if (capsule == nullptr) return 1;
  Action action;
  action.capsule = capsule;
  action.request = capsule->Request();
  action.command = capsule->Command() ? capsule->Command() : "";
  action.tableName = action.request ? action.request->TableName() : "";
  action.policy = action.tableName == kPolicyTable;
  LOQ1_TRACE(loq1::kFlow, "Received action command string <%s>",
             traceableCommand(action.command).c_str());
  if (capsule->IsUTF8command() != 0) {
    action.utf8 = 1;
    LOQ1_TRACE(loq1::kFlow, "Setting actionUTF8 flag = YES");
  }

  action.split = splitActionCommand(action.command);
  if (!action.split.error.empty()) action.refuse(action.split.error);
  // Checked after the split, so a malformed command keeps its own message even when the request is
  // missing too.
  if (action.result == 0 && action.request == nullptr) action.refuse("");
  if (action.result == 0) {
    findNodes(action);
    // The atomic step also runs when the action node was not found (not for an unregistered
    // subnode nor a row that is missing).
    if (action.registered) checkAtomic(action);
  }
  if (action.result == 0) dispatch(action);

  // Result and message have to be in the capsule before FinishedAutomationCommand hands it back;
  // after that call the capsule is not touched again, and the return value comes from the local
  // record.
  capsule->SetResults(action.result);
  const std::string message = action.result == 0       ? kSubmitted
                              : !action.message.empty() ? action.message
                                                        : kSeeLog;
  capsule->SetMessage(message.c_str());
  if (action.request != nullptr) action.request->FinishedAutomationCommand(capsule);
  return action.result;
}
