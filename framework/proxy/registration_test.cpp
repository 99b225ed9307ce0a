// The node registry: records of four kinds, the list's replace and update rules, the
// registration file in temp dirs, and bindings to a toy server on loopback.
#include "framework/proxy/registration_list.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "framework/base/condition_codes.h"
#include "framework/base/testsupport/wait_test_support.h"
#include "framework/base/server_registry.h"
#include "platform/rpc/rpc.h"
#include "platform/rpc/rpc_toy.h"
#include "platform/trace/trace_capture.h"

namespace {
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Exercises the registry from single records up to the process-wide functions. The helpers build
// records with fixed texts and numbers, and the expected file contents and answers further down
// rest on those values, so a change in a helper shows up in many tests. Most list tests use a list
// of their own, but a subnode looks up its thrunode in the process-wide list, which outlives a
// test, so tests that fill that list empty it first. Tests that make real calls start a toy server
// before the records that point at it.
const uint32_t kBadEntry = agx::kProxyBadRegistrationEntry;
const uint32_t kUnusable = agx::kProxyRegistrationFileUnusable;

RpcSocketAddress loopback(uint16_t port, uint32_t* length) {
  RpcSocketAddress address{};
  std::string text = "ip:#127.0.0.1[" + std::to_string(port) + "]";
  // Starting from 1 makes the check below fail if the call leaves the status unwritten. The other
  // status variables that start at 1 serve the same end.
  uint32_t st = 1;
  *length = sizeof address;
  socket__from_name(0, text.c_str(), static_cast<uint32_t>(text.size()), 0, &address, length, &st);
  EXPECT_EQ(st, 0u);
  return address;
}

// Kinds 0, 1 and 2 are the types of the file format; every other number, 4 in these tests, gives
// an RPCBindNotReady. Port and patch matter to the kinds that take them and are ignored otherwise.
// Each kind has its own affinity text, "aff0" to "aff4", so a mix-up of records is visible.
std::shared_ptr<RegBind> makeKind(int kind, const char* name, uint16_t port = 4000,
                                  const char* patch = "p1") {
  uint32_t length = 0;
  RpcSocketAddress address = loopback(port, &length);
  switch (kind) {
    case 0:
      return NodeEntry::Create(name, 7, 1, "aff0");
    case 1:
      return RPCBind::Create(name, 7, 3, "aff1", &address, length, patch);
    case 2:
      // A subnode takes no manager version, which is why its entry in the file tests has 0 where
      // the others have 7. Its thrunode "thru" need not be registered for the record to be made.
      return SubnodeEntry::Create(name, "thru", "aff2", "prod", "v1", 5);
    default:
      return RPCBindNotReady::Create(name, 7, 1, "aff4", &address, length);
  }
}

// Binary mode returns the bytes as they stand, line ends included, so comparisons against expected
// file texts are exact.
std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void spill(const fs::path& path, const std::string& text) {
  // The stream is a temporary, so it is flushed and closed at the end of this statement and the
  // file is complete before the caller reads it.
  std::ofstream(path, std::ios::binary) << text;
}

// Returns the names in list order, so comparing the result checks order as well as content. The
// function given to ForEach captures nothing, because it must convert to a plain function pointer;
// the output vector travels through the user pointer instead.
std::vector<std::string> names(RegistrationList& list) {
  std::vector<std::string> out;
  list.ForEach(
      [](void* user, RegBind* r) {
        static_cast<std::vector<std::string>*>(user)->push_back(r->Name());
        // A non-zero answer would end the walk here and cut the result short.
        return 0;
      },
      &out);
  return out;
}

// Gives each test a directory of its own and deletes it with everything inside at the end of the
// scope, also when an ASSERT leaves the test early.
class TempDir {
 public:
  TempDir() {
    // A writable array, because mkdtemp replaces the X characters in place and returns the same
    // buffer.
    char pattern[] = "/tmp/zunregXXXXXX";
    path_ = mkdtemp(pattern);
  }
  ~TempDir() { fs::remove_all(path_); }
  fs::path operator/(const char* name) const { return path_ / name; }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// A toy server with listeners on two dynamic ports, served until the end of the test.
class ToyServer {
 public:
  // Addresses first, then the interface, then the listening thread. The constructor returns once
  // the runtime reports that it is listening, so a test can call through a handle at once without
  // a race against the thread's start.
  ToyServer() {
    uint32_t st = 1;
    for (auto* a : {&first_, &second_}) {
      uint32_t length = sizeof *a;
      // Each call fills in the address it opened, and its port is what firstPort and secondPort
      // hand to the tests.
      rpc__use_family(kFamilyIp, a, &length, &st);
      EXPECT_EQ(st, 0u);
    }
    EXPECT_EQ(toy::registerInterface(), 0u);
    // The status is a member and not a local because the thread still writes to it after the
    // constructor has returned.
    thread_ = std::thread([this] { rpc__listen(4, &status_); });
    EXPECT_TRUE(waitUntil([] { return rpcListening(); }));
  }
  // The shutdown has to come before the join: rpc__listen holds the thread until then, and the
  // join would wait without end. The interface is unregistered last, when nothing is served any
  // more.
  ~ToyServer() {
    uint32_t st = 0;
    rpc__shutdown(&st);
    thread_.join();
    rpc__unregister(&toy::spec(), &st);
  }
  uint16_t firstPort() const { return first_.port; }
  uint16_t secondPort() const { return second_.port; }

 private:
  RpcSocketAddress first_{}, second_{};
  uint32_t status_ = 1;
  std::thread thread_;
};

// Empties the process-wide list (made when missing), whatever tests ran before in this process.
void emptyProcessList() {
  ZUN_CreateRegistrationList();
  // By now a list exists, so this call covers creation over an existing list as well.
  ZUN_CreateRegistrationList();
  // Names are collected first and removed after the walk, since the walk holds the reader lock and
  // a removal needs the writer lock. They are copied as strings because a record may be gone once
  // it is removed.
  std::vector<std::string> held;
  ZUN_ForEachRegistration(
      0,
      [](void* user, RegBind* r) {
        static_cast<std::vector<std::string>*>(user)->push_back(r->Name());
        return 0;
      },
      &held);
  for (const std::string& name : held) ZUN_RemoveRegistration(name.c_str(), 0);
}

TEST(RegistrationListTest, AddByHeldKindAndNewKind) {
  const int kinds[] = {0, 1, 2, 4};
  // answers[held][new] in the order of `kinds`
  const int answers[4][4] = {
      {0, 0, 0, 0},  // a NodeEntry gives way to anything
      {4, 3, 4, 4},  // an RPCBind is updated by an RPCBind and refuses the others
      {4, 4, 3, 4},  // a SubnodeEntry likewise
      {0, 0, 0, 0},  // an RPCBindNotReady gives way to anything
  };
  // Runs all 16 pairs of held and new kind, each on a fresh list. Weak pointers watch both
  // records, so the test can tell which one the list kept and whether the other was really let go.
  for (int h = 0; h < 4; ++h) {
    for (int n = 0; n < 4; ++n) {
      SCOPED_TRACE("held " + std::to_string(kinds[h]) + " new " + std::to_string(kinds[n]));
      RegistrationList list;
      auto held = makeKind(kinds[h], "node");
      std::weak_ptr<RegBind> heldWeak = held;
      ASSERT_EQ(list.Add(held), 0);
      // The test gives up its own reference, so from here the list's and later the finder's are
      // the ones that keep the record alive.
      held.reset();
      auto fresh = makeKind(kinds[n], "node");
      std::weak_ptr<RegBind> freshWeak = fresh;
      auto finder = list.Find("node");  // a holder from before the change
      EXPECT_EQ(list.Add(fresh), answers[h][n]);
      fresh.reset();
      EXPECT_EQ(list.Count(), 1);
      // Answer 0 means the new record took the place; 3 and 4 leave the held one. With an RPCBind
      // held, a new NodeEntry gives 4 and the type stays 1; with a NodeEntry held, a new RPCBind
      // gives 0 and the type becomes 1.
      const int heldType = list.Find("node")->Type();
      EXPECT_EQ(heldType, answers[h][n] == 0 ? kinds[n] : kinds[h]);
      // The finder's record stays alive however the list changed; a refused or replaced record
      // goes with its last holder.
      EXPECT_EQ(finder->Name(), std::string("node"));
      finder.reset();
      // Exactly one of the two records survives. For an RPCBind over an RPCBind the answer is 3:
      // the held record lives on with new values, and the fresh one expires although its data was
      // taken over.
      EXPECT_EQ(heldWeak.expired(), answers[h][n] == 0);
      EXPECT_EQ(freshWeak.expired(), answers[h][n] != 0);
    }
  }
}

// An update must keep the record object and its handle, because callers may be using both, while
// everything the newer record carries moves into it.
TEST(RegistrationListTest, SecondRPCBindMovesTheHeldRecord) {
  RegistrationList list;
  auto first = makeKind(1, "agent", 4001, "p1");
  ASSERT_EQ(list.Add(first), 0);
  const rpc_handle_t handle = static_cast<RPCBind&>(*first).Handle();
  // No server is started in this test, so a non-zero handle also shows that binding does not need
  // a listening peer.
  EXPECT_NE(handle, 0u);
  uint32_t length = 0;
  RpcSocketAddress newer = loopback(4002, &length);
  auto second = RPCBind::Create("agent", 9, 0x11, "aff-new", &newer, length, "p2");
  // Set to 0 so that the 1 checked below can come from nothing but the update.
  first->SetConnectionState(0);
  EXPECT_EQ(list.Add(second), 3);
  // The pointer returned by Find is gone at the end of this statement. The reference stays valid
  // because the list and `first` still hold the record, and after the Remove below `first` alone
  // does.
  auto& held = static_cast<RPCBind&>(*list.Find("agent"));
  EXPECT_EQ(&held, first.get());
  EXPECT_EQ(held.Handle(), handle);  // rebound, not replaced
  RpcSocketAddress address{};
  held.Address(&address);
  EXPECT_EQ(address.port, 4002);
  char text[80];
  EXPECT_EQ(held.PatchLevel(text, sizeof text), 0);
  EXPECT_STREQ(text, "p2");
  EXPECT_EQ(held.ManagerVersion(), 9u);
  EXPECT_EQ(held.Flags(), 0x11u);
  EXPECT_EQ(held.Affinity(), "aff-new");
  EXPECT_EQ(held.Status(), 1u);
  EXPECT_EQ(held.ConnectionState(), 1u);
  RpcSocketAddress bound{};
  uint32_t boundLength = sizeof bound, st = 1;
  // Asks the RPC runtime where the old handle now points, which the record's own address would not
  // prove.
  rpc__inq_binding(handle, &bound, &boundLength, &st);
  EXPECT_EQ(bound.port, 4002);
  EXPECT_EQ(list.Remove("agent"), 0);
  EXPECT_EQ(list.Remove("agent"), 2);
}

// Three outcomes for a text that does not fit the rules: a control character or an empty node name
// yields no record, an overlong affinity, thrunode, product or version is cut, and an overlong
// patch level is dropped whole with an error trace.
TEST(RegistrationRecordTest, TextsAreCheckedAndCut) {
  TraceCapture trace("error");
  uint32_t length = 0;
  RpcSocketAddress address = loopback(4000, &length);
  EXPECT_EQ(NodeEntry::Create("evil\n*", 0, 0, "a"), nullptr);
  EXPECT_EQ(RPCBind::Create("n", 0, 0, "aff\r\n1", &address, length, ""), nullptr);
  EXPECT_EQ(SubnodeEntry::Create("s", "thru\n", "a", "p", "v", 0), nullptr);
  EXPECT_EQ(SubnodeEntry::Create("s", "thru", "a", "p\x01", "v", 0), nullptr);
  EXPECT_EQ(NodeEntry::Create("", 0, 0, "a"), nullptr);
  EXPECT_TRUE(trace.contains("control character"));

  // 127 characters go in and 45 stay. A lookup page has room for one less, since its 45-byte field
  // includes the terminator.
  auto node = NodeEntry::Create("n", 0, 0, std::string(127, 'A').c_str());
  EXPECT_EQ(node->Affinity(), std::string(45, 'A'));
  auto rpc = RPCBind::Create("n", 0, 0, "", &address, length, std::string(65, 'p').c_str());
  // Filled beforehand, so the empty text below proves that the call wrote to the buffer. The
  // answer is still 0: an empty patch level is a valid one.
  char patch[80] = "x";
  EXPECT_EQ(rpc->PatchLevel(patch, sizeof patch), 0);
  EXPECT_STREQ(patch, "");
  EXPECT_TRUE(trace.contains("Input patch level string too large!"));
  // "productXYZ" has 10 characters and keeps 8, "version-12345" has 13 and keeps 10.
  auto sub = SubnodeEntry::Create("s", std::string(200, 't').c_str(), "", "productXYZ",
                                  "version-12345", 0);
  EXPECT_EQ(static_cast<SubnodeEntry&>(*sub).ThrunodeName().size(), kRegThrunodeMax);
  EXPECT_EQ(static_cast<SubnodeEntry&>(*sub).Product(), "productX");
  EXPECT_EQ(static_cast<SubnodeEntry&>(*sub).Version(), "version-12");

  // The two affinity texts differ in a single digit, 8 against 1 in the fourth place from the end,
  // and that digit alone decides the answer.
  auto international =
      NodeEntry::Create("i", 0, 0, "0000000000000000000000000000000000000008000");
  EXPECT_TRUE(international->IsInternationalized());
  EXPECT_FALSE(NodeEntry::Create("j", 0, 0, "0000000000000000000000000000000000000001000")
                   ->IsInternationalized());
}

TEST(RegistrationRecordTest, NamesAndAddressesOfAnRPCBind) {
  TraceCapture trace("error");
  auto record = makeKind(1, "agent", 38213);
  char text[128];
  EXPECT_EQ(record->NodeAddress(text, sizeof text), 0);
  EXPECT_STREQ(text, "ip:#127.0.0.1[38213]");
  EXPECT_EQ(record->NodeAddress(text, 20), 1);  // 20 characters and the terminator need 21
  EXPECT_TRUE(trace.contains("Not enough space to add port, passed 20 need 21."));
  EXPECT_EQ(record->NodeAddress(text, 21), 0);
  EXPECT_EQ(record->HostName(text, sizeof text), 0);
  // What the loopback address resolves to depends on the machine, so several forms are accepted.
  EXPECT_TRUE(std::string(text) == "localhost" || std::string(text) == "#127.0.0.1" ||
              std::string(text).find("127.0.0.1") != std::string::npos)
      << text;
  // "p1" needs 3 bytes with its terminator, so 2 are refused. The buffer is emptied and not left
  // with a shortened text.
  EXPECT_EQ(record->PatchLevel(text, 2), 1);
  EXPECT_STREQ(text, "");
  EXPECT_TRUE(trace.contains("Input buffer of 2 bytes is too small!"));
  EXPECT_EQ(record->PatchLevel(nullptr, 10), 1);
  EXPECT_TRUE(trace.contains("Input parm is invalid!"));

  auto node = makeKind(0, "plain");
  EXPECT_EQ(node->HostName(text, sizeof text), 0);
  EXPECT_STREQ(text, "");
  EXPECT_EQ(node->ListenerAddress(), nullptr);

  // A subnode answers for its thrunode, 1 while that is not registered.
  emptyProcessList();
  auto sub = SubnodeEntry::Create("sub", "agent", "", "p", "v", 0);
  EXPECT_EQ(sub->HostName(text, sizeof text), 1);
  EXPECT_EQ(sub->Status(), 0u);
  // The subnode object made above is not touched, yet its answers change from here on: it looks
  // its thrunode up by name at each call and keeps no copy.
  ASSERT_EQ(ZUN_AddRegistration("agent", 0, record), 0);
  EXPECT_EQ(sub->HostName(text, sizeof text), 0);
  EXPECT_EQ(sub->Status(), record->Status());

  // The listener address is this process's printable listener for the node's family.
  EXPECT_EQ(record->ListenerAddress(), nullptr);
  uint32_t st = 1;
  QVIL_reg_add_family(kFamilyIp, &st);
  QVIL_reg_register(&uuid__nil, &uuid__nil, &toy::spec(), toy::serverVector(), &st, "", 0, 0,
                    0xFFFF, &st);
  QVIL_reg_load(&st);
  ASSERT_EQ(st, 0u);
  ASSERT_NE(record->ListenerAddress(), nullptr);
  EXPECT_STREQ(record->ListenerAddress(), QVIL_reg_family_name(kFamilyIp));
  EXPECT_STREQ(sub->ListenerAddress(), QVIL_reg_family_name(kFamilyIp));
  rpc__shutdown(&st);
}

// Only an RPCBind has a node address: the other kinds answer an empty text and 0, a subnode too
// when its thrunode is registered (it used to answer the thrunode's host name).
TEST(RegistrationRecordTest, OnlyAnRPCBindHasANodeAddress) {
  emptyProcessList();
  ASSERT_EQ(ZUN_AddRegistration("thru", 0, makeKind(1, "thru", 38214)), 0);
  for (const auto& record : {makeKind(0, "plain"), makeKind(2, "sub")}) {
    SCOPED_TRACE(record->Name());
    // The initial text shows that the call writes an empty string and does not merely return 0.
    char text[64] = "untouched";
    EXPECT_EQ(record->NodeAddress(text, sizeof text), 0);
    EXPECT_STREQ(text, "");
  }
  char text[64];
  EXPECT_EQ(makeKind(2, "sub")->HostName(text, sizeof text), 0);  // the thrunode's host
  EXPECT_STRNE(text, "");
  ZUN_RemoveRegistration("thru", 0);
}

// A copy takes the other record's name, texts, numbers and address and binds a handle of its own,
// which serves calls after the original is gone.
TEST(RegistrationRecordTest, ACopyBindsItsOwnHandle) {
  ToyServer server;
  auto original = std::static_pointer_cast<RPCBind>(makeKind(1, "agent", server.firstPort(), "patch7"));
  ASSERT_NE(original->Handle(), 0u);
  // Makes the original differ from a freshly bound record. The copy's state of 1 below therefore
  // comes from its own binding and is not copied.
  original->SetConnectionState(0);
  const auto copy = std::make_shared<RPCBind>(*original);
  EXPECT_STREQ(copy->Name(), "agent");
  EXPECT_EQ(copy->Type(), 1);
  EXPECT_EQ(copy->ManagerVersion(), original->ManagerVersion());
  EXPECT_EQ(copy->Flags(), original->Flags());
  EXPECT_EQ(copy->Affinity(), original->Affinity());
  EXPECT_EQ(copy->IsInternationalized(), original->IsInternationalized());
  EXPECT_EQ(copy->Status(), 1u);
  EXPECT_EQ(copy->ConnectionState(), 1u);
  char mine[64], theirs[64];
  ASSERT_EQ(copy->NodeAddress(mine, sizeof mine), 0);
  ASSERT_EQ(original->NodeAddress(theirs, sizeof theirs), 0);
  EXPECT_STREQ(mine, theirs);
  ASSERT_EQ(copy->PatchLevel(mine, sizeof mine), 0);
  EXPECT_STREQ(mine, "patch7");
  ASSERT_NE(copy->Handle(), 0u);
  EXPECT_NE(copy->Handle(), original->Handle());
  // Drops the last reference to the original, so the call below would fail if the copy depended on
  // the original's handle.
  original.reset();
  EXPECT_EQ(toy::call(copy->Handle(), toy::kEcho, {1, 2, 3}).reply, (std::vector<uint8_t>{1, 2, 3}));
}

// The answer is 1 for the same host, 0 for another host and 4 when the handle cannot be queried.
// The port plays no part: 4999 matches a record at 4100.
TEST(RegistrationRecordTest, CompareBindingByNetworkAddress) {
  TraceCapture trace("error");
  auto record = makeKind(1, "agent", 4100);
  auto& rpc = static_cast<RPCBind&>(*record);
  uint32_t length = 0, st = 1;
  RpcSocketAddress samePlace = loopback(4999, &length);  // another port, same host
  rpc_handle_t same = rpc__bind(&uuid__nil, &samePlace, length, &st);
  EXPECT_EQ(rpc.CompareBinding(same), 1);
  RpcSocketAddress elsewhere = samePlace;
  elsewhere.netaddr[3] = 2;  // 127.0.0.2
  rpc_handle_t other = rpc__bind(&uuid__nil, &elsewhere, length, &st);
  EXPECT_EQ(rpc.CompareBinding(other), 0);
  rpc__free_handle(same, &st);
  rpc__free_handle(other, &st);
  // `same` still contains the number of the freed handle, so the runtime reports an error and the
  // comparison can answer neither 0 nor 1.
  EXPECT_EQ(rpc.CompareBinding(same), 4);
  EXPECT_TRUE(trace.contains("rpc__inq_binding returned error"));
}

TEST(RegistrationFileTest, EveryKindRoundTrips) {
  TempDir dir;
  RegistrationList list;
  ASSERT_EQ(list.Add(makeKind(0, "alpha")), 0);
  ASSERT_EQ(list.Add(makeKind(1, "bravo", 38213)), 0);
  ASSERT_EQ(list.Add(makeKind(2, "charlie")), 0);
  ASSERT_EQ(list.WriteFile((dir / "zunndlst").c_str()), 0);
  const std::string written = slurp(dir / "zunndlst");
  EXPECT_EQ(written,
            "*\n0\nalpha\naff0\n7\n1\n"
            "*\n1\nbravo\naff1\n7\n3\nip:#127.0.0.1[38213]\n"
            "*\n2\ncharlie\naff2\n0\n5\nthru\nprod\nv1\n");

  RegistrationList again;
  EXPECT_EQ(again.ReadFile((dir / "zunndlst").c_str()), 0);
  EXPECT_EQ(names(again), (std::vector<std::string>{"alpha", "bravo", "charlie"}));
  EXPECT_EQ(again.Find("bravo")->Type(), 1);
  EXPECT_EQ(again.Find("bravo")->Status(), 1u);  // bound to the address it read
  char address[64];
  again.Find("bravo")->NodeAddress(address, sizeof address);
  EXPECT_STREQ(address, "ip:#127.0.0.1[38213]");
  EXPECT_EQ(static_cast<SubnodeEntry&>(*again.Find("charlie")).Product(), "prod");
  // Writing what was read must reproduce the file byte for byte, so nothing is lost or reordered
  // in either direction.
  ASSERT_EQ(again.WriteFile((dir / "copy").c_str()), 0);
  EXPECT_EQ(slurp(dir / "copy"), written);
  // No temporary file stays behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 2);

  // A not-ready record is written with its type 4, which reading refuses.
  ASSERT_EQ(list.Add(makeKind(4, "delta", 4001)), 0);
  ASSERT_EQ(list.WriteFile((dir / "zunndlst").c_str()), 0);
  EXPECT_NE(slurp(dir / "zunndlst").find("*\n4\ndelta\naff4\n7\n1\nip:#127.0.0.1[4001]\n"),
            std::string::npos);
  RegistrationList third;
  EXPECT_EQ(third.ReadFile((dir / "zunndlst").c_str()), static_cast<int>(kBadEntry));
  EXPECT_EQ(names(third), (std::vector<std::string>{"alpha", "bravo", "charlie"}));
}

// The list stays empty throughout: appending works from the file and the record passed in, not
// from what the list holds.
TEST(RegistrationFileTest, AppendKeepsWhatTheFileHeld) {
  TempDir dir;
  RegistrationList list;
  const auto path = dir / "zunndlst";
  EXPECT_EQ(list.AppendRecord(path.c_str(), *makeKind(0, "one")), 0);  // no file yet
  EXPECT_EQ(list.AppendRecord(path.c_str(), *makeKind(1, "two", 5000)), 0);
  EXPECT_EQ(slurp(path), "*\n0\none\naff0\n7\n1\n*\n1\ntwo\naff1\n7\n3\nip:#127.0.0.1[5000]\n");
  EXPECT_EQ(list.WriteFile((dir / "missing" / "zunndlst").c_str()), static_cast<int>(kUnusable));
  EXPECT_EQ(list.ReadFile((dir / "missing").c_str()), static_cast<int>(kUnusable));
}

// Appends from several writers at once (each with a list of its own, as separate processes have)
// all reach the file.
TEST(RegistrationFileTest, WritersAppendingAtOnceLoseNoEntry) {
  // An append builds a new file from the old one and renames it into place. Two appends that
  // started from the same old file would leave one entry out, so writers have to exclude each
  // other.
  TempDir dir;
  const auto path = dir / "zunndlst";
  constexpr int kWriters = 2, kEach = 100;
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      RegistrationList list;
      for (int i = 0; i < kEach; ++i) {
        const std::string name = "w" + std::to_string(w) + "-" + std::to_string(i);
        // Odd numbers go through the list and even ones through the record itself, so the two ways
        // of appending also run against each other.
        const int rc = i % 2 ? list.AppendRecord(path.c_str(), *makeKind(0, name.c_str()))
                             : makeKind(2, name.c_str())->PersistRegistration(path.c_str());
        EXPECT_EQ(rc, 0);
      }
    });
  }
  for (std::thread& t : writers) t.join();
  RegistrationList read;
  EXPECT_EQ(read.ReadFile(path.c_str()), 0);
  // The names run from "w0-0" to "w1-99" without repeats, so 2 times 100 entries must give 200
  // records, and each lost entry lowers the count.
  EXPECT_EQ(names(read).size(), static_cast<size_t>(kWriters * kEach));
}

// Something other than a regular file in the file's place is refused at once, read or appended.
TEST(RegistrationFileTest, AFifoInThePlaceOfTheFileIsRefusedWithoutWaiting) {
  TempDir dir;
  const auto path = dir / "zunndlst";
  ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
  // Opening a FIFO for reading normally blocks until a writer appears, so the four operations run
  // on another thread where the test can put a limit on the wait.
  auto answer = std::async(std::launch::async, [&] {
    RegistrationList list;
    return std::vector<int>{list.ReadFile(path.c_str()), list.AppendRecord(path.c_str(), *makeKind(0, "one")),
                            makeKind(0, "two")->PersistRegistration(path.c_str()), list.WriteFile(path.c_str())};
  });
  if (answer.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    ADD_FAILURE() << "an open of the FIFO waited";
    // Let every waiting open of the FIFO through (a writer comes and goes), so that the test ends.
    while (answer.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready) {
      // With O_NONBLOCK this open fails at once unless a reader is waiting on the FIFO. It is
      // repeated because each of the four operations may get stuck in turn, and the future's
      // destructor would otherwise wait for them without end.
      int fd = open(path.c_str(), O_WRONLY | O_NONBLOCK);
      if (fd >= 0) close(fd);
    }
    return;
  }
  const std::vector<int> unusable(4, static_cast<int>(kUnusable));
  EXPECT_EQ(answer.get(), unusable);
  // A write that went ahead with its rename would have put a regular file here.
  struct stat info {};
  ASSERT_EQ(stat(path.c_str(), &info), 0);
  EXPECT_TRUE(S_ISFIFO(info.st_mode)) << "left as it was";
}

// A record persists itself without the list: its entry is appended to what the file held.
TEST(RegistrationFileTest, PersistRegistrationAppendsTheRecord) {
  TempDir dir;
  const auto path = dir / "zunndlst";
  spill(path, "*\n0\nheld\na\n1\n1\n");
  EXPECT_EQ(makeKind(2, "sub")->PersistRegistration(path.c_str()), 0);
  EXPECT_EQ(slurp(path), "*\n0\nheld\na\n1\n1\n*\n2\nsub\naff2\n0\n5\nthru\nprod\nv1\n");
  TraceCapture trace("error");
  const auto missing = dir / "missing" / "zunndlst";
  EXPECT_EQ(makeKind(0, "one")->PersistRegistration(missing.c_str()), static_cast<int>(kUnusable));
  EXPECT_TRUE(trace.contains("Unable to open regfile " + missing.string() + " for appending, status = 2."));
  // Persisting does not create missing directories on the way.
  EXPECT_FALSE(fs::exists(dir / "missing"));
}

// The rewrite follows from Add's answer: 3 for an updated record counts as a duplicate, while a
// replaced NodeEntry gives 0 and goes unnoticed.
TEST(RegistrationFileTest, DuplicatesAreRewrittenOnlyForUpdatedKinds) {
  TempDir dir;
  const auto path = dir / "zunndlst";
  const std::string rpcTwice =
      "*\n1\nagent\na\n1\n1\nip:#127.0.0.1[4001]\n"
      "*\n0\nother\nb\n2\n2\n"
      "*\n1\nagent\nc\n3\n3\nip:#127.0.0.1[4002]\n";
  spill(path, rpcTwice);
  RegistrationList list;
  EXPECT_EQ(list.ReadFile(path.c_str()), 0);
  EXPECT_EQ(list.Count(), 2);
  char address[64];
  list.Find("agent")->NodeAddress(address, sizeof address);
  EXPECT_STREQ(address, "ip:#127.0.0.1[4002]");
  EXPECT_EQ(list.Find("agent")->Affinity(), "c");
  // The later entry's values stand under "agent", and the file is now in list order with one entry
  // per name.
  EXPECT_EQ(slurp(path),
            "*\n1\nagent\nc\n3\n3\nip:#127.0.0.1[4002]\n"
            "*\n0\nother\nb\n2\n2\n");

  const std::string subnodeTwice =
      "*\n2\ns\na\n0\n1\nt1\np\nv\n"
      "*\n2\ns\na\n0\n2\nt2\np\nv\n";
  spill(path, subnodeTwice);
  RegistrationList subnodes;
  EXPECT_EQ(subnodes.ReadFile(path.c_str()), 0);
  EXPECT_EQ(subnodes.Find("s")->ThrunodeName(), "t2");
  EXPECT_EQ(slurp(path), "*\n2\ns\na\n0\n2\nt2\np\nv\n");

  const std::string nodeTwice = "*\n0\nn\nfirst\n0\n0\n*\n0\nn\nsecond\n0\n0\n";
  spill(path, nodeTwice);
  RegistrationList nodes;
  EXPECT_EQ(nodes.ReadFile(path.c_str()), 0);
  EXPECT_EQ(nodes.Find("n")->Affinity(), "second");
  // The list holds just "second", but the file keeps both entries, since the second one was added
  // with answer 0.
  EXPECT_EQ(slurp(path), nodeTwice);  // not rewritten
}

TEST(RegistrationFileTest, BadInputKeepsWhatWasReadAndTheFile) {
  TraceCapture trace("none");
  const std::string good = "*\n0\ngood\naff\n1\n2\n";
  // A complete read of this text would rewrite the file. Cases that put a stopping entry after it
  // show that the pending rewrite is dropped.
  const std::string dup =
      "*\n1\nagent\na\n1\n1\nip:#127.0.0.1[4001]\n*\n1\nagent\nc\n3\n3\nip:#127.0.0.1[4002]\n";
  struct Case {
    const char* what;
    std::string text;
    int answer;
    std::vector<std::string> names;
  };
  // A 200-character name fits the line limit and is cut to 127, whereas 300 characters exceed it
  // and make the entry bad. The garbage text is given its length of 9 because it contains a zero
  // byte, at which a plain C string would end. In the refused case "agent" is already held as an
  // RPCBind, so a NodeEntry of that name gives 4 and the rest is not read.
  const Case cases[] = {
      {"empty file", "", 0, {}},
      {"entry without *", good + "#\n0\nx\na\n1\n1\n" + good, static_cast<int>(kBadEntry), {"good"}},
      {"type 3", good + "*\n3\nx\na\n1\n1\n", static_cast<int>(kBadEntry), {"good"}},
      {"type 4", good + "*\n4\nx\na\n1\n1\nip:#127.0.0.1[1]\n", static_cast<int>(kBadEntry),
       {"good"}},
      {"type not a number", good + "*\none\nx\na\n1\n1\n", static_cast<int>(kBadEntry), {"good"}},
      {"no type line", good + "*\n", static_cast<int>(kUnusable), {"good"}},
      {"missing lines", good + "*\n0\nx\naff\n", static_cast<int>(kUnusable), {"good"}},
      {"missing address line", good + "*\n1\nx\naff\n1\n1\n", static_cast<int>(kUnusable),
       {"good"}},
      {"last line without newline", "*\n0\nlast\naff\n1\n2", 0, {"last"}},
      {"CRLF", "*\r\n0\r\ncr\r\naff\r\n1\r\n2\r\n", 0, {"cr"}},
      {"200-character name", "*\n0\n" + std::string(200, 'n') + "\na\n1\n1\n", 0,
       {std::string(127, 'n')}},
      {"line over its buffer", good + "*\n0\n" + std::string(300, 'n') + "\na\n1\n1\n" + good,
       static_cast<int>(kBadEntry), {"good"}},
      {"version not a number", good + "*\n0\nx\na\nseven\n1\n", static_cast<int>(kBadEntry),
       {"good"}},
      {"control character", good + "*\n0\nx\x01y\na\n1\n1\n", static_cast<int>(kBadEntry), {"good"}},
      {"binary garbage", std::string("\x7f\x45\x4c\x46\x00\x01\xff\n\n", 9),
       static_cast<int>(kBadEntry), {}},
      {"blank line between entries", good + "\n" + good, static_cast<int>(kBadEntry), {"good"}},
      {"node refused by another kind", dup + "*\n0\nagent\na\n1\n1\n" + good, 4, {"agent"}},
      {"duplicates then a bad entry", dup + "junk\n" + good, static_cast<int>(kBadEntry),
       {"agent"}},
      {"host name for an address", "*\n1\nnamed\na\n1\n1\nip:localhost[80]\n", 0, {"named"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const auto path = dir / "zunndlst";
    spill(path, c.text);
    RegistrationList list;
    EXPECT_EQ(list.ReadFile(path.c_str()), c.answer);
    EXPECT_EQ(names(list), c.names);
    // This holds for the complete reads too, as none of them contains a duplicate: the CRLF file
    // keeps its line ends and the cut name stays long on disk.
    EXPECT_EQ(slurp(path), c.text);  // a stopped read never rewrites
  }
  // An unreadable address leaves the record without address and binding.
  TempDir dir;
  // The entry itself is well formed, so reading answers 0 and the record is listed, but with
  // handle, status and address length all 0.
  spill(dir / "f", "*\n1\nnamed\na\n1\n1\nip:localhost[80]\n");
  RegistrationList list;
  ASSERT_EQ(list.ReadFile((dir / "f").c_str()), 0);
  auto& named = static_cast<RPCBind&>(*list.Find("named"));
  EXPECT_EQ(named.Handle(), 0u);
  EXPECT_EQ(named.Status(), 0u);
  RpcSocketAddress address{};
  EXPECT_EQ(named.Address(&address), 0u);
}

// Before any list exists. Other tests of this binary make the process-wide list, so this runs in
// a process of its own that runs only this test (the threadsafe style starts the binary anew).
TEST(RegistrationProcessTest, AnswersWithoutAList) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The block runs in the child process, where a failed EXPECT would not reach this test's result.
  // The answers are therefore folded into the exit code, 0 when each is as expected, and the print
  // call in between shows that it returns without a list.
  EXPECT_EXIT(
      {
        rpc_handle_t handle = 99;
        std::shared_ptr<RegBind> none;
        const bool answers = ZUN_RegistrationList() == nullptr && ZUN_GetRegistration("agent", &handle) == 207 &&
                             ZUN_FindRegistration("agent", 0, &none) == 1 && !none &&
                             ZUN_AddRegistration("agent", 0, makeKind(0, "agent")) == 1 &&
                             ZUN_RemoveRegistration("agent", 0) == 1;
        QVAGX_PrintRegistration();
        std::_Exit(answers ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(RegistrationProcessTest, GetRegistrationAnswers) {
  TraceCapture trace("none");
  rpc_handle_t handle = 99;
  emptyProcessList();

  ToyServer server;
  ASSERT_EQ(ZUN_AddRegistration("agent", 0, makeKind(1, "agent", server.firstPort())), 0);
  ASSERT_EQ(ZUN_AddRegistration("sub", 0, makeKind(2, "sub")), 0);
  ASSERT_EQ(ZUN_AddRegistration("host", 0, makeKind(0, "host")), 0);
  ASSERT_EQ(ZUN_AddRegistration("later", 0, makeKind(4, "later")), 0);
  TempDir dir;
  // The address text "bad" cannot be parsed, which gives a listed RPCBind without an address, the
  // case that answers 64 below.
  spill(dir / "f", "*\n1\nnowhere\na\n1\n1\nbad\n");
  ASSERT_EQ(ZUN_ReadRegistrationFile((dir / "f").c_str()), 0);

  EXPECT_EQ(ZUN_GetRegistration(nullptr, &handle), 1);
  EXPECT_EQ(ZUN_GetRegistration("", &handle), 1);
  EXPECT_EQ(ZUN_GetRegistration("agent", nullptr), 1);
  EXPECT_EQ(ZUN_GetRegistration("absent", &handle), 207);
  // The variable started at 99, so a caller that ignores the answer does not go on with a leftover
  // handle number.
  EXPECT_EQ(handle, 0u);
  EXPECT_EQ(ZUN_GetRegistration("sub", &handle), 55);
  EXPECT_EQ(ZUN_GetRegistration("host", &handle), 60);
  EXPECT_EQ(ZILCOMAG("later", &handle), 60);
  EXPECT_EQ(ZUN_GetRegistration("nowhere", &handle), 64);

  ASSERT_EQ(ZUN_GetRegistration("agent", &handle), 0);
  ASSERT_NE(handle, 0u);
  // A real call proves that the new binding reaches the server. The handle belongs to this test,
  // not to the record, and is freed here.
  EXPECT_EQ(toy::call(handle, toy::kEcho, {4, 2}).reply, (std::vector<uint8_t>{4, 2}));
  uint32_t st = 1;
  rpc__free_handle(handle, &st);
  EXPECT_EQ(st, 0u);

  // Node lookup pages and the print-out.
  ASSERT_EQ(ZUN_AddRegistration("zulu", 0, makeKind(0, "zulu")), 0);
  NodeLookupEntry page[2];
  uint32_t cursor = 0, count = 0;
  std::vector<std::string> seen;
  std::vector<uint32_t> cursors;
  // The cursor is 0 both at the start and after the last page, so it has to be tested after the
  // call.
  do {
    ZUN_GetMatchingEntries(&cursor, 0, 2, &count, page);
    for (uint32_t i = 0; i < count; ++i) seen.push_back(page[i].name);
    cursors.push_back(cursor);
  } while (cursor != 0);
  EXPECT_EQ(seen, (std::vector<std::string>{"agent", "host", "later", "nowhere", "sub", "zulu"}));
  // Six names in pages of two: the cursor moves to 2, then 4, and the third page uses up the list,
  // so it returns to 0 and not to 6.
  EXPECT_EQ(cursors, (std::vector<uint32_t>{2, 4, 0}));
  {
    TraceCapture lines("error");
    QVAGX_PrintRegistration();
    EXPECT_TRUE(lines.contains(">>> Count = 6"));
    EXPECT_TRUE(lines.contains("\t\tNode: nowhere"));
    EXPECT_TRUE(lines.contains(">>> End of RegistrationList"));
  }
  std::shared_ptr<RegBind> removed;
  // The list's reference passes to `removed`, so the record can still be read after it has left
  // the list.
  EXPECT_EQ(ZUN_RemoveRegistration("zulu", 0, &removed), 0);
  EXPECT_STREQ(removed->Name(), "zulu");
  EXPECT_EQ(ZUN_RemoveRegistration("zulu", 0), 2);
}

// A handle taken from a record must keep working while the list moves that record between two
// ports of the same server.
TEST(RegistrationConcurrencyTest, RebindWhileCallingThroughTheHandle) {
  ToyServer server;
  RegistrationList list;
  auto record = makeKind(1, "agent", server.firstPort());
  ASSERT_EQ(list.Add(record), 0);
  const rpc_handle_t handle = static_cast<RPCBind&>(*record).Handle();
  std::atomic<bool> stop{false};
  std::atomic<int> calls{0}, failures{0};
  std::thread caller([&] {
    while (!stop.load()) {
      if (toy::call(handle, toy::kEcho, {1}).status != 0) ++failures;
      ++calls;
    }
  });
  for (int i = 0; i < 40; ++i) {
    // Even rounds go to the second port and odd ones to the first. The last round is 39, so the
    // record ends at the first port, as checked below.
    uint16_t port = i % 2 ? server.firstPort() : server.secondPort();
    EXPECT_EQ(list.Add(makeKind(1, "agent", port)), 3);
    const int before = calls.load();
    // Waits for two more finished calls. The first may have been under way during the rebind, but
    // the second must have started after it.
    ASSERT_TRUE(waitUntil([&] { return calls.load() > before + 1; }));
  }
  stop = true;
  caller.join();
  EXPECT_EQ(failures.load(), 0);
  RpcSocketAddress address{};
  static_cast<RPCBind&>(*list.Find("agent")).Address(&address);
  EXPECT_EQ(address.port, server.firstPort());
}

// Four threads mix adds, removals and searches over six shared names. Which Add or Remove wins
// depends on timing, so their answers are ignored; what counts is that a found record stays usable
// and consistent.
TEST(RegistrationConcurrencyTest, FindReplaceAndRemoveFromManyThreads) {
  TraceCapture trace("none");
  RegistrationList list;
  const char* names[] = {"n0", "n1", "n2", "n3", "n4", "n5"};
  std::atomic<int> mismatches{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 400; ++i) {
        const char* name = names[(i + t) % 6];
        // Steps through all five values within five rounds, for thread 0 as 0, 2, 4, 1, 3, so two
        // rounds in five are searches and the kinds of change alternate.
        switch ((i * 7 + t) % 5) {
          case 0:
            list.Add(makeKind(0, name));
            break;
          case 1:
            list.Add(makeKind(1, name, static_cast<uint16_t>(4000 + i)));
            break;
          case 2:
            list.Remove(name);
            break;
          default:
            // The pointer keeps the record alive while it is read, even if another thread removes
            // or replaces it meanwhile.
            if (auto found = list.Find(name)) {
              char text[80];
              found->PatchLevel(text, sizeof text);
              found->NodeAddress(text, sizeof text);
              // Each record made here has a non-empty affinity, so an empty one or a foreign name
              // would mean that a half-finished update was seen.
              if (found->Name() != std::string(name) || found->Affinity().empty()) ++mismatches;
            }
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(mismatches.load(), 0);
  // Names are unique in the list, so at most one record for each of the six can remain, however
  // the threads interleaved.
  EXPECT_LE(list.Count(), 6);
}

}  // namespace
