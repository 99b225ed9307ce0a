// Helpers shared by the transport's tests: free loopback ports, plain client sockets, messages,
// clocks for the transport (one that records its pauses, one without pauses), an exit recorder,
// a reader of the request queue with a time-out, and the client-side reader of a reply (ipcRead).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "agent/dch/transport/ipc_transport.h"
#include "platform/agentutil/clock.h"
#include "platform/agentutil/dch_codec.h"
#include "platform/agentutil/testsupport/manual_clock.h"
#include "platform/trace/trace.h"

namespace ipctest {

// An owned descriptor.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(other.release()) {}
  Fd& operator=(Fd&& other) noexcept {
    reset(other.release());
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }
  bool valid() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

inline sockaddr_in loopback(uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

inline uint16_t localPort(int fd) {
  sockaddr_in address{};
  socklen_t length = sizeof(address);
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  return ntohs(address.sin_port);
}

// Both halves of a DCH port held, as another program holding the port would: a bound UDP socket
// and a listening TCP socket on all interfaces.
struct HeldPort {
  Fd udp;
  Fd tcp;
  uint16_t port = 0;
  void release() {
    udp.reset();
    tcp.reset();
  }
};

// Holds `port` for UDP and/or TCP; nullopt when either is taken already. Without `reuse` the TCP
// half conflicts with any socket bound to the port, listening or not.
inline std::optional<HeldPort> holdPort(uint16_t port, bool udp = true, bool tcp = true,
                                        bool reuse = true) {
  HeldPort held;
  held.port = port;
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_port = htons(port);
  if (udp) {
    held.udp.reset(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (bind(held.udp.get(), reinterpret_cast<sockaddr*>(&any), sizeof(any)) != 0) return {};
  }
  if (tcp) {
    held.tcp.reset(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    int on = 1;
    if (reuse) setsockopt(held.tcp.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    if (bind(held.tcp.get(), reinterpret_cast<sockaddr*>(&any), sizeof(any)) != 0 ||
        listen(held.tcp.get(), 5) != 0) {
      return {};
    }
  }
  return held;
}

// A port that is free for both UDP and TCP right now, within [low, high].
inline uint16_t freePort(uint16_t low = 1024, uint16_t high = 65535) {
  for (int attempt = 0; attempt < 2000; ++attempt) {
    Fd probe(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in any{};
    any.sin_family = AF_INET;
    if (bind(probe.get(), reinterpret_cast<sockaddr*>(&any), sizeof(any)) != 0) continue;
    uint16_t port = localPort(probe.get());
    probe.reset();
    if (port < low || port > high) continue;
    if (holdPort(port)) return port;
  }
  // The system's ephemeral range may miss [low, high]: look through it from a varying start.
  uint32_t span = static_cast<uint32_t>(high - low) + 1;
  uint32_t start = static_cast<uint32_t>(getpid()) % span;
  for (uint32_t k = 0; k < span; ++k) {
    uint16_t port = static_cast<uint16_t>(low + (start + k) % span);
    if (holdPort(port)) return port;
  }
  return 0;
}

// A message of `total` bytes: the length word `lengthWord` (by default `total`) and a pattern
// that tells the bytes apart.
inline std::vector<uint8_t> message(uint32_t total, std::optional<uint32_t> lengthWord = {},
                                    uint8_t seed = 0) {
  std::vector<uint8_t> bytes(total);
  for (uint32_t i = 0; i < total; ++i) bytes[i] = static_cast<uint8_t>(i * 7 + seed);
  uint32_t word = lengthWord.value_or(total);
  uint8_t header[4] = {static_cast<uint8_t>(word >> 24), static_cast<uint8_t>(word >> 16),
                       static_cast<uint8_t>(word >> 8), static_cast<uint8_t>(word)};
  for (uint32_t i = 0; i < 4 && i < total; ++i) bytes[i] = header[i];
  return bytes;
}

inline Fd udpSocket() {
  Fd fd(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_in address = loopback(0);
  bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address));
  return fd;
}

inline bool sendDatagram(int fd, uint16_t port, const std::vector<uint8_t>& bytes) {
  sockaddr_in to = loopback(port);
  return sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to)) ==
         static_cast<ssize_t>(bytes.size());
}

inline Fd tcpConnect(uint16_t port, int receiveBuffer = 0) {
  Fd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  int on = 1;
  setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
  if (receiveBuffer > 0) {
    setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof(receiveBuffer));
  }
  sockaddr_in to = loopback(port);
  if (connect(fd.get(), reinterpret_cast<sockaddr*>(&to), sizeof(to)) != 0) fd.reset();
  return fd;
}

inline bool sendAll(int fd, const uint8_t* data, size_t length) {
  size_t sent = 0;
  while (sent < length) {
    ssize_t n = send(fd, data + sent, length - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}
inline bool sendAll(int fd, const std::vector<uint8_t>& bytes) {
  return sendAll(fd, bytes.data(), bytes.size());
}

// Waits up to `timeoutMs` for the peer to close `fd` (end of stream or reset); true when it did.
inline bool peerClosed(int fd, int timeoutMs) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd readable{fd, POLLIN, 0};
    int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                    deadline - std::chrono::steady_clock::now())
                                    .count());
    if (poll(&readable, 1, std::max(left, 0)) <= 0) return false;
    uint8_t scratch[256];
    ssize_t n = recv(fd, scratch, sizeof(scratch), 0);
    if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) return true;
  }
  return false;
}

// Reads exactly `length` bytes, waiting at most `timeoutMs` in all.
inline std::vector<uint8_t> receiveExactly(int fd, size_t length, int timeoutMs) {
  std::vector<uint8_t> bytes;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  std::vector<uint8_t> chunk(65536);
  while (bytes.size() < length) {
    int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                    deadline - std::chrono::steady_clock::now())
                                    .count());
    if (left <= 0) break;
    pollfd readable{fd, POLLIN, 0};
    if (poll(&readable, 1, left) <= 0) break;
    ssize_t n = recv(fd, chunk.data(), std::min(chunk.size(), length - bytes.size()), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    bytes.insert(bytes.end(), chunk.begin(), chunk.begin() + n);
  }
  return bytes;
}

// The pauses a clock was asked for, in order; tests wait on it for pauses to come.
class PauseLog {
 public:
  // Adds one pause; the number of pauses so far.
  size_t record(std::chrono::milliseconds duration) {
    size_t count;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      pauses_.push_back(duration);
      count = pauses_.size();
    }
    cond_.notify_all();
    return count;
  }
  std::vector<std::chrono::milliseconds> pauses() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return pauses_;
  }
  // Waits up to `timeoutMs` (real time) until `until` holds for the pauses so far.
  bool waitFor(const std::function<bool(const std::vector<std::chrono::milliseconds>&)>& until,
               int timeoutMs) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cond_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                          [&] { return until(pauses_); });
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable cond_;
  std::vector<std::chrono::milliseconds> pauses_;
};

// A transport clock that moves only when the test moves it (advance) or the transport pauses:
// every pause (sleepFor) is logged and moves the clock at once. `onPause`, when set, runs at
// each pause with the number of pauses so far (the port tests release a held port from it).
class RecordingClock final : public zox::Clock {
 public:
  TimePoint now() override { return time_.now(); }
  int64_t wallSeconds() override { return time_.wallSeconds(); }
  void sleepFor(std::chrono::milliseconds duration) override {
    time_.advance(duration);
    size_t count = log_.record(duration);
    if (onPause) onPause(count);
  }
  void advance(std::chrono::steady_clock::duration by) { time_.advance(by); }

  std::vector<std::chrono::milliseconds> pauses() const { return log_.pauses(); }
  PauseLog& log() { return log_; }
  std::function<void(size_t)> onPause;

 private:
  zox::ManualClock time_;
  PauseLog log_;
};

// Real time whose pauses return at once: a server under test neither waits before binding its
// port nor between reply datagrams, while its time-outs run as in production.
class NoPauseClock final : public zox::Clock {
 public:
  TimePoint now() override { return std::chrono::steady_clock::now(); }
  int64_t wallSeconds() override { return static_cast<int64_t>(std::time(nullptr)); }
  void sleepFor(std::chrono::milliseconds) override {}
};

inline zox::Clock* noPauses() {
  static NoPauseClock clock;
  return &clock;
}

// Moves `clock` on by `step` until `done` holds (each look at `done` may wait a little for the
// transport thread); false when it does not within `timeoutMs` of real time.
template <class Done>
bool advanceUntil(RecordingClock& clock, std::chrono::steady_clock::duration step, Done done,
                  int timeoutMs = 10000) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    clock.advance(step);
  }
  return true;
}

// Records a fatal end of the process instead of ending it.
class ExitRecorder {
 public:
  std::function<void(int)> hook() {
    return [this](int code) {
      std::lock_guard<std::mutex> lock(mutex_);
      codes_.push_back(code);
      cond_.notify_all();
    };
  }
  // Waits up to `timeoutMs` for a call; the codes seen so far.
  std::vector<int> waitForExit(int timeoutMs) {
    std::unique_lock<std::mutex> lock(mutex_);
    cond_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [this] { return !codes_.empty(); });
    return codes_;
  }
  std::vector<int> codes() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return codes_;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable cond_;
  std::vector<int> codes_;
};

// One entry taken from the request queue.
struct Entry {
  int result = IPC_FAILED;
  std::vector<uint8_t> bytes;  // the first dataLength bytes of the buffer
  std::vector<uint8_t> buffer; // the whole buffer as the consumer got it
  std::string name;
  sockaddr_in address{};
  int addrLen = 0;
  int connection = -1;

  std::string text() const { return std::string(bytes.begin(), bytes.end()); }
};

inline Entry nextEntry(DCHipc& transport, int timeoutMs = 10000) {
  Entry entry;
  uint8_t address[kIpcAddrSize] = {};
  char name[kIpcNameSize] = {};
  int length = 0;
  entry.result = transport.ipc_get_data(entry.buffer, length, address, entry.addrLen, name,
                                        entry.connection, timeoutMs);
  if (entry.result == IPC_OK) {
    entry.bytes.assign(entry.buffer.begin(), entry.buffer.begin() + length);
    entry.name = name;
    std::memcpy(&entry.address, address, sizeof(entry.address));
  }
  return entry;
}

inline const std::string& blankName() {
  static const std::string blanks(kIpcNameSize - 1, ' ');
  return blanks;
}

// Pieces ipcRead joins at most into one message.
constexpr int kIpcMaxReadPieces = kIpcMaxUdpReplyPieces;
// Longest wait for each further datagram of a message.
constexpr std::chrono::milliseconds kIpcReadPieceWait{10000};

// Reads one reply on the UDP socket of a client-type transport, as a provider or consumer does:
// the datagrams of one message are joined until the length in its first four bytes has arrived.
// Waits at most `firstWait` for the first datagram and `pieceWait` for each further one; a wait
// that ends is traced and gives -1 (the read never waits for ever). The buffer is replaced by
// the message; the result is the byte count of the last read (for a message of one datagram its
// length), or -1.
inline int ipcReadFor(ipcSock& client, std::vector<uint8_t>& buffer,
                      std::chrono::milliseconds firstWait,
                      std::chrono::milliseconds pieceWait = kIpcReadPieceWait);

// ipcReadFor with `wait` seconds for the first datagram (below 1: the client's time-out,
// ZOXA_DCH_TIMEOUT) and 10 seconds for each further one.
inline int ipcRead(ipcSock& client, std::vector<uint8_t>& buffer, int wait) {
  return ipcReadFor(client, buffer, std::chrono::seconds(wait >= 1 ? wait : client.getTimeout()));
}

inline int ipcReadFor(ipcSock& client, std::vector<uint8_t>& buffer,
                      std::chrono::milliseconds firstWait, std::chrono::milliseconds pieceWait) {
  const int sock = client.getSockUDP();
  void* self = static_cast<void*>(&client);
  int waitMs = static_cast<int>(firstWait.count());
  std::vector<std::vector<uint8_t>> pieces;
  uint32_t totalLength = 0;
  size_t totalRead = 0;
  int lastRead = 0;
  while (true) {
    pollfd readable{sock, POLLIN, 0};
    int rc = poll(&readable, 1, waitMs);
    if (rc == 0) {
      LOQ1_TRACE(loq1::kError, "Error: [@%p] no reply datagram within %d ms (%d pieces read)",
                 self, waitMs, static_cast<int>(pieces.size()));
      return -1;
    }
    if (rc < 0) {
      if (errno == EINTR) continue;
      // The read below still takes whatever has arrived.
      LOQ1_TRACE(loq1::kError, "Error: [@%p] select - wait=%d ms count=%d errno=%d", self, waitMs,
                 rc, errno);
    }
    std::vector<uint8_t> piece(kIpcUdpReplySize);
    ssize_t n;
    do {
      n = recv(sock, piece.data(), piece.size(), MSG_TRUNC);
    } while (n < 0 && errno == EINTR);
    if (n <= 0) break;
    if (n > kIpcUdpReplySize) {
      LOQ1_TRACE(loq1::kError, "Error: [@%p] datagram of %d bytes cut to %d", self,
                 static_cast<int>(n), kIpcUdpReplySize);
      n = kIpcUdpReplySize;
    }
    piece.resize(static_cast<size_t>(n));
    lastRead = static_cast<int>(n);
    if (pieces.empty()) totalLength = dchMessageLength(piece.data(), piece.size());
    totalRead += static_cast<size_t>(n);
    pieces.push_back(std::move(piece));
    if (totalRead >= totalLength || totalLength == 0) break;
    if (pieces.size() == static_cast<size_t>(kIpcMaxReadPieces)) {
      LOQ1_TRACE(loq1::kError, "Error: [@%p] Max %d number of 16K buffers already read", self,
                 kIpcMaxReadPieces);
      return -1;
    }
    waitMs = static_cast<int>(pieceWait.count());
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
  LOQ1_TRACE(loq1::kError, "Error: [@%p] totalLen=%u, bytesRead=%d errno=%d", self, totalLength,
             static_cast<int>(totalRead), errno);
  return -1;
}

}  // namespace ipctest
