// The server-registration registry against the real runtime: listeners on loopback, calls through
// the printable address it gives, broker entries, and the well-known port fall-backs.
#include "framework/base/server_registry.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "framework/base/condition_codes.h"
#include "framework/base/testsupport/wait_test_support.h"
#include "platform/base/testsupport/loopback_ports.h"
#include "platform/rpc/rpc.h"
#include "platform/rpc/rpc_toy.h"

namespace {
using namespace std::chrono_literals;

const int kManagerVector = 0;  // any non-null manager vector; the toy stubs do not read it
// Both types differ only in their first field, which is enough to make them two types in the
// registry's counts.
const NcsUuid kTypeA{1, 0, 0, 0, {}};
const NcsUuid kTypeB{2, 0, 0, 0, {}};

// A listening socket on 127.0.0.1:port (0 = any), or -1; *bound gets the port.
int holdPort(uint16_t port, uint16_t* bound = nullptr) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 4) != 0) {
    close(fd);
    return -1;
  }
  // With port 0 the system picks the port in bind, so the real number has to be read back from the
  // socket.
  socklen_t length = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length);
  if (bound) *bound = ntohs(a.sin_port);
  return fd;
}

// `held` consecutive ports held by the test, and the port after them free: returns the first.
uint16_t holdRun(int held, std::vector<int>* fds) {
  // Each attempt binds held + 1 neighbouring ports and then lets the last one go. With held = 2
  // and a base of 5000, the sockets take 5000, 5001 and 5002; 5002 is closed again, the first two
  // descriptors go to *fds for the caller to close, and 5000 is returned. With held = 0 only the
  // base is probed, and *fds ends up empty.
  for (unsigned attempt = 0; attempt < 500; ++attempt) {
    const uint16_t base = testports::candidateRun(attempt, static_cast<unsigned>(held) + 1);
    std::vector<int> got{holdPort(base)};
    bool ok = got[0] >= 0;
    for (int i = 1; i <= held && ok; ++i) {
      int fd = holdPort(static_cast<uint16_t>(base + i));
      ok = fd >= 0;
      got.push_back(fd);
    }
    if (ok) {
      close(got.back());  // the port after the held ones stays free
      got.pop_back();
      *fds = got;
      return base;
    }
    // A port of this run was taken: the ones already bound are released before the next candidate
    // is tried, and the -1 of the failed bind is skipped.
    for (int fd : got) {
      if (fd >= 0) close(fd);
    }
  }
  ADD_FAILURE() << "no free run of ports";
  return 0;
}

// Serves calls for the length of a scope. rpc__listen occupies its own thread, and the constructor
// waits until the runtime reports that it listens, so a call made right after the declaration
// finds a server.
class Listening {
 public:
  Listening() {
    thread_ = std::thread([this] { rpc__listen(2, &status_); });
    EXPECT_TRUE(waitUntil([] { return rpcListening(); }));
  }
  ~Listening() {
    uint32_t st = 0;
    // The shutdown has to come before the join, because it is what ends rpc__listen on the other
    // thread.
    rpc__shutdown(&st);
    thread_.join();
  }

 private:
  uint32_t status_ = 1;
  std::thread thread_;
};

// Goes from the printable text to a binding the way a client would, which proves that the text can
// be parsed and leads to the listener. The caller releases the handle with rpc__free_handle.
rpc_handle_t bindToName(const char* printable) {
  RpcSocketAddress address{};
  uint32_t length = sizeof address, st = 1;
  socket__from_name(0, printable, static_cast<uint32_t>(strlen(printable)), 0, &address, &length,
                    &st);
  EXPECT_EQ(st, 0u) << printable;
  rpc_handle_t handle = rpc__bind(&uuid__nil, &address, length, &st);
  EXPECT_EQ(st, 0u);
  return handle;
}

// Gives each test a registry of its own, so handles start at 1 and counts at zero. The runtime
// behind it is shared by the whole process, however, and has to be cleaned up between tests.
class ServerRegistryTest : public ::testing::Test {
 protected:
  void TearDown() override {
    uint32_t st = 0;
    rpc__shutdown(&st);  // closes every listener this test opened
  }
  // A registration of an interface of its own (distinct interface record, vector and UUID).
  uint32_t registerOwn(int index, const NcsUuid* type, const char* annotation, uint32_t flags,
                       uint32_t* status, uint32_t reserved1 = 0, uint32_t reserved2 = 0) {
    // The same index yields the same record, vector and object again, so a test can register an
    // index anew after Unregister; a different index collides with none of them.
    specs_[index].id.timeHigh = 0x1000u + static_cast<uint32_t>(index);
    return registry_.Register(&object(index), type, &specs_[index], vectors_[index], &kManagerVector,
                              annotation, reserved1, reserved2, flags, status);
  }
  uint32_t registerToy(uint32_t flags, uint32_t* status) {
    return registry_.Register(&uuid__nil, &uuid__nil, &toy::spec(), toy::serverVector(),
                              &kManagerVector, "toy", 0, 0, flags, status);
  }

  // Objects live in static storage because a reference is handed out. Writing the field again on
  // each call stores the same value, and the index must stay below 8.
  static const NcsUuid& object(int index) {
    static NcsUuid objects[8];
    objects[index].timeHigh = 0x500u + static_cast<uint32_t>(index);
    return objects[index];
  }

  QVIL_reg_base registry_;
  RpcInterfaceSpec specs_[4]{};
  rpc_server_stub_t vectors_[4][1]{};
};

// Handles are given out in sequence, and a refused registration must leave the counts of types,
// objects, interfaces and registrations as they were. Most refusals still use up a handle, which
// nextHandle follows.
TEST_F(ServerRegistryTest, HandlesCountUpAndRefusedRegistrationsUndoThemselves) {
  uint32_t st = 1;
  EXPECT_EQ(registerOwn(0, &kTypeA, "a", 0, &st), 1u);
  EXPECT_EQ(registerOwn(1, &kTypeA, "b", 1, &st), 2u);
  EXPECT_EQ(registerOwn(2, &kTypeB, "c", 0xFFFF, &st), 3u);
  ASSERT_EQ(st, 0u);
  const auto before = registry_.counts();
  EXPECT_EQ(before.registrations, 3u);

  struct Case {
    const char* what;
    const char* annotation;
    uint32_t reserved1, reserved2, flags;
    uint32_t expected;
    bool usesHandle;
  };
  // These two lengths sit on either side of the limit: 63 characters are accepted further down, 64
  // are refused.
  const std::string longest(63, 'x'), tooLong(64, 'x');
  const Case cases[] = {
      {"reserved word 1", "n", 5, 0, 0, agx::kRegistryReservedWord1, true},
      {"reserved word 2", "n", 0, 5, 0, agx::kRegistryReservedWord2, true},
      {"broker flags", "n", 0, 0, 2, agx::kRegistryBrokerFlags, true},
      {"annotation of 64", tooLong.c_str(), 0, 0, 0, agx::kRegistryBadAnnotation, true},
      {"null annotation", nullptr, 0, 0, 0, agx::kRegistryBadAnnotation, true},
  };
  // Handles 1 to 3 are taken. The five table cases move this to 9 and the three missing-pointer
  // cases below to 12, the handle that the next successful registration must get.
  uint32_t nextHandle = 4;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(registerOwn(3, &kTypeA, c.annotation, c.flags, &st, c.reserved1, c.reserved2), 0u);
    EXPECT_EQ(st, c.expected);
    const auto after = registry_.counts();
    EXPECT_EQ(after.types, before.types);
    EXPECT_EQ(after.objects, before.objects);
    EXPECT_EQ(after.interfaces, before.interfaces);
    EXPECT_EQ(after.registrations, before.registrations);
    if (c.usesHandle) ++nextHandle;
  }
  // Refused at the interface step: no handle used.
  EXPECT_EQ(registry_.Register(&object(4), &kTypeB, &specs_[0], vectors_[3], &kManagerVector, "d",
                               0, 0, 0, &st),
            0u);
  // specs_[0] already belongs to the first registration, so a new object and another server vector
  // do not help. nextHandle is left alone here.
  EXPECT_EQ(st, agx::kRegistryInterfaceAlreadyRegistered);
  // Missing spec, server vector and manager vector each fail their own check.
  RpcInterfaceSpec other{};
  // A fresh interface and, in the next three calls, an object not yet registered make sure that
  // only the missing pointer can be the reason for each refusal.
  other.id.timeHigh = 0x2000;
  rpc_server_stub_t otherVector[1]{};
  EXPECT_EQ(registry_.Register(&object(5), &kTypeA, nullptr, otherVector, &kManagerVector, "e", 0,
                               0, 0, &st),
            0u);
  EXPECT_EQ(st, agx::kRegistryNoInterfaceSpec);
  ++nextHandle;
  EXPECT_EQ(registry_.Register(&object(5), &kTypeA, &other, nullptr, &kManagerVector, "e", 0, 0, 0,
                               &st),
            0u);
  EXPECT_EQ(st, agx::kRegistryNoServerEntryPoints);
  ++nextHandle;
  EXPECT_EQ(registry_.Register(&object(5), &kTypeA, &other, otherVector, nullptr, "e", 0, 0, 0, &st),
            0u);
  EXPECT_EQ(st, agx::kRegistryNoManagerEntryPoints);
  ++nextHandle;
  // Success here proves two things: the refused attempts left nothing behind for index 3, and the
  // handle is exactly the counted one.
  EXPECT_EQ(registerOwn(3, &kTypeA, longest.c_str(), 0, &st), nextHandle);
  EXPECT_EQ(st, 0u);
  // The same object and type again is refused and undone.
  EXPECT_EQ(registry_.Register(&object(0), &kTypeA, &other, otherVector, &kManagerVector, "f", 0,
                               0, 0, &st),
            0u);
  EXPECT_EQ(st, agx::kRegistryObjectAlreadyRegistered);
  EXPECT_EQ(registry_.counts().registrations, 4u);
}

// Entries are released together with the registration that uses them, and handles are not given
// out again: after 1 and 2, the repeated registration of index 0 gets 3 although 1 is free.
TEST_F(ServerRegistryTest, UnregisterFreesEverythingOfItsRegistration) {
  uint32_t st = 1;
  uint32_t first = registerOwn(0, &kTypeA, "a", 0, &st);
  uint32_t second = registerOwn(1, &kTypeB, "b", 0, &st);
  registry_.Unregister(99, &st);
  EXPECT_EQ(st, agx::kRegistryNotFound);
  registry_.Unregister(first, &st);
  EXPECT_EQ(st, 0u);
  auto c = registry_.counts();
  EXPECT_EQ(c.registrations, 1u);
  EXPECT_EQ(c.types, 1u);
  EXPECT_EQ(c.objects, 1u);
  EXPECT_EQ(c.interfaces, 1u);
  // The interface is free again.
  EXPECT_EQ(registerOwn(0, &kTypeA, "a", 0, &st), 3u);
  registry_.Unregister(second, &st);
  registry_.Unregister(3, &st);
  c = registry_.counts();
  EXPECT_EQ(c.registrations + c.types + c.objects + c.interfaces, 0u);
}

// Covers what counts as a duplicate socket entry. One family may have several entries as long as
// their base ports differ.
TEST_F(ServerRegistryTest, SocketEntriesByFamilyAndPort) {
  uint32_t st = 1;
  registry_.AddFamily(kFamilyIp, 0, 0, &st);
  EXPECT_EQ(st, 0u);
  registry_.AddFamily(kFamilyIp, 0, 0, &st);
  EXPECT_EQ(st, agx::kRegistrySocketEntryExists);
  registry_.AddFamily(kFamilyIpPipe, 3000, 2, &st);
  EXPECT_EQ(st, 0u);
  registry_.AddFamily(kFamilyIpPipe, 4000, 2, &st);
  EXPECT_EQ(st, 0u);
  // Port 0 names no particular port, so it clashes with the entries the family already has,
  // although neither 3000 nor 4000 equals 0.
  registry_.AddFamily(kFamilyIpPipe, 0, 0, &st);
  EXPECT_EQ(st, agx::kRegistrySocketEntryExists);
  EXPECT_EQ(registry_.counts().sockets, 3u);
  // With two entries for the family, the answer comes from the one added first.
  EXPECT_EQ(registry_.FamilyPort(kFamilyIpPipe, &st), 3000u);
  EXPECT_EQ(registry_.FamilyPort(7, &st), 0u);
  EXPECT_EQ(st, agx::kRegistryNoSocketEntry);
  EXPECT_EQ(registry_.FamilyName(kFamilyIp), nullptr);  // nothing listens before Load
  registry_.RemoveFamily(kFamilyIpPipe, 4000, &st);
  EXPECT_EQ(st, 0u);
  registry_.RemoveFamily(kFamilyIpPipe, 4000, &st);
  EXPECT_EQ(st, agx::kRegistryNotFound);
}

// Load needs both halves. Without registrations it stops before it opens a listener; with a
// registration that wants a broker entry but no socket, it reports that and leaves no entry
// behind.
TEST_F(ServerRegistryTest, LoadWithoutRegistrationsOrSockets) {
  uint32_t st = 1;
  registry_.AddFamily(kFamilyIp, 0, 0, &st);
  registry_.Load(&st);
  EXPECT_EQ(st, agx::kRegistryNotFound);
  EXPECT_EQ(registry_.FamilyName(kFamilyIp), nullptr);  // no listener was made

  QVIL_reg_base bare;
  bare.Register(&uuid__nil, &uuid__nil, &toy::spec(), toy::serverVector(), &kManagerVector, "", 0,
                0, 0, &st);
  ASSERT_EQ(st, 0u);
  bare.Load(&st);
  EXPECT_EQ(st, agx::kRegistryNoSocketForBroker);
  EXPECT_TRUE(lbEntries().empty());
}

// Follows one registration through its whole life: load, a real call through the printable
// address, a refused second load, and unload.
TEST_F(ServerRegistryTest, LoadServesThePrintableAddressUntilUnload) {
  uint32_t st = 1;
  registerToy(0, &st);
  ASSERT_EQ(st, 0u);
  registry_.AddFamily(kFamilyIp, 0, 0, &st);
  registry_.AddFamily(7, 0, 0, &st);  // a family the runtime cannot use
  registry_.Load(&st);
  ASSERT_EQ(st, 0u);
  // A family that cannot listen does not fail the Load: its entry is dropped, the status stays 0,
  // and the other entry is served.
  EXPECT_EQ(registry_.FamilyName(7), nullptr);
  EXPECT_EQ(registry_.counts().sockets, 1u);

  const char* name = registry_.FamilyName(kFamilyIp);
  ASSERT_NE(name, nullptr);
  uint32_t port = registry_.FamilyPort(kFamilyIp, &st);
  EXPECT_NE(port, 0u);
  EXPECT_EQ(std::string(name), "ip:#127.0.0.1[" + std::to_string(port) + "]");
  // A dynamic listener gets a broker entry.
  ASSERT_EQ(lbEntries().size(), 1u);
  // The broker entry has to carry the port the listener really got, since a dynamic port is known
  // only after Load.
  EXPECT_EQ(lbEntries()[0].saddr.port, port);

  Listening listening;
  rpc_handle_t handle = bindToName(name);
  EXPECT_EQ(toy::call(handle, toy::kEcho, {1, 2, 3}).reply, (std::vector<uint8_t>{1, 2, 3}));
  EXPECT_EQ(registry_.BindingPort(handle, &st), port);
  EXPECT_EQ(st, 0u);

  uint32_t again = 1;
  // Loading again without an Unload in between is reported as an error, and the Unload below must
  // still succeed after it.
  registry_.Load(&again);
  EXPECT_EQ(again, agx::kRegistryRaisedDuringLoad);

  registry_.Unload(&st);
  EXPECT_EQ(st, 0u);
  EXPECT_TRUE(lbEntries().empty());
  // The listener outlives Unload: the call still reaches the runtime, which answers that it no
  // longer knows the interface. Closing the port is left to rpc__shutdown.
  EXPECT_EQ(toy::call(handle, toy::kEcho, {1}).status, rpc_status::kUnknownInterface);
  rpc__free_handle(handle, &st);
  registry_.BindingPort(handle, &st);
  EXPECT_NE(st, 0u);  // a binding the runtime does not know is not a success
}

// Same set-up as the test before, where flags 0 led to one entry on a dynamic port, so only the
// flags can account for the empty list.
TEST_F(ServerRegistryTest, NoBrokerEntryForFlagsFFFF) {
  uint32_t st = 1;
  registerToy(0xFFFF, &st);
  registry_.AddFamily(kFamilyIp, 0, 0, &st);
  registry_.Load(&st);
  EXPECT_EQ(st, 0u);
  EXPECT_TRUE(lbEntries().empty());
}

// Load tries base, base + 1 and so on for the given count, and takes a dynamic port when all of
// them are in use. Each case gets its own registry, so no chosen port carries over.
TEST_F(ServerRegistryTest, WellKnownPortFallsBackAlongTheRangeThenToADynamicPort) {
  struct Case {
    const char* what;
    int held;        // ports from the base on that the test holds
    uint32_t count;  // ports the registry may try
    bool dynamic;    // expected to end on a dynamic port
  };
  // In "third port" the base and base + 1 are held and base + 2 is taken. In "all held" base + 3
  // is free, but it lies outside the three ports that may be tried.
  const Case cases[] = {
      {"free base", 0, 3, false},
      {"third port", 2, 3, false},
      {"count 0 tries the base once", 1, 0, true},
      {"all held", 3, 3, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<int> fds;
    uint16_t base = holdRun(c.held, &fds);
    if (c.held == 0) {
      for (int fd : fds) close(fd);  // the base itself is free
      fds.clear();
    }
    QVIL_reg_base registry;
    uint32_t st = 1;
    registry.Register(&uuid__nil, &uuid__nil, &toy::spec(), toy::serverVector(), &kManagerVector,
                      "", 0, 0, 0, &st);
    registry.AddFamily(kFamilyIp, base, c.count, &st);
    registry.Load(&st);
    EXPECT_EQ(st, 0u);
    uint32_t port = registry.FamilyPort(kFamilyIp, &st);
    if (c.dynamic) {
      // A count of 0 is treated as 1, so for that case only the base itself is excluded; the
      // system may well hand out base + 1 as the dynamic port.
      EXPECT_TRUE(port < base || port >= base + std::max<uint32_t>(c.count, 1)) << port;
      EXPECT_EQ(registry.ChosenPort(&toy::spec(), kFamilyIp), 0);
      // The well-known path's listeners get no broker entry, also when they fell back.
      EXPECT_TRUE(lbEntries().empty());
    } else {
      // The first free port is the one right after the held ones: the base for held = 0, base + 2
      // for held = 2.
      EXPECT_EQ(port, base + static_cast<uint32_t>(c.held));
      EXPECT_EQ(registry.ChosenPort(&toy::spec(), kFamilyIp), port);
    }
    // The caller's interface record is never written.
    EXPECT_EQ(toy::spec().ports[rpcWellKnownPortSlot(kFamilyIp)], 0);
    // Runtime registrations and listeners are shared by the process, so both Unload and the
    // shutdown are needed before the next case can load the same interface.
    registry.Unload(&st);
    for (int fd : fds) close(fd);
    rpc__shutdown(&st);
  }
}

// Whether a well-known port is free depends on the machine, so both outcomes are accepted, and the
// printable address must match the port in either case.
TEST_F(ServerRegistryTest, IpPipeTriesTheHighPortsOfItsBase) {
  uint32_t st = 1;
  registerToy(0, &st);
  registry_.AddFamily(kFamilyIpPipe, 1918, 1, &st);
  registry_.Load(&st);
  ASSERT_EQ(st, 0u);
  uint32_t port = registry_.FamilyPort(kFamilyIpPipe, &st);
  uint16_t chosen = registry_.ChosenPort(&toy::spec(), kFamilyIpPipe);
  if (chosen != 0) {
    EXPECT_EQ(port, chosen);
    // The accepted ports have their low twelve bits set: 8191 (0x1FFF), 12287 (0x2FFF) and so on
    // in steps of 4096 up to 65535 (0xFFFF), fifteen values in all.
    EXPECT_EQ((port & 0x0FFF), 0x0FFFu);
    EXPECT_GE(port, 8191u);
  } else {
    EXPECT_NE(port, 0u);  // every one of the 15 was taken: a dynamic port
  }
  EXPECT_EQ(std::string(registry_.FamilyName(kFamilyIpPipe)),
            "ip.pipe:#127.0.0.1[" + std::to_string(port) + "]");
}

// An entry added by address asks for one exact port, and it is found again through its family by
// FamilyPort and FamilyName.
TEST_F(ServerRegistryTest, EntryAddedByAddressListensThere) {
  uint16_t port = 0;
  // Binding port 0 and closing the socket at once yields a port number that was free a moment ago,
  // for the registry to bind.
  close(holdPort(0, &port));
  RpcSocketAddress address{};
  uint32_t length = sizeof address, st = 1;
  std::string text = "ip:#127.0.0.1[" + std::to_string(port) + "]";
  socket__from_name(0, text.c_str(), static_cast<uint32_t>(text.size()), 0, &address, &length, &st);
  ASSERT_EQ(st, 0u);
  registry_.AddAddress(&address, length, &st);
  EXPECT_EQ(st, 0u);
  registry_.AddAddress(&address, length, &st);
  EXPECT_EQ(st, agx::kRegistrySocketEntryExists);
  registerToy(0xFFFF, &st);
  registry_.Load(&st);
  EXPECT_EQ(st, 0u);
  EXPECT_EQ(registry_.FamilyPort(kFamilyIp, &st), port);
  EXPECT_EQ(std::string(registry_.FamilyName(kFamilyIp)), text);
  Listening listening;
  rpc_handle_t handle = bindToName(text.c_str());
  EXPECT_EQ(toy::call(handle, toy::kEcho, {9}).status, 0u);
  rpc__free_handle(handle, &st);
}

// Uses the process-wide registry, which is not destroyed, so this must be the first code in the
// process to touch it. The other tests keep to registries of their own for that reason.
TEST(ServerRegistryProcess, FirstCallersShareOneRegistry) {
  uint32_t st = 1;
  // Load does not create the registry: it reports kRegistryNotFound, and Existing stays null until
  // an add or a registration comes.
  QVIL_reg_load(&st);
  EXPECT_EQ(st, agx::kRegistryNotFound);  // no registry yet
  EXPECT_EQ(QVIL_reg_base::Existing(), nullptr);
  uint32_t statuses[2] = {1, 1};
  // Both threads may be the first caller. The families differ, so both adds succeed, and a count
  // of 2 in one registry shows that neither thread got a separate one.
  std::thread a([&] { QVIL_reg_add_family(kFamilyIp, &statuses[0]); });
  std::thread b([&] { QVIL_reg_add_family(kFamilyIpPipe, &statuses[1]); });
  a.join();
  b.join();
  EXPECT_EQ(statuses[0], 0u);
  EXPECT_EQ(statuses[1], 0u);
  ASSERT_NE(QVIL_reg_base::Existing(), nullptr);
  EXPECT_EQ(QVIL_reg_base::Existing()->counts().sockets, 2u);
  EXPECT_NE(QVIL_reg_register(&uuid__nil, &uuid__nil, &toy::spec(), toy::serverVector(),
                              &kManagerVector, "", 0, 0, 0xFFFF, &st),
            0u);
  QVIL_reg_load(&st);
  EXPECT_EQ(st, 0u);
  EXPECT_NE(QVIL_reg_family_name(kFamilyIp), nullptr);
  EXPECT_NE(QVIL_reg_family_port(kFamilyIpPipe, &st), 0u);
  QVIL_reg_unload(&st);
  EXPECT_EQ(st, 0u);
  // There is no fixture here to do it, so the listeners are closed by hand.
  rpc__shutdown(&st);
}

}  // namespace
