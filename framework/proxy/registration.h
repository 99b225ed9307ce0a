// The node registry's records: one RegBind per node name, of four kinds.
//   NodeEntry        (0) a host known by name only (auto-discovery, or a file entry)
//   RPCBind          (1) a node that registered over RPC: its socket address, a binding to call it
//                        back, its patch level
//   SubnodeEntry     (2) a subnode reached through its thrunode
//   RPCBindNotReady  (4) an RPCBind that does not serve requests yet
//
// Records are shared: they are made with the Create functions as std::shared_ptr, the
// registration list holds one reference, and whoever found a record keeps it alive for as long as
// it holds its pointer, also after the list replaced or removed it. Texts that come from peers
// (names, affinity, product, version, thrunode) are written to the registration file one per
// line, so a text holding a control character is refused: Create traces it and answers null.
//
// Fields that a newer registration changes (NewBindAddress) are guarded per record; the getters
// answer copies, so any thread may read a record while another updates it.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>

#include "framework/base/locks.h"
#include "platform/rpc/rpc_types.h"

// Field sizes (characters, without the terminator).
constexpr size_t kRegNameMax = 128;
constexpr size_t kRegAffinityMax = 45;
constexpr size_t kRegPatchLevelMax = 64;
constexpr size_t kRegThrunodeMax = 128;
constexpr size_t kRegProductMax = 8;
constexpr size_t kRegVersionMax = 10;

// The lock shared by all records around a rebind, a binding comparison and the stale-binding
// check. Made once per process (ZUN_CreateRegistrationList, or the first rebind).
QVAGX_Lock* ZUN_RegistrationLock();

class RegBind {
 public:
  virtual ~RegBind();
  RegBind& operator=(const RegBind&) = delete;

  // Takes what a newer record of the same kind carries (called by RegistrationList::Add).
  virtual void NewBindAddress(const RegBind& newer);
  virtual int Type() const = 0;
  // The thrunode's name of a subnode; empty for the other kinds.
  virtual std::string ThrunodeName() const { return {}; }
  virtual uint32_t Status() const { return bindingStatus_.load(); }
  // The printable address of this process's listener for the node's socket family, or null.
  virtual const char* ListenerAddress() const { return nullptr; }
  // Each fills `destination` (size bytes) and answers 0, or leaves it empty and answers non-zero.
  // Only an RPCBind has a node address and a patch level: the other kinds answer an empty text.
  virtual int HostName(char* destination, size_t size) const;
  virtual int NodeAddress(char* destination, size_t size) const;
  virtual int PatchLevel(char* destination, size_t size) const;
  // Writes the record's entry of the registration file: 0, or errno of the failed write.
  virtual int writeRegistration(FILE* file) const;
  // Appends the record's entry to the registration file at `path` (null: "zunndlst") without the
  // list's lock, as ZUN_AppendRegistration does: 0, 0x210102c2 when the file cannot be opened for
  // appending, or errno of the failed write (the file then stays as it was).
  int PersistRegistration(const char* path) const;

  const char* Name() const { return name_.c_str(); }
  std::string Affinity() const;
  uint32_t ManagerVersion() const { return managerVersion_.load(); }
  uint32_t Flags() const { return flags_.load(); }
  bool HasFlags(uint32_t mask) const { return (flags_.load() & mask) == mask; }
  bool IsInternationalized() const { return internationalized_.load() != 0; }
  void SetInternationalization(const char* affinity);
  uint32_t BindTime() const { return bindTime_.load(); }
  uint32_t ConnectionState() const { return connectionState_.load(); }
  void SetConnectionState(uint32_t state) { connectionState_.store(state); }

 protected:
  RegBind(const char* name, uint32_t managerVersion, uint32_t flags, const char* affinity);
  // Name, binding status, manager version, flags, affinity and internationalized flag of the other
  // record; bind time now, connection state 1.
  RegBind(const RegBind& other);
  // The texts of a new record: true when none holds a control character (else traced).
  static bool acceptableTexts(const char* name, std::initializer_list<const char*> texts);
  void setBindingStatus(uint32_t status);
  // Lines 1 to 6 of the entry.
  int writeCommon(FILE* file) const;

  mutable std::mutex fieldsMutex_;  // guards the texts a newer registration changes

 private:
  const std::string name_;
  std::atomic<uint32_t> bindingStatus_{0};
  std::atomic<uint32_t> bindTime_{0};
  std::atomic<uint32_t> connectionState_{1};
  std::atomic<uint32_t> managerVersion_;
  std::atomic<uint32_t> flags_;
  std::string affinity_;  // at most kRegAffinityMax characters
  std::atomic<int16_t> internationalized_{0};
};

class NodeEntry : public RegBind {
 public:
  static std::shared_ptr<NodeEntry> Create(const char* name, uint32_t managerVersion,
                                           uint32_t flags, const char* affinity);
  void NewBindAddress(const RegBind&) override {}
  int Type() const override { return 0; }

 protected:
  using RegBind::RegBind;
};

class RPCBind : public RegBind {
 public:
  // Binds to the address (nil object); a failing bind leaves the binding status 0. A patch level
  // over 64 characters is traced and left empty. An address length of 0 makes no binding.
  static std::shared_ptr<RPCBind> Create(const char* name, uint32_t managerVersion, uint32_t flags,
                                         const char* affinity, const RpcSocketAddress* address,
                                         uint32_t addressLength, const char* patchLevel);
  // A copy of the other record (its socket address and patch level too) with a binding of its
  // own to that address; a failing bind is traced and leaves the binding status 0.
  RPCBind(const RPCBind& other);
  ~RPCBind() override;

  void NewBindAddress(const RegBind& newer) override;
  int Type() const override { return 1; }
  const char* ListenerAddress() const override;
  int HostName(char* destination, size_t size) const override;
  int NodeAddress(char* destination, size_t size) const override;
  int PatchLevel(char* destination, size_t size) const override;
  int writeRegistration(FILE* file) const override;

  // Binds a handle to the stored address (object: null for the nil UUID): 0, or the runtime's
  // status (the binding status stays 0).
  uint32_t BindHandle(rpc_handle_t* handle, const NcsUuid* object);
  // 1 when the call's binding has the node's network address, 0 when not, 4 when the comparison
  // fails.
  int CompareBinding(rpc_handle_t callerBinding) const;
  // The binding kept for calls to the node; 0 without one. It stays the same across rebinds.
  rpc_handle_t Handle() const { return handle_.load(); }
  // A copy of the stored address; its length (0: none).
  uint32_t Address(RpcSocketAddress* address) const;
  void PrintSelf() const;
  // Marks the binding not active (binding status 0, bind time now), for a request that asks the
  // node to be bound anew.
  void ResetBindingState() { setBindingStatus(0); }

 protected:
  RPCBind(const char* name, uint32_t managerVersion, uint32_t flags, const char* affinity,
          const RpcSocketAddress* address, uint32_t addressLength, const char* patchLevel);
  // The address for names: a translated one when the address-query library has one.
  uint32_t addressForNames(RpcSocketAddress* address) const;
  // Binds to the stored address at construction, tracing a failure.
  void bindAtCreation();
  int writeAddressLine(FILE* file) const;

 private:
  std::atomic<rpc_handle_t> handle_{0};
  RpcSocketAddress address_{};  // guarded by fieldsMutex_
  uint32_t addressLength_ = 0;
  std::string patchLevel_;
};

class RPCBindNotReady : public RPCBind {
 public:
  static std::shared_ptr<RPCBindNotReady> Create(const char* name, uint32_t managerVersion,
                                                 uint32_t flags, const char* affinity,
                                                 const RpcSocketAddress* address,
                                                 uint32_t addressLength);
  int Type() const override { return 4; }

 protected:
  using RPCBind::RPCBind;
};

// The thrunode's registration is looked up in the process-wide list; the answers of Status,
// ListenerAddress and HostName are the thrunode's.
class SubnodeEntry : public RegBind {
 public:
  static std::shared_ptr<SubnodeEntry> Create(const char* name, const char* thrunode,
                                              const char* affinity, const char* product,
                                              const char* version, uint32_t flags);
  void NewBindAddress(const RegBind& newer) override;
  int Type() const override { return 2; }
  std::string ThrunodeName() const override;
  uint32_t Status() const override;
  const char* ListenerAddress() const override;
  // The thrunode's host name (1 while the thrunode is not registered); the node address stays
  // empty, as for every kind but an RPCBind.
  int HostName(char* destination, size_t size) const override;
  int writeRegistration(FILE* file) const override;
  std::string Product() const;
  std::string Version() const;
  SubnodeEntry(const SubnodeEntry&) = delete;
  // Product, version and flags of a held subnode registered again through the same thrunode.
  void SetProductVersionFlags(const char* product, const char* version, uint32_t flags);

 protected:
  SubnodeEntry(const char* name, const char* thrunode, const char* affinity, const char* product,
               const char* version, uint32_t flags);

 private:
  std::string thrunode_;  // guarded by fieldsMutex_
  std::string product_;
  std::string version_;
};
