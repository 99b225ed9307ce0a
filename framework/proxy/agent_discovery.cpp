// Agent discovery (zunsdsc).
#include "framework/proxy/agent_discovery.h"

#include <pthread.h>

#include <cstdlib>
#include <cstring>
#include <optional>

#include "framework/base/condition_codes.h"
#include "framework/base/dynamic_library.h"
#include "framework/base/server_registry.h"
#include "framework/proxy/proxy_manager.h"
#include "framework/proxy/registration_list.h"
#include "framework/proxy/thread_count.h"
#include "platform/agentutil/setting_number.h"
#include "platform/base/fault.h"
#include "platform/rpc/rpc.h"
#include "platform/rpc/rpc_socket.h"
#include "platform/trace/trace.h"

namespace {

constexpr uint32_t kDefaultIpPort = 38213;
constexpr uint32_t kDefaultScanRange = 10;
constexpr uint32_t kDefaultPipeBase = 4095;
constexpr size_t kMaxText = 619;

// Settings read by Initialize; the workers only read them.
std::atomic<uint32_t> ipBase{kDefaultIpPort};
std::atomic<uint32_t> ipCount{kDefaultScanRange};
std::atomic<uint32_t> pipeBase{kDefaultPipeBase};
std::atomic<uint32_t> defaultFamily{0};
std::atomic<int> defaultThreads{5};
std::atomic<ZOXS_StartFunction> startEntry{nullptr};
std::atomic<ZOXS_StopFunction> stopEntry{nullptr};

// A whole decimal number within [low, high] from a setting's text, else `fallback`.
uint32_t settingNumber(const char* name, uint32_t fallback, uint32_t low, uint32_t high) {
  const char* text = VEN1_GetEnv(name, nullptr);
  if (!text || !*text) return fallback;
  std::optional<int32_t> value =
      zox::readSettingNumberInRange(text, static_cast<int32_t>(low), static_cast<int32_t>(high));
  if (!value) {
    LOQ1_TRACE(loq1::kError, "Error: %s=<%s> is not a number from %u to %u, %u is used", name, text, low,
               high, fallback);
    return fallback;
  }
  return static_cast<uint32_t>(*value);
}

DiscoveryHost* ipFromName(const char* name) { return new (std::nothrow) IPHost(name); }
DiscoveryHost* ipFromRecord(const RegBind& record) { return new (std::nothrow) IPHost(record); }
DiscoveryHost* pipeFromName(const char* name) { return new (std::nothrow) IPPipe(name); }
DiscoveryHost* pipeFromRecord(const RegBind& record) { return new (std::nothrow) IPPipe(record); }

const DiscoveryFamily kFamilies[] = {
    {static_cast<uint16_t>(kFamilyIp), IPHost::Initialize, ipFromName, ipFromRecord},
    {static_cast<uint16_t>(kFamilyIpPipe), IPPipe::Initialize, pipeFromName, pipeFromRecord},
    {0, nullptr, nullptr, nullptr},
};

}  // namespace

const DiscoveryFamily* discoveryFamilyRow(uint32_t family) {
  for (const DiscoveryFamily* row = kFamilies; row->family != 0; ++row) {
    if (row->family == family) return row;
  }
  return nullptr;
}

uint32_t discoveryDefaultFamily() { return defaultFamily.load(); }

// ---- host targets

void DiscoveryHost::nameFrom(const char* name) {
  if (name && *name) {
    std::snprintf(hostName, sizeof hostName, "%s", name);
  } else if (DeriveHostname(this) != 0 || hostName[0] == '\0') {
    std::snprintf(hostName, sizeof hostName, "%s", "localhost");
  }
}

void DiscoveryHost::addressFrom(const RegBind& record) {
  if (record.Type() != 1 && record.Type() != 4) return;
  addressLength = static_cast<const RPCBind&>(record).Address(&address);
}

DiscoveryHost::DiscoveryHost(uint32_t base, uint32_t count, const char* name) : basePort(base), portCount(count) {
  nameFrom(name);
}
DiscoveryHost::DiscoveryHost(uint32_t base, uint32_t count, const RegBind& record)
    : basePort(base), portCount(count) {
  addressFrom(record);
}

IPHost::IPHost(const char* name) : DiscoveryHost(Base(), Count(), name) {}
IPHost::IPHost(const RegBind& record) : DiscoveryHost(Base(), Count(), record) {}
uint32_t IPHost::NextPort() {
  currentPort = currentPort == 0 ? basePort : currentPort + 1;
  return currentPort;
}
void IPHost::Initialize() {
  ipBase = settingNumber("QVAGX_IP_PORT", kDefaultIpPort, 1, 65535);
  // Never past the last port.
  ipCount = std::min(settingNumber("ZUN_SCAN_RANGE", kDefaultScanRange, 1, 65535), 65536 - ipBase.load());
}
uint32_t IPHost::Base() { return ipBase.load(); }
uint32_t IPHost::Count() { return ipCount.load(); }

IPPipe::IPPipe(const char* name) : DiscoveryHost(Base(), kCount, name) {}
IPPipe::IPPipe(const RegBind& record) : DiscoveryHost(Base(), kCount, record) {}
uint32_t IPPipe::NextPort() {
  currentPort = currentPort == 0 ? basePort : currentPort + kStep;
  return currentPort;
}
void IPPipe::Initialize() {
  const char* name = "ip.pipe:#127.0.0.1";
  RpcSocketAddress address{};
  uint32_t length = sizeof address, st = 0;
  uint32_t base = kDefaultPipeBase;
  socket__from_name(0, name, static_cast<uint32_t>(std::strlen(name)), 0, &address, &length, &st);
  if (st != 0) {
    LOQ1_TRACE(loq1::kError, "Unable to find resolve %s to socket, st=%x", name, st);
  } else {
    socket__set_wk_port(&address, &length, 1, &st);
    if (st == 0) {
      uint32_t port = socket__inq_port(&address, length, &st);
      if (st == 0) base = (port | 0xFFF) & 0xFFFF;
    }
    if (st != 0) LOQ1_TRACE(loq1::kError, "Unable to set wk port for ip.pipe.");
  }
  pipeBase = base;
}
uint32_t IPPipe::Base() { return pipeBase.load(); }

// ---- the pool

void AgentDiscovery::Initialize() {
  uint32_t families[10];
  uint32_t count = 10, st = 0;
  socket__valid_families(&count, families, &st);
  if (st != 0) {
    LOQ1_TRACE(loq1::kError, "Unable to find valid families, st=%x", st);
    count = 0;
  }
  for (uint32_t i = 0; i < count; ++i) {
    const DiscoveryFamily* row = discoveryFamilyRow(families[i]);
    if (!row) continue;
    row->initialize();
    uint32_t none = 0;
    if ((families[i] & 2) != 0) defaultFamily.compare_exchange_strong(none, families[i]);
  }
  defaultThreads = readThreadCount(VEN1_GetEnv("ZUN_DISCOVER_THREADS", nullptr), kDiscoveryThreadRule);

  std::unique_ptr<ZUN_DynamicLibrary> loader(ZUN_NewDynamicLibrary());
  if (loader && loader->LoadLibrary("zoxs1API") == 0) {
    // The library stays loaded when the loader goes: the entry points stay valid.
    startEntry = reinterpret_cast<ZOXS_StartFunction>(loader->GetSymbol("ZOXS_StartLocalNetworkDiscovery"));
    stopEntry = reinterpret_cast<ZOXS_StopFunction>(loader->GetSymbol("ZOXS_StopLocalNetworkDiscovery"));
  }
}

AgentDiscovery::AgentDiscovery(int threads, uint32_t family) { build("REGISTER(", threads, family); }

AgentDiscovery::AgentDiscovery(RegisterUmsgForm, int threads, uint32_t family) {
  build("REGISTER_UMSG(", threads, family);
}

void AgentDiscovery::build(const char* prefix, int threads, uint32_t family) {
  pool_ = std::make_unique<ThreadPool>(threads > 0 ? threads : defaultThreads.load());
  family_ = family != 0 ? family : defaultFamily.load();
  row_ = discoveryFamilyRow(family_);
  const char* listener = QVIL_reg_family_name(family_);
  if (!listener) LOQ1_TRACE(loq1::kError, "Error: no listener address for family %u", family_);
  text_ = std::string(prefix) + (listener ? listener : "") + ")";
  if (text_.size() > kMaxText) text_.resize(kMaxText);
  std::memcpy(tableNames_.application, "ZUN", 4);
  std::memcpy(tableNames_.table, "ZILCOMMAND", 11);
  // The same sample type as the message sender's calls of this application and table.
  attributes_.sampleType = 3;
}

AgentDiscovery::~AgentDiscovery() {
  pool_.reset();  // joins the workers; tasks never run are dropped
  std::lock_guard<std::mutex> lock(targetsMutex_);
  for (DiscoveryHost* target : targets_) delete target;
  targets_.clear();
}

uint32_t AgentDiscovery::AddHost(const char* host) {
  DiscoveryHost* target = row_ ? row_->fromName(host) : nullptr;
  if (!target) return agx::kNotAvailable;
  RpcSocketAddress address{};
  uint32_t length = sizeof address, st = 0;
  socket__from_name(family_, target->hostName, static_cast<uint32_t>(std::strlen(target->hostName)), 0, &address,
                    &length, &st);
  if (st != 0) {
    LOQ1_TRACE(loq1::kError, "Error: host <%s> not converted, st=%x", target->hostName, st);
    delete target;
    return st;
  }
  target->address = address;
  target->addressLength = length;
  return queue(target);
}

uint32_t AgentDiscovery::AddHost(const RegBind& record) {
  DiscoveryHost* target = row_ ? row_->fromRecord(record) : nullptr;
  if (target && target->addressLength == 0) {
    delete target;
    target = nullptr;
  }
  if (!target) return agx::kNotAvailable;
  return queue(target);
}

uint32_t AgentDiscovery::queue(DiscoveryHost* target) {
  target->pool = this;
  const uint32_t tasks = target->portCount;
  {
    // The count is whole before the first task can run (or, with no workers, runs here), so no
    // task frees the target while others are still to be queued.
    std::lock_guard<std::mutex> lock(targetsMutex_);
    target->pendingTasks = tasks;
    targets_.insert(target);
  }
  uint32_t queued = 0;
  while (queued < tasks && pool_->Enqueue(FindAgent, target) == 0) ++queued;
  if (queued < tasks) {
    LOQ1_TRACE(loq1::kError, "Error: %u of %u discovery tasks not queued", tasks - queued, tasks);
    release(target, tasks - queued);
  }
  return 0;
}

void AgentDiscovery::release(DiscoveryHost* target, uint32_t tasks) {
  bool last = false;
  {
    std::lock_guard<std::mutex> lock(targetsMutex_);
    target->pendingTasks -= tasks;
    last = target->pendingTasks == 0;
    if (last) targets_.erase(target);
  }
  if (last) delete target;
}

void AgentDiscovery::Done() {
  // Behind every task queued so far; with no workers it runs at once.
  ThreadPool* pool = pool_.get();
  if (pool->Enqueue([](void* p) { static_cast<ThreadPool*>(p)->Done(); }, pool) != 0) pool->Done();
}

std::multiset<uint32_t> AgentDiscovery::PortsCalled() {
  std::lock_guard<std::mutex> lock(targetsMutex_);
  return portsCalled_;
}

size_t AgentDiscovery::LiveTargets() {
  std::lock_guard<std::mutex> lock(targetsMutex_);
  return targets_.size();
}

void FindAgent(void* argument) {
  auto* target = static_cast<DiscoveryHost*>(argument);
  AgentDiscovery* pool = target->pool;
  uint32_t port = 0;
  {
    std::lock_guard<std::mutex> lock(pool->targetsMutex_);
    port = target->NextPort();
    pool->portsCalled_.insert(port);
  }
  CallAgent(target, port);
  pool->release(target, 1);
}

uint32_t CallAgent(DiscoveryHost* target, uint32_t port) {
  AgentDiscovery* pool = target->pool;
  RpcSocketAddress address = target->address;
  uint32_t length = target->addressLength, st = 0;
  if (port != 0) {
    socket__set_port(&address, &length, port, &st);
    if (st != 0) return st;
  }
  LOQ1_TRACE(loq1::kDetail, "Trying port %u on host %s.", port, target->hostName);
  rpc_handle_t binding = rpc__bind(&uuid__nil, &address, length, &st);
  if (st != 0) return st;
  AGX_NCS_RequestId id = pool->RequestId();
  uint32_t status = 0;
  const std::string text = pool->Text();
  uint32_t raised = HOP1_RunInFrame([&] {
    AGX_NCS_StartAgent(binding, 0, &id, &pool->TableNames(), target->hostName, &pool->Attributes(),
                       static_cast<int16_t>(text.size()), text.c_str(), &pool->Thresholds(), &status);
  });
  if (raised != 0) {
    LOQ1_TRACE(loq1::kDetail, "AGX_NCS_StartAgent raised exception %x.", raised);
    status = raised;
  }
  uint32_t freed = 0;
  rpc__free_handle(binding, &freed);
  return status;
}

uint32_t DeriveHostname(DiscoveryHost* target) {
  uint32_t families[10];
  uint32_t count = 10, st = 0;
  socket__valid_families(&count, families, &st);
  if (st != 0) {
    LOQ1_TRACE(loq1::kError, "Call to socket__valid_families() failed!\n");
    return st;
  }
  for (uint32_t i = 0; i < count; ++i) {
    uint8_t netaddr[kNetaddrMax];
    uint32_t netaddrLength = sizeof netaddr;
    socket__inq_my_netaddr(families[i], netaddr, &netaddrLength, &st);
    if (st != 0) {
      LOQ1_TRACE(loq1::kError, "Call to socket__inq_my_netaddr() failed!\n");
      return st;
    }
    RpcSocketAddress address{};
    address.family = static_cast<uint16_t>(families[i]);
    uint32_t length = sizeof address;
    socket__set_netaddr(&address, &length, netaddr, netaddrLength, &st);
    if (st != 0) {
      LOQ1_TRACE(loq1::kError, "Call to socket__set_netaddr() failed!\n");
      return st;
    }
    char name[100] = {};
    uint32_t nameLength = sizeof name, port = 0;
    socket__to_name(&address, length, name, &nameLength, &port, &st);
    if (st != 0) {
      LOQ1_TRACE(loq1::kError, "Call to socket__to_name() failed!\n");
      return st;
    }
    const char* colon = std::strchr(name, ':');
    if (colon && colon[1]) {
      std::snprintf(target->hostName, sizeof target->hostName, "%s", colon + 1);
      LOQ1_TRACE(loq1::kDetail, "Derived <%s> as the hostname.", target->hostName);
      return 0;
    }
  }
  return 0;
}

// ---- auto-discovery

namespace {

struct AutoDiscovery {
  std::mutex mutex;  // guards everything below
  std::unique_ptr<AgentDiscovery> pool;
  ZOXS_DiscoveryRequest request{};
  pthread_t thread{};
};

AutoDiscovery& autoDiscovery() {
  static AutoDiscovery* state = new AutoDiscovery();  // never destroyed: the library's thread uses it
  return *state;
}

void* discoveryThread(void* argument) {
  ZOXS_StartFunction start = startEntry.load();
  if (start) start(static_cast<ZOXS_DiscoveryRequest*>(argument));
  return nullptr;
}

char* copyOf(const char* text) { return text ? strdup(text) : nullptr; }

}  // namespace

uint32_t ZUNS_InitiateAutoDiscovery(const char* network, const char* netmask, uint32_t interval) {
  AutoDiscovery& s = autoDiscovery();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (s.pool) return 3;
  const char* enabled = VEN1_GetEnv("ZUN_AUTODISCOVER", "Y");
  if (enabled[0] == 'N' || enabled[0] == 'n' || !startEntry.load()) return 4;
  s.pool = std::make_unique<AgentDiscovery>();
  s.pool->AddHost(static_cast<const char*>(nullptr));
  s.request = {};
  s.request.callback = NetworkNodeDiscoveredCallback;
  s.request.network = copyOf(network ? network : VEN1_GetEnv("ZUN_AUTODISC_NETWORK", nullptr));
  s.request.netmask = copyOf(netmask ? netmask : VEN1_GetEnv("ZUN_AUTODISC_NETMASK", nullptr));
  s.request.interval = interval != 0 ? interval : settingNumber("ZUN_AUTODISC_INTERVAL", 0, 0, 86400 * 365);
  int rc = pthread_create(&s.thread, nullptr, discoveryThread, &s.request);
  if (rc != 0) {
    LOQ1_TRACE(loq1::kError, "Unable to create discover thread: %d", rc);
    std::free(s.request.network);
    std::free(s.request.netmask);
    s.request = {};
    s.pool->Done();
    s.pool.reset();
    return static_cast<uint32_t>(rc);
  }
  return 0;
}

uint32_t NetworkNodeDiscoveredCallback(ZOXS_DiscoveredHost* host) {
  if (!host) return agx::kNotAvailable;
  auto text = [](const char* t) { return t ? t : ""; };
  LOQ1_TRACE(loq1::kDetail, "Discovered [%s] [%s] [%s] [%s] [%s]\n", text(host->hostName),
             text(host->networkAddress), text(host->text3), text(host->text4), text(host->text5));
  const char* name = host->hostName && *host->hostName ? host->hostName : text(host->networkAddress);
  std::shared_ptr<RegBind> record = NodeEntry::Create(name, 0, 0, "");
  if (record) {
    ZUN_AddRegistration(name, 0, record);
    AGX_NotifyRegistrationCallbacks(record, "H");
  }
  host->word = 0;
  AutoDiscovery& s = autoDiscovery();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (!s.pool) return agx::kNotAvailable;
  return s.pool->AddHost(("#" + std::string(text(host->networkAddress))).c_str());
}

uint32_t ZUNS_StopAutoDiscovery() {
  AutoDiscovery& s = autoDiscovery();
  std::unique_ptr<AgentDiscovery> pool;
  pthread_t thread{};
  {
    // Taken out at once: a second stop finds nothing, and hosts reported from now on are not
    // queued.
    std::lock_guard<std::mutex> lock(s.mutex);
    if (!s.pool || !stopEntry.load()) return 2;
    pool = std::move(s.pool);
    thread = s.thread;
  }
  // The library's callbacks take the mutex: it is not held while its thread is joined.
  stopEntry.load()();
  pthread_join(thread, nullptr);
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    std::free(s.request.network);
    std::free(s.request.netmask);
    s.request = {};
  }
  pool->Done();
  pool.reset();  // its calls end first
  return 0;
}
