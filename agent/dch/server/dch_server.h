// The DCH server: the object the agent core builds at start-up. It owns the application registry,
// the waiting list, the values buffer and the two transports (the server transport that takes
// every request into its queue, and the reply object every answer leaves through), and runs the
// request thread, which takes one request at a time from the queue and hands it to its handler.
//
// Threads:
//  - the request thread (process_request) is the only one that touches the registry, the waiting
//    list, the current-requester fields and the handlers' state; every handler below runs on it;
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
#include "agent/dch/transport/ipc_transport.h"
#include "platform/agentutil/clock.h"
#include "platform/threads/threads.h"

namespace dch {

// Counted errors after which the request loop gives up (unless ZOXA_IGNORE_DCH_ERRORS is on).
constexpr int kMaxDchErrors = 100;
// ZOXA_MAX_APPLICATIONS: default and largest value.
constexpr int kDefaultMaxApplications = 64;
constexpr int kMaxMaxApplications = 128;

// The action log's start and stop, called by dp_online and dp_offline when the agent's own
// "DPLOG" group comes online or its last source goes offline. Each returns 0 on success. An empty
// function is the server's own action table's (a server without transport has no log threads:
// there the call succeeds and does nothing).
struct ActionLogControl {
  std::function<int()> doActionOnline;
  std::function<int()> doActionData;
  std::function<int()> doActionOffline;
};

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
  ActionLogControl actionLog;
  // The local host name the action log's source is named after. Empty: the system's.
  std::function<std::string()> actionLogHostName;
  // ZOXA_DCH_TRAPEMIT as a switch; nullopt: the process-wide setting.
  std::optional<bool> trapEmit;
  // Attribute groups (registered templates and the sources brought online) one application may
  // hold; a new source beyond it is refused. Any host may bring sources online, and each copies
  // its group's value storage, so the count is bounded.
  int maxGroupsPerApplication = 4096;
};

// ZOXA_MAX_APPLICATIONS as the server settles it (unset, or a text without a number: 64; above
// 128: 128; below 1: 64), with its trace lines.
int settleMaxApplications(const char* text);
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

class DCHserver : public RegistryHost {
 public:
  // Builds the registry, waiting list and transports and starts the request thread. On a fatal
  // condition the exit handler is called (see above).
  explicit DCHserver(DCHserverOptions options = {});
  ~DCHserver() override;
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
  // Stops the transport and joins the request thread (the destructor does this too). Afterwards
  // the registry and the waiting list may be read from the calling thread.
  void stop();
  // True while the request loop runs.
  bool requestLoopRunning() const { return loopRunning_.load(); }
  int getMaxApplications() const { return _maxApplications; }

  // The request thread's function: runs processRequest under _serverLock; returns 0.
  static int process_request(DCHserver* server);
  // The request loop; returns when the transport stops or the error limit ends it.
  void processRequest();
  // One request as the loop takes it from the queue (the request thread's own step; the fuzz
  // target and tests drive it directly on a server built without threads).
  void handleQueuedRequest(const uint8_t* buffer, int dataLength, const uint8_t* clientAddr,
                           int addrLen, const char* clientName, int connectedSockFD);
  // Clean-up after a TCP client went away.
  void processDisconnect(int32_t connectedSockFD);
  // The status reply to the current requester, on its connection when it has one.
  void sendStatus(int32_t status, uint32_t handle);

  // ---- provider requests (answered with a status reply by the loop) -----------------------
  int dp_register(const uint8_t* message, size_t length);
  int dp_online(const uint8_t* message, size_t length, const char* defaultSourceName,
                uint32_t* handle);
  int dp_data(const uint8_t* message, size_t length);
  int dp_offline(const uint8_t* message, size_t length) override;
  int dp_unregister(const uint8_t* message, size_t length) override;

  // ---- consumer requests: request form (message set) and reply form (message null) --------
  void dc_getApplications(const uint8_t* message, size_t length, const char* applName,
                          const void* clientAddr, int32_t clientAddrLen, int32_t connectedSockFD);
  void dc_getApplAttributes(const uint8_t* message, size_t length, const char* applName,
                            const void* clientAddr, int32_t clientAddrLen,
                            int32_t connectedSockFD);
  void dc_getApplHelp(const uint8_t* message, size_t length, const char* applName,
                      const void* clientAddr, int32_t clientAddrLen, int32_t connectedSockFD);
  // Reply form returns the send's result (-1 failed, else bytes sent; 0 when nothing was sent).
  int dc_waitOnData(const uint8_t* message, size_t length, uint32_t handle,
                    const void* clientAddr, int32_t clientAddrLen, int32_t connectedSockFD);
  // Request form.
  void dc_waitForDPStatus(const uint8_t* message, size_t length);
  // Reply form (also the registry's call); sends one provider-status message.
  void dc_waitForDPStatus(const char* applName, const char* attrGroup, const char* sourceName,
                          const char* hostAddr, const char* hostInfo, uint16_t requestType,
                          const void* clientAddr, int32_t clientAddrLen,
                          int32_t connectedSockFD) override;

  // ---- take-action and report requests ------------------------------------------------------
  int dp_waitForAction(const uint8_t* message, size_t length);
  int dp_provideActionResults(const uint8_t* message, size_t length);
  int dp_redriveReportRequest(const uint8_t* message, size_t length);
  // nullopt: the request waits for its source entry and is answered on a later pass of the loop.
  std::optional<int> dp_setDemandReportOption(const uint8_t* message, size_t length);
  int dp_clearPriorData(const uint8_t* message, size_t length);
  int dp_getApplNameList(const uint8_t* message, size_t length);
  int dc_cancel(const uint8_t* message, size_t length);
  int dc_provideAction(const uint8_t* message, size_t length);
  int dc_waitForActionResults(const uint8_t* message, size_t length, int32_t* results);
  int dc_deferReportRequest(const uint8_t* message, size_t length);

  // ---- for tests (request thread stopped, or from the request thread) ----------------------
  applSpaceList& registry() { return *_buckets; }
  DCwaitingList& waitingList() { return *_waitList; }
  // The action table (its counters may be read from any thread).
  actionTable* actionList() { return _actionList.get(); }
  int errorCount() const { return errorCount_.load(); }

  // A server without threads and without sockets: its answers go to `sink` (bytes, connection)
  // instead of a transport. For the fuzz target and handler tests that need no network.
  using ReplySink = std::function<void(const uint8_t* data, size_t length, int32_t connection)>;
  static std::unique_ptr<DCHserver> withoutTransport(DCHserverOptions options, ReplySink sink);

 private:
  struct NoTransportTag {};
  DCHserver(DCHserverOptions options, ReplySink sink, NoTransportTag);
  void initialiseCommon();
  void fatal(const char* message, bool pauseFirst);
  // Lets other threads run before a provider is told that its offline or results arrived, as
  // the providers expect a moment for the consumers to be served first.
  void yieldAndPause();
  // The application name of an attribute or help request: read from the message in the request
  // form (which then answers the current requester), taken from `applName` in the reply form;
  // nullopt when the request form is malformed.
  std::optional<std::string> infoRequestName(const uint8_t* message, size_t length,
                                             const char* applName, const void** clientAddr,
                                             int32_t* clientAddrLen, int32_t* connectedSockFD);
  // Sends an information reply sized from its text; `kind` names it in the trace line.
  void sendInfoText(const std::string& text, const char* kind, const void* clientAddr,
                    int32_t clientAddrLen, int32_t connectedSockFD);
  // Sends through the reply object (or the sink) to `clientAddr` / `connectedSockFD`.
  int sendTo(const void* data, size_t length, const void* clientAddr, int32_t clientAddrLen,
             int32_t connectedSockFD);
  // A status reply (with the handle when it is not 0) to the given client.
  void sendStatusTo(int32_t status, uint32_t handle, const void* clientAddr, int32_t clientAddrLen,
                    int32_t connectedSockFD);
  void dispatch(uint16_t requestType, const uint8_t* message, size_t length);
  void serveDataWaiter(uint32_t handle);
  // Builds and sends one provider-status message; the send's result (-1 failed).
  int sendDPStatus(const char* applName, const char* attrGroup, const char* sourceName,
                   const char* hostAddr, const char* hostInfo, uint16_t requestType,
                   const void* clientAddr, int32_t clientAddrLen, int32_t connectedSockFD);
  std::optional<std::string> nodeType() const;
  // The handlers' view of the server for the current request.
  DchRequestContext requestContext();
  // Settles the demand-report requests whose next look is due (request thread).
  void recheckDemandReports();
  // The agent's own application: its fixed name, or the node type where the product has one.
  bool isOwnApplication(const std::string& applName) const;
  bool isActionLogGroup(const std::string& applName, const std::string& attrGroup) const;

  DCHserverOptions options_;
  zox::Clock* clock_ = nullptr;  // options_.clock, or the system clock
  std::unique_ptr<DchAgentServices> ownedServices_;
  DchAgentServices* services_ = nullptr;
  ReplySink sink_;

  std::unique_ptr<applSpaceList> _buckets;
  std::unique_ptr<DCwaitingList> _waitList;
  std::unique_ptr<DCHipc> _ipcSrv;
  std::unique_ptr<DCHipc> _ipcClient;
  std::unique_ptr<actionTable> _actionList;
  std::unique_ptr<DemandReportWaits> demandWaits_;
  bool trapEmit_ = false;

  // The request being processed (request thread only).
  int32_t _ipcClientAddrLen = 0;
  uint8_t _ipcClientAddr[kIpcAddrSize] = {};
  int32_t _ipcType = 1;
  char _ipcClientName[kIpcNameSize] = {};
  int32_t _connectedSockFD = 0;

  std::mutex _serverLock;
  std::atomic<int16_t> _ipcServerReady{0};
  int16_t _actionLogOnline = 0;
  int16_t _actionLogDataStarted = 0;
  std::vector<uint8_t> _valuesBuf;
  int _maxApplications = kDefaultMaxApplications;
  zeg::Mutex _readyLock;
  zeg::CondVar _readyCond;

  // Request loop state (request thread; the counters are atomic for tests and traces).
  bool ignoreErrors_ = false;
  std::vector<in_addr_t> consumerHosts_;
  std::atomic<int> errorCount_{0};
  int32_t lastStatus_ = 0;
  std::atomic<bool> loopRunning_{false};
  pthread_t requestThread_{};
  bool requestThreadStarted_ = false;
  bool exitIsDefault_ = false;
  // The connection being cleaned up after its client went away (0: none); nothing is sent on it.
  int32_t disconnecting_ = 0;
};

}  // namespace dch
