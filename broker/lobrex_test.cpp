/*
 * Runs lobrexMain inside the test process and compares its status and its complete output with the
 * expected text. runLobrex builds the argument vector, gives the run temporary files as streams
 * and, if asked, a clock of the test's own. The option cases run with no broker; the other tests
 * start an in-process broker, point the calls at it with useBrokers and set that back to 0 before
 * they check results.
 */
#include "broker/lobrex.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "platform/rpc/lb.h"
#include "platform/rpc/testsupport/lb_testing.h"

namespace {

// The initial -1 is no status that lobrexMain returns, so it can't pass for a result.
struct LobrexRun {
  int status = -1;
  std::string out, err;
};

std::string readAll(std::FILE* file) {
  std::string text;
  // The run leaves the position at the end of what it wrote. The file is closed below, so each
  // stream can be read once.
  std::rewind(file);
  char buffer[4096];
  size_t got;
  while ((got = std::fread(buffer, 1, sizeof buffer, file)) > 0) text.append(buffer, got);
  std::fclose(file);
  return text;
}

LobrexRun runLobrex(std::vector<std::string> arguments, std::function<std::time_t()> clock = nullptr) {
  arguments.insert(arguments.begin(), "lobrex");
  // The pointers refer into the strings of `arguments`, which must not change from here until the
  // run ends. The closing null is not part of the argument count.
  std::vector<char*> argv;
  for (auto& a : arguments) argv.push_back(a.data());
  argv.push_back(nullptr);
  LobrexIo io;
  io.out = std::tmpfile();
  io.err = std::tmpfile();
  if (clock) io.clock = clock;
  LobrexRun run;
  run.status = lobrexMain(static_cast<int>(arguments.size()), argv.data(), io);
  run.out = readAll(io.out);
  run.err = readAll(io.err);
  return run;
}

const std::string kUsage = "usage: lobrex -r <reps> -e <entries> -i <intfs>\n";

TEST(LobrexOptionsTest, EachBadWordGetsItsStatusAndMessage) {
  useBrokers(0);  // no broker: the options are read before any entry is made
  struct Case {
    std::vector<std::string> arguments;
    int status;
    std::string err;
  } cases[] = {
      {{"e", "5"}, 2, kUsage},
      {{"-"}, 2, kUsage},
      {{"-x"}, 3, kUsage},
      {{"-x", "-e", "5"}, 3, kUsage},
      {{"-e"}, 4, kUsage},
      {{"-ee", "5"}, 4, kUsage},
      {{"-er", "5"}, 4, kUsage},
      {{"-e", "0"}, 5, "Bad entry count: 0 (0)\n"},
      {{"-E", "10001"}, 5, "Bad entry count: 10001 (10001)\n"},
      {{"-e", "abc"}, 5, "Bad entry count: abc (0)\n"},
      {{"-r", "0"}, 6, "Bad repetition count: 0 (0)\n"},
      {{"-r", "101"}, 6, "Bad repetition count: 101 (101)\n"},
      {{"-i", "0"}, 7, "Bad interface count: 0 (0)\n"},
      {{"-f", "3"}, 8, "Bad family count: 3 (3)\n"},
  };
  for (const auto& c : cases) {
    LobrexRun run = runLobrex(c.arguments);
    std::string shown = c.arguments[0];
    EXPECT_EQ(run.status, c.status) << shown;
    EXPECT_EQ(run.err, c.err) << shown;
    EXPECT_EQ(run.out, "Testing complete: status " + std::to_string(c.status) + "\n") << shown;
  }
}

TEST(LobrexRunTest, ShortRunReportsEachRateAsTheOperationCount) {
  InProcessBroker broker;
  ASSERT_NE(broker.port(), 0);
  useBrokers(broker.port());
  // A clock that stands still makes each step last 0 seconds, which counts as 1: 5 entries in 2
  // passes are 10 operations, hence 10/sec throughout.
  std::time_t fixed = 1000;
  LobrexRun run = runLobrex({"-e", "5", "-i", "10", "-R", "2"}, [&] { return fixed; });
  useBrokers(0);
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "");
  std::string expected = "Building 5 test entry(s) using 2 family(s)\n";
  for (int pass = 1; pass <= 2; ++pass) {
    expected += "5 entries inserting ...\b\b\b\b\b\b\bed, verifying ...\b\b\b\b\b\b\b\bied, deleting "
                "...\b\b\b\b\b\b\bed, verifying ...\b\b\b\b\b\b\b\bied: pass " +
                std::to_string(pass) + " of 2\n";
  }
  expected += "Repetitions per operation: 10\n\tInsert: elapsed 0, 10/sec\n\t\tVerify: elapsed 0, "
              "10/sec\n\tDelete: elapsed 0, 10/sec\n\t\tVerify: elapsed 0, 10/sec\n"
              "Testing complete: status 0\n";
  EXPECT_EQ(run.out, expected);
  EXPECT_EQ(broker.store().size(), 0u);
}

TEST(LobrexRunTest, EntriesUseFiveInterfacesBothFamiliesAndTheTestType) {
  InProcessBroker broker;
  ASSERT_NE(broker.port(), 0);
  useBrokers(broker.port());
  // Entries registered by the run are seen through the broker while a pass is under way: a
  // clock that looks at the store after every insert step.
  std::vector<broker_entry> seen;
  int calls = 0;
  LobrexRun run = runLobrex({"-e", "5", "-i", "10", "-r", "1"}, [&] {
    // The first call starts the pass and the second ends the insert step, so at this moment all
    // five entries are registered and none is deleted yet.
    if (++calls == 2) {
      auto page = broker.store().lookup(uuid__nil, lobrexTestType(), uuid__nil, "", 0, 100);
      seen = page.entries;
    }
    return std::time_t{0};
  });
  useBrokers(0);
  EXPECT_EQ(run.status, 0) << run.err;
  ASSERT_EQ(seen.size(), 5u);
  std::set<std::string> annotations;
  std::set<uint16_t> families;
  std::set<std::string> interfaces;
  for (const auto& e : seen) {
    annotations.insert(e.annotation);
    families.insert(e.saddr.family);
    interfaces.insert(std::string(reinterpret_cast<const char*>(&e.interfaceId), 16));
    EXPECT_EQ(e.flags, 0u);
    EXPECT_EQ(e.saddr.port, e.saddr.family == kFamilyIp ? kIpWellKnownPort : kIpPipeWellKnownPort);
  }
  // Ten interfaces were asked for, but the run caps them at the number of entries.
  EXPECT_EQ(interfaces.size(), 5u);
  EXPECT_EQ(families, (std::set<uint16_t>{kFamilyIp, kFamilyIpPipe}));
  EXPECT_TRUE(annotations.count("lobrex entry 0, 0/2, 0/5"));
  // Entry 3 of 5: 3 % 2 is family 1 and 3 % 5 is interface 3.
  EXPECT_TRUE(annotations.count("lobrex entry 3, 1/2, 3/5"));
}

}  // namespace
