// Hostile peers against a live server: each row of the table runs one misbehaving peer while a
// well-behaved provider sends rows over TCP and a TCP consumer waits on their group. In every
// row the well-behaved clients keep being served without the server's clock moving (beyond what
// the row documents), nothing the provider sent is lost, what the server holds for peers stays
// within its bounds, and destroying the server waits on no peer.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "agent/dch/server/dch_peer_host.h"
#include "agent/dch/testsupport/dch_live_server_fixture.h"
#include "agent/dch/testsupport/dch_server_test_access.h"
#include "agent/dch/testsupport/dch_server_test_support.h"
#include "platform/agentutil/dch_codec.h"
#include "platform/dchclient/dch_client.h"
#include "platform/dchshared/zoxa.h"
#include "platform/trace/trace_capture.h"

namespace {

using servertest::Bytes;
using servertest::Client;
using servertest::GroupSpec;
using Access = dch::DCHserverTestAccess;
using namespace std::chrono_literals;

// Real-time bound on anything the test waits for: far beyond what a healthy run takes, it only
// catches hangs. The server's clock is a ManualClock and is what the checks are about.
constexpr auto kHang = 30s;
constexpr int kHangMs = 30000;
// The server keeps replies for a silent TCP peer this long: a destruction that waited on a peer
// would take this long, far past kHang.
constexpr int kPeerTimeoutSeconds = 600;
// Rows the provider sends at least, and at most, in each row of the table.
constexpr int kMinRows = 200;
constexpr int kMaxRows = 20000;
// Rows a hostile peer sends with the provider's handle carry values from here on.
constexpr int32_t kForeignRowValue = 1000000;

bool roundTrip(Client& client) {
  return client.call(servertest::applRequest(dch::dp_unregister, std::string("NOSUCHAPP")))
             .first == -1;
}

// A definition the registry refuses: more attributes than a group may hold.
GroupSpec refusedGroup(const std::string& name) {
  GroupSpec group{name};
  group.attrRegister.clear();
  for (int i = 0; i <= 64; ++i) group.attrRegister += "A" + std::to_string(i) + ",C,4,e,f,help;";
  return group;
}

class HostilePeersTest;

struct HostileCase {
  const char* name;
  // Runs before the well-behaved consumer parks its wait; may move the clock (it says why).
  std::function<void(HostilePeersTest&)> ahead;
  // The hostile peer, run while the provider sends rows.
  std::function<void(HostilePeersTest&)> act;
  // Checks on the stopped server (its request thread joined).
  std::function<void(HostilePeersTest&)> afterStop;
};

void PrintTo(const HostileCase& c, std::ostream* os) { *os << c.name; }

class HostilePeersTest : public ::testing::TestWithParam<HostileCase> {
 public:
  void SetUp() override {
    dch::DCHserverOptions options;
    options.transport.dchName = "127.0.0.1";
    options.transport.port = ipctest::freePort(20000, 60000);
    options.transport.timeoutSeconds = kPeerTimeoutSeconds;
    options.clock = &clock_;
    options.transport.exitHandler = [this](int code) { exitCode_ = code; };
    options.exitHandler = [this](int code) { exitCode_ = code; };
    options.services = &services_;
    server_ = std::make_unique<dch::DCHserver>(options);
    ASSERT_TRUE(server_->waitUntilReady(10s));
    port_ = server_->getPort();

    provider_ = std::make_unique<Client>(port_, true);
    GroupSpec g1{"G1"}, g2{"G2"};
    g1.attrRegister = g2.attrRegister = "COUNT,C,4,e,f,sequence";
    ASSERT_EQ(provider_->call(servertest::registerRequest("WELL", {g1, g2})).first, 0);
    auto [status1, handle1] = provider_->call(servertest::onlineRequest("WELL", "G1", "src"));
    auto [status2, handle2] = provider_->call(servertest::onlineRequest("WELL", "G2", "src"));
    ASSERT_EQ(status1, 0);
    ASSERT_EQ(status2, 0);
    handle1_ = handle1;
    handle2_ = handle2;
  }

  void TearDown() override {
    server_.reset();
    peers_.clear();
    fds_.clear();
  }

  // A client of the server's port that stays open until the server is gone.
  Client& peer(bool tcp) {
    peers_.push_back(std::make_unique<Client>(port_, tcp));
    EXPECT_TRUE(peers_.back()->valid());
    return *peers_.back();
  }
  void keep(ipctest::Fd fd) { fds_.push_back(std::move(fd)); }
  // A row of the group G1 with `value`, as the provider sends it.
  Bytes row(uint32_t handle, int32_t value) const {
    return servertest::dataRequest(handle, std::nullopt, {{"COUNT", "", value}});
  }
  // A row a hostile peer sent with the provider's handle and that the consumer will see.
  void expectForeignRow() { ++foreignRows_; }

  dch::DCHserver& server() { return *server_; }
  uint16_t port() const { return port_; }
  uint32_t handle1() const { return handle1_; }
  uint32_t handle2() const { return handle2_; }
  zox::ManualClock& clock() { return clock_; }
  TraceCapture& trace() { return trace_; }

 protected:
  // The provider sends rows (each answered 0) until the hostile peer is done and at least
  // kMinRows went; the consumer counts the rows it gets by their value.
  void runWithWellBehavedTraffic(const std::function<void(HostilePeersTest&)>& act) {
    std::atomic<bool> actDone{false};
    std::atomic<int> sent{-1};  // the number sent, once the provider is done
    std::map<int32_t, int> seen;
    std::thread consumer([&] {
      // A hang is kHang without a row.
      auto deadline = std::chrono::steady_clock::now() + kHang;
      int received = 0;
      while (std::chrono::steady_clock::now() < deadline) {
        const int target = sent.load();
        if (target >= 0 && received >= target + foreignRows_.load()) break;
        // Waits a short while for a row to begin, then reads it whole: a row cut by a short
        // time-out would leave the stream out of step.
        pollfd readable{consumer_->fd(), POLLIN, 0};
        if (poll(&readable, 1, 100) <= 0) continue;
        auto message = servertest::readTcpMessage(consumer_->fd(), kHangMs);
        if (!message) {
          ADD_FAILURE() << "the consumer's stream broke off";
          break;
        }
        deadline = std::chrono::steady_clock::now() + kHang;
        auto fields = servertest::decode(*message);
        const servertest::Field* value = servertest::find(fields, dch::DCH_value);
        if (value == nullptr) {
          ADD_FAILURE() << "the consumer got a message that is not a row";
          continue;
        }
        ++seen[value->number];
        ++received;
      }
    });
    std::vector<int32_t> badStatus;
    std::thread provider([&] {
      int count = 0;
      while (count < kMaxRows && (count < kMinRows || !actDone.load())) {
        int32_t status = provider_->call(row(handle1_, count)).first;
        if (status != 0) badStatus.push_back(count);
        ++count;
      }
      sent.store(count);
    });
    act(*this);
    actDone.store(true);
    provider.join();
    consumer.join();

    EXPECT_TRUE(badStatus.empty()) << badStatus.size() << " provider rows not answered 0, first "
                                   << badStatus.front();
    const int total = sent.load();
    int missing = 0, repeated = 0;
    std::string missingValues;
    for (int32_t value = 0; value < total; ++value) {
      auto it = seen.find(value);
      if (it == seen.end()) {
        if (++missing <= 20) missingValues += " " + std::to_string(value);
      } else if (it->second != 1) {
        ++repeated;
      }
    }
    EXPECT_EQ(missing, 0) << "of " << total << " rows the provider sent:" << missingValues
                          << traceErrorsBut("demand-report");
    EXPECT_EQ(repeated, 0);
    const int foreign = seen.count(kForeignRowValue) ? seen[kForeignRowValue] : 0;
    EXPECT_EQ(foreign, foreignRows_.load());
    EXPECT_EQ(seen.size(), static_cast<size_t>(total + (foreign > 0 ? 1 : 0)))
        << "rows the provider never sent";
  }

  // The trace lines for a failure message, but those containing `noise`.
  std::string traceErrorsBut(const std::string& noise) const {
    std::string text;
    for (const auto& line : trace_.lines()) {
      if (line.text.find(noise) == std::string::npos) text += "\n  " + line.text;
    }
    return text;
  }

  // Well-behaved requests on new connections, by TCP and by UDP, are answered at once.
  void expectOthersServed() {
    Client tcp(port_, true), udp(port_, false);
    EXPECT_TRUE(roundTrip(tcp));
    EXPECT_TRUE(roundTrip(udp));
    EXPECT_TRUE(roundTrip(*provider_));
  }

  // What the stopped server holds for peers is within its bounds.
  void expectWithinBounds() {
    const DCwaitingList& list = Access::waitingList(*server_);
    const DCwaitingListLimits& limits = list.limits();
    EXPECT_LE(list.getNoOfElements(), limits.maxEntries);
    std::map<uint32_t, int32_t> ofHost;
    for (const auto& entry : list.entries()) {
      // The agent's own waits are bounded by the agent, not by the host's bound.
      if (entry.ownWait) continue;
      ++ofHost[dch::peerHostKey(entry.clientAddr.data(), entry.clientAddrLen)];
    }
    for (const auto& [host, count] : ofHost) {
      EXPECT_LE(count, limits.maxEntriesPerHost) << "host " << dch::peerHostText(host);
    }
    const dch::DemandReportWaits& demand = Access::demandReports(*server_);
    EXPECT_LE(demand.size(), static_cast<size_t>(demand.limits().maxPending));
    // Every peer of these tests is on loopback: one host.
    EXPECT_LE(demand.size(), static_cast<size_t>(demand.limits().maxPendingPerHost));
    EXPECT_LE(Access::registry(*server_).getNoOfElements(), server_->getMaxApplications());
  }

  zox::ManualClock clock_;
  livetest::ServicesWithSamples services_;
  TraceCapture trace_{"error"};
  std::unique_ptr<dch::DCHserver> server_;
  uint16_t port_ = 0;
  std::unique_ptr<Client> provider_;
  std::unique_ptr<Client> consumer_;
  uint32_t handle1_ = 0, handle2_ = 0;
  std::atomic<int> foreignRows_{0};
  std::atomic<int> exitCode_{-1};
  std::vector<std::unique_ptr<Client>> peers_;
  std::vector<ipctest::Fd> fds_;
};

TEST_P(HostilePeersTest, OthersKeepBeingServed) {
  const HostileCase& c = GetParam();
  if (c.ahead) c.ahead(*this);
  ASSERT_FALSE(HasFatalFailure());
  // From here the server's clock stands still: every answer below comes without it moving.
  const auto clockAtStart = clock_.elapsed();

  consumer_ = std::make_unique<Client>(port_, true);
  ASSERT_TRUE(consumer_->send(servertest::waitOnDataRequest("WELL", "G1", 1)));
  ASSERT_TRUE(roundTrip(*consumer_));

  runWithWellBehavedTraffic(c.act);
  expectOthersServed();
  EXPECT_EQ(clock_.elapsed(), clockAtStart) << "the server's clock moved for a peer";

  // Stopping and destroying the server, with every hostile peer still connected, waits on none.
  const auto start = std::chrono::steady_clock::now();
  server_->stop();
  EXPECT_EQ(exitCode_.load(), -1);
  EXPECT_EQ(Access::errorCount(*server_), 0);
  expectWithinBounds();
  if (c.afterStop) c.afterStop(*this);
  server_.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - start, kHang) << "destruction waited on a peer";
}

// ---- the rows ----------------------------------------------------------------------------------

Bytes waitForActionRequest(const std::string& source) {
  auto m = DchMessageBuilder::request(dch::dp_waitForAction, 256);
  m.addInt16(dch::DCH_actionType, 1);
  m.addText(dch::DCH_sourceName, source);
  return m.bytes();
}

Bytes demandReportRequest(const std::string& source) {
  auto m = DchMessageBuilder::request(dch::dp_setDemandReportOption, 512);
  m.addInt16(dch::DCH_controlField, 1);
  m.addText(dch::DCH_applName, "WELL");
  m.addText(dch::DCH_attrGroup, "G1");
  m.addText(dch::DCH_sourceName, source);
  return m.bytes();
}

void registerLongHelp(HostilePeersTest& t, const std::string& applName, int groups) {
  Client& registrant = t.peer(true);
  ASSERT_EQ(registrant.call(servertest::registerRequest(applName, servertest::longHelpGroups(groups)))
                .first,
            0);
}

// A UDP consumer asks for a help answer of many datagrams: the first goes at once, the others
// would follow one a second of the server's clock, which stands still; the server is destroyed
// with them still to send.
void largeUdpAnswer(HostilePeersTest& t) {
  registerLongHelp(t, "BIGHELP", 14);
  Client& consumer = t.peer(false);
  ASSERT_TRUE(consumer.send(servertest::applRequest(dch::dc_getApplHelp, "BIGHELP")));
  auto first = consumer.receive(kHangMs);
  ASSERT_TRUE(first);
  ASSERT_EQ(first->size(), static_cast<size_t>(kIpcUdpReplySize));
  EXPECT_GT(dchMessageLength(first->data(), first->size()), 10u * kIpcUdpReplySize);
}

// A TCP consumer with a small receive buffer asks for large answers and reads none: it is
// dropped when its unread replies pass the bound.
void tcpConsumerThatNeverReads(HostilePeersTest& t) {
  registerLongHelp(t, "BIGHELP", 14);
  ipctest::Fd stuck = ipctest::tcpConnect(t.port(), 4096);
  ASSERT_TRUE(stuck.valid());
  const Bytes request = servertest::applRequest(dch::dc_getApplHelp, "BIGHELP");
  for (int i = 0; i < 150; ++i) ASSERT_TRUE(ipctest::sendAll(stuck.get(), request));
  EXPECT_TRUE(servertest::waitUntil([&] { return t.trace().contains("bytes of replies unread"); },
                                    kHang));
  EXPECT_TRUE(ipctest::peerClosed(stuck.get(), kHangMs));
  t.keep(std::move(stuck));
}

// 20,000 action waits from one host (loopback, where the consumer also waits), 64 in flight at a
// time: each answered, those beyond the host's bound with -1.
void twentyThousandParkedWaits(HostilePeersTest& t) {
  Client& waiter = t.peer(false);
  const int32_t perHost = Access::waitingList(t.server()).limits().maxEntriesPerHost;
  int parked = 0, refused = 0;
  constexpr int kWaits = 20000, kWindow = 64;
  for (int i = 0; i < kWaits; i += kWindow) {
    const int end = std::min(i + kWindow, kWaits);
    for (int j = i; j < end; ++j) {
      ASSERT_TRUE(waiter.send(waitForActionRequest("SRC" + std::to_string(j))));
    }
    for (int j = i; j < end; ++j) {
      auto reply = waiter.receive(kHangMs);
      ASSERT_TRUE(reply) << "wait " << j << " was not answered";
      const auto fields = servertest::decode(*reply);
      const servertest::Field* status = servertest::find(fields, dch::DCH_status);
      ASSERT_NE(status, nullptr);
      (status->number == 0 ? parked : refused) += 1;
      ASSERT_TRUE(status->number == 0 || status->number == -1) << status->number;
    }
  }
  EXPECT_EQ(parked + refused, kWaits);
  EXPECT_EQ(parked, perHost - 1);  // the consumer's wait counts for the host too
  EXPECT_GE(refused, kWaits - perHost);
  EXPECT_TRUE(t.trace().contains("entries on the waiting list; request <1040> refused"));
}

// 1,000 demand-report requests for sources that never come, on one connection: those within the
// host's bound wait (the clock stands still), the others are answered -1 at once.
void thousandDemandReports(HostilePeersTest& t) {
  Client& asker = t.peer(true);
  constexpr int kRequests = 1000;
  for (int i = 0; i < kRequests; ++i) {
    ASSERT_TRUE(asker.send(demandReportRequest("NEVER" + std::to_string(i))));
  }
  const int perHost = dch::DemandReportLimits{}.maxPendingPerHost;
  for (int i = 0; i < kRequests - perHost; ++i) {
    auto reply = asker.receive(kHangMs);
    ASSERT_TRUE(reply) << "refusal " << i << " did not come";
    const auto fields = servertest::decode(*reply);
    const servertest::Field* status = servertest::find(fields, dch::DCH_status);
    ASSERT_NE(status, nullptr);
    ASSERT_EQ(status->number, -1);
  }
  EXPECT_TRUE(roundTrip(asker)) << "more answers than refusals";
  EXPECT_TRUE(t.trace().contains("demand-report requests waiting; request for"));
}

void thousandDemandReportsHeld(HostilePeersTest& t) {
  EXPECT_EQ(Access::demandReports(t.server()).size(),
            static_cast<size_t>(dch::DemandReportLimits{}.maxPendingPerHost));
}

// Registrations refused at their second group, again and again: none leaves anything behind, and
// the all-applications answer still comes.
void halfFailingRegistration(HostilePeersTest& t) {
  Client& registrant = t.peer(true);
  for (int i = 0; i < 100; ++i) {
    ASSERT_EQ(registrant.call(servertest::registerRequest("HALF" + std::to_string(i),
                                                          {GroupSpec{"G1"}, refusedGroup("G2")}))
                  .first,
              -1);
  }
  Client& lister = t.peer(false);
  ASSERT_TRUE(lister.send(servertest::applRequest(dch::dc_getApplications, std::nullopt)));
  auto answer = lister.receive(kHangMs);
  ASSERT_TRUE(answer);
  const auto fields = servertest::decode(*answer);
  const servertest::Field* info = servertest::find(fields, dch::DCH_infoText);
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(info->bytes, "WELL,G1,P,300,SNMP:G2,P,300,SNMP:;");
}

void halfFailingRegistrationLeftNothing(HostilePeersTest& t) {
  EXPECT_EQ(Access::registry(t.server()).getNoOfElements(), 1);
  EXPECT_EQ(Access::registry(t.server()).searchApplSpaceNames("HALF0"), nullptr);
}

// Another host with the provider's handle is refused (decided by the host that brought the
// source online; the test has loopback only, so the decision is asked for a foreign requester).
// Another loopback connection is the same host and is served: the row reaches the consumer.
void foreignHostUsesTheHandle(HostilePeersTest& t) {
  sockaddr_in local = servertest::address("127.0.0.1", 40000);
  sockaddr_in foreign = servertest::address("192.0.2.31", 40000);
  const uint32_t owner = dch::peerHostKey(&local, sizeof local);
  EXPECT_FALSE(dch::handleAnswersTo(owner, &foreign, sizeof foreign));
  EXPECT_TRUE(dch::handleAnswersTo(owner, &local, sizeof local));

  Client& other = t.peer(true);
  t.expectForeignRow();
  EXPECT_EQ(other.call(t.row(t.handle1(), kForeignRowValue)).first, 0);
  EXPECT_EQ(other.call(t.row(t.handle1() + 1000, kForeignRowValue)).first, -1)
      << "a handle never given out was taken";
}

// Two UDP consumers on one host (two ports) wait on G2: the rows go to the first; when it
// cancels, to the second, which kept its wait.
void twoUdpConsumersOnOneHost(HostilePeersTest& t) {
  Client& first = t.peer(false);
  Client& second = t.peer(false);
  for (Client* consumer : {&first, &second}) {
    ASSERT_TRUE(consumer->send(servertest::waitOnDataRequest("WELL", "G2", 1)));
    ASSERT_TRUE(roundTrip(*consumer));
  }
  Client& provider = t.peer(true);
  ASSERT_EQ(provider.call(t.row(t.handle2(), 7)).first, 0);
  EXPECT_TRUE(first.receive(kHangMs).has_value());
  ASSERT_TRUE(first.send(servertest::waitOnDataRequest("WELL", "G2", 0)));
  ASSERT_TRUE(roundTrip(first));
  ASSERT_EQ(provider.call(t.row(t.handle2(), 8)).first, 0);
  EXPECT_TRUE(second.receive(kHangMs).has_value());
  EXPECT_FALSE(first.receive(0).has_value());
}

// A UDP consumer waits on G1 ahead of the well-behaved consumer and goes away without cancelling.
// Its wait ends after its lifetime: the clock moves by that lifetime here, before the provider's
// rows start (the only clock movement of the table). From then every row reaches the live
// consumer.
void departedUdpConsumerAhead(HostilePeersTest& t) {
  {
    Client departed(t.port(), false);
    ASSERT_TRUE(departed.send(servertest::waitOnDataRequest("WELL", "G1", 1)));
    ASSERT_TRUE(roundTrip(departed));
  }
  const int64_t lifetime = DCwaitingListLimits{}.udpWaitLifetimeSeconds;
  t.clock().advance(std::chrono::seconds(lifetime));
}

// 200 TCP connections opened back to back, each with one request and closed at once; then a
// burst of 50 opened together before any is used. Each is served.
void twoHundredConnections(HostilePeersTest& t) {
  for (int i = 0; i < 200; ++i) {
    Client connection(t.port(), true);
    ASSERT_TRUE(connection.valid()) << "connection " << i;
    ASSERT_TRUE(roundTrip(connection)) << "connection " << i;
  }
  std::vector<Client*> burst;
  for (int i = 0; i < 50; ++i) burst.push_back(&t.peer(true));
  for (size_t i = 0; i < burst.size(); ++i) {
    EXPECT_TRUE(roundTrip(*burst[i])) << "connection " << i << " of the burst";
  }
}

// 1,000 well-framed datagrams without a request type, 50 in flight at a time: each dropped with a
// trace line and counted, none counted as a failure of the server.
void thousandDatagramsWithoutType(HostilePeersTest& t) {
  Client& sender = t.peer(false);
  auto noType = DchMessageBuilder(64);
  noType.addInt32(dch::DCH_status, 1);
  const int droppedBefore = Access::droppedMessages(t.server());
  for (int i = 0; i < 1000; i += 50) {
    for (int j = 0; j < 50; ++j) ASSERT_TRUE(sender.send(noType.bytes()));
    ASSERT_TRUE(roundTrip(sender));
  }
  EXPECT_EQ(Access::droppedMessages(t.server()) - droppedBefore, 1000);
  EXPECT_GE(t.trace().count("DCH_requestType missing"), 1000u);
}

// Linux's socket option that narrows the ports a connect may take (linux/in.h; the C library's
// headers do not have it).
constexpr int kIpLocalPortRange = 51;

// The TCP sockets of this process connected to the server's port `port` (their local ends).
std::set<std::pair<uint32_t, uint16_t>> connectionsTo(uint16_t port) {
  std::set<std::pair<uint32_t, uint16_t>> ends;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::atoi(entry.path().filename().c_str());
    int type = 0;
    socklen_t typeLength = sizeof type;
    sockaddr_in peer{}, local{};
    socklen_t peerLength = sizeof peer, localLength = sizeof local;
    if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &typeLength) != 0 || type != SOCK_STREAM ||
        getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerLength) != 0 ||
        peer.sin_family != AF_INET || ntohs(peer.sin_port) != port ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localLength) != 0) {
      continue;
    }
    ends.insert({local.sin_addr.s_addr, local.sin_port});
  }
  return ends;
}

// Sends numbered data waits for WELL/G2 on `fd` until the server refuses one, at most
// `attempts`; the number refused (0: every one was parked).
int numberedWaitsUntilRefused(int fd, int attempts) {
  for (int i = 1; i <= attempts; ++i) {
    auto wait = DchMessageBuilder::request(dch::dc_waitOnData, 256);
    wait.addText(dch::DCH_applName, "WELL");
    wait.addText(dch::DCH_attrGroup, "G2");
    wait.addInt32(dch::DCH_status, 1);
    wait.addInt32(dch::DCH_objectPtr, i);
    if (!ipctest::sendAll(fd, wait.bytes())) return 0;
  }
  // The answer to a plain request comes after every refusal sent before it.
  if (!ipctest::sendAll(fd, servertest::applRequest(dch::dp_unregister, std::string("NOSUCH")))) {
    return 0;
  }
  int refused = 0;
  while (auto message = servertest::readTcpMessage(fd, kHangMs)) {
    const auto fields = servertest::decode(*message);
    if (servertest::find(fields, dch::DCH_objectPtr) == nullptr) break;
    ++refused;
  }
  return refused;
}

// A local user's socket takes the address and port of the agent's shared data-wait connection
// for a connection to another loopback address of the port (the system gives a port to several
// connections with different destinations), and parks numbered data waits: they get no exemption
// from the host's bound. Nor does a connection that shares only one end with a connection the
// agent registered as its own.
void outsidePeerPassingAsTheAgent(HostilePeersTest& t) {
  ASSERT_EQ(DCH_api_init(DchEndpoint{"127.0.0.1", t.port(), 10}), 0);
  const auto before = connectionsTo(t.port());
  DchWait* own = dc_waitOnDataInitialize("WELL", "G2");
  ASSERT_NE(own, nullptr);
  std::vector<std::pair<uint32_t, uint16_t>> added;
  for (const auto& end : connectionsTo(t.port())) {
    if (before.count(end) == 0) added.push_back(end);
  }
  ASSERT_EQ(added.size(), 1u) << "the shared data-wait connection";
  const int attempts = Access::waitingList(t.server()).limits().maxEntriesPerHost + 5;
  const sockaddr_in elsewhere = servertest::address("127.0.0.2", t.port());

  ipctest::Fd posing(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const uint16_t sharedPort = ntohs(added[0].second);
  const uint32_t range = (uint32_t{sharedPort} << 16) | sharedPort;
  ASSERT_EQ(setsockopt(posing.get(), IPPROTO_IP, kIpLocalPortRange, &range, sizeof range), 0);
  if (connect(posing.get(), reinterpret_cast<const sockaddr*>(&elsewhere), sizeof elsewhere) ==
      0) {
    EXPECT_EQ(ipctest::localPort(posing.get()), sharedPort);
    EXPECT_GE(numberedWaitsUntilRefused(posing.get(), attempts), 5)
        << "waits of a peer with the agent's address and port were parked beyond the bound";
  } else {
    // The agent's connection holds its address and port for itself: no socket can present them.
    EXPECT_TRUE(errno == EADDRNOTAVAIL || errno == EADDRINUSE) << errno;
  }

  ipctest::Fd halfMatch(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in local = servertest::address("127.0.0.1", 0);
  ASSERT_EQ(bind(halfMatch.get(), reinterpret_cast<sockaddr*>(&local), sizeof local), 0);
  local.sin_port = htons(ipctest::localPort(halfMatch.get()));
  const sockaddr_in dch = servertest::address("127.0.0.1", t.port());
  ZOXA_RegisterOwnConnection(local, dch);
  ASSERT_EQ(connect(halfMatch.get(), reinterpret_cast<const sockaddr*>(&elsewhere),
                    sizeof elsewhere),
            0);
  EXPECT_GE(numberedWaitsUntilRefused(halfMatch.get(), attempts), 5)
      << "waits of a peer sharing one end with an own connection were parked beyond the bound";
  ZOXA_UnregisterOwnConnection(local, dch);

  dc_waitOnDataDestroy(own);
  DCH_api_destroy();
}

const HostileCase kCases[] = {
    {"LargeUdpAnswer", nullptr, largeUdpAnswer, nullptr},
    {"TcpConsumerThatNeverReads", nullptr, tcpConsumerThatNeverReads, nullptr},
    {"TwentyThousandParkedWaitsFromOneHost", nullptr, twentyThousandParkedWaits, nullptr},
    {"ThousandParkedDemandReports", nullptr, thousandDemandReports, thousandDemandReportsHeld},
    {"HalfFailingRegistration", nullptr, halfFailingRegistration,
     halfFailingRegistrationLeftNothing},
    {"ForeignHostUsesAnothersHandle", nullptr, foreignHostUsesTheHandle, nullptr},
    {"TwoUdpConsumersOnOneHost", nullptr, twoUdpConsumersOnOneHost, nullptr},
    {"DepartedUdpConsumerAheadOfALiveOne", departedUdpConsumerAhead, [](HostilePeersTest&) {},
     nullptr},
    {"TwoHundredConnectionsBackToBack", nullptr, twoHundredConnections, nullptr},
    {"ThousandDatagramsWithoutRequestType", nullptr, thousandDatagramsWithoutType, nullptr},
    {"OutsidePeerPassingAsTheAgentsSharedConnection", nullptr, outsidePeerPassingAsTheAgent,
     nullptr},
};

INSTANTIATE_TEST_SUITE_P(Table, HostilePeersTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
