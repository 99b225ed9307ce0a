// The data-arrival thread's row building and action log, without a DCH server: rows built from
// data messages (well-formed and hostile), and the agent's action rows as log lines.
#include "agent/tables/wait_on_dp.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "agent/core/user_data.h"
#include "agent/tables/testsupport/telmora_test_support.h"
#include "platform/agentutil/dch_codec.h"
#include "platform/dchclient/dch_client.h"

namespace {

using namespace telmoratest;

// NAME 8 bytes at 32, COUNT 4 at 40, SHORT 2 at 44: 46 bytes.
class DataMessageTest : public ::testing::Test, public AgentTablesFixture {
 protected:
  void SetUp() override {
    start({}, false);
    entry_ = std::make_unique<userDataListEntry>(nullptr, "APP00", "GRP,K,300,APIS", "06.00.00",
                                                 "06.00.00");
    ASSERT_EQ(0, entry_->addAttrInfo("@NAME,D,8:COUNT,C,4:SHORT,C,2:", nullptr));
    ASSERT_EQ(46, entry_->getUserDataInfo()->rowSize());
  }
  void TearDown() override {
    stop();
    entry_.reset();
  }

  struct Value {
    std::string bytes;
    char letter = 0;
  };
  static std::vector<uint8_t> message(const std::string& source, uint16_t control,
                                      const std::vector<Value>& values) {
    DchMessageBuilder m(1 << 20, DchMessageBuilder::Storage::kGrowing);
    m.addText(dch::DCH_sourceName, source);
    m.addInt16(dch::DCH_controlField, static_cast<int16_t>(control));
    for (const Value& v : values) {
      m.addValue(dch::DCH_value, v.bytes.data(), static_cast<uint32_t>(v.bytes.size()), v.letter);
    }
    return m.bytes();
  }
  static Value number(int32_t n) { return {std::string(reinterpret_cast<char*>(&n), 4), 'C'}; }
  static Value shortNumber(int16_t n) { return {std::string(reinterpret_cast<char*>(&n), 2), 'C'}; }

  DataMessageResult build(const std::vector<uint8_t>& bytes, DataMessageRow* row,
                          const std::string& prefix = "") {
    return buildDataMessageRow(bytes.data(), bytes.size(), *entry_->getUserDataInfo(), prefix, row);
  }
  static int32_t int32At(const DataMessageRow& row, size_t at) {
    int32_t n;
    std::memcpy(&n, row.row.data() + at, 4);
    return n;
  }
  static int16_t int16At(const DataMessageRow& row, size_t at) {
    int16_t n;
    std::memcpy(&n, row.row.data() + at, 2);
    return n;
  }
  static std::string textAt(const DataMessageRow& row, size_t at, size_t length) {
    return std::string(row.row.data() + at, length);
  }

  std::unique_ptr<userDataListEntry> entry_;
};

TEST_F(DataMessageTest, ValuesAtTheirColumns) {
  DataMessageRow row;
  ASSERT_EQ(DataMessageResult::kRow,
            build(message("src1", 0x11, {{"abc"}, number(-7), shortNumber(300)}), &row));
  EXPECT_EQ("src1", row.sourceName);
  EXPECT_EQ(0x11, row.controlField);
  ASSERT_EQ(46u, row.row.size());
  EXPECT_EQ(std::string(32, ' '), textAt(row, 0, 32));
  EXPECT_EQ("abc     ", textAt(row, 32, 8));
  EXPECT_EQ(-7, int32At(row, 40));
  EXPECT_EQ(300, int16At(row, 44));
  EXPECT_EQ(0, row.noValueFlag);
  EXPECT_TRUE(row.missingColumns.empty());
}

TEST_F(DataMessageTest, NoValuesGiveABlankRow) {
  DataMessageRow row;
  ASSERT_EQ(DataMessageResult::kRow, build(message("src1", 0x01, {}), &row));
  EXPECT_EQ(std::string(46, ' '), std::string(row.row.begin(), row.row.end()));
  EXPECT_EQ(0, row.noValueFlag);
}

TEST_F(DataMessageTest, MissingValuesAreMarkedWhateverTheType) {
  DataMessageRow row;
  ASSERT_EQ(DataMessageResult::kRow, build(message("src1", 0x11, {{""}, {""}, shortNumber(4)}), &row));
  EXPECT_EQ('^', row.row[32]);
  EXPECT_EQ("^       ", textAt(row, 32, 8));
  EXPECT_EQ(0, int32At(row, 40));
  EXPECT_EQ(4, int16At(row, 44));
  EXPECT_EQ(1, row.noValueFlag);
  EXPECT_EQ((std::vector<int>{1, 2}), row.missingColumns);
}

// Hostile or broken messages never write outside the row.
TEST_F(DataMessageTest, BadInput) {
  DataMessageRow row;
  // A value longer than its column is cut to the column; the next column keeps its own value.
  ASSERT_EQ(DataMessageResult::kRow,
            build(message("src1", 0x11, {{std::string(40000, 'x')}, number(5)}), &row));
  EXPECT_EQ(std::string(8, 'x'), textAt(row, 32, 8));
  EXPECT_EQ(5, int32At(row, 40));
  // More values than columns: the extra ones are dropped.
  ASSERT_EQ(DataMessageResult::kRow,
            build(message("src1", 0x11, {{"a"}, number(1), shortNumber(2), {"extra"}, {"more"}}),
                  &row));
  EXPECT_EQ(46u, row.row.size());
  EXPECT_EQ(2, int16At(row, 44));
  // A 1-byte value in an integer column is copied as bytes, within the column.
  ASSERT_EQ(DataMessageResult::kRow, build(message("src1", 0x11, {{"a"}, {"\x01"}}), &row));
  EXPECT_EQ(1, row.row[40]);
  EXPECT_EQ(' ', row.row[41]);

  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    DataMessageResult result;
  };
  DchMessageBuilder noSource(256);
  noSource.addInt16(dch::DCH_controlField, 0x11);
  DchMessageBuilder noControl(256);
  noControl.addText(dch::DCH_sourceName, "src1");
  noControl.addText(dch::DCH_value, "v");
  DchMessageBuilder wideControl(256);
  wideControl.addText(dch::DCH_sourceName, "src1");
  wideControl.addInt32(dch::DCH_controlField, 0x11);
  std::vector<uint8_t> hugeLength = message("src1", 0x11, {{"abc"}});
  // The value's advertised length runs far past the message.
  hugeLength[hugeLength.size() - 5] = 0x7f;
  std::vector<uint8_t> hugeSource = message("src1", 0x11, {});
  hugeSource[7] = 0x7f;
  std::vector<uint8_t> empty = {0, 0, 0, 4};
  Case cases[] = {
      {"no source name", noSource.bytes(), DataMessageResult::kNoSourceName},
      {"no control field", noControl.bytes(), DataMessageResult::kNoControlField},
      {"control field of 4 bytes", wideControl.bytes(), DataMessageResult::kNoControlField},
      {"no fields at all", empty, DataMessageResult::kNoSourceName},
      {"source name length past the end", hugeSource, DataMessageResult::kNoSourceName},
      {"value length past the end", hugeLength, DataMessageResult::kRow},
  };
  for (const Case& c : cases) {
    DataMessageRow out;
    EXPECT_EQ(c.result, build(c.bytes, &out)) << c.what;
    if (c.result == DataMessageResult::kRow) {
      EXPECT_EQ(std::string(46, ' '), std::string(out.row.begin(), out.row.end())) << c.what;
    }
  }
}

TEST_F(DataMessageTest, SourceNames) {
  const std::string long40 = "abcdefghij0123456789abcdefghij0123456789";
  struct Case {
    std::string sent;
    std::string prefix;
    std::string kept;
  } cases[] = {
      {"host.example.com", "", "host"},
      {"10.1.2.3", "", "10.1.2.3"},
      {"inst_10.1.2.3", "inst", "inst_10.1.2.3"},
      {"inst_host.example.com", "inst", "inst_host"},
      {"host.example.com", "inst", "host"},  // no prefix is added here
      {long40, "", long40.substr(8)},
      {"", "", ""},
  };
  for (const Case& c : cases) {
    DataMessageRow row;
    ASSERT_EQ(DataMessageResult::kRow, build(message(c.sent, 0x11, {}), &row, c.prefix)) << c.sent;
    EXPECT_EQ(c.kept, row.sourceName) << c.sent;
  }
}

// The agent's own action rows: 1748 bytes read at fixed positions.
TEST_F(DataMessageTest, ActionRowsBecomeLogLines) {
  std::string row(1748, ' ');
  auto put = [&](size_t at, const std::string& text) { row.replace(at, text.size(), text); };
  put(48, "SIT_ONE");
  put(112, "node1");
  put(1424, "EXECUTED");
  put(144, "echo hello");
  put(400, "result text");
  int32_t id = 4242;
  std::memcpy(row.data() + 1744, &id, 4);
  ASSERT_TRUE(processOptLog(row.data(), row.size()));
  std::vector<zil::LogEntry> log = control().log(10);
  ASSERT_EQ(1u, log.size());
  EXPECT_EQ("XOACTION", log[0].category);
  EXPECT_EQ("4242 SIT_ONE node1 STATUS=EXECUTED echo hello result text", log[0].text);

  // A second line when the field at 1488 has a non-blank within its first 32 characters.
  put(1488 + 5, "second part");
  ASSERT_TRUE(processOptLog(row.data(), row.size()));
  log = control().log(10);
  ASSERT_EQ(3u, log.size());
  EXPECT_EQ("4242 second part" + std::string(256 - 5 - 11, ' '), log[2].text);
  // Not when the text starts later.
  put(1488, std::string(256, ' '));
  put(1488 + 40, "late");
  ASSERT_TRUE(processOptLog(row.data(), row.size()));
  EXPECT_EQ(4u, control().log(10).size());

  // A short row or none is refused, and nothing is written.
  EXPECT_FALSE(processOptLog(row.data(), 1747));
  EXPECT_FALSE(processOptLog(nullptr, 0));
  EXPECT_EQ(4u, control().log(10).size());
}

// A DCH that takes each connection and closes it at once (as one whose every client slot is
// taken does): the data wait placed on it is lost before it brings a row, again and again.
class ClosingDch {
 public:
  ClosingDch() {
    listener_ = boundLoopbackSocket(&port_);
    EXPECT_GE(listener_, 0);
    EXPECT_EQ(0, ::listen(listener_, 64));
    closer_ = std::thread([this] {
      while (!stopping_.load()) {
        pollfd p{listener_, POLLIN, 0};
        if (::poll(&p, 1, 20) != 1) continue;
        int fd = ::accept(listener_, nullptr, nullptr);
        if (fd < 0) continue;
        ::close(fd);
        ++accepted_;
      }
    });
  }
  ~ClosingDch() {
    stopping_.store(true);
    closer_.join();
    ::close(listener_);
  }
  uint16_t port() const { return port_; }
  int accepted() const { return accepted_.load(); }

 private:
  int listener_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> accepted_{0};
  std::thread closer_;
};

class DataWaitPlacementTest : public ::testing::Test, public AgentTablesFixture {
 protected:
  void SetUp() override {
    start({}, true);
    DCH_api_init(DchEndpoint{"127.0.0.1", dch_.port(), 2});
  }
  void TearDown() override {
    stop();
    DCH_api_destroy();
  }
  ClosingDch dch_;
};

// A wait lost before it brought anything is placed again only after a pause: placed again at
// once, the thread would open and lose connections as fast as the DCH closes them.
TEST_F(DataWaitPlacementTest, AWaitLostAtOncePausesBeforeItIsPlacedAgain) {
  auto entry = std::make_unique<userDataListEntry>(nullptr, "APP00", "GRP,S,300,APIS",
                                                   "06.00.00", "06.00.00");
  ASSERT_EQ(0, entry->addAttrInfo("NAME,D,8:", nullptr));
  ASSERT_TRUE(waitUntil([&] { return dch_.accepted() >= 1; }));
  // The first pause is a second: within half of one, no new connection comes.
  const int before = dch_.accepted();
  const auto window = std::chrono::steady_clock::now() + 500ms;
  while (std::chrono::steady_clock::now() < window) std::this_thread::sleep_for(10ms);
  EXPECT_LE(dch_.accepted() - before, 1);
  entry.reset();  // the stop cuts the pause short
}

}  // namespace
