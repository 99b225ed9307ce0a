/*
 * Checks the agent's command parser directly, then the service over real RPC calls on the loopback
 * address. A fixture picks the listening port through two environment variables, starts the
 * service and binds to it, and each fixture test sends operation 0 and reads back the reply status
 * and the recorded rows. Registrations leave after the reply, so tests of outgoing calls wait
 * before they count connections. The last tests start services themselves, once through zilmain,
 * which needs the service handed over before it runs.
 */
#include "framework/proxy/agent_service.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include "framework/base/condition_codes.h"
#include "framework/base/testsupport/wait_test_support.h"
#include "framework/proxy/testsupport/port_range.h"
#include "framework/proxy/testsupport/silent_peer.h"
#include "platform/base/fault.h"
#include "platform/framework/control.h"
#include "platform/framework/framework.h"
#include "platform/rpc/rpc.h"
#include "platform/rpc/rpc_socket.h"

namespace {

// The settings belong to the whole process and outlive the test, so a test that starts a service
// calls this first with its own range.
void scanRange(uint32_t base, uint32_t count) {
  setenv("QVAGX_IP_PORT", std::to_string(base).c_str(), 1);
  setenv("ZUN_SCAN_RANGE", std::to_string(count).c_str(), 1);
}

TEST(AgentCommandText, WhatEachTextAsksFor) {
  struct Case {
    const char* text;
    AgentCommand::Kind kind;
    const char* argument;
    // Empty means that the keyword "message=" never appeared, which is different from a message of
    // no characters.
    std::optional<std::string> message;
  };
  // The closing parenthesis is judged from the end of the text: "MESSAGE(message=a)b)SENDTO(x)"
  // loses the trailing clause, then one ")", and leaves "a)b". In "ends SENDTO(bob))" the last ")"
  // closes the command, so the inner clause stays in the message. An unclosed REGISTER is refused
  // while an unclosed MESSAGE is accepted. Command names must be in capitals, but "Message=" still
  // counts as the keyword.
  const Case cases[] = {
      {"REGISTER(ip:#127.0.0.1[4000])", AgentCommand::kRegister, "ip:#127.0.0.1[4000]", {}},
      {"REGISTER_UMSG(ip:#127.0.0.1[4000])", AgentCommand::kRegister, "ip:#127.0.0.1[4000]", {}},
      {"REGISTER()", AgentCommand::kRegister, "", {}},
      {"REGISTER(ip:#127.0.0.1[4000]", AgentCommand::kUnsupported, "", {}},
      {"MESSAGE(category=Disk;message=disk full)SENDTO(ip:#127.0.0.1[5])", AgentCommand::kMessage, "category=Disk",
       "disk full"},
      {"MESSAGE(message=a)b)SENDTO(x)", AgentCommand::kMessage, "", "a)b"},
      {"MESSAGE(category=Disk;message=x)", AgentCommand::kMessage, "category=Disk", "x"},
      {"MESSAGE(category=DiskSENDTO(ip:#127.0.0.1[5])", AgentCommand::kMessage, "category=Disk", {}},
      {"MESSAGE(", AgentCommand::kMessage, "", {}},
      // The message is data: what it holds never ends it nor sets a field.
      {"MESSAGE(message=please SENDTO(bob) now)", AgentCommand::kMessage, "", "please SENDTO(bob) now"},
      {"MESSAGE(message=please SENDTO(bob) now)SENDTO(ip:#127.0.0.1[5])", AgentCommand::kMessage, "",
       "please SENDTO(bob) now"},
      {"MESSAGE(severity=Minor;Message=x;severity=Fatal;category=Inject)", AgentCommand::kMessage, "severity=Minor",
       "x;severity=Fatal;category=Inject"},
      {"MESSAGE(message=ends SENDTO(bob))", AgentCommand::kMessage, "", "ends SENDTO(bob)"},
      {"message(x)", AgentCommand::kUnsupported, "", {}},
      {"SUBNODES(a)", AgentCommand::kUnsupported, "", {}},
      {"", AgentCommand::kUnsupported, "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    AgentCommand command = parseAgentCommand(c.text);
    EXPECT_EQ(command.kind, c.kind);
    EXPECT_EQ(command.argument, c.argument);
    EXPECT_EQ(command.message, c.message);
  }
}

// A started service on the second port of a held range, and a binding to it.
class AgentServiceTest : public ::testing::Test {
 protected:
  // With three candidate ports and only the second one free, Start has to pass over the first, so
  // the port check proves that the range is searched in order.
  void SetUp() override {
    zil::FrameworkOptions options;
    options.hostName = "agenthost";
    framework_ = zil::Framework::create(options);
    ASSERT_TRUE(framework_);
    scanRange(range_.base(), 3);
    range_.release(1);
    ASSERT_EQ(service_.Start(), 0);
    ASSERT_EQ(service_.Port(), range_.port(1));
    binding_ = bindTo("ip:#127.0.0.1", service_.Port());
  }
  void TearDown() override {
    uint32_t st = 0;
    rpc__free_handle(binding_, &st);
    service_.Stop();
    framework_.reset();
  }
  // The length goes in as the buffer's capacity and is then handed to the bind call as the address
  // length. The check is an EXPECT because a fatal ASSERT cannot be used in a function that
  // returns a value.
  static rpc_handle_t bindTo(const char* host, uint32_t port) {
    RpcSocketAddress address{};
    uint32_t length = sizeof address, st = 0;
    socket__from_name(0, host, static_cast<uint32_t>(std::strlen(host)), port, &address, &length, &st);
    EXPECT_EQ(st, 0u);
    return rpc__bind(&uuid__nil, &address, length, &st);
  }
  // Sends one operation 0 and returns the status of the reply. The text length travels as a signed
  // 16-bit number, so a text must stay within 32767 characters. Request handle 7 must come back
  // unchanged.
  uint32_t start(const char* table, const std::string& text, const ThresholdArray& thresholds = ThresholdArray()) {
    AGX_NCS_RequestId id{7, 0};
    AGX_NCS_TableNames names{};
    std::strcpy(names.application, "ZUN");
    std::snprintf(names.table, sizeof names.table, "%s", table);
    AGX_NCS_RequestAttributes attributes{3, 0, ""};
    uint32_t status = 0;
    AGX_NCS_StartAgent(binding_, 0, &id, &names, "", &attributes, static_cast<int16_t>(text.size()), text.c_str(),
                       &thresholds, &status);
    EXPECT_EQ(id.requestHandle, 7u);
    return status;
  }

  // Declared first and so destroyed last: the other ports stay held until the service is gone.
  PortRange range_{3};
  std::unique_ptr<zil::Framework> framework_;
  AgentInterfaceService service_;
  rpc_handle_t binding_ = 0;
};

TEST_F(AgentServiceTest, AMessageIsKeptFieldByField) {
  EXPECT_EQ(start("ZILCOMMAND", "MESSAGE(category=Disk;severity=Critical;message=disk full)SENDTO(ip:#127.0.0.1[9])"),
            0u);
  EXPECT_EQ(start("ZILCOMMAND", "MESSAGE(timestamp=1261218120000000;message=second)"), 0u);
  AGX_AgentService::Listing listing = service_.Messages();
  // The columns checked below are 3 severity, 4 category, 5 timestamp and 6 message.
  ASSERT_EQ(listing.header.size(), 7u);
  EXPECT_EQ(listing.header[4], "category");
  ASSERT_EQ(listing.rows.size(), 2u);
  const auto& first = listing.rows[0];
  EXPECT_EQ(first[3], "Critical");
  EXPECT_EQ(first[4], "Disk");
  EXPECT_EQ(first[6], "disk full");
  EXPECT_EQ(first[5].size(), 16u);  // filled: the text gave none
  EXPECT_EQ(listing.rows[1][5], "1261218120000000");
  EXPECT_EQ(listing.rows[1][6], "second");
}

// What the message holds stays in the message: no "SENDTO(" cuts it, no ";key=value" sets a field.
TEST_F(AgentServiceTest, TheMessageTextIsDataNeverFields) {
  // The second severity and category follow "message=", so they must not replace Minor and Disk.
  // Only the final ")" is removed.
  EXPECT_EQ(start("ZILCOMMAND", "MESSAGE(category=Disk;severity=Minor;message=please SENDTO(bob) now"
                                ";severity=Fatal;category=Inject)"),
            0u);
  AGX_AgentService::Listing listing = service_.Messages();
  ASSERT_EQ(listing.rows.size(), 1u);
  EXPECT_EQ(listing.rows[0][3], "Minor");
  EXPECT_EQ(listing.rows[0][4], "Disk");
  EXPECT_EQ(listing.rows[0][6], "please SENDTO(bob) now;severity=Fatal;category=Inject");
}

TEST_F(AgentServiceTest, ATraceCommandIsRecordedNeverRun) {
  ThresholdArray thresholds;
  ASSERT_EQ(thresholds.AddThreshold("CLCMD", 1, "trace:touch /tmp/never "), 0u);
  EXPECT_EQ(start("CLACTRMT", "SENDTO(ip:#127.0.0.1[9])", thresholds), 0u);
  AGX_AgentService::Listing traces = service_.Traces();
  ASSERT_EQ(traces.rows.size(), 1u);
  EXPECT_EQ(traces.rows[0][2], "trace:touch /tmp/never ");
  // A search that may only match at position 0 is a prefix test; the port after the bracket is
  // left open.
  EXPECT_EQ(traces.rows[0][1].rfind("ip:#127.0.0.1[", 0), 0u);
  // Without the threshold there is nothing to record.
  EXPECT_EQ(start("CLACTRMT", "SENDTO(x)"), agx::kNotSupported);
}

TEST_F(AgentServiceTest, EverythingElseIsNotSupported) {
  EXPECT_EQ(start("OTHER", "MESSAGE(message=x)"), agx::kNotSupported);
  EXPECT_EQ(start("ZILCOMMAND", "SUBNODES(a,b)"), agx::kNotSupported);
  EXPECT_EQ(start("ZILCOMMAND", ""), agx::kNotSupported);
  AGX_NCS_RequestId id{1, 2};
  uint32_t status = 0;
  AGX_NCS_StopAgent(binding_, &id, &status);
  EXPECT_EQ(status, agx::kNotSupported);
  StoredRequest list[1]{};
  EXPECT_EQ(AGX_NCS_AgentRequestList(binding_, "node", 0, list), agx::kNotSupported);
  // The first call carried a well-formed MESSAGE on the wrong table, so a service that ignored the
  // table name would have left a row here.
  EXPECT_TRUE(service_.Messages().rows.empty());
}

TEST_F(AgentServiceTest, RegistersOnlyWithAProxyOnTheCallersHost) {
  // The caller is 127.0.0.1: another host is never called.
  EXPECT_EQ(start("ZILCOMMAND", "REGISTER(ip:#127.0.0.2[" + std::to_string(range_.port(0)) + "])"),
            agx::kNotSupported);
  // 300 does not fit in an address octet, so the text names no usable proxy; any non-zero status
  // will do.
  EXPECT_NE(start("ZILCOMMAND", "REGISTER(#300.1.1.1[5])"), 0u);
  // The caller's own host is accepted; the registration goes out after the answer (to a port that
  // refuses it here).
  EXPECT_EQ(start("ZILCOMMAND", "REGISTER(ip:#127.0.0.1[" + std::to_string(range_.port(0)) + "])"), 0u);
  // The reply comes before the outgoing call, so counting connections without this wait could
  // still find none.
  EXPECT_TRUE(service_.waitIdle(30));
  EXPECT_GE(range_.connections(0), 1u);
}

// Proxies that accept a registration and never answer hold up only their own registrations: the
// caller's own proxy is still called at once, however many of theirs wait.
TEST_F(AgentServiceTest, AProxyThatNeverAnswersHoldsUpOnlyItsOwnRegistration) {
  SilentPeer silent[2];
  // The 64 requests alternate between two addresses. A repeat is answered 0 without being queued
  // while its proxy waits or is being called, so the queue limit is not reached.
  for (int i = 0; i < 64; ++i) {
    const uint32_t answer =
        start("ZILCOMMAND", "REGISTER(ip:#127.0.0.1[" + std::to_string(silent[i % 2].port()) + "])");
    EXPECT_TRUE(answer == 0u) << std::hex << answer;
  }
  // Both silent proxies must be holding a call before the third one registers, or the test would
  // not show that they fail to delay it.
  ASSERT_TRUE(waitUntil([&] { return silent[0].connections() >= 1 && silent[1].connections() >= 1; }));
  const auto began = std::chrono::steady_clock::now();
  EXPECT_EQ(start("ZILCOMMAND", "REGISTER(ip:#127.0.0.1[" + std::to_string(range_.port(0)) + "])"), 0u);
  // The limit is below the 5 s time-out, so working through the silent calls one after another
  // would be too slow to pass.
  EXPECT_TRUE(waitUntil([&] { return range_.connections(0) >= 1; }, std::chrono::seconds(3)))
      << "the silent proxies' time-out is 5 s each";
  // Measured from before the request, so a slow reply counts against the limit as well as a slow
  // registration.
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(3));
}

TEST(AgentServiceStart, NoFreePortLeavesItUnserved) {
  // Both ports are held, so the first Start finds nothing to listen on.
  PortRange range(2);
  scanRange(range.base(), 2);
  AgentInterfaceService service;
  EXPECT_EQ(static_cast<uint32_t>(service.Start()), rpc_status::kAddressInUse);
  EXPECT_EQ(service.Port(), 0u);
  // A second service waits for the first to stop serving.
  range.release(0);
  // The same object starts after its failed attempt, so a failure must leave nothing behind that
  // blocks a retry.
  ASSERT_EQ(service.Start(), 0);
  AgentInterfaceService second;
  EXPECT_NE(second.Start(), 0);
  service.Stop();
}

// zilmain starts the service it was handed and lists its rows on the control channel.
TEST(AgentServiceStart, ZilmainServesItAndTheControlChannelListsTheRows) {
  PortRange range(2);
  scanRange(range.base(), 2);
  range.release(0);
  auto framework = zil::Framework::create(zil::FrameworkOptions());
  ASSERT_TRUE(framework);
  auto service = std::make_shared<AgentInterfaceService>();
  ASSERT_EQ(AGX_SetAgentService(service), 0);
  // zilmain does not return until shutdown, so it runs on its own thread. The future's destructor
  // also waits for it, so the shutdown call has to come before the end of the test.
  auto main = std::async(std::launch::async, [] { return zilmain(0, nullptr); });
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // The port turns non-zero once the service is serving, which makes it the signal that calls can
  // be sent.
  while (service->Port() == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ASSERT_EQ(service->Port(), range.port(0));
  EXPECT_EQ(AGX_SetAgentService(nullptr), 1);  // not while zilmain runs

  RpcSocketAddress address{};
  uint32_t length = sizeof address, st = 0;
  socket__from_name(0, "ip:#127.0.0.1", 13, service->Port(), &address, &length, &st);
  rpc_handle_t binding = rpc__bind(&uuid__nil, &address, length, &st);
  AGX_NCS_RequestId id{1, 0};
  AGX_NCS_TableNames names{"ZUN", "ZILCOMMAND"};
  AGX_NCS_RequestAttributes attributes{3, 0, ""};
  // The message holds a real tab, the same character that separates the columns of the listing.
  const std::string text = "MESSAGE(category=Disk;message=tab\there)";
  ThresholdArray none;
  // Starts non-zero so that the 0 expected below can only come from the call.
  uint32_t status = 1;
  AGX_NCS_StartAgent(binding, 0, &id, &names, "", &attributes, static_cast<int16_t>(text.size()), text.c_str(),
                     &none, &status);
  EXPECT_EQ(status, 0u);
  rpc__free_handle(binding, &st);

  std::vector<std::string> lines;
  zil::executeLine(framework->control(), "messages", [&](const std::string& line) {
    lines.push_back(line);
    return true;
  });
  // One header line, one row and the closing count.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "originnode\tsitname\ttable\tseverity\tcategory\ttimestamp\tmessage");
  EXPECT_NE(lines[1].find("\tDisk\t"), std::string::npos);
  EXPECT_NE(lines[1].find("tab\\there"), std::string::npos);  // escaped, never a field break
  EXPECT_EQ(lines[2], "OK 1 messages");

  AGX_Shutdown(1);
  // Waiting for zilmain to return comes before reading the port, because the service is stopped on
  // that thread.
  EXPECT_EQ(main.get(), 0);
  EXPECT_EQ(service->Port(), 0u);  // stopped with the framework
}

}  // namespace
