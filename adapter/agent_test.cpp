#include "adapter/agent.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <cstring>
#include <future>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "adapter/log.h"
#include "adapter/testsupport/pipe_peer.h"
#include "platform/framework/control.h"
#include "platform/framework/framework.h"

namespace brokal {
namespace {

using namespace std::chrono_literals;
using testing::encode;
using testing::PipePeer;

TableDefMessage diskTable() {
  TableDefMessage table("DISKS");
  table.addColumn(ColumnDefMessage(1, "COUNT", 4, ""));
  table.addColumn(ColumnDefMessage(0, "NAME", 10, ""));
  table.addColumn(ColumnDefMessage(1, "FREE", 4, ""));
  return table;
}

std::vector<uint8_t> row(int32_t count, const std::string& name, int32_t free) {
  std::vector<uint8_t> bytes;
  testing::appendWord(bytes, static_cast<uint32_t>(count));
  std::string padded = name;
  padded.resize(10, ' ');
  bytes.insert(bytes.end(), padded.begin(), padded.end());
  testing::appendWord(bytes, static_cast<uint32_t>(free));
  return bytes;
}

// Waits up to 20 s for a condition that other threads make true.
template <typename Condition>
bool eventually(Condition condition) {
  auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

class AgentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    signal(SIGPIPE, SIG_IGN);
    setLogLevel(5);
    setLogSink([this](int level, const std::string& text) {
      std::lock_guard<std::mutex> hold(linesMutex);
      lines.emplace_back(level, text);
    });
    framework = zil::Framework::create(zil::FrameworkOptions());
    ASSERT_NE(framework, nullptr);
    int input, output;
    ASSERT_TRUE(PipePeer::makePipes(&peer, &input, &output));
    auto made = std::make_unique<AgentIPCHandler>(input, output);
    handler = made.get();
    facade = std::make_unique<AgentFascade>(std::move(made));
    facade->prepareTask(1, arguments);
  }
  void TearDown() override {
    facade.reset();
    framework.reset();
    setLogSink(nullptr);
    setLogLevel(kDefaultLogLevel);
  }
  bool logged(int level, const std::string& text) {
    std::lock_guard<std::mutex> hold(linesMutex);
    return std::find(lines.begin(), lines.end(), std::make_pair(level, text)) != lines.end();
  }
  // Sends a request and checks that its acknowledgement carries the same payload.
  void request(IpcMessage& message) {
    std::vector<uint8_t> payload = encode(message);
    ASSERT_TRUE(peer.writeRequest(++nextId, payload));
    auto ack = peer.readFrame();
    ASSERT_TRUE(ack.has_value());
    EXPECT_EQ(ack->inReplyTo, nextId);
    EXPECT_EQ(ack->payload, payload);
  }
  void startWith(const char* product) {
    TableDefMessage table = diskTable();
    request(table);
    AgentControlMessage start(kStartType, AgentInfoMessage(product, "affinity-text", "", ""));
    request(start);
  }
  uint32_t openDisks() {
    uint32_t handle = 0;
    EXPECT_TRUE(eventually([&] {
      zil::OpenSpec spec;
      spec.application = "Zab";
      spec.table = "DISKS";
      return framework->control().open(spec, &handle).ok();
    }));
    return handle;
  }
  // A sample through the control channel on another thread; gives the number of rows.
  std::future<size_t> sampleInBackground(uint32_t handle) {
    return std::async(std::launch::async, [this, handle] {
      zil::SampleResult result;
      framework->control().sample(handle, 20s, &result);
      return result.rows.size();
    });
  }
  // Answers the next sample request with `reply` (a row, or none) and returns the request.
  SampleMessage answer(const std::vector<uint8_t>& replyRow) {
    auto frame = peer.readFrame();
    EXPECT_TRUE(frame.has_value());
    SampleMessage asked;
    if (!frame) return asked;
    EXPECT_TRUE(asked.deserialize(frame->payload.data(), frame->payload.size()));
    SampleMessage reply = asked;
    reply.setRow(replyRow.data(), replyRow.size());
    reply.strings = {"cursor"};
    EXPECT_TRUE(peer.writeReply(frame->messageId, encode(reply)));
    return asked;
  }

  char program[8] = "brokal";
  char* arguments[2] = {program, nullptr};
  std::mutex linesMutex;
  std::vector<std::pair<int, std::string>> lines;
  std::unique_ptr<zil::Framework> framework;
  PipePeer peer;
  std::unique_ptr<AgentFascade> facade;
  AgentIPCHandler* handler = nullptr;  // the facade's
  uint32_t nextId = 0;
};

TEST_F(AgentTest, TablesRegisterUnderTheProductAndSamplesReturnTheParentsRows) {
  startWith("ab");
  uint32_t handle = openDisks();
  ASSERT_NE(handle, 0u);
  EXPECT_TRUE(eventually([&] { return logged(kLogDetail, "Table manager registered with app ID: Zab"); }));
  EXPECT_EQ(framework->control().identity().affinity, "affinity-text");

  std::vector<ColumnInfo> columns;
  ASSERT_TRUE(framework->control().columns(handle, &columns).ok());
  ASSERT_EQ(columns.size(), 3u);
  const uint16_t offsets[] = {0, 4, 14}, lengths[] = {4, 10, 4}, types[] = {3, 9, 3};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(columns[i].offset, offsets[i]);
    EXPECT_EQ(columns[i].length, lengths[i]);
    EXPECT_EQ(columns[i].type, types[i]);
  }
  qvagx* request = qvagx::UseHandle(handle);
  ASSERT_NE(request, nullptr);
  ColumnInfo info;
  EXPECT_EQ(request->GetColumnInfo(&info, 3), zil::kColumnOutOfRange);
  EXPECT_EQ(request->GetColumnInfo(&info, -1), zil::kColumnOutOfRange);
  EXPECT_EQ(request->RowSize(), 18);
  request->Drop();

  auto sample = std::async(std::launch::async, [&] {
    zil::SampleResult result;
    zil::Status status = framework->control().sample(handle, 20s, &result);
    return std::make_pair(status.ok(), result);
  });
  std::vector<uint8_t> full = row(7, "sda", 99);
  std::vector<uint8_t> longer = row(8, "sdb", 5);
  longer.insert(longer.end(), {'X', 'Y'});
  std::vector<uint8_t> shorter(full.begin(), full.begin() + 6);  // the count and "sd"
  SampleMessage first = answer(full);
  EXPECT_EQ(first.tableName, "DISKS");
  EXPECT_FALSE(first.originNode.empty());
  EXPECT_TRUE(first.row.empty());
  EXPECT_TRUE(first.strings.empty());
  SampleMessage second = answer(longer);
  EXPECT_EQ(second.strings, std::vector<std::string>{"cursor"});  // sent back unchanged
  answer(shorter);
  answer({});
  auto [ok, result] = sample.get();
  ASSERT_TRUE(ok);
  ASSERT_EQ(result.rows.size(), 3u);
  EXPECT_EQ(result.rows[0], std::string(full.begin(), full.end()));
  EXPECT_EQ(result.rows[1], std::string(longer.begin(), longer.begin() + 18));
  std::string padded(shorter.begin(), shorter.end());
  padded += std::string(8, ' ') + std::string(4, '\0');
  EXPECT_EQ(result.rows[2], padded);
  EXPECT_TRUE(logged(kLogDetail, "GenAgxAgent::TakeSample(DISKS) returns 3 rows"));
  EXPECT_TRUE(logged(kLogError, "Row of 20 bytes for table DISKS cut to its row size of 18 bytes"));
}

TEST_F(AgentTest, RequestsAfterStartAndBadTablesAreRefused) {
  TableDefMessage wide("WIDE");
  wide.addColumn(ColumnDefMessage(0, "A", 2000, ""));
  wide.addColumn(ColumnDefMessage(0, "B", 49, ""));
  request(wide);
  TableDefMessage wrapping("WRAP");  // sizes that wrap 32 bits to a small row
  wrapping.addColumn(ColumnDefMessage(0, "A", 0xFFFFFFF0u, ""));
  wrapping.addColumn(ColumnDefMessage(0, "B", 0x20, ""));
  request(wrapping);
  EXPECT_TRUE(eventually([&] {
    return logged(kLogError, "Table WIDE refused: its row of 2049 bytes exceeds 2048 bytes") &&
           logged(kLogError, "Table WRAP refused: its row of 4294967312 bytes exceeds 2048 bytes");
  }));
  EXPECT_EQ(facade->tableCount(), 0u);

  AgentControlMessage tooLong(kStartType, AgentInfoMessage("abcdefg", "", "", ""));
  request(tooLong);
  EXPECT_TRUE(eventually([&] {
    return logged(kLogError, "Product code 'abcdefg' is longer than 6 characters - start refused");
  }));
  EXPECT_FALSE(facade->frameworkThreadExists());

  startWith("ab");
  AgentControlMessage again(kStartType, AgentInfoMessage("cd", "", "", ""));
  request(again);
  TableDefMessage late = diskTable();
  request(late);
  EXPECT_TRUE(eventually([&] {
    return logged(kLogError,
                  "Table can only be added after the subsystem is running and before zilmain() is called");
  }));
  ASSERT_NE(openDisks(), 0u);
  EXPECT_EQ(framework->control().tables().size(), 1u);  // started once, with "ab"

  CreateMessageRequest message("", "CAT", "a message", "");
  request(message);
  ASSERT_TRUE(eventually([&] {
    for (const auto& entry : framework->control().log(10)) {
      if (entry.text == "a message" && entry.category == "CAT") return true;
    }
    return false;
  }));
}

TEST_F(AgentTest, TheLinkLostWhileASampleWaitsEndsTheSampleAndTheFramework) {
  startWith("ab");
  uint32_t handle = openDisks();
  auto sample = sampleInBackground(handle);
  ASSERT_TRUE(peer.readFrame().has_value());  // the sample now waits for its reply
  peer.closeWrite();
  ASSERT_EQ(sample.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(sample.get(), 0u);
  ASSERT_TRUE(eventually([&] { return !facade->frameworkThreadExists(); }));
  EXPECT_TRUE(eventually([&] { return logged(kLogDetail, "onIPCDown completed"); }));
  EXPECT_FALSE(facade->shutdownSignalled());  // the process waits for its parent
}

TEST_F(AgentTest, AStopRequestEndsTheFrameworkFromTheMainLoopWhileASampleWaits) {
  startWith("ab");
  uint32_t handle = openDisks();
  auto sample = sampleInBackground(handle);
  ASSERT_TRUE(peer.readFrame().has_value());
  AgentControlMessage stop(kStopType, AgentInfoMessage());
  request(stop);
  facade->setCheckInterval(10ms);
  facade->waitForShutdown();  // this thread plays the main thread
  EXPECT_TRUE(facade->shutdownSignalled());
  EXPECT_FALSE(facade->frameworkThreadExists());
  EXPECT_EQ(sample.get(), 0u);
  EXPECT_TRUE(logged(kLogDetail, "Returned from zilmain()"));
  EXPECT_TRUE(logged(kLogDetail, "ShutdownEvent received - quitting..."));
}

TEST_F(AgentTest, TheEndOfTheWatchedProcessEndsTheAgent) {
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) _exit(0);
  ASSERT_EQ(waitpid(child, nullptr, 0), child);
  facade->setParentProcess(child);
  facade->setCheckInterval(10ms);
  facade->waitForShutdown();
  EXPECT_TRUE(logged(kLogDetail, "Parent process " + std::to_string(child) +
                                     " has terminated. Shutting Down."));
  EXPECT_TRUE(facade->shutdownSignalled());
}

// The parent stops reading: the acknowledgement of a large request fills its pipe, so the
// processor waits to write, and a sample's request cannot be written either. A shutdown ends
// both and the framework all the same.
TEST_F(AgentTest, AShutdownEndsWhileASampleWaitsOnAParentThatStoppedReading) {
  startWith("ab");
  uint32_t handle = openDisks();
  const std::vector<uint8_t> large(kMaxPayload, 'x');
  ASSERT_TRUE(peer.writeRequest(++nextId, large));
  ASSERT_TRUE(peer.writeRequest(++nextId, large));
  auto sample = sampleInBackground(handle);
  ASSERT_TRUE(eventually([&] { return handler->service().messages().size() == 1; }));
  auto stopped = std::async(std::launch::async, [&] { facade->runShutdown(); });
  if (stopped.wait_for(10s) != std::future_status::ready) {
    ADD_FAILURE() << "the shutdown waits for the parent to read";
    while (stopped.wait_for(10ms) != std::future_status::ready) peer.readFrame(100ms);
  }
  EXPECT_TRUE(facade->shutdownSignalled());
  EXPECT_FALSE(facade->frameworkThreadExists());
  EXPECT_EQ(sample.get(), 0u);
  // A stop of our own is no loss of the link.
  EXPECT_FALSE(logged(kLogDetail, "onIPCDown completed"));
}

// A parent that sends requests and never reads their acknowledgements stalls the processor;
// what waits behind it is bounded, and past the bound the parent is treated as one whose pipe
// broke: the link ends, the framework with it, and the parent's next write fails.
TEST_F(AgentTest, AParentThatSendsWithoutReadingIsTreatedAsFailed) {
  startWith("ab");
  const std::vector<uint8_t> large(kMaxPayload, 'x');
  const size_t enough = 3 * kMaxQueuedBytes / large.size();
  size_t sent = 0;
  while (sent < enough && peer.writeRequest(++nextId, large)) ++sent;
  EXPECT_LT(sent, enough);
  EXPECT_TRUE(eventually([&] {
    return logged(kLogError, "The parent sent more than " + std::to_string(kMaxQueuedBytes) +
                                 " bytes that wait to be handled - closing the link");
  }));
  EXPECT_TRUE(eventually([&] { return logged(kLogDetail, "onIPCDown completed"); }));
  EXPECT_FALSE(facade->frameworkThreadExists());
  EXPECT_FALSE(handler->service().linkUp());
}

// A parent that never sends the empty row: a sample ends at its row limit, and one whose next
// row does not come ends at its time limit; a reply that comes after is dropped.
TEST_F(AgentTest, ASampleEndsAtItsRowLimitOrItsTimeLimit) {
  facade->setSampleLimits(5, kMaxSampleTime);
  startWith("ab");
  uint32_t handle = openDisks();
  auto sample = sampleInBackground(handle);
  for (int i = 0; i < 5; ++i) answer(row(i, "sda", i));
  ASSERT_EQ(sample.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(sample.get(), 5u);
  EXPECT_TRUE(logged(kLogError, "Sample of table DISKS ended at its limit of 5 rows"));

  facade->setSampleLimits(1000, 300ms);
  auto timed = sampleInBackground(handle);
  answer(row(9, "sdz", 9));
  auto unanswered = peer.readFrame();  // the request for the next row, left unanswered
  ASSERT_TRUE(unanswered.has_value());
  ASSERT_EQ(timed.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(timed.get(), 1u);
  EXPECT_TRUE(logged(kLogError, "Sample of table DISKS ended at its time limit of 300 ms"));
  EXPECT_TRUE(logged(kLogDetail, "GenAgxAgent::TakeSample(DISKS) returns 1 rows"));
  // Answered too late: dropped, and the link stays.
  ASSERT_TRUE(peer.writeReply(unanswered->messageId, unanswered->payload));
  EXPECT_TRUE(eventually([&] {
    return logged(kLogError,
                  "Received reply for unknown message id " + std::to_string(unanswered->messageId));
  }));
  EXPECT_TRUE(handler->service().linkUp());
}

// Bytes waiting unread in the parent's pipe, and what the pipe holds.
size_t unreadBytes(int fd) {
  int bytes = 0;
  return ioctl(fd, FIONREAD, &bytes) == 0 ? static_cast<size_t>(bytes) : 0;
}
size_t pipeCapacity(int fd) {
  int bytes = fcntl(fd, F_GETPIPE_SZ);
  return bytes > 0 ? static_cast<size_t>(bytes) : 0;
}

// A parent that stops reading and sends nothing: a sample whose request cannot be written ends
// at its time limit, and the parent is treated as failed, as one whose pipe broke: the link
// ends and the framework with it. The request waits on the full pipe itself, or behind an
// acknowledgement that waits there (the parameter).
class StalledParentTest : public AgentTest, public ::testing::WithParamInterface<bool> {};

TEST_P(StalledParentTest, ASampleWhoseRequestCannotBeWrittenEndsAtItsTimeLimitAndFailsTheParent) {
  const bool behindAcknowledgement = GetParam();
  facade->setSampleLimits(1000, 300ms);
  startWith("ab");
  uint32_t handle = openDisks();
  const size_t capacity = pipeCapacity(peer.readFd());
  ASSERT_GT(capacity, kFrameHeaderBytes);
  if (behindAcknowledgement) {
    // The first acknowledgement is larger than the pipe: its writer keeps the output.
    const std::vector<uint8_t> large(kMaxPayload, 'x');
    ASSERT_TRUE(peer.writeRequest(++nextId, large));
    ASSERT_TRUE(peer.writeRequest(++nextId, large));
  } else {
    // The acknowledgement fills the pipe exactly and is written whole.
    ASSERT_TRUE(
        peer.writeRequest(++nextId, std::vector<uint8_t>(capacity - kFrameHeaderBytes, 'x')));
  }
  ASSERT_TRUE(eventually([&] { return unreadBytes(peer.readFd()) == capacity; }));
  auto sample = sampleInBackground(handle);
  ASSERT_EQ(sample.wait_for(20s), std::future_status::ready) << "the sample waits for the parent";
  EXPECT_EQ(sample.get(), 0u);
  EXPECT_TRUE(logged(kLogError,
                     "A frame could not be written to the parent in time - closing the link"));
  // The framework's stop may answer the sample before TakeSample has returned.
  EXPECT_TRUE(eventually([&] {
    return logged(kLogError, "Sample of table DISKS ended at its time limit of 300 ms");
  }));
  EXPECT_TRUE(eventually([&] { return logged(kLogError, "Lost IPC link - terminating"); }));
  EXPECT_TRUE(eventually([&] { return logged(kLogDetail, "onIPCDown completed"); }));
  EXPECT_FALSE(facade->frameworkThreadExists());
  EXPECT_FALSE(handler->service().linkUp());
  EXPECT_FALSE(facade->shutdownSignalled());  // as at a broken pipe: it waits for its parent
}

INSTANTIATE_TEST_SUITE_P(OnThePipeOrBehindAnAcknowledgement, StalledParentTest,
                         ::testing::Bool());

TEST(GenAgxAgentRows, ShortRowsArePaddedByColumnType) {
  TableDefMessage table = diskTable();
  std::vector<uint8_t> fitted = GenAgxAgent::fitRow(table, {1});
  std::vector<uint8_t> expected = {1, 0, 0, 0};
  expected.insert(expected.end(), 10, ' ');
  expected.insert(expected.end(), 4, 0);
  EXPECT_EQ(fitted, expected);
  EXPECT_EQ(GenAgxAgent::fitRow(table, std::vector<uint8_t>(30, 'z')).size(), 18u);
}

}  // namespace
}  // namespace brokal
