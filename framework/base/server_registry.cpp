/*
 * Keeps the tables of what an RPC server offers (types, objects, interfaces, registrations) and of
 * the sockets it listens on, and hands them to the RPC runtime and the location broker on request.
 * Register and the Add calls only fill the tables; Load then registers objects and managers, opens
 * the sockets and advertises in the broker, and Unload withdraws the broker entries and
 * interfaces. The public members that touch the tables hold lock_, while the private helpers take
 * no lock and count on their caller holding it. The QVIL_reg functions at the end forward to one
 * process-wide instance.
 */
#include "framework/base/server_registry.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "framework/base/condition_codes.h"
#include "platform/rpc/rpc.h"
#include "platform/trace/trace.h"

namespace {
// A broker flag that Register accepts beside 0 and 1; Load skips the broker step for a
// registration that carries it.
constexpr uint32_t kNeverInBroker = 0xFFFF;
constexpr size_t kAnnotationLimit = 64;  // an annotation must be shorter

std::once_flag registryOnce;
std::atomic<QVIL_reg_base*> registry{nullptr};
}  // namespace

QVIL_reg_base::QVIL_reg_base() = default;

// Withdraws what was loaded, with the status dropped since a destructor cannot report it. The
// tables are then emptied with the referring entries first: registrations point at objects,
// interfaces and types, and objects at types.
QVIL_reg_base::~QVIL_reg_base() {
  QVAGX_LockMutex hold(&lock_);
  uint32_t ignored = 0;
  unloadLocked(&ignored);
  registrations_.clear();
  objects_.clear();
  interfaces_.clear();
  types_.clear();
}

// If the allocation yields null, the once flag is still spent, so later calls do not try again and
// keep answering kRegistryAllocationFailed.
QVIL_reg_base* QVIL_reg_base::Instance(uint32_t* status) {
  // Two first callers make one registry; the second waits for the first.
  std::call_once(registryOnce, [] { registry.store(new (std::nothrow) QVIL_reg_base()); });
  QVIL_reg_base* made = registry.load();
  *status = made ? 0 : agx::kRegistryAllocationFailed;
  return made;
}

// Creates nothing and may answer null, so a caller with nothing to undo or load does not bring an
// empty registry into being.
QVIL_reg_base* QVIL_reg_base::Existing() { return registry.load(); }

// Enters the type, interface and object first and checks the arguments afterwards, so each refusal
// has to release what was entered. Returns the new handle, or 0 with the reason in *status. The
// annotation is copied, but the spec and both vectors are kept as pointers, so they must stay
// valid as long as the registration does.
uint32_t QVIL_reg_base::Register(const NcsUuid* object, const NcsUuid* type,
                                 const RpcInterfaceSpec* spec, rpc_server_epv_t serverVector,
                                 const void* managerVector, const char* annotation,
                                 uint32_t reserved1, uint32_t reserved2, uint32_t brokerFlags,
                                 uint32_t* status) {
  QVAGX_LockMutex hold(&lock_);
  *status = 0;
  const NcsUuid& objectId = object ? *object : uuid__nil;
  const NcsUuid& typeId = type ? *type : uuid__nil;

  types_.push_back(std::make_unique<TypeEntry>(TypeEntry{typeId, managerVector, 0}));
  TypeEntry* newType = types_.back().get();

  InterfaceEntry* interface = nullptr;
  for (auto& entry : interfaces_) {
    // Null arguments match nothing here: a missing spec or vector gets an entry of its own and is
    // refused by the checks below. Two specs at different addresses count as the same interface
    // when their ids are equal.
    if ((spec && entry->spec == spec) || (serverVector && entry->serverVector == serverVector) ||
        (spec && entry->spec && uuid__equal(&entry->spec->id, &spec->id))) {
      interface = entry.get();
      break;
    }
  }
  if (interface) {
    // An interface can be registered once at a time, and this refusal comes before the argument
    // checks. No object has been entered yet, so the fresh type, still with no uses, is all there
    // is to release.
    for (auto& r : registrations_) {
      if (r->interface == interface) {
        *status = agx::kRegistryInterfaceAlreadyRegistered;
        releaseType(newType);
        return 0;
      }
    }
    ++interface->uses;
  } else {
    interfaces_.push_back(std::make_unique<InterfaceEntry>());
    interface = interfaces_.back().get();
    interface->spec = spec;
    interface->serverVector = serverVector;
  }
  ObjectEntry* objectEntry = nullptr;
  // An object is identified by the pair of object and type ids, so one object id may appear with
  // several types.
  for (auto& entry : objects_) {
    if (uuid__equal(&entry->object, &objectId) && uuid__equal(&entry->type->type, &typeId)) {
      objectEntry = entry.get();
      break;
    }
  }
  if (objectEntry) {
    ++objectEntry->uses;
  } else {
    objects_.push_back(std::make_unique<ObjectEntry>(ObjectEntry{objectId, newType, 1}));
    objectEntry = objects_.back().get();
    ++newType->uses;
  }

  // The number is taken before the checks, so a registration they refuse leaves a gap in the
  // handles.
  uint32_t handle = ++handleCounter_;
  uint32_t check = 0;
  // strnlen reads at most 64 bytes, even of an unterminated text; 63 characters is the longest
  // annotation that passes.
  size_t annotationLength = annotation ? strnlen(annotation, kAnnotationLimit) : 0;
  if (reserved1 != 0) {
    check = agx::kRegistryReservedWord1;
  } else if (reserved2 != 0) {
    check = agx::kRegistryReservedWord2;
  } else if (brokerFlags != 0 && brokerFlags != 1 && brokerFlags != kNeverInBroker) {
    // An entry found in the table refers to the type of its earlier registration, never to
    // newType, so this test is how a repeated object and type pair is recognised.
    check = agx::kRegistryBrokerFlags;
  } else if (objectEntry->type != newType) {
    check = agx::kRegistryObjectAlreadyRegistered;
  } else if (!annotation || annotationLength >= kAnnotationLimit) {
    check = agx::kRegistryBadAnnotation;
  } else if (!spec) {
    check = agx::kRegistryNoInterfaceSpec;
  } else if (!serverVector) {
    check = agx::kRegistryNoServerEntryPoints;
  } else if (!managerVector) {
    check = agx::kRegistryNoManagerEntryPoints;
  }
  if (check != 0) {
    *status = check;
    // The object goes before the type because releaseObject gives back the object's use of it. For
    // a new object the type's count falls from 1 to 0 and releaseType can drop it; in the other
    // order the type would stay behind. For a repeated pair the object's count goes from 2 back to
    // 1, and newType, with no uses, is dropped.
    releaseObject(objectEntry);
    releaseInterface(interface);
    releaseType(newType);
    return 0;
  }
  registrations_.push_back(std::make_unique<Registration>(Registration{
      handle, objectEntry, newType, interface, std::string(annotation), brokerFlags}));
  return handle;
}

void QVIL_reg_base::releaseObject(ObjectEntry* object) {
  if (--object->uses > 0) return;
  // Read before the removal, which destroys the object entry. The type only loses a use here;
  // dropping it is left to the caller's releaseType.
  TypeEntry* type = object->type;
  objects_.remove_if([object](const auto& e) { return e.get() == object; });
  --type->uses;
}

void QVIL_reg_base::releaseInterface(InterfaceEntry* interface) {
  if (--interface->uses > 0) return;
  interfaces_.remove_if([interface](const auto& e) { return e.get() == interface; });
}

void QVIL_reg_base::releaseType(TypeEntry* type) {
  if (type->uses > 0) return;  // an object entry still refers to it
  types_.remove_if([type](const auto& e) { return e.get() == type; });
}

// Finds the registration by handle and takes its entries out of the tables, in the same release
// order as a failed Register. It makes no call to the runtime or the broker.
void QVIL_reg_base::Unregister(uint32_t handle, uint32_t* status) {
  QVAGX_LockMutex hold(&lock_);
  auto it = std::find_if(registrations_.begin(), registrations_.end(),
                         [handle](const auto& r) { return r->handle == handle; });
  if (it == registrations_.end()) {
    *status = agx::kRegistryNotFound;
    return;
  }
  *status = 0;
  Registration* r = it->get();
  releaseObject(r->object);
  releaseInterface(r->interface);
  releaseType(r->type);
  // Erased last, because r points into the element and its members are read by the three releases.
  registrations_.erase(it);
}

// Port 0 stands for any port and yields the family's first entry in the order of adding. With
// entries for ports 5000 and 6000, asking for 0 finds 5000.
QVIL_reg_base::SocketEntry* QVIL_reg_base::findByFamily(uint32_t family, uint32_t port) {
  for (auto& s : sockets_) {
    if (s->family == family && (port == 0 || s->port == port)) return s.get();
  }
  return nullptr;
}

QVIL_reg_base::SocketEntry* QVIL_reg_base::findByAddress(const RpcSocketAddress* address,
                                                         uint32_t length) {
  for (auto& s : sockets_) {
    // An entry added by family has no address until Load records one, so there is nothing to
    // compare yet. A comparison that ends with an error status counts as no match.
    if (s->addressLength == 0) continue;
    uint32_t st = 0;
    if (socket__equal(&s->address, s->addressLength, address, length, socket_equal::kNetaddr, &st) &&
        st == 0) {
      return s.get();
    }
  }
  return nullptr;
}

// Notes the wish to listen; the socket is opened by Load. Because port 0 matches any entry, adding
// a family with port 0 is refused once the family has an entry, while a specific port is refused
// only if that port is already listed.
void QVIL_reg_base::AddFamily(uint32_t family, uint32_t basePort, uint32_t portCount,
                              uint32_t* status) {
  QVAGX_LockMutex hold(&lock_);
  if (findByFamily(family, basePort)) {
    *status = agx::kRegistrySocketEntryExists;
    return;
  }
  auto entry = std::make_unique<SocketEntry>();
  entry->family = family;
  entry->port = basePort;
  entry->portCount = portCount;
  sockets_.push_back(std::move(entry));
  *status = 0;
}

void QVIL_reg_base::AddAddress(const RpcSocketAddress* address, uint32_t length, uint32_t* status) {
  QVAGX_LockMutex hold(&lock_);
  // Checked before the family is read and before the memcpy below copies `length` bytes into the
  // entry.
  if (!address || length < sizeof(uint16_t) || length > kSocketAddressMax) {
    *status = agx::kRegistryNoSocketEntry;
    return;
  }
  if (findByAddress(address, length)) {
    *status = agx::kRegistrySocketEntryExists;
    return;
  }
  uint32_t st = 0;
  uint32_t port = socket__inq_port(address, length, &st);
  if (st != 0) {
    *status = st;
    return;
  }
  auto entry = std::make_unique<SocketEntry>();
  entry->family = address->family;
  entry->port = port;
  entry->portCount = 1;
  memcpy(&entry->address, address, length);
  entry->addressLength = length;
  // Makes Load try this port alone, without the search through a port range that family entries
  // get.
  entry->addedByAddress = true;
  sockets_.push_back(std::move(entry));
  *status = 0;
}

// Removes one entry per call; with port 0 that is the family's first, whatever its port.
void QVIL_reg_base::RemoveFamily(uint32_t family, uint32_t port, uint32_t* status) {
  QVAGX_LockMutex hold(&lock_);
  SocketEntry* found = findByFamily(family, port);
  *status = found ? 0 : agx::kRegistryNotFound;
  if (found) sockets_.remove_if([found](const auto& s) { return s.get() == found; });
}

void QVIL_reg_base::RemoveAddress(const RpcSocketAddress* address, uint32_t length,
                                  uint32_t* status) {
  QVAGX_LockMutex hold(&lock_);
  SocketEntry* found = findByAddress(address, length);
  *status = found ? 0 : agx::kRegistryNotFound;
  if (found) sockets_.remove_if([found](const auto& s) { return s.get() == found; });
}

// Asks the runtime for the binding's address before taking the lock, then looks that address up
// among the sockets. `length` goes in as the buffer's size and comes back as the address's length.
uint32_t QVIL_reg_base::BindingPort(rpc_handle_t binding, uint32_t* status) {
  RpcSocketAddress address{};
  uint32_t length = sizeof address;
  uint32_t st = 0;
  rpc__inq_binding(binding, &address, &length, &st);
  if (st != 0) {
    *status = st;  // the runtime's reason, rather than a success with port 0
    return 0;
  }
  QVAGX_LockMutex hold(&lock_);
  SocketEntry* found = findByAddress(&address, length);
  *status = found ? 0 : agx::kRegistryNoSocketEntry;
  return found ? found->port : 0;
}

// Gives the port of the family's first entry: the requested base port before Load, the one really
// in use afterwards. An entry added with port 0 therefore answers 0 with a good status until it is
// loaded.
uint32_t QVIL_reg_base::FamilyPort(uint32_t family, uint32_t* status) {
  QVAGX_LockMutex hold(&lock_);
  SocketEntry* found = findByFamily(family, 0);
  *status = found ? 0 : agx::kRegistryNoSocketEntry;
  return found ? found->port : 0;
}

// Null until Load has recorded an address for the family. The text lies inside the socket entry
// and the lock is gone on return, so the pointer must not be used once that entry is removed.
const char* QVIL_reg_base::FamilyName(uint32_t family) {
  QVAGX_LockMutex hold(&lock_);
  for (auto& s : sockets_) {
    if (s->family == family && s->printable[0] != '\0') return s->printable;
  }
  return nullptr;
}

// Matches the spec by its address, not by its id as Register also does. 0 covers an unknown spec,
// a family not tried and a family without a well-known port.
uint16_t QVIL_reg_base::ChosenPort(const RpcInterfaceSpec* spec, uint32_t family) {
  QVAGX_LockMutex hold(&lock_);
  for (auto& i : interfaces_) {
    if (i->spec != spec) continue;
    auto it = i->chosenPorts.find(family);
    return it == i->chosenPorts.end() ? 0 : it->second;
  }
  return 0;
}

QVIL_reg_base::Counts QVIL_reg_base::counts() {
  QVAGX_LockMutex hold(&lock_);
  return {types_.size(),         objects_.size(), interfaces_.size(),
          registrations_.size(), sockets_.size(), brokerEntries_.size()};
}

// Turns a wanted socket into a listening one. The port is replaced by the one read back from the
// address, which is how an entry added with port 0 gets its real port.
uint32_t QVIL_reg_base::recordAddress(SocketEntry& socket, const RpcSocketAddress& address,
                                      uint32_t length, uint16_t wellKnown) {
  if (socket.listening || address.family != socket.family) {
    return agx::kRegistryListenerAddressConflict;
  }
  if (length > kSocketAddressMax) return agx::kRegistryNoSocketEntry;
  // Cleared first, so that a shorter address is followed by zero bytes and not by the rest of an
  // older one.
  socket.address = RpcSocketAddress{};
  memcpy(&socket.address, &address, length);
  socket.addressLength = length;
  socket.wellKnown = wellKnown;
  socket.listening = true;
  char name[100] = {};
  uint32_t nameLength = sizeof name;
  uint32_t port = 0, st = 0;
  socket__to_numeric_name(&socket.address, length, name, &nameLength, &port, &st);
  name[sizeof name - 1] = '\0';
  socket.port = port;
  // A name "host" with port 5000 becomes "host[5000]", cut if needed to leave room for the
  // terminator, which the memcpy includes.
  std::string printable = std::string(name) + "[" + std::to_string(port) + "]";
  printable.resize(std::min(printable.size(), sizeof socket.printable - 1));
  memcpy(socket.printable, printable.c_str(), printable.size() + 1);
  return 0;
}

// Asks the runtime to listen on one given port and notes the result in chosenPorts, 0 for a
// failure. A family without a port slot, or an interface without a spec, is refused before any
// call and leaves chosenPorts as it was.
uint32_t QVIL_reg_base::tryWellKnown(InterfaceEntry& interface, uint32_t family, uint16_t port,
                                     RpcSocketAddress* address, uint32_t* length) {
  int slot = rpcWellKnownPortSlot(family);
  if (slot < 0 || !interface.spec) return rpc_status::kFamilyNotUsable;
  // The port goes into a copy, since the spec belongs to the registering caller and must not
  // change.
  RpcInterfaceSpec wanted = *interface.spec;
  wanted.ports[slot] = port;
  uint32_t st = 0;
  *length = sizeof *address;
  rpc__use_family_wk(family, &wanted, address, length, &st);
  interface.chosenPorts[family] = st == 0 ? port : 0;
  return st;
}

// Tries the ports from the base upwards for each interface: base 5000 with a count of 3 tries
// 5000, 5001 and 5002. The body runs before the test, so a count of 0 still tries the base port.
// When no port works, the runtime picks one.
uint32_t QVIL_reg_base::listenWellKnown(const SocketEntry& socket, RpcSocketAddress* address,
                                        uint32_t* length) {
  uint32_t st = rpc_status::kInvalidArgument;
  for (auto& interface : interfaces_) {
    const uint16_t base = static_cast<uint16_t>(socket.port);
    const uint16_t end = static_cast<uint16_t>(socket.port + socket.portCount);
    uint16_t port = base;
    do {
      st = tryWellKnown(*interface, socket.family, port, address, length);
      ++port;
    } while (st != 0 && port < end);
    if (st != 0) {
      interface->chosenPorts[socket.family] = 0;
      *length = sizeof *address;
      rpc__use_family(socket.family, address, length, &st);
    }
  }
  if (interfaces_.empty()) {
    *length = sizeof *address;
    rpc__use_family(socket.family, address, length, &st);
  }
  return st;
}

// Uses the first interface alone and tries ports 0x1000 apart instead of a contiguous range;
// portCount plays no part. Port 1000 (0x03E8) is raised to 0x0FFF and then 0x1FFF, so the tries
// run 8191, 12287 and so on, the fifteenth being 65535. If all fail, the runtime picks the port.
uint32_t QVIL_reg_base::listenWellKnownIpPipe(const SocketEntry& socket,
                                              RpcSocketAddress* address, uint32_t* length) {
  uint32_t st = rpc_status::kInvalidArgument;
  InterfaceEntry* first = interfaces_.empty() ? nullptr : interfaces_.front().get();
  if (first) {
    uint16_t port = static_cast<uint16_t>((socket.port | 0x0FFF) + 0x1000);
    for (int tries = 0; tries < 15 && st != 0; ++tries) {
      st = tryWellKnown(*first, socket.family, port, address, length);
      port = static_cast<uint16_t>(port + 0x1000);
    }
  }
  if (st != 0) {
    if (first) first->chosenPorts[socket.family] = 0;
    *length = sizeof *address;
    rpc__use_family(socket.family, address, length, &st);
  }
  return st;
}

// Works in four steps: objects, managers, sockets, broker entries. An error return leaves the
// finished steps in place, and the broker entries made so far are kept in brokerEntries_ for
// Unload to withdraw.
void QVIL_reg_base::Load(uint32_t* status) {
  QVAGX_LockMutex hold(&lock_);
  *status = 0;
  if (registrations_.empty()) {
    *status = agx::kRegistryNotFound;
    return;
  }
  for (auto& object : objects_) {
    rpc__register_object(&object->object, &object->type->type, status);
    if (*status != 0) {
      LOQ1_TRACE(loq1::kError, "Load for Object %p failed.\n", static_cast<void*>(object.get()));
      return;
    }
  }
  for (auto& r : registrations_) {
    rpc__register_mgr(&r->type->type, r->interface->spec, r->interface->serverVector,
                      r->type->managerVector, status);
    if (*status != 0) {
      LOQ1_TRACE(loq1::kError, "rpc__register_mgr call failed.\n");
      return;
    }
  }
  for (auto it = sockets_.begin(); it != sockets_.end();) {
    SocketEntry& socket = **it;
    if (socket.listening) {
      // Load runs once: a listener recorded by an earlier run is a caller's mistake.
      *status = agx::kRegistryRaisedDuringLoad;
      LOQ1_TRACE(loq1::kError, "Signal caught during Load().\n");
      return;
    }
    RpcSocketAddress address{};
    uint32_t length = sizeof address;
    uint32_t st = 0;
    // Assumes a fixed port; the branches that ask for a dynamic one from the start set it to 0,
    // and the broker step below advertises just those sockets.
    uint16_t wellKnown = 1;
    if (socket.addedByAddress) {
      // Listen exactly where the caller asked: its port, or a dynamic one for port 0.
      if (socket.port == 0 || interfaces_.empty()) {
        wellKnown = 0;
        rpc__use_family(socket.family, &address, &length, &st);
      } else {
        st = tryWellKnown(*interfaces_.front(), socket.family,
                          static_cast<uint16_t>(socket.port), &address, &length);
      }
    } else if (socket.port == 0) {
      wellKnown = 0;
      rpc__use_family(socket.family, &address, &length, &st);
      if (st != 0) {
        LOQ1_TRACE(loq1::kError, "Use family failed, family=%d, st=%x", socket.family, st);
      }
    } else if (socket.family == kFamilyIpPipe) {
      st = listenWellKnownIpPipe(socket, &address, &length);
    } else {
      st = listenWellKnown(socket, &address, &length);
    }
    // A socket that cannot listen is dropped and the load goes on with *status still 0. erase
    // already yields the next element, so the loop advances by itself only on the other path.
    if (st != 0) {
      it = sockets_.erase(it);
      continue;
    }
    uint32_t recorded = recordAddress(socket, address, length, wellKnown);
    if (recorded != 0) {
      *status = agx::kRegistryRaisedDuringLoad;
      LOQ1_TRACE(loq1::kError, "Signal caught during Load().\n");
      return;
    }
    ++it;
  }
  for (auto& r : registrations_) {
    if (r->brokerFlags == kNeverInBroker) continue;
    // Tested inside the loop, so that a server whose registrations all stay out of the broker can
    // load without a socket.
    if (sockets_.empty()) {
      *status = agx::kRegistryNoSocketForBroker;
      LOQ1_TRACE(loq1::kError, "No sockets found to register on.");
      return;
    }
    for (auto& socket : sockets_) {
      if (!socket->listening || socket->wellKnown != 0) continue;
      // An interface that got a well-known port in this family is not advertised for it.
      auto chosen = r->interface->chosenPorts.find(socket->family);
      if (chosen != r->interface->chosenPorts.end() && chosen->second != 0) continue;
      broker_entry entry{};
      lb__register(&r->object->object, &r->type->type, &r->interface->spec->id, r->brokerFlags,
                   r->annotation.c_str(), &socket->address, socket->addressLength, &entry, status);
      if (*status != 0) {
        LOQ1_TRACE(loq1::kError, "lb__register call failed.\n");
        return;
      }
      brokerEntries_.push_front(entry);
    }
  }
}

// The caller holds lock_. Broker entries go first, newest first, and each is taken off the list
// only after the broker has let it go, so a repeated call resumes at the one that failed.
// Interfaces are not reached until the list is empty. The sockets stay marked as listening.
void QVIL_reg_base::unloadLocked(uint32_t* status) {
  *status = 0;
  while (!brokerEntries_.empty()) {
    lb__unregister(&brokerEntries_.front(), status);
    if (*status != 0) return;
    brokerEntries_.pop_front();
  }
  for (auto& interface : interfaces_) {
    rpc__unregister(interface->spec, status);
    if (*status != 0) return;
  }
}

void QVIL_reg_base::Unload(uint32_t* status) {
  QVAGX_LockMutex hold(&lock_);
  unloadLocked(status);
}

// ---- The process-wide registry's functions.

uint32_t QVIL_reg_register(const NcsUuid* object, const NcsUuid* type, const RpcInterfaceSpec* spec,
                           rpc_server_epv_t serverVector, const void* managerVector,
                           const char* annotation, uint32_t reserved1, uint32_t reserved2,
                           uint32_t brokerFlags, uint32_t* status) {
  QVIL_reg_base* r = QVIL_reg_base::Instance(status);
  if (!r) return 0;
  return r->Register(object, type, spec, serverVector, managerVector, annotation, reserved1,
                     reserved2, brokerFlags, status);
}

void QVIL_reg_unregister(uint32_t handle, uint32_t* status) {
  QVIL_reg_base* r = QVIL_reg_base::Existing();
  if (!r) {
    *status = agx::kRegistryNotFound;
    return;
  }
  r->Unregister(handle, status);
}

void QVIL_reg_load(uint32_t* status) {
  QVIL_reg_base* r = QVIL_reg_base::Existing();
  if (!r) {
    *status = agx::kRegistryNotFound;
    return;
  }
  r->Load(status);
}

void QVIL_reg_unload(uint32_t* status) {
  QVIL_reg_base* r = QVIL_reg_base::Existing();
  if (!r) {
    *status = agx::kRegistryNotFound;
    return;
  }
  r->Unload(status);
}

void QVIL_reg_add_family(uint32_t family, uint32_t* status) {
  QVIL_reg_base* r = QVIL_reg_base::Instance(status);
  // Base port 0 asks Load for a port chosen by the runtime, so the count has no meaning here.
  if (r) r->AddFamily(family, 0, 0, status);
}

void QVIL_reg_add_family_port(uint32_t family, uint32_t basePort, uint32_t portCount,
                              uint32_t* status) {
  QVIL_reg_base* r = QVIL_reg_base::Instance(status);
  if (r) r->AddFamily(family, basePort, portCount, status);
}

void QVIL_reg_add_address(const RpcSocketAddress* address, uint32_t length, uint32_t* status) {
  QVIL_reg_base* r = QVIL_reg_base::Instance(status);
  if (r) r->AddAddress(address, length, status);
}

uint32_t QVIL_reg_binding_port(rpc_handle_t binding, uint32_t* status) {
  // Unlike unregister, load and unload, the queries create the registry when there is none; it
  // then has no sockets to find.
  QVIL_reg_base* r = QVIL_reg_base::Instance(status);
  return r ? r->BindingPort(binding, status) : 0;
}

uint32_t QVIL_reg_family_port(uint32_t family, uint32_t* status) {
  QVIL_reg_base* r = QVIL_reg_base::Instance(status);
  return r ? r->FamilyPort(family, status) : 0;
}

// Null stands both for a family without a recorded name and for a registry that could not be made,
// as the status is not passed on.
const char* QVIL_reg_family_name(uint32_t family) {
  uint32_t status = 0;
  QVIL_reg_base* r = QVIL_reg_base::Instance(&status);
  return r ? r->FamilyName(family) : nullptr;
}
