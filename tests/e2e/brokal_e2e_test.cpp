// The real brokal, started by this test as its parent (or by the test collector), with the
// framework's control channel sampled through zilctl; the real quorin delivering to the agents'
// interface that brokal's framework serves.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "adapter/messages.h"
#include "adapter/testsupport/pipe_peer.h"
#include "framework/proxy/testsupport/port_range.h"
#include "tests/e2e/testsupport/e2e_process.h"

namespace brokal {
namespace {

using namespace std::chrono_literals;
using testing::encode;
using testing::PipePeer;

using e2e::eventually;
using e2e::readFile;
using e2e::waitExit;

// A directory for one test, removed with all it holds when the object goes.
class TempDir {
 public:
  TempDir() {
    // A writable array, because mkdtemp puts the generated name over the X characters.
    char pattern[] = "/tmp/brokal_e2e_XXXXXX";
    path_ = mkdtemp(pattern);
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// This process's environment with the control socket, and none of the settings of the agents'
// interface, the RPC runtime or the trace unless `extra` gives them.
std::vector<std::string> environment(const std::string& socket, std::vector<std::string> extra = {}) {
  extra.push_back("ZIL_CONTROL_SOCKET=" + socket);
  return e2e::environmentWith(extra, {"ZIL_CONTROL_SOCKET=", "QVAGX_", "ZUN_", "ZOB_", "ZYT_TRACE="});
}

// Runs zilctl and returns its exit status and output.
std::pair<int, std::string> zilctl(const std::string& socket, std::vector<std::string> words) {
  std::vector<std::string> all = {ZILCTL_PATH, "-s", socket, "-w", "30"};
  all.insert(all.end(), words.begin(), words.end());
  return e2e::runProgram(all);
}

// Runs brokal as a child whose standard input and standard error are pipes to peer, carrying the
// frames, and whose standard output is a file, carrying the log lines. A test that has seen brokal
// exit sets pid to 0; TearDown kills what is left.
class BrokalE2E : public ::testing::Test {
 protected:
  // Writing to a brokal that has ended then fails with an error that the test can report, where
  // the signal would kill the test process.
  void SetUp() override { signal(SIGPIPE, SIG_IGN); }
  void TearDown() override {
    // A result of 0 means the child still runs; if it has ended, this call reaps it. The check of
    // pid matters, since kill with 0 would signal the test's own process group.
    if (pid > 0 && waitpid(pid, nullptr, WNOHANG) == 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }
  void start(std::vector<std::string> options, std::vector<std::string> extraEnvironment = {}) {
    socket = (dir.path() / "control.sock").string();
    int input, output;
    ASSERT_TRUE(PipePeer::makePipes(&peer, &input, &output));
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, input, 0);
    // Descriptor 2, not 1: brokal sends its frames on standard error.
    posix_spawn_file_actions_adddup2(&actions, output, 2);
    std::string stdoutPath = (dir.path() / "stdout.txt").string();
    posix_spawn_file_actions_addopen(&actions, 1, stdoutPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<std::string> all = {BROKAL_PATH};
    all.insert(all.end(), options.begin(), options.end());
    // These pointers refer to the strings in all, which must stay unchanged until the spawn is
    // done.
    std::vector<char*> arguments = e2e::pointersTo(all);
    std::vector<std::string> env = environment(socket, std::move(extraEnvironment));
    std::vector<char*> envp = e2e::pointersTo(env);
    ASSERT_EQ(posix_spawn(&pid, BROKAL_PATH, &actions, nullptr, arguments.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    // The child has its own copies now. While the test kept the writing end open, peer would never
    // see the end of brokal's output, which endOfInput() waits for.
    close(input);
    close(output);
  }
  std::string output() { return readFile(dir.path() / "stdout.txt"); }
  // Polls, because brokal writes its lines while the test runs on. The match includes the prefix
  // and the line end, so a line with further text after the given words does not count.
  bool logged(const std::string& line) {
    return eventually([&] { return output().find("brokal: " + line + "\n") != std::string::npos; });
  }
  // Sends one request and takes the very next frame as its acknowledgement: own id 0, the
  // request's id in inReplyTo, the payload echoed unchanged. Do not call it while a sample is
  // open, as a sample request could arrive first.
  void request(IpcMessage& message) {
    std::vector<uint8_t> payload = encode(message);
    // Numbers begin at 1, which keeps them apart from the 0 that acknowledgements carry as their
    // own id.
    ASSERT_TRUE(peer.writeRequest(++nextId, payload));
    auto ack = peer.readFrame();
    ASSERT_TRUE(ack.has_value());
    EXPECT_EQ(ack->messageId, 0u);
    EXPECT_EQ(ack->inReplyTo, nextId);
    EXPECT_EQ(ack->payload, payload);
  }
  // Sends the table definitions before the start message and returns once PROCS, the table defined
  // last, is listed. Product code "ab" appears as application Zab.
  void defineAndStart() {
    TableDefMessage disks("DISKS");
    disks.addColumn(ColumnDefMessage(1, "COUNT", 4, ""));
    disks.addColumn(ColumnDefMessage(0, "NAME", 10, ""));
    disks.addColumn(ColumnDefMessage(1, "FREE", 4, ""));
    TableDefMessage procs("PROCS");
    procs.addColumn(ColumnDefMessage(0, "CMD", 8, ""));
    request(disks);
    request(procs);
    AgentControlMessage start(kStartType, AgentInfoMessage("ab", "affinity", "", ""));
    request(start);
    // The channel opens before the tables are registered.
    ASSERT_TRUE(eventually([&] { return zilctl(socket, {"tables"}).second.find("Zab\tPROCS") != std::string::npos; }))
        << output();
  }
  void stopAndExpectExit() {
    AgentControlMessage stop(kStopType, AgentInfoMessage());
    request(stop);
    EXPECT_EQ(waitExit(pid), 0);
    // The process has been reaped and its number may be given to another, so TearDown must not
    // signal it.
    pid = 0;
  }

  // Declared first and so destroyed last. TearDown has ended brokal by then, and nothing writes
  // into the directory while it is removed.
  TempDir dir;
  std::string socket;
  PipePeer peer;
  pid_t pid = 0;
  uint32_t nextId = 0;
};

// A row laid out as defineAndStart defines DISKS: the count at 0, the name at 4 and the free space
// at 14, 18 bytes in all. The name is padded with blanks to 10 characters, or cut to them.
std::vector<uint8_t> diskRow(uint32_t count, std::string name, uint32_t free) {
  std::vector<uint8_t> row;
  testing::appendWord(row, count);
  name.resize(10, ' ');
  row.insert(row.end(), name.begin(), name.end());
  testing::appendWord(row, free);
  return row;
}

TEST_F(BrokalE2E, TablesStartSamplesMessagesAndStop) {
  start({"-l", "5"});
  defineAndStart();
  auto [tablesStatus, tables] = zilctl(socket, {"tables"});
  EXPECT_NE(tables.find("Zab\tDISKS"), std::string::npos) << tables;
  EXPECT_NE(tables.find("Zab\tPROCS"), std::string::npos) << tables;

  auto [openStatus, opened] = zilctl(socket, {"open", "Zab", "DISKS"});
  ASSERT_EQ(openStatus, 0) << opened;
  // Takes what stands between "OK " and the line end: in "OK 12\n" the line end is at 5, so two
  // characters from position 3 give 12.
  std::string handle = opened.substr(3, opened.find('\n') - 3);
  auto [columnsStatus, columns] = zilctl(socket, {"columns", handle});
  ASSERT_EQ(columnsStatus, 0) << columns;
  // Name, offset and length. Offsets add up the lengths before them: 0, then 4, then 4 + 10 = 14.
  EXPECT_NE(columns.find("COUNT\t0\t4"), std::string::npos) << columns;
  EXPECT_NE(columns.find("NAME\t4\t10"), std::string::npos) << columns;
  EXPECT_NE(columns.find("FREE\t14\t4"), std::string::npos) << columns;

  // zilctl returns only when the sample is complete, and brokal gets the rows from this thread, so
  // the two must run side by side.
  auto sample = std::async(std::launch::async, [&] { return zilctl(socket, {"sample", handle}); });
  std::vector<uint8_t> longRow = diskRow(2, "sdb", 20);
  // Two bytes beyond the 18 of a row; they must not show in the listing.
  longRow.insert(longRow.end(), {'!', '!'});
  std::vector<uint8_t> shortRow = diskRow(3, "sdc", 0);
  // The count's 4 bytes and three letters: the rest of the name must read as blank and the free
  // space as 0.
  shortRow.resize(7);  // "sdc" and no more
  // One reply for each request brokal makes; the empty row at the end tells it that there are no
  // more, so three rows are counted.
  const std::vector<uint8_t> replies[] = {diskRow(1, "sda", 10), longRow, shortRow, {}};
  for (const auto& row : replies) {
    auto frame = peer.readFrame();
    ASSERT_TRUE(frame.has_value());
    SampleMessage asked;
    ASSERT_TRUE(asked.deserialize(frame->payload.data(), frame->payload.size()));
    EXPECT_EQ(asked.tableName, "DISKS");
    // The request itself goes back with the row put in, under the id it came with, so that brokal
    // can match the reply to its question.
    asked.setRow(row.data(), row.size());
    ASSERT_TRUE(peer.writeReply(frame->messageId, encode(asked)));
  }
  auto [sampleStatus, rows] = sample.get();
  EXPECT_EQ(sampleStatus, 0) << rows;
  EXPECT_NE(rows.find("1\tsda\t10\n"), std::string::npos) << rows;
  EXPECT_NE(rows.find("2\tsdb\t20\n"), std::string::npos) << rows;
  EXPECT_NE(rows.find("3\tsdc\t0\n"), std::string::npos) << rows;
  EXPECT_NE(rows.find("OK 3 rows"), std::string::npos) << rows;
  EXPECT_TRUE(logged("GenAgxAgent::TakeSample(DISKS) returns 3 rows"));

  CreateMessageRequest message("", "", "disk full", "");
  request(message);
  // Polled, because request() returns on the acknowledgement alone, which does not say that the
  // message is in the log yet.
  EXPECT_TRUE(eventually([&] { return zilctl(socket, {"log"}).second.find("disk full") != std::string::npos; }));
  stopAndExpectExit();
  EXPECT_TRUE(logged("ShutdownEvent received - quitting..."));
}

TEST_F(BrokalE2E, AnInterruptEndsItWithExitZero) {
  start({"-l", "5"});
  defineAndStart();
  kill(pid, SIGINT);
  // Exit code 0 shows that brokal handled the interrupt and left by itself, not killed by the
  // signal.
  EXPECT_EQ(waitExit(pid), 0);
  pid = 0;
  EXPECT_TRUE(logged("Signal 2 recv. Waiting to be shutdown."));
  EXPECT_TRUE(logged("Returned from zilmain()"));
}

// The collector stops reading: the acknowledgements of two large requests fill its pipe, and a
// sample waits to write its request. An interrupt ends brokal all the same, within seconds.
TEST_F(BrokalE2E, AnInterruptEndsItWhileASampleWaitsOnACollectorThatStoppedReading) {
  const std::filesystem::path tracePath = dir.path() / "trace.txt";
  start({"-l", "5"}, {"ZYT_TRACE=all," + tracePath.string()});
  defineAndStart();
  auto [openStatus, opened] = zilctl(socket, {"open", "Zab", "DISKS"});
  ASSERT_EQ(openStatus, 0) << opened;
  // Twice the 65536 bytes that a Linux pipe holds by default. An acknowledgement echoes its
  // payload, so the first one alone overfills the pipe that nobody reads.
  const std::vector<uint8_t> large(131072, 'x');
  ASSERT_TRUE(peer.writeRequest(++nextId, large));
  // This write also needs brokal to go on reading its input while an acknowledgement is stuck on
  // the output side.
  ASSERT_TRUE(peer.writeRequest(++nextId, large));
  auto sample = std::async(std::launch::async,
                           [&] { return zilctl(socket, {"sample", opened.substr(3, opened.find('\n') - 3)}); });
  // The interrupt must come after the sample has begun, or the test would show no more than the
  // plain interrupt above.
  ASSERT_TRUE(eventually([&] { return readFile(tracePath).find("Entry TakeSample") != std::string::npos; }))
      << readFile(tracePath);
  kill(pid, SIGINT);
  const int status = waitExit(pid, 10s);
  EXPECT_EQ(status, 0);
  if (status >= 0) pid = 0;  // otherwise killed at the end of the test
  // The waiting sample is answered, with no rows, so zilctl is not left hanging.
  EXPECT_NE(sample.get().second.find("OK 0 rows"), std::string::npos);
  EXPECT_TRUE(logged("Signal 2 recv. Waiting to be shutdown."));
  EXPECT_TRUE(logged("Returned from zilmain()"));
}

TEST_F(BrokalE2E, TheEndOfInputStopsTheFrameworkAndBrokalWaitsForItsParent) {
  start({"-l", "5"});
  defineAndStart();
  // brokal reads the end of its input, as it would if the collector had closed the link.
  peer.closeWrite();
  EXPECT_TRUE(logged("Lost IPC link - terminating"));
  EXPECT_TRUE(logged("onIPCDown completed"));
  // brokal must close its side of the pipe too, although its process lives on.
  EXPECT_TRUE(peer.endOfInput());
  EXPECT_NE(zilctl(socket, {"tables"}).first, 0);  // the framework and its channel are gone
  EXPECT_EQ(waitpid(pid, nullptr, WNOHANG), 0);    // still waiting for its parent
  kill(pid, SIGINT);
  EXPECT_EQ(waitExit(pid), 0);
  pid = 0;
}

TEST_F(BrokalE2E, LogOptions) {
  std::string logPath = (dir.path() / "brokal.log").string();
  // No -l here, so the default level applies.
  start({"-f", logPath});
  // At the default level 3: level-2 lines are written, level-5 lines are not.
  AgentControlMessage start(kStartType, AgentInfoMessage("abcdefgh", "", "", ""));
  // The eight-character product code is refused, yet the message is acknowledged like any other,
  // which request() checks.
  request(start);
  EXPECT_TRUE(logged("Product code 'abcdefgh' is longer than 6 characters - start refused"));
  EXPECT_EQ(output().find("AgentFascade started."), std::string::npos);
  // The file gets the line just after standard output.
  std::string file;
  EXPECT_TRUE(eventually([&] {
    file = readFile(logPath);
    return file.find(": brokal: Product code 'abcdefgh'") != std::string::npos;
  })) << file;
  EXPECT_NE(file.find("----------------------------------------\n"), std::string::npos) << file;
  // Nineteen characters of time stamp and the two of the separator; the length is checked first
  // because the lines below index into the text.
  ASSERT_GE(file.size(), 21u);
  // The dash after a four-digit year, as in YYYY-MM-DD hh:mm:ss, which is 19 characters long.
  EXPECT_EQ(file[4], '-');
  EXPECT_EQ(file.substr(19, 2), ": ");
  // A refused start leaves brokal running and able to take a stop.
  stopAndExpectExit();
}

TEST_F(BrokalE2E, KillingTheCollectorEndsBrokalThroughItsParentCheck) {
  // Orphans come to this process, so that brokal's exit status can be read.
  ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  // The collector plays the parent here: it reads these definitions and rows, starts brokal, and
  // answers its samples with the one DISKS row.
  std::ofstream(dir.path() / "defs.txt") << "product ab\naffinity x\ntable DISKS\ncolumn COUNT int 4\n";
  std::ofstream(dir.path() / "rows.txt") << "DISKS|5\n";
  std::string logPath = (dir.path() / "brokal.log").string();
  int in[2], out[2];
  // Close-on-exec keeps the test's ends of the pipes out of the collector; the copies that dup2
  // makes at 0 and 1 do not have the flag and stay open.
  ASSERT_EQ(pipe2(in, O_CLOEXEC), 0);
  ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  std::vector<std::string> all = {BROKAL_COLLECTOR_PATH, BROKAL_PATH, (dir.path() / "defs.txt").string(),
                                  (dir.path() / "rows.txt").string(), "-l", "5", "-f", logPath};
  std::vector<char*> arguments = e2e::pointersTo(all);
  socket = (dir.path() / "control.sock").string();
  std::vector<std::string> env = environment(socket);
  std::vector<char*> envp = e2e::pointersTo(env);
  pid_t collector = 0;
  ASSERT_EQ(posix_spawn(&collector, BROKAL_COLLECTOR_PATH, &actions, nullptr, arguments.data(), envp.data()), 0);
  posix_spawn_file_actions_destroy(&actions);
  close(in[0]);
  close(out[1]);
  PipePeer collectorOutput(out[0], in[1]);
  // brokal shares the collector's standard output: its own lines ("brokal: ...") may come first.
  fcntl(out[0], F_SETFL, O_NONBLOCK);
  std::string text;
  size_t line = std::string::npos;
  ASSERT_TRUE(eventually([&] {
    char buffer[4096];
    // With nothing to read this returns -1 at once, so the time limit of eventually still holds.
    ssize_t got = read(out[0], buffer, sizeof buffer);
    if (got > 0) text.append(buffer, static_cast<size_t>(got));
    // The wanted line begins with "brokal " and a number, while log lines begin with "brokal:". It
    // is either at the very start or after a line end; in the second case the position found is
    // that of the line end and moves on by one.
    line = text.rfind("brokal ", 0) == 0 ? 0 : text.find("\nbrokal ");
    if (line != std::string::npos && line > 0) ++line;
    // Waits for the whole line, as a number cut off by a partial read would name another process.
    return line != std::string::npos && text.find('\n', line) != std::string::npos;
  })) << text;
  // "brokal " is 7 characters, so "brokal 4321" gives 4321. From here on TearDown looks after this
  // process too.
  pid = std::stoi(text.substr(line + 7));
  ASSERT_TRUE(eventually([&] { return zilctl(socket, {"tables"}).second.find("Zab\tDISKS") != std::string::npos; }))
      << readFile(logPath) << text;
  auto [openStatus, opened] = zilctl(socket, {"open", "Zab", "DISKS"});
  ASSERT_EQ(openStatus, 0);
  auto sampled = zilctl(socket, {"sample", opened.substr(3, opened.find('\n') - 3)});
  EXPECT_NE(sampled.second.find("5\nOK 1 rows"), std::string::npos) << sampled.second;

  kill(collector, SIGKILL);
  // Must come before the wait for brokal: once the collector can be reaped, its children have
  // passed to this process, and only then can brokal's exit status be collected.
  waitpid(collector, nullptr, 0);
  EXPECT_EQ(waitExit(pid), 0);
  pid = 0;
  std::string log = readFile(logPath);
  EXPECT_NE(log.find("brokal: Parent process " + std::to_string(collector) + " has terminated. Shutting Down."),
            std::string::npos) << log;
  // Later tests in this process should not go on receiving orphans.
  prctl(PR_SET_CHILD_SUBREAPER, 0);
}

// quorin sends to brokal by the explicit road and, brokal registering with quorin's proxy, by
// discovery over a free range whose first and last ports the test holds (brokal serves on the
// second). brokal keeps the
// messages, records the trace command without running it, and its pipe to the parent carries
// nothing of either: the parent's next request is answered as usual and the stop ends it.
TEST_F(BrokalE2E, QuorinDeliversMessagesAndTraceCommandsThroughTheAgentsInterface) {
  PortRange range(3);
  range.release(1);
  // Shared by both programs, so that quorin searches the same ports that brokal picks its own
  // from.
  const std::vector<std::string> agentsInterface = {"QVAGX_IP_PORT=" + std::to_string(range.base()),
                                                    "ZUN_SCAN_RANGE=3", "ZOB_LLB_PORT=0"};
  std::vector<std::string> brokalEnvironment = agentsInterface;
  const std::filesystem::path tracePath = dir.path() / "trace.txt";
  brokalEnvironment.push_back("ZYT_TRACE=flow," + tracePath.string());
  start({"-l", "5"}, brokalEnvironment);
  defineAndStart();
  const std::string port = std::to_string(range.port(1));
  // quorin must not start before the port is served. The line end in the pattern keeps a longer
  // number from matching.
  ASSERT_TRUE(eventually([&] {
    return readFile(tracePath).find("Agents' interface served on port " + port + "\n") != std::string::npos;
  })) << readFile(tracePath);

  // Inherited settings are dropped, so that a default address from outside cannot take the place
  // of the one under test.
  std::vector<std::string> quorinEnvironment = e2e::environmentWith(agentsInterface, {"QVAGX_", "ZUN_", "ZOB_"});
  auto quorin = [&](std::vector<std::string> words) {
    words.insert(words.begin(), QUORIN_PATH);
    return e2e::runProgram(words, &quorinEnvironment);
  };
  const std::string agent = "ip:#127.0.0.1[" + port + "]";
  EXPECT_EQ(quorin({"-h", agent, "-c", "Net", "link down"}).first, 0);
  // No port in the address, so this one goes by discovery.
  EXPECT_EQ(quorin({"-h", "ip:127.0.0.1", "-c", "Disk", "-s", "Critical", "disk full"}).first, 0);
  // touch would create this file if the trace command were run.
  const std::filesystem::path ran = dir.path() / "ran";
  EXPECT_EQ(quorin({"-h", agent, "-t", "touch", ran.string()}).first, 0);

  // Read once without polling: a message must be kept by the time quorin has exited with 0.
  auto messages = e2e::listingRows(zilctl(socket, {"messages"}).second);
  ASSERT_EQ(messages.size(), 2u);
  // Checked before the fields are indexed: 3 is the severity, 4 the category, 5 the time stamp and
  // 6 the text.
  ASSERT_EQ(messages[0].size(), 7u);
  EXPECT_EQ(messages[0][4], "Net");
  EXPECT_EQ(messages[0][6], "link down");
  ASSERT_EQ(messages[1].size(), 7u);
  EXPECT_EQ(messages[1][3], "Critical");
  EXPECT_EQ(messages[1][4], "Disk");
  EXPECT_EQ(messages[1][6], "disk full");
  EXPECT_EQ(messages[1][5].size(), 16u);  // the time stamp filled in
  auto traces = e2e::listingRows(zilctl(socket, {"traces"}).second);
  ASSERT_EQ(traces.size(), 1u);
  ASSERT_GE(traces[0].size(), 3u);
  // Each word after -t is followed by a space, the last one too.
  EXPECT_EQ(traces[0][2], "trace:touch " + ran.string() + " ");
  std::string trace = readFile(tracePath);
  EXPECT_NE(trace.find("Registered "), std::string::npos) << trace;  // with quorin's proxy
  EXPECT_NE(trace.find("Trace command recorded, not run: <trace:touch " + ran.string() + " >"), std::string::npos)
      << trace;
  EXPECT_FALSE(std::filesystem::exists(ran));

  CreateMessageRequest message("", "", "from the parent", "");
  // request() takes the next frame as its own acknowledgement, so a frame sent to the parent for
  // quorin's messages would fail here.
  request(message);
  EXPECT_TRUE(eventually([&] { return zilctl(socket, {"log"}).second.find("from the parent") != std::string::npos; }));
  stopAndExpectExit();
}

}  // namespace
}  // namespace brokal
