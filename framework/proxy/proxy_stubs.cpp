/*
 * Turns each incoming proxy call into a manager routine call and packs what the routine leaves
 * into a reply. The runtime enters through the stub table; a stub bundles its arguments into a
 * Call and runs one operation inside a raise-catching frame. The operation reads the request into
 * a local struct, passes it to the manager, then gives Call::reply an upper size bound and a
 * function that writes the fields. Bounds, writers and readers describe the same wire layouts, so
 * a change to one field's order or size has to be made in all of them.
 */
#include "framework/proxy/proxy_stubs.h"

#include <algorithm>
#include <cstring>
#include <functional>

#include "framework/proxy/marshal.h"
#include "platform/base/fault.h"
#include "platform/rpc/rpc.h"
#include "platform/rpc/rpc_status.h"
#include "platform/trace/trace.h"

namespace {

// Callers use what they checked as soon as this returns, so a false condition has to leave through
// the raise.
void requireBound(bool holds, const char* what) {
  if (!holds) {
    LOQ1_TRACE(loq1::kError, "Error: proxy request refused: %s", what);
    HOP1__Raise(rpc_status::kInvalidBound);
  }
}

// What one call of a stub gets from the runtime, and how its reply goes out.
struct Call {
  rpc_handle_t handle;
  uint8_t* request;
  uint32_t requestLength;
  uint8_t* replyBuffer;
  uint32_t replyBufferSize;
  uint32_t drep;
  const AGX_NCS_ProxyManagerEpv* manager;
  uint8_t** replyPacket;
  uint32_t* replyLength;
  uint8_t* mustFree;

  // Starts at the first byte after the packet header on each call, so an operation makes one
  // reader and takes all its fields from it in order.
  StubReader reader() const {
    return StubReader(request + rpc__data_offset(), requestLength, drep, filledStubData());
  }
  // Writes the reply (at most `bound` bytes) into the runtime's buffer when it fits, else into a
  // packet the runtime frees after sending.
  void reply(size_t bound, const std::function<void(StubWriter&)>& write) const {
    uint8_t* packet = replyBuffer;
    // The bound covers stub data alone, so the header offset is added before comparing with the
    // buffer size. The packet and free flag are set just when a packet is allocated.
    if (rpc__data_offset() + bound > replyBufferSize) {
      packet = rpc__alloc_pkt(static_cast<uint32_t>(bound));
      if (!packet) HOP1__Raise(rpc_status::kNoMemory);
      *replyPacket = packet;
      *mustFree = 0xFF;
    }
    // The writer is limited to the bound rather than to the buffer, so each caller's bound must
    // cover its worst case, padding included. The reply length is what was really written, which
    // may be less.
    StubWriter writer(packet + rpc__data_offset(), bound);
    write(writer);
    *replyLength = static_cast<uint32_t>(writer.length());
  }
  void replyStatus(uint32_t status) const {
    reply(4, [status](StubWriter& w) { w.u32(status); });
  }
};

using Operation = void (*)(const Call&);

void registerNode(const Call& call) {
  RegisterRequest r;
  StubReader reader = call.reader();
  readRegisterRequest(reader, &r);
  call.replyStatus(call.manager->registerNode(call.handle, r.node, r.affinity, r.port,
                                              r.managerVersion, r.managerFlags));
}

void stopped(const Call& call) {
  StoppedRequest r;
  StubReader reader = call.reader();
  readStoppedRequest(reader, &r);
  // This routine reports through a pointer, so the status starts at 0 and goes out as 0 if the
  // routine leaves it alone.
  uint32_t status = 0;
  call.manager->stopped(call.handle, r.requestId, r.reason, &status);
  call.replyStatus(status);
}

void sample(const Call& call) {
  SampleRequest r;
  {
    StubReader reader = call.reader();
    readSampleRequest(reader, &r);
  }
  AGX_NCS_Sample_Data_t presented;
  AGX_NCS_Sample_Data_t_from_xmit_rep(call.drep, &r.xmit, &presented);
  // The manager takes the two handles as one pair: request handle first, agent handle second.
  const uint32_t id[2] = {r.requestHandle, r.agentHandle};
  uint32_t status = 0;
  call.manager->sample(call.handle, id, &presented, &status);
  // Freed before replying, because the reply can itself raise when no packet can be allocated. The
  // status is a separate local and outlives the sample.
  AGX_NCS_Sample_Data_t_free(&presented);
  call.replyStatus(status);
}

void registerSubnode(const Call& call) {
  SubnodeRequest r;
  StubReader reader = call.reader();
  readSubnodeRequest(reader, &r);
  call.replyStatus(call.manager->registerSubnode(call.handle, r.thrunode, r.listLength, r.list.data(),
                                                 r.affinity, r.product, r.version, r.statusText));
}

// Upper bound for what writeNodeEntry emits: each string has 2 bytes ahead of it and a NUL, with 1
// byte of padding between them and up to 3 before the flags. A 4-character name and a 9-character
// address give 2+4+1+1+2+9+1+45+3+4 = 72. strnlen keeps an unterminated array from being overrun.
size_t nodeEntryBound(const AGX_NCS_NodeEntry& e) {
  return 2 + strnlen(e.name, sizeof e.name) + 1 + 1 + 2 + strnlen(e.listenerAddress, sizeof e.listenerAddress) + 1 +
         sizeof e.affinity + 3 + 4;
}

void nodeLookup(const Call& call) {
  NodeLookupRequest r;
  StubReader reader = call.reader();
  readNodeLookupRequest(reader, &r);
  // The reader has refused negative indexes, so there is at least one slot: a maximum index of 9
  // makes 10.
  const size_t slots = static_cast<size_t>(r.maximumIndex) + 1;
  std::vector<AGX_NCS_NodeEntry> entries(slots);
  // The entry just past the filled ones is sent too, so it has to hold zeros rather than leftovers
  // when the routine does not touch it.
  std::memset(entries.data(), 0, slots * sizeof(AGX_NCS_NodeEntry));
  int16_t count = 0;
  // The routine moves this copy forward, and the reply returns it for the caller's next lookup.
  uint32_t cursor = r.cursor;
  uint32_t status = call.manager->nodeLookup(call.handle, &cursor, &r.filter, r.maximumIndex, &count,
                                             entries.data());
  // Since count + 1 entries are sent, count may reach the maximum index but not pass it. With a
  // maximum index of 9, a count of 9 sends entries 0 to 9, which is all 10 slots.
  if (count < 0 || count > r.maximumIndex) {
    LOQ1_TRACE(loq1::kError, "Error: node lookup filled %d of %d entries", count, r.maximumIndex);
    HOP1__Raise(rpc_status::kInvalidBound);
  }
  const size_t sent = static_cast<size_t>(count) + 1;
  // Cursor, three 16-bit counts, up to 3 bytes of padding and the status; the entries are added
  // below.
  size_t bound = 4 + 2 + 2 + 2 + 3 + 4;
  for (size_t i = 0; i < sent; ++i) bound += nodeEntryBound(entries[i]);
  call.reply(bound, [&](StubWriter& w) {
    w.u32(cursor);
    w.u16(static_cast<uint16_t>(count));
    w.u16(static_cast<uint16_t>(slots));
    w.u16(static_cast<uint16_t>(sent));
    for (size_t i = 0; i < sent; ++i) writeNodeEntry(w, entries[i]);
    w.align(4);
    w.u32(status);
  });
}

// Both list operations share one wire form and differ in the routine called. The routine gets the
// list writable, and the same entries go back in the reply.
void requestListCall(const Call& call, bool acknowledge) {
  RequestListRequest r;
  StubReader reader = call.reader();
  readRequestListRequest(reader, &r);
  auto routine = acknowledge ? call.manager->requestListAck : call.manager->requestList;
  uint32_t status = routine(call.handle, r.node, r.lastIndex, r.list.data());
  // An empty list has last index -1, which gives 0 entries here.
  const size_t sent = static_cast<size_t>(r.lastIndex + 1);
  size_t bound = 4 + 4 + 4;
  // Measured after the routine has run, because it may have changed the entries. The 3 extra bytes
  // per entry allow for alignment.
  for (size_t i = 0; i < sent; ++i) bound += storedRequestBound(r.list[i]) + 3;
  call.reply(bound, [&](StubWriter& w) {
    w.u16(static_cast<uint16_t>(sent));
    w.u16(static_cast<uint16_t>(sent));
    for (size_t i = 0; i < sent; ++i) writeStoredRequest(w, r.list[i]);
    w.align(4);
    w.u32(status);
  });
}

// The stub template needs a function taking nothing but the Call, so these two fix the flag.
void requestList(const Call& call) { requestListCall(call, false); }
void requestListAck(const Call& call) { requestListCall(call, true); }

void writeWords(StubWriter& w, const uint32_t (&words)[5]) {
  for (uint32_t word : words) w.u32(word);
}

void registerEx(const Call& call) {
  RegisterExRequest r;
  StubReader reader = call.reader();
  readRegisterExRequest(reader, &r);
  // The first three words are outputs and start at 0; the last two carry the caller's values in
  // and the routine's values out.
  uint32_t words[5] = {0, 0, 0, r.inOut1, r.inOut2};
  // Passed by pointer as copies, since the routine may change both; the reply uses the changed
  // values.
  int16_t maximumIndex = r.maximumIndex, lastIndex = r.lastIndex;
  uint32_t status = call.manager->registerEx(call.handle, r.node, r.secondName, r.port, r.managerVersion,
                                             r.managerFlags, r.situationCount, &words[0], &words[1],
                                             &words[2], &words[3], &words[4], &maximumIndex,
                                             &lastIndex, r.bytes.data());
  // The reply describes the bytes by the indexes the routine left: they must stay in the buffer.
  if (maximumIndex < -1 || lastIndex < -1 || lastIndex > maximumIndex ||
      static_cast<size_t>(maximumIndex + 1) > r.bytes.size()) {
    LOQ1_TRACE(loq1::kError, "Error: registration indexes %d and %d outside %zu bytes", maximumIndex,
               lastIndex, r.bytes.size());
    HOP1__Raise(rpc_status::kInvalidBound);
  }
  // With indexes 9 and 3 the reply names a maximum of 10 and sends 4 bytes. The bound is then
  // 20+8+4+3+4 = 39, of which 36 are used because no padding is needed. A last index of -1 sends
  // no bytes.
  const size_t sent = static_cast<size_t>(lastIndex + 1);
  call.reply(20 + 8 + sent + 3 + 4, [&](StubWriter& w) {
    writeWords(w, words);
    w.u16(static_cast<uint16_t>(maximumIndex));
    w.u16(static_cast<uint16_t>(lastIndex));
    w.u16(static_cast<uint16_t>(maximumIndex + 1));
    w.u16(static_cast<uint16_t>(sent));
    w.bytes(r.bytes.data(), sent);
    w.align(4);
    w.u32(status);
  });
}

void registerExV1(const Call& call) {
  RegisterExRequest r;
  {
    StubReader reader = call.reader();
    readRegisterExV1Request(reader, &r);
  }
  AGX_NCS_RegEx_WorkA_t work{0, 0, nullptr};
  AGX_NCS_RegEx_WorkA_t_from_xmit_rep(call.drep, r.work(), &work);
  // Swapping with an empty vector gives the memory back at once, which clear() need not do.
  // r.work() must not be used after this.
  std::vector<uint8_t>().swap(r.workForm);
  // Released on every path, a raise included.
  struct Held {
    // The form stays null until the work area is converted back, so a raise from the routine
    // reaches the destructor with no form made.
    AGX_NCS_RegEx_WorkA_t* work;
    AGX_NCS_RegEx_WorkA_xmit_t* form = nullptr;
    ~Held() {
      AGX_NCS_RegEx_WorkA_t_free_xmit_rep(form);
      AGX_NCS_RegEx_WorkA_t_free(work);
    }
  } held{&work};
  uint32_t words[5] = {0, 0, 0, r.inOut1, r.inOut2};
  uint32_t status = call.manager->registerExV1(call.handle, r.node, r.secondName, r.port,
                                               r.managerVersion, r.managerFlags, r.situationCount,
                                               &words[0], &words[1], &words[2], &words[3], &words[4],
                                               &work);
  // Converted after the routine returns, so the reply carries its changes to the work area.
  AGX_NCS_RegEx_WorkA_t_to_xmit_rep(&work, &held.form);
  const size_t sent = static_cast<size_t>(held.form->workArray_len) + 1;
  call.reply(20 + 8 + sent + 3 + 4, [&](StubWriter& w) {
    writeWords(w, words);
    // Same field order as readRegisterExV1Request. A len of 9 and a workArray_len of 3 go out as
    // 10, 9, 3, 4.
    w.u16(static_cast<uint16_t>(held.form->len + 1));
    w.u16(static_cast<uint16_t>(held.form->len));
    w.u16(static_cast<uint16_t>(held.form->workArray_len));
    w.u16(static_cast<uint16_t>(sent));
    w.bytes(held.form->data, sent);
    w.align(4);
    w.u32(status);
  });
}

// Each operation gets its own instance with the signature the runtime calls, so the table can hold
// plain function pointers.
template <Operation op>
void serverStub(rpc_handle_t handle, uint8_t* request, uint32_t requestLength, uint8_t* replyBuffer,
                uint32_t replyBufferSize, uint32_t drep, const void* managerVector,
                uint8_t** replyPacket, uint32_t* replyLength, uint8_t* mustFree, uint32_t* status) {
  const Call call{handle,      request, requestLength, replyBuffer, replyBufferSize, drep,
                  static_cast<const AGX_NCS_ProxyManagerEpv*>(managerVector),
                  replyPacket, replyLength, mustFree};
  *status = 0;
  // A raise inside the operation comes back here as a nonzero status instead of passing straight
  // to the runtime.
  const uint32_t raised = HOP1_RunInFrame([&] { op(call); });
  if (raised != 0) {
    *replyLength = 0;
    // Raised again outside the frame, after the reply length is zeroed, so that the caller gets a
    // fault and no reply data.
    HOP1__Raise(raised);
  }
}

// The position is the operation number from proxy_operation: registerEx must stay at 5 and
// registerExV1 at 8.
const rpc_server_stub_t kServerStubs[9] = {
    serverStub<registerNode>,    serverStub<stopped>,     serverStub<sample>,
    serverStub<registerSubnode>, serverStub<nodeLookup>,  serverStub<registerEx>,
    serverStub<requestList>,     serverStub<requestListAck>, serverStub<registerExV1>};

}  // namespace

rpc_server_epv_t proxyServerVector() { return kServerStubs; }

void readRegisterRequest(StubReader& reader, RegisterRequest* r) {
  reader.string(r->node, sizeof r->node);
  reader.string(r->affinity, sizeof r->affinity);
  // The strings can end at any offset, so the words after them need realigning.
  reader.align(4);
  r->port = reader.u32();
  r->managerVersion = reader.u32();
  r->managerFlags = reader.u32();
}

// Must emit exactly the order and alignment that readRegisterRequest expects.
void writeRegisterRequest(StubWriter& writer, const RegisterRequest& r) {
  writer.string(r.node, sizeof r.node);
  writer.string(r.affinity, sizeof r.affinity);
  writer.align(4);
  writer.u32(r.port);
  writer.u32(r.managerVersion);
  writer.u32(r.managerFlags);
}

void readStoppedRequest(StubReader& reader, StoppedRequest* r) {
  r->requestId[0] = reader.u32();
  r->requestId[1] = reader.u32();
  r->reason = reader.u32();
}

void readSubnodeRequest(StubReader& reader, SubnodeRequest* r) {
  reader.fixedCharacters(r->thrunode, sizeof r->thrunode);
  r->listLength = reader.i16();
  const uint16_t maximum = reader.u16();
  const uint16_t count = reader.u16();
  checkArrayBound(count, maximum);
  // Tested before the resize, so a count larger than the request never sizes the vector.
  requireBound(count <= reader.remaining(), "subnode list beyond the request");
  r->list.resize(count);
  reader.bytes(r->list.data(), count);
  // A count of 0 finds no NUL and is refused, so an accepted list is a proper C string.
  const void* nul = std::memchr(r->list.data(), 0, count);
  requireBound(nul != nullptr, "subnode list without its NUL");
  const size_t characters = static_cast<const char*>(nul) - r->list.data();
  // The sign is tested first because a negative length cast to size_t would be huge and pass. For
  // "A,B" the text is 3 characters: a length of 3 passes, 2 is refused.
  requireBound(r->listLength >= 0 && characters <= static_cast<size_t>(r->listLength),
               "subnode list longer than its length");
  reader.fixedCharacters(r->affinity, sizeof r->affinity);
  reader.fixedCharacters(r->product, sizeof r->product);
  reader.fixedCharacters(r->version, sizeof r->version);
  reader.fixedCharacters(r->statusText, sizeof r->statusText);
  // These fields arrive as raw bytes that may lack a NUL, so the last byte is overwritten:
  // thrunode keeps at most 32 characters, statusText 1.
  r->thrunode[sizeof r->thrunode - 1] = '\0';
  r->affinity[sizeof r->affinity - 1] = '\0';
  r->product[sizeof r->product - 1] = '\0';
  r->version[sizeof r->version - 1] = '\0';
  r->statusText[sizeof r->statusText - 1] = '\0';
}

void readNodeEntry(StubReader& reader, AGX_NCS_NodeEntry* e) {
  // Clears what the strings do not fill, so nothing from an earlier use of the entry remains.
  std::memset(e, 0, sizeof *e);
  reader.string(e->name, sizeof e->name);
  reader.string(e->listenerAddress, sizeof e->listenerAddress);
  reader.fixedCharacters(e->affinity, sizeof e->affinity);
  e->affinity[sizeof e->affinity - 1] = '\0';
  reader.align(4);
  e->flags = reader.u32();
}

// nodeEntryBound has to grow with any field added here, or the lookup reply no longer fits its
// writer.
void writeNodeEntry(StubWriter& writer, const AGX_NCS_NodeEntry& e) {
  writer.string(e.name, sizeof e.name);
  writer.string(e.listenerAddress, sizeof e.listenerAddress);
  writer.bytes(e.affinity, sizeof e.affinity);
  writer.align(4);
  writer.u32(e.flags);
}

void readNodeLookupRequest(StubReader& reader, NodeLookupRequest* r) {
  r->cursor = reader.u32();
  readNodeEntry(reader, &r->filter);
  r->maximumIndex = reader.i16();
  // nodeLookup adds 1 after a cast to size_t: -1 would give no slots and -2 an enormous number.
  requireBound(r->maximumIndex >= 0, "negative maximum index of a node lookup");
}

void readRequestListRequest(StubReader& reader, RequestListRequest* r) {
  reader.string(r->node, sizeof r->node);
  reader.align(4);
  r->lastIndex = reader.i32();
  const uint16_t maximum = reader.u16();
  const uint16_t count = reader.u16();
  checkArrayBound(count, maximum);
  // requestListCall later works from lastIndex alone, so this equality is what keeps its loops
  // inside the list. A count of 0 requires -1.
  requireBound(r->lastIndex == static_cast<int32_t>(count) - 1, "last index other than count - 1");
  // Each entry takes 26 bytes at least: a count beyond the bytes left is refused before the list
  // is made.
  requireBound(size_t{count} * 26 <= reader.remaining(), "request list beyond the request");
  // Sized by the entries sent (the reply carries no more), not by the maximum the caller names.
  r->list.assign(std::max<size_t>(count, 1), StoredRequest{});
  for (uint16_t i = 0; i < count; ++i) readStoredRequest(reader, r->list[i]);
}

namespace {
// Leading part shared by both extended registrations; their layouts part after inOut2.
void readRegisterExWords(StubReader& reader, RegisterExRequest* r) {
  reader.string(r->node, sizeof r->node);
  reader.string(r->secondName, sizeof r->secondName);
  reader.align(4);
  r->port = reader.u32();
  r->managerVersion = reader.u32();
  r->managerFlags = reader.u32();
  r->situationCount = reader.u32();
  r->inOut1 = reader.u32();
  r->inOut2 = reader.u32();
}
}  // namespace

void readRegisterExRequest(StubReader& reader, RegisterExRequest* r) {
  readRegisterExWords(reader, r);
  r->maximumIndex = reader.i16();
  r->lastIndex = reader.i16();
  const uint16_t maximum = reader.u16();
  const uint16_t count = reader.u16();
  checkArrayBound(count, maximum);
  // The sums are done as int, so -1 matches a count of 0 and anything lower matches nothing.
  // Indexes 9 and 3 require a maximum of 10 and a count of 4.
  requireBound(maximum == r->maximumIndex + 1 && count == r->lastIndex + 1,
               "registration indexes other than the byte array's");
  requireBound(count <= reader.remaining(), "registration bytes beyond the request");
  // Sized by the maximum, not the count, to give the routine room to add bytes; those not sent
  // read as 0. At least one byte exists even for a maximum of 0.
  r->bytes.assign(std::max<size_t>(maximum, 1), 0);
  reader.bytes(r->bytes.data(), count);
}

void readRegisterExV1Request(StubReader& reader, RegisterExRequest* r) {
  readRegisterExWords(reader, r);
  const uint16_t maximum = reader.u16();
  const int16_t len = reader.i16();
  const int16_t used = reader.i16();
  const uint16_t count = reader.u16();
  checkArrayBound(count, maximum);
  // With count no larger than maximum, this also keeps used from exceeding len. A used of -1 goes
  // with an empty array.
  requireBound(len >= 0 && maximum == len + 1 && count == used + 1,
               "work buffer lengths other than its array's");
  requireBound(count <= reader.remaining(), "work buffer beyond the request");
  // The lengths and the data share this one block: a len of 9 has a maximum of 10 and takes 15
  // bytes, zeroed beyond what is received.
  r->workForm.assign(size_t{maximum} + 5, 0);
  // Taken after the assign, which may move the storage this pointer refers to.
  AGX_NCS_RegEx_WorkA_xmit_t* form = r->work();
  form->len = len;
  form->workArray_len = used;
  reader.bytes(form->data, count);
}
