/*
 * Finds a run of free loopback ports by binding every one of them, then keeps the listeners open
 * on a background thread. The thread polls the listeners together with a pipe; a connection is
 * accepted, counted and closed, while a byte in the pipe announces a release or the end. release()
 * hands its descriptor to that thread and waits until it is closed. The mutex guards the shared
 * lists but is not held during the poll.
 */
#include "framework/proxy/testsupport/port_range.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

#include "platform/base/testsupport/loopback_ports.h"

namespace {

int listenOn(uint16_t port) {
  // Non-blocking, so that accept4 returns at once if a connection has vanished between the poll
  // and the accept; the loop would otherwise stall while holding the mutex.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 64) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

PortRange::PortRange(uint32_t count) {
  for (unsigned attempt = 0; attempt < 500 && fds_.empty(); ++attempt) {
    const uint16_t first = testports::candidateRun(attempt, count);
    int fd = listenOn(first);
    if (fd < 0) continue;
    std::vector<int> held{fd};
    for (uint32_t i = 1; i < count; ++i) {
      int next = listenOn(static_cast<uint16_t>(first + i));
      // One port already taken spoils the run: the listeners opened so far are closed and the next
      // attempt tries another candidate.
      if (next < 0) break;
      held.push_back(next);
    }
    if (held.size() == count) {
      base_ = first;
      fds_ = held;
    } else {
      for (int h : held) ::close(h);
    }
  }
  if (fds_.empty()) throw std::runtime_error("no free run of ports");
  counts_.assign(count, 0);
  if (::pipe2(wake_, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  thread_ = std::thread([this] { acceptLoop(); });
}

PortRange::~PortRange() {
  (void)!::write(wake_[1], "x", 1);
  thread_.join();
  for (int fd : fds_) {
    if (fd >= 0) ::close(fd);
  }
  ::close(wake_[0]);
  ::close(wake_[1]);
}

void PortRange::release(uint32_t index) {
  // Closed by the accept loop, outside its poll: a socket closed while polled stays bound until
  // the poll returns.
  std::unique_lock<std::mutex> lock(mutex_);
  if (fds_[index] < 0) return;
  closing_.push_back(fds_[index]);
  fds_[index] = -1;
  (void)!::write(wake_[1], "r", 1);
  // Returning only after the close lets the caller bind the port straight away.
  closed_.wait(lock, [&] { return closing_.empty(); });
}

uint32_t PortRange::connections(uint32_t index) {
  std::lock_guard<std::mutex> lock(mutex_);
  return counts_[index];
}

void PortRange::acceptLoop() {
  while (true) {
    std::vector<pollfd> polled{{wake_[0], POLLIN, 0}};
    // Kept parallel to `polled`; the first entry is a filler for the pipe, so index[p] is the port
    // number of polled[p] from p = 1 on.
    std::vector<uint32_t> index{0};
    {
      std::lock_guard<std::mutex> lock(mutex_);
      for (uint32_t i = 0; i < fds_.size(); ++i) {
        if (fds_[i] < 0) continue;
        polled.push_back({fds_[i], POLLIN, 0});
        index.push_back(i);
      }
    }
    if (::poll(polled.data(), polled.size(), -1) < 0) continue;
    std::lock_guard<std::mutex> lock(mutex_);
    if (polled[0].revents) {
      char command = 0;
      if (::read(wake_[0], &command, 1) == 1 && command == 'x') return;
      for (int fd : closing_) ::close(fd);
      closing_.clear();
      closed_.notify_all();
      // The poll set may now name closed descriptors, so it is rebuilt before any listener is
      // touched.
      continue;
    }
    for (size_t p = 1; p < polled.size(); ++p) {
      // release() may have run since the set was built, leaving -1 in fds_; such a port is skipped
      // and its connection is not counted.
      if (!polled[p].revents || fds_[index[p]] != polled[p].fd) continue;
      int client = ::accept4(polled[p].fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (client >= 0) {
        ++counts_[index[p]];
        ::close(client);
      }
    }
  }
}
