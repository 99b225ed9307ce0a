// lobrex against the broker daemon zob_brokerd, both started as processes on loopback.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <regex>
#include <string>
#include <vector>

#include "broker/lobrex.h"
#include "platform/process/process.h"
#include "platform/rpc/lb.h"
#include "platform/rpc/testsupport/lb_testing.h"

namespace {

// Runs lobrex against a broker daemon started anew for each test and checks exit status, output
// and what is left in the broker. runLobrex waits for the end of a run, while startLobrex returns
// at once with a pipe, so that a test can follow the output and act in the middle of a run. The
// test process itself is pointed at the same daemon by useBrokers, which lets testTypeEntries
// count the entries left behind. Both ways of starting build their environment here, with the
// daemon's port in it.
std::vector<std::string> environmentWithPort(uint16_t port) {
  std::vector<std::string> environment;
  for (char** e = environ; *e; ++e) {
    std::string entry(*e);
    // An inherited port would otherwise stand beside the one added below, and an inherited global
    // broker would draw a run away from the daemon under test. Other variables pass through.
    if (entry.rfind("ZOB_LLB_PORT=", 0) != 0 && entry.rfind("ZOB_GLB_ADDRESS=", 0) != 0) {
      environment.push_back(entry);
    }
  }
  environment.push_back("ZOB_LLB_PORT=" + std::to_string(port));
  return environment;
}

// The two streams are kept apart, as the tests expect the report in one and complaints in the
// other.
struct LobrexRun {
  int exitCode = -1;
  std::string out, err;
};

LobrexRun runLobrex(uint16_t port, std::vector<std::string> arguments,
                    const std::vector<std::string>& extraEnvironment = {}) {
  arguments.insert(arguments.begin(), LOBREX_PATH);
  std::vector<std::string> environment = environmentWithPort(port);
  // Added after the filter, so a test can set ZOB_GLB_ADDRESS even though an inherited value was
  // removed.
  environment.insert(environment.end(), extraEnvironment.begin(), extraEnvironment.end());
  ProcessOptions options;
  options.environment = &environment;
  LobrexRun run;
  ProcessResult result = runProcess(arguments, &run.out, &run.err, options);
  EXPECT_EQ(result.outcome, ProcessOutcome::kRan);
  run.exitCode = result.exitCode;
  return run;
}

// Starts lobrex with `arguments`, its standard output and error into a pipe whose read end is
// out[0] (out[1] is closed here). Its process id, 0 when it did not start.
pid_t startLobrex(uint16_t port, std::vector<std::string> arguments, int out[2]) {
  std::vector<std::string> environment = environmentWithPort(port);
  std::vector<char*> envp, argv;
  for (auto& e : environment) envp.push_back(e.data());
  envp.push_back(nullptr);
  // The path goes in before any pointer is taken, because inserting moves the strings and would
  // leave earlier pointers stale.
  arguments.insert(arguments.begin(), LOBREX_PATH);
  for (auto& word : arguments) argv.push_back(word.data());
  argv.push_back(nullptr);
  // Close-on-exec keeps the pipe's own descriptors out of lobrex. The duplicates made on 1 and 2
  // do not carry the flag and stay open there.
  if (pipe2(out, O_CLOEXEC) != 0) return 0;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, out[1], 2);
  pid_t pid = 0;
  if (posix_spawn(&pid, LOBREX_PATH, &actions, nullptr, argv.data(), envp.data()) != 0) pid = 0;
  posix_spawn_file_actions_destroy(&actions);
  // As long as this process held a write end, a read from out[0] would never report the end of the
  // output.
  close(out[1]);
  return pid;
}

// Counts the entries of lobrex's test type with one lookup of at most 100. That is enough to tell
// 0 and 3 apart from anything else; a larger number would be cut off at 100.
size_t testTypeEntries() {
  uint32_t handle = 0, count = 0, st = 0;
  broker_entry page[100];
  lb__lookup_type(&lobrexTestType(), &handle, 100, &count, page, &st);
  // "No more entries" is a normal answer here, as it may come when nothing matches.
  EXPECT_TRUE(st == 0 || st == rpc_status::kLbNoMoreEntries) << std::hex << st;
  return count;
}

class LobrexE2eTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(daemon_.port(), 0);
    // The inserts and lookups made in this process name no broker, so they depend on this setting.
    useBrokers(daemon_.port());
  }
  void TearDown() override { useBrokers(0); }
  BrokerDaemonProcess daemon_{ZOB_BROKERD_PATH, {}, 0};
};

TEST_F(LobrexE2eTest, FullRunRemovesSeededOrphansFirstAndLeavesNothing) {
  for (uint32_t i = 0; i < 3; ++i) {
    broker_entry orphan{};
    // A fresh object UUID for each makes them three separate entries.
    uuid__gen(&orphan.object);
    // The type is what marks them as lobrex's: testTypeEntries looks for the same one.
    orphan.objectType = lobrexTestType();
    std::snprintf(orphan.annotation, sizeof orphan.annotation, "orphan %u", i);
    orphan.saddr.family = kFamilyIp;
    orphan.saddrLength = kSocketAddressLength;
    uint32_t st = 0;
    ZOBL0_AgentInsert(0, nullptr, 0, &orphan, &st);
    ASSERT_EQ(st, 0u);
  }
  // Shows that the seeds are visible before the run; without this, the count of 0 at the end would
  // prove nothing.
  ASSERT_EQ(testTypeEntries(), 3u);

  LobrexRun run = runLobrex(daemon_.port(), {"-e", "200", "-r", "3"});
  EXPECT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.out.rfind("Building 200 test entry(s) using 2 family(s)\n", 0), 0u) << run.out;
  for (int pass = 1; pass <= 3; ++pass) {
    EXPECT_NE(run.out.find("ied: pass " + std::to_string(pass) + " of 3\n"), std::string::npos);
  }
  // The times vary, so only their form is checked. 600 is 200 entries times 3 passes.
  std::regex report(
      "Repetitions per operation: 600\n"
      "\tInsert: elapsed [0-9]+, [0-9]+/sec\n\t\tVerify: elapsed [0-9]+, [0-9]+/sec\n"
      "\tDelete: elapsed [0-9]+, [0-9]+/sec\n\t\tVerify: elapsed [0-9]+, [0-9]+/sec\n"
      "Testing complete: status 0\n$");
  EXPECT_TRUE(std::regex_search(run.out, report)) << run.out;
  EXPECT_EQ(run.out.find("Orphan entry(s)"), std::string::npos);
  EXPECT_EQ(testTypeEntries(), 0u);
  EXPECT_EQ(daemon_.stop(), 0);
}

TEST_F(LobrexE2eTest, OptionTableGivesTwoToEight) {
  const std::string usage = "usage: lobrex -r <reps> -e <entries> -i <intfs>\n";
  // One row for each way the options can be refused, with the exit code it must give. For example
  // "-e 10001" ends with 5 and names the count.
  struct Case {
    std::vector<std::string> arguments;
    int status;
    std::string err;
  } cases[] = {
      {{"e"}, 2, usage},
      {{"-q"}, 3, usage},
      {{"-r"}, 4, usage},
      {{"-e", "10001"}, 5, "Bad entry count: 10001 (10001)\n"},
      {{"-r", "0"}, 6, "Bad repetition count: 0 (0)\n"},
      {{"-i", "0"}, 7, "Bad interface count: 0 (0)\n"},
      {{"-f", "9"}, 8, "Bad family count: 9 (9)\n"},
  };
  for (const auto& c : cases) {
    LobrexRun run = runLobrex(daemon_.port(), c.arguments);
    EXPECT_EQ(run.exitCode, c.status) << c.arguments[0];
    EXPECT_EQ(run.err, c.err) << c.arguments[0];
    // Standard output holds the final line and nothing else, so no run was announced before the
    // options were refused.
    EXPECT_EQ(run.out, "Testing complete: status " + std::to_string(c.status) + "\n");
  }
}

TEST_F(LobrexE2eTest, DaemonEndedDuringARunGivesAFailureStatusAndTheFinalLine) {
  int out[2];
  // 2000 entries and 100 passes make the run long enough to be still going when the daemon is
  // stopped after the first pass line.
  pid_t pid = startLobrex(daemon_.port(), {"-e", "2000", "-r", "100"}, out);
  ASSERT_GT(pid, 0);

  std::string text;
  bool stopped = false;
  pollfd p{out[0], POLLIN, 0};
  char buffer[4096];
  while (poll(&p, 1, 60000) > 0) {
    ssize_t got = read(out[0], buffer, sizeof buffer);
    if (got <= 0) break;
    text.append(buffer, static_cast<size_t>(got));
    // The search covers all the text so far, since one read may end in the middle of the line. The
    // flag keeps the daemon from being stopped twice.
    if (!stopped && text.find("pass 1 of 100\n") != std::string::npos) {
      EXPECT_EQ(daemon_.stop(), 0);
      stopped = true;
    }
  }
  close(out[0]);
  int status = 0;
  // Reaped before the first ASSERT that could leave the test, so no ended process stays behind.
  waitpid(pid, &status, 0);
  ASSERT_TRUE(stopped) << text;
  ASSERT_TRUE(WIFEXITED(status));
  int code = WEXITSTATUS(status);
  // A range, as the point the run has reached when the daemon goes is not fixed. The last line of
  // the output must name the same status as the exit code.
  EXPECT_GE(code, 14);
  EXPECT_LE(code, 17);
  std::string last = "Testing complete: status " + std::to_string(code) + "\n";
  ASSERT_GE(text.size(), last.size());
  EXPECT_EQ(text.substr(text.size() - last.size()), last) << text;
}

// A run whose clean-up comes while another run is in its passes leaves that run's entries alone:
// the other run completes every pass.
TEST_F(LobrexE2eTest, ACleanUpLeavesTheEntriesOfARunStillGoing) {
  int out[2];
  pid_t pid = startLobrex(daemon_.port(), {"-e", "1000", "-r", "10"}, out);
  ASSERT_GT(pid, 0);

  std::string text;
  char buffer[4096];
  pollfd p{out[0], POLLIN, 0};
  // Until the long run is in its passes: its entries are in the broker from now on, pass by pass.
  while (text.find("pass 1 of 10\n") == std::string::npos && poll(&p, 1, 60000) > 0) {
    ssize_t got = read(out[0], buffer, sizeof buffer);
    if (got <= 0) break;
    text.append(buffer, static_cast<size_t>(got));
  }
  ASSERT_NE(text.find("pass 1 of 10\n"), std::string::npos) << text;
  // A complete short run, with its own clean-ups, while the long one is in its passes.
  LobrexRun other = runLobrex(daemon_.port(), {"-e", "5", "-r", "2"});
  EXPECT_EQ(other.exitCode, 0) << other.err;
  EXPECT_EQ(other.out.find("Orphan entry(s)"), std::string::npos) << other.out;
  // The long run was still going through both clean-ups of the other.
  ASSERT_EQ(waitpid(pid, nullptr, WNOHANG), 0) << "the long run ended before the other's clean-up";
  // The pipe has to be read to its end: once it is full, the long run would block on its next
  // write and never finish.
  while (poll(&p, 1, 300000) > 0) {
    ssize_t got = read(out[0], buffer, sizeof buffer);
    if (got <= 0) break;
    text.append(buffer, static_cast<size_t>(got));
  }
  close(out[0]);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << text.substr(text.size() > 2000 ? text.size() - 2000 : 0);
  EXPECT_EQ(testTypeEntries(), 0u);
}

// With a global broker set that does not answer, the entries are registered with the local broker
// only: the run looks them up there and its clean-up finds them there, so nothing is left.
TEST_F(LobrexE2eTest, WithTheGlobalBrokerDownTheRunUsesTheLocalBroker) {
  // A port that is bound but not listening: connections to it are refused.
  int holder = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // The socket stays open until the run is over, which keeps the port from being given to a
  // program that might listen on it.
  ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(getsockname(holder, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const std::string global = "ip.pipe:#127.0.0.1[" + std::to_string(ntohs(address.sin_port)) + "]";

  LobrexRun run = runLobrex(daemon_.port(), {"-e", "5", "-r", "2"}, {"ZOB_GLB_ADDRESS=" + global});
  close(holder);
  EXPECT_EQ(run.exitCode, 0) << run.err;
  // The unreachable broker is reported on standard error, yet the run still ends with status 0.
  EXPECT_NE(run.err.find("Global broker not reached"), std::string::npos) << run.err;
  EXPECT_NE(run.out.find("Testing complete: status 0\n"), std::string::npos) << run.out;
  EXPECT_EQ(testTypeEntries(), 0u);
}

}  // namespace
