/*
 * These tests drive the store through its public calls and then through the request and reply
 * encoding of the daemon. Entries are built from small numbers, so a test can name an entry again
 * by repeating the numbers, and timeHigh tells which object came back. The store tests cover
 * replacement, filters, paging under deletion, limits and reuse of the index; the last test checks
 * that malformed requests and replies are answered with a status.
 */
#include "platform/rpc/lb_store.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>

#include "platform/rpc/lb_wire.h"
#include "platform/rpc/rpc.h"

namespace {

NcsUuid uuidNumber(uint32_t n) {
  NcsUuid u{};
  u.timeHigh = n;
  // Keeps uuidNumber(0) apart from uuid__nil, which a lookup takes as "any". The churn test relies
  // on this for object 0 in its first round.
  u.family = 13;
  return u;
}

broker_entry makeEntry(uint32_t object, uint32_t type, uint32_t interfaceId, uint16_t port,
                       const char* annotation = "") {
  broker_entry e{};
  e.object = uuidNumber(object);
  e.objectType = uuidNumber(type);
  e.interfaceId = uuidNumber(interfaceId);
  // Copies no closing zero byte; the zeroed entry supplies it when the text is shorter than the
  // field.
  std::memcpy(e.annotation, annotation, strnlen(annotation, sizeof e.annotation));
  e.saddrLength = kSocketAddressLength;
  e.saddr.family = kFamilyIpPipe;
  e.saddr.port = port;
  e.saddr.netaddr[0] = 127;
  e.saddr.netaddr[3] = 1;
  return e;
}

TEST(LbStoreTest, EqualKeyReplacesAndOtherAddressAdds) {
  LbStore store;
  EXPECT_EQ(store.insert(makeEntry(1, 2, 3, 100, "first")), 0u);
  EXPECT_EQ(store.insert(makeEntry(1, 2, 3, 100, "second")), 0u);
  EXPECT_EQ(store.size(), 1u);
  auto found = store.lookup(uuidNumber(1), uuid__nil, uuid__nil, "", 0, 10);
  ASSERT_EQ(found.entries.size(), 1u);
  EXPECT_STREQ(found.entries[0].annotation, "second");
  EXPECT_EQ(store.insert(makeEntry(1, 2, 3, 101)), 0u);  // another port: another entry
  EXPECT_EQ(store.insert(makeEntry(1, 9, 3, 100)), 0u);  // another type: another entry
  EXPECT_EQ(store.size(), 3u);
  // The annotation is not part of the key, so the entry now annotated "second" is removed without
  // naming it.
  EXPECT_EQ(store.remove(makeEntry(1, 2, 3, 100)), 0u);
  EXPECT_EQ(store.remove(makeEntry(1, 2, 3, 100)), rpc_status::kBrokerNotFound);
  EXPECT_EQ(store.size(), 2u);
}

TEST(LbStoreTest, FiltersNilMeansAnyAndAnnotation) {
  LbStore store;
  store.insert(makeEntry(1, 10, 100, 1, "alpha"));
  store.insert(makeEntry(2, 10, 101, 1, "beta"));
  store.insert(makeEntry(3, 11, 100, 1, "alpha"));
  // A 0 in this table is turned into uuid__nil below. The rows reach each of the three walks: {1,
  // 0, 0} goes by object, {0, 10, 0} by type and {0, 0, 100} by id. In {2, 0, 0, "alpha"} the
  // object is found but its annotation "beta" rejects it, and type 12 is missing from the index
  // altogether.
  struct Case {
    uint32_t object, type, interfaceId;
    const char* annotation;
    size_t expected;
  } cases[] = {
      {0, 0, 0, "", 3},     {1, 0, 0, "", 1},      {0, 10, 0, "", 2},    {0, 0, 100, "", 2},
      {0, 10, 100, "", 1},  {0, 0, 0, "alpha", 2}, {0, 0, 0, "alph", 0}, {2, 0, 0, "alpha", 0},
      {0, 12, 0, "", 0},    {3, 11, 100, "alpha", 1},
  };
  for (const auto& c : cases) {
    auto found = store.lookup(c.object ? uuidNumber(c.object) : uuid__nil,
                              c.type ? uuidNumber(c.type) : uuid__nil,
                              c.interfaceId ? uuidNumber(c.interfaceId) : uuid__nil, c.annotation, 0,
                              100);
    EXPECT_EQ(found.entries.size(), c.expected)
        << c.object << "/" << c.type << "/" << c.interfaceId << "/" << c.annotation;
    EXPECT_EQ(found.status, c.expected ? 0u : rpc_status::kLbNoMoreEntries);
    // At most 3 entries match and the maximum is 100, so no row may leave a handle.
    EXPECT_EQ(found.nextHandle, 0u);
  }
}

// Walks with a page size while deleting every other entry it sees and some entries ahead of the
// walk: every entry that was never deleted before its turn is seen exactly once.
TEST(LbStoreTest, PagingSurvivesDeletionsDuringTheWalk) {
  // Page sizes of 1 and 2 put many deletions between pages, while 100 needs three pages. The two
  // values of byType run the walk over the id map and over the type index.
  for (uint32_t maximum : {1u, 2u, 100u}) {
    for (bool byType : {false, true}) {
      LbStore store;
      constexpr uint32_t kEntries = 250;
      for (uint32_t i = 0; i < kEntries; ++i) ASSERT_EQ(store.insert(makeEntry(1000 + i, 7, 5, 1)), 0u);
      store.insert(makeEntry(5000, 8, 5, 1));  // another type, never seen by the type walk
      std::set<uint32_t> seen, deletedAhead;
      uint32_t handle = 0;
      int pages = 0;
      do {
        auto page = store.lookup(uuid__nil, byType ? uuidNumber(7) : uuid__nil, uuid__nil, "",
                                 handle, maximum);
        // Status 0 also means that the page has an entry, which the call to back() below depends
        // on.
        ASSERT_EQ(page.status, 0u);
        ASSERT_LE(page.entries.size(), maximum);
        for (const auto& e : page.entries) {
          EXPECT_TRUE(seen.insert(e.object.timeHigh).second) << "repeated " << e.object.timeHigh;
          EXPECT_EQ(deletedAhead.count(e.object.timeHigh), 0u);
          // The page holds copies, so removing from the store does not disturb this loop.
          if (e.object.timeHigh % 2 == 0) store.remove(e);
        }
        // Delete an entry ahead of the walk, past this page, now and then.
        uint32_t ahead = page.entries.back().object.timeHigh + 2;
        if (pages % 3 == 0 && ahead < 1000 + kEntries && store.remove(makeEntry(ahead, 7, 5, 1)) == 0) {
          deletedAhead.insert(ahead);
        }
        handle = page.nextHandle;
        // Bounds a walk whose handle never returns to 0; even one entry a page needs no more than
        // 251 pages.
        ASSERT_LT(++pages, 1000);
      } while (handle != 0);
      // With a maximum of 100 only 1101 is deleted ahead, which leaves 249 by type, and 250 by id,
      // where object 5000 is seen as well.
      size_t expected = kEntries - deletedAhead.size() + (byType ? 0 : 1);
      EXPECT_EQ(seen.size(), expected) << "maximum " << maximum << (byType ? " by type" : "");
      for (uint32_t i = 0; i < kEntries; ++i) {
        if (!deletedAhead.count(1000 + i)) {
          EXPECT_TRUE(seen.count(1000 + i)) << "skipped " << 1000 + i;
        }
      }
    }
  }
}

TEST(LbStoreTest, LookupByTypeAndBounds) {
  LbStore store(3);
  store.insert(makeEntry(1, 20, 1, 1));
  store.insert(makeEntry(2, 21, 1, 1));
  store.insert(makeEntry(3, 20, 1, 1));
  EXPECT_EQ(store.insert(makeEntry(4, 20, 1, 1)), rpc_status::kBrokerFull);
  // The equal key is looked for before the capacity is checked. The entry keeps its id, so it
  // still comes second in the lookup below.
  EXPECT_EQ(store.insert(makeEntry(3, 20, 1, 1, "again")), 0u);  // a replacement fits
  auto found = store.lookup(uuid__nil, uuidNumber(20), uuid__nil, "", 0, 100);
  ASSERT_EQ(found.entries.size(), 2u);
  EXPECT_EQ(found.entries[0].object.timeHigh, 1u);
  EXPECT_EQ(found.entries[1].object.timeHigh, 3u);
  EXPECT_EQ(store.lookup(uuid__nil, uuid__nil, uuid__nil, "", 0, 0).status, rpc_status::kInvalidArgument);
  EXPECT_EQ(store.lookup(uuid__nil, uuid__nil, uuid__nil, "", 0, 101).status, rpc_status::kInvalidArgument);
  broker_entry bad = makeEntry(9, 20, 1, 1);
  // 2 and 105 lie just outside the accepted range, 3 and 104 on its edges. remove applies the same
  // check before it searches, so the answer is not kBrokerNotFound.
  for (uint32_t length : {0u, 2u, 105u, 0xFFFFFFFFu}) {
    bad.saddrLength = length;
    EXPECT_EQ(store.insert(bad), rpc_status::kLbBadLocationLength) << length;
    EXPECT_EQ(store.remove(bad), rpc_status::kLbBadLocationLength) << length;
  }
  for (uint32_t length : {3u, 104u}) {
    // The store above is full and would answer kBrokerFull to a new key.
    LbStore roomy;
    bad.saddrLength = length;
    EXPECT_EQ(roomy.insert(bad), 0u) << length;
  }
}

// Many objects coming and going: each one is found by its object while held, and not after.
TEST(LbStoreTest, ObjectIndexSurvivesChurn) {
  LbStore store;
  for (uint32_t round = 0; round < 20; ++round) {
    for (uint32_t i = 0; i < 300; ++i) ASSERT_EQ(store.insert(makeEntry(round * 1000 + i, 7, 5, 1)), 0u);
    // The second entry of some objects, so that they hold two.
    for (uint32_t i = 0; i < 300; i += 50) ASSERT_EQ(store.insert(makeEntry(round * 1000 + i, 7, 5, 2)), 0u);
    for (uint32_t i = 0; i < 300; ++i) {
      auto found = store.lookup(uuidNumber(round * 1000 + i), uuid__nil, uuid__nil, "", 0, 100);
      ASSERT_EQ(found.entries.size(), i % 50 == 0 ? 2u : 1u) << round << "/" << i;
      // Every fiftieth object drops from two refs to one here, so the next loop reads a list that
      // has shrunk after moving out of its inline place.
      ASSERT_EQ(store.remove(makeEntry(round * 1000 + i, 7, 5, 1)), 0u);
    }
    for (uint32_t i = 0; i < 300; ++i) {
      auto found = store.lookup(uuidNumber(round * 1000 + i), uuid__nil, uuid__nil, "", 0, 100);
      ASSERT_EQ(found.entries.size(), i % 50 == 0 ? 1u : 0u) << round << "/" << i;
      if (i % 50 == 0) {
        ASSERT_EQ(store.remove(makeEntry(round * 1000 + i, 7, 5, 2)), 0u);
      }
    }
    ASSERT_EQ(store.size(), 0u);
  }
}

uint32_t statusOf(const std::vector<uint8_t>& reply) {
  // A reply too short for a status yields a value that none of the checks below expects, so it
  // cannot pass for 0.
  uint32_t status = 0xFFFFFFFF;
  if (reply.size() >= 4) std::memcpy(&status, reply.data(), 4);
  return status;
}

// Requests as the daemon decodes them: bad lengths and counts get a status, good ones work.
TEST(LbWireTest, DecodingChecksEveryLengthAndCount) {
  LbStore store;
  broker_entry entry = makeEntry(1, 2, 3, 4, "wire");
  const auto* bytes = reinterpret_cast<const uint8_t*>(&entry);
  EXPECT_EQ(statusOf(lbServeRequest(store, lb_operation::kInsert, bytes, sizeof entry)), 0u);
  EXPECT_EQ(statusOf(lbServeRequest(store, lb_operation::kInsert, bytes, sizeof entry - 1)),
            rpc_status::kInvalidArgument);
  EXPECT_EQ(statusOf(lbServeRequest(store, lb_operation::kDelete, bytes, 0)), rpc_status::kInvalidArgument);
  EXPECT_EQ(statusOf(lbServeRequest(store, 7, bytes, sizeof entry)), rpc_status::kInvalidArgument);
  LbLookupRequest request;
  request.object = entry.object;
  std::strcpy(request.annotation, "wire");
  for (uint32_t maximum : {0u, 101u, 0xFFFFFFFFu}) {
    request.maximum = maximum;
    auto body = lbEncodeLookup(request);
    EXPECT_EQ(statusOf(lbServeRequest(store, lb_operation::kLookup, body.data(), body.size())),
              rpc_status::kInvalidArgument);
  }
  request.maximum = 2;
  auto body = lbEncodeLookup(request);
  EXPECT_EQ(statusOf(lbServeRequest(store, lb_operation::kLookup, body.data(), body.size() - 1)),
            rpc_status::kInvalidArgument);
  auto reply = lbServeRequest(store, lb_operation::kLookup, body.data(), body.size());
  broker_entry found[2];
  // The handle starts at 9 so that the check for 0 shows that decoding wrote it.
  uint32_t handle = 9, count = 0;
  EXPECT_EQ(lbDecodeLookupReply(reply.data(), reply.size(), 2, &handle, &count, found), 0u);
  ASSERT_EQ(count, 1u);
  EXPECT_EQ(handle, 0u);
  // Whole entries can be compared because makeEntry zeroes what it does not set, and the store
  // clears only bytes past the address length, which are zero already.
  EXPECT_EQ(std::memcmp(&found[0], &entry, sizeof entry), 0);
  // A reply holding more than the caller has room for, or a count that does not add up.
  EXPECT_EQ(lbDecodeLookupReply(reply.data(), reply.size(), 0, &handle, &count, found),
            rpc_status::kProtocolError);
  EXPECT_EQ(lbDecodeLookupReply(reply.data(), reply.size() - 1, 2, &handle, &count, found),
            rpc_status::kProtocolError);
}

}  // namespace
