/*
 * Tests the conversion of agent sample rows into the proxy's presented form, and the reading of
 * the request that carries them. The fixture registers one node and builds a request on a table
 * whose columns each test chooses. Rows are packed into blocks, converted and, in several tests,
 * handed to the per-node request, from which some tests walk them back. Two tests call the column
 * translator directly on plain buffers. The request-reading test needs no fixture: it writes the
 * wire bytes in either byte order and reads them inside a fault frame, so that a raised status
 * comes back as a value.
 */
#include "framework/proxy/sample.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "framework/base/testsupport/wait_test_support.h"
#include "framework/proxy/marshal.h"
#include "framework/proxy/proxy_request.h"
#include "framework/proxy/registration_list.h"
#include "framework/proxy/request_imp.h"
#include "platform/base/fault.h"
#include "platform/base/resource.h"
#include "platform/rpc/rpc_repr.h"
#include "platform/rpc/rpc_status.h"
#include "platform/trace/trace_capture.h"

namespace {

// Differs from the local representation in both byte order and character set, so one conversion
// has to swap numbers and translate text.
const uint32_t kBigEndianEbcdic = drep::make(drep::kIntBigEndian, drep::kCharEbcdic);

// Rows as an agent sends them: header words and the rows padded to whole 512-byte blocks.
struct SentSample {
  // Rounds the rows up to whole blocks: 80 bytes become (80 + 511) / 512 = 1 block, and no bytes
  // stay 0 blocks. The block pointer is taken after the resize, which may move the buffer, and it
  // holds only while `bytes` is left unchanged.
  SentSample(uint32_t handle, uint32_t rowLength, uint32_t rowCount, std::vector<uint8_t> rows) {
    bytes = std::move(rows);
    bytes.resize((bytes.size() + kSampleBlockBytes - 1) / kSampleBlockBytes * kSampleBlockBytes);
    xmit.header[1] = handle;
    xmit.header[2] = rowLength;
    xmit.header[3] = rowCount;
    xmit.blockCount = static_cast<uint32_t>(bytes.size() / kSampleBlockBytes);
    xmit.blocks = bytes.data();
  }
  std::vector<uint8_t> bytes;
  AGX_NCS_Sample_Data_xmit_t xmit;
};

class SampleTest : public ::testing::Test {
 protected:
  // The count of live handles is read after the list and the proxy requests are initialised, so
  // that handles made by those steps are not taken for ones the test left behind.
  void SetUp() override {
    ZUN_CreateRegistrationList();
    ProxyRequest::Initialize();
    liveBefore = TAK1_LiveHandles();
    ASSERT_EQ(ZUN_AddRegistration("sample-node", 0, NodeEntry::Create("sample-node", 0, 0, "")), 0);
    ASSERT_EQ(ProxyRequest::ProxyAddNode("sample-node"), 0);
  }
  // The handle count is polled rather than read once, which allows for handles that are released
  // after Done() has returned.
  void TearDown() override {
    if (request != nullptr) request->Done();
    EXPECT_TRUE(waitUntil([&] { return TAK1_LiveHandles() == liveBefore; }));
    ZUN_RemoveRegistration("sample-node", 0);
  }

  // A request on one node for a table; answers the per-node request.
  RequestImp* requestFor(DSTable* table) {
    // Overwrites the pointer without ending an earlier request, so a test that calls this twice
    // must call Done() in between.
    request = new ProxyRequest();
    // The capping test looks for these table and situation names in the trace text.
    std::strcpy(request->application, "APP");
    std::strcpy(request->table, "TAB");
    std::strcpy(request->situation, "SIT");
    request->tableDescription = table;
    request->AddTarget("sample-node");
    return request->FindRequest("sample-node");
  }

  // Converts and hands the rows over as the sample operation does; answers the rows walked.
  std::vector<std::vector<uint8_t>> deliver(RequestImp* imp, uint32_t drep, SentSample& sent,
                                            AGX_NCS_Sample_Data_t* presented) {
    AGX_NCS_Sample_Data_t_from_xmit_rep(drep, &sent.xmit, presented);
    std::vector<std::vector<uint8_t>> walked;
    // A sample without rows is never handed over, so an empty answer can come from the conversion
    // alone.
    if (presented->rowCount == 0) return walked;
    EXPECT_EQ(imp->SampleArrived(presented->rows, presented->rowLength, presented->rowCount), 0);
    // The walk ends at the first null row. Each row is copied at once, so the answer does not
    // depend on how long the returned pointer stays valid.
    while (const uint8_t* row = request->NextDataRow(nullptr, nullptr)) {
      walked.emplace_back(row, row + request->DataRowLength());
    }
    return walked;
  }

  // The request that TearDown ends; null when the test made none or has already ended it.
  ProxyRequest* request = nullptr;
  size_t liveBefore = 0;
};

// One column of type 0 at offset 0, so the table's row is `length` bytes unless a longer one is
// declared. The DSColumn arguments are name, type, length and offset.
DSTable* bytesTable(int32_t length) {
  DSTable* table = new DSTable("TAB");
  table->AddColumn(DSColumn("DATA", 0, length, 0));
  return table;
}

// The table's row is 4 bytes, shorter than any row sent here, so the presented length is the sent
// one. The cut applies only above 0xFFFFFF bytes: 5,592,405 x 3 is exactly that and passes whole.
// For the row of 20,000,000 bytes the quotient is already 0, and taking one from it must give no
// rows rather than a wrapped count.
TEST_F(SampleTest, LargeSamplesAreCappedAndRowsTooLongForTheCapAreRefused) {
  struct Case {
    uint32_t rowLength, rowCount, expectedCount;
    bool traced;
  } cases[] = {
      {200000, 100, 82, true},                 // 16,776,704 / 200,000 = 83, minus one
      {0xFFFFFF / 3, 3, 3, false},             // exactly 0xFFFFFF bytes pass uncut
      {20 * 1000 * 1000, 1, 0, true},          // one row longer than the cap's base: no rows
      {0xFFFE00, 2, 0, true},                  // a quotient of one leaves none either
  };
  RequestImp* imp = requestFor(bytesTable(4));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rowLength);
    std::vector<uint8_t> rows(static_cast<size_t>(c.rowLength) * c.rowCount);
    // The first byte of each row holds its number from 1, so the last row kept can be recognised:
    // with 82 rows, the byte at 81 x 200,000 must be 82.
    for (size_t i = 0; i < rows.size(); i += c.rowLength) rows[i] = static_cast<uint8_t>(i / c.rowLength + 1);
    SentSample sent(imp->Handle(), c.rowLength, c.rowCount, std::move(rows));
    // A new capture for each case keeps an earlier case's trace from satisfying this one.
    TraceCapture trace("error");
    AGX_NCS_Sample_Data_t presented;
    AGX_NCS_Sample_Data_t_from_xmit_rep(ZOBR1_StaticData, &sent.xmit, &presented);
    EXPECT_EQ(presented.handle, imp->Handle());
    EXPECT_EQ(presented.rowCount, c.expectedCount);
    EXPECT_EQ(presented.totalLength, static_cast<uint64_t>(c.expectedCount) * c.rowLength);
    EXPECT_EQ(presented.rows.size(), presented.totalLength);
    EXPECT_EQ(trace.contains("*ERROR: Tranmission data truncated from"), c.traced);
    if (c.traced) {
      EXPECT_TRUE(trace.contains("Table TAB Situation SIT"));
    }
    if (c.expectedCount > 0) {
      EXPECT_EQ(presented.rows[0], 1);
      EXPECT_EQ(presented.rows[static_cast<size_t>(c.expectedCount - 1) * c.rowLength], c.expectedCount);
    }
  }
}

// What a sample presents is bounded by what it carries and by the cap, not by the row count it
// claims: rows of no bytes carry nothing, and rows padded to a longer table row are capped on the
// padded size. Before, 0-byte rows x 2^31 passed the blocks check (0 x count = 0) and were sized as
// the table's row x the count.
TEST_F(SampleTest, ClaimsTheSampleCannotMeetAreTruncatedOnWhatIsPresented) {
  struct Case {
    uint32_t rowLength, rowCount, expectedCount;
  } cases[] = {
      {0, 0x80000000u, 0},        // nothing carried, whatever the count
      {0, 0xFFFFFFFFu, 0},
      {0, 3, 0},
      {1, 8192, 0xFFFE00 / 4096 - 1},  // 8192 one-byte rows padded to 4096 bytes: capped on 4096
      {4096, 4096, 0xFFFE00 / 4096 - 1},
  };
  // The 4096-byte column sets the presented row. 8192 one-byte rows travel in 16 blocks but would
  // take 33,554,432 bytes once padded, so the cap keeps 16,776,704 / 4096 = 4095, minus one, 4094
  // rows. The last case needs 16,777,216 bytes, one more than the limit, and is cut to the same
  // count.
  RequestImp* imp = requestFor(bytesTable(4096));
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.rowLength) + " x " + std::to_string(c.rowCount));
    // At least one block, as the sample operation's request carries.
    SentSample sent(imp->Handle(), c.rowLength, c.rowCount,
                    std::vector<uint8_t>(std::max<size_t>(size_t{c.rowLength} * c.rowCount, 1), 7));
    TraceCapture trace("error");
    AGX_NCS_Sample_Data_t presented;
    // The frame turns a raised status, such as the one for a failed allocation, into a value that
    // the assertion can report.
    const uint32_t raised =
        HOP1_RunInFrame([&] { AGX_NCS_Sample_Data_t_from_xmit_rep(ZOBR1_StaticData, &sent.xmit, &presented); });
    ASSERT_EQ(raised, 0u);
    EXPECT_EQ(presented.rowCount, c.expectedCount);
    EXPECT_EQ(presented.totalLength, static_cast<uint64_t>(c.expectedCount) * presented.rowLength);
    EXPECT_LE(presented.totalLength, kSampleCapBytes);
    // The capacity is checked as well as the size: a buffer first reserved for the claimed count
    // and then cut would show the right size and still have taken the memory.
    EXPECT_LE(presented.rows.capacity(), size_t{kSampleCapBytes});
    EXPECT_EQ(presented.rows.size(), presented.totalLength);
    EXPECT_TRUE(trace.contains("*ERROR: Tranmission data truncated from"));
    if (c.expectedCount > 0) {
      EXPECT_EQ(presented.rowLength, 4096u);
      EXPECT_EQ(imp->SampleArrived(presented.rows, presented.rowLength, presented.rowCount), 0);
      EXPECT_EQ(imp->PendingRowCount(), c.expectedCount);
      // The cases share one per-node request, so its rows are cleared here; otherwise the next
      // count would include them.
      imp->ClearPendingRows();
    }
  }
  // The per-node request refuses such a claim on its own as well.
  EXPECT_EQ(imp->SampleArrived({}, 0, 0x80000000u), 1);
  // The refused claim must leave nothing pending.
  EXPECT_EQ(imp->PendingRowCount(), 0u);
}

// The column covers 40 bytes but the table declares 48, so the two sent rows become 96 bytes. The
// second row is read from byte 40 of the source and lands at byte 48, behind eight zero bytes.
TEST_F(SampleTest, ShortRowsArePaddedToTheTableRowAndWalked) {
  DSTable* table = bytesTable(40);
  table->SetDeclaredRowLength(48);
  RequestImp* imp = requestFor(table);
  std::vector<uint8_t> rows(80);
  // The values run from 1 to 80 and are never 0, so padding cannot be mistaken for data.
  for (size_t i = 0; i < rows.size(); ++i) rows[i] = static_cast<uint8_t>(i + 1);
  SentSample sent(imp->Handle(), 40, 2, rows);
  AGX_NCS_Sample_Data_t presented;
  auto walked = deliver(imp, ZOBR1_StaticData, sent, &presented);
  EXPECT_EQ(presented.rowLength, 48u);
  EXPECT_EQ(presented.totalLength, 96u);
  ASSERT_EQ(walked.size(), 2u);
  for (size_t r = 0; r < 2; ++r) {
    std::vector<uint8_t> expected(rows.begin() + static_cast<long>(r * 40), rows.begin() + static_cast<long>(r * 40 + 40));
    expected.resize(48, 0);
    EXPECT_EQ(walked[r], expected) << r;
  }
}

// In each of these cases the handle and row length are still taken from the header; only the rows,
// their count and the total length are empty.
TEST_F(SampleTest, NoRowsForAnEmptySampleAnUnknownHandleOrRowsBeyondTheirBlocks) {
  RequestImp* imp = requestFor(bytesTable(4));
  SentSample empty(imp->Handle(), 4, 0, {});
  SentSample unknown(imp->Handle() + 1000, 4, 1, {1, 2, 3, 4});
  SentSample overlong(imp->Handle(), 4, 200, {1, 2, 3, 4});  // one block for 800 bytes
  for (SentSample* sent : {&empty, &unknown, &overlong}) {
    AGX_NCS_Sample_Data_t presented;
    // Leftover rows are put in the output first, to show that the conversion clears them even when
    // it presents none.
    presented.rows.assign(3, 9);
    AGX_NCS_Sample_Data_t_from_xmit_rep(ZOBR1_StaticData, &sent->xmit, &presented);
    EXPECT_EQ(presented.handle, sent->xmit.header[1]);
    EXPECT_EQ(presented.rowLength, 4u);
    EXPECT_EQ(presented.rowCount, 0u);
    EXPECT_EQ(presented.totalLength, 0u);
    EXPECT_TRUE(presented.rows.empty());
    AGX_NCS_Sample_Data_t_free(&presented);
  }
  EXPECT_EQ(imp->PendingRowCount(), 0u);
}

// Big-endian EBCDIC rows with a column of each conversion group, the last column reaching past
// the sent row's end, and columns wholly beyond it.
TEST_F(SampleTest, ForeignRowsAreTranslatedColumnByColumn) {
  // The table's name decides the fill of character columns where the sent row has no data: blanks
  // for TAB, zeros for RNODESTS. The other column types get zeros in both.
  struct Setup {
    const char* table;
    uint8_t characterFill;
  } setups[] = {{"TAB", ' '}, {"RNODESTS", 0}};
  // Indexed by the local character, this gives the byte an EBCDIC sender would write, so the
  // expected text below is the plain letters.
  const uint8_t* toEbcdic = rpcAsciiToEbcdic();
  for (const Setup& setup : setups) {
    SCOPED_TRACE(setup.table);
    DSTable* table = new DSTable(setup.table);
    // The columns follow each other without gaps up to 30 + 3 = 33 bytes, while the sent row stops
    // at 22. PART starts at 20, so two of its characters arrive and four are filled.
    table->AddColumn(DSColumn("RAW", 0, 2, 0));      // bytes
    table->AddColumn(DSColumn("NAME", 448, 4, 2));   // characters
    table->AddColumn(DSColumn("SHORT", 500, 2, 6));  // 16-bit
    table->AddColumn(DSColumn("INT", 496, 4, 8));    // 32-bit
    table->AddColumn(DSColumn("WIDE", 480, 8, 12));  // 64-bit
    table->AddColumn(DSColumn("PART", 452, 6, 20));  // 2 of 6 bytes sent
    table->AddColumn(DSColumn("LATE", 4, 4, 26));    // beyond the sent row
    table->AddColumn(DSColumn("GONE", 449, 3, 30));  // beyond the sent row
    RequestImp* imp = requestFor(table);
    const uint32_t sentLength = 22;
    std::vector<uint8_t> row = {0xAB, 0xCD, toEbcdic['a'], toEbcdic['b'], toEbcdic['c'], toEbcdic['d'],
                                0x01, 0x02, 0x00, 0x00, 0x01, 0x02, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06,
                                0x07, 0x08, toEbcdic['x'], toEbcdic['y']};
    ASSERT_EQ(row.size(), sentLength);
    std::vector<uint8_t> rows = row;
    // The same row is sent twice: the second comes out right only if the source advances by 22
    // bytes and the destination by 33.
    rows.insert(rows.end(), row.begin(), row.end());
    SentSample sent(imp->Handle(), sentLength, 2, rows);
    AGX_NCS_Sample_Data_t presented;
    auto walked = deliver(imp, kBigEndianEbcdic, sent, &presented);
    ASSERT_EQ(presented.rowLength, 33u);
    ASSERT_EQ(walked.size(), 2u);
    const uint8_t f = setup.characterFill;
    // RAW is copied, and each number is reversed within its own width: the INT bytes 00 00 01 02
    // become 02 01 00 00. LATE, at offset 26, gives the four plain zeros between the two filled
    // stretches.
    std::vector<uint8_t> expected = {0xAB, 0xCD, 'a', 'b', 'c', 'd', 0x02, 0x01, 0x02, 0x01, 0x00, 0x00,
                                     0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01, 'x', 'y', f, f,
                                     f, f, 0, 0, 0, 0, f, f, f};
    EXPECT_EQ(walked[0], expected);
    EXPECT_EQ(walked[1], expected);
    // The next turn makes a new request. Clearing the pointer keeps TearDown from ending this one
    // a second time should the next turn stop early.
    request->Done();
    request = nullptr;
  }
}

// Eight bytes are sent for a table row of ten, since CUT ends at 6 + 4. A number that arrives in
// part becomes zero, not a value built from the bytes 0x11 0x22, whereas a text column such as
// PART above keeps its part. `raw` affects only TXT here; NUM is swapped either way.
TEST_F(SampleTest, NumbersCutByTheRowEndAndSecondCharacterSetColumns) {
  DSTable* table = new DSTable("TAB");
  table->AddColumn(DSColumn("NUM", 4, 4, 0));
  table->AddColumn(DSColumn("TXT", 1018, 2, 4));
  table->AddColumn(DSColumn("CUT", 4, 4, 6));  // two of its four bytes sent
  RequestImp* imp = requestFor(table);
  const uint8_t* toEbcdic = rpcAsciiToEbcdic();
  std::vector<uint8_t> row = {0, 0, 0, 7, toEbcdic['h'], toEbcdic['i'], 0x11, 0x22};
  struct Case {
    bool raw;
    std::vector<uint8_t> expected;
  } cases[] = {
      {false, {7, 0, 0, 0, 'h', 'i', 0, 0, 0, 0}},
      {true, {7, 0, 0, 0, toEbcdic['h'], toEbcdic['i'], 0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    // The 0xEE fill shows that all ten bytes are written by the translator, including the four
    // zeros of CUT.
    std::vector<uint8_t> out(10, 0xEE);
    AGX_NCS_TranslateSample(kBigEndianEbcdic, row.data(), out.data(), 1, 8, table, c.raw);
    EXPECT_EQ(out, c.expected) << c.raw;
  }
  (void)imp;
}

// Columns the translator cannot convert pass through byte for byte even from a foreign sender, and
// the trace names the table and column.
TEST_F(SampleTest, UnsupportedTypesAreCopiedAndTraced) {
  DSTable* table = new DSTable("TAB");
  table->AddColumn(DSColumn("ODD", 777, 3, 0));
  table->AddColumn(DSColumn("BITS", 1008, 2, 3));
  requestFor(table);
  TraceCapture trace("error");
  std::vector<uint8_t> row = {1, 2, 3, 4, 5}, out(5, 0);
  AGX_NCS_TranslateSample(kBigEndianEbcdic, row.data(), out.data(), 1, 5, table, false);
  EXPECT_EQ(out, row);
  EXPECT_TRUE(trace.contains("Unsupported type 777 in TAB.ODD"));
  EXPECT_TRUE(trace.contains("Unsupported bitstring type 1008, length 2, in TAB.BITS"));
}

// A sample request as an agent writes it, in either byte order.
std::vector<uint8_t> sampleRequest(bool bigEndian, uint32_t handle, uint16_t maximum, uint32_t rowLength,
                                   uint32_t rowCount, uint16_t count, size_t blockBytes) {
  // The handles and the maximum take 10 bytes, padding brings them to 12, the header words reach
  // 32 and the count 34, where the blocks follow without padding. `count` and `blockBytes` are
  // separate so that a request can announce more than it carries.
  std::vector<uint8_t> out;
  auto put = [&](uint64_t value, int width) {
    for (int i = 0; i < width; ++i) {
      // For 0x0102 in two bytes the shifts are 8 then 0 for big-endian, writing 01 02, and 0 then
      // 8 otherwise, writing 02 01.
      int shift = bigEndian ? (width - 1 - i) * 8 : i * 8;
      out.push_back(static_cast<uint8_t>(value >> shift));
    }
  };
  put(handle, 4);
  put(77, 4);
  put(maximum, 2);
  while (out.size() % 4) out.push_back(0);
  for (uint32_t word : {0u, handle, rowLength, rowCount, 0u}) put(word, 4);
  put(count, 2);
  // Each byte holds its own index modulo 256, so byte 513 of the blocks must read 1.
  for (size_t i = 0; i < blockBytes; ++i) out.push_back(static_cast<uint8_t>(i));
  return out;
}

const ZOBR1_StubData& stubData() { return filledStubData(); }

// `length` may be less than the wire's size, to present a request that was cut short. On success
// the request's blocks point into `wire`, which must therefore outlive `request`.
uint32_t readRequest(const std::vector<uint8_t>& wire, size_t length, uint32_t drep, SampleRequest* request) {
  return HOP1_RunInFrame([&] {
    StubReader reader(wire.data(), length, drep, stubData());
    readSampleRequest(reader, request);
  });
}

TEST(SampleRequestTest, ReadsBothByteOrdersAndRefusesWhatTheCountsDoNotHold) {
  const uint32_t bigEndian = drep::make(drep::kIntBigEndian, drep::kCharAscii);
  for (bool big : {false, true}) {
    SCOPED_TRACE(big);
    const uint32_t drep = big ? bigEndian : ZOBR1_StaticData;
    // Ten rows of 100 bytes fit the two blocks (1000 of 1024 bytes), and the count of 2 is below
    // the maximum of 4, so this request is valid as a whole.
    std::vector<uint8_t> wire = sampleRequest(big, 0x01020304, 4, 100, 10, 2, 1024);
    SampleRequest request;
    ASSERT_EQ(readRequest(wire, wire.size(), drep, &request), 0u);
    EXPECT_EQ(request.requestHandle, 0x01020304u);
    EXPECT_EQ(request.agentHandle, 77u);
    EXPECT_EQ(request.xmit.header[1], 0x01020304u);
    EXPECT_EQ(request.xmit.header[2], 100u);
    EXPECT_EQ(request.xmit.header[3], 10u);
    EXPECT_EQ(request.xmit.blockCount, 2u);
    EXPECT_EQ(request.xmit.blocks + 1024, wire.data() + wire.size()) << "the blocks read where they were sent";
    EXPECT_EQ(request.xmit.blocks[513], 1);
    // Cuts at every length up to 40, which covers the 34 bytes before the blocks, then in steps of
    // 97 through the blocks. Each one must be refused.
    for (size_t length = 0; length < wire.size(); length += (length < 40 ? 1 : 97)) {
      SampleRequest cut;
      EXPECT_EQ(readRequest(wire, length, drep, &cut), rpc_status::kInvalidBound) << length;
    }
    // Each entry breaks one rule only. The count above its maximum comes with all its 1024 bytes,
    // and a row of 513 bytes is one byte more than its block. 0x10000 x 0x10000 is 2^32, which is
    // 0 in 32 bits and would pass as fitting, so the product has to be formed in a wider type.
    struct Bad {
      const char* what;
      std::vector<uint8_t> wire;
    } bad[] = {
        {"65,535 blocks announced in a short request", sampleRequest(big, 1, 65535, 4, 1, 65535, 0)},
        {"count above its maximum", sampleRequest(big, 1, 1, 4, 1, 2, 1024)},
        {"rows beyond the blocks", sampleRequest(big, 1, 1, 513, 1, 1, 512)},
        {"a product that overflows 32 bits", sampleRequest(big, 1, 1, 0x10000, 0x10000, 1, 512)},
    };
    for (const Bad& b : bad) {
      SampleRequest request2;
      EXPECT_EQ(readRequest(b.wire, b.wire.size(), drep, &request2), rpc_status::kInvalidBound) << b.what;
    }
  }
}

}  // namespace
