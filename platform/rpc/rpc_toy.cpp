/*
 * Implements eight small test operations as RPC stubs, and the client-side helper that calls them.
 * registerInterface gives the runtime the interface record and the stub table; a stub then reads
 * its arguments from behind the data offset, builds its answer and hands it to reply, except
 * fault, which ends by raising. In the other direction, call packs a body into a request, runs
 * rpc__sar inside a fault frame and copies the reply out. The one piece of changing state that
 * calls share is the Gathering record, used to make concurrent calls wait for each other.
 */
#include "platform/rpc/rpc_toy.h"

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>

#include "platform/base/fault.h"

namespace toy {
namespace {

// On entry *replyPacket must already point at the reply buffer, because the case where the data
// fit leaves it alone. The data offset counts against the buffer: if it were 100, a 1024-byte
// buffer would take 924 bytes of data, and 925 would go to a new packet.
void reply(const uint8_t* data, uint32_t length, uint8_t* /*replyBuffer*/, uint32_t replyBufferSize,
           uint8_t** replyPacket, uint32_t* replyLength, uint8_t* mustFree) {
  uint32_t offset = rpc__data_offset();
  if (offset + length > replyBufferSize) {
    *replyPacket = rpc__alloc_pkt(length);
    if (!*replyPacket) HOP1__Raise(rpc_status::kNoMemory);
    *mustFree = 0xFF;
  }
  // The bytes are copied before the stub returns, so stubs may pass pointers to their own locals.
  rpc__block_copy(data, *replyPacket + offset, length);
  *replyLength = length;
}

// Callers check that four bytes are present before they come here; this function has no length to
// check against.
uint32_t readU32(uint32_t drep, const uint8_t* source) {
  uint32_t value;
  ZOBR1_ConvertArray(drep, convert_kind::kInt32, source, &value, 1);
  return value;
}

#define TOY_STUB_ARGS                                                                              \
  rpc_handle_t handle, uint8_t *request, uint32_t requestLength, uint8_t *replyBuffer,             \
      uint32_t replyBufferSize, uint32_t drep, const void *managerVector, uint8_t **replyPacket, \
      uint32_t *replyLength, uint8_t *mustFree, uint32_t *status

void echo(TOY_STUB_ARGS) {
  (void)handle, (void)drep, (void)managerVector;
  reply(request + rpc__data_offset(), requestLength, replyBuffer, replyBufferSize, replyPacket,
        replyLength, mustFree);
  *status = 0;
}

void fault(TOY_STUB_ARGS) {
  (void)handle, (void)managerVector, (void)replyBuffer, (void)replyBufferSize, (void)replyPacket,
      (void)replyLength, (void)mustFree;
  // readU32 would otherwise read past the stub data.
  if (requestLength < 4) HOP1__Raise(rpc_status::kInvalidBound);
  uint32_t raised = readU32(drep, request + rpc__data_offset());
  *status = 0;
  HOP1__Raise(raised);
}

void whoami(TOY_STUB_ARGS) {
  (void)request, (void)requestLength, (void)drep, (void)managerVector;
  RpcSocketAddress caller{};
  uint32_t length = sizeof caller;
  uint32_t st = 0;
  rpc__inq_binding(handle, &caller, &length, &st);
  if (st != 0) HOP1__Raise(st);
  std::string text = rpcPrintableAddress(caller);
  // The text is sent by its size, without a terminating zero.
  reply(reinterpret_cast<const uint8_t*>(text.data()), static_cast<uint32_t>(text.size()), replyBuffer,
        replyBufferSize, replyPacket, replyLength, mustFree);
  *status = 0;
}

// Counts shared by concurrent gather calls and guarded by mutex. running falls as calls leave;
// started and peak only grow while the process lives.
struct Gathering {
  std::mutex mutex;
  std::condition_variable changed;
  uint32_t running = 0;
  uint32_t started = 0;
  uint32_t peak = 0;
};
Gathering& gathering() {
  // Never deleted, so a stub still waiting while the process exits keeps a valid mutex and
  // condition.
  static Gathering* g = new Gathering;
  return *g;
}

// In a fresh process with threads 3 and total 10, the first two calls wait; the third brings
// running and peak to 3, which releases all of them.
void gather(TOY_STUB_ARGS) {
  (void)handle, (void)managerVector;
  if (requestLength < 8) HOP1__Raise(rpc_status::kInvalidBound);
  uint32_t threads = readU32(drep, request + rpc__data_offset());
  uint32_t total = readU32(drep, request + rpc__data_offset() + 4);
  Gathering& g = gathering();
  uint32_t peak;
  {
    std::unique_lock<std::mutex> lock(g.mutex);
    // A call stays counted until its wait is over, so blocked calls count as running at once.
    ++g.running;
    ++g.started;
    g.peak = std::max(g.peak, g.running);
    // One arrival can satisfy several waiters, each with its own limits, so all of them are woken.
    g.changed.notify_all();
    // Bounded: a test that lost calls still ends.
    g.changed.wait_for(lock, std::chrono::seconds(20),
                       [&] { return g.peak >= threads || g.started >= total; });
    peak = g.peak;
    --g.running;
  }
  reply(reinterpret_cast<const uint8_t*>(&peak), 4, replyBuffer, replyBufferSize, replyPacket,
        replyLength, mustFree);
  *status = 0;
}

void describe(TOY_STUB_ARGS) {
  (void)handle, (void)managerVector;
  const uint8_t* body = request + rpc__data_offset();
  // Four bytes of number and at least the string's zero are required. The last byte must be that
  // zero, so the string ends inside the request.
  if (requestLength < 5 || body[requestLength - 1] != '\0') HOP1__Raise(rpc_status::kInvalidBound);
  // Eight bytes of header plus the string with its zero: a request of 7 bytes (number and "hi")
  // gives 8 + 7 - 4 = 11.
  std::vector<uint8_t> out(8 + requestLength - 4);
  std::memcpy(out.data(), &drep, 4);
  ZOBR1_ConvertArray(drep, convert_kind::kInt32, body, out.data() + 4, 1);
  rpc__cvt_string(drep, ZOBR1_StaticData, reinterpret_cast<const char*>(body + 4),
                  reinterpret_cast<char*>(out.data() + 8));
  reply(out.data(), static_cast<uint32_t>(out.size()), replyBuffer, replyBufferSize, replyPacket,
        replyLength, mustFree);
  *status = 0;
}

void packets(TOY_STUB_ARGS) {
  (void)handle, (void)request, (void)requestLength, (void)drep, (void)managerVector;
  uint32_t count = static_cast<uint32_t>(rpc__packets_in_use());
  reply(reinterpret_cast<const uint8_t*>(&count), 4, replyBuffer, replyBufferSize, replyPacket,
        replyLength, mustFree);
  *status = 0;
}

void small(TOY_STUB_ARGS) {
  (void)handle, (void)request, (void)requestLength, (void)drep, (void)managerVector;
  static const uint8_t twelve[12] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  reply(twelve, sizeof twelve, replyBuffer, replyBufferSize, replyPacket, replyLength, mustFree);
  *status = 0;
}

void ownHandle(TOY_STUB_ARGS) {
  (void)request, (void)requestLength, (void)drep, (void)managerVector;
  reply(reinterpret_cast<const uint8_t*>(&handle), 4, replyBuffer, replyBufferSize, replyPacket,
        replyLength, mustFree);
  *status = 0;
}

// The order must match enum Operation, whose values number the operations; a new one needs its
// entry at the same position in both.
const rpc_server_stub_t kStubs[kCount] = {echo, fault, whoami, gather, describe, packets, small, ownHandle};

}  // namespace

const RpcInterfaceSpec& spec() {
  static const RpcInterfaceSpec s = [] {
    RpcInterfaceSpec made{};
    made.version = 3;
    made.operationCount = kCount;
    made.id = NcsUuid{0x7A11C0DE, 0x0001, 0, 2, {0x7F, 0, 0, 1, 0, 0, 0}};
    return made;
  }();
  return s;
}

rpc_server_epv_t serverVector() { return kStubs; }

uint32_t registerInterface() {
  uint32_t st = 0;
  rpc__register_mgr(&uuid__nil, &spec(), serverVector(), nullptr, &st);
  return st;
}

Result call(rpc_handle_t handle, uint32_t operation, const std::vector<uint8_t>& body,
            const RpcInterfaceSpec* callSpec) {
  Result result;
  uint32_t offset = rpc__data_offset();
  uint8_t stackRequest[1024];
  uint8_t* request = stackRequest;
  bool allocated = offset + body.size() > sizeof stackRequest;
  // The size passed is that of the body alone, as in reply, although the data are written behind
  // the offset.
  if (allocated) request = rpc__alloc_pkt(static_cast<uint32_t>(body.size()));
  if (!request) {
    result.status = rpc_status::kNoMemory;
    return result;
  }
  if (!body.empty()) std::memcpy(request + offset, body.data(), body.size());
  uint8_t replyBuffer[1024];
  uint8_t* replyPacket = nullptr;
  uint32_t replyLength = 0;
  uint8_t mustFree = 0;
  uint32_t st = 0;
  // A status raised in rpc__sar comes back as the frame's result instead of leaving call, so the
  // request packet is still freed below.
  result.status = HOP1_RunInFrame([&] {
    rpc__sar(handle, 0, callSpec ? callSpec : &spec(), operation, request,
             static_cast<uint32_t>(body.size()), replyBuffer, sizeof replyBuffer, &replyPacket,
             &replyLength, &result.drep, &mustFree, &st);
  });
  if (result.status == 0) {
    // The bytes are copied out first, because the packet may be freed two lines on.
    result.reply.assign(replyPacket + offset, replyPacket + offset + replyLength);
    result.replyAllocated = mustFree != 0;
    if (mustFree) rpc__free_pkt(replyPacket);
  }
  if (allocated) rpc__free_pkt(request);
  return result;
}

std::vector<uint8_t> u32Body(std::initializer_list<uint32_t> words) {
  std::vector<uint8_t> bytes(words.size() * 4);
  size_t i = 0;
  for (uint32_t w : words) std::memcpy(bytes.data() + 4 * i++, &w, 4);
  return bytes;
}

// Answers 0 when four bytes do not fit at offset, which looks the same as a stored 0.
uint32_t u32At(const std::vector<uint8_t>& bytes, size_t offset) {
  uint32_t value = 0;
  if (offset + 4 <= bytes.size()) std::memcpy(&value, bytes.data() + offset, 4);
  return value;
}

}  // namespace toy
