// Raw HTTP exchanges for tests: bytes sent as they are (malformed requests, methods that clients
// refuse to send) to a loopback port, and whatever comes back until the server closes.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// A connected TCP socket to a loopback port, or -1.
inline int rawConnect(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    fd = -1;
  }
  return fd;
}

// Sends all of `bytes`; false when the peer is gone.
inline bool rawSend(int fd, const std::string& bytes) {
  size_t sent = 0;
  while (sent < bytes.size()) {
    ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

// Sends raw bytes and reads until the server closes or `timeoutSeconds` pass.
inline std::string rawExchange(int port, const std::string& bytes, int timeoutSeconds = 10) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return "connect failed";
  }
  timeval tv{timeoutSeconds, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  size_t sent = 0;
  while (sent < bytes.size()) {
    ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  std::string reply;
  char buffer[4096];
  while (true) {
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    reply.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  return reply;
}

// Slow clients of one loopback port: connections that never send a byte, and others that send
// `requestLine` and then one header line every `pause`, never ending their request, until the
// object goes.
class SlowClients {
 public:
  SlowClients(int port, int idle, int dripping, std::chrono::milliseconds pause,
              const std::string& requestLine = "GET /drip HTTP/1.1") {
    for (int i = 0; i < idle; ++i) idle_.push_back(rawConnect(port));
    for (int i = 0; i < dripping; ++i) {
      int fd = rawConnect(port);
      rawSend(fd, requestLine + "\r\nHost: 127.0.0.1\r\n");
      dripping_.push_back(fd);
    }
    thread_ = std::thread([this, pause] {
      std::unique_lock<std::mutex> lock(mutex_);
      for (int line = 0; !changed_.wait_for(lock, pause, [this] { return stop_; }); ++line) {
        for (int fd : dripping_) rawSend(fd, "X-Slow-" + std::to_string(line) + ": y\r\n");
      }
    });
  }
  ~SlowClients() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    changed_.notify_all();
    thread_.join();
    for (int fd : idle_) ::close(fd);
    for (int fd : dripping_) ::close(fd);
  }
  SlowClients(const SlowClients&) = delete;
  SlowClients& operator=(const SlowClients&) = delete;

  const std::vector<int>& dripping() const { return dripping_; }

 private:
  std::vector<int> idle_, dripping_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool stop_ = false;
  std::thread thread_;
};
