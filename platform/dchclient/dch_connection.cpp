/*
 * Connects to a DCH over TCP, with a UDP socket on the same local port unless told otherwise, and
 * moves length-prefixed messages. create() makes the wake-up eventfd, connect() opens the sockets,
 * and then send() and receive() may run on two threads. All three wait in waitReady, where the
 * eventfd in the first poll slot lets cancel() end them. receive() collects incoming bytes in
 * tcpBytes_ and udpMessages_ and hands out one message per call. A failed stream is shut down by
 * dropTcp() and closed by the destructor.
 */
#include "platform/dchclient/dch_connection.h"

#include <arpa/inet.h>
#include <errno.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "platform/agentutil/dch_codec.h"
#include "platform/agentutil/productspec.h"
#include "platform/agentutil/setting_number.h"
#include "platform/dchshared/dch_product_items.h"
#include "platform/dchshared/zoxa.h"
#include "platform/agentutil/sockets.h"
#include "platform/trace/trace.h"

namespace {

void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Attempts at finding a local port free for both the TCP connection and its UDP companion.
constexpr int kPortAttempts = 16;
// Bytes read from the TCP connection at a time.
constexpr size_t kTcpReadSize = 16 * 1024;
// How often a wait with a deadline looks at an injected clock.
constexpr long long kInjectedClockPollMs = 10;

}  // namespace

// Any earlier registration ends first, and the new one is made last, so a step that fails leaves
// nothing registered.
int DchOwnConnectionEnds::bind(int tcp, const sockaddr_in& server, uint16_t port) {
  release();
  // The local address the system would take when connecting: asked of a datagram socket, whose
  // connect only looks up the route.
  int probe = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (probe < 0) return errno;
  sockaddr_in local{};
  socklen_t length = sizeof local;
  int problem = 0;
  if (::connect(probe, reinterpret_cast<const sockaddr*>(&server), sizeof server) != 0 ||
      ::getsockname(probe, reinterpret_cast<sockaddr*>(&local), &length) != 0) {
    // Saved here because the close() below may overwrite errno.
    problem = errno;
  }
  ::close(probe);
  if (problem != 0) return problem;
  local.sin_port = htons(port);
  if (::bind(tcp, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) return errno;
  length = sizeof local;
  // With port 0 the system picks the port during bind(), so the address is read back: the
  // registration has to name the real port.
  if (::getsockname(tcp, reinterpret_cast<sockaddr*>(&local), &length) != 0) return errno;
  local_ = local;
  remote_ = server;
  ZOXA_RegisterOwnConnection(local_, remote_);
  registered_ = true;
  return 0;
}

void DchOwnConnectionEnds::release() {
  if (!registered_) return;
  ZOXA_UnregisterOwnConnection(local_, remote_);
  registered_ = false;
}

// The port comes from the first source with a valid one: the published port, ZOXA_DCH_PORT, the
// product item, then the struct's default. With nothing published and ZOXA_DCH_PORT set to 70000,
// the value is traced and the product item is tried.
DchEndpoint DchEndpoint::fromSettings() {
  DchEndpoint endpoint;
  const char* addr = VEN1_GetEnv("ZOXA_DCH_ADDR", nullptr);
  endpoint.host = (addr != nullptr && *addr != '\0') ? addr : ZOX0_LocalHostNameString();
  const char* port = VEN1_GetEnv("ZOXA_DCH_PORT", nullptr);
  // A server in this process that had to take another port published it; it holds over the
  // environment, which is never changed once threads run.
  if (uint16_t published = ZOXA_GetPublishedDchPort(); published != 0) {
    endpoint.port = published;
  } else if (auto number = zox::readSettingNumberInRange(port, 1, 65535)) {
    endpoint.port = static_cast<uint16_t>(*number);
  } else {
    if (port != nullptr) LOQ1_TRACE(loq1::kError, "Error: ZOXA_DCH_PORT <%s> is not a port.", port);
    std::optional<std::string> item = ZOX0_QueryProductSpec(dch::kProductSpecPort);
    if (auto itemPort = item ? zox::readSettingNumberInRange(item->c_str(), 1, 65535)
                              : std::nullopt) {
      endpoint.port = static_cast<uint16_t>(*itemPort);
    }
  }
  const char* timeout = VEN1_GetEnv("ZOXA_DCH_TIMEOUT", nullptr);
  // The upper limit also keeps the later conversion to milliseconds within an int: 86400 * 1000 is
  // 86,400,000.
  if (auto number = zox::readSettingNumberInRange(timeout, 1, kDchClientMaxTimeoutSeconds)) {
    endpoint.timeoutSeconds = *number;
  } else if (timeout != nullptr) {
    LOQ1_TRACE(loq1::kError, "Error: ZOXA_DCH_TIMEOUT <%s> is not 1 to %d seconds.", timeout,
               kDchClientMaxTimeoutSeconds);
  }
  return endpoint;
}

std::unique_ptr<DchConnection> DchConnection::create(zox::Clock& clock) {
  std::unique_ptr<DchConnection> connection(new DchConnection(clock));
  // Nothing in this class reads the eventfd, so one write leaves it readable for good and a cancel
  // is permanent. Non-blocking mode keeps cancel() from stalling on a full counter.
  connection->wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (connection->wake_ < 0) {
    LOQ1_TRACE(loq1::kError, "Error: eventfd failed, errno=%d", errno);
    return nullptr;
  }
  return connection;
}

std::unique_ptr<DchConnection> DchConnection::open(const DchEndpoint& endpoint,
                                                   std::string* error, zox::Clock& clock) {
  std::unique_ptr<DchConnection> connection = create(clock);
  if (!connection) {
    if (error != nullptr) *error = "eventfd failed";
    return nullptr;
  }
  TimePoint deadline = connection->deadlineAfter(endpoint.timeoutSeconds * 1000);
  if (!connection->connect(endpoint, deadline, error)) return nullptr;
  return connection;
}

DchConnection::TimePoint DchConnection::deadlineAfter(int timeoutMs) {
  if (timeoutMs < 0) return kNoDeadline;
  return clock_.now() + std::chrono::milliseconds(timeoutMs);
}

bool DchConnection::connect(const DchEndpoint& endpoint, TimePoint deadline, std::string* error,
                            Sockets sockets) {
  // The registration ends before tcp_ closes; otherwise the port could pass to another connection
  // while still listed as this process's own.
  auto fail = [this, error](const std::string& why) {
    LOQ1_TRACE(loq1::kError, "Error: %s", why.c_str());
    if (error != nullptr) *error = why;
    closeFd(udp_);
    ownEnds_.release();
    closeFd(tcp_);
    return false;
  };
  sockaddr_in server{};
  if (ZOX0_ConvertNameToAddr(endpoint.host.c_str(), endpoint.port, &server) == 0) {
    return fail("ZOX0_ConvertNameToAddr failed for[" + endpoint.host + "]");
  }
  const std::string peer = endpoint.host + ":" + std::to_string(endpoint.port);
  // The UDP socket takes a free port first; the TCP connection is then made from that same
  // port, so that answers the DCH sends by UDP to the connection's address arrive here.
  for (int attempt = 0; attempt < kPortAttempts; ++attempt) {
    closeFd(udp_);
    ownEnds_.release();
    closeFd(tcp_);
    if (cancelled_.load()) return fail("connect to " + peer + " cancelled");
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_ANY);
    if (sockets == Sockets::kTcpAndUdp) {
      udp_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      if (udp_ < 0) return fail("UDP socket failed, errno=" + std::to_string(errno));
      if (::bind(udp_, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0) {
        return fail("UDP bind failed, errno=" + std::to_string(errno));
      }
      // Learns the port the system chose, for the TCP bind below. With kTcpOnly the port stays 0
      // and the TCP socket gets a free one.
      socklen_t length = sizeof(local);
      ::getsockname(udp_, reinterpret_cast<sockaddr*>(&local), &length);
    }
    // Non-blocking: connecting, sending and receiving all wait in waitReady, where a deadline
    // and cancel() reach them.
    tcp_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (tcp_ < 0) return fail("TCP socket failed, errno=" + std::to_string(errno));
    tcpDropped_.store(false);
    // Bound to the exact local address (the UDP socket's port, or any port when there is no UDP
    // socket) and registered as this process's own before it connects: a DCH server in this
    // process knows it by its two ends from its first moment.
    if (int problem = ownEnds_.bind(tcp_, server, ntohs(local.sin_port)); problem != 0) {
      // The port was free for UDP but not for TCP: if UDP got 40001 and a TCP socket already holds
      // it, the next attempt asks for a port again.
      if (problem == EADDRINUSE) continue;
      return fail("TCP bind failed, errno=" + std::to_string(problem));
    }
    int problem = 0;
    if (::connect(tcp_, reinterpret_cast<sockaddr*>(&server), sizeof(server)) != 0) {
      problem = errno;
      // After EINTR the connection attempt goes on in the background just as after EINPROGRESS, so
      // both wait for the socket to become writable.
      if (problem == EINPROGRESS || problem == EINTR) {
        pollfd fds[2] = {{wake_, POLLIN, 0}, {tcp_, POLLOUT, 0}};
        switch (waitReady(fds, 2, deadline)) {
          case Ready::kReady:
            break;
          case Ready::kTimedOut:
            return fail("connect to " + peer + " timed out");
          case Ready::kCancelled:
            return fail("connect to " + peer + " cancelled");
          case Ready::kFailed:
            return fail("connect to " + peer + " failed in poll, errno=" + std::to_string(errno));
        }
        // Writable only means that the attempt has ended; SO_ERROR tells whether it succeeded,
        // with 0 for success.
        socklen_t size = sizeof(problem);
        if (::getsockopt(tcp_, SOL_SOCKET, SO_ERROR, &problem, &size) != 0) problem = errno;
      }
    }
    if (problem != 0) {
      if (problem == EADDRINUSE || problem == EADDRNOTAVAIL) continue;
      return fail("connect to " + peer + " failed, errno=" + std::to_string(problem));
    }
    socklen_t length = sizeof(local);
    ::getsockname(tcp_, reinterpret_cast<sockaddr*>(&local), &length);
    localPort_ = ntohs(local.sin_port);
    dchAddress_ = server.sin_addr.s_addr;
    return true;
  }
  return fail("no local port free for both TCP and UDP after " + std::to_string(kPortAttempts) +
              " attempts");
}

// Sends and receives on other threads must have ended by now, since the descriptors really close
// here.
DchConnection::~DchConnection() {
  ownEnds_.release();
  closeFd(tcp_);
  closeFd(udp_);
  closeFd(wake_);
}

void DchConnection::cancel() {
  // Set before the eventfd is written: a thread woken in waitReady goes back to the top of its
  // loop and must find the flag there.
  cancelled_.store(true);
  if (wake_ >= 0) {
    uint64_t one = 1;
    ssize_t written = ::write(wake_, &one, sizeof(one));
    (void)written;  // a full counter still wakes the reader
  }
}

void DchConnection::dropTcp() {
  // The sending and the receiving thread may both get here; exchange() lets just one of them end
  // the registration. The descriptor stays open because the other thread may still be using its
  // number.
  if (tcp_ >= 0 && !tcpDropped_.exchange(true)) {
    ownEnds_.release();
    ::shutdown(tcp_, SHUT_RDWR);
  }
}

DchConnection::Ready DchConnection::waitReady(pollfd* fds, nfds_t count, TimePoint deadline) {
  for (;;) {
    if (cancelled_.load()) return Ready::kCancelled;
    int wait = -1;
    if (deadline != kNoDeadline) {
      TimePoint now = clock_.now();
      // A deadline already reached returns without polling, so a zero time-out does not look at
      // the sockets.
      if (now >= deadline) return Ready::kTimedOut;
      // Rounded up: with 0.4 ms left, rounding down would give poll() a wait of 0 and spin until
      // the deadline.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
      // An injected clock moves without telling anyone: look at it again after a short pause.
      long long most = clock_.isReal() ? std::numeric_limits<int>::max() : kInjectedClockPollMs;
      wait = static_cast<int>(std::min<long long>(left, most));
    }
    for (nfds_t i = 0; i < count; ++i) fds[i].revents = 0;
    int rc = ::poll(fds, count, wait);
    if (rc < 0) {
      if (errno == EINTR) continue;
      LOQ1_TRACE(loq1::kError, "Error: [@%p] poll - wait=%d errno=%d", static_cast<void*>(this),
                 wait, errno);
      return Ready::kFailed;
    }
    if (rc == 0 || fds[0].revents != 0) continue;  // the checks above end the wait
    return Ready::kReady;
  }
}

// Tries the socket first and waits only when its buffer is full, so a message that fits goes out
// even if the deadline has passed.
bool DchConnection::send(const uint8_t* message, size_t length, TimePoint deadline) {
  if (closed()) return false;
  size_t sent = 0;
  while (sent < length) {
    // MSG_NOSIGNAL turns a broken connection into an error instead of a SIGPIPE. A short send is
    // continued: if 6000 of 10000 bytes go out, the next call sends 4000 from offset 6000.
    ssize_t n = ::send(tcp_, message + sent, length - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    const char* why = "failed";
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd fds[2] = {{wake_, POLLIN, 0}, {tcp_, POLLOUT, 0}};
      Ready ready = waitReady(fds, 2, deadline);
      if (ready == Ready::kReady) continue;
      why = ready == Ready::kTimedOut ? "timed out" : ready == Ready::kCancelled ? "cancelled"
                                                                                 : "failed";
    }
    LOQ1_TRACE(loq1::kError, "Error: [@%p] SEND %s - Sent %zu bytes out of %zu: errno=%d",
               static_cast<void*>(this), why, sent, length, errno);
    dropTcp();
    return false;
  }
  return true;
}

// Cuts one message off the front of tcpBytes_ and leaves the rest for the next call. If 10 bytes
// are held and the length word says 6, 6 are handed out and 4 remain.
int DchConnection::takeTcpMessage(std::vector<uint8_t>& message) {
  if (tcpBytes_.size() < kDchLengthWordSize) return 0;
  uint32_t total = dchMessageLength(tcpBytes_.data(), tcpBytes_.size());
  // Checked before waiting for the rest, so a wrong length word cannot make the buffer grow
  // towards it.
  if (total < kDchLengthWordSize || total > kDchClientMaxMessage) {
    LOQ1_TRACE(loq1::kError, "Error: [@%p] totalLen=%u cannot be a DCH message.",
               static_cast<void*>(this), total);
    return -1;
  }
  if (tcpBytes_.size() < total) return 0;
  message.assign(tcpBytes_.begin(), tcpBytes_.begin() + total);
  tcpBytes_.erase(tcpBytes_.begin(), tcpBytes_.begin() + total);
  return 1;
}

bool DchConnection::readDatagrams() {
  // One byte more than the largest datagram allowed: recvfrom() cuts longer ones to the buffer, so
  // a result of 8193 shows that it was too big.
  std::vector<uint8_t> piece(kDchClientDatagramSize + 1);
  for (;;) {
    sockaddr_in sender{};
    socklen_t senderLength = sizeof(sender);
    ssize_t n = ::recvfrom(udp_, piece.data(), piece.size(), MSG_DONTWAIT,
                           reinterpret_cast<sockaddr*>(&sender), &senderLength);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return true;  // nothing more waiting
    if (sender.sin_family != AF_INET || sender.sin_addr.s_addr != dchAddress_) {
      LOQ1_TRACE(loq1::kError, "Error: [@%p] UDP datagram of %zd bytes from <%s> ignored: not "
                 "the DCH's address.", static_cast<void*>(this), n, dottedAddress(&sender).c_str());
      continue;
    }
    size_t size = static_cast<size_t>(n);
    bool ok = size <= static_cast<size_t>(kDchClientDatagramSize);
    // With no partial message held, this datagram must begin one and its length word gives the
    // total. A datagram longer than that total is refused.
    if (ok && udpPartial_.empty()) {
      uint32_t total = dchMessageLength(piece.data(), size);
      ok = total >= kDchLengthWordSize && total <= kDchClientMaxMessage && size <= total;
      if (ok && size == total) {
        udpMessages_.emplace_back(piece.begin(), piece.begin() + size);
        continue;
      }
      if (ok) {
        udpPartial_.assign(piece.begin(), piece.begin() + size);
        udpPieces_ = 1;
        continue;
      }
    } else if (ok) {
      uint32_t total = dchMessageLength(udpPartial_.data(), udpPartial_.size());
      // Pieces are joined in order of arrival. A message of 20000 bytes may come as 8192, 8192 and
      // 3616; the third makes the sizes equal and queues it. At most 32 pieces of 8192 bytes limit
      // a UDP message to 262,144 bytes.
      ok = udpPartial_.size() + size <= total && udpPieces_ < kDchClientMaxPieces;
      if (ok) {
        udpPartial_.insert(udpPartial_.end(), piece.begin(), piece.begin() + size);
        ++udpPieces_;
        if (udpPartial_.size() == total) {
          udpMessages_.push_back(std::move(udpPartial_));
          // An empty udpPartial_ means that the next datagram starts a message, and a moved-from
          // vector is not guaranteed to be empty.
          udpPartial_.clear();
          udpPieces_ = 0;
        }
        continue;
      }
    }
    LOQ1_TRACE(loq1::kError, "Error: [@%p] UDP datagram of %zd bytes is not a DCH message.",
               static_cast<void*>(this), n);
    // The partial message goes with the bad datagram, so that the next one is read as a start.
    // Complete messages in udpMessages_ stay.
    udpPartial_.clear();
    udpPieces_ = 0;
    return false;
  }
}

DchConnection::Result DchConnection::receive(std::vector<uint8_t>& message, int timeoutMs) {
  return receive(message, deadlineAfter(timeoutMs));
}

// Each turn looks at what has already been read and only then waits, so a call whose deadline has
// passed can still return a stored message.
DchConnection::Result DchConnection::receive(std::vector<uint8_t>& message, TimePoint deadline) {
  for (;;) {
    if (cancelled_.load()) return kCancelled;
    if (udpMalformed_) {
      udpMalformed_ = false;
      return kMalformed;
    }
    if (!udpMessages_.empty()) {
      message = std::move(udpMessages_.front());
      udpMessages_.pop_front();
      return kMessage;
    }
    if (!closed()) {
      int taken = takeTcpMessage(message);
      if (taken == 1) return kMessage;
      if (taken < 0) {
        dropTcp();
        tcpBytes_.clear();
        return kMalformed;
      }
    } else if (deadline == kNoDeadline) {
      // Without the TCP connection nothing but a stray datagram could still come.
      return kClosed;
    }
    // A missing UDP socket (-1) is skipped by poll.
    pollfd fds[3] = {{wake_, POLLIN, 0}, {udp_, POLLIN, 0}, {tcp_, POLLIN, 0}};
    // A TCP socket that was shut down is ready at every poll() and would turn this wait into a
    // busy loop.
    nfds_t count = closed() ? 2 : 3;
    switch (waitReady(fds, count, deadline)) {
      case Ready::kReady:
        break;
      case Ready::kTimedOut:
        return kTimedOut;
      case Ready::kCancelled:
        return kCancelled;
      case Ready::kFailed:
        return kClosed;
    }
    // Kept in a flag rather than returned here, so that TCP bytes from the same wake-up are still
    // read.
    if (fds[1].revents != 0 && !readDatagrams()) udpMalformed_ = true;
    if (count == 3 && fds[2].revents != 0) {
      uint8_t buffer[kTcpReadSize];
      ssize_t n = ::recv(tcp_, buffer, sizeof(buffer), 0);
      if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
      if (n <= 0) {
        LOQ1_TRACE(loq1::kFlow, "DCH connection [@%p] closed by the DCH, errno=%d",
                   static_cast<void*>(this), n < 0 ? errno : 0);
        // Noted before the buffer is cleared. Whole messages were taken before the wait, so
        // leftover bytes mean that the stream ended inside one.
        bool partial = !tcpBytes_.empty();
        dropTcp();
        tcpBytes_.clear();
        if (partial) return kMalformed;
        // Messages read from UDP in this same turn are handed out before the close is reported.
        if (udpMessages_.empty() && !udpMalformed_) return kClosed;
        continue;
      }
      tcpBytes_.insert(tcpBytes_.end(), buffer, buffer + n);
    }
  }
}

DchConnection::Result DchConnection::receiveUntil(int timeoutMs, const MessageTaker& take) {
  // A negative value becomes 0 here, because deadlineAfter() would take it as no limit.
  return receiveUntil(deadlineAfter(std::max(timeoutMs, 0)), take);
}

// All messages share one deadline, so unwanted ones do not lengthen the wait. A message that
// `take` declines is not put back for a later receive.
DchConnection::Result DchConnection::receiveUntil(TimePoint deadline, const MessageTaker& take) {
  for (;;) {
    std::vector<uint8_t> message;
    Result result = receive(message, deadline);
    if (result != kMessage) return result;
    if (take(message)) return kMessage;
  }
}
