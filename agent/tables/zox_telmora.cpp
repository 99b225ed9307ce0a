/*
 * Answers requests for application tables from cached rows and hands arriving rows to open
 * requests. zox_telmora_init registers a manager that holds the table's definition; its
 * CreateQvagx makes request objects, whose constructor classifies the request and fills one slot
 * per subnode. TakeSample walks the slots, serving online subnodes from the cache or by a demand
 * request and deferring others with the samples list, until redriveRequest marks them online.
 * Arriving rows go through EventArrived and AddDataToEvent to AddData and Dispatch. The definition
 * can be replaced at any time, so it is fetched from the manager as a counted reference under a
 * lock.
 */
#include "agent/tables/zox_telmora.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "agent/core/settings.h"
#include "agent/core/table_adapters.h"
#include "agent/core/user_data.h"
#include "agent/dch/registry/appl_space.h"
#include "agent/tables/wait_on_dp.h"
#include "platform/agentutil/clock.h"
#include "platform/agentutil/productspec.h"
#include "platform/dchshared/dch_product_items.h"
#include "platform/dchshared/zoxa.h"
#include "platform/trace/trace.h"

namespace {

// Null stands for the system clock. The pointer is not owned, so a clock must stay alive until
// another one or null has been set.
std::atomic<zox::Clock*> gClock{nullptr};

uint32_t nowSeconds() { return static_cast<uint32_t>(telmoraClock().wallSeconds()); }

// A std::string must not be built from a null pointer; null becomes empty text, which the
// request's constructor reads as "no situation".
const char* text(const char* value) { return value != nullptr ? value : ""; }

}  // namespace

void setTelmoraClock(zox::Clock* clock) { gClock.store(clock); }

zox::Clock& telmoraClock() {
  // Loaded once, so that the null test and the use see the same pointer even if the clock is
  // changed in between.
  zox::Clock* clock = gClock.load();
  return clock != nullptr ? *clock : zox::systemClock();
}

// ==== zox_telmora_init and the seam =============================================================

TableManager* zox_telmora_init(const char* applName, const char* tableName,
                               std::shared_ptr<userDataInfo> definition, TableManager* existing,
                               int16_t snmpFlag) {
  // The names choose the job: with both names a manager is created and registered, without them
  // the definition is linked to the existing manager. With neither names nor an existing manager
  // there is nothing to do, and the result is null.
  const bool named = applName != nullptr && tableName != nullptr;
  if (named || existing == nullptr) {
    if (!named) {
      LOQ1_TRACE(loq1::kError, "Error: no application or table name for a new table manager");
      return nullptr;
    }
    auto* manager = new (std::nothrow) zox_telmora_manager(applName, tableName, snmpFlag);
    if (manager == nullptr) {
      LOQ1_TRACE(loq1::kError, "Error: allocating zox_telmora_manager <%s/%s>", applName,
                 tableName);
      return nullptr;
    }
    RemoteManager* registry = RemoteManager::GetManager();
    if (registry == nullptr) {
      LOQ1_TRACE(loq1::kError, "Error: no framework registry for table manager <%s/%s>",
                 applName, tableName);
      // The registry never received the manager, so it still belongs to this function.
      delete manager;
      return nullptr;
    }
    int status = registry->RegisterClassA(manager);
    // Gives back the reference from GetManager; EventArrived does the same on its way out.
    registry->Drop();
    LOQ1_TRACE(status == 0 ? loq1::kFlow : loq1::kError,
               "RemoteManager::RegisterClassA <%s/%s> status %d", applName, tableName, status);
    // Without a definition the manager is usable but empty: its requests report no columns and
    // start with row size 0 until a definition is linked.
    if (existing == nullptr && definition) manager->setUserDataInfo(std::move(definition));
    return manager;
  }
  // A null definition is refused here, so this path cannot take a definition away from a manager.
  // A manager of another class also gives null.
  if (!definition) return nullptr;
  auto* manager = dynamic_cast<zox_telmora_manager*>(existing);
  if (manager == nullptr) return nullptr;
  manager->setUserDataInfo(std::move(definition));
  return manager;
}

// Creation and linking are separate steps: createManager passes no definition, and linkManager
// supplies it later, returning 1 for a manager of another class and 0 otherwise. Unlike
// zox_telmora_init, linkManager also accepts a null definition, which clears the current one.
void installTelmoraAdapters() {
  TableAdapters adapters;
  adapters.createManager = [](const std::string& applNameRR, const std::string& tableName,
                              int16_t snmpFlag) {
    return zox_telmora_init(applNameRR.c_str(), tableName.c_str(), nullptr, nullptr, snmpFlag);
  };
  adapters.linkManager = [](TableManager* manager, std::shared_ptr<userDataInfo> definition) {
    auto* telmora = dynamic_cast<zox_telmora_manager*>(manager);
    if (telmora == nullptr) return 1;
    telmora->setUserDataInfo(std::move(definition));
    return 0;
  };
  adapters.waitOnDP = [](userDataInfo& definition) { waitOnDP(definition); };
  setTableAdapters(std::move(adapters));
}

bool isAgentActionTable(const std::string& tableName) {
  // A configured name must match exactly, release included, and switches off the comparison with
  // the agent's own table below.
  if (getRawAgentSetting("ZOXA_ACTION_TABLE_NAME") != nullptr) {
    return tableName == getActionTableName();
  }
  // The agent's own application and its ACTION group, as the DCH server registers them.
  static const std::string ownTable =
      std::string(dch::kAgentApplName).substr(0, 3) + ZOXA_ComputeChecksumOnAttrGroup("ACTION");
  // The two extra characters are the release, which may have any value; the length test keeps out
  // longer names that merely begin the same way.
  return tableName.size() == ownTable.size() + 2 && tableName.compare(0, ownTable.size(), ownTable) == 0;
}

// ==== zox_telmora_manager =======================================================================

zox_telmora_manager::zox_telmora_manager(const char* applName, const char* tableName,
                                         int16_t snmpFlag)
    : TableManager(applName, tableName), snmpFlag_(snmpFlag) {}

zox_telmora_manager::~zox_telmora_manager() = default;

int zox_telmora_manager::Shutdown(int32_t reason) { return TableManager::Shutdown(reason); }

qvagx* zox_telmora_manager::CreateQvagx(RequestDetail* detail, ContextInfo* context) {
  // Null only when memory runs out. A request that its constructor could not handle is still
  // returned, with failed_ set, and its samples answer nothing.
  return new (std::nothrow) zox_telmora_agent(detail, context, this);
}

// Requests that already hold the former definition keep it alive until they fetch again, so
// replacing it does not pull it away from a running sample.
void zox_telmora_manager::setUserDataInfo(std::shared_ptr<userDataInfo> definition) {
  std::lock_guard<std::mutex> lock(definitionMutex_);
  definition_ = std::move(definition);
}

std::shared_ptr<userDataInfo> zox_telmora_manager::getUserDataInfo() const {
  std::lock_guard<std::mutex> lock(definitionMutex_);
  return definition_;
}

// Returns 1 without a registry or a definition, 0 when no manager is registered under the
// definition's names, and otherwise the result of AddDataToEvent. The receiving manager is found
// by those names, so it need not be this one.
int zox_telmora_manager::EventArrived(char* row, int rowSize) {
  RemoteManager* registry = RemoteManager::GetManager();
  if (registry == nullptr) return 1;
  std::shared_ptr<userDataInfo> definition = getUserDataInfo();
  int result = 1;
  if (definition) {
    TableManager* manager = registry->FindTableManager(definition->applNameRR().c_str(),
                                                       definition->tableName().c_str());
    result = manager != nullptr ? AddDataToEvent(manager, row, rowSize) : 0;
  }
  registry->Drop();
  return result;
}

// Offers one row to each request of the manager and dispatches it at once. A failing request does
// not stop the walk; the last non-zero Dispatch status is returned.
int zox_telmora_manager::AddDataToEvent(TableManager* manager, char* row, int rowSize) {
  if (manager == nullptr) return 0;
  int result = 0;
  std::vector<uint32_t> handles;
  // Held for the whole walk, because the iterator runs over the manager's own request list.
  manager->lock();
  QvagxListIter requests(manager);
  for (qvagx* request = requests.Next(); request != nullptr; request = requests.Next()) {
    // Takes a counted reference that keeps the request alive until Drop below; a request that can
    // no longer be had by its handle is skipped.
    qvagx* used = qvagx::UseHandle(request->Handle());
    if (used == nullptr) continue;
    // The result is ignored on purpose: 2 only means that the request's filter did not accept the
    // row. Requests that are no RowConsumer get no row but are dispatched too.
    if (auto* consumer = dynamic_cast<RowConsumer*>(used)) consumer->AddData(row, rowSize);
    int status = used->Dispatch();
    if (status != 0) result = status;
    // Clears the row count after the dispatch, so that the next row does not add to rows already
    // handed over.
    used->ClearCount();
    used->Drop();
  }
  manager->unlock();
  return result;
}

// ==== zox_telmora_base ==========================================================================

zox_telmora_base::zox_telmora_base(RequestDetail* detail, ContextInfo* context,
                                   zox_telmora_manager* manager)
    : qvagx(detail, context, manager), _tblMgr(manager) {
  // definition() reads _tblMgr, which the initialiser list has already set. The row size may still
  // be 0 here; AddData sets it again from each row it receives.
  _coInfo = definition();
  SetRowSize(_coInfo ? _coInfo->rowSize() : 0);
  SetAllocationDefault(10);
}

zox_telmora_base::~zox_telmora_base() = default;

// Asks the manager each time instead of using _coInfo, so column queries follow a definition that
// was linked after the request was created.
std::shared_ptr<userDataInfo> zox_telmora_base::definition() const {
  return _tblMgr != nullptr ? _tblMgr->getUserDataInfo() : nullptr;
}

void zox_telmora_base::PrintSelf() {
  LOQ1_TRACE(loq1::kFlow,
             "zox_telmora request @%p handle %u appl <%s> table <%s> situation <%s> interval %d "
             "sampleType %d rows %d",
             static_cast<void*>(this), Handle(), ApplicationName(), TableName(), SituationName(),
             Interval(), static_cast<int>(_get_sampletype()), NumDataItems());
}

int zox_telmora_base::NumColumns() {
  std::shared_ptr<userDataInfo> table = definition();
  return table ? table->getNumberColumns() : 0;
}

int zox_telmora_base::GetColumnInfo(ColumnInfo* info, int column) {
  std::shared_ptr<userDataInfo> table = definition();
  const attrInfo_t* attribute = table ? table->getAttrInfoChecked(column) : nullptr;
  if (info == nullptr || attribute == nullptr) {
    LOQ1_TRACE(loq1::kFlow, "GetColumnInfo: column %d out of range for <%s>", column, TableName());
    return zil::kColumnOutOfRange;
  }
  info->name = attribute->columnName;
  info->offset = static_cast<uint16_t>(attribute->offset);
  info->length = static_cast<uint16_t>(attribute->length);
  switch (attribute->type) {
    case kAttrTypeString:
    case kAttrTypeEnumString:
    case kAttrTypeTimestamp:
      info->type = zil::kColumnText;
      break;
    case kAttrTypeUnicode:
      info->type = zil::kColumnUnicode;
      break;
    default:
      // All remaining types are numbers, and their width decides: 2 bytes make a short column, any
      // other length an integer column.
      info->type = attribute->length == 2 ? zil::kColumnShort : zil::kColumnInteger;
      break;
  }
  return 0;
}

int zox_telmora_base::ColumnIsException(const void* row, const char* column, int op,
                                        const char* value) {
  // The local reference keeps the definition alive for the whole comparison, even if the manager
  // gets a new one meanwhile.
  std::shared_ptr<userDataInfo> table = definition();
  if (!table || row == nullptr || column == nullptr || value == nullptr) return 0;
  int offset = 0, length = 0, type = -1;
  table->columnInfo(column, &offset, &length, &type);
  // The type stays -1 when the column is unknown. The column must also lie inside the row: with
  // offset 40 and length 4, for instance, a row of at least 44 bytes is needed.
  if (type < 0 || offset < 0 || length <= 0 || offset + length > RowSize()) return 0;
  const char* bytes = static_cast<const char*>(row) + offset;
  switch (type) {
    case kAttrTypeInteger:
    case kAttrTypeEnumInteger: {
      int32_t number = 0;
      if (length == 2) {
        int16_t shortNumber = 0;
        // Copied rather than read through a cast pointer, since a column need not be aligned;
        // assigning to the 32-bit number keeps the sign.
        std::memcpy(&shortNumber, bytes, 2);
        number = shortNumber;
      } else if (length == 4) {
        std::memcpy(&number, bytes, 4);
      } else {
        return 0;
      }
      return IsException(op, number, value);
    }
    case kAttrTypeString:
    case kAttrTypeEnumString:
    case kAttrTypeTimestamp:
    case kAttrTypeUnicode:
      return IsException(op, bytes, value, length);
    default:
      return 0;
  }
}

int zox_telmora_base::AddData(char* row, int rowSize) {
  // Has to come before the filter check, because ColumnIsException measures columns against the
  // current row size.
  SetRowSize(rowSize);
  // 2 tells the caller that the filter did not accept the row; any other result is that of
  // InsertRow.
  if (CheckForException(row) == 0) return 2;
  return InsertRow(row);
}

// ==== zox_telmora_agent =========================================================================

zox_telmora_agent::zox_telmora_agent(RequestDetail* detail, ContextInfo* context,
                                     zox_telmora_manager* manager)
    : zox_telmora_base(detail, context, manager) {
  _sampletype = _get_sampletype();
  _applKey = std::string(text(ApplicationName())).substr(0, 3);
  _tableName = std::string(text(TableName())).substr(0, 10);
  handle_ = Handle();
  situationName_ = text(SituationName());
  // A situation name takes precedence over a history request, and both over a plain report. Sample
  // types without a case, such as interval without situation and history, end as kRequestFailed.
  if (!situationName_.empty()) {
    switch (_sampletype) {
      case IntfSampleType_exception: _requestType = kRequestSituation; break;
      case IntfSampleType_demand: _requestType = kRequestCurrentAttributes; break;
      case IntfSampleType_event: _requestType = kRequestEventSituation; break;
      default: _requestType = kRequestFailed; break;
    }
  } else if (IsHistoryRequest()) {
    _requestType = kRequestHistory;
  } else {
    switch (_sampletype) {
      case IntfSampleType_exception: _requestType = kRequestGlimoraReport; break;
      case IntfSampleType_demand: _requestType = kRequestReport; break;
      default: _requestType = kRequestFailed; break;
    }
  }
  if (_requestType == kRequestFailed) {
    LOQ1_TRACE(loq1::kError,
               "Error: request <%s/%s> situation <%s> sampleType %d is not handled", _applKey.c_str(),
               _tableName.c_str(), situationName_.c_str(), _sampletype);
    failed_ = true;
    return;
  }

  // Without a product specification the prefix is empty, and the prefix repair below is skipped.
  const std::string prefix = ZOX0_QueryProductSpec(dch::kProductSpecInstanceName).value_or("");
  const bool actionTable = isAgentActionTable(_tableName);
  samplesList* registry = getSamplesList();
  ResetGetSubnode();
  for (const char* name = GetSubnode(); name != nullptr && *name != '\0' && !failed_;
       name = GetSubnode()) {
    // Subnodes beyond the limit are left out with a trace line, but the request itself goes on
    // with those it has.
    if (numOfSubNodes_ == kMaxSubnodesPerRequest) {
      LOQ1_TRACE(loq1::kError, "Warning: request %u has more than %d subnodes; the rest are ignored",
                 handle_, kMaxSubnodesPerRequest);
      break;
    }
    distInfo& slot = _distInfo[static_cast<size_t>(numOfSubNodes_++)];
    slot.subnodeName = std::string(name).substr(0, kSubnodeNameMax);
    // The changes below touch only subnodeName; the name as requested (cut to the maximum length)
    // is kept, because the cached rows are emitted under it.
    slot.requestedSubnodeName = slot.subnodeName;
    if (actionTable) {
      size_t at = slot.subnodeName.find("dp:DUDIVE");
      if (at != std::string::npos && at >= 4) {
        const std::string release = slot.subnodeName.substr(slot.subnodeName.size() - 2);
        // Drops the four characters before "dp:DUDIVE" and keeps the last two of the name:
        // "n1:XYZ:dp:DUDIVE02" has the match at 7, keeps "n1:" and becomes "n1:ACT:DUDIVE02".
        slot.subnodeName = slot.subnodeName.substr(0, at - 4) + "ACT:DUDIVE" + release;
      } else if (at != std::string::npos) {
        LOQ1_TRACE(loq1::kError, "Warning: subnode <%s> has no node before \"dp:DUDIVE\"",
                   slot.subnodeName.c_str());
      }
    }
    if (!prefix.empty() && slot.subnodeName.compare(0, prefix.size(), prefix) != 0) {
      size_t underscore = slot.subnodeName.find('_');
      const size_t before = underscore == std::string::npos ? 0 : underscore;
      if (before > 0 && before < prefix.size()) {
        // Puts back up to three prefix characters in front of a shortened name. With prefix
        // "ABCDEF", "CDEF_x" has 4 characters before the underscore, so k = 2 and the result is
        // "ABCDEF_x"; "EF_x" has 2, so k = 3 and the result is "BCDEF_x".
        size_t k = std::min<size_t>(3, prefix.size() - before);
        slot.subnodeName =
            (prefix.substr(prefix.size() - before - k, k) + slot.subnodeName).substr(0, kSubnodeNameMax);
      }
    }
    // Derived only now, because the key must belong to the corrected name, the one the samples
    // list is asked for.
    slot.applKey = ZOXA_GetApplKeyFromSubNodeName(slot.subnodeName.c_str());
    if (slotOnlineInRegistry(slot)) {
      // Status 2 marks a subnode that is online and can be sampled; a slot at 0 is still waiting
      // to come online.
      slot.subNodeStatus.store(2);
      _coInfo = definition();
      if (_sampletype == IntfSampleType_exception) {
        processRuleStart(numOfSubNodes_ - 1);
        slot.ruleStarted = true;
      }
      failed_ = resolveSourceName(slot) != 0;
    }
  }
  // Situation and history samples pass this time to the cache. The first one uses the creation
  // time when duplicates are emitted and 0 otherwise; each sample that does not fail then sets it
  // anew.
  _lastSampleTime = getEmitDupRec() != 0 ? nowSeconds() : 0;

  // Event requests register their waiting subnodes right here, with 1 as the last argument, where
  // TakeSample passes 0.
  if (_sampletype == IntfSampleType_event && !failed_ && registry != nullptr) {
    for (int i = 0; i < numOfSubNodes_; ++i) {
      distInfo& slot = _distInfo[static_cast<size_t>(i)];
      if (slot.subNodeStatus.load() != 0) continue;
      if (slot.applKey.empty()) {
        failed_ = true;
        break;
      }
      // A subnode of another application is passed over: it is neither deferred nor a reason to
      // fail.
      if (slot.applKey != _applKey) continue;
      if (registry->requestDefer(slot.applKey, slot.subnodeName, handle_, 1) != 0) {
        failed_ = true;
        break;
      }
    }
  }
}

zox_telmora_agent::~zox_telmora_agent() {
  // The samples list knows this request only by its handle; the deferrals are removed so that it
  // does not try to redrive a request that is gone.
  samplesList* registry = getSamplesList();
  for (int i = 0; i < numOfSubNodes_ && registry != nullptr; ++i) {
    registry->removeDeferRequest(_distInfo[static_cast<size_t>(i)].subnodeName, handle_);
  }
  // Every rule start that went out is stopped, whatever failed since.
  if (_sampletype != IntfSampleType_demand) {
    for (int i = 0; i < numOfSubNodes_; ++i) {
      if (_distInfo[static_cast<size_t>(i)].ruleStarted) processRuleStop(i);
    }
  }
}

bool zox_telmora_agent::slotOnlineInRegistry(const distInfo& slot) {
  samplesList* registry = getSamplesList();
  return registry != nullptr && registry->isSubnodeOnline(slot.subnodeName, _tableName);
}

// Finds the source name once and keeps it in the slot. It is taken from the name as the samples
// list holds it, not from the slot's own, which may have been rewritten or cut. Returns 1 when the
// subnode is unknown or yields no source name.
int zox_telmora_agent::resolveSourceName(distInfo& slot) {
  if (!slot._sourceName.empty()) return 0;
  samplesList* registry = getSamplesList();
  if (registry == nullptr) return 1;
  std::optional<std::string> untouched =
      registry->getSubnodeNameUntouched(slot.subnodeName, _tableName);
  if (!untouched) return 1;
  std::string source = ZOXA_GetSrcNameFromSubNodeName(untouched->c_str());
  if (source.empty()) return 1;
  slot._sourceName = source.substr(0, kSubnodeNameMax);
  return 0;
}

int zox_telmora_agent::emitCached(distInfo& slot, uint32_t sinceTime) {
  // A missing cache is no error: the subnode simply has no rows yet, and the request stays usable.
  if (!slot.dataL) {
    LOQ1_TRACE(loq1::kFlow, "Note: no row cache yet for subnode <%s> table <%s>",
               slot.subnodeName.c_str(), _tableName.c_str());
    return 0;
  }
  return slot.dataL->emitToAGX(this, slot.requestedSubnodeName, sinceTime);
}

void zox_telmora_agent::TakeSample() {
  // A failure is final: the request answers no rows from then on.
  if (failed_) return;
  _coInfo = definition();
  ClearCount();
  samplesList* registry = getSamplesList();
  // Taken before any cache is read, so that rows arriving during the sample count as newer than it
  // and are not passed over by the next one.
  const uint32_t sampleTime = nowSeconds();
  const bool emitDuplicates = getEmitDupRec() != 0;
  for (int i = 0; i < numOfSubNodes_; ++i) {
    distInfo& slot = _distInfo[static_cast<size_t>(i)];
    // Picks up a subnode that came online without a redrive having reached this request.
    if (slot.subNodeStatus.load() == 0 && slotOnlineInRegistry(slot)) slot.subNodeStatus.store(2);
    if (slot.subNodeStatus.load() == 2) {
      // Needed for subnodes that came online after the constructor ran. The flag is set only after
      // a successful start and keeps later samples from starting the rule again.
      if (_sampletype == IntfSampleType_exception && !slot.ruleStarted) {
        if (processRuleStart(i) != 0) {
          failed_ = true;
          break;
        }
        slot.ruleStarted = true;
      }
      failed_ = resolveSourceName(slot) != 0;
      if (!failed_ && registry != nullptr) {
        slot.dataL = registry->getDataList(_applKey, _tableName, slot._sourceName);
      }
      // Without a cache there is still work to do unless demand reporting is 'N', since a demand
      // request can fetch the rows.
      if (slot.dataL || getDemandReport() != 'N') {
        switch (_requestType) {
          case kRequestSituation:
          case kRequestReport:
          case kRequestHistory: {
            // A demand request goes out only if reporting is 'Y', the table's option allows it for
            // this source and none is marked as in progress. Otherwise the cache answers and the
            // mark is cleared, so a later sample may ask again.
            const bool demand = getDemandReport() == 'Y' && !slot.deferInProgress &&
                                registry != nullptr &&
                                registry->getDemandReportingOption(_applKey, _tableName,
                                                                   slot._sourceName) != 0;
            if (demand) {
              processDemandRequest(i, _requestType);
            } else {
              slot.deferInProgress = false;
              // A report always passes 0 as the time, while situations and history pass the time
              // kept from the sample before.
              emitCached(slot, _requestType == kRequestReport ? 0 : _lastSampleTime);
            }
            break;
          }
          case kRequestCurrentAttributes:
          case kRequestGlimoraReport:
            // These two types use the cache only, whatever the demand setting, and always pass 0
            // as the time.
            emitCached(slot, 0);
            break;
          default:
            LOQ1_TRACE(loq1::kError, "Error: request type %d of request %u is not sampled",
                       _requestType, handle_);
            failed_ = true;
            break;
        }
      }
    } else {
      // The subnode is not online. Without an application key it could never be matched, so the
      // request fails; if it belongs to this application, it is deferred until a redrive.
      if (slot.applKey.empty()) {
        failed_ = true;
      } else if (slot.applKey == _applKey && registry != nullptr &&
                 registry->requestDefer(slot.applKey, slot.subnodeName, handle_, 0) != 0) {
        failed_ = true;
      }
    }
  }
  // Once per sample, so that every subnode is offered the rows since the same time.
  if (!failed_) _lastSampleTime = emitDuplicates ? 0 : sampleTime;
}

int zox_telmora_agent::AddData(char* row, int rowSize) {
  SetRowSize(rowSize);
  // Demand rows go in without the filter check; for other sample types 2 again means that the
  // filter did not accept the row.
  if (_sampletype == IntfSampleType_demand) return InsertRow(row);
  if (CheckForException(row) == 0) return 2;
  return InsertRow(row);
}

void zox_telmora_agent::redriveRequest(const std::string& subnodeName, const std::string& tableName,
                                       int16_t /*eventRequest*/) {
  redriveSlot(subnodeName, tableName);
}

int zox_telmora_agent::redriveSlot(const std::string& subnodeName, const std::string& tableName) {
  for (int i = 0; i < numOfSubNodes_; ++i) {
    distInfo& slot = _distInfo[static_cast<size_t>(i)];
    // Compares the corrected name, the one that requestDefer was given, not the name as requested.
    if (slot.subnodeName != subnodeName) continue;
    // Only the status changes here; the rows follow with the next TakeSample. A known subnode with
    // another table name leaves the slot as it is but still returns 0; 1 means that no slot has
    // the name.
    if (tableName == _tableName) slot.subNodeStatus.store(2);
    return 0;
  }
  return 1;
}
