/*
 * Exercises the handle table through its public calls, with a callback that records the int behind
 * each ended object, so tests can check what ended and in which order. The fixture points the
 * callback's global at its own vector for the length of a test. Registered classes last as long as
 * the process, so each fixture gets the same two identifiers again.
 */
#include "platform/base/resource.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

// The callback receives just the object, so it finds the running fixture's vector through this
// global.
std::vector<int>* g_destroyed = nullptr;
void recordDestroy(void* object) { g_destroyed->push_back(*static_cast<int*>(object)); }
void otherDestroy(void*) {}

class ResourceTest : public ::testing::Test {
 protected:
  void SetUp() override { g_destroyed = &destroyed; }
  void TearDown() override { g_destroyed = nullptr; }
  std::vector<int> destroyed;
  uint32_t cls = TAK1_Register("ResourceTestClass", recordDestroy);
  uint32_t other = TAK1_Register("ResourceTestOther", otherDestroy);
};

TEST_F(ResourceTest, RegisterTwiceAnswersTheFirstIdentifier) {
  EXPECT_NE(cls, 0u);
  EXPECT_NE(cls, other);
  EXPECT_EQ(TAK1_Register("ResourceTestClass", otherDestroy), cls);
  EXPECT_EQ(TAK1_Register(nullptr, otherDestroy), 0u);
  EXPECT_EQ(TAK1_Register("x", nullptr), 0u);
}

TEST_F(ResourceTest, UseFailsForAnotherClassAndAfterDestroy) {
  int a = 1;
  uint32_t h = TAK1_Create(cls, &a, 0);
  ASSERT_NE(h, 0u);
  // A refused use is not counted, so the single drop below is enough to end the handle.
  EXPECT_EQ(TAK1_Use(other, h), nullptr);
  EXPECT_EQ(TAK1_Use(cls, h), &a);
  EXPECT_EQ(TAK1_Destroy(h), 0);
  EXPECT_TRUE(destroyed.empty()) << "a use is still held";
  EXPECT_EQ(TAK1_Use(cls, h), nullptr);
  EXPECT_EQ(TAK1_Destroy(h), 1);
  EXPECT_EQ(TAK1_Drop(h), 0);
  EXPECT_EQ(destroyed, std::vector<int>{1});
  EXPECT_EQ(TAK1_Drop(h), 1) << "the handle is gone";
  EXPECT_EQ(TAK1_Use(cls, h), nullptr);
}

TEST_F(ResourceTest, DestroyWithoutUsesEndsAtOnce) {
  int a = 7;
  uint32_t h = TAK1_Create(cls, &a, 0);
  EXPECT_EQ(TAK1_Drop(h), 1) << "no use held";
  EXPECT_EQ(TAK1_Destroy(h), 0);
  EXPECT_EQ(destroyed, std::vector<int>{7});
}

TEST_F(ResourceTest, AChildKeepsItsOwnerAlive) {
  int owner = 1, child = 2;
  uint32_t ho = TAK1_Create(cls, &owner, 0);
  uint32_t hc = TAK1_Create(cls, &child, ho);
  ASSERT_NE(hc, 0u);
  EXPECT_EQ(TAK1_Destroy(ho), 0);
  EXPECT_TRUE(destroyed.empty());
  // The refused creation must leave no use on the owner, or the owner would not end below.
  EXPECT_EQ(TAK1_Create(cls, &child, ho), 0u) << "a destroyed owner takes no more children";
  EXPECT_EQ(TAK1_Destroy(hc), 0);
  EXPECT_EQ(destroyed, (std::vector<int>{2, 1})) << "the child ends first, then its owner";
}

TEST_F(ResourceTest, HandlesAreNotReusedSoon) {
  int a = 0;
  uint32_t first = TAK1_Create(cls, &a, 0);
  TAK1_Destroy(first);
  uint32_t second = TAK1_Create(cls, &a, 0);
  EXPECT_GT(second, first);
  TAK1_Destroy(second);
  EXPECT_EQ(TAK1_Create(cls, nullptr, 0), 0u);
  EXPECT_EQ(TAK1_Create(9999, &a, 0), 0u);
}

TEST_F(ResourceTest, ManyThreadsUseAndDropWhileTheOwnerDestroys) {
  int a = 5;
  uint32_t h = TAK1_Create(cls, &a, 0);
  std::atomic<int> uses{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      for (int k = 0; k < 1000; ++k) {
        if (TAK1_Use(cls, h) != nullptr) {
          ++uses;
          TAK1_Drop(h);
        }
      }
    });
  }
  // May fall before, between or after the threads' uses; the callback then runs here or in a
  // thread's last drop.
  TAK1_Destroy(h);
  for (auto& t : threads) t.join();
  // Read after the joins, when no callback can still be writing; a single 5 shows that it ran
  // once.
  EXPECT_EQ(destroyed, std::vector<int>{5}) << uses.load() << " uses";
}

}  // namespace
