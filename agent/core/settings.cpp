/*
 * Turns environment variables into the agent's settings and holds a few process-wide values beside
 * them. Data moves in two stages: readAgentSettings() stores the raw texts once, then
 * settleGlobalizationEnabled() and settleAgentSettings() check them, put defaults in place and
 * write the results to gRecord, which the getters read. Reading must come first, because settling
 * looks at the stored texts and not at the environment. Numbers and texts are plain memory, so
 * settling has to be finished before other threads use the getters; letters, action values and
 * list pointers are atomic.
 */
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
  // These values index kVariableNames as well as the raw, number and letter arrays, so a new
  // variable needs its name at the same position there.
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
  // Must stay last: it is the number of variables and sizes the arrays.
  kVariableCount
};

// A missing name at the end would compile and leave a null pointer, which getRawAgentSetting()
// would hand to strcmp.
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

// Both lengths leave out the closing zero; the arrays in SettingsRecord are one longer.
constexpr size_t kActionTableNameLength = 10;
constexpr size_t kAgentLocaleLength = 16;
constexpr const char* kDefaultActionTableName = "XOG6034300";

// The same ceiling as kMaxAttrGroups in definition_version.h; the two have to move together.
constexpr int32_t kAttrGroupsMaximum = 256;
constexpr int32_t kAttrGroupsDefault = 64;
constexpr int32_t kAttrGroupsPersonalityDefault = 256;

struct SettingsRecord {
  // Raw values as the environment gave them; each points at storage that lives as long as the
  // process (VEN1_GetEnv's own copies, or the test copies below).
  std::array<const char*, kVariableCount> raw{};

  // Settled numbers and letters, by variable (a variable of another kind leaves its slot unused).
  // Letters are atomic because the demand-report flag is written after start-up too.
  std::array<int32_t, kVariableCount> numbers{};
  // Zero until settled, so a letter getter called too early returns '\0' and not the default
  // letter.
  std::array<std::atomic<char>, kVariableCount> letters{};

  std::array<char, kActionTableNameLength + 1> actionTableName{};
  std::array<char, kAgentLocaleLength + 1> agentLocale{};
};

// Filled in place and never replaced as a whole: the atomic members make the record impossible to
// copy.
SettingsRecord gRecord;

// Guards the reading of the environment alone; settling can be repeated and overwrites the earlier
// results.
std::once_flag gReadOnce;

// Holds the number given out last, so the first action gets 1.
std::atomic<int32_t> gActionID{0};
// Starts at the time the program was loaded, so an age computed from it is small at first instead
// of reaching back to 1970.
std::atomic<std::time_t> gLastActionTime{std::time(nullptr)};

// The four lists are held as bare pointers: storing a new one does not delete the old one, and
// ownership stays with the callers. They are null until set.
std::atomic<samplesList*> gSamplesList{nullptr};
std::atomic<applicationProbeList*> gApplicationProbeList{nullptr};
std::atomic<tableManagerList*> gTableManagerList{nullptr};
std::atomic<atomicSituationList*> gAtomicSituationList{nullptr};

// Taken as the program starts (static initialisation), whoever asks first.
[[maybe_unused]] const char* const kDefaultLocaleAtStart = getDefaultLocale();

// The value of a variable, with an empty one counting as unset.
const char* setValue(Variable variable) {
  // Relies on readAgentSettings() or the test entry having filled `raw`; before that each variable
  // looks unset.
  const char* value = gRecord.raw[variable];
  return (value != nullptr && value[0] != '\0') ? value : nullptr;
}

// A number setting: the number the text starts with, by the one rule for settings; a text that
// does not start with one counts as 0 (out of range for every setting whose range excludes 0,
// which then takes its default with a warning).
int32_t convertDecimal(const char* text) { return zox::readSettingNumber(text).value; }

// How start-up settles one setting.
enum class Settle {
  kNumber,           // a number in [minimum, maximum], else the default with a warning
  kAttrGroups,       // ZOXA_MAX_ATTRGROUPS_PER_APPL's rules of its own
  kLetter,           // the first character, else the default letter
  kAgentLocale,      // the first 16 characters, else the ICU default locale
  kActionTableName,  // the first 10 characters, else kDefaultActionTableName
};

// One setting: how it is settled and its echo line, "NAME=value" for numbers and letters,
// "NAME <text>" for texts. settings.h documents every setting with its range: change both.
struct SettleStep {
  // `variable` selects the raw text and the slot for the result. `echoName` is used in the echo
  // line alone and often differs from the environment name, which the warnings use.
  Settle settle;
  Variable variable;
  const char* echoName;
  int32_t defaultValue = 0;  // a number's default, or the default letter
  int32_t minimum = 0;
  int32_t maximum = 0;
};

// Both bounds are allowed values. The default is not checked against them, so a table row has to
// keep it in range itself.
constexpr SettleStep number(Variable variable, const char* echoName, int32_t defaultValue,
                            int32_t minimum, int32_t maximum) {
  return {Settle::kNumber, variable, echoName, defaultValue, minimum, maximum};
}

// The letter travels in the integer defaultValue and is cast back in settle(); the bounds stay 0
// and are not looked at.
constexpr SettleStep letter(Variable variable, const char* echoName, char defaultLetter) {
  return {Settle::kLetter, variable, echoName, defaultLetter};
}

// Start-up's settling, in the order of the echo lines (operators and tests read them in it).
constexpr SettleStep kSettleSteps[] = {
    //     variable                   echo name                      default, minimum, maximum
    number(kMaxEventEntries,          "MAX_EVENT_ENTRIES",           100,  0,    100000),
    number(kMaxApplications,          "MAX_APPLICATIONS",            64,   1,    1024),
    number(kWaitUDL,                  "MAX_WAIT_UDL",                15,   0,    720),
    number(kEmitDupRec,               "EMIT_DUP_REC",                1,    0,    1),
    number(kMaxCols,                  "MAX_ATTRS_PER_TABLE",         64,   1,    1024),
    {Settle::kAgentLocale, kAgentLocale, "AGENTLOCALE"},
    number(kValuesBufSize,            "MAX_VALUES_BUF_SIZE",         8192, 1024, 1048576),
    number(kMaxDeferredRequest,       "MAX_DEFERRED_REQUEST",        512,  0,    16384),
    number(kMaxDeferredReportRequest, "MAX_DEFERRED_REPORT_REQUEST", 256,  0,    16384),
    number(kReportRequestExpiration,  "REPORT_REQUEST_EXPIRATION",   15,   1,    86400),
    {Settle::kAttrGroups, kMaxAttrGroupsPerAppl, "MAX_ATTRGROUP_PER_APPL"},
    number(kCleanupTrigger,           "XO_CLEANUP_TRIGGER",          10,   1,    32767),
    letter(kWriteOptlog,              "WRITE_OPTLOG",                'Y'),
    letter(kPyrCommand,               "PYR_COMMAND",                 'N'),
    letter(kNodenameUsageNormal,      "USAGE_NORMAL",                'N'),
    letter(kTimestampFormat,          "TIMESTAMP_FORMAT",            'Y'),
    letter(kDemandReport,             "DEMAND_REPORT",               'N'),
    letter(kIgnoreClearPriorData,     "IGNORE_CLEAR_PRIOR_DATA",     'N'),
    {Settle::kActionTableName, kActionTableName, "ACTIONtableName"},
    letter(kTakeActionLogonid,        "ACTION_LOGONID",              'N'),
    letter(kHttpUseQopLogonid,        "HTTP_USE_LOGONID",            'Y'),
    letter(kOutputDebug,              "OUTPUT_DEBUG",                'N'),
    letter(kUseHostinfo,              "USE_HOSTINFO",                'N'),
    letter(kEnumintFormat,            "ENUMINT_FORMAT",              'N'),
};

// Settled apart from the others, during the framework registration.
constexpr SettleStep kGlobalizationStep =
    letter(kGlobalizationEnabled, "GLOBALIZATION_ENABLED", 'Y');

// An unset variable takes its default silently, a value out of range takes it with a warning;
// nothing is clamped. With the range 1 to 1024 and default 64, both "0" and "2000" give 64. Where
// the range includes 0, a text without a leading number is accepted as 0.
int32_t settleNumber(const SettleStep& step) {
  const char* value = setValue(step.variable);
  if (value == nullptr) return step.defaultValue;
  int32_t converted = convertDecimal(value);
  if (converted < step.minimum || converted > step.maximum) {
    // The warning goes out at error level, unlike the echo line, and names the environment
    // variable the operator has to change.
    LOQ1_TRACE(loq1::kError,
               "Warning: %s value %d is out of range %d to %d.  Default %d is in effect.",
               kVariableNames[step.variable], converted, step.minimum, step.maximum,
               step.defaultValue);
    return step.defaultValue;
  }
  return converted;
}

// Differs from settleNumber() at both ends: 300 is lowered to 256 instead of falling back, and 1
// or less gives 64. Personality mode counts only when the variable is unset, where it raises 64 to
// 256; a value that is too low gives 64 in either mode.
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

// The first character is taken as it stands, neither checked nor changed in case: "yes" gives 'y',
// which a comparison with 'Y' does not match.
char settleLetter(Variable variable, char defaultLetter) {
  const char* value = setValue(variable);
  return value == nullptr ? defaultLetter : value[0];
}

template <size_t N>
void copyTruncated(std::array<char, N>& target, const char* text) {
  // Looks at no more than N - 1 bytes, which leaves room for the closing zero. The limit is in
  // bytes, and `text` must not be null.
  size_t length = strnlen(text, N - 1);
  std::memcpy(target.data(), text, length);
  target[length] = '\0';
}

// Settles one setting into the record and echoes it.
void settle(const SettleStep& step, bool personality,
            const AgentLocaleAssigner& assignAgentLocale) {
  SettingsRecord& r = gRecord;
  switch (step.settle) {
    case Settle::kNumber:
    // Both kinds end in a number and share the slot and the echo; they differ just in the function
    // that settles them.
    case Settle::kAttrGroups:
      r.numbers[step.variable] =
          step.settle == Settle::kNumber ? settleNumber(step) : settleAttrGroups(personality);
      LOQ1_TRACE(loq1::kFlow, "%s=%d", step.echoName, r.numbers[step.variable]);
      break;
    case Settle::kLetter:
      // Settling again overwrites a demand-report letter set through setDemandReport().
      r.letters[step.variable].store(
          settleLetter(step.variable, static_cast<char>(step.defaultValue)));
      LOQ1_TRACE(loq1::kFlow, "%s=%c", step.echoName, r.letters[step.variable].load());
      break;
    case Settle::kAgentLocale:
      // An explicit locale is both stored and handed to the callback, while the ICU default is
      // just stored.
      if (const char* locale = setValue(step.variable)) {
        copyTruncated(r.agentLocale, locale);
        // The callback gets the full text, not the copy cut to 16 bytes, so a longer locale name
        // reaches it whole. An empty callback is skipped.
        if (assignAgentLocale) assignAgentLocale(locale);
      } else {
        copyTruncated(r.agentLocale, getDefaultLocale());
      }
      LOQ1_TRACE(loq1::kFlow, "%s <%s>", step.echoName, r.agentLocale.data());
      break;
    case Settle::kActionTableName: {
      const char* tableName = setValue(step.variable);
      // The default name is exactly 10 characters long and fits uncut.
      copyTruncated(r.actionTableName,
                    tableName != nullptr ? tableName : kDefaultActionTableName);
      LOQ1_TRACE(loq1::kFlow, "%s <%s>", step.echoName, r.actionTableName.data());
      break;
    }
  }
}

// Runs through the table in order, which also fixes the order of the echo lines. Globalization is
// not in the table and has to be settled separately.
void settleAll(bool personality, const AgentLocaleAssigner& assignAgentLocale) {
  for (const SettleStep& step : kSettleSteps) settle(step, personality, assignAgentLocale);
}

}  // namespace

void readAgentSettings() {
  // Later calls do nothing, so a change to the environment after the first call goes unnoticed.
  // Threads calling at the same time wait until the first has finished.
  std::call_once(gReadOnce, [] {
    // The pointers are stored without copying, so the texts behind them must outlive the record's
    // use.
    for (int i = 0; i < kVariableCount; ++i) gRecord.raw[i] = VEN1_GetEnv(kVariableNames[i], nullptr);
  });
}

// Needs readAgentSettings() first, otherwise the result is 'Y' whatever the environment says. The
// personality flag and the empty callback are just fillers: a letter step uses neither.
char settleGlobalizationEnabled() {
  settle(kGlobalizationStep, false, {});
  return gRecord.letters[kGlobalizationEnabled].load();
}

// Needs readAgentSettings() first. An empty ZOXA_MAX_ATTRGROUPS_PER_APPL counts as unset, so in
// that case isPersonalityMode() is asked too.
void settleAgentSettings(const AgentLocaleAssigner& assignAgentLocale) {
  // The product specification is asked only when the answer matters.
  bool personality = setValue(kMaxAttrGroupsPerAppl) == nullptr && isPersonalityMode();
  settleAll(personality, assignAgentLocale);
}

// Looks the name up by exact, case-sensitive comparison. Null means an unknown name or an unset
// variable; an empty value comes back as an empty text, although settling treats it as unset.
// Variables without a settle step, such as ZOXA_STARTUP_DP, are available through here.
const char* getRawAgentSetting(const char* name) {
  if (name == nullptr) return nullptr;
  for (int i = 0; i < kVariableCount; ++i) {
    if (std::strcmp(name, kVariableNames[i]) == 0) return gRecord.raw[i];
  }
  return nullptr;
}

// The number getters read without a lock and return 0 until settling has run, even where 0 lies
// outside the setting's range.
int32_t getMaxEventEntries() { return gRecord.numbers[kMaxEventEntries]; }
int32_t getMaxApplications() { return gRecord.numbers[kMaxApplications]; }
int32_t getMaxAttrGroupsPerAppl() { return gRecord.numbers[kMaxAttrGroupsPerAppl]; }
int32_t getCleanupTrigger() { return gRecord.numbers[kCleanupTrigger]; }
int32_t getWaitUDL() { return gRecord.numbers[kWaitUDL]; }
int32_t getValuesBufSize() { return gRecord.numbers[kValuesBufSize]; }
// Comes from ZOG_MAXCOLS, whose name and echo line both differ from the getter's.
int32_t getMaxAttrsPerTable() { return gRecord.numbers[kMaxCols]; }
int32_t getEmitDupRec() { return gRecord.numbers[kEmitDupRec]; }
int32_t getMaxDeferredRequest() { return gRecord.numbers[kMaxDeferredRequest]; }
int32_t getMaxDeferredReportRequest() { return gRecord.numbers[kMaxDeferredReportRequest]; }
int32_t getReportRequestExpiration() { return gRecord.numbers[kReportRequestExpiration]; }

char getWriteOptlog() { return gRecord.letters[kWriteOptlog].load(); }
char getPyrCommand() { return gRecord.letters[kPyrCommand].load(); }
char getNodenameUsageNormal() { return gRecord.letters[kNodenameUsageNormal].load(); }
char getTimestampFormat() { return gRecord.letters[kTimestampFormat].load(); }
char getDemandReport() { return gRecord.letters[kDemandReport].load(); }
char getGlobalizationEnabled() { return gRecord.letters[kGlobalizationEnabled].load(); }
char getIgnoreClearPriorData() { return gRecord.letters[kIgnoreClearPriorData].load(); }
char getTakeActionLogonid() { return gRecord.letters[kTakeActionLogonid].load(); }
char getHttpUseQopLogonid() { return gRecord.letters[kHttpUseQopLogonid].load(); }
char getOutputDebug() { return gRecord.letters[kOutputDebug].load(); }
char getUseHostinfo() { return gRecord.letters[kUseHostinfo].load(); }
char getEnumintFormat() { return gRecord.letters[kEnumintFormat].load(); }

// Takes any letter unchecked and writes no echo line. The raw text stays as it was, so
// getRawAgentSetting() still shows the environment's value.
void setDemandReport(char letter) { gRecord.letters[kDemandReport].store(letter); }

// Points into gRecord: the caller must not free it, and its content changes in place if the
// settings are settled again. Before settling it is an empty text. The same holds for
// getAgentLocale().
const char* getActionTableName() { return gRecord.actionTableName.data(); }
const char* getAgentLocale() { return gRecord.agentLocale.data(); }

const char* getDefaultLocale() {
  // ICU is asked once and the name copied, so the pointer stays good and a later change of ICU's
  // default does not show. kDefaultLocaleAtStart makes that first call during static
  // initialisation; being local, the string is ready whenever another initialiser asks. A null
  // name becomes an empty text, which copyTruncated() can take.
  static const std::string locale = [] {
    const char* name = uloc_getDefault();
    return std::string(name != nullptr ? name : "");
  }();
  return locale.c_str();
}

std::time_t getLastActionTime() { return gLastActionTime.load(); }
void setLastActionTime(std::time_t seconds) { gLastActionTime.store(seconds); }

// Gives concurrent callers different numbers without a lock. After 2147483647 it goes on with 1,
// which avoids signed overflow and skips 0; from then on numbers can repeat.
int32_t getNextActionID() {
  int32_t current = gActionID.load();
  int32_t next;
  do {
    next = current == INT32_MAX ? 1 : current + 1;
  } while (!gActionID.compare_exchange_weak(current, next));
  return next;
}

// With the default memory order, a thread that sees a pointer here also sees what was written to
// the list before it was stored. Later changes to the list need protection of their own.
samplesList* getSamplesList() { return gSamplesList.load(); }
applicationProbeList* getApplicationProbeList() { return gApplicationProbeList.load(); }
tableManagerList* getTableManagerList() { return gTableManagerList.load(); }
atomicSituationList* getAtomicSituationList() { return gAtomicSituationList.load(); }
void setSamplesList(samplesList* list) { gSamplesList.store(list); }
void setApplicationProbeList(applicationProbeList* list) { gApplicationProbeList.store(list); }
void setTableManagerList(tableManagerList* list) { gTableManagerList.store(list); }
void setAtomicSituationList(atomicSituationList* list) { gAtomicSituationList.store(list); }

// Replaces the raw values directly, past gReadOnce, so a test can settle as often as it likes. A
// first readAgentSettings() after this would still overwrite them with the real environment.
void settleAgentSettingsForTest(const AgentEnvironmentReader& getEnv, bool personality,
                                const AgentLocaleAssigner& assignAgentLocale) {
  // Copies are kept for the life of the process, as the real environment values are.
  static std::deque<std::string> kept;
  for (int i = 0; i < kVariableCount; ++i) {
    // Without a reader each variable counts as unset, which gives the pure defaults.
    const char* value = getEnv ? getEnv(kVariableNames[i]) : nullptr;
    gRecord.raw[i] = value != nullptr ? kept.emplace_back(value).c_str() : nullptr;
  }
  // Called apart because settleAll() does not cover this setting.
  settleGlobalizationEnabled();
  settleAll(personality, assignAgentLocale);
}

// Sets the number given out last, not the next one: after 2147483647 the following call returns 1.
void setNextActionIDForTest(int32_t value) { gActionID.store(value); }
