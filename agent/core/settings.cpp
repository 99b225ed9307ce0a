#include "agent/core/settings.h"

#include <unicode/uloc.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <climits>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>

#include "platform/agentutil/productspec.h"
#include "platform/agentutil/setting_number.h"
#include "platform/trace/trace.h"

namespace {

// The 29 variables in the order the environment is read.
enum Variable : int {
  kMaxEventEntries,
  kMaxApplications,
  kMaxAttrGroupsPerAppl,
  kCleanupTrigger,
  kWriteOptlog,
  kStartupDP,
  kActionTableName,
  kWaitUDL,
  kValuesBufSize,
  kMaxCols,
  kAgentLocale,
  kEmitDupRec,
  kClientProcess,
  kMaxDeferredRequest,
  kAtomicSituations,
  kPyrCommand,
  kNodenameUsageNormal,
  kTimestampFormat,
  kDemandReport,
  kMaxDeferredReportRequest,
  kReportRequestExpiration,
  kGlobalizationEnabled,
  kTakeActionLogonid,
  kWaitForApiServer,
  kIgnoreClearPriorData,
  kHttpUseQopLogonid,
  kOutputDebug,
  kUseHostinfo,
  kEnumintFormat,
  kVariableCount
};

constexpr std::array<const char*, kVariableCount> kVariableNames = {
    "ZOXA_MAX_EVENT_ENTRIES",
    "ZOXA_MAX_APPLICATIONS",
    "ZOXA_MAX_ATTRGROUPS_PER_APPL",
    "ZOXA_CLEANUP_TRIGGER",
    "ZOXA_WRITE_OPTLOG",
    "ZOXA_STARTUP_DP",
    "ZOXA_ACTION_TABLE_NAME",
    "ZOXA_WAIT_UDL",
    "ZOXA_VALUES_BUF_SIZE",
    "ZOG_MAXCOLS",
    "AGENT_LOCALE",
    "ZOXA_EMIT_DUP_REC",
    "ZOXA_CLIENT_PROCESS",
    "ZOXA_MAX_DEFERRED_REQUEST",
    "ZOXA_ATOMIC_SITUATIONS",
    "ZOXA_PYR_COMMAND",
    "ZOXA_NODENAME_USAGE_NORMAL",
    "ZOXA_TIMESTAMP_FORMAT",
    "ZOXA_DEMAND_REPORT",
    "ZOXA_MAX_DEFERRED_REPORT_REQUEST",
    "ZOXA_REPORT_REQUEST_EXPIRATION",
    "ZOXA_GLOBALIZATION_ENABLED",
    "ZOXA_TAKE_ACTION_LOGONID",
    "ZOXA_WAIT_FOR_API_SERVER",
    "ZOXA_IGNORE_CLEAR_PRIOR_DATA",
    "ZOXA_HTTP_USE_QOP_LOGONID",
    "ZOXP_OUTPUT_DEBUG",
    "ZOXA_USE_HOSTINFO",
    "ZOXA_ENUMINT_FORMAT",
};

constexpr size_t kActionTableNameLength = 10;
constexpr size_t kAgentLocaleLength = 16;
constexpr const char* kDefaultActionTableName = "XOG6034300";

constexpr int32_t kAttrGroupsMaximum = 256;
constexpr int32_t kAttrGroupsDefault = 64;
constexpr int32_t kAttrGroupsPersonalityDefault = 256;

struct SettingsRecord {
  // Raw values as the environment gave them; each points at storage that lives as long as the
  // process (VEN1_GetEnv's own copies, or the test copies below).
  std::array<const char*, kVariableCount> raw{};

  int32_t maxEventEntries = 0;
  int32_t maxApplications = 0;
  int32_t maxAttrGroupsPerAppl = 0;
  int32_t cleanupTrigger = 0;
  int32_t waitUDL = 0;
  int32_t valuesBufSize = 0;
  int32_t maxAttrsPerTable = 0;
  int32_t emitDupRec = 0;
  int32_t maxDeferredRequest = 0;
  int32_t maxDeferredReportRequest = 0;
  int32_t reportRequestExpiration = 0;

  char writeOptlog = 0;
  char pyrCommand = 0;
  char nodenameUsageNormal = 0;
  char timestampFormat = 0;
  std::atomic<char> demandReport{0};
  char globalizationEnabled = 0;
  char ignoreClearPriorData = 0;
  char takeActionLogonid = 0;
  char httpUseQopLogonid = 0;
  char outputDebug = 0;
  char useHostinfo = 0;
  char enumintFormat = 0;

  std::array<char, kActionTableNameLength + 1> actionTableName{};
  std::array<char, kAgentLocaleLength + 1> agentLocale{};
};

SettingsRecord gRecord;

std::once_flag gReadOnce;

std::atomic<int32_t> gActionID{0};
std::atomic<std::time_t> gLastActionTime{std::time(nullptr)};

std::atomic<samplesList*> gSamplesList{nullptr};
std::atomic<applicationProbeList*> gApplicationProbeList{nullptr};
std::atomic<tableManagerList*> gTableManagerList{nullptr};
std::atomic<atomicSituationList*> gAtomicSituationList{nullptr};

// Taken as the program starts (static initialisation), whoever asks first.
[[maybe_unused]] const char* const kDefaultLocaleAtStart = getDefaultLocale();

// The value of a variable, with an empty one counting as unset.
const char* setValue(Variable variable) {
  const char* value = gRecord.raw[variable];
  return (value != nullptr && value[0] != '\0') ? value : nullptr;
}

// A number setting: the number the text starts with, by the one rule for settings; a text that
// does not start with one counts as 0 (out of range for every setting whose range excludes 0,
// which then takes its default with a warning).
int32_t convertDecimal(const char* text) { return zox::readSettingNumber(text).value; }

struct NumberRule {
  Variable variable;
  int32_t defaultValue;
  int32_t minimum;
  int32_t maximum;
};

int32_t settleNumber(const NumberRule& rule) {
  const char* value = setValue(rule.variable);
  if (value == nullptr) return rule.defaultValue;
  int32_t converted = convertDecimal(value);
  if (converted < rule.minimum || converted > rule.maximum) {
    LOQ1_TRACE(loq1::kError,
               "Warning: %s value %d is out of range %d to %d.  Default %d is in effect.",
               kVariableNames[rule.variable], converted, rule.minimum, rule.maximum,
               rule.defaultValue);
    return rule.defaultValue;
  }
  return converted;
}

int32_t settleAttrGroups(bool personality) {
  const char* value = setValue(kMaxAttrGroupsPerAppl);
  if (value == nullptr) return personality ? kAttrGroupsPersonalityDefault : kAttrGroupsDefault;
  int32_t converted = convertDecimal(value);
  if (converted > kAttrGroupsMaximum) {
    LOQ1_TRACE(loq1::kError,
               "Warning: ZOXA_MAX_ATTRGROUPS_PER_APPL value %d exceeds maximum of %d.  %d is in "
               "effect.",
               converted, kAttrGroupsMaximum, kAttrGroupsMaximum);
    return kAttrGroupsMaximum;
  }
  if (converted <= 1) {
    LOQ1_TRACE(loq1::kError,
               "Warning: ZOXA_MAX_ATTRGROUPS_PER_APPL value %d is too low.  Default %d is in effect.",
               converted, kAttrGroupsDefault);
    return kAttrGroupsDefault;
  }
  return converted;
}

char settleLetter(Variable variable, char defaultLetter) {
  const char* value = setValue(variable);
  return value == nullptr ? defaultLetter : value[0];
}

template <size_t N>
void copyTruncated(std::array<char, N>& target, const char* text) {
  size_t length = strnlen(text, N - 1);
  std::memcpy(target.data(), text, length);
  target[length] = '\0';
}

void settleAll(bool personality, const AgentLocaleAssigner& assignAgentLocale) {
  SettingsRecord& r = gRecord;

  r.maxEventEntries = settleNumber({kMaxEventEntries, 100, 0, 100000});
  LOQ1_TRACE(loq1::kFlow, "MAX_EVENT_ENTRIES=%d", r.maxEventEntries);
  r.maxApplications = settleNumber({kMaxApplications, 64, 1, 1024});
  LOQ1_TRACE(loq1::kFlow, "MAX_APPLICATIONS=%d", r.maxApplications);
  r.waitUDL = settleNumber({kWaitUDL, 15, 0, 720});
  LOQ1_TRACE(loq1::kFlow, "MAX_WAIT_UDL=%d", r.waitUDL);
  r.emitDupRec = settleNumber({kEmitDupRec, 1, 0, 1});
  LOQ1_TRACE(loq1::kFlow, "EMIT_DUP_REC=%d", r.emitDupRec);
  r.maxAttrsPerTable = settleNumber({kMaxCols, 64, 1, 1024});
  LOQ1_TRACE(loq1::kFlow, "MAX_ATTRS_PER_TABLE=%d", r.maxAttrsPerTable);

  if (const char* locale = setValue(kAgentLocale)) {
    copyTruncated(r.agentLocale, locale);
    if (assignAgentLocale) assignAgentLocale(locale);
  } else {
    copyTruncated(r.agentLocale, getDefaultLocale());
  }
  LOQ1_TRACE(loq1::kFlow, "AGENTLOCALE <%s>", r.agentLocale.data());

  r.valuesBufSize = settleNumber({kValuesBufSize, 8192, 1024, 1048576});
  LOQ1_TRACE(loq1::kFlow, "MAX_VALUES_BUF_SIZE=%d", r.valuesBufSize);
  r.maxDeferredRequest = settleNumber({kMaxDeferredRequest, 512, 0, 16384});
  LOQ1_TRACE(loq1::kFlow, "MAX_DEFERRED_REQUEST=%d", r.maxDeferredRequest);
  r.maxDeferredReportRequest = settleNumber({kMaxDeferredReportRequest, 256, 0, 16384});
  LOQ1_TRACE(loq1::kFlow, "MAX_DEFERRED_REPORT_REQUEST=%d", r.maxDeferredReportRequest);
  r.reportRequestExpiration = settleNumber({kReportRequestExpiration, 15, 1, 86400});
  LOQ1_TRACE(loq1::kFlow, "REPORT_REQUEST_EXPIRATION=%d", r.reportRequestExpiration);

  r.maxAttrGroupsPerAppl = settleAttrGroups(personality);
  LOQ1_TRACE(loq1::kFlow, "MAX_ATTRGROUP_PER_APPL=%d", r.maxAttrGroupsPerAppl);
  r.cleanupTrigger = settleNumber({kCleanupTrigger, 10, 1, 32767});
  LOQ1_TRACE(loq1::kFlow, "XO_CLEANUP_TRIGGER=%d", r.cleanupTrigger);

  r.writeOptlog = settleLetter(kWriteOptlog, 'Y');
  LOQ1_TRACE(loq1::kFlow, "WRITE_OPTLOG=%c", r.writeOptlog);
  r.pyrCommand = settleLetter(kPyrCommand, 'N');
  LOQ1_TRACE(loq1::kFlow, "PYR_COMMAND=%c", r.pyrCommand);
  r.nodenameUsageNormal = settleLetter(kNodenameUsageNormal, 'N');
  LOQ1_TRACE(loq1::kFlow, "USAGE_NORMAL=%c", r.nodenameUsageNormal);
  r.timestampFormat = settleLetter(kTimestampFormat, 'Y');
  LOQ1_TRACE(loq1::kFlow, "TIMESTAMP_FORMAT=%c", r.timestampFormat);
  r.demandReport.store(settleLetter(kDemandReport, 'N'));
  LOQ1_TRACE(loq1::kFlow, "DEMAND_REPORT=%c", r.demandReport.load());
  r.ignoreClearPriorData = settleLetter(kIgnoreClearPriorData, 'N');
  LOQ1_TRACE(loq1::kFlow, "IGNORE_CLEAR_PRIOR_DATA=%c", r.ignoreClearPriorData);

  const char* tableName = setValue(kActionTableName);
  copyTruncated(r.actionTableName, tableName != nullptr ? tableName : kDefaultActionTableName);
  LOQ1_TRACE(loq1::kFlow, "ACTIONtableName <%s>", r.actionTableName.data());

  r.takeActionLogonid = settleLetter(kTakeActionLogonid, 'N');
  LOQ1_TRACE(loq1::kFlow, "ACTION_LOGONID=%c", r.takeActionLogonid);
  r.httpUseQopLogonid = settleLetter(kHttpUseQopLogonid, 'Y');
  LOQ1_TRACE(loq1::kFlow, "HTTP_USE_LOGONID=%c", r.httpUseQopLogonid);
  r.outputDebug = settleLetter(kOutputDebug, 'N');
  LOQ1_TRACE(loq1::kFlow, "OUTPUT_DEBUG=%c", r.outputDebug);
  r.useHostinfo = settleLetter(kUseHostinfo, 'N');
  LOQ1_TRACE(loq1::kFlow, "USE_HOSTINFO=%c", r.useHostinfo);
  r.enumintFormat = settleLetter(kEnumintFormat, 'N');
  LOQ1_TRACE(loq1::kFlow, "ENUMINT_FORMAT=%c", r.enumintFormat);
}

}  // namespace

void readAgentSettings() {
  std::call_once(gReadOnce, [] {
    for (int i = 0; i < kVariableCount; ++i) gRecord.raw[i] = VEN1_GetEnv(kVariableNames[i], nullptr);
  });
}

char settleGlobalizationEnabled() {
  gRecord.globalizationEnabled = settleLetter(kGlobalizationEnabled, 'Y');
  LOQ1_TRACE(loq1::kFlow, "GLOBALIZATION_ENABLED=%c", gRecord.globalizationEnabled);
  return gRecord.globalizationEnabled;
}

void settleAgentSettings(const AgentLocaleAssigner& assignAgentLocale) {
  // The product specification is asked only when the answer matters.
  bool personality = setValue(kMaxAttrGroupsPerAppl) == nullptr && ZOX0_QueryProductSpec(0).has_value();
  settleAll(personality, assignAgentLocale);
}

const char* getRawAgentSetting(const char* name) {
  if (name == nullptr) return nullptr;
  for (int i = 0; i < kVariableCount; ++i) {
    if (std::strcmp(name, kVariableNames[i]) == 0) return gRecord.raw[i];
  }
  return nullptr;
}

int32_t getMaxEventEntries() { return gRecord.maxEventEntries; }
int32_t getMaxApplications() { return gRecord.maxApplications; }
int32_t getMaxAttrGroupsPerAppl() { return gRecord.maxAttrGroupsPerAppl; }
int32_t getCleanupTrigger() { return gRecord.cleanupTrigger; }
int32_t getWaitUDL() { return gRecord.waitUDL; }
int32_t getValuesBufSize() { return gRecord.valuesBufSize; }
int32_t getMaxAttrsPerTable() { return gRecord.maxAttrsPerTable; }
int32_t getEmitDupRec() { return gRecord.emitDupRec; }
int32_t getMaxDeferredRequest() { return gRecord.maxDeferredRequest; }
int32_t getMaxDeferredReportRequest() { return gRecord.maxDeferredReportRequest; }
int32_t getReportRequestExpiration() { return gRecord.reportRequestExpiration; }

char getWriteOptlog() { return gRecord.writeOptlog; }
char getPyrCommand() { return gRecord.pyrCommand; }
char getNodenameUsageNormal() { return gRecord.nodenameUsageNormal; }
char getTimestampFormat() { return gRecord.timestampFormat; }
char getDemandReport() { return gRecord.demandReport.load(); }
char getGlobalizationEnabled() { return gRecord.globalizationEnabled; }
char getIgnoreClearPriorData() { return gRecord.ignoreClearPriorData; }
char getTakeActionLogonid() { return gRecord.takeActionLogonid; }
char getHttpUseQopLogonid() { return gRecord.httpUseQopLogonid; }
char getOutputDebug() { return gRecord.outputDebug; }
char getUseHostinfo() { return gRecord.useHostinfo; }
char getEnumintFormat() { return gRecord.enumintFormat; }

void setDemandReport(char letter) { gRecord.demandReport.store(letter); }

const char* getActionTableName() { return gRecord.actionTableName.data(); }
const char* getAgentLocale() { return gRecord.agentLocale.data(); }

const char* getDefaultLocale() {
  static const std::string locale = [] {
    const char* name = uloc_getDefault();
    return std::string(name != nullptr ? name : "");
  }();
  return locale.c_str();
}

std::time_t getLastActionTime() { return gLastActionTime.load(); }
void setLastActionTime(std::time_t seconds) { gLastActionTime.store(seconds); }

int32_t getNextActionID() {
  int32_t current = gActionID.load();
  int32_t next;
  do {
    next = current == INT32_MAX ? 1 : current + 1;
  } while (!gActionID.compare_exchange_weak(current, next));
  return next;
}

samplesList* getSamplesList() { return gSamplesList.load(); }
applicationProbeList* getApplicationProbeList() { return gApplicationProbeList.load(); }
tableManagerList* getTableManagerList() { return gTableManagerList.load(); }
atomicSituationList* getAtomicSituationList() { return gAtomicSituationList.load(); }
void setSamplesList(samplesList* list) { gSamplesList.store(list); }
void setApplicationProbeList(applicationProbeList* list) { gApplicationProbeList.store(list); }
void setTableManagerList(tableManagerList* list) { gTableManagerList.store(list); }
void setAtomicSituationList(atomicSituationList* list) { gAtomicSituationList.store(list); }

void settleAgentSettingsForTest(const AgentEnvironmentReader& getEnv, bool personality,
                                const AgentLocaleAssigner& assignAgentLocale) {
  // Copies are kept for the life of the process, as the real environment values are.
  static std::deque<std::string> kept;
  for (int i = 0; i < kVariableCount; ++i) {
    const char* value = getEnv ? getEnv(kVariableNames[i]) : nullptr;
    gRecord.raw[i] = value != nullptr ? kept.emplace_back(value).c_str() : nullptr;
  }
  settleGlobalizationEnabled();
  settleAll(personality, assignAgentLocale);
}

void setNextActionIDForTest(int32_t value) { gActionID.store(value); }
