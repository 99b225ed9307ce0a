#include "history/xportel.h"

#include <gtest/gtest.h>

namespace {

// What the recording export command below saw, and what it answers.
int g_calls = 0;
int g_argc = -1;
char** g_argv = nullptr;
int g_result = 0;

}  // namespace

// The history-export library's entry point, recorded in place of the real one.
int ZAB_ExportCommand(int argc, char* argv[]) {
  ++g_calls;
  g_argc = argc;
  g_argv = argv;
  return g_result;
}

namespace {

TEST(Xportel, PassesCountVectorAndResultUnchanged) {
  char program[] = "xportel";
  char file[] = "H01";
  char extra[] = "-whatever";
  char* argv[] = {program, file, extra, nullptr};
  for (int result : {0, 1, 2, 231, -1}) {
    g_calls = 0;
    g_result = result;
    EXPECT_EQ(history::XportelMain(3, argv), result);
    EXPECT_EQ(g_calls, 1);
    EXPECT_EQ(g_argc, 3);
    EXPECT_EQ(g_argv, argv) << "the vector itself, program name included";
  }
  EXPECT_STREQ(argv[0], "xportel");
  EXPECT_STREQ(argv[2], "-whatever");
}

}  // namespace
