/*
 * Logs automation actions to a server as rows. Start and result records go into a bounded ring;
 * one data thread takes them out, creates or updates the matching table entry, and sends a row
 * unless throttling has switched logging off. A result also ends its entry, and entries whose
 * result does not come are expired by age. Online and offline requests run on short threads that
 * take turns by ticket, and rows wait until the first online attempt is over. Where controlLock_
 * and bufferLock_ are held together, controlLock_ is taken first; new code must keep that order.
 */
#include "agent/dch/server/dch_action_table.h"

#include <cstdio>
#include <cstring>
#include <ctime>
#include <new>

#include "platform/dchshared/dch_protocol.h"
#include "platform/agentutil/brisktime.h"
#include "platform/agentutil/sockets.h"
#include "platform/agentutil/texts.h"
#include "platform/dchclient/dch_client.h"
#include "platform/dchshared/zoxa.h"
#include "platform/trace/trace.h"

namespace dch {

namespace {

constexpr const char* kActionTypeNames[] = {"UNKNOWN", "AUTOMATION", "RULE", "SNMP", "WBEM"};
constexpr const char* kActionStatusNames[] = {
    "SUCCESS",        "UNKNOWN",         "EXEC_ERROR",      "PROTOCOL_ERROR",  "DP_ERROR",
    "DP_NOSUPPORT",   "APPL_NOSUPPORT",  "PARM_REQUIRED",   "SOURCE_OFFLINE",  "SYNTAX_ERROR",
    "NEVER_STARTED",  "REQPARM_MISSING", "UNRECOG_REQUEST", "INPUTPARM_ERROR", "TRAPDEST_UNDEFINED",
    "TRAP_SENDERROR", "NODENAME_NOTFOUND"};

constexpr char kPasswordMarker[] = "PASSWORD=";
constexpr char kLogonMarker[] = " LOGONID=";
constexpr char kActionGroup[] = "ACTION";
constexpr uint16_t kRowControlField = 0x11;
// How long actionOffline waits for the rows still queued before it takes the source offline.
constexpr auto kOfflineDrainWait = std::chrono::seconds(5);

// Reads at most `limit` characters, so the text needs no terminator within that range; null gives
// an empty string.
std::string bounded(const char* text, size_t limit) {
  if (text == nullptr) return {};
  return std::string(text, strnlen(text, limit));
}

std::string bounded(const std::string& text, size_t limit) {
  return text.size() > limit ? text.substr(0, limit) : text;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Names and texts

const char* getActionTypeName(int32_t actionType) {
  // The upper bound must follow kActionTypeNames: five names, indexes 0 to 4. Anything outside
  // gives "UNKNOWN" instead of reading past the array.
  if (actionType >= 0 && actionType <= 4) return kActionTypeNames[actionType];
  return "UNKNOWN";
}

std::string getActionStatusName(int32_t actionStatus) {
  // A negative status carries an executed command's return code with the sign turned: -8 gives
  // "EXECUTED - RETURN STATUS 8". The value is widened before it is negated, because the lowest
  // int32_t has no positive counterpart in 32 bits.
  if (actionStatus < 0) {
    char text[64];
    std::snprintf(text, sizeof text, "%s %lld", "EXECUTED - RETURN STATUS",
                  -static_cast<long long>(actionStatus));
    return text;
  }
  // kActionStatusNames has 17 names, so 16 is the last valid index; 17 and above give "UNKNOWN".
  if (actionStatus <= 16) return kActionStatusNames[actionStatus];
  return "UNKNOWN";
}

// Cuts the text right after the first marker, so whatever follows the password is lost too: "a
// PASSWORD=b c" becomes "a PASSWORD=".
std::string maskPassword(const std::string& text) {
  size_t at = text.find(kPasswordMarker);
  if (at == std::string::npos) return text;
  // sizeof counts the terminating null of the marker, hence the minus one.
  return text.substr(0, at + sizeof(kPasswordMarker) - 1);
}

std::string actionParmsForLog(const std::string& parms) {
  std::string value = parms;
  size_t logon = parms.find(kLogonMarker);
  // Drops the logon marker and everything behind it: "run LOGONID=u PASSWORD=p" becomes "run". A
  // text that starts with the marker is not cut here, as nothing would be left; it still goes
  // through maskPassword.
  if (logon != std::string::npos && logon > 0) {
    value = parms.substr(0, logon);
    LOQ1_TRACE(loq1::kDetail, "Constructed alternateActionParms <%s>\n",
               maskPassword(value).c_str());
  }
  return maskPassword(value);
}

std::string actionLogSourceName(const std::string& localHostName) {
  std::string name;
  if (localHostName.empty()) {
    LOQ1_TRACE(loq1::kError, "Error: ZOX0_LocalHostNameString failed for Action table.\n");
    name = "ACT";
  } else if (ZOX0_IsThisAddressString(localHostName.c_str()) == 3) {
    name = localHostName + "ACT";
  } else {
    // Without a dot, find returns npos and substr keeps the whole name. "alpha.lab" gives
    // "alphaACT"; a name that starts with a dot has an empty label and is used whole.
    size_t dot = localHostName.find('.');
    std::string label = localHostName.substr(0, dot);
    if (label.empty()) {
      LOQ1_TRACE(loq1::kError, "Warning: ZOX0_LocalHostNameString did not return domain name.\n");
      name = localHostName + "ACT";
    } else {
      name = label + "ACT";
    }
  }
  // The server keeps the last 32 characters of a source name; the log's own name must be the
  // one the server keeps.
  if (name.size() > kSourceNameMax) {
    LOQ1_TRACE(loq1::kError, "Warning: SourceName <%s> length=%d > max length=%d -> truncating\n",
               name.c_str(), static_cast<int>(name.size()), static_cast<int>(kSourceNameMax));
    // Removes from the front, so the "ACT" ending survives. With a limit of 32, a name of 40
    // characters loses its first 8.
    name.erase(0, name.size() - kSourceNameMax);
  }
  return name;
}

void actionTableEntry::printSelf() const {
  LOQ1_TRACE(loq1::kFlow,
             "  actionTableEntry @%p actionID<%d> actionType<%d> actionStatus<%d> logFlag<%d> "
             "actionOwner<%s> actionNode<%s> actionName<%s> actionParms<%s> actionResults<%s>\n",
             static_cast<const void*>(this), actionID, actionType, actionStatus, logFlag,
             actionOwner.c_str(), actionNode.c_str(), actionName.c_str(), actionParms.c_str(),
             actionResults.c_str());
}

// ---------------------------------------------------------------------------------------------
// Construction

actionTable::actionTable(ActionTableOptions options) : options_(std::move(options)) {
  // Fills in the defaults before anything uses them: now() two lines below already needs the
  // clock.
  if (options_.clock == nullptr) options_.clock = &zox::systemClock();
  if (!options_.localHostName) options_.localHostName = ZOX0_LocalHostNameString;
  // Both throttle times start at construction, so the first actions are measured against it. An
  // action with an ID divisible by 10 that is handled less than 25 seconds later switches logging
  // off.
  lastAddTime_ = now();
  lastCheckTime_ = lastAddTime_;
  client_ = std::make_unique<DchClient>(options_.endpoint);
}

actionTable::~actionTable() { stop(); }

void actionTable::stop() {
  {
    // The flag is set under both locks because waiters test it under one or the other. Set without
    // them, it could change between a waiter's test and its sleep, and the notification would be
    // missed.
    std::lock_guard<std::mutex> control(controlLock_);
    std::lock_guard<std::mutex> buffer(bufferLock_);
    stopping_ = true;
  }
  notEmpty_.notify_all();
  controlCond_.notify_all();
  std::vector<std::thread> threads;
  {
    // The threads are moved out under the lock but joined without it: each takes controlLock_ in
    // finishTurn before it ends, so joining with the lock held would deadlock. startOrdered adds
    // no thread once stopping_ is set.
    std::lock_guard<std::mutex> control(controlLock_);
    threads.swap(threads_);
  }
  for (std::thread& thread : threads) {
    if (thread.joinable()) thread.join();
  }
  // A repeated stop, such as the destructor's after an explicit call, finds nothing joinable and
  // returns.
  if (dataThread_.joinable()) dataThread_.join();
}

int64_t actionTable::now() const { return options_.clock->wallSeconds(); }

// ---------------------------------------------------------------------------------------------
// The buffer

int actionTable::cb_put_data(const ActionInfo_t& record) {
  {
    std::lock_guard<std::mutex> lock(bufferLock_);
    // A full queue drops the new record and keeps the older ones; the caller is never blocked and
    // learns of the loss from the result 1.
    if (numFull_ >= kActionMaxQueued) {
      int64_t dropped = ++dropped_;
      LOQ1_TRACE(loq1::kError,
                 "Warning: action buffer full (%d records queued); record of actionID <%d> "
                 "requestType <%d> dropped, %lld dropped so far\n",
                 numFull_, record.actionID, record.requestType, static_cast<long long>(dropped));
      return 1;
    }
    // The free slot lies numFull_ places after the oldest record, wrapping at the end: start 3
    // with 2 queued gives slot 5, and a start at the last slot with 1 queued gives slot 0.
    int slot = (startIndex_ + numFull_) % kActionSlots;
    // Slots are allocated on first use and then reused. The copy of the texts may run out of
    // memory as well; since numFull_ grows only after the copy, a failed record never becomes
    // visible to the reader.
    try {
      if (!slots_[slot]) slots_[slot] = std::make_unique<ActionInfo_t>();
      *slots_[slot] = record;
    } catch (const std::bad_alloc&) {
      int64_t dropped = ++dropped_;
      LOQ1_TRACE(loq1::kError,
                 "Error: no memory for the record of actionID <%d>; dropped, %lld dropped so far\n",
                 record.actionID, static_cast<long long>(dropped));
      return 1;
    }
    ++numFull_;
    LOQ1_TRACE(loq1::kDetail, "Data put at index %d, num_full %d\n", slot, numFull_);
  }
  notEmpty_.notify_one();
  return 0;
}

bool actionTable::cb_get_data(ActionInfo_t* record, std::chrono::milliseconds wait) {
  std::unique_lock<std::mutex> lock(bufferLock_);
  // Wakes for a record, for stop or at the end of `wait`. Records still queued at stop are handed
  // out, since the count is looked at before giving up.
  if (!notEmpty_.wait_for(lock, wait, [&] { return numFull_ > 0 || stopping_.load(); })) {
    return false;
  }
  if (numFull_ == 0) return false;  // stopping
  ActionInfo_t* slot = slots_[startIndex_].get();
  if (slot == nullptr) {
    LOQ1_TRACE(loq1::kError, "Error: _actionInfo->data<%d> was NULL\n", startIndex_);
    return false;
  }
  *record = *slot;
  startIndex_ = (startIndex_ + 1) % kActionSlots;
  --numFull_;
  // Set under the same lock that lowers numFull_, so actionOffline cannot see an empty queue while
  // this record is still being worked on. recordHandled clears it.
  inHand_ = 1;
  return true;
}

int actionTable::queuedRecords() {
  std::lock_guard<std::mutex> lock(bufferLock_);
  return numFull_;
}

// ---------------------------------------------------------------------------------------------
// Request thread

int actionTable::addEntry(uint16_t actionType, const std::string& actionOwner,
                          const std::string& actionNode, const std::string& actionName,
                          int32_t actionID, const char* actionParms) {
  // Only DCH_ACTION_AUTO is logged. The other types return 0 just like a queued record, so 0 does
  // not prove that an entry will appear.
  switch (actionType) {
    case DCH_ACTION_AUTO:
      break;
    case kActionTypeRule:
      LOQ1_TRACE(loq1::kFlow, "RULE START/STOP actionType ignored\n");
      return 0;
    case kActionTypeSnmp:
      LOQ1_TRACE(loq1::kFlow, "SNMP actionType ignored\n");
      return 0;
    case kActionTypeWbem:
      LOQ1_TRACE(loq1::kFlow, "WBEM actionType ignored\n");
      return 0;
    case kActionTypeReport:
      LOQ1_TRACE(loq1::kFlow, "REPORT actionType ignored\n");
      return 0;
    default:
      LOQ1_TRACE(loq1::kFlow, "actionType <%d> ignored\n", actionType);
      return 0;
  }
  ActionInfo_t record;
  record.requestType = 1;
  record.actionID = actionID;
  record.actionType = DCH_ACTION_AUTO;
  // Masking comes before queueing, so the table, its traces and the rows get the masked text.
  // Cutting to length first does no harm: it removes only the tail, so if the marker is cut off,
  // the password behind it is gone too.
  record.actionOwner = maskPassword(bounded(actionOwner, kActionOwnerMax));
  record.actionNode = bounded(actionNode, kLogActionNodeMax);
  record.actionName = maskPassword(bounded(actionName, kActionNameMax));
  record.actionParms = actionParmsForLog(bounded(actionParms, kActionParmsMax));
  record.actionStatus = kActionStatusPending;
  return cb_put_data(record);
}

int actionTable::recordActionResults(int32_t actionID, int32_t actionStatus,
                                     const char* actionResults) {
  ActionInfo_t record;
  // A result carries only the ID, status and text; the owner, node, name and parameters come from
  // the entry that the start record made. The start must therefore be queued first, or
  // updateActionTable finds no match.
  record.requestType = 2;
  record.actionID = actionID;
  record.actionStatus = actionStatus;
  record.actionResults = bounded(actionResults, kActionResultMax);
  return cb_put_data(record);
}

int32_t actionTable::getActionStatus(int32_t actionID) {
  std::lock_guard<std::mutex> lock(tableLock_);
  for (const actionTableEntry& entry : entries_) {
    if (entry.actionID == actionID) return entry.actionStatus;
  }
  // An unknown ID also reads as pending, whether its start record is still queued, was dropped, or
  // its entry has already been removed.
  return kActionStatusPending;
}

int32_t actionTable::noOfElements() {
  std::lock_guard<std::mutex> lock(tableLock_);
  return static_cast<int32_t>(entries_.size());
}

// ---------------------------------------------------------------------------------------------
// actionData thread

int actionTable::expireEntries() {
  const int64_t current = now();
  int removed = 0;
  std::lock_guard<std::mutex> lock(tableLock_);
  for (auto it = entries_.begin(); it != entries_.end();) {
    // The comparison is strict: with a lifetime of 600 seconds an entry stays at age 600 and goes
    // at 601.
    if (current - it->addedAt > options_.entryLifetimeSeconds) {
      LOQ1_TRACE(loq1::kError,
                 "Warning: no results for actionID <%d> after %lld seconds; entry removed\n",
                 it->actionID, static_cast<long long>(current - it->addedAt));
      // currentNode_ points into entries_, so it must be cleared before its entry is erased;
      // removeEntry does the same.
      if (currentNode_ == &*it) currentNode_ = nullptr;
      it = entries_.erase(it);
      ++removed;
    } else {
      ++it;
    }
  }
  return removed;
}

// Returns 0 when currentNode_ and requestType_ describe an entry to log, 1 for a result without an
// entry, 2 for an invalid request type and 3 when no record was taken.
int actionTable::updateActionTable(std::chrono::milliseconds wait) {
  ActionInfo_t record;
  bool taken = cb_get_data(&record, wait);
  // Runs on idle passes too, so old entries go even when no record arrives. It takes tableLock_
  // itself and must stay ahead of the lock below. A result for an entry that expires here finds no
  // match.
  expireEntries();
  if (!taken) return 3;

  std::lock_guard<std::mutex> lock(tableLock_);
  if (record.requestType == 1) {
    actionTableEntry& entry = entries_.emplace_back();
    entry.actionType = static_cast<int16_t>(record.actionType);
    entry.actionOwner = record.actionOwner;
    entry.actionNode = record.actionNode;
    entry.actionName = record.actionName;
    entry.actionID = record.actionID;
    entry.actionParms = record.actionParms;
    entry.controlField = kRowControlField;
    entry.addedAt = now();
    currentNode_ = &entry;
    requestType_ = 1;
    return 0;
  }
  if (record.requestType == 2) {
    // The first match wins. If an ID is in the table twice, the result goes to the older entry;
    // once that is removed, the next result reaches the other.
    for (actionTableEntry& entry : entries_) {
      if (entry.actionID == record.actionID && entry.actionType == DCH_ACTION_AUTO) {
        entry.actionStatus = record.actionStatus;
        entry.actionResults = record.actionResults;
        currentNode_ = &entry;
        requestType_ = 2;
        return 0;
      }
    }
    LOQ1_TRACE(loq1::kFlow, "No matching actionID <%d> and actionType of DCH_ACTION_AUTO found.\n",
               record.actionID);
    return 1;
  }
  LOQ1_TRACE(loq1::kError, "Error: requestType<%d> not valid\n", record.requestType);
  return 2;
}

int actionTable::removeEntry(actionTableEntry* entry) {
  std::lock_guard<std::mutex> lock(tableLock_);
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    // Compares addresses rather than IDs, since nothing here keeps IDs unique.
    if (&*it == entry) {
      if (currentNode_ == entry) currentNode_ = nullptr;
      entries_.erase(it);
      return 0;
    }
  }
  LOQ1_TRACE(loq1::kError, "Error: actionTableEntry<@%p> not removed.\n",
             static_cast<void*>(entry));
  return 1;
}

void actionTable::printList() {
  // The lock is taken here, so callers must not hold tableLock_.
  std::lock_guard<std::mutex> lock(tableLock_);
  LOQ1_TRACE(loq1::kFlow, ">>>>>   actionTable @%p\n", static_cast<void*>(this));
  int count = 0;
  for (const actionTableEntry& entry : entries_) {
    LOQ1_TRACE(loq1::kFlow, " count %d\n", ++count);
    entry.printSelf();
  }
}

bool actionTable::actionDataStep() {
  // The wait is bounded by idleCheck, which also sets how often entries are checked for expiry
  // while nothing is queued.
  int result = updateActionTable(options_.idleCheck);
  // A record taken while the table is stopping is not sent.
  if (stopping_) return false;
  if (result == 3) return true;
  if (result == 1) {
    LOQ1_TRACE(loq1::kFlow, "updateActionTable resulted in action being NULL...skipping\n");
    return true;
  }
  if (result >= 2) {
    LOQ1_TRACE(loq1::kError, "Error: updateActionTable returned: %d\n", result);
    return true;
  }
  {
    std::lock_guard<std::mutex> control(controlLock_);
    dataIdle_ = false;
  }
  // Only this thread changes or removes entries, so the entry stays valid without the lock.
  actionTableEntry* entry = nullptr;
  int32_t requestType = 0;
  {
    std::lock_guard<std::mutex> lock(tableLock_);
    entry = currentNode_;
    requestType = requestType_;
  }
  if (entry != nullptr) {
    if (XO_Debug() == 1) printList();
    const int64_t current = now();
    if (requestType == 1) {
      // A start more than 60 seconds after the previous one switches logging on again: a gap of 61
      // does, 60 does not. The unsigned cast turns a negative gap, from a clock set back, into a
      // huge one, which also switches it on.
      if (static_cast<uint32_t>(current - lastAddTime_) > 60) {
        if (actionLogging_ == 0) {
          LOQ1_TRACE(loq1::kFlow, "Enabling DUDIVE Action logging, currentTime: %d, lastAddTime: %d\n",
                     static_cast<int>(current), static_cast<int>(lastAddTime_));
        }
        actionLogging_ = 1;
      }
      lastAddTime_ = current;
      // Rate check on IDs divisible by 10. With consecutive IDs, if 110 is handled at second 0 and
      // 120 at second 20, ten actions took under 25 seconds and logging goes off; at second 25 or
      // later it goes on.
      if (entry->actionID % 10 == 0) {
        if (static_cast<uint32_t>(current - lastCheckTime_) < 25) {
          if (actionLogging_ == 1) {
            LOQ1_TRACE(loq1::kFlow,
                       "Disabling DUDIVE Action logging, currentTime: %d, lastCheckTime: %d\n",
                       static_cast<int>(current), static_cast<int>(lastCheckTime_));
          }
          actionLogging_ = 0;
        } else {
          if (actionLogging_ == 0) {
            LOQ1_TRACE(loq1::kFlow,
                       "Enabling DUDIVE Action logging, currentTime: %d, lastCheckTime: %d\n",
                       static_cast<int>(current), static_cast<int>(lastCheckTime_));
          }
          actionLogging_ = 1;
        }
        lastCheckTime_ = current;
      }
      // The flag stays with the entry, so the result row of a skipped start is skipped too, even
      // if logging has been switched on in between.
      if (actionLogging_ == 0) entry->logFlag = 0;
    }
    if (entry->logFlag == 0) {
      LOQ1_TRACE(loq1::kFlow, "Skipped DUDIVE action logging for node @%p, actionID <%d>\n",
                 static_cast<void*>(entry), entry->actionID);
    } else {
      sendRow(*entry, requestType);
    }
    // A result ends the entry whether its row was sent, failed or was skipped.
    if (requestType == 2) {
      // Copied first because `entry` is dangling once removeEntry has succeeded; the trace below
      // then prints only its address.
      const int32_t id = entry->actionID;
      if (removeEntry(entry) == 0) {
        LOQ1_TRACE(loq1::kFlow, "Successfully removed actionTableEntry @%p actionID <%d>\n",
                   static_cast<void*>(entry), id);
      } else {
        LOQ1_TRACE(loq1::kError, "Error: failed to remove actionTableEntry @%p actionID <%d>\n",
                   static_cast<void*>(entry), id);
      }
    }
  }
  // Read before controlLock_ is taken, so the two locks are not nested here. The record itself
  // still counts as in hand until recordHandled runs.
  bool empty = queuedRecords() == 0;
  {
    std::lock_guard<std::mutex> control(controlLock_);
    dataIdle_ = empty;
  }
  controlCond_.notify_all();
  return true;
}

void actionTable::sendRow(const actionTableEntry& entry, int32_t requestType) {
  // No row before the source is online: the first online finishes first.
  {
    std::unique_lock<std::mutex> control(controlLock_);
    // The wait also ends when the first online attempt failed, as actionOnline sets the flag
    // either way. The sending thread is held up meanwhile, and new records gather in the ring.
    controlCond_.wait(control, [&] { return onlineFinished_ || stopping_.load(); });
    if (stopping_) return;
  }
  std::vector<uint8_t> row;
  uint32_t rowSize = 0;
  int status = 0;
  const std::string typeName = getActionTypeName(entry.actionType);
  const std::string parms = entry.actionParms.empty() ? std::string(" ") : entry.actionParms;
  const std::string statusName = getActionStatusName(entry.actionStatus);
  const std::string results = entry.actionResults.empty() ? std::string(" ") : entry.actionResults;
  // The columns hold pointers to the strings above and to the entry, so those must live until the
  // loop is done.
  struct Column {
    const char* name;
    const std::string* value;
  } texts[] = {{"Action_Type", &typeName},       {"Action_Owner", &entry.actionOwner},
               {"Action_Node", &entry.actionNode}, {"Action_Name", &entry.actionName},
               {"Action_Parms", &parms},         {"Action_Status", &statusName},
               {"Action_Result", &results}};
  for (const Column& column : texts) {
    // An empty text cannot be formatted; a blank keeps the column in the row.
    const std::string& value = column.value->empty() ? std::string(" ") : *column.value;
    if (dp_formatData(&status, row, rowSize, column.name, value.c_str(),
                      static_cast<uint32_t>(value.size()), 'D') != 0) {
      LOQ1_TRACE(loq1::kError, "Error: dp_formatData failed for column <%s>, status %d\n",
                 column.name, status);
      return;
    }
  }
  int32_t id = entry.actionID;
  if (dp_formatData(&status, row, rowSize, "Action_ID", &id, 4, 'C') != 0) {
    LOQ1_TRACE(loq1::kError, "Error: dp_formatData failed for column <%s>, status %d\n",
               "Action_ID", status);
    return;
  }
  // Only the start row carries Action_Time. If no time can be had, the row goes out without that
  // column.
  if (requestType == 1) {
    BriskTimeText time(ZOX0_GetBriskTime(0));
    if (time) {
      char text[kBriskTimeStringSize] = {};
      ZOX0_BriskTimeToString(time.get(), text);
      if (dp_formatData(&status, row, rowSize, "Action_Time", text, 0, 'D') != 0) {
        LOQ1_TRACE(loq1::kError, "Error: dp_formatData failed for column <%s>, status %d\n",
                   "Action_Time", status);
        return;
      }
    }
  }
  LOQ1_TRACE(loq1::kFlow, "Performing dp_actionData on actionTableEntry @%p actionID <%d>\n",
             static_cast<const void*>(&entry), entry.actionID);
  // The data request on the table's own connection, where the source was brought online.
  int result = client_->dp_data(&status, handle_.load(), static_cast<uint16_t>(entry.controlField),
                                row);
  // Only a result of 0 counts as sent. A timeout or an error is traced and the row is not tried
  // again.
  if (result == 0) {
    ++rowsSent_;
  } else if (status == kDchTimedOut) {
    LOQ1_TRACE(loq1::kError,
               "Warning: dp_actionData for actionTableEntry @%p actionID <%d> actionType <%d> "
               "actionStatus <%d> timed out.\n",
               static_cast<const void*>(&entry), entry.actionID, entry.actionType,
               entry.actionStatus);
  } else {
    LOQ1_TRACE(loq1::kError,
               "Error: dp_actionData for actionTableEntry @%p actionID <%d> actionType <%d> "
               "actionStatus <%d> failed.\n",
               static_cast<const void*>(&entry), entry.actionID, entry.actionType,
               entry.actionStatus);
  }
}

// ---------------------------------------------------------------------------------------------
// The threads

std::string actionTable::sourceName() {
  std::lock_guard<std::mutex> control(controlLock_);
  return sourceName_;
}

bool actionTable::waitForTurn(uint64_t ticket) {
  std::unique_lock<std::mutex> control(controlLock_);
  // Turns are served in ticket order: while servingTicket_ is 4, the thread with ticket 5 sleeps
  // until finishTurn raises it. Stop wakes all of them, and the result is then false even for the
  // thread whose turn it is.
  controlCond_.wait(control, [&] { return servingTicket_ == ticket || stopping_.load(); });
  return !stopping_;
}

void actionTable::finishTurn() {
  {
    std::lock_guard<std::mutex> control(controlLock_);
    // Raised under the lock so that a waiter cannot miss the change between its test and its
    // sleep.
    ++servingTicket_;
  }
  ++controlDone_;
  controlCond_.notify_all();
}

int actionTable::startOrdered(const char* name, void (actionTable::*body)()) {
  std::lock_guard<std::mutex> control(controlLock_);
  if (stopping_) {
    LOQ1_TRACE(loq1::kError, "Error: %s thread failed creation.\n", name);
    return 1;
  }
  // The ticket is drawn under the same lock that covers the thread's creation, so the bodies run
  // in the order of the calls, however the system schedules the threads.
  uint64_t ticket = nextTicket_++;
  try {
    threads_.emplace_back([this, ticket, body] {
      // finishTurn runs even when the body is skipped, because the next ticket depends on it.
      if (waitForTurn(ticket)) (this->*body)();
      finishTurn();
    });
  } catch (const std::system_error&) {
    LOQ1_TRACE(loq1::kError, "Error: %s thread failed creation.\n", name);
    // Gives the ticket back. Otherwise no thread would ever serve that number, and later ones
    // would wait until stop. The lock is still held, so nobody has drawn a ticket in between.
    --nextTicket_;
    return 1;
  }
  return 0;
}

// Returns once the thread exists, not once the source is online; a failed dp_online shows only in
// the trace.
int actionTable::doActionOnline() { return startOrdered("actionOnline", &actionTable::actionOnline); }

int actionTable::doActionOffline() {
  return startOrdered("actionOffline", &actionTable::actionOffline);
}

int actionTable::doActionData() {
  std::lock_guard<std::mutex> control(controlLock_);
  // A second call while the thread exists returns 0 and starts nothing, so there is one reader of
  // the ring.
  if (stopping_ || dataStarted_) {
    if (stopping_) LOQ1_TRACE(loq1::kError, "Error: actionData thread failed creation.\n");
    return stopping_ ? 1 : 0;
  }
  try {
    dataThread_ = std::thread([this] { actionData(); });
  } catch (const std::system_error&) {
    LOQ1_TRACE(loq1::kError, "Error: actionData thread failed creation.\n");
    return 1;
  }
  dataStarted_ = true;
  return 0;
}

void actionTable::actionOnline() {
  std::string source = actionLogSourceName(options_.localHostName());
  {
    std::lock_guard<std::mutex> control(controlLock_);
    sourceName_ = source;
  }
  int status = 0;
  uint32_t newHandle = 0;
  int result = client_->dp_online(&status, &newHandle, options_.applName, kActionGroup, source);
  if (result != 0) {
    LOQ1_TRACE(loq1::kError, "Error: dp_online failed for Action table. ERROR<%d> STATUS<%d>\n",
               result, status);
  } else {
    // Stored before onlineFinished_ is set, so a sendRow that waited for the flag uses the new
    // handle.
    handle_ = newHandle;
  }
  {
    std::lock_guard<std::mutex> control(controlLock_);
    // Set after a failure too, or sendRow would wait until stop. The waiters are woken by
    // finishTurn, which startOrdered calls right after this method.
    onlineFinished_ = true;
  }
}

void actionTable::recordHandled() {
  {
    std::lock_guard<std::mutex> control(controlLock_);
    std::lock_guard<std::mutex> buffer(bufferLock_);
    // Both values change under both locks, so actionOffline, which tests them with the same two
    // held, sees a consistent state.
    inHand_ = 0;
    dataIdle_ = numFull_ == 0;
  }
  controlCond_.notify_all();
}

void actionTable::actionData() {
  while (actionDataStep()) {
    recordHandled();
  }
}

void actionTable::actionOffline() {
  {
    // Rows already queued belong to the online period that ends here.
    std::unique_lock<std::mutex> control(controlLock_);
    // The condition may be tested many times in one wait; this keeps drainWaits_ to one count per
    // offline.
    bool counted = false;
    controlCond_.wait_for(control, kOfflineDrainWait, [&] {
      // Without a data thread nothing would empty the queue, so waiting would be pointless.
      if (stopping_.load() || !dataStarted_) return true;
      std::lock_guard<std::mutex> buffer(bufferLock_);
      // All three are needed: the ring can be empty while its last record is still being sent,
      // which inHand_ shows. If the time runs out first, the source goes offline anyway.
      bool drained = dataIdle_ && numFull_ == 0 && inHand_ == 0;
      if (!drained && !counted) {
        counted = true;
        ++drainWaits_;
      }
      return drained;
    });
    // No offline request is sent once stop has begun.
    if (stopping_) return;
  }
  int status = 0;
  uint32_t handle = handle_.load();
  int result = client_->dp_offline(&status, handle);
  if (result != 0) {
    LOQ1_TRACE(loq1::kError,
               "Error: dp_offline failed for Action table. HANDLE<%u> ERROR<%d> STATUS<%d>\n",
               handle, result, status);
  }
}

}  // namespace dch
