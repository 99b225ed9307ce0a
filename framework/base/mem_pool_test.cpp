#include "framework/base/mem_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <cstdint>
#include <cstring>
#include <set>
#include <thread>
#include <vector>

namespace {

TEST(MemPoolTest, GrowsByWholeBlocksAndReusesTheLastFreedFirst) {
  MemPool pool(5, 3);
  EXPECT_EQ(pool.elementSize(), 8u);
  EXPECT_EQ(pool.blockCount(), 0u);
  void* a = pool.alloc();
  void* b = pool.alloc();
  void* c = pool.alloc();
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(pool.blockCount(), 1u);
  // A block's elements are handed out in address order.
  EXPECT_EQ(static_cast<char*>(b) - static_cast<char*>(a), 8);
  EXPECT_EQ(static_cast<char*>(c) - static_cast<char*>(b), 8);
  void* d = pool.alloc();
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(pool.blockCount(), 2u);
  EXPECT_EQ(std::set<void*>({a, b, c, d}).size(), 4u);

  pool.unalloc(b);
  EXPECT_EQ(pool.alloc(), b);
  pool.unalloc(a);
  pool.unalloc(c);
  EXPECT_EQ(pool.alloc(), c);
  EXPECT_EQ(pool.alloc(), a);
  EXPECT_EQ(pool.blockCount(), 2u);
}

TEST(MemPoolTest, ElementsHoldAPointerAndAreAlignedForDoubles) {
  const struct {
    unsigned long requested;
    unsigned long expected;
  } cases[] = {{0, 8}, {1, 8}, {4, 8}, {5, 8}, {8, 8}, {9, 16}, {16, 16}, {17, 24}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.requested);
    MemPool pool(c.requested, 7);
    EXPECT_EQ(pool.elementSize(), c.expected);
    for (int i = 0; i < 10; ++i) {
      void* element = pool.alloc();
      ASSERT_NE(element, nullptr);
      EXPECT_EQ(reinterpret_cast<uintptr_t>(element) % alignof(double), 0u);
      double value = 1.5 * i;
      std::memcpy(element, &value, sizeof(value));
    }
  }
}

TEST(MemPoolTest, ABlockThatCannotBeHadGivesNull) {
  MemPool empty(8, 0);
  EXPECT_EQ(empty.alloc(), nullptr);
  MemPool overflowing(8, ULONG_MAX / 4);
  EXPECT_EQ(overflowing.alloc(), nullptr);
  EXPECT_EQ(overflowing.blockCount(), 0u);
}

TEST(MemPoolTest, ThirtyTwoThreadsNeverReceiveOneElementTwice) {
  MemPool pool(24, 16);
  constexpr int kThreads = 32;
  constexpr int kEach = 200;
  std::vector<std::vector<void*>> taken(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) taken[t].push_back(pool.alloc());
    });
  }
  for (auto& th : threads) th.join();
  std::set<void*> all;
  for (const auto& list : taken) {
    for (void* element : list) {
      ASSERT_NE(element, nullptr);
      all.insert(element);
    }
  }
  EXPECT_EQ(all.size(), static_cast<size_t>(kThreads * kEach));
}

TEST(MemPoolTest, AllocAndFreeStormKeepsEveryElementToOneOwner) {
  MemPool pool(32, 20);
  constexpr int kThreads = 16;
  std::atomic<int> corrupted{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::vector<unsigned char*> held;
      for (int round = 0; round < 3000; ++round) {
        int want = (round * 7 + t) % 9;
        while (static_cast<int>(held.size()) < want) {
          auto* element = static_cast<unsigned char*>(pool.alloc());
          if (element == nullptr) {
            corrupted.fetch_add(1);
            return;
          }
          std::memset(element, t + 1, pool.elementSize());
          held.push_back(element);
        }
        while (static_cast<int>(held.size()) > want / 2) {
          unsigned char* element = held.back();
          held.pop_back();
          for (unsigned long i = 0; i < pool.elementSize(); ++i) {
            if (element[i] != t + 1) {
              corrupted.fetch_add(1);
              break;
            }
          }
          pool.unalloc(element);
        }
      }
      for (unsigned char* element : held) pool.unalloc(element);
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(corrupted.load(), 0);
}

}  // namespace
