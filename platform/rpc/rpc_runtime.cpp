// Handle table, packets, UUIDs, the location-broker table and socket I/O helpers.
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <random>
#include <unordered_map>

#include "platform/rpc/rpc.h"
#include "platform/rpc/rpc_frame.h"
#include "platform/rpc/rpc_internal.h"
#include "platform/rpc/rpc_settings.h"

using rpc_internal::Binding;
using rpc_internal::Clock;
using rpc_internal::Io;

using rpc_internal::setStatus;

namespace {

struct HandleTable {
  std::mutex mutex;
  std::unordered_map<rpc_handle_t, Binding> bindings;
  // The handle given out last. Counting on from it, instead of taking the lowest free number,
  // keeps a freed handle from being reused soon, so stale handles fail rather than reach another
  // binding.
  rpc_handle_t last = 0;
};
// Never destroyed: listen threads may still free per-call handles while the process exits.
HandleTable& handles() {
  static HandleTable* table = new HandleTable;
  return *table;
}

// A call handle is this bit, a 23-bit generation in bits 8 to 30 and the slot in bits 0 to 7.
constexpr rpc_handle_t kCallHandleBit = 0x80000000u;
// Must stay 256: the slot is the low byte of a handle, and look-ups index the array with that byte
// without a further range check.
constexpr uint32_t kCallSlots = 256;

// One listen thread's call in progress. The mutex is per slot, so threads meet on it only when
// they use the same slot's handle.
struct CallSlot {
  std::mutex mutex;
  // Raised for every call, so that a handle kept from an earlier call no longer matches.
  uint32_t generation = 0;
  bool open = false;
  Binding binding;
};
CallSlot* callSlots() {
  static CallSlot* slots = new CallSlot[kCallSlots];  // never destroyed, see rpc.h
  return slots;
}

// 0, or why a binding cannot take the address.
uint32_t bindingAddressStatus(const RpcSocketAddress* address, uint32_t length) {
  // Callers copy `length` bytes once this has passed, so both bounds come before any use of the
  // address, the family included.
  if (!address || length < kSocketAddressLength || length > kSocketAddressMax) {
    return rpc_status::kInvalidArgument;
  }
  return rpcFamilyUsable(address->family) ? 0 : rpc_status::kFamilyNotUsable;
}

// A plain count that orders no other memory, hence relaxed operations throughout.
std::atomic<long> packetsInUse{0};

// Ahead of each packet: its capacity, so the runtime can check what a stub says it wrote.
struct PacketPrefix {
  // Two 8-byte fields make the prefix 16 bytes, so the packet behind it stays aligned for 8-byte
  // values.
  uint64_t capacity;
  uint64_t marker;
};
constexpr uint64_t kPacketMarker = 0x5A4F42504B543031ull;

struct BrokerTable {
  std::mutex mutex;
  std::vector<broker_entry> entries;
};
BrokerTable& broker() {
  static BrokerTable* table = new BrokerTable;
  return *table;
}
constexpr size_t kMaxBrokerEntries = kLbMaxEntries;

// Type, flags and annotation are not part of an entry's identity. The lengths are compared before
// the bytes, and both must already be within the size of saddr.
bool sameBrokerEntry(const broker_entry& a, const broker_entry& b) {
  return uuid__equal(&a.object, &b.object) && uuid__equal(&a.interfaceId, &b.interfaceId) &&
         a.saddrLength == b.saddrLength && std::memcmp(&a.saddr, &b.saddr, a.saddrLength) == 0;
}

}  // namespace

namespace rpc_internal {

// Takes the next number that is neither 0, the failure answer of rpc__bind, nor in use. After
// 0x7FFFFFFF the sum is 0x80000000, which the mask turns into 0; the loop skips that and tries 1.
rpc_handle_t addBinding(const Binding& binding) {
  HandleTable& table = handles();
  std::lock_guard<std::mutex> lock(table.mutex);
  do {
    table.last = (table.last + 1) & ~kCallHandleBit;
  } while (table.last == 0 || table.bindings.count(table.last) != 0);
  table.bindings[table.last] = binding;
  return table.last;
}

// For slot 3 the first call gets handle 0x80000103 and the next one 0x80000203: same slot, next
// generation.
rpc_handle_t openCallBinding(uint32_t slot, const NcsUuid& object, const RpcSocketAddress& caller) {
  CallSlot& c = callSlots()[slot % kCallSlots];
  std::lock_guard<std::mutex> lock(c.mutex);
  // Wraps at 23 bits so that the shifted generation cannot run into the top bit.
  c.generation = (c.generation + 1) & 0x7FFFFF;
  c.open = true;
  c.binding.object = object;
  c.binding.address = caller;
  c.binding.length = kSocketAddressLength;
  return kCallHandleBit | c.generation << 8 | (slot % kCallSlots);
}

// Closes whatever call the slot holds, without comparing the generation. A thread therefore closes
// its call before it opens the next one in the same slot.
void closeCallBinding(rpc_handle_t handle) {
  CallSlot& c = callSlots()[handle & 0xFF];
  std::lock_guard<std::mutex> lock(c.mutex);
  c.open = false;
}

// Copies the binding out under the lock, so the caller can go on using it after the handle has
// been freed or changed by another thread.
bool findBinding(rpc_handle_t handle, Binding* out) {
  if (handle & kCallHandleBit) {
    CallSlot& c = callSlots()[handle & 0xFF];
    std::lock_guard<std::mutex> lock(c.mutex);
    // With the slot at generation 2, handle 0x80000103 fails here even though a call is open.
    if (!c.open || c.generation != ((handle >> 8) & 0x7FFFFF)) return false;
    *out = c.binding;
    return true;
  }
  HandleTable& table = handles();
  std::lock_guard<std::mutex> lock(table.mutex);
  auto it = table.bindings.find(handle);
  if (it == table.bindings.end()) return false;
  *out = it->second;
  return true;
}

// Looks in the table only, so the handle of a call in progress answers false.
bool setBindingShortTimeouts(rpc_handle_t handle, bool on) {
  HandleTable& table = handles();
  std::lock_guard<std::mutex> lock(table.mutex);
  auto it = table.bindings.find(handle);
  if (it == table.bindings.end()) return false;
  it->second.shortTimeouts = on;
  return true;
}

bool removeBinding(rpc_handle_t handle) {
  HandleTable& table = handles();
  std::lock_guard<std::mutex> lock(table.mutex);
  return table.bindings.erase(handle) != 0;
}

// The packet must be the very pointer rpc__alloc_pkt returned; the marker is not checked here. The
// cast loses nothing, as the stored capacity came from a uint32_t.
uint32_t packetCapacity(const uint8_t* packet) {
  const auto* prefix = reinterpret_cast<const PacketPrefix*>(packet - sizeof(PacketPrefix));
  return static_cast<uint32_t>(prefix->capacity);
}

// The port is held in host order and swapped here; the four address bytes are already in network
// order and are copied as they stand.
sockaddr_in toSockaddr(const RpcSocketAddress& address) {
  sockaddr_in in{};
  in.sin_family = AF_INET;
  in.sin_port = htons(address.port);
  std::memcpy(&in.sin_addr, address.netaddr, 4);
  return in;
}

// Whole milliseconds plus one, so poll does not wake just before the deadline: 2.7 ms left gives
// 3. Less than 1 ms gives 0, and callers then retry without sleeping. The cap keeps the value
// within int; for a later deadline the callers' loops simply poll again.
static int millisecondsUntil(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  if (left <= 0) return 0;
  return left > 1000000 ? 1000000 : static_cast<int>(left) + 1;
}

Io writeAll(int fd, const uint8_t* data, size_t size, Clock::time_point deadline) {
  size_t done = 0;
  while (done < size) {
    // Without MSG_NOSIGNAL, writing to a connection the peer has closed would raise SIGPIPE and by
    // default end the process; with it the call fails with EPIPE and becomes kReset.
    ssize_t n = send(fd, data + done, size - done, MSG_NOSIGNAL);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // Tested only when the socket has no room, so a write that keeps making progress is not cut
      // off by the deadline.
      if (Clock::now() >= deadline) return Io::kTimeout;
      pollfd p{fd, POLLOUT, 0};
      // Time-out, interruption and readiness all lead back to send, and the deadline test above
      // ends the loop.
      int r = poll(&p, 1, millisecondsUntil(deadline));
      if (r < 0 && errno != EINTR) return Io::kError;
      continue;
    }
    if (n < 0 && (errno == EPIPE || errno == ECONNRESET)) return Io::kReset;
    return Io::kError;
  }
  return Io::kOk;
}

// Polls before reading, and with a deadline already past still returns data that is waiting.
// `size` must not be 0: recv would answer 0, which is taken for a closed connection.
Io readSome(int fd, uint8_t* data, size_t size, Clock::time_point deadline, size_t* got) {
  *got = 0;
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    int ready = poll(&p, 1, millisecondsUntil(deadline));
    if (ready < 0 && errno != EINTR) return Io::kError;
    // poll can come back early because of the capped wait, so the clock decides whether this is a
    // time-out.
    if (ready == 0 && Clock::now() >= deadline) return Io::kTimeout;
    if (ready <= 0) continue;
    ssize_t n = recv(fd, data, size, 0);
    if (n > 0) {
      *got = static_cast<size_t>(n);
      return Io::kOk;
    }
    if (n == 0) return Io::kClosed;
    // Readiness can turn out to be stale on a non-blocking socket; wait again instead of failing.
    if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
    return errno == ECONNRESET ? Io::kReset : Io::kError;
  }
}

// On failure *got keeps the bytes read so far, so a caller can tell a connection closed before the
// first byte (kClosed with 0) from one cut in the middle.
Io readAll(int fd, uint8_t* data, size_t size, Clock::time_point deadline, size_t* got) {
  *got = 0;
  while (*got < size) {
    ssize_t n = recv(fd, data + *got, size - *got, 0);
    if (n > 0) {
      *got += static_cast<size_t>(n);
      continue;
    }
    if (n == 0) return Io::kClosed;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      // Reached only when nothing is buffered, so bytes that have already arrived are read even
      // after the deadline.
      if (Clock::now() >= deadline) return Io::kTimeout;
      pollfd p{fd, POLLIN, 0};
      int r = poll(&p, 1, millisecondsUntil(deadline));
      if (r < 0 && errno != EINTR) return Io::kError;
      continue;
    }
    if (errno == ECONNRESET) return Io::kReset;
    return Io::kError;
  }
  return Io::kOk;
}

}  // namespace rpc_internal

// ---- UUIDs

const NcsUuid uuid__nil{};

// Seconds in timeHigh plus 88 generated bits: 16 each in timeLow and reserved, 56 in host. UUIDs
// made within one second differ by those bits alone.
void uuid__gen(NcsUuid* uuid) {
  static std::mutex mutex;
  static std::mt19937_64* generator = new std::mt19937_64(std::random_device{}());
  uint64_t a, b;
  {
    // The generator is shared and not thread-safe; the lock covers just the two draws.
    std::lock_guard<std::mutex> lock(mutex);
    a = (*generator)();
    b = (*generator)();
  }
  uuid->timeHigh = static_cast<uint32_t>(std::time(nullptr));
  uuid->timeLow = static_cast<uint16_t>(a);
  uuid->reserved = static_cast<uint16_t>(a >> 16);
  uuid->family = 13;  // marks a generated UUID, so it is never nil
  // Takes 7 of the 8 bytes of b, the size of host.
  std::memcpy(uuid->host, &b, sizeof uuid->host);
}

// Comparing raw bytes works because the fields, 4 + 2 + 2 + 1 + 7, fill the 16 bytes without
// padding.
bool uuid__equal(const NcsUuid* a, const NcsUuid* b) { return std::memcmp(a, b, sizeof(NcsUuid)) == 0; }

// Writes 36 characters and a NUL, so `text` needs kUuidTextSize bytes. The reserved field is left
// out: two UUIDs that differ only there have the same text.
void uuid__encode(const NcsUuid* uuid, char* text) {
  std::snprintf(text, kUuidTextSize, "%08x%04x.%02x.%02x.%02x.%02x.%02x.%02x.%02x.%02x", uuid->timeHigh,
                uuid->timeLow, uuid->family, uuid->host[0], uuid->host[1], uuid->host[2], uuid->host[3],
                uuid->host[4], uuid->host[5], uuid->host[6]);
}

// ---- Packets

uint16_t rpc__data_offset() { return kFrameHeaderSize; }

// One block holds prefix, header space and body: a length of 5000 allocates 16 + 64 + 5000 = 5080
// bytes, and the pointer returned is just past the prefix. Null means too long or out of memory,
// and neither is counted. The contents are not cleared.
uint8_t* rpc__alloc_pkt(uint32_t length) {
  if (length > kRpcMaxBody) return nullptr;
  void* block = std::malloc(sizeof(PacketPrefix) + kFrameHeaderSize + length);
  if (!block) return nullptr;
  auto* prefix = static_cast<PacketPrefix*>(block);
  // Body bytes only, without the header, to match what packetCapacity promises.
  prefix->capacity = length;
  prefix->marker = kPacketMarker;
  packetsInUse.fetch_add(1, std::memory_order_relaxed);
  return reinterpret_cast<uint8_t*>(prefix + 1);
}

// Null is ignored. Anything else must be the start of a packet, not its stub data, because the
// prefix is looked for right before the pointer.
void rpc__free_pkt(uint8_t* packet) {
  if (!packet) return;
  auto* prefix = reinterpret_cast<PacketPrefix*>(packet - sizeof(PacketPrefix));
  if (prefix->marker != kPacketMarker) std::abort();  // not a packet of this runtime
  prefix->marker = 0;
  packetsInUse.fetch_sub(1, std::memory_order_relaxed);
  std::free(prefix);
}

long rpc__packets_in_use() { return packetsInUse.load(std::memory_order_relaxed); }

// malloc(0) may return null; asking for at least 1 byte leaves null to mean out of memory.
void* rpc__malloc(size_t size) { return std::malloc(size ? size : 1); }
void rpc__free(void* pointer) { std::free(pointer); }
// Source comes first, the reverse of memmove. The ranges may overlap, and with length 0 the
// pointers are not touched.
void rpc__block_copy(const void* source, void* destination, size_t length) {
  if (length) std::memmove(destination, source, length);
}

// ---- Bindings

rpc_handle_t rpc__bind(const NcsUuid* object, const RpcSocketAddress* address, uint32_t length,
                       uint32_t* status) {
  if (uint32_t st = bindingAddressStatus(address, length); st != 0) {
    setStatus(status, st);
    return 0;
  }
  Binding binding;
  // A missing object is allowed and becomes the nil UUID.
  binding.object = object ? *object : uuid__nil;
  std::memcpy(&binding.address, address, length);
  binding.length = length;
  setStatus(status, 0);
  return rpc_internal::addBinding(binding);
}

void rpc__set_short_timeout(rpc_handle_t handle, uint32_t on, uint32_t* status) {
  setStatus(status, rpc_internal::setBindingShortTimeouts(handle, on != 0) ? 0 : rpc_status::kInvalidHandle);
}

// Points an existing handle at another address and keeps its object and time-out setting. The
// address is checked first, so a refused one leaves the binding as it was. Handles of calls in
// progress are not in this table and answer kInvalidHandle.
void rpc__set_binding(rpc_handle_t handle, const RpcSocketAddress* address, uint32_t length,
                      uint32_t* status) {
  if (uint32_t st = bindingAddressStatus(address, length); st != 0) {
    setStatus(status, st);
    return;
  }
  HandleTable& table = handles();
  std::lock_guard<std::mutex> lock(table.mutex);
  auto it = table.bindings.find(handle);
  if (it == table.bindings.end()) {
    setStatus(status, rpc_status::kInvalidHandle);
    return;
  }
  // Cleared first, so that a shorter address leaves no bytes of the earlier one behind.
  it->second.address = RpcSocketAddress{};
  std::memcpy(&it->second.address, address, length);
  it->second.length = length;
  setStatus(status, 0);
}

// Also takes the handle of a call in progress, which lets a server stub ask for its caller's
// address. On entry *length is the room at `address`, on success the bytes written; on failure it
// is unchanged.
void rpc__inq_binding(rpc_handle_t handle, RpcSocketAddress* address, uint32_t* length,
                      uint32_t* status) {
  Binding binding;
  if (!rpc_internal::findBinding(handle, &binding)) {
    setStatus(status, rpc_status::kInvalidHandle);
    return;
  }
  if (!address || !length || *length < binding.length) {
    setStatus(status, rpc_status::kBufferTooSmall);
    return;
  }
  std::memcpy(address, &binding.address, binding.length);
  *length = binding.length;
  setStatus(status, 0);
}

void rpc__free_handle(rpc_handle_t handle, uint32_t* status) {
  // A call's own handle belongs to the runtime until the stub returns.
  if (handle & kCallHandleBit) {
    setStatus(status, rpc_status::kInvalidHandle);
    return;
  }
  setStatus(status, rpc_internal::removeBinding(handle) ? 0 : rpc_status::kInvalidHandle);
}

// ---- Location broker

void lbLocalRegister(const NcsUuid* object, const NcsUuid* type, const NcsUuid* interfaceId,
                  uint32_t flags, const char* annotation, const RpcSocketAddress* address,
                  uint32_t length, broker_entry* entry, uint32_t* status) {
  if (!object || !type || !interfaceId || !address || length < 3 || length > kSocketAddressMax ||
      flags > lb_flags::kLocalOnly) {
    setStatus(status, rpc_status::kInvalidArgument);
    return;
  }
  // Looks at no more than 64 characters, so an overlong string is refused without being measured
  // to its end.
  size_t annotationLength = annotation ? strnlen(annotation, 64) : 0;
  if (annotationLength > 63) {
    setStatus(status, rpc_status::kStringTooLong);
    return;
  }
  // Zero-filled, which supplies the NUL after the annotation.
  broker_entry record{};
  record.object = *object;
  record.objectType = *type;
  record.interfaceId = *interfaceId;
  record.flags = flags;
  if (annotationLength) std::memcpy(record.annotation, annotation, annotationLength);
  record.saddrLength = length;
  std::memcpy(&record.saddr, address, length);
  BrokerTable& table = broker();
  std::lock_guard<std::mutex> lock(table.mutex);
  bool replaced = false;
  for (auto& held : table.entries) {
    if (sameBrokerEntry(held, record)) {
      // Replaced in place and before the capacity test, so an existing entry can be renewed even
      // when the table is full.
      held = record;
      replaced = true;
      break;
    }
  }
  if (!replaced) {
    if (table.entries.size() >= kMaxBrokerEntries) {
      setStatus(status, rpc_status::kBrokerFull);
      return;
    }
    table.entries.push_back(record);
  }
  // Handed back so the caller can later pass it to lbLocalUnregister; written only on success.
  if (entry) *entry = record;
  setStatus(status, 0);
}

void lbLocalUnregister(const broker_entry* entry, uint32_t* status) {
  // The length is checked first because the comparison reads that many bytes of both addresses.
  if (!entry || entry->saddrLength < 3 || entry->saddrLength > kSocketAddressMax) {
    setStatus(status, rpc_status::kInvalidArgument);
    return;
  }
  BrokerTable& table = broker();
  std::lock_guard<std::mutex> lock(table.mutex);
  for (auto it = table.entries.begin(); it != table.entries.end(); ++it) {
    // Registration keeps identities unique, so the first match is the only one. An entry whose
    // annotation or flags have changed since still matches.
    if (sameBrokerEntry(*it, *entry)) {
      table.entries.erase(it);
      setStatus(status, 0);
      return;
    }
  }
  setStatus(status, rpc_status::kBrokerNotFound);
}

// Returns a copy taken under the lock, a snapshot that later registrations do not alter.
std::vector<broker_entry> lbEntries() {
  BrokerTable& table = broker();
  std::lock_guard<std::mutex> lock(table.mutex);
  return table.entries;
}
