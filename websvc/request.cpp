/*
 * Runs a client's SQL statement on a hub and writes its rows as XML. A request enters a
 * process-wide handle table when it is built; InitReq resolves the table and builds the SQL, Start
 * checks the user, logs in and creates the statement, Fetch or WriteResponse opens it and writes
 * the rows, and Done closes and drops it. A persisted request stays listed for locateRequest until
 * it is expired or ended, and its active bit, claimed under the table's lock, says whether someone
 * is using it. Where both are needed, the table's lock is taken before a request's completion
 * lock.
 */
#include "websvc/request.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <random>
#include <thread>
#include <cstdlib>

#include "platform/agentutil/setting_number.h"
#include "platform/trace/trace.h"
#include "websvc/catalog.h"
#include "websvc/hub.h"
#include "websvc/http_response.h"
#include "websvc/sql_request.h"
#include "websvc/sql_text.h"
#include "websvc/utility.h"

namespace {

// These defaults apply when readSettingNumberInRange gives no value for the setting;
// kMaxPersistedSetting is the upper end of the range it is asked for.
constexpr int kDefaultMaxPersisted = 1024;
constexpr int kDefaultMaxPersistedPerUser = 64;
constexpr int kDefaultMaxPersistedPerClient = 64;
constexpr int kMaxPersistedSetting = 1048576;

// The handle table: every live request by its random 31-bit handle. `removed` is signalled
// whenever a request leaves the table (terminate waits on it).
struct HandleTable {
  std::mutex mutex;
  std::condition_variable removed;
  std::map<uint32_t, WSQL_Request*> requests;
  std::mt19937 random{std::random_device{}()};
};

HandleTable& handleTable() {
  static HandleTable* table = new HandleTable;  // never destroyed: requests may outlive main
  return *table;
}

// Draws and enters the handle under one lock, so two requests cannot end up with the same one. The
// draw repeats on 0 and on a handle in use, so 0 never names a request.
uint32_t reserveHandle(WSQL_Request* request) {
  HandleTable& table = handleTable();
  std::lock_guard<std::mutex> guard(table.mutex);
  uint32_t handle;
  do {
    handle = static_cast<uint32_t>(table.random()) & 0x7fffffffu;
  } while (handle == 0 || table.requests.count(handle) != 0);
  table.requests.emplace(handle, request);
  return handle;
}

void releaseHandle(uint32_t handle) {
  HandleTable& table = handleTable();
  {
    std::lock_guard<std::mutex> guard(table.mutex);
    table.requests.erase(handle);
  }
  // Notified after the lock is released, so the woken waiter does not run straight into it.
  table.removed.notify_all();
}

// Compares the name without its qualifier, as columnName gives it; -1 when no column matches.
int findColumn(const SQL1_Descriptors& output, const char* name) {
  for (int i = 0; i < output.count; ++i) {
    if (columnName(output.columns[i]) == name) return i;
  }
  return -1;
}

}  // namespace

// The unit state of the engine: the expiry thread and its settings.
struct RequestEngine {
  std::mutex mutex;
  std::condition_variable wake;
  std::condition_variable passDone;
  bool initialized = false;
  bool stop = false;
  // Set by wakeExpiryThread to ask for a pass before the regular time, and cleared by the thread
  // when it takes the pass on.
  bool wakeRequested = false;
  // Counts finished passes, so that wakeExpiryThread can tell when one has ended since it asked.
  uint64_t passes = 0;
  std::thread thread;
  zox::Clock* clock = &zox::systemClock();
  std::atomic<int> expiryInterval{3600};
  std::atomic<int64_t> waitBoundMs{300000};
  // Bounds of the kept (persisted) requests, in all and per user id (ZAF_MAX_PERSISTED,
  // ZAF_MAX_PERSISTED_PER_USER at initialize).
  std::atomic<int> maxPersisted{kDefaultMaxPersisted};
  std::atomic<int> maxPersistedPerUser{kDefaultMaxPersistedPerUser};
  // Per client address as well: a user id is only claimed on a hub that does not validate users.
  std::atomic<int> maxPersistedPerClient{kDefaultMaxPersistedPerClient};

  static RequestEngine& get() {
    static RequestEngine* engine = new RequestEngine;  // never destroyed, like the table
    return *engine;
  }
  // The lock is needed because initialize and terminate swap the clock. It is not recursive, so a
  // caller must not hold the engine's mutex; this holds for setExpiry too, which calls this.
  int64_t now() {
    std::lock_guard<std::mutex> guard(mutex);
    return clock->wallSeconds();
  }
  static void expiryPass();
  static void run();
  static bool keep(WSQL_Request* request);
};

// Marks the request persisted unless that would pass a bound of the kept requests. Counting and
// marking happen under the table's lock, so concurrent requests never pass a bound together; a
// user id is read only of requests already persisted, whose InitReq is over.
bool RequestEngine::keep(WSQL_Request* request) {
  RequestEngine& engine = get();
  HandleTable& table = handleTable();
  std::lock_guard<std::mutex> guard(table.mutex);
  int all = 0;
  int ofUser = 0;
  int ofClient = 0;
  for (auto& [handle, kept] : table.requests) {
    // The request being judged is not marked yet and so does not count itself: with a bound of 64
    // it passes beside 63 kept ones and is refused beside 64.
    if (!kept->isPersisted()) continue;
    ++all;
    if (kept->userId_ == request->userId_) ++ofUser;
    if (kept->clientAddress_ == request->clientAddress_) ++ofClient;
  }
  if (all >= engine.maxPersisted.load() || ofUser >= engine.maxPersistedPerUser.load() ||
      ofClient >= engine.maxPersistedPerClient.load()) {
    LOQ1_TRACE(loq1::kError, "Persist refused: %d requests kept, %d of user %.16s, %d of client %.16s",
               all, ofUser, request->userId_.c_str(), ofClient, request->clientAddress_.c_str());
    return false;
  }
  request->state_.fetch_or(WSQL_Request::kPersisted);
  return true;
}

std::string trimTrailingBlanks(std::string_view text) {
  // For "ab  " the last non-blank is at 1 and the first two characters stay. Text that is empty or
  // all blanks finds none and gives an empty string.
  size_t end = text.find_last_not_of(' ');
  return std::string(end == std::string_view::npos ? std::string_view() : text.substr(0, end + 1));
}

WSQL_ResultList::WSQL_ResultList() = default;
WSQL_ResultList::~WSQL_ResultList() = default;

std::string columnName(const SQL1_Column& column) {
  if (column.name == nullptr) return std::string();
  std::string name(column.name, column.nameLength);
  // Cuts at the first point, so "T1.NODE" gives "NODE"; a name without a point stays whole.
  size_t point = name.find('.');
  return point == std::string::npos ? name : name.substr(point + 1);
}

std::string columnText(const SQL1_Column& column) {
  if (column.data == nullptr) return std::string();
  // A reported length above the column's maximum counts as the maximum.
  size_t length = column.length <= column.maxLength ? column.length : column.maxLength;
  char number[32];
  // A numeric column whose length does not fit its type gives an empty text. The values are copied
  // out with memcpy because the column's bytes need not be aligned for a direct read.
  switch (sqlBaseType(column.type)) {
    case 496:
      if (length != 4) return std::string();
      int32_t value32;
      std::memcpy(&value32, column.data, 4);
      std::snprintf(number, sizeof number, "%d", value32);
      return number;
    case 500:
      if (length != 2) return std::string();
      int16_t value16;
      std::memcpy(&value16, column.data, 2);
      std::snprintf(number, sizeof number, "%d", value16);
      return number;
    case 480:
      if (length != 8) return std::string();
      double real;
      std::memcpy(&real, column.data, 8);
      // Fifteen significant digits hide binary rounding: 0.1 prints as "0.1", where seventeen
      // would print 0.10000000000000001.
      std::snprintf(number, sizeof number, "%.15g", real);
      return number;
    default:
      // Other types keep their bytes as they are, trailing blanks included; callers trim where it
      // matters.
      return std::string(reinterpret_cast<const char*>(column.data), length);
  }
}

void SignalEvent::signal(int32_t value) {
  std::lock_guard<std::mutex> guard(mutex);
  signalLocked(value);
}

void SignalEvent::signalLocked(int32_t value) {
  // The first signal stands until the waiter has taken it: a hub answer arriving after the
  // expiry or a terminate cancelled the wait must not turn the cancel into a success, nor a
  // cancel arriving after the answer the answer into a cancel.
  if (signalled) return;
  code = value;
  signalled = true;
  condition.notify_all();
}

// The request starts active, and its handle is reserved last, so that its state and expiry are
// already set when other threads can find it in the table.
WSQL_Request::WSQL_Request(WSQL_Hub* hub, HttpResponse* writer) : hub_(hub), writer_(writer) {
  state_.store(kActive);
  setExpiry();
  handle_ = reserveHandle(this);
}

WSQL_Request::~WSQL_Request() {
  // Out of the table first: a completion arriving from now on finds no request to signal.
  releaseHandle(handle_);
  sourceRequest_.reset();
  hubRequest_.reset();
}

// The lock is released on return, so the pointer is good only while the caller knows that no other
// thread deletes the request.
WSQL_Request* WSQL_Request::findByHandle(uint32_t handle) {
  HandleTable& table = handleTable();
  std::lock_guard<std::mutex> guard(table.mutex);
  auto found = table.requests.find(handle);
  return found == table.requests.end() ? nullptr : found->second;
}

size_t WSQL_Request::liveRequests() {
  HandleTable& table = handleTable();
  std::lock_guard<std::mutex> guard(table.mutex);
  return table.requests.size();
}

// Takes no lock of its own, because it is called with the table's or the completion lock held. A
// long table name is cut off at the buffer's end.
std::string WSQL_Request::describe() const {
  char line[256];
  std::snprintf(line, sizeof line, "%s %.16s[%.16s] (%p) %u",
                table_ ? table_->GetName().c_str() : "", userId_.c_str(), clientAddress_.c_str(),
                static_cast<const void*>(this), handle_);
  return line;
}

void WSQL_Request::setExpiry() {
  RequestEngine& engine = RequestEngine::get();
  int64_t expiry = engine.now() + engine.expiryInterval.load();
  expiry_.store(expiry);
  LOQ1_TRACE(loq1::kDetail, "_expiry set to %lld", static_cast<long long>(expiry));
}

bool WSQL_Request::isPersisted() const { return (state_.load() & kPersisted) != 0; }
bool WSQL_Request::isActive() const { return (state_.load() & kActive) != 0; }
void WSQL_Request::clearActive() { state_.fetch_and(~kActive); }

// Takes a new request through its whole use: InitReq, Start, then the caller's `work`, each only
// when the step before gave 0.
int WSQL_Request::runNew(WSQL_Hub* hub, HttpResponse* writer, ParsedRequest* parsed,
                         const char* action, const std::function<int(WSQL_Request&)>& work) {
  auto request = std::make_unique<WSQL_Request>(hub, writer);
  int status = request->InitReq(parsed, action);
  if (status == 0) status = request->Start();
  if (status == 0) status = work(*request);
  // Asked after `work`, because a cancelled or timed-out wait clears the persisted bit, and such a
  // request has to end here.
  if (request->isPersisted() && status == 0) {
    // From here the expiry thread or another caller may take the request, even delete it, so it is
    // not touched again; release() only lets go of the pointer.
    request->clearActive();
    request.release();  // stays listed for later calls or its expiry
  } else {
    // The active bit is still set, so neither locateRequest nor the expiry pass takes the request
    // while it ends. The unique_ptr deletes it afterwards.
    request->Done(status);
  }
  return status;
}

// The counterpart of locateRequest. It either gives the request back to the table or ends and
// deletes it, so the caller must not use the pointer afterwards.
void WSQL_Request::endUse(WSQL_Request* request, int status) {
  if (request->isPersisted() && status == 0) {
    request->clearActive();
    return;
  }
  request->Done(status);
  delete request;
}

int WSQL_Request::expiryInterval() { return RequestEngine::get().expiryInterval.load(); }

// A later initialize overwrites this bound with its own.
void WSQL_Request::setAsyncWaitBound(std::chrono::milliseconds bound) {
  RequestEngine::get().waitBoundMs.store(bound.count());
}

// Claims a kept request for one caller. Test and claim happen under the same lock, so two callers
// with one handle cannot both get it; the second sees the active bit and gets null.
WSQL_Request* WSQL_Request::locateRequest(uint32_t handle, HttpResponse* writer, const char* user,
                                          const char* password) {
  HandleTable& table = handleTable();
  std::lock_guard<std::mutex> guard(table.mutex);
  auto found = table.requests.find(handle);
  if (found == table.requests.end()) return nullptr;
  WSQL_Request* request = found->second;
  // A request in use by another thread, or one that is not kept for resuming, names no request;
  // a kept one only for the user and password that created it.
  if (!request->isPersisted() || request->isActive()) return nullptr;
  // A null user or password counts as empty. The stored ones were cut to 16 characters by InitReq,
  // so a longer one given here does not match.
  if (request->userId_ != (user ? user : "") || request->password_ != (password ? password : "")) {
    LOQ1_TRACE(loq1::kError, "Request %u refused to another user", handle);
    return nullptr;
  }
  request->state_.fetch_or(kActive);
  // The results of this use go to the present caller's reply, not to the one the request was
  // created for.
  request->writer_ = writer;
  return request;
}

// Called with the outcome of an asynchronous statement. The context carries the handle instead of
// a pointer, so a completion that arrives after the request's end finds no entry. The table's lock
// is held during the signal, and since the destructor needs that lock to unlist the request, the
// object cannot vanish meanwhile.
void WSQL_Request::Exit(int32_t status, void* context) {
  uint32_t handle = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(context));
  HandleTable& table = handleTable();
  std::lock_guard<std::mutex> guard(table.mutex);
  auto found = table.requests.find(handle);
  if (found == table.requests.end()) {
    LOQ1_TRACE(loq1::kError, "Request Exit alias %u object(none) reqStatus %d ", handle, status);
    return;
  }
  LOQ1_TRACE(loq1::kFlow, "Signal request status=%d %s", status, found->second->describe().c_str());
  found->second->completion_.signal(status);
}

// Works in two steps: expired idle requests are claimed and collected under the table's lock, then
// ended without it. Deleting inside the loop would lock the table's mutex a second time in
// releaseHandle and would erase the entry the loop stands on.
void RequestEngine::expiryPass() {
  RequestEngine& engine = get();
  int64_t now = engine.now();
  std::vector<WSQL_Request*> expired;
  {
    HandleTable& table = handleTable();
    std::lock_guard<std::mutex> guard(table.mutex);
    for (auto& [handle, request] : table.requests) {
      if (!request->isPersisted()) continue;
      if (!request->isExpired(now)) continue;
      if (!request->isActive()) {
        LOQ1_TRACE(loq1::kFlow, "Deleting Expired Persist Request %s", request->describe().c_str());
        request->state_.fetch_or(WSQL_Request::kActive);  // nobody locates it any more
        expired.push_back(request);
        continue;
      }
      // An expired request that is waiting for the hub is cancelled and loses its persisted bit,
      // and the thread that uses it deletes it. One that is busy otherwise is left for a later
      // pass.
      if (!request->cancelIfWaiting(0, "Signal Cancel Persist Request")) {
        LOQ1_TRACE(loq1::kDetail, "Skipping Active Expired Persist Request %s",
                   request->describe().c_str());
      }
    }
  }
  for (WSQL_Request* request : expired) {
    request->Done(0);
    delete request;
  }
}

void RequestEngine::run() {
  RequestEngine& engine = get();
  std::unique_lock<std::mutex> lock(engine.mutex);
  for (;;) {
    // A pass starts at the latest about 60 seconds after the last one, so an idle request may
    // outlive its expiry by about that long. The predicate ignores spurious wakeups.
    engine.wake.wait_for(lock, std::chrono::seconds(60),
                         [&] { return engine.stop || engine.wakeRequested; });
    if (engine.stop) {
      LOQ1_TRACE(loq1::kFlow, "Signal received: exiting rc=0 code=1");
      return;
    }
    engine.wakeRequested = false;
    // expiryPass reads the clock through now(), which takes this mutex; keeping it locked would
    // block the thread on itself.
    lock.unlock();
    expiryPass();
    lock.lock();
    ++engine.passes;
    engine.passDone.notify_all();
  }
}

int WSQL_Request::initialize(zox::Clock& clock) {
  RequestEngine& engine = RequestEngine::get();
  std::lock_guard<std::mutex> guard(engine.mutex);
  // A second call changes nothing, neither the clock nor the settings, until terminate has run.
  if (engine.initialized) return 0;
  engine.clock = &clock;
  const char* value = std::getenv("ZAF_REQUEST_EXPIRY");
  int interval = 3600;
  if (value != nullptr) {
    // The interval is clamped to 0 up to 31536000 seconds (365 days): -5 becomes 0. Text that does
    // not start with a number also gives 0, not the default.
    long parsed = std::strtol(value, nullptr, 10);
    interval = parsed < 0 ? 0 : parsed > 31536000 ? 31536000 : static_cast<int>(parsed);
  }
  engine.expiryInterval.store(interval);
  LOQ1_TRACE(loq1::kFlow, "Request expiry interval set to %d seconds", interval);
  const char* wait = std::getenv("ZAF_REQUEST_WAIT");
  long waitSeconds = wait != nullptr ? std::strtol(wait, nullptr, 10) : 300;
  // Unlike the expiry, a wait outside 1 to 86400 seconds is replaced, not clamped: 0, 100000 and
  // text without a number all give 300.
  if (waitSeconds <= 0 || waitSeconds > 86400) waitSeconds = 300;
  engine.waitBoundMs.store(waitSeconds * 1000);
  engine.maxPersisted.store(zox::readSettingNumberInRange(std::getenv("ZAF_MAX_PERSISTED"), 1,
                                                          kMaxPersistedSetting)
                                .value_or(kDefaultMaxPersisted));
  engine.maxPersistedPerUser.store(
      zox::readSettingNumberInRange(std::getenv("ZAF_MAX_PERSISTED_PER_USER"), 1,
                                    kMaxPersistedSetting)
          .value_or(kDefaultMaxPersistedPerUser));
  engine.maxPersistedPerClient.store(
      zox::readSettingNumberInRange(std::getenv("ZAF_MAX_PERSISTED_PER_CLIENT"), 1,
                                    kMaxPersistedSetting)
          .value_or(kDefaultMaxPersistedPerClient));
  LOQ1_TRACE(loq1::kFlow, "Persisted requests kept at most %d, %d per user, %d per client",
             engine.maxPersisted.load(), engine.maxPersistedPerUser.load(),
             engine.maxPersistedPerClient.load());
  engine.stop = false;
  engine.wakeRequested = false;
  // Started with the mutex held: the thread's first step is to lock it, so it sees the finished
  // set-up.
  engine.thread = std::thread(&RequestEngine::run);
  engine.initialized = true;
  return 0;
}

// Asks for an expiry pass and waits until the counter has moved, for instance from 7 to 8. The
// wait ends after 30 seconds at the latest, or earlier when terminate clears `initialized`.
void WSQL_Request::wakeExpiryThread() {
  RequestEngine& engine = RequestEngine::get();
  std::unique_lock<std::mutex> lock(engine.mutex);
  if (!engine.initialized) return;
  uint64_t target = engine.passes + 1;
  engine.wakeRequested = true;
  engine.wake.notify_all();
  engine.passDone.wait_for(lock, std::chrono::seconds(30),
                           [&] { return engine.passes >= target || !engine.initialized; });
}

uint64_t WSQL_Request::expiryPasses() {
  RequestEngine& engine = RequestEngine::get();
  std::lock_guard<std::mutex> guard(engine.mutex);
  return engine.passes;
}

// Stops the expiry thread before it touches the requests, so that no pass competes for them. Then
// it cancels the waiting requests, deletes the idle kept ones and gives the cancelled ones up to
// ten seconds to come out of their wait.
int WSQL_Request::terminate() {
  RequestEngine& engine = RequestEngine::get();
  std::thread thread;
  {
    std::lock_guard<std::mutex> guard(engine.mutex);
    if (!engine.initialized) return 0;
    engine.initialized = false;
    engine.stop = true;
    engine.wake.notify_all();
    engine.passDone.notify_all();
    // Moved out so that the join happens without the engine's mutex, which the thread must take
    // again before it can see `stop`.
    thread = std::move(engine.thread);
  }
  if (thread.joinable()) thread.join();
  {
    // The clock given to initialize may end with the run.
    std::lock_guard<std::mutex> guard(engine.mutex);
    engine.clock = &zox::systemClock();
  }

  HandleTable& table = handleTable();
  std::vector<WSQL_Request*> idle;
  bool activeRemain = false;
  {
    std::lock_guard<std::mutex> guard(table.mutex);
    for (auto& [handle, request] : table.requests) {
      // The kTermWait bit marks the requests cancelled here; openAndWait clears it when the
      // waiting thread has come back.
      if (request->cancelIfWaiting(kTermWait, "Signal Cancel")) {
        activeRemain = true;
        continue;
      }
      if (request->isPersisted() && !request->isActive()) {
        LOQ1_TRACE(loq1::kFlow, "Deleting Inactive Persist Request %s", request->describe().c_str());
        // Claimed like an expired request, so nobody can locate it between the release of the lock
        // and its deletion below.
        request->state_.fetch_or(kActive);
        idle.push_back(request);
      } else {
        LOQ1_TRACE(loq1::kFlow, "Skipping Active Request %s", request->describe().c_str());
        activeRemain = true;
      }
    }
  }
  for (WSQL_Request* request : idle) {
    request->Done(0);
    delete request;
  }
  if (activeRemain) {
    LOQ1_TRACE(loq1::kFlow, "Waiting %d seconds for Active Request(s) to complete", 10);
    std::unique_lock<std::mutex> lock(table.mutex);
    // Only requests marked kTermWait hold up the return. If none of the active ones was waiting,
    // the predicate is true at once and they are merely traced.
    table.removed.wait_for(lock, std::chrono::seconds(10), [&] {
      for (auto& [handle, request] : table.requests) {
        if ((request->state_.load() & kTermWait) != 0) return false;
      }
      return true;
    });
    // What is still listed is not deleted, because another thread may be working with it.
    for (auto& [handle, request] : table.requests) {
      LOQ1_TRACE(loq1::kFlow, "Active Request detected (%p) %u a=%d p=%d",
                 static_cast<void*>(request), handle, request->isActive() ? 1 : 0,
                 request->isPersisted() ? 1 : 0);
    }
  }
  return 0;
}

// Prepares a request from a ready SQL text and its input values, without InitReq; Start binds the
// values by position.
int WSQL_Request::InitializeAuxReq(const std::string& sqlText, std::vector<std::string> inputs) {
  // The old statement goes first, since it borrows the text in sqlText_ that the next line
  // replaces.
  hubRequest_.reset();
  sqlText_ = sqlText;
  inputs_ = std::move(inputs);
  hubRequest_ = std::make_unique<DS_SQLSelect>(hub_, sqlText_.c_str());
  return 0;
}

namespace {

// The login statuses that reportLogin words as a failed logon; the others become a version or
// connection message.
bool loginValidationStatus(int status) {
  switch (status) {
    case 8: case 11: case 1005: case 1006: case 1010: case 1011: case 1015: case 1021:
      return true;
    default:
      return false;
  }
}

}  // namespace

// Turns the parsed request into a statement object without contacting the hub through it yet.
// Answers 0, 5 when no table is found, 8 after an exception, kTooManyPersisted, or the status of
// the SQL builder.
int WSQL_Request::InitReq(ParsedRequest* parsed, const char* action) {
  try {
    parsed_ = parsed;
    // Kept, not read from the parsed request later: a kept request outlives it.
    changesHub_ = (parsed->methods & (ParsedRequest::kMethodsThatUpdate |
                                      ParsedRequest::kMethodSql)) != 0 ||
                  parsed->hasSqlText;
    LOQ1_TRACE(loq1::kDetail, "req->methods = %#.08X", parsed->methods);
    const WSQL_Catalog& catalog = WSQL_GetCatalog();
    const std::string& name = parsed->table;
    bool byObject = (parsed->methods & ParsedRequest::kMethodGet) != 0 &&
                    (parsed->options & ParsedRequest::kOptionByObject) != 0;
    const WSQL_Table* found = byObject ? catalog.GetTableByObject(name) : catalog.GetTable(name);
    if (found == nullptr && !byObject) {
      // APPL.Vtable: the table under its short name APPL.table.
      size_t point = name.find('.');
      // For "APPL.VCPU" the point is at 4 and "V" at 5, so "APPL.CPU" is looked up. "APPL.V" has
      // nothing behind the "V" and is not tried.
      if (point != std::string::npos && point > 0 && point + 2 < name.size() &&
          name[point + 1] == 'V') {
        found = catalog.GetTable(name.substr(0, point) + "." + name.substr(point + 2));
        if (found != nullptr) parsed->shortName = true;
      }
    }
    if (found != nullptr) {
      // The request gets its own copy of the catalog's table, so it can be replaced by a
      // historical one below without touching the catalog.
      table_ = std::make_unique<WSQL_Table>(*found);
    } else if (!byObject && (!parsed->columns.empty() || parsed->hasSqlText) &&
               (isSqlIdentifier(name, true) || (name.empty() && parsed->hasSqlText))) {
      // A pre-built text (QV_SQL) needs no table: it runs on a dynamic one of the given name.
      table_ = std::make_unique<WSQL_Table>(name, name, kDynamicObjectSource);
      table_->SetDynamic(true);
    }
    requestFlags_ = parsed->requestFlags;
    userId_ = parsed->userId.substr(0, 16);
    password_ = parsed->password.substr(0, 16);
    clientAddress_ = parsed->clientAddress.substr(0, 16);
    // Points into userId_, which must not change from here on. The pointer is not null even for an
    // empty user, so Start logs in with the request's credentials and does not take the global
    // path.
    user_ = userId_.c_str();
    if ((parsed->options & ParsedRequest::kOptionPersist) != 0) {
      // Has to follow the user and address assignments above, because the bounds are counted by
      // them.
      if (!RequestEngine::keep(this)) {
        char message[64];
        std::snprintf(message, sizeof message, "Unable to start request (%d)", kTooManyPersisted);
        if (writer_) writer_->setRequestError(0, message, nullptr, 0);
        return kTooManyPersisted;
      }
      requestFlags_ |= kPersistFlags;
      // The flag makes Start pass the values to the created statement through buildInput.
      if (!parsed->filters.empty() || !parsed->columnValues.empty()) {
        requestFlags_ |= ParsedRequest::kParameterMarkers;
      }
    }
    if ((requestFlags_ & kAsynchronous) != 0) {
      // Cleared before the hub can know the record, so a stale signal cannot end the coming wait.
      // The context is the handle, which Exit looks up.
      std::lock_guard<std::mutex> guard(completion_.mutex);
      completion_.signalled = false;
      completion_.code = 0;
      completionRecord_.kind = 2;
      completionRecord_.callback = &WSQL_Request::Exit;
      completionRecord_.context = reinterpret_cast<void*>(static_cast<uintptr_t>(handle_));
    }
    if (!table_) {
      LOQ1_TRACE(loq1::kError, "Unable to find table/object %s", name.c_str());
      if (writer_) writer_->setRequestError(1, "Invalid object name", name.c_str(), 0);
      return 5;
    }
    if (parsed->history) table_ = CreateHistoricalTable(*table_);
    std::string_view verb = action ? action : "";
    int status;
    uint32_t kind;
    if (equalIgnoringCase(verb, "insert")) {
      status = buildInsertSQL(*parsed);
      kind = kInsert;
    } else if (equalIgnoringCase(verb, "delete")) {
      status = buildDeleteSQL(*parsed);
      kind = kDelete;
    } else if (equalIgnoringCase(verb, "update")) {
      status = buildUpdateSQL(*parsed);
      kind = kUpdate;
    } else {
      // A missing or unknown verb, "events" among them, is built as a select.
      status = buildSQL(*parsed);
      kind = kSelect;
    }
    if (status != 0) return status;
    // verifyUser reads this bit later to decide which access the request needs.
    requestFlags_ |= kind;
    // Created only after the builder has run, because the statement takes a pointer into sqlText_.
    hubRequest_ = std::make_unique<DS_SQLSelect>(hub_, sqlText_.c_str());
    expandResults_ = parsed->expandResults;
    if ((requestFlags_ & ParsedRequest::kSourceSelect) != 0) {
      // The statement borrows its text: a persisted request outlives the parsed request.
      sourceSqlText_ = parsed->sourceSelect;
      sourceRequest_ = std::make_unique<DS_SQLSelect>(hub_, sourceSqlText_.c_str());
    }
    return 0;
  } catch (const std::exception&) {
    LOQ1_TRACE(loq1::kError, "Abend detected creating Client Request");
    return 8;
  }
}

// Answers 0 or 6. A request that changes something needs exactly update access, while for the rest
// whatever is not kAccessNone will do. changesHub_ covers a pre-built text, which may change data
// although its verb was built as a select.
int WSQL_Request::verifyUser() {
  int access = hub_->verifyUser(user_);
  bool changes = changesHub_ || (requestFlags_ & (kInsert | kDelete | kUpdate)) != 0;
  if (changes) return access == WSQL_Hub::kAccessUpdate ? 0 : 6;
  return access == WSQL_Hub::kAccessNone ? 6 : 0;
}

int WSQL_Request::checkAccess() {
  // A request without a user pointer, such as one prepared by InitializeAuxReq alone, is not
  // checked.
  if (user_ == nullptr || verifyUser() == 0) return 0;
  if (writer_) writer_->setRequestError(1, "Hub User Access List Validation Failed.", nullptr, 0);
  return 6;
}

// Hands the status back unchanged and only adds the message for the client, so callers can return
// its result directly.
int WSQL_Request::reportLogin(int status) {
  if (status == 0 || writer_ == nullptr) return status;
  if (loginValidationStatus(status)) {
    writer_->setRequestError(1, "VHX logon validation failed.", userId_.c_str(), 0);
  } else if (status == DS_SQLRequest::kIncompatible && !hub_->isVersionCompatible()) {
    writer_->setRequestError(1, "HUB Version is incompatible.", hub_->getName().c_str(), 0);
  } else {
    writer_->setRequestError(1, "Unable to connect to VHX.", hub_->getName().c_str(), 0);
  }
  return status;
}

int WSQL_Request::checkResume() {
  // The access list is asked first, so a refused user causes no login.
  if (int refused = checkAccess()) return refused;
  if (user_ == nullptr) return 0;
  // The statement keeps the path it logged in on; the check is a login of its own, so that a
  // password changed (or a user removed) since the request was made ends it.
  DS_SQLRequest login(hub_, "");
  int status = reportLogin(login.loginWithCredentials(userId_, password_, clientAddress_));
  if (status != 0) {
    LOQ1_TRACE(loq1::kError, "Resume refused: the login failed (%d) %s", status,
               describe().c_str());
  }
  return status;
}

// Logs the statement in, creates it and binds its inputs; the rows are left to Fetch,
// WriteResponse or GetResults. An insert from a select is the exception and is carried out
// completely here. Answers 5 without a statement, 6 for a refused user or a protocol error and 8
// after an exception; other statuses pass through.
int WSQL_Request::Start() {
  try {
    if (!hubRequest_) return 5;
    if (int refused = checkAccess()) return refused;
    int status;
    if (user_ != nullptr) {
      // A client's request runs on a path of its own, logged in with the client's credentials.
      status = hubRequest_->loginWithCredentials(userId_, password_, clientAddress_);
    } else {
      hubRequest_->setGlobalPath(true);
      status = hubRequest_->login(0);
    }
    if (status != 0) return reportLogin(status);
    if (insertsFromSelect()) {
      sourceRequest_->setGlobalPath(true);
      status = sourceRequest_->login(0);
      if (status == 0) status = sourceRequest_->create(0, nullptr);
      if (status == 0) status = hubRequest_->create(0, nullptr);
      if (status == 0) status = sourceRequest_->open();
      // Each source row becomes one insert: buildInput fills the target's inputs, open runs the
      // statement and close readies it for the next row. A failed insert leaves a status other
      // than 0, which ends the loop before another fetch could overwrite it.
      while (status == 0 && (status = sourceRequest_->fetch()) == 0) {
        if (hubRequest_->getState() != DS_SQLRequest::kCreated) {
          LOQ1_TRACE(loq1::kError, "Request not Created %d.", hubRequest_->getState());
          status = 6;
          break;
        }
        status = buildInput(*parsed_);
        if (status == 0 && hubRequest_->getState() == DS_SQLRequest::kOpen) hubRequest_->close();
        if (status == 0) status = hubRequest_->open();
        if (status == 0) status = hubRequest_->close();
      }
      // Running out of source rows is the normal end of the loop, not an error.
      if (status == SQL1_END_OF_ROWS) status = 0;
    } else {
      bool asynchronous = (requestFlags_ & ParsedRequest::kSoapMethod) != 0 &&
                          (requestFlags_ & kAsynchronous) != 0;
      // The completion record is handed over only for an asynchronous SOAP request, the same
      // condition under which openAndWait waits for its signal.
      status = hubRequest_->create(0, asynchronous ? &completionRecord_ : nullptr);
      if (status == 0 && (requestFlags_ & ParsedRequest::kParameterMarkers) != 0 && parsed_) {
        if (hubRequest_->getState() == DS_SQLRequest::kCreated) {
          status = buildInput(*parsed_);
        } else {
          LOQ1_TRACE(loq1::kError, "Request not Created %d.", hubRequest_->getState());
          status = 6;
        }
      }
      // The values given to InitializeAuxReq. The first failure ends the loop, and a statement
      // that is not in its created state gives 6.
      for (size_t i = 0; status == 0 && i < inputs_.size(); ++i) {
        status = hubRequest_->getState() == DS_SQLRequest::kCreated
                     ? hubRequest_->setInputValue(static_cast<int>(i), inputs_[i].c_str(), -1)
                     : 6;
      }
    }
    if (status == -1) {
      LOQ1_TRACE(loq1::kError, "Request Protocol Error (-1) %d.", status);
      status = 6;
    } else if (status != 0) {
      LOQ1_TRACE(loq1::kError, "Request Error %d.", status);
    }
    return status;
  } catch (const std::exception&) {
    LOQ1_TRACE(loq1::kError, "Abend detected starting Client Request");
    return 8;
  }
}

// Cancels the request if its thread sits in openAndWait, and says whether it did. The waiting bit
// changes only under the completion lock, so the wait cannot end between the test and the signal.
// The callers hold the table's lock, which keeps the request alive.
bool WSQL_Request::cancelIfWaiting(uint32_t alsoSet, const char* traceText) {
  std::lock_guard<std::mutex> completion(completion_.mutex);
  if ((state_.load() & kWaiting) == 0) return false;
  LOQ1_TRACE(loq1::kFlow, "%s status=>%d %s", traceText, kCancelled, describe().c_str());
  // signalLocked, because the completion lock is already held and signal() would lock it again. If
  // the hub's answer came first it stands, but the request still loses its persisted bit and ends
  // after this use.
  completion_.signalLocked(kCancelled);
  state_.fetch_and(~kPersisted);
  state_.fetch_or(alsoSet);
  return true;
}

// Opens the statement and, for an asynchronous SOAP request, blocks until Exit or a cancel signals
// it or the time bound passes. The result is the hub's status or kCancelled.
int WSQL_Request::openAndWait() {
  bool asynchronous = (requestFlags_ & ParsedRequest::kSoapMethod) != 0 &&
                      (requestFlags_ & kAsynchronous) != 0;
  int status = hubRequest_->open();
  if (status != 0 || !asynchronous) return status;
  // The hub may answer between the open and this lock. The answer is then already stored in
  // `signalled`, and the wait below returns at once.
  std::unique_lock<std::mutex> lock(completion_.mutex);
  state_.fetch_or(kWaiting);
  LOQ1_TRACE(loq1::kFlow, "Request waiting... %s", describe().c_str());
  bool signalled = completion_.condition.wait_for(
      lock, std::chrono::milliseconds(RequestEngine::get().waitBoundMs.load()),
      [&] { return completion_.signalled; });
  if (signalled) {
    status = completion_.code;
  } else {
    // The hub has not finished within the bound: the request is cancelled and not kept.
    status = kCancelled;
    state_.fetch_and(~kPersisted);
  }
  // Reset under the lock, so that a kept request can wait again on its next open.
  completion_.signalled = false;
  completion_.code = 0;
  state_.fetch_and(~(kWaiting | kTermWait));
  LOQ1_TRACE(loq1::kFlow, "Request signaled  status=%d %s", status, describe().c_str());
  lock.unlock();
  // The request is still listed, but terminate waits on this condition for the kTermWait bit to go
  // and has to look again.
  handleTable().removed.notify_all();
  return status;
}

// Writes the rows of an open statement, then closes it. Without rows there is no DATA element,
// except that an insert answers with one row holding RC 0. `rowlessInsertParameters` adds the
// query parameters to that row; WriteResponse asks for it and Fetch does not.
void WSQL_Request::writeResults(const char* action, bool rowlessInsertParameters) {
  std::string_view verb = action ? action : "";
  if (equalIgnoringCase(verb, "events")) {
    buildEventsXML();
    return;
  }
  std::vector<const WSQL_Column*> columns;
  int rows = 0;
  // Rows stop at the reply's bound: the rest is not read into a reply that ends in a fault.
  while (!writer_->replyTooLarge() && hubRequest_->fetch() == 0) {
    const SQL1_Descriptors* output = hubRequest_->getOutput();
    if (output == nullptr) break;
    // The first row opens the DATA element and settles the column attributes once for the rows
    // that follow.
    if (rows++ == 0) {
      writer_->appendText("<DATA>\n");
      cacheAttributes(columns, *output);
    }
    writeRow(*output, columns);
  }
  hubRequest_->close();
  if (rows > 0) {
    writer_->appendText("</DATA>");
  } else if (equalIgnoringCase(verb, "insert")) {
    writer_->appendText("<DATA>\n<ROW>\n");
    writer_->appendText("<RC>0</RC>");
    if (rowlessInsertParameters) {
      for (int i = 0; i < writer_->getParameterCount(); ++i) {
        const QueryParameter& parameter = writer_->getParameters()[i];
        std::string_view name = parameter.name ? parameter.name : "";
        const char* value = parameter.value ? parameter.value : "";
        if (equalIgnoringCase(name, "xsl") || equalIgnoringCase(name, "table")) continue;
        std::string element(name);
        std::string text = value;
        if (equalIgnoringCase(name, "filter")) {
          // column;operator;value
          size_t first = text.find(';');
          size_t second = first == std::string::npos ? first : text.find(';', first + 1);
          if (second == std::string::npos) continue;
          element = text.substr(0, first);
          text = text.substr(second + 1);
        }
        // The name comes from the client, and one that is no XML name would make the reply
        // malformed.
        if (!isXmlName(element)) continue;
        writer_->appendText(("<" + element + ">").c_str());
        writer_->appendEscaped(text.c_str());
        writer_->appendText(("</" + element + ">").c_str());
      }
    }
    writer_->appendText("</ROW>\n</DATA>\n");
  }
}

// Writes the TABLE element for one use of the request. Each call renews the expiry, and a
// persisted request also names its handle, by which the client can come back to it.
int WSQL_Request::Fetch(const char* action, int) {
  setExpiry();
  std::string head = "<TABLE name=\"" + escapeForXml(table_ ? table_->GetName() : "") + "\"";
  if (isPersisted()) head += " handle=\"" + std::to_string(handle_) + "\"";
  head += ">\n<OBJECT>" + escapeForXml(table_ ? table_->GetObjectName() : "") + "</OBJECT>\n";
  writer_->appendText(head.c_str());
  int status = 0;
  // An insert from a select has already run in Start and must not be opened again; a statement
  // that is still open just goes on with its rows.
  if (hubRequest_ && hubRequest_->getState() != DS_SQLRequest::kOpen && !insertsFromSelect()) {
    status = openAndWait();
  }
  if (status != 0) {
    char text[64];
    if (status == kCancelled) {
      std::snprintf(text, sizeof text, "Request has been cancelled");
    } else {
      std::snprintf(text, sizeof text, "Unable to open request (%d)", status);
    }
    LOQ1_TRACE(loq1::kError, "%s %s", text, describe().c_str());
    writer_->setRequestError(0, text, nullptr, 0);
  }
  if (hubRequest_ && status == 0 && hubRequest_->getState() == DS_SQLRequest::kOpen) {
    writeResults(action, false);
  }
  // Written after a failure as well, so the element opened above is always closed.
  writer_->appendText("\n</TABLE>\n");
  return status;
}

// Builds the complete page for a query-string request: the parameters echoed under PARMS, then the
// table with its rows. It answers 0 whatever the statement gave.
int WSQL_Request::WriteResponse() {
  ResponseHeader cache{kHeaderCache, 5, "cache"};
  writer_->writeXMLHeader(1, &cache);
  writer_->appendText("<REQUEST xmlns:dt=\"urn:schemas-microsoft-com:datatypes\" >\n<PARMS>\n");
  for (int i = 0; i < writer_->getParameterCount(); ++i) {
    const QueryParameter& parameter = writer_->getParameters()[i];
    std::string name = parameter.name ? parameter.name : "";
    // A parameter whose name is no XML name is left out of the echo.
    if (!isXmlName(name)) continue;
    writer_->appendText(("<" + name + ">").c_str());
    // The element of an "sql" parameter is written empty, so the statement's text is not echoed.
    if (!equalIgnoringCase(name, "sql") && parameter.value) writer_->appendEscaped(parameter.value);
    writer_->appendText(("</" + name + ">").c_str());
  }
  writer_->appendText("</PARMS>");
  std::string head = "<TABLE name=\"" + escapeForXml(table_ ? table_->GetName() : "") +
                     "\">\n<OBJECT>" + escapeForXml(table_ ? table_->GetObjectName() : "") +
                     "</OBJECT>\n";
  writer_->appendText(head.c_str());
  int status = 0;
  // Opened directly, without the wait for a completion that Fetch has.
  if (hubRequest_ && hubRequest_->getState() != DS_SQLRequest::kOpen) status = hubRequest_->open();
  if (hubRequest_ && status == 0 && hubRequest_->getState() == DS_SQLRequest::kOpen) {
    writeResults(writer_->getParameter("action"), true);
  }
  writer_->appendText("\n</TABLE>\n</REQUEST>\n");
  if (writer_->replyTooLarge()) {
    // The rows gathered are dropped: the page says why it holds none.
    writer_->getBuffer()->clear();
    writer_->appendText("<REQUEST>\n<error>");
    writer_->appendEscaped(writer_->faultString());
    writer_->appendText("</error>\n</REQUEST>\n");
  }
  writer_->flushBufferUTF8();
  return 0;
}

// Reads two columns of each row into the list that `kind` selects, opening the statement if
// needed. Null means that there was no statement, the open failed, a column was missing or nothing
// was gathered. `thrunode` may be null; `size` limits the name stored there.
std::unique_ptr<WSQL_ResultList> WSQL_Request::GetResults(int kind, std::string* thrunode,
                                                          size_t size) {
  if (!hubRequest_) return nullptr;
  if (hubRequest_->getState() != DS_SQLRequest::kOpen && hubRequest_->open() != 0) return nullptr;
  auto results = std::make_unique<WSQL_ResultList>();
  // The three arrays are indexed by `kind`, so their entries must keep the order of the kind
  // constants.
  static const char* const kFirst[] = {"TEMPLATE", "NAME", "NODE"};
  static const char* const kSecond[] = {"STATE", "NODE", "NODETYPE"};
  static const char* const kMissing[] = {"Error: Can't find TEMPLATE or STATE",
                                         "Error: Can't find NODE or NAME",
                                         "Error: Can't find NODE or NODETYPE"};
  // An unknown kind is read as templates, which also keeps the index inside the arrays.
  if (kind < kTemplates || kind > kNodes) kind = kTemplates;
  int first = -1;
  int second = -1;
  bool firstRow = true;
  while (hubRequest_->fetch() == 0) {
    const SQL1_Descriptors* output = hubRequest_->getOutput();
    // The positions are looked up on the first row and reused for the rest. If a column is
    // missing, the loop ends before either index is used.
    if (firstRow) {
      firstRow = false;
      if (output != nullptr) {
        first = findColumn(*output, kFirst[kind]);
        second = findColumn(*output, kSecond[kind]);
      }
      if (first < 0 || second < 0) {
        LOQ1_TRACE(loq1::kError, "%s", kMissing[kind]);
        break;
      }
    }
    std::string a = columnText(output->columns[first]);
    std::string b = columnText(output->columns[second]);
    if (kind == kTemplates) {
      results->templates.push_back(
          std::make_unique<SitTemplate>(a.data(), a.size(), b.data(), b.size()));
    } else if (kind == kManagedObjects) {
      // A managed object without a usable second column is skipped.
      if (b.empty() || b[0] == ' ' || b[0] == '\t') continue;
      results->managedObjects.push_back(
          std::make_unique<ManagedObj>(a.data(), a.size(), b.data(), b.size()));
    } else {
      // An empty type counts as a blank, so such a row is a member just like one of type M.
      char type = b.empty() ? ' ' : b[0];
      if (type != 'M' && type != ' ') {
        // The row that names the list's thrunode; rows of other types are no members.
        if (type == 'V' && thrunode != nullptr) {
          *thrunode = trimTrailingBlanks(a.substr(0, size));
        }
        continue;
      }
      // Cut to the node name length first and then trimmed, so the duplicate test compares names
      // without their padding.
      std::string name = trimTrailingBlanks(a.substr(0, Node::kNameLength));
      if (name.empty()) continue;
      bool duplicate = false;
      for (const auto& node : results->nodes) {
        if (node->getName() == name) duplicate = true;
      }
      if (duplicate) {
        LOQ1_TRACE(loq1::kDetail, "Duplicate node name skipped \"%s\"", name.c_str());
        continue;
      }
      results->nodes.push_back(std::make_unique<Node>(name));
    }
  }
  // Closed but not dropped: the statement can be opened again until Done.
  hubRequest_->close();
  if (results->empty()) return nullptr;
  return results;
}

// Ends the statements, the source first, and always answers 0. It copes with a request whose
// InitReq failed before a statement was made. The status matters only when it is 1009: the hub
// statement is then dropped without being closed.
int WSQL_Request::Done(int status) {
  if (sourceRequest_) {
    std::lock_guard<DS_SQLSelect> guard(*sourceRequest_);
    if (sourceRequest_->getState() == DS_SQLRequest::kOpen) sourceRequest_->close();
    sourceRequest_->drop();
  }
  if (!hubRequest_) return 0;
  // The statement serves as its own lock here, held while its state is tested and changed.
  std::lock_guard<DS_SQLSelect> guard(*hubRequest_);
  if (hubRequest_->getState() == DS_SQLRequest::kOpen && status != 1009) hubRequest_->close();
  hubRequest_->drop();
  return 0;
}
