// The data-server client and location-broker lookup that the web-services server calls to run SQL
// on a monitoring hub. Here a hub is an embedded SQLite database: one database file per
// application in the hub's database directory, each attached as a schema of that name, so that
// "APPL.TABLE" names a table. Which hubs exist, where their databases are, their probe attribute
// values and their users come from the hub registry file (hub_registry.h).
//
// Calls answer a 32-bit status: 0 success, the SQL1_ values below, or a status injected for tests.
// Every call is thread-safe. A handle names a path, a prepared statement, a request or a request's
// input parameters; once the object is closed or dropped, the handle is stale and every call on
// it answers 2 (SQL1_STALE_HANDLE) without touching the hub.
//
// Typical order (one thread per request):
//   SQL1_LbLookup -> sql1cpth -> SQL1_Prepare -> SQL1_CreateRequest -> SQL1_Describe
//   -> SQL1_Open -> SQL1_Fetch ... 514 -> SQL1_CloseRequest -> SQL1_DropRequest
//   -> SQL1_CloseStatement -> SQL1_ClosePath
// A path (and so the hub's global path) may be used by several threads at once; a request by one
// thread at a time.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// ---- statuses ----
constexpr int32_t SQL1_OK = 0;
constexpr int32_t SQL1_STALE_HANDLE = 2;     // handle of a closed or dropped object, or of none
constexpr int32_t SQL1_NOT_FOUND = 5;        // SQL1_LbLookup: no such hub in the registry
constexpr int32_t SQL1_REFUSED = 6;          // bad argument, wrong kind of handle, refused attribute
constexpr int32_t SQL1_NO_HUB_AT_PATH = 151; // sql1cpth: no hub answers at that path (communication)
constexpr int32_t SQL1_HUB_UNAVAILABLE = 152;// the hub's database cannot be opened (communication)
constexpr int32_t SQL1_END_OF_ROWS = 514;    // SQL1_Fetch after the last row
constexpr int32_t SQL1_LOGON_REFUSED = 1006; // unknown user or wrong password on a validating hub
constexpr int32_t SQL1_SQL_ERROR = 1101;     // statement not translatable, or refused by the hub
constexpr int32_t SQL1_SEQUENCE = 1102;      // operation out of order (fetch before open, ...)
constexpr int32_t SQL1_TOO_MANY_ROWS = 1103; // a result beyond SQL1_MAX_ROWS rows
constexpr int32_t SQL1_STOPPED = 1104;       // statements are stopped (SQL1_StopStatements)

// A result holds at most this many rows (they are read in full when the request opens).
constexpr int32_t SQL1_MAX_ROWS = 100000;

// ---- location-broker lookup ----
struct SQL1_LbLookupResult;  // opaque; freed by SQL1_DestroyLbLookup

// Looks a hub up by name (flags 0x40000000; the four arguments after the name are not used and
// may be 0). On entry *count is the number of entries wanted (1). Answers 0 with *count >= 1 and
// *nodeName and *socketAddress pointing into *lookup, or SQL1_NOT_FOUND with *count 0 and
// *lookup null. The texts stay valid until SQL1_DestroyLbLookup.
int32_t SQL1_LbLookup(uint32_t flags, const char* hubName, const void* type, const void* object,
                      const void* interfaceId, const void* reserved, const char** nodeName,
                      const char** socketAddress, int32_t* count, SQL1_LbLookupResult** lookup);
// Frees a lookup result (null is accepted); `count` is the count the lookup gave.
int32_t SQL1_DestroyLbLookup(SQL1_LbLookupResult* lookup, int32_t count);

// ---- client information and paths ----
// Login record: three fixed fields of 16 characters, blank- or zero-padded, not necessarily
// terminated.
struct SQL1_ClientInfo {
  char userId[16];
  char password[16];
  char clientAddress[16];
};
static_assert(sizeof(SQL1_ClientInfo) == 48);

// The client's default client information: no user (all blanks), the client address "127.0.0.1".
const SQL1_ClientInfo* sql1cpli();

struct SQL1_Record;  // opaque: the object's slot, which carries the generation and the kind
struct SQL1_Handle {
  uint32_t value = 0;            // the generation the handle was issued with; 0 = no object
  SQL1_Record* record = nullptr;
};

// Creates a path to the hub that the server path text names:
//   "NCS:{SOCKET=<socket>} QV/DS:{SERVER=SRVR01 USER=ZAF ...}" the hub whose socket text is <socket>
//   "QV/DS:{SERVER=SRVR01 USER=ZAF}"                            the registry's local hub
// When the client information carries a user and the hub validates (its attribute 112 is 1), the
// user and password are checked against the hub's users (SQL1_LOGON_REFUSED when they fail).
// Answers 0 and *path, SQL1_REFUSED for a text that is not a server path, SQL1_NO_HUB_AT_PATH,
// SQL1_HUB_UNAVAILABLE.
int32_t sql1cpth(const char* serverPath, const SQL1_ClientInfo* client, SQL1_Handle* path);
// Closes the path. Statements and requests made on it keep working until they are dropped.
int32_t SQL1_ClosePath(SQL1_Handle path);

// Attribute pairs of a path. Reading fills each value from the hub's probe attributes (ids 11, 12,
// 100, 103, 108, 110, 111, 112); another id answers SQL1_REFUSED. Setting accepts only 9 = 1208
// and 10 = 0x3480001; any other pair answers SQL1_REFUSED and nothing is set.
struct SQL1_Attribute {
  int32_t id;
  int32_t value;
};
int32_t SQL1_GetAttributes(SQL1_Handle path, SQL1_Attribute* list, int32_t count);
int32_t SQL1_SetAttributes(SQL1_Handle path, const SQL1_Attribute* list, int32_t count);

// ---- statements and requests ----
// Prepares a statement of the hub's dialect: "APPL.TABLE" names; "..." and N"..." literals
// (a doubled quote inside stands for one); 'x' literals; "AT (...)" after a table (removed, its
// targets recorded in the statement log); "HISTORY()" after a table (reads <table>_HIST when the
// hub has it); SYSTEM.PARMA(name, value, length) (recorded, always true); "?" parameter markers.
// Only SELECT, INSERT, UPDATE and DELETE; one statement (a final ";" is allowed). A text that
// cannot be translated answers SQL1_SQL_ERROR and never runs.
int32_t SQL1_Prepare(SQL1_Handle path, const char* text, SQL1_Handle* statement);
int32_t SQL1_CloseStatement(SQL1_Handle statement);

// Completion record of an asynchronous request: kind SQL1_COMPLETION_CALLBACK (2), the callback
// and its context. The record must live until the callback has been called or the request is
// dropped.
constexpr int32_t SQL1_COMPLETION_CALLBACK = 2;
using SQL1_CompletionCallback = void (*)(int32_t status, void* context);
struct SQL1_Completion {
  int32_t kind = 0;
  SQL1_CompletionCallback callback = nullptr;
  void* context = nullptr;
};

// Creates a request from a prepared statement. `a` is not used (0). With a completion record of
// kind 2, SQL1_Open returns at once and the callback gets (status of the open, context) from a
// worker thread of the hub when the statement has run. *input receives the handle of the
// request's input parameters.
int32_t SQL1_CreateRequest(SQL1_Handle statement, int32_t a, SQL1_Completion* completion,
                           SQL1_Handle* input, SQL1_Handle* request);

// Descriptors: a column count and per column the type code, the data length, the maximum length,
// the data of the current row (input: the value to bind), the name length and the name.
// Type codes and data:
//   452 CHAR(n)      n bytes, blank-padded          448 VARCHAR(n)   up to n bytes
//   1022 NCHAR(n)    n bytes of UTF-8, blank-padded 1018 NVARCHAR(n) up to n bytes of UTF-8
//   496 INTEGER      4 bytes, machine order         500 SMALLINT     2 bytes, machine order
//   480 REAL         8-byte double
// A column whose declared type is none of these (an expression, a count) is VARCHAR(256). A NULL
// reads as length 0 (blanks for CHAR and NCHAR, 0 for numbers). A parameter compared with a column
// ("COL = ?", "SET COL = ?", an INSERT value) takes that column's type, otherwise VARCHAR(256).
// CHAR and NCHAR parameters are bound without their trailing blanks.
struct SQL1_Column {
  int16_t type;
  uint16_t length;
  uint16_t maxLength;
  unsigned char* data;  // maxLength bytes, owned by the request
  uint16_t nameLength;
  const char* name;     // owned by the request
};
struct SQL1_Descriptors {
  int16_t count;
  SQL1_Column* columns;
};
// The request's parameter and result descriptors; they stay valid until the request is dropped.
int32_t SQL1_Describe(SQL1_Handle request, SQL1_Descriptors** input, SQL1_Descriptors** output);

// Runs the statement with the values of `input` (the request's own input descriptors, or null when
// it has no parameters) and reads its result. Answers SQL1_SEQUENCE when already open.
int32_t SQL1_Open(SQL1_Handle request, SQL1_Descriptors* input);
// Puts the next row into `output` (the request's own output descriptors): 0, or 514 after the
// last row; SQL1_SEQUENCE when not open. Waits for an asynchronous open still running.
int32_t SQL1_Fetch(SQL1_Handle request, SQL1_Descriptors* output);
// Ends the open result (SQL1_SEQUENCE when not open); the request can be opened again.
int32_t SQL1_CloseRequest(SQL1_Handle request);
// Ends the request; waits for an asynchronous open still running (its callback still comes).
int32_t SQL1_DropRequest(SQL1_Handle request);

// ---- stop ----
// While stopped, every statement running on any hub of the process is interrupted within
// moments (its open answers SQL1_STOPPED, and a close or drop waiting for it returns), a wait
// for a locked database ends, and every later open answers SQL1_STOPPED at once. A process that
// stops its server calls it with true before it waits for its requests to end, and with false
// when it starts serving again.
void SQL1_StopStatements(bool stopped);

// ---- controls for tests ----
// The next `count` calls that reach the hub named `hubName` (lookup, path, attributes, prepare,
// create, describe, open, fetch, close, drop) answer `status` and do nothing else. A stale handle
// still answers 2 first. count 0 clears the injection.
void SQL1_InjectFault(const char* hubName, int32_t count, int32_t status);
// While held, an asynchronous open runs its statement but its callback waits until the hold is
// released (a hub that is slow to answer). Process-wide; release before dropping such a request.
void SQL1_HoldCompletions(bool hold);

// One entry per statement prepared on the hub, in order.
struct SQL1_LogEntry {
  std::string text;                               // as the caller gave it
  std::string translated;                         // what the database ran; empty when refused
  std::vector<std::string> atTargets;             // the AT (...) targets, in order
  std::vector<std::vector<std::string>> parma;    // each distinct SYSTEM.PARMA(name, value, length)
  int32_t status = 0;                             // status of the prepare
};
std::vector<SQL1_LogEntry> SQL1_StatementLog(const char* hubName);
void SQL1_ClearStatementLog(const char* hubName);

// The hub registry file: the setting ZIV_HUB_REGISTRY, read once per process (default
// "hubs.registry" in the working directory). A path set here takes its place (empty: back to the
// setting). The file is read again at every lookup and path creation.
void SQL1_SetRegistryPath(const std::string& path);
std::string SQL1_RegistryPath();
