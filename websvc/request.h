// WSQL_Request: one web-services request against one hub. Callers use it in one of these orders:
//   query string:   constructor (hub, writer) -> InitReq -> Start -> WriteResponse -> Done -> delete
//   SOAP request:   constructor -> InitReq -> Start -> Fetch -> Process -> (persisted: clearActive,
//                   else Done and delete)
//   SOAP resume:    locateRequest(handle, writer, user, password) -> [buildInput] -> Fetch ->
//                   Process -> clearActive
//   hub model:      constructor (hub, no writer) -> InitializeAuxReq(sql) -> Start -> GetResults ->
//                   Done(0) -> delete
//
// Every live request is listed in the process-wide handle table under a random 31-bit handle,
// unique while its request lives, by which its creator names a persisted request again. A request
// is used by one thread at a time: the constructor and locateRequest mark it active, clearActive
// ends the use; the expiry thread and locateRequest never take an active request.
//
// The request works on its own copy of its catalogue table (the catalogue is read-only): dynamic
// tables, added columns, learned types and the history column change only that copy.
//
// Unit: initialize() starts the expiry thread (on the clock given, woken every 60 seconds or by
// wakeExpiryThread); terminate() stops and joins it, cancels waiting requests and deletes idle
// persisted ones. Lock order: the handle table's lock, then a request's completion lock.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include "platform/agentutil/clock.h"
#include "websvc/catalog.h"
#include "websvc/parsed_request.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/hub/sql1.h"

class HttpResponse;
class WSQL_Hub;
class DS_SQLSelect;
class SitTemplate;
class ManagedObj;
class Node;

// What GetResults reads: one vector filled by the kind asked for. The caller owns the objects.
struct WSQL_ResultList {
  std::vector<std::unique_ptr<SitTemplate>> templates;        // kind 0
  std::vector<std::unique_ptr<ManagedObj>> managedObjects;    // kind 1
  std::vector<std::unique_ptr<Node>> nodes;                   // kind 2
  WSQL_ResultList();
  ~WSQL_ResultList();
  bool empty() const { return templates.empty() && managedObjects.empty() && nodes.empty(); }
};

class WSQL_Table;
class WSQL_Column;
struct SQL1_Descriptors;

// The completion signal of an asynchronous request: a code and a flag under a mutex. The first
// signal stands until the waiter takes it and clears the flag (a late hub answer after a cancel is
// ignored).
struct SignalEvent {
  std::mutex mutex;
  std::condition_variable condition;
  int32_t code = 0;
  bool signalled = false;
  void signal(int32_t value);
  // The same, with `mutex` held by the caller.
  void signalLocked(int32_t value);
};

class WSQL_Request {
 public:
  // State bits.
  static constexpr uint32_t kPersisted = 0x80000000u;
  static constexpr uint32_t kActive = 0x40000000u;
  static constexpr uint32_t kTermWait = 0x800u;
  static constexpr uint32_t kWaiting = 0x100u;
  // Request flag bits added by InitReq.
  static constexpr uint32_t kSelect = 0x8000000u;
  static constexpr uint32_t kInsert = 0x4000000u;
  static constexpr uint32_t kDelete = 0x2000000u;
  static constexpr uint32_t kUpdate = 0x1000000u;
  static constexpr uint32_t kAsynchronous = 0x200000u;
  static constexpr uint32_t kPersistFlags = 0x300000u;
  static constexpr size_t kMaxSqlLength = 8095;
  static constexpr int kCancelled = 1009;
  // A new persisted request beyond the bound of the kept ones answers 7 (insufficient storage),
  // "Unable to start request (7)"; the kept requests stay as they are.
  static constexpr int kTooManyPersisted = 7;

  // Kinds of GetResults.
  static constexpr int kTemplates = 0;
  static constexpr int kManagedObjects = 1;
  static constexpr int kNodes = 2;

  // The hub outlives the request; the writer (null for an auxiliary request) outlives its use.
  // Reserves the request's handle and lists the request.
  WSQL_Request(WSQL_Hub* hub, HttpResponse* writer);
  // Releases the handle, unlists the request and deletes its hub statement.
  virtual ~WSQL_Request();
  WSQL_Request(const WSQL_Request&) = delete;
  WSQL_Request& operator=(const WSQL_Request&) = delete;

  // The hub request becomes a select of this text (copied); `inputs` are bound, in order, to its
  // parameter markers once it is created. Answers 0.
  int InitializeAuxReq(const std::string& sqlText, std::vector<std::string> inputs = {});
  // Runs the statement and reads its rows as model objects of the kind: 0 templates (columns
  // TEMPLATE and STATE), 1 managed objects (NAME and NODE), 2 the member nodes of a node list
  // (NODE and NODETYPE; the list's thrunode, at most `size` characters, goes into *thrunode when
  // given). Null when the open failed or no row was taken.
  std::unique_ptr<WSQL_ResultList> GetResults(int kind, std::string* thrunode, size_t size);
  // Ends the hub work: under the hub request's lock, close when open (unless the status is 1009,
  // a cancel), then drop. Answers 0.
  int Done(int status);

  // Finds the table, builds the statement (the builder is chosen by the action: "insert",
  // "delete", "update", else a select) and creates the hub request. The parsed request must
  // live until Start has returned. 0, 5 no such table, 6 refused text, 7 too long, 8 fault.
  int InitReq(ParsedRequest* parsed, const char* action);
  // 0, 5 without a hub request, 6 refused or protocol error (-1), 8 fault, or the failing
  // status. For a request with a user, the access check; then the login (a SOAP or data-action request on
  // a path of its own with the request's credentials, others on the hub's global path) and the
  // creation of the statement.
  int Start();
  // 0 allowed, 6 refused: update rights for every statement that changes the hub or is a
  // pre-built text, query rights for the rest.
  int verifyUser();
  // What a resume checks before the kept request runs again, as Start checks a new request: the
  // access lists, and a login with the request's credentials (a login of its own: the statement
  // keeps its path). 0, or the refusal's status with the error recorded on the writer.
  int checkResume();
  // Runs the statement and writes the TABLE element of a SOAP reply.
  int Fetch(const char* action, int flag);
  // Runs the statement and writes the whole XML reply of a query-string request. 0.
  int WriteResponse();
  int Process(const char*) { return 0; }

  // Builders (the statement goes to getSqlText()): 0, 5, 6 refused, 7 longer than 8095.
  int buildSQL(ParsedRequest& parsed);
  int buildDeleteSQL(ParsedRequest& parsed);
  int buildInsertSQL(ParsedRequest& parsed);
  int buildUpdateSQL(ParsedRequest& parsed);
  // Binds the parsed request's values to the statement's markers.
  int buildInput(const ParsedRequest& parsed);
  static std::unique_ptr<WSQL_Table> CreateHistoricalTable(const WSQL_Table& table);
  // Result output: the catalogue column of each result column (null: none), one ROW element,
  // a RESULTS value as nested tables (0 or 6), the events of the rows.
  void cacheAttributes(std::vector<const WSQL_Column*>& list, const SQL1_Descriptors& descriptors);
  int writeRow(const SQL1_Descriptors& descriptors, const std::vector<const WSQL_Column*>& list);
  int writeResultColumn(const char* value, size_t length);
  int buildEventsXML();

  void setExpiry();
  bool isPersisted() const;
  bool isActive() const;
  // A thread waits for the hub's asynchronous answer to this request.
  bool isWaiting() const { return (state_.load() & kWaiting) != 0; }
  void clearActive();
  // The one road of a new request: constructor (hub, writer), InitReq, Start, then `work` (the
  // reply: Fetch and Process for a SOAP request, WriteResponse for a query string), each while the
  // status is 0. A persisted request whose road succeeded stays kept (made idle); any other is
  // ended with Done and deleted. The status.
  static int runNew(WSQL_Hub* hub, HttpResponse* writer, ParsedRequest* parsed,
                    const char* action, const std::function<int(WSQL_Request&)>& work);
  // Ends a resumed request's use: a request still kept whose use succeeded (status 0) becomes idle
  // again; one whose use failed, or that lost its keeping while in use (cancelled), is ended and
  // deleted, so it frees its place.
  static void endUse(WSQL_Request* request, int status);
  bool isExpired(int64_t now) const { return now >= expiry_.load(); }
  uint32_t getRequestFlags() const { return requestFlags_; }
  WSQL_Table* getTable() const { return table_.get(); }
  void setTableForTest(std::unique_ptr<WSQL_Table> table) { table_ = std::move(table); }
  void setWriterForTest(HttpResponse* writer) { writer_ = writer; }

  // Unit.
  static int initialize(zox::Clock& clock = zox::systemClock());
  static int terminate();
  // Wakes the expiry thread for one pass now; the count of passes done.
  static void wakeExpiryThread();
  static uint64_t expiryPasses();
  // The live request of a persisted handle when it is not in use and belongs to this user and
  // password; it becomes active and writes to `writer`. Null otherwise.
  static WSQL_Request* locateRequest(uint32_t handle, HttpResponse* writer, const char* user,
                                     const char* password);
  // The completion callback of an asynchronous open; the context is the request's handle.
  static void Exit(int32_t status, void* context);
  // The longest wait for an asynchronous open (ZAF_REQUEST_WAIT seconds, 300 by default); then
  // the request is cancelled with 1009.
  static void setAsyncWaitBound(std::chrono::milliseconds bound);
  // The expiry interval in seconds (ZAF_REQUEST_EXPIRY at initialize, 3600 by default). The kept
  // requests are bounded at initialize by ZAF_MAX_PERSISTED (in all, 1024 by default),
  // ZAF_MAX_PERSISTED_PER_USER (per user id, 64 by default) and ZAF_MAX_PERSISTED_PER_CLIENT (per
  // client address, 64 by default), each 1 to 1048576.
  static int expiryInterval();

  uint32_t getHandle() const { return handle_; }
  WSQL_Hub* getHub() const { return hub_; }
  HttpResponse* getWriter() const { return writer_; }
  DS_SQLSelect* getHubRequest() const { return hubRequest_.get(); }
  const std::string& getSqlText() const { return sqlText_; }

  // The live request of a handle, or null (the engine adds its locking on top of this).
  static WSQL_Request* findByHandle(uint32_t handle);
  static size_t liveRequests();

 private:
  friend struct RequestEngine;
  // An insert whose rows come from the source select: the statement binds parameters and the
  // request has its source request.
  bool insertsFromSelect() const {
    return (requestFlags_ & ParsedRequest::kSourceSelect) != 0 &&
           (requestFlags_ & ParsedRequest::kParameterMarkers) != 0 && sourceRequest_ != nullptr;
  }
  // Cancels the request when a thread waits for its asynchronous completion: signals it 1009
  // through its completion signal (a completion already signalled stands), ends its keeping and
  // sets `alsoSet` in its state, under the completion lock. False when no thread waits.
  bool cancelIfWaiting(uint32_t alsoSet, const char* traceText);
  int refuse(const char* message, const std::string& detail);
  // The access check of a request with a user: 0, or 6 with the error recorded.
  int checkAccess();
  // Records the error of a failed login on the writer; answers the status.
  int reportLogin(int status);
  int finishStatement(std::string sql);
  std::string hubWord(const std::string& ownNodeName) const;
  std::string formatValue(int type, const std::string& value) const;
  bool routedThrunode(const ParsedRequest& parsed) const;
  int resolveFilter(const ParsedRequest& parsed, const ParsedFilter& filter, std::string* name,
                    int* type, std::string_view* op);
  int openAndWait();
  void writeResults(const char* action, bool rowlessInsertParameters);
  std::string describe() const;

  WSQL_Hub* hub_;
  HttpResponse* writer_;
  uint32_t handle_ = 0;
  std::string sqlText_;
  std::string sourceSqlText_;  // the text of sourceRequest_
  std::vector<std::string> inputs_;
  std::unique_ptr<DS_SQLSelect> hubRequest_;
  std::unique_ptr<DS_SQLSelect> sourceRequest_;
  std::unique_ptr<WSQL_Table> table_;
  ParsedRequest* parsed_ = nullptr;  // valid only until Start has returned
  bool changesHub_ = false;          // a method that changes the hub, or a pre-built text
  bool expandResults_ = false;
  uint32_t requestFlags_ = 0;
  const char* user_ = nullptr;
  std::string userId_, password_, clientAddress_;
  std::atomic<uint32_t> state_{0};
  std::atomic<int64_t> expiry_{0};
  SignalEvent completion_;
  SQL1_Completion completionRecord_{};
  // What writeRow needs of each result column, made once per result by cacheAttributes: the
  // name after its point, the start tag (with the number type) and the end tag.
  struct RowColumn {
    std::string name;
    std::string startTag;
    std::string endTag;
  };
  void layoutRow(const SQL1_Descriptors& descriptors, const std::vector<const WSQL_Column*>& list);
  std::vector<RowColumn> rowLayout_;
  std::vector<const WSQL_Column*> rowLayoutList_;
};

// The text of a result column of the current row: character data as stored (at most its maximum
// length), numbers in decimal; empty for a column that holds nothing readable.
struct SQL1_Column;
std::string columnText(const SQL1_Column& column);
// The name of a result column after its first point.
std::string columnName(const SQL1_Column& column);
// The text without its trailing blanks (hub character columns come blank-padded).
std::string trimTrailingBlanks(std::string_view text);
