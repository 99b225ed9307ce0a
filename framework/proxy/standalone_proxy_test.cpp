/*
 * Tests the standalone proxy as an agent sees it: the set-up is run, a scripted agent calls the
 * proxy over loopback with stub data written by the test, and the registration callback is
 * awaited. A successful set-up happens once per process and its result is shared, so the first
 * test to run it fixes the settings it reads. The failure cases therefore run in child processes
 * of their own. The console test is independent and drives the component through console lines.
 */
#include "framework/proxy/standalone_proxy.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "framework/base/condition_codes.h"
#include "framework/base/server_registry.h"
#include "framework/base/testsupport/wait_test_support.h"
#include "framework/proxy/agent_rpc.h"
#include "framework/proxy/marshal.h"
#include "framework/proxy/proxy_manager.h"
#include "framework/proxy/proxy_request.h"
#include "framework/proxy/request_manager.h"
#include "framework/proxy/proxy_stubs.h"
#include "framework/proxy/registration_list.h"
#include "platform/base/testsupport/console_testing.h"
#include "platform/base/fault.h"
#include "platform/rpc/rpc.h"
#include "platform/rpc/rpc_settings.h"
#include "platform/rpc/rpc_socket.h"

namespace {

// Whichever test makes this process a proxy first reads these.
const bool kZeroRequestThreads = setenv("ZUNNMTHR", "0", 1) == 0;

// What the registration callbacks were told, waited on with a time-out.
struct Told {
  // Guards `names`, which the callback fills while the test waits.
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> names;

  // A static function, so `self` carries the object to record into. An entry is the agent's name,
  // a slash and the text, such as AGENT:ONE/Y.
  static void callback(void* self, const std::shared_ptr<RegBind>& record, const char* text) {
    auto* me = static_cast<Told*>(self);
    {
      std::lock_guard<std::mutex> lock(me->mutex);
      me->names.push_back(std::string(record->Name()) + "/" + text);
    }
    me->changed.notify_all();
  }
  bool waitFor(size_t count) {
    std::unique_lock<std::mutex> lock(mutex);
    // The condition is tested before the first wait, so a registration that came earlier still
    // counts. Answers false if the names have not arrived after 20 seconds.
    return changed.wait_for(lock, std::chrono::seconds(20), [&] { return names.size() >= count; });
  }
};

// A scripted agent: calls the proxy over loopback with request bodies it writes itself.
class ScriptedAgent {
 public:
  // Binds to the proxy's port on this host. `length` goes in as the size of the address buffer and
  // is then passed on to the bind as the conversion left it.
  explicit ScriptedAgent(uint32_t proxyPort) {
    RpcSocketAddress address{};
    uint32_t length = sizeof address, st = 0;
    const char* host = "ip:#127.0.0.1";
    socket__from_name(kFamilyIp, host, static_cast<uint32_t>(std::strlen(host)), proxyPort, &address, &length,
                      &st);
    EXPECT_EQ(st, 0u);
    binding_ = rpc__bind(&uuid__nil, &address, length, &st);
    EXPECT_EQ(st, 0u);
  }
  ~ScriptedAgent() {
    uint32_t st = 0;
    rpc__free_handle(binding_, &st);
  }
  // The reply's stub data; 0 or the raised status in *raised.
  std::vector<uint8_t> call(uint32_t operation, const uint8_t* body, size_t length, uint32_t* raised) {
    // The body is placed after rpc__data_offset() bytes left for the packet header; the length
    // given to rpc__sar counts the body only.
    std::vector<uint8_t> packet(rpc__data_offset() + length);
    if (length) std::memcpy(packet.data() + rpc__data_offset(), body, length);
    std::vector<uint8_t> buffer(1024);
    // Starts at the local buffer, but the call may point it at another packet.
    uint8_t* replyPacket = buffer.data();
    uint32_t replyLength = 0, drep = 0, st = 0;
    uint8_t mustFree = 0;
    std::vector<uint8_t> reply;
    *raised = HOP1_RunInFrame([&] {
      rpc__sar(binding_, 0, &proxyInterfaceSpec(), operation, packet.data(), static_cast<uint32_t>(length),
               buffer.data(), 1024, &replyPacket, &replyLength, &drep, &mustFree, &st);
      // Copied inside the frame, before the packet can be freed. When a status is raised this step
      // is skipped and the reply stays empty.
      reply.assign(replyPacket + rpc__data_offset(), replyPacket + rpc__data_offset() + replyLength);
    });
    // 0xFF marks a reply packet that the caller has to free, not the local buffer.
    if (mustFree == 0xFF) rpc__free_pkt(replyPacket);
    return reply;
  }

 private:
  rpc_handle_t binding_ = 0;
};

// ZUNNMTHR=0 asks for the default of 10 request threads (it gave 2).
TEST(StandaloneProxy, ZeroRequestThreadsMeansTheDefaultOfTen) {
  // The variable has to be set before the set-up reads it, so a failed setenv would make the
  // thread count below meaningless.
  ASSERT_TRUE(kZeroRequestThreads);
  ASSERT_EQ(AGX_InitializeStandaloneProxy(), 0u);
  ASSERT_NE(ProxyRequest::Manager(), nullptr);
  // Polled, since the threads may still be starting when the set-up returns.
  EXPECT_TRUE(waitUntil([] { return ProxyRequest::Manager()->ThreadCount() == 10; }))
      << ProxyRequest::Manager()->ThreadCount() << " request threads";
}

TEST(StandaloneProxy, AnAgentRegistersAndIsFoundByLookup) {
  // Takes effect only if this test is the first in its process to run the set-up; after that the
  // listen task already has its thread count.
  setenv("ZUN_LISTEN", "2", 1);
  Told told;
  ASSERT_EQ(AGX_InitializeStandaloneProxy(), 0u);
  EXPECT_EQ(AGX_InitializeStandaloneProxy(), 0u);  // once per process
  AGX_AddRegistrationCallback(Told::callback, &told);
  // The listen task runs on a thread of its own, so an answer of 0 from the set-up does not yet
  // mean that calls are served.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!rpcListening() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  ASSERT_TRUE(rpcListening());
  uint32_t st = 0;
  const uint32_t port = QVIL_reg_family_port(kFamilyIp, &st);
  ASSERT_EQ(st, 0u);
  ASSERT_NE(port, 0u);
  ASSERT_NE(QVIL_reg_family_name(kFamilyIp), nullptr);
  const std::string listener = QVIL_reg_family_name(kFamilyIp);

  ScriptedAgent agent(port);
  uint8_t area[512];
  // The same area serves all three requests; each call copies the body into its packet before the
  // next writer starts over.
  StubWriter w(area, sizeof area);
  RegisterRequest request;
  std::strcpy(request.node, "AGENT:ONE");
  std::strcpy(request.affinity, "AFFINITY");
  request.port = 41000;
  request.managerVersion = 3;
  request.managerFlags = 0x22;
  writeRegisterRequest(w, request);
  uint32_t raised = 0;
  std::vector<uint8_t> reply = agent.call(proxy_operation::kRegister, area, w.length(), &raised);
  ASSERT_EQ(raised, 0u);
  ASSERT_EQ(reply.size(), 4u);
  // The combined value is 0 only if all four bytes are, so the check holds in either byte order.
  EXPECT_EQ(reply[0] | reply[1] | reply[2] | reply[3], 0);
  ASSERT_TRUE(told.waitFor(1));
  EXPECT_EQ(told.names[0], "AGENT:ONE/Y");

  // The proxy knows the agent at the caller's address with the port it announced.
  std::shared_ptr<RegBind> record;
  ASSERT_EQ(ZUN_FindRegistration("AGENT:ONE", 0, &record), 0);
  ASSERT_EQ(record->Type(), 1);
  RpcSocketAddress address{};
  // The type is asserted first because the cast to RPCBind is unchecked.
  ASSERT_GT(static_cast<RPCBind*>(record.get())->Address(&address), 0u);
  EXPECT_EQ(address.port, 41000u);

  // A lookup names it with this proxy's listener address.
  StubWriter lookup(area, sizeof area);
  lookup.u32(0);
  // Value-initialised, so the filter's fields are empty and it names no node.
  NodeLookupEntry filter{};
  writeNodeEntry(lookup, filter);
  lookup.u16(4);
  reply = agent.call(proxy_operation::kNodeLookup, area, lookup.length(), &raised);
  ASSERT_EQ(raised, 0u);
  // The proxy runs in this same process, so its reply is read in the local representation.
  StubReader reader(reply.data(), reply.size(), ZOBR1_StaticData, filledStubData());
  EXPECT_EQ(reader.u32(), 0u);
  ASSERT_EQ(reader.u16(), 1u);
  EXPECT_EQ(reader.u16(), 5u);
  EXPECT_EQ(reader.u16(), 2u);
  NodeLookupEntry entry;
  readNodeEntry(reader, &entry);
  EXPECT_STREQ(entry.name, "AGENT:ONE");
  // The port checked above is the agent's own; a lookup answers the proxy's listener instead, next
  // to the affinity and flags given at registration.
  EXPECT_EQ(entry.listenerAddress, listener);
  EXPECT_STREQ(entry.affinity, "AFFINITY");
  EXPECT_EQ(entry.flags, 0x22u);

  // A stop report for a request this proxy never started.
  StubWriter stop(area, sizeof area);
  // The call itself succeeds for an unknown handle; the refusal is the status inside the four-byte
  // reply.
  stop.u32(0x7FFFFFF0);
  stop.u32(1);
  stop.u32(0);
  reply = agent.call(proxy_operation::kStopped, area, stop.length(), &raised);
  ASSERT_EQ(raised, 0u);
  ASSERT_EQ(reply.size(), 4u);
  uint32_t status = 0;
  std::memcpy(&status, reply.data(), 4);
  EXPECT_EQ(status, 0x210102bdu);

  // `told` lives on this test's stack, so the callback has to be removed before the test returns.
  AGX_RemoveRegistrationCallback(Told::callback, &told);
  // The set-up still counts as done after this, so a later call in this process answers 0 without
  // listening again.
  rpc__shutdown(&st);
  deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (rpcListening() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  EXPECT_FALSE(rpcListening());
}

}  // namespace

namespace {


// The proxy interface registered before the set-up: the set-up answers the registry's status, does
// not listen, and a later call tries again (and fails the same way).
TEST(StandaloneProxyDeathTest, AnInterfaceAlreadyRegisteredIsAnswered) {
  // In this style the child starts the test program afresh for this one test, so the once-only
  // set-up has not run there and no threads are carried over.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Each check leaves with its own code, so a failure report shows which step went wrong. _Exit
  // ends the child without running static destructors.
  EXPECT_EXIT(
      {
        uint32_t st = 0;
        QVIL_reg_register(&uuid__nil, &uuid__nil, &proxyInterfaceSpec(), proxyServerVector(),
                          proxyManagerVector(), "", 0, 0, 0xFFFF, &st);
        if (st != 0) std::_Exit(10);
        if (AGX_InitializeStandaloneProxy() != agx::kRegistryInterfaceAlreadyRegistered) std::_Exit(11);
        if (rpcListening()) std::_Exit(12);
        if (AGX_InitializeStandaloneProxy() != agx::kRegistryInterfaceAlreadyRegistered) std::_Exit(13);
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

// A listen address that is not this host's (or no address at all) leaves every family without a
// listener: the set-up fails at once instead of answering 0 for a proxy that nobody can reach.
TEST(StandaloneProxyDeathTest, NoFamilyListeningIsAFailure) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The first address is well formed but not local, the second cannot be parsed; both must end in
  // the same status. The settings are changed in the child only, so each turn starts from
  // unchanged ones.
  for (const char* address : {"192.0.2.1", "not-an-address"}) {
    EXPECT_EXIT(
        {
          RpcSettings settings = rpcSettings();
          settings.listenAddress = address;
          rpcSetSettings(settings);
          if (AGX_InitializeStandaloneProxy() != agx::kRegistryNoSocketEntry) std::_Exit(11);
          if (rpcListening()) std::_Exit(12);
          std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "")
        << address;
  }
}

TEST(ZunConsole, StatusAnswersStubbedOnlyWithoutArguments) {
  // The component stays registered for the life of the process, so this answers 0 only if nothing
  // registered it before.
  ASSERT_EQ(ZUN_RegisterConsoleComponent(), 0);
  EXPECT_EQ(ZUN_RegisterConsoleComponent(), 1);  // the component is there already
  // Starts at a value the commands here do not answer, so the 0 below must have been written by
  // the console.
  int answer = -1;
  EXPECT_EQ(runConsoleLine("zun status", &answer), "stubbed");
  EXPECT_EQ(answer, 0);
  // An argument word makes argc non-zero: the handler writes nothing but still answers 0.
  EXPECT_EQ(runConsoleLine("zun status now", &answer), "");
  EXPECT_EQ(answer, 0);
  // The component's name alone lists its title and the help text of its subcommands.
  std::string list = runConsoleLine("zun", &answer);
  EXPECT_NE(list.find("Manage ZUN (Remote Agent Proxy)"), std::string::npos);
  EXPECT_NE(list.find("Show component status"), std::string::npos);
  // An unknown subcommand shows up only in the answer, 2, and not in the returned text.
  EXPECT_EQ(runConsoleLine("zun other", &answer), "");
  EXPECT_EQ(answer, 2);
}

}  // namespace
