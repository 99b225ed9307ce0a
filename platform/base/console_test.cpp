/*
 * Takes one component from registration through dispatch to removal, checking the status of each
 * call. The handler leaves its words in seenWords, prints its data and answers 7, a value the
 * console calls do not return by themselves.
 */
#include "platform/base/console.h"
#include "platform/base/testsupport/console_testing.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

std::vector<std::string> seenWords;

int recordWords(int argc, char** argv, FILE* output, const void* data) {
  seenWords.assign(argv, argv + argc);
  VEN1_PrintFormat(output, "%s", static_cast<const char*>(data));
  return 7;
}


TEST(Console, RegistersComponentsAndDispatchesLines) {
  const uint32_t c = WOB1_Register("tst", "Test component");
  ASSERT_NE(c, 0u);
  EXPECT_EQ(WOB1_Register("TST", "again"), 0u);
  // 32 characters is one past the limit of 31.
  EXPECT_EQ(WOB1_Register(std::string(32, 'x').c_str(), ""), 0u);
  EXPECT_EQ(WOB1_Subcommand(c, "show", "Show it", recordWords, "shown"), 0);
  EXPECT_EQ(WOB1_Subcommand(c, "SHOW", "dup", recordWords, ""), 3);
  EXPECT_EQ(WOB1_Subcommand(c, "", "empty", recordWords, ""), 3);
  EXPECT_EQ(WOB1_Subcommand(c, "none", "no handler", nullptr, ""), 4);
  EXPECT_EQ(WOB1_Subcommand(c + 1000, "x", "", recordWords, ""), 2);

  int answer = 0;
  EXPECT_EQ(runConsoleLine("  tst   show a  b ", &answer), "shown");
  EXPECT_EQ(answer, 7);
  EXPECT_EQ(seenWords, (std::vector<std::string>{"a", "b"}));
  // The name is padded to 12 columns and followed by one blank, hence 9 blanks after "show".
  EXPECT_EQ(runConsoleLine("tst", &answer), "tst: Test component\n  show         Show it\n");
  EXPECT_EQ(answer, 0);
  runConsoleLine("tst hide", &answer);
  EXPECT_EQ(answer, 2);
  runConsoleLine("other show", &answer);
  EXPECT_EQ(answer, 2);
  runConsoleLine("", &answer);
  EXPECT_EQ(answer, 2);

  // The list outlives the test, so the name has to be given back.
  EXPECT_EQ(WOB1_Unregister(c), 0);
  EXPECT_EQ(WOB1_Unregister(c), 2);
  runConsoleLine("tst show", &answer);
  EXPECT_EQ(answer, 2);
}

}  // namespace
