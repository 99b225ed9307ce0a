#include "agent/dch/server/dch_server.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "platform/dchshared/dch_product_items.h"
#include "platform/dchshared/dch_protocol.h"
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
};

std::optional<std::string> environmentText(const char* name) {
  const char* value = VEN1_GetEnv(name, nullptr);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

const ProcessSettings& processSettings() {
  static const ProcessSettings settings{environmentText("ZOXA_MAX_APPLICATIONS"),
                                        environmentText("ZOXA_IGNORE_DCH_ERRORS"),
                                        environmentText("ZOXA_DCH_CONSUMER_HOSTS")};
  return settings;
}

void endProcessNow(int code) { std::_Exit(code); }

// How often the request loop looks at demand-report requests that wait for their source.
constexpr int kDemandReportPollMs = 100;

}  // namespace

// ---------------------------------------------------------------------------------------------
// Settings and the consumer rule

int settleMaxApplications(const char* text) {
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

bool ignoreSwitchOn(const char* text) {
  return text != nullptr && (text[0] == 'Y' || text[0] == 'y');
}

std::vector<in_addr_t> parseConsumerHosts(const char* text) {
  std::vector<in_addr_t> hosts;
  if (text == nullptr) return hosts;
  std::string all(text);
  size_t start = 0;
  while (start <= all.size()) {
    size_t comma = all.find(',', start);
    if (comma == std::string::npos) comma = all.size();
    std::string item = all.substr(start, comma - start);
    size_t first = item.find_first_not_of(" \t");
    size_t last = item.find_last_not_of(" \t");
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
  if (address == nullptr || length < static_cast<int>(sizeof(sockaddr_in))) return false;
  sockaddr_in inet;
  std::memcpy(&inet, address, sizeof(inet));
  if (inet.sin_family != AF_INET) return false;
  if ((ntohl(inet.sin_addr.s_addr) >> 24) == 127) return true;
  for (in_addr_t host : extraHosts) {
    if (host == inet.sin_addr.s_addr) return true;
  }
  return false;
}

bool isConsumerRequest(uint16_t requestType) {
  return requestType == RequestType::dc_cancel || (requestType & 0xF000) == 0x2000;
}

// ---------------------------------------------------------------------------------------------
// Construction and destruction

void DCHserver::yieldAndPause() {
  std::this_thread::yield();
  clock_->sleepFor(std::chrono::milliseconds(10));
}

void DCHserver::initialiseCommon() {
  clock_ = options_.clock != nullptr ? options_.clock : &zox::systemClock();
  if (!options_.exitHandler) {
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
  auto pick = [](const std::optional<std::string>& given,
                 const std::optional<std::string>& environment) -> const char* {
    if (given) return given->c_str();
    return environment ? environment->c_str() : nullptr;
  };

  RegistryOptions registryOptions;
  registryOptions.valuesBufSize = services_->getValuesBufSize();
  registryOptions.maxAttrsPerTable = services_->getMaxAttrsPerTable();
  _buckets = std::make_unique<applSpaceList>(registryOptions, *clock_);
  _waitList = std::make_unique<DCwaitingList>(clock_);

  _maxApplications =
      settleMaxApplications(pick(options_.maxApplications, process.maxApplications));
  ignoreErrors_ = ignoreSwitchOn(pick(options_.ignoreDchErrors, process.ignoreDchErrors));
  consumerHosts_ = parseConsumerHosts(pick(options_.consumerHosts, process.consumerHosts));

  demandWaits_ = std::make_unique<DemandReportWaits>(clock_);
  trapEmit_ = options_.trapEmit ? *options_.trapEmit : ipcSock::envTRAPEMIT() != 0;

  int32_t valuesBufSize = services_->getValuesBufSize();
  if (valuesBufSize > 0) {
    _valuesBuf.assign(static_cast<size_t>(valuesBufSize), 0);
  } else {
    LOQ1_TRACE(loq1::kError, "Error: allocating %d bytes for _valuesBuf array\n", valuesBufSize);
  }
}

DCHserver::DCHserver(DCHserverOptions options) : options_(std::move(options)) {
  initialiseCommon();

  _ipcType = ZOXA_GetIPCtype();
  if (_ipcType == 1) {
    ipcSockOptions transportOptions = options_.transport;
    if (!transportOptions.exitHandler) transportOptions.exitHandler = options_.exitHandler;
    if (transportOptions.clock == nullptr) transportOptions.clock = options_.clock;
    _ipcSrv = std::make_unique<ipcSock>(2, 0, transportOptions);
    _ipcClient = std::make_unique<ipcSock>(1, 1, transportOptions);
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
  logOptions.applName = nodeType().value_or(kAgentApplName);
  logOptions.localHostName = options_.actionLogHostName;
  logOptions.clock = clock_;
  _actionList = std::make_unique<actionTable>(logOptions);
  ActionLogControl& log = options_.actionLog;
  if (!log.doActionOnline) log.doActionOnline = [this] { return _actionList->doActionOnline(); };
  if (!log.doActionData) log.doActionData = [this] { return _actionList->doActionData(); };
  if (!log.doActionOffline) log.doActionOffline = [this] { return _actionList->doActionOffline(); };

  if (zeg::createThread([this] { process_request(this); }, false, &requestThread_) != 0) {
    fatal("Error: process_request thread failed creation. Cannot continue.\n", true);
    return;
  }
  requestThreadStarted_ = true;
}

DCHserver::DCHserver(DCHserverOptions options, ReplySink sink, NoTransportTag)
    : options_(std::move(options)), sink_(std::move(sink)) {
  initialiseCommon();
  // Records and statuses only: without a port the log's threads have nothing to talk to.
  ActionTableOptions logOptions;
  logOptions.endpoint = DchEndpoint{"127.0.0.1", 0, 1};
  logOptions.applName = nodeType().value_or(kAgentApplName);
  logOptions.clock = clock_;
  _actionList = std::make_unique<actionTable>(logOptions);
}

std::unique_ptr<DCHserver> DCHserver::withoutTransport(DCHserverOptions options, ReplySink sink) {
  return std::unique_ptr<DCHserver>(new DCHserver(std::move(options), std::move(sink), NoTransportTag{}));
}

void DCHserver::stop() {
  // The log's threads are providers of this server: they end while it still answers them.
  if (_actionList) _actionList->stop();
  // Stopping the transport ends its thread and wakes the request thread out of its wait.
  if (_ipcSrv) _ipcSrv->stop();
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
  _ipcClient.reset();
  _ipcSrv.reset();
}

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

bool DCHserver::waitUntilReady(std::chrono::milliseconds timeout) {
  std::lock_guard<zeg::Mutex> lock(_readyLock);
  return _readyCond.waitFor(_readyLock, timeout, [this] { return _ipcServerReady.load() != 0; });
}

uint16_t DCHserver::getPort() const {
  auto* sock = dynamic_cast<ipcSock*>(_ipcSrv.get());
  return sock != nullptr ? sock->getPort() : 0;
}

// ---------------------------------------------------------------------------------------------
// The request loop

int DCHserver::process_request(DCHserver* server) {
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
    std::memset(_ipcClientName, 0, sizeof(_ipcClientName));
    std::memset(clientName, 0, sizeof(clientName));
    int dataLength = 0;
    int addrLen = 0;
    int connectedSockFD = 0;
    // Demand-report requests that wait for their source are looked at again between requests.
    int timeoutMs = demandWaits_->empty() ? -1 : kDemandReportPollMs;
    int result = _ipcSrv->ipc_get_data(buffer, dataLength, clientAddr, addrLen, clientName,
                                       connectedSockFD, timeoutMs);
    if (result == IPC_TIMED_OUT) {
      _ipcSrv->setIPCError(IPC_OK);
      recheckDemandReports();
      continue;
    }
    if (result == IPC_STOPPED) {
      LOQ1_TRACE(loq1::kFlow, "DCHserver request loop ends: the transport stopped.\n");
      loopRunning_.store(false);
      return;
    }
    // The take's own result, not the shared error state (which the transport thread may set as
    // it ends on a fatal condition).
    if (result != IPC_OK) {
      int count = errorCount_.load() == INT_MAX ? 1 : errorCount_.load() + 1;
      errorCount_.store(count);
      LOQ1_TRACE(loq1::kError, "Error occurred in ipc_get_data function, error count: %d\n", count);
      continue;
    }
    handleQueuedRequest(buffer.data(), dataLength, clientAddr, addrLen, clientName,
                        connectedSockFD);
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
  size_t length = dataLength > 0 ? static_cast<size_t>(dataLength) : 0;
  if (buffer == nullptr) length = 0;
  _ipcClientAddrLen = addrLen < 0 ? 0 : (addrLen > kIpcAddrSize ? kIpcAddrSize : addrLen);
  std::memset(_ipcClientAddr, 0, sizeof(_ipcClientAddr));
  if (clientAddr != nullptr && _ipcClientAddrLen > 0) {
    std::memcpy(_ipcClientAddr, clientAddr, static_cast<size_t>(_ipcClientAddrLen));
  }
  std::memset(_ipcClientName, 0, sizeof(_ipcClientName));
  if (clientName != nullptr) {
    std::strncpy(_ipcClientName, clientName, sizeof(_ipcClientName) - 1);
  }
  _connectedSockFD = connectedSockFD;
  if (_ipcClient) _ipcClient->setClientAddr(_ipcClientAddr, _ipcClientAddrLen);

  auto startsWith = [&](const char* text, size_t textLength) {
    return length >= textLength && std::memcmp(buffer, text, textLength) == 0;
  };
  if (startsWith(kDisconnectText, kDisconnectLength)) {
    processDisconnect(_connectedSockFD);
    return;
  }
  if (startsWith(kServerReadyText, kServerReadyLength)) {
    if (ZOXA_GetLock(_readyLock, this) == 0) {
      _ipcServerReady.store(1);
      _readyCond.broadcast();
      ZOXA_ReleaseLock(_readyLock, this);
    }
    return;
  }
  if (startsWith(kResendText, kResendLength)) {
    lastStatus_ = DCH_RESEND;
    sendStatus(DCH_RESEND, 0);
    return;
  }

  // A message whose framing is broken says nothing about its sender's intent; it is dropped
  // without counting, so that noise on the port cannot end the agent.
  if (!dchMessageIsWhole(buffer, length)) {
    LOQ1_TRACE(loq1::kError,
               "Error: malformed DCH message of %d bytes from <%s> dropped: length word %u\n",
               static_cast<int>(length), _ipcClientName, dchMessageLength(buffer, length));
    return;
  }
  const uint8_t* cursor = buffer + kRequestTypeOffset;
  DchField field;
  int tag = ZOX0_ExtractDataField(&cursor, buffer + length, &field);
  if (tag < 0 || (tag == DCH_requestType && field.length != 2)) {
    LOQ1_TRACE(loq1::kError,
               "Error: malformed DCH message of %d bytes from <%s> dropped: bad first field\n",
               static_cast<int>(length), _ipcClientName);
    return;
  }
  if (tag != DCH_requestType) {
    // Only hosts that may steer the agent count towards the error limit: otherwise any host on
    // the network could end the agent with a hundred datagrams.
    if (!consumerAllowed(_ipcClientAddr, _ipcClientAddrLen, consumerHosts_)) {
      LOQ1_TRACE(loq1::kError,
                 "Error: DCH_requestType missing, dataType: %d, from <%s>; message dropped\n", tag,
                 _ipcClientName);
      return;
    }
    if (lastStatus_ == DCH_RESEND) {
      LOQ1_TRACE(loq1::kError, "Warning: Buffer expansion stage. Message ignored.\n");
    } else if (ignoreErrors_ && errorCount_.load() > kMaxDchErrors) {
      LOQ1_TRACE(loq1::kError,
                 "Note: ignoring invalid DCH_requestType per ZOXA_IGNORE_DCH_ERRORS=Y\n");
    } else {
      LOQ1_TRACE(loq1::kError, "Error: DCH_requestType missing, dataType: %d\n", tag);
      LOQ1_Dump("DCH message", buffer, length < 100 ? length : 100);
    }
    errorCount_.store(errorCount_.load() == INT_MAX ? 1 : errorCount_.load() + 1);
    return;
  }
  uint16_t requestType = static_cast<uint16_t>(field.asInt16());
  if (LOQ1_On(loq1::kDetail)) {
    sockaddr_in inet{};
    std::memcpy(&inet, _ipcClientAddr, sizeof(inet));
    LOQ1_TRACE(loq1::kDetail, "request from <%s> address <%s:%d> connection <%d>\n",
               _ipcClientName, dottedAddress(&inet).c_str(), ntohs(inet.sin_port),
               _connectedSockFD);
    LOQ1_TRACE(loq1::kDetail, "totalLen <%d> dataType <%x> requestType <%x>\n",
               static_cast<int>(length), tag, requestType);
    LOQ1_Dump("DCH request", buffer, length);
  }

  if (isConsumerRequest(requestType) &&
      !consumerAllowed(_ipcClientAddr, _ipcClientAddrLen, consumerHosts_)) {
    LOQ1_TRACE(loq1::kError,
               "Error: consumer request <%x> from <%s> refused: consumer requests are accepted "
               "only from loopback and the hosts of ZOXA_DCH_CONSUMER_HOSTS\n",
               requestType, _ipcClientName);
    sendStatus(DCH_FAILED, 0);
    return;
  }
  dispatch(requestType, buffer, length);
}

void DCHserver::dispatch(uint16_t requestType, const uint8_t* message, size_t length) {
  // Most requests are answered with a status reply that carries their result.
  auto answer = [this](int result) {
    lastStatus_ = result;
    sendStatus(result, 0);
  };
  int result = 0;
  switch (requestType) {
    case RequestType::dp_register:
      answer(dp_register(message, length));
      break;
    case RequestType::dp_online: {
      uint32_t handle = 0;
      result = dp_online(message, length, _ipcClientName, &handle);
      lastStatus_ = result;
      sendStatus(result, result == 0 ? handle : 0);
      break;
    }
    case RequestType::dp_unregister:
      answer(dp_unregister(message, length));
      break;
    case RequestType::dp_offline:
      result = dp_offline(message, length);
      if (result == 0) yieldAndPause();
      answer(result);
      break;
    case RequestType::dp_data:
      answer(dp_data(message, length));
      break;
    case RequestType::dp_waitForAction:
      answer(dp_waitForAction(message, length));
      break;
    case RequestType::dp_provideActionResults:
      result = dp_provideActionResults(message, length);
      if (result == 0) yieldAndPause();
      answer(result);
      break;
    case RequestType::dp_redriveReportRequest:
      answer(dp_redriveReportRequest(message, length));
      break;
    case RequestType::dp_setDemandReportOption: {
      std::optional<int> settled = dp_setDemandReportOption(message, length);
      // Not settled: answered once its source entry is there, or the wait is over.
      if (settled) answer(*settled);
      break;
    }
    case RequestType::dp_clearPriorData:
      answer(dp_clearPriorData(message, length));
      break;
    case RequestType::dp_getApplNameList:
    case RequestType::dc_getApplNameList:
      result = dp_getApplNameList(message, length);
      lastStatus_ = result;
      if (result == DCH_NOTHING_TO_SEND) {
        LOQ1_TRACE(loq1::kError, "Warning: dp_getApplNameList result %d\n", result);
      }
      break;
    case RequestType::dc_cancel:
      dc_cancel(message, length);
      break;
    case RequestType::dc_getApplications:
      dc_getApplications(message, length, nullptr, nullptr, 0, 0);
      break;
    case RequestType::dc_getApplHelp:
      dc_getApplHelp(message, length, nullptr, nullptr, 0, 0);
      break;
    case RequestType::dc_getApplAttributes:
      dc_getApplAttributes(message, length, nullptr, nullptr, 0, 0);
      break;
    case RequestType::dc_waitOnData:
      dc_waitOnData(message, length, 0, nullptr, 0, 0);
      break;
    case RequestType::dc_waitForDPStatus:
      dc_waitForDPStatus(message, length);
      break;
    case RequestType::dc_provideAction:
      lastStatus_ = dc_provideAction(message, length);
      break;
    case RequestType::dc_waitForActionResults: {
      int32_t results = 0;
      result = dc_waitForActionResults(message, length, &results);
      lastStatus_ = result;
      sendStatus(results, 0);
      break;
    }
    case RequestType::dc_deferReportRequest:
      lastStatus_ = dc_deferReportRequest(message, length);
      break;
    default:
      LOQ1_TRACE(loq1::kError, "Error: Invalid DCHserver requestType %d\n", requestType);
      break;
  }
}

// ---------------------------------------------------------------------------------------------
// Replies

int DCHserver::sendTo(const void* data, size_t length, const void* clientAddr,
                      int32_t clientAddrLen, int32_t connectedSockFD) {
  if (length > static_cast<size_t>(INT_MAX)) return -1;
  if (disconnecting_ != 0 && connectedSockFD == disconnecting_) return 0;
  if (sink_) {
    sink_(static_cast<const uint8_t*>(data), length, connectedSockFD);
    return static_cast<int>(length);
  }
  if (!_ipcClient) return -1;
  // The reply object reads a whole IPv4 socket address; a shorter one is padded with zeros.
  uint8_t address[kIpcAddrSize] = {};
  if (clientAddr != nullptr && clientAddrLen > 0) {
    std::memcpy(address, clientAddr,
                static_cast<size_t>(clientAddrLen > kIpcAddrSize ? kIpcAddrSize : clientAddrLen));
  }
  _ipcClient->setClientAddr(address, clientAddrLen);
  return _ipcClient->ipcWrite(data, static_cast<int>(length), connectedSockFD);
}

void DCHserver::sendStatus(int32_t status, uint32_t handle) {
  sendStatusTo(status, handle, _ipcClientAddr, _ipcClientAddrLen, _connectedSockFD);
}

void DCHserver::sendStatusTo(int32_t status, uint32_t handle, const void* clientAddr,
                             int32_t clientAddrLen, int32_t connectedSockFD) {
  // A status reply is at most 24 bytes (length word, status, handle); building it in a 4096-byte
  // zeroed buffer cost more than the rest of a data request.
  DchMessageBuilder reply(32);
  reply.addInt32(DCH_status, status);
  if (handle != 0) reply.addInt32(DCH_handle, static_cast<int32_t>(handle));
  sendTo(reply.data(), reply.size(), clientAddr, clientAddrLen, connectedSockFD);
}

void DCHserver::processDisconnect(int32_t connectedSockFD) {
  LOQ1_TRACE(loq1::kFlow, "DP-DISCONNECT for connection <%d>\n", connectedSockFD);
  // The transport closed the connection before it reported it: nothing may be written to that
  // descriptor number any more (it may already belong to a new connection).
  disconnecting_ = connectedSockFD;
  _buckets->sendOffline(*this, connectedSockFD);
  _buckets->deregisterDP(*this, connectedSockFD);
  _waitList->cleanupEntries(connectedSockFD);
  demandWaits_->dropConnection(connectedSockFD);
  disconnecting_ = 0;
}

// ---------------------------------------------------------------------------------------------
// Take-action and report requests (their handlers: dch_action_requests.cpp and
// dch_report_requests.cpp)

DchRequestContext DCHserver::requestContext() {
  DchRequestContext context{*_waitList, *services_, *services_};
  context.actions = _actionList.get();
  context.registry = _buckets.get();
  context.send = [this](const void* data, size_t length, const void* clientAddr,
                        int32_t clientAddrLen, int32_t connectedSockFD) {
    return sendTo(data, length, clientAddr, clientAddrLen, connectedSockFD);
  };
  context.clientAddr = _ipcClientAddr;
  context.clientAddrLen = _ipcClientAddrLen;
  context.connectedSockFD = _connectedSockFD;
  context.instanceName = ZOX0_QueryProductSpec(kProductSpecInstanceName).value_or("");
  context.actionLogCondition = !ZOX0_QueryProductSpec(kProductSpecPersonality).has_value() ||
                               ZOX0_QueryProductSpec(kProductSpecNodeTypeEnabled).has_value();
  context.trapEmit = trapEmit_;
  return context;
}

void DCHserver::recheckDemandReports() {
  DchRequestContext context = requestContext();
  demandWaits_->recheck(context, [this](int32_t status, const PendingDemandReport& request) {
    lastStatus_ = status;
    sendStatusTo(status, 0, request.clientAddr.data(), request.clientAddrLen,
                 request.connectedSockFD);
  });
}

int DCHserver::dp_waitForAction(const uint8_t* message, size_t length) {
  DchRequestContext context = requestContext();
  return handle_dp_waitForAction(context, message, length);
}
int DCHserver::dp_provideActionResults(const uint8_t* message, size_t length) {
  DchRequestContext context = requestContext();
  return handle_dp_provideActionResults(context, message, length);
}
int DCHserver::dp_redriveReportRequest(const uint8_t* message, size_t length) {
  DchRequestContext context = requestContext();
  return handle_dp_redriveReportRequest(context, message, length);
}
std::optional<int> DCHserver::dp_setDemandReportOption(const uint8_t* message, size_t length) {
  DchRequestContext context = requestContext();
  return demandWaits_->request(context, message, length);
}
int DCHserver::dp_clearPriorData(const uint8_t* message, size_t length) {
  DchRequestContext context = requestContext();
  return handle_dp_clearPriorData(context, message, length);
}
int DCHserver::dp_getApplNameList(const uint8_t* message, size_t length) {
  DchRequestContext context = requestContext();
  return handle_dp_getApplNameList(context, message, length);
}
int DCHserver::dc_cancel(const uint8_t*, size_t) { return DCH_OK; }
int DCHserver::dc_provideAction(const uint8_t* message, size_t length) {
  DchRequestContext context = requestContext();
  int result = handle_dc_provideAction(context, message, length);
  if (result != DCH_OK && result != DCH_NO_PROVIDER_WAITING && result != DCH_NOTHING_TO_SEND) {
    LOQ1_TRACE(loq1::kError, "DCprovideAction failed.\n");
  }
  return result;
}
int DCHserver::dc_waitForActionResults(const uint8_t* message, size_t length, int32_t* results) {
  DchRequestContext context = requestContext();
  return handle_dc_waitForActionResults(context, message, length, results);
}
int DCHserver::dc_deferReportRequest(const uint8_t* message, size_t length) {
  DchRequestContext context = requestContext();
  return handle_dc_deferReportRequest(context, message, length);
}

}  // namespace dch
