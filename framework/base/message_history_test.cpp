#include "framework/base/message_history.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/testsupport/base_testing.h"
#include "platform/trace/trace_capture.h"

namespace {

constexpr char kUnset = '.';

std::string rowText(const MsgDataRow& row) {
  return std::string(reinterpret_cast<const char*>(&row), sizeof row);
}

// The 388 bytes of a row that started as all kUnset, with fields set to text (padded with
// blanks when `pad`, else only their first characters replaced).
class ExpectedRow {
 public:
  ExpectedRow() : bytes_(sizeof(MsgDataRow), kUnset) {}
  ExpectedRow& set(size_t offset, size_t width, const std::string& text, bool pad = true) {
    std::string value = text.substr(0, width);
    bytes_.replace(offset, value.size(), value);
    if (pad) bytes_.replace(offset + value.size(), width - value.size(), width - value.size(), ' ');
    return *this;
  }
  const std::string& bytes() const { return bytes_; }

 private:
  std::string bytes_;
};

#define FIELD(name) offsetof(MsgDataRow, name), sizeof(MsgDataRow::name)

MsgDataRow unsetRow() {
  MsgDataRow row;
  std::memset(&row, kUnset, sizeof row);
  return row;
}

struct ParseCase {
  std::string text;
  ExpectedRow expected;
  const char* trace;  // a line that must be traced, or null
};

TEST(ParseMessageTest, TextsGiveTheirRows) {
  const std::string value10k(10240, 'v');
  const std::vector<ParseCase> cases = {
      {"originnode=N1;SEVERITY=2;message=disk full",
       ExpectedRow().set(FIELD(originnode), "N1").set(FIELD(severity), "2").set(FIELD(message), "disk full"),
       nullptr},
      {"OriginNode=N1;Message=disk full",
       ExpectedRow().set(FIELD(originnode), "N1").set(FIELD(message), "disk full"), nullptr},
      {"message=a;b;c", ExpectedRow().set(FIELD(message), "a;b;c"), nullptr},
      {"message=a;foo=1;b", ExpectedRow().set(FIELD(message), "a;b"), "Unknown keyword foo, continuing..."},
      {"sitname=S1;b", ExpectedRow().set(FIELD(sitname), "S1"), "Invalid format in token b, ignoring..."},
      {"message=a;table=T;b", ExpectedRow().set(FIELD(message), "a").set(FIELD(table), "T"),
       "Invalid format in token b"},
      {"message=;b", ExpectedRow().set(FIELD(message), ";b"), nullptr},
      {"message=a;;b", ExpectedRow().set(FIELD(message), "a;;b"), nullptr},
      {"message=a;", ExpectedRow().set(FIELD(message), "a;"), nullptr},
      {"table=ABCDEFGHIJKLMNOPQRSTUVWXYZ", ExpectedRow().set(FIELD(table), "ABCDEFGHIJKLMNOPQRST"), nullptr},
      {"category=x=y", ExpectedRow().set(FIELD(category), "x=y"), nullptr},
      {"timestamp=1080313203554123;sitname=", ExpectedRow().set(FIELD(timestamp), "1080313203554123").set(FIELD(sitname), ""),
       nullptr},
      {"message=" + value10k, ExpectedRow().set(FIELD(message), value10k), nullptr},
      {"message=" + std::string(250, 'm') + ";" + value10k,
       ExpectedRow().set(FIELD(message), std::string(250, 'm') + ";" + value10k), nullptr},
      {value10k + "=1;severity=3", ExpectedRow().set(FIELD(severity), "3"), "Unknown keyword vvvv"},
      {"=x;severity=3", ExpectedRow().set(FIELD(severity), "3"), "Unknown keyword , continuing..."},
      // Positional form: nothing padded.
      {"2;disk full", ExpectedRow().set(FIELD(severity), "2", false).set(FIELD(message), "disk full", false), nullptr},
      {"hello", ExpectedRow().set(FIELD(message), "hello", false), nullptr},
      {"2;SYS;x;y",
       ExpectedRow().set(FIELD(severity), "2", false).set(FIELD(category), "SYS", false).set(FIELD(message), "x;y", false),
       nullptr},
      {"2;SYS;x=1;y",
       ExpectedRow().set(FIELD(severity), "2", false).set(FIELD(category), "SYS", false).set(FIELD(message), "x=1;y", false),
       nullptr},
      {";", ExpectedRow(), nullptr},
      {";;;", ExpectedRow().set(FIELD(message), ";", false), nullptr},
      {"", ExpectedRow(), nullptr},
      {"VERYLONGSEVERITYTEXT;" + value10k,
       ExpectedRow().set(FIELD(severity), "VERYLONGSEVERITY", false).set(FIELD(message), value10k, false), nullptr},
  };
  MessageHistoryList list;
  for (const ParseCase& c : cases) {
    TraceCapture trace("error");
    MsgDataRow row = unsetRow();
    std::vector<char> text(c.text.begin(), c.text.end());
    text.push_back('\0');
    EXPECT_EQ(list.ParseMessage(text.data(), &row), 0);
    EXPECT_EQ(rowText(row), c.expected.bytes()) << c.text.substr(0, 80);
    if (c.trace != nullptr) {
      EXPECT_TRUE(trace.contains(c.trace)) << c.text.substr(0, 80);
    }
  }
  MsgDataRow row = unsetRow();
  EXPECT_EQ(list.ParseMessage(nullptr, &row), 1);
  EXPECT_EQ(rowText(row), ExpectedRow().bytes());
}

TEST(MessageHistoryTest, The26thRowPushesOutTheFirst) {
  ScopedEnvironment environment("QVAGX_MAX_MESG_HIST", nullptr);
  MessageHistoryList list;
  ASSERT_EQ(list.Capacity(), 25);
  for (int i = 1; i <= 26; ++i) {
    MsgDataRow row = unsetRow();
    std::string text = "message=row " + std::to_string(i);
    ASSERT_EQ(list.ParseMessage(text.data(), &row), 0);
    ASSERT_EQ(list.StoreMessage(&row), 0);
  }
  ASSERT_EQ(list.size(), 25u);
  LinkedListIter it(&list);
  int expected = 2;
  while (void* value = it.Next()) {
    const auto* row = static_cast<const MsgDataRow*>(value);
    std::string message(row->message, sizeof row->message);
    EXPECT_EQ(message.substr(0, message.find_last_not_of(' ') + 1), "row " + std::to_string(expected));
    ++expected;
  }
  EXPECT_EQ(expected, 27);
}

TEST(MessageHistoryTest, CapacitySetting) {
  struct Case {
    const char* value;
    int capacity;
  };
  const Case cases[] = {{"3", 3}, {"0", 25}, {"-1", 25}, {"x", 25}, {"", 25}, {" 7", 7},
                        {"99999999999999", 2147483647}};
  for (const Case& c : cases) {
    ScopedEnvironment environment("QVAGX_MAX_MESG_HIST", c.value);
    MessageHistoryList list;
    EXPECT_EQ(list.Capacity(), c.capacity) << '"' << c.value << '"';
    MsgDataRow row = unsetRow();
    for (int i = 0; i < 30; ++i) ASSERT_EQ(list.StoreMessage(&row), 0) << c.value;
    EXPECT_EQ(list.size(), static_cast<size_t>(std::min(c.capacity, 30))) << c.value;
  }
}

TEST(MessageHistoryTest, ConcurrentStoresNeverExceedTheCapacity) {
  ScopedEnvironment environment("QVAGX_MAX_MESG_HIST", "5");
  MessageHistoryList list;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&list] {
      MsgDataRow row = unsetRow();
      for (int i = 0; i < 500; ++i) {
        ASSERT_EQ(list.StoreMessage(&row), 0);
        ASSERT_LE(list.size(), 5u);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(list.size(), 5u);
}

TEST(CheckForPYRSitnameTest, NamesEndingIn16Digits) {
  struct Case {
    std::string name;
    int expected;
  };
  const std::vector<Case> cases = {
      {"1234567890123456", 1},
      {"Sit_1234567890123456", 1},
      {"123456789012345", 0},
      {"A234567890123456", 0},
      {"Sit_A234567890123456", 0},
      {"", 0},
      {std::string(60, 'S') + "1234567890123456", 1},  // longer than a situation-name buffer
      {std::string(4000, '9'), 1},
      {"1234567890123456 ", 0},
  };
  MessageHistoryList list;
  for (const Case& c : cases) EXPECT_EQ(list.CheckForPYRSitname(c.name.c_str()), c.expected) << c.name;
  TraceCapture trace("flow");
  EXPECT_EQ(list.CheckForPYRSitname(nullptr), 0);
  EXPECT_TRUE(trace.contains("Input sitname is null."));
}

}  // namespace
