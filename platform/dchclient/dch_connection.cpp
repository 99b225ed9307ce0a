#include "platform/dchclient/dch_connection.h"

#include <arpa/inet.h>
#include <errno.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>

#include "platform/agentutil/dch_codec.h"
#include "platform/agentutil/productspec.h"
#include "platform/agentutil/setting_number.h"
#include "platform/dchshared/dch_product_items.h"
#include "platform/agentutil/sockets.h"
#include "platform/trace/trace.h"

namespace {

void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Attempts at finding a local port free for both the TCP connection and its UDP companion.
constexpr int kPortAttempts = 16;

}  // namespace

DchEndpoint DchEndpoint::fromSettings() {
  DchEndpoint endpoint;
  const char* addr = VEN1_GetEnv("ZOXA_DCH_ADDR", nullptr);
  endpoint.host = (addr != nullptr && *addr != '\0') ? addr : ZOX0_LocalHostNameString();
  const char* port = VEN1_GetEnv("ZOXA_DCH_PORT", nullptr);
  if (auto number = zox::readSettingNumberInRange(port, 1, 65535)) {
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
  if (auto number = zox::readSettingNumberInRange(timeout, 1, kDchClientMaxTimeoutSeconds)) {
    endpoint.timeoutSeconds = *number;
  } else if (timeout != nullptr) {
    LOQ1_TRACE(loq1::kError, "Error: ZOXA_DCH_TIMEOUT <%s> is not 1 to %d seconds.", timeout,
               kDchClientMaxTimeoutSeconds);
  }
  return endpoint;
}

std::unique_ptr<DchConnection> DchConnection::open(const DchEndpoint& endpoint,
                                                   std::string* error) {
  auto fail = [error](const std::string& why) -> std::unique_ptr<DchConnection> {
    LOQ1_TRACE(loq1::kError, "Error: %s", why.c_str());
    if (error != nullptr) *error = why;
    return nullptr;
  };
  sockaddr_in server{};
  if (ZOX0_ConvertNameToAddr(endpoint.host.c_str(), endpoint.port, &server) == 0) {
    return fail("ZOX0_ConvertNameToAddr failed for[" + endpoint.host + "]");
  }
  std::unique_ptr<DchConnection> connection(new DchConnection());
  connection->wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (connection->wake_ < 0) return fail("eventfd failed, errno=" + std::to_string(errno));

  // The UDP socket takes a free port first; the TCP connection is then made from that same
  // port, so that answers the DCH sends by UDP to the connection's address arrive here.
  for (int attempt = 0; attempt < kPortAttempts; ++attempt) {
    closeFd(connection->udp_);
    closeFd(connection->tcp_);
    connection->udp_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (connection->udp_ < 0) return fail("UDP socket failed, errno=" + std::to_string(errno));
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_ANY);
    if (::bind(connection->udp_, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0) {
      return fail("UDP bind failed, errno=" + std::to_string(errno));
    }
    socklen_t length = sizeof(local);
    ::getsockname(connection->udp_, reinterpret_cast<sockaddr*>(&local), &length);
    connection->tcp_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (connection->tcp_ < 0) return fail("TCP socket failed, errno=" + std::to_string(errno));
    if (::bind(connection->tcp_, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0) {
      if (errno == EADDRINUSE) continue;
      return fail("TCP bind failed, errno=" + std::to_string(errno));
    }
    int rc;
    do {
      rc = ::connect(connection->tcp_, reinterpret_cast<sockaddr*>(&server), sizeof(server));
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
      if (errno == EADDRINUSE || errno == EADDRNOTAVAIL) continue;
      return fail("connect to " + endpoint.host + ":" + std::to_string(endpoint.port) +
                  " failed, errno=" + std::to_string(errno));
    }
    connection->localPort_ = ntohs(local.sin_port);
    connection->dchAddress_ = server.sin_addr.s_addr;
    return connection;
  }
  return fail("no local port free for both TCP and UDP after " + std::to_string(kPortAttempts) +
              " attempts");
}

DchConnection::~DchConnection() {
  closeFd(tcp_);
  closeFd(udp_);
  closeFd(wake_);
}

void DchConnection::cancel() {
  cancelled_.store(true);
  if (wake_ >= 0) {
    uint64_t one = 1;
    ssize_t written = ::write(wake_, &one, sizeof(one));
    (void)written;  // a full counter still wakes the reader
  }
}

void DchConnection::dropTcp() {
  closeFd(tcp_);
  tcpBytes_.clear();
}

bool DchConnection::send(const uint8_t* message, size_t length) {
  if (tcp_ < 0) return false;
  size_t sent = 0;
  while (sent < length) {
    ssize_t n = ::send(tcp_, message + sent, length - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      LOQ1_TRACE(loq1::kError, "Error: [@%p] SEND - Sent %zu bytes out of %zu: errno=%d",
                 static_cast<void*>(this), sent, length, errno);
      dropTcp();
      return false;
    }
    sent += static_cast<size_t>(n);
  }
  return true;
}

int DchConnection::takeTcpMessage(std::vector<uint8_t>& message) {
  if (tcpBytes_.size() < kDchLengthWordSize) return 0;
  uint32_t total = dchMessageLength(tcpBytes_.data(), tcpBytes_.size());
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
      ok = udpPartial_.size() + size <= total && udpPieces_ < kDchClientMaxPieces;
      if (ok) {
        udpPartial_.insert(udpPartial_.end(), piece.begin(), piece.begin() + size);
        ++udpPieces_;
        if (udpPartial_.size() == total) {
          udpMessages_.push_back(std::move(udpPartial_));
          udpPartial_.clear();
          udpPieces_ = 0;
        }
        continue;
      }
    }
    LOQ1_TRACE(loq1::kError, "Error: [@%p] UDP datagram of %zd bytes is not a DCH message.",
               static_cast<void*>(this), n);
    udpPartial_.clear();
    udpPieces_ = 0;
    return false;
  }
}

DchConnection::Result DchConnection::receive(std::vector<uint8_t>& message, int timeoutMs) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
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
    if (tcp_ >= 0) {
      int taken = takeTcpMessage(message);
      if (taken == 1) return kMessage;
      if (taken < 0) {
        dropTcp();
        return kMalformed;
      }
    }
    pollfd fds[3] = {{wake_, POLLIN, 0}, {udp_, POLLIN, 0}, {tcp_, POLLIN, 0}};
    nfds_t count = tcp_ >= 0 ? 3 : 2;
    int wait = -1;
    if (timeoutMs >= 0) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return kTimedOut;
      wait = static_cast<int>(left.count());
    } else if (tcp_ < 0) {
      // Without the TCP connection nothing but a stray datagram could still come.
      return kClosed;
    }
    int rc = ::poll(fds, count, wait);
    if (rc < 0) {
      if (errno == EINTR) continue;
      LOQ1_TRACE(loq1::kError, "Error: [@%p] select - wait=%d errno=%d", static_cast<void*>(this),
                 wait, errno);
      return kClosed;
    }
    if (rc == 0) continue;  // the deadline check above ends the wait
    if (fds[0].revents != 0) continue;  // cancelled
    if (fds[1].revents != 0 && !readDatagrams()) udpMalformed_ = true;
    if (count == 3 && fds[2].revents != 0) {
      uint8_t buffer[4096];
      ssize_t n = ::recv(tcp_, buffer, sizeof(buffer), 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        LOQ1_TRACE(loq1::kFlow, "DCH connection [@%p] closed by the DCH, errno=%d",
                   static_cast<void*>(this), n < 0 ? errno : 0);
        bool partial = !tcpBytes_.empty();
        dropTcp();
        if (partial) return kMalformed;
        if (udpMessages_.empty() && !udpMalformed_) return kClosed;
        continue;
      }
      tcpBytes_.insert(tcpBytes_.end(), buffer, buffer + n);
    }
  }
}

DchConnection::Result DchConnection::receiveUntil(int timeoutMs, const MessageTaker& take) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    std::vector<uint8_t> message;
    Result result = receive(message, left.count() > 0 ? static_cast<int>(left.count()) : 0);
    if (result != kMessage) return result;
    if (take(message)) return kMessage;
  }
}
