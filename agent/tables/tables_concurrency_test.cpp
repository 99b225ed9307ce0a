// Adders, samplers, emptying, sources coming and going and report redrives at once (run under
// ThreadSanitizer by `make tsan`).
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "agent/core/settings.h"
#include "agent/tables/testsupport/agent_settings_for_test.h"
#include "agent/tables/samples_list.h"

namespace {

using tablestest::settleSettings;

// Every handle is live; counts how often each was redriven.
class CountingRedriver : public RequestRedriver {
 public:
  bool redriveSample(uint32_t handle) override {
    std::lock_guard<std::mutex> guard(mutex);
    ++redriven[handle];
    return true;
  }
  bool redriveRequest(uint32_t handle, const std::string&, const std::string&, int16_t) override {
    std::lock_guard<std::mutex> guard(mutex);
    ++online[handle];
    return true;
  }
  bool isLive(uint32_t) override { return true; }
  std::mutex mutex;
  std::map<uint32_t, int> redriven;
  std::map<uint32_t, int> online;
};

class CountingRequest : public RowConsumer {
 public:
  int AddData(char* row, int size) override {
    // Reads the whole row, as a request copying it does.
    int sum = 0;
    for (int i = 0; i < size; ++i) sum += row[i];
    checksum += sum;
    ++rows;
    return 0;
  }
  long rows = 0;
  long checksum = 0;
};

TEST(TablesConcurrency, AddersSamplersEmptyingAndRedrives) {
  settleSettings({{"ZOXA_DEMAND_REPORT", "Y"}, {"ZOXA_MAX_DEFERRED_REPORT_REQUEST", "64"},
          {"ZOXA_CLEANUP_TRIGGER", "5"}});
  CountingRedriver redriver;
  samplesList list(&redriver);
  ASSERT_TRUE(list.onlineEntry("MYAPPL", "MYA1234502", "GRP", "02", "src", nullptr));
  ASSERT_TRUE(list.setDemandReportingOption("MYA", "GRP", "src", 1));
  auto cache = std::make_shared<dataList>("MYA", "MYA1234502", "src", 48, 300);
  RowLayout layout;
  layout.sampleType = 'S';
  cache->setTableDefinition(layout);
  ASSERT_EQ(list.updateDataList("MYA", "GRP", "src", cache), 0);
  cache.reset();  // the registry holds it now

  constexpr int kRounds = 2000;
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  // The data-arrival thread: single rows and sets.
  threads.emplace_back([&] {
    for (int i = 0; i < kRounds; ++i) {
      auto target = list.getDataList("MYA", "MYA1234502", "src");
      if (!target) continue;
      std::vector<char> row(48, static_cast<char>('a' + i % 20));
      if (i % 7 == 0) {
        target->addEntry(DCH_FirstRowOfSet, &row, 0);
        std::vector<char> last(48, 'z');
        target->addEntry(DCH_LastRowOfSet, &last, 0);
      } else {
        target->addEntry(DCH_SingleRow, &row, 0);
      }
    }
  });
  // Samplers.
  for (int s = 0; s < 3; ++s) {
    threads.emplace_back([&, s] {
      CountingRequest request;
      while (!stop.load()) {
        if (auto target = list.getDataList("MYA", "MYA1234502", "src")) {
          target->emitToAGX(&request, "node" + std::to_string(s), s == 0 ? 0 : 1);
        }
      }
    });
  }
  // Clear prior data, and another source coming and going with deferred samples.
  threads.emplace_back([&] {
    for (int i = 0; i < kRounds / 4; ++i) {
      if (auto target = list.getDataList("MYA", "MYA1234502", "src")) target->emptyList();
      list.requestDefer("MYA", "other:MYAPPL02", 1000 + i, 0);
      list.onlineEntry("MYAPPL", "MYA1234502", "GRP", "02", "other", nullptr);
      list.removeEntry("MYA", "MYA1234502", "other");
    }
  });
  // Report requests queued by one thread, redriven by action ID and by expiry by others.
  std::atomic<int> nextAction{1};
  threads.emplace_back([&] {
    for (int i = 0; i < kRounds; ++i) {
      int action = nextAction.fetch_add(1);
      list.addDeferredReportRequest("MYA", "MYA1234502", "src", action,
                                    static_cast<uint32_t>(action), 0);
    }
  });
  threads.emplace_back([&] {
    while (!stop.load()) {
      int action = nextAction.load() - 1;
      if (action > 0) list.redriveDeferredReportRequest("MYA", "GRP", "src", action);
      list.cancelExpiredReportRequests();
    }
  });

  threads[0].join();
  threads[4].join();
  threads[5].join();
  stop = true;
  for (size_t i = 1; i < threads.size(); ++i) {
    if (threads[i].joinable()) threads[i].join();
  }
  list.removeDeferredReportRequests("MYA", "GRP", "src");

  // Every report request was redriven exactly once: queued ones by action ID, expiry or the
  // withdrawal, the others (duplicates cannot occur here, a full queue can) at once.
  std::lock_guard<std::mutex> guard(redriver.mutex);
  ASSERT_EQ(redriver.redriven.size(), static_cast<size_t>(kRounds));
  for (const auto& [handle, count] : redriver.redriven) EXPECT_EQ(count, 1) << handle;
  // Each deferred sample of the other source was redriven at most once.
  for (const auto& [handle, count] : redriver.online) EXPECT_EQ(count, 1) << handle;
}

}  // namespace
