// The application-table adapters: every table a data provider defines is offered to the
// framework by one zox_telmora_manager, and each request on it is served by one
// zox_telmora_agent, which keeps one slot per subnode, waits for subnodes not yet online, tells
// the providers when a situation starts and stops sampling (rule start and stop), asks
// demand-reported providers for fresh rows, and hands the cached rows of the online sources to
// the framework. Event rows reach every open request of their table at once.
//
// Ownership: managers and request objects belong to the framework once registered or created.
// A manager holds a counted reference to its table definition (setUserDataInfo), which a request
// takes again at each use, so a sample keeps the definition alive while the application goes
// offline.
//
// Threads: construction, TakeSample and destruction run on the framework's threads (one sample
// of a request at a time); NumColumns and GetColumnInfo on any framework thread, also during a
// sample; event rows come on the data-arrival thread of the table under the row cache's lock and
// reach AddData and the filter (ColumnIsException) while a sample may run; redriveRequest comes
// from the registry of sources on any thread. What those other threads read is fixed at
// construction or taken afresh from the manager (definition(), which writes nothing); a slot's
// status is atomic. Everything else of a request, _coInfo included, belongs to the thread
// running its construction, samples and destruction.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "agent/tables/data_list.h"
#include "agent/tables/samples_list.h"
#include "platform/agentutil/clock.h"
#include "platform/framework/zil.h"

class userDataInfo;

// Creates and registers the manager of (application with release, table) and links it to
// `definition` when one is given; with an existing manager and no names, links that manager to
// `definition` (null unlinks). The manager, or null when none could be created or registered.
// `snmpFlag` is recorded with a new manager.
TableManager* zox_telmora_init(const char* applName, const char* tableName,
                               std::shared_ptr<userDataInfo> definition, TableManager* existing,
                               int16_t snmpFlag);

// The clock whose wall seconds the requests compare with the rows' stamps (the "last sample"
// time) and stamp demand requests with; null: the system clock. Tests set it (before opening
// requests) to the clock of their row caches; it must outlive the requests.
void setTelmoraClock(zox::Clock* clock);
zox::Clock& telmoraClock();

// Fills the agent core's seam (agent/core/table_adapters.h) with zox_telmora_init and waitOnDP.
// Start-up calls it before the table-manager registry is created.
void installTelmoraAdapters();

class zox_telmora_manager : public TableManager, public EventConsumer {
 public:
  zox_telmora_manager(const char* applName, const char* tableName, int16_t snmpFlag);
  ~zox_telmora_manager() override;

  int Shutdown(int32_t reason) override;
  qvagx* CreateQvagx(RequestDetail* detail, ContextInfo* context) override;

  // The table definition (null until it exists, and again once it is gone).
  void setUserDataInfo(std::shared_ptr<userDataInfo> definition);
  std::shared_ptr<userDataInfo> getUserDataInfo() const;
  int16_t getSnmpFlag() const { return snmpFlag_; }

  // A new event row (origin node in column 0): offered at once to every request of the table.
  // 0, or the last non-zero Dispatch status; 1 without the framework's registry or a definition.
  int EventArrived(char* row, int rowSize) override;
  // Under the manager's lock, each request with a use held: AddData, Dispatch, ClearCount.
  static int AddDataToEvent(TableManager* manager, char* row, int rowSize);

 private:
  mutable std::mutex definitionMutex_;
  std::shared_ptr<userDataInfo> definition_;
  const int16_t snmpFlag_;
};

// What every request object of an application table shares: the columns, the filter test and
// the row hand-over.
class zox_telmora_base : public qvagx, public RowConsumer {
 public:
  zox_telmora_base(RequestDetail* detail, ContextInfo* context, zox_telmora_manager* manager);
  ~zox_telmora_base() override;

  void PrintSelf() override;
  void TakeSample() override = 0;
  // The definition's number of columns (origin node included); 0 without a definition.
  int NumColumns() override;
  // Columns 0 to NumColumns - 1; zil::kColumnOutOfRange outside them or without a definition.
  int GetColumnInfo(ColumnInfo* info, int column) override;
  // Compares the named column ("XO" and its number, or "ORIGINNODE") of the row with `value`:
  // integer columns as numbers, text columns as text within the column; 0 for an unknown column.
  int ColumnIsException(const void* row, const char* column, int op, const char* value) override;
  // Sets the row size; a row that passes the request's filter goes to InsertRow. 0 inserted,
  // 1 failure, 2 filtered out.
  int AddData(char* row, int rowSize) override;

 protected:
  // The manager's definition, taken again at each use; changes nothing of the request, so any
  // thread may ask.
  std::shared_ptr<userDataInfo> definition() const;

  zox_telmora_manager* const _tblMgr;
  // The definition the running sample works on: taken at construction and at the start of each
  // sample, and read by that sample's rule starts, demand requests and filter texts, on the
  // sampling thread only.
  std::shared_ptr<userDataInfo> _coInfo;
};

// One subnode of a request.
struct distInfo {
  std::shared_ptr<dataList> dataL;
  std::string applKey;
  std::string subnodeName;           // as requested, after the action-node and prefix rules
  std::string requestedSubnodeName;  // exactly as requested; the origin node of emitted rows
  std::string _sourceName;           // empty until known
  std::atomic<int16_t> subNodeStatus{0};  // 0 offline, 2 online
  int32_t actionID = 0;
  bool ruleStarted = false;
  bool deferInProgress = false;      // a demand request for this subnode is outstanding
};

// Kinds of request.
enum TelmoraRequestType : int16_t {
  kRequestSituation = 1,
  kRequestEventSituation = 2,
  kRequestCurrentAttributes = 3,
  kRequestReport = 4,
  kRequestHistory = 5,
  kRequestGlimoraReport = 6,
  kRequestFailed = 9,
};

constexpr int kMaxSubnodesPerRequest = 128;
// Parameters a provider takes with an action (the DCH server refuses longer ones).
constexpr size_t kMaxActionParameters = 1024;

class zox_telmora_agent : public zox_telmora_base, public DeferredSampleTarget {
 public:
  zox_telmora_agent(RequestDetail* detail, ContextInfo* context, zox_telmora_manager* manager);
  ~zox_telmora_agent() override;

  void TakeSample() override;
  int AddData(char* row, int rowSize) override;
  // The first slot of `subnodeName` becomes online when `tableName` is the request's table.
  void redriveRequest(const std::string& subnodeName, const std::string& tableName,
                      int16_t eventRequest) override;
  // 0 when a slot of that name was found, 1 otherwise.
  int redriveSlot(const std::string& subnodeName, const std::string& tableName);

  // Rule start and stop of slot i: 0 or 1 (failure). Demand request: rows emitted.
  int processRuleStart(int slot);
  int processRuleStop(int slot);
  int processDemandRequest(int slot, int16_t requestType);
  // The WHERE clause of the request's filters; 1 when it is not empty.
  int buildWhereClause(std::string* clause);

  int16_t requestType() const { return _requestType; }
  bool failed() const { return failed_; }
  int numOfSubNodes() const { return numOfSubNodes_; }
  const distInfo& slot(int i) const { return _distInfo[static_cast<size_t>(i)]; }

 private:
  int resolveSourceName(distInfo& slot);
  bool slotOnlineInRegistry(const distInfo& slot);
  int emitCached(distInfo& slot, uint32_t sinceTime);

  std::array<distInfo, kMaxSubnodesPerRequest> _distInfo;
  int numOfSubNodes_ = 0;
  std::string _applKey;
  std::string _tableName;
  std::string situationName_;
  uint32_t _lastSampleTime = 0;
  int16_t _requestType = kRequestFailed;
  int32_t _sampletype = 0;
  bool failed_ = false;
  uint32_t handle_ = 0;
};

// The filter text of a rule start ("(name op value) ..." without the last blank), or failure
// (false) for a compare operator outside 1 to 10, a column outside the table, a value shorter
// than its integer column, or a list longer than `capacity`.
bool buildRuleAttributeList(qvagx& request, const userDataInfo& definition, size_t capacity,
                            std::string* list);
// The WHERE clause of the request's filters: "WHERE(" and the triplets, or just "WHERE(" when
// none applies.
std::string buildWhereText(qvagx& request, const userDataInfo* definition);
// True for the agent's own action table: the action table name when ZOXA_ACTION_TABLE_NAME is
// set, else the table of the agent's own application's ACTION group (any release).
bool isAgentActionTable(const std::string& tableName);
