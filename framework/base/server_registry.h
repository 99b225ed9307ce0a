// The RPC server-registration registry: what a serving process wants to serve (one registration
// per interface) and where it wants to listen (socket entries by family, well-known base port or
// address). Load hands the whole record to the RPC runtime in a fixed order: objects, managers,
// listeners, location-broker entries. Afterwards the registry answers the port and the printable
// address ("ip:#127.0.0.1[38213]") on which the process listens for a family.
//
// Callers use the QVIL_reg_ functions, which forward to one process-wide registry created once
// (std::call_once) on first use and never destroyed. Tests may make registries of their own.
//
// Every operation sets *status: 0, or a code of condition_codes.h (kRegistry...), or a runtime
// status passed through. Every operation takes the registry's lock, so any thread may call any
// of them; a pointer returned by QVIL_reg_family_name stays valid until that socket entry is
// removed (entries are removed only when their listener fails during Load).
//
// Well-known ports: the port chosen for an interface and family is kept here, per interface
// entry, and handed to the runtime in a copy of the interface record; the caller's record
// is never written, so it may be read-only, and no family number ever indexes past its table.
#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <string>

#include "framework/base/locks.h"
#include "platform/rpc/rpc_types.h"

class QVIL_reg_base {
 public:
  QVIL_reg_base();
  // Unload (status ignored), then frees every registration, object, interface and type entry.
  ~QVIL_reg_base();
  QVIL_reg_base(const QVIL_reg_base&) = delete;
  QVIL_reg_base& operator=(const QVIL_reg_base&) = delete;

  // The process-wide registry, made on the first call (status 1 if that failed).
  static QVIL_reg_base* Instance(uint32_t* status);
  // The process-wide registry if it exists, else null.
  static QVIL_reg_base* Existing();

  // The caller's interface record and vectors must stay valid while the registration exists.
  uint32_t Register(const NcsUuid* object, const NcsUuid* type, const RpcInterfaceSpec* spec,
                    rpc_server_epv_t serverVector, const void* managerVector,
                    const char* annotation, uint32_t reserved1, uint32_t reserved2,
                    uint32_t brokerFlags, uint32_t* status);
  void Unregister(uint32_t handle, uint32_t* status);
  void Load(uint32_t* status);
  void Unload(uint32_t* status);

  void AddFamily(uint32_t family, uint32_t basePort, uint32_t portCount, uint32_t* status);
  void AddAddress(const RpcSocketAddress* address, uint32_t length, uint32_t* status);
  void RemoveFamily(uint32_t family, uint32_t port, uint32_t* status);
  void RemoveAddress(const RpcSocketAddress* address, uint32_t length, uint32_t* status);
  uint32_t BindingPort(rpc_handle_t binding, uint32_t* status);
  uint32_t FamilyPort(uint32_t family, uint32_t* status);
  // The printable address of the first socket entry of the family that has one, or null.
  const char* FamilyName(uint32_t family);
  // The well-known port Load chose for the interface and family (0: dynamic, or none).
  uint16_t ChosenPort(const RpcInterfaceSpec* spec, uint32_t family);

  // For tests: the counts of live entries and the location-broker entries held.
  struct Counts {
    size_t types, objects, interfaces, registrations, sockets, brokerEntries;
  };
  Counts counts();

 private:
  struct TypeEntry {
    NcsUuid type;
    const void* managerVector;
    int uses = 0;
  };
  struct ObjectEntry {
    NcsUuid object;
    TypeEntry* type;
    int uses = 1;
  };
  struct InterfaceEntry {
    const RpcInterfaceSpec* spec;
    rpc_server_epv_t serverVector;
    int uses = 1;
    std::map<uint32_t, uint16_t> chosenPorts;  // family -> well-known port in use, 0 = dynamic
  };
  struct Registration {
    uint32_t handle;
    ObjectEntry* object;
    TypeEntry* type;
    InterfaceEntry* interface;
    std::string annotation;
    uint32_t brokerFlags;
  };
  struct SocketEntry {
    uint32_t family;
    uint32_t port;
    uint32_t portCount;
    uint32_t addressLength = 0;
    RpcSocketAddress address{};
    bool addedByAddress = false;
    bool listening = false;  // Load recorded the address of its listener
    uint16_t wellKnown = 0;
    char printable[100] = {};
  };

  SocketEntry* findByFamily(uint32_t family, uint32_t port);
  SocketEntry* findByAddress(const RpcSocketAddress* address, uint32_t length);
  void releaseObject(ObjectEntry* object);
  void releaseInterface(InterfaceEntry* interface);
  void releaseType(TypeEntry* type);
  uint32_t recordAddress(SocketEntry& socket, const RpcSocketAddress& address, uint32_t length,
                         uint16_t wellKnown);
  uint32_t listenWellKnown(const SocketEntry& socket, RpcSocketAddress* address, uint32_t* length);
  uint32_t listenWellKnownIpPipe(const SocketEntry& socket, RpcSocketAddress* address,
                                 uint32_t* length);
  uint32_t tryWellKnown(InterfaceEntry& interface, uint32_t family, uint16_t port,
                        RpcSocketAddress* address, uint32_t* length);
  void unloadLocked(uint32_t* status);

  QVAGX_Lock lock_;
  uint32_t handleCounter_ = 0;
  std::list<std::unique_ptr<TypeEntry>> types_;
  std::list<std::unique_ptr<ObjectEntry>> objects_;
  std::list<std::unique_ptr<InterfaceEntry>> interfaces_;
  std::list<std::unique_ptr<Registration>> registrations_;
  std::list<std::unique_ptr<SocketEntry>> sockets_;
  std::list<broker_entry> brokerEntries_;  // newest first
};

uint32_t QVIL_reg_register(const NcsUuid* object, const NcsUuid* type, const RpcInterfaceSpec* spec,
                           rpc_server_epv_t serverVector, const void* managerVector,
                           const char* annotation, uint32_t reserved1, uint32_t reserved2,
                           uint32_t brokerFlags, uint32_t* status);
void QVIL_reg_unregister(uint32_t handle, uint32_t* status);
void QVIL_reg_load(uint32_t* status);
void QVIL_reg_unload(uint32_t* status);
void QVIL_reg_add_family(uint32_t family, uint32_t* status);
void QVIL_reg_add_family_port(uint32_t family, uint32_t basePort, uint32_t portCount,
                              uint32_t* status);
void QVIL_reg_add_address(const RpcSocketAddress* address, uint32_t length, uint32_t* status);
uint32_t QVIL_reg_binding_port(rpc_handle_t binding, uint32_t* status);
uint32_t QVIL_reg_family_port(uint32_t family, uint32_t* status);
const char* QVIL_reg_family_name(uint32_t family);
