#include "framework/proxy/predicate.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "platform/trace/trace_capture.h"

namespace {

struct Header {
  uint16_t type, planLen, litLen, lastByte;
};
Header headerOf(const PredicateInfo* info) { return {info->type, info->planLen, info->litLen, info->lastByte}; }
bool operator==(const Header& a, const Header& b) {
  return a.type == b.type && a.planLen == b.planLen && a.litLen == b.litLen && a.lastByte == b.lastByte;
}

std::string field(const uint8_t* at, size_t size) { return std::string(reinterpret_cast<const char*>(at), size); }

TEST(ThresholdArrayTest, EmptyArrayAnswersItsBlockInsideTheObject) {
  ThresholdArray array;
  const PredicateInfo* info = array.GetPredicateInfo();
  EXPECT_TRUE((headerOf(info) == Header{1, 0, 78, 0}));
  const auto* object = reinterpret_cast<const uint8_t*>(&array);
  const auto* block = reinterpret_cast<const uint8_t*>(info);
  EXPECT_TRUE(block >= object && block + 8 + 780 <= object + sizeof array);
  EXPECT_EQ(predicateData(info)[0], 0);  // the one data byte an empty array sends
}

TEST(ThresholdArrayTest, TripletsStandOneBehindTheOther) {
  ThresholdArray array;
  ASSERT_EQ(array.AddThreshold("CLCMD", 1, "trace all"), 0u);
  ASSERT_EQ(array.AddThreshold("B", -7, ""), 0u);
  ASSERT_EQ(array.AddThreshold("C", 300, "v"), 0u);
  const PredicateInfo* info = array.GetPredicateInfo();
  EXPECT_TRUE((headerOf(info) == Header{1, 3, 78, 233}));
  const uint8_t* data = predicateData(info);
  int16_t oper;
  std::memcpy(&oper, data, 2);
  EXPECT_EQ(oper, 1);
  EXPECT_EQ(field(data + 2, 12), std::string("CLCMD") + std::string(7, '\0'));
  EXPECT_EQ(field(data + 14, 64), std::string("trace all") + std::string(55, '\0'));
  std::memcpy(&oper, data + 78, 2);
  EXPECT_EQ(oper, -7);
  EXPECT_EQ(field(data + 80, 2), std::string("B\0", 2));
  std::memcpy(&oper, data + 156, 2);
  EXPECT_EQ(oper, 300);
  EXPECT_EQ(field(data + 170, 2), std::string("v\0", 2));
}

TEST(ThresholdArrayTest, EleventhAdditionIsRefusedAndLeavesTenTriplets) {
  TraceCapture trace("error");
  ThresholdArray array;
  for (int i = 0; i < 10; ++i) ASSERT_EQ(array.AddThreshold("N", 1, std::to_string(i).c_str()), 0u);
  EXPECT_TRUE((headerOf(array.GetPredicateInfo()) == Header{1, 10, 78, 779}));
  uint8_t before[788];
  std::memcpy(before, array.GetPredicateInfo(), sizeof before);
  EXPECT_EQ(array.AddThreshold("N", 1, "x"), 0x210102C0u);
  EXPECT_EQ(std::memcmp(before, array.GetPredicateInfo(), sizeof before), 0);
  EXPECT_TRUE(trace.contains("Unable to add new triplet, exceeded max thresholds(10)"));
}

TEST(ThresholdArrayTest, ValueLengthLimitAndNameCut) {
  struct Case {
    size_t valueLength;
    uint32_t status;
  } cases[] = {{0, 0}, {63, 0}, {64, 0x21020009u}, {200, 0x21020009u}};
  for (const Case& c : cases) {
    TraceCapture trace("error");
    ThresholdArray array;
    std::string value(c.valueLength, 'v');
    EXPECT_EQ(array.AddThreshold("NAME", 2, value.c_str()), c.status) << c.valueLength;
    const PredicateInfo* info = array.GetPredicateInfo();
    if (c.status == 0) {
      EXPECT_EQ(info->planLen, 1);
      EXPECT_EQ(field(predicateData(info) + 14, 64), value + std::string(64 - c.valueLength, '\0'));
    } else {
      EXPECT_TRUE((headerOf(info) == Header{1, 0, 78, 0}));
      EXPECT_TRUE(trace.contains("Threshold: NAME oper 2, len " + std::to_string(c.valueLength)));
    }
  }
  // A name over 11 characters is cut at its field; the value behind it is untouched.
  ThresholdArray array;
  ASSERT_EQ(array.AddThreshold("ABCDEFGHIJKLMNOPQRST", 1, "value"), 0u);
  const uint8_t* data = predicateData(array.GetPredicateInfo());
  EXPECT_EQ(field(data + 2, 12), std::string("ABCDEFGHIJK\0", 12));
  EXPECT_EQ(field(data + 14, 6), std::string("value\0", 6));
}

TEST(PredicateFilterTest, ValidFilterHoldsPlanThenLiterals) {
  const uint8_t plan[5] = {1, 2, 3, 4, 5};
  const uint8_t literals[7] = {10, 11, 12, 13, 14, 15, 16};
  Proxy_PredicateFilter filter(plan, 5, literals, 7, 2);
  const PredicateInfo* info = filter.GetPredicateInfo();
  ASSERT_NE(info, nullptr);
  EXPECT_TRUE((headerOf(info) == Header{2, 5, 7, 11}));
  EXPECT_EQ(std::memcmp(predicateData(info), plan, 5), 0);
  EXPECT_EQ(std::memcmp(predicateData(info) + 5, literals, 7), 0);
}

TEST(PredicateFilterTest, ValidityRule) {
  static const uint8_t bytes[32768] = {};
  struct Case {
    const uint8_t* plan;
    int32_t planLen;
    const uint8_t* literals;
    int32_t litLen;
    bool valid;
  } cases[] = {
      {bytes, 1, bytes, 1, true},           {bytes, 32767, bytes, 32767, true},
      {bytes, 0, bytes, 1, false},          {bytes, 1, bytes, 0, false},
      {bytes, -1, bytes, 1, false},         {bytes, 1, bytes, -5, false},
      {bytes, 32768, bytes, 1, false},      {bytes, 1, bytes, 32768, false},
      {nullptr, 1, bytes, 1, false},        {bytes, 1, nullptr, 1, false},
  };
  for (const Case& c : cases) {
    TraceCapture trace("error");
    Proxy_PredicateFilter filter(c.plan, c.planLen, c.literals, c.litLen, 9);
    const PredicateInfo* info = filter.GetPredicateInfo();
    EXPECT_EQ(info != nullptr, c.valid) << c.planLen << " " << c.litLen;
    if (info) {
      EXPECT_EQ(info->lastByte, c.planLen + c.litLen - 1);
    } else {
      EXPECT_TRUE(trace.contains("*ERROR: predicate not created, specification invalid plan"));
    }
  }
}

TEST(PredicateFilterTest, DestroyedThroughTheBase) {
  const uint8_t plan[3] = {1, 2, 3};
  ProxyPredicate* predicate = new Proxy_PredicateFilter(plan, 3, plan, 3, 4);
  EXPECT_NE(predicate->GetPredicateInfo(), nullptr);
  delete predicate;  // the leak check fails when the block stays behind
}

}  // namespace
