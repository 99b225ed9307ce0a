/*
 * Checks the byte layout of the collector messages and the handler that takes them from its
 * parent. The message tests build payloads with word(), str() and join(), or with encode(), feed
 * them to deserialize(), and look both at the decoded fields and at what remains after a failure.
 * The handler test runs an AgentIPCHandler on two real pipes: a PipePeer plays the parent, writes
 * a request, reads its acknowledgement and at last closes its side, while a RecordingFacade notes
 * the calls that come out. It also captures log lines through the global sink, which has to be put
 * back before the test ends.
 */
#include "adapter/messages.h"

#include <signal.h>

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <mutex>

#include <gtest/gtest.h>

#include "adapter/handler.h"
#include "adapter/log.h"
#include "adapter/testsupport/pipe_peer.h"

namespace brokal {
namespace {

using namespace std::chrono_literals;
using testing::encode;

// The cast keeps the bits of a negative value, so word(-1) gives FF FF FF FF and word(6) gives 06
// 00 00 00. The cases below forge their bad counts this way.
std::vector<uint8_t> word(int32_t value) {
  std::vector<uint8_t> bytes;
  testing::appendWord(bytes, static_cast<uint32_t>(value));
  return bytes;
}

std::vector<uint8_t> join(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> out;
  for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

// A string travels as its byte count and then its bytes, with no closing zero: "ab" becomes 02 00
// 00 00 61 62, and an empty string is the zero count alone.
std::vector<uint8_t> str(const std::string& text) {
  return join({word(static_cast<int32_t>(text.size())), std::vector<uint8_t>(text.begin(), text.end())});
}

// Column types 1, 0 and 2 all take part. The row is 4 + 10 + 4 = 18 bytes, the number that
// TableDefinitionRules expects of a clone.
TableDefMessage sampleTable() {
  TableDefMessage table("DISKS");
  table.addColumn(ColumnDefMessage(1, "COUNT", 4, "count help"));
  table.addColumn(ColumnDefMessage(0, "NAME", 10, ""));
  table.addColumn(ColumnDefMessage(2, "FREE", 4, "x"));
  return table;
}

// formula is the expected byte count, written as fixed words plus text bytes. equal casts without
// a check, so both its arguments must be of the type that make builds.
struct Case {
  const char* name;
  std::function<std::unique_ptr<IpcMessage>()> make;
  size_t formula;
  std::function<bool(IpcMessage&, IpcMessage&)> equal;
};

// Takes each message through encode, decode and encode again. Comparing the two encodings also
// catches a lost field that equal does not look at.
TEST(CollectorMessages, EveryTypeHasItsSizeAndRoundTrips) {
  // The 20 in these sums is five words of 4 bytes. For the agent info they are the type word and
  // four string counts; the texts add 2 + 3 + 2 and the null fourth text counts as empty, which
  // makes 27 bytes.
  const Case cases[] = {
      {"agent info", [] { return std::make_unique<AgentInfoMessage>("ab", "aff", "t3", nullptr); },
       20 + 2 + 3 + 2,
       [](IpcMessage& a, IpcMessage& b) {
         auto& x = static_cast<AgentInfoMessage&>(a);
         auto& y = static_cast<AgentInfoMessage&>(b);
         return x.productCode == y.productCode && x.affinity == y.affinity &&
                x.thirdText == y.thirdText && x.fourthText == y.fourthText;
       }},
      {"column", [] { return std::make_unique<ColumnDefMessage>(1, "COUNT", 4, "help"); }, 20 + 5 + 4,
       [](IpcMessage& a, IpcMessage& b) {
         auto& x = static_cast<ColumnDefMessage&>(a);
         auto& y = static_cast<ColumnDefMessage&>(b);
         return x.type == y.type && x.name == y.name && x.size == y.size && x.text == y.text;
       }},
      {"table", [] { return std::make_unique<TableDefMessage>(sampleTable()); },
       12 + 5 + (4 + 20 + 5 + 10) + (4 + 20 + 4) + (4 + 20 + 4 + 1),
       [](IpcMessage& a, IpcMessage& b) {
         // In the sum above, 12 is the type word, the name count and the column count. Each column
         // then adds a 4-byte blob length to its own 20 bytes, name and help: COUNT takes 4 + 20 +
         // 5 + 10 = 39, and the whole table 113.
         auto& x = static_cast<TableDefMessage&>(a);
         auto& y = static_cast<TableDefMessage&>(b);
         // The list sizes must agree before the loop, which indexes both lists by the count of x.
         if (x.name() != y.name() || x.rowSize() != y.rowSize() || x.columns().size() != y.columns().size())
           return false;
         for (size_t i = 0; i < x.columns().size(); ++i) {
           if (x.columns()[i].name != y.columns()[i].name || x.columns()[i].text != y.columns()[i].text ||
               x.columns()[i].type != y.columns()[i].type || x.columns()[i].size != y.columns()[i].size)
             return false;
         }
         return true;
       }},
      {"sample",
       [] {
         // The empty string in the middle still costs its 4-byte count and must come back as an
         // entry of its own. The message comes to 20 + 5 + 8 + 6 + 19 = 58 bytes.
         auto sample = std::make_unique<SampleMessage>("DISKS");
         sample->originNode = "host:ZAB";
         sample->setRow("abcdef", 6);
         sample->strings = {"s1", "", "three"};
         return sample;
       },
       20 + 5 + 8 + 6 + (4 + 2) + 4 + (4 + 5),
       [](IpcMessage& a, IpcMessage& b) {
         auto& x = static_cast<SampleMessage&>(a);
         auto& y = static_cast<SampleMessage&>(b);
         return x.tableName == y.tableName && x.originNode == y.originNode && x.row == y.row &&
                x.strings == y.strings;
       }},
      {"start", [] { return std::make_unique<AgentControlMessage>(kStartType, AgentInfoMessage("ab", "a", "", "")); },
       8 + 20 + 3,
       [](IpcMessage& a, IpcMessage& b) {
         // A control message holds a whole agent info, type word included, behind its own type
         // word and a length: 8 + 20 + 3 = 31 bytes.
         auto& x = static_cast<AgentControlMessage&>(a);
         auto& y = static_cast<AgentControlMessage&>(b);
         return x.kind == y.kind && x.info.productCode == y.info.productCode && x.info.affinity == y.info.affinity;
       }},
      {"stop", [] { return std::make_unique<AgentControlMessage>(kStopType, AgentInfoMessage()); }, 8 + 20,
       [](IpcMessage& a, IpcMessage& b) {
         // Stop carries an agent info as well, here an empty one of 20 bytes, so only the kind is
         // worth comparing.
         return static_cast<AgentControlMessage&>(a).kind == static_cast<AgentControlMessage&>(b).kind;
       }},
      {"create message", [] { return std::make_unique<CreateMessageRequest>("S", "cat", "text", "x4"); },
       20 + 1 + 3 + 4 + 2,
       [](IpcMessage& a, IpcMessage& b) {
         auto& x = static_cast<CreateMessageRequest&>(a);
         auto& y = static_cast<CreateMessageRequest&>(b);
         return x.severity == y.severity && x.category == y.category && x.text == y.text &&
                x.fourthText == y.fourthText;
       }},
  };
  // Start and stop share the default branch, so the kind of a decoded control message has to come
  // from the payload's type word.
  std::function<std::unique_ptr<IpcMessage>(int32_t)> emptyOf = [](int32_t type) -> std::unique_ptr<IpcMessage> {
    switch (type) {
      case kAgentInfoType: return std::make_unique<AgentInfoMessage>();
      case kColumnDefType: return std::make_unique<ColumnDefMessage>();
      case kTableDefType: return std::make_unique<TableDefMessage>();
      case kSampleType: return std::make_unique<SampleMessage>();
      case kCreateMessageType: return std::make_unique<CreateMessageRequest>();
      default: return std::make_unique<AgentControlMessage>();
    }
  };
  for (const Case& one : cases) {
    SCOPED_TRACE(one.name);
    auto message = one.make();
    std::vector<uint8_t> bytes = encode(*message);
    EXPECT_EQ(bytes.size(), one.formula);
    EXPECT_EQ(message->encodedSize(), one.formula);
    EXPECT_EQ(payloadType(bytes.data(), bytes.size()), message->typeWord());
    auto decoded = emptyOf(message->typeWord());
    ASSERT_TRUE(decoded->deserialize(bytes.data(), bytes.size()));
    EXPECT_TRUE(one.equal(*message, *decoded));
    EXPECT_EQ(encode(*decoded), bytes);
    // Every truncation fails and leaves the decoded message as it was.
    for (size_t cut = 0; cut < bytes.size(); ++cut) {
      // cut runs from 0, a valid pointer with no bytes behind it, up to one byte short of the
      // whole payload.
      ASSERT_FALSE(decoded->deserialize(bytes.data(), cut)) << "cut at " << cut;
      ASSERT_TRUE(one.equal(*message, *decoded)) << "cut at " << cut;
    }
  }
}

TEST(CollectorMessages, BadCountsAndSizesFailTheDecoding) {
  struct Bad {
    const char* name;
    std::vector<uint8_t> payload;
    std::function<std::unique_ptr<IpcMessage>()> make;
  };
  auto info = [] { return std::make_unique<AgentInfoMessage>(); };
  auto sample = [] { return std::make_unique<SampleMessage>(); };
  auto control = [] { return std::make_unique<AgentControlMessage>(); };
  std::string long2048(2048, 'r');
  // The sizes here sit on the limits. An agent info with 2028 letters and five words of 4 bytes is
  // exactly 2048 bytes long and must be refused, both alone and inside a start message. The "wrong
  // type word" payload has sound strings; only its first word does not fit an agent info.
  const Bad cases[] = {
      {"negative string count", join({word(0), word(-1), str(""), str(""), str("")}), info},
      {"string count past the end", join({word(0), word(100), str(""), str(""), str("")}), info},
      {"string of 2048 bytes", join({word(3), str(std::string(2048, 's')), str(""), word(0), word(0)}), sample},
      {"negative blob count", join({word(3), str("T"), str("o"), word(-5), word(0)}), sample},
      {"row blob of 2049 bytes",
       join({word(3), str("T"), str("o"), word(2049), std::vector<uint8_t>(2049, 'r'), word(0)}), sample},
      {"string list past the end", join({word(3), str("T"), str("o"), word(0), word(2), str("a")}), sample},
      {"wrong type word", join({word(6), str(""), str(""), str(""), str("")}), info},
      {"agent info of 2048 bytes", join({word(0), str(std::string(2048 - 20, 'p')), str(""), str(""), str("")}), info},
      {"start with an agent info of 2048 bytes",
       join({word(4), word(2048), word(0), str(std::string(2048 - 20, 'p')), str(""), str(""), str("")}), control},
      {"type word alone", word(6), [] { return std::make_unique<CreateMessageRequest>(); }},
  };
  for (const Bad& bad : cases) {
    SCOPED_TRACE(bad.name);
    auto message = bad.make();
    EXPECT_FALSE(message->deserialize(bad.payload.data(), bad.payload.size()));
  }
  EXPECT_FALSE(AgentInfoMessage().deserialize(nullptr, 0));
}

// Builds a column behind its byte count, the form in which a table holds its columns. With a
// typeWord other than 1 the blob keeps a correct length but is no longer a column.
std::vector<uint8_t> columnBlob(int32_t typeWord, const std::string& name, int32_t size) {
  auto column = join({word(typeWord), word(1), str(name), word(size), str("")});
  return join({word(static_cast<int32_t>(column.size())), column});
}

TEST(CollectorMessages, TableDefinitionRules) {
  // Two columns of one name: the first stays, counted once.
  auto twice = join({word(2), str("T"), word(3), columnBlob(1, "A", 4), columnBlob(1, "A", 8),
                     columnBlob(1, "B", 2)});
  TableDefMessage table;
  ASSERT_TRUE(table.deserialize(twice.data(), twice.size()));
  ASSERT_EQ(table.columns().size(), 2u);
  // The size 4 belongs to the first A; the 8 of the second is not taken. The row is 4 + 2 = 6
  // bytes, where counting both would give 14.
  EXPECT_EQ(table.columns()[0].size, 4u);
  EXPECT_EQ(table.rowSize(), 6u);

  // A count of 0 or below: no columns.
  for (int32_t count : {0, -3}) {
    auto none = join({word(2), str("T"), word(count)});
    TableDefMessage empty;
    // A negative column count is accepted as none, unlike a negative string or blob count, which
    // fails the decoding.
    ASSERT_TRUE(empty.deserialize(none.data(), none.size()));
    EXPECT_TRUE(empty.columns().empty());
    EXPECT_EQ(empty.rowSize(), 0u);
  }

  // A second column that is not a column fails the whole table and leaves it as it was.
  auto bad = join({word(2), str("U"), word(2), columnBlob(1, "A", 4), columnBlob(2, "B", 4)});
  EXPECT_FALSE(table.deserialize(bad.data(), bad.size()));
  // The failed payload is named U and its first column is good. Still finding T with two columns
  // shows that nothing was taken over before the second column failed.
  EXPECT_EQ(table.name(), "T");
  EXPECT_EQ(table.columns().size(), 2u);

  // Column types 0 and 2 are characters.
  EXPECT_FALSE(ColumnDefMessage(0, "a", 1, "").isInteger());
  EXPECT_FALSE(ColumnDefMessage(2, "a", 1, "").isInteger());
  EXPECT_TRUE(ColumnDefMessage(1, "a", 4, "").isInteger());

  // The source is a temporary that is gone after this statement, so the clone has to own its
  // columns.
  auto copy = sampleTable().clone();
  EXPECT_EQ(copy->rowSize(), 18u);
  EXPECT_EQ(copy->columns().size(), 3u);
}

TEST(CollectorMessages, StringsStopAtAZeroByte) {
  // The count says 5 but the text ends at the zero. Reading must still move on by all 5 bytes:
  // starting right after the zero would take 'c', 'd' and two zero bytes as the next count, 25699,
  // and run past the end.
  auto payload = join({word(0), word(5), {'a', 'b', 0, 'c', 'd'}, str(""), str(""), str("")});
  AgentInfoMessage info;
  ASSERT_TRUE(info.deserialize(payload.data(), payload.size()));
  EXPECT_EQ(info.productCode, "ab");
  EXPECT_EQ(info.affinity, "");
}

// ---- AgentIPCHandler over real pipes ----

class RecordingFacade : public IAgentFascade {
 public:
  // Each call becomes one short text, so the test can compare the whole sequence, order included,
  // in one go.
  void start(const AgentInfoMessage& info) override { record("start " + info.productCode); }
  void shutdown(const AgentInfoMessage*) override { record("shutdown"); }
  void addTable(const TableDefMessage& table) override { record("table " + table.name()); }
  int createMessage(const CreateMessageRequest& request) override {
    record("message " + request.text);
    return 0;
  }
  void onIPCDown() override { record("down"); }
  std::vector<std::string> calls() {
    std::lock_guard<std::mutex> hold(mutex_);
    return calls_;
  }
  // Searches all calls so far before it sleeps, so a call that came earlier counts too. After 20
  // seconds it returns false, which turns a lost call into a failed test instead of a hang.
  bool waitFor(const std::string& call) {
    std::unique_lock<std::mutex> hold(mutex_);
    return changed_.wait_for(hold, 20s, [&] {
      return std::find(calls_.begin(), calls_.end(), call) != calls_.end();
    });
  }

 private:
  // Calls can come from another thread than the waiting one. The entry is in the list before the
  // notice goes out, so a woken waitFor() finds it.
  void record(std::string call) {
    std::lock_guard<std::mutex> hold(mutex_);
    calls_.push_back(std::move(call));
    changed_.notify_all();
  }
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> calls_;
};

TEST(CollectorHandler, AcknowledgesEachRequestThenDispatchesIt) {
  // Writing to a pipe whose reader is gone would otherwise end the whole test program; ignored, it
  // shows up as a failed write.
  signal(SIGPIPE, SIG_IGN);
  std::mutex linesMutex;
  std::vector<std::string> lines;
  setLogLevel(5);
  // The sink holds references to lines and linesMutex, and it may be called from the handler's
  // threads, hence the lock.
  setLogSink([&](int, const std::string& text) {
    std::lock_guard<std::mutex> hold(linesMutex);
    lines.push_back(text);
  });
  testing::PipePeer peer;
  int input, output;
  ASSERT_TRUE(testing::PipePeer::makePipes(&peer, &input, &output));
  // Declared outside the block so that it outlives the handler that calls it.
  RecordingFacade facade;
  {
    AgentIPCHandler handler(input, output);
    // Before a facade: acknowledged, dropped.
    TableDefMessage early("EARLY");
    ASSERT_TRUE(peer.writeRequest(1, encode(early)));
    ASSERT_TRUE(peer.readFrame().has_value());
    handler.setFacade(&facade);

    TableDefMessage table = sampleTable();
    AgentControlMessage start(kStartType, AgentInfoMessage("ab", "aff", "", ""));
    AgentControlMessage stop(kStopType, AgentInfoMessage());
    CreateMessageRequest message("", "", "hello", "");
    // The first four requests must reach the facade. The other four must not: a type that is not
    // taken from the parent, a payload without a whole type word, and two that fail to decode, the
    // last with an agent info of 2028 + 20 = 2048 bytes.
    std::vector<std::vector<uint8_t>> requests = {
        encode(table), encode(start), encode(message), encode(stop),
        join({word(3), str("T"), str(""), word(0), word(0)}),  // a sample from the parent
        {1, 2, 3},                                              // too short for a type
        word(6),                                                // create-message, type word alone
        join({word(4), word(2048), word(0), str(std::string(2028, 'p')), str(""), str(""), str("")}),
    };
    uint32_t id = 10;
    for (const auto& payload : requests) {
      ASSERT_TRUE(peer.writeRequest(id, payload));
      auto ack = peer.readFrame();
      ASSERT_TRUE(ack.has_value());
      // An acknowledgement is the request sent back: its own id is 0, inReplyTo names the request
      // (10 to 17 here), and the payload is unchanged even when it cannot be decoded.
      EXPECT_EQ(ack->messageId, 0u);
      EXPECT_EQ(ack->inReplyTo, id);
      EXPECT_EQ(ack->payload, payload);
      ++id;
    }
    // The acknowledgement goes out before the request is handled; the end of input settles it.
    peer.closeWrite();
    // Passes only if the output ends with no further frame, so no request was acknowledged twice.
    ASSERT_TRUE(peer.endOfInput());
    ASSERT_TRUE(facade.waitFor("down"));
  }
  // Must happen before lines and linesMutex go out of scope, since the sink refers to them.
  setLogSink(nullptr);
  setLogLevel(kDefaultLogLevel);
  EXPECT_EQ(facade.calls(), (std::vector<std::string>{"table DISKS", "start ab", "message hello",
                                                      "shutdown", "down"}));
  // Type 3 is the sample. The other whole type words are known ones, which leaves the three-byte
  // payload as the source of type 7.
  for (const char* line : {"Unknown message type 3", "Unknown message type 7", "deserialize failed",
                           "Lost IPC link - terminating"}) {
    EXPECT_NE(std::find(lines.begin(), lines.end(), line), lines.end()) << line;
  }
}

}  // namespace
}  // namespace brokal
