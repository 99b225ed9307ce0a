/*
 * Runs the DCH server: takes messages from the transport's queue, checks them and hands each to
 * the handler for its request type, whose answer may go back as a status reply. The constructor
 * settles the limits from options and environment, opens the transport, builds the action log and
 * starts the request thread last. With a transport, requests, disconnects and demand-report
 * rechecks run on that one thread and reach the registry, wait list and pending reports through a
 * context built for each request. stop() ends the action log first, then the transport, and then
 * joins the thread.
 */
#include "agent/dch/server/dch_server.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/dchshared/dch_product_items.h"
#include "platform/dchshared/dch_protocol.h"
#include "agent/dch/server/dch_handlers.h"
#include "agent/dch/server/dch_peer_host.h"
#include "agent/dch/server/dch_request_fields.h"
#include "platform/agentutil/dch_codec.h"
#include "platform/agentutil/productspec.h"
#include "platform/agentutil/setting_number.h"
#include "platform/agentutil/sockets.h"
#include "platform/dchshared/zoxa.h"
#include "platform/trace/trace.h"

namespace dch {

namespace {

// The process-wide settings of the server, read from the environment the first time a server is
// built; later changes of the environment have no effect.
struct ProcessSettings {
  std::optional<std::string> maxApplications;
  std::optional<std::string> ignoreDchErrors;
  std::optional<std::string> consumerHosts;
  std::optional<std::string> maxWaiters;
  std::optional<std::string> maxWaitersPerHost;
  std::optional<std::string> udpWaitLifetime;
  std::optional<std::string> maxDemandReports;
  std::optional<std::string> maxDemandReportsPerHost;
};

std::optional<std::string> environmentText(const char* name) {
  const char* value = VEN1_GetEnv(name, nullptr);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

const ProcessSettings& processSettings() {
  // The initialisers follow the field order of ProcessSettings. The fields share one type, so a
  // swapped pair would compile and quietly exchange two settings.
  static const ProcessSettings settings{environmentText("ZOXA_MAX_APPLICATIONS"),
                                        environmentText("ZOXA_IGNORE_DCH_ERRORS"),
                                        environmentText("ZOXA_DCH_CONSUMER_HOSTS"),
                                        environmentText("ZOXA_DCH_MAX_WAITERS"),
                                        environmentText("ZOXA_DCH_MAX_WAITERS_PER_HOST"),
                                        environmentText("ZOXA_DCH_UDP_WAIT_LIFETIME"),
                                        environmentText("ZOXA_DCH_MAX_DEMAND_REPORTS"),
                                        environmentText("ZOXA_DCH_MAX_DEMAND_REPORTS_PER_HOST")};
  return settings;
}

// _Exit runs no atexit handlers or static destructors, so none of them can pull objects away from
// threads that are still running. It need not flush stdio either, which is why fatal() flushes
// first.
void endProcessNow(int code) { std::_Exit(code); }

// How often the request loop looks at demand-report requests that wait for their source.
constexpr int kDemandReportPollMs = 100;

}  // namespace

// ---------------------------------------------------------------------------------------------
// Settings and the consumer rule

int settleMaxApplications(const char* text) {
  // Null or empty text keeps the default without a complaint. A number above the maximum is cut to
  // it, but one below 1 gives the default and not 1: "0" and "abc" both end as
  // kDefaultMaxApplications.
  int value = kDefaultMaxApplications;
  if (text != nullptr && *text != '\0') {
    // As the agent's settings: the leading number; a text without one counts as 0, too low.
    int32_t parsed = zox::readSettingNumber(text).value;
    if (parsed > kMaxMaxApplications) {
      LOQ1_TRACE(loq1::kError,
                 "ZOXA_MAX_APPLICATIONS %d exceeds maximum; maximum allowed of %d is in effect\n",
                 parsed, kMaxMaxApplications);
      value = kMaxMaxApplications;
    } else if (parsed < 1) {
      LOQ1_TRACE(loq1::kError, "ZOXA_MAX_APPLICATIONS value %d is too low. Default %d is in effect\n",
                 parsed, kDefaultMaxApplications);
      value = kDefaultMaxApplications;
    } else {
      value = parsed;
    }
  }
  LOQ1_TRACE(loq1::kFlow, "MAX_APPLICATIONS=%d\n", value);
  return value;
}

namespace {

// A whole number within [low, high] (see README, Settings), else the default with a warning.
int32_t settingInRange(const char* name, const char* text, int32_t low, int32_t high,
                       int32_t fallback) {
  if (text == nullptr) return fallback;
  // Unlike settleMaxApplications, nothing is cut to the nearest bound: 5 for ZOXA_DCH_MAX_WAITERS,
  // whose range starts at 16, gives the default.
  std::optional<int32_t> value = zox::readSettingNumberInRange(text, low, high);
  if (value) return *value;
  LOQ1_TRACE(loq1::kError,
             "Warning: %s <%s> is not a whole number from %d to %d; the default %d is in effect\n",
             name, text, low, high, fallback);
  return fallback;
}

}  // namespace

void settleParkingLimits(const ParkingSettingTexts& texts, DCwaitingListLimits* waiting,
                         DemandReportLimits* demand) {
  const DCwaitingListLimits waitingDefaults;
  const DemandReportLimits demandDefaults;
  // Each limit is settled on its own; no relation between a total and its per-host number is
  // enforced here.
  waiting->maxEntries = settingInRange("ZOXA_DCH_MAX_WAITERS", texts.maxWaiters, 16, 1000000,
                                       waitingDefaults.maxEntries);
  waiting->maxEntriesPerHost =
      settingInRange("ZOXA_DCH_MAX_WAITERS_PER_HOST", texts.maxWaitersPerHost, 1, 1000000,
                     waitingDefaults.maxEntriesPerHost);
  waiting->udpWaitLifetimeSeconds =
      settingInRange("ZOXA_DCH_UDP_WAIT_LIFETIME", texts.udpWaitLifetime, 10, 86400,
                     static_cast<int32_t>(waitingDefaults.udpWaitLifetimeSeconds));
  demand->maxPending = settingInRange("ZOXA_DCH_MAX_DEMAND_REPORTS", texts.maxDemandReports, 1,
                                      100000, demandDefaults.maxPending);
  demand->maxPendingPerHost =
      settingInRange("ZOXA_DCH_MAX_DEMAND_REPORTS_PER_HOST", texts.maxDemandReportsPerHost, 1,
                     100000, demandDefaults.maxPendingPerHost);
}

bool ignoreSwitchOn(const char* text) {
  // The first character alone decides: "yes" and "Y" switch it on, while " y" and "1" leave it
  // off. When on, processRequest keeps going however many takes fail.
  return text != nullptr && (text[0] == 'Y' || text[0] == 'y');
}

// Splits the text at commas, trims spaces and tabs, and keeps each address in network byte order,
// the form consumerAllowed compares. A blank item is skipped silently and an unreadable one is
// traced; neither stops the rest of the list.
std::vector<in_addr_t> parseConsumerHosts(const char* text) {
  std::vector<in_addr_t> hosts;
  if (text == nullptr) return hosts;
  std::string all(text);
  size_t start = 0;
  // start may equal the size, where substr still gives an empty item. For "a,b" the second round
  // finds no comma, sets comma to 3 and start to 4, and 4 > 3 ends the loop.
  while (start <= all.size()) {
    size_t comma = all.find(',', start);
    if (comma == std::string::npos) comma = all.size();
    std::string item = all.substr(start, comma - start);
    size_t first = item.find_first_not_of(" \t");
    size_t last = item.find_last_not_of(" \t");
    // A blank item has no first non-blank character, and substr would throw for a start of npos,
    // so it becomes the empty text that is skipped below.
    item = first == std::string::npos ? std::string() : item.substr(first, last - first + 1);
    if (!item.empty()) {
      in_addr address{};
      if (inet_pton(AF_INET, item.c_str(), &address) == 1) {
        hosts.push_back(address.s_addr);
      } else {
        LOQ1_TRACE(loq1::kError,
                   "Error: ZOXA_DCH_CONSUMER_HOSTS entry <%s> is not a dotted IPv4 address; "
                   "ignored",
                   item.c_str());
      }
    }
    start = comma + 1;
  }
  return hosts;
}

bool consumerAllowed(const void* address, int length, const std::vector<in_addr_t>& extraHosts) {
  std::optional<sockaddr_in> inet = ipv4ClientAddress(address, length);
  if (!inet) return false;
  // ntohl puts the first octet into the top byte, so the shift works on either byte order. The
  // whole block of addresses starting with 127 counts as loopback, with no need to list it.
  if ((ntohl(inet->sin_addr.s_addr) >> 24) == 127) return true;
  for (in_addr_t host : extraHosts) {
    if (host == inet->sin_addr.s_addr) return true;
  }
  return false;
}

bool isConsumerRequest(uint16_t requestType) {
  // The mask keeps the top four bits: 0x2005 gives 0x2000 and is a consumer request, 0x3005 gives
  // 0x3000 and is not. dc_cancel is named on its own. A new consumer request type must fall into
  // the 0x2000 to 0x2FFF range or be added here, or the host rule in handleQueuedRequest will not
  // apply to it.
  return requestType == RequestType::dc_cancel || (requestType & 0xF000) == 0x2000;
}

// ---------------------------------------------------------------------------------------------
// Construction and destruction

void DCHserver::initialiseCommon() {
  // Both constructors run this first, because what they build later uses clock_, services_ and the
  // settled options. A clock or services object given in the options is only pointed to and must
  // outlive the server.
  clock_ = options_.clock != nullptr ? options_.clock : &zox::systemClock();
  if (!options_.exitHandler) {
    // options_.exitHandler is filled from here on, so exitIsDefault_ is what still tells fatal()
    // that no handler was injected.
    options_.exitHandler = endProcessNow;
    exitIsDefault_ = true;
  }
  if (options_.services != nullptr) {
    services_ = options_.services;
  } else {
    ownedServices_ = std::make_unique<DefaultDchAgentServices>();
    services_ = ownedServices_.get();
  }
  const ProcessSettings& process = processSettings();
  // An option that is present wins over the environment even when its text is empty: an empty
  // maxApplications gives the built-in default, not the variable's value. The returned pointer
  // refers to text held by options_ or the static settings, so it stays valid after the call.
  auto pick = [](const std::optional<std::string>& given,
                 const std::optional<std::string>& environment) -> const char* {
    if (given) return given->c_str();
    return environment ? environment->c_str() : nullptr;
  };

  RegistryOptions registryOptions;
  registryOptions.valuesBufSize = services_->getValuesBufSize();
  registryOptions.maxAttrsPerTable = services_->getMaxAttrsPerTable();
  _buckets = std::make_unique<applSpaceList>(registryOptions, *clock_);
  DCwaitingListLimits waitingLimits;
  DemandReportLimits demandLimits;
  auto text = [](const std::optional<std::string>& value) {
    return value ? value->c_str() : nullptr;
  };
  settleParkingLimits({text(process.maxWaiters), text(process.maxWaitersPerHost),
                       text(process.udpWaitLifetime), text(process.maxDemandReports),
                       text(process.maxDemandReportsPerHost)},
                      &waitingLimits, &demandLimits);
  // Limits given in the options replace the settled ones as a whole and skip the range checks.
  if (options_.waitingListLimits) waitingLimits = *options_.waitingListLimits;
  if (options_.demandReportLimits) demandLimits = *options_.demandReportLimits;
  _waitList = std::make_unique<DCwaitingList>(clock_, waitingLimits);

  _maxApplications =
      settleMaxApplications(pick(options_.maxApplications, process.maxApplications));
  ignoreErrors_ = ignoreSwitchOn(pick(options_.ignoreDchErrors, process.ignoreDchErrors));
  consumerHosts_ = parseConsumerHosts(pick(options_.consumerHosts, process.consumerHosts));

  demandWaits_ = std::make_unique<DemandReportWaits>(clock_, demandLimits);
  actionLog_.control = options_.actionLog;
  trapEmit_ = options_.trapEmit ? *options_.trapEmit : ipcSock::envTRAPEMIT() != 0;

  // A size of zero or less is traced and construction goes on without the buffer filled. The test
  // has to come before the cast, which would turn a negative size into a huge one.
  int32_t valuesBufSize = services_->getValuesBufSize();
  if (valuesBufSize > 0) {
    _valuesBuf.assign(static_cast<size_t>(valuesBufSize), 0);
  } else {
    LOQ1_TRACE(loq1::kError, "Error: allocating %d bytes for _valuesBuf array\n", valuesBufSize);
  }
}

// The order matters: shared state first, then the transport, then the action log, which needs the
// port, and the request thread last, since it uses all of them. An injected exit handler may come
// back from fatal(), so each failure returns at once and leaves the server without a request
// thread.
DCHserver::DCHserver(DCHserverOptions options) : options_(std::move(options)) {
  initialiseCommon();

  _ipcType = ZOXA_GetIPCtype();
  if (_ipcType == 1) {
    ipcSockOptions transportOptions = options_.transport;
    // The transport takes over the server's exit handler and clock unless it was given its own.
    // initialiseCommon has run, so there is a handler to pass on.
    if (!transportOptions.exitHandler) transportOptions.exitHandler = options_.exitHandler;
    if (transportOptions.clock == nullptr) transportOptions.clock = options_.clock;
    auto server = std::make_unique<ipcSock>(2, 0, transportOptions);
    auto replies = std::make_unique<ipcSock>(1, 1, transportOptions);
    // Replies never hold the request thread: the transport's loop sends what a peer does not
    // take at once.
    replies->replyThrough(*server);
    // A plain pointer to the object that _ipcClient owns from here on, kept for
    // takeUnreachableDestinations(). It has to be read before the move empties replies.
    replySock_ = replies.get();
    _ipcSrv = std::move(server);
    _ipcClient = std::move(replies);
  } else if (_ipcType == 2) {
    _ipcSrv = std::make_unique<ipcLPC>(2, 0);
    _ipcClient = std::make_unique<ipcLPC>(1, 1);
  } else {
    char message[128];
    std::snprintf(message, sizeof(message), "Error: Unrecognized IPC type %d.  Exiting...\n",
                  _ipcType);
    fatal(message, true);
    return;
  }
  if (_ipcSrv->getIPCError() > 0) {
    char message[128];
    std::snprintf(message, sizeof(message),
                  "Error: DCH Manager cannot continue. IPC initialization failed <%d>\n",
                  _ipcSrv->getIPCError());
    fatal(message, true);
    return;
  }

  // The action log is a provider of this server's own port on loopback; with candidate ports
  // that port is only known once the transport thread has taken one.
  if (auto* sock = dynamic_cast<ipcSock*>(_ipcSrv.get())) sock->waitForPortChoice();
  ActionTableOptions logOptions;
  logOptions.endpoint = DchEndpoint{"127.0.0.1", getPort(), options_.transport.timeoutSeconds};
  logOptions.applName = handler::nodeType().value_or(kAgentApplName);
  logOptions.localHostName = options_.actionLogHostName;
  logOptions.clock = clock_;
  _actionList = std::make_unique<actionTable>(logOptions);
  ActionLogControl& log = actionLog_.control;
  // Only the controls the caller left open are bound to the action table, so one can be replaced
  // while the others stay real. They are bound before the request thread starts, because handlers
  // reach them through their context. The lambdas hold this, so the server must stay at its
  // address.
  if (!log.doActionOnline) log.doActionOnline = [this] { return _actionList->doActionOnline(); };
  if (!log.doActionData) log.doActionData = [this] { return _actionList->doActionData(); };
  if (!log.doActionOffline) log.doActionOffline = [this] { return _actionList->doActionOffline(); };

  if (zeg::createThread([this] { process_request(this); }, false, &requestThread_) != 0) {
    fatal("Error: process_request thread failed creation. Cannot continue.\n", true);
    return;
  }
  // Set only after the thread exists, so that stop() does not join one that failed to start.
  requestThreadStarted_ = true;
}

// Builds a server without transport or request thread: replies go to the sink, and _ipcSrv and
// _ipcClient are not created. processRequest must not be run on such a server, since it uses
// _ipcSrv without a check.
DCHserver::DCHserver(DCHserverOptions options, ReplySink sink, NoTransportTag)
    : options_(std::move(options)), sink_(std::move(sink)) {
  initialiseCommon();
  // Records and statuses only: without a port the log's threads have nothing to talk to.
  ActionTableOptions logOptions;
  logOptions.endpoint = DchEndpoint{"127.0.0.1", 0, 1};
  logOptions.applName = handler::nodeType().value_or(kAgentApplName);
  logOptions.clock = clock_;
  _actionList = std::make_unique<actionTable>(logOptions);
}

void DCHserver::stop() {
  // The log's threads are providers of this server: they end while it still answers them.
  if (_actionList) _actionList->stop();
  // Stopping the transport ends its thread and wakes the request thread out of its wait.
  if (_ipcSrv) _ipcSrv->stop();
  // Clearing the flag lets stop() run again, as it does when the destructor follows an explicit
  // stop(), without joining the thread twice. stop() must not be called on the request thread,
  // which would then join itself.
  if (requestThreadStarted_) {
    zeg::joinThread(requestThread_);
    requestThreadStarted_ = false;
  }
}

DCHserver::~DCHserver() {
  // Both threads are gone before anything they use is freed.
  stop();
  LOQ1_TRACE(loq1::kStorage, "_readyLock successfully deleted.\n");
  _actionList.reset();
  _waitList.reset();
  _buckets.reset();
  // The reply object goes before the server socket, because replyThrough tied its sending to that
  // socket's loop.
  _ipcClient.reset();
  _ipcSrv.reset();
}

// Does not return with the default handler. An injected one may return, so callers must leave
// their own work right after this call.
void DCHserver::fatal(const char* message, bool pauseFirst) {
  LOQ1_TRACE(loq1::kError, "%s", message);
  std::fflush(stderr);
  std::fflush(stdout);
  // The pause gives an operator's console time to show the message before the process goes;
  // an injected handler decides for itself.
  if (pauseFirst && exitIsDefault_) {
    clock_->sleepFor(std::chrono::seconds(1));
  }
  options_.exitHandler(1);
}

// Waits for the server-ready message to pass through the queue and reach handleQueuedRequest, so a
// true result also shows that requests are being served. The flag is tested under _readyLock, the
// lock its setter holds, so a broadcast cannot slip in between the test and the wait.
bool DCHserver::waitUntilReady(std::chrono::milliseconds timeout) {
  std::lock_guard<zeg::Mutex> lock(_readyLock);
  return _readyCond.waitFor(_readyLock, timeout, [this] { return _ipcServerReady.load() != 0; });
}

uint16_t DCHserver::getPort() const {
  // 0 stands for no socket transport: IPC type 2 or a server built with a sink.
  auto* sock = dynamic_cast<ipcSock*>(_ipcSrv.get());
  return sock != nullptr ? sock->getPort() : 0;
}

// ---------------------------------------------------------------------------------------------
// The request loop

int DCHserver::process_request(DCHserver* server) {
  // Held for as long as the loop runs, so a second call for the same server waits until the first
  // loop has ended.
  std::lock_guard<std::mutex> lock(server->_serverLock);
  server->processRequest();
  return 0;
}

void DCHserver::processRequest() {
  loopRunning_.store(true);
  lastStatus_ = 0;
  std::vector<uint8_t> buffer;
  uint8_t clientAddr[kIpcAddrSize];
  char clientName[kIpcNameSize];
  while (errorCount_.load() < kMaxDchErrors || ignoreErrors_) {
    // Cleared in each round so that the previous requester's name cannot remain behind a shorter
    // or missing one.
    std::memset(clientName, 0, sizeof(clientName));
    int dataLength = 0;
    int addrLen = 0;
    int connectedSockFD = 0;
    // Demand-report requests that wait for their source are looked at again between requests.
    int timeoutMs = demandWaits_->empty() ? -1 : kDemandReportPollMs;
    int result = _ipcSrv->ipc_get_data(buffer, dataLength, clientAddr, addrLen, clientName,
                                       connectedSockFD, timeoutMs);
    if (result == IPC_TIMED_OUT) {
      // Running out of time is the normal poll tick and not an error: the state is set back and
      // errorCount_ is left alone.
      _ipcSrv->setIPCError(IPC_OK);
      recheckDemandReports();
      continue;
    }
    if (result == IPC_STOPPED) {
      // The regular end after stop(): the loop returns without calling fatal(), so the process
      // lives on.
      LOQ1_TRACE(loq1::kFlow, "DCHserver request loop ends: the transport stopped.\n");
      loopRunning_.store(false);
      return;
    }
    // The take's own result, not the shared error state (which the transport thread may set as
    // it ends on a fatal condition).
    if (result != IPC_OK) {
      countFailedTake();
      continue;
    }
    handleQueuedRequest(buffer.data(), dataLength, clientAddr, addrLen, clientName,
                        connectedSockFD);
    // When requests arrive faster than the poll interval the take does not time out, so waiting
    // reports have to be looked at here too.
    if (!demandWaits_->empty()) recheckDemandReports();
  }
  loopRunning_.store(false);
  char message[160];
  std::snprintf(message, sizeof(message),
                "Error: DCHserver cannot continue. Maximum of %d errors reached.  Exiting...\n",
                kMaxDchErrors);
  // A server without its request loop would leave every provider and consumer waiting for
  // answers that never come: end the agent so that it can be restarted.
  fatal(message, false);
}

void DCHserver::handleQueuedRequest(const uint8_t* buffer, int dataLength,
                                    const uint8_t* clientAddr, int addrLen,
                                    const char* clientName, int connectedSockFD) {
  // A negative length or a null buffer counts as an empty message, so the prefix tests below read
  // no byte of it.
  size_t length = dataLength > 0 ? static_cast<size_t>(dataLength) : 0;
  if (buffer == nullptr) length = 0;
  Requester requester;
  // Clamped to the range 0 to kIpcAddrSize, the size of the address buffer in processRequest,
  // before it is used as a memcpy length.
  requester.addressLength = addrLen < 0 ? 0 : (addrLen > kIpcAddrSize ? kIpcAddrSize : addrLen);
  if (clientAddr != nullptr && requester.addressLength > 0) {
    std::memcpy(requester.address, clientAddr, static_cast<size_t>(requester.addressLength));
  }
  if (clientName != nullptr) {
    // strncpy adds no terminator when the name fills the room, so the last byte is left out of the
    // copy and must already be zero from the initialisation of Requester.
    std::strncpy(requester.name, clientName, sizeof(requester.name) - 1);
  }
  requester.connection = connectedSockFD;
  if (_ipcClient) _ipcClient->setClientAddr(requester.address, requester.addressLength);
  // Has to come before the message is served: an older report about the same port would otherwise
  // end a wait that this very message sets up.
  endWaitsOfDepartedUdpConsumers();
  DchRequestContext context = requestContext(requester);
  auto answerStatus = [&](int32_t status) {
    sendStatusTo(status, 0, requester.address, requester.addressLength, requester.connection);
  };

  auto startsWith = [&](const char* text, size_t textLength) {
    return length >= textLength && std::memcmp(buffer, text, textLength) == 0;
  };
  // The three control texts are matched from the first byte and are not judged by a length word,
  // so they must be tested ahead of dchMessageIsWhole.
  if (startsWith(kDisconnectText, kDisconnectLength)) {
    processDisconnect(context);
    return;
  }
  if (startsWith(kServerReadyText, kServerReadyLength)) {
    if (ZOXA_GetLock(_readyLock, this) == 0) {
      // Set while holding _readyLock, so that waitUntilReady cannot test the flag, miss the
      // broadcast and sleep on.
      _ipcServerReady.store(1);
      _readyCond.broadcast();
      ZOXA_ReleaseLock(_readyLock, this);
    }
    return;
  }
  if (startsWith(kResendText, kResendLength)) {
    // Remembered so that a following message without a request type can be traced as part of a
    // buffer expansion. The next answer that carries a result overwrites it.
    lastStatus_ = DCH_RESEND;
    answerStatus(DCH_RESEND);
    return;
  }

  // A message a peer made malformed says nothing about the server's own health: it is dropped
  // with a trace line and counted for the trace only, so that no peer can end the agent. The
  // error limit is for failed takes from the queue.
  if (!dchMessageIsWhole(buffer, length)) {
    LOQ1_TRACE(loq1::kError,
               "Error: malformed DCH message of %d bytes from <%s> dropped: length word %u "
               "(%d dropped so far)\n",
               static_cast<int>(length), requester.name, dchMessageLength(buffer, length),
               countDroppedMessage());
    return;
  }
  const uint8_t* cursor = buffer + kRequestTypeOffset;
  DchField field;
  int tag = ZOX0_ExtractDataField(&cursor, buffer + length, &field);
  // A negative tag means that no field could be read. The length of a request type is checked here
  // because asInt16() below takes exactly two bytes from it.
  if (tag < 0 || (tag == DCH_requestType && field.length != 2)) {
    LOQ1_TRACE(loq1::kError,
               "Error: malformed DCH message of %d bytes from <%s> dropped: bad first field "
               "(%d dropped so far)\n",
               static_cast<int>(length), requester.name, countDroppedMessage());
    return;
  }
  if (tag != DCH_requestType) {
    // This only adds a line to the trace; the message is dropped in either case.
    if (lastStatus_ == DCH_RESEND) {
      LOQ1_TRACE(loq1::kError, "Warning: Buffer expansion stage. Message ignored.\n");
    }
    LOQ1_TRACE(loq1::kError,
               "Error: DCH_requestType missing, dataType: %d, from <%s>; message dropped (%d "
               "dropped so far)\n",
               tag, requester.name, countDroppedMessage());
    LOQ1_Dump("DCH message", buffer, length < 100 ? length : 100);
    return;
  }
  const bool consumerHost =
      consumerAllowed(requester.address, requester.addressLength, consumerHosts_);
  uint16_t requestType = static_cast<uint16_t>(field.asInt16());
  if (LOQ1_On(loq1::kDetail)) {
    // Used for the trace alone: an address that cannot be read as IPv4 shows up as zeros and does
    // not stop the request.
    sockaddr_in inet =
        ipv4ClientAddress(requester.address, requester.addressLength).value_or(sockaddr_in{});
    LOQ1_TRACE(loq1::kDetail, "request from <%s> address <%s:%d> connection <%d>\n",
               requester.name, dottedAddress(&inet).c_str(), ntohs(inet.sin_port),
               requester.connection);
    LOQ1_TRACE(loq1::kDetail, "totalLen <%d> dataType <%x> requestType <%x>\n",
               static_cast<int>(length), tag, requestType);
    LOQ1_Dump("DCH request", buffer, length);
  }

  // Tested before dispatch, so a refused request reaches no handler and changes no registry or
  // wait list entry. The requester still gets DCH_FAILED, while lastStatus_ keeps its value.
  if (isConsumerRequest(requestType) && !consumerHost) {
    LOQ1_TRACE(loq1::kError,
               "Error: consumer request <%x> from <%s> refused: consumer requests are accepted "
               "only from loopback and the hosts of ZOXA_DCH_CONSUMER_HOSTS\n",
               requestType, requester.name);
    answerStatus(DCH_FAILED);
    return;
  }
  dispatch(context, requestType, buffer, length);
}

void DCHserver::countFailedTake() {
  int count = errorCount_.load();
  // Restarting at 1 avoids signed overflow. The count can get that far only with ignoreErrors_ on,
  // since the loop otherwise ends at kMaxDchErrors.
  count = count == INT_MAX ? 1 : count + 1;
  errorCount_.store(count);
  LOQ1_TRACE(loq1::kError, "Error occurred in ipc_get_data function, error count: %d\n", count);
}

int DCHserver::countDroppedMessage() {
  // The load and the store are separate steps, so the count relies on one thread doing the
  // counting; other threads may read it.
  int count = droppedMessages_.load();
  count = count == INT_MAX ? 1 : count + 1;
  droppedMessages_.store(count);
  return count;
}

void DCHserver::dispatch(DchRequestContext& context, uint16_t requestType, const uint8_t* message,
                         size_t length) {
  using Handler = DchAnswer (*)(DchRequestContext&, const uint8_t*, size_t);
  Handler serve = nullptr;
  switch (requestType) {
    case RequestType::dp_register: serve = handler::dp_register; break;
    case RequestType::dp_online: serve = handler::dp_online; break;
    case RequestType::dp_unregister: serve = handler::dp_unregister; break;
    case RequestType::dp_offline: serve = handler::dp_offline; break;
    case RequestType::dp_data: serve = handler::dp_data; break;
    case RequestType::dp_waitForAction: serve = handler::dp_waitForAction; break;
    case RequestType::dp_provideActionResults: serve = handler::dp_provideActionResults; break;
    case RequestType::dp_redriveReportRequest: serve = handler::dp_redriveReportRequest; break;
    case RequestType::dp_setDemandReportOption: serve = handler::dp_setDemandReportOption; break;
    case RequestType::dp_clearPriorData: serve = handler::dp_clearPriorData; break;
    case RequestType::dp_getApplNameList:
    case RequestType::dc_getApplNameList: serve = handler::dp_getApplNameList; break;
    case RequestType::dc_cancel: serve = handler::dc_cancel; break;
    case RequestType::dc_getApplications: serve = handler::dc_getApplications; break;
    case RequestType::dc_getApplHelp: serve = handler::dc_getApplHelp; break;
    case RequestType::dc_getApplAttributes: serve = handler::dc_getApplAttributes; break;
    case RequestType::dc_waitOnData: serve = handler::dc_waitOnData; break;
    case RequestType::dc_waitForDPStatus: serve = handler::dc_waitForDPStatus; break;
    case RequestType::dc_provideAction: serve = handler::dc_provideAction; break;
    case RequestType::dc_waitForActionResults: serve = handler::dc_waitForActionResults; break;
    case RequestType::dc_deferReportRequest: serve = handler::dc_deferReportRequest; break;
    default:
      // An unknown type gets no reply and leaves lastStatus_ as it was.
      LOQ1_TRACE(loq1::kError, "Error: Invalid DCHserver requestType %d\n", requestType);
      return;
  }
  DchAnswer answer = serve(context, message, length);
  // The handler's answer decides what is left to do. With kStatusReply this method sends the
  // reply, and the result recorded and the status sent are separate values that may differ. With
  // kResultOnly only the result is recorded. With kNothing even lastStatus_ stays untouched.
  switch (answer.kind) {
    case DchAnswer::Kind::kStatusReply:
      lastStatus_ = answer.result;
      sendStatusTo(answer.status, answer.handle, context.clientAddr, context.clientAddrLen,
                   context.connectedSockFD);
      break;
    case DchAnswer::Kind::kResultOnly:
      lastStatus_ = answer.result;
      break;
    case DchAnswer::Kind::kNothing:
      break;
  }
}

// ---------------------------------------------------------------------------------------------
// Replies

int DCHserver::sendTo(const void* data, size_t length, const void* clientAddr,
                      int32_t clientAddrLen, int32_t connectedSockFD) {
  // ipcWrite takes an int length, so a larger one is refused before the cast could change its
  // value.
  if (length > static_cast<size_t>(INT_MAX)) return -1;
  if (sink_) {
    // The sink gets the connection but not the address, and the reply counts as sent in full.
    sink_(static_cast<const uint8_t*>(data), length, connectedSockFD);
    return static_cast<int>(length);
  }
  if (!_ipcClient) return -1;
  // The reply object reads a whole IPv4 socket address (and no more); a shorter one is padded
  // with zeros.
  sockaddr_in address{};
  if (clientAddr != nullptr && clientAddrLen > 0) {
    // Copies no more than the structure holds: with the usual 16 bytes, a length of 28 copies 16,
    // and a length of 8 copies 8 and leaves the rest zero. The length handed on below is still the
    // caller's own.
    std::memcpy(&address, clientAddr,
                std::min(sizeof(address), static_cast<size_t>(clientAddrLen)));
  }
  _ipcClient->setClientAddr(&address, clientAddrLen);
  return _ipcClient->ipcWrite(data, static_cast<int>(length), connectedSockFD);
}

void DCHserver::sendStatusTo(int32_t status, uint32_t handle, const void* clientAddr,
                             int32_t clientAddrLen, int32_t connectedSockFD) {
  // A status reply is at most 24 bytes (length word, status, handle); building it in a 4096-byte
  // zeroed buffer cost more than the rest of a data request.
  DchMessageBuilder reply(32);
  reply.addInt32(DCH_status, status);
  // Handle 0 means that there is none, so the field is left out of the reply. The cast keeps the
  // 32 bits of a handle above INT32_MAX.
  if (handle != 0) reply.addInt32(DCH_handle, static_cast<int32_t>(handle));
  sendTo(reply.data(), reply.size(), clientAddr, clientAddrLen, connectedSockFD);
}

void DCHserver::endWaitsOfDepartedUdpConsumers() {
  // Null without a socket transport, where there are no UDP reports to collect.
  if (replySock_ == nullptr) return;
  // Taken at every request, waits or not: a report kept for later could end the wait of a new
  // consumer that took the same port meanwhile.
  for (const sockaddr_in& gone : replySock_->takeUnreachableDestinations()) {
    int ended = _waitList->dropUdpWaitsOf(&gone, static_cast<int32_t>(sizeof gone));
    if (ended > 0) {
      LOQ1_TRACE(loq1::kFlow, "%d waits of %s:%d ended: its UDP port is unreachable\n", ended,
                 dottedAddress(&gone).c_str(), ntohs(gone.sin_port));
    }
  }
}

void DCHserver::processDisconnect(DchRequestContext& context) {
  const int32_t connection = context.connectedSockFD;
  // Connection 0 stands for every UDP requester: none of them has gone.
  if (connection <= 0) {
    LOQ1_TRACE(loq1::kError, "Error: DP-DISCONNECT for connection <%d> ignored\n", connection);
    return;
  }
  LOQ1_TRACE(loq1::kFlow, "DP-DISCONNECT for connection <%d>\n", connection);
  // The transport closed the connection before it reported it: nothing may be written to that
  // descriptor number any more (it may already belong to a new connection).
  context.closingConnection = connection;
  // Sources go offline before their applications are unregistered, and the connection's waits go
  // last. A failure is traced and the loop moves on, so one bad entry does not keep the others of
  // a closed connection alive.
  for (const ConnectionSource& source : _buckets->onlineSourcesOf(connection)) {
    if (handler::takeSourceOffline(context, source.handle) != 0) {
      LOQ1_TRACE(loq1::kError, "Error: DP Offline for [%s][%s][%s] failed.\n",
                 source.applName.c_str(), source.attrGroup.c_str(), source.sourceName.c_str());
    }
  }
  for (const std::string& applName : _buckets->applicationsOf(connection)) {
    if (handler::unregisterApplication(context, applName) == 0) {
      LOQ1_TRACE(loq1::kFlow, "DP unregister for <%s> was successful.\n", applName.c_str());
    } else {
      LOQ1_TRACE(loq1::kError, "Warning: DP unregister for <%s> failed.\n", applName.c_str());
    }
  }
  // The descriptor number can be given to a new connection, so an entry left under it could send
  // its answer to the wrong peer.
  _waitList->cleanupEntries(connection);
  demandWaits_->dropConnection(connection);
}

// ---------------------------------------------------------------------------------------------
// The handlers' view of the server

DchRequestContext DCHserver::requestContext(const Requester& requester) {
  // The context points into the requester and the server instead of copying them, so it must not
  // outlive either. Code that answers later has to keep its own copy of the address.
  DchRequestContext context{*_waitList, *services_, *services_};
  context.requesterName = requester.name;
  context.clientAddr = requester.address;
  context.clientAddrLen = requester.addressLength;
  context.connectedSockFD = requester.connection;
  context.registry = _buckets.get();
  context.actions = _actionList.get();
  context.demandReports = demandWaits_.get();
  context.actionLog = &actionLog_;
  context.valuesBuf = &_valuesBuf;
  context.clock = clock_;
  context.maxApplications = _maxApplications;
  context.maxGroupsPerApplication = options_.maxGroupsPerApplication;
  // Product specs are asked for with each context, while _maxApplications and trapEmit_ were fixed
  // at construction.
  context.instanceName = ZOX0_QueryProductSpec(kProductSpecInstanceName).value_or("");
  // Outside personality mode the condition holds. In that mode the node-type spec has to be
  // present, whatever its value.
  context.actionLogCondition = !isPersonalityMode() ||
                               ZOX0_QueryProductSpec(kProductSpecNodeTypeEnabled).has_value();
  context.trapEmit = trapEmit_;
  context.send = [this](const void* data, size_t length, const void* clientAddr,
                        int32_t clientAddrLen, int32_t connectedSockFD) {
    return sendTo(data, length, clientAddr, clientAddrLen, connectedSockFD);
  };
  return context;
}

void DCHserver::recheckDemandReports() {
  // A recheck belongs to no current request, so an empty requester fills the context. Each reply
  // goes to the address and connection stored with the pending request, not to those in the
  // context.
  Requester nobody;
  DchRequestContext context = requestContext(nobody);
  demandWaits_->recheck(context, [this](int32_t status, const PendingDemandReport& request) {
    lastStatus_ = status;
    sendStatusTo(status, 0, request.clientAddr.data(), request.clientAddrLen,
                 request.connectedSockFD);
  });
}

}  // namespace dch
