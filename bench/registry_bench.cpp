// The registry's work per data request: storing the values of a keyed group and building the
// consumer's data message, and finding a group by handle in a large registry.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "agent/dch/registry/appl_space.h"
#include "platform/trace/trace.h"

namespace {

// Times two paths through applSpaceList, with registration done before the timed loop. The first
// stores a full row of a keyed group by handle and then builds one data message from the group,
// with the number of distinct keys as its argument. The second registers 1,000 groups, collects
// their handles and asks for application name, group name and attribute type by handle.
constexpr int kAttributes = 64;

// A keyed group of 64 attributes: two keys, then average, counter and display attributes.
std::string keyedDefinition() {
  std::string text = "@HOST,D,32,e,f,h;@PORT,D,8,e,f,h;";
  // Starts at 2 because the two keys count towards the 64. The type follows i % 3: ATTR2 is
  // "D,16", ATTR3 is "A,4", ATTR4 is "C,4".
  for (int i = 2; i < kAttributes; ++i) {
    const char* type = i % 3 == 0 ? "A,4" : i % 3 == 1 ? "C,4" : "D,16";
    text += "ATTR" + std::to_string(i) + "," + type + ",e,f,h;";
  }
  return text;
}

void BM_SetValuesAndBuildDataMessage(benchmark::State& state) {
  LOQ1_Configure("none");
  const int keyCombinations = static_cast<int>(state.range(0));
  dch::applSpaceList registry;
  registry.allocApplicationSpace("BENCH", "KEYED", 'K', 60, keyedDefinition(), 1, 'N', 0);
  uint32_t handle = registry.getHandle("BENCH", "KEYED", "BENCH_0");
  std::vector<std::string> names;
  for (int i = 2; i < kAttributes; ++i) names.push_back("ATTR" + std::to_string(i));
  std::vector<uint8_t> values(8192);
  const std::string text = "sixteen-chars-ok";
  int32_t sample = 0;
  int row = 0;
  for (auto _ : state) {
    // PORT is constant, so the host alone makes the key: with 100 combinations row 100 comes back
    // to host0 and updates existing keys.
    std::string host = "host" + std::to_string(row++ % keyCombinations);
    registry.setAttrValueByHandle(handle, 0x11, "HOST", host.data(),
                                  static_cast<uint32_t>(host.size()));
    registry.setAttrValueByHandle(handle, 0x11, "PORT", "8080", 4);
    for (size_t i = 0; i < names.size(); ++i) {
      ++sample;
      // names[0] is ATTR2, so i + 2 restores the number used in keyedDefinition. This must match
      // the type choice there: ATTR2 gets the 16 text bytes, ATTR3 the 4-byte sample.
      if ((i + 2) % 3 == 2) {
        registry.setAttrValueByHandle(handle, 0x11, names[i].c_str(), text.data(), 16);
      } else {
        registry.setAttrValueByHandle(handle, 0x11, names[i].c_str(), &sample, 4);
      }
    }
    int32_t length = registry.getData(values.data(), values.size(), handle, 1);
    benchmark::DoNotOptimize(length);
    if (length <= 0) state.SkipWithError("getData failed");
  }
  state.SetItemsProcessed(state.iterations());
}
// 1 combination: one average record per attribute; 2000: the record bound is exercised.
BENCHMARK(BM_SetValuesAndBuildDataMessage)->Arg(1)->Arg(100)->Arg(2000);

void BM_LookupByHandle(benchmark::State& state) {
  LOQ1_Configure("none");
  const int groups = 1000;
  dch::applSpaceList registry;
  std::vector<uint32_t> handles;
  // 100 applications of 10 groups each.
  for (int a = 0; a < groups / 10; ++a) {
    std::string appl = "APPL" + std::to_string(a);
    for (int g = 0; g < 10; ++g) {
      std::string group = "GROUP" + std::to_string(g);
      registry.allocApplicationSpace(appl, group, 'P', 60, "A,C,4,e,f,h", g == 0 ? 1 : 0, 'N', 0);
      // The counter must be read before the next registration moves it on; a value of 1 gives the
      // source APPL0_0.
      std::string source = appl + "_" + std::to_string(registry.defaultSourceCounter() - 1);
      handles.push_back(registry.getHandle(appl, group, source));
    }
  }
  size_t next = 0;
  for (auto _ : state) {
    uint32_t handle = handles[next];
    // 7 and 1000 share no factor, so every handle is visited before one repeats: 0, 7, ... 994,
    // then 1.
    next = (next + 7) % handles.size();
    auto applName = registry.getApplNameByHandle(handle);
    auto attrGroup = registry.getAttrGroupByHandle(handle);
    char type = registry.getAttrTypeByHandle(handle, "A");
    benchmark::DoNotOptimize(applName);
    benchmark::DoNotOptimize(attrGroup);
    benchmark::DoNotOptimize(type);
    if (!applName) state.SkipWithError("handle not found");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LookupByHandle);

}  // namespace
