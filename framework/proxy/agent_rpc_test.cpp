#include "framework/proxy/agent_rpc.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "framework/proxy/testsupport/agent_peer.h"
#include "platform/base/fault.h"
#include "platform/rpc/rpc.h"

namespace {

// A silent peer is met within seconds, not the default two minutes (read once per process).
const bool kShortCallTimeout = setenv("ZOB_RPC_CALL_TIMEOUT", "3", 1) == 0;

const uint32_t kBigEndian = drep::make(drep::kIntBigEndian, drep::kCharAscii);
const uint32_t kOtherFloat = drep::make(drep::kIntLittleEndian, drep::kCharAscii, 1);

// Expected stub data, written field by field; align() pads with zeros from the stub data's start.
struct Wire : Bytes {
  Wire& align(size_t n) {
    while (data.size() % n) data.push_back(0);
    return *this;
  }
  Wire& str(const std::string& s) {
    align(2);
    u16(static_cast<uint16_t>(s.size()));
    text(s.data(), s.size());
    u8(0);
    return *this;
  }
  Wire& w16(uint16_t v) {
    align(2);
    u16(v);
    return *this;
  }
  Wire& w32(uint32_t v) {
    align(4);
    u32(v);
    return *this;
  }
  Wire& raw(const std::vector<uint8_t>& bytes) {
    data.insert(data.end(), bytes.begin(), bytes.end());
    return *this;
  }
};

std::vector<uint8_t> bigEndianWords(std::initializer_list<uint32_t> words) {
  std::vector<uint8_t> out;
  for (uint32_t w : words) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(uint8_t(w >> shift));
  }
  return out;
}

// A 78-byte triplet as its table says: i16 operator, name[12], value[64], NULs behind the texts.
std::vector<uint8_t> triplet(int16_t oper, const std::string& name, const std::string& value) {
  Bytes b;
  b.u16(static_cast<uint16_t>(oper));
  b.text(name.data(), name.size()).zeros(12 - name.size());
  b.text(value.data(), value.size()).zeros(64 - value.size());
  return b.data;
}

AGX_NCS_TableNames names() {
  AGX_NCS_TableNames n;
  std::memset(&n, 0x5A, sizeof n);  // whatever follows each name's NUL travels too
  std::memcpy(n.application, "KNT", 4);
  std::memcpy(n.table, "NTPROCESS", 10);
  return n;
}
std::vector<uint8_t> namesOnWire() {
  AGX_NCS_TableNames n = names();
  const auto* p = reinterpret_cast<const uint8_t*>(&n);
  return std::vector<uint8_t>(p, p + sizeof n);
}

AGX_NCS_RequestAttributes attributes(const std::string& situation, uint32_t sampleType = 1,
                                     uint32_t interval = 60) {
  AGX_NCS_RequestAttributes a{};
  a.sampleType = sampleType;
  a.interval = interval;
  std::memcpy(a.situation, situation.data(), std::min(situation.size(), sizeof a.situation));
  return a;
}

// Start head on the wire: items 1 to 5 of both start operations.
Wire startHead(uint32_t requestHandle, const std::string& node, const std::string& situation) {
  Wire w;
  w.w32(0).w32(requestHandle).w32(0).raw(namesOnWire()).str(node).w32(1).w32(60).str(situation);
  return w;
}

void predicateOnWire(Wire& w, uint16_t type, uint16_t planLen, uint16_t litLen, uint16_t lastByte,
                     const std::vector<uint8_t>& data) {
  w.w16(uint16_t(lastByte + 1)).w16(type).w16(planLen).w16(litLen).w16(lastByte).w16(uint16_t(lastByte + 1));
  w.raw(data);
}

bool packetsBackTo(long baseline) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (rpc__packets_in_use() != baseline) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

class AgentRpcTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(kShortCallTimeout);
    peer = std::make_unique<AgentPeer>();
    binding = peer->bind();
    ASSERT_NE(binding, 0u);
    baseline = rpc__packets_in_use();
  }
  void TearDown() override {
    EXPECT_TRUE(packetsBackTo(baseline)) << rpc__packets_in_use() << " packets, " << baseline << " before";
    uint32_t st = 0;
    rpc__free_handle(binding, &st);
    peer.reset();
  }

  // Operation 0 with the test's names and attributes; answers the raised status (0 when none).
  uint32_t start(AGX_NCS_RequestId& id, const std::string& node, const std::string& situation,
                 const std::string& text, const ProxyPredicate& predicate, uint32_t& status) {
    AGX_NCS_TableNames n = names();
    AGX_NCS_RequestAttributes a = attributes(situation);
    return HOP1_RunInFrame([&] {
      AGX_NCS_StartAgent(binding, 0, &id, &n, node.c_str(), &a, static_cast<int16_t>(text.size()),
                         text.c_str(), &predicate, &status);
    });
  }

  std::unique_ptr<AgentPeer> peer;
  rpc_handle_t binding = 0;
  long baseline = 0;
};

TEST_F(AgentRpcTest, InterfaceIdentity) {
  const RpcInterfaceSpec& agent = agentInterfaceSpec();
  const RpcInterfaceSpec& proxy = proxyInterfaceSpec();
  EXPECT_EQ(agent.version, 131u);
  EXPECT_EQ(proxy.version, 131u);
  EXPECT_EQ(agent.operationCount, 4);
  EXPECT_EQ(proxy.operationCount, 9);
  for (uint16_t port : agent.ports) EXPECT_EQ(port, 0);
  char text[kUuidTextSize];
  uuid__encode(&agent.id, text);
  EXPECT_STREQ(text, "6f21b9a2eb62.02.c6.d2.23.0c.00.00.00");
  uuid__encode(&proxy.id, text);
  EXPECT_STREQ(text, "6f21c4ad7f33.02.c6.d2.23.0c.00.00.00");
}

TEST_F(AgentRpcTest, StartWithAnEmptyThresholdArrayGoldenBytes) {
  ThresholdArray empty;
  AGX_NCS_RequestId id{5, 0};
  uint32_t status = 99;
  ASSERT_EQ(start(id, "node1", "SIT1", "abc", empty, status), 0u);
  EXPECT_EQ(status, 0u);
  EXPECT_EQ(id.requestHandle, 5u);
  EXPECT_EQ(id.agentHandle, 5u + AgentPeer::kAgentHandleOffset);

  Wire expected = startHead(5, "node1", "SIT1");
  expected.w16(3).w16(4).w16(4).text("abc", 4);
  predicateOnWire(expected, 1, 0, 78, 0, {0});
  auto got = peer->received();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].operation, 0u);
  EXPECT_EQ(got[0].body, expected.data);
  // The head by its offsets: names at 12, node at 36, words at 44, situation at 52, text at 60.
  EXPECT_EQ(expected.data.size(), 83u);
  EXPECT_EQ(expected.data[36], 5);
  EXPECT_EQ(expected.data[60], 3);
}

TEST_F(AgentRpcTest, StartWithThreeTripletsGoldenBytes) {
  ThresholdArray array;
  ASSERT_EQ(array.AddThreshold("CLCMD", 1, "trace all"), 0u);
  ASSERT_EQ(array.AddThreshold("B", 2, "x"), 0u);
  ASSERT_EQ(array.AddThreshold("C", -3, ""), 0u);
  AGX_NCS_RequestId id{7, 0};
  uint32_t status = 99;
  ASSERT_EQ(start(id, "nodeA", "", "", array, status), 0u);
  EXPECT_EQ(status, 0u);

  Wire expected = startHead(7, "nodeA", "");
  expected.w16(0).w16(1).w16(1).u8(0);  // empty text: length 0, maximum 1, count 1, one NUL
  std::vector<uint8_t> data;
  for (auto t : {triplet(1, "CLCMD", "trace all"), triplet(2, "B", "x"), triplet(-3, "C", "")}) {
    data.insert(data.end(), t.begin(), t.end());
  }
  predicateOnWire(expected, 1, 3, 78, 233, data);
  ASSERT_EQ(peer->received().size(), 1u);
  EXPECT_EQ(peer->received()[0].body, expected.data);
}

TEST_F(AgentRpcTest, StartExWithUtf8InstructionsGoldenBytes) {
  const std::string text = "h\xC3\xA9llo";  // six bytes of UTF-8
  const uint8_t plan[2] = {0xA1, 0xA2};
  const uint8_t literals[3] = {'L', 0, 'M'};
  Proxy_PredicateFilter filter(plan, 2, literals, 3, 2);
  AGX_NCS_RequestId id{9, 0};
  AGX_NCS_TableNames n = names();
  AGX_NCS_RequestAttributes a = attributes("SIT");
  uint32_t status = 99;
  ASSERT_EQ(HOP1_RunInFrame([&] {
              AGX_NCS_StartAgent_Ex(binding, 0, &id, &n, "node1", &a, 6, text.c_str(), &filter, &status);
            }),
            0u);
  EXPECT_EQ(status, 0u);
  EXPECT_EQ(id.agentHandle, 9u + AgentPeer::kAgentHandleOffset);

  Wire expected = startHead(9, "node1", "SIT");
  expected.w16(6).w16(8).w16(7).w16(8).text(text.data(), 6).u8(0).u8(0);
  predicateOnWire(expected, 2, 2, 3, 4, {0xA1, 0xA2, 'L', 0, 'M'});
  auto got = peer->received();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].operation, 2u);
  EXPECT_EQ(got[0].body, expected.data);
}

TEST_F(AgentRpcTest, StopGoldenBytesAndReply) {
  peer->script(AgentPeer::reply(Bytes().u32(0x21010007).data));
  AGX_NCS_RequestId id{0x01020304, 0x0A0B0C0D};
  uint32_t status = 0;
  AGX_NCS_StopAgent(binding, &id, &status);
  EXPECT_EQ(status, 0x21010007u);
  auto got = peer->received();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].operation, 1u);
  EXPECT_EQ(got[0].body, Bytes().u32(0x01020304).u32(0x0A0B0C0D).data);
}

void entryOnWire(Wire& w, const StoredRequest& e) {
  w.w32(e.firstTimeWord).w32(e.secondTimeWord).w32(e.ST).w32(e.TYPE).w32(e.SNUPD);
  w.str(e.APPL).str(e.TABLE).str(e.SIT).str(e.LSTDATE).str(e.RuleRoot).str(e.RuleName);
}

TEST_F(AgentRpcTest, RequestListGoldenBytesAndReplyEntries) {
  StoredRequest list[2] = {sampleStoredRequest(10, "S_ONE"), sampleStoredRequest(20, "S_TWO_LONGER")};
  StoredRequest answered = sampleStoredRequest(30, "ANSWER");
  Wire reply;
  reply.w16(2).w16(1);
  entryOnWire(reply, answered);
  reply.w32(0x21010099);
  peer->script(AgentPeer::reply(reply.data));

  uint32_t result = AGX_NCS_AgentRequestList(binding, "node1", 1, list);
  EXPECT_EQ(result, 0x21010099u);
  EXPECT_EQ(std::memcmp(&list[0], &answered, sizeof answered), 0);
  EXPECT_STREQ(list[1].SIT, "S_TWO_LONGER");  // beyond the reply's count: as it was

  StoredRequest sent[2] = {sampleStoredRequest(10, "S_ONE"), sampleStoredRequest(20, "S_TWO_LONGER")};
  Wire expected;
  expected.str("node1").w32(1).w16(2).w16(2);
  entryOnWire(expected, sent[0]);
  entryOnWire(expected, sent[1]);
  auto got = peer->received();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].operation, 3u);
  EXPECT_EQ(got[0].body, expected.data);
}

TEST_F(AgentRpcTest, StringLimitsEndTheCallBeforeAnythingIsSent) {
  struct Case {
    size_t node;
    size_t situation;
    uint32_t status;
  } cases[] = {{127, 0, 0}, {128, 0, 0x1C010015u}, {1, 33, 0}, {1, 34, 0x1C010015u}};
  ThresholdArray empty;
  for (const Case& c : cases) {
    size_t before = peer->received().size();
    AGX_NCS_RequestId id{1, 0};
    uint32_t status = 99;
    EXPECT_EQ(start(id, std::string(c.node, 'n'), std::string(c.situation, 's'), "t", empty, status), 0u);
    EXPECT_EQ(status, c.status) << c.node << " " << c.situation;
    EXPECT_EQ(peer->received().size(), before + (c.status == 0 ? 1 : 0));
  }
  StoredRequest entry = sampleStoredRequest(1, "S");
  EXPECT_EQ(AGX_NCS_AgentRequestList(binding, std::string(33, 'n').c_str(), 0, &entry), 0x1C010015u);
  EXPECT_EQ(AGX_NCS_AgentRequestList(binding, std::string(32, 'n').c_str(), 0, &entry), 0u);
}

TEST_F(AgentRpcTest, StackBoundaryAndRuntimePackets) {
  // bound = 74 + node 1 + situation 0 + (text + 1) + 1: text 883 makes data offset + bound 1024.
  ASSERT_EQ(rpc__data_offset(), 64);
  ThresholdArray empty;
  long during[2];
  for (size_t extra : {0, 1}) {
    AGX_NCS_RequestId id{3, 0};
    uint32_t status = 99;
    ASSERT_EQ(start(id, "n", "", std::string(883 + extra, 't'), empty, status), 0u);
    EXPECT_EQ(status, 0u);
    during[extra] = peer->received().back().packetsInUse;
    // Written: 52 bytes of head, 6 of text header, the text and its NUL, 13 of predicate (after
    // an odd text one byte of padding); the bound counts worst-case padding.
    EXPECT_EQ(peer->received().back().body.size(), extra ? 957u : 955u);
    EXPECT_TRUE(packetsBackTo(baseline));
  }
  EXPECT_EQ(during[1], during[0] + 1);  // one byte more costs the caller a runtime packet
}

TEST_F(AgentRpcTest, InstructionLengthLimit) {
  ThresholdArray empty;
  AGX_NCS_TableNames n = names();
  AGX_NCS_RequestAttributes a = attributes("");
  for (size_t length : {size_t{32766}, size_t{32767}, size_t{65535}}) {
    std::string text(length, 'i');
    AGX_NCS_RequestId id{4, 0};
    uint32_t status = 99;
    size_t before = peer->received().size();
    uint32_t raised = HOP1_RunInFrame([&] {
      AGX_NCS_StartAgent_Ex(binding, 0, &id, &n, "n", &a, static_cast<int16_t>(length), text.c_str(), &empty,
                            &status);
    });
    if (length == 32766) {
      EXPECT_EQ(raised, 0u);
      EXPECT_EQ(status, 0u);
      ASSERT_EQ(peer->received().size(), before + 1);
      EXPECT_EQ(peer->received().back().body.size(), 52u + 8 + 32768 + 13);
    } else {
      EXPECT_EQ(raised, 0x21020009u) << length;
      EXPECT_EQ(peer->received().size(), before);
    }
  }
}

TEST_F(AgentRpcTest, PredicateWithoutBlockIsRaisedAndNothingSent) {
  Proxy_PredicateFilter noBlock(nullptr, 0, nullptr, 0, 2);
  AGX_NCS_RequestId id{1, 0};
  uint32_t status = 99;
  EXPECT_EQ(start(id, "n", "", "", noBlock, status), 0x21020002u);
  EXPECT_TRUE(peer->received().empty());
}

TEST_F(AgentRpcTest, RepliesInOtherRepresentations) {
  struct Case {
    std::vector<uint8_t> body;
    uint32_t drep;
  } cases[] = {
      {bigEndianWords({6, 0x01020304, 0x21010005}), kBigEndian},
      {Bytes().u32(6).u32(0x01020304).u32(0x21010005).data, kOtherFloat},
  };
  ThresholdArray empty;
  for (const Case& c : cases) {
    peer->script(AgentPeer::reply(c.body, c.drep));
    AGX_NCS_RequestId id{6, 0};
    uint32_t status = 0;
    ASSERT_EQ(start(id, "n", "", "", empty, status), 0u);
    EXPECT_EQ(id.agentHandle, 0x01020304u) << c.drep;
    EXPECT_EQ(status, 0x21010005u);
  }
  peer->script(AgentPeer::reply(bigEndianWords({0x1C2D3E4F}), kBigEndian));
  AGX_NCS_RequestId id{6, 0};
  uint32_t status = 0;
  AGX_NCS_StopAgent(binding, &id, &status);
  EXPECT_EQ(status, 0x1C2D3E4Fu);
}

TEST_F(AgentRpcTest, ShortRepliesRaiseInvalidBound) {
  ThresholdArray empty;
  std::vector<uint8_t> whole = Bytes().u32(8).u32(77).u32(0).data;
  for (size_t length = 0; length < whole.size(); ++length) {
    peer->script(AgentPeer::reply(std::vector<uint8_t>(whole.begin(), whole.begin() + long(length))));
    AGX_NCS_RequestId id{8, 0};
    uint32_t status = 0;
    EXPECT_EQ(start(id, "n", "", "", empty, status), 0x1C000007u) << length;
    EXPECT_EQ(id.agentHandle, 0u);
  }
  for (size_t length = 0; length < 4; ++length) {
    peer->script(AgentPeer::reply(std::vector<uint8_t>(length, 0)));
    AGX_NCS_RequestId id{8, 0};
    uint32_t status = 0;
    EXPECT_EQ(HOP1_RunInFrame([&] { AGX_NCS_StopAgent(binding, &id, &status); }), 0x1C000007u);
  }
  Wire list;
  list.w16(1).w16(1);
  entryOnWire(list, sampleStoredRequest(1, "S"));
  list.w32(0);
  for (size_t length = 0; length < list.data.size(); ++length) {
    peer->script(AgentPeer::reply(std::vector<uint8_t>(list.data.begin(), list.data.begin() + long(length))));
    StoredRequest entry = sampleStoredRequest(5, "MINE");
    EXPECT_EQ(HOP1_RunInFrame([&] { AGX_NCS_AgentRequestList(binding, "n", 0, &entry); }), 0x1C000007u)
        << length;
    EXPECT_STREQ(entry.SIT, "MINE");  // a failed reply leaves the list as it was
  }
}

TEST_F(AgentRpcTest, HostileRequestListReplies) {
  Wire tooMany;
  tooMany.w16(1).w16(2);
  entryOnWire(tooMany, sampleStoredRequest(1, "A"));
  entryOnWire(tooMany, sampleStoredRequest(2, "B"));
  tooMany.w32(0);
  Wire longString;
  longString.w16(1).w16(1).w32(1).w32(2).w32(3).w32(4).w32(5).str(std::string(12, 'x'));
  Wire noNul;
  noNul.w16(1).w16(1).w32(1).w32(2).w32(3).w32(4).w32(5).w16(2).text("abc", 3);
  struct Case {
    const char* what;
    std::vector<uint8_t> body;
    uint32_t raised;
    uint32_t result;
  } cases[] = {
      {"count over its maximum", tooMany.data, 0x1C000007u, 0},
      {"APPL longer than its field", longString.data, 0, 0x1C010015u},
      {"string without its NUL", noNul.data, 0, 0x1C010015u},
  };
  for (const Case& c : cases) {
    peer->script(AgentPeer::reply(c.body));
    StoredRequest entry = sampleStoredRequest(5, "MINE");
    uint32_t result = 0;
    EXPECT_EQ(HOP1_RunInFrame([&] { result = AGX_NCS_AgentRequestList(binding, "n", 0, &entry); }), c.raised)
        << c.what;
    EXPECT_EQ(result, c.result) << c.what;
    EXPECT_STREQ(entry.SIT, "MINE");
  }
}

TEST_F(AgentRpcTest, LargeRequestListReplyComesInAPacketThatIsFreed) {
  constexpr int kEntries = 40;
  std::vector<StoredRequest> list(kEntries);
  Wire reply;
  reply.w16(kEntries).w16(kEntries);
  for (int i = 0; i < kEntries; ++i) {
    list[i] = sampleStoredRequest(uint32_t(i), "SITUATION_OF_THE_LIST");
    entryOnWire(reply, sampleStoredRequest(uint32_t(i) + 100, "ANSWERED"));
  }
  reply.w32(0);
  ASSERT_GT(reply.data.size(), 1024u);
  peer->script(AgentPeer::reply(reply.data));
  EXPECT_EQ(AGX_NCS_AgentRequestList(binding, "n", kEntries - 1, list.data()), 0u);
  EXPECT_EQ(list[kEntries - 1].firstTimeWord, 100u + kEntries - 1);
  EXPECT_STREQ(list[kEntries - 1].SIT, "ANSWERED");
}

TEST_F(AgentRpcTest, ReplyNamingAnotherRequestFailsTheCall) {
  peer->script(AgentPeer::reply(Bytes().u32(12345).u32(77).u32(0).data));
  ThresholdArray empty;
  AGX_NCS_RequestId id{11, 0};
  uint32_t status = 0;
  ASSERT_EQ(start(id, "n", "", "", empty, status), 0u);
  EXPECT_EQ(status, 0x1C01000Au);
  EXPECT_EQ(id.requestHandle, 11u);
  EXPECT_EQ(id.agentHandle, 0u);
}

TEST_F(AgentRpcTest, FaultsAndRuntimeFailures) {
  ThresholdArray empty;
  struct Case {
    AgentPeer::Answer answer;
    uint32_t status;
    uint32_t raised;
  } cases[] = {
      {AgentPeer::fault(0x1C010003u), 0x1C010003u, 0},
      {AgentPeer::fault(0x21010001u), 0, 0x21010001u},
      {AgentPeer::silence(), 0x1C010009u, 0},
  };
  for (const Case& c : cases) {
    peer->script(c.answer);
    AGX_NCS_RequestId id{2, 0};
    uint32_t status = 0;
    EXPECT_EQ(start(id, "n", "", "", empty, status), c.raised);
    EXPECT_EQ(status, c.status);
  }
  // A peer that is gone: the runtime's refusal becomes the status; stop and list alike.
  RpcSocketAddress address{};
  uint32_t length = sizeof address, st = 0;
  rpc__inq_binding(binding, &address, &length, &st);
  peer.reset();
  AGX_NCS_RequestId id{2, 0};
  uint32_t status = 0;
  AGX_NCS_StopAgent(binding, &id, &status);
  EXPECT_EQ(status, 0x1C010006u);
  EXPECT_EQ(AGX_NCS_AgentRequestList(binding, "n", -1, nullptr), 0x1C010006u);
  peer = std::make_unique<AgentPeer>();  // for TearDown
}

TEST_F(AgentRpcTest, ThirtyTwoThreadsAtOnce) {
  constexpr int kThreads = 32;
  constexpr int kCalls = 20;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      ThresholdArray array;
      array.AddThreshold("T", 1, std::to_string(t).c_str());
      AGX_NCS_TableNames n = names();
      AGX_NCS_RequestAttributes a = attributes("S");
      for (int i = 0; i < kCalls; ++i) {
        AGX_NCS_RequestId id{uint32_t(t * 1000 + i + 1), 0};
        uint32_t status = 99;
        uint32_t raised = HOP1_RunInFrame([&] {
          if (i % 2) {
            AGX_NCS_StartAgent_Ex(binding, 0, &id, &n, "node", &a, 4, "text", &array, &status);
          } else {
            AGX_NCS_StartAgent(binding, 0, &id, &n, "node", &a, 4, "text", &array, &status);
          }
        });
        if (raised || status || id.agentHandle != id.requestHandle + AgentPeer::kAgentHandleOffset) ++failures;
        AGX_NCS_StopAgent(binding, &id, &status);
        if (status) ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(peer->received().size(), size_t{kThreads} * kCalls * 2);
}

}  // namespace
