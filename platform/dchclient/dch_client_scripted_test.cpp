// The client calls against a scripted peer on a loopback socket: what the client sends, how it
// takes well-formed and malformed answers, time-outs, cancelled waits and UDP answers.
#include "platform/dchclient/dch_client.h"
#include "platform/dchclient/dch_shared_waits.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "platform/base/testsupport/base_testing.h"
#include "platform/dchshared/dch_protocol.h"
#include "platform/agentutil/dch_codec.h"
#include "platform/dchshared/zoxa.h"
#include "platform/dchclient/testsupport/dch_client_test_support.h"
#include "platform/dchclient/zoxa_process.h"

namespace {

using namespace std::chrono_literals;

// A peer that plays the DCH: listens on a free loopback port and answers what the test says.
// `backlog` 0 holds one connection the test does not accept; `receiveBuffer` (bytes, 0 for the
// system's) bounds what a peer that reads nothing can take.
class ScriptedDch {
 public:
  explicit ScriptedDch(int backlog = 5, int receiveBuffer = 0) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (receiveBuffer > 0) {
      EXPECT_EQ(0, ::setsockopt(listener_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer,
                                sizeof(receiveBuffer)));
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(0, ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof(address)));
    EXPECT_EQ(0, ::listen(listener_, backlog));
    socklen_t length = sizeof(address);
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
  }
  ~ScriptedDch() {
    for (int fd : connections_) ::close(fd);
    ::close(listener_);
  }
  uint16_t port() const { return port_; }
  DchEndpoint endpoint(int timeoutSeconds = 5) const {
    return DchEndpoint{"127.0.0.1", port_, timeoutSeconds};
  }
  // Accepts the next connection (waits up to 5 s); -1 when none came.
  int accept(sockaddr_in* peer = nullptr) {
    pollfd p{listener_, POLLIN, 0};
    if (::poll(&p, 1, 5000) != 1) return -1;
    sockaddr_in address{};
    socklen_t length = sizeof(address);
    int fd = ::accept(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    if (peer != nullptr) *peer = address;
    if (fd >= 0) connections_.push_back(fd);
    return fd;
  }
  // Reads one whole message from `fd` (waits up to 5 s).
  static std::vector<uint8_t> readMessage(int fd) {
    std::vector<uint8_t> bytes;
    auto deadline = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < deadline) {
      if (bytes.size() >= 4 && bytes.size() >= dchMessageLength(bytes.data(), bytes.size())) break;
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 100) != 1) continue;
      uint8_t buffer[4096];
      ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
      if (n <= 0) break;
      bytes.insert(bytes.end(), buffer, buffer + n);
    }
    return bytes;
  }
  static void send(int fd, const std::vector<uint8_t>& bytes) {
    ASSERT_EQ(static_cast<ssize_t>(bytes.size()),
              ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL));
  }

 private:
  int listener_ = -1;
  uint16_t port_ = 0;
  std::vector<int> connections_;
};

std::vector<uint8_t> statusReply(int32_t status, uint32_t handle = 0) {
  DchMessageBuilder b(4096);
  b.addInt32(dch::DCH_status, status);
  if (handle != 0) b.addInt32(dch::DCH_handle, static_cast<int32_t>(handle));
  return b.bytes();
}

int32_t requestTypeOf(const std::vector<uint8_t>& message) {
  return dchRequestType(message.data(), message.size());
}

// Runs `stop` when the test leaves its scope, so that a failed assertion never leaves a call
// waiting for a clock that no one moves (declare it after the futures it must end).
class OnExit {
 public:
  explicit OnExit(std::function<void()> stop) : stop_(std::move(stop)) {}
  ~OnExit() { stop_(); }
  OnExit(const OnExit&) = delete;
  OnExit& operator=(const OnExit&) = delete;

 private:
  std::function<void()> stop_;
};

// ---- answers: well-formed and malformed --------------------------------------------------------

TEST(DchClientAnswer, StatusReplyWithAndWithoutHandle) {
  ScriptedDch dch;
  DchClient client(dch.endpoint());
  struct Case {
    std::vector<uint8_t> reply;
    int result, status;
    uint32_t handle;
  } cases[] = {
      {statusReply(0, 77), 0, 0, 77},
      {statusReply(4), 1, 4, 0},
      {statusReply(5), 1, 5, 0},
  };
  int fd = -1;
  for (const Case& c : cases) {
    int status = 99;
    uint32_t handle = 99;
    auto call = std::async(std::launch::async, [&] {
      return client.dp_online(&status, &handle, "ABC", "G1", "src1");
    });
    if (fd < 0) fd = dch.accept();
    ASSERT_GE(fd, 0);
    std::vector<uint8_t> request = ScriptedDch::readMessage(fd);
    EXPECT_EQ(dch::dp_online, requestTypeOf(request));
    DchMessageReader reader(request.data(), request.size());
    DchField field;
    ASSERT_EQ(dch::DCH_applName, reader.next(&field));
    EXPECT_EQ("ABC", field.text(20));
    ASSERT_EQ(dch::DCH_attrGroup, reader.next(&field));
    ASSERT_EQ(dch::DCH_sourceName, reader.next(&field));
    EXPECT_EQ("src1", field.text(32));
    EXPECT_EQ(0, reader.next(&field));
    ScriptedDch::send(fd, c.reply);
    EXPECT_EQ(c.result, call.get());
    EXPECT_EQ(c.status, status);
    EXPECT_EQ(c.handle, handle);
  }
}

// Every answer that cannot be a status reply is a failure with status -1, never a crash, and
// never a status taken from bytes that are not one.
TEST(DchClientAnswer, MalformedRepliesAreErrors) {
  DchMessageBuilder info(4096);
  info.addText(dch::DCH_infoText, "ABC,G1;");
  DchMessageBuilder narrow(4096);
  narrow.addInt16(dch::DCH_controlField, 0);
  std::vector<uint8_t> truncatedField = statusReply(0);
  truncatedField.resize(truncatedField.size() - 2);
  dchSetMessageLength(truncatedField.data(), static_cast<uint32_t>(truncatedField.size()));
  std::vector<uint8_t> trailing = statusReply(0, 5);
  trailing.insert(trailing.end(), {0x00, 0x00, 0x00});  // a field header cut short
  dchSetMessageLength(trailing.data(), static_cast<uint32_t>(trailing.size()));
  std::vector<uint8_t> statusOfTwoBytes = {0, 0, 0, 12, 0, 0x11, 0, 0, 0, 2, 0, 0};

  struct Case {
    const char* name;
    std::vector<uint8_t> reply;
    bool closeAfter;
  } cases[] = {
      {"length word 0", {0, 0, 0, 0}, false},
      {"length word below 4", {0, 0, 0, 2, 9, 9}, false},
      {"length word beyond any message", {0xFF, 0xFF, 0xFF, 0xFF, 0, 0x11}, false},
      {"information reply in place of a status", info.bytes(), false},
      {"field header running past the message", truncatedField, false},
      {"trailing bytes that are no field", trailing, false},
      {"status of two bytes", statusOfTwoBytes, false},
      {"empty message", {0, 0, 0, 4}, false},
      {"closed in the middle of a message", {0, 0, 0, 40, 0, 0x11}, true},
      {"closed without an answer", {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedDch dch;
    DchClient client(dch.endpoint());
    int status = 99;
    auto call = std::async(std::launch::async, [&] {
      return client.dp_offline(&status, 12);
    });
    int fd = dch.accept();
    ASSERT_GE(fd, 0);
    EXPECT_EQ(dch::dp_offline, requestTypeOf(ScriptedDch::readMessage(fd)));
    if (!c.reply.empty()) ScriptedDch::send(fd, c.reply);
    if (c.closeAfter) ::shutdown(fd, SHUT_RDWR);
    ASSERT_EQ(std::future_status::ready, call.wait_for(10s));
    EXPECT_EQ(1, call.get());
    EXPECT_EQ(-1, status);
  }
}

// A request the DCH does not answer in time gives status 5; its late answer is not taken for the
// next request's.
TEST(DchClientAnswer, TimeOutGivesStatusFiveAndTheLateAnswerIsSkipped) {
  ScriptedDch dch;
  dchtest::ReadCountingClock clock;
  DCH_api_init(dch.endpoint(1), clock);
  std::vector<uint8_t> row;
  uint32_t rowSize = 0;
  int formatStatus = 0;
  ASSERT_EQ(0, dp_formatData(&formatStatus, row, rowSize, "NAME", "value", 0, 'D'));
  int status = 99;
  auto first = std::async(std::launch::async, [&] {
    return dp_actionData(&status, 3, dch::kControlData, row, 1, 0);
  });
  OnExit closing([] { DCH_api_destroy(); });
  int fd = dch.accept();
  ASSERT_GE(fd, 0);
  EXPECT_EQ(dch::dp_data, requestTypeOf(ScriptedDch::readMessage(fd)));
  // Not a moment before the time-out: the call still waits after the clock shows 999 ms.
  clock.advance(999ms);
  ASSERT_TRUE(clock.waitForReads(2));
  EXPECT_EQ(std::future_status::timeout, first.wait_for(0s));
  clock.advance(1ms);
  ASSERT_EQ(std::future_status::ready, first.wait_for(10s));
  EXPECT_EQ(1, first.get());
  EXPECT_EQ(kDchTimedOut, status);

  auto second = std::async(std::launch::async, [&] {
    return dp_actionData(&status, 3, dch::kControlData, row, 1, 0);
  });
  EXPECT_EQ(dch::dp_data, requestTypeOf(ScriptedDch::readMessage(fd)));
  ScriptedDch::send(fd, statusReply(2));  // the late answer to the first request
  ScriptedDch::send(fd, statusReply(0));  // the answer to the second
  EXPECT_EQ(0, second.get());
  EXPECT_EQ(0, status);
  DCH_api_destroy();
}

// Connecting, sending and waiting for the answer each end at the time-out or at a cancel, and
// so does a call waiting for its turn behind them; after a cancel every call fails at once.
TEST(DchClientAnswer, BlockedCallsEndAtTheTimeOutOrACancel) {
  enum Stage { kConnect, kSend, kAnswer };
  enum End { kTimeOut, kCancel };
  struct Case {
    const char* name;
    Stage stage;
    End end;
  } cases[] = {
      {"connect to a full listen queue, time-out", kConnect, kTimeOut},
      {"connect to a full listen queue, cancel", kConnect, kCancel},
      {"send to a peer that reads nothing, time-out", kSend, kTimeOut},
      {"send to a peer that reads nothing, cancel", kSend, kCancel},
      {"answer that never comes, a second caller waiting, cancel", kAnswer, kCancel},
  };
  // A request far larger than what a peer that reads nothing takes in its buffers.
  std::vector<uint8_t> bigRow;
  uint32_t bigRowSize = 0;
  int formatStatus = 0;
  ASSERT_EQ(0, dp_formatData(&formatStatus, bigRow, bigRowSize, "NAME",
                             std::string(4'000'000, 'x').c_str(), 0, 'D'));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedDch dch(c.stage == kConnect ? 0 : 5, c.stage == kSend ? 4096 : 0);
    int filler = -1;
    if (c.stage == kConnect) {  // takes the one place of the listen queue, never accepted
      filler = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      address.sin_port = htons(dch.port());
      ASSERT_EQ(0, ::connect(filler, reinterpret_cast<sockaddr*>(&address), sizeof(address)));
    }
    dchtest::ReadCountingClock clock;
    DchClient client(dch.endpoint(1), clock);
    int status = 99;
    auto call = std::async(std::launch::async, [&] {
      return c.stage == kSend ? client.dp_data(&status, 1, dch::kControlData, bigRow)
                              : client.dp_offline(&status, 12);
    });
    int secondStatus = 99;
    std::future<int> second;
    OnExit stop([&] { client.cancel(); });
    int fd = -1;
    if (c.stage != kConnect) {
      fd = dch.accept();
      ASSERT_GE(fd, 0);
    }
    if (c.stage == kAnswer) {
      EXPECT_EQ(dch::dp_offline, requestTypeOf(ScriptedDch::readMessage(fd)));
      second = std::async(std::launch::async, [&] { return client.dp_offline(&secondStatus, 13); });
    }
    // The call looks at the clock while it waits: it is blocked where the case says.
    ASSERT_TRUE(clock.waitForReads(3));
    EXPECT_EQ(std::future_status::timeout, call.wait_for(0s));
    if (c.end == kTimeOut) {
      clock.advance(1s);
    } else {
      client.cancel();
    }
    ASSERT_EQ(std::future_status::ready, call.wait_for(10s));
    EXPECT_EQ(1, call.get());
    EXPECT_EQ(-1, status);  // not sent: never "no answer in time"
    if (second.valid()) {
      ASSERT_EQ(std::future_status::ready, second.wait_for(10s));
      EXPECT_EQ(1, second.get());
      EXPECT_EQ(-1, secondStatus);
    }
    if (c.end == kCancel) {
      status = 99;
      EXPECT_EQ(1, client.dp_offline(&status, 14));  // at once, nothing sent
      EXPECT_EQ(-1, status);
    } else if (c.stage == kSend) {
      // The half-sent request closed the connection; the next call connects anew.
      auto next = std::async(std::launch::async, [&] { return client.dp_offline(&status, 14); });
      int again = dch.accept();
      ASSERT_GE(again, 0);
      EXPECT_EQ(dch::dp_offline, requestTypeOf(ScriptedDch::readMessage(again)));
      ScriptedDch::send(again, statusReply(0));
      ASSERT_EQ(std::future_status::ready, next.wait_for(10s));
      EXPECT_EQ(0, next.get());
    }
    if (filler >= 0) ::close(filler);
  }
}

// Closing the library ends a call still waiting on the default client.
TEST(DchClientAnswer, DestroyEndsACallInProgressOnTheDefaultClient) {
  ScriptedDch dch;
  dchtest::ReadCountingClock clock;  // never moved: only the destroy can end the call
  DCH_api_init(dch.endpoint(1), clock);
  int status = 99;
  auto call = std::async(std::launch::async, [&] { return dp_offline(&status, 12); });
  OnExit closing([] { DCH_api_destroy(); });
  int fd = dch.accept();
  ASSERT_GE(fd, 0);
  EXPECT_EQ(dch::dp_offline, requestTypeOf(ScriptedDch::readMessage(fd)));
  ASSERT_TRUE(clock.waitForReads(2));
  EXPECT_EQ(std::future_status::timeout, call.wait_for(0s));
  DCH_api_destroy();
  ASSERT_EQ(std::future_status::ready, call.wait_for(10s));
  EXPECT_EQ(1, call.get());
  EXPECT_EQ(-1, status);
}

TEST(DchClientAnswer, ResendStatusSendsTheRequestAgain) {
  ScriptedDch dch;
  DchClient client(dch.endpoint());
  int status = 99;
  auto call = std::async(std::launch::async, [&] { return client.dp_unregister(&status, "ABC"); });
  int fd = dch.accept();
  std::vector<uint8_t> first = ScriptedDch::readMessage(fd);
  ScriptedDch::send(fd, statusReply(dch::DCH_RESEND));
  std::vector<uint8_t> again = ScriptedDch::readMessage(fd);
  EXPECT_EQ(first, again);
  ScriptedDch::send(fd, statusReply(3));
  EXPECT_EQ(1, call.get());
  EXPECT_EQ(3, status);
}

// ---- waits -------------------------------------------------------------------------------------

// The results message: the text in a zero-padded 257-byte DCH_status, then DCH_actionID.
std::vector<uint8_t> resultsMessage(int32_t actionID, const std::string& text, bool withID = true) {
  std::vector<uint8_t> padded(257, 0);
  std::copy(text.begin(), text.end(), padded.begin());
  DchMessageBuilder b(4096);
  b.addValue(dch::DCH_status, padded.data(), static_cast<uint32_t>(padded.size()));
  if (withID) b.addInt32(dch::DCH_actionID, actionID);
  return b.bytes();
}

TEST(DchClientWait, ActionResultsAreTakenOnlyForTheirOwnAction) {
  ScriptedDch dch;
  DCH_api_init(dch.endpoint());
  int actionStatus = 99;
  std::string text;
  auto waiting = std::async(std::launch::async, [&] {
    return dc_waitForActionResults(301, &actionStatus, &text, 5000);
  });
  int fd = dch.accept();
  ASSERT_GE(fd, 0);
  std::vector<uint8_t> request = ScriptedDch::readMessage(fd);
  EXPECT_EQ(dch::dc_waitForActionResults, requestTypeOf(request));
  ScriptedDch::send(fd, statusReply(1));  // pending
  ScriptedDch::send(fd, resultsMessage(302, "not mine"));
  ScriptedDch::send(fd, resultsMessage(301, "", false));  // names no action: not taken either
  ScriptedDch::send(fd, resultsMessage(301, "mine"));
  ASSERT_EQ(std::future_status::ready, waiting.wait_for(5s));
  EXPECT_EQ(0, waiting.get());
  EXPECT_EQ(1, actionStatus);
  EXPECT_EQ("mine", text);
  DCH_api_destroy();
}

// A data wait for ABC/G1 parked on a scripted DCH, and the DCH's end of the shared data-wait
// connection.
class DchClientDataWait : public ::testing::Test {
 protected:
  void SetUp() override {
    DCH_api_init(dch.endpoint());
    wait = dc_waitOnDataInitialize("ABC", "G1");
    ASSERT_NE(nullptr, wait);
    fd = dch.accept();
    ASSERT_GE(fd, 0);
    tag = parkedTag(ScriptedDch::readMessage(fd));
    ASSERT_NE(0u, tag);
  }
  void TearDown() override {
    if (wait != nullptr) dc_waitOnDataDestroy(wait);
    DCH_api_destroy();
  }

  // The wait's number in a dc_waitOnData that parks it (its DCH_objectPtr), or 0.
  static uint32_t parkedTag(const std::vector<uint8_t>& request) {
    if (requestTypeOf(request) != dch::dc_waitOnData) return 0;
    DchMessageReader reader(request.data(), request.size(), dch::kFirstFieldOffset);
    DchField field;
    const uint16_t order[] = {dch::DCH_applName, dch::DCH_attrGroup, dch::DCH_status};
    for (uint16_t expected : order) {
      if (reader.next(&field) != expected) return 0;
    }
    if (field.asInt32() != 1 || reader.next(&field) != dch::DCH_objectPtr) return 0;
    return field.asUInt32();
  }

  ScriptedDch dch;
  DchWait* wait = nullptr;
  int fd = -1;
  uint32_t tag = 0;
};

// The data wait has no time-out and the DCH sends nothing: only the cancel can end it.
TEST_F(DchClientDataWait, CancelEndsAPendingWaitAtOnceAndStaysCancelled) {
  std::vector<uint8_t> buffer(8192);
  dchtest::CallingThread thread;
  auto waiting = std::async(std::launch::async, [&] {
    thread.record();
    return dc_waitOnData(wait, buffer.data(), buffer.size());
  });
  ASSERT_TRUE(thread.waitUntilAsleep());
  EXPECT_EQ(std::future_status::timeout, waiting.wait_for(0s));
  EXPECT_EQ(0, dc_waitOnDataCancel(wait));
  ASSERT_EQ(std::future_status::ready, waiting.wait_for(10s));
  EXPECT_EQ(-1, waiting.get());
  EXPECT_EQ(-1, dc_waitOnData(wait, buffer.data(), buffer.size()));
  EXPECT_EQ(0, dc_waitOnDataDestroy(wait));
  wait = nullptr;
  EXPECT_EQ(1, dc_waitOnDataCancel(nullptr));
}

TEST_F(DchClientDataWait, DataMessagesAreBoundedByTheCallersBuffer) {
  DchMessageBuilder data(4096);
  data.addText(dch::DCH_sourceName, "src1");
  data.addInt16(dch::DCH_controlField, dch::kControlData);
  data.addValue(dch::DCH_value, "hello", 5);
  data.addInt32(dch::DCH_objectPtr, static_cast<int32_t>(tag));
  DchMessageBuilder other(4096);
  other.addText(dch::DCH_sourceName, "src1");
  other.addInt32(dch::DCH_objectPtr, static_cast<int32_t>(tag + 1));
  ScriptedDch::send(fd, other.bytes());  // another wait's: skipped
  ScriptedDch::send(fd, data.bytes());
  ScriptedDch::send(fd, data.bytes());

  std::vector<uint8_t> small(data.size() - 1, 0xAB);
  EXPECT_EQ(1, dc_waitOnData(wait, small.data(), small.size()));
  for (uint8_t b : small) ASSERT_EQ(0xAB, b);  // nothing written past the refusal
  std::vector<uint8_t> exact(data.size());
  EXPECT_EQ(0, dc_waitOnData(wait, exact.data(), exact.size()));
  EXPECT_EQ(data.bytes(), exact);

  ::shutdown(fd, SHUT_RDWR);  // the DCH went away: an error, not a hang
  EXPECT_EQ(1, dc_waitOnData(wait, exact.data(), exact.size()));
}

// Rows a wait does not take are kept up to its bound: beyond it the oldest go, the newest stay.
TEST_F(DchClientDataWait, RowsNotTakenAreKeptUpToTheWaitsBoundOldestDroppedFirst) {
  // Twice the bound beyond all that the kernel can hold back from the wait's reader: the DCH's
  // send buffer (made small here) and the client's receive buffer at its largest. Only then have
  // rows surely been dropped by the time every send is done, however slowly the reader runs.
  const int sendBuffer = 64 * 1024;
  ASSERT_EQ(0, ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof sendBuffer));
  size_t receiveMax = 32u * 1024 * 1024;
  if (std::ifstream sizes("/proc/sys/net/ipv4/tcp_rmem"); sizes) {
    size_t least = 0, initial = 0;
    sizes >> least >> initial >> receiveMax;
  }
  const int kRows =
      static_cast<int>((2 * kDchSharedWaitQueueBytes + receiveMax + 4 * sendBuffer) / 8000) + 1;
  const std::string filler(7900, 'x');
  for (int i = 0; i < kRows; ++i) {
    DchMessageBuilder data(8192);
    data.addText(dch::DCH_sourceName, "src" + std::to_string(i));
    data.addInt16(dch::DCH_controlField, dch::kControlData);
    data.addValue(dch::DCH_value, filler.data(), static_cast<uint32_t>(filler.size()));
    data.addInt32(dch::DCH_objectPtr, static_cast<int32_t>(tag));
    ScriptedDch::send(fd, data.bytes());
  }
  std::vector<uint8_t> buffer(8192);
  auto sourceOf = [&] {
    DchMessageReader reader(buffer.data(), dchMessageLength(buffer.data(), 4), 4);
    DchField field;
    reader.next(&field);
    return field.text(32);
  };
  // The last row arrives, and every row before it that was kept comes first, in order.
  int taken = 0;
  std::string first, last;
  while (last != "src" + std::to_string(kRows - 1)) {
    ASSERT_EQ(0, dc_waitOnData(wait, buffer.data(), buffer.size()));
    last = sourceOf();
    if (taken++ == 0) first = last;
  }
  EXPECT_NE("src0", first);
  EXPECT_LT(taken, kRows);
}

// Bytes of messages that one DCH connection of the test reads whole, one at a time.
class FramedReader {
 public:
  explicit FramedReader(int fd) : fd_(fd) {}
  // The next whole message; empty when none is whole within 10 s.
  std::vector<uint8_t> next() {
    auto deadline = std::chrono::steady_clock::now() + 10s;
    for (;;) {
      if (bytes_.size() >= 4) {
        uint32_t length = dchMessageLength(bytes_.data(), bytes_.size());
        if (length >= 4 && bytes_.size() >= length) {
          std::vector<uint8_t> message(bytes_.begin(), bytes_.begin() + length);
          bytes_.erase(bytes_.begin(), bytes_.begin() + length);
          return message;
        }
      }
      if (std::chrono::steady_clock::now() >= deadline) return {};
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 100) != 1) continue;
      uint8_t buffer[4096];
      ssize_t n = ::recv(fd_, buffer, sizeof(buffer), 0);
      if (n <= 0) return {};
      bytes_.insert(bytes_.end(), buffer, buffer + n);
    }
  }

 private:
  int fd_;
  std::vector<uint8_t> bytes_;
};

// Waits whose threads all stall never make the shared connection hold more than its bound for
// all waits, counted with what each message costs beside its bytes: rows beyond it are dropped,
// the largest holder's oldest first, and every wait keeps its newest row.
TEST(DchSharedDataWaitsBound, WhatAllWaitsHoldStaysWithinTheBound) {
  ScriptedDch dch;
  DCH_api_init(dch.endpoint(10));
  constexpr int kWaits = 20;
  constexpr int kRowsPerWait = 4;
  // Rows of a quarter of a wait's bound, less a little: four fit one wait's bound, and the 80 rows
  // of all waits are far more than the bound of all.
  const size_t rowBytes = kDchSharedWaitQueueBytes / kRowsPerWait - 1024;
  std::vector<DchWait*> waits;
  for (int w = 0; w < kWaits; ++w) {
    waits.push_back(dc_waitOnDataInitialize("ABC", ("G" + std::to_string(w)).c_str()));
    ASSERT_NE(nullptr, waits.back());
  }
  int fd = dch.accept();
  ASSERT_GE(fd, 0);
  FramedReader requests(fd);
  std::vector<uint32_t> tags;
  for (int w = 0; w < kWaits; ++w) {
    std::vector<uint8_t> park = requests.next();
    ASSERT_EQ(dch::dc_waitOnData, requestTypeOf(park));
    DchMessageReader reader(park.data(), park.size(), dch::kFirstFieldOffset);
    DchField field;
    while (reader.next(&field) > 0) {
      if (field.tag == dch::DCH_objectPtr) tags.push_back(field.asUInt32());
    }
  }
  ASSERT_EQ(static_cast<size_t>(kWaits), tags.size());
  auto writer = std::async(std::launch::async, [&] {
    for (int w = 0; w < kWaits; ++w) {
      for (int r = 0; r < kRowsPerWait; ++r) {
        DchMessageBuilder data(rowBytes, DchMessageBuilder::Storage::kGrowing);
        data.addText(dch::DCH_sourceName, "w" + std::to_string(w) + "r" + std::to_string(r));
        data.addInt16(dch::DCH_controlField, dch::kControlData);
        const size_t fill = rowBytes - data.size() - 2 * 8 - 4;
        std::string filler(fill, 'x');
        data.addValue(dch::DCH_value, filler.data(), static_cast<uint32_t>(filler.size()));
        data.addInt32(dch::DCH_objectPtr, static_cast<int32_t>(tags[w]));
        const std::vector<uint8_t> bytes = data.bytes();
        for (size_t sent = 0; sent < bytes.size();) {
          ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
          if (n <= 0) return false;
          sent += static_cast<size_t>(n);
        }
      }
    }
    // The answer to the confirm below: once it is read, every row before it has been queued.
    if (requestTypeOf(requests.next()) != dch::dc_getApplAttributes) return false;
    DchMessageBuilder info(256);
    info.addText(dch::DCH_infoText, "ABC");
    return ::send(fd, info.data(), info.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(info.size());
  });
  ASSERT_EQ(0, waits[0]->confirm("ABC", 60000));
  ASSERT_TRUE(writer.get());

  size_t held = 0;
  for (int w = 0; w < kWaits; ++w) {
    std::vector<uint8_t> message;
    std::string newest;
    size_t ofWait = 0;
    while (waits[w]->next(message, 0) == 0) {
      ofWait += message.size() + kDchSharedWaitMessageOverhead;
      DchMessageReader reader(message.data(), message.size(), 4);
      DchField field;
      reader.next(&field);
      newest = field.text(32);
    }
    EXPECT_LE(ofWait, kDchSharedWaitQueueBytes) << "wait " << w;
    EXPECT_EQ("w" + std::to_string(w) + "r" + std::to_string(kRowsPerWait - 1), newest);
    held += ofWait;
  }
  EXPECT_LE(held, kDchSharedWaitsQueueBytes);
  for (DchWait* wait : waits) dc_waitOnDataDestroy(wait);
  DCH_api_destroy();
}

// The connections from this host to `port` still being made (SYN sent, no answer yet).
int pendingConnectsTo(uint16_t port) {
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);
  char wanted[8];
  std::snprintf(wanted, sizeof wanted, ":%04X", static_cast<unsigned>(port));
  int pending = 0;
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state;
    fields >> slot >> local >> remote >> state;
    if (remote.size() >= 5 && remote.substr(remote.size() - 5) == wanted && state == "02") {
      ++pending;
    }
  }
  return pending;
}

// A stop (the agent's cancel of its requests) ends the data-wait placements in progress at once,
// those connecting the shared connection and those waiting for it, against a DCH whose
// connection queue is full so that no connect is ever answered.
TEST(DchSharedDataWaitsPlacing, AStopEndsThePlacementsInProgress) {
  ScriptedDch dch(0);
  // Fill the listener's queue: a connect that is no longer answered shows it full.
  std::vector<int> fillers;
  OnExit closeFillers([&] {
    for (int fd : fillers) ::close(fd);
  });
  bool full = false;
  for (int i = 0; i < 16 && !full; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    fillers.push_back(fd);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(dch.port());
    ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    pollfd p{fd, POLLOUT, 0};
    full = ::poll(&p, 1, 300) == 0;
  }
  ASSERT_TRUE(full) << "the listener's queue did not fill";
  DCH_api_init(dch.endpoint(20));
  std::vector<std::future<DchWait*>> placing;
  for (int i = 0; i < 4; ++i) {
    placing.push_back(std::async(std::launch::async, [i] {
      return dc_waitOnDataInitialize("ABC", ("G" + std::to_string(i)).c_str());
    }));
  }
  // The filler's connect and the placement's.
  auto until = std::chrono::steady_clock::now() + 10s;
  int pending = 0;
  while ((pending = pendingConnectsTo(dch.port())) < 2 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_GE(pending, 2) << "no placement is connecting";
  const auto stopAsked = std::chrono::steady_clock::now();
  dcCancelInformationRequests();
  for (auto& placement : placing) {
    ASSERT_EQ(std::future_status::ready, placement.wait_until(stopAsked + 2s))
        << "a placement still runs 2 s after the stop";
    EXPECT_EQ(nullptr, placement.get());
  }
  DCH_api_init(dch.endpoint());
  DCH_api_destroy();
}

// The DCH answers information requests by UDP to the address of the requester's connection, in
// datagrams of at most 8192 bytes.
TEST(DchClientWait, InformationAnswersArriveByUdpInOneOrSeveralDatagrams) {
  for (size_t textLength : {size_t{20}, size_t{10000}}) {
    SCOPED_TRACE(textLength);
    ScriptedDch dch;
    DCH_api_init(dch.endpoint());
    int length = 0;
    char* text = nullptr;
    auto call = std::async(std::launch::async,
                           [&] { return dc_getApplAttributes(&length, &text, "ABC", 0); });
    sockaddr_in peer{};
    int fd = dch.accept(&peer);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(dch::dc_getApplAttributes, requestTypeOf(ScriptedDch::readMessage(fd)));
    std::string answer(textLength, 'x');
    DchMessageBuilder reply(textLength + 100);
    reply.addValue(dch::DCH_infoText, answer.data(), static_cast<uint32_t>(answer.size()));
    int udp = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    for (size_t offset = 0; offset < reply.size(); offset += 8192) {
      size_t piece = std::min<size_t>(8192, reply.size() - offset);
      ASSERT_EQ(static_cast<ssize_t>(piece),
                ::sendto(udp, reply.data() + offset, piece, 0,
                         reinterpret_cast<sockaddr*>(&peer), sizeof(peer)));
    }
    ::close(udp);
    EXPECT_EQ(0, call.get());
    ASSERT_NE(nullptr, text);
    EXPECT_EQ(static_cast<int>(textLength), length);
    EXPECT_EQ(answer, std::string(text));
    std::free(text);
    DCH_api_destroy();
  }
}

TEST(DchClientWait, InformationRequestWithoutAnswerTimesOut) {
  ScriptedDch dch;
  dchtest::ReadCountingClock clock;
  DCH_api_init(dch.endpoint(1), clock);
  int length = 7;
  char* text = reinterpret_cast<char*>(&length);
  auto call = std::async(std::launch::async,
                         [&] { return dc_getApplHelp(&length, &text, "ABC", 0); });
  OnExit closing([] { DCH_api_destroy(); });
  int fd = dch.accept();
  ASSERT_GE(fd, 0);
  EXPECT_EQ(dch::dc_getApplHelp, requestTypeOf(ScriptedDch::readMessage(fd)));
  ASSERT_TRUE(clock.waitForReads(2));  // the wait for the answer has its deadline
  clock.advance(999ms);
  ASSERT_TRUE(clock.waitForReads(2));
  EXPECT_EQ(std::future_status::timeout, call.wait_for(0s));
  clock.advance(1ms);
  ASSERT_EQ(std::future_status::ready, call.wait_for(10s));
  EXPECT_EQ(kDchTimedOut, call.get());
  EXPECT_EQ(nullptr, text);
  EXPECT_EQ(0, length);
  EXPECT_EQ(1, dc_getApplHelp(&length, &text, nullptr, 0));
  DCH_api_destroy();
}

// ---- the provider-status text ----------------------------------------------------------------

TEST(DchDPStatusText, FieldsWithCommasSplitUnambiguously) {
  struct Case {
    DchDPStatus event;
    const char* text;
  } cases[] = {
      {{"ABC", "G1", "host1", "ip:#10.0.0.1[5000]<NM>HOST1</NM>", "Linux~6.1", 4117},
       "ABC,G1,host1,ip:#10.0.0.1[5000]<NM>HOST1</NM>,Linux~6.1,4117"},
      {{"ABC", "G1", "host1", "a,b,,c", "", 4133}, "ABC,G1,host1,a%2Cb%2C%2Cc,NULL,4133"},
      {{"ABC", "G1", "s,1", "50%,x", "i,%", 4117}, "ABC,G1,s%2C1,50%25%2Cx,i%2C%25,4117"},
  };
  for (const Case& c : cases) {
    std::string text = dcFormatDPStatus(c.event);
    EXPECT_EQ(c.text, text);
    // Whoever splits at every comma gets exactly six fields.
    EXPECT_EQ(5, std::count(text.begin(), text.end(), ','));
    std::optional<DchDPStatus> back = dcSplitDPStatus(text);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(c.event.applName, back->applName);
    EXPECT_EQ(c.event.sourceName, back->sourceName);
    EXPECT_EQ(c.event.hostAddr, back->hostAddr);
    EXPECT_EQ(c.event.hostInfo.empty() ? "NULL" : c.event.hostInfo, back->hostInfo);
    EXPECT_EQ(c.event.requestType, back->requestType);
  }
  for (const char* bad : {"ABC,G1,h,a,b", "ABC,G1,h,a,b,c,4117", "ABC,G1,h,a,b,online",
                          "ABC,G1,h,a%2,b,4117", "ABC,G1,h,a%41,b,4117", "ABC,G1,h,a,b,"}) {
    EXPECT_FALSE(dcSplitDPStatus(bad).has_value()) << bad;
  }
}

// ---- rows --------------------------------------------------------------------------------------

TEST(DchRow, FormatDataChecksItsArguments) {
  std::vector<uint8_t> row;
  uint32_t rowSize = 0;
  int status = 0;
  int32_t count = 42;
  int16_t small = 7;
  int64_t wide = 1;
  struct Case {
    const char* name;
    const void* value;
    uint32_t length;
    char type;
    int result;
  } cases[] = {
      {"TEXT", "abc", 0, 'D', 0},     {"COUNT", &count, 4, 'C', 0}, {"SWITCH", &small, 2, 'S', 0},
      {"WIDE", &wide, 8, 'C', 1},     {"NOLEN", &count, 0, 'G', 1}, {"", "abc", 0, 'D', 1},
      {nullptr, "abc", 0, 'D', 1},    {"NOVALUE", nullptr, 3, 'D', 1},
  };
  uint32_t before = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name != nullptr ? c.name : "(null)");
    before = rowSize;
    EXPECT_EQ(c.result, dp_formatData(&status, row, rowSize, c.name, c.value, c.length, c.type));
    EXPECT_EQ(c.result == 0 ? 0 : -1, status);
    if (c.result != 0) {
      EXPECT_EQ(before, rowSize);
    }
  }
  // The row reads back as name and value pairs.
  std::vector<uint8_t> message(4, 0);
  message.insert(message.end(), row.begin(), row.end());
  dchSetMessageLength(message.data(), static_cast<uint32_t>(message.size()));
  DchMessageReader reader(message.data(), message.size(), 4);
  DchField field;
  ASSERT_EQ(dch::DCH_attrName, reader.next(&field));
  EXPECT_EQ("TEXT", field.text(201));
  ASSERT_EQ(dch::DCH_attrValue, reader.next(&field));
  EXPECT_EQ("abc", field.text(201));
  ASSERT_EQ(dch::DCH_attrName, reader.next(&field));
  ASSERT_EQ(dch::DCH_attrValue, reader.next(&field, 'C'));
  EXPECT_EQ(42, field.asInt32());
}

TEST(DchRow, ACorruptRowIsRefusedBeforeSending) {
  ScriptedDch dch;
  DchClient client(dch.endpoint());
  std::vector<uint8_t> row = {0x00, 0x50, 0x00, 0x00, 0x10, 0x00};  // value length past the end
  int status = 0;
  EXPECT_EQ(1, client.dp_data(&status, 1, dch::kControlData, row));
  EXPECT_EQ(-1, status);
  EXPECT_EQ(1, dp_actionData(&status, 1, dch::kControlData, {}, 2, 0));
}

// ---- starting a provider ---------------------------------------------------------------------

TEST(ZoxaStartDPprocess, RunsTheProgramWithoutAShell) {
  struct Case {
    const char* line;
    bool started;
    int exitCode;
  } cases[] = {
      {"/bin/sh -c \"exit 7\"", true, 7},
      {"  /bin/true  ", true, 0},
      {"/bin/sh -c \"test 'a b' = 'a b'\"", true, 0},
      {"", false, 0},
      {"/bin/sh -c \"exit 7", false, 0},
      {"/nonexistent/program", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    long pid = ZOXA_StartDPprocess(c.line);
    if (!c.started) {
      EXPECT_EQ(-1, pid);
      continue;
    }
    ASSERT_GT(pid, 0);
    int wstatus = 0;
    ASSERT_EQ(pid, ::waitpid(static_cast<pid_t>(pid), &wstatus, 0));
    ASSERT_TRUE(WIFEXITED(wstatus));
    EXPECT_EQ(c.exitCode, WEXITSTATUS(wstatus));
  }
  EXPECT_EQ(-1, ZOXA_StartDPprocess(nullptr));
}

}  // namespace

// The UDP socket that takes the DCH's datagram answers is reachable from anywhere: a datagram
// that does not come from the DCH's address is neither an answer nor a reason to drop the
// connection.
TEST(DchClientAnswer, DatagramsFromAnotherAddressAreIgnored) {
  DchMessageBuilder garbage(64);
  garbage.addInt16(dch::DCH_controlField, 1);
  std::vector<uint8_t> badLength = {0, 0, 0, 2, 7};
  struct Case {
    const char* name;
    std::vector<uint8_t> datagram;
  } cases[] = {
      {"a forged status reply", statusReply(0, 77)},
      {"a datagram whose length word cannot be right", badLength},
      {"a message that is no status reply", garbage.bytes()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedDch dch;
    dchtest::ReadCountingClock clock;  // never moved: the call cannot time out
    DchClient client(dch.endpoint(), clock);
    int status = 99;
    uint32_t handle = 99;
    auto call = std::async(std::launch::async, [&] {
      return client.dp_online(&status, &handle, "ABC", "G1", "src1");
    });
    OnExit stop([&] { client.cancel(); });
    sockaddr_in peer{};
    int fd = dch.accept(&peer);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(dch::dp_online, requestTypeOf(ScriptedDch::readMessage(fd)));
    int stranger = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_addr.s_addr = inet_addr("127.0.0.2");
    ASSERT_EQ(0, ::bind(stranger, reinterpret_cast<sockaddr*>(&from), sizeof(from)));
    ASSERT_EQ(static_cast<ssize_t>(c.datagram.size()),
              ::sendto(stranger, c.datagram.data(), c.datagram.size(), 0,
                       reinterpret_cast<sockaddr*>(&peer), sizeof(peer)));
    ::close(stranger);
    // The datagram is queued at the client when sendto returns. Two more looks at the clock
    // mean the client took it and went on waiting for the DCH's own answer.
    ASSERT_TRUE(clock.waitForReads(2));
    EXPECT_EQ(std::future_status::timeout, call.wait_for(0s));
    ScriptedDch::send(fd, statusReply(4));
    ASSERT_EQ(std::future_status::ready, call.wait_for(10s));
    EXPECT_EQ(1, call.get());
    EXPECT_EQ(4, status);
    EXPECT_EQ(0u, handle);
  }
}

// Where the client looks for the DCH port: a port a server in this process published, then
// ZOXA_DCH_PORT, then item 21 (not set up in this test process), then 1919.
TEST(DchEndpointSettings, PublishedPortHoldsOverTheEnvironment) {
  struct Case {
    const char* name;
    uint16_t published;
    const char* environment;  // nullptr: unset
    uint16_t expected;
  };
  const Case cases[] = {
      {"published wins over the setting", 23456, "1888", 23456},
      {"published without a setting", 23457, nullptr, 23457},
      {"nothing published: the setting", 0, "1888", 1888},
      {"nothing published, a setting that is not a port", 0, "70000", 1919},
      {"nothing published, no setting", 0, nullptr, 1919},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnvironment environment("ZOXA_DCH_PORT", c.environment);
    ZOXA_SetPublishedDchPort(c.published);
    EXPECT_EQ(DchEndpoint::fromSettings().port, c.expected);
  }
  ZOXA_SetPublishedDchPort(0);
}
