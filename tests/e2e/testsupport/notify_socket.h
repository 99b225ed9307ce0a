// Plays systemd's side of the notify socket for tests that run a program as a service: a
// datagram socket bound at a path given to the program as NOTIFY_SOCKET.
#pragma once

#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <string>

namespace e2e {

class NotifySocket {
 public:
  NotifySocket() = default;
  ~NotifySocket() {
    if (fd_ >= 0) ::close(fd_);
  }
  NotifySocket(const NotifySocket&) = delete;
  NotifySocket& operator=(const NotifySocket&) = delete;

  // Binds at `path`; each next() waits at most `timeoutSeconds`. False when it cannot.
  bool open(const std::string& path, int timeoutSeconds = 30) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return false;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return false;
    timeval timeout{timeoutSeconds, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    path_ = path;
    return true;
  }
  const std::string& path() const { return path_; }
  // The next notification, empty at the time-out.
  std::string next() {
    char buffer[1024];
    ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : "";
  }

 private:
  int fd_ = -1;
  std::string path_;
};

}  // namespace e2e
