// The reply sender: a reply goes out on the requester's TCP connection, or by UDP in datagrams of
// at most kIpcUdpReplySize bytes to the address of the last setClientAddr.
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "agent/dch/transport/ipc_reply_queues.h"
#include "agent/dch/transport/ipc_transport.h"
#include "platform/agentutil/dch_codec.h"
#include "platform/agentutil/sockets.h"
#include "platform/dchshared/dch_protocol.h"
#include "platform/trace/trace.h"

namespace {

// Used only between the datagrams of the direct UDP path below; queued pieces are spaced by
// kIpcUdpPiecePause, which has the same length.
constexpr auto kOneSecond = std::chrono::milliseconds(1000);

}  // namespace

// Keeps its own copy, so the caller's buffer may go afterwards. The length is ignored: a non-null
// address must point to at least sizeof(sockaddr_in) readable bytes. Null resets the address to
// all zeros.
void ipcSock::setClientAddr(const void* address, int /*length*/) {
  if (address == nullptr) {
    _sockAddress = sockaddr_in{};
  } else {
    std::memcpy(&_sockAddress, address, sizeof(_sockAddress));
  }
}

// A connectedSockFD of 0 selects UDP, any other value TCP. With replies_ set the call hands over
// to the shared queues and does not wait for the peer; without it, sendTcp and sendUdp below wait
// in the calling thread. A result equal to length can therefore mean that part of the reply is
// still queued.
int ipcSock::ipcWrite(const void* data, int length, int connectedSockFD) {
  if (length < 0 || (data == nullptr && length > 0)) {
    LOQ1_TRACE(loq1::kError, "Error: [@%p] ipcWrite of %d bytes from %p refused",
               static_cast<void*>(this), length, data);
    return -1;
  }
  const auto* bytes = static_cast<const uint8_t*>(data);
  // Checked before any datagram goes out, so an oversized reply never reaches the client in part.
  // TCP has no such limit here.
  if (connectedSockFD == 0 && length > kIpcMaxUdpReplyPieces * kIpcUdpReplySize) {
    return refuseLargeUdpReply(length);
  }
  int result;
  if (replies_ && connectedSockFD != 0) {
    result = replies_->sendTcp(connectedSockFD, bytes, length);
  } else if (replies_) {
    result = replies_->sendUdp(_sockUDP.load(), _sockAddress, bytes, length, kIpcUdpReplySize);
  } else {
    result = connectedSockFD != 0 ? sendTcp(bytes, length, connectedSockFD)
                                  : sendUdp(bytes, length);
  }
  if (result >= 0 && length > 0 && LOQ1_On(loq1::kDump)) {
    LOQ1_Dump("ipcWrite", data, static_cast<size_t>(length));
  }
  return result;
}

// Only the queues are shared: UDP replies still leave from this object's own _sockUDP, to its own
// _sockAddress. If the server has no queues, this object keeps sending directly.
void ipcSock::replyThrough(ipcSock& server) { replies_ = server.replies_; }

std::vector<sockaddr_in> ipcSock::takeUnreachableDestinations() {
  std::vector<sockaddr_in> unreachable;
  int sock = _sockUDP.load();
  if (sock < 0) return unreachable;
  // Sends through the queues collect reports in the queues' own list, so that list is the one to
  // take from; unreachable_ here serves the direct sends.
  if (replies_) return replies_->takeUnreachable(sock);
  takeSocketErrors(sock, unreachable_);
  // The swap empties the member, so each report is handed out once.
  unreachable.swap(unreachable_);
  return unreachable;
}

int ipcSock::refuseLargeUdpReply(int length) {
  LOQ1_TRACE(loq1::kError,
             "Error: [@%p] UDP reply of %d bytes to %s:%d refused: a client joins at most %d "
             "datagrams of %d bytes; status -1 sent instead",
             static_cast<void*>(this), length, dottedAddress(&_sockAddress).c_str(),
             ntohs(_sockAddress.sin_port), kIpcMaxUdpReplyPieces, kIpcUdpReplySize);
  DchMessageBuilder status(32);
  status.addInt32(dch::DCH_status, -1);
  int size = static_cast<int>(status.size());
  if (replies_) {
    replies_->sendUdp(_sockUDP.load(), _sockAddress, status.data(), size, kIpcUdpReplySize);
  } else {
    sendUdp(status.data(), size);
  }
  // The result is -1 even when the status went out, so the caller learns that its own reply did
  // not.
  return -1;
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
    // A send that returns 0 leaves errno unset, so 0 is used rather than a stale value, and the
    // loop ends as a failure.
    int err = n < 0 ? errno : 0;
    if (err == EINTR) continue;
    if (err == EAGAIN || err == EWOULDBLOCK) {
      // Only the rest goes out once the connection takes data again: sending the whole message
      // anew would repeat what the peer already has.
      LOQ1_TRACE(loq1::kFlow, "SEND would block - waiting on Select for %d seconds",
                 options_.timeoutSeconds);
      // The deadline starts anew at each block, so the time-out limits one stall and not the whole
      // reply.
      auto deadline = clock_.now() + std::chrono::seconds(options_.timeoutSeconds);
      int rc;
      pollfd writable{connectedSockFD, POLLOUT, 0};
      while (true) {
        // Rounded up: 0.4 ms left becomes a wait of 1 ms, where truncation to 0 would report a
        // time-out early.
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - clock_.now());
        int leftMs = static_cast<int>(std::max<int64_t>(0, left.count()));
        // poll waits in real time, which an injected clock need not follow, so the wait is cut
        // into short looks at that clock.
        int waitMs = clock_.isReal() ? leftMs : std::min(leftMs, kIpcInjectedClockLookMs);
        rc = poll(&writable, 1, waitMs);
        if (rc < 0 && errno == EINTR) continue;
        // An injected clock may not have reached the deadline yet: look again.
        if (rc == 0 && !clock_.isReal() && leftMs > 0) continue;
        break;
      }
      // A positive count also covers an error or hang-up on the connection; the next send then
      // reports it.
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
    n = sendDatagramTo(_sockUDP.load(), _sockAddress, data + sent, static_cast<size_t>(piece),
                       MSG_NOSIGNAL, unreachable_);
    // One failed datagram ends the reply, though the pieces before it have already gone. A length
    // of 0 never enters the loop and returns 0.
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

