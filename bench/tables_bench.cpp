// The sampling structures at scale: per-row cost of adding to and handing over a sampled cache,
// of refreshing a keyed cache, and of finding a source's cache in a large registry while eight
// threads sample. Each figure is per item (row or look-up); compare the small and the large
// argument of one benchmark: the large one should stay within twice the small one's cost.
#include <benchmark/benchmark.h>

#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "agent/core/settings.h"
#include "agent/tables/data_list.h"
#include "agent/tables/samples_list.h"

namespace {

constexpr int16_t kRowSize = 128;

class NullRequest : public RowConsumer {
 public:
  int AddData(char* row, int) override {
    benchmark::DoNotOptimize(row[32]);
    return 0;
  }
};

std::unique_ptr<dataList> makeCache(char type) {
  auto cache = std::make_unique<dataList>("ABC", "ABC1234502", "src", kRowSize, 3600);
  RowLayout layout;
  layout.sampleType = type;
  layout.columns = {{0, 32}, {32, 8}, {40, 88}};
  cache->setTableDefinition(layout);
  return cache;
}

// A sampled cache in steady state: `rows` single rows come, are handed over once and leave (as
// expired rows do), round after round.
void BM_SampledCacheAddAndEmit(benchmark::State& state) {
  const int rows = static_cast<int>(state.range(0));
  const std::vector<char> row(kRowSize, 'r');
  NullRequest request;
  auto cache = makeCache('S');
  for (auto _ : state) {
    cache->emptyList();
    for (int i = 0; i < rows; ++i) {
      std::vector<char> copy = row;
      cache->addEntry(DCH_SingleRow, &copy, 0);
    }
    benchmark::DoNotOptimize(cache->emitToAGX(&request, "node", 0));
  }
  state.SetItemsProcessed(state.iterations() * rows);
}
BENCHMARK(BM_SampledCacheAddAndEmit)->Arg(1000)->Arg(100000)->Unit(benchmark::kMicrosecond);

// Refreshes every row of a keyed cache of `keys` rows once per iteration.
void BM_KeyedCacheRefresh(benchmark::State& state) {
  const int keys = static_cast<int>(state.range(0));
  auto cache = makeCache('K');
  cache->addKey(1, 2, 32, 8);
  std::vector<std::vector<char>> rows;
  for (int i = 0; i < keys; ++i) {
    std::vector<char> row(kRowSize, 'v');
    const std::string key = std::to_string(100000000 + i).substr(1);  // 8 digits
    std::memcpy(row.data() + 32, key.data(), 8);
    rows.push_back(row);
    std::vector<char> copy = row;
    cache->addEntry(DCH_SingleRow, &copy, 0);
  }
  for (auto _ : state) {
    for (const auto& row : rows) {
      std::vector<char> copy = row;
      cache->addEntry(DCH_SingleRow, &copy, 0);
    }
  }
  state.SetItemsProcessed(state.iterations() * keys);
}
BENCHMARK(BM_KeyedCacheRefresh)->Arg(100)->Arg(10000)->Unit(benchmark::kMicrosecond);

struct Registry {
  std::unique_ptr<samplesList> list;
  std::vector<std::string> sources;
};

Registry& registry(int entries) {
  static std::map<int, Registry> registries;
  Registry& registry = registries[entries];
  if (!registry.list) {
    registry.list = std::make_unique<samplesList>();
    for (int i = 0; i < entries; ++i) {
      std::string source = "host" + std::to_string(i);
      registry.list->onlineEntry("ABCAPP", "ABC1234502", "GROUP", "02", source, nullptr);
      registry.list->updateDataList("ABC", "GROUP", source, makeCache('S'));
      registry.sources.push_back(source);
    }
    // A registry that has served samples for a while: its move-to-front threshold has grown past
    // the depth that lookups reach, so the measured lookups find a settled order.
    for (size_t i = 0; registry.list->getHeadOfListThreshold() < entries && i < 10'000'000; ++i) {
      registry.list->getDataList("ABC", "ABC1234502",
                                 registry.sources[registry.sources.size() - 1 - i % 2]);
    }
  }
  return registry;
}

// Eight sampling threads each find the cache of a source spread over the whole registry.
void BM_GetDataList(benchmark::State& state) {
  Registry& shared = registry(static_cast<int>(state.range(0)));
  const size_t count = shared.sources.size();
  size_t next = static_cast<size_t>(state.thread_index()) * 7919;
  for (auto _ : state) {
    next = (next + 104729) % count;
    benchmark::DoNotOptimize(shared.list->getDataList("ABC", "ABC1234502", shared.sources[next]));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GetDataList)->Arg(200)->Arg(20000)->Threads(8)->UseRealTime();

// The look-ups by attribute group that the data-arrival threads, the online and offline
// processing and the DCH server make: the entry, its subnode name and its demand option.
void BM_LookupByGroup(benchmark::State& state) {
  Registry& shared = registry(static_cast<int>(state.range(0)));
  const size_t count = shared.sources.size();
  size_t next = 0;
  std::string subnode;
  for (auto _ : state) {
    next = (next + 104729) % count;
    const std::string& source = shared.sources[next];
    benchmark::DoNotOptimize(shared.list->getSamplesListEntry("ABC", "GROUP", source));
    benchmark::DoNotOptimize(shared.list->getSubnodeName("ABC", source, "GROUP", "02", &subnode));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LookupByGroup)->Arg(200)->Arg(20000);

// What every sample asks of each subnode of a request: online, and its untouched name.
void BM_LookupBySubnode(benchmark::State& state) {
  Registry& shared = registry(static_cast<int>(state.range(0)));
  const size_t count = shared.sources.size();
  size_t next = 0;
  for (auto _ : state) {
    next = (next + 104729) % count;
    const std::string subnode = shared.sources[next] + ":ABCAPP02";
    benchmark::DoNotOptimize(shared.list->isSubnodeOnline(subnode, "ABC1234502"));
    benchmark::DoNotOptimize(shared.list->getSubnodeNameUntouched(subnode, "ABC1234502"));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LookupBySubnode)->Arg(200)->Arg(20000);

}  // namespace

int main(int argc, char** argv) {
  settleAgentSettingsForTest([](const char*) -> const char* { return nullptr; }, false);
  // Build the registries before any timed thread starts.
  registry(200);
  registry(20000);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
