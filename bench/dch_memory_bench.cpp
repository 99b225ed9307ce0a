// Resident memory of the DCH server over repeated load rounds (agent/dch/testsupport/
// dch_load_rounds.h): after ten rounds the process may hold at most 5% more resident pages than
// after the first. A figure of a plain build only (the sanitizers' allocators keep freed memory
// in quarantine), so it runs in `make bench` and not among the tests. Prints one result line.
#include <malloc.h>

#include <cstdio>

#include <gtest/gtest.h>

#include "agent/dch/testsupport/dch_load_rounds.h"

namespace {

constexpr int kRounds = 10;

class DchMemory : public dchload::LoadRounds {};

TEST_F(DchMemory, ResidentMemoryDoesNotGrowOverRounds) {
  // A fixed threshold sends the large buffers of the test's own request builders (1 MiB for a
  // registration) straight back to the system; with glibc's sliding threshold they would land in
  // the heap and its top would stay resident, which says nothing about the server.
  mallopt(M_MMAP_THRESHOLD, 128 * 1024);
  round(1);
  long afterFirst = dchload::residentPages();
  for (int r = 2; r <= kRounds; ++r) round(r);
  long afterLast = dchload::residentPages();
  std::printf("dch_memory_bench: resident pages after round 1: %ld, after round %d: %ld (%+.1f%%)\n",
              afterFirst, kRounds, afterLast,
              afterFirst > 0 ? 100.0 * static_cast<double>(afterLast - afterFirst) /
                                   static_cast<double>(afterFirst)
                             : 0.0);
  EXPECT_LE(afterLast, afterFirst + afterFirst / 20)
      << "resident pages after round 1: " << afterFirst << ", after round " << kRounds << ": "
      << afterLast;
}

}  // namespace
