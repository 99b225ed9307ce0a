/*
 * Checks the task name, the refusals and the replaceable sleep in one process, where a name
 * recorded by VEN1_Main stays for the tests that follow.
 */
#include "platform/trace/task.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(Ven1Task, TaskNameIsTheStartedFileNameUntilMainRecordsOne) {
  char buffer[512];
  ASSERT_EQ(VEN1_Info(kVen1InfoTaskName, buffer, sizeof buffer), 0);
  // Holds only while the test program's file is named task_test and no earlier call has recorded a
  // name.
  EXPECT_EQ(std::string(buffer), "task_test");

  int argc = 1;
  char program[] = "dacoru_INST1";
  char* argv[] = {program, nullptr};
  EXPECT_EQ(VEN1_Main(&argc, argv, "dacoru_INST1"), 0);
  ASSERT_EQ(VEN1_Info(kVen1InfoTaskName, buffer, sizeof buffer), 0);
  EXPECT_EQ(std::string(buffer), "dacoru_INST1");
  EXPECT_EQ(argc, 1);

  // An empty name keeps the recorded one.
  EXPECT_EQ(VEN1_Main(&argc, argv, ""), 0);
  ASSERT_EQ(VEN1_Info(kVen1InfoTaskName, buffer, sizeof buffer), 0);
  EXPECT_EQ(std::string(buffer), "dacoru_INST1");
}

TEST(Ven1Task, RefusesUnknownInformationAndShortBuffers) {
  char small[4] = "xyz";
  // Either name the process can have here is too long for 4 bytes: "task_test" needs 10,
  // "dacoru_INST1" 13.
  EXPECT_EQ(VEN1_Info(kVen1InfoTaskName, small, sizeof small), -1);
  EXPECT_EQ(small[0], '\0');
  char buffer[64] = "x";
  EXPECT_EQ(VEN1_Info(3, buffer, sizeof buffer), -1);
  EXPECT_EQ(buffer[0], '\0');
  EXPECT_EQ(VEN1_Info(kVen1InfoTaskName, nullptr, 10), -1);
}

TEST(Ven1Task, SleepGoesThroughTheInjectedSleeper) {
  std::vector<unsigned> pauses;
  VEN1_SetSleeper([&](unsigned seconds) { pauses.push_back(seconds); });
  VEN1_Sleep(3);
  VEN1_Sleep(1);
  // Restores the real sleep before pauses, which the sleeper captures by reference, goes out of
  // scope.
  VEN1_SetSleeper({});
  EXPECT_EQ(pauses, (std::vector<unsigned>{3, 1}));
  VEN1_Sleep(0);  // the real sleeper, for no time
  EXPECT_EQ(pauses.size(), 2u);
}

}  // namespace
