#include "agent/dch/transport/ipc_transport.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>

#include "platform/dchshared/dch_product_items.h"
#include "platform/dchshared/dch_protocol.h"
#include "platform/agentutil/dch_codec.h"
#include "platform/agentutil/productspec.h"
#include "platform/agentutil/setting_number.h"
#include "platform/agentutil/sockets.h"
#include "platform/dchshared/zoxa.h"
#include "platform/trace/trace.h"

namespace {

constexpr int kSlotGrowth = 4096;
constexpr int kCandidateBase = 46300;
constexpr int kCandidateStep = 1000;
constexpr int kLastCandidate = 10;
constexpr int kSinglePortAttempts = 5;
constexpr int kFailedAcceptsPerPause = 16;
constexpr auto kOneSecond = std::chrono::milliseconds(1000);

// The process-wide settings. The port may later change to the one a server published.
struct ProcessSettings {
  bool read = false;  // guarded by ZOXA_GetEnvVarsInitLock()
  ipcSockSettings values;
  std::atomic<uint16_t> portNo{kIpcDefaultPort};
};

ProcessSettings& processSettings() {
  static ProcessSettings* settings = new ProcessSettings();  // used by threads until exit
  return *settings;
}

// A setting that is set and not empty.
const char* settingText(const char* name) {
  const char* value = VEN1_GetEnv(name, nullptr);
  return (value != nullptr && value[0] != '\0') ? value : nullptr;
}

void copyName(char* target, const char* name) {
  if (name == nullptr) {
    std::memset(target, ' ', kIpcNameSize - 1);
  } else {
    std::strncpy(target, name, kIpcNameSize - 1);
  }
  target[kIpcNameSize - 1] = '\0';
}

void realExit(int code) { std::_Exit(code); }

}  // namespace

// ---------------------------------------------------------------------------------------------
// DCHipc

DCHipc::DCHipc(int typeOfServiceArg)
    : _ipcType(static_cast<int16_t>(ZOXA_GetIPCtype())),
      typeOfService(static_cast<int16_t>(typeOfServiceArg)) {}

DCHipc::~DCHipc() {
  stop();
  ipc_delete_cb();
}

int DCHipc::getTimeout() { return kIpcDefaultTimeoutSeconds; }

int DCHipc::startup(int connectTo) {
  switch (typeOfService) {
    case 2: {
      ipc_new_cb();
      std::lock_guard<std::mutex> lock(stopMutex_);
      if (stopRequested_.load()) break;
      int rc = zeg::createThread([this] { IPCServerThread(this); }, false, &serverThread_);
      if (rc != 0) {
        LOQ1_TRACE(loq1::kError, "Error: IPCServerThread thread failed creation.");
        setIPCError(1);
      } else {
        serverThreadRunning_ = true;
      }
      break;
    }
    case 1:
    case 3:
      setIPCError(IPCClient(connectTo, typeOfService));
      if (getIPCError() != 0) LOQ1_TRACE(loq1::kError, "Error: IPCClient failed.");
      break;
    default:
      LOQ1_TRACE(loq1::kError, "Error: Invalid type of service for DCHipc: %d", typeOfService);
      setIPCError(1);
      break;
  }
  return getIPCError();
}

int DCHipc::ipc_new_cb() {
  _ipcCircularBuffer.reset(new (std::nothrow) ipcCircularBuffer());
  if (!_ipcCircularBuffer) {
    LOQ1_TRACE(loq1::kError, "Error: failed to allocate a circular buffer.");
    setIPCError(1);
    return 1;
  }
  return 0;
}

void DCHipc::ipc_delete_cb() { _ipcCircularBuffer.reset(); }

std::string DCHipc::clientAddressText(const void* clientAddr, int addrLen) const {
  if (clientAddr == nullptr || addrLen <= 0) return "none";
  if (_ipcType == 1 && addrLen >= static_cast<int>(sizeof(sockaddr_in))) {
    sockaddr_in address;
    std::memcpy(&address, clientAddr, sizeof(address));
    return dottedAddress(&address) + ":" + std::to_string(ntohs(address.sin_port));
  }
  static const char kHex[] = "0123456789ABCDEF";
  std::string text;
  const auto* bytes = static_cast<const uint8_t*>(clientAddr);
  for (int i = 0; i < addrLen && i < 32; ++i) {
    text += kHex[bytes[i] >> 4];
    text += kHex[bytes[i] & 0xF];
  }
  return text;
}

int DCHipc::ipc_put_data(int length, const void* data, const void* clientAddr, int addrLen,
                         const char* clientName, int connectedSockFD) {
  ipcCircularBuffer* queue = _ipcCircularBuffer.get();
  if (queue == nullptr) {
    LOQ1_TRACE(loq1::kError, "Error: ipcCircularBuffer has not been allocated");
    return IPC_FAILED;
  }
  if (length < 0 || static_cast<uint32_t>(length) > kIpcMaxMessageSize ||
      (data == nullptr && length > 0) || addrLen < 0 || addrLen > kIpcAddrSize ||
      (clientAddr == nullptr && addrLen > 0)) {
    LOQ1_TRACE(loq1::kError, "Error: ipc_put_data refused: length %d addrLen %d", length, addrLen);
    return IPC_FAILED;
  }
  // A name the consumer would refuse would stay at the head of the queue for good.
  if (clientName != nullptr && std::strlen(clientName) < static_cast<size_t>(kIpcMinNameLength)) {
    LOQ1_TRACE(loq1::kError, "Error: ipc_put_data refused: client name <%s> is too short",
               clientName);
    return IPC_FAILED;
  }

  std::unique_lock<zeg::Mutex> lock(queue->mutex);
  if (!queue->stopped && queue->num_full == IPC_QSIZE - 1) {
    ++queue->waitingProducers;
    queue->notFull.wait(queue->mutex,
                        [queue] { return queue->stopped || queue->num_full < IPC_QSIZE - 1; });
    --queue->waitingProducers;
  }
  if (queue->stopped) return IPC_STOPPED;

  int s = (queue->start_idx + queue->num_full) % IPC_QSIZE;
  int size = queue->bufSize[s];
  // Behind the slot's last message the buffer is zero already: only what that message covered
  // beyond the new one needs clearing (a fresh buffer is cleared whole).
  int dirtyEnd = queue->dataLen[s];
  if (!queue->data[s] || size <= length) {
    if (!queue->data[s]) {
      size = length >= kSlotGrowth ? length + 1 : kSlotGrowth;
    } else {
      while (size <= length) size += kSlotGrowth;
    }
    queue->data[s].reset();
    queue->bufSize[s] = 0;
    queue->data[s].reset(new (std::nothrow) uint8_t[size]);
    if (!queue->data[s]) {
      LOQ1_TRACE(loq1::kError, "Error: allocating %d bytes.", size);
      return IPC_FAILED;
    }
    queue->bufSize[s] = size;
    dirtyEnd = size;
  }
  uint8_t* buffer = queue->data[s].get();
  if (length > 0) std::memcpy(buffer, data, static_cast<size_t>(length));
  if (dirtyEnd > length) std::memset(buffer + length, 0, static_cast<size_t>(dirtyEnd - length));
  queue->dataLen[s] = length;

  ipcClientSlot& slot = queue->slot[s];
  std::memset(slot.clientAddr, 0, sizeof(slot.clientAddr));
  if (addrLen > 0) std::memcpy(slot.clientAddr, clientAddr, static_cast<size_t>(addrLen));
  slot.addrLen = addrLen;
  copyName(slot.clientName, clientName);
  slot.connectedSockFD = connectedSockFD;
  ++queue->num_full;
  queue->notEmpty.signal();

  LOQ1_TRACE(loq1::kDetail, "queued %d bytes from %s connection %d in slot %d (%d full)", length,
             clientAddressText(clientAddr, addrLen).c_str(), connectedSockFD, s, queue->num_full);
  return IPC_OK;
}

int DCHipc::ipc_get_data(std::vector<uint8_t>& buffer, int& dataLength, uint8_t* clientAddr,
                         int& addrLen, char* clientName, int& connectedSockFD, int timeoutMs) {
  auto finish = [this](int result) {
    setIPCError(result);
    return result;
  };
  dataLength = 0;
  ipcCircularBuffer* queue = _ipcCircularBuffer.get();
  if (queue == nullptr) {
    LOQ1_TRACE(loq1::kError, "Error: ipcCircularBuffer has not been allocated");
    return finish(IPC_FAILED);
  }

  std::unique_lock<zeg::Mutex> lock(queue->mutex);
  auto ready = [queue] { return queue->stopped || queue->num_full > 0; };
  if (timeoutMs < 0) {
    queue->notEmpty.wait(queue->mutex, ready);
  } else if (!queue->notEmpty.waitFor(queue->mutex, std::chrono::milliseconds(timeoutMs), ready)) {
    return finish(IPC_TIMED_OUT);
  }
  if (queue->stopped) return finish(IPC_STOPPED);

  int s = queue->start_idx;
  if (!queue->data[s]) {
    LOQ1_TRACE(loq1::kError, "Error: _ipcCircularBuffer->data<%d> was NULL", s);
    return finish(IPC_FAILED);
  }
  const ipcClientSlot& slot = queue->slot[s];
  size_t nameLength = strnlen(slot.clientName, kIpcNameSize);
  if (nameLength < static_cast<size_t>(kIpcMinNameLength)) {
    LOQ1_TRACE(loq1::kError,
               "Error: ipcClientName ptr problem: @%p %d <%s> sizeof(clientName) %d",
               static_cast<const void*>(slot.clientName), static_cast<int>(nameLength),
               slot.clientName, kIpcNameSize);
    return finish(IPC_FAILED);
  }
  size_t size = static_cast<size_t>(queue->bufSize[s]);
  size_t length = static_cast<size_t>(queue->dataLen[s]);
  if (buffer.size() < size) buffer.resize(size);
  std::memcpy(buffer.data(), queue->data[s].get(), length);
  std::fill(buffer.begin() + static_cast<std::ptrdiff_t>(length), buffer.end(), 0);
  dataLength = queue->dataLen[s];
  if (clientName != nullptr) std::memcpy(clientName, slot.clientName, kIpcNameSize);
  addrLen = slot.addrLen;
  if (clientAddr != nullptr) {
    std::memset(clientAddr, 0, kIpcAddrSize);
    std::memcpy(clientAddr, slot.clientAddr, static_cast<size_t>(slot.addrLen));
  }
  connectedSockFD = slot.connectedSockFD;
  // Peers cannot forge this text: their messages start with a length word that matches.
  bool disconnect = length == dch::kDisconnectLength && connectedSockFD > 0 &&
                    std::memcmp(buffer.data(), dch::kDisconnectText, length) == 0;
  queue->start_idx = (queue->start_idx + 1) % IPC_QSIZE;
  --queue->num_full;
  queue->notFull.signal();
  lock.unlock();
  if (disconnect) releaseConnection(connectedSockFD);
  return finish(IPC_OK);
}

void DCHipc::stop() {
  std::lock_guard<std::mutex> lock(stopMutex_);
  stopRequested_.store(true);
  if (ipcCircularBuffer* queue = _ipcCircularBuffer.get()) {
    std::lock_guard<zeg::Mutex> queueLock(queue->mutex);
    queue->stopped = true;
    queue->notFull.broadcast();
    queue->notEmpty.broadcast();
  }
  wakeServer();
  if (serverThreadRunning_ && !pthread_equal(pthread_self(), serverThread_)) {
    zeg::joinThread(serverThread_);
    serverThreadRunning_ = false;
    serverThreadEnded();
  }
}

ipcQueueState DCHipc::queueState() const {
  ipcQueueState state;
  ipcCircularBuffer* queue = _ipcCircularBuffer.get();
  if (queue == nullptr) return state;
  std::lock_guard<zeg::Mutex> lock(queue->mutex);
  state.start_idx = queue->start_idx;
  state.num_full = queue->num_full;
  state.waitingProducers = queue->waitingProducers;
  state.stopped = queue->stopped;
  std::copy(std::begin(queue->bufSize), std::end(queue->bufSize), state.bufSize);
  return state;
}

void IPCServerThread(DCHipc* transport) {
  if (transport->IPCServer() != 0) {
    LOQ1_TRACE(loq1::kError, "Error: IPCServer initialization failure, cannot continue processing.");
    transport->setIPCError(1);
  }
}

// ---------------------------------------------------------------------------------------------
// Settings

ipcSockSettings ipcSock::readEnvVariables() {
  ipcSockSettings settings;
  if (const char* address = settingText("ZOXA_DCH_ADDR")) {
    settings.dchName.assign(address, strnlen(address, 255));
  } else {
    settings.dchName = ZOX0_LocalHostNameString();
    if (settings.dchName.empty()) {
      LOQ1_TRACE(loq1::kError, "Error: ZOX0_LocalHostNameString failed.");
      settings.hostNameFailed = true;
    }
  }

  std::optional<long> port;
  if (const char* text = settingText("ZOXA_DCH_PORT")) {
    port = zox::readSettingNumberInRange(text, 1, 65535);
    if (!port) {
      LOQ1_TRACE(loq1::kError,
                 "Error: ZOXA_DCH_PORT <%s> is not a port number from 1 to 65535; ignored", text);
    }
  }
  if (!port) {
    if (auto item = ZOX0_QueryProductSpec(dch::kProductSpecPort); item && !item->empty()) {
      port = zox::readSettingNumberInRange(item->c_str(), 1, 65535);
      if (!port) {
        LOQ1_TRACE(loq1::kError,
                   "Error: product-specification item 21 <%s> is not a port number from 1 to "
                   "65535; ignored",
                   item->c_str());
      }
    }
  }
  settings.portNo = static_cast<uint16_t>(port.value_or(kIpcDefaultPort));

  if (const char* text = settingText("ZOXA_DCH_TIMEOUT")) {
    auto timeout = zox::readSettingNumberInRange(text, 1, kIpcMaxTimeoutSeconds);
    if (timeout) {
      settings.timeoutSeconds = static_cast<int>(*timeout);
    } else {
      LOQ1_TRACE(loq1::kError,
                 "Error: ZOXA_DCH_TIMEOUT <%s> is not a number of seconds from 1 to %d; using %d",
                 text, kIpcMaxTimeoutSeconds, kIpcDefaultTimeoutSeconds);
    }
  }
  const char* trap = VEN1_GetEnv("ZOXA_DCH_TRAPEMIT", nullptr);
  settings.trapEmit = (trap != nullptr && (trap[0] == 'Y' || trap[0] == 'y')) ? 1 : 0;
  ZOX0_WinSockInitialization();
  return settings;
}

ipcSockSettings ipcSock::getEnvVariables() {
  ProcessSettings& process = processSettings();
  zeg::Mutex& lock = ZOXA_GetEnvVarsInitLock();
  ipcSockSettings copy;
  if (ZOXA_GetLock(lock, &process) != 0) {
    LOQ1_TRACE(loq1::kError, "Error: unable to acquire the settings lock");
    copy.portNo = process.portNo.load();
    return copy;
  }
  if (!process.read) {
    process.read = true;
    process.values = readEnvVariables();
    process.portNo.store(process.values.portNo);
  }
  copy = process.values;
  ZOXA_ReleaseLock(lock, &process);
  copy.portNo = process.portNo.load();
  return copy;
}

ipcSockOptions ipcSockOptions::fromSettings() {
  ipcSockSettings settings = ipcSock::getEnvVariables();
  ipcSockOptions options;
  options.dchName = settings.dchName;
  options.port = settings.portNo;
  options.timeoutSeconds = settings.timeoutSeconds;
  return options;
}

// ---------------------------------------------------------------------------------------------
// ipcSock: construction and destruction

ipcSock::ipcSock(int typeOfServiceArg, int connectTo)
    : ipcSock(typeOfServiceArg, connectTo, ipcSockOptions::fromSettings()) {}

ipcSock::ipcSock(int typeOfServiceArg, int connectTo, ipcSockOptions options)
    : DCHipc(typeOfServiceArg), options_(std::move(options)) {
  construct(connectTo);
}

void ipcSock::construct(int connectTo) {
  // The settings are read once per process, whoever constructs first.
  getEnvVariables();
  if (options_.timeoutSeconds < 1 || options_.timeoutSeconds > kIpcMaxTimeoutSeconds) {
    options_.timeoutSeconds = kIpcDefaultTimeoutSeconds;
  }
  portNo_.store(options_.port);
  if (typeOfService == 2) {
    wakeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wakeFd_ < 0) {
      LOQ1_TRACE(loq1::kError, "Error: eventfd for the transport thread failed, errno=%d", errno);
      setIPCError(1);
      _sockError.store(kSockFailed);
      return;
    }
  }
  int result = startup(connectTo);
  if (result != 0) {
    LOQ1_TRACE(loq1::kError, "Error: startup failed. _sockError=%d", result);
  }
  if (getIPCError() != 0) {
    LOQ1_TRACE(loq1::kError, "Error: _sockError=%d", getIPCError());
  }
}

ipcSock::~ipcSock() {
  stop();
  for (int& fd : _sockClientFD) {
    if (fd > 0) ZOX0_CloseTheSocket(fd);
    fd = 0;
  }
  {
    std::lock_guard<std::mutex> lock(releasedMutex_);
    for (int fd : releasedConnections_) ZOX0_CloseTheSocket(fd);
    releasedConnections_.clear();
  }
  closeServerSockets();
  if (wakeFd_ >= 0) close(wakeFd_);
}

void ipcSock::serverThreadEnded() {
  // The connections stay open (the destructor closes them, so no number is reused meanwhile);
  // shutting them down makes a send blocked on one of them fail at once.
  for (int fd : _sockClientFD) {
    if (fd > 0) shutdown(fd, SHUT_RDWR);
  }
  std::lock_guard<std::mutex> lock(releasedMutex_);
  for (int fd : releasedConnections_) shutdown(fd, SHUT_RDWR);
}

void ipcSock::releaseConnection(int connectedSockFD) {
  std::lock_guard<std::mutex> lock(releasedMutex_);
  auto found = std::find(releasedConnections_.begin(), releasedConnections_.end(), connectedSockFD);
  if (found == releasedConnections_.end()) return;
  releasedConnections_.erase(found);
  ZOX0_CloseTheSocket(connectedSockFD);
}

void ipcSock::closeServerSockets() {
  int tcp = _sockTCP.exchange(-999);
  if (tcp > 0) ZOX0_CloseTheSocket(tcp);
  int udp = _sockUDP.exchange(-999);
  if (udp > 0) ZOX0_CloseTheSocket(udp);
}

void ipcSock::wakeServer() {
  {
    std::lock_guard<std::mutex> lock(pauseMutex_);
  }
  pauseCond_.notify_all();
  if (wakeFd_ >= 0) {
    uint64_t one = 1;
    ssize_t rc;
    do {
      rc = write(wakeFd_, &one, sizeof(one));
    } while (rc < 0 && errno == EINTR);
  }
}

bool ipcSock::waitForPortChoice() {
  if (typeOfService != 2) return true;
  std::unique_lock<std::mutex> lock(pauseMutex_);
  pauseCond_.wait(lock, [this] { return portSettled_ || stopRequested(); });
  return portTaken_;
}

bool ipcSock::pause(std::chrono::milliseconds duration) {
  if (options_.clock != nullptr && !options_.clock->isReal()) {
    options_.clock->sleepFor(duration);
  } else {
    std::unique_lock<std::mutex> lock(pauseMutex_);
    pauseCond_.wait_for(lock, duration, [this] { return stopRequested(); });
  }
  return !stopRequested();
}

void ipcSock::endProcess() {
  std::fflush(stderr);
  std::fflush(stdout);
  if (options_.exitHandler) {
    options_.exitHandler(1);
  } else {
    realExit(1);
  }
  _sockError.store(kSockEndedFatally);
}

uint16_t ipcSock::sockPortTCP() {
  _portTCP.store(ZOX0_RetrieveSockPort(_sockTCP.load()));
  return _portTCP.load();
}

uint16_t ipcSock::sockPortUDP() {
  _portUDP.store(ZOX0_RetrieveSockPort(_sockUDP.load()));
  return _portUDP.load();
}

int ipcSock::sockGetAvailableIndex() const {
  for (int i = 0; i < kIpcMaxClients; ++i) {
    if (_sockClientFD[i] == 0) return i;
  }
  return -1;
}

void ipcSock::setClientAddr(const void* address, int /*length*/) {
  if (address == nullptr) {
    _sockAddress = sockaddr_in{};
  } else {
    std::memcpy(&_sockAddress, address, sizeof(_sockAddress));
  }
}

// ---------------------------------------------------------------------------------------------
// Choosing the DCH port

int ipcSock::allocateDCHport() {
  std::string productName = ZOX0_QueryProductSpec(dch::kProductSpecProductName).value_or("");
  if (productName.empty()) productName = "dacoru";
  bool instance = !ZOXA_GetInstanceName().empty();
  bool personality = ZOX0_QueryProductSpec(dch::kProductSpecPersonality).has_value();
  if (portNo_.load() == 0) {
    LOQ1_TRACE(loq1::kError, "Error: DCH port 0 is not a usable port for %s.  Exiting...\n\n",
               productName.c_str());
    endProcess();
    return 0;
  }
  int result = ((instance && portNo_.load() == kIpcDefaultPort) || personality)
                   ? tryCandidatePorts(productName, personality)
                   : trySinglePort(productName);
  if (result != 1) return result;
  sockPortTCP();
  sockPortUDP();
  LOQ1_TRACE(loq1::kError, "Successfully opened %s DCH port %d", productName.c_str(),
             portNo_.load());
  return 1;
}

int ipcSock::tryCandidatePorts(const std::string& productName, bool personality) {
  int base = kCandidateBase;
  int step = 0;
  if (auto item = ZOX0_QueryProductSpec(dch::kProductSpecPortOffset); item && !item->empty()) {
    if (auto offset = zox::readSettingNumberInRange(item->c_str(), 0, 65535)) {
      step = static_cast<int>(*offset);
      if (personality) base = 0;
    } else {
      LOQ1_TRACE(loq1::kError,
                 "Error: product-specification item 22 <%s> is not a port offset from 0 to "
                 "65535; ignored",
                 item->c_str());
    }
  }
  if (step == 0) step = kCandidateStep;
  int first = personality ? 0 : 1;
  if (!pause(kOneSecond)) return 0;

  const char* name = productName.c_str();
  for (int i = first; i <= kLastCandidate; ++i) {
    if (stopRequested()) return 0;
    long candidate = static_cast<long>(portNo_.load()) + base + static_cast<long>(i) * step;
    if (candidate > 65535) {
      LOQ1_TRACE(loq1::kError, "Error: Could not open TCP/UDP sockets bound to %s", name);
      LOQ1_TRACE(loq1::kError, "All candidate DCH ports are unavailable.  Exiting...\n\n");
      endProcess();
      return 0;
    }
    uint16_t port = htons(static_cast<uint16_t>(candidate));
    int udpError = 0;
    int tcpError = 0;
    _sockAddress = sockaddr_in{};
    _sockUDP.store(ZOX0_OpenLocalSocket(kSocketKindUDP, port, &_sockAddress, 1, &udpError, 0));
    _sockAddress = sockaddr_in{};
    _sockTCP.store(ZOX0_OpenLocalSocket(kSocketKindTCP, port, &_sockAddress, 1, &tcpError, 0));
    if (_sockUDP.load() > 0 && _sockTCP.load() > 0) {
      ZOX0_SetCloExecFlag(_sockUDP.load());
      ZOX0_SetCloExecFlag(_sockTCP.load());
      publishPort(static_cast<uint16_t>(candidate), i * step, personality);
      return 1;
    }
    // The half that did open would hold the port for nothing.
    closeServerSockets();
    if (udpError == kSocketErrorAddressInUse && tcpError == kSocketErrorAddressInUse) {
      if (i < kLastCandidate) {
        LOQ1_TRACE(loq1::kError, "DCH port number %ld is already in use, retrying...", candidate);
      }
    } else {
      LOQ1_TRACE(loq1::kError,
                 "Error: Could not open TCP/UDP sockets bound to %s DCH port %ld, UDP Errno: %d, "
                 "TCP Errno: %d",
                 name, candidate, udpError, tcpError);
    }
  }
  LOQ1_TRACE(loq1::kError, "Error: Could not open TCP/UDP sockets bound to %s", name);
  LOQ1_TRACE(loq1::kError, "All candidate DCH ports are unavailable.  Exiting...\n\n");
  endProcess();
  return 0;
}

void ipcSock::publishPort(uint16_t port, int offset, bool personality) {
  portNo_.store(port);
  processSettings().portNo.store(port);
  std::string text = std::to_string(port);
  if (setenv("ZOXA_DCH_PORT", text.c_str(), 1) != 0) {
    LOQ1_TRACE(loq1::kError, "Error: putenv for <ZOXA_DCH_PORT=%s> returned rc %d, errno %d",
               text.c_str(), -1, errno);
  }
  if (ZOX0_UpdateProductSpec(dch::kProductSpecPort, text.c_str()) == 0) {
    LOQ1_TRACE(loq1::kError, "Error: Unable to reset port value to <%s>", text.c_str());
  }
  if (!personality) {
    std::string offsetText = std::to_string(offset);
    if (ZOX0_UpdateProductSpec(dch::kProductSpecPortOffset, offsetText.c_str()) == 0) {
      LOQ1_TRACE(loq1::kError, "Error: Unable to reset port offset value to <%s>",
                 offsetText.c_str());
    }
  }
}

int ipcSock::trySinglePort(const std::string& productName) {
  const char* name = productName.c_str();
  const int portNumber = portNo_.load();
  const uint16_t port = htons(static_cast<uint16_t>(portNumber));
  if (!pause(2 * kOneSecond)) return 0;
  for (int attempt = 1; attempt <= kSinglePortAttempts; ++attempt) {
    int udpError = 0;
    int tcpError = 0;
    setClientAddr(nullptr, 0);
    _sockUDP.store(ZOX0_OpenLocalSocket(kSocketKindUDP, port, &_sockAddress, 0, &udpError, 0));
    setClientAddr(nullptr, 0);
    _sockTCP.store(ZOX0_OpenLocalSocket(kSocketKindTCP, port, &_sockAddress, 0, &tcpError, 0));
    if (_sockUDP.load() > 0 && _sockTCP.load() > 0) {
      LOQ1_TRACE(loq1::kFlow, "Opened DCH port %d _sockUDP[%d] _sockTCP[%d] for %s", portNumber,
                 _sockUDP.load(), _sockTCP.load(), name);
      ZOX0_SetCloExecFlag(_sockUDP.load());
      ZOX0_SetCloExecFlag(_sockTCP.load());
      return 1;
    }
    closeServerSockets();
    if (udpError == kSocketErrorAddressInUse && tcpError == kSocketErrorAddressInUse) {
      if (attempt == kSinglePortAttempts) {
        LOQ1_TRACE(loq1::kError, "Error: Could not open TCP/UDP sockets bound to %s DCH port %d",
                   name, portNumber);
        LOQ1_TRACE(loq1::kError,
                   "Determine if another copy of %s is already active on this system.  Exiting...",
                   name);
        endProcess();
        return 0;
      }
      LOQ1_TRACE(loq1::kError, "DCH port %d is currently in use, retrying...", portNumber);
      if (!pause(4 * kOneSecond)) return 0;
      continue;
    }
    if (udpError == kSocketErrorAddressInUse || tcpError == kSocketErrorAddressInUse) {
      LOQ1_TRACE(loq1::kError, "Error: Could not open TCP/UDP sockets bound to %s DCH port %d",
                 name, portNumber);
      LOQ1_TRACE(loq1::kError,
                 "Determine if another copy of %s is already active on this system.  Exiting...",
                 name);
    } else if (udpError == kSocketErrorAddressNotAvail || tcpError == kSocketErrorAddressNotAvail) {
      LOQ1_TRACE(loq1::kError,
                 "Error: Could not open TCP/UDP sockets bound to %s DCH port %d for IP address %s",
                 name, portNumber, dottedAddress(&_sockAddress).c_str());
      LOQ1_TRACE(loq1::kError,
                 "Verify that %s has been configured with the correct local IP address.  "
                 "Exiting...",
                 name);
    } else {
      LOQ1_TRACE(loq1::kError,
                 "Error: Could not open TCP/UDP sockets bound to %s DCH port %d, UDP Errno: %d, "
                 "TCP Errno: %d.  Exiting...",
                 name, portNumber, udpError, tcpError);
    }
    endProcess();
    return 0;
  }
  return 0;
}

// ---------------------------------------------------------------------------------------------
// The server loop

int ipcSock::IPCServer() {
  for (int i = 0; i < kIpcMaxClients; ++i) {
    _sockClientFD[i] = 0;
    connections_[i] = ClientConnection{};
  }
  int allocated = allocateDCHport();
  {
    std::lock_guard<std::mutex> lock(pauseMutex_);
    portSettled_ = true;
    portTaken_ = allocated == 1;
  }
  pauseCond_.notify_all();
  if (allocated != 1) {
    if (stopRequested()) return kSockOk;
    return _sockError.load() > kSockFailed ? _sockError.load() : kSockEndedFatally;
  }
  // The loop only reads a socket that poll reported; non-blocking keeps a peer that vanished in
  // between (a reset before accept, a datagram dropped) from stalling it.
  for (int fd : {_sockTCP.load(), _sockUDP.load()}) {
    int flags = fcntl(fd, F_GETFL);
    if (flags >= 0) fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  }
  if (listen(_sockTCP.load(), kIpcTcpBacklog) != 0) {
    LOQ1_TRACE(loq1::kError, "Error: listen for _sockTCP failed. errno=%d", errno);
    _sockError.store(kSockFailed);
  }
  // The port is chosen and published before this, so whoever waits for the ready text sees the
  // final ZOXA_DCH_PORT.
  if (ipc_put_data(static_cast<int>(dch::kServerReadyLength), dch::kServerReadyText,
                   &_sockAddress, sizeof(_sockAddress), nullptr, 0) == IPC_STOPPED) {
    return kSockOk;
  }

  dumpPieces_ = XO_Debug() == 2;
  std::vector<pollfd> fds;
  std::vector<int> slotOfFd;
  while (!stopRequested()) {
    if (_sockError.load() > kSockFailed) {
      LOQ1_TRACE(loq1::kError, "Error: IPC errors[%d], cannot continue.", _sockError.load());
      return _sockError.load();
    }
    fds.clear();
    slotOfFd.clear();
    fds.push_back({wakeFd_, POLLIN, 0});
    fds.push_back({_sockUDP.load(), POLLIN, 0});
    fds.push_back({_sockTCP.load(), POLLIN, 0});
    for (int i = 0; i < kIpcMaxClients; ++i) {
      if (_sockClientFD[i] > 0) {
        fds.push_back({_sockClientFD[i], POLLIN, 0});
        slotOfFd.push_back(i);
      }
    }
    int rc = poll(fds.data(), fds.size(), pollTimeoutMs());
    if (rc < 0) {
      if (errno == EINTR) continue;
      LOQ1_TRACE(loq1::kError, "Error: select failed, errno=%d", errno);
      _sockError.store(kSockWaitFailed);
      LOQ1_TRACE(loq1::kError, "Error: IPC errors[%d], cannot continue.", _sockError.load());
      endProcess();
      return kSockWaitFailed;
    }
    if (fds[0].revents != 0) {
      uint64_t count;
      while (read(wakeFd_, &count, sizeof(count)) > 0) {
      }
      if (stopRequested()) break;
    }
    // Order within a pass: datagrams, then new connections, then connected clients.
    if (fds[1].revents != 0) serveUdp();
    if (stopRequested()) break;
    if (fds[2].revents != 0) acceptClient();
    for (size_t k = 3; k < fds.size() && !stopRequested(); ++k) {
      if (fds[k].revents != 0) serveClient(slotOfFd[k - 3]);
    }
    dropIdleClients();
  }
  return kSockOk;
}

int ipcSock::pollTimeoutMs() const {
  using std::chrono::steady_clock;
  std::optional<steady_clock::time_point> earliest;
  for (int i = 0; i < kIpcMaxClients; ++i) {
    if (_sockClientFD[i] > 0 && connections_[i].midMessage()) {
      auto deadline = connections_[i].lastData + std::chrono::seconds(options_.timeoutSeconds);
      if (!earliest || deadline < *earliest) earliest = deadline;
    }
  }
  if (!earliest) return -1;
  auto left = std::chrono::ceil<std::chrono::milliseconds>(*earliest - steady_clock::now());
  return static_cast<int>(std::max<int64_t>(0, left.count()));
}

void ipcSock::serveUdp() {
  uint8_t workBuffer[kIpcReadSize];
  sockaddr_in sender{};
  socklen_t senderLength = sizeof(sender);
  // MSG_TRUNC makes Linux report a datagram's real size, so an oversized one is recognised
  // instead of being passed on cut short.
  ssize_t bytes = recvfrom(_sockUDP.load(), workBuffer, sizeof(workBuffer), MSG_TRUNC,
                           reinterpret_cast<sockaddr*>(&sender), &senderLength);
  if (bytes < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) return;
  if (bytes <= 0 || bytes > kIpcReadSize) {
    LOQ1_TRACE(loq1::kError, "Error: UDP - recvfrom failed. bytesRead <%d>, sockerr <%d>",
               static_cast<int>(bytes),
               bytes < 0 ? windowsSocketError(errno) : kSocketErrorMessageSize);
    _sockError.store(kSockFailed);
    return;
  }
  std::string name = dottedAddress(&sender);
  // A datagram is one message: a length word that disagrees would make the handlers read past
  // what arrived.
  if (!dchMessageIsWhole(workBuffer, static_cast<size_t>(bytes))) {
    LOQ1_TRACE(loq1::kError,
               "Error: UDP - datagram of %d bytes from %s dropped: its length word says %u",
               static_cast<int>(bytes), name.c_str(),
               dchMessageLength(workBuffer, static_cast<size_t>(bytes)));
    return;
  }
  ipc_put_data(static_cast<int>(bytes), workBuffer, &sender, sizeof(sender), name.c_str(), 0);
}

void ipcSock::acceptClient() {
  int index = sockGetAvailableIndex();
  sockaddr_in peer{};
  socklen_t peerLength = sizeof(peer);
  int fd = accept4(_sockTCP.load(), reinterpret_cast<sockaddr*>(&peer), &peerLength,
                   SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (fd == 0) {
    // Slot value 0 means "free": keep descriptor 0 out of the table.
    int moved = fcntl(fd, F_DUPFD_CLOEXEC, 1);
    close(fd);
    fd = moved;
  }
  if (fd < 0) {
    int err = errno;
    if (err == EAGAIN || err == EWOULDBLOCK || err == EINTR || err == ECONNABORTED) return;
    ++failedAccepts_;
    LOQ1_TRACE(loq1::kError, "Error: accept failed. errno=%d; index <%d>", err, index);
    _sockError.store(kSockFailed);
    // The listener stays readable while accept fails (for example out of descriptors): pause
    // now and then instead of spinning.
    if (failedAccepts_ % kFailedAcceptsPerPause == 0) {
      LOQ1_TRACE(loq1::kError, "--->Sleep for 1 second; index <%d>", index);
      pause(kOneSecond);
    }
    return;
  }
  failedAccepts_ = 0;
  std::string name = dottedAddress(&peer);
  if (index < 0) {
    LOQ1_TRACE(loq1::kError,
               "Error: Could not accept TCP socket connection from %s; all %d connections are in "
               "use, connection refused",
               name.c_str(), kIpcMaxClients);
    ZOX0_CloseTheSocket(fd);
    return;
  }
  _sockClientFD[index] = fd;
  ClientConnection& connection = connections_[index];
  connection = ClientConnection{};
  connection.peer = peer;
  connection.name = name;
  LOQ1_TRACE(loq1::kFlow, "accepted TCP connection %d from %s into slot %d", fd, name.c_str(),
             index);
}

void ipcSock::serveClient(int index) {
  int fd = _sockClientFD[index];
  ClientConnection& connection = connections_[index];
  uint8_t workBuffer[kIpcReadSize];
  ssize_t bytes = recv(fd, workBuffer, sizeof(workBuffer), 0);
  if (bytes < 0) {
    int err = errno;
    if (err == EINTR || err == EAGAIN || err == EWOULDBLOCK) return;
    LOQ1_TRACE(loq1::kFlow, "_sockClientFD[%d]=%d read failed, errno=%d", index, fd, err);
    dropClient(index);
    return;
  }
  if (bytes == 0) {
    if (!connection.pending.empty()) {
      uint32_t expected = dchMessageLength(connection.pending.data(), connection.pending.size());
      LOQ1_TRACE(loq1::kError, "Error: TCP received %d bytes, expected %u bytes, errno=%d",
                 static_cast<int>(connection.pending.size()), expected, 0);
      ipc_put_data(static_cast<int>(dch::kResendLength), dch::kResendText, &connection.peer,
                   sizeof(connection.peer), connection.name.c_str(), fd);
    }
    dropClient(index);
    return;
  }
  if (dumpPieces_) LOQ1_Dump("TCP piece", workBuffer, static_cast<size_t>(bytes));
  connection.lastData = std::chrono::steady_clock::now();
  connection.pending.insert(connection.pending.end(), workBuffer, workBuffer + bytes);
  gatherMessages(index);
}

void ipcSock::gatherMessages(int index) {
  int fd = _sockClientFD[index];
  ClientConnection& connection = connections_[index];
  std::vector<uint8_t>& pending = connection.pending;
  size_t offset = 0;
  while (offset < pending.size() && !stopRequested()) {
    size_t available = pending.size() - offset;
    if (connection.discard > 0) {
      size_t skipped = static_cast<size_t>(std::min<uint64_t>(connection.discard, available));
      offset += skipped;
      connection.discard -= skipped;
      continue;
    }
    if (available < kDchLengthWordSize) break;
    uint32_t total = dchMessageLength(pending.data() + offset, available);
    if (total < dch::kFirstFieldOffset || total > kIpcMaxMessageSize) {
      LOQ1_TRACE(loq1::kError,
                 "Error: TCP message of %u bytes from %s on connection %d refused: a message has "
                 "%u to %u bytes",
                 total, connection.name.c_str(), fd, static_cast<unsigned>(dch::kFirstFieldOffset),
                 kIpcMaxMessageSize);
      ipc_put_data(static_cast<int>(dch::kResendLength), dch::kResendText, &connection.peer,
                   sizeof(connection.peer), connection.name.c_str(), fd);
      if (total < kDchLengthWordSize) {
        // No length to skip by: what was buffered cannot be framed.
        offset = pending.size();
        break;
      }
      // Skip the refused message unread; the stream stays framed for the next one.
      connection.discard = total;
      continue;
    }
    if (available < total) break;
    ipc_put_data(static_cast<int>(total), pending.data() + offset, &connection.peer,
                 sizeof(connection.peer), connection.name.c_str(), fd);
    offset += total;
  }
  pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(offset));
  if (pending.empty() && pending.capacity() > 4 * static_cast<size_t>(kIpcReadSize)) {
    std::vector<uint8_t>().swap(pending);
  }
}

void ipcSock::dropClient(int index) {
  int fd = _sockClientFD[index];
  ClientConnection& connection = connections_[index];
  LOQ1_TRACE(loq1::kFlow, "_sockClientFD[%d]=%d closed TCP connection: continue...", index, fd);
  sockaddr_in peer = connection.peer;
  // The request thread may still be replying on this connection: the descriptor is only shut
  // down here and closed when the request thread takes the "DP-DISCONNECT" below.
  shutdown(fd, SHUT_RDWR);
  {
    std::lock_guard<std::mutex> lock(releasedMutex_);
    releasedConnections_.push_back(fd);
  }
  _sockClientFD[index] = 0;
  connection = ClientConnection{};
  // The connection number still tells the request thread which client went.
  ipc_put_data(static_cast<int>(dch::kDisconnectLength), dch::kDisconnectText, &peer,
               sizeof(peer), nullptr, fd);
}

void ipcSock::dropIdleClients() {
  auto now = std::chrono::steady_clock::now();
  for (int i = 0; i < kIpcMaxClients && !stopRequested(); ++i) {
    ClientConnection& connection = connections_[i];
    if (_sockClientFD[i] <= 0 || !connection.midMessage()) continue;
    if (now - connection.lastData < std::chrono::seconds(options_.timeoutSeconds)) continue;
    LOQ1_TRACE(loq1::kError,
               "Error: _sockClientFD[%d]=%d from %s sent nothing for %d seconds in the middle of "
               "a message (%d bytes held); connection closed",
               i, _sockClientFD[i], connection.name.c_str(), options_.timeoutSeconds,
               static_cast<int>(connection.pending.size()));
    dropClient(i);
  }
}

// ---------------------------------------------------------------------------------------------
// Client side and replies

int ipcSock::IPCClient(int connectTo, int typeOfServiceArg) {
  _sockError.store(kSockOk);
  int error = 0;
  if (connectTo != 0) {
    _sockUDP.store(ZOX0_OpenLocalSocket(kSocketKindUDP, 0, &_sockAddress, 0, &error, 0));
    if (_sockUDP.load() < 0) {
      LOQ1_TRACE(loq1::kError, "Error: _sockUDP[%d]  errno=%d", _sockUDP.load(), error);
      _sockError.store(kSockFailed);
    } else {
      _sockTCP.store(ZOX0_OpenLocalSocket(kSocketKindTCP, 0, &_sockAddress, 0, &error, 0));
      if (_sockTCP.load() < 0) {
        LOQ1_TRACE(loq1::kError, "Error: _sockTCP[%d]  errno=%d", _sockTCP.load(), error);
        _sockError.store(kSockFailed);
      }
    }
    return _sockError.load();
  }
  setClientAddr(nullptr, 0);
  _sockUDP.store(allocateIPC());
  if (_sockUDP.load() < 0) {
    LOQ1_TRACE(loq1::kError, "Error: _sockUDP[%d]  errno=%d", _sockUDP.load(), errno);
    _sockError.store(kSockFailed);
  } else if (typeOfServiceArg != 3) {
    setClientAddr(nullptr, 0);
    _sockTCP.store(ZOX0_OpenLocalSocket(kSocketKindTCP, 0, &_sockAddress, 0, &error, 0));
    if (_sockTCP.load() < 0) {
      LOQ1_TRACE(loq1::kError, "Error: _sockTCP[%d]  errno=%d", _sockTCP.load(), error);
      _sockError.store(kSockFailed);
    }
  }
  if (_sockError.load() == kSockOk &&
      ZOX0_ConvertNameToAddr(options_.dchName.c_str(), portNo_.load(), &_sockAddress) == 0) {
    LOQ1_TRACE(loq1::kError, "Error: ZOX0_ConvertNameToAddr failed for[%s]",
               options_.dchName.c_str());
    _sockError.store(kSockFailed);
  }
  return _sockError.load();
}

int ipcSock::allocateIPC() {
  setClientAddr(nullptr, 0);
  int error = 0;
  return ZOX0_OpenLocalSocket(kSocketKindUDP, 0, &_sockAddress, 0, &error, 0);
}

int ipcSock::ipcWrite(const void* data, int length, int connectedSockFD) {
  if (length < 0 || (data == nullptr && length > 0)) {
    LOQ1_TRACE(loq1::kError, "Error: [@%p] ipcWrite of %d bytes from %p refused",
               static_cast<void*>(this), length, data);
    return -1;
  }
  const auto* bytes = static_cast<const uint8_t*>(data);
  int result = connectedSockFD != 0 ? sendTcp(bytes, length, connectedSockFD)
                                    : sendUdp(bytes, length);
  if (result >= 0 && length > 0 && LOQ1_On(loq1::kDump)) {
    LOQ1_Dump("ipcWrite", data, static_cast<size_t>(length));
  }
  return result;
}

int ipcSock::sendTcp(const uint8_t* data, int length, int connectedSockFD) {
  int sent = 0;
  while (sent < length) {
    ssize_t n = send(connectedSockFD, data + sent, static_cast<size_t>(length - sent),
                     MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<int>(n);
      continue;
    }
    int err = n < 0 ? errno : 0;
    if (err == EINTR) continue;
    if (err == EAGAIN || err == EWOULDBLOCK) {
      // Only the rest goes out once the connection takes data again: sending the whole message
      // anew would repeat what the peer already has.
      LOQ1_TRACE(loq1::kFlow, "SEND would block - waiting on Select for %d seconds",
                 options_.timeoutSeconds);
      auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(options_.timeoutSeconds);
      int rc;
      pollfd writable{connectedSockFD, POLLOUT, 0};
      do {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline -
                                                                  std::chrono::steady_clock::now());
        rc = poll(&writable, 1, static_cast<int>(std::max<int64_t>(0, left.count())));
      } while (rc < 0 && errno == EINTR);
      if (rc <= 0) {
        LOQ1_TRACE(loq1::kError, "Error: [@%p] select - count=%d errno=%d",
                   static_cast<void*>(this), rc, rc < 0 ? errno : kSocketErrorTimedOut);
        return -1;
      }
      continue;
    }
    LOQ1_TRACE(loq1::kError, "Error: [@%p] SEND - Sent %d bytes out of %d: errno=%d",
               static_cast<void*>(this), sent, length, windowsSocketError(err));
    return -1;
  }
  return sent;
}

int ipcSock::sendUdp(const uint8_t* data, int length) {
  int sent = 0;
  while (sent < length) {
    int piece = std::min(kIpcUdpReplySize, length - sent);
    ssize_t n;
    do {
      n = sendto(_sockUDP.load(), data + sent, static_cast<size_t>(piece), MSG_NOSIGNAL,
                 reinterpret_cast<const sockaddr*>(&_sockAddress), sizeof(_sockAddress));
    } while (n < 0 && errno == EINTR);
    if (n != piece) {
      LOQ1_TRACE(loq1::kError, "Error: [@%p] SENDTO - Sent %d bytes out of %d: errno=%d: _sockUDP=%d",
                 static_cast<void*>(this), sent + static_cast<int>(std::max<ssize_t>(n, 0)),
                 length, n < 0 ? windowsSocketError(errno) : 0, _sockUDP.load());
      return -1;
    }
    sent += piece;
    // Gives a slow receiver time to take each datagram before the next one arrives.
    if (sent < length) pause(kOneSecond);
  }
  return sent;
}

int ipcSock::ipcRead(std::vector<uint8_t>& buffer, int wait) {
  int waitMs = wait >= 1 ? wait * 1000 : -1;
  std::vector<std::vector<uint8_t>> pieces;
  uint32_t totalLength = 0;
  size_t totalRead = 0;
  int lastRead = 0;
  while (true) {
    pollfd readable{_sockUDP.load(), POLLIN, 0};
    int rc = poll(&readable, 1, waitMs);
    if (rc == 0) {
      if (retryOnTimeout()) continue;
      break;
    }
    if (rc < 0) {
      if (errno == EINTR) continue;
      // The read below still takes whatever has arrived.
      LOQ1_TRACE(loq1::kError, "Error: [@%p] select - wait=%d count=%d errno=%d",
                 static_cast<void*>(this), wait, rc, errno);
    }
    std::vector<uint8_t> piece(kIpcUdpReplySize);
    ssize_t n;
    do {
      n = recv(_sockUDP.load(), piece.data(), piece.size(), MSG_TRUNC);
    } while (n < 0 && errno == EINTR);
    if (n <= 0) break;
    if (n > kIpcUdpReplySize) {
      LOQ1_TRACE(loq1::kError, "Error: [@%p] datagram of %d bytes cut to %d",
                 static_cast<void*>(this), static_cast<int>(n), kIpcUdpReplySize);
      n = kIpcUdpReplySize;
    }
    piece.resize(static_cast<size_t>(n));
    lastRead = static_cast<int>(n);
    if (pieces.empty()) totalLength = dchMessageLength(piece.data(), piece.size());
    totalRead += static_cast<size_t>(n);
    pieces.push_back(std::move(piece));
    if (totalRead >= totalLength || totalLength == 0) break;
    if (pieces.size() == static_cast<size_t>(kIpcMaxReadPieces)) {
      LOQ1_TRACE(loq1::kError, "Error: [@%p] Max %d number of 16K buffers already read",
                 static_cast<void*>(this), kIpcMaxReadPieces);
      return -1;
    }
    waitMs = 10000;
  }
  if (!pieces.empty() && totalRead == totalLength) {
    if (pieces.size() == 1) {
      buffer = std::move(pieces.front());
    } else {
      buffer.clear();
      buffer.reserve(totalRead);
      for (const auto& piece : pieces) buffer.insert(buffer.end(), piece.begin(), piece.end());
    }
    return lastRead;
  }
  LOQ1_TRACE(loq1::kError, "Error: [@%p] totalLen=%u, bytesRead=%d errno=%d",
             static_cast<void*>(this), totalLength, static_cast<int>(totalRead), errno);
  return -1;
}

// ---------------------------------------------------------------------------------------------
// ipcLPC

ipcLPC::ipcLPC(int typeOfServiceArg, int /*connectTo*/) : DCHipc(typeOfServiceArg) {
  LOQ1_TRACE(loq1::kError,
             "Error: IPC type 2 (LPC) is not available on this system; set ZOXA_DCH_IPCTYPE to 1 "
             "(sockets)");
  setIPCError(1);
  _lpcError = getIPCError();
}

ipcLPC::~ipcLPC() = default;

int ipcLPC::ipcRead(std::vector<uint8_t>&, int) { return -1; }
int ipcLPC::ipcWrite(const void*, int, int) { return -1; }
void ipcLPC::setClientAddr(const void*, int) {}
