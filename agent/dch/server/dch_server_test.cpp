// The DCH server over real UDP and TCP on 127.0.0.1: providers and consumers as separate
// clients, disconnects, floods of bad input, the error limit, and repeated start and stop.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "agent/dch/testsupport/dch_server_test_support.h"
#include "platform/agentutil/productspec.h"
#include "platform/dchshared/zoxa.h"
#include "platform/trace/trace_capture.h"

namespace {

using namespace servertest;
using dch::DCHserver;
using std::chrono::milliseconds;

class Running {
 public:
  explicit Running(const char* ignoreErrors = "") {
    port = ipctest::freePort();
    dch::DCHserverOptions options;
    options.transport.port = port;
    options.transport.timeoutSeconds = 5;
    options.clock = &clock;
    options.exitHandler = exits.hook();
    options.ignoreDchErrors = std::string(ignoreErrors);
    options.consumerHosts = std::string();
    options.maxApplications = std::string();
    server = std::make_unique<DCHserver>(std::move(options));
    ready = server->waitUntilReady(milliseconds(10000));
  }
  ipctest::ExitRecorder exits;
  zox::ManualClock clock;
  std::unique_ptr<DCHserver> server;
  uint16_t port = 0;
  bool ready = false;
};

// Waits for `count` messages on `client`; fewer when they stop coming.
std::vector<std::vector<Field>> receiveMessages(Client& client, size_t count, int timeoutMs = 10000) {
  std::vector<std::vector<Field>> out;
  while (out.size() < count) {
    auto message = client.receive(timeoutMs);
    if (!message) break;
    out.push_back(decode(*message));
  }
  return out;
}

// A request whose answer shows that everything sent earlier on the same socket was processed.
bool roundTrip(Client& client) {
  return client.call(applRequest(dch::dp_unregister, std::string("NOSUCHAPP"))).first == -1;
}

class DchServerEndToEnd : public ::testing::TestWithParam<bool> {};

TEST_P(DchServerEndToEnd, ProviderDataReachesDataAndStatusWaiters) {
  const bool tcp = GetParam();
  Running r;
  ASSERT_TRUE(r.ready);
  Client provider(r.port, tcp), dataWaiter(r.port, tcp), statusWaiter(r.port, tcp);
  ASSERT_TRUE(provider.valid() && dataWaiter.valid() && statusWaiter.valid());

  GroupSpec group{"G1"};
  group.attrRegister = "NAME,D,16,e,f,h;COUNT,C,4,e,f,h";
  ASSERT_EQ(provider.call(registerRequest("APP", {group})).first, 0);

  ASSERT_TRUE(statusWaiter.send(waitForDPStatusRequest(1)));
  ASSERT_TRUE(roundTrip(statusWaiter));
  ASSERT_TRUE(dataWaiter.send(waitOnDataRequest("app", "g1", 1)));
  ASSERT_TRUE(roundTrip(dataWaiter));

  auto [status, handle] = provider.call(onlineRequest("APP", "G1", std::string("host1.example.com")));
  ASSERT_EQ(status, 0);
  ASSERT_NE(handle, 0u);
  auto online = receiveMessages(statusWaiter, 1);
  ASSERT_EQ(online.size(), 1u);
  EXPECT_EQ(find(online[0], dch::DCH_applName)->bytes, "APP");
  EXPECT_EQ(find(online[0], dch::DCH_attrGroup)->bytes, "G1");
  EXPECT_EQ(find(online[0], dch::DCH_sourceName)->bytes, "host1");
  EXPECT_EQ(find(online[0], dch::DCH_hostAddr)->bytes, "ip:#host[1]");
  EXPECT_EQ(find(online[0], dch::DCH_hostInfo)->bytes, "Linux~x");
  EXPECT_EQ(find(online[0], dch::DCH_requestType)->number, dch::dp_online);

  ASSERT_EQ(provider.call(dataRequest(handle, std::nullopt, {{"NAME", "value1", {}}, {"COUNT", "", 5}})).first, 0);
  auto data = receiveMessages(dataWaiter, 1);
  ASSERT_EQ(data.size(), 1u);
  ASSERT_GE(data[0].size(), 4u);
  EXPECT_EQ(data[0][0].tag, dch::DCH_sourceName);
  EXPECT_EQ(data[0][0].bytes, "host1");
  EXPECT_EQ(data[0][1].tag, dch::DCH_controlField);
  EXPECT_EQ(data[0][1].number, dch::kControlData);
  EXPECT_EQ(data[0][2].tag, dch::DCH_value);
  EXPECT_EQ(data[0][2].bytes.substr(0, 6), "value1");
  EXPECT_EQ(data[0][3].tag, dch::DCH_value);
  EXPECT_EQ(data[0][3].number, 5);

  // Descriptions come back on the requester's own socket, whatever the transport.
  ASSERT_TRUE(dataWaiter.send(applRequest(dch::dc_getApplAttributes, std::string("APP"))));
  auto info = receiveMessages(dataWaiter, 1);
  ASSERT_EQ(info.size(), 1u);
  EXPECT_EQ(find(info[0], dch::DCH_infoText)->bytes, "G1,NAME,D,16:COUNT,C,4:;");

  ASSERT_EQ(provider.call(handleRequest(dch::dp_offline, handle)).first, 0);
  auto offline = receiveMessages(statusWaiter, 1);
  ASSERT_EQ(offline.size(), 1u);
  EXPECT_EQ(find(offline[0], dch::DCH_requestType)->number, dch::dp_offline);
  EXPECT_EQ(find(offline[0], dch::DCH_sourceName)->bytes, "host1");
  EXPECT_TRUE(r.exits.codes().empty());
}

INSTANTIATE_TEST_SUITE_P(UdpAndTcp, DchServerEndToEnd, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Tcp" : "Udp"; });

TEST(DchServerUdpWaiters, TwoConsumersOnOneHostEachKeepTheirWait) {
  // Two UDP consumers on one host (two ports) wait on one group: the rows go to the first; when
  // it cancels, to the second, which was never evicted.
  Running r;
  ASSERT_TRUE(r.ready);
  Client provider(r.port, true), first(r.port, false), second(r.port, false);
  GroupSpec group{"G1"};
  ASSERT_EQ(provider.call(registerRequest("APP", {group})).first, 0);
  auto [status, handle] = provider.call(onlineRequest("APP", "G1", std::string("src")));
  ASSERT_EQ(status, 0);
  for (Client* consumer : {&first, &second}) {
    ASSERT_TRUE(consumer->send(waitOnDataRequest("APP", "G1", 1)));
    ASSERT_TRUE(roundTrip(*consumer));
  }
  Bytes row = dataRequest(handle, std::nullopt, {{"COUNT", "", 7}});
  ASSERT_EQ(provider.call(row).first, 0);
  EXPECT_EQ(receiveMessages(first, 1).size(), 1u);
  ASSERT_TRUE(first.send(waitOnDataRequest("APP", "G1", 0)));
  ASSERT_TRUE(roundTrip(first));
  ASSERT_EQ(provider.call(row).first, 0);
  EXPECT_EQ(receiveMessages(second, 1).size(), 1u);
  EXPECT_FALSE(first.receive(0).has_value());
}

TEST(DchServerDisconnect, TakesEverySourceOfflineAndDropsTheClientsWaiters) {
  Running r;
  ASSERT_TRUE(r.ready);
  Client statusWaiter(r.port, false);
  Client provider(r.port, true);
  ASSERT_TRUE(provider.valid());
  ASSERT_EQ(provider.call(registerRequest("APP", {GroupSpec{"G1"}})).first, 0);
  for (const char* source : {"s1", "s2", "s3"}) {
    ASSERT_EQ(provider.call(onlineRequest("APP", "G1", std::string(source))).first, 0);
  }
  // The same connection also waits for things.
  ASSERT_TRUE(provider.send(waitOnDataRequest("APP", "G1", 1)));
  ASSERT_TRUE(provider.send(waitForDPStatusRequest(1)));
  ASSERT_EQ(receiveMessages(provider, 3).size(), 3u);  // the current status of s1..s3
  ASSERT_TRUE(provider.send(applRequest(dch::dc_getApplAttributes, std::string("LATER"))));
  ASSERT_TRUE(roundTrip(provider));

  ASSERT_TRUE(statusWaiter.send(waitForDPStatusRequest(1)));
  ASSERT_EQ(receiveMessages(statusWaiter, 3).size(), 3u);

  provider.close();
  auto offline = receiveMessages(statusWaiter, 3);
  ASSERT_EQ(offline.size(), 3u);
  std::map<std::string, int> seen;
  for (const auto& m : offline) {
    EXPECT_EQ(find(m, dch::DCH_requestType)->number, dch::dp_offline);
    ++seen[find(m, dch::DCH_sourceName)->bytes];
  }
  EXPECT_EQ(seen, (std::map<std::string, int>{{"s1", 1}, {"s2", 1}, {"s3", 1}}));

  ASSERT_TRUE(roundTrip(statusWaiter));
  r.server->stop();
  const auto& entries = dch::DCHserverTestAccess::waitingList(*r.server).entries();
  ASSERT_EQ(entries.size(), 1u) << "only the UDP status waiter remains";
  EXPECT_EQ(entries.front().connectedSockFD, 0);
  EXPECT_EQ(dch::DCHserverTestAccess::registry(*r.server).searchApplSpaceNames("APP"), nullptr);
}

TEST(DchServerBadInput, FloodsLeaveTheServerAnswering) {
  Running r;
  ASSERT_TRUE(r.ready);
  std::mt19937 random(20240605);
  auto bytes = [&](size_t n) {
    Bytes b(n);
    for (auto& x : b) x = static_cast<uint8_t>(random());
    return b;
  };
  Client udp(r.port, false);
  Bytes valid = applRequest(dch::dp_unregister, std::string("NOSUCHAPP"));
  for (int i = 0; i < 10000; ++i) {
    Bytes m;
    switch (i % 4) {
      case 0: m = bytes(1 + random() % 300); break;             // noise
      case 1: m = valid; m[3] ^= 0x01; break;                    // length word disagrees
      case 2: m = bytes(12 + random() % 100);                    // framed, fields noise
              dchSetMessageLength(m.data(), static_cast<uint32_t>(m.size()));
              break;
      default: m = valid; m[6] = 0x7F; break;                    // request type runs past the end
    }
    udp.send(m);
  }

  for (int i = 0; i < 1000; ++i) {
    Client stream(r.port, true);
    ASSERT_TRUE(stream.valid());
    Bytes m = bytes(1 + random() % 200);
    if (i % 2 == 0 && m.size() >= 4) dchSetMessageLength(m.data(), static_cast<uint32_t>(m.size()));
    ipctest::sendAll(stream.fd(), m);
    // One stream at a time: waiting for the server to close its end keeps the listen backlog
    // from overflowing (a refused connect would only be retried a second later).
    shutdown(stream.fd(), SHUT_WR);
    EXPECT_TRUE(ipctest::peerClosed(stream.fd(), 10000)) << "stream " << i;
  }
  Client check(r.port, true);
  EXPECT_EQ(check.call(valid).first, -1);
  Client checkUdp(r.port, false);
  EXPECT_EQ(checkUdp.call(valid).first, -1);
  EXPECT_TRUE(r.exits.codes().empty());
  EXPECT_TRUE(r.server->requestLoopRunning());
}

TEST(DchServerErrorLimit, FailedTakesEndTheAgentUnlessTheIgnoreSwitchIsOn) {
  // Failed takes from the queue are the server's own failures: the 100th ends the agent instead
  // of leaving it running deaf, unless ZOXA_IGNORE_DCH_ERRORS is on.
  struct Case {
    const char* ignoreSwitch;
    int failedTakes;
    bool ends;
  } cases[] = {{"", dch::kMaxDchErrors, true}, {"y", 150, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ignoreSwitch);
    TraceCapture trace("error");
    Running r(c.ignoreSwitch);
    ASSERT_TRUE(r.ready);
    for (int i = 0; i < c.failedTakes; ++i) dch::DCHserverTestAccess::countFailedTake(*r.server);
    // The loop looks at the limit before its next take.
    Client client(r.port, true);
    ASSERT_TRUE(client.send(applRequest(dch::dp_unregister, std::string("NOSUCHAPP"))));
    if (c.ends) {
      EXPECT_EQ(r.exits.waitForExit(10000), std::vector<int>{1});
      EXPECT_TRUE(trace.contains("Error: DCHserver cannot continue. Maximum of 100 errors reached."));
    } else {
      EXPECT_TRUE(client.receive().has_value());
      EXPECT_EQ(client.call(applRequest(dch::dp_unregister, std::string("NOSUCHAPP"))).first, -1);
      EXPECT_TRUE(r.exits.codes().empty());
      EXPECT_TRUE(r.server->requestLoopRunning());
    }
  }
}

TEST(DchServerErrorLimit, MessagesWithoutRequestTypeNeverEndTheAgent) {
  // A hundred and more well-framed messages without a request type, from a local process over
  // TCP and UDP: each dropped with a trace line; the agent keeps serving.
  TraceCapture trace("error");
  Running r;
  ASSERT_TRUE(r.ready);
  auto noType = DchMessageBuilder(64);
  noType.addInt32(dch::DCH_status, 1);
  Client tcp(r.port, true);
  Client udp(r.port, false);
  for (int i = 0; i < dch::kMaxDchErrors + 50; ++i) {
    ASSERT_TRUE(tcp.send(noType.bytes()));
    ASSERT_TRUE(udp.send(noType.bytes()));
  }
  EXPECT_EQ(tcp.call(applRequest(dch::dp_unregister, std::string("NOSUCHAPP"))).first, -1);
  EXPECT_EQ(udp.call(applRequest(dch::dp_unregister, std::string("NOSUCHAPP"))).first, -1);
  EXPECT_TRUE(r.exits.codes().empty());
  EXPECT_TRUE(r.server->requestLoopRunning());
  EXPECT_EQ(dch::DCHserverTestAccess::errorCount(*r.server), 0);
  EXPECT_GE(trace.count("DCH_requestType missing"), static_cast<size_t>(dch::kMaxDchErrors));
}

TEST(DchServerLifecycle, CreatedAndDestroyedRepeatedly) {
  for (int i = 0; i < 100; ++i) {
    Running r;
    ASSERT_TRUE(r.ready) << "round " << i;
    if (i % 10 == 0) {
      Client client(r.port, i % 20 == 0);
      ASSERT_EQ(client.call(applRequest(dch::dp_unregister, std::string("NOSUCHAPP"))).first, -1);
    }
  }
}

// The request thread writing a reply to a consumer that reads nothing must not hold the server's
// end for the send time-out (here far longer than the test is given).
TEST(DchServerLifecycle, DestroyedWhileReplyingToAPeerThatNeverReads) {
  ipctest::ExitRecorder exits;
  zox::ManualClock clock;
  dch::DCHserverOptions options;
  options.transport.port = ipctest::freePort();
  options.transport.timeoutSeconds = 120;  // longer than the test waits for the end below
  options.clock = &clock;
  options.exitHandler = exits.hook();
  options.consumerHosts = std::string();
  auto server = std::make_unique<DCHserver>(std::move(options));
  ASSERT_TRUE(server->waitUntilReady(milliseconds(10000)));
  uint16_t port = server->getPort();

  // An attribute text of some kilobytes makes every answer large.
  std::string definitions;
  for (int i = 0; i < 60; ++i) {
    definitions += "ATTRIBUTE_WITH_A_LONG_NAME_" + std::string(60, 'X') + std::to_string(i) +
                   ",D,32,e,f,help;";
  }
  GroupSpec group{"G1"};
  group.attrRegister = definitions;
  Client provider(port, true);
  ASSERT_EQ(provider.call(registerRequest("BIGAPP", {group})).first, 0);

  // Ask again and again without reading until the server's write blocks.
  TraceCapture trace("flow");
  Client consumer(port, true);
  Bytes ask = applRequest(dch::dc_getApplAttributes, std::string("BIGAPP"));
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!trace.contains("SEND would block") && std::chrono::steady_clock::now() < deadline) {
    ASSERT_TRUE(consumer.send(ask));
  }
  ASSERT_TRUE(trace.contains("SEND would block"));
  auto destroyed = std::async(std::launch::async, [&] { server.reset(); });
  EXPECT_EQ(destroyed.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  destroyed.wait();
  EXPECT_TRUE(exits.codes().empty());
}

TEST(DchServerLifecycle, DestroyedWhileClientsAreConnected) {
  Running r;
  ASSERT_TRUE(r.ready);
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < 8; ++i) {
    clients.push_back(std::make_unique<Client>(r.port, true));
    clients.back()->send(waitForDPStatusRequest(1));
  }
  r.server.reset();
  for (auto& c : clients) EXPECT_TRUE(ipctest::peerClosed(c->fd(), 10000));
}

// The action log is a provider of the server's own port. With an instance name the transport
// takes a candidate port on its own thread, after the server object was built: the log must talk
// to the port taken, not to the one configured.
TEST(DchServerActionLog, TalksToThePortTheTransportTook) {
  char pattern[] = "/tmp/dch_server_test.XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const std::string directory = pattern;
  ZOX0_SetProductSpecDirectory(directory);
  ASSERT_NE(ZOX0_InitializeProductSpec("", 0), 0);
  ZOXA_SetInstanceName("inst1");
  const char* savedPort = getenv("ZOXA_DCH_PORT");
  std::string saved = savedPort ? savedPort : "";
  {
    ipctest::ExitRecorder exits;
    zox::ManualClock clock;
    dch::DCHserverOptions options;
    options.transport.dchName = "127.0.0.1";
    options.transport.port = 1919;
    options.transport.timeoutSeconds = 5;
    options.clock = &clock;
    options.exitHandler = exits.hook();
    options.consumerHosts = std::string();
    options.actionLogHostName = [] { return std::string("box1"); };
    DCHserver server(std::move(options));
    ASSERT_TRUE(server.waitUntilReady(milliseconds(10000)));
    const uint16_t port = server.getPort();
    EXPECT_NE(port, 1919);
    Client agent(port, true);
    ASSERT_EQ(agent.call(registerRequest("DUDIVE", {GroupSpec{"DPLOG"}, GroupSpec{"ACTION"}})).first,
              0);
    ASSERT_EQ(agent.call(onlineRequest("DUDIVE", "DPLOG", std::string("logsrc"))).first, 0);
    servertest::waitUntil(
        [&] { return dch::DCHserverTestAccess::actionList(server)->controlTasksDone() >= 1; },
        std::chrono::seconds(20));
    ASSERT_GE(dch::DCHserverTestAccess::actionList(server)->controlTasksDone(), 1);
    EXPECT_NE(dch::DCHserverTestAccess::actionList(server)->handle(), 0u) << "the log's source came online at " << port;
    EXPECT_TRUE(exits.codes().empty());
  }
  if (savedPort) {
    setenv("ZOXA_DCH_PORT", saved.c_str(), 1);
  } else {
    unsetenv("ZOXA_DCH_PORT");
  }
  ZOXA_SetInstanceName(nullptr);
  ZOX0_SetProductSpecDirectory("");
  std::filesystem::remove_all(directory);
}

}  // namespace
