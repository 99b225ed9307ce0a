// The DCH server's action table and action log.
//
// The request thread hands action events to the log through a buffer of ten slots (at most nine
// records queued): addEntry for a new automation action, recordActionResults for the results a
// provider returned. The actionData thread takes them out one at a time, keeps one
// actionTableEntry per pending automation action, and sends one row of group "ACTION" of the
// agent's own application per event, as a provider of this same server through the DCH client
// library. actionOnline brings that source online, actionOffline takes it offline.
//
// The request thread never waits on the log: when nine records are queued (the log is not
// running, or is behind), a new record is dropped with a counted warning. A thread that the
// request thread waited on would otherwise need replies from the request thread itself.
//
// Action names and parameters can carry a password ("PASSWORD=" and what follows). The table
// keeps, traces and logs them only up to and including "PASSWORD=", as the agent's take-action
// command tracing does; the parameters also lose a logon suffix (" LOGONID=...").
//
// Threads and locks:
//  - the request thread calls cb_put_data, addEntry, recordActionResults and getActionStatus;
//  - the actionData thread calls cb_get_data, updateActionTable and removeEntry;
//  - bufferLock_ guards the slots, tableLock_ the entries, currentNode_ and requestType_; the two
//    are never held together;
//  - the online and offline threads run strictly in the order they were started (each waits for
//    its turn), and the data thread sends no row before the first online has finished; the
//    source's handle is atomic.
// stop() (also the destructor) wakes and joins every thread. The owner must call it while the
// server whose port the log talks to still answers, or the threads' pending requests run into
// their time-out.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/agentutil/clock.h"
#include "platform/dchclient/dch_connection.h"

class DchClient;

namespace dch {

// Action types of DCH_actionType.
constexpr uint16_t DCH_ACTION_AUTO = 1;
constexpr uint16_t kActionTypeRule = 2;
constexpr uint16_t kActionTypeSnmp = 3;
constexpr uint16_t kActionTypeWbem = 4;
constexpr uint16_t kActionTypeReport = 5;

// Status of an action without results yet (and of an action the table does not hold).
constexpr int32_t kActionStatusPending = 1;

// Limits of the log's texts (characters, without terminator).
constexpr size_t kLogActionNodeMax = 32;

// Slots of the buffer and the most records it holds.
constexpr int kActionSlots = 10;
constexpr int kActionMaxQueued = 9;

// Seconds an entry whose results never came stays in the table.
constexpr int64_t kActionEntryLifetimeSeconds = 3600;

// One action event as the buffer carries it.
struct ActionInfo_t {
  int32_t requestType = 0;  // 1 add an action, 2 results of an action
  int32_t actionID = 0;
  uint16_t actionType = 0;
  std::string actionOwner;    // at most 64
  std::string actionNode;     // at most 32
  std::string actionName;     // at most 256
  std::string actionParms;    // at most 1024
  int32_t actionStatus = kActionStatusPending;
  std::string actionResults;  // at most 256
};

struct actionTableEntry {
  std::string actionOwner;
  std::string actionNode;
  std::string actionName;
  std::string actionParms;
  std::string actionResults;
  int32_t actionID = 0;
  int32_t actionStatus = kActionStatusPending;
  int16_t actionType = DCH_ACTION_AUTO;
  int16_t controlField = 0x11;
  int16_t logFlag = 1;
  int64_t addedAt = 0;  // seconds of the table's clock, for the expiry

  void printSelf() const;
};

// "UNKNOWN", "AUTOMATION", "RULE", "SNMP", "WBEM" for 0 to 4; "UNKNOWN" for anything else.
const char* getActionTypeName(int32_t actionType);
// The status names; a negative status reads "EXECUTED - RETURN STATUS <magnitude>".
std::string getActionStatusName(int32_t actionStatus);
// `text` up to and including the first "PASSWORD=" (the whole text without one).
std::string maskPassword(const std::string& text);
// The parameters as a row shows them: without the logon suffix (from a " LOGONID=" after the
// first character), then masked.
std::string actionParmsForLog(const std::string& parms);
// The log's source name from the local host name: the first label followed by "ACT" (a dotted
// address whole followed by "ACT"; "ACT" alone when there is no name). Longer than 32
// characters, it keeps its last 32, as the server bounds every source name brought online.
std::string actionLogSourceName(const std::string& localHostName);

struct ActionTableOptions {
  // The server the log is a provider of (its own port on loopback).
  DchEndpoint endpoint;
  // The agent's own application name.
  std::string applName = "DUDIVE";
  // The server's clock (its wall seconds drive the rate control and the expiry); null:
  // zox::systemClock(). Must outlive the table.
  zox::Clock* clock = nullptr;
  // The local host name; empty: ZOX0_LocalHostNameString.
  std::function<std::string()> localHostName;
  int64_t entryLifetimeSeconds = kActionEntryLifetimeSeconds;
  // How long the data thread waits for a record before it looks for expired entries.
  std::chrono::milliseconds idleCheck{std::chrono::seconds(30)};
};

class actionTable {
 public:
  explicit actionTable(ActionTableOptions options);
  ~actionTable();
  actionTable(const actionTable&) = delete;
  actionTable& operator=(const actionTable&) = delete;

  // Wakes and joins every action thread; later do* calls start nothing (result 1).
  void stop();

  // ---- the buffer -----------------------------------------------------------------------
  // 0 stored; 1 dropped because nine records are queued or memory ran out (counted, traced).
  int cb_put_data(const ActionInfo_t& record);
  // Takes the oldest record, waiting up to `wait` for one. False: nothing taken (time-out or
  // stop), `*record` untouched.
  bool cb_get_data(ActionInfo_t* record, std::chrono::milliseconds wait);

  // ---- request thread -------------------------------------------------------------------
  // Automation actions only (others: traced at the flow level, 0). 0 queued, 1 dropped.
  int addEntry(uint16_t actionType, const std::string& actionOwner, const std::string& actionNode,
               const std::string& actionName, int32_t actionID, const char* actionParms);
  int recordActionResults(int32_t actionID, int32_t actionStatus, const char* actionResults);
  // Status of the first entry with that identifier; 1 when there is none.
  int32_t getActionStatus(int32_t actionID);

  // ---- actionData thread ----------------------------------------------------------------
  // Takes one record (waiting up to `wait`) and applies it. 0 an entry added or updated;
  // 1 results without a matching automation entry; 2 failure; 3 nothing was taken (the table is
  // left as it was). Expired entries are removed first.
  int updateActionTable(std::chrono::milliseconds wait);
  // 0 removed; 1 not in the table.
  int removeEntry(actionTableEntry* entry);
  // Removes the entries older than the lifetime; the number removed.
  int expireEntries();

  // ---- the threads ----------------------------------------------------------------------
  // Each returns 0 when its thread was started, 1 when not (stopped, or creation failed).
  int doActionOnline();
  int doActionData();
  int doActionOffline();

  void printList();

  // ---- observation (any thread) ---------------------------------------------------------
  uint32_t handle() const { return handle_.load(); }
  std::string sourceName();
  int64_t droppedRecords() const { return dropped_.load(); }
  int64_t rowsSent() const { return rowsSent_.load(); }
  int32_t noOfElements();
  int queuedRecords();
  // Online/offline tasks finished so far.
  int64_t controlTasksDone() const { return controlDone_.load(); }
  // Offline tasks that found rows still to be sent and waited for them.
  int64_t offlineDrainWaits() const { return drainWaits_.load(); }

 private:
  int64_t now() const;
  void actionOnline();
  void actionData();
  void actionOffline();
  // One pass of the data thread: one record applied and its row sent. False once stopping.
  bool actionDataStep();
  // After each pass: the record taken is handled; wakes an offline thread that waits for it.
  void recordHandled();
  // Builds and sends the row of `entry`; `requestType` 1 adds the time column.
  void sendRow(const actionTableEntry& entry, int32_t requestType);
  // Starts `body` as a control thread that runs in start order. 1 when stopping.
  int startOrdered(const char* name, void (actionTable::*body)());
  bool waitForTurn(uint64_t ticket);
  void finishTurn();

  ActionTableOptions options_;
  std::unique_ptr<DchClient> client_;

  // The buffer.
  std::mutex bufferLock_;
  std::condition_variable notEmpty_;
  int startIndex_ = 0;
  int numFull_ = 0;
  // Records taken by the data thread whose row is not handled yet (0 or 1): the offline thread
  // waits for them as for queued ones.
  int inHand_ = 0;
  std::unique_ptr<ActionInfo_t> slots_[kActionSlots];
  std::atomic<int64_t> dropped_{0};

  // The table.
  std::mutex tableLock_;
  std::list<actionTableEntry> entries_;
  actionTableEntry* currentNode_ = nullptr;
  int32_t requestType_ = 0;

  // Data thread only.
  int64_t lastAddTime_ = 0;
  int64_t lastCheckTime_ = 0;
  int16_t actionLogging_ = 1;

  std::atomic<uint32_t> handle_{0};
  std::atomic<int64_t> rowsSent_{0};
  std::atomic<int64_t> controlDone_{0};
  std::atomic<int64_t> drainWaits_{0};

  // Control threads and their order.
  std::mutex controlLock_;
  std::condition_variable controlCond_;
  uint64_t nextTicket_ = 0;
  uint64_t servingTicket_ = 0;
  bool onlineFinished_ = false;
  bool dataStarted_ = false;
  bool dataIdle_ = true;
  std::string sourceName_;
  std::atomic<bool> stopping_{false};
  std::vector<std::thread> threads_;
  std::thread dataThread_;
};

}  // namespace dch
