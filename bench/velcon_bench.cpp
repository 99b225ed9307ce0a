// velcon's put of a configuration stream of 4 MiB (one section of short "kN=v" entries, the
// largest stream standard input may carry) into a fresh home, and the same stream without
// FULL_CONFIG merged into the stored configuration it wrote. Goal: each under 2 s in the release
// build (the time grows with the stream, not with its square).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "instcfg/velcon.h"
#include "platform/service/service_records.h"

namespace {

namespace fs = std::filesystem;

struct Home {
  fs::path root = fs::temp_directory_path() / ("velcon_bench_" + std::to_string(::getpid()));
  fs::path full = root / "full.stream";
  fs::path partial = root / "partial.stream";
  size_t entries = 0;

  Home() {
    fs::create_directories(root / "home" / "vopytr6");
    ::setenv("BRISK_HOME", (root / "home").c_str(), 1);
    ::setenv("KEYFILE_DIR", (root / "keyfiles").c_str(), 1);
    ::setenv("ZOX0_REGISTRY_DIR", (root / "registry").c_str(), 1);
    ::setenv("ZYT_TRACE", "none", 1);
    // The service of the single instance, whose run-as account a merge reads and applies again.
    svc::ServiceRecord localSystem;
    localSystem.account = "LocalSystem";
    svc::createServiceRecord("zuxqot", localSystem);
    std::string body = "INSTANCE=\n[agent]\n";
    const size_t limit = velcon::kMaxStdInBytes - 64;
    for (size_t i = 0;; ++i) {
      std::string line = "k" + std::to_string(i) + "=v\n";
      if (body.size() + line.size() + sizeof "FULL_CONFIG\n" > limit) break;
      body += line;
      ++entries;
    }
    std::ofstream(full, std::ios::binary) << "FULL_CONFIG\n" << body;
    std::ofstream(partial, std::ios::binary) << body;
  }
  ~Home() { fs::remove_all(root); }
};

Home& home() {
  static Home theHome;
  return theHome;
}

// Runs "velcon -p -pc ux" with the stream on standard input.
void put(benchmark::State& state, const fs::path& stream) {
  int saved = ::dup(STDIN_FILENO);
  int in = ::open(stream.c_str(), O_RDONLY);
  ::dup2(in, STDIN_FILENO);
  ::close(in);
  char program[] = "velcon", action[] = "-p", option[] = "-pc", code[] = "ux";
  char* argv[] = {program, action, option, code, nullptr};
  int result = velcon::doConfigPut(4, argv);
  ::dup2(saved, STDIN_FILENO);
  ::close(saved);
  if (result != velcon::kSuccess) state.SkipWithError("velcon -p failed");
}

void BM_VelconPutFullConfig4MiB(benchmark::State& state) {
  for (auto _ : state) put(state, home().full);
  state.counters["entries"] = static_cast<double>(home().entries);
}
BENCHMARK(BM_VelconPutFullConfig4MiB)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_VelconPutMerged4MiB(benchmark::State& state) {
  put(state, home().full);  // the stored configuration to merge into
  for (auto _ : state) put(state, home().partial);
  state.counters["entries"] = static_cast<double>(home().entries);
}
BENCHMARK(BM_VelconPutMerged4MiB)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
