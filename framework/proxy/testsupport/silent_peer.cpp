/*
 * Holds a loopback listener whose thread accepts connections and stores them without reading or
 * writing, so that callers wait for an answer. The thread starts in the constructor and runs until
 * the destructor sets the stop flag and joins it.
 */
#include "framework/proxy/testsupport/silent_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

SilentPeer::SilentPeer() {
  fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in in{};
  in.sin_family = AF_INET;
  in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof in;
  // Port 0 stays when any step fails: the caller's checks of the port then fail.
  if (bind(fd_, reinterpret_cast<sockaddr*>(&in), sizeof in) == 0 && listen(fd_, 64) == 0 &&
      getsockname(fd_, reinterpret_cast<sockaddr*>(&in), &length) == 0) {
    port_ = ntohs(in.sin_port);
  }
  thread_ = std::thread([this] {
    while (!stop_.load()) {
      pollfd p{fd_, POLLIN, 0};
      // The 20 ms limit lets the loop look at the stop flag again even when nobody connects.
      if (poll(&p, 1, 20) != 1) continue;
      int accepted = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (accepted < 0) continue;
      std::lock_guard<std::mutex> lock(mutex_);
      held_.push_back(accepted);
    }
  });
}

SilentPeer::~SilentPeer() {
  stop_.store(true);
  thread_.join();
  // Needs no lock, as the accepting thread has already been joined.
  for (int fd : held_) close(fd);
  close(fd_);
}

size_t SilentPeer::connections() {
  std::lock_guard<std::mutex> lock(mutex_);
  return held_.size();
}

RpcSocketAddress SilentPeer::address(uint32_t* length) const {
  RpcSocketAddress address{};
  const std::string text = "ip:#127.0.0.1[" + std::to_string(port_) + "]";
  // Starts as a failure, so the address counts as made only if the runtime writes 0.
  uint32_t st = 1;
  *length = sizeof address;
  socket__from_name(0, text.c_str(), static_cast<uint32_t>(text.size()), 0, &address, length, &st);
  if (st != 0) *length = 0;
  return address;
}
