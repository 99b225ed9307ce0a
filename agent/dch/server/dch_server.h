// The DCH server: the object the agent core builds at start-up. It owns the application registry,
// the waiting list, the values buffer and the two transports (the server transport that takes
// every request into its queue, and the reply object every answer leaves through), and runs the
// request thread, which takes one request at a time from the queue and hands it, with the
// context of that request (dch_request_context.h), to its handler (dch_handlers.h).
//
// Threads:
//  - the request thread (process_request) is the only one that touches the registry, the waiting
//    list and the handlers' state; every handler runs on it;
//  - the transport thread belongs to the server transport and only fills the request queue;
//  - the action log's threads (dch_action_table.h) are providers of this server's own port; the
//    request thread hands them records without ever waiting on them, and stop() ends them first;
//  - the owner's thread constructs and destroys the server and may wait for readiness
//    (isReady under getReadyMutex, getReadyCond, or waitUntilReady).
// The destructor stops the transport (which wakes the request thread), joins both threads and
// only then frees anything.
//
// Who may ask what: provider requests are accepted from any host. Consumer requests (those that
// steer the agent and its providers: every 0x20xx request and dc_cancel) are accepted only from
// loopback addresses and from the hosts named in ZOXA_DCH_CONSUMER_HOSTS (comma-separated dotted
// IPv4 addresses, default none); any other requester gets a status reply of -1 and a trace line.
// A source's handle answers only to the host that brought the source online (dch_peer_host.h).
//
// Fatal conditions (no transport, no request thread, the error limit of the request loop) trace
// their message and end the process through the exit handler of the options.
#pragma once

#include <netinet/in.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "agent/dch/registry/appl_space.h"
#include "agent/dch/server/dc_waiting_list.h"
#include "agent/dch/server/dch_action_requests.h"
#include "agent/dch/server/dch_action_table.h"
#include "agent/dch/server/dch_agent_services.h"
#include "agent/dch/server/dch_request_context.h"
#include "agent/dch/transport/ipc_transport.h"
#include "platform/agentutil/clock.h"
#include "platform/threads/threads.h"

namespace dch {

// Counted errors after which the request loop gives up (unless ZOXA_IGNORE_DCH_ERRORS is on).
constexpr int kMaxDchErrors = 100;
// ZOXA_MAX_APPLICATIONS: default and largest value.
constexpr int kDefaultMaxApplications = 64;
constexpr int kMaxMaxApplications = 128;

// Where the process-wide settings are not wanted (tests), the options give the values.
struct DCHserverOptions {
  // The one clock of every deadline, expiry and pause of the server: the transport's pauses
  // (unless `transport.clock` names another), the waiting list, the demand-report waits, the
  // handle numbering, the action table and the request loop's pauses. Null: zox::systemClock().
  // Must outlive the server.
  zox::Clock* clock = nullptr;
  // The server transport's port and exit handler. Default: the ZOXA_DCH_ settings. An empty exit
  // handler is replaced by `exitHandler` below, a null clock by `clock`.
  ipcSockOptions transport = ipcSockOptions::fromSettings();
  // Services of the agent core; null: DefaultDchAgentServices owned by the server. Must outlive
  // the server.
  DchAgentServices* services = nullptr;
  // Ends the process: called with exit code 1 after the fatal message was traced and standard
  // error and output were flushed. Empty: the process ends. When a handler returns (tests), the
  // failing constructor leaves a server without a request thread, and the request loop ends.
  std::function<void(int code)> exitHandler;
  // ZOXA_MAX_APPLICATIONS, ZOXA_IGNORE_DCH_ERRORS and ZOXA_DCH_CONSUMER_HOSTS as their raw
  // texts; nullopt reads each once per process from the environment.
  std::optional<std::string> maxApplications;
  std::optional<std::string> ignoreDchErrors;
  std::optional<std::string> consumerHosts;
  // The action log's start and stop (see ActionLogControl); an empty call is the server's own
  // action table's.
  ActionLogControl actionLog;
  // The local host name the action log's source is named after. Empty: the system's.
  std::function<std::string()> actionLogHostName;
  // ZOXA_DCH_TRAPEMIT as a switch; nullopt: the process-wide setting.
  std::optional<bool> trapEmit;
  // What peers may park: the waiting list's bounds and wait lifetime, and the demand-report
  // requests that may wait for their source. nullopt: the ZOXA_DCH_MAX_WAITERS,
  // ZOXA_DCH_MAX_WAITERS_PER_HOST, ZOXA_DCH_UDP_WAIT_LIFETIME, ZOXA_DCH_MAX_DEMAND_REPORTS and
  // ZOXA_DCH_MAX_DEMAND_REPORTS_PER_HOST settings (settleParkingLimits).
  std::optional<DCwaitingListLimits> waitingListLimits;
  std::optional<DemandReportLimits> demandReportLimits;
  // Attribute groups (registered templates and the sources brought online) one application may
  // hold; a new source beyond it is refused. Any host may bring sources online, and each copies
  // its group's value storage, so the count is bounded.
  int maxGroupsPerApplication = 4096;
};

// ZOXA_MAX_APPLICATIONS as the server settles it (unset, or a text without a number: 64; above
// 128: 128; below 1: 64), with its trace lines.
int settleMaxApplications(const char* text);
// The bounds on what peers may park, from the texts of their settings (null: unset). A text that
// is not a whole number within the setting's range gives the default, with a warning.
struct ParkingSettingTexts {
  const char* maxWaiters = nullptr;
  const char* maxWaitersPerHost = nullptr;
  const char* udpWaitLifetime = nullptr;
  const char* maxDemandReports = nullptr;
  const char* maxDemandReportsPerHost = nullptr;
};
void settleParkingLimits(const ParkingSettingTexts& texts, DCwaitingListLimits* waiting,
                         DemandReportLimits* demand);
// The ignore switch: on when the text starts with 'Y' or 'y'.
bool ignoreSwitchOn(const char* text);
// The extra consumer hosts of a ZOXA_DCH_CONSUMER_HOSTS text: dotted IPv4 addresses separated by
// commas, blanks around them ignored. An entry that is not an address is traced and skipped.
std::vector<in_addr_t> parseConsumerHosts(const char* text);
// True when a requester at `address` (an IPv4 socket address of `length` bytes) may send
// consumer requests: loopback (127.0.0.0/8) or one of `extraHosts`. Anything else (unknown
// family, short address) is refused.
bool consumerAllowed(const void* address, int length, const std::vector<in_addr_t>& extraHosts);
// True for the request types that only consumers send.
bool isConsumerRequest(uint16_t requestType);

class DCHserver {
 public:
  // Builds the registry, waiting list and transports and starts the request thread. On a fatal
  // condition the exit handler is called (see above).
  explicit DCHserver(DCHserverOptions options = {});
  ~DCHserver();
  DCHserver(const DCHserver&) = delete;
  DCHserver& operator=(const DCHserver&) = delete;

  // Readiness, as the agent core waits for it: take getReadyMutex, wait on getReadyCond while
  // isReady is 0, release.
  int16_t isReady() const { return _ipcServerReady.load(); }
  zeg::Mutex* getReadyMutex() { return &_readyLock; }
  zeg::CondVar* getReadyCond() { return &_readyCond; }
  // The same wait with a time-out; true once ready.
  bool waitUntilReady(std::chrono::milliseconds timeout);
  DCHipc* getIPCServer() const { return _ipcSrv.get(); }
  // The DCH port the server transport took (0 without a socket transport).
  uint16_t getPort() const;
  // Stops the transport and joins the request thread (the destructor does this too).
  void stop();
  // True while the request loop runs.
  bool requestLoopRunning() const { return loopRunning_.load(); }
  int getMaxApplications() const { return _maxApplications; }

 private:
  friend class DCHserverTestAccess;  // agent/dch/testsupport/dch_server_test_access.h

  // The request thread's function: runs processRequest under _serverLock; returns 0.
  static int process_request(DCHserver* server);
  // The request loop; returns when the transport stops or the error limit ends it.
  void processRequest();

  // Where the answers of a server without transport go (bytes, connection).
  using ReplySink = std::function<void(const uint8_t* data, size_t length, int32_t connection)>;
  struct NoTransportTag {};
  DCHserver(DCHserverOptions options, ReplySink sink, NoTransportTag);

  // The requester of one queued request, copied from the queue.
  struct Requester {
    char name[kIpcNameSize] = {};
    uint8_t address[kIpcAddrSize] = {};
    int32_t addressLength = 0;
    int32_t connection = 0;
  };

  void initialiseCommon();
  void fatal(const char* message, bool pauseFirst);
  // One request as the loop takes it from the queue: the transport's own texts, the framing and
  // consumer checks, then its handler.
  void handleQueuedRequest(const uint8_t* buffer, int dataLength, const uint8_t* clientAddr,
                           int addrLen, const char* clientName, int connectedSockFD);
  // Counts a failed take from the queue towards the error limit.
  void countFailedTake();
  // Counts a message dropped as malformed (for the trace only); the new count.
  int countDroppedMessage();
  // The handler of the request type, and what its answer asks for.
  void dispatch(DchRequestContext& context, uint16_t requestType, const uint8_t* message,
                size_t length);
  // Clean-up after a TCP client went away: its sources offline, its applications unregistered,
  // its waiters and parked requests dropped.
  void processDisconnect(DchRequestContext& context);
  // The UDP consumers the kernel reported gone (their port unreachable) leave the waiting list,
  // so that a live consumer of their groups gets the rows.
  void endWaitsOfDepartedUdpConsumers();
  // The handlers' view of the server for one request of `requester`.
  DchRequestContext requestContext(const Requester& requester);
  // Sends through the reply object (or the sink) to `clientAddr` / `connectedSockFD`.
  int sendTo(const void* data, size_t length, const void* clientAddr, int32_t clientAddrLen,
             int32_t connectedSockFD);
  // A status reply (with the handle when it is not 0) to the given client.
  void sendStatusTo(int32_t status, uint32_t handle, const void* clientAddr, int32_t clientAddrLen,
                    int32_t connectedSockFD);
  // Settles the demand-report requests whose next look is due (request thread).
  void recheckDemandReports();

  DCHserverOptions options_;
  zox::Clock* clock_ = nullptr;  // options_.clock, or the system clock
  std::unique_ptr<DchAgentServices> ownedServices_;
  DchAgentServices* services_ = nullptr;
  ReplySink sink_;

  // The parts the handlers work on (request thread; read from other threads only after stop()).
  std::unique_ptr<applSpaceList> _buckets;
  std::unique_ptr<DCwaitingList> _waitList;
  std::unique_ptr<actionTable> _actionList;
  std::unique_ptr<DemandReportWaits> demandWaits_;
  ActionLogState actionLog_;
  std::vector<uint8_t> _valuesBuf;
  int _maxApplications = kDefaultMaxApplications;
  bool trapEmit_ = false;

  std::unique_ptr<DCHipc> _ipcSrv;
  std::unique_ptr<DCHipc> _ipcClient;
  ipcSock* replySock_ = nullptr;  // _ipcClient when it is a socket transport
  int32_t _ipcType = 1;

  std::mutex _serverLock;
  std::atomic<int16_t> _ipcServerReady{0};
  zeg::Mutex _readyLock;
  zeg::CondVar _readyCond;

  // Request loop state (request thread; the counters are atomic for tests and traces).
  bool ignoreErrors_ = false;
  std::vector<in_addr_t> consumerHosts_;
  // Failed takes from the queue: the server's own failures, which end the loop at the limit.
  std::atomic<int> errorCount_{0};
  // Messages peers made malformed, dropped: counted for the trace only.
  std::atomic<int> droppedMessages_{0};
  int32_t lastStatus_ = 0;
  std::atomic<bool> loopRunning_{false};
  pthread_t requestThread_{};
  bool requestThreadStarted_ = false;
  bool exitIsDefault_ = false;
};

}  // namespace dch
