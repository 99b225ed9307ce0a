/*
 * Checks the trace services by setting a level, tracing, and reading back what came through a
 * capture, a file or a returned string. Most cases hold a TraceCapture in a local scope, so its
 * destructor removes the sink and silences tracing before the next setting is tried. The file case
 * installs no sink, because a sink would take the lines instead of the file. The last case covers
 * the environment lookup.
 */
#include "platform/trace/trace.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/trace/trace_capture.h"

namespace {

// One line for each of four level bits, two of them with arguments, so a case can tell from the
// text which bits passed and that the formatting ran.
void traceAtEveryLevel() {
  LOQ1_TRACE(loq1::kError, "Error: unable to acquire samplesList lock.");
  LOQ1_TRACE(loq1::kFlow, "MAX_EVENT_ENTRIES=%d", 100);
  LOQ1_TRACE(loq1::kDetail, "Note: detail <%s>", "x");
  LOQ1_TRACE(loq1::kStorage, "Note: storage");
}

TEST(Trace, LevelSelectsWhichLinesAreWritten) {
  struct Case {
    const char* setting;
    bool error, flow, detail, storage;
  } cases[] = {
      {"none", false, false, false, false},
      {"error", true, false, false, false},
      {"flow", true, true, false, false},
      {"detail", true, true, true, true},
      {"0x10", false, true, false, false},
      {"129", true, false, true, false},  // 0x81
      {"all", true, true, true, true},
      {"garbage", true, false, false, false},  // an unreadable level falls back to errors
  };
  // A fresh capture for each setting starts with no lines. The expected flags follow from the
  // bits: 129 is 0x80 + 0x01, so errors and detail pass while flow (0x10) and storage (0x02)
  // don't.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.setting);
    TraceCapture capture(c.setting);
    traceAtEveryLevel();
    EXPECT_EQ(capture.contains("Error: unable to acquire samplesList lock.", loq1::kError), c.error);
    EXPECT_EQ(capture.contains("MAX_EVENT_ENTRIES=100", loq1::kFlow), c.flow);
    EXPECT_EQ(capture.contains("Note: detail <x>"), c.detail);
    EXPECT_EQ(capture.contains("Note: storage"), c.storage);
  }
}

TEST(Trace, EntryAndExitOnlyWithTheirBit) {
  // The guard writes Exit from its destructor, when the lambda returns, so both lines exist by the
  // time the capture is read.
  auto traced = [] { LOQ1_SCOPE(); };
  {
    TraceCapture capture("0x40");
    traced();
    auto lines = capture.lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].text.find("Entry"), std::string::npos);
    EXPECT_NE(lines[1].text.find("Exit"), std::string::npos);
  }
  {
    TraceCapture capture("0x80");
    traced();
    EXPECT_TRUE(capture.lines().empty());
  }
}

TEST(Trace, DumpShowsHexAndText) {
  TraceCapture capture("0x04");
  const unsigned char data[] = {'D', 'C', 'H', 0x00, 0xFF};
  LOQ1_Dump("message", data, sizeof data);
  EXPECT_TRUE(capture.contains("message: 5 bytes"));
  EXPECT_TRUE(capture.contains("44 43 48 00 FF"));
  EXPECT_TRUE(capture.contains("DCH.."));
}

TEST(Trace, DumpNeverShowsAPassword) {
  TraceCapture capture("0x04");
  // The value s3cr3t,x holds a comma, which must be masked too: the value ends at the blank before
  // MODE. The last PASSWORD= ends the data with no value at all.
  const std::string parms = "USER=bob password=s3cr3t,x MODE=1 PASSWORD=";
  LOQ1_Dump("parms", parms.data(), parms.size());
  std::string all;
  std::string text;  // the dump's text column, lines joined
  for (const auto& line : capture.lines()) {
    all += line.text + "\n";
    // rfind at position 0 is a starts-with test that keeps only the dump's data rows. Their text
    // column starts at character 61, and the size test keeps substr within the line.
    if (line.text.rfind("  0000", 0) == 0 && line.text.size() > 61) text += line.text.substr(61);
  }
  EXPECT_EQ(all.find("33 63 72"), std::string::npos);  // "3cr" as hex
  // The eight characters of the value appear as eight stars, the lower-case keyword is recognised,
  // and the empty value at the end stays empty.
  EXPECT_EQ(text, "USER=bob password=******** MODE=1 PASSWORD=");
}

TEST(Trace, TrailingNewlineIsNotDoubledAndLongLinesAreWhole) {
  TraceCapture capture("all");
  // Far longer than a usual line, so truncation or splitting would show in the size or in the line
  // count.
  std::string longText(5000, 'a');
  LOQ1_Printf(loq1::kError, "Error: x\n");
  LOQ1_Printf(loq1::kError, "%s", longText.c_str());
  auto lines = capture.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].text, "Error: x");
  EXPECT_EQ(lines[1].text.size(), 5000u);
}

TEST(Trace, FileDestinationAppends) {
  auto path = std::filesystem::temp_directory_path() /
              ("trace_test_" + std::to_string(::getpid()) + ".log");
  // The destination appends, so a leftover file of the same name would add its lines to the
  // comparison. The process id in the name keeps parallel runs apart.
  std::filesystem::remove(path);
  std::string setting = "error," + path.string();
  LOQ1_Configure(setting.c_str());
  LOQ1_TRACE(loq1::kError, "Error: to the file");
  LOQ1_TRACE(loq1::kFlow, "not at this level");
  // Moves tracing off the file before it is read back and removed.
  LOQ1_Configure("none");
  std::ifstream in(path);
  std::stringstream content;
  content << in.rdbuf();
  EXPECT_EQ(content.str(), "Error: to the file\n");
  std::filesystem::remove(path);
}

TEST(Trace, TheSettingsFileIsWhatFollowsTheFirstComma) {
  const std::pair<const char*, const char*> cases[] = {
      {"flow,/var/log/x.log", "/var/log/x.log"}, {"0x90,a,b", "a,b"}, {"flow", ""},
      {"flow,", ""}, {"", ""}};
  for (const auto& [setting, file] : cases) EXPECT_EQ(LOQ1_SettingFile(setting), file) << setting;
  EXPECT_EQ(LOQ1_SettingFile(nullptr), "");
}

TEST(Trace, ManyThreadsLoseNoLine) {
  TraceCapture capture("all");
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 200; ++i) LOQ1_TRACE(loq1::kFlow, "thread %d line %d", t, i);
    });
  }
  for (auto& th : threads) th.join();
  // 8 threads of 200 lines each give 1600. They share the macro's one static block, so its refresh
  // is exercised concurrently as well.
  EXPECT_EQ(capture.lines().size(), 1600u);
}

TEST(Env, GetEnvGivesValueOrFallbackAndKeepsIt) {
  ::unsetenv("TRACE_TEST_VAR");
  EXPECT_STREQ(VEN1_GetEnv("TRACE_TEST_VAR", "dflt"), "dflt");
  EXPECT_EQ(VEN1_GetEnv("TRACE_TEST_VAR", nullptr), nullptr);
  ::setenv("TRACE_TEST_VAR", "one", 1);
  const char* first = VEN1_GetEnv("TRACE_TEST_VAR", nullptr);
  ::setenv("TRACE_TEST_VAR", "two", 1);
  EXPECT_STREQ(first, "one");  // an earlier result stays valid after the environment changes
  EXPECT_STREQ(VEN1_GetEnv("TRACE_TEST_VAR", nullptr), "two");
  ::unsetenv("TRACE_TEST_VAR");
}

}  // namespace
