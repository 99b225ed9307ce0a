#include "agent/dch/transport/ipc_socket_loop.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>

#include "platform/agentutil/dch_codec.h"
#include "platform/agentutil/sockets.h"
#include "platform/dchshared/dch_protocol.h"
#include "platform/dchshared/zoxa.h"
#include "platform/trace/trace.h"

namespace {

constexpr int kFailedAcceptsPerPause = 16;
// Connections taken from the listen queue in one pass of the loop at most.
constexpr int kAcceptsPerPass = 4 * kIpcMaxClients;
constexpr auto kOneSecond = std::chrono::milliseconds(1000);

}  // namespace

ipcSocketLoop::ipcSocketLoop(DCHipc& transport, zox::Clock& clock, int timeoutSeconds,
                             std::atomic<int>& sockError, ipcReplyQueues& replies, Hooks hooks)
    : transport_(transport),
      clock_(clock),
      timeoutSeconds_(timeoutSeconds),
      sockError_(sockError),
      replies_(replies),
      hooks_(std::move(hooks)) {}

ipcSocketLoop::~ipcSocketLoop() {
  replies_.closeAll();
  for (int& fd : _sockClientFD) {
    if (fd > 0) ZOX0_CloseTheSocket(fd);
    fd = 0;
  }
  std::lock_guard<std::mutex> lock(releasedMutex_);
  for (int fd : releasedConnections_) ZOX0_CloseTheSocket(fd);
  releasedConnections_.clear();
}

void ipcSocketLoop::shutdownConnections() {
  for (int fd : _sockClientFD) {
    if (fd > 0) shutdown(fd, SHUT_RDWR);
  }
  std::lock_guard<std::mutex> lock(releasedMutex_);
  for (int fd : releasedConnections_) shutdown(fd, SHUT_RDWR);
}

void ipcSocketLoop::releaseConnection(int connectedSockFD) {
  if (connectedSockFD <= 0) return;
  std::lock_guard<std::mutex> lock(releasedMutex_);
  auto found = std::find(releasedConnections_.begin(), releasedConnections_.end(), connectedSockFD);
  if (found == releasedConnections_.end()) return;
  releasedConnections_.erase(found);
  ZOX0_CloseTheSocket(connectedSockFD);
}

int ipcSocketLoop::sockGetAvailableIndex(bool own) const {
  const int first = own ? kIpcMaxClients : 0;
  const int end = own ? kIpcClientSlots : kIpcMaxClients;
  for (int i = first; i < end; ++i) {
    if (_sockClientFD[i] == 0) return i;
  }
  return -1;
}

int ipcSocketLoop::run(int sockTCP, int sockUDP, int wakeFd) {
  sockTCP_ = sockTCP;
  sockUDP_ = sockUDP;
  wakeFd_ = wakeFd;
  for (int i = 0; i < kIpcClientSlots; ++i) {
    _sockClientFD[i] = 0;
    connections_[i] = ClientConnection{};
  }
  dumpPieces_ = XO_Debug() == 2;
  std::vector<pollfd> fds;
  std::vector<int> slotOfFd;
  while (!transport_.stopRequested()) {
    if (sockError_.load() > kSockFailed) {
      LOQ1_TRACE(loq1::kError, "Error: IPC errors[%d], cannot continue.", sockError_.load());
      return sockError_.load();
    }
    fds.clear();
    slotOfFd.clear();
    fds.push_back({wakeFd_, POLLIN, 0});
    fds.push_back({sockUDP_, POLLIN, 0});
    fds.push_back({sockTCP_, POLLIN, 0});
    std::vector<int> writers;
    if (!replies_.idle()) writers = replies_.waitingToWrite();
    for (int i = 0; i < kIpcClientSlots; ++i) {
      if (_sockClientFD[i] > 0) {
        bool writing =
            std::find(writers.begin(), writers.end(), _sockClientFD[i]) != writers.end();
        fds.push_back({_sockClientFD[i], static_cast<short>(POLLIN | (writing ? POLLOUT : 0)), 0});
        slotOfFd.push_back(i);
      }
    }
    int rc = poll(fds.data(), fds.size(), pollTimeoutMs());
    if (rc < 0) {
      if (errno == EINTR) continue;
      LOQ1_TRACE(loq1::kError, "Error: select failed, errno=%d", errno);
      sockError_.store(kSockWaitFailed);
      LOQ1_TRACE(loq1::kError, "Error: IPC errors[%d], cannot continue.", sockError_.load());
      hooks_.endProcess();
      return kSockWaitFailed;
    }
    if (fds[0].revents != 0) {
      uint64_t count;
      while (read(wakeFd_, &count, sizeof(count)) > 0) {
      }
      if (transport_.stopRequested()) break;
    }
    // Order within a pass: datagrams, then new connections, then connected clients.
    if (fds[1].revents != 0) serveUdp();
    if (transport_.stopRequested()) break;
    if (fds[2].revents != 0) acceptPending();
    for (size_t k = 3; k < fds.size() && !transport_.stopRequested(); ++k) {
      // An accept earlier in this pass may have reaped the client polled here and freed its
      // slot, or given the slot to a new client: what was polled is served only while the
      // slot still holds it.
      if (_sockClientFD[slotOfFd[k - 3]] != fds[k].fd) continue;
      if ((fds[k].revents & POLLOUT) != 0) replies_.flush(fds[k].fd);
      if ((fds[k].revents & ~POLLOUT) != 0) serveClient(slotOfFd[k - 3]);
    }
    if (!replies_.idle()) {
      replies_.sendDuePieces();
      dropDepartedClients();
    }
    dropIdleClients();
  }
  return kSockOk;
}

int ipcSocketLoop::pollTimeoutMs() {
  std::optional<zox::Clock::TimePoint> earliest;
  for (int i = 0; i < kIpcClientSlots; ++i) {
    if (_sockClientFD[i] > 0 && connections_[i].midMessage()) {
      auto deadline = connections_[i].lastData + std::chrono::seconds(timeoutSeconds_);
      if (!earliest || deadline < *earliest) earliest = deadline;
    }
  }
  if (!replies_.idle()) {
    if (auto replies = replies_.nextDeadline()) {
      if (!earliest || *replies < *earliest) earliest = replies;
    }
  }
  if (!earliest) return -1;
  auto left = std::chrono::ceil<std::chrono::milliseconds>(*earliest - clock_.now());
  int leftMs = static_cast<int>(std::max<int64_t>(0, left.count()));
  return clock_.isReal() ? leftMs : std::min(leftMs, kIpcInjectedClockLookMs);
}

void ipcSocketLoop::serveUdp() {
  uint8_t workBuffer[kIpcReadSize];
  sockaddr_in sender{};
  socklen_t senderLength = sizeof(sender);
  // MSG_TRUNC makes Linux report a datagram's real size, so an oversized one is recognised
  // instead of being passed on cut short.
  ssize_t bytes = recvfrom(sockUDP_, workBuffer, sizeof(workBuffer), MSG_TRUNC,
                           reinterpret_cast<sockaddr*>(&sender), &senderLength);
  if (bytes < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) return;
  if (bytes <= 0 || bytes > kIpcReadSize) {
    LOQ1_TRACE(loq1::kError, "Error: UDP - recvfrom failed. bytesRead <%d>, sockerr <%d>",
               static_cast<int>(bytes),
               bytes < 0 ? windowsSocketError(errno) : kSocketErrorMessageSize);
    sockError_.store(kSockFailed);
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
  transport_.ipc_put_data(static_cast<int>(bytes), workBuffer, &sender, sizeof(sender),
                          name.c_str(), 0);
}

void ipcSocketLoop::acceptPending() {
  // Every connection waiting now, so that a burst does not wait a pass of the loop per
  // connection; bounded, so that a flood cannot keep the loop from its clients.
  for (int i = 0; i < kAcceptsPerPass && !transport_.stopRequested(); ++i) {
    if (!acceptClient()) break;
  }
}

void ipcSocketLoop::reapDepartedClients() {
  std::vector<pollfd> fds;
  std::vector<int> slots;
  for (int i = 0; i < kIpcClientSlots; ++i) {
    if (_sockClientFD[i] > 0) {
      fds.push_back({_sockClientFD[i], static_cast<short>(POLLIN | POLLRDHUP), 0});
      slots.push_back(i);
    }
  }
  if (poll(fds.data(), fds.size(), 0) <= 0) return;
  for (size_t k = 0; k < fds.size() && !transport_.stopRequested(); ++k) {
    if ((fds[k].revents & (POLLRDHUP | POLLHUP | POLLERR)) == 0) continue;
    // What the peer sent before it went is still taken; its end then frees the slot.
    const int index = slots[k];
    const int fd = fds[k].fd;
    while (_sockClientFD[index] == fd && !transport_.stopRequested()) {
      pollfd one{fd, POLLIN, 0};
      if (poll(&one, 1, 0) <= 0) break;
      serveClient(index);
    }
  }
}

bool ipcSocketLoop::acceptClient() {
  sockaddr_in peer{};
  socklen_t peerLength = sizeof(peer);
  int fd = accept4(sockTCP_, reinterpret_cast<sockaddr*>(&peer), &peerLength,
                   SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (fd == 0) {
    // Slot value 0 means "free": keep descriptor 0 out of the table.
    int moved = fcntl(fd, F_DUPFD_CLOEXEC, 1);
    close(fd);
    fd = moved;
  }
  if (fd < 0) {
    int err = errno;
    if (err == EINTR || err == ECONNABORTED) return true;
    if (err == EAGAIN || err == EWOULDBLOCK) return false;
    ++failedAccepts_;
    const int index = sockGetAvailableIndex(false);
    LOQ1_TRACE(loq1::kError, "Error: accept failed. errno=%d; index <%d>", err, index);
    sockError_.store(kSockFailed);
    // The listener stays readable while accept fails (for example out of descriptors): pause
    // now and then instead of spinning.
    if (failedAccepts_ % kFailedAcceptsPerPause == 0) {
      LOQ1_TRACE(loq1::kError, "--->Sleep for 1 second; index <%d>", index);
      hooks_.pause(kOneSecond);
    }
    return false;
  }
  failedAccepts_ = 0;
  std::string name = dottedAddress(&peer);
  const bool own = isAgentOwnConnection(fd);
  int index = sockGetAvailableIndex(own);
  if (index < 0) {
    // Peers that closed but were not read yet would otherwise hold every slot.
    reapDepartedClients();
    index = sockGetAvailableIndex(own);
  }
  if (index < 0) {
    LOQ1_TRACE(loq1::kError,
               "Error: Could not accept TCP socket connection from %s; all %d connections %sare "
               "in use, connection refused",
               name.c_str(), own ? kIpcMaxOwnClients : kIpcMaxClients,
               own ? "of the agent's own " : "");
    ZOX0_CloseTheSocket(fd);
    return true;
  }
  _sockClientFD[index] = fd;
  replies_.open(fd);
  ClientConnection& connection = connections_[index];
  connection = ClientConnection{};
  connection.peer = peer;
  connection.name = name;
  LOQ1_TRACE(loq1::kFlow, "accepted TCP connection %d from %s into slot %d%s", fd, name.c_str(),
             index, own ? " (the agent's own)" : "");
  return true;
}

void ipcSocketLoop::serveClient(int index) {
  int fd = _sockClientFD[index];
  if (fd <= 0) return;  // a free slot: descriptor 0 is never a client's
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
      queueResend(index);
    }
    dropClient(index);
    return;
  }
  if (dumpPieces_) LOQ1_Dump("TCP piece", workBuffer, static_cast<size_t>(bytes));
  connection.lastData = clock_.now();
  connection.pending.insert(connection.pending.end(), workBuffer, workBuffer + bytes);
  gatherMessages(index);
}

void ipcSocketLoop::gatherMessages(int index) {
  int fd = _sockClientFD[index];
  ClientConnection& connection = connections_[index];
  std::vector<uint8_t>& pending = connection.pending;
  size_t offset = 0;
  while (offset < pending.size() && !transport_.stopRequested()) {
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
      queueResend(index);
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
    transport_.ipc_put_data(static_cast<int>(total), pending.data() + offset, &connection.peer,
                            sizeof(connection.peer), connection.name.c_str(), fd);
    offset += total;
  }
  pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(offset));
  if (pending.empty() && pending.capacity() > 4 * static_cast<size_t>(kIpcReadSize)) {
    std::vector<uint8_t>().swap(pending);
  }
}

void ipcSocketLoop::queueResend(int index) {
  if (_sockClientFD[index] <= 0) return;
  const ClientConnection& connection = connections_[index];
  transport_.ipc_put_data(static_cast<int>(dch::kResendLength), dch::kResendText, &connection.peer,
                          sizeof(connection.peer), connection.name.c_str(), _sockClientFD[index]);
}

void ipcSocketLoop::dropClient(int index) {
  int fd = _sockClientFD[index];
  // A free slot has nothing to drop: a "DP-DISCONNECT" for connection 0 would read as every
  // UDP provider gone, and descriptor 0 is not the transport's to shut down or close.
  if (fd <= 0) return;
  ClientConnection& connection = connections_[index];
  LOQ1_TRACE(loq1::kFlow, "_sockClientFD[%d]=%d closed TCP connection: continue...", index, fd);
  sockaddr_in peer = connection.peer;
  replies_.close(fd);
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
  transport_.ipc_put_data(static_cast<int>(dch::kDisconnectLength), dch::kDisconnectText, &peer,
                          sizeof(peer), nullptr, fd);
}

void ipcSocketLoop::dropDepartedClients() {
  for (const auto& [fd, why] : replies_.takeDeparted()) {
    if (transport_.stopRequested()) return;
    auto slot = std::find(_sockClientFD.begin(), _sockClientFD.end(), fd);
    if (slot == _sockClientFD.end()) {
      replies_.close(fd);
      continue;
    }
    int index = static_cast<int>(slot - _sockClientFD.begin());
    LOQ1_TRACE(loq1::kError, "Error: _sockClientFD[%d]=%d from %s %s; connection closed", index,
               fd, connections_[index].name.c_str(), why.c_str());
    dropClient(index);
  }
}

void ipcSocketLoop::dropIdleClients() {
  auto now = clock_.now();
  for (int i = 0; i < kIpcClientSlots && !transport_.stopRequested(); ++i) {
    ClientConnection& connection = connections_[i];
    if (_sockClientFD[i] <= 0 || !connection.midMessage()) continue;
    if (now - connection.lastData < std::chrono::seconds(timeoutSeconds_)) continue;
    LOQ1_TRACE(loq1::kError,
               "Error: _sockClientFD[%d]=%d from %s sent nothing for %d seconds in the middle of "
               "a message (%d bytes held); connection closed",
               i, _sockClientFD[i], connection.name.c_str(), timeoutSeconds_,
               static_cast<int>(connection.pending.size()));
    dropClient(i);
  }
}
