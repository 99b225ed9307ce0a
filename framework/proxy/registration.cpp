#include "framework/proxy/registration.h"

#include <cerrno>
#include <cstring>
#include <ctime>

#include "framework/base/agx_text.h"
#include "framework/base/server_registry.h"
#include "framework/proxy/registration_list.h"
#include "platform/addrquery/addrquery.h"
#include "platform/rpc/rpc.h"
#include "platform/trace/trace.h"

namespace {
const char kInternationalFeature[] = "0000000000000000000000000000000000000008000";

uint32_t now() { return static_cast<uint32_t>(time(nullptr)); }

std::string cut(const char* text, size_t limit) {
  return text ? std::string(text, strnlen(text, limit)) : std::string();
}

// Copies `text` into destination of `size` bytes: 0, or 1 (destination emptied) when it does not
// fit.
int copyOut(const std::string& text, char* destination, size_t size) {
  if (text.size() >= size) {
    destination[0] = '\0';
    return 1;
  }
  memcpy(destination, text.c_str(), text.size() + 1);
  return 0;
}

std::shared_ptr<RegBind> thrunodeOf(const std::string& thrunode) {
  std::shared_ptr<RegBind> record;
  if (thrunode.empty() || ZUN_FindRegistration(thrunode.c_str(), 0, &record) != 0) return nullptr;
  // A thrunode is a node; a subnode named as one answers for nothing (and no cycle is walked).
  return record->Type() == 2 ? nullptr : record;
}
}  // namespace

QVAGX_Lock* ZUN_RegistrationLock() {
  static QVAGX_Lock* lock = new QVAGX_Lock();  // made once, never destroyed
  return lock;
}

// ---- RegBind

RegBind::RegBind(const char* name, uint32_t managerVersion, uint32_t flags, const char* affinity)
    : name_(cut(name, kRegNameMax)),
      bindTime_(now()),
      managerVersion_(managerVersion),
      flags_(flags),
      affinity_(cut(affinity, kRegAffinityMax)) {
  SetInternationalization(affinity);
}

RegBind::RegBind(const RegBind& other)
    : name_(other.name_),
      bindingStatus_(other.bindingStatus_.load()),
      bindTime_(now()),
      managerVersion_(other.ManagerVersion()),
      flags_(other.Flags()),
      affinity_(other.Affinity()),
      internationalized_(other.internationalized_.load()) {}

RegBind::~RegBind() = default;

bool RegBind::acceptableTexts(const char* name, std::initializer_list<const char*> texts) {
  auto clean = [](const char* text) {
    for (const char* p = text; p && *p; ++p) {
      if (static_cast<unsigned char>(*p) < 0x20 || *p == 0x7F) return false;
    }
    return true;
  };
  bool ok = clean(name) && name && *name;
  for (const char* t : texts) ok = ok && clean(t);
  if (!ok) {
    LOQ1_TRACE(loq1::kError, "Registration refused: a name or text is empty or holds a control "
                             "character");
  }
  return ok;
}

std::string RegBind::Affinity() const {
  std::lock_guard<std::mutex> hold(fieldsMutex_);
  return affinity_;
}

void RegBind::SetInternationalization(const char* affinity) {
  if (!affinity) return;
  int16_t flag = static_cast<int16_t>(AGX_CheckForFeatureBit(affinity, kInternationalFeature));
  internationalized_.store(flag);
  if (flag) {
    LOQ1_TRACE(loq1::kFlow, "*INFO: Registering entity %s is internationalized.", Name());
  } else {
    LOQ1_TRACE(loq1::kFlow, "*INFO: Registering entity %s is NOT internationalized. <%s>", Name(),
               affinity);
  }
}

void RegBind::setBindingStatus(uint32_t status) {
  bindingStatus_.store(status);
  bindTime_.store(now());
}

void RegBind::NewBindAddress(const RegBind& newer) {
  managerVersion_.store(newer.ManagerVersion());
  flags_.store(newer.Flags());
  std::string affinity = newer.Affinity();
  std::lock_guard<std::mutex> hold(fieldsMutex_);
  affinity_ = affinity;
}

int RegBind::HostName(char* destination, size_t size) const {
  if (destination && size) destination[0] = '\0';
  return 0;
}

int RegBind::NodeAddress(char* destination, size_t size) const {
  return RegBind::HostName(destination, size);
}

int RegBind::PatchLevel(char* destination, size_t size) const {
  return RegBind::HostName(destination, size);
}

int RegBind::writeCommon(FILE* file) const {
  if (fprintf(file, "*\n%d\n", Type()) < 0 || fprintf(file, "%s\n", Name()) < 0 ||
      fprintf(file, "%s\n", Affinity().c_str()) < 0 ||
      fprintf(file, "%d\n", static_cast<int>(ManagerVersion())) < 0 ||
      fprintf(file, "%d\n", static_cast<int>(Flags())) < 0) {
    int error = errno ? errno : EIO;
    LOQ1_TRACE(loq1::kError, "Error writing node %s to  registration file: %d", Name(), error);
    return error;
  }
  return 0;
}

int RegBind::writeRegistration(FILE* file) const { return writeCommon(file); }

// ---- NodeEntry

std::shared_ptr<NodeEntry> NodeEntry::Create(const char* name, uint32_t managerVersion,
                                             uint32_t flags, const char* affinity) {
  if (!acceptableTexts(name, {affinity})) return nullptr;
  return std::shared_ptr<NodeEntry>(new NodeEntry(name, managerVersion, flags, affinity));
}

// ---- RPCBind

RPCBind::RPCBind(const char* name, uint32_t managerVersion, uint32_t flags, const char* affinity,
                 const RpcSocketAddress* address, uint32_t addressLength, const char* patchLevel)
    : RegBind(name, managerVersion, flags, affinity) {
  if (address && addressLength > 0 && addressLength <= kSocketAddressMax) {
    memcpy(&address_, address, addressLength);
    addressLength_ = addressLength;
    bindAtCreation();
  }
  size_t length = patchLevel ? strlen(patchLevel) : 0;
  if (length > kRegPatchLevelMax) {
    LOQ1_TRACE(loq1::kError, "Input patch level string too large! \"%s\"", patchLevel);
    LOQ1_TRACE(loq1::kError, "Max length is %d bytes, input string is %d bytes!",
               static_cast<int>(kRegPatchLevelMax), static_cast<int>(length));
  } else if (patchLevel) {
    patchLevel_ = patchLevel;
  }
}

RPCBind::RPCBind(const RPCBind& other) : RegBind(other) {
  addressLength_ = other.Address(&address_);
  char patch[kRegPatchLevelMax + 1];
  other.PatchLevel(patch, sizeof patch);
  patchLevel_ = patch;
  // Active only through a binding of its own, never on the other record's word.
  setBindingStatus(0);
  if (addressLength_ != 0) bindAtCreation();
}

void RPCBind::bindAtCreation() {
  rpc_handle_t handle = 0;
  uint32_t st = BindHandle(&handle, nullptr);
  if (st != 0) LOQ1_TRACE(loq1::kError, "Call to rpc__bind() failed with error: %x\n ", st);
}

std::shared_ptr<RPCBind> RPCBind::Create(const char* name, uint32_t managerVersion,
                                         uint32_t flags, const char* affinity,
                                         const RpcSocketAddress* address, uint32_t addressLength,
                                         const char* patchLevel) {
  if (!acceptableTexts(name, {affinity, patchLevel})) return nullptr;
  return std::shared_ptr<RPCBind>(
      new RPCBind(name, managerVersion, flags, affinity, address, addressLength, patchLevel));
}

std::shared_ptr<RPCBindNotReady> RPCBindNotReady::Create(const char* name, uint32_t managerVersion,
                                                         uint32_t flags, const char* affinity,
                                                         const RpcSocketAddress* address,
                                                         uint32_t addressLength) {
  if (!acceptableTexts(name, {affinity})) return nullptr;
  return std::shared_ptr<RPCBindNotReady>(
      new RPCBindNotReady(name, managerVersion, flags, affinity, address, addressLength, ""));
}

RPCBind::~RPCBind() {
  rpc_handle_t handle = handle_.exchange(0);
  if (handle != 0) {
    uint32_t st = 0;
    rpc__free_handle(handle, &st);
  }
}

uint32_t RPCBind::BindHandle(rpc_handle_t* handle, const NcsUuid* object) {
  RpcSocketAddress address{};
  uint32_t length = Address(&address);
  uint32_t st = rpc_status::kInvalidArgument;
  rpc_handle_t made = length ? rpc__bind(object ? object : &uuid__nil, &address, length, &st) : 0;
  if (st != 0) {
    *handle = 0;
    return st;
  }
  rpc_handle_t old = handle_.exchange(made);
  if (old != 0) {
    uint32_t ignored = 0;
    rpc__free_handle(old, &ignored);
  }
  *handle = made;
  setBindingStatus(1);
  SetConnectionState(1);
  return 0;
}

uint32_t RPCBind::Address(RpcSocketAddress* address) const {
  std::lock_guard<std::mutex> hold(fieldsMutex_);
  *address = address_;
  return addressLength_;
}

void RPCBind::NewBindAddress(const RegBind& newerRecord) {
  const auto& newer = static_cast<const RPCBind&>(newerRecord);
  RpcSocketAddress address{};
  uint32_t length = newer.Address(&address);
  char patch[kRegPatchLevelMax + 1];
  newer.PatchLevel(patch, sizeof patch);
  QVAGX_LockMutex registration(ZUN_RegistrationLock());
  if (length != 0) {
    uint32_t st = 0;
    if (handle_.load() != 0) {
      rpc__set_binding(handle_.load(), &address, length, &st);
    } else {
      // A record read without a usable address gets its first binding now.
      rpc_handle_t made = rpc__bind(&uuid__nil, &address, length, &st);
      if (st == 0) handle_.store(made);
    }
    if (st != 0) LOQ1_TRACE(loq1::kError, "Call to rpc__bind() failed with error: %x\n ", st);
  }
  {
    std::lock_guard<std::mutex> hold(fieldsMutex_);
    if (length != 0) {
      address_ = address;
      addressLength_ = length;
    }
    if (patchLevel_ != patch) {
      patchLevel_ = patch;
      LOQ1_TRACE(loq1::kDetail, "Using new patch level \"%s\"", patch);
    }
  }
  RegBind::NewBindAddress(newer);
  setBindingStatus(1);
  SetConnectionState(1);
}

const char* RPCBind::ListenerAddress() const {
  RpcSocketAddress address{};
  Address(&address);
  return QVIL_reg_family_name(address.family);
}

uint32_t RPCBind::addressForNames(RpcSocketAddress* address) const {
  uint32_t length = Address(address);
  uint8_t result[kZot1ResultSize] = {};
  if (ZOT1_QueryAddress(address, length, result, sizeof result) == 0) {
    uint32_t translatedLength = 0;
    memcpy(&translatedLength, result + kZot1LengthOffset, sizeof translatedLength);
    if (translatedLength > 0 && translatedLength <= kSocketAddressMax) {
      memcpy(address, result + kZot1AddressOffset, translatedLength);
      length = translatedLength;
    }
  }
  return length;
}

int RPCBind::HostName(char* destination, size_t size) const {
  if (!destination || size == 0) return 1;
  destination[0] = '\0';
  RpcSocketAddress address{};
  uint32_t length = addressForNames(&address);
  char name[101] = {};
  uint32_t nameLength = static_cast<uint32_t>(std::min<size_t>(100, size));
  uint32_t port = 0, st = 0;
  socket__to_name(&address, length, name, &nameLength, &port, &st);
  if (st != 0) {
    nameLength = 100;
    socket__to_numeric_name(&address, length, name, &nameLength, &port, &st);
    if (st != 0) return static_cast<int>(st);
  }
  const char* colon = strchr(name, ':');
  if (!colon) return 1;
  return copyOut(colon + 1, destination, size);
}

int RPCBind::NodeAddress(char* destination, size_t size) const {
  if (!destination || size == 0) return 1;
  destination[0] = '\0';
  RpcSocketAddress address{};
  uint32_t length = addressForNames(&address);
  char name[101] = {};
  uint32_t nameLength = 100, port = 0, st = 0;
  socket__to_numeric_name(&address, length, name, &nameLength, &port, &st);
  if (st != 0) return static_cast<int>(st);
  std::string portText = "[" + std::to_string(port) + "]";
  size_t need = strlen(name) + portText.size();
  if (need >= size) {
    LOQ1_TRACE(loq1::kError, "Not enough space to add port, passed %u need %u.",
               static_cast<unsigned>(size), static_cast<unsigned>(need + 1));
    return 1;
  }
  copyOut(name + portText, destination, size);
  LOQ1_TRACE(loq1::kStorage, "Hostaddr=%s", destination);
  return 0;
}

int RPCBind::PatchLevel(char* destination, size_t size) const {
  if (!destination || size == 0) {
    LOQ1_Printf(loq1::kError, "Input parm is invalid!");
    return 1;
  }
  std::string patch;
  {
    std::lock_guard<std::mutex> hold(fieldsMutex_);
    patch = patchLevel_;
  }
  if (copyOut(patch, destination, size) != 0) {
    LOQ1_Printf(loq1::kError, "Input buffer of %d bytes is too small!", static_cast<int>(size));
    return 1;
  }
  return 0;
}

int RPCBind::CompareBinding(rpc_handle_t callerBinding) const {
  QVAGX_LockMutex registration(ZUN_RegistrationLock());
  RpcSocketAddress caller{};
  uint32_t callerLength = sizeof caller, st = 0;
  rpc__inq_binding(callerBinding, &caller, &callerLength, &st);
  if (st != 0) {
    LOQ1_Printf(loq1::kError, "rpc__inq_binding returned error 0x%x, curr node %s", st, Name());
    return 4;
  }
  RpcSocketAddress stored{};
  uint32_t storedLength = Address(&stored);
  bool equal = socket__equal(&caller, callerLength, &stored, storedLength, socket_equal::kNetaddr,
                             &st);
  if (st != 0) {
    LOQ1_Printf(loq1::kError, "socket__equal returned error 0x%x, node %s", st, Name());
    return 4;
  }
  if (!equal) LOQ1_TRACE(loq1::kFlow, "Socket addresses do NOT match!");
  return equal ? 1 : 0;
}

void RPCBind::PrintSelf() const {
  char text[128];
  if (NodeAddress(text, sizeof text) == 0) LOQ1_TRACE(loq1::kDetail, "Node %s at %s", Name(), text);
}

int RPCBind::writeAddressLine(FILE* file) const {
  RpcSocketAddress address{};
  uint32_t length = Address(&address);
  char name[101] = {};
  uint32_t nameLength = 100, port = 0, st = 1;
  if (length != 0) socket__to_numeric_name(&address, length, name, &nameLength, &port, &st);
  // Without a readable address the line stays empty, which reads back as "no address".
  int written = st == 0 ? fprintf(file, "%s[%u]\n", name, port) : fprintf(file, "\n");
  return written < 0 ? (errno ? errno : EIO) : 0;
}

int RPCBind::writeRegistration(FILE* file) const {
  int rc = writeCommon(file);
  return rc != 0 ? rc : writeAddressLine(file);
}

// ---- SubnodeEntry

SubnodeEntry::SubnodeEntry(const char* name, const char* thrunode, const char* affinity,
                           const char* product, const char* version, uint32_t flags)
    : RegBind(name, 0, flags, affinity),
      thrunode_(cut(thrunode, kRegThrunodeMax)),
      product_(cut(product, kRegProductMax)),
      version_(cut(version, kRegVersionMax)) {}

std::shared_ptr<SubnodeEntry> SubnodeEntry::Create(const char* name, const char* thrunode,
                                                   const char* affinity, const char* product,
                                                   const char* version, uint32_t flags) {
  if (!acceptableTexts(name, {thrunode, affinity, product, version})) return nullptr;
  return std::shared_ptr<SubnodeEntry>(
      new SubnodeEntry(name, thrunode, affinity, product, version, flags));
}

void SubnodeEntry::NewBindAddress(const RegBind& newerRecord) {
  const auto& newer = static_cast<const SubnodeEntry&>(newerRecord);
  std::string thrunode = newer.ThrunodeName(), product = newer.Product(),
              version = newer.Version();
  {
    std::lock_guard<std::mutex> hold(fieldsMutex_);
    thrunode_ = thrunode;
    product_ = product;
    version_ = version;
  }
  RegBind::NewBindAddress(newer);
}

std::string SubnodeEntry::ThrunodeName() const {
  std::lock_guard<std::mutex> hold(fieldsMutex_);
  return thrunode_;
}

std::string SubnodeEntry::Product() const {
  std::lock_guard<std::mutex> hold(fieldsMutex_);
  return product_;
}

std::string SubnodeEntry::Version() const {
  std::lock_guard<std::mutex> hold(fieldsMutex_);
  return version_;
}

void SubnodeEntry::SetProductVersionFlags(const char* product, const char* version,
                                          uint32_t flags) {
  auto same = Create(Name(), ThrunodeName().c_str(), Affinity().c_str(), product, version, flags);
  if (same) NewBindAddress(*same);
}

uint32_t SubnodeEntry::Status() const {
  auto thrunode = thrunodeOf(ThrunodeName());
  return thrunode ? thrunode->Status() : 0;
}

const char* SubnodeEntry::ListenerAddress() const {
  auto thrunode = thrunodeOf(ThrunodeName());
  return thrunode ? thrunode->ListenerAddress() : nullptr;
}

int SubnodeEntry::HostName(char* destination, size_t size) const {
  if (destination && size) destination[0] = '\0';
  auto thrunode = thrunodeOf(ThrunodeName());
  return thrunode ? thrunode->HostName(destination, size) : 1;
}

int SubnodeEntry::writeRegistration(FILE* file) const {
  int rc = writeCommon(file);
  if (rc != 0) return rc;
  std::string thrunode = ThrunodeName(), product = Product(), version = Version();
  if (fprintf(file, "%s\n%s\n%s\n", thrunode.c_str(), product.c_str(), version.c_str()) < 0) {
    return errno ? errno : EIO;
  }
  return 0;
}
