// Tests only: plays systemd's side of the notify socket. A datagram socket bound at a path, to be
// given to a service process as NOTIFY_SOCKET; next() answers each report it sent, in order.
#pragma once

#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <utility>

class NotifySocket {
 public:
  NotifySocket() = default;
  // Binds at `path` at once; valid() tells whether it could.
  explicit NotifySocket(std::string path, int timeoutSeconds = 30) {
    open(std::move(path), timeoutSeconds);
  }
  ~NotifySocket() {
    if (fd_ >= 0) ::close(fd_);
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  NotifySocket(const NotifySocket&) = delete;
  NotifySocket& operator=(const NotifySocket&) = delete;

  // Binds at `path`; each next() waits at most `timeoutSeconds`. False when it cannot.
  bool open(std::string path, int timeoutSeconds = 30) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return false;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      ::close(fd_);
      fd_ = -1;
      return false;
    }
    path_ = std::move(path);
    timeval timeout{timeoutSeconds, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    return true;
  }
  bool valid() const { return fd_ >= 0; }
  const std::string& path() const { return path_; }
  // The next report, or "" at the time-out.
  std::string next() {
    char buffer[1024];
    ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : "";
  }

 private:
  std::string path_;
  int fd_ = -1;
};
