// Rule starts and stops and demand requests of the application-table requests: the take actions
// that tell a subnode's data provider, through the DCH, that a situation starts or stops
// sampling its source, or that a report is wanted now.
#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "agent/core/settings.h"
#include "agent/core/user_data.h"
#include "agent/tables/zox_telmora.h"
#include "platform/agentutil/clock.h"
#include "platform/dchclient/dch_client.h"
#include "platform/trace/trace.h"

namespace {

// Goes with both RULESTART and RULESTOP, while kActionTypeReport goes with the demand commands of
// processDemandRequest.
constexpr int16_t kActionTypeRule = 2;
constexpr int16_t kActionTypeReport = 5;
// Capacity of a demand request's command parameters.
constexpr size_t kMaxDemandParameters = 4096;

// Indexed by compareOperator - 1, so code 1 gives EQ, 3 gives GE and 10 gives LIKE. The order is
// therefore part of the contract and must match the blank-padded copy in whereText. Neither table
// is bounds-checked by itself, so the user must test for 1 to 10 first.
const char* const kRuleOperators[] = {"EQ", "NE", "GE", "LE", "LT", "GT", "OR", "AND", "NOT", "LIKE"};

// The column number of "XO" and decimal digits; -1 for any other name.
int filterColumn(const std::string& name) {
  // The size limits require one to five digits after "XO", so the largest result is 99999 and the
  // sum below cannot overflow an int. "XO12" gives 12, a bare "XO" gives -1. "XO0" gives 0, which
  // the callers reject separately.
  if (name.size() < 3 || name.compare(0, 2, "XO") != 0 || name.size() > 7) return -1;
  int number = 0;
  for (size_t i = 2; i < name.size(); ++i) {
    if (name[i] < '0' || name[i] > '9') return -1;
    number = number * 10 + (name[i] - '0');
  }
  return number;
}

// The triplet's value as an integer: binary of the data type's width when the data type is an
// integer type, else its decimal text. False when the value is too short or not a number.
bool filterInteger(const FLT1_FILTERINFO& filter, int64_t* out) {
  // The usable length is the smaller of the declared length and the bytes really held, and zero
  // for a negative length, so the copies below never read past the value.
  const size_t length = std::min<size_t>(filter.valueLength > 0 ? filter.valueLength : 0,
                                         filter.value.size());
  switch (filter.dataType) {
    case 496:
    case 484: {
      if (length < 4) return false;
      int32_t number;
      // Copied rather than cast, since the bytes of a string need not be aligned for an int32_t.
      // The value is taken in the machine's own byte order.
      std::memcpy(&number, filter.value.data(), 4);
      *out = number;
      return true;
    }
    case 500: {
      if (length < 2) return false;
      int16_t number;
      std::memcpy(&number, filter.value.data(), 2);
      *out = number;
      return true;
    }
    case 2: {
      if (length < 2) return false;
      // Unsigned, unlike case 500: the bytes FF FF give 65535 here but -1 there.
      uint16_t number;
      std::memcpy(&number, filter.value.data(), 2);
      *out = number;
      return true;
    }
    default: {
      std::string digits = filter.value.substr(0, length);
      if (digits.empty()) return false;
      char* end = nullptr;
      // strtoll sets errno only on failure and never clears it, so an old ERANGE would otherwise
      // make a good number look out of range.
      errno = 0;
      long long number = std::strtoll(digits.c_str(), &end, 10);
      // The whole text must be consumed, so "12x" and "12 " fail while "12" passes. The 32-bit
      // bounds make this branch agree with the binary ones, which lets buildRuleAttributeList
      // narrow the result to int without loss.
      if (*end != '\0' || errno == ERANGE || number < INT32_MIN || number > INT32_MAX) return false;
      *out = number;
      return true;
    }
  }
}

// Text values end at the first zero byte or at the usable length, whichever comes first, so
// padding after a terminator does not get into the generated text.
std::string valueText(const FLT1_FILTERINFO& filter) {
  size_t length = std::min<size_t>(filter.valueLength > 0 ? filter.valueLength : 0,
                                   filter.value.size());
  std::string text = filter.value.substr(0, length);
  size_t zero = text.find('\0');
  if (zero != std::string::npos) text.erase(zero);
  return text;
}

std::string format(const char* pattern, ...) __attribute__((format(printf, 1, 2)));
// Formats in two passes: the first only measures, the second writes into a string of exactly that
// size. A formatting error or an empty result gives an empty string.
std::string format(const char* pattern, ...) {
  va_list args;
  va_start(args, pattern);
  va_list again;
  // The measuring pass uses up `args`, so the writing pass needs its own copy, made beforehand.
  va_copy(again, args);
  int needed = std::vsnprintf(nullptr, 0, pattern, args);
  va_end(args);
  std::string out(needed > 0 ? static_cast<size_t>(needed) : 0, '\0');
  // The extra byte is for the terminator, which vsnprintf writes over the string's own closing
  // zero.
  if (needed > 0) std::vsnprintf(out.data(), out.size() + 1, pattern, again);
  va_end(again);
  return out;
}

}  // namespace

bool buildRuleAttributeList(qvagx& request, const userDataInfo& definition, size_t capacity,
                            std::string* list) {
  list->clear();
  FLT1_FILTERINFO* filter = nullptr;
  bool ok = true;
  // The walk runs to its end, so that the next walker starts at the first triplet.
  while (request.GetFilterInfo(&filter) != zil::kNoMoreFilters) {
    // Once a triplet has failed, the later ones are fetched but not examined. Names without the
    // "XO" prefix, such as ORIGINNODE, are left out without an error.
    if (!ok || filter == nullptr || filter->columnName.compare(0, 2, "XO") != 0) continue;
    if (filter->valueLength < 0) {
      LOQ1_TRACE(loq1::kError, "Error: value length %d of column <%.16s>", filter->valueLength,
                 filter->columnName.c_str());
      ok = false;
      continue;
    }
    int column = filterColumn(filter->columnName);
    const attrInfo_t* attribute = definition.getAttrInfoChecked(column);
    // Column 0 is the origin node, which is not an attribute the provider can filter on, so it
    // counts as a failure just like an unknown column.
    if (attribute == nullptr || column == 0) {
      LOQ1_TRACE(loq1::kError, "Error: filter column <%.16s> is not a column of table <%s>",
                 filter->columnName.c_str(), definition.getTableName());
      ok = false;
      continue;
    }
    // Triplets with a function are left out of the rule text, but only after the length and column
    // checks, so a bad column in one of them still fails the whole list.
    if (filter->functionType != 0) continue;
    if (filter->compareOperator < 1 || filter->compareOperator > 10) {
      LOQ1_TRACE(loq1::kError, "Error: compare operator %d of column <%s> is not handled",
                 filter->compareOperator, filter->columnName.c_str());
      ok = false;
      continue;
    }
    // For example, an attribute Cpu with operator code 3 and value 80 becomes "(Cpu GE 80) ", with
    // a trailing blank that separates it from the next triplet.
    const char* op = kRuleOperators[filter->compareOperator - 1];
    std::string triplet;
    if (attribute->type == kAttrTypeInteger || attribute->type == kAttrTypeEnumInteger) {
      int64_t number = 0;
      if (!filterInteger(*filter, &number)) {
        LOQ1_TRACE(loq1::kError, "Error: value of length %d for integer column <%s> is not a number",
                   filter->valueLength, filter->columnName.c_str());
        ok = false;
        continue;
      }
      triplet = format("(%s %s %d) ", attribute->attrName.c_str(), op, static_cast<int>(number));
    } else {
      std::string value = valueText(*filter);
      triplet = format("(%s %s %-*.*s) ", attribute->attrName.c_str(), op,
                       static_cast<int>(value.size()), static_cast<int>(value.size()), value.c_str());
    }
    // The trailing blank counts towards the capacity although the last one is removed at the end.
    // Nothing is cut short: a triplet that does not fit fails the list.
    if (list->size() + triplet.size() > capacity) {
      LOQ1_TRACE(loq1::kError, "Error: rule filters longer than %zu characters", capacity);
      ok = false;
      continue;
    }
    *list += triplet;
  }
  // Removes the separator after the last triplet. The emptiness test matters because pop_back on
  // an empty string is undefined, and a request without usable filters succeeds with an empty
  // list. After a failure the list may hold a partial text and must not be used.
  if (ok && !list->empty()) list->pop_back();
  return ok;
}

namespace {

// Builds the clause in one walk over the triplets, each adding a name, an operator, a value and
// then a connector or the closing bracket. Cpu GE 80 joined by AND to Name EQ X gives "WHERE(Cpu
// GE 80 AND Name EQ X)". As in the rule list, the walk continues to its end after a failure, which
// is reported through `ok`.
std::string whereText(qvagx& request, const userDataInfo* definition, bool* ok) {
  std::string clause = "WHERE(";
  *ok = true;
  FLT1_FILTERINFO* filter = nullptr;
  while (request.GetFilterInfo(&filter) != zil::kNoMoreFilters) {
    if (!*ok || filter == nullptr) continue;
    if (filter->columnName == "ORIGINNODE" || filter->compareOperator == 0 ||
        filter->columnName.compare(0, 2, "XO") != 0) {
      continue;
    }
    if (filter->valueLength < 0) {
      LOQ1_TRACE(loq1::kError, "Error: value length %d of column <%.16s>", filter->valueLength,
                 filter->columnName.c_str());
      *ok = false;
      continue;
    }
    int column = filterColumn(filter->columnName);
    const attrInfo_t* attribute =
        definition != nullptr ? definition->getAttrInfoChecked(column) : nullptr;
    // Without a definition the columns cannot be checked, so the clause keeps the raw "XO" names
    // instead of failing.
    if (definition != nullptr && (attribute == nullptr || column == 0)) {
      LOQ1_TRACE(loq1::kError, "Error: filter column <%.16s> is not a column of the table",
                 filter->columnName.c_str());
      *ok = false;
      continue;
    }
    clause += attribute != nullptr ? attribute->attrName : filter->columnName;
    if (filter->functionType == 0) {
      static const char* const kOperators[] = {" EQ ", " NE ", " GE ", " LE ", " LT ",
                                               " GT ", " OR ", " AND ", " NOT ", " LIKE "};
      clause += filter->compareOperator >= 1 && filter->compareOperator <= 10
                    ? kOperators[filter->compareOperator - 1]
                    : " ?? ";
    }
    const size_t length = std::min<size_t>(filter->valueLength > 0 ? filter->valueLength : 0,
                                           filter->value.size());
    switch (filter->dataType) {
      case 496:
      case 484:
      case 500:
      case 2: {
        int64_t number = 0;
        if (!filterInteger(*filter, &number)) {
          LOQ1_TRACE(loq1::kError, "Error: value of length %d too short for data type %d",
                     filter->valueLength, filter->dataType);
          *ok = false;
          // Inside the switch this `continue` moves on to the next triplet, so no connector is
          // added. The column name is already in the clause by then, so the text is incomplete
          // whenever `ok` is false.
          continue;
        }
        clause += std::to_string(number);
        break;
      }
      case 480:
      case 1000: {
        // Type 480 is read as a 4-byte float and type 1000 as an 8-byte double. A longer value is
        // accepted and only its first bytes are used.
        const size_t width = filter->dataType == 480 ? 4 : 8;
        if (length < width) {
          LOQ1_TRACE(loq1::kError, "Error: value of length %d too short for data type %d",
                     filter->valueLength, filter->dataType);
          *ok = false;
          continue;
        }
        double number;
        if (width == 4) {
          float single;
          std::memcpy(&single, filter->value.data(), 4);
          number = single;
        } else {
          std::memcpy(&number, filter->value.data(), 8);
        }
        // "%f" always writes six decimals, so 0.5 appears as 0.500000 and smaller fractions are
        // rounded away.
        clause += format("%f", number);
        break;
      }
      case 452:
      case 460:
        clause += valueText(*filter);
        break;
      default:
        break;
    }
    // The connector comes from the current triplet and not the next one: a value below 1 marks the
    // end of the condition and closes the bracket opened by "WHERE(".
    if (filter->logicalOperator < 1) {
      clause += ")";
    } else if (filter->logicalOperator == zil::kLogicalOR) {
      clause += " OR ";
    } else if (filter->logicalOperator == zil::kLogicalAND) {
      clause += " AND ";
    } else {
      clause += " ?? ";
    }
  }
  return clause;
}

}  // namespace

std::string buildWhereText(qvagx& request, const userDataInfo* definition) {
  bool ok = true;
  // The success flag is dropped here, so a caller gets whatever text was built; buildWhereClause
  // is the variant that reports a failure.
  return whereText(request, definition, &ok);
}

int zox_telmora_agent::buildWhereClause(std::string* clause) {
  bool ok = true;
  *clause = whereText(*this, _coInfo.get(), &ok);
  // A return of 0 means either an empty clause or a failure, and only `failed_` tells them apart.
  // The caller has to test it afterwards, as processDemandRequest does.
  if (!ok) {
    failed_ = true;
    return 0;
  }
  return clause->size() > std::strlen("WHERE(") ? 1 : 0;
}

int zox_telmora_agent::processRuleStart(int index) {
  distInfo& slot = _distInfo[static_cast<size_t>(index)];
  // A local counted reference keeps the definition alive until the action has been sent.
  std::shared_ptr<userDataInfo> table = _coInfo;
  if (!table) {
    LOQ1_TRACE(loq1::kError, "Error: no table definition for the rule start of <%s>",
               situationName_.c_str());
    return 1;
  }
  samplesList* registry = getSamplesList();
  std::optional<std::string> untouched =
      registry != nullptr ? registry->getSubnodeNameUntouched(slot.subnodeName, _tableName)
                          : std::nullopt;
  // A subnode the registry does not know is still addressed, under the slot's own name.
  // processRuleStop differs: it sends nothing in that case.
  const std::string actionNode = untouched.value_or(slot.subnodeName);
  // With 20 attributes per table this gives 2301 characters, which is above kMaxActionParameters,
  // so the check of the finished parameters below is then the tighter limit. The floor of one
  // attribute keeps the capacity at 401 or more.
  const size_t capacity = 100 * static_cast<size_t>(std::max(getMaxAttrsPerTable(), 1)) + 301;
  std::string attributes;
  if (!buildRuleAttributeList(*this, *table, capacity, &attributes)) return 1;
  const std::string parameters =
      format("INTERVAL=%d APPLNAME=%s ATTRGROUP=%s ATTRIBUTES=%s", Interval(),
             table->applName().c_str(), table->attrGroup().c_str(), attributes.c_str());
  if (parameters.size() > kMaxActionParameters) {
    LOQ1_TRACE(loq1::kError, "Error: RULESTART parameters of %zu characters for <%s> exceed %zu",
               parameters.size(), situationName_.c_str(), kMaxActionParameters);
    return 1;
  }
  // The number stays in the slot because processRuleStop sends the same one, which ties the stop
  // to this start. A new start overwrites it, so a running rule should be stopped first.
  slot.actionID = getNextActionID();
  int rc = dc_provideAction(kActionTypeRule, situationName_.c_str(), actionNode.c_str(),
                            slot.subnodeName.c_str(), "RULESTART", slot.actionID, 0,
                            parameters.c_str());
  if (rc != 0) {
    LOQ1_TRACE(loq1::kError, "Error: dc_provideAction RULESTART for situation <%s> node <%s> returned %d",
               situationName_.c_str(), actionNode.c_str(), rc);
    return 1;
  }
  return 0;
}

int zox_telmora_agent::processRuleStop(int index) {
  distInfo& slot = _distInfo[static_cast<size_t>(index)];
  samplesList* registry = getSamplesList();
  std::optional<std::string> untouched =
      registry != nullptr ? registry->getSubnodeNameUntouched(slot.subnodeName, _tableName)
                          : std::nullopt;
  // With no registered subnode there is no provider to tell, so the stop counts as done.
  if (!untouched) return 0;
  // RULESTOP carries no parameters; the situation name, the nodes and the action number from the
  // start identify the rule.
  int rc = dc_provideAction(kActionTypeRule, situationName_.c_str(), untouched->c_str(),
                            slot.subnodeName.c_str(), "RULESTOP", slot.actionID, 0, nullptr);
  if (rc != 0) {
    LOQ1_TRACE(loq1::kError, "Error: dc_provideAction RULESTOP for situation <%s> node <%s> returned %d",
               situationName_.c_str(), untouched->c_str(), rc);
    return 1;
  }
  return 0;
}

int zox_telmora_agent::processDemandRequest(int index, int16_t requestType) {
  distInfo& slot = _distInfo[static_cast<size_t>(index)];
  samplesList* registry = getSamplesList();
  std::optional<std::string> untouched =
      registry != nullptr ? registry->getSubnodeNameUntouched(slot.subnodeName, _tableName)
                          : std::nullopt;
  // A source that is not registered cannot be asked for fresh rows, so the request is served from
  // the cache at once. The start time 0 sets no lower limit on the age of the rows.
  if (!untouched) return emitCached(slot, 0);
  slot.actionID = getNextActionID();
  std::shared_ptr<userDataInfo> table = _coInfo;
  if (!table) {
    LOQ1_TRACE(loq1::kError, "Error: no table definition for the demand request of table <%s>",
               _tableName.c_str());
    failed_ = true;
    return 0;
  }
  std::string command, parameters;
  // The request type decides the command and its leading parameters. A situation must have a name,
  // whereas history without one uses the name HISTORY and shares the situation command. Any other
  // type marks the request as failed.
  switch (requestType) {
    case kRequestReport:
      command = "REPORT_REQUEST";
      parameters = "ATTRGROUP=" + table->attrGroup();
      break;
    case kRequestSituation:
      if (situationName_.empty()) {
        failed_ = true;
        return 0;
      }
      command = "SITUATION_REQUEST";
      parameters = "SITNAME=" + situationName_ + " ATTRGROUP=" + table->attrGroup();
      break;
    case kRequestHistory:
      command = "SITUATION_REQUEST";
      parameters = "SITNAME=" + (situationName_.empty() ? std::string("HISTORY") : situationName_) +
                   " ATTRGROUP=" + table->attrGroup();
      break;
    default:
      failed_ = true;
      return 0;
  }
  std::string where;
  if (buildWhereClause(&where) != 0) parameters += " " + where;
  // Needed because buildWhereClause returns 0 for a failure too; without this test a request with
  // a bad filter would go out unfiltered.
  if (failed_) return 0;
  // The smaller limit applies, so the parameters may be at most 1024 characters although the
  // demand capacity is 4096.
  if (parameters.size() > std::min(kMaxDemandParameters, kMaxActionParameters)) {
    LOQ1_TRACE(loq1::kError, "Error: %s parameters of %zu characters for table <%s> too long",
               command.c_str(), parameters.size(), _tableName.c_str());
    failed_ = true;
    return 0;
  }
  // The outstanding report is registered before the provider is asked, so that a provider that
  // answers at once finds it.
  const int32_t now = static_cast<int32_t>(telmoraClock().wallSeconds());
  int rc = dc_deferReportRequest(slot.actionID, handle_, now, _applKey.c_str(), _tableName.c_str(),
                                 slot._sourceName.c_str());
  if (rc != 0) {
    LOQ1_TRACE(loq1::kError, "Error: dc_deferReportRequest for table <%s> source <%s> returned %d",
               _tableName.c_str(), slot._sourceName.c_str(), rc);
    // The provider has not been asked at this point, so no answer will come and the cached rows
    // are the best result available.
    return emitCached(slot, 0);
  }
  rc = dc_provideAction(kActionTypeReport, "NULL", untouched->c_str(), slot.subnodeName.c_str(),
                        command.c_str(), slot.actionID, 0, parameters.c_str());
  if (rc != 0) {
    LOQ1_TRACE(loq1::kError, "Error: dc_provideAction %s for node <%s> returned %d", command.c_str(),
               untouched->c_str(), rc);
    return emitCached(slot, 0);
  }
  // Reached only when both the registration and the action succeeded. The zero returned then means
  // that no rows were emitted yet, not that there are none: `deferInProgress` marks the slot as
  // still waiting for its provider.
  DeferSample();
  slot.deferInProgress = true;
  return 0;
}
