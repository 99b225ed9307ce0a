// rolvex's conversion of a 100 MB history file of typical columns (timestamp, texts, integers, a
// float) against a plain read and write of the same bytes with the same chunk size, in the same
// run. Rates are MB/s of input; the goal: the conversion at least 0.2 of the plain rate.
// And the memory of a conversion whose text is hundreds of times its input (280 "double"
// columns over 8-byte records): the growth of the peak resident size, goal below 32 MB whatever
// the input's size (the text is written as it is made).
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "history/history_columns.h"
#include "history/testsupport/history_files.h"

namespace {

namespace fs = std::filesystem;

// Measures the history conversion for speed and for memory. The two rate benchmarks share one
// generated source file, which is written on the first call of files(), and both write to the same
// output path. RateReporter picks their rates out of the finished runs and leaves them in two
// globals, from which main prints the ratio after all runs. The memory benchmark uses an in-memory
// input instead and reports how far the process's peak resident size rose.
constexpr size_t kFileBytes = 100u * 1000 * 1000;
// Each column gives type, offset and length, and they join without gaps up to 76 + 24 = 100, which
// is kRecord. The offsets must agree with those used in Files to fill the records.
const std::string kMeta =
    "WRITETIME(char,0,16)\tNTPROCSSR.ORIGINNODE(char,16,32)\tNTPROCSSR.PROCESSOR(char,48,8)\t"
    "NTPROCSSR.PCTPRIV(long,56,4)\tNTPROCSSR.PCTUSER(long,60,4)\tNTPROCSSR.INTSEC(ulong,64,4)\t"
    "NTPROCSSR.PCTBUSY(short,68,2)\tNTPROCSSR.STATE(int,70,2)\tNTPROCSSR.DPCRATE(float,72,4)\t"
    "NTPROCSSR.DESCR(char,76,24)";
constexpr size_t kRecord = 100;

// Both stay 0 when a filter leaves their benchmark out.
double plainRate = 0;
double rolvexRate = 0;

struct Files {
  fs::path dir = fs::temp_directory_path() / ("rolvex_bench_" + std::to_string(::getpid()));
  fs::path source = dir / "HISTORY";
  fs::path output = dir / "HISTORY.out";
  size_t bytes = 0;

  Files() {
    fs::create_directories(dir);
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(source.c_str(), "wb"), &std::fclose);
    // Only whole records are written: 100,000,000 / 100 gives 1,000,000 of them, and bytes ends as
    // the size used for the rates.
    for (size_t i = 0; bytes + kRecord <= kFileBytes; ++i, bytes += kRecord) {
      history_testing::Record record(kRecord);
      // Adding 1000000 and dropping the first digit pads the counter to six digits: i = 42 gives
      // 1000042, then "000042", so the text is "126121810000042".
      record.text(0, 16, "126121810" + std::to_string(1000000 + i % 1000000).substr(1))
          .text(16, 32, "Primary:HOST" + std::to_string(i % 50) + ":NT")
          .text(48, 8, std::to_string(i % 8))
          .number(56, 4, i % 100).number(60, 4, (i * 7) % 100).number(64, 4, i * 13)
          .number(68, 2, i % 101).number(70, 2, i % 3)
          .float32(72, static_cast<float>(i % 1000) / 8.0f)
          .text(76, 24, i % 2 ? "Processor busy" : "Idle");
      std::fwrite(record.bytes().data(), 1, kRecord, file.get());
    }
  }
  ~Files() { fs::remove_all(dir); }
};

Files& files() {
  // Built on first use and destroyed at process exit, which removes the directory. The memory
  // benchmark never calls this, so it runs without the file being made.
  static Files theFiles;
  return theFiles;
}

void BM_PlainReadWrite(benchmark::State& state) {
  Files& f = files();
  std::vector<char> chunk(1 << 20);
  for (auto _ : state) {
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> in(std::fopen(f.source.c_str(), "rb"), &std::fclose);
    // Both files close at the end of each iteration, so flushing the stdio buffer is part of the
    // measured time.
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> out(std::fopen(f.output.c_str(), "wb"), &std::fclose);
    size_t got;
    while ((got = std::fread(chunk.data(), 1, chunk.size(), in.get())) > 0) {
      std::fwrite(chunk.data(), 1, got, out.get());
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.bytes));
}

void BM_RolvexConversion(benchmark::State& state) {
  Files& f = files();
  history::MetaFile meta;
  // A record length other than 100 would split the source at the wrong places, so the benchmark
  // stops before converting.
  if (!history::ParseMetaLine(kMeta, nullptr, &meta, stderr) || meta.recordLength != kRecord) {
    state.SkipWithError("meta-file");
    return;
  }
  history::RecordFormatter formatter(meta, "\t");
  for (auto _ : state) {
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> in(std::fopen(f.source.c_str(), "rb"), &std::fclose);
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> out(std::fopen(f.output.c_str(), "wb"), &std::fclose);
    if (history::ConvertRecords(in.get(), out.get(), formatter) != 0) state.SkipWithError("conversion");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.bytes));
}

// Peak resident size of the process so far, in MB.
double peakResidentMb() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  // Linux gives ru_maxrss in kilobytes. It is a high-water mark and does not fall when memory is
  // freed.
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

void BM_WideRecordsMemory(benchmark::State& state) {
  std::string line;
  // All 280 columns read the same 8 bytes at offset 0, so one small record becomes 280 printed
  // numbers.
  for (int i = 0; i < 280; ++i) line += (i > 0 ? "\t" : "") + ("C" + std::to_string(i)) + "(double,0,8)";
  history::MetaFile meta;
  if (!history::ParseMetaLine(line, nullptr, &meta, stderr)) {
    state.SkipWithError("meta-file");
    return;
  }
  history::RecordFormatter formatter(meta, "\t");
  std::string records;
  // 2 MiB of 8-byte records makes 262,144 of them, with the values 0, 0.25, 0.5 and so on.
  for (size_t i = 0; records.size() < (2u << 20); ++i) {
    records += history_testing::Record(8).float64(0, 0.25 * static_cast<double>(i)).bytes();
  }
  // Taken after the records and the formatter exist, so that their memory is not counted as
  // growth.
  const double before = peakResidentMb();
  for (auto _ : state) {
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> in(fmemopen(records.data(), records.size(), "rb"),
                                                       &std::fclose);
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> out(std::fopen("/dev/null", "wb"), &std::fclose);
    if (history::ConvertRecords(in.get(), out.get(), formatter) != 0) state.SkipWithError("conversion");
  }
  state.counters["peak_growth_MB"] = peakResidentMb() - before;
}

class RateReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      auto counter = run.counters.find("bytes_per_second");
      // The memory benchmark sets no bytes processed, so it has no such counter and is passed
      // over.
      if (counter == run.counters.end()) continue;
      double rate = counter->second.value / 1e6;
      // Matches on part of the benchmark's name, so renaming either function would leave its rate
      // at 0. A later matching run replaces an earlier one.
      if (run.benchmark_name().find("Plain") != std::string::npos) plainRate = rate;
      if (run.benchmark_name().find("Rolvex") != std::string::npos) rolvexRate = rate;
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

// First, while the process is small.
BENCHMARK(BM_WideRecordsMemory)->Unit(benchmark::kMillisecond)->Iterations(1);
// Real time makes the rate include waiting for the disk, which CPU time would leave out.
BENCHMARK(BM_PlainReadWrite)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_RolvexConversion)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RateReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  // Avoids dividing by zero when the plain run was filtered out. The ratio is only printed; the
  // exit status does not depend on it.
  if (plainRate > 0) {
    std::printf("plain read and write %.0f MB/s, rolvex conversion %.0f MB/s: %.2f of plain "
                "(at least 0.2 wanted)\n",
                plainRate, rolvexRate, rolvexRate / plainRate);
  }
  return 0;
}
