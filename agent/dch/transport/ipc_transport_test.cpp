// The socket transport against real UDP and TCP clients on 127.0.0.1: what reaches the request
// queue, how bad framing and misbehaving peers are handled, replies, the client side, and the
// server's life cycle.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <new>
#include <set>
#include <thread>

#include "platform/agentutil/dch_codec.h"
#include "platform/dchshared/dch_protocol.h"
#include "agent/dch/testsupport/ipc_test_support.h"
#include "agent/dch/transport/ipc_transport.h"
#include "platform/trace/trace_capture.h"

// Largest single allocation made while `trackAllocations` is on: a length word must never turn
// into an allocation of that size.
static std::atomic<bool> trackAllocations{false};
static std::atomic<size_t> largestAllocation{0};

void* operator new(size_t size) {
  if (trackAllocations.load(std::memory_order_relaxed)) {
    size_t seen = largestAllocation.load(std::memory_order_relaxed);
    while (size > seen && !largestAllocation.compare_exchange_weak(seen, size)) {
    }
  }
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void* operator new[](size_t size) { return operator new(size); }
void* operator new(size_t size, const std::nothrow_t&) noexcept {
  try {
    return operator new(size);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](size_t size, const std::nothrow_t&) noexcept {
  return operator new(size, std::nothrow);
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }

namespace {

using ipctest::Entry;
using ipctest::Fd;
using ipctest::message;
using ipctest::nextEntry;

constexpr int kWaitMs = 10000;

// Waits for the next datagram on `fd` and reads it into `datagram`.
void receiveDatagram(int fd, std::vector<uint8_t>& datagram) {
  pollfd readable{fd, POLLIN, 0};
  ASSERT_EQ(poll(&readable, 1, kWaitMs), 1);
  datagram.resize(65536);
  ssize_t n = recv(fd, datagram.data(), datagram.size(), 0);
  ASSERT_GT(n, 0);
  datagram.resize(static_cast<size_t>(n));
}

class TransportTest : public ::testing::Test {
 protected:
  void SetUp() override { startServer(); }

  ipcSockOptions optionsFor(uint16_t port, int timeoutSeconds = 30) {
    ipcSockOptions options;
    options.dchName = "127.0.0.1";
    options.port = port;
    options.timeoutSeconds = timeoutSeconds;
    options.clock = &clock_;
    options.exitHandler = exits_.hook();
    return options;
  }

  void startServer(int timeoutSeconds = 30) {
    server_.reset();
    port_ = ipctest::freePort();
    ASSERT_NE(port_, 0);
    server_ = std::make_unique<ipcSock>(2, 0, optionsFor(port_, timeoutSeconds));
    ASSERT_EQ(server_->getIPCError(), 0);
    Entry ready = nextEntry(*server_);
    ASSERT_EQ(ready.result, IPC_OK) << "no ready text";
    ASSERT_EQ(ready.text(), "IPC-SERVER_READY");
  }

  // A reply object as the DCH server builds one.
  std::unique_ptr<ipcSock> replyObject(int timeoutSeconds = 30) {
    ipcSockOptions options = optionsFor(port_, timeoutSeconds);
    options.clock = &replyClock_;
    auto reply = std::make_unique<ipcSock>(1, 1, options);
    EXPECT_EQ(reply->getIPCError(), 0);
    return reply;
  }

  // A reply object sending through the server's reply queues, as the DCH server links its own.
  std::unique_ptr<ipcSock> linkedReplyObject() {
    auto reply = replyObject();
    reply->replyThrough(*server_);
    return reply;
  }

  // A request from a TCP client whose connection takes little: a small receive buffer at the
  // client and a small send buffer at the server.
  Entry requestFromSlowReader(Fd& client) {
    client = ipctest::tcpConnect(port_, 4096);
    EXPECT_TRUE(ipctest::sendAll(client.get(), message(40)));
    Entry request = nextEntry(*server_);
    EXPECT_EQ(request.result, IPC_OK);
    int small = 4096;
    setsockopt(request.connection, SOL_SOCKET, SO_SNDBUF, &small, sizeof(small));
    return request;
  }

  // The server's queue once `until` holds for it (or after kWaitMs).
  ipcQueueState queueAfter(const std::function<bool(const ipcQueueState&)>& until) {
    return server_->waitForQueueState(until, std::chrono::milliseconds(kWaitMs));
  }

  // The next entry must be exactly `bytes` on `connection` (0: UDP).
  void expectMessage(const std::vector<uint8_t>& bytes, int connection) {
    Entry entry = nextEntry(*server_);
    ASSERT_EQ(entry.result, IPC_OK);
    EXPECT_EQ(entry.bytes.size(), bytes.size());
    EXPECT_TRUE(entry.bytes == bytes) << "content differs";
    EXPECT_EQ(entry.name, "127.0.0.1");
    if (connection == 0) {
      EXPECT_EQ(entry.connection, 0);
    } else {
      EXPECT_GT(entry.connection, 0);
    }
  }

  // The next entry, moving the server's clock on a second at a time until one comes.
  Entry nextAfterTimeout() {
    Entry entry;
    ipctest::advanceUntil(clock_, std::chrono::seconds(1), [&] {
      entry = nextEntry(*server_, 20);
      return entry.result != IPC_TIMED_OUT;
    });
    return entry;
  }

  void expectControl(const char* text, int* connection = nullptr) {
    Entry entry = nextEntry(*server_);
    ASSERT_EQ(entry.result, IPC_OK) << "expected " << text;
    EXPECT_EQ(entry.text(), text);
    if (connection != nullptr) *connection = entry.connection;
  }

  // The server's clock and the reply objects' clock: time moves only when a test moves it or
  // the transport pauses.
  ipctest::RecordingClock clock_;
  ipctest::RecordingClock replyClock_;
  ipctest::ExitRecorder exits_;
  uint16_t port_ = 0;
  std::unique_ptr<ipcSock> server_;
};

TEST_F(TransportTest, ReadyTextComesFirstWithABlankNameAndNoConnection) {
  // SetUp took the first server's ready text; look at a fresh one in full.
  server_.reset();
  port_ = ipctest::freePort();
  server_ = std::make_unique<ipcSock>(2, 0, optionsFor(port_));
  Entry ready = nextEntry(*server_);
  ASSERT_EQ(ready.result, IPC_OK);
  EXPECT_EQ(ready.bytes.size(), dch::kServerReadyLength);
  EXPECT_EQ(ready.text(), "IPC-SERVER_READY");
  EXPECT_EQ(ready.connection, 0);
  EXPECT_EQ(ready.name, ipctest::blankName());
  EXPECT_EQ(ntohs(ready.address.sin_port), port_);
  EXPECT_EQ(server_->getPort(), port_);
  EXPECT_EQ(ipctest::localPort(server_->getSockUDP()), port_);
  EXPECT_EQ(ipctest::localPort(server_->getSockTCP()), port_);
  EXPECT_TRUE(exits_.codes().empty());
}

TEST_F(TransportTest, UdpMessageReachesTheQueueOnceWithItsSender) {
  Fd client = ipctest::udpSocket();
  auto request = message(100);
  ASSERT_TRUE(ipctest::sendDatagram(client.get(), port_, request));
  Entry entry = nextEntry(*server_);
  ASSERT_EQ(entry.result, IPC_OK);
  EXPECT_TRUE(entry.bytes == request);
  EXPECT_EQ(entry.name, "127.0.0.1");
  EXPECT_EQ(entry.connection, 0);
  EXPECT_EQ(entry.addrLen, 16);
  EXPECT_EQ(ntohs(entry.address.sin_port), ipctest::localPort(client.get()));

  auto marker = message(12, {}, 99);
  ASSERT_TRUE(ipctest::sendDatagram(client.get(), port_, marker));
  expectMessage(marker, 0);
}

TEST_F(TransportTest, TcpMessageReachesTheQueueOnceWithItsConnection) {
  Fd client = ipctest::tcpConnect(port_);
  ASSERT_TRUE(client.valid());
  auto request = message(300);
  ASSERT_TRUE(ipctest::sendAll(client.get(), request));
  Entry entry = nextEntry(*server_);
  ASSERT_EQ(entry.result, IPC_OK);
  EXPECT_TRUE(entry.bytes == request);
  EXPECT_EQ(entry.name, "127.0.0.1");
  EXPECT_GT(entry.connection, 0);
  EXPECT_EQ(ntohs(entry.address.sin_port), ipctest::localPort(client.get()));

  auto marker = message(12, {}, 99);
  ASSERT_TRUE(ipctest::sendAll(client.get(), marker));
  Entry next = nextEntry(*server_);
  ASSERT_EQ(next.result, IPC_OK);
  EXPECT_TRUE(next.bytes == marker);
  EXPECT_EQ(next.connection, entry.connection);
}

TEST_F(TransportTest, TcpMessageSentInPiecesArrivesWhole) {
  Fd client = ipctest::tcpConnect(port_);
  auto request = message(10000);
  ASSERT_TRUE(ipctest::sendAll(client.get(), request.data(), 4096));
  ASSERT_TRUE(ipctest::sendAll(client.get(), request.data() + 4096, 4096));
  ASSERT_TRUE(ipctest::sendAll(client.get(), request.data() + 8192, 1808));
  expectMessage(request, 1);
}

TEST_F(TransportTest, MessagesBackToBackInOneWriteArriveAsTwo) {
  Fd client = ipctest::tcpConnect(port_);
  auto first = message(40, {}, 1);
  auto second = message(5000, {}, 2);
  std::vector<uint8_t> both = first;
  both.insert(both.end(), second.begin(), second.end());
  ASSERT_TRUE(ipctest::sendAll(client.get(), both));
  expectMessage(first, 1);
  expectMessage(second, 1);
}

// Bad length words on a TCP connection: each is answered with the resend text on that
// connection, the agent keeps serving, and where the length can be skipped the same connection
// goes on framing the next message correctly.
TEST_F(TransportTest, BadLengthWordsAreAnsweredWithResendAndTheStreamStaysFramed) {
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    bool connectionStillFramed;
  };
  const uint32_t overCap = kIpcMaxMessageSize + 1;
  const std::vector<Case> cases = {
      {"length word 0", message(4, 0u), true},
      {"length word shorter than a request", message(8), true},
      {"length word above the cap, body sent", message(overCap), true},
      {"length word of 2^31, body never sent", message(4, 0x80000000u), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Fd client = ipctest::tcpConnect(port_);
    ASSERT_TRUE(client.valid());
    largestAllocation = 0;
    trackAllocations = true;
    std::thread writer([&] { EXPECT_TRUE(ipctest::sendAll(client.get(), c.bytes)); });
    int connection = 0;
    expectControl("RESEND_MESSAGE", &connection);
    writer.join();
    EXPECT_GT(connection, 0);
    auto marker = message(64, {}, 7);
    if (c.connectionStillFramed) {
      ASSERT_TRUE(ipctest::sendAll(client.get(), marker));
      expectMessage(marker, 1);
    }
    trackAllocations = false;
    EXPECT_LT(largestAllocation.load(), static_cast<size_t>(2 * kIpcMaxMessageSize))
        << "a length word must not decide an allocation";
    // Another client is served meanwhile.
    Fd other = ipctest::tcpConnect(port_);
    ASSERT_TRUE(ipctest::sendAll(other.get(), marker));
    expectMessage(marker, 1);
    client.reset();
    other.reset();
    expectControl("DP-DISCONNECT");
    expectControl("DP-DISCONNECT");
  }
  EXPECT_TRUE(exits_.codes().empty());
}

TEST_F(TransportTest, PeerClosingMidMessageGivesResendThenDisconnect) {
  Fd client = ipctest::tcpConnect(port_);
  auto request = message(1000);
  ASSERT_TRUE(ipctest::sendAll(client.get(), request.data(), 600));
  client.reset();
  int resendConnection = 0, disconnectConnection = 0;
  Entry resend = nextEntry(*server_);
  ASSERT_EQ(resend.result, IPC_OK);
  EXPECT_EQ(resend.text(), "RESEND_MESSAGE");
  EXPECT_EQ(resend.name, "127.0.0.1");
  resendConnection = resend.connection;
  Entry gone = nextEntry(*server_);
  ASSERT_EQ(gone.result, IPC_OK);
  EXPECT_EQ(gone.text(), "DP-DISCONNECT");
  EXPECT_EQ(gone.name, ipctest::blankName());
  disconnectConnection = gone.connection;
  EXPECT_GT(resendConnection, 0);
  EXPECT_EQ(resendConnection, disconnectConnection);
}

TEST_F(TransportTest, PeerClosingBetweenMessagesGivesDisconnectAndFreesItsSlot) {
  Fd client = ipctest::tcpConnect(port_);
  auto request = message(50);
  ASSERT_TRUE(ipctest::sendAll(client.get(), request));
  Entry entry = nextEntry(*server_);
  ASSERT_EQ(entry.result, IPC_OK);
  client.reset();
  Entry gone = nextEntry(*server_);
  ASSERT_EQ(gone.result, IPC_OK);
  EXPECT_EQ(gone.text(), "DP-DISCONNECT");
  EXPECT_EQ(gone.connection, entry.connection);
  EXPECT_EQ(gone.name, ipctest::blankName());

  Fd again = ipctest::tcpConnect(port_);
  ASSERT_TRUE(ipctest::sendAll(again.get(), request));
  expectMessage(request, 1);
}

TEST_F(TransportTest, StalledSenderDoesNotDelayAnotherClient) {
  Fd slow = ipctest::tcpConnect(port_);
  auto partial = message(100);
  ASSERT_TRUE(ipctest::sendAll(slow.get(), partial.data(), 4));
  Fd fast = ipctest::tcpConnect(port_);
  auto request = message(200);
  ASSERT_TRUE(ipctest::sendAll(fast.get(), request));
  // The time-out for the stalled sender is 30 seconds; the other client's message must come
  // well before that.
  expectMessage(request, 1);
  // The slow sender can still finish its message.
  ASSERT_TRUE(ipctest::sendAll(slow.get(), partial.data() + 4, partial.size() - 4));
  expectMessage(partial, 1);
}

TEST_F(TransportTest, SenderSilentInTheMiddleOfAMessageIsDropped) {
  startServer(/*timeoutSeconds=*/1);
  Fd slow = ipctest::tcpConnect(port_);
  auto partial = message(100);
  ASSERT_TRUE(ipctest::sendAll(slow.get(), partial.data(), 4));
  Entry gone = nextAfterTimeout();
  ASSERT_EQ(gone.result, IPC_OK);
  EXPECT_EQ(gone.text(), "DP-DISCONNECT");
  EXPECT_GT(gone.connection, 0);
  EXPECT_TRUE(ipctest::peerClosed(slow.get(), kWaitMs));
}

TEST_F(TransportTest, IdleConnectionBetweenMessagesIsKept) {
  startServer(/*timeoutSeconds=*/1);
  Fd idle = ipctest::tcpConnect(port_);
  auto request = message(30);
  ASSERT_TRUE(ipctest::sendAll(idle.get(), request));
  expectMessage(request, 1);
  // Past the time-out a silent connection that holds no partial message is not dropped.
  Fd other = ipctest::tcpConnect(port_);
  auto partial = message(100);
  ASSERT_TRUE(ipctest::sendAll(other.get(), partial.data(), 4));
  Entry gone = nextAfterTimeout();  // the partial one goes after a second...
  ASSERT_EQ(gone.result, IPC_OK);
  EXPECT_EQ(gone.text(), "DP-DISCONNECT");
  ASSERT_TRUE(ipctest::sendAll(idle.get(), request));
  expectMessage(request, 1);  // ...while the idle one is still served
}

TEST_F(TransportTest, SurplusConnectionsAreRefusedAndTheAgentLives) {
  constexpr int kClients = 70;
  std::vector<Fd> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(ipctest::tcpConnect(port_));
    ASSERT_TRUE(clients.back().valid()) << "connect " << i;
  }
  // Every client sends a message that names it; a refused one may find its connection closed.
  for (int i = 0; i < kClients; ++i) {
    auto request = message(20, {}, static_cast<uint8_t>(i));
    send(clients[i].get(), request.data(), request.size(), MSG_NOSIGNAL);
  }
  std::set<int> served;
  std::set<int> connections;
  for (int i = 0; i < kIpcMaxClients; ++i) {
    Entry entry = nextEntry(*server_);
    ASSERT_EQ(entry.result, IPC_OK) << "message " << i;
    ASSERT_EQ(entry.bytes.size(), 20u);
    int client = entry.bytes[4] - message(20)[4];
    EXPECT_TRUE(entry.bytes == message(20, {}, static_cast<uint8_t>(client)));
    served.insert(client);
    connections.insert(entry.connection);
  }
  EXPECT_EQ(served.size(), static_cast<size_t>(kIpcMaxClients));
  EXPECT_EQ(connections.size(), static_cast<size_t>(kIpcMaxClients));
  for (int i = 0; i < kClients; ++i) {
    if (served.count(i) == 0) {
      EXPECT_TRUE(ipctest::peerClosed(clients[i].get(), kWaitMs)) << "refused client " << i;
    }
  }
  EXPECT_TRUE(exits_.codes().empty());

  // A served client that leaves makes room for a new one.
  clients[*served.begin()].reset();
  expectControl("DP-DISCONNECT");
  Fd late = ipctest::tcpConnect(port_);
  ASSERT_TRUE(ipctest::sendAll(late.get(), message(24)));
  expectMessage(message(24), 1);
}

// Connections waiting in the listen queue of `listener` (Linux reports it for a listening
// socket in tcpi_unacked, and the queue's bound in tcpi_sacked); -1 when it cannot be read.
struct ListenQueue {
  int waiting = -1;
  int bound = -1;
};
ListenQueue listenQueue(int listener) {
  tcp_info info{};
  socklen_t length = sizeof(info);
  if (getsockopt(listener, IPPROTO_TCP, TCP_INFO, &info, &length) != 0) return {};
  return {static_cast<int>(info.tcpi_unacked), static_cast<int>(info.tcpi_sacked)};
}

// Waits up to kWaitMs (real time) until `listener` holds `count` waiting connections.
bool listenQueueReaches(int listener, int count) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
  while (listenQueue(listener).waiting != count) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

// A connect that does not wait for the handshake.
Fd connectWithoutWaiting(uint16_t port) {
  Fd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  sockaddr_in to = ipctest::loopback(port);
  if (connect(fd.get(), reinterpret_cast<sockaddr*>(&to), sizeof(to)) != 0 &&
      errno != EINPROGRESS) {
    fd.reset();
  }
  return fd;
}

// Connections opened back to back all wait in the listen queue (none is dropped and tried again
// a second later), and one pass of the loop accepts every one of them. The transport thread is
// held on a full request queue so that exactly one pass runs between the two looks.
TEST_F(TransportTest, ABurstOfConnectionsWaitsInTheListenQueueAndIsAcceptedInOnePass) {
  constexpr int kBurst = 50;
  const int listener = server_->getSockTCP();
  EXPECT_GE(listenQueue(listener).bound, 200) << "a listen queue that holds a burst";
  Fd first = ipctest::tcpConnect(port_);
  ASSERT_TRUE(first.valid());
  ASSERT_TRUE(listenQueueReaches(listener, 0)) << "the first connection is accepted";

  Fd udp = ipctest::udpSocket();
  for (uint8_t i = 0; i < IPC_QSIZE; ++i) {
    ASSERT_TRUE(ipctest::sendDatagram(udp.get(), port_, message(16, {}, i)));
  }
  ASSERT_EQ(queueAfter([](const ipcQueueState& s) { return s.waitingProducers == 1; })
                .waitingProducers, 1);
  ASSERT_TRUE(ipctest::sendAll(first.get(), message(40)));
  std::vector<Fd> burst;
  for (int i = 0; i < kBurst; ++i) {
    burst.push_back(connectWithoutWaiting(port_));
    ASSERT_TRUE(burst.back().valid()) << "connect " << i;
  }
  ASSERT_TRUE(listenQueueReaches(listener, kBurst)) << "waiting: " << listenQueue(listener).waiting;

  // One take lets the held datagram in; the next pass accepts and then holds on the first
  // connection's message.
  ASSERT_EQ(nextEntry(*server_).result, IPC_OK);
  ipcQueueState held = queueAfter([](const ipcQueueState& s) {
    return s.num_full == IPC_QSIZE - 1 && s.waitingProducers == 1;
  });
  ASSERT_EQ(held.waitingProducers, 1);
  EXPECT_EQ(listenQueue(listener).waiting, 0) << "connections left for later passes";
}

// Peers that connected and closed again before the transport got to them hold no slot when a
// new client arrives: 100 of them wait in the listen queue with a live client behind them (the
// transport thread is held on a full request queue meanwhile), and the live client is served.
TEST_F(TransportTest, ClosedPeersNeverCountAgainstTheLimitWhenANewClientArrives) {
  constexpr int kClosed = 100;
  const int listener = server_->getSockTCP();
  Fd udp = ipctest::udpSocket();
  for (uint8_t i = 0; i < IPC_QSIZE; ++i) {
    ASSERT_TRUE(ipctest::sendDatagram(udp.get(), port_, message(16, {}, i)));
  }
  ASSERT_EQ(queueAfter([](const ipcQueueState& s) { return s.waitingProducers == 1; })
                .waitingProducers, 1);
  for (int i = 0; i < kClosed; ++i) {
    Fd gone = ipctest::tcpConnect(port_);
    ASSERT_TRUE(gone.valid()) << "connect " << i;
  }
  Fd live = ipctest::tcpConnect(port_);
  ASSERT_TRUE(live.valid());
  ASSERT_TRUE(listenQueueReaches(listener, kClosed + 1));
  auto request = message(28, {}, 0x5A);
  ASSERT_TRUE(ipctest::sendAll(live.get(), request));

  // What the held datagrams and the departed peers put in the queue comes first.
  bool served = false;
  for (int taken = 0; taken < IPC_QSIZE + kClosed + 1 && !served; ++taken) {
    Entry entry = nextEntry(*server_);
    ASSERT_EQ(entry.result, IPC_OK) << "entry " << taken;
    if (entry.bytes == request) {
      EXPECT_GT(entry.connection, 0);
      served = true;
    }
  }
  EXPECT_TRUE(served) << "the live client's message never came";
  EXPECT_FALSE(ipctest::peerClosed(live.get(), 100)) << "the live client was refused";
  EXPECT_TRUE(exits_.codes().empty());
}

// Accepts that fail (here: the process is out of descriptors) cost no client slot: far more
// than 64 of them neither end the agent nor keep it from serving the connection afterwards.
TEST_F(TransportTest, FailedAcceptsCostNoSlotAndAreThrottled) {
  Fd client(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_TRUE(client.valid());
  // One pause of a second after every 16 failed accepts; 5 of them are 80 failures.
  auto throttlePauses = [](const std::vector<std::chrono::milliseconds>& pauses) {
    return std::count(pauses.begin(), pauses.end(), std::chrono::milliseconds(1000));
  };
  // While the descriptors are out the test calls nothing on a polymorphic object (such as the
  // clock): the undefined-behaviour checker needs a descriptor to check such a call.
  ipctest::PauseLog& pauses = clock_.log();
  ASSERT_EQ(throttlePauses(pauses.pauses()), 0);
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  int highest = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    highest = std::max(highest, std::atoi(entry.path().filename().c_str()));
  }
  rlimit tight = saved;
  tight.rlim_cur = static_cast<rlim_t>(highest + 1);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
  std::vector<int> fillers;  // take every free number below the limit
  for (int fd; (fd = dup(0)) >= 0;) fillers.push_back(fd);

  sockaddr_in to = ipctest::loopback(port_);
  int connected = connect(client.get(), reinterpret_cast<sockaddr*>(&to), sizeof(to));
  pauses.waitFor([&](const auto& sofar) { return throttlePauses(sofar) >= 5; }, kWaitMs);
  auto seen = throttlePauses(pauses.pauses());
  for (int fd : fillers) close(fd);
  setrlimit(RLIMIT_NOFILE, &saved);

  ASSERT_EQ(connected, 0);
  ASSERT_GE(seen, 5) << "fewer than 80 failed accepts seen";
  auto request = message(33);
  ASSERT_TRUE(ipctest::sendAll(client.get(), request));
  expectMessage(request, 1);
  EXPECT_TRUE(exits_.codes().empty());
}

TEST_F(TransportTest, DatagramsThatAreNotOneWholeMessageAreDropped) {
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    bool queued;
  };
  const std::vector<Case> cases = {
      {"5000 bytes", message(5000), false},
      {"4097 bytes", message(4097), false},
      {"5000 bytes whose length word says 4096", message(5000, 4096u), false},
      {"4096 bytes", message(4096), true},
      {"length word says more than arrived", message(100, 200u), false},
      {"length word says less than arrived", message(100, 50u), false},
      {"shorter than a request", message(8), false},
      {"empty", {}, false},
      {"12 bytes", message(12), true},
  };
  Fd client = ipctest::udpSocket();
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].what);
    ASSERT_TRUE(ipctest::sendDatagram(client.get(), port_, cases[i].bytes));
    auto marker = message(16, {}, static_cast<uint8_t>(i));
    ASSERT_TRUE(ipctest::sendDatagram(client.get(), port_, marker));
    if (cases[i].queued) expectMessage(cases[i].bytes, 0);
    expectMessage(marker, 0);
  }
}

TEST_F(TransportTest, UdpReplyGoesOutInDatagramsOfAtMost8192Bytes) {
  Fd client = ipctest::udpSocket();
  sockaddr_in clientAddress = ipctest::loopback(ipctest::localPort(client.get()));
  auto reply = replyObject();
  auto bytes = message(20000);
  reply->setClientAddr(&clientAddress, sizeof(clientAddress));
  EXPECT_EQ(reply->ipcWrite(bytes.data(), static_cast<int>(bytes.size()), 0), 20000);

  std::vector<size_t> sizes;
  std::vector<uint8_t> received;
  for (int i = 0; i < 3; ++i) {
    std::vector<uint8_t> datagram;
    ASSERT_NO_FATAL_FAILURE(receiveDatagram(client.get(), datagram));
    sizes.push_back(datagram.size());
    received.insert(received.end(), datagram.begin(), datagram.end());
  }
  EXPECT_EQ(sizes, (std::vector<size_t>{8192, 8192, 3616}));
  EXPECT_TRUE(received == bytes);
  EXPECT_EQ(replyClock_.pauses(), (std::vector<std::chrono::milliseconds>{
                                   std::chrono::seconds(1), std::chrono::seconds(1)}));
}

TEST_F(TransportTest, TcpReplyArrivesOnTheClientsConnection) {
  Fd client = ipctest::tcpConnect(port_);
  ASSERT_TRUE(ipctest::sendAll(client.get(), message(40)));
  Entry request = nextEntry(*server_);
  ASSERT_EQ(request.result, IPC_OK);
  auto reply = replyObject();
  auto answer = message(6000, {}, 3);
  reply->setClientAddr(&request.address, request.addrLen);
  EXPECT_EQ(reply->ipcWrite(answer.data(), static_cast<int>(answer.size()), request.connection),
            6000);
  EXPECT_TRUE(ipctest::receiveExactly(client.get(), answer.size(), kWaitMs) == answer);
}

// A reply larger than the socket buffers goes out in several sends; each continues where the
// last one stopped, so the client gets every byte once and in order.
TEST_F(TransportTest, ShortTcpSendsContinueWithTheRest) {
  TraceCapture trace("flow");
  Fd client = ipctest::tcpConnect(port_, /*receiveBuffer=*/4096);
  ASSERT_TRUE(ipctest::sendAll(client.get(), message(40)));
  Entry request = nextEntry(*server_);
  ASSERT_EQ(request.result, IPC_OK);
  int small = 4096;
  setsockopt(request.connection, SOL_SOCKET, SO_SNDBUF, &small, sizeof(small));

  auto answer = message(1024 * 1024 + 13, {}, 5);
  std::vector<uint8_t> received;
  std::thread reader([&] { received = ipctest::receiveExactly(client.get(), answer.size(), 30000); });
  auto reply = replyObject();
  int sent = reply->ipcWrite(answer.data(), static_cast<int>(answer.size()), request.connection);
  reader.join();
  EXPECT_EQ(sent, static_cast<int>(answer.size()));
  EXPECT_EQ(received.size(), answer.size());
  EXPECT_TRUE(received == answer);
  EXPECT_TRUE(trace.contains("SEND would block")) << "the test did not make a send fall short";
}

TEST_F(TransportTest, TcpReplyToAPeerThatNeverReadsFailsAfterTheTimeout) {
  Fd client = ipctest::tcpConnect(port_, 4096);
  ASSERT_TRUE(ipctest::sendAll(client.get(), message(40)));
  Entry request = nextEntry(*server_);
  ASSERT_EQ(request.result, IPC_OK);
  int small = 4096;
  setsockopt(request.connection, SOL_SOCKET, SO_SNDBUF, &small, sizeof(small));
  auto reply = replyObject(/*timeoutSeconds=*/1);
  auto answer = message(4 * 1024 * 1024);
  auto sent = std::async(std::launch::async, [&] {
    return reply->ipcWrite(answer.data(), static_cast<int>(answer.size()), request.connection);
  });
  // The send waits for the blocked connection until the reply clock passes its time-out.
  ASSERT_TRUE(ipctest::advanceUntil(replyClock_, std::chrono::seconds(1), [&] {
    return sent.wait_for(std::chrono::milliseconds(20)) == std::future_status::ready;
  }));
  EXPECT_EQ(sent.get(), -1);
}

// Through the server's reply queues a reply never waits for its peer: what the connection does
// not take is queued and sent by the transport thread as the peer reads, in order.
TEST_F(TransportTest, LinkedTcpRepliesReturnAtOnceAndReachASlowReaderWholeAndInOrder) {
  Fd client;
  Entry request = requestFromSlowReader(client);
  auto reply = linkedReplyObject();
  auto first = message(1024 * 1024 + 13, {}, 5);
  auto second = message(3000, {}, 6);
  EXPECT_EQ(reply->ipcWrite(first.data(), static_cast<int>(first.size()), request.connection),
            static_cast<int>(first.size()));
  EXPECT_EQ(reply->ipcWrite(second.data(), static_cast<int>(second.size()), request.connection),
            3000);
  auto received = ipctest::receiveExactly(client.get(), first.size() + second.size(), 30000);
  auto expected = first;
  expected.insert(expected.end(), second.begin(), second.end());
  EXPECT_EQ(received.size(), expected.size());
  EXPECT_TRUE(received == expected);
  EXPECT_TRUE(replyClock_.pauses().empty());
}

// A peer that takes nothing of its replies for ZOXA_DCH_TIMEOUT (on the transport's clock) is
// dropped as a departed client; until then its connection stays.
TEST_F(TransportTest, LinkedTcpPeerThatReadsNothingForTheTimeoutIsDropped) {
  TraceCapture trace("error");
  Fd client;
  Entry request = requestFromSlowReader(client);
  auto reply = linkedReplyObject();
  auto answer = message(1024 * 1024);
  EXPECT_EQ(reply->ipcWrite(answer.data(), static_cast<int>(answer.size()), request.connection),
            static_cast<int>(answer.size()));
  clock_.advance(std::chrono::seconds(29));
  EXPECT_EQ(nextEntry(*server_, 50).result, IPC_TIMED_OUT) << "dropped before its time-out";
  Entry gone = nextAfterTimeout();
  ASSERT_EQ(gone.result, IPC_OK);
  EXPECT_EQ(gone.text(), "DP-DISCONNECT");
  EXPECT_EQ(gone.connection, request.connection);
  EXPECT_TRUE(trace.contains("bytes of replies for 30 seconds"));
  EXPECT_EQ(reply->ipcWrite(answer.data(), 10, request.connection), -1) << "a reply after the drop";
  EXPECT_TRUE(ipctest::peerClosed(client.get(), kWaitMs));
}

// A peer whose unread replies would pass the bound is dropped at once, and the reply that did
// not fit fails.
TEST_F(TransportTest, LinkedTcpPeerWhoseQueueOverflowsIsDroppedAtOnce) {
  TraceCapture trace("error");
  Fd client;
  Entry request = requestFromSlowReader(client);
  auto reply = linkedReplyObject();
  auto answer = message(1024 * 1024);
  int results = 0;
  int sent = 0;
  for (int i = 0; i < 8 && sent >= 0; ++i, ++results) {
    sent = reply->ipcWrite(answer.data(), static_cast<int>(answer.size()), request.connection);
  }
  EXPECT_EQ(sent, -1) << "8 MiB unread fitted the queue";
  EXPECT_GE(results, 4) << "the queue holds 4 MiB";
  int gone = 0;
  expectControl("DP-DISCONNECT", &gone);
  EXPECT_EQ(gone, request.connection);
  EXPECT_TRUE(trace.contains("bytes of replies unread"));
}

// The pieces of a UDP reply after the first go out from the transport thread, one second apart
// on the transport's clock: the sender never pauses.
TEST_F(TransportTest, LinkedUdpReplyPiecesArePacedByTheTransportClock) {
  Fd client = ipctest::udpSocket();
  sockaddr_in clientAddress = ipctest::loopback(ipctest::localPort(client.get()));
  auto reply = linkedReplyObject();
  auto bytes = message(20000, {}, 8);
  auto small = message(30, {}, 9);
  reply->setClientAddr(&clientAddress, sizeof(clientAddress));
  EXPECT_EQ(reply->ipcWrite(bytes.data(), static_cast<int>(bytes.size()), 0), 20000);
  EXPECT_EQ(reply->ipcWrite(small.data(), static_cast<int>(small.size()), 0), 30)
      << "queued behind the first reply";
  EXPECT_TRUE(replyClock_.pauses().empty()) << "the sender paused";

  std::vector<size_t> sizes;
  std::vector<uint8_t> received;
  auto start = clock_.now();
  std::vector<std::chrono::steady_clock::duration> arrivals;
  ASSERT_TRUE(ipctest::advanceUntil(clock_, std::chrono::milliseconds(250), [&] {
    pollfd readable{client.get(), POLLIN, 0};
    while (poll(&readable, 1, 20) == 1) {
      std::vector<uint8_t> datagram(65536);
      ssize_t n = recv(client.get(), datagram.data(), datagram.size(), 0);
      if (n <= 0) break;
      sizes.push_back(static_cast<size_t>(n));
      arrivals.push_back(clock_.now() - start);
      received.insert(received.end(), datagram.begin(), datagram.begin() + n);
    }
    return sizes.size() >= 4;
  }));
  EXPECT_EQ(sizes, (std::vector<size_t>{8192, 8192, 3616, 30}));
  auto expected = bytes;
  expected.insert(expected.end(), small.begin(), small.end());
  EXPECT_TRUE(received == expected);
  ASSERT_EQ(arrivals.size(), 4u);
  EXPECT_EQ(arrivals[0], std::chrono::steady_clock::duration::zero());
  EXPECT_GE(arrivals[1], std::chrono::seconds(1));
  EXPECT_GE(arrivals[2] - arrivals[1], std::chrono::seconds(1));
  EXPECT_LT(arrivals[3] - arrivals[2], std::chrono::seconds(1)) << "no pause between replies";
}

// A datagram to a closed port leaves a report on the reply socket, and the report fails the
// socket's next send, whatever its destination: that send still goes out, and the port is
// reported once. A report that no send has met is read from the socket when the reports are
// taken. Linked or not.
TEST_F(TransportTest, AReportOfAClosedPortNeitherFailsTheNextReplyNorGoesUnseen) {
  for (bool linked : {false, true}) {
    SCOPED_TRACE(linked ? "linked" : "not linked");
    sockaddr_in closed{};
    {
      Fd departed = ipctest::udpSocket();
      closed = ipctest::loopback(ipctest::localPort(departed.get()));
    }
    Fd live = ipctest::udpSocket();
    sockaddr_in liveAddress = ipctest::loopback(ipctest::localPort(live.get()));
    auto reply = linked ? linkedReplyObject() : replyObject();
    auto small = message(30, {}, 3);
    auto onlyTheClosedPort = [&closed](const std::vector<sockaddr_in>& reported) {
      return reported.size() == 1 && reported[0].sin_port == closed.sin_port &&
             reported[0].sin_addr.s_addr == closed.sin_addr.s_addr;
    };
    // The kernel queues the report as it delivers the datagram, which a loaded machine defers.
    auto reportQueued = [&reply] {
      pollfd socket{reply->getSockUDP(), 0, 0};
      return poll(&socket, 1, 10000) == 1 && (socket.revents & POLLERR) != 0;
    };

    reply->setClientAddr(&closed, sizeof(closed));
    ASSERT_EQ(reply->ipcWrite(small.data(), 30, 0), 30);
    ASSERT_TRUE(reportQueued());
    reply->setClientAddr(&liveAddress, sizeof(liveAddress));
    EXPECT_EQ(reply->ipcWrite(small.data(), 30, 0), 30) << "the report failed the next reply";
    std::vector<uint8_t> datagram;
    ASSERT_NO_FATAL_FAILURE(receiveDatagram(live.get(), datagram));
    EXPECT_TRUE(datagram == small);
    EXPECT_TRUE(onlyTheClosedPort(reply->takeUnreachableDestinations()));
    EXPECT_TRUE(reply->takeUnreachableDestinations().empty()) << "reported twice";

    reply->setClientAddr(&closed, sizeof(closed));
    ASSERT_EQ(reply->ipcWrite(small.data(), 30, 0), 30);
    ASSERT_TRUE(reportQueued());
    EXPECT_TRUE(onlyTheClosedPort(reply->takeUnreachableDestinations()));
  }
}

// A UDP reply of more datagrams than a client joins is not sent: the client gets status -1,
// linked or not.
TEST_F(TransportTest, UdpReplyTooLargeToJoinIsRefusedWithAStatus) {
  for (bool linked : {false, true}) {
    SCOPED_TRACE(linked ? "linked" : "not linked");
    TraceCapture trace("error");
    Fd client = ipctest::udpSocket();
    sockaddr_in clientAddress = ipctest::loopback(ipctest::localPort(client.get()));
    auto reply = linked ? linkedReplyObject() : replyObject();
    auto bytes = message(kIpcMaxUdpReplyPieces * kIpcUdpReplySize + 1);
    reply->setClientAddr(&clientAddress, sizeof(clientAddress));
    EXPECT_EQ(reply->ipcWrite(bytes.data(), static_cast<int>(bytes.size()), 0), -1);
    DchMessageBuilder status(32);
    status.addInt32(dch::DCH_status, -1);
    std::vector<uint8_t> expected(status.data(), status.data() + status.size());
    std::vector<uint8_t> datagram;
    ASSERT_NO_FATAL_FAILURE(receiveDatagram(client.get(), datagram));
    EXPECT_TRUE(datagram == expected) << datagram.size() << " bytes";
    EXPECT_TRUE(trace.contains("refused: a client joins at most 32 datagrams"));
    pollfd readable{client.get(), POLLIN, 0};
    EXPECT_EQ(poll(&readable, 1, 0), 0) << "pieces were sent";
  }
}

// Destroying a server with replies still queued for a peer that does not read, and UDP pieces
// still to go, does not wait for either.
TEST_F(TransportTest, DestroyWithRepliesStillQueuedDoesNotWait) {
  Fd client;
  Entry request = requestFromSlowReader(client);
  auto reply = linkedReplyObject();
  auto answer = message(2 * 1024 * 1024);
  ASSERT_EQ(reply->ipcWrite(answer.data(), static_cast<int>(answer.size()), request.connection),
            static_cast<int>(answer.size()));
  Fd udp = ipctest::udpSocket();
  sockaddr_in udpAddress = ipctest::loopback(ipctest::localPort(udp.get()));
  reply->setClientAddr(&udpAddress, sizeof(udpAddress));
  ASSERT_EQ(reply->ipcWrite(answer.data(), 200000, 0), 200000);
  size_t pausesBefore = clock_.pauses().size();
  server_.reset();
  EXPECT_EQ(reply->ipcWrite(answer.data(), 100, request.connection), -1);
  EXPECT_EQ(reply->ipcWrite(answer.data(), 20000, 0), -1) << "pieces queued for a loop that is gone";
  EXPECT_EQ(clock_.pauses().size(), pausesBefore);
  EXPECT_TRUE(replyClock_.pauses().empty());
}

TEST_F(TransportTest, ReplyToAClosedConnectionFails) {
  auto reply = replyObject();
  auto answer = message(100);
  Fd client = ipctest::tcpConnect(port_);
  ASSERT_TRUE(ipctest::sendAll(client.get(), message(40)));
  Entry request = nextEntry(*server_);
  ASSERT_EQ(request.result, IPC_OK);
  client.reset();
  expectControl("DP-DISCONNECT");
  EXPECT_EQ(reply->ipcWrite(answer.data(), static_cast<int>(answer.size()), request.connection), -1);
}

// Until the request thread has taken a client's disconnect, that client's connection number is
// not handed to a newer client, so a late reply to it cannot reach someone else.
TEST_F(TransportTest, ConnectionNumberIsNotReusedBeforeItsDisconnectIsTaken) {
  auto reply = replyObject();
  Fd first = ipctest::tcpConnect(port_);
  ASSERT_TRUE(ipctest::sendAll(first.get(), message(40)));
  Entry request = nextEntry(*server_);
  ASSERT_EQ(request.result, IPC_OK);
  first.reset();
  ASSERT_EQ(queueAfter([](const ipcQueueState& s) { return s.num_full != 0; }).num_full, 1)
      << "the disconnect is queued";

  Fd second = ipctest::tcpConnect(port_);
  ASSERT_TRUE(ipctest::sendAll(second.get(), message(44)));
  ASSERT_EQ(queueAfter([](const ipcQueueState& s) { return s.num_full >= 2; }).num_full, 2)
      << "the second client is accepted and heard";
  auto late = message(100);
  EXPECT_EQ(reply->ipcWrite(late.data(), static_cast<int>(late.size()), request.connection), -1);

  int gone = 0;
  expectControl("DP-DISCONNECT", &gone);
  EXPECT_EQ(gone, request.connection);
  Entry next = nextEntry(*server_);
  ASSERT_EQ(next.result, IPC_OK);
  EXPECT_EQ(next.bytes.size(), 44u);
  EXPECT_NE(next.connection, request.connection);
  uint8_t scratch[16];
  EXPECT_EQ(recv(second.get(), scratch, sizeof(scratch), MSG_DONTWAIT), -1)
      << "the reply meant for the first client reached the second";
}

// The client side as the DCH client library uses it: a datagram to the DCH port, and a reply
// of several datagrams read back whole.
TEST_F(TransportTest, ClientSendsByUdpAndReadsAReplyOfSeveralDatagrams) {
  ipcSock client(1, 0, optionsFor(port_));
  ASSERT_EQ(client.getIPCError(), 0);
  EXPECT_GT(client.getSockTCP(), 0) << "type 1 keeps a TCP socket";
  auto request = message(64);
  ASSERT_EQ(client.ipcWrite(request.data(), static_cast<int>(request.size()), 0), 64);
  Entry entry = nextEntry(*server_);
  ASSERT_EQ(entry.result, IPC_OK);
  EXPECT_TRUE(entry.bytes == request);
  EXPECT_EQ(ntohs(entry.address.sin_port), ipctest::localPort(client.getSockUDP()));

  auto reply = replyObject();
  auto answer = message(20000, {}, 4);
  reply->setClientAddr(&entry.address, entry.addrLen);
  ASSERT_EQ(reply->ipcWrite(answer.data(), static_cast<int>(answer.size()), 0), 20000);
  std::vector<uint8_t> buffer;
  EXPECT_EQ(ipctest::ipcRead(client, buffer, 5), 3616) << "the byte count of the last read";
  EXPECT_TRUE(buffer == answer);
}

TEST_F(TransportTest, ClientOfType3HasNoTcpSocket) {
  ipcSock client(3, 0, optionsFor(port_));
  EXPECT_EQ(client.getIPCError(), 0);
  EXPECT_EQ(client.getSockTCP(), -999);
  EXPECT_GT(client.getSockUDP(), 0);
}

TEST_F(TransportTest, ClientWithAnUnresolvableDchFailsToStart) {
  ipcSockOptions options = optionsFor(port_);
  options.dchName = "";
  ipcSock client(1, 0, options);
  EXPECT_NE(client.getIPCError(), 0);
}

TEST_F(TransportTest, ClientReadRejectsAReplyWhoseLengthWordDisagrees) {
  ipcSock client(1, 0, optionsFor(port_));
  Fd server = ipctest::udpSocket();
  sockaddr_in clientAddress = ipctest::loopback(ipctest::localPort(client.getSockUDP()));
  auto wrong = message(100, 60u);
  ASSERT_EQ(sendto(server.get(), wrong.data(), wrong.size(), 0,
                   reinterpret_cast<sockaddr*>(&clientAddress), sizeof(clientAddress)),
            100);
  std::vector<uint8_t> buffer;
  EXPECT_EQ(ipctest::ipcRead(client, buffer, 5), -1);
}

// A client read ends when no reply comes, or when a reply stops half-way: it does not wait for
// ever (the transport's retryOnTimeout no longer makes it wait again).
TEST_F(TransportTest, ClientReadTimesOut) {
  TraceCapture trace("error");
  ipcSock client(1, 0, optionsFor(port_));
  Fd server = ipctest::udpSocket();
  sockaddr_in clientAddress = ipctest::loopback(ipctest::localPort(client.getSockUDP()));
  std::vector<uint8_t> buffer;
  auto read = std::async(std::launch::async, [&] {
    return ipctest::ipcReadFor(client, buffer, std::chrono::milliseconds(20),
                               std::chrono::milliseconds(20));
  });
  ASSERT_EQ(read.wait_for(std::chrono::milliseconds(kWaitMs)), std::future_status::ready)
      << "no reply: the read still waits";
  EXPECT_EQ(read.get(), -1);
  EXPECT_TRUE(trace.contains("(0 pieces read)"));

  auto firstOfTwo = message(2 * kIpcUdpReplySize);
  firstOfTwo.resize(kIpcUdpReplySize);
  ASSERT_EQ(sendto(server.get(), firstOfTwo.data(), firstOfTwo.size(), 0,
                   reinterpret_cast<sockaddr*>(&clientAddress), sizeof(clientAddress)),
            kIpcUdpReplySize);
  read = std::async(std::launch::async, [&] {
    return ipctest::ipcReadFor(client, buffer, std::chrono::milliseconds(kWaitMs),
                               std::chrono::milliseconds(20));
  });
  ASSERT_EQ(read.wait_for(std::chrono::milliseconds(kWaitMs)), std::future_status::ready)
      << "half a reply: the read still waits";
  EXPECT_EQ(read.get(), -1);
  EXPECT_TRUE(trace.contains("(1 pieces read)"));
}

// A signal that interrupts the transport thread's wait must not end it. The handler tells the
// test through a pipe (writing is safe in a signal handler).
int signalPipe[2] = {-1, -1};
void countSignal(int) {
  char one = 1;
  [[maybe_unused]] ssize_t n = write(signalPipe[1], &one, 1);
}

// The threads of this process other than the caller that leave `signal` unblocked.
std::vector<pid_t> threadsTakingSignal(int signal) {
  std::vector<pid_t> takers;
  const pid_t self = static_cast<pid_t>(syscall(SYS_gettid));
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    pid_t tid = static_cast<pid_t>(std::stol(task.path().filename().string()));
    if (tid == self) continue;
    std::ifstream status(task.path() / "status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.rfind("SigBlk:", 0) != 0) continue;
      uint64_t blocked = std::stoull(line.substr(7), nullptr, 16);
      if ((blocked & (uint64_t{1} << (signal - 1))) == 0) takers.push_back(tid);
    }
  }
  return takers;
}

// True once thread `tid` is blocked in poll (or ppoll); false after `bound`.
bool waitUntilInPoll(pid_t tid, std::chrono::milliseconds bound = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < deadline) {
    std::ifstream file("/proc/self/task/" + std::to_string(tid) + "/syscall");
    long number = -1;
    if (file >> number) {
#ifdef SYS_poll
      if (number == SYS_poll) return true;
#endif
      if (number == SYS_ppoll) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));  // polling a condition
  }
  return false;
}

TEST_F(TransportTest, InterruptedWaitIsResumed) {
  struct sigaction action {};
  action.sa_handler = countSignal;  // no SA_RESTART: poll fails with EINTR
  struct sigaction previous {};
  ASSERT_EQ(pipe2(signalPipe, O_CLOEXEC), 0);
  Fd pipeRead(signalPipe[0]);
  Fd pipeWrite(signalPipe[1]);
  ASSERT_EQ(sigaction(SIGUSR1, &action, &previous), 0);
  // Only the transport thread (created before this) leaves the signal unblocked.
  sigset_t usr1;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &usr1, nullptr), 0);
  Fd client = ipctest::udpSocket();
  std::vector<pid_t> takers = threadsTakingSignal(SIGUSR1);
  ASSERT_EQ(takers.size(), 1u) << "only the transport thread may take the signal";
  for (int i = 1; i <= 3; ++i) {
    // The signal is meant for the wait itself, not for the way there or back (under
    // ThreadSanitizer a signal that comes then can even be lost).
    ASSERT_TRUE(waitUntilInPoll(takers[0])) << "the transport thread does not wait";
    ASSERT_EQ(kill(getpid(), SIGUSR1), 0);
    pollfd handled{pipeRead.get(), POLLIN, 0};
    ASSERT_EQ(poll(&handled, 1, kWaitMs), 1) << "the signal was not handled";
    char seen[8];
    ASSERT_EQ(read(pipeRead.get(), seen, sizeof(seen)), 1) << "one signal, one handler call";
    auto request = message(20, {}, static_cast<uint8_t>(i));
    ASSERT_TRUE(ipctest::sendDatagram(client.get(), port_, request));
    expectMessage(request, 0);
  }
  EXPECT_TRUE(exits_.codes().empty());
  server_.reset();
  pthread_sigmask(SIG_UNBLOCK, &usr1, nullptr);
  sigaction(SIGUSR1, &previous, nullptr);
}

TEST_F(TransportTest, StopWakesTheRequestThreadAndEndsTheTransport) {
  std::atomic<int> result{-1};
  std::thread requestThread([&] { result = nextEntry(*server_, -1).result; });
  server_->stop();
  requestThread.join();
  EXPECT_EQ(result.load(), IPC_STOPPED);
  EXPECT_EQ(server_->getIPCError(), IPC_STOPPED);
}

TEST_F(TransportTest, DestroyWhileTheTransportWaitsOnAFullQueue) {
  Fd client = ipctest::udpSocket();
  for (uint8_t i = 0; i < 6; ++i) {
    ASSERT_TRUE(ipctest::sendDatagram(client.get(), port_, message(16, {}, i)));
  }
  queueAfter([](const ipcQueueState& s) { return s.waitingProducers != 0; });
  ASSERT_EQ(server_->queueState().waitingProducers, 1);
  EXPECT_EQ(server_->queueState().num_full, 4);
  server_.reset();  // must not hang
}

size_t openDescriptors() {
  size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    ++count;
  }
  return count;
}

TEST_F(TransportTest, ServerIsCreatedUsedAndDestroyedManyTimes) {
  server_.reset();
  size_t descriptorsBefore = openDescriptors();
  for (int round = 0; round < 100; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    port_ = ipctest::freePort();
    ASSERT_NE(port_, 0);
    server_ = std::make_unique<ipcSock>(2, 0, optionsFor(port_));
    ASSERT_EQ(nextEntry(*server_).text(), "IPC-SERVER_READY");
    Fd udp = ipctest::udpSocket();
    ASSERT_TRUE(ipctest::sendDatagram(udp.get(), port_, message(20)));
    expectMessage(message(20), 0);
    // A connection still open, and one holding half a message, when the server goes.
    Fd tcp = ipctest::tcpConnect(port_);
    ASSERT_TRUE(ipctest::sendAll(tcp.get(), message(30)));
    expectMessage(message(30), 1);
    Fd half = ipctest::tcpConnect(port_);
    ASSERT_TRUE(ipctest::sendAll(half.get(), message(30).data(), 10));
    // Clients that left: one whose disconnect was taken, one whose disconnect is still queued.
    for (bool taken : {true, false}) {
      Fd gone = ipctest::tcpConnect(port_);
      ASSERT_TRUE(ipctest::sendAll(gone.get(), message(12)));
      expectMessage(message(12), 1);
      gone.reset();
      if (taken) expectControl("DP-DISCONNECT");
    }
    queueAfter([](const ipcQueueState& s) { return s.num_full != 0; });
    server_.reset();
    EXPECT_TRUE(ipctest::peerClosed(tcp.get(), kWaitMs)) << "the server closes its connections";
  }
  EXPECT_EQ(openDescriptors(), descriptorsBefore) << "descriptors leak across servers";
  EXPECT_TRUE(exits_.codes().empty());
}

}  // namespace
