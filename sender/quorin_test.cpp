/*
 * Drives quorin in-process, from its command line to the request an agent receives. The parsing
 * tests look at the record parseArgs fills; the explicit road, an address with a port, goes to an
 * AgentPeer that keeps requests; the discovery road, an address without one, searches a PortRange
 * or meets a real agent service. Settings travel through environment variables, which belong to
 * the whole process, so a test sets or clears them before the call that reads them. Each discovery
 * test calls endDiscoveryPool as it finishes.
 */
#include "sender/quorin.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <future>
#include <string>
#include <vector>

#include "framework/proxy/agent_service.h"
#include "framework/proxy/registration.h"
#include "framework/proxy/testsupport/agent_peer.h"
#include "framework/proxy/testsupport/port_range.h"
#include "platform/base/base.h"
#include "platform/framework/framework.h"
#include "platform/rpc/rpc.h"
#include "platform/rpc/rpc_socket.h"

namespace {

// argv for parseArgs and quorinRun: the program's name first.
struct Args {
  // Owns the characters that argv() points to, so words must not change between a call of argv()
  // and the last use of its result.
  std::vector<std::string> words;
  std::vector<char*> pointers;
  // Empty braces also come here, as there is no default constructor: Args{} holds just the
  // program's name and argc() is 1.
  Args(std::initializer_list<std::string> list) : words{"quorin"} {
    words.insert(words.end(), list.begin(), list.end());
  }
  int argc() const { return static_cast<int>(words.size()); }
  char** argv() {
    // Rebuilt on each call, because a copied Args or a grown words vector leaves older pointers
    // aimed at other strings.
    pointers.clear();
    for (std::string& w : words) pointers.push_back(w.data());
    // The closing null that main's argv has too; argc() does not count it.
    pointers.push_back(nullptr);
    return pointers.data();
  }
};

std::unique_ptr<SenderCommand> parsed(Args args, int* result) {
  auto record = std::make_unique<SenderCommand>();
  // From zeroed bytes, a text field that parseArgs leaves alone reads as an empty string.
  std::memset(record.get(), 0, sizeof *record);
  *result = parseArgs(record.get(), args.argc(), args.argv());
  return record;
}

// The peer's address in the printable form that -h takes. It is copied out of the binding before
// the handle is freed.
std::string peerAddress(const AgentPeer& peer) {
  rpc_handle_t binding = peer.bind();
  RpcSocketAddress address{};
  uint32_t length = sizeof address, st = 0;
  rpc__inq_binding(binding, &address, &length, &st);
  rpc__free_handle(binding, &st);
  return rpcPrintableAddress(address);
}

class QuorinSend : public ::testing::Test {
 protected:
  // parseArgs takes the address from this variable when the command line gives none, so a value
  // left in the environment would reach these tests.
  void SetUp() override { unsetenv("QVAGX_AGENT_SOCK"); }
  AgentPeer peer_;
};

// The text each command line builds, as the agent receives it.
TEST_F(QuorinSend, TheTextTheAgentReceives) {
  struct Case {
    // Lives as long as the cases array: the braces initialise this member directly, which extends
    // the life of the strings behind it.
    std::initializer_list<std::string> args;
    const char* table;
    const char* text;
    const char* trace;  // the CLCMD threshold's value, or null for none
  };
  // Four characters more than a category keeps: the row below expects 16.
  const std::string category20(20, 'k');
  // A value option standing last ends the text where it is, without the closing parenthesis: -c a
  // -s has already added the separator and gives "MESSAGE(category=a;". Longer spellings such as
  // -cat count as -c. With -t, fields given before it are dropped, the text is empty, and the
  // words after it travel as a threshold, each followed by a space.
  const Case cases[] = {
      {{"-c", "Disk", "-s", "Critical", "disk full"}, "ZILCOMMAND",
       "MESSAGE(category=Disk;severity=Critical;message=disk full)", nullptr},
      {{"hello"}, "ZILCOMMAND", "MESSAGE(message=hello)", nullptr},
      {{"-c", "Disk"}, "ZILCOMMAND", "MESSAGE(category=Disk", nullptr},
      {{"-c"}, "ZILCOMMAND", "MESSAGE(", nullptr},
      {{"-c", "a", "-s"}, "ZILCOMMAND", "MESSAGE(category=a;", nullptr},
      {{"-cat", "X", "-severe", "Y", "m"}, "ZILCOMMAND", "MESSAGE(category=X;severity=Y;message=m)", nullptr},
      {{"-n", "SIT", "-o", "ORIG", "-r", "TAB", "-w", "1261218120000000", "m"}, "ZILCOMMAND",
       "MESSAGE(sitname=SIT;originnode=ORIG;table=TAB;timestamp=1261218120000000;message=m)", nullptr},
      {{"-c", category20, "m"}, "ZILCOMMAND", "MESSAGE(category=kkkkkkkkkkkkkkkk;message=m)", nullptr},
      {{"-t", "a", "b"}, "CLACTRMT", "", "trace:a b "},
      {{"-c", "Disk", "-t", "ls"}, "CLACTRMT", "", "trace:ls "},
  };
  // The peer keeps the requests of earlier cases too, so the count must grow by exactly one per
  // case.
  size_t calls = 0;
  for (const Case& c : cases) {
    std::string text = c.text;
    SCOPED_TRACE(text);
    int result = 0;
    auto record = parsed(Args(c.args), &result);
    ASSERT_EQ(result, 0);
    // Filled in after parsing, since no case gives -h.
    std::snprintf(record->address, sizeof record->address, "%s", peerAddress(peer_).c_str());
    EXPECT_EQ(sendCommand(record.get(), 0), 0u);  // explicit road: no SENDTO clause
    auto received = peer_.received();
    ASSERT_EQ(received.size(), ++calls);
    // The sender's data representation goes along with the body, because the bytes can only be
    // read in the order they were written in.
    StartAgentRequest request =
        readStartAgentRequest(received.back().body.data(), received.back().body.size(), received.back().drep);
    EXPECT_STREQ(request.application, "ZUN");
    EXPECT_STREQ(request.table, c.table);
    EXPECT_EQ(request.sampleType, 3u);
    EXPECT_EQ(request.requestHandle, 1u);
    EXPECT_EQ(request.text, text);
    if (c.trace) {
      ASSERT_EQ(request.thresholds.size(), 1u);
      EXPECT_EQ(request.thresholds[0].name, "CLCMD");
      EXPECT_EQ(request.thresholds[0].oper, 1);
      EXPECT_EQ(request.thresholds[0].value, c.trace);
    } else {
      EXPECT_TRUE(request.thresholds.empty());
    }
  }
}

TEST(QuorinArgs, UsageErrors) {
  unsetenv("QVAGX_AGENT_SOCK");
  // Already as long as the whole text may be, so "MESSAGE(message=" and the closing parenthesis
  // push it over.
  const std::string longMessage(kMaxCommandText, 'm');
  const std::string traceWords(48, 'x');  // "trace:" + 48 + " " = 55 characters
  std::vector<Args> cases = {
      Args{},                                      // nothing at all
      Args{"-x", "m"},                             // unknown option
      Args{"-", "m"},
      Args{"-c", "Disk", "hello", "world"},       // only the last word is the message
      Args{"-h"},                                  // value options standing last
      Args{"-c", "a", "-a"},
      Args{"-f"},
      Args{"-t", traceWords},
      Args{longMessage},                           // the text would not fit
  };
  // Taken by reference and not const, since argv() rebuilds the pointers inside each Args.
  for (Args& args : cases) {
    SCOPED_TRACE(args.words.size() > 1 ? args.words[1].substr(0, 20) : "(none)");
    auto record = std::make_unique<SenderCommand>();
    std::memset(record.get(), 0, sizeof *record);
    EXPECT_EQ(parseArgs(record.get(), args.argc(), args.argv()), 1);
    // A refused command line must still leave a terminated text within the limit.
    EXPECT_LE(std::strlen(record->text), kMaxCommandText);
  }
  // Repeated keys that would pass the limit are refused, never written past it.
  Args repeated{};
  // Each pair asks for "category=" (9), 16 letters and a separator, 26 characters, so 300 pairs
  // ask for 7800.
  for (int i = 0; i < 300; ++i) {
    repeated.words.push_back("-c");
    repeated.words.push_back(std::string(16, 'c'));
  }
  repeated.words.push_back("m");
  int result = 0;
  auto record = std::make_unique<SenderCommand>();
  std::memset(record.get(), 0, sizeof *record);
  EXPECT_EQ(parseArgs(record.get(), repeated.argc(), repeated.argv()), 1);
  // A trace text of exactly fifty characters is taken.
  auto fifty = parsed(Args{"-t", std::string(43, 'y')}, &result);
  // "trace:" is 6 characters, the word 43 and the space after it 1, which makes 50.
  EXPECT_EQ(result, 0);
  EXPECT_EQ(std::strlen(fifty->text), 50u);
}

TEST(QuorinArgs, AddressAndNode) {
  setenv("QVAGX_AGENT_SOCK", "ip:fromenv", 1);
  int result = 0;
  auto fromEnvironment = parsed(Args{"m"}, &result);
  EXPECT_STREQ(fromEnvironment->address, "ip:fromenv");
  // -hx counts as -h, and an address on the command line wins over the one in the environment.
  auto given = parsed(Args{"-hx", "ip:#127.0.0.1[5]", "-f", "first", "-f", std::string(40, 'N'), "m"}, &result);
  ASSERT_EQ(result, 0);
  EXPECT_STREQ(given->address, "ip:#127.0.0.1[5]");
  EXPECT_EQ(std::string(given->for_node), std::string(32, 'N'));  // the last -f, cut to 32
  unsetenv("QVAGX_AGENT_SOCK");
}

TEST_F(QuorinSend, ExitCodesOfTheExplicitRoad) {
  const std::string address = peerAddress(peer_);
  PortRange closed(1);  // accepts and closes: the call fails
  struct Case {
    std::string address;
    int code;
  };
  const Case cases[] = {
      {address, kExitDelivered},
      {"myhost[1918]", kExitUsage},                  // no family part
      {"zz:#127.0.0.1[5]", kExitUsage},              // a family that does not resolve
      {"ip:#300.0.0.1[5]", kExitNotDelivered},       // not convertible
      {"ip:#127.0.0.1[" + std::to_string(closed.port(0)) + "]", kExitNotDelivered},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    Args args{"-h", c.address, "-c", "Disk", "m"};
    char** argv = args.argv();
    EXPECT_EQ(quorinRun(args.argc(), argv), c.code);
  }
  // Only the last word may be the message, so "a" is refused; quorinRun must turn parseArgs'
  // failure into the usage code.
  Args usage{"-c", "Disk", "a", "b"};
  EXPECT_EQ(quorinRun(usage.argc(), usage.argv()), kExitUsage);
}

// The search over a range where nothing answers ends when the base library's clock has passed
// 90 seconds: the test drives the clock.
TEST(QuorinDiscovery, NoAgentEndsAfterNinetySecondsWithExitTwo) {
  PortRange range(3);
  setenv("QVAGX_IP_PORT", std::to_string(range.base()).c_str(), 1);
  setenv("ZUN_SCAN_RANGE", "3", 1);
  std::atomic<time_t> now{1000000};
  // Each reading moves the clock on by 30 seconds: the first gives 1000000 and the fourth 1000090,
  // so the search ends without a real wait.
  VEN1_SetClockHook([&] { return now.fetch_add(30); });
  Args args{"-h", "ip:127.0.0.1", "m"};
  EXPECT_EQ(quorinRun(args.argc(), args.argv()), kExitNoAgent);
  // The hook refers to the local variable now and must be gone before the test returns.
  VEN1_SetClockHook(nullptr);
  EXPECT_GE(now.load() - 1000000, 90);
  Args badHost{"-h", "ip:#300.1.1.1", "m"};
  EXPECT_EQ(quorinRun(badHost.argc(), badHost.argv()), kExitUsage);
  Args badFamily{"-h", "zz:host", "m"};
  EXPECT_EQ(quorinRun(badFamily.argc(), badFamily.argv()), kExitUsage);
  endDiscoveryPool();
}

// Which registrations end a search: an agent over RPC from the searched host, of the wanted node.
TEST(QuorinDiscovery, OnlyAnRpcRegistrationFromTheSearchedHostCounts) {
  PortRange range(2);
  setenv("QVAGX_IP_PORT", std::to_string(range.base()).c_str(), 1);
  setenv("ZUN_SCAN_RANGE", "2", 1);
  auto record = std::make_unique<SenderCommand>();
  std::memset(record.get(), 0, sizeof *record);
  std::strcpy(record->address, "ip:#127.0.0.1");
  std::strcpy(record->for_node, "host:WANTED");
  // DiscoverAgent blocks until a registration is accepted, so it needs a thread of its own while
  // this one plays the registrations.
  auto search = std::async(std::launch::async, [&] { return DiscoverAgent(record.get()); });

  auto addressOf = [](const char* host, uint32_t port) {
    RpcSocketAddress address{};
    uint32_t length = sizeof address, st = 0;
    socket__from_name(0, host, static_cast<uint32_t>(std::strlen(host)), port, &address, &length, &st);
    return address;
  };
  RpcSocketAddress local = addressOf("ip:#127.0.0.1", 4711);
  RpcSocketAddress other = addressOf("ip:#127.0.0.2", 4712);
  std::shared_ptr<RegBind> notify[] = {
      NodeEntry::Create("host:WANTED", 0, 0, ""),                          // no address of its own
      RPCBind::Create("host:WANTED", 0, 0, "", &other, kSocketAddressLength, ""),  // another host
      RPCBind::Create("host:OTHER", 0, 0, "", &local, kSocketAddressLength, ""),   // another node
  };
  for (const auto& r : notify) agentFound(nullptr, r, "Y");
  // Still no result after 200 ms: none of the three ended the search.
  EXPECT_EQ(search.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  // Differs from the wanted node in case only, and must be accepted.
  agentFound(nullptr, RPCBind::Create("HOST:wanted", 0, 0, "", &local, kSocketAddressLength, ""), "Y");
  RpcSocketAddress later = addressOf("ip:#127.0.0.1", 4713);
  agentFound(nullptr, RPCBind::Create("host:WANTED", 0, 0, "", &later, kSocketAddressLength, ""), "Y");
  // The search writes its find into the record, which is read only after get() has joined the two
  // threads.
  ASSERT_EQ(search.get(), 0u);
  EXPECT_STREQ(record->address, "ip:#127.0.0.1[4711]");  // the first accepted one
  endDiscoveryPool();
}

// The whole discovery road in one process: a real agent service on the third port of the range.
TEST(QuorinDiscovery, FindsTheAgentAndDelivers) {
  PortRange range(5);
  setenv("QVAGX_IP_PORT", std::to_string(range.base()).c_str(), 1);
  setenv("ZUN_SCAN_RANGE", "5", 1);
  // Counted from 0, so the service can bind base + 2 while the test holds the other four ports.
  range.release(2);
  auto framework = zil::Framework::create(zil::FrameworkOptions());
  ASSERT_TRUE(framework);
  AgentInterfaceService agent;
  ASSERT_EQ(agent.Start(), 0);
  // Neither family nor port: discovery takes a bare host, where the explicit road refuses
  // myhost[1918].
  Args args{"-h", "127.0.0.1", "-c", "Disk", "disk full"};
  EXPECT_EQ(quorinRun(args.argc(), args.argv()), kExitDelivered);
  AGX_AgentService::Listing messages = agent.Messages();
  ASSERT_EQ(messages.rows.size(), 1u);
  // Column 4 of a message row is the category, column 6 the text.
  EXPECT_EQ(messages.rows[0][4], "Disk");
  EXPECT_EQ(messages.rows[0][6], "disk full");
  endDiscoveryPool();
  agent.Stop();
}

}  // namespace
