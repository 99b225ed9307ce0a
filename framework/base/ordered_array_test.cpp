#include "framework/base/ordered_array.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "framework/base/failure_injection.h"
#include "platform/trace/trace_capture.h"

namespace {

// Exposes the protected search for the tests.
class TestArray : public OrderedArray {
 public:
  using OrderedArray::ClearArray;
  using OrderedArray::match;
  using OrderedArray::OrderedArray;
};

std::vector<std::string> keys(const TestArray& array) {
  std::vector<std::string> out;
  for (long i = 0; i < array.Count(); ++i) {
    out.push_back(static_cast<const char*>(array.KeyAt(static_cast<int>(i))));
  }
  return out;
}

TEST(OrderedArrayTest, KeepsNamesInOrderAndGrowsByTheIncrement) {
  TestArray array(QVAGX_strcmp, 2);
  char valueB = 'B', valueA = 'A', valueC = 'C';
  EXPECT_EQ(array.Capacity(), 0);
  EXPECT_EQ(array.AddEntry("b", &valueB), 0);
  EXPECT_EQ(array.Capacity(), 2);
  EXPECT_EQ(array.AddEntry("a", &valueA), 0);
  EXPECT_EQ(array.AddEntry("c", &valueC), 0);
  EXPECT_EQ(keys(array), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(array.Capacity(), 4);
  EXPECT_EQ(array.Mark(), 3u);

  EXPECT_EQ(array.AddEntry("a", &valueC), 3);  // duplicate: unchanged
  EXPECT_EQ(array.FindEntry("a"), &valueA);
  EXPECT_EQ(array.RemoveEntry("x"), 2);
  EXPECT_EQ(array.Mark(), 3u);

  EXPECT_EQ(array["b"], &valueB);
  EXPECT_EQ(array[2], &valueC);
  EXPECT_EQ(array["zz"], nullptr);
  EXPECT_EQ(array.RemoveEntry("b"), 0);
  EXPECT_EQ(array.Mark(), 4u);
  EXPECT_EQ(keys(array), (std::vector<std::string>{"a", "c"}));
  EXPECT_EQ(array.Capacity(), 4);  // it never shrinks
}

TEST(OrderedArrayTest, SearchGivesTheInsertionPosition) {
  TestArray array(QVAGX_strcmp, 3);
  long at = 99;
  EXPECT_EQ(array.match("m", &at), -1);
  EXPECT_EQ(at, 0);
  for (const char* k : {"b", "d", "f"}) array.AddEntry(k, nullptr);
  const struct {
    const char* key;
    long found;
    long insertAt;
  } cases[] = {{"a", -1, 0}, {"b", 0, -7}, {"c", -1, 1}, {"d", 1, -7},
               {"e", -1, 2}, {"f", 2, -7}, {"g", -1, 3}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    long position = -7;
    EXPECT_EQ(array.match(c.key, &position), c.found);
    EXPECT_EQ(position, c.insertAt);
    EXPECT_EQ(array.match(c.key, nullptr), c.found);
  }
}

TEST(OrderedArrayTest, AFailedGrowthLeavesTheArrayAsItWas) {
  TraceCapture trace("error");
  TestArray array(QVAGX_strcmp, 1);
  EXPECT_EQ(array.AddEntry("a", nullptr), 0);
  agx::setResourceRefusal([](agx::Resource r) { return r == agx::Resource::kArrayEntries; });
  EXPECT_EQ(array.AddEntry("b", nullptr), 4);
  agx::setResourceRefusal(nullptr);
  EXPECT_TRUE(trace.contains("Unable to allocate ArrayEntry object!", loq1::kError));
  EXPECT_EQ(array.Count(), 1);
  EXPECT_EQ(array.Capacity(), 1);
  EXPECT_EQ(array.Mark(), 1u);
  EXPECT_EQ(keys(array), (std::vector<std::string>{"a"}));
  EXPECT_EQ(array.AddEntry("b", nullptr), 0);  // and grows once it can
  EXPECT_EQ(keys(array), (std::vector<std::string>{"a", "b"}));
}

TEST(OrderedArrayTest, ClearedArrayIsEmptyAndUsable) {
  TestArray array(QVAGX_strcmp, 2);
  array.AddEntry("a", nullptr);
  array.ClearArray();
  EXPECT_EQ(array.Count(), 0);
  EXPECT_EQ(array.FindEntry("a"), nullptr);
  EXPECT_EQ(array.AddEntry("b", nullptr), 0);
  EXPECT_EQ(keys(array), (std::vector<std::string>{"b"}));
}

int compareNumbers(const void* sought, const void* entryKey) {
  intptr_t a = reinterpret_cast<intptr_t>(sought);
  intptr_t b = reinterpret_cast<intptr_t>(entryKey);
  return a < b ? -1 : a > b ? 1 : 0;
}

TEST(OrderedArrayTest, AgreesWithAMapUnderRandomChanges) {
  for (int increment : {1, 7, 50}) {
    SCOPED_TRACE(increment);
    TestArray array(compareNumbers, increment);
    std::map<intptr_t, intptr_t> model;
    unsigned long expectedMark = 0;
    long maxCount = 0;
    std::mt19937 random(static_cast<unsigned>(increment));
    for (int step = 0; step < 20000; ++step) {
      intptr_t key = static_cast<intptr_t>(random() % 500);
      void* k = reinterpret_cast<void*>(key);
      switch (random() % 3) {
        case 0: {
          bool fresh = model.emplace(key, key * 10).second;
          ASSERT_EQ(array.AddEntry(k, reinterpret_cast<void*>(key * 10)), fresh ? 0 : 3);
          expectedMark += fresh ? 1 : 0;
          break;
        }
        case 1: {
          bool present = model.erase(key) == 1;
          ASSERT_EQ(array.RemoveEntry(k), present ? 0 : 2);
          expectedMark += present ? 1 : 0;
          break;
        }
        default: {
          auto it = model.find(key);
          ASSERT_EQ(reinterpret_cast<intptr_t>(array.FindEntry(k)),
                    it == model.end() ? 0 : it->second);
        }
      }
      ASSERT_EQ(array.Mark(), expectedMark);
      ASSERT_EQ(array.Count(), static_cast<long>(model.size()));
      // It grows only when full, by the increment, and never shrinks.
      maxCount = std::max(maxCount, array.Count());
      ASSERT_EQ(array.Capacity(), (maxCount + increment - 1) / increment * increment);
    }
    // The whole order at the end.
    long i = 0;
    for (const auto& [key, value] : model) {
      ASSERT_EQ(reinterpret_cast<intptr_t>(array.KeyAt(static_cast<int>(i))), key);
      ASSERT_EQ(reinterpret_cast<intptr_t>(array[static_cast<int>(i)]), value);
      ++i;
    }
  }
}

}  // namespace
