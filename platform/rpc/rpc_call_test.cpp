// Calls between two processes (the toy server runs as a child) and against in-process servers
// and raw sockets for the failure paths.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/fileaccess/checked_open.h"
#include "platform/rpc/rpc_frame.h"
#include "platform/rpc/rpc_settings.h"
#include "platform/rpc/rpc_testing.h"
#include "platform/rpc/rpc_toy.h"
#include "platform/trace/trace_capture.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;

RpcSocketAddress addressOf(const std::string& printable) {
  RpcSocketAddress address{};
  uint32_t length = sizeof address, st = 1;
  socket__from_name(0, printable.c_str(), static_cast<uint32_t>(printable.size()), 0, &address,
                    &length, &st);
  EXPECT_EQ(st, 0u) << printable;
  return address;
}

rpc_handle_t bindTo(const RpcSocketAddress& address) {
  uint32_t st = 1;
  rpc_handle_t handle = rpc__bind(&uuid__nil, &address, kSocketAddressLength, &st);
  EXPECT_EQ(st, 0u);
  return handle;
}

void freeHandle(rpc_handle_t handle) {
  uint32_t st = 1;
  rpc__free_handle(handle, &st);
  EXPECT_EQ(st, 0u);
}

template <typename Predicate>
bool waitFor(Predicate done, std::chrono::milliseconds timeout = 10s) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// A plain listening socket on a free loopback port that never accepts: connections complete in
// its backlog and nobody ever answers.
struct SilentListener {
  int fd = -1;
  uint16_t port = 0;
  SilentListener() {
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&in), sizeof in);
    listen(fd, 16);
    socklen_t size = sizeof in;
    getsockname(fd, reinterpret_cast<sockaddr*>(&in), &size);
    port = ntohs(in.sin_port);
  }
  ~SilentListener() { close(fd); }
  RpcSocketAddress address() const { return addressOf("ip:#127.0.0.1[" + std::to_string(port) + "]"); }
};

int connectRaw(uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in in{};
  in.sin_family = AF_INET;
  in.sin_port = htons(port);
  in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&in), sizeof in), 0);
  timeval tv{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

// Reads until `size` bytes or the end of the stream; answers the bytes read.
std::vector<uint8_t> readUpTo(int fd, size_t size) {
  std::vector<uint8_t> bytes(size);
  size_t got = 0;
  while (got < size) {
    ssize_t n = recv(fd, bytes.data() + got, size - got, 0);
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  bytes.resize(got);
  return bytes;
}

std::vector<uint8_t> requestFrame(uint32_t operation, const std::vector<uint8_t>& body,
                                  uint32_t announced) {
  FrameHeader h;
  h.drep = ZOBR1_StaticData;
  h.interfaceId = toy::spec().id;
  h.interfaceVersion = toy::spec().version;
  h.operation = operation;
  h.callId = 77;
  h.bodyLength = announced;
  std::vector<uint8_t> frame(kFrameHeaderSize);
  encodeFrameHeader(h, frame.data());
  frame.insert(frame.end(), body.begin(), body.end());
  return frame;
}

// The toy server in a child process.
class ToyServerProcess {
 public:
  explicit ToyServerProcess(int threads) {
    int in[2], out[2];
    EXPECT_EQ(pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::string count = std::to_string(threads);
    char* argv[] = {const_cast<char*>(RPC_TOY_SERVER), count.data(), nullptr};
    EXPECT_EQ(posix_spawn(&pid_, RPC_TOY_SERVER, &actions, nullptr, argv, environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    close(out[1]);
    stdin_ = in[1];
    std::string line;
    pollfd p{out[0], POLLIN, 0};
    char c;
    while (poll(&p, 1, 20000) > 0 && read(out[0], &c, 1) == 1 && c != '\n') line += c;
    close(out[0]);
    size_t blank = line.find(' ');
    EXPECT_NE(blank, std::string::npos) << "toy server said: " << line;
    ip = line.substr(0, blank);
    ipPipe = blank == std::string::npos ? "" : line.substr(blank + 1);
  }
  // Closing its standard input asks the server to shut down; it must exit 0.
  int stop() {
    if (pid_ <= 0) return -1;
    close(stdin_);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = 0;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  ~ToyServerProcess() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      stop();
    }
  }
  std::string ip, ipPipe;

 private:
  pid_t pid_ = 0;
  int stdin_ = -1;
};

class RpcTwoProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = std::make_unique<ToyServerProcess>(5);
    ASSERT_FALSE(server_->ip.empty());
    ip_ = bindTo(addressOf(server_->ip));
    ipPipe_ = bindTo(addressOf(server_->ipPipe));
  }
  void TearDown() override {
    freeHandle(ip_);
    freeHandle(ipPipe_);
    EXPECT_EQ(server_->stop(), 0);
    EXPECT_EQ(rpc__packets_in_use(), 0);
  }
  uint16_t serverPort() { return addressOf(server_->ip).port; }

  std::unique_ptr<ToyServerProcess> server_;
  rpc_handle_t ip_ = 0, ipPipe_ = 0;
};

TEST_F(RpcTwoProcessTest, EchoAroundTheReplyBufferAndBeyond) {
  const uint32_t room = 1024 - rpc__data_offset();
  const size_t sizes[] = {0, 1, room - 1, room, room + 1, 1024, 70000, 30u << 20};
  for (rpc_handle_t handle : {ip_, ipPipe_}) {
    for (size_t size : sizes) {
      std::vector<uint8_t> body(size);
      for (size_t i = 0; i < size; ++i) body[i] = static_cast<uint8_t>(i * 7 + size);
      toy::Result r = toy::call(handle, toy::kEcho, body);
      ASSERT_EQ(r.status, 0u) << size;
      EXPECT_TRUE(r.reply == body) << size;
      EXPECT_EQ(r.replyAllocated, size > room) << size;
      EXPECT_EQ(r.drep, ZOBR1_StaticData);
      EXPECT_EQ(rpc__packets_in_use(), 0) << size;
    }
  }
  // In the server only the packets request of its own is in use.
  toy::Result r = toy::call(ip_, toy::kPackets, {});
  ASSERT_EQ(r.status, 0u);
  EXPECT_EQ(toy::u32At(r.reply, 0), 1u);
}

TEST_F(RpcTwoProcessTest, FaultArrivesAsTheRaisedStatus) {
  toy::Result r = toy::call(ip_, toy::kFault, toy::u32Body({0x21020001}));
  EXPECT_EQ(r.status, 0x21020001u);
  // The same body written big-endian and declared so.
  rpcDeclareRepresentationForTest(drep::make(drep::kIntBigEndian, drep::kCharAscii));
  r = toy::call(ip_, toy::kFault, {0x21, 0x01, 0x00, 0xDB});
  rpcDeclareRepresentationForTest(0xFFFFFFFF);
  EXPECT_EQ(r.status, 0x210100DBu);
  // The connection that carried the faults serves the next call.
  EXPECT_EQ(toy::call(ip_, toy::kEcho, {1, 2, 3}).reply, (std::vector<uint8_t>{1, 2, 3}));
}

TEST_F(RpcTwoProcessTest, BigEndianEbcdicBodyIsConvertedByTheServer) {
  std::vector<uint8_t> body = {0x01, 0x02, 0x03, 0x04, 0xC8, 0xC5, 0xD3, 0xD3, 0xD6, 0x00};  // "HELLO"
  const uint32_t declared = drep::make(drep::kIntBigEndian, drep::kCharEbcdic);
  rpcDeclareRepresentationForTest(declared);
  toy::Result r = toy::call(ipPipe_, toy::kDescribe, body);
  rpcDeclareRepresentationForTest(0xFFFFFFFF);
  ASSERT_EQ(r.status, 0u);
  ASSERT_EQ(r.reply.size(), 14u);
  EXPECT_EQ(toy::u32At(r.reply, 0), declared);
  EXPECT_EQ(toy::u32At(r.reply, 4), 0x01020304u);
  EXPECT_STREQ(reinterpret_cast<const char*>(r.reply.data() + 8), "HELLO");
}

TEST_F(RpcTwoProcessTest, RejectsForUnknownInterfaceVersionAndOperation) {
  RpcInterfaceSpec otherInterface = toy::spec();
  otherInterface.id.timeHigh ^= 1;
  RpcInterfaceSpec otherVersion = toy::spec();
  otherVersion.version += 1;
  struct Case {
    const char* name;
    const RpcInterfaceSpec* spec;
    uint32_t operation;
    uint32_t status;
  };
  const Case cases[] = {
      {"unknown interface", &otherInterface, toy::kEcho, rpc_status::kUnknownInterface},
      {"other version", &otherVersion, toy::kEcho, rpc_status::kWrongVersion},
      {"operation out of range", &toy::spec(), toy::kCount, rpc_status::kOperationOutOfRange},
      {"operation far out of range", &toy::spec(), 0xFFFFFFFF, rpc_status::kOperationOutOfRange},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(toy::call(ip_, c.operation, {9}, c.spec).status, c.status) << c.name;
    EXPECT_EQ(toy::call(ip_, toy::kEcho, {9}).status, 0u) << "after " << c.name;
  }
}

TEST_F(RpcTwoProcessTest, InqBindingGivesTheCallersAddress) {
  toy::Result ip = toy::call(ip_, toy::kWhoami, {});
  toy::Result pipe = toy::call(ipPipe_, toy::kWhoami, {});
  ASSERT_EQ(ip.status, 0u);
  ASSERT_EQ(pipe.status, 0u);
  std::string ipText(ip.reply.begin(), ip.reply.end());
  std::string pipeText(pipe.reply.begin(), pipe.reply.end());
  EXPECT_EQ(ipText.rfind("ip:#127.0.0.1[", 0), 0u) << ipText;
  EXPECT_EQ(pipeText.rfind("ip.pipe:#127.0.0.1[", 0), 0u) << pipeText;
  RpcSocketAddress caller = addressOf(ipText);
  EXPECT_NE(caller.port, 0);
  EXPECT_NE(caller.port, serverPort());
  // The kept connection carries the next call: the same caller port.
  toy::Result again = toy::call(ip_, toy::kWhoami, {});
  EXPECT_EQ(std::string(again.reply.begin(), again.reply.end()), ipText);
}

TEST_F(RpcTwoProcessTest, ThirtyTwoConcurrentCallsOnFiveListenThreads) {
  constexpr uint32_t kCalls = 32, kThreads = 5;
  std::vector<std::thread> callers;
  std::vector<toy::Result> results(kCalls);
  for (uint32_t i = 0; i < kCalls; ++i) {
    callers.emplace_back([&, i] { results[i] = toy::call(i % 2 ? ip_ : ipPipe_, toy::kGather, toy::u32Body({kThreads, kCalls})); });
  }
  for (auto& t : callers) t.join();
  uint32_t highest = 0;
  for (const auto& r : results) {
    ASSERT_EQ(r.status, 0u);
    uint32_t peak = toy::u32At(r.reply, 0);
    EXPECT_LE(peak, kThreads);
    highest = std::max(highest, peak);
  }
  EXPECT_EQ(highest, kThreads);
}

TEST_F(RpcTwoProcessTest, BadFramesGetAProtocolStatusAndTheListenerGoesOn) {
  std::vector<uint8_t> garbage(kFrameHeaderSize, 0x5A);
  std::vector<uint8_t> replyKind = requestFrame(toy::kEcho, {}, 0);
  replyKind[5] = static_cast<uint8_t>(FrameKind::kReply);
  std::vector<uint8_t> badVersion = requestFrame(toy::kEcho, {}, 0);
  badVersion[4] = 9;
  std::vector<uint8_t> truncatedHeader = requestFrame(toy::kEcho, {}, 0);
  truncatedHeader.resize(30);
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    uint32_t status;
  };
  const Case cases[] = {
      {"garbage", garbage, rpc_status::kProtocolError},
      {"reply sent as request", replyKind, rpc_status::kProtocolError},
      {"unknown frame version", badVersion, rpc_status::kProtocolError},
      {"body over the cap", requestFrame(toy::kEcho, {}, kRpcMaxBody + 1), rpc_status::kTooBig},
      {"truncated body", requestFrame(toy::kEcho, std::vector<uint8_t>(50, 1), 100), rpc_status::kProtocolError},
      {"truncated header", truncatedHeader, rpc_status::kProtocolError},
  };
  for (const auto& c : cases) {
    int fd = connectRaw(serverPort());
    ASSERT_EQ(send(fd, c.bytes.data(), c.bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(c.bytes.size()));
    shutdown(fd, SHUT_WR);
    std::vector<uint8_t> answer = readUpTo(fd, kFrameHeaderSize + 1);
    close(fd);
    FrameHeader h;
    ASSERT_EQ(answer.size(), kFrameHeaderSize) << c.name;
    ASSERT_EQ(decodeFrameHeader(answer.data(), answer.size(), FrameSide::kClient, &h), 0u) << c.name;
    EXPECT_EQ(h.kind, FrameKind::kReject) << c.name;
    EXPECT_EQ(h.status, c.status) << c.name;
    EXPECT_EQ(toy::call(ip_, toy::kEcho, {4, 5}).status, 0u) << "after " << c.name;
  }
}

TEST_F(RpcTwoProcessTest, SetBindingWhileCallsAreInFlight) {
  rpc_handle_t shared = bindTo(addressOf(server_->ip));
  std::atomic<bool> done{false};
  std::atomic<int> failures{0};
  std::vector<std::thread> callers;
  for (int t = 0; t < 4; ++t) {
    callers.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        if (toy::call(shared, toy::kEcho, {static_cast<uint8_t>(i)}).status != 0) ++failures;
      }
    });
  }
  std::thread aimer([&] {
    RpcSocketAddress a = addressOf(server_->ip), b = addressOf(server_->ipPipe);
    for (int i = 0; !done; ++i) {
      uint32_t st = 0;
      rpc__set_binding(shared, i % 2 ? &a : &b, kSocketAddressLength, &st);
      EXPECT_EQ(st, 0u);
      std::this_thread::yield();
    }
  });
  for (auto& t : callers) t.join();
  done = true;
  aimer.join();
  EXPECT_EQ(failures.load(), 0);
  freeHandle(shared);
}

// ---- failures without a toy server

TEST(RpcCallTest, ClosedPortFailsAsRefused) {
  uint16_t port;
  {
    SilentListener closedSoon;
    port = closedSoon.port;
  }
  rpc_handle_t handle = bindTo(addressOf("ip:#127.0.0.1[" + std::to_string(port) + "]"));
  EXPECT_EQ(toy::call(handle, toy::kEcho, {1}).status, rpc_status::kConnectionRefused);
  freeHandle(handle);
}

class RpcSettingsTest : public ::testing::Test {
 protected:
  void SetUp() override { saved_ = rpcSettings(); }
  void TearDown() override { rpcSetSettings(saved_); }
  RpcSettings saved_;
};

TEST_F(RpcSettingsTest, ServerThatNeverAnswersTimesOut) {
  RpcSettings quick = saved_;
  quick.callTimeout = 300ms;
  rpcSetSettings(quick);
  SilentListener silent;
  rpc_handle_t handle = bindTo(silent.address());
  EXPECT_EQ(toy::call(handle, toy::kEcho, {1}).status, rpc_status::kCallTimeout);
  freeHandle(handle);
}

// A raw server on a thread that answers one request with the bytes `answer` makes of it.
class RawAnswerer {
 public:
  explicit RawAnswerer(std::function<std::vector<uint8_t>(const FrameHeader&)> answer)
      : answer_(std::move(answer)) {
    thread_ = std::thread([this] {
      int fd = accept(listener_.fd, nullptr, nullptr);
      if (fd < 0) return;
      std::vector<uint8_t> header = readUpTo(fd, kFrameHeaderSize);
      FrameHeader h;
      if (header.size() == kFrameHeaderSize &&
          decodeFrameHeader(header.data(), header.size(), FrameSide::kServer, &h) == 0) {
        readUpTo(fd, h.bodyLength);
        std::vector<uint8_t> bytes = answer_(h);
        send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      }
      close(fd);
    });
  }
  ~RawAnswerer() { thread_.join(); }
  RpcSocketAddress address() const { return listener_.address(); }

 private:
  SilentListener listener_;
  std::function<std::vector<uint8_t>(const FrameHeader&)> answer_;
  std::thread thread_;
};

std::vector<uint8_t> answerFrame(FrameHeader h, FrameKind kind, uint32_t bodyLength, size_t sent,
                                 uint32_t status = 0) {
  h.kind = kind;
  h.bodyLength = bodyLength;
  h.status = status;
  std::vector<uint8_t> bytes(kFrameHeaderSize);
  encodeFrameHeader(h, bytes.data());
  bytes.resize(kFrameHeaderSize + sent, 0x11);
  return bytes;
}

TEST(RpcCallTest, MalformedRepliesGiveAProtocolStatus) {
  struct Case {
    const char* name;
    std::function<std::vector<uint8_t>(const FrameHeader&)> answer;
    uint32_t status;
  };
  const Case cases[] = {
      {"garbage", [](const FrameHeader&) { return std::vector<uint8_t>(kFrameHeaderSize, 0xEE); },
       rpc_status::kProtocolError},
      {"other call id",
       [](const FrameHeader& h) {
         FrameHeader other = h;
         other.callId += 1;
         return answerFrame(other, FrameKind::kReply, 0, 0);
       },
       rpc_status::kProtocolError},
      {"truncated body", [](const FrameHeader& h) { return answerFrame(h, FrameKind::kReply, 100, 10); },
       rpc_status::kProtocolError},
      {"truncated header",
       [](const FrameHeader& h) {
         auto bytes = answerFrame(h, FrameKind::kReply, 0, 0);
         bytes.resize(20);
         return bytes;
       },
       rpc_status::kProtocolError},
      {"request kind", [](const FrameHeader& h) { return answerFrame(h, FrameKind::kRequest, 0, 0); },
       rpc_status::kProtocolError},
      {"fault without status", [](const FrameHeader& h) { return answerFrame(h, FrameKind::kFault, 0, 0); },
       rpc_status::kProtocolError},
      {"closed without answer", [](const FrameHeader&) { return std::vector<uint8_t>{}; },
       rpc_status::kConnectionReset},
      {"busy", [](const FrameHeader&) {
         FrameHeader none;
         return answerFrame(none, FrameKind::kReject, 0, 0, rpc_status::kServerBusy);
       },
       rpc_status::kServerBusy},
      {"fault", [](const FrameHeader& h) { return answerFrame(h, FrameKind::kFault, 0, 0, 0x21020002); },
       0x21020002u},
  };
  for (const auto& c : cases) {
    RawAnswerer server(c.answer);
    rpc_handle_t handle = bindTo(server.address());
    EXPECT_EQ(toy::call(handle, toy::kEcho, {1, 2}).status, c.status) << c.name;
    freeHandle(handle);
  }
  EXPECT_EQ(rpc__packets_in_use(), 0);
}

// An in-process server on a thread.
class InProcessServer {
 public:
  explicit InProcessServer(uint32_t threads) {
    uint32_t length = sizeof address_, st = 1;
    rpc__use_family(kFamilyIp, &address_, &length, &st);
    EXPECT_EQ(st, 0u);
    EXPECT_EQ(toy::registerInterface(), 0u);
    thread_ = std::thread([this, threads] { rpc__listen(threads, &listenStatus_); });
    EXPECT_TRUE(waitFor([] { return rpcListening(); }));
  }
  ~InProcessServer() {
    uint32_t st;
    rpc__shutdown(&st);
    thread_.join();
    EXPECT_EQ(listenStatus_, 0u);
    rpc__unregister(&toy::spec(), &st);
  }
  const RpcSocketAddress& address() const { return address_; }

 private:
  RpcSocketAddress address_{};
  uint32_t listenStatus_ = 1;
  std::thread thread_;
};

TEST_F(RpcSettingsTest, SurplusConnectionIsToldBusy) {
  RpcSettings one = saved_;
  one.maxConnections = 1;
  rpcSetSettings(one);
  InProcessServer server(2);
  int holder = connectRaw(server.address().port);
  // The held connection counts once the server has accepted it; a frame sent on it proves that.
  std::vector<uint8_t> frame = requestFrame(toy::kSmall, {}, 0);
  send(holder, frame.data(), frame.size(), MSG_NOSIGNAL);
  ASSERT_EQ(readUpTo(holder, kFrameHeaderSize + 12).size(), kFrameHeaderSize + 12);
  rpc_handle_t handle = bindTo(server.address());
  EXPECT_EQ(toy::call(handle, toy::kEcho, {1}).status, rpc_status::kServerBusy);
  close(holder);
  EXPECT_TRUE(waitFor([&] { return toy::call(handle, toy::kEcho, {1}).status == 0; }));
  freeHandle(handle);
}

TEST_F(RpcSettingsTest, SilentCallerIsDroppedAndOthersAreServed) {
  RpcSettings quick = saved_;
  quick.readTimeout = 200ms;
  rpcSetSettings(quick);
  InProcessServer server(1);
  int silent = connectRaw(server.address().port);
  std::vector<uint8_t> frame = requestFrame(toy::kEcho, std::vector<uint8_t>(10, 1), 1000);
  send(silent, frame.data(), frame.size(), MSG_NOSIGNAL);
  rpc_handle_t handle = bindTo(server.address());
  EXPECT_EQ(toy::call(handle, toy::kEcho, {7}).status, 0u);
  // The server closes the silent connection: its end of stream arrives without any answer.
  EXPECT_TRUE(readUpTo(silent, 1).empty());
  close(silent);
  freeHandle(handle);
}

TEST_F(RpcSettingsTest, BodiesBeyondTheBufferBudgetWaitTheirTurn) {
  RpcSettings tight = saved_;
  tight.maxBufferedBytes = 100 * 1024;  // room for one of the bodies below at a time
  rpcSetSettings(tight);
  InProcessServer server(4);
  std::vector<std::thread> callers;
  std::atomic<int> good{0};
  for (int t = 0; t < 4; ++t) {
    callers.emplace_back([&, t] {
      rpc_handle_t handle = bindTo(server.address());
      for (int i = 0; i < 5; ++i) {
        std::vector<uint8_t> body(80 * 1024, static_cast<uint8_t>(t * 16 + i));
        toy::Result r = toy::call(handle, toy::kEcho, body);
        if (r.status == 0 && r.reply == body) ++good;
      }
      freeHandle(handle);
    });
  }
  for (auto& t : callers) t.join();
  EXPECT_EQ(good.load(), 20);
}

// Sends every byte on a blocking socket; false when the connection failed.
bool sendAll(int fd, const std::vector<uint8_t>& bytes) {
  size_t sent = 0;
  while (sent < bytes.size()) {
    ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

// Closes with a reset instead of an orderly end of stream.
void resetConnection(int fd) {
  linger hard{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
  close(fd);
}

// The connections of hostile peers, closed when the case ends.
struct Hostile {
  std::vector<int> fds;
  ~Hostile() {
    for (int fd : fds) close(fd);
  }
};

// Room for one of the 900 KiB bodies below, and connections for the holder and three waiting.
void budgetForOneHolder(RpcSettings& s) {
  s.maxBufferedBytes = 1u << 20;
  s.maxConnections = 4;
}

// Four callers send headers that announce bodies that never come: the first one holds the budget,
// the other three wait for room and then leave, with a reset or with a plain close.
std::function<void(uint16_t, Hostile&)> waitForRoomThenLeave(bool reset) {
  return [reset](uint16_t port, Hostile& hostile) {
    std::vector<int> waiting;
    {
      TraceCapture trace("flow");
      // The holder's body packet shows that the server has given it the room.
      long packets = rpc__packets_in_use();
      hostile.fds.push_back(connectRaw(port));
      EXPECT_TRUE(sendAll(hostile.fds[0], requestFrame(toy::kEcho, {}, 900 * 1024)));
      EXPECT_TRUE(waitFor([&] { return rpc__packets_in_use() > packets; }));
      for (int i = 0; i < 3; ++i) {
        waiting.push_back(connectRaw(port));
        EXPECT_TRUE(sendAll(waiting.back(), requestFrame(toy::kEcho, {}, 900 * 1024)));
      }
      EXPECT_TRUE(waitFor([&] { return trace.count("waits for buffer room") >= 3; }));
    }
    for (int fd : waiting) reset ? resetConnection(fd) : void(close(fd));
  };
}

// Peers that try to hold a server's listen threads or its request-body budget. Whatever they do,
// the server goes on answering other callers promptly, and the connections it gives up stop
// counting against its limits.
TEST_F(RpcSettingsTest, HostilePeersLeaveTheServerAnswering) {
  constexpr uint32_t kBig = 16u << 20;
  struct Case {
    const char* name;
    uint32_t threads;
    std::function<void(RpcSettings&)> adjust;
    // Opens the hostile connections against the server's port; they stay open until the end.
    std::function<void(uint16_t port, Hostile&)> attack;
    uint32_t checkBodySize;  // the legitimate call made afterwards
  };
  const Case cases[] = {
      {"callers waiting for budget room reset their connections", 2, budgetForOneHolder,
       waitForRoomThenLeave(true), 5},
      {"callers waiting for budget room close their connections", 2, budgetForOneHolder,
       waitForRoomThenLeave(false), 5},
      {"callers that never read their answers", 3, [](RpcSettings&) {},
       [](uint16_t port, Hostile& hostile) {
         std::vector<uint8_t> frame = requestFrame(toy::kEcho, std::vector<uint8_t>(kBig, 0x33), kBig);
         for (int i = 0; i < 3; ++i) {
           hostile.fds.push_back(connectRaw(port));
           EXPECT_TRUE(sendAll(hostile.fds.back(), frame));
         }
       },
       5},
      {"a caller that sends call after call and never reads", 1, [](RpcSettings&) {},
       [](uint16_t port, Hostile& hostile) {
         int fd = connectRaw(port);
         hostile.fds.push_back(fd);
         std::vector<uint8_t> frame = requestFrame(toy::kEcho, std::vector<uint8_t>(60 * 1024, 0x44), 60 * 1024);
         // Until the connection takes no more (or 64 MiB went, which a server that stops
         // reading never lets happen).
         for (int i = 0; i < 1024; ++i) {
           pollfd p{fd, POLLOUT, 0};
           if (poll(&p, 1, 500) <= 0) break;
           if (!sendAll(fd, frame)) break;
         }
       },
       5},
      {"a caller that takes nothing of its answer for the read time-out", 1,
       [](RpcSettings& s) {
         s.readTimeout = 300ms;
         s.maxBufferedBytes = kBig + kBig / 2;  // the check's body fits only once the answer is gone
       },
       [](uint16_t port, Hostile& hostile) {
         hostile.fds.push_back(connectRaw(port));
         EXPECT_TRUE(sendAll(hostile.fds.back(), requestFrame(toy::kEcho, std::vector<uint8_t>(kBig, 0x55), kBig)));
       },
       kBig},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RpcSettings settings = saved_;
    settings.callTimeout = 5s;
    c.adjust(settings);
    rpcSetSettings(settings);
    {
      InProcessServer server(c.threads);
      Hostile hostile;
      c.attack(server.address().port, hostile);
      rpc_handle_t handle = bindTo(server.address());
      std::vector<uint8_t> body(c.checkBodySize, 0x66);
      // Generous: a server that is not held answers in milliseconds. A busy answer costs a
      // connection, so the attempts are spaced out.
      auto deadline = std::chrono::steady_clock::now() + 10s;
      toy::Result r;
      for (;;) {
        r = toy::call(handle, toy::kEcho, body);
        if (r.status == 0 || std::chrono::steady_clock::now() >= deadline) break;
        std::this_thread::sleep_for(20ms);
      }
      EXPECT_EQ(r.status, 0u);
      EXPECT_TRUE(r.reply == body);
      freeHandle(handle);
    }
    EXPECT_EQ(rpc__packets_in_use(), 0);
  }
}

TEST_F(RpcSettingsTest, ARequestWaitingForRoomLongerThanAFrameMayTakeIsToldBusy) {
  constexpr uint32_t kBig = 16u << 20;
  RpcSettings tight = saved_;
  tight.maxBufferedBytes = kBig + (1u << 20);
  tight.frameTimeout = 1s;
  rpcSetSettings(tight);
  InProcessServer server(2);  // the waiting caller has a listen thread of its own
  // The room goes to an answer too big for the socket buffers, which its caller never reads (it
  // is held until the read time-out, 30 s).
  Hostile hostile;
  hostile.fds.push_back(connectRaw(server.address().port));
  ASSERT_TRUE(sendAll(hostile.fds[0], requestFrame(toy::kEcho, std::vector<uint8_t>(kBig, 1), kBig)));
  int waiting = connectRaw(server.address().port);
  hostile.fds.push_back(waiting);
  ASSERT_TRUE(sendAll(waiting, requestFrame(toy::kEcho, {}, kBig)));
  std::vector<uint8_t> answer = readUpTo(waiting, kFrameHeaderSize);
  ASSERT_EQ(answer.size(), kFrameHeaderSize);
  FrameHeader h;
  ASSERT_EQ(decodeFrameHeader(answer.data(), answer.size(), FrameSide::kClient, &h), 0u);
  EXPECT_EQ(h.kind, FrameKind::kReject);
  EXPECT_EQ(h.status, rpc_status::kServerBusy);
  EXPECT_EQ(h.callId, 77u);
}

// The room is made half a frame time after the waiting request's header, and its body is whole
// two thirds of a frame time after the room: past the frame time counted from the header, within
// it counted from the room. Each pause runs from the moment the test saw the step before it, so
// a slow step never shortens what follows. A server that keeps the header's time rejects at every
// scale; on a machine too loaded to keep to the plan, the run is repeated with twice the time.
TEST_F(RpcSettingsTest, ARequestThatWaitedForRoomHasTheWholeFrameTimeAfterwards) {
  constexpr uint32_t kBig = 16u << 20;
  using Clock = std::chrono::steady_clock;
  for (std::chrono::milliseconds frame = 4s;; frame *= 2) {
    SCOPED_TRACE("frame time " + std::to_string(frame.count()) + " ms");
    const bool lastTry = frame >= 16s;
    RpcSettings tight = saved_;
    tight.maxBufferedBytes = kBig + (1u << 20);
    tight.frameTimeout = frame;
    tight.readTimeout = 2 * frame;
    rpcSetSettings(tight);
    InProcessServer server(2);
    // The room is held by an answer the test takes only later.
    Hostile hostile;
    int holder = connectRaw(server.address().port);
    hostile.fds.push_back(holder);
    ASSERT_TRUE(sendAll(holder, requestFrame(toy::kEcho, std::vector<uint8_t>(kBig, 1), kBig)));
    int waiting = connectRaw(server.address().port);
    hostile.fds.push_back(waiting);
    ASSERT_TRUE(sendAll(waiting, requestFrame(toy::kEcho, {}, kBig)));
    std::this_thread::sleep_until(Clock::now() + frame / 2);
    ASSERT_EQ(readUpTo(holder, kFrameHeaderSize + kBig).size(), kFrameHeaderSize + kBig);
    const auto roomMade = Clock::now();
    std::vector<uint8_t> half(kBig / 2, 2);
    bool sent = sendAll(waiting, half);
    std::this_thread::sleep_until(roomMade + frame * 2 / 3);
    // A server that dropped the request closes the connection: the rest does not go.
    sent = sent && sendAll(waiting, half);
    std::vector<uint8_t> answer;
    if (sent) answer = readUpTo(waiting, kFrameHeaderSize);
    FrameHeader h;
    bool replied = answer.size() == kFrameHeaderSize &&
                   decodeFrameHeader(answer.data(), answer.size(), FrameSide::kClient, &h) == 0 &&
                   h.kind == FrameKind::kReply;
    if (!replied && !lastTry) continue;
    ASSERT_TRUE(sent) << "the request was dropped before its body was whole";
    ASSERT_EQ(answer.size(), kFrameHeaderSize);
    ASSERT_EQ(decodeFrameHeader(answer.data(), answer.size(), FrameSide::kClient, &h), 0u);
    EXPECT_EQ(h.kind, FrameKind::kReply);
    EXPECT_EQ(h.bodyLength, kBig);
    return;
  }
}

// The time the other threads of this process have been running or ready to run (waiting only for
// a CPU). A thread that never blocks is ready the whole time however loaded the machine is; one
// that sleeps is ready only for its short wake-ups. The threads' counters are opened at
// construction, so they can be read while the process has no descriptor left.
class RunnableTimeOfOtherThreads {
 public:
  RunnableTimeOfOtherThreads() {
    const std::string self = std::to_string(gettid());
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
      if (task.path().filename() == self) continue;
      fileaccess::FileDescriptor counter(
          open((task.path() / "schedstat").c_str(), O_RDONLY | O_CLOEXEC));
      if (counter.valid()) counters_.push_back(std::move(counter));
    }
  }

  size_t threads() const { return counters_.size(); }
  std::chrono::nanoseconds total() const {
    std::chrono::nanoseconds sum{0};
    for (const fileaccess::FileDescriptor& counter : counters_) {
      char text[128] = {};
      long long running = 0, waiting = 0;
      if (pread(counter.get(), text, sizeof text - 1, 0) > 0 &&
          std::sscanf(text, "%lld %lld", &running, &waiting) == 2) {
        sum += std::chrono::nanoseconds(running + waiting);
      }
    }
    return sum;
  }

 private:
  std::vector<fileaccess::FileDescriptor> counters_;
};

size_t openDescriptors() {
  size_t count = 0;
  for (int fd = 0; fd < 65536; ++fd) count += fcntl(fd, F_GETFD) != -1;
  return count;
}

// Caller threads that live on while the servers they called come and go keep no connection to a
// server that went away.
TEST_F(RpcSettingsTest, KeptConnectionsToServersThatWentAreClosed) {
  constexpr int kCallers = 8, kServers = 12;
  const size_t before = openDescriptors();
  std::mutex mutex;
  std::condition_variable changed;
  RpcSocketAddress target{};
  int round = 0, answered = 0, failures = 0;
  bool end = false;
  std::vector<std::thread> callers;
  for (int t = 0; t < kCallers; ++t) {
    callers.emplace_back([&] {
      int seen = 0;
      std::unique_lock<std::mutex> lock(mutex);
      while (true) {
        changed.wait(lock, [&] { return end || round != seen; });
        if (end) return;
        seen = round;
        RpcSocketAddress address = target;
        lock.unlock();
        rpc_handle_t handle = bindTo(address);
        const bool good = toy::call(handle, toy::kEcho, {1}).status == 0;
        freeHandle(handle);
        lock.lock();
        failures += good ? 0 : 1;
        ++answered;
        changed.notify_all();
      }
    });
  }
  // Every caller calls the server once.
  auto callRound = [&](const RpcSocketAddress& address) {
    std::unique_lock<std::mutex> lock(mutex);
    target = address;
    answered = 0;
    ++round;
    changed.notify_all();
    return changed.wait_for(lock, 30s, [&] { return answered == kCallers; });
  };
  for (int s = 0; s < kServers; ++s) {
    InProcessServer server(2);
    ASSERT_TRUE(callRound(server.address()));
  }
  {
    // The callers go on calling a server that stays: what they kept of the others goes.
    InProcessServer last(2);
    const size_t allowed = before + 2 * kCallers + 16;  // this server's listeners and connections
    EXPECT_TRUE(waitFor([&] { return callRound(last.address()) && openDescriptors() <= allowed; }))
        << openDescriptors() << " descriptors open, " << before << " before";
  }
  {
    std::lock_guard<std::mutex> lock(mutex);
    end = true;
  }
  changed.notify_all();
  for (std::thread& t : callers) t.join();
  EXPECT_EQ(failures, 0);
}

// A caller that takes its answer a little at a time is never silent, but its answer has the call
// time-out as a whole: then the server drops it (and the buffer room its answer held).
TEST_F(RpcSettingsTest, AnAnswerTakenTooSlowlyIsDroppedAsAWhole) {
  RpcSettings quick = saved_;
  quick.callTimeout = 1s;
  rpcSetSettings(quick);
  InProcessServer server(1);
  int fd = connectRaw(server.address().port);
  // More than the sockets' buffers hold, so that most of it waits at the server.
  const std::vector<uint8_t> body(24u << 20, 5);
  ASSERT_TRUE(sendAll(fd, requestFrame(toy::kEcho, body, static_cast<uint32_t>(body.size()))));
  const size_t whole = kFrameHeaderSize + body.size();
  size_t taken = 0;
  std::vector<uint8_t> chunk(64 * 1024);
  auto take = [&](int waitMs) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, waitMs) != 1) return true;
    ssize_t n = recv(fd, chunk.data(), chunk.size(), MSG_DONTWAIT);
    if (n > 0) taken += static_cast<size_t>(n);
    return n > 0 || (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR));
  };
  // For three call time-outs, 64 KiB every 100 ms (the whole answer would take 40 s); then the
  // rest as fast as it comes: only what the server had handed to the sockets before it dropped the
  // caller arrives.
  const auto slowUntil = std::chrono::steady_clock::now() + 3s;
  while (std::chrono::steady_clock::now() < slowUntil && take(0)) std::this_thread::sleep_for(100ms);
  const auto drainUntil = std::chrono::steady_clock::now() + 30s;
  while (taken < whole && std::chrono::steady_clock::now() < drainUntil && take(1000)) {
  }
  close(fd);
  EXPECT_GT(taken, 0u) << "an answer began";
  EXPECT_LT(taken, whole) << "the whole answer was sent to the slow reader";
}

TEST(RpcServerTest, OutOfDescriptorsTheListenThreadsWaitInsteadOfSpinning) {
  InProcessServer server(2);
  rpc_handle_t handle = bindTo(server.address());
  ASSERT_EQ(toy::call(handle, toy::kSmall, {}).status, 0u);  // its connection is made before the limit
  RunnableTimeOfOtherThreads runnableTime;
  ASSERT_GE(runnableTime.threads(), 2u) << "the listen threads' scheduling times cannot be read";
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit tight = saved;
  tight.rlim_cur = openDescriptors() + 8;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
  // Callers connect until this process has no descriptor left: the server cannot accept the last
  // ones, which stay ready in the listen queue.
  std::vector<int> callers;
  for (;;) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) break;
    callers.push_back(fd);
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_port = htons(server.address().port);
    in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&in), sizeof in), 0);
  }
  // A listen thread spinning on the ready listener is runnable the whole second, whether or not
  // a loaded machine gives it a CPU; one that waits is runnable for its wake-ups only.
  auto before = runnableTime.total();
  auto wallBefore = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(1s);
  auto runnable = runnableTime.total() - before;
  auto wall = std::chrono::steady_clock::now() - wallBefore;
  for (int fd : callers) close(fd);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
  EXPECT_LT(runnable, wall / 2);
  // Once descriptors are free again, connections are accepted again.
  EXPECT_TRUE(waitFor([&] {
    rpc_handle_t fresh = bindTo(server.address());
    uint32_t st = toy::call(fresh, toy::kSmall, {}).status;
    freeHandle(fresh);
    return st == 0;
  }));
  freeHandle(handle);
}

TEST(RpcServerTest, ListenerSetUpAndListenStates) {
  uint32_t st = 1;
  rpc__listen(1, &st);
  EXPECT_EQ(st, rpc_status::kNoListener);

  SilentListener taken;
  RpcInterfaceSpec spec = toy::spec();
  spec.ports[rpcWellKnownPortSlot(kFamilyIp)] = taken.port;
  RpcSocketAddress address{};
  uint32_t length = sizeof address;
  rpc__use_family_wk(kFamilyIp, &spec, &address, &length, &st);
  EXPECT_EQ(st, rpc_status::kAddressInUse);
  spec.ports[rpcWellKnownPortSlot(kFamilyIp)] = 0;
  rpc__use_family_wk(kFamilyIp, &spec, &address, &length, &st);
  EXPECT_EQ(st, rpc_status::kInvalidArgument);
  rpc__use_family(7, &address, &length, &st);
  EXPECT_EQ(st, rpc_status::kFamilyNotUsable);

  for (int round = 0; round < 2; ++round) {
    InProcessServer server(2);
    rpc__listen(1, &st);
    EXPECT_EQ(st, rpc_status::kAlreadyListening);
    rpc_handle_t handle = bindTo(server.address());
    toy::Result r = toy::call(handle, toy::kSmall, {});
    EXPECT_EQ(r.status, 0u);
    EXPECT_EQ(r.reply.size(), 12u);
    // The handle a stub was given is gone once it has returned, and was never the caller's to free.
    toy::Result own = toy::call(handle, toy::kHandle, {});
    ASSERT_EQ(own.status, 0u);
    rpc_handle_t callHandle = toy::u32At(own.reply, 0);
    EXPECT_NE(callHandle, handle);
    RpcSocketAddress caller{};
    uint32_t callerLength = sizeof caller;
    rpc__inq_binding(callHandle, &caller, &callerLength, &st);
    EXPECT_EQ(st, rpc_status::kInvalidHandle);
    rpc__free_handle(callHandle, &st);
    EXPECT_EQ(st, rpc_status::kInvalidHandle);
    rpc__free_handle(handle, &st);
  }
  // After the shutdown nothing listens on the old address.
  uint32_t unregistered = 0;
  rpc__unregister(&toy::spec(), &unregistered);
  EXPECT_EQ(unregistered, rpc_status::kNotRegistered);
}

TEST(RpcServerTest, HandlesAreCheckedAndCallHandlesBelongToTheRuntime) {
  uint32_t st = 0;
  toy::Result r = toy::call(0x7FFFFFF0, toy::kEcho, {});
  EXPECT_EQ(r.status, rpc_status::kInvalidHandle);
  rpc__free_handle(0x7FFFFFF0, &st);
  EXPECT_EQ(st, rpc_status::kInvalidHandle);
  RpcSocketAddress address = addressOf("ip:#127.0.0.1[9]");
  address.family = 5;
  rpc__bind(&uuid__nil, &address, kSocketAddressLength, &st);
  EXPECT_EQ(st, rpc_status::kFamilyNotUsable);
  address.family = kFamilyIp;
  rpc_handle_t handle = rpc__bind(&uuid__nil, &address, kSocketAddressLength, &st);
  RpcSocketAddress back{};
  uint32_t length = sizeof back;
  rpc__inq_binding(handle, &back, &length, &st);
  EXPECT_EQ(st, 0u);
  EXPECT_EQ(back.port, 9);
  freeHandle(handle);
  rpc__inq_binding(handle, &back, &length, &st);
  EXPECT_EQ(st, rpc_status::kInvalidHandle);
}

}  // namespace
