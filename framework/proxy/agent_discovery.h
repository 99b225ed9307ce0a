// Agent discovery: a standalone proxy asks the agent on every candidate port of a host to register
// with it. Each port is one call of the agent interface's operation 0 with the text
// "REGISTER(<listener address>)" (or "REGISTER_UMSG(...)") on application "ZUN", table
// "ZILCOMMAND"; an agent that listens there answers by registering over the proxy interface, which
// the registration callbacks (proxy_manager.h) report. The calls run as tasks of a worker pool.
//
// Candidate ports per family: "ip" QVAGX_IP_PORT (38213) and the ZUN_SCAN_RANGE (10) ports from
// it; "ip.pipe" sixteen ports 4096 apart from its well-known port with the low 12 bits set.
//
// Auto-discovery: the optional library "zoxs1API" (libzoxs1API.so on the loader's path) reports
// hosts it finds; each is registered as a node, told to the callbacks with "H" and called the
// same way. No such library is built here; tests bring their own.
//
// Threads: AddHost and Done from any thread; FindAgent tasks run on the pool's workers, several
// on one host at once. A host target lives until its last task has finished.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "framework/base/thread_pool.h"
#include "framework/proxy/agent_rpc.h"
#include "framework/proxy/predicate.h"
#include "framework/proxy/registration.h"
#include "platform/rpc/rpc_types.h"

class AgentDiscovery;

// One host whose candidate ports are being called.
class DiscoveryHost {
 public:
  // From a name: the name, or when none is given the local host name (DeriveHostname), or
  // "localhost" when that fails. From a record: the record's socket address, no name.
  DiscoveryHost(uint32_t base, uint32_t count, const char* name);
  DiscoveryHost(uint32_t base, uint32_t count, const RegBind& record);
  virtual ~DiscoveryHost() = default;
  // The base port on the first call, then the following candidates.
  virtual uint32_t NextPort() = 0;

  uint32_t basePort = 0;
  uint32_t currentPort = 0;  // 0 before the first port
  uint32_t portCount = 0;
  uint32_t pendingTasks = 0;  // guarded by the pool's target mutex
  RpcSocketAddress address{};
  uint32_t addressLength = 0;
  char hostName[128] = {};
  AgentDiscovery* pool = nullptr;

 private:
  void nameFrom(const char* name);
  void addressFrom(const RegBind& record);
};

class IPHost : public DiscoveryHost {
 public:
  explicit IPHost(const char* name);
  explicit IPHost(const RegBind& record);
  uint32_t NextPort() override;
  static void Initialize();  // reads QVAGX_IP_PORT and ZUN_SCAN_RANGE
  static uint32_t Base();
  static uint32_t Count();
};

class IPPipe : public DiscoveryHost {
 public:
  explicit IPPipe(const char* name);
  explicit IPPipe(const RegBind& record);
  uint32_t NextPort() override;
  static void Initialize();  // the well-known port of ip.pipe with its low 12 bits set, or 4095
  static uint32_t Base();
  static constexpr uint32_t kCount = 16;
  static constexpr uint32_t kStep = 4096;
};

// One row of the family table; the table ends with a row of family 0.
struct DiscoveryFamily {
  uint16_t family;
  void (*initialize)();
  DiscoveryHost* (*fromName)(const char* name);
  DiscoveryHost* (*fromRecord)(const RegBind& record);
};
// The row of `family`, or null when it has none.
const DiscoveryFamily* discoveryFamilyRow(uint32_t family);
// The default family chosen by AgentDiscovery::Initialize (0 before).
uint32_t discoveryDefaultFamily();

// Selects the REGISTER_UMSG form of the pool (the message sender's).
struct RegisterUmsgForm {};

class AgentDiscovery {
 public:
  // REGISTER form. threads 0: ZUN_DISCOVER_THREADS (5); family 0: the default family.
  explicit AgentDiscovery(int threads = 0, uint32_t family = 0);
  // REGISTER_UMSG form.
  AgentDiscovery(RegisterUmsgForm, int threads, uint32_t family);
  // Ends the workers (a running call finishes first) and frees the targets whose tasks never ran.
  ~AgentDiscovery();
  AgentDiscovery(const AgentDiscovery&) = delete;
  AgentDiscovery& operator=(const AgentDiscovery&) = delete;

  // Families (their settings and the default family), ZUN_DISCOVER_THREADS, and the entry points
  // of "zoxs1API" when it loads. Every standalone proxy runs it; running it again reads again.
  static void Initialize();

  // Queues one call per candidate port of the host (null: the local host). 0; the conversion
  // status of a host name that does not convert (nothing queued, the target freed); 0x21020002
  // when there is no target for the family.
  uint32_t AddHost(const char* host);
  uint32_t AddHost(const RegBind& record);
  // Lets the workers end after every task queued before; the pool is not deleted.
  void Done();

  uint32_t Family() const { return family_; }
  const char* Text() const { return text_.c_str(); }
  const AGX_NCS_TableNames& TableNames() const { return tableNames_; }
  const AGX_NCS_RequestAttributes& Attributes() const { return attributes_; }
  const ThresholdArray& Thresholds() const { return thresholds_; }
  AGX_NCS_RequestId RequestId() const { return {0, 0}; }
  int ThreadCount() { return pool_->threadCount(); }

  // Test support: the ports called so far (in the order their calls began) and the targets alive.
  std::multiset<uint32_t> PortsCalled();
  size_t LiveTargets();

 private:
  friend void FindAgent(void* target);
  void build(const char* prefix, int threads, uint32_t family);
  uint32_t queue(DiscoveryHost* target);
  void release(DiscoveryHost* target, uint32_t tasks);

  std::unique_ptr<ThreadPool> pool_;
  uint32_t family_ = 0;
  const DiscoveryFamily* row_ = nullptr;
  std::string text_;  // at most 619 characters
  AGX_NCS_TableNames tableNames_{};
  AGX_NCS_RequestAttributes attributes_{};
  ThresholdArray thresholds_;
  std::mutex targetsMutex_;  // guards every target's current port and pending count, and the sets
  std::set<DiscoveryHost*> targets_;
  std::multiset<uint32_t> portsCalled_;
};

// Task body: the target's next port under the pool's mutex, the call outside it; the last task
// of a target frees it.
void FindAgent(void* target);
// One call of the agent on `port` (0: the address's own port). The call's status.
uint32_t CallAgent(DiscoveryHost* target, uint32_t port);
// Fills the target's host name from the first valid family that names this host. 0 or the
// failing call's status.
uint32_t DeriveHostname(DiscoveryHost* target);

// ---- auto-discovery through "zoxs1API"

// A host the library found: host name, network address and three more texts, and a word the
// callback sets to 0.
struct ZOXS_DiscoveredHost {
  const char* hostName;
  const char* networkAddress;
  const char* text3;
  const char* text4;
  const char* text5;
  uint32_t word;
};
using ZOXS_DiscoveredCallback = uint32_t (*)(ZOXS_DiscoveredHost* host);
// What the library's start entry gets: it calls `callback` for every host until its stop entry
// is called, then returns.
struct ZOXS_DiscoveryRequest {
  ZOXS_DiscoveredCallback callback;
  char* network;  // may be null
  char* netmask;  // may be null
  uint32_t interval;
  uint32_t last;
};
using ZOXS_StartFunction = int (*)(ZOXS_DiscoveryRequest* request);
using ZOXS_StopFunction = int (*)();

// 0; 3 while auto-discovery runs; 4 when ZUN_AUTODISCOVER begins with N or n, or the library or
// its start entry is missing; the thread's status when it cannot start. interval 0: the setting.
uint32_t ZUNS_InitiateAutoDiscovery(const char* network, const char* netmask, uint32_t interval);
// Registers the host as a node, tells the callbacks with "H", queues "#<address>".
uint32_t NetworkNodeDiscoveredCallback(ZOXS_DiscoveredHost* host);
// 0, or 2 when nothing runs (or the library has no stop entry). Joins the library's thread.
uint32_t ZUNS_StopAutoDiscovery();
