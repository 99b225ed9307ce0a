/*
 * Exercises the list through its public calls, mostly with small integers disguised as pointers
 * and a deleter that records what it is given. Most tests build a short list, change it with or
 * without iterators open, and compare walk order, counts and the recorded deletions. The point
 * checked again and again is timing: a value removed under an open iterator reaches the deleter
 * only when the last iterator closes or the list is destroyed. Further tests refuse locks or
 * elements, exceed sixteen bits of entries, and run walkers against threads that add and remove.
 */
#include "framework/base/linked_list.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "framework/base/failure_injection.h"
#include "framework/base/locks.h"
#include "platform/base/fault.h"
#include "platform/trace/trace_capture.h"

namespace {

// The pointers are never dereferenced. Stored values start at 1, because 0 would become null and
// look like the end of a walk.
void* V(intptr_t n) { return reinterpret_cast<void*>(n); }
intptr_t N(void* v) { return reinterpret_cast<intptr_t>(v); }

// What the deleter was handed, in order.
std::mutex deletedMutex;
std::vector<intptr_t> deleted;
// Takes a mutex of its own, so the record does not depend on the lock of the list under test.
void recordDeletion(void* value) {
  std::lock_guard<std::mutex> hold(deletedMutex);
  deleted.push_back(N(value));
}
// Returns a copy made under the mutex, so a comparison works on a fixed snapshot.
std::vector<intptr_t> deletions() {
  std::lock_guard<std::mutex> hold(deletedMutex);
  return deleted;
}

class LinkedListTest : public ::testing::Test {
 protected:
  // The record is global and outlives each test, so it is emptied here; tests that loop over cases
  // also call this by hand.
  void SetUp() override {
    std::lock_guard<std::mutex> hold(deletedMutex);
    deleted.clear();
  }
  // Lifts a refusal even when a failed ASSERT left the test before its own reset, so that it
  // cannot reach the next test.
  void TearDown() override { agx::setResourceRefusal(nullptr); }
};

// Opens an iterator of its own, which closes on return. If it is the last one open, that close
// also sweeps marked elements.
std::vector<intptr_t> walk(LinkedList& list) {
  std::vector<intptr_t> seen;
  LinkedListIter it(&list);
  while (void* v = it.Next()) seen.push_back(N(v));
  return seen;
}

TEST_F(LinkedListTest, WalkOrders) {
  struct Step {
    char op;  // 'a' AddEntry, 'p' AppendEntry, 'r' RemoveEntry, 'f' RemoveFirst
    intptr_t value;
  };
  // In the mixed case the list grows as 1, then 2 1, then 2 1 3, then 4 2 1 3. In the duplicate
  // case 5 6 5 loses its leading 5 and leaves 6 5.
  const struct {
    const char* name;
    std::vector<Step> steps;
    std::vector<intptr_t> expected;
  } cases[] = {
      {"add puts first", {{'a', 1}, {'a', 2}, {'a', 3}}, {3, 2, 1}},
      {"append puts last", {{'p', 1}, {'p', 2}, {'p', 3}}, {1, 2, 3}},
      {"add on empty", {{'a', 7}}, {7}},
      {"append on empty", {{'p', 7}}, {7}},
      {"mixed ends", {{'p', 1}, {'a', 2}, {'p', 3}, {'a', 4}}, {4, 2, 1, 3}},
      {"remove the head", {{'p', 1}, {'p', 2}, {'p', 3}, {'r', 1}}, {2, 3}},
      {"remove the last", {{'p', 1}, {'p', 2}, {'p', 3}, {'r', 3}}, {1, 2}},
      {"remove the middle", {{'p', 1}, {'p', 2}, {'p', 3}, {'r', 2}}, {1, 3}},
      {"remove the only one", {{'p', 1}, {'r', 1}}, {}},
      {"duplicate: the first from the head goes", {{'p', 5}, {'p', 6}, {'p', 5}, {'r', 5}}, {6, 5}},
      {"remove first", {{'p', 1}, {'p', 2}, {'f', 0}}, {2}},
      {"add after emptying", {{'p', 1}, {'f', 0}, {'a', 2}, {'p', 3}}, {2, 3}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LinkedList list;
    for (const Step& s : c.steps) {
      switch (s.op) {
        case 'a':
          ASSERT_EQ(list.AddEntry(V(s.value)), 0);
          break;
        case 'p':
          ASSERT_EQ(list.AppendEntry(V(s.value)), 0);
          break;
        case 'r':
          ASSERT_EQ(list.RemoveEntry(V(s.value)), 0);
          break;
        case 'f':
          // The step's value is unused for this operation; only the fact that something came back
          // is checked.
          ASSERT_NE(list.RemoveFirst(), nullptr);
          break;
      }
    }
    EXPECT_EQ(walk(list), c.expected);
    EXPECT_EQ(list.NumEntries(), c.expected.size());
    // First answers null on an empty list, which N turns into 0.
    EXPECT_EQ(N(list.First()), c.expected.empty() ? 0 : c.expected.front());
  }
}

TEST_F(LinkedListTest, MissingValuesAndEmptyLists) {
  LinkedList list(recordDeletion);
  EXPECT_EQ(list.RemoveFirst(), nullptr);
  EXPECT_EQ(list.First(), nullptr);
  EXPECT_EQ(list.RemoveEntry(V(1)), 2);
  EXPECT_EQ(list.OnList(V(1)), 0);
  EXPECT_TRUE(walk(list).empty());
  // Clearing an empty list returns at the null head.
  list.Clear();

  list.AppendEntry(V(1));
  list.AppendEntry(V(2));
  EXPECT_EQ(list.RemoveEntry(V(9)), 2);
  EXPECT_EQ(list.NumEntries(), 2);
  EXPECT_EQ(list.OnList(V(2)), 1);
  EXPECT_EQ(N(list.First()), 1);  // First leaves it there
  EXPECT_EQ(list.NumEntries(), 2);
  // Neither the failed removals nor the lookups may hand a value to the deleter.
  EXPECT_TRUE(deletions().empty());
}

TEST_F(LinkedListTest, IteratorWithoutCurrentAndRestart) {
  LinkedList list;
  for (intptr_t v : {1, 2, 3}) list.AppendEntry(V(v));
  LinkedListIter it(&list);
  // A new iterator stands on no element until its first Next, so the queries answer null or 0 and
  // Remove answers 2.
  EXPECT_EQ(it.Current(), nullptr);
  EXPECT_EQ(it.Removed(), 0);
  EXPECT_EQ(it.Remove(), 2);
  EXPECT_EQ(N(it.Next()), 1);
  EXPECT_EQ(N(it.Next()), 2);
  EXPECT_EQ(N(it.Current()), 2);
  // Reset drops the current element as well as the position, so Current is null until Next is
  // called again.
  it.Reset();
  EXPECT_EQ(it.Current(), nullptr);
  EXPECT_EQ(N(it.Next()), 1);
  EXPECT_EQ(N(it.Next()), 2);
  EXPECT_EQ(N(it.Next()), 3);
  EXPECT_EQ(it.Next(), nullptr);  // the end
  EXPECT_EQ(it.Current(), nullptr);
  EXPECT_EQ(N(it.Next()), 1);  // and a new walk from the head
}

TEST_F(LinkedListTest, RemovalWithOneIteratorOpen) {
  LinkedList list(recordDeletion);
  for (intptr_t v : {1, 2, 3}) list.AppendEntry(V(v));
  {
    LinkedListIter it(&list);
    EXPECT_EQ(N(it.Next()), 1);
    EXPECT_EQ(N(it.Next()), 2);
    // Removes the very element the iterator stands on: it is marked, and its links still lead on
    // to 3.
    EXPECT_EQ(list.RemoveEntry(V(2)), 0);
    EXPECT_EQ(list.NumEntries(), 2);  // drops at once
    EXPECT_EQ(list.OnList(V(2)), 0);
    EXPECT_EQ(it.Removed(), 1);
    EXPECT_EQ(N(it.Current()), 2);         // the element is still there to be read
    EXPECT_EQ(list.RemoveEntry(V(2)), 2);  // but no longer on the list
    EXPECT_EQ(N(it.Next()), 3);
    EXPECT_TRUE(deletions().empty());  // not while the iterator is open
    // The iterator removes its own current element, and the head behind its back.
    EXPECT_EQ(it.Remove(), 0);
    // Were the count lowered twice for the same element, NumEntries below could not come out as 0.
    EXPECT_EQ(it.Remove(), 0);  // already marked: nothing more happens
    EXPECT_EQ(list.RemoveEntry(V(1)), 0);
    EXPECT_EQ(list.First(), nullptr);
    EXPECT_EQ(list.NumEntries(), 0);
    // The step from 3 leads round to 1, where this walk began, so it ends there.
    EXPECT_EQ(it.Next(), nullptr);
    EXPECT_TRUE(deletions().empty());
  }
  // The sweep runs from the head, so the deleter sees ring order and not the order of removal,
  // which was 2, 3, 1.
  EXPECT_EQ(deletions(), (std::vector<intptr_t>{1, 2, 3}));
  EXPECT_TRUE(walk(list).empty());
  // Unlinking the last element set the head back to null, so this append starts a new ring of one.
  EXPECT_EQ(list.AppendEntry(V(4)), 0);  // the emptied list is usable again
  EXPECT_EQ(walk(list), (std::vector<intptr_t>{4}));
}

TEST_F(LinkedListTest, RemovalWithTwoIteratorsOpenUnlinksAtTheLastClose) {
  for (bool firstClosesFirst : {true, false}) {
    SCOPED_TRACE(firstClosesFirst ? "opened first closes first" : "opened last closes first");
    // The fixture does this once for the whole test, but each turn of the loop needs an empty
    // record.
    SetUp();
    LinkedList list(recordDeletion);
    for (intptr_t v : {1, 2, 3}) list.AppendEntry(V(v));
    // Held by pointer so that the test can choose which iterator closes first.
    auto first = std::make_unique<LinkedListIter>(&list);
    auto second = std::make_unique<LinkedListIter>(&list);
    EXPECT_EQ(N(first->Next()), 1);
    EXPECT_EQ(N(second->Next()), 1);
    EXPECT_EQ(N(second->Next()), 2);
    EXPECT_EQ(second->Remove(), 0);
    // This iterator still stands on 1; the mark is on 2, where the other one stands.
    EXPECT_EQ(first->Removed(), 0);
    EXPECT_EQ(N(first->Next()), 3);  // passes the removed element
    (firstClosesFirst ? first : second).reset();
    // One iterator is still open, so the close has swept nothing yet.
    EXPECT_TRUE(deletions().empty());
    (firstClosesFirst ? second : first).reset();
    EXPECT_EQ(deletions(), (std::vector<intptr_t>{2}));
    EXPECT_EQ(walk(list), (std::vector<intptr_t>{1, 3}));
  }
}

// Each case applies one operation to the list 1, 2, 3 and looks at the record twice: straight
// after the operation and after the iterator, if there is one, has closed. Without an iterator
// both looks must agree.
TEST_F(LinkedListTest, WhenTheDeleterRuns) {
  const struct {
    const char* name;
    bool iteratorOpen;
    char op;  // 'r' RemoveEntry 2, 'f' RemoveFirst, 'c' Clear, 'd' destroy the list
    std::vector<intptr_t> whileOpen;
    std::vector<intptr_t> afterClose;
  } cases[] = {
      {"RemoveEntry", false, 'r', {2}, {2}},
      {"RemoveEntry under an iterator", true, 'r', {}, {2}},
      // The value goes to the caller and never to the deleter.
      {"RemoveFirst", false, 'f', {}, {}},
      {"RemoveFirst under an iterator", true, 'f', {}, {}},
      {"Clear", false, 'c', {1, 2, 3}, {1, 2, 3}},
      {"Clear under an iterator", true, 'c', {}, {1, 2, 3}},
      {"destroy", false, 'd', {1, 2, 3}, {1, 2, 3}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    auto list = std::make_unique<LinkedList>(recordDeletion);
    for (intptr_t v : {1, 2, 3}) list->AppendEntry(V(v));
    auto it = c.iteratorOpen ? std::make_unique<LinkedListIter>(list.get()) : nullptr;
    switch (c.op) {
      case 'r':
        EXPECT_EQ(list->RemoveEntry(V(2)), 0);
        break;
      case 'f':
        // Under an iterator the element of value 1 stays in the ring marked as handed out, and
        // that mark must still keep the deleter away at the sweep.
        EXPECT_EQ(N(list->RemoveFirst()), 1);
        break;
      case 'c':
        list->Clear();
        break;
      case 'd':
        list.reset();
        break;
    }
    EXPECT_EQ(deletions(), c.whileOpen);
    // Does nothing in the cases that opened no iterator.
    it.reset();
    EXPECT_EQ(deletions(), c.afterClose);
  }
}

TEST_F(LinkedListTest, FirstSkipsAMarkedHead) {
  LinkedList list;
  for (intptr_t v : {1, 2}) list.AppendEntry(V(v));
  // The iterator has not moved, but being open is enough for removals to mark instead of unlink.
  LinkedListIter it(&list);
  EXPECT_EQ(list.RemoveEntry(V(1)), 0);
  EXPECT_EQ(N(list.First()), 2);
  EXPECT_EQ(N(list.RemoveFirst()), 2);
  // Both elements are still in the ring, yet a list with only marked elements has to answer like
  // an empty one.
  EXPECT_EQ(list.First(), nullptr);
  EXPECT_EQ(list.RemoveFirst(), nullptr);
}

TEST_F(LinkedListTest, DestroyedWithIteratorsOpen) {
  // The destructor traces its message at detail level, so the capture has to take in that level.
  TraceCapture trace("detail");
  auto list = std::make_unique<LinkedList>(recordDeletion);
  for (intptr_t v : {1, 2, 3}) list->AppendEntry(V(v));
  auto it = std::make_unique<LinkedListIter>(list.get());
  auto other = std::make_unique<LinkedListIter>(list.get());
  EXPECT_EQ(N(it->Next()), 1);
  // Leaves a mixed ring behind, with 1 and 3 live and 2 marked, so that destruction has to deal
  // with both kinds.
  EXPECT_EQ(list->RemoveEntry(V(2)), 0);
  // Kept for the expected message, since the pointer is gone once the list is reset.
  void* address = list.get();
  list.reset();
  char expected[96];
  snprintf(expected, sizeof(expected), "Deleting linked list %p with 2 iterators still using it.",
           address);
  EXPECT_TRUE(trace.contains(expected));
  // Every value still in the ring, live or marked, went to the deleter once.
  EXPECT_EQ(deletions(), (std::vector<intptr_t>{1, 2, 3}));
  // The iterators were let go: they answer nothing and close without touching the freed list.
  EXPECT_EQ(it->Next(), nullptr);
  EXPECT_EQ(it->Current(), nullptr);
  EXPECT_EQ(it->Removed(), 0);
  EXPECT_EQ(it->Remove(), 2);
  it.reset();
  other.reset();
}

TEST_F(LinkedListTest, LockChoices) {
  // Declared before the lists that borrow it, so that it is destroyed after them.
  QVAGX_Lock borrowed;
  const struct {
    const char* name;
    std::function<std::unique_ptr<LinkedList>()> make;
  } cases[] = {
      {"own lock", [] { return std::make_unique<LinkedList>(); }},
      {"borrowed lock", [&] { return std::make_unique<LinkedList>(&borrowed, nullptr); }},
      {"no lock", [] { return std::make_unique<LinkedList>(nullptr, nullptr); }},
  };
  // The same short walk has to give the same answers under each lock choice. The list without a
  // lock is fine here because one thread makes all the calls.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto list = c.make();
    for (intptr_t v : {1, 2, 3}) list->AppendEntry(V(v));
    LinkedListIter it(list.get());
    EXPECT_EQ(N(it.Next()), 1);
    EXPECT_EQ(list->RemoveEntry(V(1)), 0);
    // The head the iterator stood on was removed, and the walk still goes on from it to 2.
    EXPECT_EQ(N(it.Next()), 2);
  }
  // A borrowed lock is the list's: held by someone else, the list waits for it.
  LinkedList list(&borrowed, nullptr);
  std::atomic<bool> added{false};
  borrowed.Lock();
  std::thread adder([&] {
    list.AppendEntry(V(1));
    added = true;
  });
  // Gives the other thread a chance to reach the lock. The check below holds whether or not it got
  // that far, because the append cannot finish while the lock is held.
  std::this_thread::yield();
  EXPECT_FALSE(added.load());
  borrowed.Unlock();
  adder.join();
  EXPECT_TRUE(added.load());
}

// ReplaceEntry puts a new value in the first live entry that holds the old one; the old value
// never reaches the deleter, and an entry marked removed is passed over.
TEST_F(LinkedListTest, ReplaceEntry) {
  LinkedList list(recordDeletion);
  for (intptr_t n : {1, 2, 1}) list.AppendEntry(V(n));
  // Turns 1, 2, 1 into 7, 2, 1: only the first match changes.
  EXPECT_EQ(list.ReplaceEntry(V(1), V(7)), 0);
  EXPECT_EQ(list.ReplaceEntry(V(9), V(8)), 2);
  {
    LinkedListIter walk(&list);
    EXPECT_EQ(N(walk.Next()), 7);
    EXPECT_EQ(walk.Remove(), 0);
    EXPECT_EQ(list.ReplaceEntry(V(7), V(5)), 2) << "a marked entry holds no value any more";
    // The first live 1 is now the last element, so the ring holds 7 marked, then 2 and 6. Closing
    // the iterator sweeps out the 7.
    EXPECT_EQ(list.ReplaceEntry(V(1), V(6)), 0);
  }
  std::vector<intptr_t> order;
  // The variable hides the helper function of the same name, so the values are collected by hand.
  LinkedListIter walk(&list);
  while (void* v = walk.Next()) order.push_back(N(v));
  EXPECT_EQ(order, (std::vector<intptr_t>{2, 6}));
  EXPECT_EQ(deletions(), (std::vector<intptr_t>{7})) << "1 was replaced, not deleted";
}

// A list whose own lock cannot be had still works, guarded as well as any other list: threads
// that add and remove at once lose nothing.
TEST_F(LinkedListTest, AListWithoutAPooledLockStillWorksAndIsGuarded) {
  agx::setResourceRefusal([](agx::Resource r) { return r == agx::Resource::kLock; });
  std::unique_ptr<LinkedList> list;
  const uint32_t raised = HOP1_RunInFrame([&] { list = std::make_unique<LinkedList>(recordDeletion); });
  // Only the construction runs without a pooled lock; the refusal is lifted before the threads
  // start.
  agx::setResourceRefusal(nullptr);
  ASSERT_EQ(raised, 0u);
  ASSERT_TRUE(list);
  constexpr int kThreads = 4, kEach = 2000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The thread number is captured by value because the loop variable changes while the threads
    // run.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        // Gives each thread a range of its own, 1 to 2000 for the first and 6001 to 8000 for the
        // last, so no thread removes another's value, and the added 1 keeps null out.
        const intptr_t value = t * kEach + i + 1;
        ASSERT_EQ(list->AppendEntry(V(value)), 0);
        if (i % 2 == 0) {
          ASSERT_EQ(list->RemoveEntry(V(value)), 0);
        }
      }
    });
  }
  for (std::thread& t : threads) t.join();
  // Each thread removes what it added at even i, which is half of its 2000, so 4 threads leave
  // 4000 values.
  EXPECT_EQ(list->size(), static_cast<size_t>(kThreads * kEach / 2));
  list.reset();
  // The 4000 removed by the threads and the 4000 left for the destructor make 8000 deletions.
  EXPECT_EQ(deletions().size(), static_cast<size_t>(kThreads * kEach));
}

TEST_F(LinkedListTest, NoElementLeavesTheListUnchanged) {
  LinkedList list;
  list.AppendEntry(V(1));
  agx::setResourceRefusal([](agx::Resource r) { return r == agx::Resource::kListElement; });
  // The element is asked for before the lock is taken or a link is changed, so a refusal only
  // produces the status 1.
  EXPECT_EQ(list.AddEntry(V(2)), 1);
  EXPECT_EQ(list.AppendEntry(V(3)), 1);
  agx::setResourceRefusal(nullptr);
  EXPECT_EQ(walk(list), (std::vector<intptr_t>{1}));
  EXPECT_EQ(list.NumEntries(), 1);
}

TEST_F(LinkedListTest, MoreThanSixteenBitsOfEntries) {
  // Beyond the 65535 that NumEntries can express, so a sixteen-bit count anywhere inside would
  // wrap.
  constexpr intptr_t kCount = 70000;
  LinkedList list(recordDeletion);
  for (intptr_t v = 1; v <= kCount; ++v) ASSERT_EQ(list.AppendEntry(V(v)), 0);
  EXPECT_EQ(list.NumEntries(), 65535);  // clamped
  EXPECT_EQ(list.size(), static_cast<size_t>(kCount));
  {
    LinkedListIter it(&list);
    intptr_t removed = 0;
    while (it.Next() != nullptr) removed += it.Remove() == 0;
    // Every removal happened under the open iterator, so all 70000 elements are marked and still
    // in the ring at this point.
    EXPECT_EQ(removed, kCount);
    EXPECT_EQ(list.NumEntries(), 0);
  }
  // The sweep at the close unlinked every one of them.
  EXPECT_EQ(deletions().size(), static_cast<size_t>(kCount));
  EXPECT_EQ(list.First(), nullptr);
}

// Values of the concurrency test: heap objects that the deleter frees, so that a walk reaching a
// freed value is an AddressSanitizer error.
struct Item {
  static constexpr uint32_t kAlive = 0x5AFE5AFE;
  uint32_t magic = kAlive;
  int id;
};
// Atomic because the deleter runs on whichever thread causes an element to be unlinked.
std::atomic<int> itemsFreed{0};
void freeItem(void* value) {
  static_cast<Item*>(value)->magic = 0;
  delete static_cast<Item*>(value);
  ++itemsFreed;
}

// Four walkers read values while three other threads add and remove them. An open iterator must
// keep each value it can reach from being freed, and in the end each value must have been freed
// exactly once.
TEST_F(LinkedListTest, WalkersNeverReachAFreedElement) {
  itemsFreed = 0;
  std::atomic<int> itemsMade{0};
  {
    LinkedList list(freeItem);
    std::atomic<bool> stop{false};
    std::atomic<long> visited{0};
    std::atomic<int> badMagic{0};
    std::vector<std::thread> threads;
    for (int w = 0; w < 4; ++w) {
      threads.emplace_back([&] {
        while (!stop.load()) {
          // A new iterator for each pass gives the list moments with none open, in which marked
          // elements can be swept and their values freed.
          LinkedListIter it(&list);
          while (void* v = it.Next()) {
            if (static_cast<Item*>(v)->magic != Item::kAlive) ++badMagic;
            // A value removed since Next must still be readable, because this walker's own
            // iterator holds back the sweep.
            if (it.Removed() && static_cast<Item*>(it.Current())->magic != Item::kAlive) ++badMagic;
            ++visited;
            // Removes roughly one visit in 64. The counter is shared and read again after the
            // increment, so the exact visit varies between runs.
            if ((visited.load() & 63) == 0) it.Remove();
          }
        }
      });
    }
    for (int c = 0; c < 3; ++c) {
      threads.emplace_back([&, c] {
        // Seeding with the thread's number gives each thread its own repeatable sequence of
        // choices.
        std::mt19937 random(static_cast<unsigned>(c));
        std::vector<Item*> mine;
        for (int i = 0; i < 4000; ++i) {
          // Adds about two times in three, and whenever nothing is left to remove, so the list
          // tends to grow.
          if (mine.empty() || random() % 3 != 0) {
            Item* item = new Item;
            item->id = i;
            ++itemsMade;
            ASSERT_EQ((random() % 2 ? list.AddEntry(item) : list.AppendEntry(item)), 0);
            mine.push_back(item);
          } else {
            // The walkers may have removed it already; then it is no longer ours to touch.
            size_t k = random() % mine.size();
            // The pointer serves only as a key to compare. The status is not checked, because
            // either answer is valid here.
            list.RemoveEntry(mine[k]);
            mine.erase(mine.begin() + static_cast<long>(k));
          }
        }
      });
    }
    // The changing threads sit behind the four walkers in the vector and are joined first, so that
    // the walkers run until the last change is made.
    for (size_t t = 4; t < threads.size(); ++t) threads[t].join();
    stop = true;
    for (size_t t = 0; t < 4; ++t) threads[t].join();
    EXPECT_EQ(badMagic.load(), 0);
    // Without this the test would also pass if no walker had ever met a value.
    EXPECT_GT(visited.load(), 0);
  }
  // Compared outside the block, after the list's destructor has handed over the values that were
  // still in the ring.
  EXPECT_EQ(itemsFreed.load(), itemsMade.load());  // each value freed exactly once
}

}  // namespace
