/*
 * Runs the start-up choices over tables of inputs and checks both what they return and what they
 * trace. Each table row is independent: it makes its own inputs, opens its own TraceCapture where
 * trace lines matter, calls one function and compares. The provider tests first reduce the chosen
 * records to their words through names(), which also checks the records themselves. Expected
 * messages are searched for as substrings, so their wording is part of what is tested.
 */
#include "agent/startup/startup_choices.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/trace/trace_capture.h"

namespace {

// Gives the words in record order, so callers compare the start order too. On the way it checks
// that the type is the row holding that word and that no thread is marked as created. The type
// indexes the table directly, so it has to be 0 to 9.
std::vector<std::string> names(const ProviderChoice& choice) {
  std::vector<std::string> result;
  for (const DPRecord& record : choice.records) {
    EXPECT_STREQ(record.name, kDataProviderWords[record.type]);
    EXPECT_EQ(record.started, 0);
    result.emplace_back(record.name);
  }
  return result;
}

// The whole word must match, not its beginning: "TESTING" and "TEST1" both fit in the 9 characters
// kept and are still refused. Nothing is trimmed either, so a line feed after "TEST" makes it
// another word. Null and empty arguments are simply not the console.
TEST(StartupChoices, ConsoleOnlyForTestInAnyCase) {
  struct Case {
    const char* argument;
    bool console;
  } cases[] = {{"TEST", true},  {"test", true},     {"TeSt", true},   {"TESTING", false},
               {"TEST1", false}, {"VARUVA", false},  {"", false},      {nullptr, false},
               {"TEST\nX", false}};
  for (const Case& c : cases) {
    EXPECT_EQ(isConsoleArgument(c.argument), c.console) << (c.argument ? c.argument : "null");
  }
}

// Only the first underscore separates, so "dacoru_A_B" keeps the second one in "A_B". A task name
// ending in its underscore gives the same empty name as one without any. The plain-name rows sit
// on the length limit: A to T is 20 letters and passes, A to U is 21 and fails.
TEST(StartupChoices, InstanceFollowsTheFirstUnderscoreOfTheTaskName) {
  EXPECT_EQ(instanceFromTaskName("dacoru"), "");
  EXPECT_EQ(instanceFromTaskName("dacoru_INST1"), "INST1");
  EXPECT_EQ(instanceFromTaskName("dacoru_A_B"), "A_B");
  EXPECT_EQ(instanceFromTaskName("dacoru_"), "");
  struct Case {
    const char* name;
    bool plain;
  } cases[] = {{"INST1", true},          {"A-B.C_D", true},    {"", false},
               {".HIDDEN", false},       {"A/B", false},       {"A B", false},
               {"..", false},            {"X\x01", false},     {"ABCDEFGHIJKLMNOPQRST", true},
               {"ABCDEFGHIJKLMNOPQRSTU", false}};
  for (const Case& c : cases) EXPECT_EQ(isPlainInstanceName(c.name), c.plain) << c.name;
}

// One row of the command-line table. A row with no messages claims nothing about the trace, so a
// text that must not appear has to be listed under absent.
struct CommandLineCase {
  const char* title;
  std::vector<std::string> words;  // argv
  const char* startupDp;
  std::vector<std::string> providers;
  std::vector<std::string> messages;  // each must be traced
  std::vector<std::string> absent;    // none of these may be traced
};

TEST(StartupChoices, ProvidersFromTheCommandLineAndZoxaStartupDp) {
  // These words are longer than kMaxArgumentWord, so the messages name them by 63 letters, not 70.
  const std::string longA(70, 'A'), longB(70, 'B'), longC(70, 'C'), longD(70, 'D');
  // The number in the "invalid" message is the word's index in argv: in dacoru TEST HTTP J@NK the
  // junk is argument 3. ASFS is the default only when no word was given at all; a refused word
  // such as TESTING leaves the list empty instead. ASFS and APIS exclude each other, and ASFS
  // stays whichever comes first.
  const CommandLineCase cases[] = {
      {"console alone starts ASFS", {"dacoru", "TEST"}, nullptr, {"ASFS"},
       {"No command line arguments: Starting ASFS DP thread."}, {}},
      {"lower case console", {"dacoru", "test"}, nullptr, {"ASFS"}, {}, {}},
      {"service without parameters", {"VARUVA"}, nullptr, {"ASFS"}, {}, {}},
      {"ASFS then APIS", {"dacoru", "TEST", "ASFS", "APIS"}, nullptr, {"ASFS"},
       {"Warning: Argument <APIS> is not valid combined with argument ASFS."}, {}},
      {"APIS then ASFS", {"dacoru", "TEST", "APIS", "ASFS"}, nullptr, {"ASFS"},
       {"Warning: Argument <APIS> is not valid combined with argument ASFS."}, {}},
      {"a word twice", {"dacoru", "TEST", "SNMP", "snmp"}, nullptr, {"SNMP"},
       {"Warning: Argument <SNMP> specified more than once."}, {}},
      {"no provider", {"dacoru", "TEST", "NODP"}, nullptr, {}, {}, {}},
      {"NODP drops the ones before", {"dacoru", "TEST", "SNMP", "NODP", "FILE"}, nullptr, {}, {},
       {}},
      {"WBEM", {"dacoru", "TEST", "WBEM"}, nullptr, {},
       {"****Error: WBEM is unsupported DP type",
        "Error: XO Argument 2 <WBEM> of ZOXA_STARTUP_DP is invalid."}, {}},
      {"junk", {"dacoru", "TEST", "HTTP", "J@NK"}, nullptr, {"HTTP"},
       {"Error: XO Argument 3 <J@NK> of ZOXA_STARTUP_DP is invalid."}, {}},
      {"TESTING is no provider", {"VARUVA", "TESTING"}, nullptr, {},
       {"Error: XO Argument 1 <TESTING> of ZOXA_STARTUP_DP is invalid."}, {}},
      {"service words are ignored", {"VARUVA", "VARUVA_SVC", "NODP"}, nullptr, {}, {},
       {"invalid"}},
      {"a service word hides nothing", {"dacoru", "TEST", "VARUVA_SNMP", "SNMP"}, nullptr,
       {"SNMP"}, {}, {"more than once"}},
      {"a service word is not ASFS", {"dacoru", "TEST", "VARUVA_ASFS", "APIS"}, nullptr,
       {"APIS"}, {}, {"combined with argument ASFS"}},
      {"ZOXA_STARTUP_DP in lower case with blanks", {"dacoru", "TEST"}, "snmp, file ", {"SNMP", "FILE"},
       {}, {"No command line arguments"}},
      {"ZOXA_STARTUP_DP when nothing else is named", {"VARUVA"}, "http", {"HTTP"}, {}, {}},
      {"command-line words win over ZOXA_STARTUP_DP", {"dacoru", "TEST", "POST"}, "SNMP", {"POST"},
       {}, {}},
      {"ZOXA_STARTUP_DP of commas and blanks", {"dacoru", "TEST"}, ", ,,SNMP", {}, {},
       {"No command line arguments"}},
      {"a repeated provider in ZOXA_STARTUP_DP", {"dacoru", "TEST"}, "SOCK,SOCK", {"SOCK"},
       {"Warning: Argument <SOCK> has already been specified, duplicate ignored."}, {}},
      {"an argument list past 255 characters", {"dacoru", "TEST", longA, longB, longC, longD},
       nullptr, {},
       {"Error: XO Argument 4 <" + std::string(63, 'C') + "> of ZOXA_STARTUP_DP is invalid.",
        "Error: XO Argument 5 <" + std::string(63, 'D') + "> of ZOXA_STARTUP_DP is invalid."},
       {}},
  };
  for (const CommandLineCase& c : cases) {
    SCOPED_TRACE(c.title);
    // A copy, because argv needs writable characters and the table is const. The pointers
    // collected below point into these strings, so the vector must not change until the call has
    // returned.
    std::vector<std::string> words = c.words;
    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(word.data());
    // Ends argv with a null pointer as main() receives it; argc is taken from words and so does
    // not count it.
    argv.push_back(nullptr);
    TraceCapture trace("all");
    ProviderChoice choice =
        chooseProvidersFromCommandLine(static_cast<int>(words.size()), argv.data(), c.startupDp);
    EXPECT_EQ(names(choice), c.providers);
    // Refused and repeated words are only traced: no row here sets the error flag or ends the
    // start-up.
    EXPECT_FALSE(choice.errorFlag);
    EXPECT_FALSE(choice.fatalMessage);
    for (const std::string& message : c.messages) EXPECT_TRUE(trace.contains(message)) << message;
    for (const std::string& text : c.absent) EXPECT_FALSE(trace.contains(text)) << text;
  }
}

// Starting nothing is accepted for an empty item or a leading 9, but is fatal when the item is
// missing or when its tokens yield no provider, as with "," or "10". A bad token does not stop the
// scan: "1,,x,99" passes over the empty token, refuses x and 99 and still starts ASFS.
TEST(StartupChoices, ProvidersFromItem17InPersonalityMode) {
  struct Case {
    std::optional<std::string> item17;
    std::vector<std::string> providers;
    std::optional<std::string> fatal;
    std::vector<std::string> messages;
  };
  // 21 tokens, one more than kMaxDataProviders: 20 records are made and the last "1" is refused.
  // Repeated numbers are kept here, unlike repeated words on the command line.
  std::string many;
  for (int i = 0; i < 21; ++i) many += "1,";
  const Case cases[] = {
      {std::nullopt, {},
       "Error: ZOX0_QueryProductSpec(ZOX2_DP_TO_START) returned NULL.  Exiting...", {}},
      {"9", {}, std::nullopt, {"Testing DPtype 9"}},
      {"", {}, std::nullopt, {}},
      {",", {}, "Error: Found no DPs to start from <,>.  Exiting...", {}},
      {"1,7", {"ASFS", "SNMP"}, std::nullopt, {"Processing DP token <7>"}},
      {"1,,x,99", {"ASFS"}, std::nullopt,
       {"Error: DP token <x> of ZOX2_DP_TO_START is invalid.",
        "Error: DP token <99> of ZOX2_DP_TO_START is invalid."}},
      {"10", {}, "Error: Found no DPs to start from <10>.  Exiting...",
       {"Error: DP token <10> of ZOX2_DP_TO_START is invalid."}},
      {"-1", {}, "Error: Found no DPs to start from <-1>.  Exiting...", {}},
      {" 4 ", {"ODBC"}, std::nullopt, {"Found ODBC Data Provider in ZOX2_DP_TO_START list"}},
      {many, std::vector<std::string>(20, "ASFS"), std::nullopt,
       {"Error: DP token <1> of ZOX2_DP_TO_START is invalid."}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.item17 ? "<" + *c.item17 + ">" : "missing");
    TraceCapture trace("all");
    ProviderChoice choice = chooseProvidersFromPersonality(c.item17);
    EXPECT_EQ(names(choice), c.providers);
    // A row without a fatal text requires that none was set; otherwise the whole text must be
    // equal.
    EXPECT_EQ(choice.fatalMessage, c.fatal);
    for (const std::string& message : c.messages) EXPECT_TRUE(trace.contains(message)) << message;
  }
}

// The length is instance, host and node type plus two colons. INSTANCE9 with the 20-character host
// and XO gives 9+1+20+1+2 = 33, one too many, so one character goes from the front of the
// instance. A QVAGX_HOSTNAME of 19 characters gives 32 and saves the instance; one of 20 does not
// help. AB with the 41-character host gives 47, and an excess of 15 cannot come out of two
// letters, so the name stays.
TEST(StartupChoices, HeartbeatNameKeepsWithin32Characters) {
  const std::string host20 = "host-name-of-twenty1";
  // The lengths in the expected messages depend on this size. The rows hold pointers into host20,
  // which therefore has to outlive them.
  ASSERT_EQ(host20.size(), 20u);
  struct Case {
    const char* title;
    std::string instance;
    const char* host;
    const char* qvagxHostname;
    std::optional<std::string> result;
    std::string message;
  } cases[] = {
      {"fits", "INST1", "host", nullptr, "INST1", ""},
      {"one too long: the instance loses its first character", "INSTANCE9", host20.c_str(),
       nullptr, "NSTANCE9",
       "Warning: Heartbeat probe name <INSTANCE9:host-name-of-twenty1:XO> too long, length 33 > "
       "max length 32 -> truncating instance name <INSTANCE9>"},
      {"QVAGX_HOSTNAME shorter by the excess", "INSTANCE9", host20.c_str(), "host-name-of-twenty",
       "INSTANCE9",
       "Note: QVAGX_HOSTNAME value <host-name-of-twenty> being used to prevent heartbeat probe "
       "truncation"},
      {"QVAGX_HOSTNAME not shorter", "INSTANCE9", host20.c_str(), "host-name-of-twenty2",
       "NSTANCE9", "InstanceName now equals <NSTANCE9>"},
      {"instance too short to cut", "AB", "a-very-long-host-name-of-forty-characters", nullptr,
       "AB",
       "Warning: Heartbeat probe name <AB:a-very-long-host-name-of-forty-characters:XO> too long, "
       "length 47 > max length 32"},
      {"no host name", "INST1", nullptr, nullptr, std::nullopt,
       "Error: AGX_GetHostname returned null string, unable to reset heartbeat probe name for "
       "Instance <INST1>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    TraceCapture trace("all");
    EXPECT_EQ(settleHeartbeatName(c.instance, c.host, "XO", c.qvagxHostname), c.result);
    // A name that fits must pass without any warning.
    if (c.message.empty()) {
      EXPECT_FALSE(trace.contains("Warning"));
    } else {
      EXPECT_TRUE(trace.contains(c.message)) << c.message;
    }
  }
}

}  // namespace
