// Feeds sample forms to the conversion in both byte orders: a table description and rows to the
// column translation, and header words with rows to the presented form of a live per-node request.
// The presented form never claims more rows than it holds, never exceeds the cap, and every row is
// at least the table's row long.
//
// Input: byte 0 selects the representation (bit 0 big-endian, bit 1 EBCDIC); byte 1 is the column
// count (up to 8); then per column {type selector, length, offset}; then the row length and row
// count as two bytes each; the rest are the rows. The bytes after byte 0 are also read as a request of
// the sample operation in the selected byte order; one that reads whole is converted as well.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "framework/proxy/marshal.h"
#include "framework/proxy/proxy_request.h"
#include "framework/proxy/registration_list.h"
#include "framework/proxy/request_imp.h"
#include "framework/proxy/sample.h"
#include "platform/base/fault.h"
#include "platform/rpc/rpc_repr.h"

namespace {

const int32_t kTypes[] = {0, 3, 1008, 448, 449, 452, 453, 1018, 1019, 1022, 1023, 2, 500, 501,
                          4, 456, 457, 496, 497, 480, 481, 460, 461, 777};

// One request on one node, with a table of mixed columns, kept for the whole run.
RequestImp* liveRequest() {
  static RequestImp* made = [] {
    ZUN_CreateRegistrationList();
    ProxyRequest::Initialize();
    ZUN_AddRegistration("fuzz-node", 0, NodeEntry::Create("fuzz-node", 0, 0, ""));
    ProxyRequest::ProxyAddNode("fuzz-node");
    ProxyRequest* request = new ProxyRequest();
    std::strcpy(request->table, "TAB");
    DSTable* table = new DSTable("TAB");
    table->AddColumn(DSColumn("A", 448, 5, 0));
    table->AddColumn(DSColumn("B", 496, 4, 5));
    table->AddColumn(DSColumn("C", 480, 8, 9));
    table->AddColumn(DSColumn("D", 2, 2, 17));
    request->tableDescription = table;
    request->AddTarget("fuzz-node");
    return request->FindRequest("fuzz-node");
  }();
  return made;
}

void readAsRequest(uint32_t drep, const uint8_t* data, size_t size) {
  const ZOBR1_StubData& stubData = filledStubData();
  SampleRequest request;
  const uint32_t raised = HOP1_RunInFrame([&] {
    StubReader reader(data, size, drep, stubData);
    readSampleRequest(reader, &request);
  });
  if (raised != 0) {
    if (raised != 0x1C000007) abort();
    return;
  }
  const size_t blockBytes = static_cast<size_t>(request.xmit.blockCount) * kSampleBlockBytes;
  if (request.xmit.blocks < data || request.xmit.blocks + blockBytes > data + size) abort();
  if (static_cast<uint64_t>(request.xmit.header[2]) * request.xmit.header[3] > blockBytes) abort();
  request.xmit.header[1] = liveRequest()->Handle();
  AGX_NCS_Sample_Data_t presented;
  AGX_NCS_Sample_Data_t_from_xmit_rep(drep, &request.xmit, &presented);
  if (presented.rows.size() != presented.totalLength) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const uint32_t drep = drep::make((data[0] & 1) ? drep::kIntBigEndian : drep::kIntLittleEndian,
                                   (data[0] & 2) ? drep::kCharEbcdic : drep::kCharAscii);
  readAsRequest(drep, data + 1, size - 1);
  const size_t columns = data[1] % 9;
  size_t at = 2;
  if (size < at + columns * 3 + 4) return 0;
  DSTable table((data[0] & 4) ? "RNODESTS" : "FUZZ");
  for (size_t i = 0; i < columns; ++i, at += 3) {
    const int32_t type = kTypes[data[at] % (sizeof kTypes / sizeof kTypes[0])];
    table.AddColumn(DSColumn("COL", type, data[at + 1] % 65, data[at + 2] % 65));
  }
  const uint32_t rowLength = static_cast<uint32_t>(data[at] | (data[at + 1] << 8));
  const uint32_t rowCount = static_cast<uint32_t>(data[at + 2] | (data[at + 3] << 8));
  at += 4;
  const uint8_t* rows = data + at;
  const size_t rowBytes = size - at;

  // Column translation of the rows that are there.
  const uint32_t translatable = rowLength == 0 ? 0 : static_cast<uint32_t>(std::min<size_t>(rowCount, rowBytes / rowLength));
  const size_t outLength = std::max<uint32_t>(rowLength, static_cast<uint32_t>(table.RowLength()));
  std::vector<uint8_t> out(outLength * translatable, 0);
  AGX_NCS_TranslateSample(drep, rows, out.data(), translatable, rowLength, &table, (data[0] & 8) != 0);

  // The presented form from blocks that hold the rows.
  std::vector<uint8_t> blocks(rows, rows + rowBytes);
  blocks.resize((blocks.size() + kSampleBlockBytes - 1) / kSampleBlockBytes * kSampleBlockBytes);
  RequestImp* request = liveRequest();
  AGX_NCS_Sample_Data_xmit_t xmit;
  xmit.header[1] = (data[0] & 16) ? request->Handle() + 1 : request->Handle();
  xmit.header[2] = rowLength;
  xmit.header[3] = rowCount;
  xmit.blockCount = static_cast<uint32_t>(blocks.size() / kSampleBlockBytes);
  xmit.blocks = blocks.data();
  AGX_NCS_Sample_Data_t presented;
  AGX_NCS_Sample_Data_t_from_xmit_rep(drep, &xmit, &presented);
  if (presented.rows.size() != presented.totalLength) abort();
  if (static_cast<uint64_t>(presented.rowLength) * presented.rowCount != presented.totalLength) abort();
  if (presented.rowCount > rowCount) abort();
  if (presented.rowCount > 0 && presented.rowLength < 19) abort();
  AGX_NCS_Sample_Data_t_free(&presented);
  return 0;
}
