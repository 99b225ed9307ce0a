// The serving side's listeners and listen threads: rpc__use_family, rpc__listen, rpc__shutdown.
//
// rpc__listen serves with `maxCalls` threads (the calling one among them), each with an epoll set
// of its own. Every thread watches every listener; an accepted connection is handed to the threads
// in turn and stays with its thread, which reads what has arrived without blocking and, once a
// frame is whole, runs the call (rpc_dispatch.h) and sends the answer without blocking
// (rpc_connection.h). So at most `maxCalls` calls run at once, and neither a silent caller nor one
// that leaves its answer untaken costs a thread. A call that runs long delays the other
// connections of its thread, not those of the others.
//
// Locks: the listener state's mutex, then a server's listener mutex; the budget's mutex, then a
// loop's hand-over mutex. A loop's connections are its own thread's and take no lock.
#include <arpa/inet.h>
#include <netinet/tcp.h>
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
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/base/fault.h"
#include "platform/rpc/rpc.h"
#include "platform/rpc/rpc_budget.h"
#include "platform/rpc/rpc_connection.h"
#include "platform/rpc/rpc_dispatch.h"
#include "platform/rpc/rpc_internal.h"
#include "platform/rpc/rpc_registrations.h"
#include "platform/rpc/rpc_settings.h"
#include "platform/trace/trace.h"

using rpc_internal::Clock;
using rpc_internal::Connection;
using rpc_internal::setStatus;

namespace {

struct Listener {
  int fd;
  uint16_t family;
};

class Server;

// Process-wide listener state; never destroyed (see rpc.h).
struct ListenerState {
  std::mutex mutex;
  std::vector<Listener> listeners;
  bool listening = false;
  Server* server = nullptr;  // while rpc__listen serves
};
ListenerState& state() {
  static ListenerState* s = new ListenerState;
  return *s;
}

// Hands a new listener to the running server, if any (under the state lock).
void watchIfServing(ListenerState& s, const Listener& listener);

void closeListeners(ListenerState& s) {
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
    ListenerState& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.listeners.push_back({fd, static_cast<uint16_t>(family)});
    watchIfServing(s, s.listeners.back());
  }
  *address = result;
  *length = kSocketAddressLength;
  setStatus(status, 0);
}

// ---- the listen threads

constexpr uint64_t kWakeId = 0;
constexpr uint64_t kFirstConnectionId = uint64_t{1} << 40;  // below: listener descriptors + 1
constexpr auto kSweepEvery = std::chrono::milliseconds(100);

class Server {
 public:
  explicit Server(uint32_t maxCalls) : settings_(rpcSettings()), budget_(settings_.maxBufferedBytes) {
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

  // Called under the listener state's lock, for every listener before run() and for new ones later.
  void watchListener(const Listener& listener) {
    {
      std::lock_guard<std::mutex> lock(listenersMutex_);
      listeners_[listener.fd] = listener;
    }
    for (auto& loop : loops_) watchListenerIn(*loop, listener.fd);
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
    // The loops' connections give their claims back as the loops go: nobody may be granted then.
    budget_.close();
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
      for (const auto& handedOver : incoming) close(handedOver.first);
      close(epoll);
      close(wakeFd);
    }
    void wake() {
      uint64_t one = 1;
      ssize_t n = write(wakeFd, &one, sizeof one);
      (void)n;  // a full counter wakes the loop as well
    }
    // From any thread: the budget made room for connection `id` (see RequestBudget).
    void roomGranted(uint64_t id) {
      {
        std::lock_guard<std::mutex> lock(handoffMutex);
        granted.push_back(id);
      }
      wake();
    }
    int epoll = -1;
    int wakeFd = -1;
    // Loop thread only:
    std::unordered_map<uint64_t, std::unique_ptr<Connection>> connections;
    uint64_t nextId = kFirstConnectionId;
    Clock::time_point lastSweep = Clock::now();
    // Listeners this loop stopped watching while the process had no descriptor to accept with,
    // and when it watches them again.
    std::vector<std::pair<int, Clock::time_point>> pausedListeners;
    rpc_internal::RegistrationCache registrations;
    uint32_t callSlot = 0;  // of rpc_internal::openCallBinding
    // Handed over by other threads, under `handoffMutex`: accepted sockets with their callers'
    // addresses, and connections whose budget room has been made.
    std::mutex handoffMutex;
    std::vector<std::pair<int, RpcSocketAddress>> incoming;
    std::vector<uint64_t> granted;
  };

  void work(Loop& loop) {
    uint8_t replyBuffer[rpc_internal::kReplyBufferSize];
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
          serveConnection(loop, id, events[i].events, replyBuffer);
        } else if (id == kWakeId) {
          uint64_t count;
          ssize_t r = read(loop.wakeFd, &count, sizeof count);
          (void)r;
          takeHandoffs(loop);
        } else {
          acceptAll(loop, static_cast<int>(id - 1));
        }
      }
      sweep(loop);
    }
  }

  void watchListenerIn(Loop& loop, int listenerFd) {
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLEXCLUSIVE;
    ev.data.u64 = static_cast<uint64_t>(listenerFd) + 1;
    epoll_ctl(loop.epoll, EPOLL_CTL_ADD, listenerFd, &ev);
  }

  void acceptAll(Loop& loop, int listenerFd) {
    uint16_t family;
    {
      std::lock_guard<std::mutex> lock(listenersMutex_);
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
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
          // The waiting connection keeps the listener ready: watching it on would spin this
          // thread until a descriptor is free.
          LOQ1_TRACE(loq1::kError, "Error: no descriptor to accept a connection, errno <%d>; trying again shortly", errno);
          epoll_ctl(loop.epoll, EPOLL_CTL_DEL, listenerFd, nullptr);
          loop.pausedListeners.emplace_back(listenerFd, Clock::now() + kSweepEvery);
        }
        return;
      }
      if (connectionCount_.fetch_add(1) >= settings_.maxConnections) {
        connectionCount_.fetch_sub(1);
        rpc_internal::sendRejectAndClose(fd, 0, rpc_status::kServerBusy);
        close(fd);
        continue;
      }
      int one = 1;
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      RpcSocketAddress address{};
      address.family = family;
      address.port = ntohs(peer.sin_port);
      std::memcpy(address.netaddr, &peer.sin_addr, 4);
      Loop& target = *loops_[nextLoop_.fetch_add(1) % loops_.size()];
      {
        std::lock_guard<std::mutex> lock(target.handoffMutex);
        target.incoming.emplace_back(fd, address);
      }
      target.wake();
    }
  }

  void takeHandoffs(Loop& loop) {
    std::vector<std::pair<int, RpcSocketAddress>> arrived;
    std::vector<uint64_t> granted;
    {
      std::lock_guard<std::mutex> lock(loop.handoffMutex);
      arrived.swap(loop.incoming);
      granted.swap(loop.granted);
    }
    for (const auto& [fd, peer] : arrived) {
      uint64_t id = loop.nextId++;
      loop.connections[id] = std::make_unique<Connection>(fd, peer, budget_, [&loop, id] { loop.roomGranted(id); });
      setInterest(loop, id, fd, EPOLLIN, EPOLL_CTL_ADD);
    }
    for (uint64_t id : granted) {
      auto it = loop.connections.find(id);
      if (it == loop.connections.end()) continue;  // dropped meanwhile, its claim given back
      if (!it->second->roomGranted(Clock::now())) {
        dropWithReject(loop, id, rpc_status::kNoMemory);
        continue;
      }
      // Its unread body makes it ready at once.
      setInterest(loop, id, it->second->fd(), EPOLLIN);
    }
  }

  void serveConnection(Loop& loop, uint64_t id, uint32_t events, uint8_t* replyBuffer) {
    auto it = loop.connections.find(id);
    if (it == loop.connections.end()) return;  // dropped after the event came
    Connection& c = *it->second;
    auto now = Clock::now();
    switch (c.phase()) {
      case Connection::Phase::kWaitingForRoom:
        // Only the caller's leaving reports it: a reset or failure ends it; an end of stream
        // before the whole frame came makes it a truncated frame that will never be served.
        if (events & (EPOLLERR | EPOLLHUP)) {
          drop(loop, id);
        } else if ((events & EPOLLRDHUP) && !c.frameArrivedWhole()) {
          dropWithReject(loop, id, rpc_status::kProtocolError);
        } else if (events & EPOLLRDHUP) {
          setInterest(loop, id, c.fd(), 0);  // a half-closed caller whose frame is all here waits on
        }
        return;
      case Connection::Phase::kAnswering:
        answered(loop, id, c, c.flush(now));
        return;
      case Connection::Phase::kReading:
        break;
    }
    uint32_t rejectStatus = 0;
    switch (c.read(now, &rejectStatus)) {
      case Connection::ReadResult::kNeedMore:
        return;
      case Connection::ReadResult::kWaitForRoom:
        setInterest(loop, id, c.fd(), EPOLLRDHUP);  // not read until the budget has made room
        return;
      case Connection::ReadResult::kDrop:
        dropWithReject(loop, id, rejectStatus);
        return;
      case Connection::ReadResult::kFrameReady:
        break;
    }
    // serveCall answers the stub's own faults; anything else (a failed allocation of the runtime)
    // costs this connection, never the thread.
    rpc_internal::Answer answer;
    bool served = false;
    try {
      uint32_t fault = HOP1_RunInFrame([&] {
        answer = rpc_internal::serveCall(c.frame(), c.request(), c.peer(), loop.registrations, loop.callSlot,
                                         replyBuffer);
      });
      served = fault == 0;
    } catch (...) {
    }
    if (!served) {
      drop(loop, id);
      return;
    }
    Connection::SendResult result = c.answer(answer, Clock::now());
    if (result == Connection::SendResult::kPending) setInterest(loop, id, c.fd(), EPOLLOUT);
    if (result == Connection::SendResult::kFailed) drop(loop, id);
  }

  // After more of a waiting answer went: reading goes on once it has gone whole.
  void answered(Loop& loop, uint64_t id, Connection& c, Connection::SendResult result) {
    if (result == Connection::SendResult::kFailed) {
      drop(loop, id);
    } else if (result == Connection::SendResult::kSent) {
      setInterest(loop, id, c.fd(), EPOLLIN);
    }
  }

  void setInterest(Loop& loop, uint64_t id, int fd, uint32_t events, int operation = EPOLL_CTL_MOD) {
    epoll_event ev{};
    ev.events = events;
    ev.data.u64 = id;
    epoll_ctl(loop.epoll, operation, fd, &ev);
  }

  void dropWithReject(Loop& loop, uint64_t id, uint32_t rejectStatus) {
    auto it = loop.connections.find(id);
    if (it == loop.connections.end()) return;
    if (rejectStatus) rpc_internal::sendRejectAndClose(it->second->fd(), it->second->callId(), rejectStatus);
    drop(loop, id);
  }

  void drop(Loop& loop, uint64_t id) {
    if (loop.connections.erase(id) == 0) return;  // the socket closes and leaves the epoll set
    connectionCount_.fetch_sub(1);
  }

  // At most every 100 ms: watches paused listeners again, drops this loop's connections whose
  // callers are silent or leave their answers untaken past their time-outs, and tells those that
  // waited for room longer than a frame may take that the server is busy.
  void sweep(Loop& loop) {
    auto now = Clock::now();
    if (now - loop.lastSweep < kSweepEvery) return;
    loop.lastSweep = now;
    resumeListeners(loop, now);
    std::vector<uint64_t> late;
    std::vector<uint64_t> waitedTooLong;
    for (auto& [id, c] : loop.connections) {
      if (c->waitedTooLong(now, settings_)) {
        waitedTooLong.push_back(id);
      } else if (c->late(now, settings_)) {
        if (c->phase() == Connection::Phase::kAnswering) {
          LOQ1_TRACE(loq1::kFlow, "Note: dropping a caller on port <%u> that leaves its answer unread", c->peer().port);
        } else if (c->inFrame()) {
          LOQ1_TRACE(loq1::kFlow, "Note: dropping a silent caller on port <%u>", c->peer().port);
        }
        late.push_back(id);
      }
    }
    for (uint64_t id : late) drop(loop, id);
    for (uint64_t id : waitedTooLong) {
      LOQ1_TRACE(loq1::kFlow, "Note: a request waited too long for buffer room; telling port <%u> busy",
                 loop.connections[id]->peer().port);
      dropWithReject(loop, id, rpc_status::kServerBusy);
    }
  }

  void resumeListeners(Loop& loop, Clock::time_point now) {
    std::erase_if(loop.pausedListeners, [&](const std::pair<int, Clock::time_point>& paused) {
      if (paused.second > now) return false;
      std::lock_guard<std::mutex> lock(listenersMutex_);
      if (listeners_.count(paused.first)) watchListenerIn(loop, paused.first);
      return true;
    });
  }

  const RpcSettings settings_;
  // Before the loops: their connections give their claims back as they go.
  rpc_internal::RequestBudget budget_;
  std::vector<std::unique_ptr<Loop>> loops_;
  std::atomic<bool> stopping_{false};
  std::atomic<size_t> connectionCount_{0};
  std::atomic<size_t> nextLoop_{0};
  std::mutex listenersMutex_;
  std::map<int, Listener> listeners_;  // under listenersMutex_
};

void watchIfServing(ListenerState& s, const Listener& listener) {
  if (s.server) s.server->watchListener(listener);
}

}  // namespace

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
  ListenerState& s = state();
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
  ListenerState& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (s.server) {
    s.server->stop();
  } else {
    closeListeners(s);
  }
  setStatus(status, 0);
}

bool rpcListening() {
  ListenerState& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  return s.listening;
}
