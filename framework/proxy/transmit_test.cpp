/*
 * Checks the transmit routines directly, with no RPC call in between: forms are made, compared
 * with the expected bytes and released, and forms from a peer with another representation are
 * built by hand. HOP1_RunInFrame turns a raised status into a return value, with 0 for none.
 * TraceCapture shows which path was taken where the result alone does not tell.
 */
#include "framework/proxy/transmit.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "framework/proxy/testsupport/agent_peer.h"
#include "platform/base/fault.h"
#include "platform/rpc/rpc_repr.h"
#include "platform/trace/trace_capture.h"

namespace {

TEST(InstructionsFormTest, TextTravelsWithItsNulAndOneZero) {
  AGX_NCS_Instructions_xmit_t* form = nullptr;
  AGX_NCS_Instructions_to_xmit_rep("abc", &form);
  ASSERT_NE(form, AGX_NCS_Instructions_empty_xmit_rep());
  EXPECT_EQ(form->lastByte, 4);
  // Compares five bytes, lastByte + 1, so the extra zero is covered as well as the NUL.
  EXPECT_EQ(std::memcmp(form->bytes, "abc\0\0", 5), 0);
  AGX_NCS_Instructions_free_xmit_rep(form);
}

TEST(InstructionsFormTest, NullTextGivesTheStaticEmptyFormNeverFreed) {
  // The detail level is needed for the last check: the free routine traces at that level just
  // before it releases, so the absence of its message shows that it returned early.
  TraceCapture trace("detail");
  AGX_NCS_Instructions_xmit_t* form = nullptr;
  AGX_NCS_Instructions_to_xmit_rep(nullptr, &form);
  EXPECT_EQ(form, AGX_NCS_Instructions_empty_xmit_rep());
  EXPECT_EQ(form->lastByte, 0);
  EXPECT_EQ(form->bytes[0], 0);
  AGX_NCS_Instructions_free_xmit_rep(form);
  EXPECT_EQ(AGX_NCS_Instructions_empty_xmit_rep()->lastByte, 0);  // still there
  EXPECT_TRUE(trace.contains("No instructions."));
  EXPECT_FALSE(trace.contains("Deleting trans_t memory"));
}

// The cases sit on both sides of the limit. Length 0 is an empty text, not a null one, and gets
// its own form with lastByte 1. The two longest show why the length is checked before the cast to
// 16 bits: 65535 would give a lastByte of 0, and 70000 one of 4465.
TEST(InstructionsFormTest, LengthLimit) {
  struct Case {
    size_t length;
    uint32_t raised;
  } cases[] = {{0, 0}, {32766, 0}, {32767, 0x21020009u}, {65535, 0x21020009u}, {70000, 0x21020009u}};
  for (const Case& c : cases) {
    std::string text(c.length, 'x');
    AGX_NCS_Instructions_xmit_t* form = nullptr;
    uint32_t raised = HOP1_RunInFrame([&] { AGX_NCS_Instructions_to_xmit_rep(text.c_str(), &form); });
    EXPECT_EQ(raised, c.raised) << c.length;
    if (raised == 0) {
      ASSERT_NE(form, nullptr);
      EXPECT_EQ(form->lastByte, c.length + 1);
      EXPECT_EQ(form->bytes[c.length], 0);
      EXPECT_EQ(form->bytes[c.length + 1], 0);
      AGX_NCS_Instructions_free_xmit_rep(form);
    } else {
      // The raise comes before the form is assigned, so the caller's pointer keeps its value and
      // there is nothing to free.
      EXPECT_EQ(form, nullptr);
    }
  }
}

TEST(ThresholdsFormTest, FormIsThePredicatesOwnBlock) {
  ThresholdArray array;
  const PredicateInfo* form = nullptr;
  AGX_NCS_Thresholds_to_xmit_rep(&array, &form);
  // Equal pointers, not just equal contents: the predicate must outlive the form.
  EXPECT_EQ(form, array.GetPredicateInfo());
  AGX_NCS_Thresholds_free_xmit_rep(form);
  // This filter holds no predicate information, so the status is raised instead of a null form
  // being returned.
  Proxy_PredicateFilter empty(nullptr, 0, nullptr, 0, 2);
  EXPECT_EQ(HOP1_RunInFrame([&] { AGX_NCS_Thresholds_to_xmit_rep(&empty, &form); }), 0x21020002u);
}

// Builds work data in the layout the receiving routine reads: two single bytes, a 16-bit length at
// offset 2 and characters from offset 4. The length is copied in the machine's own byte order, so
// the result suits only the local representation.
std::vector<uint8_t> workBytes(uint8_t a, uint8_t b, uint16_t reserve, const std::string& chars) {
  std::vector<uint8_t> bytes{a, b, 0, 0};
  std::memcpy(bytes.data() + 2, &reserve, 2);
  bytes.insert(bytes.end(), chars.begin(), chars.end());
  return bytes;
}

TEST(WorkBufferFormTest, RoundTripInTheLocalRepresentation) {
  std::vector<uint8_t> data = workBytes(7, 9, 3, "xyz");
  // The capacity (20) differs from the bytes in use (4 + 3 = 7), so a mix-up of the two lengths
  // would show.
  AGX_NCS_RegEx_WorkA_t work{20, static_cast<int16_t>(data.size()), data.data()};
  AGX_NCS_RegEx_WorkA_xmit_t* form = nullptr;
  AGX_NCS_RegEx_WorkA_t_to_xmit_rep(&work, &form);
  ASSERT_NE(form, nullptr);
  EXPECT_EQ(form->len, 20);
  EXPECT_EQ(form->workArray_len, 7);
  EXPECT_EQ(std::memcmp(form->data, data.data(), 7), 0);
  AGX_NCS_RegEx_WorkA_t back{};
  AGX_NCS_RegEx_WorkA_t_from_xmit_rep(ZOBR1_StaticData, form, &back);
  // Released before the result is examined, which shows that the received buffer is a copy of its
  // own and does not point into the form.
  AGX_NCS_RegEx_WorkA_t_free_xmit_rep(form);
  ASSERT_NE(back.workArray, nullptr);
  EXPECT_EQ(back.len, 20);
  EXPECT_EQ(back.workArray_len, 7);
  EXPECT_EQ(std::memcmp(back.workArray, data.data(), 7), 0);
  AGX_NCS_RegEx_WorkA_t_free(&back);
  EXPECT_EQ(back.workArray, nullptr);
}

TEST(WorkBufferFormTest, EmptyAndInconsistentLengths) {
  AGX_NCS_RegEx_WorkA_t empty{10, 0, nullptr};
  AGX_NCS_RegEx_WorkA_xmit_t* form = nullptr;
  AGX_NCS_RegEx_WorkA_t_to_xmit_rep(&empty, &form);
  // Starts with lengths other than 0, so the zeros checked below must have been written by the
  // call.
  AGX_NCS_RegEx_WorkA_t back{5, 5, nullptr};
  AGX_NCS_RegEx_WorkA_t_from_xmit_rep(ZOBR1_StaticData, form, &back);
  EXPECT_EQ(back.len, 0);
  EXPECT_EQ(back.workArray_len, 0);
  EXPECT_EQ(back.workArray, nullptr);
  AGX_NCS_RegEx_WorkA_t_free_xmit_rep(form);

  uint8_t some[4] = {};
  // Four bytes in use with a capacity of two: the sending side refuses this before it allocates
  // anything.
  AGX_NCS_RegEx_WorkA_t overfull{2, 4, some};
  EXPECT_EQ(HOP1_RunInFrame([&] { AGX_NCS_RegEx_WorkA_t_to_xmit_rep(&overfull, &form); }), 0x21020000u);
}

// A form as a peer in the other integer order sends it: len and workArray_len already read by the
// stub (local), the data as they came.
struct PeerForm {
  // Owns the bytes that form() points into, so the pointer is good only while this object lives
  // and its storage is not resized.
  std::vector<uint8_t> storage;
  AGX_NCS_RegEx_WorkA_xmit_t* form() { return reinterpret_cast<AGX_NCS_RegEx_WorkA_xmit_t*>(storage.data()); }
};
PeerForm peerForm(int16_t len, const std::vector<uint8_t>& data) {
  PeerForm p;
  // The same size the sending side allocates. The copies below fill offsets 0, 2 and 4 by hand, so
  // the data may be at most len + 2 bytes.
  p.storage.assign(size_t(len) + 6, 0);
  int16_t inUse = static_cast<int16_t>(data.size());
  std::memcpy(p.storage.data(), &len, 2);
  std::memcpy(p.storage.data() + 2, &inUse, 2);
  std::memcpy(p.storage.data() + 4, data.data(), data.size());
  return p;
}

TEST(WorkBufferFormTest, ConvertedReserveLength) {
  const uint32_t bigEndian = drep::make(drep::kIntBigEndian, drep::kCharAscii);
  // Each case has the characters plus 4 as its bytes in use. "abc" makes 7, which leaves room for
  // a reserve of 3, so 30 and 5 are both ignored. The last case fills its capacity exactly: 6 in
  // use, and a reserve of 2 is just allowed.
  struct Case {
    int16_t len;
    uint16_t reserveOnWire;  // big-endian value
    std::string chars;
    uint16_t reserveSeen;
    bool ignored;
  } cases[] = {
      {20, 3, "abc", 3, false},
      {20, 30, "abc", 0, true},   // beyond len
      {20, 5, "abc", 0, true},    // beyond the bytes in use
      {6, 2, "ab", 2, false},
  };
  for (const Case& c : cases) {
    TraceCapture trace("error");
    // The high byte goes first, as a big-endian peer sends it. Read unswapped on a little-endian
    // machine, 3 would become 768 and be ignored, so the first case fails if the conversion is
    // missing.
    std::vector<uint8_t> data{1, 2, uint8_t(c.reserveOnWire >> 8), uint8_t(c.reserveOnWire & 0xFF)};
    data.insert(data.end(), c.chars.begin(), c.chars.end());
    PeerForm p = peerForm(c.len, data);
    AGX_NCS_RegEx_WorkA_t work{};
    AGX_NCS_RegEx_WorkA_t_from_xmit_rep(bigEndian, p.form(), &work);
    ASSERT_NE(work.workArray, nullptr);
    uint16_t reserve;
    std::memcpy(&reserve, work.workArray + 2, 2);
    EXPECT_EQ(work.workArray[0], 1);
    EXPECT_EQ(work.workArray[1], 2);
    // An ignored length still stands in the buffer, converted; reserveSeen counts the characters
    // that were copied.
    EXPECT_EQ(reserve, c.ignored ? c.reserveOnWire : c.reserveSeen);
    std::string copied(reinterpret_cast<char*>(work.workArray + 4), c.reserveSeen);
    EXPECT_EQ(copied, c.chars.substr(0, c.reserveSeen));
    if (c.ignored) {
      // The peer did send characters here, so a zero shows that none were taken over.
      EXPECT_EQ(work.workArray[4], 0);
    }
    EXPECT_EQ(trace.contains("Invalid reserve data length found"), c.ignored) << c.reserveOnWire;
    AGX_NCS_RegEx_WorkA_t_free(&work);
  }
}

TEST(WorkBufferFormTest, ReserveCharactersTranslatedFromEbcdic) {
  // Here the integers are little-endian and the characters EBCDIC, so the length bytes 2, 0 mean 2
  // and the characters have to be translated.
  const uint32_t ebcdic = drep::make(drep::kIntLittleEndian, drep::kCharEbcdic);
  const uint8_t* toEbcdic = rpcAsciiToEbcdic();
  std::vector<uint8_t> data{0, 0, 2, 0, toEbcdic['O'], toEbcdic['K']};
  PeerForm p = peerForm(10, data);
  AGX_NCS_RegEx_WorkA_t work{};
  AGX_NCS_RegEx_WorkA_t_from_xmit_rep(ebcdic, p.form(), &work);
  ASSERT_NE(work.workArray, nullptr);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(work.workArray + 4), 2), "OK");
  AGX_NCS_RegEx_WorkA_t_free(&work);
}

TEST(StoredRequestTest, CopyOfAList) {
  StoredRequest list[2] = {sampleStoredRequest(11, "S1"), sampleStoredRequest(11, "S2")};
  std::memset(list[1].APPL, 'A', sizeof list[1].APPL);  // no terminator: cut to its field
  auto copy = AGX_NcsToStoredRequest(list, 2);
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(copy[0].firstTimeWord, 11u);
  // The sample's number words count up from its first argument, 11 to 15, so a member copied from
  // the wrong place would show.
  EXPECT_EQ(copy[0].SNUPD, 15u);
  EXPECT_STREQ(copy[0].SIT, "S1");
  EXPECT_STREQ(copy[1].SIT, "S2");
  // Eleven characters of the twelve: the last byte gave way to the terminator.
  EXPECT_STREQ(copy[1].APPL, "AAAAAAAAAAA");
  EXPECT_STREQ(copy[1].LSTDATE, "1261217120000000");
}

TEST(StoredRequestTest, NothingToCopy) {
  TraceCapture trace("all");
  StoredRequest one = sampleStoredRequest(11, "S");
  // Both calls return null, so the trace is what tells an empty count from a missing list.
  EXPECT_EQ(AGX_NcsToStoredRequest(&one, 0), nullptr);
  EXPECT_TRUE(trace.contains("Nothing to do"));
  EXPECT_EQ(AGX_NcsToStoredRequest(nullptr, 2), nullptr);
  EXPECT_TRUE(trace.contains("Input list pointer is NULL"));
}

TEST(StoredRequestTest, PrintedWithoutTheDetailFlags) {
  TraceCapture trace("error");  // the default level: no detail, no dumps
  StoredRequest list[2] = {sampleStoredRequest(11, "S1"), sampleStoredRequest(11, "S2")};
  EXPECT_EQ(PrintRequestList(list, 2), 2);
  EXPECT_TRUE(trace.contains("2 request list entries: "));
  // Text from the second entry, which shows that the loop goes past the first.
  EXPECT_TRUE(trace.contains("APPL: APP, TABLE: TABLE1, SIT: S2"));
  EXPECT_TRUE(trace.contains("RuleRoot: R, RuleName: "));
  EXPECT_TRUE(trace.contains("ST: 13, TYPE: 14, LSTDATE: 1261217120000000 <11, 12> SNUPD: 15"));
  // The list itself is valid here; the negative count alone makes the answer 0.
  EXPECT_EQ(PrintRequestList(list, -1), 0);
}

}  // namespace
