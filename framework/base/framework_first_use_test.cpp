// The framework's first use in a fresh process: every test here must run before anything else
// has used the framework, so this file holds one test.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "framework/base/framework.h"
#include "framework/base/locks.h"
#include "framework/base/mem_pool.h"
#include "platform/base/testsupport/base_testing.h"
#include "platform/trace/trace_capture.h"

namespace {

TEST(FrameworkFirstUseTest, ThirtyTwoThreadsRunTheInitialisationOnce) {
  ScopedEnvironment env;
  env.set("LC_ALL", nullptr).set("LC_CTYPE", nullptr).set("LANG", nullptr);
  env.set("AGX_DUMP_DATA", "Yes").set("AGX_DUMP_MAX_ROWS", "12");
  TraceCapture trace("all");
  ASSERT_EQ(QVAGX_Lock::_pool, nullptr);

  std::atomic<int> ready{0};
  std::atomic<int> sawPools{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 32; ++i) {
    threads.emplace_back([&] {
      ready.fetch_add(1);
      while (ready.load() < 32) std::this_thread::yield();
      QVAGX_Lock lock;  // first use: runs the initialisation
      lock.Lock();
      lock.Unlock();
      if (QVAGX_Lock::_pool != nullptr && AGX_ListElementPool() != nullptr &&
          AGX_TimerElementPool() != nullptr) {
        sawPools.fetch_add(1);
      }
    });
  }
  for (auto& t : threads) t.join();

  EXPECT_EQ(sawPools.load(), 32);
  EXPECT_EQ(trace.count("Default code page"), 1u);
  EXPECT_EQ(AGX_GetDefaultCodePage(), 37);
  EXPECT_EQ(AGX_GetDefaultLanguage(), 1);
  EXPECT_EQ(AGX_DataDumpSwitch(), 1);
  EXPECT_EQ(AGX_DataDumpMaxRows(), 12);
}

}  // namespace
