// Test program: opens the table-manager registry on a file, as an agent does at start-up.
//
//   table_file_holder PATH hold     takes the file, prints "READY", keeps it until standard input
//                                   ends, then exits 0
//   table_file_holder PATH second   a second copy on the same file; its pauses are 10 ms instead
//                                   of seconds, so it reaches its end quickly
//
// Trace lines go to standard error.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "agent/core/table_manager_list.h"
#include "platform/trace/trace.h"

namespace {

// The real clock with short pauses.
class ShortPauses final : public zox::Clock {
 public:
  TimePoint now() override { return zox::systemClock().now(); }
  int64_t wallSeconds() override { return zox::systemClock().wallSeconds(); }
  void sleepFor(std::chrono::milliseconds) override {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s PATH hold|second\n", argv[0]);
    return 2;
  }
  LOQ1_Configure("error,flow");
  LOQ1_SetSink([](unsigned, const std::string& line) {
    std::fprintf(stderr, "%s\n", line.c_str());
  });
  ShortPauses clock;
  TableManagerListOptions options;
  options.path = argv[1];
  options.productName = "dacoru";
  options.clock = &clock;
  options.createManager = [](const std::string&, const std::string&, int16_t) {
    return nullptr;
  };
  tableManagerList registry(options);
  if (std::strcmp(argv[2], "hold") == 0) {
    std::printf("READY\n");
    std::fflush(stdout);
    char buffer[64];
    while (::read(0, buffer, sizeof buffer) > 0) {
    }
  }
  return 0;
}
