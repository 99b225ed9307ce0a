// The serving side: registrations, listeners and rpc__listen.
//
// rpc__listen serves with `maxCalls` threads (the calling one among them), each with an epoll set
// of its own. Every thread watches every listener; an accepted connection is handed to the threads
// in turn and stays with its thread, which reads what has arrived without blocking and, once a
// frame is whole, runs the call and writes the answer itself. So at most `maxCalls` calls run at
// once, a partial frame costs no thread while its peer is silent, and a thread is held by one peer
// only while that peer's answer is written (bounded by the read time-out). A call that runs long
// delays the other connections of its thread, not those of the others.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/base/fault.h"
#include "platform/rpc/rpc.h"
#include "platform/rpc/rpc_frame.h"
#include "platform/rpc/rpc_internal.h"
#include "platform/rpc/rpc_settings.h"
#include "platform/trace/trace.h"

using rpc_internal::Clock;
using rpc_internal::Io;

using rpc_internal::setStatus;

namespace {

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

class Server;

// Process-wide server state; never destroyed (see rpc.h).
struct ServerState {
  std::mutex mutex;
  std::vector<Registration> registrations;
  std::vector<std::pair<NcsUuid, NcsUuid>> objects;  // object, type
  std::vector<Listener> listeners;
  bool listening = false;
  Server* server = nullptr;  // while rpc__listen serves
  std::atomic<uint64_t> generation{1};  // of registrations and objects: bumped by every change
};
ServerState& state() {
  static ServerState* s = new ServerState;
  return *s;
}

// Hands a new listener to the running server, if any (under the state lock).
void watchIfServing(ServerState& s, const Listener& listener);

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
    watchIfServing(s, s.listeners.back());
  }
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

// A copy of the registrations, refreshed when they change; one per listen thread, so the threads
// do not meet on the state lock for every call.
struct RegistrationCache {
  uint64_t generation = 0;
  std::vector<Registration> registrations;
  std::vector<std::pair<NcsUuid, NcsUuid>> objects;
};

void inquireInterfaces(rpc_handle_t, uint8_t* request, uint32_t requestLength, uint8_t*,
                       uint32_t replyBufferSize, uint32_t, const void*, uint8_t** replyPacket,
                       uint32_t* replyLength, uint8_t* mustFree, uint32_t* status) {
  if (requestLength != 4) HOP1__Raise(rpc_status::kInvalidArgument);
  uint32_t maximum;
  std::memcpy(&maximum, request + rpc__data_offset(), 4);
  maximum = std::min<uint32_t>(maximum, 256);
  std::vector<rrpc_interface_record> records;
  {
    ServerState& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    for (const auto& r : s.registrations) {
      if (records.size() >= maximum) break;
      bool seen = std::any_of(records.begin(), records.end(),
                              [&](const rrpc_interface_record& held) { return uuid__equal(&held.id, &r.spec->id); });
      if (seen) continue;
      rrpc_interface_record record{};
      record.id = r.spec->id;
      record.version = r.spec->version;
      record.operationCount = r.spec->operationCount;
      records.push_back(record);
    }
  }
  uint32_t count = static_cast<uint32_t>(records.size());
  uint32_t size = 4 + count * static_cast<uint32_t>(sizeof(rrpc_interface_record));
  if (rpc__data_offset() + size > replyBufferSize) {
    *replyPacket = rpc__alloc_pkt(size);
    if (!*replyPacket) HOP1__Raise(rpc_status::kNoMemory);
    *mustFree = 0xFF;
  }
  uint8_t* out = *replyPacket + rpc__data_offset();
  std::memcpy(out, &count, 4);
  if (count) std::memcpy(out + 4, records.data(), count * sizeof(rrpc_interface_record));
  *replyLength = size;
  *status = 0;
}
constexpr rpc_server_stub_t kInquiryStubs[] = {inquireInterfaces};

Dispatch findManager(const FrameHeader& frame, RegistrationCache& cache) {
  if (uuid__equal(&frame.interfaceId, &rpc_internal::rrpcSpec().id)) {
    Dispatch d;
    if (frame.interfaceVersion != rpc_internal::rrpcSpec().version) {
      d.rejectStatus = rpc_status::kWrongVersion;
    } else if (frame.operation != 0) {
      d.rejectStatus = rpc_status::kOperationOutOfRange;
    } else {
      d.registration = {&rpc_internal::rrpcSpec(), uuid__nil, kInquiryStubs, nullptr};
    }
    return d;
  }
  ServerState& s = state();
  uint64_t now = s.generation.load(std::memory_order_acquire);
  if (cache.generation != now) {
    std::lock_guard<std::mutex> lock(s.mutex);
    cache.registrations = s.registrations;
    cache.objects = s.objects;
    cache.generation = s.generation.load(std::memory_order_relaxed);
  }
  NcsUuid type = uuid__nil;
  for (const auto& [object, objectType] : cache.objects) {
    if (uuid__equal(&object, &frame.objectId)) type = objectType;
  }
  Dispatch d;
  d.rejectStatus = rpc_status::kUnknownInterface;
  for (const auto& r : cache.registrations) {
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
               const RpcSettings& settings, RegistrationCache& cache, uint32_t callSlot) {
  FrameHeader answer = c.frame;
  answer.drep = ZOBR1_StaticData;
  answer.bodyLength = 0;
  answer.status = 0;
  uint8_t* replyPacket = replyBuffer;
  uint32_t replyLength = 0;
  uint8_t mustFree = 0;
  Dispatch d = findManager(c.frame, cache);
  if (d.rejectStatus != 0) {
    answer.kind = FrameKind::kReject;
    answer.status = d.rejectStatus;
  } else {
    rpc_handle_t handle = rpc_internal::openCallBinding(callSlot, c.frame.objectId, c.peer);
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
    rpc_internal::closeCallBinding(handle);
    answer.drep = rpc_internal::takeDeclaredReplyRepresentation();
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
// Bodies up to this size are not counted against the buffered-bytes budget: the connection limit
// already bounds them (256 connections hold at most 16 MiB).
constexpr uint64_t kUncountedBody = 64 * 1024;
constexpr uint64_t kWakeId = 0;
constexpr uint64_t kFirstConnectionId = uint64_t{1} << 40;  // below: listener descriptors + 1

class Server {
 public:
  explicit Server(uint32_t maxCalls) : settings_(rpcSettings()) {
    for (uint32_t i = 0; i < maxCalls; ++i) {
      loops_.push_back(std::make_unique<Loop>());
      loops_.back()->callSlot = i;
    }
  }
  bool ready() const {
    for (const auto& loop : loops_) {
      if (loop->epoll < 0 || loop->wakeFd < 0) return false;
    }
    return true;
  }

  // Called under the server-state lock, for every listener before run() and for new ones later.
  void watchListener(const Listener& listener) {
    {
      std::lock_guard<std::mutex> lock(sharedMutex_);
      listeners_[listener.fd] = listener;
    }
    for (auto& loop : loops_) {
      epoll_event ev{};
      ev.events = EPOLLIN | EPOLLEXCLUSIVE;
      ev.data.u64 = static_cast<uint64_t>(listener.fd) + 1;
      epoll_ctl(loop->epoll, EPOLL_CTL_ADD, listener.fd, &ev);
    }
  }

  void stop() {
    stopping_ = true;
    for (auto& loop : loops_) loop->wake();
  }

  // Serves on the calling thread and one more thread per further loop until stop(); every call
  // has ended on return.
  void run() {
    std::vector<std::thread> threads;
    for (size_t i = 1; i < loops_.size(); ++i) threads.emplace_back([this, i] { work(*loops_[i]); });
    work(*loops_[0]);
    for (auto& t : threads) t.join();
  }

 private:
  // One thread's loop: its own epoll set and the connections handed to it. Connections are spread
  // over the loops in turn; a loop runs one call at a time, so a caller keeps meeting the same
  // (warm) thread, as with a thread per connection, while the thread count stays bounded.
  struct Loop {
    Loop() {
      epoll = epoll_create1(EPOLL_CLOEXEC);
      wakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.u64 = kWakeId;
      epoll_ctl(epoll, EPOLL_CTL_ADD, wakeFd, &ev);
    }
    ~Loop() {
      connections.clear();
      close(epoll);
      close(wakeFd);
    }
    void wake() {
      uint64_t one = 1;
      ssize_t n = write(wakeFd, &one, sizeof one);
      (void)n;  // a full counter wakes the loop as well
    }
    int epoll = -1;
    int wakeFd = -1;
    // Loop thread only:
    std::unordered_map<uint64_t, std::unique_ptr<Connection>> connections;
    std::vector<uint64_t> waitingForRoom;
    uint64_t nextId = kFirstConnectionId;
    Clock::time_point lastSweep = Clock::now();
    RegistrationCache registrations;
    uint32_t callSlot = 0;  // of rpc_internal::openCallBinding
    // Handed over by the thread that accepted them, under `incomingMutex`:
    std::mutex incomingMutex;
    std::vector<std::unique_ptr<Connection>> incoming;
  };

  void work(Loop& loop) {
    uint8_t replyBuffer[kReplyBufferSize];
    epoll_event events[16];
    while (!stopping_) {
      int n = epoll_wait(loop.epoll, events, 16, 250);
      if (stopping_) return;
      if (n < 0 && errno != EINTR) {
        LOQ1_TRACE(loq1::kError, "Error: epoll_wait of a listen thread failed, errno <%d>", errno);
        return;
      }
      for (int i = 0; i < n && !stopping_; ++i) {
        uint64_t id = events[i].data.u64;
        if (id >= kFirstConnectionId) {
          serveConnection(loop, id, replyBuffer);
        } else if (id == kWakeId) {
          uint64_t count;
          ssize_t r = read(loop.wakeFd, &count, sizeof count);
          (void)r;
          adoptIncoming(loop);
          retryWaiting(loop);
        } else {
          acceptAll(static_cast<int>(id - 1));
        }
      }
      sweep(loop);
    }
  }

  void acceptAll(int listenerFd) {
    uint16_t family;
    {
      std::lock_guard<std::mutex> lock(sharedMutex_);
      auto it = listeners_.find(listenerFd);
      if (it == listeners_.end()) return;
      family = it->second.family;
    }
    for (;;) {
      sockaddr_in peer{};
      socklen_t size = sizeof peer;
      int fd = accept4(listenerFd, reinterpret_cast<sockaddr*>(&peer), &size,
                       SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return;  // EAGAIN, or out of descriptors until a connection closes
      }
      if (connectionCount_.fetch_add(1) >= settings_.maxConnections) {
        connectionCount_.fetch_sub(1);
        sendRejectAndClose(fd, 0, rpc_status::kServerBusy);
        close(fd);
        continue;
      }
      int one = 1;
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      auto c = std::make_unique<Connection>();
      c->fd = fd;
      c->peer.family = family;
      c->peer.port = ntohs(peer.sin_port);
      std::memcpy(c->peer.netaddr, &peer.sin_addr, 4);
      c->lastActivity = Clock::now();
      Loop& target = *loops_[nextLoop_.fetch_add(1) % loops_.size()];
      {
        std::lock_guard<std::mutex> lock(target.incomingMutex);
        target.incoming.push_back(std::move(c));
      }
      target.wake();
    }
  }

  void adoptIncoming(Loop& loop) {
    std::vector<std::unique_ptr<Connection>> arrived;
    {
      std::lock_guard<std::mutex> lock(loop.incomingMutex);
      arrived.swap(loop.incoming);
    }
    for (auto& c : arrived) {
      uint64_t id = loop.nextId++;
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.u64 = id;
      epoll_ctl(loop.epoll, EPOLL_CTL_ADD, c->fd, &ev);
      loop.connections[id] = std::move(c);
    }
  }

  enum class ReadResult { kNeedMore, kFrameReady, kWaitForRoom, kDrop };

  void serveConnection(Loop& loop, uint64_t id, uint8_t* replyBuffer) {
    auto it = loop.connections.find(id);
    if (it == loop.connections.end()) return;  // dropped after the event came
    Connection* c = it->second.get();
    uint32_t rejectStatus = 0;
    switch (readFrom(c, &rejectStatus)) {
      case ReadResult::kNeedMore:
        return;
      case ReadResult::kWaitForRoom:
        LOQ1_TRACE(loq1::kFlow, "Note: a request of <%u> bytes waits for buffer room", c->frame.bodyLength);
        setInterest(loop, id, c, 0);  // not read until the budget has room
        loop.waitingForRoom.push_back(id);
        return;
      case ReadResult::kDrop:
        if (rejectStatus) sendRejectAndClose(c->fd, callIdOf(c->header, c->have), rejectStatus);
        drop(loop, id);
        return;
      case ReadResult::kFrameReady:
        break;
    }
    // serveCall answers the stub's own faults; anything else (a failed allocation of the runtime)
    // costs this connection, never the thread.
    try {
      uint32_t fault = HOP1_RunInFrame([&] {
        c->keep = serveCall(*c, replyBuffer, kReplyBufferSize, settings_, loop.registrations, loop.callSlot);
      });
      if (fault != 0) c->keep = false;
    } catch (...) {
      c->keep = false;
    }
    releaseRoom(c);
    c->resetFrame();
    c->lastActivity = Clock::now();
    if (!c->keep) drop(loop, id);
  }

  void setInterest(Loop& loop, uint64_t id, Connection* c, uint32_t events) {
    epoll_event ev{};
    ev.events = events;
    ev.data.u64 = id;
    epoll_ctl(loop.epoll, EPOLL_CTL_MOD, c->fd, &ev);
  }

  void drop(Loop& loop, uint64_t id) {
    auto it = loop.connections.find(id);
    if (it == loop.connections.end()) return;
    releaseRoom(it->second.get());
    loop.connections.erase(it);  // closes the socket, which leaves the epoll set
    connectionCount_.fetch_sub(1);
  }

  // Reserves the body's bytes against the budget and allocates it; false while there is no room.
  bool claimRoom(Connection* c) {
    uint64_t need = c->frame.bodyLength;
    if (need > kUncountedBody) {
      std::lock_guard<std::mutex> lock(sharedMutex_);
      if (buffered_ > 0 && buffered_ + need > settings_.maxBufferedBytes) {
        ++waiting_;
        return false;
      }
      buffered_ += need;
      c->reserved = need;
    }
    c->packet = rpc__alloc_pkt(c->frame.bodyLength);
    if (c->packet) std::memcpy(c->packet, c->header, kFrameHeaderSize);
    return true;
  }

  void releaseRoom(Connection* c) {
    if (c->reserved == 0) return;
    bool someoneWaits;
    {
      std::lock_guard<std::mutex> lock(sharedMutex_);
      buffered_ -= c->reserved;
      c->reserved = 0;
      someoneWaits = waiting_ > 0;
      waiting_ = 0;
    }
    if (someoneWaits) {
      for (auto& loop : loops_) loop->wake();
    }
  }

  // Connections that waited for room read again; their unread bytes make them ready at once.
  void retryWaiting(Loop& loop) {
    std::vector<uint64_t> waiting;
    waiting.swap(loop.waitingForRoom);
    for (uint64_t id : waiting) {
      auto it = loop.connections.find(id);
      if (it != loop.connections.end()) setInterest(loop, id, it->second.get(), EPOLLIN);
    }
  }

  ReadResult readFrom(Connection* c, uint32_t* rejectStatus) {
    if (c->headerDone && !c->packet) {  // came back after waiting for room
      if (!claimRoom(c)) return ReadResult::kWaitForRoom;
      if (!c->packet) {
        *rejectStatus = rpc_status::kNoMemory;
        return ReadResult::kDrop;
      }
      if (c->frame.bodyLength == 0) return ReadResult::kFrameReady;
    }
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
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return ReadResult::kNeedMore;
      if (n <= 0) {
        // End of stream: between frames a plain close; inside one a truncated frame.
        if (n == 0 && c->inFrame()) *rejectStatus = rpc_status::kProtocolError;
        return ReadResult::kDrop;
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
          *rejectStatus = st;
          return ReadResult::kDrop;
        }
        c->headerDone = true;
        if (!claimRoom(c)) return ReadResult::kWaitForRoom;
        if (!c->packet) {
          *rejectStatus = rpc_status::kNoMemory;
          return ReadResult::kDrop;
        }
      }
      if (c->headerDone && c->have == kFrameHeaderSize + size_t{c->frame.bodyLength}) {
        return ReadResult::kFrameReady;
      }
    }
  }

  // Drops this loop's connections that are silent past their time-out, at most every 100 ms.
  void sweep(Loop& loop) {
    auto now = Clock::now();
    if (now - loop.lastSweep < std::chrono::milliseconds(100)) return;
    loop.lastSweep = now;
    std::vector<uint64_t> late;
    for (auto& [id, c] : loop.connections) {
      if (c->headerDone && !c->packet) continue;  // waiting for room is not the caller's silence
      bool silent = c->inFrame() ? now - c->lastActivity >= settings_.readTimeout ||
                                       now - c->frameStart >= settings_.frameTimeout
                                 : now - c->lastActivity >= settings_.idleTimeout;
      if (!silent) continue;
      if (c->inFrame()) {
        LOQ1_TRACE(loq1::kFlow, "Note: dropping a silent caller on port <%u>", c->peer.port);
      }
      late.push_back(id);
    }
    for (uint64_t id : late) drop(loop, id);
  }

  const RpcSettings settings_;
  std::vector<std::unique_ptr<Loop>> loops_;
  std::atomic<bool> stopping_{false};
  std::atomic<size_t> connectionCount_{0};
  std::atomic<size_t> nextLoop_{0};
  // Under sharedMutex_: the listeners and the budget of buffered request bytes.
  std::mutex sharedMutex_;
  std::map<int, Listener> listeners_;
  uint64_t buffered_ = 0;
  uint32_t waiting_ = 0;
};

void watchIfServing(ServerState& s, const Listener& listener) {
  if (s.server) s.server->watchListener(listener);
}

}  // namespace

const RpcInterfaceSpec& rpc_internal::rrpcSpec() {
  static constexpr RpcInterfaceSpec spec = [] {
    RpcInterfaceSpec x{};
    x.version = 0;
    x.operationCount = 1;
    x.id = NcsUuid{0x47f5a0c1, 0x0001, 0, 0x0d, {0x72, 0x72, 0x70, 0x63, 0x00, 0x00, 0x01}};
    return x;
  }();
  return spec;
}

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
      s.generation.fetch_add(1, std::memory_order_release);
      setStatus(status, 0);
      return;
    }
  }
  s.objects.emplace_back(*object, *type);
  s.generation.fetch_add(1, std::memory_order_release);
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
      s.generation.fetch_add(1, std::memory_order_release);
      setStatus(status, 0);
      return;
    }
  }
  s.registrations.push_back({spec, *type, serverVector, managerVector});
  s.generation.fetch_add(1, std::memory_order_release);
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
  s.generation.fetch_add(1, std::memory_order_release);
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
  Server server(std::clamp<uint32_t>(maxCalls, 1, 256));
  if (!server.ready()) {
    setStatus(status, rpc_status::kCommFailure);
    return;
  }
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
    s.server = &server;
    for (const auto& l : s.listeners) server.watchListener(l);
  }
  LOQ1_TRACE(loq1::kFlow, "Note: listening with at most <%u> calls at once", std::clamp<uint32_t>(maxCalls, 1, 256));
  server.run();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.server = nullptr;
  closeListeners(s);
  s.listening = false;
  setStatus(status, 0);
}

void rpc__shutdown(uint32_t* status) {
  ServerState& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (s.server) {
    s.server->stop();
  } else {
    closeListeners(s);
  }
  setStatus(status, 0);
}

bool rpcListening() {
  ServerState& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  return s.listening;
}
