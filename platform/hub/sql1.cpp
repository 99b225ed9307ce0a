// The data-server calls over SQLite. Objects (paths, statements, requests) live behind handles
// whose records come from one pool guarded by one mutex; the objects themselves are shared
// pointers, so an object that one thread is using survives another thread closing its handle.
#include "platform/hub/sql1.h"

#include <sqlite3.h>
#include <strings.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_set>

#include "platform/hub/dialect.h"
#include "platform/hub/hub_registry.h"
#include "platform/trace/trace.h"

using hub::HubEntry;

namespace {

// ---- settings ----
std::mutex gSettingsMutex;
// Set by SQL1_SetRegistryPath and guarded by gSettingsMutex. While it is empty, registryFile
// answers the environment setting.
std::string gRegistryOverride;

// Returns a copy made under the lock. The override is tested at each call, but the environment is
// read once, at the first call without an override; a change of the variable after that has no
// effect.
std::filesystem::path registryFile() {
  std::lock_guard<std::mutex> lock(gSettingsMutex);
  if (!gRegistryOverride.empty()) return gRegistryOverride;
  static const std::string setting = VEN1_GetEnv("ZIV_HUB_REGISTRY", "hubs.registry");
  return setting;
}

// ---- the stop of every statement ----
std::atomic<bool> gStatementsStopped{false};

// Called by SQLite every kProgressSteps steps of a running statement: non-zero interrupts it.
constexpr int kProgressSteps = 1000;
// A relaxed read is enough, as seeing the flag late just lets the statement run some steps longer.
// Non-zero makes sqlite3_step return SQLITE_INTERRUPT, which execute turns into SQL1_STOPPED.
int progressHandler(void*) { return gStatementsStopped.load(std::memory_order_relaxed) ? 1 : 0; }

// A locked database is waited for in short steps, at most kBusyWait, and not once stopped.
constexpr auto kBusyWait = std::chrono::seconds(10);
constexpr auto kBusyStep = std::chrono::milliseconds(5);
// SQLite passes the number of earlier calls for the same lock, starting at 0; 1 makes it try again
// and 0 makes the statement fail as busy. Attempts 0 to 1999 sleep (1999 * 5 ms = 9995 ms) and
// attempt 2000 reaches 10 s and gives up.
int busyHandler(void*, int attempts) {
  if (gStatementsStopped.load()) return 0;
  if (attempts * kBusyStep >= kBusyWait) return 0;
  std::this_thread::sleep_for(kBusyStep);
  return 1;
}

// ---- per-hub test controls ----
struct HubState {
  // Guards the members below and also the PARMA lists inside the log entries, which grow while
  // statements run.
  std::mutex mutex;
  int32_t faultCount = 0;
  int32_t faultStatus = 0;
  // Shared with the statements and requests, so that a PARMA call of a later run still reaches the
  // entry listed here.
  std::vector<std::shared_ptr<SQL1_LogEntry>> log;
};

// Guards the map gHubs alone. The state of a hub has its own mutex, which is taken after this one
// is given up.
std::mutex gHubsMutex;

// The completion hold of the tests.
std::mutex gHoldMutex;
std::condition_variable gHoldReleased;
bool gHold = false;

// The worker calls this after it has recorded the outcome and before the callback, so rows can be
// fetched while the callback is held back.
void waitWhileHeld() {
  std::unique_lock<std::mutex> lock(gHoldMutex);
  gHoldReleased.wait(lock, [] { return !gHold; });
}
std::map<std::string, std::shared_ptr<HubState>> gHubs;

// Makes the state when a name is first mentioned, so a fault can be set for a hub before a path to
// it exists. Connections keep the shared pointer and need no further lookup.
std::shared_ptr<HubState> hubState(const std::string& name) {
  std::lock_guard<std::mutex> lock(gHubsMutex);
  auto& state = gHubs[name];
  if (!state) state = std::make_shared<HubState>();
  return state;
}

// The injected status for this call, or 0.
int32_t injected(HubState& hub) {
  std::lock_guard<std::mutex> lock(hub.mutex);
  // With a count of 2, the next two calls get the status and the third goes through.
  if (hub.faultCount <= 0) return 0;
  --hub.faultCount;
  return hub.faultStatus;
}

// ---- types and descriptors ----
struct ColumnType {
  int16_t code = 448;
  uint16_t maxLength = 256;
};

// CHAR(n) 452, VARCHAR(n) 448, NCHAR(n) 1022, NVARCHAR(n) 1018, INTEGER 496, SMALLINT 500,
// REAL 480; anything else VARCHAR(256).
ColumnType parseDeclaredType(const char* declared) {
  ColumnType type;
  // SQLite has no declared type for an expression, so a column such as COUNT(*) is delivered as
  // VARCHAR(256) text.
  if (declared == nullptr) return type;
  // Blanks are dropped and letters raised first: "varchar (32)" becomes VARCHAR(32), with base
  // VARCHAR and length 32.
  std::string d;
  for (const char* p = declared; *p; ++p)
    if (*p != ' ') d += static_cast<char>(std::toupper(static_cast<unsigned char>(*p)));
  std::string base = d.substr(0, d.find('('));
  long length = 0;
  if (size_t open = d.find('('); open != std::string::npos) length = std::atol(d.c_str() + open + 1);
  // A missing length counts as 0 and becomes 1, so plain CHAR is one byte; CHAR(40000) becomes
  // 32000, which fits uint16_t. The lower limit also keeps a buffer from having size 0.
  length = std::clamp(length, 1L, 32000L);
  if (base == "INTEGER" || base == "INT") return {496, 4};
  if (base == "SMALLINT") return {500, 2};
  if (base == "REAL" || base == "FLOAT" || base == "DOUBLE") return {480, 8};
  if (base == "CHAR" || base == "CHARACTER") return {452, static_cast<uint16_t>(length)};
  if (base == "VARCHAR") return {448, static_cast<uint16_t>(length)};
  if (base == "NCHAR") return {1022, static_cast<uint16_t>(length)};
  if (base == "NVARCHAR") return {1018, static_cast<uint16_t>(length)};
  return type;
}

// Owns the columns a caller sees, together with the buffers and names they point to. Call add for
// each column and then finish; an add after that could move the vectors' elements and leave the
// pointers dangling. A copy would still point into the original.
struct DescriptorSet {
  std::vector<SQL1_Column> columns;
  std::vector<std::vector<unsigned char>> buffers;
  std::vector<std::string> names;
  SQL1_Descriptors descriptors{0, nullptr};

  void add(const std::string& name, ColumnType type) {
    names.push_back(name.substr(0, 255));
    buffers.emplace_back(type.maxLength, 0);
    columns.push_back({type.code, 0, type.maxLength, nullptr, 0, nullptr});
  }
  // Pointers are set once every column is in.
  void finish() {
    for (size_t i = 0; i < columns.size(); ++i) {
      columns[i].data = buffers[i].data();
      columns[i].name = names[i].c_str();
      columns[i].nameLength = static_cast<uint16_t>(names[i].size());
      // CHAR and NCHAR start as blanks at full length, which is the empty value of fixed-length
      // text. Varying text starts at length 0, numbers at their own size with zero bytes.
      const bool fixed = columns[i].type == 452 || columns[i].type == 1022;
      if (fixed) std::memset(columns[i].data, ' ', columns[i].maxLength);
      columns[i].length = fixed ? columns[i].maxLength : 0;
      if (columns[i].type == 496) columns[i].length = 4;
      if (columns[i].type == 500) columns[i].length = 2;
      if (columns[i].type == 480) columns[i].length = 8;
    }
    descriptors.count = static_cast<int16_t>(columns.size());
    // A statement without result columns, such as a DELETE, gets count 0 and a null pointer.
    descriptors.columns = columns.empty() ? nullptr : columns.data();
  }
};

// A value of a result row as the database gave it.
struct Value {
  int kind = SQLITE_NULL;
  int64_t integer = 0;
  double real = 0;
  std::string text;
};
using Row = std::vector<Value>;

// The length of `text` cut to `max` bytes without splitting a UTF-8 character.
size_t utf8Cut(const std::string& text, size_t max) {
  if (text.size() <= max) return text.size();
  // text[n] is the first byte left out; while it is a continuation byte, the cut lies inside a
  // character and moves back. For the bytes 61 C3 A9 and max 2, byte 2 is A9, so n drops to 1,
  // where C3 starts a character: one byte is kept.
  size_t n = max;
  while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
  return n;
}

// NULL becomes the empty string, so a caller reading a text column cannot tell it from an empty
// value.
std::string valueText(const Value& v) {
  switch (v.kind) {
    case SQLITE_INTEGER: return std::to_string(v.integer);
    case SQLITE_FLOAT: {
      char buffer[64];
      // 17 significant digits are enough to read the same double back: 0.1 gives
      // 0.10000000000000001.
      std::snprintf(buffer, sizeof buffer, "%.17g", v.real);
      return buffer;
    }
    case SQLITE_NULL: return {};
    default: return v.text;
  }
}

int64_t valueInteger(const Value& v) {
  if (v.kind == SQLITE_INTEGER) return v.integer;
  // Converting a double beyond the range of int64_t is undefined in C++, so the value is limited
  // first.
  if (v.kind == SQLITE_FLOAT) return static_cast<int64_t>(std::clamp(v.real, -9.2e18, 9.2e18));
  if (v.kind == SQLITE_NULL) return 0;
  // Reads the number at the start and ignores what follows: "12 MB" gives 12, and text without a
  // number gives 0.
  return std::strtoll(v.text.c_str(), nullptr, 0);
}

double valueReal(const Value& v) {
  if (v.kind == SQLITE_FLOAT) return v.real;
  if (v.kind == SQLITE_INTEGER) return static_cast<double>(v.integer);
  if (v.kind == SQLITE_NULL) return 0;
  return std::strtod(v.text.c_str(), nullptr);
}

// Converts to the type the column was described with, since SQLite may store a value of another
// type in the same column from row to row. NULL arrives as 0 in a number and as empty or blank
// text otherwise.
void fillColumn(SQL1_Column& column, const Value& v) {
  switch (column.type) {
    case 496: {
      // Limits the value instead of letting it wrap: 3000000000 becomes 2147483647, not a negative
      // number.
      int32_t x = static_cast<int32_t>(std::clamp<int64_t>(valueInteger(v), INT32_MIN, INT32_MAX));
      std::memcpy(column.data, &x, 4);
      column.length = 4;
      return;
    }
    case 500: {
      int16_t x = static_cast<int16_t>(std::clamp<int64_t>(valueInteger(v), INT16_MIN, INT16_MAX));
      std::memcpy(column.data, &x, 2);
      column.length = 2;
      return;
    }
    case 480: {
      double x = valueReal(v);
      std::memcpy(column.data, &x, 8);
      column.length = 8;
      return;
    }
    default: break;
  }
  const std::string text = valueText(v);
  const size_t n = utf8Cut(text, column.maxLength);
  std::memcpy(column.data, text.data(), n);
  // "abc" in a CHAR(8) gives 3 bytes, 5 blanks and length 8; in a VARCHAR(8) it gives length 3 and
  // leaves the rest of the buffer as it was.
  if (column.type == 452 || column.type == 1022) {
    std::memset(column.data + n, ' ', column.maxLength - n);
    column.length = column.maxLength;
  } else {
    column.length = static_cast<uint16_t>(n);
  }
}

// A parameter's value, taken from its input descriptor when the request opens.
struct Binding {
  int kind = SQLITE_NULL;
  int64_t integer = 0;
  double real = 0;
  std::string text;
};

// The number in a parameter's data (0 when the parameter is too short for it).
template <typename T>
T readNumber(const SQL1_Column& column) {
  T x{};
  if (column.maxLength >= sizeof(T)) std::memcpy(&x, column.data, sizeof(T));
  return x;
}

// Copies the data out of the descriptor, so the caller may refill its buffers while an
// asynchronous open still runs. The result is an integer, a real or a text, not NULL.
Binding bindingOf(const SQL1_Column& column) {
  Binding b;
  // The caller sets length, so it is limited to the buffer: a length of 300 in a VARCHAR(256)
  // reads 256 bytes.
  const size_t length = std::min<size_t>(column.length, column.maxLength);
  if (column.type == 496 || column.type == 500) {
    b.kind = SQLITE_INTEGER;
    b.integer = column.type == 496 ? readNumber<int32_t>(column) : readNumber<int16_t>(column);
    return b;
  }
  if (column.type == 480) {
    b.kind = SQLITE_FLOAT;
    b.real = readNumber<double>(column);
    return b;
  }
  b.kind = SQLITE_TEXT;
  b.text.assign(reinterpret_cast<const char*>(column.data), length);
  if (column.type == 452 || column.type == 1022) {
    // Fixed-length text: trailing blanks carry no meaning.
    size_t end = b.text.find_last_not_of(' ');
    // "AB  " has its last non-blank at 1 and shrinks to 2 bytes; text of blanks alone finds npos
    // and becomes empty.
    b.text.resize(end == std::string::npos ? 0 : end + 1);
  }
  return b;
}

// Joins a worker thread; one that runs this very call (a callback that opens again or drops its
// request) is detached instead: it ends right after its callback returns.
void joinOrDetach(std::thread& worker) {
  // Covers a request without an asynchronous open and one whose thread was already moved out.
  if (!worker.joinable()) return;
  // A thread cannot wait for its own end; join would throw here.
  if (worker.get_id() == std::this_thread::get_id()) worker.detach();
  else worker.join();
}

// ---- the objects behind handles ----
struct Object {
  virtual ~Object() = default;
};
// Tells the real type of the object in a record. resolve compares it before its static cast, so
// issue must be given the matching kind.
enum class Kind { Path, Statement, Request, Input };

// Where SYSTEM.PARMA of the running statement is recorded.
struct ParmaSink {
  HubState* hub;
  SQL1_LogEntry* entry;
};
// The SQL function is registered for a connection and is not told which request runs, so execute
// puts the sink here for its own thread. Workers running at the same time do not see each other's,
// and outside execute it is null.
thread_local ParmaSink* tParmaSink = nullptr;

void parmaFunction(sqlite3_context* context, int argc, sqlite3_value** argv) {
  if (tParmaSink != nullptr) {
    std::vector<std::string> call;
    for (int i = 0; i < argc; ++i) {
      // A NULL argument gives a null pointer, from which no std::string can be made; it is
      // recorded as empty text.
      const unsigned char* text = sqlite3_value_text(argv[i]);
      call.emplace_back(text ? reinterpret_cast<const char*>(text) : "");
    }
    std::lock_guard<std::mutex> lock(tParmaSink->hub->mutex);
    auto& calls = tParmaSink->entry->parma;
    // SQLite may call the function for each row it tests, so equal argument lists are kept once: a
    // scan of 500 rows with constant arguments adds one entry.
    if (std::find(calls.begin(), calls.end(), call) == calls.end()) calls.push_back(call);
  }
  sqlite3_result_int(context, 1);
}

// Statements of the web-services server read and change rows of the applications' tables;
// nothing else runs. The main and temp databases hold no application (the table-valued pragma
// functions live there), so no row of them is read or written.
int authorizer(void*, int action, const char*, const char*, const char* database, const char*) {
  switch (action) {
    case SQLITE_READ:
    case SQLITE_INSERT:
    case SQLITE_UPDATE:
    case SQLITE_DELETE:
      if (database == nullptr || std::strcmp(database, "main") == 0 ||
          std::strcmp(database, "temp") == 0)
        return SQLITE_DENY;
      return SQLITE_OK;
    case SQLITE_SELECT:
    case SQLITE_FUNCTION:
    case SQLITE_RECURSIVE:
      return SQLITE_OK;
    default:
      return SQLITE_DENY;
  }
}

// One database connection of a path: the hub's applications attached to an empty main database.
struct Connection {
  sqlite3* db = nullptr;
  // A copy from the time the path was opened; later changes to the registry file show in paths
  // opened after them.
  HubEntry entry;
  std::shared_ptr<HubState> hub;
  // The attached schema names. They passed isApplicationName, so they hold no quote and can be put
  // between double quotes in SQL.
  std::vector<std::string> applications;
  // The database directory and the files attached, as they were when the connection was opened.
  std::filesystem::path directory;
  // Path, device and inode of the files, in the sorted order of listDatabases, so that two lists
  // can be compared as a whole.
  std::vector<std::pair<std::filesystem::path, std::pair<dev_t, ino_t>>> files;

  ~Connection() {
    // sqlite3_close_v2 accepts a connection that still has statements and frees it once the last
    // one is finalized.
    if (db != nullptr) sqlite3_close_v2(db);
  }

  bool hasApplication(const std::string& name) const {
    for (const std::string& a : applications)
      if (strcasecmp(a.c_str(), name.c_str()) == 0) return true;
    return false;
  }

  // Answers the dialect translation whether a name is a table of this hub. It needs exactly one
  // dot: SMP.SMPDISK is looked up, while SMPDISK and A.B.C give false, and so does a failed query.
  bool tableExists(const std::string& qualified) const {
    size_t dot = qualified.find('.');
    if (dot == std::string::npos || qualified.find('.', dot + 1) != std::string::npos) return false;
    const std::string schema = qualified.substr(0, dot);
    // Has to come before the SQL text is built: a schema name cannot be a bound parameter, and
    // this test lets just the attached names into the text.
    if (!hasApplication(schema)) return false;
    const std::string sql =
        "SELECT 1 FROM \"" + schema + "\".sqlite_master WHERE type = 'table' AND name = ?1 COLLATE NOCASE";
    sqlite3_stmt* stmt = nullptr;
    bool found = false;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK) {
      const std::string table = qualified.substr(dot + 1);
      sqlite3_bind_text(stmt, 1, table.c_str(), static_cast<int>(table.size()), SQLITE_TRANSIENT);
      found = sqlite3_step(stmt) == SQLITE_ROW;
    }
    sqlite3_finalize(stmt);
    return found;
  }
};

// The application databases of a directory, in name order, each with the file it is now (a
// refresh by hubload renames a new file over the old one). False when the directory is missing.
bool listDatabases(const std::string& hubName, const std::filesystem::path& directory,
                   std::vector<std::pair<std::filesystem::path, std::pair<dev_t, ino_t>>>* files) {
  std::error_code ec;
  if (!std::filesystem::is_directory(directory, ec)) return false;
  files->clear();
  for (const auto& item : std::filesystem::directory_iterator(directory, ec)) {
    if (item.path().extension() != ".db" || !item.is_regular_file(ec)) continue;
    // The stem becomes the schema name, so Y6HUB.db is attached as Y6HUB. A file with an unfit
    // name is passed over and does not fail the hub.
    if (!hub::isApplicationName(item.path().stem().string())) {
      LOQ1_TRACE(loq1::kError, "Hub %s: %s is no application database, passed over",
                 hubName.c_str(), item.path().c_str());
      continue;
    }
    struct stat status {};
    // The file may be gone since the directory was read; it is then left out.
    if (::stat(item.path().c_str(), &status) != 0) continue;
    files->push_back({item.path(), {status.st_dev, status.st_ino}});
  }
  // Directory order is not defined. Sorting lets lists of unchanged files compare equal in
  // ConnectionPool::take.
  std::sort(files->begin(), files->end());
  return true;
}

// Connections of closed paths, kept for the next path on the same databases: opening one (a new
// connection, every application attached, their schemas read) cost more than the statements of
// a typical request. A kept connection has no statement and no transaction open, and is taken
// again only while its directory holds the very files it attached.
class ConnectionPool {
 public:
  static constexpr size_t kMaxIdlePerDirectory = 32;

  std::unique_ptr<Connection> take(
      const std::filesystem::path& directory,
      const std::vector<std::pair<std::filesystem::path, std::pair<dev_t, ino_t>>>& files) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = idle_.find(directory.string());
    if (found == idle_.end()) return nullptr;
    auto& list = found->second;
    // Tries the connection returned last first. One whose list differs, through a new inode or an
    // added or removed file, is closed at the end of its turn. When none fits, null makes
    // openConnection build a new one.
    while (!list.empty()) {
      std::unique_ptr<Connection> connection = std::move(list.back());
      list.pop_back();
      if (connection->files == files) return connection;
      // Files replaced since: the connection still reads the old ones; it is closed.
    }
    return nullptr;
  }

  // Runs as the deleter of pooled, when the last path, statement or request lets go of the
  // connection. The unique_ptr takes it over at once, so leaving without moving it into the list
  // closes it.
  void giveBack(Connection* connection) {
    std::unique_ptr<Connection> owned(connection);
    // A null second argument asks for the first open statement, and autocommit 0 means an open
    // transaction. The next path must inherit neither, as it would inherit their locks too.
    if (sqlite3_next_stmt(owned->db, nullptr) != nullptr || sqlite3_get_autocommit(owned->db) == 0)
      return;
    std::lock_guard<std::mutex> lock(mutex_);
    auto& list = idle_[owned->directory.string()];
    if (list.size() < kMaxIdlePerDirectory) list.push_back(std::move(owned));
  }

 private:
  std::mutex mutex_;
  std::map<std::string, std::vector<std::unique_ptr<Connection>>> idle_;
};

ConnectionPool& connectionPool() {
  // Not destroyed at exit, so a connection let go by a static object during shutdown still finds
  // the pool.
  static ConnectionPool* pool = new ConnectionPool;  // kept to the process's end
  return *pool;
}

std::shared_ptr<Connection> pooled(std::unique_ptr<Connection> connection) {
  return std::shared_ptr<Connection>(connection.release(),
                                     [](Connection* c) { connectionPool().giveBack(c); });
}

// The directory is listed even when a kept connection will do, because the list is what shows that
// a refresh replaced a file. *out is set on success alone.
int32_t openConnection(const HubEntry& entry, const std::filesystem::path& directory,
                       std::shared_ptr<Connection>* out) {
  hub::configureSqlite();
  std::vector<std::pair<std::filesystem::path, std::pair<dev_t, ino_t>>> files;
  if (!listDatabases(entry.name, directory, &files)) {
    LOQ1_TRACE(loq1::kError, "Hub %s: database directory %s not found", entry.name.c_str(),
               directory.c_str());
    return SQL1_HUB_UNAVAILABLE;
  }
  if (std::unique_ptr<Connection> kept = connectionPool().take(directory, files)) {
    // The pool is keyed by directory, not by hub. The registry entry may have changed since, or
    // another hub may share the directory, so entry and state are set anew.
    kept->entry = entry;
    kept->hub = hubState(entry.name);
    *out = pooled(std::move(kept));
    return SQL1_OK;
  }
  auto connection = std::make_unique<Connection>();
  connection->entry = entry;
  connection->hub = hubState(entry.name);
  connection->directory = directory;
  // SQLITE_OPEN_FULLMUTEX gives the connection a recursive mutex, which Prepare, CreateRequest and
  // execute hold across several SQLite calls that lock it again themselves. If the open fails, the
  // Connection destructor closes what SQLite handed out.
  if (sqlite3_open_v2(":memory:", &connection->db,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                      nullptr) != SQLITE_OK) {
    LOQ1_TRACE(loq1::kError, "Hub %s: cannot open a connection", entry.name.c_str());
    return SQL1_HUB_UNAVAILABLE;
  }
  sqlite3* db = connection->db;
  // A "..." text is never read as a column name; no extensions; no schema tricks.
  sqlite3_db_config(db, SQLITE_DBCONFIG_DQS_DML, 0, nullptr);
  sqlite3_db_config(db, SQLITE_DBCONFIG_DQS_DDL, 0, nullptr);
  sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 0, nullptr);
  sqlite3_db_config(db, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
  sqlite3_db_config(db, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
  sqlite3_busy_handler(db, busyHandler, nullptr);
  sqlite3_progress_handler(db, kProgressSteps, progressHandler, nullptr);
  for (const auto& [file, identity] : files) {
    const std::string application = file.stem().string();
    // The schema name is part of the text, but the file path is bound, so a quote in a directory
    // name does not break the statement.
    const std::string sql = "ATTACH DATABASE ?1 AS \"" + application + "\"";
    sqlite3_stmt* stmt = nullptr;
    int rc = sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr);
    if (rc == SQLITE_OK) {
      sqlite3_bind_text(stmt, 1, file.c_str(), -1, SQLITE_TRANSIENT);
      rc = sqlite3_step(stmt);
    }
    sqlite3_finalize(stmt);
    // One file that cannot be attached fails the whole open, rather than giving a hub with an
    // application missing. The half-built connection is closed and does not reach the pool.
    if (rc != SQLITE_DONE) {
      LOQ1_TRACE(loq1::kError, "Hub %s: cannot attach %s: %s", entry.name.c_str(), file.c_str(),
                 sqlite3_errmsg(db));
      return SQL1_HUB_UNAVAILABLE;
    }
    connection->applications.push_back(application);
  }
  connection->files = std::move(files);
  // Set after the loop and to the number just attached, so that no further database fits in.
  sqlite3_limit(db, SQLITE_LIMIT_ATTACHED, static_cast<int>(connection->applications.size()));
  sqlite3_create_function(db, hub::kParmaFunction, 3, SQLITE_UTF8, nullptr, parmaFunction, nullptr,
                          nullptr);
  // Has to follow the loop above: the authorizer denies ATTACH.
  sqlite3_set_authorizer(db, authorizer, nullptr);
  *out = pooled(std::move(connection));
  return SQL1_OK;
}

struct PathObject : Object {
  std::shared_ptr<Connection> connection;
};

struct StatementObject : Object {
  std::shared_ptr<Connection> connection;
  // Kept for later requests, which compile its text again and take the table and the markers'
  // columns from it.
  hub::Translation translation;
  std::shared_ptr<SQL1_LogEntry> log;
  std::mutex mutex;
  sqlite3_stmt* stmt = nullptr;  // handed to the first request made from it

  // The body runs before the members are destroyed, so the statement is finalized while the
  // connection is still held, and giveBack does not find it open.
  ~StatementObject() override { sqlite3_finalize(stmt); }
};

// Created means ready to open, also after a close or a failed open. An asynchronous open goes
// through Opening to Open; a synchronous one goes straight to Open.
enum class RequestState { Created, Opening, Open };

struct RequestObject : Object {
  std::shared_ptr<Connection> connection;
  std::shared_ptr<SQL1_LogEntry> log;
  sqlite3_stmt* stmt = nullptr;
  DescriptorSet input;
  DescriptorSet output;
  // The caller's object, not a copy: it has to live until the last callback has returned. Null
  // makes opens synchronous.
  const SQL1_Completion* completion = nullptr;

  std::mutex mutex;  // guards what follows
  std::condition_variable opened;
  RequestState state = RequestState::Created;
  std::vector<Row> rows;
  size_t cursor = 0;
  std::thread worker;

  ~RequestObject() override {
    // The worker uses a plain pointer to this object, so it has to end before the statement and
    // the members go.
    joinOrDetach(worker);
    sqlite3_finalize(stmt);
  }

  // Runs the statement with the bindings and reads every row. Called without `mutex`.
  int32_t execute(const std::vector<Binding>& bindings, std::vector<Row>* result) {
    sqlite3* db = connection->db;
    // Held for the whole run: statements of one connection take turns, and sqlite3_errmsg below
    // still speaks of this one.
    sqlite3_mutex_enter(sqlite3_db_mutex(db));
    // SQLite refuses to bind to a statement that was stepped and not reset, so the reset comes
    // first.
    sqlite3_reset(stmt);
    sqlite3_clear_bindings(stmt);
    for (size_t i = 0; i < bindings.size(); ++i) {
      const Binding& b = bindings[i];
      const int index = static_cast<int>(i) + 1;
      if (b.kind == SQLITE_INTEGER) sqlite3_bind_int64(stmt, index, b.integer);
      else if (b.kind == SQLITE_FLOAT) sqlite3_bind_double(stmt, index, b.real);
      else if (b.kind == SQLITE_TEXT)
        sqlite3_bind_text(stmt, index, b.text.data(), static_cast<int>(b.text.size()), SQLITE_TRANSIENT);
    }
    ParmaSink sink{connection->hub.get(), log.get()};
    tParmaSink = &sink;
    int32_t status = SQL1_OK;
    for (;;) {
      // Tested before each step as well, because a short step can end before the progress handler
      // is called.
      if (gStatementsStopped.load()) {
        status = SQL1_STOPPED;
        break;
      }
      int rc = sqlite3_step(stmt);
      if (rc == SQLITE_DONE) break;
      if (rc == SQLITE_INTERRUPT && gStatementsStopped.load()) {
        LOQ1_TRACE(loq1::kError, "Hub %s: statement stopped", connection->entry.name.c_str());
        status = SQL1_STOPPED;
        break;
      }
      if (rc != SQLITE_ROW) {
        LOQ1_TRACE(loq1::kError, "Hub %s: statement failed: %s", connection->entry.name.c_str(),
                   sqlite3_errmsg(db));
        status = SQL1_SQL_ERROR;
        break;
      }
      // The row just reached would be one too many: SQL1_MAX_ROWS rows pass, and one more fails
      // the run, whose rows are then not passed on.
      if (result->size() >= static_cast<size_t>(SQL1_MAX_ROWS)) {
        LOQ1_TRACE(loq1::kError, "Hub %s: result beyond %d rows", connection->entry.name.c_str(),
                   SQL1_MAX_ROWS);
        status = SQL1_TOO_MANY_ROWS;
        break;
      }
      Row row(static_cast<size_t>(sqlite3_column_count(stmt)));
      for (size_t c = 0; c < row.size(); ++c) {
        const int ci = static_cast<int>(c);
        Value& v = row[c];
        v.kind = sqlite3_column_type(stmt, ci);
        if (v.kind == SQLITE_INTEGER) v.integer = sqlite3_column_int64(stmt, ci);
        else if (v.kind == SQLITE_FLOAT) v.real = sqlite3_column_double(stmt, ci);
        else if (v.kind != SQLITE_NULL) {
          // The text is asked for before its byte count, since the conversion to text can change
          // the length. Blobs are read this way too and become text.
          const unsigned char* text = sqlite3_column_text(stmt, ci);
          v.kind = SQLITE_TEXT;
          v.text.assign(text ? reinterpret_cast<const char*>(text) : "",
                        static_cast<size_t>(sqlite3_column_bytes(stmt, ci)));
        }
      }
      result->push_back(std::move(row));
    }
    // sink is a local object, so the pointer must not outlast this call.
    tParmaSink = nullptr;
    // Ends the statement and frees its locks, also after an early break, before another thread
    // gets the connection.
    sqlite3_reset(stmt);
    sqlite3_mutex_leave(sqlite3_db_mutex(db));
    return status;
  }

  // Records the outcome of a run; `mutex` is held.
  void finishOpen(int32_t status, std::vector<Row>* result) {
    if (status == SQL1_OK) {
      rows = std::move(*result);
      cursor = 0;
      state = RequestState::Open;
    } else {
      state = RequestState::Created;
    }
    opened.notify_all();
  }

  // Waits until no asynchronous open runs; `lock` holds `mutex`.
  void waitOpened(std::unique_lock<std::mutex>& lock) {
    opened.wait(lock, [&] { return state != RequestState::Opening; });
  }
};

// Keeps its request alive, so SQL1_DropRequest also has to clear the record of the input handle,
// or the request would not be destroyed.
struct InputObject : Object {
  std::shared_ptr<RequestObject> request;
};

// ---- handle records ----
}  // namespace

struct SQL1_Record {
  // Must equal the value in the handle; 0 marks a free record.
  uint32_t generation = 0;
  Kind kind = Kind::Path;
  std::shared_ptr<Object> object;
};

namespace {

// Guards the containers and the counter below and the fields of the records.
std::mutex gPoolMutex;
// A deque does not move its elements when it grows at the end, so the record pointers in handles
// stay valid.
std::deque<SQL1_Record> gRecords;
// Lets a pointer from a caller be tested before it is followed.
std::unordered_set<const SQL1_Record*> gKnownRecords;
std::vector<SQL1_Record*> gFreeRecords;
uint32_t gNextGeneration = 1;

// Reuses a free record under a new generation. If handle {5, r} was closed and r is issued again
// as {9, r}, the old handle stays stale because 5 no longer matches.
SQL1_Handle issue(Kind kind, std::shared_ptr<Object> object) {
  std::lock_guard<std::mutex> lock(gPoolMutex);
  SQL1_Record* record;
  if (!gFreeRecords.empty()) {
    record = gFreeRecords.back();
    gFreeRecords.pop_back();
  } else {
    record = &gRecords.emplace_back();
    gKnownRecords.insert(record);
  }
  // After 4294967295 the counter wraps to 0, which would mark a live record as free, so it moves
  // on to 1.
  if (gNextGeneration == 0) gNextGeneration = 1;
  record->generation = gNextGeneration++;
  record->kind = kind;
  record->object = std::move(object);
  return {record->generation, record};
}

// The object of a live handle of that kind; null with *status 2 (stale) or 6 (another kind).
template <typename T>
std::shared_ptr<T> resolve(SQL1_Handle handle, Kind kind, int32_t* status) {
  std::lock_guard<std::mutex> lock(gPoolMutex);
  // The set is asked before the record is read, so a pointer that is no record gives a status
  // instead of a bad read.
  if (handle.value == 0 || gKnownRecords.count(handle.record) == 0 ||
      handle.record->generation != handle.value) {
    *status = SQL1_STALE_HANDLE;
    return nullptr;
  }
  if (handle.record->kind != kind) {
    *status = SQL1_REFUSED;
    return nullptr;
  }
  *status = SQL1_OK;
  return std::static_pointer_cast<T>(handle.record->object);
}

// Makes the handle stale and hands back its object (destroyed by the caller, outside the lock).
std::shared_ptr<Object> release(SQL1_Handle handle) {
  std::lock_guard<std::mutex> lock(gPoolMutex);
  if (handle.value == 0 || gKnownRecords.count(handle.record) == 0 ||
      handle.record->generation != handle.value)
    return nullptr;
  // The object is moved out and not destroyed here: a request's destructor may join its worker,
  // whose callback may be waiting for gPoolMutex.
  handle.record->generation = 0;
  gFreeRecords.push_back(handle.record);
  return std::move(handle.record->object);
}

// The object of a live handle on a hub that is not answering with an injected status; null with
// the status to answer.
template <typename T>
std::shared_ptr<T> reach(SQL1_Handle handle, Kind kind, int32_t* status) {
  // The handle is tested first, so a stale one does not use up an injected fault. Close and drop
  // calls pass through here too: after an injected status their handle is still live and the call
  // can be repeated.
  auto object = resolve<T>(handle, kind, status);
  if (object && (*status = injected(*object->connection->hub)) != SQL1_OK) return nullptr;
  return object;
}

std::string fixedField(const char* field, size_t size) {
  // strnlen also stops at the end of a field that is full and has no zero byte. "ADMIN   " gives
  // ADMIN, and a blank field gives the empty string.
  std::string s(field, strnlen(field, size));
  size_t end = s.find_last_not_of(' ');
  return end == std::string::npos ? std::string() : s.substr(0, end + 1);
}

}  // namespace

// ---- location broker ----
struct SQL1_LbLookupResult {
  std::string node;
  std::string socket;
};

// Reads the registry at each call, so a change made by hubload shows at once. The two texts point
// into *lookup and stay valid until SQL1_DestroyLbLookup. A hub without a socket counts as not
// found.
int32_t SQL1_LbLookup(uint32_t, const char* hubName, const void*, const void*, const void*,
                      const void*, const char** nodeName, const char** socketAddress,
                      int32_t* count, SQL1_LbLookupResult** lookup) {
  if (count == nullptr || lookup == nullptr || hubName == nullptr || nodeName == nullptr ||
      socketAddress == nullptr)
    return SQL1_REFUSED;
  // count is input and output, so the wanted number is saved before it is cleared. A failure after
  // this point leaves the caller with no hubs and nothing to destroy.
  const int32_t wanted = *count;
  *count = 0;
  *lookup = nullptr;
  if (wanted < 1) return SQL1_REFUSED;
  // Asked before the registry is read, so a fault also works for a name that the registry does not
  // hold.
  if (int32_t status = injected(*hubState(hubName))) return status;
  std::string error;
  auto registry = hub::loadRegistry(registryFile(), &error);
  if (!registry) {
    LOQ1_TRACE(loq1::kError, "Hub registry: %s", error.c_str());
    return SQL1_NOT_FOUND;
  }
  const HubEntry* entry = registry->find(hubName);
  if (entry == nullptr || entry->socket.empty()) return SQL1_NOT_FOUND;
  auto result = std::make_unique<SQL1_LbLookupResult>();
  result->node = entry->node.empty() ? entry->name : entry->node;
  result->socket = entry->socket;
  *nodeName = result->node.c_str();
  *socketAddress = result->socket.c_str();
  *count = 1;
  *lookup = result.release();
  return SQL1_OK;
}

int32_t SQL1_DestroyLbLookup(SQL1_LbLookupResult* lookup, int32_t) {
  delete lookup;
  return SQL1_OK;
}

// ---- paths ----
const SQL1_ClientInfo* sql1cpli() {
  static const SQL1_ClientInfo info = [] {
    SQL1_ClientInfo i;
    // The fields are text padded with blanks, so those not set below, such as the user and
    // password, read as empty through fixedField.
    std::memset(&i, ' ', sizeof i);
    std::memcpy(i.clientAddress, "127.0.0.1", 9);
    return i;
  }();
  return &info;
}

// Parses the text, finds the registry entry, answers an injected status, checks the logon and
// opens the connection. The handle is issued last, so a failure leaves *path empty.
int32_t sql1cpth(const char* serverPath, const SQL1_ClientInfo* client, SQL1_Handle* path) {
  if (serverPath == nullptr || client == nullptr || path == nullptr) return SQL1_REFUSED;
  *path = SQL1_Handle{};
  std::string text = serverPath;
  // Text of blanks alone finds npos, which erases all of it, and is refused below.
  text.erase(0, text.find_first_not_of(' '));
  std::string socket;
  bool local = false;
  static const std::string kNcs = "NCS:{SOCKET=";
  static const std::string kQvds = "QV/DS:{";
  if (text.compare(0, kNcs.size(), kNcs) == 0) {
    // In "NCS:{SOCKET=s} QV/DS:{SERVER=SRVR01 USER=ZAF}" the prefix is 12 long and the brace is
    // found at 13, so the socket is "s". The rest must start with QV/DS:{ and end with a brace;
    // what stands between is not looked at.
    size_t close = text.find('}', kNcs.size());
    if (close == std::string::npos) return SQL1_REFUSED;
    socket = text.substr(kNcs.size(), close - kNcs.size());
    std::string rest = text.substr(close + 1);
    rest.erase(0, rest.find_first_not_of(' '));
    if (socket.empty() || rest.compare(0, kQvds.size(), kQvds) != 0 || rest.back() != '}')
      return SQL1_REFUSED;
  } else if (text.compare(0, kQvds.size(), kQvds) == 0 && text.back() == '}') {
    local = true;
  } else {
    return SQL1_REFUSED;
  }
  // Read once and used again for databaseDirectory, so the entry and its relative directory belong
  // to the same file even if the override changes meanwhile.
  const std::filesystem::path file = registryFile();
  std::string error;
  auto registry = hub::loadRegistry(file, &error);
  if (!registry) {
    LOQ1_TRACE(loq1::kError, "Hub registry: %s", error.c_str());
    return SQL1_NO_HUB_AT_PATH;
  }
  const HubEntry* entry = local ? registry->local() : registry->findBySocket(socket);
  if (entry == nullptr) {
    LOQ1_TRACE(loq1::kError, "No hub answers at %s", serverPath);
    return SQL1_NO_HUB_AT_PATH;
  }
  if (int32_t status = injected(*hubState(entry->name))) return status;
  const std::string user = fixedField(client->userId, sizeof client->userId);
  if (!user.empty() && entry->attributes.at(112) == 1) {
    const std::string password = fixedField(client->password, sizeof client->password);
    bool accepted = false;
    for (const hub::HubUser& u : entry->users)
      if (u.name == user) accepted = hub::checkPassword(password, u.passwordHash);
    if (!accepted) {
      LOQ1_TRACE(loq1::kError, "Hub %s: logon of user %s refused", entry->name.c_str(),
                 user.c_str());
      return SQL1_LOGON_REFUSED;
    }
  }
  auto object = std::make_shared<PathObject>();
  if (int32_t status =
          openConnection(*entry, hub::databaseDirectory(file, *entry), &object->connection))
    return status;
  *path = issue(Kind::Path, object);
  return SQL1_OK;
}

// Statements and requests of the path hold the connection themselves and go on working; it returns
// to the pool when the last of them is gone.
int32_t SQL1_ClosePath(SQL1_Handle path) {
  int32_t status;
  auto object = reach<PathObject>(path, Kind::Path, &status);
  if (!object) return status;
  release(path);
  return SQL1_OK;
}

int32_t SQL1_GetAttributes(SQL1_Handle path, SQL1_Attribute* list, int32_t count) {
  int32_t status;
  auto object = reach<PathObject>(path, Kind::Path, &status);
  if (!object) return status;
  if (list == nullptr || count < 0) return SQL1_REFUSED;
  const auto& attributes = object->connection->entry.attributes;
  for (int32_t i = 0; i < count; ++i)
    if (attributes.count(list[i].id) == 0) return SQL1_REFUSED;
  // Filled in after the loop above has tested all ids, so a refused call leaves the caller's list
  // unchanged.
  for (int32_t i = 0; i < count; ++i) list[i].value = attributes.at(list[i].id);
  return SQL1_OK;
}

int32_t SQL1_SetAttributes(SQL1_Handle path, const SQL1_Attribute* list, int32_t count) {
  int32_t status;
  auto object = reach<PathObject>(path, Kind::Path, &status);
  if (!object) return status;
  if (list == nullptr || count < 0) return SQL1_REFUSED;
  for (int32_t i = 0; i < count; ++i) {
    // The accepted pairs are not stored, so SQL1_GetAttributes does not report them, and a list
    // refused halfway has changed nothing.
    const bool accepted = (list[i].id == 9 && list[i].value == 1208) ||
                          (list[i].id == 10 && list[i].value == 0x3480001);
    if (!accepted) {
      LOQ1_TRACE(loq1::kError, "Hub %s: attribute %d = %d refused",
                 object->connection->entry.name.c_str(), list[i].id, list[i].value);
      return SQL1_REFUSED;
    }
  }
  return SQL1_OK;
}

// ---- statements ----
int32_t SQL1_Prepare(SQL1_Handle path, const char* text, SQL1_Handle* statement) {
  int32_t status;
  auto object = reach<PathObject>(path, Kind::Path, &status);
  if (!object) return status;
  Connection& connection = *object->connection;
  if (text == nullptr || statement == nullptr) return SQL1_REFUSED;
  *statement = SQL1_Handle{};
  auto result = std::make_shared<StatementObject>();
  result->connection = object->connection;
  sqlite3* db = connection.db;
  // Held over translation and compilation: tableExists runs queries on the same connection, and
  // sqlite3_errmsg has to speak of this compilation.
  sqlite3_mutex_enter(sqlite3_db_mutex(db));
  result->translation = hub::translateDialect(
      text, [&](const std::string& name) { return connection.tableExists(name); });
  auto log = std::make_shared<SQL1_LogEntry>();
  log->text = text;
  log->atTargets = result->translation.atTargets;
  if (!result->translation.ok) {
    LOQ1_TRACE(loq1::kError, "Hub %s: statement refused (%s): %s", connection.entry.name.c_str(),
               result->translation.error.c_str(), text);
    status = SQL1_SQL_ERROR;
  } else {
    log->translated = result->translation.text;
    const char* tail = nullptr;
    int rc = sqlite3_prepare_v2(db, result->translation.text.c_str(), -1, &result->stmt, &tail);
    // Text with nothing to run, such as a lone comment, compiles without an error to a null
    // statement and is refused as well.
    if (rc != SQLITE_OK || result->stmt == nullptr) {
      LOQ1_TRACE(loq1::kError, "Hub %s: statement refused: %s: %s", connection.entry.name.c_str(),
                 sqlite3_errmsg(db), result->translation.text.c_str());
      status = SQL1_SQL_ERROR;
    } else if (tail != nullptr && std::strspn(tail, " \t\r\n") != std::strlen(tail)) {
      // SQLite compiles the first statement and leaves tail at the rest. "SELECT 1; SELECT 2" is
      // therefore refused as a whole, and its compiled part is finalized with result.
      status = SQL1_SQL_ERROR;
    }
  }
  sqlite3_mutex_leave(sqlite3_db_mutex(db));
  // Refused statements are logged too. The entry is completed before it joins the hub's log, where
  // other threads can read it.
  log->status = status;
  result->log = log;
  {
    std::lock_guard<std::mutex> lock(connection.hub->mutex);
    connection.hub->log.push_back(log);
  }
  if (status != SQL1_OK) return status;
  *statement = issue(Kind::Statement, result);
  return SQL1_OK;
}

int32_t SQL1_CloseStatement(SQL1_Handle statement) {
  int32_t status;
  auto object = reach<StatementObject>(statement, Kind::Statement, &status);
  if (!object) return status;
  release(statement);
  return SQL1_OK;
}

// ---- requests ----
int32_t SQL1_CreateRequest(SQL1_Handle statement, int32_t, SQL1_Completion* completion,
                           SQL1_Handle* input, SQL1_Handle* request) {
  int32_t status;
  auto object = reach<StatementObject>(statement, Kind::Statement, &status);
  if (!object) return status;
  Connection& connection = *object->connection;
  if (request == nullptr || input == nullptr) return SQL1_REFUSED;
  // Tested here because the worker calls the callback without a further test.
  if (completion != nullptr &&
      (completion->kind != SQL1_COMPLETION_CALLBACK || completion->callback == nullptr))
    return SQL1_REFUSED;
  *request = SQL1_Handle{};
  *input = SQL1_Handle{};
  auto result = std::make_shared<RequestObject>();
  result->connection = object->connection;
  result->log = object->log;
  result->completion = completion;
  sqlite3* db = connection.db;
  sqlite3_mutex_enter(sqlite3_db_mutex(db));
  {
    std::lock_guard<std::mutex> lock(object->mutex);
    // The first request takes over the statement compiled by SQL1_Prepare; later ones compile the
    // text again. Each request thus has its own bindings and position.
    if (object->stmt != nullptr) {
      result->stmt = object->stmt;
      object->stmt = nullptr;
    } else if (sqlite3_prepare_v2(db, object->translation.text.c_str(), -1, &result->stmt,
                                  nullptr) != SQLITE_OK) {
      status = SQL1_SQL_ERROR;
    }
  }
  if (status == SQL1_OK) {
    const hub::Translation& t = object->translation;
    std::string schema, table = t.table;
    // SMP.SMPDISK splits into schema SMP and table SMPDISK. Without a dot the schema is passed as
    // null, and SQLite searches the databases itself.
    if (size_t dot = table.find('.'); dot != std::string::npos) {
      schema = table.substr(0, dot);
      table = table.substr(dot + 1);
    }
    const int parameters = sqlite3_bind_parameter_count(result->stmt);
    for (int i = 0; i < parameters; ++i) {
      // markerColumns gives, by position, the table column a marker belongs to. A marker without
      // one is named by its number, "?1" for the first, and typed VARCHAR(256).
      const std::string column = static_cast<size_t>(i) < t.markerColumns.size()
                                     ? t.markerColumns[static_cast<size_t>(i)]
                                     : std::string();
      const char* declared = nullptr;
      if (!column.empty() && !table.empty() &&
          sqlite3_table_column_metadata(db, schema.empty() ? nullptr : schema.c_str(),
                                        table.c_str(), column.c_str(), &declared, nullptr,
                                        nullptr, nullptr, nullptr) != SQLITE_OK)
        declared = nullptr;
      result->input.add(column.empty() ? "?" + std::to_string(i + 1) : column,
                        parseDeclaredType(declared));
    }
    const int columns = sqlite3_column_count(result->stmt);
    for (int i = 0; i < columns; ++i) {
      const char* name = sqlite3_column_name(result->stmt, i);
      result->output.add(name ? name : "", parseDeclaredType(sqlite3_column_decltype(result->stmt, i)));
    }
    result->input.finish();
    result->output.finish();
  }
  sqlite3_mutex_leave(sqlite3_db_mutex(db));
  if (status != SQL1_OK) return status;
  auto parameters = std::make_shared<InputObject>();
  parameters->request = result;
  *request = issue(Kind::Request, result);
  *input = issue(Kind::Input, parameters);
  return SQL1_OK;
}

int32_t SQL1_Describe(SQL1_Handle request, SQL1_Descriptors** input, SQL1_Descriptors** output) {
  int32_t status;
  auto object = reach<RequestObject>(request, Kind::Request, &status);
  if (!object) return status;
  // The descriptors stay the request's own: the caller fills the input in place before SQL1_Open
  // and reads the output after a fetch. The pointers end with the request.
  if (input) *input = &object->input.descriptors;
  if (output) *output = &object->output.descriptors;
  return SQL1_OK;
}

int32_t SQL1_Open(SQL1_Handle request, SQL1_Descriptors* input) {
  int32_t status;
  auto object = reach<RequestObject>(request, Kind::Request, &status);
  if (!object) return status;
  // The bindings are taken from the request's own input, so other descriptors are refused instead
  // of being silently ignored; null stands for that same input.
  if (input != nullptr && input != &object->input.descriptors) return SQL1_REFUSED;
  std::unique_lock<std::mutex> lock(object->mutex);
  object->waitOpened(lock);
  if (object->state != RequestState::Created) return SQL1_SEQUENCE;
  std::vector<Binding> bindings;
  for (const SQL1_Column& column : object->input.columns) bindings.push_back(bindingOf(column));
  if (object->completion == nullptr) {
    lock.unlock();
    std::vector<Row> rows;
    status = object->execute(bindings, &rows);
    lock.lock();
    object->finishOpen(status, &rows);
    return status;
  }
  // Asynchronous: the statement runs on a worker thread, which then calls the callback. The
  // thread of an earlier open has passed its last step but may still be in its callback (which
  // may be this very call): it is joined outside the lock.
  std::thread previous = std::move(object->worker);
  // Set while the lock is held and before the thread starts, so a fetch right after this call
  // waits for the rows instead of answering SQL1_SEQUENCE.
  object->state = RequestState::Opening;
  const SQL1_Completion* completion = object->completion;
  // A shared pointer in the worker would keep the request alive from its own thread; the
  // destructor's join makes a plain one enough. completion is copied beside it, so nothing of the
  // request is read after the callback, which may drop it.
  RequestObject* raw = object.get();
  // The move above left worker empty; assigning to a joinable std::thread would end the process.
  object->worker = std::thread([raw, completion, bindings = std::move(bindings)] {
    std::vector<Row> rows;
    int32_t result = raw->execute(bindings, &rows);
    {
      // The outcome is recorded before the callback, which can then fetch at once. The guard ends
      // first, as those calls take the same mutex.
      std::lock_guard<std::mutex> guard(raw->mutex);
      raw->finishOpen(result, &rows);
    }
    waitWhileHeld();
    completion->callback(result, completion->context);
  });
  lock.unlock();
  joinOrDetach(previous);
  return SQL1_OK;
}

// Waits for an asynchronous open, then writes the next row over the one before in the output
// buffers. Past the last row it answers SQL1_END_OF_ROWS until the request is closed.
int32_t SQL1_Fetch(SQL1_Handle request, SQL1_Descriptors* output) {
  int32_t status;
  auto object = reach<RequestObject>(request, Kind::Request, &status);
  if (!object) return status;
  if (output != nullptr && output != &object->output.descriptors) return SQL1_REFUSED;
  std::unique_lock<std::mutex> lock(object->mutex);
  object->waitOpened(lock);
  if (object->state != RequestState::Open) return SQL1_SEQUENCE;
  if (object->cursor >= object->rows.size()) return SQL1_END_OF_ROWS;
  const Row& row = object->rows[object->cursor++];
  for (size_t c = 0; c < row.size() && c < object->output.columns.size(); ++c)
    fillColumn(object->output.columns[c], row[c]);
  return SQL1_OK;
}

int32_t SQL1_CloseRequest(SQL1_Handle request) {
  int32_t status;
  auto object = reach<RequestObject>(request, Kind::Request, &status);
  if (!object) return status;
  std::unique_lock<std::mutex> lock(object->mutex);
  // A close during an asynchronous open waits for its outcome. The worker may still be in its
  // callback afterwards; the next open or the drop joins it.
  object->waitOpened(lock);
  if (object->state != RequestState::Open) return SQL1_SEQUENCE;
  object->rows.clear();
  object->cursor = 0;
  object->state = RequestState::Created;
  return SQL1_OK;
}

// Needs no particular state. The handles go stale first, so that no new call reaches the request,
// and then the worker is waited for.
int32_t SQL1_DropRequest(SQL1_Handle request) {
  int32_t status;
  auto object = reach<RequestObject>(request, Kind::Request, &status);
  if (!object) return status;
  release(request);
  // The input handle of the request goes stale with it.
  {
    std::lock_guard<std::mutex> lock(gPoolMutex);
    // A request does not know its input handle, so the records are searched. Clearing the record
    // under the lock does not destroy the request, since object still holds it.
    for (SQL1_Record& record : gRecords) {
      if (record.generation != 0 && record.kind == Kind::Input &&
          std::static_pointer_cast<InputObject>(record.object)->request == object) {
        record.generation = 0;
        gFreeRecords.push_back(&record);
        record.object.reset();
      }
    }
  }
  // Moved out under the lock but joined outside it, because the worker needs object->mutex to
  // record its outcome. While completions are held, the join waits until they are released.
  std::thread worker;
  {
    std::lock_guard<std::mutex> lock(object->mutex);
    worker = std::move(object->worker);
  }
  joinOrDetach(worker);
  return SQL1_OK;
}

// ---- controls ----
void SQL1_StopStatements(bool stopped) { gStatementsStopped.store(stopped); }

void SQL1_InjectFault(const char* hubName, int32_t count, int32_t status) {
  auto hub = hubState(hubName ? hubName : "");
  std::lock_guard<std::mutex> lock(hub->mutex);
  // A count of 0 or less switches the injection off.
  hub->faultCount = count > 0 ? count : 0;
  hub->faultStatus = status;
}

void SQL1_HoldCompletions(bool hold) {
  {
    std::lock_guard<std::mutex> lock(gHoldMutex);
    gHold = hold;
  }
  gHoldReleased.notify_all();
}

std::vector<SQL1_LogEntry> SQL1_StatementLog(const char* hubName) {
  auto hub = hubState(hubName ? hubName : "");
  std::lock_guard<std::mutex> lock(hub->mutex);
  std::vector<SQL1_LogEntry> entries;
  // Copied under the lock, so the caller's list does not change when a later run records more
  // PARMA calls.
  for (const auto& e : hub->log) entries.push_back(*e);
  return entries;
}

void SQL1_ClearStatementLog(const char* hubName) {
  auto hub = hubState(hubName ? hubName : "");
  std::lock_guard<std::mutex> lock(hub->mutex);
  // Living statements keep their entries and go on writing to them, but these no longer show in
  // the log.
  hub->log.clear();
}

// An empty path returns to the environment setting. Paths already open keep their connection.
void SQL1_SetRegistryPath(const std::string& path) {
  std::lock_guard<std::mutex> lock(gSettingsMutex);
  gRegistryOverride = path;
}

std::string SQL1_RegistryPath() { return registryFile().string(); }
