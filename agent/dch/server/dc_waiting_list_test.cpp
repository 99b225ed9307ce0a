/*
 * Drives DCwaitingList through its public calls and compares the outcome with the order, bounds
 * and lifetime rules stated in the header. Helpers build socket addresses, park a waiter under a
 * letter name, read the walk order back and find an entry by its group. The tests then combine
 * parking, walks, cancels and served rows, with a manual clock where waits have to age. Deletions
 * requested during a walk take effect at endWalk, so a test that opens a walk has to end it before
 * it checks the list. Likewise a waiter obtained from nextDataWaiter goes back through
 * dataWaiterServed, or the walk is ended by hand.
 */
#include "agent/dch/server/dc_waiting_list.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <chrono>
#include <iterator>
#include <random>
#include <cstring>
#include <string>
#include <vector>

#include "platform/agentutil/testsupport/manual_clock.h"
#include "platform/trace/trace_capture.h"

namespace {

// Takes the port in host byte order. The structure starts zeroed, padding included, because
// addresses are compared as raw bytes further down (memcmp over the whole sockaddr_in); leftover
// stack bytes would make equal addresses differ.
sockaddr_in udpAddress(const char* host, uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  inet_pton(AF_INET, host, &address.sin_addr);
  return address;
}

// Adds a data waiter named `name` (its group) on its own TCP connection.
void add(DCwaitingList& list, const std::string& name, int32_t connection = 0) {
  // The counter is shared by all tests of the process, so the first call uses port 20001, the next
  // 20002. No two waiters are then equal by address, and addEntry does not merge them into one.
  static int port = 20000;
  auto address = udpAddress("127.0.0.1", static_cast<uint16_t>(++port));
  // With connection 0 the port number doubles as the connection number, which gives each waiter a
  // connection of its own and keeps it from counting as a UDP requester. A failing ASSERT here
  // leaves only this helper; the calling test goes on.
  ASSERT_EQ(list.addEntry("APP", name, 0x2070, &address, sizeof address,
                          connection == 0 ? port : connection, "NULL", 1),
            0);
}

// Reads the list directly instead of walking it, so it neither disturbs a running walk nor
// triggers any deletion. Entries marked for deletion still show up until the walk ends.
std::vector<std::string> order(const DCwaitingList& list) {
  std::vector<std::string> names;
  for (const auto& entry : list.entries()) names.push_back(entry.attrGroup);
  return names;
}

// Returns the first entry of that group in walk order, or null. It runs a walk of its own, so it
// must not be called inside another one: it would restart that walk and end it, deleting the
// entries marked so far.
DCwaitingListEntry* named(DCwaitingList& list, const std::string& name) {
  for (DCwaitingListEntry* e = list.nextEntry(true); e != nullptr; e = list.nextEntry(false)) {
    if (e->attrGroup == name) {
      // The walk is ended on the early return too; left open, it would postpone later deletions.
      // The pointer stays valid afterwards because list nodes do not move, provided the entry was
      // not marked.
      list.endWalk();
      return e;
    }
  }
  list.endWalk();
  return nullptr;
}

using Names = std::vector<std::string>;

TEST(DCwaitingList, OrderRules) {
  struct Case {
    const char* name;
    Names start;
    const char* remove;  // deleted with removeEntry2, or nullptr
    const char* toHead;  // moved with setHeadOfList, or nullptr
    Names expected;
  } cases[] = {
      {"added entries are visited last", {"A", "B", "C"}, nullptr, nullptr, {"A", "B", "C"}},
      {"deleting the head makes the last entry the head", {"A", "B", "C"}, "A", nullptr, {"C", "B"}},
      {"deleting the head of four", {"A", "B", "C", "D"}, "A", nullptr, {"D", "B", "C"}},
      {"deleting the head of two", {"A", "B"}, "A", nullptr, {"B"}},
      {"deleting the only entry", {"A"}, "A", nullptr, {}},
      {"deleting a middle entry keeps the order", {"A", "B", "C", "D"}, "C", nullptr, {"A", "B", "D"}},
      {"deleting the last entry", {"A", "B", "C"}, "C", nullptr, {"A", "B"}},
      {"moving to the head", {"A", "B", "C", "D"}, nullptr, "C", {"C", "A", "B", "D"}},
      {"moving the head keeps the order", {"A", "B", "C"}, nullptr, "A", {"A", "B", "C"}},
      {"moving the last entry", {"A", "B", "C"}, nullptr, "C", {"C", "A", "B"}},
  };
  // Each case gets a fresh list and does at most one operation. For example, deleting A from A, B,
  // C, D brings D to the front and leaves B, C behind it: D, B, C.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DCwaitingList list;
    for (const auto& n : c.start) add(list, n);
    if (c.remove != nullptr) {
      // No walk is running here, so the entry leaves at once and the order can be read straight
      // away.
      EXPECT_EQ(list.removeEntry2(0x2070, "APP", c.remove), 0);
    }
    if (c.toHead != nullptr) list.setHeadOfList(named(list, c.toHead));
    EXPECT_EQ(order(list), c.expected);
    EXPECT_EQ(list.getNoOfElements(), static_cast<int32_t>(c.expected.size()));
  }
}

// The two waiters differ only in port and connection, which this form of removeEntry2 does not
// look at. The one parked first (connection 5) goes and connection 6 stays; the result 1 means
// that nothing matched.
TEST(DCwaitingList, RemoveEntry2TakesTheFirstMatchOnly) {
  DCwaitingList list;
  auto a = udpAddress("127.0.0.1", 1000);
  auto b = udpAddress("127.0.0.1", 1001);
  ASSERT_EQ(list.addEntry("APP", "G", 0x2060, &a, sizeof a, 5, "NULL", 1), 0);
  ASSERT_EQ(list.addEntry("APP", "G", 0x2060, &b, sizeof b, 6, "NULL", 1), 0);
  EXPECT_EQ(list.getNoOfElements(), 2);
  EXPECT_EQ(list.removeEntry2(0x2060, "APP", "G"), 0);
  ASSERT_EQ(list.getNoOfElements(), 1);
  EXPECT_EQ(list.entries().front().connectedSockFD, 6);
  EXPECT_EQ(list.removeEntry2(0x2060, "APP", "OTHER"), 1);
}

// Three waits share type and names: two by UDP from different hosts, and one on TCP connection 12
// that has the same address as the first UDP wait.
TEST(DCwaitingList, ACancelRemovesOnlyTheRequestersOwnWait) {
  DCwaitingList list;
  auto udpA = udpAddress("127.0.0.1", 1000);
  auto udpB = udpAddress("127.0.0.2", 1000);
  ASSERT_EQ(list.addEntry("APP", "G", 0x2060, &udpA, sizeof udpA, 0, "NULL", 1), 0);
  ASSERT_EQ(list.addEntry("APP", "G", 0x2060, &udpB, sizeof udpB, 0, "NULL", 1), 0);
  ASSERT_EQ(list.addEntry("APP", "G", 0x2060, &udpA, sizeof udpA, 12, "NULL", 1), 0);
  // Another host's cancel and another connection's cancel find nothing of theirs.
  auto udpC = udpAddress("127.0.0.3", 1000);
  EXPECT_EQ(list.removeEntry2(0x2060, "APP", "G", &udpC, sizeof udpC, 0), 1);
  // The address is that of a parked wait, but connection 13 is not, and for a TCP requester the
  // connection decides.
  EXPECT_EQ(list.removeEntry2(0x2060, "APP", "G", &udpA, sizeof udpA, 13), 1);
  EXPECT_EQ(list.getNoOfElements(), 3);
  // Each requester removes its own entry, whatever its place in the list.
  EXPECT_EQ(list.removeEntry2(0x2060, "APP", "G", &udpB, sizeof udpB, 0), 0);
  EXPECT_EQ(list.removeEntry2(0x2060, "APP", "G", &udpA, sizeof udpA, 12), 0);
  ASSERT_EQ(list.getNoOfElements(), 1);
  // What remains is the UDP wait of the first address: cancelling connection 12 did not take it,
  // although both carry the same address.
  EXPECT_EQ(list.entries().front().connectedSockFD, 0);
  sockaddr_in kept;
  // The entry keeps the address as plain bytes, so it is copied into a sockaddr_in instead of
  // being read through a cast pointer.
  std::memcpy(&kept, list.entries().front().clientAddr.data(), sizeof kept);
  EXPECT_EQ(kept.sin_addr.s_addr, udpA.sin_addr.s_addr);
}

TEST(DCwaitingList, AnEqualRequestIsNotParkedTwice) {
  DCwaitingList list;
  auto a = udpAddress("127.0.0.1", 1000);
  // addEntry answers 0 both for a new entry and for a renewed one, so only the count below shows
  // that the repeats added nothing.
  for (int i = 0; i < 5; ++i) ASSERT_EQ(list.addEntry("APP", "G", 0x2070, &a, sizeof a, 7, "NULL", 1), 0);
  EXPECT_EQ(list.getNoOfElements(), 1);
  // Another connection, type or group is another waiter.
  list.addEntry("APP", "G", 0x2070, &a, sizeof a, 8, "NULL", 1);
  list.addEntry("APP", "G", 0x2050, &a, sizeof a, 7, "NULL", 1);
  list.addEntry("APP", "H", 0x2070, &a, sizeof a, 7, "NULL", 1);
  // The first entry plus three that each differ from it in a single field: connection 8, type
  // 0x2050, group H.
  EXPECT_EQ(list.getNoOfElements(), 4);
}

TEST(DCwaitingList, UdpWaitersAreToldApartByAddressAndPort) {
  // Two consumers on one host wait by UDP on one group: both stay, and each cancel removes only
  // the canceller's own wait.
  DCwaitingList list;
  auto first = udpAddress("127.0.0.1", 4000);
  auto second = udpAddress("127.0.0.1", 4001);
  ASSERT_EQ(list.addEntry("APP", "G", 0x2060, &first, sizeof first, 0, "NULL", 1), 0);
  ASSERT_EQ(list.addEntry("APP", "G", 0x2060, &second, sizeof second, 0, "NULL", 1), 0);
  ASSERT_EQ(list.getNoOfElements(), 2);
  DCwaitingListEntry* served = list.nextDataWaiter("APP", "G");
  ASSERT_NE(served, nullptr);
  sockaddr_in to;
  std::memcpy(&to, served->clientAddr.data(), sizeof to);
  // No row has been served yet, so there is no last data waiter to prefer and the first in walk
  // order is chosen, port 4000.
  EXPECT_EQ(ntohs(to.sin_port), 4000);
  // Any result that is not negative counts as a successful send. The call also ends the walk
  // nextDataWaiter began, so the cancel that follows deletes immediately.
  list.dataWaiterServed(served, 10);
  EXPECT_EQ(list.removeEntry2(0x2060, "APP", "G", &second, sizeof second, 0), 0);
  ASSERT_EQ(list.getNoOfElements(), 1);
  std::memcpy(&to, list.entries().front().clientAddr.data(), sizeof to);
  EXPECT_EQ(ntohs(to.sin_port), 4000);
}

TEST(DCwaitingList, UdpConsumerWaitsLastTheirLifetimeUnlessRenewed) {
  zox::ManualClock clock;
  DCwaitingListLimits limits;
  limits.udpWaitLifetimeSeconds = 300;
  auto departed = udpAddress("127.0.0.1", 4100);
  auto renewing = udpAddress("127.0.0.1", 4101);
  auto tcp = udpAddress("127.0.0.1", 4102);
  {
    // A UDP consumer that went away is ahead of a live TCP consumer: once its lifetime is over,
    // the rows go to the live one.
    DCwaitingList list(&clock, limits);
    ASSERT_EQ(list.addEntry("APP", "G", 0x2060, &departed, sizeof departed, 0, "NULL", 1), 0);
    ASSERT_EQ(list.addEntry("APP", "G", 0x2060, &tcp, sizeof tcp, 9, "NULL", 1), 0);
    DCwaitingListEntry* waiter = list.nextDataWaiter("APP", "G");
    ASSERT_NE(waiter, nullptr);
    EXPECT_EQ(waiter->connectedSockFD, 0);
    list.dataWaiterServed(waiter, 10);
    // Exactly the lifetime: a wait parked at 0 with 300 seconds has already ended at 300, not one
    // second later.
    clock.advance(std::chrono::seconds(300));
    // The departed consumer was served last and would be preferred for the same group. Its ended
    // lifetime has to win over that preference, otherwise the row would go to it again.
    waiter = list.nextDataWaiter("APP", "G");
    ASSERT_NE(waiter, nullptr);
    EXPECT_EQ(waiter->connectedSockFD, 9);
    list.dataWaiterServed(waiter, 10);
    EXPECT_EQ(list.getNoOfElements(), 1);
  }
  {
    // Sending the same wait again renews it; TCP waits and provider waits have no lifetime.
    DCwaitingList list(&clock, limits);
    ASSERT_EQ(list.addEntry("APP", "G", 0x2060, &renewing, sizeof renewing, 0, "NULL", 1), 0);
    ASSERT_EQ(list.addEntry("APP", "G", 0x2070, &tcp, sizeof tcp, 9, "NULL", 1), 0);
    ASSERT_EQ(list.addEntry("NULL", "NULL", 0x1040, &renewing, sizeof renewing, 0, "SRC", 1), 0);
    clock.advance(std::chrono::seconds(200));
    // Renewed at 200 seconds into this block, the wait now ends at 500 instead of 300. It is
    // therefore still found at 400 and gone at 500.
    ASSERT_EQ(list.addEntry("APP", "G", 0x2060, &renewing, sizeof renewing, 0, "NULL", 1), 0);
    clock.advance(std::chrono::seconds(200));
    EXPECT_NE(list.nextDataWaiter("APP", "G"), nullptr);
    // No row is sent here, so the walk is closed directly instead of through dataWaiterServed.
    list.endWalk();
    EXPECT_EQ(list.getNoOfElements(), 3);
    clock.advance(std::chrono::seconds(100));
    // A walk never meets an ended wait.
    for (DCwaitingListEntry* e = list.nextEntry(true); e != nullptr; e = list.nextEntry(false)) {
      EXPECT_NE(e->waiterType, 0x2060);
    }
    list.endWalk();
    // The wait of type 0x1040 came by UDP from the same address as the ended one and stays: the
    // lifetime depends on the waiter type as well as on the transport.
    EXPECT_EQ(list.getNoOfElements(), 2);
  }
}

TEST(DCwaitingList, BoundsOnEntriesInTotalAndPerHost) {
  TraceCapture trace("error");
  DCwaitingListLimits limits;
  limits.maxEntries = 6;
  limits.maxEntriesPerHost = 4;
  DCwaitingList list(nullptr, limits);
  // Every loopback address is one host.
  for (int i = 0; i < 4; ++i) {
    auto local = udpAddress(i % 2 == 0 ? "127.0.0.1" : "127.0.0.2", static_cast<uint16_t>(7000 + i));
    ASSERT_EQ(list.addEntry("NULL", "NULL", 0x1040, &local, sizeof local, 0, "S" + std::to_string(i), 1), 0);
  }
  auto local = udpAddress("127.0.0.1", 7100);
  // The list holds 4 of 6 entries at this point, so it is the bound per host that refuses.
  EXPECT_EQ(list.addEntry("NULL", "NULL", 0x1040, &local, sizeof local, 0, "MORE", 1),
            DCwaitingList::kBoundReached);
  EXPECT_TRUE(trace.contains("has 4 entries on the waiting list"));
  // An equal request is no new entry: still answered as parked.
  auto again = udpAddress("127.0.0.1", 7000);
  // Same address, port and source name as the first entry of the loop. The search for an equal
  // entry has to come before the bounds, or a full host could no longer renew its waits.
  EXPECT_EQ(list.addEntry("NULL", "NULL", 0x1040, &again, sizeof again, 0, "S0", 1), 0);
  // Other hosts fill the rest, then the total bound holds.
  auto otherA = udpAddress("192.0.2.1", 7000);
  auto otherB = udpAddress("192.0.2.2", 7000);
  EXPECT_EQ(list.addEntry("NULL", "NULL", 0x1040, &otherA, sizeof otherA, 0, "X", 1), 0);
  EXPECT_EQ(list.addEntry("NULL", "NULL", 0x1040, &otherB, sizeof otherB, 0, "X", 1), 0);
  // This host has a single entry, far from its bound of 4; the refusal comes from the total, 4 + 2
  // = 6.
  EXPECT_EQ(list.addEntry("NULL", "NULL", 0x1040, &otherB, sizeof otherB, 0, "Y", 1),
            DCwaitingList::kBoundReached);
  EXPECT_TRUE(trace.contains("waiting list full (6 entries)"));
  EXPECT_EQ(list.getNoOfElements(), 6);
  // Asked with port 7100, from which nothing is parked: the count goes by host, not by port.
  EXPECT_EQ(list.entriesOfHost(&local, sizeof local), 4);
  // A removed entry makes room again.
  EXPECT_EQ(list.removeEntry2(0x1040, "NULL", "NULL"), 0);
  EXPECT_EQ(list.addEntry("NULL", "NULL", 0x1040, &local, sizeof local, 0, "MORE", 1), 0);
}

// Numbered data waits on one connection are entries of their own, each removed by its number;
// the agent's own waits are neither refused by the bounds nor counted against outside peers,
// whose bounds still hold.
TEST(DCwaitingList, NumberedAndOwnWaitsBesideTheBoundsOfOutsidePeers) {
  DCwaitingListLimits limits;
  limits.maxEntries = 4;
  limits.maxEntriesPerHost = 2;
  DCwaitingList list(nullptr, limits);
  auto own = udpAddress("127.0.0.1", 41000);
  for (uint32_t tag = 1; tag <= 10; ++tag) {
    // The ten waits differ only in their tag. They go past both bounds, 4 in total and 2 per host,
    // because the last argument marks them as the process's own.
    ASSERT_EQ(list.addEntry("APP", "G1", 0x2060, &own, sizeof own, 7, "NULL", 1, 0, tag, true),
              DCwaitingList::kParked)
        << tag;
  }
  EXPECT_EQ(list.getNoOfElements(), 10);
  EXPECT_EQ(list.entriesOfHost(&own, sizeof own), 0);
  // The outsider shares the loopback host with the own waits. It still gets its full two places,
  // and its third request is refused, which shows that the ten are left out of the count.
  auto outsider = udpAddress("127.0.0.1", 42000);
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(list.addEntry("APP", "G" + std::to_string(i), 0x2060, &outsider, sizeof outsider, 9,
                            "NULL", 1),
              DCwaitingList::kParked);
  }
  EXPECT_EQ(list.addEntry("APP", "G9", 0x2060, &outsider, sizeof outsider, 9, "NULL", 1),
            DCwaitingList::kBoundReached);
  // Stop waiting by number: the wait of that number goes, its neighbours on the connection stay.
  EXPECT_EQ(list.removeEntry2(0x2060, "APP", "G1", &own, sizeof own, 7, 4), 0);
  EXPECT_EQ(list.removeEntry2(0x2060, "APP", "G1", &own, sizeof own, 7, 4), 1);
  // 10 own waits + 2 of the outsider - 1 cancelled = 11. The outsider's waits carry tag 0, so the
  // loop below counts the 9 own ones that remain.
  EXPECT_EQ(list.getNoOfElements(), 11);
  int numbered = 0;
  for (const DCwaitingListEntry& entry : list.entries()) {
    if (entry.waitTag != 0) {
      EXPECT_NE(entry.waitTag, 4u);
      ++numbered;
    }
  }
  EXPECT_EQ(numbered, 9);
}

// The UDP waits of an address the kernel reported unreachable end at once, those of another
// port of the same host stay.
TEST(DCwaitingList, UdpWaitsOfAnUnreachablePortEnd) {
  DCwaitingList list;
  auto gone = udpAddress("127.0.0.1", 43000);
  auto live = udpAddress("127.0.0.1", 43001);
  ASSERT_EQ(list.addEntry("APP", "G1", 0x2060, &gone, sizeof gone, 0, "NULL", 1), 0);
  // Another type and other names than the wait above: the drop goes by address alone, so this
  // entry has to leave as well.
  ASSERT_EQ(list.addEntry("NULL", "NULL", 0x2070, &gone, sizeof gone, 0, "NULL", 1), 0);
  ASSERT_EQ(list.addEntry("APP", "G1", 0x2060, &live, sizeof live, 0, "NULL", 1), 0);
  ASSERT_EQ(list.addEntry("APP", "G1", 0x2060, &gone, sizeof gone, 5, "NULL", 1), 0);  // TCP
  // Two of the three entries from this address go; the third is on TCP connection 5, and an
  // unreachable UDP port says nothing about that connection.
  EXPECT_EQ(list.dropUdpWaitsOf(&gone, sizeof gone), 2);
  EXPECT_EQ(list.dropUdpWaitsOf(&gone, sizeof gone), 0);
  EXPECT_EQ(list.getNoOfElements(), 2);
  DCwaitingListEntry* next = list.nextDataWaiter("APP", "G1");
  ASSERT_NE(next, nullptr);
  // Either survivor is accepted, because deleting the head changes the order and this test does
  // not want to depend on it.
  EXPECT_TRUE(next->connectedSockFD == 5 ||
              std::memcmp(next->clientAddr.data(), &live, sizeof live) == 0);
  list.dataWaiterServed(next, 1);
}

TEST(DCwaitingList, TwentyThousandWaitsFromOneHostStayWithinTheDefaultBound) {
  DCwaitingList list;
  auto host = udpAddress("192.0.2.7", 9000);
  int refused = 0;
  for (int i = 0; i < 20000; ++i) {
    if (list.addEntry("NULL", "NULL", 0x1040, &host, sizeof host, 0, "SRC" + std::to_string(i), 1) ==
        DCwaitingList::kBoundReached) {
      ++refused;
    }
  }
  // All source names differ, so no request merges with an earlier one. With the defaults the host
  // bound (2048) is reached long before the total (8192), and the other 17952 requests are
  // refused.
  EXPECT_EQ(list.getNoOfElements(), list.limits().maxEntriesPerHost);
  EXPECT_EQ(refused, 20000 - list.limits().maxEntriesPerHost);
}

TEST(DCwaitingList, IndexedLookupsFindWhatAWalkWouldFind) {
  // Random parking, moves to the head, cancels and served rows; after each step the data waiter
  // named for a group is the first of that group in walk order, and a cancel takes that one.
  std::mt19937 random(12);
  // The generator's seed is fixed, so a failure reported at some step comes back at the same step
  // in the next run.
  DCwaitingList list;
  const char* groups[] = {"G0", "G1", "G2"};
  // The plain scan serves as the reference for the indexes. It skips marked entries because the
  // indexes hold live entries only.
  auto firstInWalk = [&](const std::string& group) -> const DCwaitingListEntry* {
    for (const auto& e : list.entries()) {
      if (!e.markForDelete && e.waiterType == 0x2060 && e.attrGroup == group) return &e;
    }
    return nullptr;
  };
  for (int step = 0; step < 3000; ++step) {
    std::string group = groups[random() % 3];
    // Of ten values, 0 to 4 park, 5 moves an entry to the head, 6 and 7 cancel, 8 and 9 serve a
    // row. A 5 drawn on an empty list falls through to the cancel, which then expects the result
    // 1.
    int action = static_cast<int>(random() % 10);
    if (action < 5) {
      // 50 ports, 3 connections and 3 groups give 450 different waits, so many requests repeat a
      // parked one. The list stays well under its bounds, and the result of addEntry is not
      // checked.
      auto address = udpAddress("127.0.0.1", static_cast<uint16_t>(1000 + random() % 50));
      list.addEntry("APP", group, 0x2060, &address, sizeof address,
                    static_cast<int32_t>(random() % 3), "NULL", 1);
    } else if (action < 6 && list.getNoOfElements() > 0) {
      auto it = list.entries().begin();
      std::advance(it, static_cast<long>(random() % static_cast<unsigned>(list.getNoOfElements())));
      // entries() hands out const entries while the move needs a mutable pointer. The list itself
      // is not const, so casting it away is well defined.
      list.setHeadOfList(const_cast<DCwaitingListEntry*>(&*it));
    } else if (action < 8) {
      const DCwaitingListEntry* expected = firstInWalk(group);
      size_t before = list.entries().size();
      EXPECT_EQ(list.removeEntry2(0x2060, "APP", group), expected != nullptr ? 0 : 1);
      if (expected != nullptr) {
        EXPECT_EQ(list.entries().size(), before - 1);
      }
    } else {
      // Without this the waiter served last would be preferred for its group, and the result would
      // not have to be the first in walk order.
      list.setLastWaiter(nullptr);
      // Taken before the call, since nextDataWaiter may move the waiter it finds to the head. The
      // move keeps the entry's address, so comparing pointers still works.
      const DCwaitingListEntry* expected = firstInWalk(group);
      DCwaitingListEntry* waiter = list.nextDataWaiter("APP", group);
      ASSERT_EQ(waiter, expected) << "step " << step;
      // About one send in four fails. A waiter that fails three times without a success in between
      // is dropped, so the indexes are also checked after that kind of removal.
      if (waiter != nullptr) list.dataWaiterServed(waiter, random() % 4 == 0 ? -1 : 10);
    }
  }
}

TEST(DCwaitingList, CleanupRemovesEveryEntryOfTheConnection) {
  DCwaitingList list;
  add(list, "A", 3);
  add(list, "B", 4);
  add(list, "C", 3);
  add(list, "D", 3);
  add(list, "E", 4);
  // D belongs to the connection about to be cleaned up, so the stored pointer would dangle if the
  // cleanup did not reset it.
  list.setLastWaiter(named(list, "D"));
  list.cleanupEntries(3);
  // Step by step: without A the order is E, B, C, D; then C and D leave from behind, and E, B
  // remain.
  EXPECT_EQ(order(list), (Names{"E", "B"}));  // A was the head: the last entry took its place
  EXPECT_EQ(list.getLastWaiter(), nullptr);
}

TEST(DCwaitingList, LastWaiterIsClearedOnEveryRemovalPath) {
  enum Path { kRemove1, kRemove2, kCleanup, kLifetimeOver, kDropAfterFailures };
  for (Path path : {kRemove1, kRemove2, kCleanup, kLifetimeOver, kDropAfterFailures}) {
    SCOPED_TRACE(path);
    zox::ManualClock clock;
    DCwaitingList list(&clock);
    auto address = udpAddress("127.0.0.1", 5000);
    // A data wait by UDP (connection 0) is the one kind that all five paths can remove: it has a
    // lifetime, and cleanupEntries(0) matches it while OTHER on connection 11 stays.
    ASSERT_EQ(list.addEntry("APP", "G", 0x2060, &address, sizeof address, 0, "NULL", 1), 0);
    add(list, "OTHER", 11);
    DCwaitingListEntry* waiter = named(list, "G");
    ASSERT_NE(waiter, nullptr);
    list.setLastWaiter(waiter);
    switch (path) {
      case kRemove1:
        // removeEntry1 only marks the entry; the walk opened here is what endWalk closes, and
        // there the entry is deleted.
        list.nextEntry(true);
        EXPECT_EQ(list.removeEntry1(waiter), 0);
        list.endWalk();
        break;
      case kRemove2:
        EXPECT_EQ(list.removeEntry2(0x2060, "APP", "G"), 0);
        break;
      case kCleanup:
        list.cleanupEntries(0);
        break;
      case kLifetimeOver:
        // Reaching the lifetime exactly is enough. Time alone deletes nothing, though: the list
        // has to be used again, here by a walk.
        clock.advance(std::chrono::seconds(list.limits().udpWaitLifetimeSeconds));
        list.nextEntry(true);
        list.endWalk();
        break;
      case kDropAfterFailures:
        list.nextEntry(true);
        // Starts at 1 so that two failures pass without effect; the third, equal to
        // kMaxSendFailures, marks the entry.
        for (int i = 1; i < DCwaitingList::kMaxSendFailures; ++i) {
          EXPECT_FALSE(list.dropAfterFailedSend(waiter));
        }
        EXPECT_TRUE(list.dropAfterFailedSend(waiter));
        list.endWalk();
        break;
    }
    EXPECT_EQ(list.getLastWaiter(), nullptr);
    // The entry itself is gone (compared by content: a new entry may reuse its storage).
    for (const auto& e : list.entries()) {
      sockaddr_in parked;
      std::memcpy(&parked, e.clientAddr.data(), sizeof parked);
      EXPECT_FALSE(e.attrGroup == "G" && ntohs(parked.sin_port) == 5000);
    }
  }
}

TEST(DCwaitingList, AWalkVisitsMarkedEntriesAndDeletesThemAtTheEnd) {
  DCwaitingList list;
  for (const char* n : {"A", "B", "C", "D"}) add(list, n);
  Names visited;
  for (DCwaitingListEntry* e = list.nextEntry(true); e != nullptr; e = list.nextEntry(false)) {
    visited.push_back(e->attrGroup);
    // Marking leaves the entry in its place, so the loop can go on from it to the next one.
    if (e->attrGroup == "A" || e->attrGroup == "C") list.removeEntry1(e);
  }
  EXPECT_EQ(visited, (Names{"A", "B", "C", "D"}));
  EXPECT_EQ(list.getNoOfElements(), 4);
  list.endWalk();
  // Without A the last entry D comes first (D, B, C); without C that leaves D, B.
  EXPECT_EQ(order(list), (Names{"D", "B"}));
}

TEST(DCwaitingList, ThresholdRisesByTwentyAfterEvery101Moves) {
  TraceCapture capture("flow");
  DCwaitingList list;
  add(list, "A");
  add(list, "B");
  DCwaitingListEntry* b = named(list, "B");
  // B is at the head after the first move, yet the further calls still count as moves. The
  // threshold stays 20 through the 100th and rises with the 101st.
  for (int i = 0; i < 100; ++i) list.setHeadOfList(b);
  EXPECT_EQ(list.getSetHeadOfListThreshold(), 20);
  list.setHeadOfList(b);
  EXPECT_EQ(list.getSetHeadOfListThreshold(), 40);
  EXPECT_TRUE(capture.contains("_setHeadOfListThreshold now equals 40"));
  // The count starts afresh after a rise, so the next one comes at the 202nd move in total.
  for (int i = 0; i < 101; ++i) list.setHeadOfList(b);
  EXPECT_EQ(list.getSetHeadOfListThreshold(), 60);
}

TEST(DCwaitingList, OldWaitersOfOneTypeAreDropped) {
  zox::ManualClock clock;
  DCwaitingList list(&clock);
  auto address = udpAddress("127.0.0.1", 6000);
  ASSERT_EQ(list.addEntry("NULL", "NULL", 0x2090, &address, sizeof address, 0, "NULL", 1, 7), 0);
  // Parked on a TCP connection on purpose: by UDP this data wait would end after 300 seconds and
  // spoil the counts below.
  ASSERT_EQ(list.addEntry("APP", "G", 0x2060, &address, sizeof address, 5, "NULL", 1), 0);
  clock.advance(std::chrono::seconds(3000));
  ASSERT_EQ(list.addEntry("NULL", "NULL", 0x2090, &address, sizeof address, 0, "NULL", 1, 8), 0);
  list.dropOlderThan(0x2090, 3600);
  EXPECT_EQ(list.getNoOfElements(), 3);  // none is older than an hour yet
  // Action 7's waiter is now 3601 seconds old, just over the limit, since an entry must be older
  // than the given age to go. Action 8's waiter was parked at 3000 and is 601 seconds old.
  clock.advance(std::chrono::seconds(601));
  list.dropOlderThan(0x2090, 3600);
  ASSERT_EQ(list.getNoOfElements(), 2);  // action 7's waiter went; the data waiter is another type
  for (const auto& e : list.entries()) EXPECT_NE(e.actionID, 7);
}

TEST(DCwaitingList, AFailedSendCountIsClearedBySuccess) {
  DCwaitingList list;
  add(list, "A");
  DCwaitingListEntry* a = named(list, "A");
  // Three failures in all, as many as kMaxSendFailures. If a success did not clear the count, the
  // third round would return true and mark the entry.
  for (int round = 0; round < 3; ++round) {
    EXPECT_FALSE(list.dropAfterFailedSend(a));
    DCwaitingList::sendSucceeded(a);
  }
  EXPECT_EQ(list.getNoOfElements(), 1);
}

}  // namespace
