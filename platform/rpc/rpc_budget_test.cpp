/*
 * Checks the budget on one thread, so a grant shows up in the counters as soon as the release or
 * resize that caused it returns. The cases cover uncounted and oversized claims, the order of the
 * line, and resizing and closing.
 */
#include "platform/rpc/rpc_budget.h"

#include <gtest/gtest.h>

#include <deque>
#include <vector>

namespace {

using rpc_internal::RequestBudget;

constexpr uint64_t kKiB = 1024;

// Claims that count how often they were granted.
struct Claims {
  // The callbacks capture this, so a Claims object must stay where it was made.
  explicit Claims(size_t n) : granted(n, 0) {
    for (size_t i = 0; i < n; ++i) claims.emplace_back([this, i] { ++granted[i]; });
  }
  std::vector<int> granted;
  std::deque<RequestBudget::Claim> claims;  // they stay where they are made
};

TEST(RequestBudgetTest, SmallHoldingsAreNotCountedAndAloneAnyClaimFits) {
  RequestBudget budget(100 * kKiB);
  Claims c(3);
  // Exactly 64 KiB is still uncounted; the 65 KiB claim below is the first size step that counts.
  EXPECT_TRUE(budget.claimOrWait(c.claims[0], 64 * kKiB));
  EXPECT_EQ(budget.held(), 0u);
  EXPECT_TRUE(budget.claimOrWait(c.claims[1], 1024 * kKiB)) << "alone, a claim over the limit is served";
  EXPECT_EQ(budget.held(), 1024 * kKiB);
  EXPECT_FALSE(budget.claimOrWait(c.claims[2], 65 * kKiB));
  budget.release(c.claims[1]);
  EXPECT_EQ(c.granted, (std::vector<int>{0, 0, 1}));
  EXPECT_EQ(budget.held(), 65 * kKiB);
  budget.release(c.claims[0]);
  budget.release(c.claims[2]);
  EXPECT_EQ(budget.held(), 0u);
}

TEST(RequestBudgetTest, WaitersAreGrantedOnceInTheirOrderAndLeaveTheLineWhenReleased) {
  RequestBudget budget(1024 * kKiB);
  Claims c(5);
  ASSERT_TRUE(budget.claimOrWait(c.claims[0], 600 * kKiB));
  EXPECT_FALSE(budget.claimOrWait(c.claims[1], 600 * kKiB));
  EXPECT_FALSE(budget.claimOrWait(c.claims[2], 500 * kKiB));  // gone before its turn
  EXPECT_FALSE(budget.claimOrWait(c.claims[3], 100 * kKiB)) << "it would fit, but nobody overtakes the line";
  EXPECT_FALSE(budget.claimOrWait(c.claims[4], 400 * kKiB));
  EXPECT_EQ(budget.waiting(), 4u);

  // Leaving from the middle grants nothing: the 600 at the front still does not fit beside the 600
  // held.
  budget.release(c.claims[2]);
  EXPECT_EQ(budget.waiting(), 3u);
  budget.release(c.claims[0]);
  EXPECT_EQ(c.granted, (std::vector<int>{0, 1, 0, 1, 0})) << "600 and 100 fit; 400 waits";
  EXPECT_EQ(budget.held(), 700 * kKiB);

  // 700 - 100 leaves 600 held, and 600 + 400 = 1000 is within 1024.
  budget.release(c.claims[3]);
  EXPECT_EQ(c.granted, (std::vector<int>{0, 1, 0, 1, 1}));
  budget.release(c.claims[1]);
  budget.release(c.claims[4]);
  EXPECT_EQ(c.granted, (std::vector<int>{0, 1, 0, 1, 1}));
  EXPECT_EQ(budget.held(), 0u);
  EXPECT_EQ(budget.waiting(), 0u);
}

TEST(RequestBudgetTest, AResizeNeverWaitsAndAClosedBudgetGrantsNothing) {
  RequestBudget budget(1024 * kKiB);
  Claims c(3);
  ASSERT_TRUE(budget.claimOrWait(c.claims[0], 500 * kKiB));
  ASSERT_TRUE(budget.claimOrWait(c.claims[1], 400 * kKiB));
  // Without its own 400 the budget holds 500, and 500 + 600 = 1100 exceeds 1024; the failed resize
  // keeps the 400.
  EXPECT_FALSE(budget.resize(c.claims[1], 600 * kKiB)) << "more than the room left";
  EXPECT_EQ(budget.held(), 900 * kKiB);
  EXPECT_TRUE(budget.resize(c.claims[1], 500 * kKiB));
  EXPECT_EQ(budget.held(), 1000 * kKiB);

  EXPECT_FALSE(budget.claimOrWait(c.claims[2], 300 * kKiB));
  // 1000 - 500 + 200 = 700 held, so the waiting 300 fits and brings the total back to 1000.
  EXPECT_TRUE(budget.resize(c.claims[0], 200 * kKiB));  // a smaller holding makes room
  EXPECT_EQ(c.granted[2], 1);
  EXPECT_EQ(budget.held(), 1000 * kKiB);

  budget.release(c.claims[2]);
  // Waits because 700 + 400 = 1100. After close() the two releases bring the total to 0, where an
  // open budget would have granted it.
  EXPECT_FALSE(budget.claimOrWait(c.claims[2], 400 * kKiB));
  budget.close();
  budget.release(c.claims[0]);
  budget.release(c.claims[1]);
  EXPECT_EQ(c.granted[2], 1) << "nobody is granted once the server ends";
  // close() already took this claim out of the line, so the release finds nothing to give back.
  budget.release(c.claims[2]);
  EXPECT_EQ(budget.held(), 0u);
}

}  // namespace
