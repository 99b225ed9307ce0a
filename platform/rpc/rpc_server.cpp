// The serving side: registrations, listeners and rpc__listen.
//
// rpc__listen runs one poll loop on the calling thread and `maxCalls` worker threads. The loop
// accepts on every listener and reads request frames from every connection without blocking; a
// complete frame goes to the workers' queue, and its connection is not read again until the
// worker has answered and handed it back. So a slow or silent peer costs the loop nothing and
// holds a worker only while its reply is written (bounded by the read time-out).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include "platform/base/fault.h"
#include "platform/rpc/rpc.h"
#include "platform/rpc/rpc_frame.h"
#include "platform/rpc/rpc_internal.h"
#include "platform/rpc/rpc_settings.h"
#include "platform/trace/trace.h"

using rpc_internal::Clock;
using rpc_internal::Io;

namespace {

void setStatus(uint32_t* status, uint32_t value) {
  if (status) *status = value;
}

struct Registration {
  const RpcInterfaceSpec* spec;
  NcsUuid type;
  rpc_server_epv_t serverVector;
  const void* managerVector;
};

struct Listener {
  int fd;
  uint16_t family;
};

// Process-wide server state; never destroyed (see rpc.h).
struct ServerState {
  std::mutex mutex;
  std::vector<Registration> registrations;
  std::vector<std::pair<NcsUuid, NcsUuid>> objects;  // object, type
  std::vector<Listener> listeners;
  bool listening = false;
  bool stopRequested = false;
  int wakeFd = -1;  // eventfd: new listeners, returned connections, stop
};
ServerState& state() {
  static ServerState* s = [] {
    auto* created = new ServerState;
    created->wakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    return created;
  }();
  return *s;
}

void wake() {
  uint64_t one = 1;
  ssize_t n = write(state().wakeFd, &one, sizeof one);
  (void)n;  // a full counter already wakes the loop
}

void closeListeners(ServerState& s) {
  for (auto& l : s.listeners) close(l.fd);
  s.listeners.clear();
}

void addListener(uint32_t family, uint16_t port, RpcSocketAddress* address, uint32_t* length,
                 uint32_t* status) {
  if (!rpcFamilyUsable(family)) {
    setStatus(status, rpc_status::kFamilyNotUsable);
    return;
  }
  if (!address || !length || *length < kSocketAddressLength) {
    setStatus(status, rpc_status::kBufferTooSmall);
    return;
  }
  RpcSettings settings = rpcSettings();
  sockaddr_in in{};
  in.sin_family = AF_INET;
  in.sin_port = htons(port);
  if (inet_pton(AF_INET, settings.listenAddress.c_str(), &in.sin_addr) != 1) {
    setStatus(status, rpc_status::kInvalidName);
    return;
  }
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    setStatus(status, rpc_status::kCommFailure);
    return;
  }
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (bind(fd, reinterpret_cast<sockaddr*>(&in), sizeof in) != 0 || listen(fd, SOMAXCONN) != 0) {
    int error = errno;
    close(fd);
    setStatus(status, error == EADDRINUSE      ? rpc_status::kAddressInUse
                      : error == EADDRNOTAVAIL ? rpc_status::kInvalidName
                                               : rpc_status::kCommFailure);
    return;
  }
  socklen_t size = sizeof in;
  getsockname(fd, reinterpret_cast<sockaddr*>(&in), &size);
  RpcSocketAddress result{};
  result.family = static_cast<uint16_t>(family);
  result.port = ntohs(in.sin_port);
  std::memcpy(result.netaddr, &in.sin_addr, 4);
  {
    ServerState& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.listeners.push_back({fd, static_cast<uint16_t>(family)});
  }
  wake();
  *address = result;
  *length = kSocketAddressLength;
  setStatus(status, 0);
}

// ---- one connection of a server

struct Connection {
  int fd = -1;
  RpcSocketAddress peer{};
  uint8_t header[kFrameHeaderSize];
  size_t have = 0;  // bytes of the current frame read so far (header included)
  bool headerDone = false;
  bool waitingForRoom = false;  // header read; its body does not fit the buffered-bytes budget yet
  FrameHeader frame;
  uint8_t* packet = nullptr;  // rpc__alloc_pkt of the body, once the header is accepted
  uint64_t reserved = 0;      // bytes counted against the budget
  Clock::time_point lastActivity;
  Clock::time_point frameStart;
  bool keep = true;  // set false by a worker when the connection must close

  ~Connection() {
    if (packet) rpc__free_pkt(packet);
    if (fd >= 0) close(fd);
  }
  void resetFrame() {
    have = 0;
    headerDone = false;
    waitingForRoom = false;
    if (packet) rpc__free_pkt(packet);
    packet = nullptr;
  }
  bool inFrame() const { return have > 0; }
};

// A best-effort answer on a connection about to close (busy, malformed frame).
void sendRejectAndClose(int fd, uint32_t callId, uint32_t status) {
  FrameHeader h;
  h.kind = FrameKind::kReject;
  h.drep = ZOBR1_StaticData;
  h.callId = callId;
  h.status = status;
  uint8_t bytes[kFrameHeaderSize];
  encodeFrameHeader(h, bytes);
  ssize_t n = send(fd, bytes, sizeof bytes, MSG_NOSIGNAL | MSG_DONTWAIT);
  (void)n;
  shutdown(fd, SHUT_WR);
  // Unread request bytes would turn the close into a reset that can overtake the answer.
  uint8_t drain[4096];
  while (recv(fd, drain, sizeof drain, MSG_DONTWAIT) > 0) {
  }
}

uint32_t callIdOf(const uint8_t* header, size_t have) {
  if (have < 56) return 0;
  return uint32_t{header[52]} << 24 | uint32_t{header[53]} << 16 | uint32_t{header[54]} << 8 | header[55];
}

// ---- dispatch of one request on a worker

struct Dispatch {
  uint32_t rejectStatus = 0;
  Registration registration{};
};

Dispatch findManager(const FrameHeader& frame) {
  ServerState& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  NcsUuid type = uuid__nil;
  for (const auto& [object, objectType] : s.objects) {
    if (uuid__equal(&object, &frame.objectId)) type = objectType;
  }
  Dispatch d;
  d.rejectStatus = rpc_status::kUnknownInterface;
  for (const auto& r : s.registrations) {
    if (!uuid__equal(&r.spec->id, &frame.interfaceId)) continue;
    if (r.spec->version != frame.interfaceVersion) {
      d.rejectStatus = rpc_status::kWrongVersion;
      continue;
    }
    if (!uuid__equal(&r.type, &type)) continue;
    if (frame.operation >= r.spec->operationCount || !r.serverVector[frame.operation]) {
      d.rejectStatus = rpc_status::kOperationOutOfRange;
      return d;
    }
    d.rejectStatus = 0;
    d.registration = r;
    return d;
  }
  return d;
}

// Runs the call and writes its answer; answers false when the connection must close.
bool serveCall(Connection& c, uint8_t* replyBuffer, uint32_t replyBufferSize,
               const RpcSettings& settings) {
  FrameHeader answer = c.frame;
  answer.drep = ZOBR1_StaticData;
  answer.bodyLength = 0;
  answer.status = 0;
  uint8_t* replyPacket = replyBuffer;
  uint32_t replyLength = 0;
  uint8_t mustFree = 0;
  Dispatch d = findManager(c.frame);
  if (d.rejectStatus != 0) {
    answer.kind = FrameKind::kReject;
    answer.status = d.rejectStatus;
  } else {
    rpc_internal::Binding callBinding;
    callBinding.object = c.frame.objectId;
    callBinding.address = c.peer;
    callBinding.length = kSocketAddressLength;
    callBinding.perCall = true;
    rpc_handle_t handle = rpc_internal::addBinding(callBinding);
    uint32_t st = 0;
    try {
      d.registration.serverVector[c.frame.operation](
          handle, c.packet, c.frame.bodyLength, replyBuffer, replyBufferSize, c.frame.drep,
          d.registration.managerVector, &replyPacket, &replyLength, &mustFree, &st);
    } catch (const HOP1_Fault& fault) {
      st = fault.status();
    } catch (const std::bad_alloc&) {
      st = rpc_status::kNoMemory;
    } catch (...) {
      st = rpc_status::kInternal;
    }
    rpc_internal::removeBinding(handle);
    bool fits = replyPacket == replyBuffer
                    ? kFrameHeaderSize + uint64_t{replyLength} <= replyBufferSize
                    : mustFree && replyPacket && replyLength <= rpc_internal::packetCapacity(replyPacket);
    if (st == 0 && !fits) {
      LOQ1_TRACE(loq1::kError, "Error: server stub of operation <%u> gave a reply of <%u> bytes outside its packet",
                 c.frame.operation, replyLength);
      st = rpc_status::kInternal;
    }
    if (st != 0) {
      if (mustFree && replyPacket != replyBuffer) rpc__free_pkt(replyPacket);
      mustFree = 0;
      replyPacket = replyBuffer;
      answer.kind = FrameKind::kFault;
      answer.status = st;
    } else {
      answer.kind = FrameKind::kReply;
      answer.bodyLength = replyLength;
    }
  }
  rpc__free_pkt(c.packet);
  c.packet = nullptr;
  encodeFrameHeader(answer, replyPacket);
  Io io = rpc_internal::writeAll(c.fd, replyPacket, kFrameHeaderSize + size_t{answer.bodyLength},
                                 Clock::now() + settings.readTimeout);
  if (mustFree && replyPacket != replyBuffer) rpc__free_pkt(replyPacket);
  return io == Io::kOk;
}

// ---- the listen loop

constexpr uint32_t kReplyBufferSize = 1024;

class Server {
 public:
  explicit Server(uint32_t maxCalls) : settings_(rpcSettings()), maxCalls_(maxCalls) {}

  void run() {
    for (uint32_t i = 0; i < maxCalls_; ++i) workers_.emplace_back([this] { work(); });
    loop();
    {
      std::lock_guard<std::mutex> lock(queueMutex_);
      stopping_ = true;
      queue_.clear();  // calls not started are dropped with their connections
    }
    queueReady_.notify_all();
    for (auto& w : workers_) w.join();
    returned_.clear();
    active_.clear();
  }

 private:
  void work() {
    uint8_t replyBuffer[kReplyBufferSize];
    for (;;) {
      std::unique_ptr<Connection> c;
      {
        std::unique_lock<std::mutex> lock(queueMutex_);
        queueReady_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
        if (stopping_) return;
        c = std::move(queue_.front());
        queue_.pop_front();
      }
      uint32_t fault = HOP1_RunInFrame([&] { c->keep = serveCall(*c, replyBuffer, kReplyBufferSize, settings_); });
      if (fault != 0) c->keep = false;
      {
        std::lock_guard<std::mutex> lock(queueMutex_);
        if (stopping_) return;  // the connection closes with `c`
        returned_.push_back(std::move(c));
      }
      wake();
    }
  }

  void loop() {
    ServerState& s = state();
    std::vector<pollfd> polled;
    std::vector<Connection*> polledConnections;
    for (;;) {
      std::vector<Listener> listeners;
      {
        std::lock_guard<std::mutex> lock(s.mutex);
        if (s.stopRequested) return;
        listeners = s.listeners;
      }
      takeReturned();
      admitWaiting();
      polled.clear();
      polledConnections.clear();
      polled.push_back({s.wakeFd, POLLIN, 0});
      for (auto& l : listeners) polled.push_back({l.fd, POLLIN, 0});
      for (auto& [id, c] : active_) {
        if (c->waitingForRoom) continue;
        polled.push_back({c->fd, POLLIN, 0});
        polledConnections.push_back(c.get());
      }
      int ready = poll(polled.data(), polled.size(), nextTimeoutMs());
      if (ready < 0 && errno != EINTR) {
        LOQ1_TRACE(loq1::kError, "Error: poll of the listen loop failed, errno <%d>", errno);
        return;
      }
      if (polled[0].revents) {
        uint64_t count;
        ssize_t n = read(s.wakeFd, &count, sizeof count);
        (void)n;
      }
      for (size_t i = 0; i < listeners.size(); ++i) {
        if (polled[1 + i].revents) acceptAll(listeners[i]);
      }
      size_t first = 1 + listeners.size();
      std::vector<Connection*> toRead;
      for (size_t i = 0; i < polledConnections.size(); ++i) {
        if (polled[first + i].revents) toRead.push_back(polledConnections[i]);
      }
      for (Connection* c : toRead) readFrom(c);
      expire();
    }
  }

  int nextTimeoutMs() {
    auto now = Clock::now();
    auto next = now + std::chrono::seconds(1);
    for (auto& [id, c] : active_) {
      if (c->waitingForRoom) continue;
      if (c->inFrame()) {
        next = std::min(next, c->lastActivity + settings_.readTimeout);
        next = std::min(next, c->frameStart + settings_.frameTimeout);
      } else {
        next = std::min(next, c->lastActivity + settings_.idleTimeout);
      }
    }
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(next - now).count();
    return ms < 0 ? 0 : static_cast<int>(ms) + 1;
  }

  void takeReturned() {
    std::vector<std::unique_ptr<Connection>> back;
    {
      std::lock_guard<std::mutex> lock(queueMutex_);
      back.swap(returned_);
    }
    for (auto& c : back) {
      buffered_ -= c->reserved;
      c->reserved = 0;
      --inCalls_;
      if (!c->keep) continue;  // closed as it goes
      c->resetFrame();
      c->lastActivity = Clock::now();
      active_[nextId_++] = std::move(c);
    }
  }

  void acceptAll(const Listener& listener) {
    for (;;) {
      sockaddr_in peer{};
      socklen_t size = sizeof peer;
      int fd = accept4(listener.fd, reinterpret_cast<sockaddr*>(&peer), &size,
                       SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return;  // EAGAIN, or out of descriptors until a connection closes
      }
      if (active_.size() + inCalls_ >= settings_.maxConnections) {
        sendRejectAndClose(fd, 0, rpc_status::kServerBusy);
        close(fd);
        continue;
      }
      int one = 1;
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      auto c = std::make_unique<Connection>();
      c->fd = fd;
      c->peer.family = listener.family;
      c->peer.port = ntohs(peer.sin_port);
      std::memcpy(c->peer.netaddr, &peer.sin_addr, 4);
      c->lastActivity = Clock::now();
      active_[nextId_++] = std::move(c);
    }
  }

  std::map<uint64_t, std::unique_ptr<Connection>>::iterator find(Connection* c) {
    for (auto it = active_.begin(); it != active_.end(); ++it) {
      if (it->second.get() == c) return it;
    }
    return active_.end();
  }

  void drop(Connection* c, uint32_t rejectStatus) {
    auto it = find(c);
    if (it == active_.end()) return;
    if (rejectStatus) sendRejectAndClose(c->fd, callIdOf(c->header, c->have), rejectStatus);
    buffered_ -= c->reserved;
    active_.erase(it);
  }

  // Allocates the body of a connection whose header is accepted, when the budget has room.
  bool claimRoom(Connection* c) {
    uint64_t need = c->frame.bodyLength;
    if (buffered_ > 0 && buffered_ + need > settings_.maxBufferedBytes) {
      c->waitingForRoom = true;
      return false;
    }
    c->packet = rpc__alloc_pkt(c->frame.bodyLength);
    if (!c->packet) {
      drop(c, rpc_status::kNoMemory);
      return false;
    }
    std::memcpy(c->packet, c->header, kFrameHeaderSize);
    c->reserved = need;
    buffered_ += need;
    c->waitingForRoom = false;
    c->lastActivity = Clock::now();
    return true;
  }

  void admitWaiting() {
    std::vector<Connection*> waiting;
    for (auto& [id, c] : active_) {
      if (c->waitingForRoom) waiting.push_back(c.get());
    }
    for (Connection* c : waiting) {
      if (claimRoom(c) && c->frame.bodyLength == 0) dispatch(c);
    }
  }

  void dispatch(Connection* c) {
    auto it = find(c);
    std::unique_ptr<Connection> owned = std::move(it->second);
    active_.erase(it);
    ++inCalls_;
    {
      std::lock_guard<std::mutex> lock(queueMutex_);
      queue_.push_back(std::move(owned));
    }
    queueReady_.notify_one();
  }

  void readFrom(Connection* c) {
    for (;;) {
      uint8_t* target;
      size_t want;
      if (!c->headerDone) {
        target = c->header + c->have;
        want = kFrameHeaderSize - c->have;
      } else {
        target = c->packet + c->have;
        want = kFrameHeaderSize + size_t{c->frame.bodyLength} - c->have;
      }
      ssize_t n = recv(c->fd, target, want, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      if (n <= 0) {
        // End of stream: between frames a plain close; inside one a truncated frame.
        drop(c, n == 0 && c->inFrame() ? rpc_status::kProtocolError : 0);
        return;
      }
      auto now = Clock::now();
      if (!c->inFrame()) c->frameStart = now;
      c->lastActivity = now;
      c->have += static_cast<size_t>(n);
      if (!c->headerDone && c->have == kFrameHeaderSize) {
        uint32_t st = decodeFrameHeader(c->header, kFrameHeaderSize, FrameSide::kServer, &c->frame);
        if (st != 0) {
          LOQ1_TRACE(loq1::kFlow, "Note: malformed request frame from port <%u>, status <0x%x>",
                     c->peer.port, st);
          drop(c, st);
          return;
        }
        c->headerDone = true;
        if (!claimRoom(c)) return;
      }
      if (c->headerDone && c->have == kFrameHeaderSize + size_t{c->frame.bodyLength}) {
        dispatch(c);
        return;
      }
    }
  }

  void expire() {
    auto now = Clock::now();
    std::vector<Connection*> late;
    for (auto& [id, c] : active_) {
      if (c->waitingForRoom) continue;
      bool silent = c->inFrame() ? now - c->lastActivity >= settings_.readTimeout ||
                                       now - c->frameStart >= settings_.frameTimeout
                                 : now - c->lastActivity >= settings_.idleTimeout;
      if (silent) late.push_back(c.get());
    }
    for (Connection* c : late) {
      if (c->inFrame()) {
        LOQ1_TRACE(loq1::kFlow, "Note: dropping a silent caller on port <%u>", c->peer.port);
      }
      drop(c, 0);
    }
  }

  RpcSettings settings_;
  uint32_t maxCalls_;
  std::vector<std::thread> workers_;
  // Loop thread only:
  std::map<uint64_t, std::unique_ptr<Connection>> active_;
  uint64_t nextId_ = 1;
  uint64_t buffered_ = 0;
  size_t inCalls_ = 0;
  // Shared with the workers, under queueMutex_:
  std::mutex queueMutex_;
  std::condition_variable queueReady_;
  std::deque<std::unique_ptr<Connection>> queue_;
  std::vector<std::unique_ptr<Connection>> returned_;
  bool stopping_ = false;
};

}  // namespace

// ---- registrations

void rpc__register_object(const NcsUuid* object, const NcsUuid* type, uint32_t* status) {
  if (!object || !type) {
    setStatus(status, rpc_status::kInvalidArgument);
    return;
  }
  ServerState& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  for (auto& [held, heldType] : s.objects) {
    if (uuid__equal(&held, object)) {
      heldType = *type;
      setStatus(status, 0);
      return;
    }
  }
  s.objects.emplace_back(*object, *type);
  setStatus(status, 0);
}

void rpc__register_mgr(const NcsUuid* type, const RpcInterfaceSpec* spec,
                       rpc_server_epv_t serverVector, const void* managerVector, uint32_t* status) {
  if (!type || !spec || !serverVector) {
    setStatus(status, rpc_status::kInvalidArgument);
    return;
  }
  ServerState& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  for (auto& r : s.registrations) {
    if (uuid__equal(&r.spec->id, &spec->id) && uuid__equal(&r.type, type)) {
      r = {spec, *type, serverVector, managerVector};
      setStatus(status, 0);
      return;
    }
  }
  s.registrations.push_back({spec, *type, serverVector, managerVector});
  setStatus(status, 0);
}

void rpc__unregister(const RpcInterfaceSpec* spec, uint32_t* status) {
  if (!spec) {
    setStatus(status, rpc_status::kInvalidArgument);
    return;
  }
  ServerState& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  size_t before = s.registrations.size();
  std::erase_if(s.registrations, [&](const Registration& r) { return uuid__equal(&r.spec->id, &spec->id); });
  setStatus(status, s.registrations.size() == before ? rpc_status::kNotRegistered : 0);
}

// ---- listeners

void rpc__use_family(uint32_t family, RpcSocketAddress* address, uint32_t* length, uint32_t* status) {
  addListener(family, 0, address, length, status);
}

void rpc__use_family_wk(uint32_t family, const RpcInterfaceSpec* spec, RpcSocketAddress* address,
                        uint32_t* length, uint32_t* status) {
  int slot = rpcWellKnownPortSlot(family);
  if (!spec || slot < 0 || spec->ports[slot] == 0) {
    setStatus(status, rpc_status::kInvalidArgument);
    return;
  }
  addListener(family, spec->ports[slot], address, length, status);
}

void rpc__listen(uint32_t maxCalls, uint32_t* status) {
  ServerState& s = state();
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    if (s.listening) {
      setStatus(status, rpc_status::kAlreadyListening);
      return;
    }
    if (s.listeners.empty()) {
      setStatus(status, rpc_status::kNoListener);
      return;
    }
    s.listening = true;
    s.stopRequested = false;
  }
  uint32_t threads = std::clamp<uint32_t>(maxCalls, 1, 256);
  LOQ1_TRACE(loq1::kFlow, "Note: listening with <%u> call threads", threads);
  {
    Server server(threads);
    server.run();
  }
  std::lock_guard<std::mutex> lock(s.mutex);
  closeListeners(s);
  s.listening = false;
  s.stopRequested = false;
  setStatus(status, 0);
}

void rpc__shutdown(uint32_t* status) {
  ServerState& s = state();
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    if (s.listening) {
      s.stopRequested = true;
    } else {
      closeListeners(s);
    }
  }
  wake();
  setStatus(status, 0);
}

bool rpcListening() {
  ServerState& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  return s.listening;
}
