/*
 * Checks the agent's settings layer by feeding it made-up environments and comparing three things:
 * the value a getter returns, the echo line at flow level and the warning at error level. Most
 * cases go through settle(), which hands a map to settleAgentSettingsForTest while a trace capture
 * records the lines; one large table drives the per-variable checks and further tests cover order,
 * combinations and the locale. A single test takes the real path through the process environment
 * and the product specification. The rest exercise the other process-wide state: the demand-report
 * letter, last action time, list pointers and action identifiers. That state outlives each test,
 * so tests settle or set what they need first, and some restore it afterwards.
 */
#include "agent/core/settings.h"

#include <gtest/gtest.h>
#include <unicode/uloc.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "platform/agentutil/productspec.h"
#include "platform/trace/trace_capture.h"

namespace {

using Environment = std::map<std::string, std::string>;

// These overloads turn a getter's result into text so that numbers, letters and names fit one
// table. The char overload matters: std::to_string on a letter would give its character code, so
// 'Y' would read "89". An unsettled letter gives a one-character string holding the zero byte,
// which differs from "".
std::string text(int32_t value) { return std::to_string(value); }
std::string text(char letter) { return std::string(1, letter); }
// Needs a non-null pointer, because building a std::string from null is undefined; the two text
// getters used with it promise never to return null.
std::string text(const char* value) { return value; }

// Settles from `environment` alone (every other variable unset) and keeps what was traced.
class SettingsTest : public ::testing::Test {
 protected:
  // Runs the whole settling sequence, globalization first, so one call writes the echo lines of
  // every echoed setting and not just those of the variables in the map. The reader lambda hands
  // out pointers into the map's own strings, which stay valid only while the caller's map lives.
  void settle(const Environment& environment, bool personality = false,
              const AgentLocaleAssigner& assign = {}) {
    settleAgentSettingsForTest(
        [&environment](const char* name) -> const char* {
          // A variable missing from the map gives null (unset), while one mapped to "" gives a
          // non-null empty string. Keeping the two apart lets the cases show that both lead to the
          // default.
          auto found = environment.find(name);
          return found == environment.end() ? nullptr : found->second.c_str();
        },
        personality, assign);
  }

  // Both the full text and the level must match, so a line written at the wrong level counts as
  // missing.
  bool traced(const std::string& line, unsigned level) const {
    for (const auto& l : trace_.lines()) {
      if (l.text == line && l.level == level) return true;
    }
    return false;
  }

  // Keeps the order of writing and ignores the level, so callers can compare the complete list of
  // warnings; the level has to be checked separately with traced().
  std::vector<std::string> linesStartingWith(const std::string& prefix) const {
    std::vector<std::string> found;
    for (const auto& l : trace_.lines()) {
      // rfind with position 0 can match only at the start of the text, so a prefix further along
      // the line does not count.
      if (l.text.rfind(prefix, 0) == 0) found.push_back(l.text);
    }
    return found;
  }

  // Returns every flow-level line in the order written, whoever wrote it. The order tests rely on
  // this: any additional flow line during settling changes the count they expect.
  std::vector<std::string> flowLines() const {
    std::vector<std::string> found;
    for (const auto& l : trace_.lines()) {
      if (l.level == loq1::kFlow) found.push_back(l.text);
    }
    return found;
  }

  // Belongs to the fixture, and gtest builds a new fixture for each test, so every test starts
  // with its own capture. A test that settles more than once must clear it in between, or lines
  // from an earlier round would satisfy or spoil later checks.
  TraceCapture trace_{"all"};
};

// One variable, one value and everything that should follow from it. The getter is stored as a
// function and called after settling, so the row holds no value read too early. Echo and warning
// are separate because the echo shows the settled value while the warning shows the rejected one.
struct SettingCase {
  const char* variable;
  const char* value;  // nullptr: unset
  std::function<std::string()> getter;
  std::string expected;
  std::string echo;
  std::string warning;  // empty: no warning may be written
  // Stands in for product-specification item 0. It changes the result only for the attribute-group
  // limit when that variable is unset or empty (256 instead of 64), so other rows leave it false.
  bool personality = false;
};

// Each of these wraps one getter as a function returning text. A new setting needs one here before
// it can have rows in the table.
const std::function<std::string()> kMaxEventEntries = [] { return text(getMaxEventEntries()); };
const std::function<std::string()> kMaxApplications = [] { return text(getMaxApplications()); };
const std::function<std::string()> kMaxAttrGroups = [] { return text(getMaxAttrGroupsPerAppl()); };
const std::function<std::string()> kCleanupTrigger = [] { return text(getCleanupTrigger()); };
const std::function<std::string()> kWaitUDL = [] { return text(getWaitUDL()); };
const std::function<std::string()> kValuesBufSize = [] { return text(getValuesBufSize()); };
const std::function<std::string()> kMaxAttrsPerTable = [] { return text(getMaxAttrsPerTable()); };
const std::function<std::string()> kEmitDupRec = [] { return text(getEmitDupRec()); };
const std::function<std::string()> kMaxDeferredRequest = [] { return text(getMaxDeferredRequest()); };
const std::function<std::string()> kMaxDeferredReportRequest = [] {
  return text(getMaxDeferredReportRequest());
};
const std::function<std::string()> kReportRequestExpiration = [] {
  return text(getReportRequestExpiration());
};
const std::function<std::string()> kWriteOptlog = [] { return text(getWriteOptlog()); };
const std::function<std::string()> kPyrCommand = [] { return text(getPyrCommand()); };
const std::function<std::string()> kNodenameUsageNormal = [] { return text(getNodenameUsageNormal()); };
const std::function<std::string()> kTimestampFormat = [] { return text(getTimestampFormat()); };
const std::function<std::string()> kDemandReport = [] { return text(getDemandReport()); };
const std::function<std::string()> kGlobalizationEnabled = [] { return text(getGlobalizationEnabled()); };
const std::function<std::string()> kIgnoreClearPriorData = [] { return text(getIgnoreClearPriorData()); };
const std::function<std::string()> kTakeActionLogonid = [] { return text(getTakeActionLogonid()); };
const std::function<std::string()> kHttpUseQopLogonid = [] { return text(getHttpUseQopLogonid()); };
const std::function<std::string()> kOutputDebug = [] { return text(getOutputDebug()); };
const std::function<std::string()> kUseHostinfo = [] { return text(getUseHostinfo()); };
const std::function<std::string()> kEnumintFormat = [] { return text(getEnumintFormat()); };
const std::function<std::string()> kActionTableName = [] { return text(getActionTableName()); };
const std::function<std::string()> kAgentLocale = [] { return text(getAgentLocale()); };

// Builds the exact warning for a value outside its range, two spaces before "Default" included.
// The value is the number after conversion, not the text given: "many" is reported as 0, and
// "99999999999999999999" as 2147483647 because conversion saturates.
std::string outOfRange(const char* variable, long value, int minimum, int maximum, int fallback) {
  return std::string("Warning: ") + variable + " value " + std::to_string(value) + " is out of range " +
         std::to_string(minimum) + " to " + std::to_string(maximum) + ".  Default " +
         std::to_string(fallback) + " is in effect.";
}
// The attribute-group limit is cut to its maximum instead of falling back to the default: 300
// gives 256 with this text, while 256 itself gives no warning.
std::string groupsTooHigh(long value) {
  return "Warning: ZOXA_MAX_ATTRGROUPS_PER_APPL value " + std::to_string(value) +
         " exceeds maximum of 256.  256 is in effect.";
}
// Values of 1 or less give 64, even with personality present, where an unset variable would have
// given 256. So 2 is the smallest value that is kept.
std::string groupsTooLow(long value) {
  return "Warning: ZOXA_MAX_ATTRGROUPS_PER_APPL value " + std::to_string(value) +
         " is too low.  Default 64 is in effect.";
}

// The same constant is the key in the environment map and the name inside the expected warning, so
// a row cannot set one variable and expect a warning about another by a slip of typing.
const char* const kEvents = "ZOXA_MAX_EVENT_ENTRIES";
const char* const kApps = "ZOXA_MAX_APPLICATIONS";
const char* const kGroups = "ZOXA_MAX_ATTRGROUPS_PER_APPL";
const char* const kCleanup = "ZOXA_CLEANUP_TRIGGER";
const char* const kWait = "ZOXA_WAIT_UDL";
const char* const kBuf = "ZOXA_VALUES_BUF_SIZE";
const char* const kCols = "ZOG_MAXCOLS";
const char* const kDup = "ZOXA_EMIT_DUP_REC";
const char* const kDefer = "ZOXA_MAX_DEFERRED_REQUEST";
const char* const kDeferReport = "ZOXA_MAX_DEFERRED_REPORT_REQUEST";
const char* const kExpire = "ZOXA_REPORT_REQUEST_EXPIRATION";

// Rows of numbers sit on both sides of a limit where it matters: 720 is kept for the wait setting,
// 721 falls back to 15. The same text can end differently by range: "abc" converts to 0, which is
// accepted for event entries but lies below 1024 for the values buffer and so gives 8192 with a
// warning. For texts, "de_DE@collation=phonebook" is cut after 16 characters, which leaves
// "de_DE@collation=".
const std::vector<SettingCase>& settingCases() {
  // Built on the first call, which comes from a test body, when the getter functions and name
  // constants it copies are already initialised.
  static const std::vector<SettingCase> cases = {
      // Numbers: default, in range, range ends, empty, non-numeric, negative, above the range.
      {kEvents, nullptr, kMaxEventEntries, "100", "MAX_EVENT_ENTRIES=100", ""},
      {kEvents, "250", kMaxEventEntries, "250", "MAX_EVENT_ENTRIES=250", ""},
      {kEvents, "abc", kMaxEventEntries, "0", "MAX_EVENT_ENTRIES=0", ""},
      {kEvents, "", kMaxEventEntries, "100", "MAX_EVENT_ENTRIES=100", ""},
      {kEvents, "  42 rows", kMaxEventEntries, "42", "MAX_EVENT_ENTRIES=42", ""},
      {kEvents, "+7", kMaxEventEntries, "7", "MAX_EVENT_ENTRIES=7", ""},
      {kEvents, "100000", kMaxEventEntries, "100000", "MAX_EVENT_ENTRIES=100000", ""},
      {kEvents, "100001", kMaxEventEntries, "100", "MAX_EVENT_ENTRIES=100",
       outOfRange(kEvents, 100001, 0, 100000, 100)},
      {kEvents, "-5", kMaxEventEntries, "100", "MAX_EVENT_ENTRIES=100",
       outOfRange(kEvents, -5, 0, 100000, 100)},
      {kEvents, "99999999999999999999", kMaxEventEntries, "100", "MAX_EVENT_ENTRIES=100",
       outOfRange(kEvents, INT32_MAX, 0, 100000, 100)},
      {kEvents, "-99999999999999999999", kMaxEventEntries, "100", "MAX_EVENT_ENTRIES=100",
       outOfRange(kEvents, INT32_MIN, 0, 100000, 100)},

      {kApps, nullptr, kMaxApplications, "64", "MAX_APPLICATIONS=64", ""},
      {kApps, "1", kMaxApplications, "1", "MAX_APPLICATIONS=1", ""},
      {kApps, "1024", kMaxApplications, "1024", "MAX_APPLICATIONS=1024", ""},
      {kApps, "0", kMaxApplications, "64", "MAX_APPLICATIONS=64", outOfRange(kApps, 0, 1, 1024, 64)},
      // Non-numeric text converts to 0, which is below this setting's minimum.
      {kApps, "many", kMaxApplications, "64", "MAX_APPLICATIONS=64", outOfRange(kApps, 0, 1, 1024, 64)},
      {kApps, "1025", kMaxApplications, "64", "MAX_APPLICATIONS=64",
       outOfRange(kApps, 1025, 1, 1024, 64)},

      {kWait, nullptr, kWaitUDL, "15", "MAX_WAIT_UDL=15", ""},
      {kWait, "0", kWaitUDL, "0", "MAX_WAIT_UDL=0", ""},
      {kWait, "720", kWaitUDL, "720", "MAX_WAIT_UDL=720", ""},
      {kWait, "721", kWaitUDL, "15", "MAX_WAIT_UDL=15", outOfRange(kWait, 721, 0, 720, 15)},
      {kWait, "-1", kWaitUDL, "15", "MAX_WAIT_UDL=15", outOfRange(kWait, -1, 0, 720, 15)},

      {kDup, nullptr, kEmitDupRec, "1", "EMIT_DUP_REC=1", ""},
      {kDup, "0", kEmitDupRec, "0", "EMIT_DUP_REC=0", ""},
      {kDup, "abc", kEmitDupRec, "0", "EMIT_DUP_REC=0", ""},
      {kDup, "2", kEmitDupRec, "1", "EMIT_DUP_REC=1", outOfRange(kDup, 2, 0, 1, 1)},

      {kCols, nullptr, kMaxAttrsPerTable, "64", "MAX_ATTRS_PER_TABLE=64", ""},
      {kCols, "128", kMaxAttrsPerTable, "128", "MAX_ATTRS_PER_TABLE=128", ""},
      {kCols, "0", kMaxAttrsPerTable, "64", "MAX_ATTRS_PER_TABLE=64", outOfRange(kCols, 0, 1, 1024, 64)},
      {kCols, "1025", kMaxAttrsPerTable, "64", "MAX_ATTRS_PER_TABLE=64",
       outOfRange(kCols, 1025, 1, 1024, 64)},

      {kBuf, nullptr, kValuesBufSize, "8192", "MAX_VALUES_BUF_SIZE=8192", ""},
      {kBuf, "1024", kValuesBufSize, "1024", "MAX_VALUES_BUF_SIZE=1024", ""},
      {kBuf, "1048576", kValuesBufSize, "1048576", "MAX_VALUES_BUF_SIZE=1048576", ""},
      {kBuf, "1023", kValuesBufSize, "8192", "MAX_VALUES_BUF_SIZE=8192",
       outOfRange(kBuf, 1023, 1024, 1048576, 8192)},
      {kBuf, "1048577", kValuesBufSize, "8192", "MAX_VALUES_BUF_SIZE=8192",
       outOfRange(kBuf, 1048577, 1024, 1048576, 8192)},
      {kBuf, "abc", kValuesBufSize, "8192", "MAX_VALUES_BUF_SIZE=8192",
       outOfRange(kBuf, 0, 1024, 1048576, 8192)},
      {kBuf, "-8192", kValuesBufSize, "8192", "MAX_VALUES_BUF_SIZE=8192",
       outOfRange(kBuf, -8192, 1024, 1048576, 8192)},

      {kDefer, nullptr, kMaxDeferredRequest, "512", "MAX_DEFERRED_REQUEST=512", ""},
      {kDefer, "0", kMaxDeferredRequest, "0", "MAX_DEFERRED_REQUEST=0", ""},
      {kDefer, "16384", kMaxDeferredRequest, "16384", "MAX_DEFERRED_REQUEST=16384", ""},
      {kDefer, "16385", kMaxDeferredRequest, "512", "MAX_DEFERRED_REQUEST=512",
       outOfRange(kDefer, 16385, 0, 16384, 512)},
      {kDefer, "-1", kMaxDeferredRequest, "512", "MAX_DEFERRED_REQUEST=512",
       outOfRange(kDefer, -1, 0, 16384, 512)},

      {kDeferReport, nullptr, kMaxDeferredReportRequest, "256", "MAX_DEFERRED_REPORT_REQUEST=256", ""},
      {kDeferReport, "0", kMaxDeferredReportRequest, "0", "MAX_DEFERRED_REPORT_REQUEST=0", ""},
      {kDeferReport, "16385", kMaxDeferredReportRequest, "256", "MAX_DEFERRED_REPORT_REQUEST=256",
       outOfRange(kDeferReport, 16385, 0, 16384, 256)},

      {kExpire, nullptr, kReportRequestExpiration, "15", "REPORT_REQUEST_EXPIRATION=15", ""},
      {kExpire, "86400", kReportRequestExpiration, "86400", "REPORT_REQUEST_EXPIRATION=86400", ""},
      {kExpire, "0", kReportRequestExpiration, "15", "REPORT_REQUEST_EXPIRATION=15",
       outOfRange(kExpire, 0, 1, 86400, 15)},
      {kExpire, "86401", kReportRequestExpiration, "15", "REPORT_REQUEST_EXPIRATION=15",
       outOfRange(kExpire, 86401, 1, 86400, 15)},

      {kCleanup, nullptr, kCleanupTrigger, "10", "XO_CLEANUP_TRIGGER=10", ""},
      {kCleanup, "32767", kCleanupTrigger, "32767", "XO_CLEANUP_TRIGGER=32767", ""},
      {kCleanup, "32768", kCleanupTrigger, "10", "XO_CLEANUP_TRIGGER=10",
       outOfRange(kCleanup, 32768, 1, 32767, 10)},
      {kCleanup, "0", kCleanupTrigger, "10", "XO_CLEANUP_TRIGGER=10", outOfRange(kCleanup, 0, 1, 32767, 10)},

      // Attribute groups keep their own rules, including in personality mode.
      {kGroups, nullptr, kMaxAttrGroups, "64", "MAX_ATTRGROUP_PER_APPL=64", ""},
      {kGroups, nullptr, kMaxAttrGroups, "256", "MAX_ATTRGROUP_PER_APPL=256", "", true},
      {kGroups, "", kMaxAttrGroups, "256", "MAX_ATTRGROUP_PER_APPL=256", "", true},
      {kGroups, "300", kMaxAttrGroups, "256", "MAX_ATTRGROUP_PER_APPL=256", groupsTooHigh(300)},
      {kGroups, "257", kMaxAttrGroups, "256", "MAX_ATTRGROUP_PER_APPL=256", groupsTooHigh(257)},
      {kGroups, "256", kMaxAttrGroups, "256", "MAX_ATTRGROUP_PER_APPL=256", ""},
      {kGroups, "2", kMaxAttrGroups, "2", "MAX_ATTRGROUP_PER_APPL=2", ""},
      {kGroups, "1", kMaxAttrGroups, "64", "MAX_ATTRGROUP_PER_APPL=64", groupsTooLow(1)},
      {kGroups, "0", kMaxAttrGroups, "64", "MAX_ATTRGROUP_PER_APPL=64", groupsTooLow(0)},
      {kGroups, "1", kMaxAttrGroups, "64", "MAX_ATTRGROUP_PER_APPL=64", groupsTooLow(1), true},
      {kGroups, "-3", kMaxAttrGroups, "64", "MAX_ATTRGROUP_PER_APPL=64", groupsTooLow(-3)},
      {kGroups, "abc", kMaxAttrGroups, "64", "MAX_ATTRGROUP_PER_APPL=64", groupsTooLow(0)},
      {kGroups, "99999999999", kMaxAttrGroups, "256", "MAX_ATTRGROUP_PER_APPL=256",
       groupsTooHigh(INT32_MAX)},

      // Letters: the first character, unchanged; unset or empty gives the default.
      {"ZOXA_WRITE_OPTLOG", nullptr, kWriteOptlog, "Y", "WRITE_OPTLOG=Y", ""},
      {"ZOXA_WRITE_OPTLOG", "no", kWriteOptlog, "n", "WRITE_OPTLOG=n", ""},
      {"ZOXA_WRITE_OPTLOG", "", kWriteOptlog, "Y", "WRITE_OPTLOG=Y", ""},
      {"ZOXA_PYR_COMMAND", nullptr, kPyrCommand, "N", "PYR_COMMAND=N", ""},
      {"ZOXA_PYR_COMMAND", "Yes", kPyrCommand, "Y", "PYR_COMMAND=Y", ""},
      {"ZOXA_NODENAME_USAGE_NORMAL", nullptr, kNodenameUsageNormal, "N", "USAGE_NORMAL=N", ""},
      {"ZOXA_NODENAME_USAGE_NORMAL", "y", kNodenameUsageNormal, "y", "USAGE_NORMAL=y", ""},
      {"ZOXA_TIMESTAMP_FORMAT", nullptr, kTimestampFormat, "Y", "TIMESTAMP_FORMAT=Y", ""},
      {"ZOXA_TIMESTAMP_FORMAT", "N", kTimestampFormat, "N", "TIMESTAMP_FORMAT=N", ""},
      {"ZOXA_DEMAND_REPORT", nullptr, kDemandReport, "N", "DEMAND_REPORT=N", ""},
      {"ZOXA_DEMAND_REPORT", "Y", kDemandReport, "Y", "DEMAND_REPORT=Y", ""},
      {"ZOXA_GLOBALIZATION_ENABLED", nullptr, kGlobalizationEnabled, "Y", "GLOBALIZATION_ENABLED=Y", ""},
      {"ZOXA_GLOBALIZATION_ENABLED", "n", kGlobalizationEnabled, "n", "GLOBALIZATION_ENABLED=n", ""},
      {"ZOXA_IGNORE_CLEAR_PRIOR_DATA", nullptr, kIgnoreClearPriorData, "N", "IGNORE_CLEAR_PRIOR_DATA=N", ""},
      {"ZOXA_IGNORE_CLEAR_PRIOR_DATA", "Y", kIgnoreClearPriorData, "Y", "IGNORE_CLEAR_PRIOR_DATA=Y", ""},
      {"ZOXA_TAKE_ACTION_LOGONID", nullptr, kTakeActionLogonid, "N", "ACTION_LOGONID=N", ""},
      {"ZOXA_TAKE_ACTION_LOGONID", "YES", kTakeActionLogonid, "Y", "ACTION_LOGONID=Y", ""},
      {"ZOXA_HTTP_USE_QOP_LOGONID", nullptr, kHttpUseQopLogonid, "Y", "HTTP_USE_LOGONID=Y", ""},
      {"ZOXA_HTTP_USE_QOP_LOGONID", "N", kHttpUseQopLogonid, "N", "HTTP_USE_LOGONID=N", ""},
      {"ZOXP_OUTPUT_DEBUG", nullptr, kOutputDebug, "N", "OUTPUT_DEBUG=N", ""},
      {"ZOXP_OUTPUT_DEBUG", "Y", kOutputDebug, "Y", "OUTPUT_DEBUG=Y", ""},
      {"ZOXA_USE_HOSTINFO", nullptr, kUseHostinfo, "N", "USE_HOSTINFO=N", ""},
      {"ZOXA_USE_HOSTINFO", "1", kUseHostinfo, "1", "USE_HOSTINFO=1", ""},
      {"ZOXA_ENUMINT_FORMAT", nullptr, kEnumintFormat, "N", "ENUMINT_FORMAT=N", ""},
      {"ZOXA_ENUMINT_FORMAT", "Y", kEnumintFormat, "Y", "ENUMINT_FORMAT=Y", ""},

      // Texts.
      {"ZOXA_ACTION_TABLE_NAME", nullptr, kActionTableName, "XOG6034300", "ACTIONtableName <XOG6034300>", ""},
      {"ZOXA_ACTION_TABLE_NAME", "", kActionTableName, "XOG6034300", "ACTIONtableName <XOG6034300>", ""},
      {"ZOXA_ACTION_TABLE_NAME", "ABCDEFGHIJKLMN", kActionTableName, "ABCDEFGHIJ",
       "ACTIONtableName <ABCDEFGHIJ>", ""},
      {"ZOXA_ACTION_TABLE_NAME", "ABCDEFGHIJ", kActionTableName, "ABCDEFGHIJ", "ACTIONtableName <ABCDEFGHIJ>", ""},
      {"ZOXA_ACTION_TABLE_NAME", "ACT", kActionTableName, "ACT", "ACTIONtableName <ACT>", ""},
      {"AGENT_LOCALE", "fr_FR", kAgentLocale, "fr_FR", "AGENTLOCALE <fr_FR>", ""},
      {"AGENT_LOCALE", "de_DE@collation=phonebook", kAgentLocale, "de_DE@collation=",
       "AGENTLOCALE <de_DE@collation=>", ""},
  };
  return cases;
}

// Settles each row on its own, with every other variable unset, so any warning found must come
// from the row's variable. Checks that fail do not stop the loop; the scoped trace tells which row
// they belong to.
TEST_F(SettingsTest, EachSettingSettlesAndEchoesItsValue) {
  for (const SettingCase& c : settingCases()) {
    SCOPED_TRACE(std::string(c.variable) + "=" + (c.value ? "\"" + std::string(c.value) + "\"" : "unset") +
                 (c.personality ? " (personality)" : ""));
    // Without this, an echo line or warning left by an earlier row would be found again and blur
    // the result of this one.
    trace_.clear();
    Environment environment;
    // A null value leaves the variable out of the map, while "" is entered as an empty string, so
    // the reader reports the two differently.
    if (c.value != nullptr) environment[c.variable] = c.value;
    settle(environment, c.personality);

    EXPECT_EQ(c.getter(), c.expected);
    EXPECT_TRUE(traced(c.echo, loq1::kFlow)) << "missing echo line: " << c.echo;
    std::vector<std::string> warnings = linesStartingWith("Warning:");
    if (c.warning.empty()) {
      // The message is evaluated only when the assertion fails, that is when the list has an
      // element; front() on an empty list would be undefined.
      EXPECT_TRUE(warnings.empty()) << "unexpected: " << warnings.front();
    } else {
      // Comparing the whole list demands exactly one warning, so a duplicate fails as well as a
      // wrong text.
      EXPECT_EQ(warnings, std::vector<std::string>{c.warning});
      EXPECT_TRUE(traced(c.warning, loq1::kError)) << "warning not at error level";
    }
  }
}

// With nothing set, every setting takes its default, and the echo lines come in start-up order.
TEST_F(SettingsTest, EchoLinesFollowStartUpOrder) {
  settle({});
  std::vector<std::string> lines = flowLines();
  // 25 is the 29 variables less the four that are kept raw and not echoed. This stops the test
  // before lines[6] is read from a list that may be too short.
  ASSERT_EQ(lines.size(), 25u);
  // The agent locale depends on the machine; only its place in the order is checked here.
  ASSERT_EQ(lines[6].rfind("AGENTLOCALE <", 0), 0u) << lines[6];
  // Replaces the machine's locale with a fixed word so that the whole list can be compared in one
  // go.
  lines[6] = "AGENTLOCALE";
  // Globalization leads although start-up settles it on its own, because the test entry point
  // settles it before all other settings. Several echo names differ from their variables, such as
  // MAX_ATTRS_PER_TABLE for ZOG_MAXCOLS, so the table must be changed together with the echo text.
  const std::vector<std::string> expected = {
      "GLOBALIZATION_ENABLED=Y",   "MAX_EVENT_ENTRIES=100",   "MAX_APPLICATIONS=64",
      "MAX_WAIT_UDL=15",           "EMIT_DUP_REC=1",          "MAX_ATTRS_PER_TABLE=64",
      "AGENTLOCALE",               "MAX_VALUES_BUF_SIZE=8192", "MAX_DEFERRED_REQUEST=512",
      "MAX_DEFERRED_REPORT_REQUEST=256", "REPORT_REQUEST_EXPIRATION=15", "MAX_ATTRGROUP_PER_APPL=64",
      "XO_CLEANUP_TRIGGER=10",     "WRITE_OPTLOG=Y",          "PYR_COMMAND=N",
      "USAGE_NORMAL=N",            "TIMESTAMP_FORMAT=Y",      "DEMAND_REPORT=N",
      "IGNORE_CLEAR_PRIOR_DATA=N", "ACTIONtableName <XOG6034300>", "ACTION_LOGONID=N",
      "HTTP_USE_LOGONID=Y",        "OUTPUT_DEBUG=N",          "USE_HOSTINFO=N",
      "ENUMINT_FORMAT=N",
  };
  EXPECT_EQ(lines, expected);
  EXPECT_TRUE(linesStartingWith("Warning:").empty());
}

// One bad value does not disturb its neighbours, and several warnings may come from one start-up.
TEST_F(SettingsTest, SeveralSettingsAtOnce) {
  // Mixes two rejected values with three accepted ones. "abc" is accepted here: it counts as 0,
  // which is within the range for event entries.
  settle({{kBuf, "-1"}, {kGroups, "300"}, {kEvents, "abc"}, {kApps, "32"}, {"ZOXA_WRITE_OPTLOG", "no"}});
  EXPECT_EQ(getValuesBufSize(), 8192);
  EXPECT_EQ(getMaxAttrGroupsPerAppl(), 256);
  EXPECT_EQ(getMaxEventEntries(), 0);
  EXPECT_EQ(getMaxApplications(), 32);
  EXPECT_EQ(getWriteOptlog(), 'n');
  // Was not in the map, so its default shows that the settings around it leave it alone.
  EXPECT_EQ(getCleanupTrigger(), 10);
  // The buffer warning comes first because that setting is settled earlier. In the map, sorted by
  // name, the attribute-group variable stands before the buffer variable, so this order can only
  // come from the settling sequence.
  EXPECT_EQ(linesStartingWith("Warning:"),
            (std::vector<std::string>{outOfRange(kBuf, -1, 1024, 1048576, 8192), groupsTooHigh(300)}));
}

TEST_F(SettingsTest, AgentLocaleFromVariableIsAssignedBeforeItsEcho) {
  // 26 letters, longer than the 16 the agent locale keeps, so the test can tell the whole value
  // given to the assigner from the shortened one, which ends at P.
  const std::string whole = "ABCDEFGHIJKLMNOPQRSTUVWXYZ";
  std::vector<std::string> assigned;
  settle({{"AGENT_LOCALE", whole}}, false, [&](const char* value) {
    assigned.push_back(value);
    // Leaves a marker in the same captured list as the echo line, which makes the order of the two
    // visible.
    LOQ1_TRACE(loq1::kFlow, "assigned");
  });
  EXPECT_EQ(assigned, std::vector<std::string>{whole});
  EXPECT_STREQ(getAgentLocale(), "ABCDEFGHIJKLMNOP");
  std::vector<std::string> lines = flowLines();
  auto assignedAt = std::find(lines.begin(), lines.end(), "assigned");
  auto echoAt = std::find(lines.begin(), lines.end(), "AGENTLOCALE <ABCDEFGHIJKLMNOP>");
  // Must come before the comparison: with the echo line missing, echoAt would be the end of the
  // list and any marker found would count as earlier. A missing marker needs no such check, since
  // the end is not less than the echo's position.
  ASSERT_NE(echoAt, lines.end());
  EXPECT_LT(assignedAt, echoAt);
}

TEST_F(SettingsTest, AgentLocaleUnsetOrEmptyTakesDefaultLocale) {
  // The ICU default is held to the same 16 characters as a value from the variable, so a longer
  // name has to be cut before comparing.
  const std::string fallback = std::string(getDefaultLocale()).substr(0, 16);
  // The cast gives both list elements the type const char*; a bare nullptr beside a string literal
  // would leave the list without a common element type.
  for (const char* value : {static_cast<const char*>(nullptr), ""}) {
    SCOPED_TRACE(value == nullptr ? "unset" : "empty");
    trace_.clear();
    Environment environment;
    if (value != nullptr) environment["AGENT_LOCALE"] = value;
    // The assigner is only for a value that came from the variable, so falling back to the default
    // locale must not call it.
    bool called = false;
    settle(environment, false, [&](const char*) { called = true; });
    EXPECT_FALSE(called);
    EXPECT_EQ(getAgentLocale(), fallback);
    EXPECT_TRUE(traced("AGENTLOCALE <" + fallback + ">", loq1::kFlow));
  }
}

TEST(SettingsDefaultLocale, TakenFromIcuAtStart) {
  // Nothing in this program changes the ICU default, so the start-up value is today's.
  EXPECT_STREQ(getDefaultLocale(), uloc_getDefault());
}

// Raw values keep a difference that settling drops: a variable set to nothing comes back as "", an
// unset one as null. Names outside the agent's list, and a null name, also give null.
TEST(SettingsRawValues, KeepWhatTheEnvironmentGave) {
  settleAgentSettingsForTest(
      [](const char* name) -> const char* {
        if (std::string(name) == "ZOXA_STARTUP_DP") return "ASFS SNMP";
        if (std::string(name) == "ZOXA_WAIT_FOR_API_SERVER") return "";
        return nullptr;
      },
      false);
  EXPECT_STREQ(getRawAgentSetting("ZOXA_STARTUP_DP"), "ASFS SNMP");
  EXPECT_STREQ(getRawAgentSetting("ZOXA_WAIT_FOR_API_SERVER"), "");
  EXPECT_EQ(getRawAgentSetting("ZOXA_CLIENT_PROCESS"), nullptr);
  EXPECT_EQ(getRawAgentSetting("ZOXA_DCH_PORT"), nullptr);  // not one of the agent's settings
  EXPECT_EQ(getRawAgentSetting(nullptr), nullptr);
}

// The real start-up path: the environment is read once per process, and the personality comes from
// the product specification.
TEST(SettingsFromEnvironment, ReadOncePersonalityFromProductSpec) {
  // The process id in the name keeps test programs running at the same time out of each other's
  // directory.
  const std::filesystem::path directory =
      std::filesystem::path(::testing::TempDir()) / ("settings_prodspec_" + std::to_string(::getpid()));
  // Clears anything left under the same name, so the specification starts without item 0; removing
  // a path that does not exist is not an error.
  std::filesystem::remove_all(directory);
  ZOX0_SetProductSpecDirectory(directory.string());
  ASSERT_NE(ZOX0_InitializeProductSpec("SETTINGSTEST", 0), 0);

  ::setenv("ZOXA_WAIT_UDL", "33", 1);
  ::unsetenv("ZOXA_MAX_ATTRGROUPS_PER_APPL");
  // The reading happens once per process, so this has to be the first call in the test program;
  // after an earlier one, the 33 set above would go unnoticed. The other tests use the test entry
  // point, which leaves the once-only reading unused.
  readAgentSettings();
  settleAgentSettings();
  EXPECT_EQ(getWaitUDL(), 33);
  EXPECT_STREQ(getRawAgentSetting("ZOXA_WAIT_UDL"), "33");
  // The variable is unset and item 0 has not been written yet, so the lower default applies.
  EXPECT_EQ(getMaxAttrGroupsPerAppl(), 64);

  // Adds the item that stands for personality between the two rounds, so the second settling meets
  // a changed specification and a changed environment.
  ASSERT_NE(ZOX0_UpdateProductSpec(0, "personality"), 0);
  ::setenv("ZOXA_WAIT_UDL", "44", 1);
  // Only the reading is once per process; settling runs again in full. The wait therefore stays at
  // 33 although the environment now says 44, while the attribute-group limit rises from 64 to 256
  // because the specification is asked again.
  readAgentSettings();
  settleAgentSettings();
  EXPECT_EQ(getWaitUDL(), 33) << "the environment was read a second time";
  EXPECT_EQ(getMaxAttrGroupsPerAppl(), 256);

  ::unsetenv("ZOXA_WAIT_UDL");
  ZOX0_SetProductSpecDirectory("");
  std::filesystem::remove_all(directory);
}

TEST(SettingsDemandReport, SetterReplacesSettledLetterAcrossThreads) {
  // Settling with nothing set puts the process-wide letter back to 'N', whatever earlier tests
  // left there.
  settleAgentSettingsForTest([](const char*) -> const char* { return nullptr; }, false);
  ASSERT_EQ(getDemandReport(), 'N');
  std::atomic<bool> seen{false};
  std::thread reader([&] {
    // The limit of ten seconds makes a change that never becomes visible end in a failed check
    // instead of a test that hangs.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (getDemandReport() != 'Y' && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::yield();
    }
    seen = getDemandReport() == 'Y';
  });
  setDemandReport('Y');
  // The join has to come before the letter is changed again below, or the reader might never see
  // 'Y'. It also makes the reader's result final before it is checked.
  reader.join();
  EXPECT_TRUE(seen);
  setDemandReport('n');
  EXPECT_EQ(getDemandReport(), 'n');
}

// Needs the time taken when the program started, so no test that runs earlier in the process may
// have set it.
TEST(SettingsLastActionTime, SetAtStartAndReplaced) {
  std::time_t atStart = getLastActionTime();
  EXPECT_GT(atStart, 0);
  EXPECT_LE(atStart, std::time(nullptr));
  // An offset of 100 seconds makes the new value differ from the old one for certain, so a setter
  // without effect would show.
  setLastActionTime(atStart + 100);
  EXPECT_EQ(getLastActionTime(), atStart + 100);
}

// A pointer set for one list must not show up as another.
TEST(SettingsGlobalLists, EachPointerIsItsOwn) {
  // The list classes are only declared here, so no real lists can be made. Four neighbouring bytes
  // give four different addresses, which are stored and compared but never followed.
  alignas(8) char storage[4];
  auto* samples = reinterpret_cast<samplesList*>(&storage[0]);
  auto* probes = reinterpret_cast<applicationProbeList*>(&storage[1]);
  auto* managers = reinterpret_cast<tableManagerList*>(&storage[2]);
  auto* situations = reinterpret_cast<atomicSituationList*>(&storage[3]);
  setSamplesList(samples);
  setApplicationProbeList(probes);
  setTableManagerList(managers);
  setAtomicSituationList(situations);
  EXPECT_EQ(getSamplesList(), samples);
  EXPECT_EQ(getApplicationProbeList(), probes);
  EXPECT_EQ(getTableManagerList(), managers);
  EXPECT_EQ(getAtomicSituationList(), situations);
  // Clears one pointer while the others are set, to show that resetting is as separate as setting.
  setSamplesList(nullptr);
  EXPECT_EQ(getSamplesList(), nullptr);
  EXPECT_EQ(getApplicationProbeList(), probes);
  // The pointers are process-wide and refer to an array on this test's stack, so they must be null
  // again before it returns.
  setApplicationProbeList(nullptr);
  setTableManagerList(nullptr);
  setAtomicSituationList(nullptr);
  EXPECT_EQ(getAtomicSituationList(), nullptr);
}

TEST(SettingsActionID, CountsFromOneAndWrapsPastTheLargestValueToOne) {
  struct Case {
    // Where the counter stands before drawing, that is the last identifier handed out; the first
    // one drawn is the next after it.
    int32_t standing;
    std::vector<int32_t> next;
  };
  // From INT32_MAX - 2 the draws give 2147483646, 2147483647, 1, 2: the largest value is used, and
  // 0 is skipped at the wrap. Standing at the largest value, the very next draw gives 1.
  const Case cases[] = {
      {0, {1, 2, 3}},
      {INT32_MAX - 2, {INT32_MAX - 1, INT32_MAX, 1, 2}},
      {INT32_MAX, {1, 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.standing);
    setNextActionIDForTest(c.standing);
    std::vector<int32_t> got;
    for (size_t i = 0; i < c.next.size(); ++i) got.push_back(getNextActionID());
    EXPECT_EQ(got, c.next);
  }
}

// Eight threads draw across the wrap: every identifier is handed out exactly once, and none is 0.
TEST(SettingsActionID, UniqueFromEightThreadsAcrossTheWrap) {
  constexpr int kThreads = 8;
  constexpr int kEach = 5000;
  constexpr int32_t kBeforeWrap = 1000;
  // Leaves 1000 identifiers before the wrap. The 8 × 5000 = 40000 draws then use 2147482648 to
  // 2147483647 first, followed by 1 to 39000.
  setNextActionIDForTest(INT32_MAX - kBeforeWrap);

  // Sized before any thread starts and not resized afterwards, so each thread can fill its own
  // inner vector without a lock.
  std::vector<std::vector<int32_t>> drawn(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The index is captured by value because the loop goes on changing t while the threads run.
    threads.emplace_back([&drawn, t] {
      drawn[t].reserve(kEach);
      for (int i = 0; i < kEach; ++i) drawn[t].push_back(getNextActionID());
    });
  }
  // All threads must have finished before their vectors are read below.
  for (auto& thread : threads) thread.join();

  std::vector<int32_t> all;
  for (const auto& d : drawn) all.insert(all.end(), d.begin(), d.end());
  std::sort(all.begin(), all.end());
  std::vector<int32_t> expected;
  // After sorting, the identifiers from beyond the wrap come first: 40000 less 1000 gives 1 to
  // 39000, and the 1000 largest values follow.
  for (int32_t id = 1; id <= kThreads * kEach - kBeforeWrap; ++id) expected.push_back(id);
  // Counts in 64 bits because the last value is INT32_MAX: a 32-bit counter could not step past it
  // to end the loop.
  for (int64_t id = int64_t{INT32_MAX} - kBeforeWrap + 1; id <= INT32_MAX; ++id) {
    expected.push_back(static_cast<int32_t>(id));
  }
  ASSERT_EQ(all.size(), expected.size());
  // Comparing sorted lists finds a repeated identifier, a gap and a 0 alike, since each of them
  // shifts or replaces an expected element.
  EXPECT_TRUE(all == expected) << "identifiers lost, repeated or out of sequence";
  // Each thread sees its own identifiers rising, except once across the wrap.
  for (const auto& d : drawn) {
    int drops = 0;
    // Adds 1 for each identifier smaller than the one before it in the same thread. The 40000
    // draws cross the wrap once, so a thread sees one drop at most, and none if all its draws fell
    // on one side.
    for (size_t i = 1; i < d.size(); ++i) drops += d[i] < d[i - 1];
    EXPECT_LE(drops, 1);
  }
}

}  // namespace
