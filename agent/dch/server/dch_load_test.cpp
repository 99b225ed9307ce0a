// The DCH server under load and hostile peers, over real loopback sockets: 8 providers send rows
// while 64 TCP clients are connected, a UDP storm of valid and malformed datagrams hits the port,
// a provider drops its connection in the middle of a message and comes back, and consumers
// vanish with their waits parked. Every row a live provider had acknowledged must reach the
// consumer, in order; the server must answer a valid request afterwards; and over repeated rounds
// its memory must not grow.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <malloc.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/dchshared/dch_protocol.h"
#include "agent/dch/server/dch_server.h"
#include "agent/dch/testsupport/dch_server_test_support.h"
#include "agent/dch/testsupport/ipc_test_support.h"
#include "platform/agentutil/dch_codec.h"
#include "platform/trace/trace.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define DCH_LOAD_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define DCH_LOAD_SANITIZED 1
#endif
#endif
#ifndef DCH_LOAD_SANITIZED
#define DCH_LOAD_SANITIZED 0
#endif

namespace {

using namespace std::chrono_literals;
using servertest::Bytes;
using servertest::GroupSpec;

constexpr int kProviders = 8;
constexpr int kRowsPerRound = 500;
constexpr int kVanishingConsumers = 3;
// The server's limit of open TCP connections, all of them in use at the peak of a round: the
// providers, the consumer, the returning provider's old and new connection, the vanishing
// consumers and the rest plain clients.
constexpr int kTcpClients = kIpcMaxClients;
constexpr int kPlainClients = kTcpClients - kProviders - 1 - 2 - kVanishingConsumers;
constexpr int kDatagramsPerRound = 400;
const char kGroup[] = "ROWS";
const char kReturningAppl[] = "LDRET";
const char kReturningSource[] = "LDSRCRET";
constexpr int kReturning = kProviders;  // index of the returning provider in the counters

std::string providerAppl(int p) { return "LDAPP" + std::to_string(p); }
std::string providerSource(int p) { return "LDSRC" + std::to_string(p); }

GroupSpec rowGroup() {
  GroupSpec group;
  group.name = kGroup;
  group.attrRegister = "SEQ,C,4,e,f,sequence;TEXT,D,32,e,f,text";
  return group;
}

Bytes row(uint32_t handle, int32_t sequence) {
  return servertest::dataRequest(handle, dch::kControlData,
                                 {{"SEQ", "", sequence}, {"TEXT", "row text of the load test", {}}});
}

// Resident pages of this process.
long residentPages() {
  std::ifstream statm("/proc/self/statm");
  long size = 0;
  long resident = 0;
  statm >> size >> resident;
  return resident;
}

// A TCP connection that reads whole DCH messages, with a UDP socket on the same local port where
// the server answers a consumer's information requests.
class Stream {
 public:
  explicit Stream(uint16_t port) {
    tcp_.reset(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in local = ipctest::loopback(0);
    if (bind(tcp_.get(), reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0) return;
    udp_.reset(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    local = ipctest::loopback(ipctest::localPort(tcp_.get()));
    if (bind(udp_.get(), reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0) udp_.reset();
    sockaddr_in server = ipctest::loopback(port);
    if (connect(tcp_.get(), reinterpret_cast<sockaddr*>(&server), sizeof(server)) != 0) {
      tcp_.reset();
    }
  }
  bool valid() const { return tcp_.valid() && udp_.valid(); }
  bool send(const Bytes& message) { return ipctest::sendAll(tcp_.get(), message); }
  // The next message from either socket; nullopt when none came in time or the stream ended.
  std::optional<Bytes> receive(int timeoutMs) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
      if (pending_.size() >= 4) {
        uint32_t total = dchMessageLength(pending_.data(), pending_.size());
        if (total < 4) return std::nullopt;
        if (total <= pending_.size()) {
          Bytes message(pending_.begin(), pending_.begin() + total);
          pending_.erase(pending_.begin(), pending_.begin() + total);
          return message;
        }
      }
      int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                      deadline - std::chrono::steady_clock::now())
                                      .count());
      if (left < 0) return std::nullopt;
      pollfd fds[2] = {{tcp_.get(), POLLIN, 0}, {udp_.get(), POLLIN, 0}};
      if (poll(fds, 2, left) <= 0) continue;
      uint8_t chunk[65536];
      if (fds[1].revents != 0) {
        ssize_t n = recv(udp_.get(), chunk, sizeof(chunk), MSG_DONTWAIT);
        if (n > 0) return Bytes(chunk, chunk + n);
      }
      if (fds[0].revents != 0) {
        ssize_t n = recv(tcp_.get(), chunk, sizeof(chunk), MSG_DONTWAIT);
        if (n == 0) return std::nullopt;
        if (n > 0) pending_.insert(pending_.end(), chunk, chunk + n);
      }
    }
  }

 private:
  ipctest::Fd tcp_;
  ipctest::Fd udp_;
  Bytes pending_;
};

// What the consumer has seen; guarded by `mutex`.
struct Seen {
  std::mutex mutex;
  std::condition_variable changed;
  uint32_t rows[kProviders + 1] = {};  // rows received, per provider; also the next sequence
  std::vector<std::string> faults;     // out-of-order rows and unreadable messages
  int returningOffline = 0;            // offline events of the returning provider's source
};

class DchLoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    LOQ1_Configure("none");
    dch::DCHserverOptions options;
    options.transport.dchName = "127.0.0.1";
    options.transport.port = ipctest::freePort(20000, 60000);
    options.transport.timeoutSeconds = 5;
    options.transport.clock = ipctest::noPauses();
    options.transport.exitHandler = [this](int code) { exitCode_ = code; };
    options.exitHandler = [this](int code) { exitCode_ = code; };
    options.consumerHosts = std::string();
    options.ignoreDchErrors = std::string("N");
    server_ = std::make_unique<dch::DCHserver>(options);
    ASSERT_TRUE(server_->waitUntilReady(10s));
    port_ = server_->getPort();

    for (int p = 0; p < kProviders; ++p) {
      providers_.push_back(std::make_unique<servertest::Client>(port_, true));
      auto& provider = *providers_.back();
      ASSERT_EQ(0, provider.call(servertest::registerRequest(providerAppl(p), {rowGroup()})).first);
    }
    consumer_ = std::make_unique<Stream>(port_);
    ASSERT_TRUE(consumer_->valid());
    for (int p = 0; p < kProviders; ++p) {
      ASSERT_TRUE(consumer_->send(servertest::waitOnDataRequest(providerAppl(p), kGroup, 1)));
    }
    ASSERT_TRUE(consumer_->send(servertest::waitOnDataRequest(kReturningAppl, kGroup, 1)));
    ASSERT_TRUE(consumer_->send(servertest::waitForDPStatusRequest(1)));
    // Requests of one connection are taken in order: this answer means every wait is parked.
    ASSERT_TRUE(consumer_->send(servertest::applRequest(dch::dc_getApplAttributes, providerAppl(0))));
    auto confirmed = consumer_->receive(10000);
    ASSERT_TRUE(confirmed.has_value());
    consumerThread_ = std::thread([this] { consume(); });

    for (int p = 0; p < kProviders; ++p) {
      auto [status, handle] =
          providers_[static_cast<size_t>(p)]->call(servertest::onlineRequest(providerAppl(p), kGroup, providerSource(p)));
      ASSERT_EQ(0, status);
      ASSERT_NE(0u, handle);
      handles_.push_back(handle);
    }
  }

  void TearDown() override {
    stopConsumer_ = true;
    if (consumerThread_.joinable()) consumerThread_.join();
    providers_.clear();
    consumer_.reset();
    server_.reset();
    LOQ1_Configure(nullptr);
    EXPECT_EQ(-1, exitCode_.load());
  }

  // The consumer's thread: checks every data message's sequence and notes the status events.
  void consume() {
    while (!stopConsumer_) {
      auto message = consumer_->receive(100);
      if (!message) continue;
      auto fields = servertest::decode(*message);
      std::lock_guard<std::mutex> lock(seen_.mutex);
      if (fields.empty()) {
        seen_.faults.push_back("unreadable message of " + std::to_string(message->size()) + " bytes");
      } else if (fields[0].tag == dch::DCH_sourceName) {
        int index = fields[0].bytes == kReturningSource ? kReturning : -1;
        for (int p = 0; p < kProviders && index < 0; ++p) {
          if (fields[0].bytes == providerSource(p)) index = p;
        }
        // Source, control field, then the values in definition order: SEQ first.
        if (index < 0 || fields.size() < 4 || fields[2].tag != dch::DCH_value ||
            fields[2].bytes.size() != 4) {
          seen_.faults.push_back("unexpected data message from <" + fields[0].bytes + ">");
        } else {
          DchField value;
          const uint8_t* cursor = message->data() + 4;
          const uint8_t* end = message->data() + message->size();
          for (int k = 0; k < 3; ++k) ZOX0_ExtractDataField(&cursor, end, &value, k == 2 ? 'C' : 0);
          uint32_t sequence = value.asUInt32();
          uint32_t& next = seen_.rows[index];
          if (sequence != next) {
            seen_.faults.push_back(fields[0].bytes + ": row " + std::to_string(sequence) +
                                   " where " + std::to_string(next) + " was due");
          }
          next = sequence + 1;
        }
      } else if (fields[0].tag == dch::DCH_applName) {
        const servertest::Field* type = servertest::find(fields, dch::DCH_requestType);
        const servertest::Field* source = servertest::find(fields, dch::DCH_sourceName);
        if (type && source && type->number == dch::dp_offline && source->bytes == kReturningSource) {
          ++seen_.returningOffline;
        }
      }
      seen_.changed.notify_all();
    }
  }

  // Waits until the consumer has every row acknowledged so far; false on time-out.
  bool waitForRows(const uint32_t (&acknowledged)[kProviders + 1]) {
    std::unique_lock<std::mutex> lock(seen_.mutex);
    return seen_.changed.wait_for(lock, 30s, [&] {
      for (int p = 0; p <= kProviders; ++p) {
        if (seen_.rows[p] < acknowledged[p]) return false;
      }
      return true;
    });
  }

  // One provider's rows of a round; each must be acknowledged with status 0.
  void sendRows(int p) {
    auto& provider = *providers_[static_cast<size_t>(p)];
    for (int r = 0; r < kRowsPerRound; ++r) {
      auto [status, handle] = provider.call(row(handles_[static_cast<size_t>(p)], static_cast<int32_t>(acknowledged_[p])));
      if (status != 0) {
        ++rowFailures_;
        return;
      }
      ++acknowledged_[p];
    }
  }

  // A provider that registers, brings its source online, sends rows, and drops its connection in
  // the middle of its next message; it comes back in the next round.
  void returningProvider() {
    servertest::Client provider(port_, true);
    auto registered = provider.call(servertest::registerRequest(kReturningAppl, {rowGroup()}));
    if (registered.first != 0) {
      record("returning provider: dp_register gave " + std::to_string(registered.first));
      return;
    }
    auto [status, handle] = provider.call(servertest::onlineRequest(kReturningAppl, kGroup, kReturningSource));
    if (status != 0) {
      record("returning provider: dp_online gave " + std::to_string(status));
      return;
    }
    for (int r = 0; r < kRowsPerRound / 3; ++r) {
      if (provider.call(row(handle, static_cast<int32_t>(acknowledged_[kReturning]))).first != 0) {
        record("returning provider: a row failed");
        return;
      }
      ++acknowledged_[kReturning];
    }
    int offlineBefore;
    {
      std::lock_guard<std::mutex> lock(seen_.mutex);
      offlineBefore = seen_.returningOffline;
    }
    Bytes half = row(handle, static_cast<int32_t>(acknowledged_[kReturning]));
    half.resize(half.size() / 2);
    provider.send(half);
    provider.close();
    // The server takes the source offline when it sees the connection go; only then may the
    // provider register again.
    std::unique_lock<std::mutex> lock(seen_.mutex);
    if (!seen_.changed.wait_for(lock, 30s, [&] { return seen_.returningOffline > offlineBefore; })) {
      record("returning provider: no offline event after its connection closed");
    }
  }

  // Consumers that park waits and go without a word: reset, closed in the middle of a message,
  // closed plainly.
  void vanishingConsumers() {
    for (int c = 0; c < kVanishingConsumers; ++c) {
      servertest::Client consumer(port_, true);
      consumer.send(servertest::waitOnDataRequest(providerAppl(c), kGroup, 1));
      consumer.send(servertest::waitOnDataRequest(kReturningAppl, kGroup, 1));
      consumer.send(servertest::waitForDPStatusRequest(1));
      if (c == 0) {
        linger abort{1, 0};
        setsockopt(consumer.fd(), SOL_SOCKET, SO_LINGER, &abort, sizeof(abort));
      } else if (c == 1) {
        Bytes half = servertest::waitOnDataRequest(providerAppl(c), kGroup, 1);
        half.resize(half.size() - 5);
        consumer.send(half);
      }
      consumer.close();
    }
  }

  // Datagrams, valid and not: a third of them requests the server answers.
  void udpStorm(uint32_t seed) {
    ipctest::Fd socketFd = ipctest::udpSocket();
    std::mt19937 random(seed);
    auto randomBytes = [&](size_t length) {
      Bytes bytes(length);
      for (auto& b : bytes) b = static_cast<uint8_t>(random());
      return bytes;
    };
    Bytes valid[] = {servertest::applRequest(dch::dc_getApplAttributes, providerAppl(0)),
                     servertest::onlineRequest("LDNONE", kGroup, std::string("x")),
                     servertest::applRequest(dch::dc_getApplications, std::nullopt)};
    Bytes longWord = valid[0];
    dchSetMessageLength(longWord.data(), static_cast<uint32_t>(longWord.size() + 100));
    Bytes shortWord = valid[1];
    dchSetMessageLength(shortWord.data(), 6);
    Bytes wideType = valid[0];
    wideType[9] = 4;  // the request type field claims 4 value bytes
    // Not a live provider's handle: provider requests are taken from any host, and a row whose
    // value is cut short still succeeds and sends the consumer the group's current values again.
    Bytes cutField = servertest::dataRequest(0xFFFFFFF1u, dch::kControlData, {{"SEQ", "", 1}});
    cutField.resize(cutField.size() - 2);
    dchSetMessageLength(cutField.data(), static_cast<uint32_t>(cutField.size()));
    Bytes unknownHandle = row(0xFFFFFFF0u, 0);
    Bytes oversized = randomBytes(5000);
    dchSetMessageLength(oversized.data(), 5000);
    const Bytes* malformed[] = {&longWord, &shortWord, &wideType, &cutField, &unknownHandle,
                                &oversized};
    for (int d = 0; d < kDatagramsPerRound; ++d) {
      Bytes garbage;
      const Bytes* datagram;
      switch (d % 6) {
        case 0:
        case 1:
          datagram = &valid[d % 3];
          break;
        case 2:
          datagram = malformed[(d / 6) % 6];
          break;
        case 3:
          garbage = randomBytes(1 + random() % 600);
          datagram = &garbage;
          break;
        case 4:
          garbage = Bytes();
          datagram = &garbage;
          break;
        default: {
          // A request of a real or an unknown type whose fields are noise. (A framed message
          // without a request type would count as an error of the request loop, which ends the
          // agent at 100; those are kept out of the storm.)
          static const uint16_t kTypes[] = {dch::dp_data, dch::dc_getApplHelp, 0x3001};
          garbage = DchMessageBuilder::request(kTypes[random() % 3], 16).bytes();
          Bytes noise = randomBytes(random() % 100);
          garbage.insert(garbage.end(), noise.begin(), noise.end());
          dchSetMessageLength(garbage.data(), static_cast<uint32_t>(garbage.size()));
          datagram = &garbage;
          break;
        }
      }
      sockaddr_in to = ipctest::loopback(port_);
      sendto(socketFd.get(), datagram->data(), datagram->size(), 0,
             reinterpret_cast<sockaddr*>(&to), sizeof(to));
    }
  }

  // Plain clients holding the rest of the server's connections. They connect one by one before
  // the load (the listen backlog is 5: a burst of connections while the transport waits for room
  // in the request queue would wait for the system's SYN retries), then ask during it.
  void connectPlainClients(std::vector<std::unique_ptr<servertest::Client>>& clients) {
    for (int c = 0; c < kPlainClients; ++c) {
      clients.push_back(std::make_unique<servertest::Client>(port_, true));
      askUnknownApplication(*clients.back());
    }
  }
  void askUnknownApplication(servertest::Client& client) {
    auto [status, handle] =
        client.call(servertest::onlineRequest("LDNONE", kGroup, std::string("x")));
    if (status != dch::DCH_APPL_NOT_REGISTERED) {
      record("plain client: dp_online of an unknown application gave " + std::to_string(status));
    }
  }

  void record(const std::string& fault) {
    std::lock_guard<std::mutex> lock(seen_.mutex);
    seen_.faults.push_back(fault);
  }

  // One round: everything at once, then the checks.
  void round(int index) {
    SCOPED_TRACE("round " + std::to_string(index));
    std::vector<std::unique_ptr<servertest::Client>> clients;
    std::vector<std::thread> threads;
    connectPlainClients(clients);
    threads.emplace_back([&] {
      for (auto& client : clients) askUnknownApplication(*client);
    });
    for (int p = 0; p < kProviders; ++p) threads.emplace_back([this, p] { sendRows(p); });
    threads.emplace_back([this] { returningProvider(); });
    threads.emplace_back([this] { vanishingConsumers(); });
    threads.emplace_back([this, index] { udpStorm(static_cast<uint32_t>(index) + 1); });
    for (auto& t : threads) t.join();

    EXPECT_EQ(0, rowFailures_.load());
    uint32_t acknowledged[kProviders + 1];
    for (int p = 0; p <= kProviders; ++p) acknowledged[p] = acknowledged_[p].load();
    EXPECT_TRUE(waitForRows(acknowledged));
    {
      std::lock_guard<std::mutex> lock(seen_.mutex);
      for (int p = 0; p <= kProviders; ++p) {
        EXPECT_EQ(acknowledged[p], seen_.rows[p]) << "provider " << p;
      }
      for (const auto& fault : seen_.faults) ADD_FAILURE() << fault;
      seen_.faults.clear();
    }
    clients.clear();

    // Afterwards the server still answers, by TCP and by UDP.
    servertest::Client tcp(port_, true);
    EXPECT_EQ(dch::DCH_APPL_NOT_REGISTERED,
              tcp.call(servertest::onlineRequest("LDNONE", kGroup, std::string("x"))).first);
    servertest::Client udp(port_, false);
    auto answer = udp.call(servertest::onlineRequest("LDNONE", kGroup, std::string("y")));
    EXPECT_EQ(dch::DCH_APPL_NOT_REGISTERED, answer.first);
    EXPECT_TRUE(server_->requestLoopRunning());
  }

  std::unique_ptr<dch::DCHserver> server_;
  uint16_t port_ = 0;
  std::atomic<int> exitCode_{-1};
  std::vector<std::unique_ptr<servertest::Client>> providers_;
  std::vector<uint32_t> handles_;
  std::unique_ptr<Stream> consumer_;
  std::thread consumerThread_;
  std::atomic<bool> stopConsumer_{false};
  Seen seen_;
  std::atomic<uint32_t> acknowledged_[kProviders + 1] = {};
  std::atomic<int> rowFailures_{0};
};

TEST_F(DchLoadTest, NothingIsLostAndTheServerStillAnswers) {
  round(1);
  round(2);
  // The vanished consumers and the returning provider left nothing behind: only the consumer's
  // own waits stay parked.
  server_->stop();
  EXPECT_EQ(kProviders + 2, server_->waitingList().getNoOfElements());
  EXPECT_EQ(0, server_->errorCount());
}

// Under the sanitizers the allocator keeps freed memory in quarantine, so resident memory says
// nothing there: the rounds run (for their checks) but the comparison is made only in plain builds.
TEST_F(DchLoadTest, ResidentMemoryDoesNotGrowOverRounds) {
  const int rounds = DCH_LOAD_SANITIZED ? 3 : 10;
  // A fixed threshold sends the large buffers of the test's own request builders (1 MiB for a
  // registration) straight back to the system; with glibc's sliding threshold they would land in
  // the heap and its top would stay resident, which says nothing about the server.
  mallopt(M_MMAP_THRESHOLD, 128 * 1024);
  round(1);
  long afterFirst = residentPages();
  for (int r = 2; r <= rounds; ++r) round(r);
  long afterLast = residentPages();
  if (DCH_LOAD_SANITIZED) GTEST_SKIP() << "resident memory is compared only without sanitizers";
  EXPECT_LE(afterLast, afterFirst + afterFirst / 20)
      << "resident pages after round 1: " << afterFirst << ", after round " << rounds << ": "
      << afterLast;
}

}  // namespace
