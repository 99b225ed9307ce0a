// The broker calls: this process's table and the broker daemons reached over the runtime.
#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/base/fault.h"
#include "platform/rpc/lb.h"
#include "platform/rpc/lb_wire.h"
#include "platform/rpc/rpc_internal.h"
#include "platform/rpc/rpc_settings.h"

using rpc_internal::setStatus;

namespace {

// Read by brokerCall at each call, so a change applies to the calls that start after it. Atomic
// because threads may switch it while others are calling.
std::atomic<bool> shortTimeouts{true};

// length is the number of bytes of address in use, and the two are passed on together.
struct BrokerAddress {
  RpcSocketAddress address{};
  uint32_t length = 0;
};

// The mutex guards chosen. While chosen is empty, globalBroker falls back to the name in the
// settings.
struct GlobalBinding {
  std::mutex mutex;
  std::optional<BrokerAddress> chosen;  // ZOBG0_AgentSetBinding, over the setting
};
GlobalBinding& globalBinding() {
  // Allocated once and never deleted, so broker calls made while static objects are being
  // destroyed still find a live mutex.
  static GlobalBinding* binding = new GlobalBinding;
  return *binding;
}

uint16_t wellKnownPort() { return rpcCurrentSettings().brokerPort; }

// A broker address as given, its port 0 replaced by the well-known port.
BrokerAddress brokerAt(const RpcSocketAddress& address, uint32_t length) {
  BrokerAddress b;
  // Limits the copy to kSocketAddressMax whatever length the caller gives. Bytes beyond the copied
  // length stay zero from the initializer of BrokerAddress.
  b.length = std::min<uint32_t>(length, kSocketAddressMax);
  std::memcpy(&b.address, &address, b.length);
  if (b.address.port == 0) b.address.port = wellKnownPort();
  return b;
}

// Builds this host's address from the first usable address family, the host's own network address
// in it and the configured port. A configured port of 0 or any failing step gives no broker, and
// the callers decide what that means.
std::optional<BrokerAddress> localBroker() {
  const RpcSettings& settings = rpcCurrentSettings();
  if (settings.brokerPort == 0) return std::nullopt;
  uint32_t families[2], count = 2, st = 0;
  socket__valid_families(&count, families, &st);
  if (st != 0 || count == 0) return std::nullopt;
  BrokerAddress b;
  uint32_t netaddrLength = kNetaddrMax;
  uint8_t netaddr[kNetaddrMax];
  socket__inq_my_netaddr(families[0], netaddr, &netaddrLength, &st);
  if (st != 0) return std::nullopt;
  b.address.family = static_cast<uint16_t>(families[0]);
  // Starts as the full size of the address, and the two calls below take it by pointer along with
  // the address.
  b.length = sizeof b.address;
  socket__set_netaddr(&b.address, &b.length, netaddr, netaddrLength, &st);
  if (st == 0) socket__set_port(&b.address, &b.length, settings.brokerPort, &st);
  if (st != 0) return std::nullopt;
  return b;
}

// An address set with ZOBG0_AgentSetBinding wins over the name in the settings. The lock covers
// only the copy of chosen and is released before the name is parsed.
std::optional<BrokerAddress> globalBroker() {
  {
    GlobalBinding& g = globalBinding();
    std::lock_guard<std::mutex> lock(g.mutex);
    if (g.chosen) return g.chosen;
  }
  const std::string& name = rpcCurrentSettings().globalBroker;
  if (name.empty()) return std::nullopt;
  RpcSocketAddress address{};
  uint32_t length = sizeof address, st = 0;
  // The name is parsed anew on each call. One that does not parse is treated like no name at all,
  // so callers then see no global broker.
  socket__from_name(0, name.c_str(), static_cast<uint32_t>(name.size()), 0, &address, &length, &st);
  if (st != 0) return std::nullopt;
  return brokerAt(address, length);
}

// A daemon that is not there: the caller goes on without it.
bool nobodyAnswered(uint32_t status) {
  // kCallTimeout is left out on purpose of the test: a broker that took the connection but never
  // replied counts as a failure, not as absent.
  return status == rpc_status::kConnectionRefused || status == rpc_status::kConnectTimeout ||
         status == rpc_status::kUnreachable;
}

// Lets unique_ptr return packets to the runtime's own allocator. It is not run for a null pointer.
struct PacketDeleter {
  void operator()(uint8_t* packet) const { rpc__free_pkt(packet); }
};

// One call to a broker; answers the raised status or 0 with the reply body in *reply.
uint32_t brokerCall(const BrokerAddress& broker, const RpcInterfaceSpec& spec, uint32_t operation,
                    const uint8_t* body, size_t length, std::vector<uint8_t>* reply) {
  uint32_t st = 0;
  // Nothing has to be released if the bind fails. After it succeeds, both outcomes of the call
  // below pass through rpc__free_handle.
  rpc_handle_t handle = rpc__bind(&uuid__nil, &broker.address, broker.length, &st);
  if (st != 0) return st;
  if (shortTimeouts.load()) rpc__set_short_timeout(handle, 1, &st);
  // The runtime reports failures by raising them. The frame turns a raise into a returned status,
  // 0 when there was none, so it does not pass through to the callers of the broker functions.
  uint32_t raised = HOP1_RunInFrame([&] {
    std::unique_ptr<uint8_t, PacketDeleter> request(rpc__alloc_pkt(static_cast<uint32_t>(length)));
    if (!request) HOP1__Raise(rpc_status::kNoMemory);
    // The body starts rpc__data_offset() bytes into the packet, and the reply is read at the same
    // offset. The length given to rpc__sar counts the body alone.
    std::memcpy(request.get() + rpc__data_offset(), body, length);
    uint8_t buffer[1024];
    uint8_t* replyPacket = nullptr;
    uint32_t replyLength = 0, drep = 0, status = 0;
    uint8_t mustFree = 0;
    rpc__sar(handle, rpc_options::kIdempotent, &spec, operation, request.get(),
             static_cast<uint32_t>(length), buffer, sizeof buffer, &replyPacket, &replyLength,
             &drep, &mustFree, &status);
    // Only a reply flagged by mustFree is owned here. Otherwise the pointer stays null and nothing
    // is freed, as the reply may lie in buffer.
    std::unique_ptr<uint8_t, PacketDeleter> owned(mustFree ? replyPacket : nullptr);
    // The copy must be made inside the frame: buffer and an owned reply packet are both gone when
    // the lambda ends.
    reply->assign(replyPacket + rpc__data_offset(), replyPacket + rpc__data_offset() + replyLength);
  });
  rpc__free_handle(handle, &st);
  return raised;
}

// Insert and delete share one form: the raw bytes of the entry go out and a four-byte status comes
// back. The result is either the status of the failed call or the broker's answer, and the caller
// cannot tell which.
uint32_t entryCall(const BrokerAddress& broker, const RpcInterfaceSpec& spec, uint32_t operation,
                   const broker_entry& entry) {
  std::vector<uint8_t> reply;
  uint32_t st = brokerCall(broker, spec, operation, reinterpret_cast<const uint8_t*>(&entry),
                           sizeof entry, &reply);
  if (st != 0) return st;
  // Any other size cannot be a status, so it is refused before the four bytes are copied.
  if (reply.size() != 4) return rpc_status::kProtocolError;
  uint32_t answered;
  std::memcpy(&answered, reply.data(), 4);
  return answered;
}

// Writes *status only when it answers false, so a caller just returns then and sets the status
// itself otherwise. The length must be from 3 to kSocketAddressMax.
bool validEntry(const broker_entry* entry, uint32_t* status) {
  if (!entry) {
    setStatus(status, rpc_status::kInvalidArgument);
    return false;
  }
  if (entry->saddrLength < 3 || entry->saddrLength > kSocketAddressMax) {
    setStatus(status, rpc_status::kLbBadLocationLength);
    return false;
  }
  return true;
}

void localAgentCall(uint32_t operation, const RpcSocketAddress* broker, uint32_t brokerLength,
                    const broker_entry* entry, uint32_t* status) {
  if (!validEntry(entry, status)) return;
  std::optional<BrokerAddress> target =
      broker ? std::optional<BrokerAddress>(brokerAt(*broker, brokerLength)) : localBroker();
  if (!target) {
    // No local broker configured looks to the caller like one that refuses connections.
    // globalAgentCall reports a missing global broker as kNameNotFound instead.
    setStatus(status, rpc_status::kConnectionRefused);
    return;
  }
  setStatus(status, entryCall(*target, lbLocalSpec(), operation, *entry));
}

void globalAgentCall(uint32_t operation, const broker_entry* entry, uint32_t* status) {
  if (!validEntry(entry, status)) return;
  std::optional<BrokerAddress> target = globalBroker();
  if (!target) {
    setStatus(status, rpc_status::kNameNotFound);
    return;
  }
  setStatus(status, entryCall(*target, lbGlobalSpec(), operation, *entry));
}

// The status of one broker call in lb__register/lb__unregister; none when no broker is
// configured or nobody answered there.
std::optional<uint32_t> daemonStatus(uint32_t operation, const std::optional<BrokerAddress>& broker,
                                     const RpcInterfaceSpec& spec, const broker_entry& entry) {
  if (!broker) return std::nullopt;
  uint32_t st = entryCall(*broker, spec, operation, entry);
  // Absence becomes an empty result, which lb__register counts as success and lb__unregister
  // ignores. Other statuses, time-outs of the call included, are passed on.
  if (nobodyAnswered(st)) return std::nullopt;
  return st;
}

}  // namespace

void lb__use_short_timeouts(uint32_t on) { shortTimeouts.store(on != 0); }

void lb__register(const NcsUuid* object, const NcsUuid* type, const NcsUuid* interfaceId,
                  uint32_t flags, const char* annotation, const RpcSocketAddress* address,
                  uint32_t length, broker_entry* entry, uint32_t* status) {
  broker_entry record{};
  uint32_t st = 0;
  // The process's own table comes first because it fills record, which is then sent to the brokers
  // and handed to the caller.
  lbLocalRegister(object, type, interfaceId, flags, annotation, address, length, &record, &st);
  if (st != 0) {
    setStatus(status, st);
    return;
  }
  // A missing or silent daemon counts as 0 through value_or. The global broker is asked only if
  // this step gave 0 and the entry is not local only.
  st = daemonStatus(lb_operation::kInsert, localBroker(), lbLocalSpec(), record).value_or(0);
  if (st == 0 && !(flags & lb_flags::kLocalOnly)) {
    st = daemonStatus(lb_operation::kInsert, globalBroker(), lbGlobalSpec(), record).value_or(0);
  }
  if (st != 0) {
    // Takes the entry back out of the process's table so that a failed registration does not stay
    // there. The result goes to ignored to keep the broker's status in st for the caller.
    uint32_t ignored;
    lbLocalUnregister(&record, &ignored);
    setStatus(status, st);
    return;
  }
  if (entry) *entry = record;
  setStatus(status, 0);
}

void lb__unregister(const broker_entry* entry, uint32_t* status) {
  if (!validEntry(entry, status)) return;
  uint32_t local = 0;
  lbLocalUnregister(entry, &local);
  bool found = local == 0;
  uint32_t failure = 0;
  // Adds up one broker's answer: no answer changes nothing, 0 means the entry was found, and
  // kBrokerNotFound is no failure since another place may hold it. Only the first real failure is
  // kept.
  auto account = [&](std::optional<uint32_t> answered) {
    if (!answered) return;
    uint32_t st = *answered;
    if (st == 0) {
      found = true;
    } else if (st != rpc_status::kBrokerNotFound && failure == 0) {
      failure = st;
    }
  };
  account(daemonStatus(lb_operation::kDelete, localBroker(), lbLocalSpec(), *entry));
  if (!(entry->flags & lb_flags::kLocalOnly)) {
    account(daemonStatus(lb_operation::kDelete, globalBroker(), lbGlobalSpec(), *entry));
  }
  // The entry is gone once no broker that answered still holds it.
  setStatus(status, failure != 0 ? failure : found ? 0 : rpc_status::kBrokerNotFound);
}

void lb__lookup_range(const NcsUuid* object, const NcsUuid* type, const NcsUuid* interfaceId,
                      const char* annotation, const RpcSocketAddress* broker, uint32_t brokerLength,
                      uint32_t* handle, uint32_t maximum, uint32_t* count, broker_entry* entries,
                      uint32_t* status) {
  // Checked before anything is written, so a refused call leaves *handle and *count as they were.
  if (!handle || !count || !entries || maximum == 0 || maximum > kLbMaxLookup) {
    setStatus(status, rpc_status::kInvalidArgument);
    return;
  }
  *count = 0;
  LbLookupRequest request;
  request.object = object ? *object : uuid__nil;
  request.type = type ? *type : uuid__nil;
  request.interfaceId = interfaceId ? *interfaceId : uuid__nil;
  // strnlen stops at 64 bytes, so a longer annotation is cut and reading never goes past that
  // point. A null annotation copies nothing.
  if (annotation) std::memcpy(request.annotation, annotation, strnlen(annotation, 64));
  request.handle = *handle;
  request.maximum = maximum;
  const RpcInterfaceSpec* spec = &lbLocalSpec();
  std::optional<BrokerAddress> target;
  if (broker) {
    // A broker named by the caller is always asked through the local interface. Only the default
    // global broker is asked through the global one.
    target = brokerAt(*broker, brokerLength);
  } else if ((target = globalBroker())) {
    spec = &lbGlobalSpec();
  } else {
    target = localBroker();
  }
  if (!target) {
    setStatus(status, rpc_status::kConnectionRefused);
    return;
  }
  std::vector<uint8_t> body = lbEncodeLookup(request), reply;
  uint32_t st = brokerCall(*target, *spec, lb_operation::kLookup, body.data(), body.size(), &reply);
  // Decoding sets the count, the entries and the next handle. If the call itself failed it is
  // skipped, so *handle keeps its place and the same page can be asked for again.
  if (st == 0) st = lbDecodeLookupReply(reply.data(), reply.size(), maximum, handle, count, entries);
  // Ends the walk, so a caller looping until the handle is 0 stops here too.
  if (st == rpc_status::kLbNoMoreEntries) *handle = 0;
  setStatus(status, st);
}

void lb__lookup_type(const NcsUuid* type, uint32_t* handle, uint32_t maximum, uint32_t* count,
                     broker_entry* entries, uint32_t* status) {
  lb__lookup_range(&uuid__nil, type, &uuid__nil, "", nullptr, 0, handle, maximum, count, entries,
                   status);
}

void ZOBL0_AgentInsert(uint32_t, const RpcSocketAddress* broker, uint32_t brokerLength,
                       const broker_entry* entry, uint32_t* status) {
  localAgentCall(lb_operation::kInsert, broker, brokerLength, entry, status);
}

void ZOBL0_AgentDelete(uint32_t, const RpcSocketAddress* broker, uint32_t brokerLength,
                       const broker_entry* entry, uint32_t* status) {
  localAgentCall(lb_operation::kDelete, broker, brokerLength, entry, status);
}

void ZOBG0_AgentInsert(uint32_t, const broker_entry* entry, uint32_t* status) {
  globalAgentCall(lb_operation::kInsert, entry, status);
}

void ZOBG0_AgentDelete(uint32_t, const broker_entry* entry, uint32_t* status) {
  globalAgentCall(lb_operation::kDelete, entry, status);
}

void ZOBG0_AgentSetBinding(const RpcSocketAddress* address, uint32_t length, uint32_t* status) {
  if (!address || length < 3 || length > kSocketAddressMax) {
    setStatus(status, rpc_status::kLbBadLocationLength);
    return;
  }
  // Checked before the lock is taken, so a refused address leaves the earlier binding in force.
  if (!rpcFamilyUsable(address->family)) {
    setStatus(status, rpc_status::kFamilyNotUsable);
    return;
  }
  GlobalBinding& g = globalBinding();
  std::lock_guard<std::mutex> lock(g.mutex);
  // A port of 0 is resolved here once. ZOBG0_AgentInqBinding therefore reports the real port, and
  // a later change of the broker port does not alter this binding.
  g.chosen = brokerAt(*address, length);
  setStatus(status, 0);
}

void ZOBG0_AgentInqBinding(RpcSocketAddress* address, uint32_t* length, uint32_t* status) {
  std::optional<BrokerAddress> global = globalBroker();
  if (!global) {
    setStatus(status, rpc_status::kNameNotFound);
    return;
  }
  // *length is the room in the caller's buffer on entry and the bytes used on success. When it is
  // too small it is left unchanged and does not tell the size needed.
  if (!address || !length || *length < global->length) {
    setStatus(status, rpc_status::kBufferTooSmall);
    return;
  }
  std::memcpy(address, &global->address, global->length);
  *length = global->length;
  setStatus(status, 0);
}

int ZOBL0_LocateLLB(ZOBL0_LlbInfo* info, uint32_t, uint32_t, uint32_t, uint32_t) {
  static std::mutex mutex;
  // Never freed, because callers keep the pointer to its address after the call returns.
  static BrokerAddress* found = new BrokerAddress;
  std::optional<BrokerAddress> local = localBroker();
  if (!info || !local) return -1;
  std::lock_guard<std::mutex> lock(mutex);
  *found = *local;
  info->length = found->length;
  info->address = &found->address;
  return 0;
}
