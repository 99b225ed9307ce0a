// A broker daemon's lookup by object among 10 and among 10,000 entries, in the same run. Goal: the
// larger store costs at most 3 times the small one per lookup (the lookup walks the object's own
// entries, not the store). The program prints the ratio and ends with 1 when the goal is missed.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "platform/rpc/lb_store.h"
#include "platform/rpc/rpc.h"

namespace {

broker_entry entryNumber(uint32_t n) {
  broker_entry e{};
  e.object.timeHigh = n;
  e.object.family = 13;
  e.objectType.timeHigh = 7;
  e.interfaceId.timeHigh = n % 39;
  std::snprintf(e.annotation, sizeof e.annotation, "entry %u", n);
  e.saddr.family = kFamilyIpPipe;
  e.saddr.port = 1918;
  e.saddrLength = kSocketAddressLength;
  return e;
}

void BM_LookupByObject(benchmark::State& state) {
  const uint32_t entries = static_cast<uint32_t>(state.range(0));
  LbStore store;
  for (uint32_t n = 0; n < entries; ++n) store.insert(entryNumber(n));
  uint32_t n = 0;
  for (auto _ : state) {
    broker_entry wanted = entryNumber(n);
    LbLookupResult found =
        store.lookup(wanted.object, wanted.objectType, wanted.interfaceId, wanted.annotation, 0, 2);
    benchmark::DoNotOptimize(found);
    if (found.entries.size() != 1) state.SkipWithError("entry not found");
    n = (n + 7919) % entries;
  }
}
BENCHMARK(BM_LookupByObject)->Arg(10)->Arg(10000);

// Keeps the time per iteration of each run, to compare them at the end.
class KeepingReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      if (run.iterations > 0) perIteration[run.benchmark_name()] = run.GetAdjustedRealTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> perIteration;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  KeepingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  double small = reporter.perIteration["BM_LookupByObject/10"];
  double large = reporter.perIteration["BM_LookupByObject/10000"];
  if (small <= 0 || large <= 0) return 0;  // a filter left one of them out
  double ratio = large / small;
  std::printf("lb_store_bench lookup 10000/10 ratio=%.2f goal<=3 %s\n", ratio, ratio <= 3 ? "met" : "MISSED");
  return ratio <= 3 ? 0 : 1;
}
