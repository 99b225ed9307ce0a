/*
 * Serves the control channel on a Unix domain stream socket, with one acceptor thread and one
 * thread for each client. bind() claims the path and must succeed before start() has any effect;
 * stop(), also run by the destructor, winds everything down. The acceptor checks each peer's user
 * id and the client limit, then hands the connection to serve(), which cuts the bytes into lines
 * and passes them to executeLine(). Client entries are shared under clientsMutex_, and their
 * threads are joined and descriptors closed in reapFinished().
 */
#include "platform/framework/control_server.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/trace/trace.h"

namespace zil {

namespace {

constexpr int kWriteTimeoutSeconds = 5;

bool fillAddress(const std::string& path, sockaddr_un* address) {
  std::memset(address, 0, sizeof *address);
  address->sun_family = AF_UNIX;
  // The path must be shorter than sun_path, because the zero byte left by the memset has to end
  // it.
  if (path.empty() || path.size() >= sizeof address->sun_path) return false;
  std::memcpy(address->sun_path, path.data(), path.size());
  return true;
}

std::string errnoText(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

// Writes the whole text; false when the peer is gone or stalls past the send time-out.
bool writeAll(int fd, const std::string& text) {
  size_t sent = 0;
  while (sent < text.size()) {
    // MSG_NOSIGNAL turns a vanished peer into an error return instead of a SIGPIPE that would end
    // the process. A short send is normal, so the loop continues from the bytes already sent.
    ssize_t n = ::send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

ControlServer::ControlServer(Control& control, const FrameworkOptions& options)
    : control_(control), options_(options) {}

ControlServer::~ControlServer() { stop(); }

Status ControlServer::bind() {
  const std::string& path = options_.controlSocket;
  sockaddr_un address;
  if (!fillAddress(path, &address)) {
    return Status::error(kErrBadArgument, "control socket path <" + path + "> is empty or too long");
  }
  struct stat existing;
  if (::lstat(path.c_str(), &existing) == 0) {
    if (!S_ISSOCK(existing.st_mode)) {
      return Status::error(kErrRefused, "<" + path + "> exists and is not a socket");
    }
    // Only a connection attempt tells a live socket from a leftover file: success means a listener
    // exists, ECONNREFUSED means none does. Any other error proves neither, so the file is left
    // alone.
    int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (probe < 0) return Status::error(kErrRefused, errnoText("socket"));
    int rc;
    do {
      rc = ::connect(probe, reinterpret_cast<sockaddr*>(&address), sizeof address);
    } while (rc < 0 && errno == EINTR);
    // Saved before close(), which may overwrite errno.
    int connectError = errno;
    ::close(probe);
    if (rc == 0) {
      return Status::error(kErrRefused, "another process is listening on <" + path + ">");
    }
    if (connectError != ECONNREFUSED) {
      errno = connectError;
      return Status::error(kErrRefused, errnoText(("cannot probe <" + path + ">").c_str()));
    }
    // Nobody listens: a stale socket of an agent that ended without removing it.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      return Status::error(kErrRefused, errnoText(("cannot remove stale <" + path + ">").c_str()));
    }
    LOQ1_TRACE(loq1::kFlow, "Stale control socket <%s> replaced", path.c_str());
  } else if (errno != ENOENT) {
    return Status::error(kErrRefused, errnoText(("cannot examine <" + path + ">").c_str()));
  }
  listenFd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listenFd_ < 0) return Status::error(kErrRefused, errnoText("socket"));
  if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    // The status is built before the cleanup because errnoText() reads errno, which close() can
    // change.
    Status status = Status::error(kErrRefused, errnoText(("bind <" + path + ">").c_str()));
    ::close(listenFd_);
    listenFd_ = -1;
    return status;
  }
  // Peers are checked one by one as well, so the moment before chmod gives nobody anything.
  struct stat bound;
  // listen() comes after chmod(), so connections are refused until the mode is 0600.
  if (::chmod(path.c_str(), 0600) != 0 || ::lstat(path.c_str(), &bound) != 0 ||
      ::listen(listenFd_, 16) != 0 || ::pipe2(wakePipe_, O_CLOEXEC) != 0) {
    Status status = Status::error(kErrRefused, errnoText(("listen <" + path + ">").c_str()));
    ::close(listenFd_);
    listenFd_ = -1;
    ::unlink(path.c_str());
    return status;
  }
  device_ = bound.st_dev;
  inode_ = bound.st_ino;
  return {};
}

void ControlServer::start() {
  if (listenFd_ < 0 || acceptor_.joinable()) return;
  acceptor_ = std::thread([this] { acceptLoop(); });
}

void ControlServer::stop() {
  // The exchange lets only the first call do the teardown. The flag is set before the pipe is
  // written, so the woken acceptor finds it set and leaves its loop.
  if (stopping_.exchange(true)) return;
  if (wakePipe_[1] >= 0) {
    char byte = 1;
    ssize_t ignored = ::write(wakePipe_[1], &byte, 1);
    (void)ignored;
  }
  // With the acceptor gone, no client can be added after the shutdown pass below.
  if (acceptor_.joinable()) acceptor_.join();
  {
    std::lock_guard<std::mutex> guard(clientsMutex_);
    // shutdown() wakes threads blocked in poll or recv but keeps the descriptor number reserved;
    // closing it here could let the number be reused while serve() still holds it.
    for (auto& client : clients_) ::shutdown(client->fd, SHUT_RDWR);
  }
  reapFinished(true);
  if (listenFd_ >= 0) {
    ::close(listenFd_);
    listenFd_ = -1;
    // Only our own socket file is removed: another agent may have replaced a path we lost.
    struct stat current;
    if (::lstat(options_.controlSocket.c_str(), &current) == 0 && current.st_dev == device_ &&
        current.st_ino == inode_) {
      ::unlink(options_.controlSocket.c_str());
    }
  }
  for (int& fd : wakePipe_) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
}

// Entries move to a local list under the lock and are joined after it is released, so waiting for
// a thread never holds up clientsMutex_. With `all` set, this waits for commands still running.
void ControlServer::reapFinished(bool all) {
  std::list<std::unique_ptr<Client>> done;
  {
    std::lock_guard<std::mutex> guard(clientsMutex_);
    for (auto it = clients_.begin(); it != clients_.end();) {
      if (all || (*it)->finished.load()) {
        done.push_back(std::move(*it));
        it = clients_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& client : done) {
    if (client->thread.joinable()) client->thread.join();
    ::close(client->fd);
  }
}

void ControlServer::acceptLoop() {
  while (!stopping_.load()) {
    pollfd fds[2] = {{listenFd_, POLLIN, 0}, {wakePipe_[0], POLLIN, 0}};
    // The one-second limit lets finished clients be reaped even when nobody connects.
    int ready = ::poll(fds, 2, 1000);
    if (ready < 0 && errno != EINTR) {
      LOQ1_TRACE(loq1::kError, "Error: control channel poll failed, errno=%d", errno);
      return;
    }
    reapFinished(false);
    if (ready <= 0 || fds[1].revents) continue;
    if (!(fds[0].revents & POLLIN)) continue;
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // Bounds each blocking send, so a client that stops reading makes writeAll() fail rather than
    // hold its thread forever.
    timeval sendTimeout{kWriteTimeoutSeconds, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &sendTimeout, sizeof sendTimeout);
    ucred peer{};
    socklen_t length = sizeof peer;
    // Only the process's own effective user and root are served; a failed lookup also refuses the
    // peer.
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 ||
        (peer.uid != ::geteuid() && peer.uid != 0)) {
      LOQ1_TRACE(loq1::kError, "Error: control client of user %u refused", static_cast<unsigned>(peer.uid));
      writeAll(fd, "ERR " + std::to_string(kErrPeerNotAllowed) + " peer not allowed\n");
      ::close(fd);
      continue;
    }
    std::lock_guard<std::mutex> guard(clientsMutex_);
    // Finished clients were reaped earlier in this pass. With maxClients at 4 and four entries
    // left, a fifth connection gets "ERR 9" and is closed.
    if (clients_.size() >= static_cast<size_t>(options_.maxClients)) {
      writeAll(fd, "ERR " + std::to_string(kErrTooManyClients) + " too many clients\n");
      ::close(fd);
      continue;
    }
    auto client = std::make_unique<Client>();
    client->fd = fd;
    Client* raw = client.get();
    clients_.push_back(std::move(client));
    // The raw pointer stays valid because the entry is destroyed only after its thread is joined.
    raw->thread = std::thread([this, raw] { serve(raw); });
  }
}

void ControlServer::serve(Client* client) {
  int fd = client->fd;
  auto write = [fd](const std::string& line) { return writeAll(fd, line + "\n"); };
  std::string buffer;
  bool open = true;
  while (open && !stopping_.load()) {
    // Lines already buffered are run before more is read, so several commands sent together are
    // answered in order.
    size_t newline = buffer.find('\n');
    if (newline != std::string::npos) {
      std::string line = buffer.substr(0, newline);
      buffer.erase(0, newline + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      open = executeLine(control_, line, write);
      continue;
    }
    // Reached only without a newline in the buffer: 4000 bytes held plus a 1024-byte chunk make
    // 5024, over 4096, so the client is dropped.
    if (buffer.size() > kMaxLineBytes) {
      write("ERR " + std::to_string(kErrLineTooLong) + " line longer than " +
            std::to_string(kMaxLineBytes) + " bytes");
      break;
    }
    pollfd pfd{fd, POLLIN, 0};
    // The idle time restarts with each wait, so time spent running a command does not count.
    int ready = ::poll(&pfd, 1, options_.clientIdleSeconds * 1000);
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0) {
      write("ERR " + std::to_string(kErrTimeout) + " idle time-out");
      break;
    }
    if (ready < 0) break;
    char chunk[1024];
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    // On end of stream, an unfinished last line is discarded without being run.
    if (n <= 0) break;
    buffer.append(chunk, static_cast<size_t>(n));
  }
  ::shutdown(fd, SHUT_RDWR);
  // Set last, since the acceptor may then join this thread and close the descriptor.
  client->finished.store(true);
}

}  // namespace zil
