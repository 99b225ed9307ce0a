// lobrex, the location-broker exerciser: registers, verifies, unregisters and verifies the
// removal of generated test entries for a number of passes against the brokers that the broker
// calls reach (lb.h), and reports the rate of each step. Its status is its exit code: 0, or the
// first failure's number (1 to 17, see README.md).
#pragma once

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <functional>

#include "platform/rpc/rpc_types.h"

// The type UUID of every test entry, so that left-over entries can be found and removed.
const NcsUuid& lobrexTestType();

struct LobrexIo {
  std::FILE* out = stdout;
  std::FILE* err = stderr;
  // The clock of the step timings, in whole seconds.
  std::function<std::time_t()> clock = [] { return std::time(nullptr); };
};

// Removes every test-type entry the default broker holds; answers how many it removed.
unsigned CleanupOrphans(const LobrexIo& io);

// The whole run for the arguments (argv[0] is the program name); answers the status.
int lobrexMain(int argc, char** argv, const LobrexIo& io = {});
