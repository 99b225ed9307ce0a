/*
 * Sends hand-built request bytes over a loopback binding to the proxy's server stubs, then checks
 * what the manager routines received, what the reply holds and which status was raised. One
 * fixture puts recording routines behind the stubs; a fixture derived from it swaps in the proxy's
 * own routines. A call leaves on the test's thread and is served on a listener thread, so the
 * shared record is read after the call has returned. Set-up registers the interface, obtains an
 * address and waits for the listener before it binds, and tear-down joins the listener before the
 * record goes away. Two tests need no server: one compares request writers, the other adds an
 * agent from a textual address.
 */
#include "framework/proxy/proxy_stubs.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "framework/proxy/agent_rpc.h"
#include "framework/proxy/marshal.h"
#include "framework/proxy/proxy_manager.h"
#include "framework/proxy/testsupport/agent_peer.h"
#include "platform/base/fault.h"
#include "platform/rpc/rpc.h"
#include "platform/rpc/rpc_status.h"

namespace {

// What the manager routines of the test saw.
struct Seen {
  // Guards calls alone. The other fields are written without it on a listener thread before the
  // reply goes out, so read them only after the call has returned.
  std::mutex mutex;
  std::vector<std::string> calls;
  RegisterRequest reg;
  StoppedRequest stop;
  AGX_NCS_Sample_Data_t sample;
  uint32_t sampleId[2] = {};
  std::string thrunode, list, affinity, product, version, statusText;
  int16_t listLength = 0;
  AGX_NCS_NodeEntry filter{};
  int16_t lookupFills = 0;
  int32_t lastIndex = 0;
  std::vector<StoredRequest> list6;
};
// The manager routines are plain functions without a context argument, so they find the running
// fixture's record here. It is set before the listener starts and cleared after it has been
// joined.
Seen* seen = nullptr;

void record(const std::string& what) {
  std::lock_guard<std::mutex> lock(seen->mutex);
  seen->calls.push_back(what);
}

// Returns a value no other routine here uses, so a reply word of 0x1234 shows that the return
// value itself travelled back.
uint32_t mRegister(rpc_handle_t, const char* node, const char* affinity, uint32_t port, uint32_t v,
                   uint32_t f) {
  record("register");
  std::strcpy(seen->reg.node, node);
  std::strcpy(seen->reg.affinity, affinity);
  seen->reg.port = port;
  seen->reg.managerVersion = v;
  seen->reg.managerFlags = f;
  return 0x1234;
}
// Hands its status back through the out-parameter instead of a return value; the stub has to send
// that word as the reply.
void mStopped(rpc_handle_t, const uint32_t id[2], uint32_t reason, uint32_t* status) {
  record("stopped");
  seen->stop.requestId[0] = id[0];
  seen->stop.requestId[1] = id[1];
  seen->stop.reason = reason;
  *status = 0x210102bd;
}
void mSample(rpc_handle_t, const uint32_t id[2], AGX_NCS_Sample_Data_t* sample, uint32_t* status) {
  record("sample");
  seen->sampleId[0] = id[0];
  seen->sampleId[1] = id[1];
  seen->sample = *sample;
  *status = 7;
}
uint32_t mSubnode(rpc_handle_t, const char* thrunode, int16_t length, const char* list,
                  const char* affinity, const char* product, const char* version, const char* text) {
  record("subnode");
  seen->thrunode = thrunode;
  seen->listLength = length;
  seen->list = list;
  seen->affinity = affinity;
  seen->product = product;
  seen->version = version;
  seen->statusText = text;
  return 0;
}
// Plays a lookup that finds lookupFills nodes. It moves the cursor by a fixed 10, so a request
// with cursor 5 must be answered with 15.
uint32_t mLookup(rpc_handle_t, uint32_t* cursor, const AGX_NCS_NodeEntry* filter, int16_t maximumIndex,
                 int16_t* count, AGX_NCS_NodeEntry* entries) {
  record("lookup");
  seen->filter = *filter;
  // Fills at most maximumIndex entries, which leaves the one at maximumIndex itself untouched for
  // the empty entry that ends the reply. Three fills with a maximum index of 0 become none.
  int16_t fills = std::min<int16_t>(seen->lookupFills, maximumIndex);
  for (int16_t i = 0; i < fills; ++i) {
    std::snprintf(entries[i].name, sizeof entries[i].name, "NODE%d", i);
    std::strcpy(entries[i].listenerAddress, "ip:#127.0.0.1[1918]");
    std::memset(entries[i].affinity, 'A', sizeof entries[i].affinity);  // no NUL: travels raw
    entries[i].flags = 0x100u + static_cast<uint32_t>(i);
  }
  *count = fills;
  *cursor += 10;
  return 0;
}
uint32_t mList(rpc_handle_t, const char*, int32_t lastIndex, StoredRequest* list) {
  record("list");
  seen->lastIndex = lastIndex;
  // lastIndex is an index, not a count: 1 means two entries, hence the + 1.
  seen->list6.assign(list, list + lastIndex + 1);
  return 3;
}
// Has the same signature as mList, so the differing results 3 and 4 are what tells the two
// operations apart. It leaves list6 alone, which keeps the copy made by mList.
uint32_t mListAck(rpc_handle_t, const char*, int32_t lastIndex, StoredRequest*) {
  record("ack");
  seen->lastIndex = lastIndex;
  return 4;
}

// The initializers are positional and must follow the member order of the vector; swapping mList
// and mListAck would still compile. The two extended registrations use the proxy's real routines,
// whose answers are tested below.
const AGX_NCS_ProxyManagerEpv kManager = {mRegister, mStopped, mSample,  mSubnode, mLookup,
                                          AGX_NCS_Register_Ex, mList, mListAck, AGX_NCS_Register_Ex_v1};

// Pads with zero bytes up to a multiple of n, counted from the start of the body: 33 bytes aligned
// to 2 become 34, and 12 aligned to 4 stay 12.
Bytes& align(Bytes& b, size_t n) {
  while (b.data.size() % n) b.u8(0);
  return b;
}
// A string travels as a 16-bit length without the NUL, aligned to 2, followed by the characters
// with the NUL. "NODE" gives the length 4 and five bytes; an empty string still sends its NUL.
Bytes& str(Bytes& b, const char* s) {
  align(b, 2).u16(static_cast<uint16_t>(std::strlen(s)));
  return b.text(s, std::strlen(s) + 1);
}

// Holds either a raised status or the reply body without its packet header. The readers copy bytes
// in host order, so an offset need not be aligned, but the whole value must lie inside body.
struct Reply {
  uint32_t raised = 0;
  std::vector<uint8_t> body;
  uint32_t u32(size_t at) const {
    uint32_t v = 0;
    std::memcpy(&v, body.data() + at, 4);
    return v;
  }
  uint16_t u16(size_t at) const {
    uint16_t v = 0;
    std::memcpy(&v, body.data() + at, 2);
    return v;
  }
};

// Serves the proxy interface on 127.0.0.1 with the test's manager routines.
class ProxyStubs : public ::testing::Test {
 protected:
  void SetUp() override {
    seen = &seen_;
    uint32_t st = 0;
    rpc__register_mgr(&uuid__nil, &proxyInterfaceSpec(), proxyServerVector(), &kManager, &st);
    ASSERT_EQ(st, 0u);
    rpc__use_family(kFamilyIp, &address_, &addressLength_, &st);
    ASSERT_EQ(st, 0u);
    // rpc__listen keeps its thread until rpc__shutdown, so it gets one of its own, and set-up
    // polls until the server reports that it is listening.
    listener_ = std::thread([] {
      uint32_t s = 0;
      rpc__listen(3, &s);
    });
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!rpcListening() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    ASSERT_TRUE(rpcListening());
    binding_ = rpc__bind(&uuid__nil, &address_, addressLength_, &st);
    ASSERT_EQ(st, 0u);
  }
  void TearDown() override {
    uint32_t st = 0;
    rpc__free_handle(binding_, &st);
    rpc__shutdown(&st);
    // A failed assertion in SetUp still leads here, possibly before the thread was started, and
    // joining a thread that never ran would throw. The shutdown above is what lets the join end.
    if (listener_.joinable()) listener_.join();
    rpc__unregister(&proxyInterfaceSpec(), &st);
    seen = nullptr;
  }

  // Makes one synchronous call. The request goes behind room for the packet header, and the reply
  // body is copied out before its packet is released.
  Reply call(uint32_t operation, const Bytes& request) {
    Reply r;
    std::vector<uint8_t> packet(rpc__data_offset() + request.data.size());
    // An empty vector may return a null data pointer, which memcpy must not be given even for zero
    // bytes.
    if (!request.data.empty()) std::memcpy(packet.data() + rpc__data_offset(), request.data.data(), request.data.size());
    std::vector<uint8_t> buffer(1024);
    uint8_t* replyPacket = buffer.data();
    uint32_t replyLength = 0, drep = 0, st = 0;
    uint8_t mustFree = 0;
    // A status raised inside the frame becomes the return value, and the body then stays empty;
    // without one the result is 0.
    r.raised = HOP1_RunInFrame([&] {
      rpc__sar(binding_, 0, &proxyInterfaceSpec(), operation, packet.data(),
               static_cast<uint32_t>(request.data.size()), buffer.data(), 1024, &replyPacket,
               &replyLength, &drep, &mustFree, &st);
      // The reply is read through replyPacket because the call may point it at a packet other than
      // buffer. In that case mustFree comes back as 0xFF and the packet has to be returned.
      const uint8_t* body = replyPacket + rpc__data_offset();
      r.body.assign(body, body + replyLength);
    });
    if (mustFree == 0xFF) rpc__free_pkt(replyPacket);
    return r;
  }
  // Returns a copy taken under the lock, so a caller can compare it while a listener thread may
  // still append.
  std::vector<std::string> calls() {
    std::lock_guard<std::mutex> lock(seen_.mutex);
    return seen_.calls;
  }

  Seen seen_;
  RpcSocketAddress address_{};
  uint32_t addressLength_ = sizeof(RpcSocketAddress);
  std::thread listener_;
  rpc_handle_t binding_ = 0;
};

// Builds the request by hand, independent of the writer under test. For "AGENT:NODE" the strings
// end at byte 13 and, after one pad byte, at 25; padding to 28 and three words make 40 bytes.
Bytes registerRequest(const std::string& node) {
  Bytes b;
  str(b, node.c_str());
  str(b, "AFFINITY");
  align(b, 4).u32(1920).u32(2).u32(0x80);
  return b;
}

// The one writer of the request, as agents send it, makes the bytes the reader takes.
TEST(RegisterRequestText, TheWriterMakesWhatTheReaderTakes) {
  RegisterRequest request;
  std::strcpy(request.node, "AGENT:NODE");
  std::strcpy(request.affinity, "AFFINITY");
  request.port = 1920;
  request.managerVersion = 2;
  request.managerFlags = 0x80;
  std::vector<uint8_t> area(512);
  StubWriter w(area.data(), area.size());
  writeRegisterRequest(w, request);
  // Vector equality includes the size, so the 512-byte area is cut to what was written.
  area.resize(w.length());
  EXPECT_EQ(area, registerRequest("AGENT:NODE").data);
}

TEST_F(ProxyStubs, RegisterAndStopReachTheirManagers) {
  Reply r = call(proxy_operation::kRegister, registerRequest("AGENT:NODE"));
  ASSERT_EQ(r.raised, 0u);
  // The reply to a registration is the routine's result and nothing else.
  ASSERT_EQ(r.body.size(), 4u);
  EXPECT_EQ(r.u32(0), 0x1234u);
  EXPECT_STREQ(seen_.reg.node, "AGENT:NODE");
  EXPECT_STREQ(seen_.reg.affinity, "AFFINITY");
  EXPECT_EQ(seen_.reg.port, 1920u);
  EXPECT_EQ(seen_.reg.managerVersion, 2u);
  EXPECT_EQ(seen_.reg.managerFlags, 0x80u);

  Bytes stop;
  stop.u32(11).u32(22).u32(5);
  r = call(proxy_operation::kStopped, stop);
  ASSERT_EQ(r.raised, 0u);
  EXPECT_EQ(r.u32(0), 0x210102bdu);
  EXPECT_EQ(seen_.stop.requestId[0], 11u);
  EXPECT_EQ(seen_.stop.requestId[1], 22u);
  EXPECT_EQ(seen_.stop.reason, 5u);
}

// Each request breaks one rule of the wire format, and the stub must raise the listed status
// instead of calling its routine. The check for an empty call list comes after the loop and so
// covers every case.
TEST_F(ProxyStubs, MalformedRequestsReachNoManager) {
  Bytes shortSample;
  shortSample.u32(1).u32(2).u16(3).u16(0);
  align(shortSample, 4).u32(0).u32(1).u32(16).u32(2).u32(0).u16(4);  // count 4 over maximum 3

  Bytes list;
  str(list, "NODE");
  align(list, 4).u32(2).u16(2).u16(2);  // last index 2 with count 2

  Bytes subnodeNoNul;
  // Four letters and 29 zeros fill the 33-byte node name, and the zeros at the end fill the fixed
  // arrays of 45, 9, 11 and 2 bytes. With all parts at full size, the missing NUL is the only
  // thing wrong.
  subnodeNoNul.text("THRU", 4).zeros(29);
  align(subnodeNoNul, 2).u16(3).u16(3).u16(3).text("A,B", 3).zeros(45 + 9 + 11 + 2);

  Bytes lookupNegative;
  lookupNegative.u32(0);
  str(lookupNegative, "");
  str(lookupNegative, "");
  lookupNegative.zeros(45);
  // The index is a signed 16-bit value, so -1 goes out as 0xFFFF.
  align(lookupNegative, 4).u32(0).u16(static_cast<uint16_t>(-1));

  struct Case {
    const char* what;
    uint32_t operation;
    Bytes request;
    uint32_t status;
  } cases[] = {
      {"node name of 128 characters", proxy_operation::kRegister, registerRequest(std::string(128, 'N')),
       rpc_status::kStringTooLong},
      {"stop that ends early", proxy_operation::kStopped, Bytes().u32(1).u32(2), rpc_status::kInvalidBound},
      {"sample blocks over their maximum", proxy_operation::kSample, shortSample, rpc_status::kInvalidBound},
      {"request list whose last index is not count - 1", proxy_operation::kRequestList, list,
       rpc_status::kInvalidBound},
      {"subnode list without its NUL", proxy_operation::kRegisterSubnode, subnodeNoNul,
       rpc_status::kInvalidBound},
      {"negative maximum index", proxy_operation::kNodeLookup, lookupNegative, rpc_status::kInvalidBound},
  };
  for (Case& c : cases) {
    // All cases fail on the same line, so the trace is what names the one that did.
    SCOPED_TRACE(c.what);
    EXPECT_EQ(call(c.operation, c.request).raised, c.status);
  }
  EXPECT_TRUE(calls().empty());
}

TEST_F(ProxyStubs, SampleRowsReachTheManager) {
  Bytes s;
  s.u32(9).u32(10).u16(2);
  // The maximum of 2 may exceed the count of 1; only the reverse is refused. The words describe 3
  // rows of 16 bytes for request 9, so 48 bytes of the 512-byte block are row data.
  align(s, 4).u32(0).u32(9).u32(16).u32(3).u32(0).u16(1);
  std::vector<uint8_t> block(512);
  for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<uint8_t>(i);
  s.text(reinterpret_cast<const char*>(block.data()), block.size());
  Reply r = call(proxy_operation::kSample, s);
  ASSERT_EQ(r.raised, 0u);
  EXPECT_EQ(r.u32(0), 7u);
  EXPECT_EQ(seen_.sampleId[0], 9u);
  EXPECT_EQ(seen_.sampleId[1], 10u);
}

// Every fixed array arrives full, without a NUL. The routine reads them as C strings, so the stub
// must overwrite the last byte: 33 letters become 32, 45 become 44, and "YY" becomes "Y".
TEST_F(ProxyStubs, SubnodeFixedArraysAreEndedBeforeTheManager) {
  Bytes b;
  b.text(std::string(33, 'T').c_str(), 33);
  const char list[] = "SUB1,SUB2 ";
  // The length field leaves out the NUL and is 10, while maximum and count include it and are 11.
  // The trailing blank belongs to the list and must survive.
  align(b, 2).u16(10).u16(sizeof list).u16(sizeof list).text(list, sizeof list);
  b.text(std::string(45, 'F').c_str(), 45).text("PRODUCTXX", 9).text("VERSION0123", 11).text("YY", 2);
  Reply r = call(proxy_operation::kRegisterSubnode, b);
  ASSERT_EQ(r.raised, 0u);
  EXPECT_EQ(r.u32(0), 0u);
  EXPECT_EQ(seen_.thrunode, std::string(32, 'T'));
  EXPECT_EQ(seen_.list, "SUB1,SUB2 ");
  EXPECT_EQ(seen_.listLength, 10);
  EXPECT_EQ(seen_.affinity, std::string(44, 'F'));
  EXPECT_EQ(seen_.product, "PRODUCTX");
  EXPECT_EQ(seen_.version, "VERSION012");
  EXPECT_EQ(seen_.statusText, "Y");
}

Bytes lookupRequest(int16_t maximumIndex) {
  Bytes b;
  b.u32(5);
  str(b, "FILTER");
  str(b, "");
  b.zeros(45);
  align(b, 4).u32(0).u16(static_cast<uint16_t>(maximumIndex));
  return b;
}

TEST_F(ProxyStubs, NodeLookupSendsTheFilledEntriesAndOneEmpty) {
  seen_.lookupFills = 2;
  Reply r = call(proxy_operation::kNodeLookup, lookupRequest(4));
  ASSERT_EQ(r.raised, 0u);
  EXPECT_STREQ(seen_.filter.name, "FILTER");
  EXPECT_EQ(r.u32(0), 15u);
  EXPECT_EQ(r.u16(4), 2u);
  // The maximum is the requested index plus one, 4 + 1, and the number of entries sent is the
  // filled count plus the empty one, 2 + 1.
  EXPECT_EQ(r.u16(6), 5u);
  EXPECT_EQ(r.u16(8), 3u);
  StubReader whole(r.body.data(), r.body.size(), ZOBR1_StaticData, filledStubData());
  // Steps over the ten bytes checked above, so that the entries are read from their place in the
  // body. After them come padding to 4 and the status word, and nothing may remain.
  whole.u32();
  whole.u16();
  whole.u16();
  whole.u16();
  AGX_NCS_NodeEntry e[3];
  for (auto& entry : e) readNodeEntry(whole, &entry);
  whole.align(4);
  EXPECT_EQ(whole.u32(), 0u);
  EXPECT_EQ(whole.remaining(), 0u);
  EXPECT_STREQ(e[0].name, "NODE0");
  EXPECT_STREQ(e[1].name, "NODE1");
  EXPECT_STREQ(e[1].listenerAddress, "ip:#127.0.0.1[1918]");
  // The manager filled the whole array with letters; one fewer comes back because the last byte
  // has to be the NUL.
  EXPECT_EQ(std::string(e[1].affinity), std::string(44, 'A'));
  EXPECT_EQ(e[1].flags, 0x101u);
  EXPECT_STREQ(e[2].name, "");
  EXPECT_EQ(e[2].flags, 0u);
}

// The smallest legal index leaves no room for a found node, so the three available fills are cut
// to none and only the empty entry is sent.
TEST_F(ProxyStubs, NodeLookupWithMaximumIndexZeroSendsOneEmptyEntry) {
  seen_.lookupFills = 3;
  Reply r = call(proxy_operation::kNodeLookup, lookupRequest(0));
  ASSERT_EQ(r.raised, 0u);
  EXPECT_EQ(r.u16(4), 0u);
  EXPECT_EQ(r.u16(6), 1u);
  EXPECT_EQ(r.u16(8), 1u);
}

TEST_F(ProxyStubs, RequestListsComeBackAsTheyCame) {
  uint8_t area[1024];
  StubWriter w(area, sizeof area);
  w.string("NODE", kRequestListNameArray);
  w.align(4);
  // Last index 1 goes with a count of 2; the stub refuses a list where the two disagree.
  w.u32(1);
  w.u16(2);
  w.u16(2);
  writeStoredRequest(w, sampleStoredRequest(100, "SIT_A"));
  writeStoredRequest(w, sampleStoredRequest(200, "SIT_B"));
  Bytes b;
  b.text(reinterpret_cast<const char*>(area), w.length());
  // Both operations take the same bytes and return the entries followed by the routine's result,
  // without repeating the last index.
  for (uint32_t op : {proxy_operation::kRequestList, proxy_operation::kRequestListAck}) {
    Reply r = call(op, b);
    ASSERT_EQ(r.raised, 0u);
    EXPECT_EQ(seen_.lastIndex, 1);
    StubReader reader(r.body.data(), r.body.size(), ZOBR1_StaticData, filledStubData());
    EXPECT_EQ(reader.u16(), 2u);
    EXPECT_EQ(reader.u16(), 2u);
    StoredRequest e[2];
    readStoredRequest(reader, e[0]);
    readStoredRequest(reader, e[1]);
    EXPECT_STREQ(e[1].SIT, "SIT_B");
    EXPECT_EQ(e[1].firstTimeWord, 200u);
    reader.align(4);
    EXPECT_EQ(reader.u32(), op == proxy_operation::kRequestList ? 3u : 4u);
  }
  ASSERT_EQ(seen_.list6.size(), 2u);
  EXPECT_STREQ(seen_.list6[0].SIT, "SIT_A");
}

// Takes its argument by value and returns the extended copy. Both extended registrations share
// this start: the strings end at byte 17, padding leads to 20, and six words end at 44.
Bytes extendedWords(Bytes b) {
  str(b, "AGENT");
  str(b, "SECOND");
  align(b, 4).u32(1920).u32(2).u32(0x80).u32(6).u32(0xAAAA).u32(0xBBBB);
  return b;
}

TEST_F(ProxyStubs, ExtendedRegistrationsAnswerNotSupported) {
  Bytes ex = extendedWords(Bytes());
  // Maximum and count are each one above their index: 3 gives 4, and 2 gives 3.
  ex.u16(3).u16(2).u16(4).u16(3).text("xyz", 3);  // maximum index 3, last index 2
  Reply r = call(proxy_operation::kRegisterEx, ex);
  ASSERT_EQ(r.raised, 0u);
  // Five zeroed words, indexes 0 and 0, maximum 1, count 1, the first byte zeroed, the status.
  ASSERT_EQ(r.body.size(), 20u + 8u + 1u + 3u + 4u);
  for (size_t at = 0; at < 20; at += 4) EXPECT_EQ(r.u32(at), 0u);
  EXPECT_EQ(r.u16(20), 0u);
  EXPECT_EQ(r.u16(22), 0u);
  EXPECT_EQ(r.u16(24), 1u);
  EXPECT_EQ(r.u16(26), 1u);
  EXPECT_EQ(r.body[28], 0u);
  // The single array byte ends at 29, so three pad bytes put the status at 32.
  EXPECT_EQ(r.u32(32), 0x21020001u);

  Bytes v1 = extendedWords(Bytes());
  // The count is the bytes in use plus one, here 3 + 1. Unlike the answer above, this one returns
  // the work area as sent, and its four bytes from 28 end at 32, where the status needs no
  // padding.
  v1.u16(9).u16(8).u16(3).u16(4).text("abc", 4);  // len 8, 3 bytes in use
  r = call(proxy_operation::kRegisterExV1, v1);
  ASSERT_EQ(r.raised, 0u);
  for (size_t at = 0; at < 20; at += 4) EXPECT_EQ(r.u32(at), 0u);
  EXPECT_EQ(r.u16(20), 9u);
  EXPECT_EQ(r.u16(22), 8u);
  EXPECT_EQ(r.u16(24), 3u);
  EXPECT_EQ(r.u16(26), 4u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(r.body.data() + 28), 3), "abc");
  EXPECT_EQ(r.u32(32), 0x21020001u);

  Bytes badIndexes = extendedWords(Bytes());
  badIndexes.u16(3).u16(2).u16(3).u16(3).text("xyz", 3);  // maximum 3 for maximum index 3
  EXPECT_EQ(call(proxy_operation::kRegisterEx, badIndexes).raised, rpc_status::kInvalidBound);
  Bytes badWork = extendedWords(Bytes());
  badWork.u16(9).u16(8).u16(3).u16(3).text("abc", 3);  // count 3 for 3 bytes in use
  EXPECT_EQ(call(proxy_operation::kRegisterExV1, badWork).raised, rpc_status::kInvalidBound);
}

// The proxy's own manager routines behind the stubs: registrations from the caller's address and
// node lookups in pages.
class ProxyManagers : public ProxyStubs {
 protected:
  // The base set-up registers the recording routines, so they are replaced here before the test
  // makes its first call. The registration list must exist before the proxy's own routines run.
  void SetUp() override {
    ZUN_CreateRegistrationList();
    ProxyStubs::SetUp();
    uint32_t st = 0;
    rpc__unregister(&proxyInterfaceSpec(), &st);
    rpc__register_mgr(&uuid__nil, &proxyInterfaceSpec(), proxyServerVector(), proxyManagerVector(), &st);
    ASSERT_EQ(st, 0u);
    AGX_AddRegistrationCallback(told, this);
  }
  void TearDown() override {
    // The callback holds a pointer to this fixture, so it is withdrawn before anything is torn
    // down. The nodes go too, since a later lookup would list them.
    AGX_RemoveRegistrationCallback(told, this);
    for (const char* n : {"PAGE:A", "PAGE:B", "PAGE:C"}) ZUN_RemoveRegistration(n, 0);
    ProxyStubs::TearDown();
  }
  // Static, because the callback is a plain function with a context pointer. It appends lines such
  // as "PAGE:B/Y" to the list that calls() copies.
  static void told(void* self, const std::shared_ptr<RegBind>& record, const char* text) {
    auto* me = static_cast<ProxyManagers*>(self);
    std::lock_guard<std::mutex> lock(me->seen_.mutex);
    me->seen_.calls.push_back(record->Name() + std::string("/") + text);
  }
};

TEST_F(ProxyManagers, RegisteredNodesComeBackInPages) {
  for (const char* n : {"PAGE:B", "PAGE:A", "PAGE:C"}) {
    Reply r = call(proxy_operation::kRegister, [&] {
      Bytes b;
      str(b, n);
      str(b, "AFF");
      align(b, 4).u32(40000).u32(2).u32(0x10);
      return b;
    }());
    ASSERT_EQ(r.raised, 0u);
    EXPECT_EQ(r.u32(0), 0u);
  }
  // Callbacks follow the order of arrival, B, A, C, while the lookups below return the nodes
  // sorted by name.
  EXPECT_EQ(calls(), (std::vector<std::string>{"PAGE:B/Y", "PAGE:A/Y", "PAGE:C/Y"}));
  std::shared_ptr<RegBind> record;
  ASSERT_EQ(ZUN_FindRegistration("PAGE:A", 0, &record), 0);
  // Checked with an assertion because the cast below is valid only for a record of this type. The
  // port comes from the request, not from the caller's socket.
  ASSERT_EQ(record->Type(), 1);
  RpcSocketAddress address{};
  ASSERT_GT(static_cast<RPCBind*>(record.get())->Address(&address), 0u);
  EXPECT_EQ(address.port, 40000u);

  // Pages of two from the start: the cursor advances while nodes remain, then returns to 0.
  std::vector<std::string> names;
  uint32_t cursor = 0;
  for (int page = 0; page < 2; ++page) {
    Bytes b;
    b.u32(cursor);
    str(b, "");
    str(b, "");
    b.zeros(45);
    align(b, 4).u32(0).u16(2);
    Reply r = call(proxy_operation::kNodeLookup, b);
    ASSERT_EQ(r.raised, 0u);
    StubReader reader(r.body.data(), r.body.size(), ZOBR1_StaticData, filledStubData());
    cursor = reader.u32();
    const uint16_t count = reader.u16();
    // With a maximum index of 2, a page has room for two nodes and the empty entry. Three nodes
    // therefore take two pages, A and B, then C, and the second sets the cursor back to 0.
    EXPECT_EQ(reader.u16(), 3u);
    EXPECT_EQ(reader.u16(), count + 1u);
    // Runs through count itself so that the closing empty entry is read as well; the i < count
    // tests keep it out of the names.
    for (uint16_t i = 0; i <= count; ++i) {
      AGX_NCS_NodeEntry e;
      readNodeEntry(reader, &e);
      if (i < count) names.push_back(e.name);
      if (i < count && std::string(e.name).rfind("PAGE:", 0) == 0) {
        EXPECT_STREQ(e.affinity, "AFF");
        EXPECT_EQ(e.flags, 0x10u);
      }
    }
  }
  EXPECT_EQ(cursor, 0u);
  EXPECT_EQ(names, (std::vector<std::string>{"PAGE:A", "PAGE:B", "PAGE:C"}));
}

TEST(RegisterRPCAgent, AddsTheAgentAndAppendsItToTheFile) {
  ZUN_CreateRegistrationList();
  // mkdtemp writes the chosen name over the X characters, so this has to be a writable array and
  // not a literal pointer.
  char dir[] = "/tmp/rpcagentXXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string path = std::string(dir) + "/zunndlst";
  // The address names no port, so the record gets the default one, and the line in the file shows
  // it in brackets.
  EXPECT_EQ(AGX_RegisterRPCAgent("RPCAGENT:X", "AFF", "ip:#127.0.0.1", kFamilyIp, 0, path.c_str()), 0);
  std::shared_ptr<RegBind> record;
  ASSERT_EQ(ZUN_FindRegistration("RPCAGENT:X", 0, &record), 0);
  RpcSocketAddress address{};
  ASSERT_GT(static_cast<RPCBind*>(record.get())->Address(&address), 0u);
  EXPECT_EQ(address.port, kDefaultAgentPort);
  FILE* file = std::fopen(path.c_str(), "r");
  ASSERT_NE(file, nullptr);
  char text[512] = {};
  // Reads one byte less than the zeroed buffer holds, which leaves a NUL for strstr.
  std::fread(text, 1, sizeof text - 1, file);
  std::fclose(file);
  EXPECT_NE(std::strstr(text, "RPCAGENT:X"), nullptr);
  EXPECT_NE(std::strstr(text, "ip:#127.0.0.1[38213]"), nullptr);
  // An address that cannot be parsed must return an error and leave no record behind.
  EXPECT_NE(AGX_RegisterRPCAgent("RPCAGENT:Y", "", "ip:#not an address[", kFamilyIp, 0, path.c_str()), 0);
  EXPECT_NE(ZUN_FindRegistration("RPCAGENT:Y", 0, &record), 0);
  ZUN_RemoveRegistration("RPCAGENT:X", 0);
  // The file goes first because rmdir removes only an empty directory.
  std::remove(path.c_str());
  rmdir(dir);
}

}  // namespace
