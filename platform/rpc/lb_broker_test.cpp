// The broker calls against real zob_brokerd processes on loopback.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "platform/base/fault.h"
#include "platform/rpc/lb.h"
#include "platform/rpc/testsupport/lb_testing.h"
#include "platform/rpc/rpc_settings.h"
#include "platform/rpc/rpc_toy.h"

namespace {

RpcSocketAddress addressOf(const char* host, uint16_t port) {
  RpcSocketAddress a{};
  uint32_t length = sizeof a, st = 0;
  std::string name = std::string("ip.pipe:#") + host + "[" + std::to_string(port) + "]";
  socket__from_name(0, name.c_str(), static_cast<uint32_t>(name.size()), 0, &a, &length, &st);
  EXPECT_EQ(st, 0u) << name;
  return a;
}

broker_entry entryFor(uint32_t number, uint32_t flags = 0) {
  broker_entry e{};
  e.object.timeHigh = number;
  e.object.family = 13;
  e.objectType.timeHigh = 0xABC;
  e.objectType.family = 13;
  e.flags = flags;
  std::snprintf(e.annotation, sizeof e.annotation, "entry %u", number);
  e.saddr = addressOf("127.0.0.1", 4000);
  e.saddrLength = kSocketAddressLength;
  return e;
}

// Objects found at the broker (null: the default one).
std::vector<uint32_t> objectsAt(const RpcSocketAddress* broker, uint32_t* status) {
  // Walks the broker page by page, passing the handle of one answer into the next call, until the
  // handle comes back 0. Numbers are kept in the order the broker gives them, and the callers
  // compare that order too.
  std::vector<uint32_t> objects;
  uint32_t handle = 0;
  do {
    broker_entry page[100];
    uint32_t count = 0;
    // Nil UUIDs and an empty annotation match any entry. With a null broker the length is 0 and
    // the call picks the default broker itself.
    lb__lookup_range(&uuid__nil, &uuid__nil, &uuid__nil, "", broker, broker ? kSocketAddressLength : 0,
                     &handle, 100, &count, page, status);
    // Having no more entries is the normal end of a walk, so it becomes 0. An empty broker
    // therefore gives status 0 and an empty vector, while a real failure stays in *status.
    if (*status == rpc_status::kLbNoMoreEntries) {
      *status = 0;
      break;
    }
    if (*status != 0) break;
    for (uint32_t i = 0; i < count; ++i) objects.push_back(page[i].object.timeHigh);
  } while (handle != 0);
  return objects;
}

class LbBrokerTest : public ::testing::Test {
 protected:
  // Runs after a failed ASSERT as well, so the broker configuration of one test does not reach the
  // next.
  void TearDown() override { useBrokers(0); }
};

TEST_F(LbBrokerTest, DaemonsOnTwoAddressesAtOnePortHoldSeparateEntries) {
  BrokerDaemonProcess first(ZOB_BROKERD, {"127.0.0.1"}, 0);
  ASSERT_NE(first.port(), 0);
  // The first daemon was started with port 0 and reports the port it got. The second is given that
  // same number, so only the listen address tells the two apart.
  BrokerDaemonProcess second(ZOB_BROKERD, {"127.0.0.2"}, first.port());
  ASSERT_EQ(second.port(), first.port());
  RpcSocketAddress a = addressOf("127.0.0.1", first.port());
  RpcSocketAddress b = addressOf("127.0.0.2", 0);  // port 0: the well-known one
  // Has to come before the calls that use b: its port 0 is replaced by the configured broker port
  // at the time of each call.
  useBrokers(first.port());
  broker_entry one = entryFor(1), two = entryFor(2);
  uint32_t st = 0;
  ZOBL0_AgentInsert(0, &a, kSocketAddressLength, &one, &st);
  EXPECT_EQ(st, 0u);
  ZOBL0_AgentInsert(0, &b, kSocketAddressLength, &two, &st);
  EXPECT_EQ(st, 0u);
  EXPECT_EQ(objectsAt(&a, &st), std::vector<uint32_t>{1});
  EXPECT_EQ(objectsAt(&b, &st), std::vector<uint32_t>{2});
  // Entry 1 is held by the first daemon only, so deleting it at the second must fail. A shared
  // store would answer 0 here.
  ZOBL0_AgentDelete(0, &b, kSocketAddressLength, &one, &st);
  EXPECT_EQ(st, rpc_status::kBrokerNotFound);
  ZOBL0_AgentDelete(0, &b, kSocketAddressLength, &two, &st);
  EXPECT_EQ(st, 0u);
  EXPECT_TRUE(objectsAt(&b, &st).empty());
  EXPECT_EQ(first.stop(), 0);
  EXPECT_EQ(second.stop(), 0);
}

TEST_F(LbBrokerTest, RegisterReachesLocalAndGlobalBrokers) {
  BrokerDaemonProcess local(ZOB_BROKERD, {}, 0);
  BrokerDaemonProcess global(ZOB_BROKERD, {"-g"}, 0);
  ASSERT_NE(local.port(), 0);
  ASSERT_NE(global.port(), 0);
  // The global broker is given as a name in the settings and not through ZOBG0_AgentSetBinding, so
  // the ZOBG0_AgentInqBinding call below also tests the parsing of that name.
  useBrokers(local.port(), "ip.pipe:#127.0.0.1[" + std::to_string(global.port()) + "]");
  RpcSocketAddress localAddress = addressOf("127.0.0.1", local.port());
  RpcSocketAddress globalAddress{};
  uint32_t length = sizeof globalAddress, st = 0;
  ZOBG0_AgentInqBinding(&globalAddress, &length, &st);
  ASSERT_EQ(st, 0u);
  EXPECT_EQ(globalAddress.port, global.port());

  broker_entry shared = entryFor(10), localOnly = entryFor(11, lb_flags::kLocalOnly), held{};
  // held receives the record as it was registered. It is needed later as the expected lookup
  // result and as the argument of lb__unregister.
  lb__register(&shared.object, &shared.objectType, &shared.interfaceId, 0, shared.annotation,
               &shared.saddr, shared.saddrLength, &held, &st);
  ASSERT_EQ(st, 0u);
  lb__register(&localOnly.object, &localOnly.objectType, &localOnly.interfaceId,
               lb_flags::kLocalOnly, localOnly.annotation, &localOnly.saddr, localOnly.saddrLength,
               nullptr, &st);
  ASSERT_EQ(st, 0u);
  EXPECT_EQ(objectsAt(&localAddress, &st), (std::vector<uint32_t>{10, 11}));
  // An explicit broker address is queried through the local interface even when a global daemon
  // listens there. This works because that daemon offers both interfaces, as the end of this test
  // checks.
  EXPECT_EQ(objectsAt(&globalAddress, &st), std::vector<uint32_t>{10});
  EXPECT_EQ(objectsAt(nullptr, &st), std::vector<uint32_t>{10});  // the default is the global one

  // Lookup by type and a walk one page at a time.
  uint32_t handle = 0, count = 0;
  broker_entry found{};
  // No broker is named, so the question goes to the global one. Entry 11 has the same type but was
  // registered as local only, so entry 10 is the single match.
  lb__lookup_type(&shared.objectType, &handle, 1, &count, &found, &st);
  EXPECT_EQ(st, 0u);
  EXPECT_EQ(count, 1u);
  // Compares whole structures, so the entry must come back from the daemon byte for byte as
  // lb__register returned it.
  EXPECT_EQ(std::memcmp(&found, &held, sizeof found), 0);

  // The flags in held lack kLocalOnly, so one call removes the entry from this process's table,
  // the local broker and the global broker. The second call below then finds it nowhere.
  lb__unregister(&held, &st);
  EXPECT_EQ(st, 0u);
  EXPECT_EQ(objectsAt(&localAddress, &st), std::vector<uint32_t>{11});
  EXPECT_TRUE(objectsAt(&globalAddress, &st).empty());
  lb__unregister(&held, &st);
  EXPECT_EQ(st, rpc_status::kBrokerNotFound);

  // The listeners tell their interfaces.
  for (auto [address, expected] : {std::pair{&localAddress, 1}, std::pair{&globalAddress, 2}}) {
    rpc_handle_t binding = rpc__bind(&uuid__nil, address, kSocketAddressLength, &st);
    rrpc_interface_record records[8];
    // A start value that matches neither expected result, so a call that leaves last untouched is
    // noticed.
    int32_t last = -5;
    EXPECT_EQ(HOP1_RunInFrame([&] { rrpc__inq_interfaces(binding, 8, records, &last, &st); }), 0u);
    // last is the index of the last record and not a count: one interface gives 0, two give 1. It
    // is an ASSERT because the records are read next.
    ASSERT_EQ(last, expected - 1);
    EXPECT_TRUE(uuid__equal(&records[0].id, &lbLocalSpec().id));
    if (expected == 2) {
      EXPECT_TRUE(uuid__equal(&records[1].id, &lbGlobalSpec().id));
      EXPECT_EQ(HOP1_RunInFrame([&] { rrpc__inq_interfaces(binding, 1, records, &last, &st); }), 0u);
      EXPECT_EQ(last, 0);  // at most the count asked
    }
    rpc__free_handle(binding, &st);
  }
}

TEST_F(LbBrokerTest, MalformedRequestsGetAStatusAndTheDaemonGoesOn) {
  BrokerDaemonProcess daemon(ZOB_BROKERD, {}, 0);
  ASSERT_NE(daemon.port(), 0);
  RpcSocketAddress address = addressOf("127.0.0.1", daemon.port());
  uint32_t st = 0;
  rpc_handle_t binding = rpc__bind(&uuid__nil, &address, kSocketAddressLength, &st);
  broker_entry bad = entryFor(5);
  // The entry is sent as raw bytes through toy::call, since the client's own calls would run
  // validEntry on it before anything is sent.
  bad.saddrLength = 105;
  std::vector<uint8_t> badEntry(reinterpret_cast<uint8_t*>(&bad), reinterpret_cast<uint8_t*>(&bad) + sizeof bad);
  // A request for the daemon and the status expected in its reply. The bodies are empty, of a
  // wrong size, or of the right size with a bad field.
  struct Case {
    uint32_t operation;
    std::vector<uint8_t> body;
    uint32_t status;
  } cases[] = {
      {lb_operation::kInsert, {}, rpc_status::kInvalidArgument},
      {lb_operation::kInsert, std::vector<uint8_t>(225), rpc_status::kInvalidArgument},
      {lb_operation::kInsert, badEntry, rpc_status::kLbBadLocationLength},
      {lb_operation::kLookup, std::vector<uint8_t>(119), rpc_status::kInvalidArgument},
      {lb_operation::kLookup, std::vector<uint8_t>(120), rpc_status::kInvalidArgument},  // maximum 0
      {lb_operation::kDelete, std::vector<uint8_t>(70000), rpc_status::kInvalidArgument},
  };
  for (const auto& c : cases) {
    // Two statuses are checked: the call itself must succeed with 0, and the broker's refusal is
    // in the first four bytes of the reply.
    toy::Result result = toy::call(binding, c.operation, c.body, &lbLocalSpec());
    EXPECT_EQ(result.status, 0u);
    ASSERT_GE(result.reply.size(), 4u);
    EXPECT_EQ(toy::u32At(result.reply, 0), c.status) << c.operation << "/" << c.body.size();
  }
  // The interface has no operation 3, so here the call itself fails and there is no broker status
  // to read from a reply.
  EXPECT_EQ(toy::call(binding, 3, {}, &lbLocalSpec()).status, rpc_status::kOperationOutOfRange);
  rpc__free_handle(binding, &st);
  broker_entry good = entryFor(6);
  ZOBL0_AgentInsert(0, &address, kSocketAddressLength, &good, &st);
  EXPECT_EQ(st, 0u);
  // Finding only entry 6 shows that the daemon still works and that it stored none of the refused
  // inserts.
  EXPECT_EQ(objectsAt(&address, &st), std::vector<uint32_t>{6});
  EXPECT_EQ(daemon.stop(), 0);
}

TEST_F(LbBrokerTest, DeadServersGiveCommunicationStatusesOtherThanBusy) {
  // A port nobody listens on, and one whose listener never accepts nor answers.
  int closed = socket(AF_INET, SOCK_STREAM, 0), silent = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in in{};
  in.sin_family = AF_INET;
  in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof in;
  // The port is still 0, so the system picks a free one and getsockname reads it back. Closing the
  // socket then leaves a port number where connections are refused.
  ASSERT_EQ(bind(closed, reinterpret_cast<sockaddr*>(&in), sizeof in), 0);
  getsockname(closed, reinterpret_cast<sockaddr*>(&in), &size);
  uint16_t closedPort = ntohs(in.sin_port);
  close(closed);
  // in now holds the first port, so it is set back to 0 to have the system choose again.
  in.sin_port = 0;
  ASSERT_EQ(bind(silent, reinterpret_cast<sockaddr*>(&in), sizeof in), 0);
  // The system completes connections up to the backlog without accept being called. A client
  // therefore connects, and it is the call that times out, not the connect.
  ASSERT_EQ(listen(silent, 8), 0);
  getsockname(silent, reinterpret_cast<sockaddr*>(&in), &size);
  uint16_t silentPort = ntohs(in.sin_port);

  RpcSettings saved = rpcSettings(), quick = saved;
  // A shorter call time-out keeps the wait on the silent port brief. The saved settings are put
  // back after the loop.
  quick.callTimeout = std::chrono::milliseconds(500);
  rpcSetSettings(quick);
  for (uint16_t port : {closedPort, silentPort}) {
    RpcSocketAddress address = addressOf("127.0.0.1", port);
    uint32_t st = 0, handle = 0, count = 0;
    broker_entry page[1];
    lb__lookup_range(&uuid__nil, &uuid__nil, &uuid__nil, "", &address, kSocketAddressLength, &handle,
                     1, &count, page, &st);
    EXPECT_TRUE(rpcIsCommunicationStatus(st)) << std::hex << st;
    EXPECT_NE(st, rpc_status::kServerBusy) << port;
    EXPECT_EQ(st, port == closedPort ? rpc_status::kConnectionRefused : rpc_status::kCallTimeout);
    rpc_handle_t binding = rpc__bind(&uuid__nil, &address, kSocketAddressLength, &st);
    rpc__set_short_timeout(binding, 1, &st);
    rrpc_interface_record records[1];
    int32_t last = 0;
    // The same failures seen one layer down: the runtime raises the status, and HOP1_RunInFrame
    // returns it instead of the broker call putting it in *status.
    uint32_t raised = HOP1_RunInFrame([&] { rrpc__inq_interfaces(binding, 1, records, &last, &st); });
    EXPECT_EQ(raised, port == closedPort ? rpc_status::kConnectionRefused : rpc_status::kCallTimeout);
    rpc__free_handle(binding, &st);
  }
  rpcSetSettings(saved);
  close(silent);

  // No daemon is no error for register and unregister; lookups say why they failed.
  useBrokers(closedPort);
  broker_entry e = entryFor(20), held{};
  uint32_t st = 0;
  lb__register(&e.object, &e.objectType, &e.interfaceId, 0, e.annotation, &e.saddr, e.saddrLength,
               &held, &st);
  EXPECT_EQ(st, 0u);
  // Succeeds although no daemon answers, because the entry is still in this process's table. That
  // removal alone counts as found.
  lb__unregister(&held, &st);
  EXPECT_EQ(st, 0u);
  lb__unregister(&held, &st);  // held nowhere now
  EXPECT_EQ(st, rpc_status::kBrokerNotFound);
  uint32_t handle = 0, count = 0;
  // With no global broker set the lookup falls back to the local one, and unlike register it
  // reports the refusal.
  lb__lookup_type(&e.objectType, &handle, 1, &count, &held, &st);
  EXPECT_EQ(st, rpc_status::kConnectionRefused);
  ZOBG0_AgentInsert(0, &e, &st);
  EXPECT_EQ(st, rpc_status::kNameNotFound);
}

}  // namespace
