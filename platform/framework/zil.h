// The agent framework library as the agents call it: table managers, request objects, samples,
// take-action commands, subnodes, messages and the framework's main loop.
//
// Shape: an agent registers one TableManager subclass per table (at start-up, from the agent
// loader that zilmain calls once). When a request is opened on a table, the framework calls the
// manager's CreateQvagx and keeps the returned qvagx subclass under a 32-bit handle. Samples run
// TakeSample on the framework's worker threads, on the request's interval or on demand; the rows
// that TakeSample hands to InsertRow form the sample's result. Rows inserted outside a sample
// (event rows on a data-arrival thread) gather in the request's push set and leave with Dispatch.
// Take-action commands reach the agent's command callback through ExecuteCommand on a worker
// thread.
//
// Everything here needs the one process-wide framework object (zil::Framework, framework.h).
// Without it the free functions fail (their failure value), UseHandle and GetManager give nullptr.
//
// Ownership:
//   - a TableManager handed to RegisterWithManager / RegisterClass belongs to the framework from
//     then on (also when the registration is refused) and is deleted with the framework object;
//   - a qvagx returned by CreateQvagx belongs to the framework; it is deleted when it has been
//     closed (by the server side, TableManager::Shutdown or the framework's end) and the last use
//     taken with UseHandle has been dropped. A request closed during its sample is destroyed
//     after the sample returns.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class qvagx;
class TableManager;
class QvagxAutomationCapsule;

namespace zil {
struct RequestState;
class FrameworkImpl;

// Column type codes of ColumnInfo::type.
constexpr uint16_t kColumnInteger = 3;   // 32-bit integer, host byte order
constexpr uint16_t kColumnShort = 5;     // 16-bit integer, host byte order
constexpr uint16_t kColumnText = 9;      // characters (also time stamps), blank or zero padded
constexpr uint16_t kColumnUnicode = 12;  // UTF-8 characters, blank or zero padded

// Compare operators of a filter triplet.
constexpr int16_t kCompareEQ = 1;
constexpr int16_t kCompareNE = 2;
constexpr int16_t kCompareGE = 3;
constexpr int16_t kCompareLE = 4;
constexpr int16_t kCompareLT = 5;
constexpr int16_t kCompareGT = 6;
constexpr int16_t kCompareLIKE = 10;
// Logical operators joining a triplet to the next one (below 1 on the last triplet).
constexpr int16_t kLogicalOR = 7;
constexpr int16_t kLogicalAND = 8;

// Results.
constexpr int32_t kColumnOutOfRange = 0x21060007;     // GetColumnInfo past the columns
constexpr int32_t kManagerNotCreated = 0x21060002;    // no table manager
constexpr int kNoMoreFilters = 63;                    // GetFilterInfo past the last triplet
constexpr int kSubnodeFailed = 7;                     // AGX_Subnode_* refused
constexpr int32_t kShutdownPreviousRelease = 0x210101FE;  // reason the agent passes to Shutdown
}  // namespace zil

// One column of a request's rows, as GetColumnInfo describes it.
struct ColumnInfo {
  std::string name;
  uint16_t offset = 0;
  uint16_t length = 0;
  uint16_t type = 0;  // zil::kColumn*
};

enum _IntfSampleType : int32_t {
  IntfSampleType_undefined = 0,
  IntfSampleType_exception = 1,  // situation sampling
  IntfSampleType_interval = 2,
  IntfSampleType_demand = 3,
  IntfSampleType_event = 4,
};

// One filter triplet of a request.
struct FLT1_FILTERINFO {
  int16_t logicalOperator = 0;  // zil::kLogicalAND / kLogicalOR to the next triplet; < 1 on the last
  int16_t compareOperator = 0;  // zil::kCompare*
  int32_t functionType = 0;     // 0 plain
  std::string columnName;
  int32_t dataType = 0;
  int16_t valueLength = 0;      // bytes of value
  std::string value;
};

// What the server side asks for when it opens a request (opaque to the agents, which read it
// through the qvagx accessors).
struct RequestDetail {
  std::string application;
  std::string table;
  std::string situation;        // empty for reports
  int32_t interval = 0;         // milliseconds between samples; 0 none
  int32_t sample_type = IntfSampleType_undefined;
  bool history = false;
  std::vector<std::string> subnodes;
  std::vector<FLT1_FILTERINFO> predicates;
  std::string destination;      // who asked, for traces
};

// Who opened the request.
struct ContextInfo {
  std::string user;
};

// The request object of one request on one table. Agents derive from it; the virtual slots keep
// this order. Unless a comment says otherwise a member may be called from any thread.
class qvagx {
 public:
  qvagx(RequestDetail* detail, ContextInfo* context, TableManager* manager);

  virtual void PrintSelf();
  // Called on a framework worker; at most one sample of a request runs at a time. The default
  // inserts nothing.
  virtual void TakeSample();
  virtual int NumColumns();
  // 0 and the column, or zil::kColumnOutOfRange. The default has no columns.
  virtual int GetColumnInfo(ColumnInfo* info, int column);
  // Runs a take-action command: the default hands it to the command callback registered for the
  // command's action name (AGX_RegisterCommandCallback) and returns its result; 1 without one.
  virtual int32_t ExecuteCommand(QvagxAutomationCapsule* capsule);
  virtual ~qvagx();
  // Copies one row of the request's row size. On the thread running this request's sample the
  // row joins the sample; on any other thread it joins the push set. 0, or 1 when the row size is
  // 0, the row is null or the set is full.
  virtual int InsertRow(const void* row);
  // Non-zero when the row passes the request's filter: triplets joined by AND bind tighter than
  // OR; no triplet, every row passes. Each triplet is judged by ColumnIsException.
  virtual int CheckForException(const void* row);
  // Non-zero when the named column of the row compares true with the value. The default finds
  // the column with GetColumnInfoByName and compares by its type.
  virtual int ColumnIsException(const void* row, const char* column, int op, const char* value);
  // Called by FinishedAutomationCommand; the default does nothing.
  virtual void CommandCompleted(QvagxAutomationCapsule* capsule);

  void SetRowSize(int bytes);
  int RowSize() const;
  void SetAllocationDefault(int rows);

  const char* ApplicationName() const;  // its first three characters are the application key
  const char* TableName() const;
  const char* SituationName() const;    // "" for reports
  uint32_t Handle() const;              // never 0, never reused in this process
  int Interval() const;                 // seconds
  _IntfSampleType _get_sampletype() const;
  int IsHistoryRequest() const;
  const char* User() const;             // who opened it
  TableManager* Manager() const;        // nullptr for the framework's own policy requests

  // Subnode and filter walks share one cursor each per request: one walker at a time.
  void ResetGetSubnode();
  const char* GetSubnode();  // each subnode name, then "" (and then from the first again)
  // The next triplet (valid while the request lives), or zil::kNoMoreFilters after the last, and
  // then from the first again.
  int GetFilterInfo(FLT1_FILTERINFO** info);

  // The set of the calling thread (see InsertRow) is emptied.
  void ClearCount();
  // Rows readable through Data: on the sampling thread the sample being built, inside a command
  // the rows of the sample the command was given, elsewhere the last finished sample.
  int NumDataItems();
  // The row, or nullptr. Outside the sample and its commands the pointer stays valid until the
  // request's next sample finishes.
  const char* Data(int row);
  int DataSize() const;  // the row size
  // Sends the push set to those watching the request and empties it. 0, or 1 when the request
  // is closed or the framework is shutting down (the rows are then dropped).
  int Dispatch();

  // Comparisons of filter values. op is a zil::kCompare*; LIKE takes * and ? wildcards. The
  // integer form reads `value` as a decimal integer (no match when it is not one); the length
  // form reads at most `length` bytes of `column`, up to a zero byte, without trailing blanks.
  static int IsException(int op, int32_t integer, const char* value);
  static int IsException(int op, const char* text, const char* value);
  static int IsException(int op, const char* column, const char* value, int length);
  int GetColumnInfoByName(ColumnInfo* info, const char* name);

  // Holds back the running sample (only on the thread running it): when TakeSample returns,
  // nothing is delivered until RedriveSample runs the sample again. A redrive that came during
  // the sample before DeferSample cancels the deferral, and the sample runs again at once.
  void DeferSample();
  // Runs a deferred sample again. During a sample the redrive is remembered for a DeferSample
  // still to come; on a request with no sample running or deferred it does nothing.
  void RedriveSample();

  // The live (open) request with one use held, or nullptr. Every use ends with Drop.
  static qvagx* UseHandle(uint32_t handle);
  void Drop();
  // True while the handle names an open request. Takes no use, so it never ends a request on
  // the caller's thread (a caller holding its own locks may ask); the answer may be stale at once.
  static bool IsLiveHandle(uint32_t handle);

  // Completes a take-action command after its result and message are set: must be called
  // before ExecuteCommand (the callback) returns. Calls CommandCompleted.
  void FinishedAutomationCommand(QvagxAutomationCapsule* capsule);

  qvagx(const qvagx&) = delete;
  qvagx& operator=(const qvagx&) = delete;

 private:
  friend class zil::FrameworkImpl;
  std::unique_ptr<zil::RequestState> state_;
};

// The table manager of one table (application, table). Agents derive from it.
class TableManager {
 public:
  TableManager(const char* application, const char* table);
  virtual ~TableManager();
  // Ends every request on the table, records the reason and refuses new requests. 0, or 1 when
  // the manager is not registered with a framework. Called from any thread except from inside a
  // request's own destructor.
  virtual int Shutdown(int32_t reason);
  // Creates the request object for a new request; nullptr refuses it. Called on the thread that
  // opens the request, without the manager's lock.
  virtual qvagx* CreateQvagx(RequestDetail* detail, ContextInfo* context);

  // Registers with the framework's manager (RemoteManager::RegisterClass). 0, 3 when the
  // (application, table) pair is already registered, zil::kManagerNotCreated for nullptr, 1
  // without a framework.
  static int RegisterWithManager(TableManager* manager);

  // The manager's lock (recursive): guards its request list, walked with QvagxListIter.
  void lock();
  void unlock();

  const char* ApplicationName() const;
  const char* TableName() const;
  bool IsShutDown() const;
  int32_t ShutdownReason() const;  // 0 while active

  TableManager(const TableManager&) = delete;
  TableManager& operator=(const TableManager&) = delete;

 private:
  friend class QvagxListIter;
  friend class zil::FrameworkImpl;
  struct State;
  std::unique_ptr<State> state_;
};

// Walks the open requests of a manager; the caller holds the manager's lock for the walk.
class QvagxListIter {
 public:
  explicit QvagxListIter(TableManager* manager);
  qvagx* Next();  // nullptr after the last

 private:
  TableManager* manager_;
  size_t next_ = 0;
};

// The framework's registry of table managers.
class RemoteManager {
 public:
  // The registry with one use held (nullptr without a framework); Drop releases it.
  static RemoteManager* GetManager();
  void Drop();
  // The manager of (application, table), or nullptr. Exact names.
  TableManager* FindTableManager(const char* application, const char* table);
  // See TableManager::RegisterWithManager.
  int RegisterClass(TableManager* manager);
  int RegisterClassA(TableManager* manager) { return RegisterClass(manager); }

 private:
  friend class zil::FrameworkImpl;
  explicit RemoteManager(zil::FrameworkImpl* framework) : framework_(framework) {}
  zil::FrameworkImpl* framework_;
};

// One take-action command on its way to the agent.
class QvagxAutomationCapsule {
 public:
  QvagxAutomationCapsule(std::string command, std::string user, int utf8, int dataRowNum,
                         qvagx* request);
  // The command text; the callback may change it in place within its length.
  char* Command() { return command_.data(); }
  const char* User() const { return user_.c_str(); }
  int IsUTF8command() const { return utf8_; }
  int DataRowNum() const { return dataRowNum_; }
  qvagx* Request() const { return request_; }
  void SetResults(int32_t result) { result_ = result; }
  void SetMessage(const char* text) { message_ = text ? text : ""; }

  int32_t Results() const { return result_; }
  const std::string& Message() const { return message_; }
  bool Finished() const { return finished_; }

 private:
  friend class qvagx;
  std::string command_;
  std::string user_;
  int utf8_;
  int dataRowNum_;
  qvagx* request_;
  int32_t result_ = 0;
  std::string message_;
  bool finished_ = false;
};

using AGX_AgentLoader = int (*)();
using AGX_CommandCallback = int32_t (*)(QvagxAutomationCapsule* capsule);

// Runs the framework on the calling thread: calls the agent loader once, opens the control
// channel when one is set, runs the workers, and returns when AGX_Shutdown has been called and
// the running samples have returned (every request is then closed and every thread joined).
// Returns 0; -1 without a framework, when it already runs, or when the control channel cannot be
// opened. After AGX_Shutdown (also one that came before) it returns at once.
int zilmain(int argc, char** argv);
// Never blocks; idempotent; stays in force until the framework object is destroyed. 0, or 1
// without a framework.
int AGX_Shutdown(int how);

int AGX_RegisterAgentLoader(AGX_AgentLoader loader);

// A service that zilmain runs beside the control channel: the agents' RPC interface, which lives
// above this layer and is handed in by the agent's start-up. zilmain starts it after the agent
// loader (a failing start is traced as a warning and the agent runs without it) and stops it
// before the requests are closed. Its listings reach the control channel's "messages" and
// "traces" commands.
class AGX_AgentService {
 public:
  struct Listing {
    std::vector<std::string> header;
    std::vector<std::vector<std::string>> rows;  // one field per header name
  };
  virtual ~AGX_AgentService() = default;
  // 0 when it serves; any other value is traced and the agent runs without it.
  virtual int Start() = 0;
  // Returns once nothing of the service runs any more.
  virtual void Stop() = 0;
  virtual Listing Messages() = 0;  // the messages received, oldest first
  virtual Listing Traces() = 0;    // the trace commands received (recorded, never run)
};
// Hands the framework the service (null removes it); before zilmain. 0, or 1 without a
// framework or while zilmain runs.
int AGX_SetAgentService(std::shared_ptr<AGX_AgentService> service);
// Pattern "*" takes every command; "NAME" the commands whose action name (first word) is NAME;
// "PREFIX*" those whose action name begins with PREFIX. A later registration of the same pattern
// replaces the earlier one. 0, or 1 for a null pattern or callback.
int AGX_RegisterCommandCallback(const char* pattern, AGX_CommandCallback callback);

// Identity. Texts returned stay valid for the life of the framework object.
int AGX_SetAffinity(const char* affinity);  // at most 43 characters
int AGX_SetNodeType(const char* nodeType);
int AGX_SetSubsystemId(const char* instance);
const char* AGX_GetSubsystemId();
const char* AGX_GetHostname();            // nullptr without a framework
const char* AGX_GetOriginnode();          // "<host>:<node type or product>"
int AGX_SetProduct(const char* code, const char* version);
// 0 and "vv.rr.mm" in buffer (size at least 9); non-zero for a bad buffer or product.
int AGX_SetVersionUsingProduct(const char* product, char* buffer, int size);
int AGX_SetCurrency(int a, int b);
int AGX_IsInternationalizedVHX();          // the setting: the server takes UTF-8 rows

// Subnodes: operations are held pending until AGX_Subnode_SendRequest applies them in order.
// Unknown or duplicate names (counting pending operations) answer zil::kSubnodeFailed.
int AGX_Subnode_Register(const char* name, const char* affinity, const char* product,
                         const char* version);
int AGX_SubnodeRegisterHost(const char* name, const char* hostInfo, int flags,
                            const char* hostAddress);  // non-zero on failure
int AGX_Subnode_Delete(const char* name);
int AGX_Subnode_Deregister(const char* name);
int AGX_Subnode_SendRequest();  // 0, or 1 without a framework or after shutdown

// The framework's bounded message log. severity, category and extra may be null; text may not.
int AGX_CreateMessage(const char* severity, const char* category, const char* text,
                      const char* extra);
int QVAGX_insert_log(const char* table, const char* line, const char* product);
