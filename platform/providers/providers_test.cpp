/*
 * Follows provider threads through two complete runs, and through a stop that comes before the
 * thread, using the running count to see where they are.
 */
#include "platform/providers/providers.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

namespace {

// Gives up after ten seconds, so a thread that never arrives fails the test instead of hanging it.
bool waitForRunning(int count) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (ZOXP_RunningDataProviders() != count) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

TEST(DataProviders, ThreadsRunUntilTheAgentStopsAndAgainInTheNextRun) {
  EXPECT_NE(ZOXP_GetAPIServerComplete(), 0);
  for (int run = 0; run < 2; ++run) {
    ZOXP_InitializeDataProviders();
    int32_t types[] = {1, 7, 2};
    std::vector<std::thread> threads;
    threads.emplace_back(ZOXP_StartDataProvider, &types[0]);
    threads.emplace_back(ZOXS_StartSNMPDataProvider, &types[1]);
    threads.emplace_back(ZOXP_StartDataProvider, &types[2]);
    // Stopping only once all three are counted makes sure the stop has to wake real waiters.
    ASSERT_TRUE(waitForRunning(3));
    ZOXP_StopDataProviders();
    for (auto& t : threads) t.join();
    EXPECT_EQ(ZOXP_RunningDataProviders(), 0);
  }
}

TEST(DataProviders, AThreadStartedAfterTheStopReturnsAtOnce) {
  ZOXP_InitializeDataProviders();
  ZOXP_StopDataProviders();
  int32_t type = 3;
  std::thread late(ZOXP_StartDataProvider, &type);
  // The join returning at all is the main check here.
  late.join();
  EXPECT_EQ(ZOXP_RunningDataProviders(), 0);
}

}  // namespace
