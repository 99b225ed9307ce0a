// Registrations of the serving side and the interface inquiry every listener answers.
#include "platform/rpc/rpc_registrations.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>

#include "platform/base/fault.h"
#include "platform/rpc/rpc.h"
#include "platform/rpc/rpc_internal.h"

using rpc_internal::Registration;
using rpc_internal::setStatus;

namespace {

// Process-wide; never destroyed (see rpc.h).
struct Registrations {
  // Guards both vectors. The generation is raised with this lock held, but listen threads read it
  // without the lock.
  std::mutex mutex;
  std::vector<Registration> registrations;
  std::vector<std::pair<NcsUuid, NcsUuid>> objects;  // object, type
  // Starts at 1 while a cache starts at 0, so the first look-up of every cache copies the vectors.
  std::atomic<uint64_t> generation{1};               // bumped by every change
};
Registrations& registrations() {
  static Registrations* r = new Registrations;
  return *r;
}

// Written as an ordinary server stub, so the inquiry is dispatched like any other call. On entry
// *replyPacket must already point at the reply buffer: it is replaced only when that buffer is too
// small.
void inquireInterfaces(rpc_handle_t, uint8_t* request, uint32_t requestLength, uint8_t*,
                       uint32_t replyBufferSize, uint32_t, const void*, uint8_t** replyPacket,
                       uint32_t* replyLength, uint8_t* mustFree, uint32_t* status) {
  if (requestLength != 4) HOP1__Raise(rpc_status::kInvalidArgument);
  uint32_t maximum;
  // Copied rather than read through a cast, since the body has no promised alignment for a u32.
  std::memcpy(&maximum, request + rpc__data_offset(), 4);
  // Bounds the reply whatever the caller asks for. A maximum of 0 is valid and gives a reply with
  // count 0 and no records.
  maximum = std::min<uint32_t>(maximum, 256);
  std::vector<rrpc_interface_record> records;
  {
    Registrations& s = registrations();
    std::lock_guard<std::mutex> lock(s.mutex);
    for (const auto& r : s.registrations) {
      if (records.size() >= maximum) break;
      // One interface can be registered for several object types. It is listed once, with the
      // version and operation count of its earliest registration.
      bool seen = std::any_of(records.begin(), records.end(),
                              [&](const rrpc_interface_record& held) { return uuid__equal(&held.id, &r.spec->id); });
      if (seen) continue;
      rrpc_interface_record record{};
      record.id = r.spec->id;
      record.version = r.spec->version;
      record.operationCount = r.spec->operationCount;
      records.push_back(record);
    }
  }
  uint32_t count = static_cast<uint32_t>(records.size());
  uint32_t size = 4 + count * static_cast<uint32_t>(sizeof(rrpc_interface_record));
  // replyBufferSize counts the frame header as well as the body, hence the data offset on the
  // left. rpc__alloc_pkt takes the body length alone and adds the header itself.
  if (rpc__data_offset() + size > replyBufferSize) {
    *replyPacket = rpc__alloc_pkt(size);
    if (!*replyPacket) HOP1__Raise(rpc_status::kNoMemory);
    *mustFree = 0xFF;
  }
  uint8_t* out = *replyPacket + rpc__data_offset();
  std::memcpy(out, &count, 4);
  if (count) std::memcpy(out + 4, records.data(), count * sizeof(rrpc_interface_record));
  *replyLength = size;
  *status = 0;
}
// Indexed by operation number. find lets only operation 0 through for this interface, so the
// single entry is enough.
constexpr rpc_server_stub_t kInquiryStubs[] = {inquireInterfaces};

}  // namespace

const RpcInterfaceSpec& rpc_internal::rrpcSpec() {
  static constexpr RpcInterfaceSpec spec = [] {
    RpcInterfaceSpec x{};
    x.version = 0;
    x.operationCount = 1;
    x.id = NcsUuid{0x47f5a0c1, 0x0001, 0, 0x0d, {0x72, 0x72, 0x70, 0x63, 0x00, 0x00, 0x01}};
    return x;
  }();
  return spec;
}

// Answers either a registration with rejectStatus 0 or a reject status with an empty registration.
// The inquiry interface is tested first, so it needs no registration and a manager registered
// under its UUID is never reached.
rpc_internal::Dispatch rpc_internal::RegistrationCache::find(const FrameHeader& frame) {
  if (uuid__equal(&frame.interfaceId, &rrpcSpec().id)) {
    Dispatch d;
    if (frame.interfaceVersion != rrpcSpec().version) {
      d.rejectStatus = rpc_status::kWrongVersion;
    } else if (frame.operation != 0) {
      d.rejectStatus = rpc_status::kOperationOutOfRange;
    } else {
      d.registration = {&rrpcSpec(), uuid__nil, kInquiryStubs, nullptr};
    }
    return d;
  }
  Registrations& s = registrations();
  // The acquire load pairs with the release in the registering calls. While the numbers agree, no
  // lock is taken and the thread works on its own copies.
  if (generation_ != s.generation.load(std::memory_order_acquire)) {
    std::lock_guard<std::mutex> lock(s.mutex);
    registrations_ = s.registrations;
    objects_ = s.objects;
    // Relaxed is enough here: the number changes only under the lock held now, so it belongs to
    // exactly the vectors just copied.
    generation_ = s.generation.load(std::memory_order_relaxed);
  }
  // An object nobody registered keeps the nil type, so managers registered for the nil type serve
  // it.
  NcsUuid type = uuid__nil;
  for (const auto& [object, objectType] : objects_) {
    if (uuid__equal(&object, &frame.objectId)) type = objectType;
  }
  Dispatch d;
  // The status gets more precise as the scan goes on. With only version 1 registered, a frame
  // asking for version 2 ends as kWrongVersion; with the right version but no manager for the
  // object's type, it stays kUnknownInterface.
  d.rejectStatus = rpc_status::kUnknownInterface;
  for (const auto& r : registrations_) {
    if (!uuid__equal(&r.spec->id, &frame.interfaceId)) continue;
    if (r.spec->version != frame.interfaceVersion) {
      d.rejectStatus = rpc_status::kWrongVersion;
      continue;
    }
    if (!uuid__equal(&r.type, &type)) continue;
    // A null entry in the server vector counts as an operation that does not exist, so the caller
    // gets a reject instead of a call through null.
    if (frame.operation >= r.spec->operationCount || !r.serverVector[frame.operation]) {
      d.rejectStatus = rpc_status::kOperationOutOfRange;
      return d;
    }
    d.rejectStatus = 0;
    d.registration = r;
    return d;
  }
  return d;
}

void rpc__register_object(const NcsUuid* object, const NcsUuid* type, uint32_t* status) {
  if (!object || !type) {
    setStatus(status, rpc_status::kInvalidArgument);
    return;
  }
  Registrations& s = registrations();
  std::lock_guard<std::mutex> lock(s.mutex);
  for (auto& [held, heldType] : s.objects) {
    if (uuid__equal(&held, object)) {
      // An object has one type at a time; registering it again changes the type, which keeps
      // find's scan to a single match.
      heldType = *type;
      s.generation.fetch_add(1, std::memory_order_release);
      setStatus(status, 0);
      return;
    }
  }
  s.objects.emplace_back(*object, *type);
  s.generation.fetch_add(1, std::memory_order_release);
  setStatus(status, 0);
}

// The spec and both vectors are kept as pointers, here and in the threads' copies, so they must
// outlive the registration and the calls it serves. The key is interface UUID and type without the
// version: registering version 2 for a type that has version 1 replaces it.
void rpc__register_mgr(const NcsUuid* type, const RpcInterfaceSpec* spec,
                       rpc_server_epv_t serverVector, const void* managerVector, uint32_t* status) {
  if (!type || !spec || !serverVector) {
    setStatus(status, rpc_status::kInvalidArgument);
    return;
  }
  Registrations& s = registrations();
  std::lock_guard<std::mutex> lock(s.mutex);
  for (auto& r : s.registrations) {
    if (uuid__equal(&r.spec->id, &spec->id) && uuid__equal(&r.type, type)) {
      r = {spec, *type, serverVector, managerVector};
      s.generation.fetch_add(1, std::memory_order_release);
      setStatus(status, 0);
      return;
    }
  }
  s.registrations.push_back({spec, *type, serverVector, managerVector});
  s.generation.fetch_add(1, std::memory_order_release);
  setStatus(status, 0);
}

// Removes the interface for all types and versions at once. Each listen thread notices at its next
// look-up; a call already dispatched goes on with the registration it was given.
void rpc__unregister(const RpcInterfaceSpec* spec, uint32_t* status) {
  if (!spec) {
    setStatus(status, rpc_status::kInvalidArgument);
    return;
  }
  Registrations& s = registrations();
  std::lock_guard<std::mutex> lock(s.mutex);
  size_t before = s.registrations.size();
  std::erase_if(s.registrations, [&](const Registration& r) { return uuid__equal(&r.spec->id, &spec->id); });
  s.generation.fetch_add(1, std::memory_order_release);
  setStatus(status, s.registrations.size() == before ? rpc_status::kNotRegistered : 0);
}
