/*
 * Turns a situation event, passed in as the filters of a table request, into an SNMP trap and
 * answers with one row that repeats the event and carries a return code. The request's constructor
 * copies the filter values and records in errors_ whether the event is usable. TakeSample() then
 * parses the attribute values, builds the trap text and lets sendTrap() choose between the DCH and
 * a direct send. The choice rests on the time of the last trap, which is shared by the requests of
 * the process. The answer row is added after success and failure alike.
 */
#include "agent/tables/zox_zoxact.h"

#include <atomic>
#include <cstring>
#include <new>
#include <optional>

#include "agent/core/settings.h"
#include "agent/tables/static_table_rows.h"
#include "platform/agentutil/time_of_day.h"
#include "platform/dchclient/dch_client.h"
#include "platform/dchshared/dch_protocol.h"
#include "platform/snmptrap/snmptrap.h"
#include "platform/trace/trace.h"

namespace {

using namespace zoxact;

// Capacities of the event's fields.
constexpr size_t kOriginNodeCapacity = 64;
constexpr size_t kSitNameCapacity = 32;
constexpr size_t kSitTimeCapacity = 20;
constexpr size_t kSeverityCapacity = 32;
constexpr size_t kCategoryCapacity = 32;
constexpr size_t kTrapDestCapacity = 256;
constexpr size_t kAttrValuesCapacity = 3200;
constexpr size_t kAttrValuesUCapacity = 4000;
// This limit and the next one cut the two values taken out of the attribute values, not a filter
// column.
constexpr size_t kSitOriginCapacity = 64;
constexpr size_t kAttrListCapacity = 4000;

// Looked for in the fourth and the fifth field of the attribute values, in that order.
const char kSitNodeMarker[] = "_SITNODE";
const char kAttrPrefMarker[] = "_ATTRPREF";

// The time of the agent's last trap, shared by every request of the table.
std::atomic<uint32_t> lastTrapTime{0};

// Null until zox_zoxact_init() has it filled, and null again once that manager is destroyed.
// Atomic because it may be read while another thread sets or clears it.
std::atomic<zox_zoxact_manager*> theManager{nullptr};

using static_table::ColumnSpec;
// Used both to describe columns and to compare them. The offsets are the constants addAnswerRow()
// writes with, so a column added here has to be written there too or it is answered as zeros.
const ColumnSpec kColumns[] = {
    {"originnode", "ORIGINNODE", kOriginNodeOffset, kOriginNodeLength, zil::kColumnText},
    {"reqrc", "REQRC", kReqrcOffset, 4, zil::kColumnInteger},
    {"sitname", "SITNAME", kSitNameOffset, kSitNameLength, zil::kColumnText},
    {"sitorg", "SITORG", kSitOrgOffset, kSitOrgLength, zil::kColumnText},
    {"sittime", "SITTIME", kSitTimeOffset, kSitTimeLength, zil::kColumnText},
    {"severity", "SEVERITY", kSeverityOffset, kSeverityLength, zil::kColumnText},
    {"category", "CATEGORY", kCategoryOffset, kCategoryLength, zil::kColumnText},
    {"trapdest", "TRAPDEST", kTrapDestOffset, kTrapDestLength, zil::kColumnText},
    {"attrvals", "ATTRVALS", kAttrValsOffset, kAttrValsLength, zil::kColumnText},
    {"attrvalsUTF8", "ATTRVALS_U", kAttrValsUOffset, kAttrValsULength, zil::kColumnUnicode},
};

// Copied out because the row is a plain character buffer, with no promise that the integer is
// aligned.
int32_t readReqrc(const char* row) {
  int32_t value;
  std::memcpy(&value, row + kReqrcOffset, sizeof(value));
  return value;
}

// The text that follows `marker` in `field`, after the one separator character that follows
// the marker (the "=" of "_SITNODE=host"), cut to `capacity`; nullopt without the marker.
std::optional<std::string> textAfterMarker(const std::string& field, const char* marker,
                                           size_t capacity) {
  size_t at = field.find(marker);
  if (at == std::string::npos) return std::nullopt;
  // For "_SITNODE=host" the marker is 8 long and found at 0, so the text starts at 9 and is
  // "host".
  size_t start = at + std::strlen(marker) + 1;
  // With the marker at the very end, start lies past the field and substr() would throw. The
  // marker was found, so the answer is an empty text and not nullopt.
  if (start >= field.size()) return std::string();
  return field.substr(start, capacity);
}

}  // namespace

// ---- manager -------------------------------------------------------------------------------

zox_zoxact_manager::zox_zoxact_manager(ZoxactRoutes routes)
    : TableManager("ZOX", "ZOXACT"), routes_(std::move(routes)) {
  // Only routes the caller left empty are filled, so a caller can put its own functions in place
  // of the real senders.
  if (!routes_.rapidTrapEmit) routes_.rapidTrapEmit = ZOXS_RapidTrapEmit;
  if (!routes_.provideAction) {
    routes_.provideAction = [](uint16_t type, const char* owner, const char* node,
                               const char* subnode, const char* name, int32_t id, uint16_t utf8,
                               const char* parameters) {
      return dc_provideAction(type, owner, node, subnode, name, id, utf8, parameters);
    };
  }
}

zox_zoxact_manager::~zox_zoxact_manager() {
  zox_zoxact_manager* self = this;
  // Clears the pointer only if it still names this object, so destroying a manager that is not the
  // current one changes nothing. The exchange overwrites its first argument on failure, hence the
  // local copy of this.
  theManager.compare_exchange_strong(self, nullptr);
}

qvagx* zox_zoxact_manager::CreateQvagx(RequestDetail* detail, ContextInfo* context) {
  // If there is no memory for the object, the caller gets null instead of an exception.
  return new (std::nothrow) zox_zoxact_agent(detail, context, this);
}

zox_zoxact_manager* getZoxactManager() { return theManager.load(); }

int32_t zox_zoxact_init() {
  return static_table::createAndRegister(theManager, "ZOX.ZOXACT");
}

// ---- request object: columns ----------------------------------------------------------------

zox_zoxact_base::zox_zoxact_base(RequestDetail* detail, ContextInfo* context,
                                 TableManager* manager)
    : qvagx(detail, context, manager) {
  SetRowSize(kRowSize);
  // One row is enough, as a sample adds a single answer row.
  SetAllocationDefault(1);
}

int zox_zoxact_base::GetColumnInfo(ColumnInfo* info, int column) {
  return static_table::describeColumn(kColumns, info, column);
}

int zox_zoxact_base::ColumnIsException(const void* row, const char* column, int op,
                                       const char* value) {
  return static_table::compareColumn(kColumns, row, column, op, value);
}

int zox_zoxact_base::AddData(const char* rows, int count) {
  return static_table::addRows(*this, rows, count);
}

void zox_zoxact_base::PrintSelf() {
  static_table::traceRequest(*this, "zox_zoxact");
  for (int i = 0; i < NumDataItems(); ++i) {
    const char* row = Data(i);
    if (row == nullptr) continue;
    // The precisions cap each text at its column width, because a text that fills its column may
    // have no terminating zero. The two attribute value columns are left out.
    LOQ1_Printf(loq1::kError,
                "  row %d: originnode <%.64s> reqrc %d sitname <%.32s> sitorg <%.64s> sittime "
                "<%.20s> severity <%.32s> category <%.32s> trapdest <%.256s>",
                i, row + kOriginNodeOffset, readReqrc(row), row + kSitNameOffset,
                row + kSitOrgOffset, row + kSitTimeOffset, row + kSeverityOffset,
                row + kCategoryOffset, row + kTrapDestOffset);
  }
}

// ---- request object: the event and its trap ----------------------------------------------

zox_zoxact_agent::zox_zoxact_agent(RequestDetail* detail, ContextInfo* context,
                                   zox_zoxact_manager* manager)
    : zox_zoxact_base(detail, context, manager),
      routes_(manager->routes()),
      handle_(Handle()),
      row_(kRowSize, '\0') {
  // Ties the beginning of a column name to the member that takes the value and to the length it is
  // cut to. If a column is given twice, the later value replaces the earlier one.
  struct Field {
    const char* prefix;
    std::string* target;
    size_t capacity;
  };
  // Matched by the beginning of the column name, in this order (ATTRVALS_U before ATTRVALS).
  const Field fields[] = {
      {"ORIGINNODE", &originNode_, kOriginNodeCapacity},
      {"SITNAME", &sitName_, kSitNameCapacity},
      {"SITTIME", &sitTime_, kSitTimeCapacity},
      {"SEVERITY", &severity_, kSeverityCapacity},
      {"CATEGORY", &category_, kCategoryCapacity},
      {"TRAPDEST", &trapDestination_, kTrapDestCapacity},
      {"ATTRVALS_U", &attrValuesU_, kAttrValuesUCapacity},
      {"ATTRVALS", &attrValues_, kAttrValuesCapacity},
  };
  FLT1_FILTERINFO* triplet = nullptr;
  while (GetFilterInfo(&triplet) != zil::kNoMoreFilters) {
    const Field* match = nullptr;
    for (const Field& field : fields) {
      if (triplet->columnName.starts_with(field.prefix)) {
        match = &field;
        break;
      }
    }
    // The remaining filters are still read after an unknown column, so the answer row can repeat
    // them. REQRC and SITORG, which the table only answers, have no entry above and end up here
    // too.
    if (match == nullptr) {
      LOQ1_TRACE(loq1::kError, "Error: Unrecognized column <%-10.10s>", triplet->columnName.c_str());
      errors_ = 1;
      continue;
    }
    *match->target = static_table::filterText(*triplet, match->capacity);
  }

  // A list that is empty or starts with ";" has no first field, which parseValueList() would
  // refuse. One usable list out of the two is enough.
  auto meaningful = [](const std::string& values) { return !values.empty() && values[0] != ';'; };
  if (!meaningful(attrValues_) && !meaningful(attrValuesU_)) {
    LOQ1_TRACE(loq1::kError, "Error: situation event <%s> without attribute values", sitName_.c_str());
    errors_ = 1;
  } else {
    const std::string* withTilde = attrValues_.find('~') != std::string::npos    ? &attrValues_
                                   : attrValuesU_.find('~') != std::string::npos ? &attrValuesU_
                                                                                 : nullptr;
    // One "~" is accepted, as it just ends the fifth field. A second one means that further items
    // follow, and parseValueList() reads only up to the first.
    if (withTilde != nullptr &&
        withTilde->find('~', withTilde->find('~') + 1) != std::string::npos) {
      LOQ1_TRACE(loq1::kError, "Error: Operation Mode of Take_action_once not supported.");
      LOQ1_TRACE(loq1::kError, "       Change your Policy to use Take_action_on_each_item.");
      errors_ = 1;
    }
  }

  // A destination is sent to, directly or by the data provider: only "host" or "host:port".
  if (!trapDestination_.empty() && !zoxs::parseTrapDestination(trapDestination_)) {
    LOQ1_TRACE(loq1::kError, "Error: trap destination <%s> refused: \"host\" or \"host:port\" expected",
               trapDestination_.c_str());
    errors_ = 1;
  }
}

zox_zoxact_agent::~zox_zoxact_agent() = default;

// The outputs are written only on success, so after a refusal the answer row has an empty SITORG.
// For example "p;x;y;_SITNODE=h1;_ATTRPREF=A~more" gives "h1" and "A". The second and third field
// are split off but not checked.
bool zox_zoxact_agent::parseValueList(const std::string& values, std::string* sitOrigin,
                                      std::string* attrList) {
  // Four fields ended by ";", then a fifth that runs to the next "~" (or the end).
  std::string fields[5];
  size_t position = 0;
  int found = 0;
  for (; found < 4; ++found) {
    size_t end = values.find(';', position);
    if (end == std::string::npos) break;
    fields[found] = values.substr(position, end - position);
    position = end + 1;
  }
  if (found == 0 || fields[0].empty()) {
    LOQ1_TRACE(loq1::kError, "Error: predicate could not be determined <%s>", values.c_str());
    return false;
  }
  // The second condition catches a list that ends with its fourth ";", such as "a;b;c;d;":
  // position is then 8, equal to the size, and there is no fifth field.
  if (found < 4 || position >= values.size()) {
    LOQ1_TRACE(loq1::kError, "Error: attribute values <%s> lack their fields", values.c_str());
    return false;
  }
  size_t tilde = values.find('~', position);
  fields[4] = values.substr(position, tilde == std::string::npos ? std::string::npos : tilde - position);

  auto origin = textAfterMarker(fields[3], kSitNodeMarker, kSitOriginCapacity);
  if (!origin) {
    LOQ1_TRACE(loq1::kError, "Error: %s not found in <%s>", kSitNodeMarker, fields[3].c_str());
    return false;
  }
  auto list = textAfterMarker(fields[4], kAttrPrefMarker, kAttrListCapacity);
  if (!list) {
    LOQ1_TRACE(loq1::kError, "Error: %s not found in <%s>", kAttrPrefMarker, fields[4].c_str());
    return false;
  }
  *sitOrigin = *origin;
  *attrList = *list;
  return true;
}

// Returns 0 once the trap is handed over by either route. The length limit holds for the DCH route
// only; a direct trap is passed on at its full length.
int zox_zoxact_agent::sendTrap(const std::string& text, int32_t actionID) {
  auto throughDch = [&] {
    // The DCH refuses longer parameters without an answer: say so instead of reporting success.
    if (text.size() > dch::kActionParmsMax) {
      LOQ1_TRACE(loq1::kError,
                 "Error: TRAPEMIT for situation <%s>: trap text of %zu characters exceeds the "
                 "DCH's %zu",
                 sitName_.c_str(), text.size(), dch::kActionParmsMax);
      return -1;
    }
    int result = routes_.provideAction(1, sitName_.c_str(), originNode_.c_str(),
                                       originNode_.c_str(), "TRAPEMIT", actionID, 0, text.c_str());
    if (result != 0) {
      LOQ1_TRACE(loq1::kError, "Error: TRAPEMIT for situation <%s> node <%s> not handed to the DCH: %d",
                 sitName_.c_str(), originNode_.c_str(), result);
    }
    return result;
  };
  uint32_t now = ZOX0_GetTimeOfDay();
  // Reading the old time and storing the new one is a single step, so two requests at the same
  // moment do not both see the same previous trap. The time is stored before sending, so failed
  // attempts count as well.
  uint32_t previous = lastTrapTime.exchange(now);
  // The unsigned difference stays right when the clock value wraps: with previous 4294967290 and
  // now 10 it is 16. A trap that follows the last one closely takes the direct route below.
  if (static_cast<uint32_t>(now - previous) >= kRapidTrapMs) return throughDch();
  int result = routes_.rapidTrapEmit(trapDestination_.c_str(), text.c_str());
  if (result == 0) return 0;
  LOQ1_TRACE(loq1::kError, "Error: direct trap to <%s> failed (%d); handing it to the DCH",
             trapDestination_.c_str(), result);
  return throughDch();
}

void zox_zoxact_agent::TakeSample() {
  int32_t actionID = getNextActionID();
  std::string sitOrigin;
  // errors_ is not reset here, so after a failure in the constructor or in an earlier sample no
  // trap is sent, and the row added below reports -1.
  if (errors_ == 0) {
    ClearCount();
    // The ATTRVALS_U text is preferred as soon as it holds a ";"; otherwise, for instance when it
    // is empty, ATTRVALS is parsed.
    const std::string& values =
        attrValuesU_.find(';') != std::string::npos ? attrValuesU_ : attrValues_;
    std::string attrList;
    if (!parseValueList(values, &sitOrigin, &attrList)) {
      errors_ = 1;
    } else {
      // NODE carries the origin parsed from the attribute values. originNode_ is not part of the
      // text; sendTrap() passes it as the node of the action.
      std::string text = "DEST(" + trapDestination_ + ") SIT(" + sitName_ + ") TIME(" + sitTime_ +
                         ") NODE(" + sitOrigin + ") SEV(" + severity_ + ") CAT(" + category_ +
                         ") LIST(" + attrList + ")";
      errors_ = sendTrap(text, actionID);
    }
  }
  addAnswerRow(sitOrigin);
}

void zox_zoxact_agent::addAnswerRow(const std::string& sitOrigin) {
  char* row = row_.data();
  // The buffer is kept from sample to sample, so it is cleared to leave nothing of an earlier row.
  std::memset(row, 0, row_.size());
  static_table::putText(row + kOriginNodeOffset, kOriginNodeLength, originNode_);
  // Whatever code the failure had, the row shows only 0 or -1; the code itself goes to the trace
  // when a send fails.
  int32_t reqrc = errors_ == 0 ? 0 : -1;
  std::memcpy(row + kReqrcOffset, &reqrc, sizeof(reqrc));
  static_table::putText(row + kSitNameOffset, kSitNameLength, sitName_);
  static_table::putText(row + kSitOrgOffset, kSitOrgLength, sitOrigin);
  static_table::putText(row + kSitTimeOffset, kSitTimeLength, sitTime_);
  static_table::putText(row + kSeverityOffset, kSeverityLength, severity_);
  static_table::putText(row + kCategoryOffset, kCategoryLength, category_);
  static_table::putText(row + kTrapDestOffset, kTrapDestLength, trapDestination_);
  static_table::putText(row + kAttrValsOffset, kAttrValsLength, attrValues_);
  static_table::putText(row + kAttrValsUOffset, kAttrValsULength, attrValuesU_);
  AddData(row, 1);
}
