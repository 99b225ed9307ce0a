// The transport's life cycle: DCHipc's start and stop, the transport thread, and ipcSock's
// construction, server set-up, pauses and client sockets. The queue, the settings, the port
// choice, the socket loop and the reply sender each have their own file.
#include "agent/dch/transport/ipc_transport.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "agent/dch/transport/ipc_socket_loop.h"
#include "platform/agentutil/sockets.h"
#include "platform/dchshared/dch_protocol.h"
#include "platform/dchshared/zoxa.h"
#include "platform/threads/threads.h"
#include "platform/trace/trace.h"

namespace {

// Connections opened back to back wait in the listen queue until the loop takes them all; a
// short queue would drop the rest and make each of them try again a second later.
constexpr int kIpcTcpBacklog = SOMAXCONN;

void realExit(int code) { std::_Exit(code); }

}  // namespace

bool isAgentOwnConnection(int connectedSockFD) {
  if (connectedSockFD <= 0) return false;
  // The connecting side's view: its local end is the DCH's peer, its remote end the DCH's own.
  sockaddr_in peer{};
  sockaddr_in dch{};
  socklen_t peerLength = sizeof peer;
  socklen_t dchLength = sizeof dch;
  if (getpeername(connectedSockFD, reinterpret_cast<sockaddr*>(&peer), &peerLength) != 0 ||
      getsockname(connectedSockFD, reinterpret_cast<sockaddr*>(&dch), &dchLength) != 0 ||
      peerLength != sizeof peer || dchLength != sizeof dch) {
    return false;
  }
  return ZOXA_IsOwnConnection(peer, dch);
}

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

void DCHipc::stop() {
  std::lock_guard<std::mutex> lock(stopMutex_);
  stopRequested_.store(true);
  stopQueue();
  wakeServer();
  if (serverThreadRunning_ && !pthread_equal(pthread_self(), serverThread_)) {
    zeg::joinThread(serverThread_);
    serverThreadRunning_ = false;
    serverThreadEnded();
  }
}

void IPCServerThread(DCHipc* transport) {
  if (transport->IPCServer() != 0) {
    LOQ1_TRACE(loq1::kError, "Error: IPCServer initialization failure, cannot continue processing.");
    transport->setIPCError(1);
  }
}

// ---------------------------------------------------------------------------------------------
// ipcSock

ipcSock::ipcSock(int typeOfServiceArg, int connectTo)
    : ipcSock(typeOfServiceArg, connectTo, ipcSockOptions::fromSettings()) {}

ipcSock::ipcSock(int typeOfServiceArg, int connectTo, ipcSockOptions options)
    : DCHipc(typeOfServiceArg),
      options_(std::move(options)),
      clock_(options_.clock != nullptr ? *options_.clock : zox::systemClock()) {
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
    int wakeFd = wakeFd_;
    replies_ = std::make_shared<ipcReplyQueues>(clock_, options_.timeoutSeconds, [wakeFd] {
      uint64_t one = 1;
      while (write(wakeFd, &one, sizeof(one)) < 0 && errno == EINTR) {
      }
    });
    ipcSocketLoop::Hooks hooks;
    hooks.pause = [this](std::chrono::milliseconds duration) { return pause(duration); };
    hooks.endProcess = [this] { endProcess(); };
    loop_ = std::make_unique<ipcSocketLoop>(*this, clock_, options_.timeoutSeconds, _sockError,
                                            *replies_, std::move(hooks));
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
  // Pieces queued from this object's socket must not go out from whatever gets its number next.
  if (replies_ && !loop_) replies_->forgetSocket(_sockUDP.load());
  loop_.reset();
  closeServerSockets();
  if (wakeFd_ >= 0) close(wakeFd_);
}

void ipcSock::serverThreadEnded() {
  if (loop_) loop_->shutdownConnections();
}

void ipcSock::releaseConnection(int connectedSockFD) {
  if (loop_) loop_->releaseConnection(connectedSockFD);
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
  if (clock_.isReal()) {
    std::unique_lock<std::mutex> lock(pauseMutex_);
    pauseCond_.wait_until(lock, clock_.now() + duration, [this] { return stopRequested(); });
  } else {
    clock_.sleepFor(duration);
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

int ipcSock::IPCServer() {
  if (!loop_) {
    LOQ1_TRACE(loq1::kError, "Error: IPCServer needs a server transport (type of service 2)");
    return kSockFailed;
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

  return loop_->run(_sockTCP.load(), _sockUDP.load(), wakeFd_);
}

int ipcSock::IPCClient(int connectTo, int typeOfServiceArg) {
  _sockError.store(kSockOk);
  int error = 0;
  if (connectTo != 0) {
    _sockUDP.store(ZOX0_OpenLocalSocket(kSocketKindUDP, 0, &_sockAddress, 0, &error, 0));
    if (_sockUDP.load() < 0) {
      LOQ1_TRACE(loq1::kError, "Error: _sockUDP[%d]  errno=%d", _sockUDP.load(), error);
      _sockError.store(kSockFailed);
    } else {
      // The kernel then reports a destination whose port is closed (a consumer that went away
      // without cancelling), so that its waits end instead of taking rows for nobody.
      int on = 1;
      if (setsockopt(_sockUDP.load(), IPPROTO_IP, IP_RECVERR, &on, sizeof on) != 0) {
        LOQ1_TRACE(loq1::kError, "Error: IP_RECVERR on _sockUDP[%d] failed, errno=%d",
                   _sockUDP.load(), errno);
      }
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

