#include "platform/datahub/connection_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <malloc.h>
#include <httplib.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/agentutil/texts.h"
#include "platform/fileaccess/case_names.h"
#include "platform/trace/trace.h"

namespace datahub {

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kMaxRequestLine = 8192;
constexpr size_t kMaxHeaderLine = 8192;
constexpr size_t kMaxHeaderFields = 100;
constexpr size_t kMaxHead = 64 * 1024;
constexpr size_t kMaxChunkLine = 1024;
// How long a refused connection is still read (and what it sends dropped) after its answer, so
// that closing it with unread bytes does not reset the answer away before the client reads it.
constexpr auto kDrainTime = std::chrono::seconds(1);
constexpr size_t kLargeRequest = 1u << 20;
constexpr auto kAcceptPause = std::chrono::milliseconds(100);
constexpr size_t kMinInputBudget = 16u << 20;

Framing refused(int status) {
  Framing framing;
  framing.kind = Framing::kRefused;
  framing.status = status;
  return framing;
}

Framing complete(size_t length) {
  Framing framing;
  framing.kind = Framing::kComplete;
  framing.length = length;
  return framing;
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  return fileaccess::compareIgnoringCase(a, b) == 0;
}

// The value of one hexadecimal digit, or -1.
int hexDigit(char c) {
  return c >= '0' && c <= '9'   ? c - '0'
         : c >= 'a' && c <= 'f' ? c - 'a' + 10
         : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                : -1;
}

}  // namespace

Framing RequestFramer::advance(std::string& input, size_t maxBody) {
  if (phase_ == Phase::kDone) return result_;
  Framing framing = phase_ == Phase::kHead ? frameHead(input, maxBody) : Framing{};
  if (framing.kind == Framing::kNeedMore && phase_ != Phase::kHead) {
    framing = frameBody(input, maxBody);
  }
  if (framing.kind != Framing::kNeedMore) return finish(framing);
  if (expectContinue_ && phase_ != Phase::kHead) {
    framing.expectsContinue = true;
    framing.expectOffset = expectOffset_;
  }
  return framing;
}

Framing RequestFramer::finish(Framing framing) {
  phase_ = Phase::kDone;
  result_ = framing;
  return framing;
}

Framing RequestFramer::frameHead(std::string& input, size_t maxBody) {
  while (true) {
    const size_t limit = lines_ == 0 ? kMaxRequestLine : kMaxHeaderLine;
    const int tooLong = lines_ == 0 ? 414 : 431;
    const size_t newline = input.find('\n', scanned_);
    if (newline == std::string::npos) {
      scanned_ = input.size();
      if (input.size() - lineStart_ > limit) return refused(tooLong);
      if (input.size() > kMaxHead) return refused(431);
      return Framing{};
    }
    if (newline + 1 - lineStart_ > limit) return refused(tooLong);
    std::string_view line(input.data() + lineStart_, newline - lineStart_);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const size_t start = lineStart_;
    lineStart_ = scanned_ = newline + 1;
    if (scanned_ > kMaxHead) return refused(431);
    if (lines_ == 0) {
      if (line.empty()) return refused(400);
      ++lines_;
      continue;
    }
    if (line.empty()) {
      blankLine_ = start;
      headEnd_ = scanned_;
      break;
    }
    if (++lines_ > kMaxHeaderFields + 1) return refused(431);
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;  // the request parser answers it
    const std::string_view name = zox::trimBlanks(line.substr(0, colon));
    const std::string_view value = zox::trimBlanks(line.substr(colon + 1));
    if (equalsIgnoringCase(name, "Content-Length")) {
      if (value.empty() || value.size() > 19) return refused(400);
      size_t length = 0;
      for (char c : value) {
        if (c < '0' || c > '9') return refused(400);
        length = length * 10 + static_cast<size_t>(c - '0');
      }
      if (haveLength_ && length != contentLength_) return refused(400);
      haveLength_ = true;
      contentLength_ = length;
      replacedLines_.push_back({start, scanned_});
    } else if (equalsIgnoringCase(name, "Transfer-Encoding")) {
      chunked_ = fileaccess::lowerCase(std::string(value)).find("chunked") != std::string::npos;
      replacedLines_.push_back({start, scanned_});
    } else if (equalsIgnoringCase(name, "Expect") && equalsIgnoringCase(value, "100-continue")) {
      expectContinue_ = true;
      expectOffset_ = start;
    }
  }
  if (chunked_) {
    phase_ = Phase::kChunkSize;
    bodyEnd_ = headEnd_;
    return Framing{};
  }
  if (!haveLength_) return complete(headEnd_);
  if (contentLength_ > maxBody) return refused(413);
  phase_ = Phase::kLengthBody;
  return frameBody(input, maxBody);
}

Framing RequestFramer::frameBody(std::string& input, size_t maxBody) {
  if (phase_ == Phase::kLengthBody) {
    // A body of known length: whole once its bytes are in; they need no look.
    if (input.size() < headEnd_ + contentLength_) return Framing{};
    return complete(headEnd_ + contentLength_);
  }
  while (true) {
    switch (phase_) {
      case Phase::kChunkSize: {
        bool tooLong = false;
        const size_t newline = lineEnd(input, kMaxChunkLine, &tooLong);
        if (tooLong) return refused(400);
        if (newline == std::string::npos) {
          compact(input);
          return Framing{};
        }
        size_t size = 0;
        size_t digits = 0;
        for (size_t i = scanned_; i < newline; ++i) {
          const int value = hexDigit(input[i]);
          if (value < 0) break;  // a chunk extension or the line's end
          if (size > (maxBody >> 4) + 1) return refused(413);
          size = size * 16 + static_cast<size_t>(value);
          ++digits;
        }
        if (digits == 0) return refused(400);
        scanned_ = newline + 1;
        if (size == 0) {
          phase_ = Phase::kTrailer;
          break;
        }
        bodyLength_ += size;
        if (bodyLength_ > maxBody) return refused(413);
        chunkLeft_ = size;
        phase_ = Phase::kChunkData;
        break;
      }
      case Phase::kChunkData: {
        const size_t n = std::min(chunkLeft_, input.size() - scanned_);
        if (n == 0) {
          compact(input);
          return Framing{};
        }
        if (bodyEnd_ != scanned_) std::memmove(input.data() + bodyEnd_, input.data() + scanned_, n);
        bodyEnd_ += n;
        scanned_ += n;
        chunkLeft_ -= n;
        if (chunkLeft_ == 0) phase_ = Phase::kChunkEnd;
        break;
      }
      case Phase::kChunkEnd:
        if (input.size() - scanned_ < 2) {
          compact(input);
          return Framing{};
        }
        if (input.compare(scanned_, 2, "\r\n") != 0) return refused(400);
        scanned_ += 2;
        phase_ = Phase::kChunkSize;
        break;
      case Phase::kTrailer: {
        // Trailer lines up to an empty one; they are dropped.
        bool tooLong = false;
        const size_t newline = lineEnd(input, kMaxHeaderLine, &tooLong);
        if (tooLong) return refused(431);
        if (newline == std::string::npos) {
          compact(input);
          return Framing{};
        }
        const size_t length = newline - scanned_;
        scanned_ = newline + 1;
        if (length == 0 || (length == 1 && input[newline - 1] == '\r')) {
          compact(input);
          rewriteHeadForLength(input);
          return complete(headEnd_ + bodyLength_);
        }
        trailerBytes_ += length + 1;
        if (trailerBytes_ > kMaxHead) return refused(431);
        break;
      }
      default:
        return Framing{};
    }
  }
}

size_t RequestFramer::lineEnd(const std::string& input, size_t limit, bool* tooLong) const {
  const size_t newline = input.find('\n', scanned_);
  const size_t length = (newline == std::string::npos ? input.size() : newline) - scanned_;
  *tooLong = length > limit;
  return newline;
}

void RequestFramer::compact(std::string& input) {
  if (scanned_ > bodyEnd_) {
    input.erase(bodyEnd_, scanned_ - bodyEnd_);
    scanned_ = bodyEnd_;
  }
}

void RequestFramer::rewriteHeadForLength(std::string& input) {
  std::string head;
  head.reserve(headEnd_ + 32);
  size_t from = 0;
  for (const auto& [start, end] : replacedLines_) {
    head.append(input, from, start - from);
    from = end;
  }
  head.append(input, from, blankLine_ - from);
  head += "Content-Length: " + std::to_string(bodyLength_) + "\r\n";
  head.append(input, blankLine_, headEnd_ - blankLine_);
  input.replace(0, headEnd_, head);
  headEnd_ = head.size();
  bodyEnd_ = scanned_ = headEnd_ + bodyLength_;
}

Framing frameRequest(std::string_view bytes, size_t maxBody, std::string* framed) {
  std::string input(bytes);
  RequestFramer framer;
  Framing framing = framer.advance(input, maxBody);
  if (framed != nullptr) *framed = std::move(input);
  return framing;
}

namespace {

const char* reasonOf(int status) {
  switch (status) {
    case 400: return "Bad Request";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 431: return "Request Header Fields Too Large";
    default: return "Error";
  }
}

void setNonBlocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL, 0);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

std::string addressText(const sockaddr_storage& address, int* port) {
  char text[INET6_ADDRSTRLEN] = "";
  if (address.ss_family == AF_INET) {
    auto* v4 = reinterpret_cast<const sockaddr_in*>(&address);
    ::inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text);
    *port = ntohs(v4->sin_port);
  } else if (address.ss_family == AF_INET6) {
    auto* v6 = reinterpret_cast<const sockaddr_in6*>(&address);
    ::inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text);
    *port = ntohs(v6->sin6_port);
  } else {
    *port = 0;
  }
  return text;
}

}  // namespace

struct Connection {
  enum State { kHandshake, kWaiting, kDraining };
  int fd = -1;
  SSL* ssl = nullptr;
  State state = kWaiting;
  std::string input;
  RequestFramer framer;          // of the request at the input's start
  size_t requestLength = 0;      // of the whole request at the input's start, once framed
  bool continueSent = false;
  bool wantWrite = false;        // the TLS layer waits for the socket to take bytes
  bool close = false;            // set by a worker: end the connection
  size_t dispatched = 0;         // the input's size when it went to the workers
  bool idle = false;             // kept alive, no byte of its next request yet
  Clock::time_point since;       // when it began to wait for its request
  Clock::time_point deadline;    // when waiting ends
  std::string remoteIp, localIp;
  int remotePort = 0, localPort = 0;

  // No TLS close alert: every reply has its length, and the destructor may run on a thread that
  // must not write to a peer that is gone.
  ~Connection() {
    if (ssl != nullptr) SSL_free(ssl);
    if (fd >= 0) ::close(fd);
  }
};

struct ConnectionServer::Impl {
  const int listenSocket;  // shut down by halt(), closed with the server
  SSL_CTX* tls;
  ConnectionLimits limits;
  RequestHandler handler;
  int wakeFd = -1;   // written to wake the poll thread, read by it
  int haltFd = -1;   // written once by halt() and never read: stays readable from then on
  std::atomic<bool> halted{false};
  std::atomic<int64_t> haltedAt{0};  // steady clock ticks

  std::mutex mutex;
  std::condition_variable work;
  std::deque<std::unique_ptr<Connection>> ready;     // whole requests for the workers
  std::vector<std::unique_ptr<Connection>> returned; // back from the workers
  bool workersEnd = false;
  bool descriptorsExhausted = false;  // poll thread only: the last accept found no descriptor

  Impl(int socket, SSL_CTX* context, ConnectionLimits l, RequestHandler h)
      : listenSocket(socket), tls(context), limits(l), handler(std::move(h)) {
    wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    haltFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (tls != nullptr) SSL_CTX_up_ref(tls);
  }
  ~Impl() {
    if (listenSocket >= 0) ::close(listenSocket);
    if (wakeFd >= 0) ::close(wakeFd);
    if (haltFd >= 0) ::close(haltFd);
    if (tls != nullptr) SSL_CTX_free(tls);
  }

  void wake() {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wakeFd, &one, sizeof one);
  }

  void halt() {
    if (halted.exchange(true)) return;
    haltedAt.store(Clock::now().time_since_epoch().count());
    // New connections are refused from here on.
    ::shutdown(listenSocket, SHUT_RDWR);
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(haltFd, &one, sizeof one);
    wake();
  }

  // The end of a reply begun at `started` that should end at `deadline`: after a halt, at most
  // the grace from the halt or from its beginning, whichever is later.
  Clock::time_point writeEnd(Clock::time_point started, Clock::time_point deadline) const {
    if (!halted.load()) return deadline;
    Clock::time_point stop{Clock::duration(haltedAt.load())};
    return std::min(deadline, std::max(stop, started) + kStopGrace);
  }

  // Waits until `fd` is ready for `events` or the write's end passes; false at the end.
  bool waitFor(int fd, short events, Clock::time_point started, Clock::time_point deadline) {
    while (true) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          writeEnd(started, deadline) - Clock::now());
      if (left.count() <= 0) return false;
      pollfd fds[2] = {{fd, events, 0}, {haltFd, POLLIN, 0}};
      int count = ::poll(fds, halted.load() ? 1 : 2, static_cast<int>(left.count()) + 1);
      if (count < 0 && errno != EINTR) return false;
      if (count > 0 && fds[0].revents != 0) return true;
    }
  }

  // Writes all of `data` of a reply begun at `started` before `deadline`; false when the peer
  // went away or time ran out.
  bool writeAll(Connection& connection, const char* data, size_t length,
                Clock::time_point started, Clock::time_point deadline) {
    size_t written = 0;
    while (written < length) {
      if (connection.ssl != nullptr) {
        int chunk = static_cast<int>(std::min<size_t>(length - written, 1 << 20));
        int n = SSL_write(connection.ssl, data + written, chunk);
        if (n > 0) {
          written += static_cast<size_t>(n);
          continue;
        }
        int error = SSL_get_error(connection.ssl, n);
        short events = error == SSL_ERROR_WANT_READ    ? POLLIN
                       : error == SSL_ERROR_WANT_WRITE ? POLLOUT
                                                       : 0;
        if (events == 0 || !waitFor(connection.fd, events, started, deadline)) return false;
      } else {
        ssize_t n = ::send(connection.fd, data + written, length - written, MSG_NOSIGNAL);
        if (n > 0) {
          written += static_cast<size_t>(n);
          continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
          if (!waitFor(connection.fd, POLLOUT, started, deadline)) return false;
          continue;
        }
        return false;
      }
    }
    return true;
  }

  // A short answer written from the poll thread without waiting (it fits the socket's buffer).
  void answerAtOnce(Connection& connection, const std::string& text) {
    if (connection.ssl != nullptr) {
      SSL_write(connection.ssl, text.data(), static_cast<int>(text.size()));
    } else {
      [[maybe_unused]] ssize_t n =
          ::send(connection.fd, text.data(), text.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    }
  }

  void serveOne(Connection& connection);
  void workerLoop();
  // The poll thread: its loop and the steps of one pass.
  struct PollState;
  void pollLoop();
  void beginStopping(PollState& poll);
  // Fills the poll set; the time to wait in milliseconds.
  int preparePoll(PollState& poll);
  // The connections that the workers are done with: closed, or waiting for their next request.
  void takeBackServed(PollState& poll);
  // Reads what the waiting connections have; a whole request goes to the workers.
  void readWaiting(PollState& poll);
  void acceptWaiting(PollState& poll);
  // Closes the connections past their time-out.
  void closeOverdue(PollState& poll);
  void dispatch(PollState& poll, std::unique_ptr<Connection> connection);
  // A new connection from the listen queue, or null when none is there (or it failed).
  std::unique_ptr<Connection> accept(bool* none);
  // Reads what the connection has, its input growing by at most `allowance` bytes; false when it
  // is to be closed.
  bool readAvailable(Connection& connection, size_t allowance);
  // Adds bytes read to the input (dropped while draining) and frames them; false once the
  // request is whole or refused (reading waits until it is served).
  bool takeInput(Connection& connection, const char* bytes, size_t count);
  // After new bytes: hands a whole request over (true) or keeps waiting (false, unless closed).
  enum class Next { kWait, kServe, kClose };
  Next examine(Connection& connection);
  void startWaiting(Connection& connection, bool keptAlive);
};

namespace {

// One whole request in the connection's input as the request parser's stream; the reply goes
// to the socket.
class RequestStream : public httplib::Stream {
 public:
  RequestStream(ConnectionServer::Impl& server, Connection& connection)
      : server_(server), connection_(connection) {}

  bool is_readable() const override { return position_ < connection_.requestLength; }
  bool is_writable() const override { return !broken_; }
  ssize_t read(char* buffer, size_t size) override {
    size_t n = std::min(size, connection_.requestLength - position_);
    std::memcpy(buffer, connection_.input.data() + position_, n);
    position_ += n;
    return static_cast<ssize_t>(n);
  }
  ssize_t write(const char* data, size_t size) override {
    if (broken_) return -1;
    if (!started_) {
      started_ = true;
      start_ = Clock::now();
      deadline_ = start_ + server_.limits.writeTimeout;
    }
    if (!server_.writeAll(connection_, data, size, start_, deadline_)) {
      broken_ = true;
      return -1;
    }
    return static_cast<ssize_t>(size);
  }
  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    ip = connection_.remoteIp;
    port = connection_.remotePort;
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    ip = connection_.localIp;
    port = connection_.localPort;
  }
  socket_t socket() const override { return connection_.fd; }
  bool broken() const { return broken_; }

 private:
  ConnectionServer::Impl& server_;
  Connection& connection_;
  size_t position_ = 0;
  bool started_ = false;
  bool broken_ = false;
  Clock::time_point start_, deadline_;
};

}  // namespace

void ConnectionServer::Impl::serveOne(Connection& connection) {
  RequestStream stream(*this, connection);
  bool closed = false;
  bool stopping = halted.load();
  bool ok = false;
  try {
    ok = handler(stream, stopping, closed);
  } catch (...) {
    ok = false;
  }
  if (!ok || closed || stopping || stream.broken()) {
    connection.close = true;
    return;
  }
  connection.input.erase(0, connection.requestLength);
  connection.framer.reset();
  // A kept-alive connection does not keep the room of a large request it no longer needs.
  if (connection.input.capacity() > kMaxHead) connection.input.shrink_to_fit();
  connection.requestLength = 0;
  connection.continueSent = false;
}

void ConnectionServer::Impl::workerLoop() {
  while (true) {
    std::unique_ptr<Connection> connection;
    {
      std::unique_lock<std::mutex> lock(mutex);
      work.wait(lock, [&] { return workersEnd || !ready.empty(); });
      if (ready.empty()) return;
      connection = std::move(ready.front());
      ready.pop_front();
    }
    size_t length = connection->requestLength;
    serveOne(*connection);
    // The heap keeps what a large request freed for its next use (and the threshold above which it
    // maps large blocks apart grows with them): given back, so that memory settles after a burst.
    if (length >= kLargeRequest) ::malloc_trim(0);
    {
      std::lock_guard<std::mutex> lock(mutex);
      returned.push_back(std::move(connection));
    }
    wake();
  }
}

void ConnectionServer::Impl::startWaiting(Connection& connection, bool keptAlive) {
  auto now = Clock::now();
  connection.since = now;
  connection.state = Connection::kWaiting;
  connection.idle = keptAlive && connection.input.empty();
  connection.deadline = now + (connection.idle ? limits.idleTimeout : limits.readTimeout);
}

std::unique_ptr<Connection> ConnectionServer::Impl::accept(bool* none) {
  *none = false;
  sockaddr_storage peer{};
  socklen_t peerLength = sizeof peer;
  int fd = ::accept4(listenSocket, reinterpret_cast<sockaddr*>(&peer), &peerLength,
                     SOCK_CLOEXEC | SOCK_NONBLOCK);
  if (fd < 0) {
    if (errno == EMFILE || errno == ENFILE) {
      LOQ1_TRACE(loq1::kError, "Error: no descriptor for a new connection (errno %d)", errno);
    }
    *none = errno != ECONNABORTED && errno != EINTR;
    if (errno == EMFILE || errno == ENFILE) descriptorsExhausted = true;
    return nullptr;
  }
  auto connection = std::make_unique<Connection>();
  connection->fd = fd;
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  connection->remoteIp = addressText(peer, &connection->remotePort);
  sockaddr_storage local{};
  socklen_t localLength = sizeof local;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localLength) == 0) {
    connection->localIp = addressText(local, &connection->localPort);
  }
  if (tls != nullptr) {
    connection->ssl = SSL_new(tls);
    if (connection->ssl == nullptr || SSL_set_fd(connection->ssl, fd) != 1) return nullptr;
    SSL_set_accept_state(connection->ssl);
  }
  startWaiting(*connection, false);
  if (tls != nullptr) connection->state = Connection::kHandshake;
  return connection;
}

namespace {

// After a TLS call that did not complete: true when it only waits for the socket (to read, or to
// write: then wantWrite is set), false when the connection failed or ended.
bool tlsWaits(Connection& connection, int result) {
  int error = SSL_get_error(connection.ssl, result);
  connection.wantWrite = error == SSL_ERROR_WANT_WRITE;
  return error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE;
}

}  // namespace

bool ConnectionServer::Impl::takeInput(Connection& connection, const char* bytes, size_t count) {
  if (connection.state == Connection::kDraining) return true;
  connection.input.append(bytes, count);
  // Framed as the bytes come, so that a chunked body holds only its data while it arrives.
  return connection.state != Connection::kWaiting ||
         connection.framer.advance(connection.input, limits.maxBody).kind == Framing::kNeedMore;
}

bool ConnectionServer::Impl::readAvailable(Connection& connection, size_t allowance) {
  connection.wantWrite = false;
  char buffer[16384];
  // Never more than one request and a head beyond it is kept before the request is served.
  size_t cap = std::min(limits.maxBody + 2 * kMaxHead, connection.input.size() + allowance);
  while (connection.input.size() < cap) {
    if (connection.ssl != nullptr) {
      if (connection.state == Connection::kHandshake) {
        int n = SSL_do_handshake(connection.ssl);
        if (n != 1) return tlsWaits(connection, n);
        connection.state = Connection::kWaiting;
      }
      int n = SSL_read(connection.ssl, buffer, sizeof buffer);
      if (n <= 0) return tlsWaits(connection, n);
      if (!takeInput(connection, buffer, static_cast<size_t>(n))) return true;
      continue;
    }
    ssize_t n = ::recv(connection.fd, buffer, sizeof buffer, 0);
    if (n > 0) {
      if (!takeInput(connection, buffer, static_cast<size_t>(n))) return true;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }
  return true;
}

ConnectionServer::Impl::Next ConnectionServer::Impl::examine(Connection& connection) {
  if (connection.state != Connection::kWaiting) return Next::kWait;
  if (connection.input.empty()) return Next::kWait;
  if (connection.idle) {
    // The first byte of a kept-alive connection's next request: the read time-out starts.
    connection.idle = false;
    connection.since = Clock::now();
    connection.deadline = connection.since + limits.readTimeout;
  }
  Framing framing = connection.framer.advance(connection.input, limits.maxBody);
  if (framing.kind == Framing::kComplete) {
    connection.requestLength = framing.length;
    return Next::kServe;
  }
  if (framing.kind == Framing::kRefused) {
    answerAtOnce(connection, "HTTP/1.1 " + std::to_string(framing.status) + " " +
                                 reasonOf(framing.status) +
                                 "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    ::shutdown(connection.fd, SHUT_WR);
    connection.state = Connection::kDraining;
    connection.input.clear();
    connection.deadline = Clock::now() + kDrainTime;
    return Next::kWait;
  }
  if (framing.expectsContinue && !connection.continueSent) {
    connection.continueSent = true;
    answerAtOnce(connection, "HTTP/1.1 100 Continue\r\n\r\n");
    // The request parser would answer it a second time: the header is renamed for it.
    connection.input[framing.expectOffset] = 'X';
  }
  if (connection.input.size() >= limits.maxBody + 2 * kMaxHead) return Next::kClose;
  return Next::kWait;
}

// What the poll thread keeps between the passes of its loop; its own, no lock.
struct ConnectionServer::Impl::PollState {
  std::map<int, std::unique_ptr<Connection>> waiting;  // by descriptor
  size_t serving = 0;   // connections with the workers
  size_t inFlight = 0;  // input bytes of the connections with the workers
  size_t inputBudget = 0;
  bool stopping = false;
  // While no descriptor is left, new connections wait in the listen queue for a while instead of
  // waking the poll thread again and again.
  Clock::time_point acceptPausedUntil;
  // This pass: the descriptors polled (wake, listen, then the waiting connections), whether each
  // waiting connection may read, and the input bytes held.
  std::vector<pollfd> fds;
  std::vector<bool> mayRead;
  size_t buffered = 0;
};

void ConnectionServer::Impl::dispatch(PollState& poll, std::unique_ptr<Connection> connection) {
  ++poll.serving;
  connection->dispatched = connection->input.size();
  poll.inFlight += connection->dispatched;
  {
    std::lock_guard<std::mutex> lock(mutex);
    ready.push_back(std::move(connection));
  }
  work.notify_one();
}

void ConnectionServer::Impl::beginStopping(PollState& poll) {
  // A request on its way gets the grace to arrive whole; the other connections go now.
  poll.stopping = true;
  auto end = Clock::now() + kStopGrace;
  for (auto it = poll.waiting.begin(); it != poll.waiting.end();) {
    Connection& connection = *it->second;
    if (connection.state != Connection::kWaiting || connection.idle || connection.input.empty()) {
      it = poll.waiting.erase(it);
    } else {
      connection.deadline = std::min(connection.deadline, end);
      ++it;
    }
  }
}

int ConnectionServer::Impl::preparePoll(PollState& poll) {
  poll.fds.clear();
  poll.fds.push_back({wakeFd, POLLIN, 0});
  auto now = Clock::now();
  if (descriptorsExhausted) {
    descriptorsExhausted = false;
    poll.acceptPausedUntil = now + kAcceptPause;
  }
  bool room = !poll.stopping && now >= poll.acceptPausedUntil &&
              (poll.waiting.size() + poll.serving < kMaxConnections || !poll.waiting.empty());
  poll.fds.push_back({listenSocket, static_cast<short>(room ? POLLIN : 0), 0});
  auto next = now + std::chrono::hours(1);
  if (now < poll.acceptPausedUntil) next = poll.acceptPausedUntil;
  // Bodies on their way are read only while what all of them hold stays within the budget;
  // heads, handshakes and refused connections are read always.
  poll.buffered = poll.inFlight;
  for (auto& entry : poll.waiting) poll.buffered += entry.second->input.size();
  poll.mayRead.clear();
  bool tlsPending = false;
  for (auto& [fd, connection] : poll.waiting) {
    bool reads = poll.buffered < poll.inputBudget || connection->state != Connection::kWaiting ||
                 connection->input.size() < kMaxHead;
    poll.mayRead.push_back(reads);
    // What the TLS layer has already taken off the socket is not seen by poll.
    tlsPending |= reads && connection->ssl != nullptr && SSL_pending(connection->ssl) > 0;
    poll.fds.push_back({fd, static_cast<short>((reads ? POLLIN : 0) |
                                               (connection->wantWrite ? POLLOUT : 0)), 0});
    next = std::min(next, connection->deadline);
  }
  if (tlsPending) return 0;
  auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next - now).count() + 1;
  return static_cast<int>(std::max<int64_t>(wait, 0));
}

void ConnectionServer::Impl::takeBackServed(PollState& poll) {
  uint64_t value = 0;
  [[maybe_unused]] ssize_t n = ::read(wakeFd, &value, sizeof value);
  std::vector<std::unique_ptr<Connection>> back;
  {
    std::lock_guard<std::mutex> lock(mutex);
    back.swap(returned);
  }
  for (auto& connection : back) {
    --poll.serving;
    poll.inFlight -= connection->dispatched;
    if (connection->close || poll.stopping) continue;  // destroyed here, on the poll thread
    startWaiting(*connection, true);
    int fd = connection->fd;
    Next next = examine(*connection);
    if (next == Next::kServe) {
      dispatch(poll, std::move(connection));
    } else if (next == Next::kWait) {
      poll.waiting[fd] = std::move(connection);
    }
  }
}

void ConnectionServer::Impl::readWaiting(PollState& poll) {
  for (size_t i = 2; i < poll.fds.size(); ++i) {
    auto found = poll.waiting.find(poll.fds[i].fd);
    if (found == poll.waiting.end()) continue;
    Connection& connection = *found->second;
    bool pending =
        poll.mayRead[i - 2] && connection.ssl != nullptr && SSL_pending(connection.ssl) > 0;
    if (poll.fds[i].revents == 0 && !pending) continue;
    size_t left = poll.buffered < poll.inputBudget ? poll.inputBudget - poll.buffered : 0;
    size_t before = connection.input.size();
    size_t head = before < kMaxHead ? kMaxHead - before : 0;
    bool alive = readAvailable(connection, std::max(left, head));
    poll.buffered += connection.input.size() > before ? connection.input.size() - before : 0;
    Next next = alive ? examine(connection) : Next::kClose;
    if (next == Next::kServe) {
      std::unique_ptr<Connection> taken = std::move(found->second);
      poll.waiting.erase(found);
      dispatch(poll, std::move(taken));
    } else if (next == Next::kClose) {
      poll.waiting.erase(found);
    }
  }
}

void ConnectionServer::Impl::acceptWaiting(PollState& poll) {
  while (poll.waiting.size() + poll.serving < kMaxConnections || !poll.waiting.empty()) {
    bool none = false;
    std::unique_ptr<Connection> connection = accept(&none);
    if (none) break;
    if (connection == nullptr) continue;
    if (poll.waiting.size() + poll.serving >= kMaxConnections) {
      // Room for the newcomer: the connection that has waited longest for its request goes.
      auto oldest = std::min_element(poll.waiting.begin(), poll.waiting.end(),
                                     [](auto& a, auto& b) { return a.second->since < b.second->since; });
      LOQ1_TRACE(loq1::kDetail, "Note: connection from %s closed for a new one",
                 oldest->second->remoteIp.c_str());
      poll.waiting.erase(oldest);
    }
    int fd = connection->fd;
    poll.waiting[fd] = std::move(connection);
  }
}

void ConnectionServer::Impl::closeOverdue(PollState& poll) {
  auto now = Clock::now();
  for (auto it = poll.waiting.begin(); it != poll.waiting.end();) {
    if (it->second->deadline <= now) {
      if (it->second->state != Connection::kDraining) {
        LOQ1_TRACE(loq1::kDetail, "Note: connection from %s:%d closed: no whole request in time",
                   it->second->remoteIp.c_str(), it->second->remotePort);
      }
      it = poll.waiting.erase(it);
    } else {
      ++it;
    }
  }
}

void ConnectionServer::Impl::pollLoop() {
  PollState poll;
  poll.inputBudget =
      std::max(2 * static_cast<size_t>(limits.workers) * limits.maxBody, kMinInputBudget);
  while (true) {
    if (halted.load() && !poll.stopping) beginStopping(poll);
    if (poll.stopping && poll.waiting.empty()) break;
    int wait = preparePoll(poll);
    int count = ::poll(poll.fds.data(), poll.fds.size(), wait);
    if (count < 0 && errno != EINTR) {
      LOQ1_TRACE(loq1::kError, "Error: the listener's poll failed (errno %d)", errno);
      break;
    }
    if (poll.fds[0].revents != 0) takeBackServed(poll);
    readWaiting(poll);
    if (!poll.stopping && poll.fds[1].revents != 0) acceptWaiting(poll);
    closeOverdue(poll);
  }
  poll.waiting.clear();
  // The workers end once they have served the whole requests handed to them.
  {
    std::lock_guard<std::mutex> lock(mutex);
    workersEnd = true;
  }
  work.notify_all();
}

ConnectionServer::ConnectionServer(int listenSocket, SSL_CTX* tls, ConnectionLimits limits,
                                   RequestHandler handler)
    : impl_(std::make_unique<Impl>(listenSocket, tls, limits, std::move(handler))) {
  setNonBlocking(listenSocket);
}

ConnectionServer::~ConnectionServer() = default;

void ConnectionServer::halt() { impl_->halt(); }

void ConnectionServer::serve() {
  if (impl_->halted.load()) return;
  // The threads inherit the mask: a write to a peer that went away fails with EPIPE in them.
  sigset_t pipe, previous;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, &previous);
  std::vector<std::thread> threads;
  try {
    for (int i = 0; i < impl_->limits.workers; ++i) {
      threads.emplace_back([this] { impl_->workerLoop(); });
    }
    threads.emplace_back([this] { impl_->pollLoop(); });
  } catch (const std::system_error& e) {
    LOQ1_TRACE(loq1::kError, "Error: cannot start the listener's threads (%s)", e.what());
    impl_->halt();
    {
      std::lock_guard<std::mutex> lock(impl_->mutex);
      impl_->workersEnd = true;
    }
    impl_->work.notify_all();
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  for (auto& thread : threads) thread.join();
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->returned.clear();
}

}  // namespace datahub
