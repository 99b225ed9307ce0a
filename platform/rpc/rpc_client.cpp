// The calling side: rpc__sar and the pool of kept-open connections.
//
// A connection outlives a call: after a complete answer it stays with the calling thread (one per
// address) or goes to a small shared pool per address, and the next call to that address takes it. A kept connection the server has closed in
// the meantime fails before any answer byte; such a call is sent again once on a new connection.
#include <fcntl.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "platform/base/fault.h"
#include "platform/rpc/rpc.h"
#include "platform/rpc/rpc_frame.h"
#include "platform/rpc/rpc_internal.h"
#include "platform/rpc/rpc_settings.h"
#include "platform/rpc/rpc_testing.h"
#include "platform/trace/trace.h"

using rpc_internal::Binding;
using rpc_internal::Clock;
using rpc_internal::Io;

namespace {

// Cap on the shared list of one address. givePooled closes a connection that finds its list full.
constexpr size_t kPooledPerAddress = 32;

struct PooledConnection {
  int fd;
  Clock::time_point lastUsed;
};

// The mutex guards the map and its lists. A descriptor in a list belongs to the pool, and a thread
// that pops it owns it from then on and must close it or give it back.
struct ConnectionPool {
  std::mutex mutex;
  std::unordered_map<uint64_t, std::vector<PooledConnection>> idle;
};
ConnectionPool& pool() {
  static ConnectionPool* p = new ConnectionPool;  // never destroyed, see rpc.h
  return *p;
}

// Packs address and port into one map key: the four address bytes sit from bit 16 up and the port
// below them, so port 80 gives 0x0050 in the low 16 bits. The address bytes are taken as they lie
// in memory, which is enough for a key that stays in the process.
uint64_t poolKey(const RpcSocketAddress& address) {
  uint32_t ip;
  std::memcpy(&ip, address.netaddr, 4);
  return uint64_t{ip} << 16 | address.port;
}

// A kept connection, or -1. One that is readable while idle has been closed by the server (or
// holds stray bytes) and is dropped.
// The connection a thread used last for an address stays with that thread: its next call meets
// the same server thread, as with a connection of its own. Others go to the shared pool.
struct ThreadConnections {
  static constexpr size_t kMax = 4;
  // Needs no lock, as only the owning thread touches it. givePooled adds an entry only when the
  // key is not held yet, so a key occurs at most once.
  std::vector<std::pair<uint64_t, PooledConnection>> held;
  // Runs when the thread ends. Connections still held are closed, not handed to the shared pool.
  ~ThreadConnections() {
    for (auto& [key, c] : held) close(c.fd);
  }
};
thread_local ThreadConnections threadConnections;

bool usable(const PooledConnection& c, std::chrono::milliseconds maxIdle) {
  // With a wait of zero poll returns at once. Only 0 (no data, no end of stream, no error) passes.
  // Hang-up and error are reported even though only POLLIN is asked for, and a failing poll (-1)
  // counts as unusable too.
  pollfd check{c.fd, POLLIN, 0};
  return Clock::now() - c.lastUsed <= maxIdle && poll(&check, 1, 0) == 0;
}

// Looks in the thread's own connections first, without a lock, then in the shared pool. The
// returned descriptor is in neither place any more, so the caller must close it or pass it to
// givePooled.
int takePooled(uint64_t key, std::chrono::milliseconds maxIdle) {
  auto& held = threadConnections.held;
  for (size_t i = 0; i < held.size(); ++i) {
    if (held[i].first != key) continue;
    PooledConnection c = held[i].second;
    held.erase(held.begin() + static_cast<std::ptrdiff_t>(i));
    if (usable(c, maxIdle)) return c.fd;
    close(c.fd);
    // The key is held at most once, so there is no second entry to look for. Stopping here also
    // matters because the erase has shifted the entries behind i.
    break;
  }
  ConnectionPool& p = pool();
  for (;;) {
    PooledConnection c;
    {
      std::lock_guard<std::mutex> lock(p.mutex);
      auto it = p.idle.find(key);
      if (it == p.idle.end() || it->second.empty()) return -1;
      // The newest entry is taken first, as it is the likeliest to be still open. Older ones stay
      // behind until the sweep finds them idle too long.
      c = it->second.back();
      it->second.pop_back();
    }
    // Checked after the lock is released, so the poll and close calls don't hold up other threads.
    // A dead connection leads to the next one in the list, until one passes or the list is empty.
    if (usable(c, maxIdle)) return c.fd;
    close(c.fd);
  }
}

// Closes kept connections that are idle too long or whose server has gone: the calling thread's at
// most once a second, the shared pool's at most once a second for the process.
constexpr auto kSweepEvery = std::chrono::seconds(1);
thread_local Clock::time_point threadSweptAt{};
std::atomic<int64_t> sharedSweptAt{0};

// rpc__sar runs this before each call it sends. Without it, connections to addresses that are
// never called again would stay open, since takePooled only checks the address it is asked for.
void sweepKept(std::chrono::milliseconds maxIdle) {
  const auto now = Clock::now();
  if (now - threadSweptAt >= kSweepEvery) {
    threadSweptAt = now;
    std::erase_if(threadConnections.held, [&](const std::pair<uint64_t, PooledConnection>& entry) {
      if (usable(entry.second, maxIdle)) return false;
      close(entry.second.fd);
      return true;
    });
  }
  const int64_t ticks = now.time_since_epoch().count();
  int64_t last = sharedSweptAt.load();
  // Of several threads that find the second over, the exchange lets one through: the others see a
  // changed value and leave. A thread that loses has still swept its own connections above.
  if (ticks - last < std::chrono::duration_cast<Clock::duration>(kSweepEvery).count() ||
      !sharedSweptAt.compare_exchange_strong(last, ticks)) {
    return;
  }
  ConnectionPool& p = pool();
  // Descriptors are collected under the lock and closed after it, which keeps the close calls out
  // of the locked part.
  std::vector<int> gone;
  {
    std::lock_guard<std::mutex> lock(p.mutex);
    for (auto it = p.idle.begin(); it != p.idle.end();) {
      std::erase_if(it->second, [&](const PooledConnection& c) {
        if (usable(c, maxIdle)) return false;
        gone.push_back(c.fd);
        return true;
      });
      // Erases an address whose list has become empty, so the map doesn't grow with every address
      // ever called. erase answers the next iterator, so the loop must not advance it again.
      it = it->second.empty() ? p.idle.erase(it) : std::next(it);
    }
  }
  for (int fd : gone) close(fd);
}

// Takes ownership of fd in every case: the thread keeps it, the shared pool keeps it, or it is
// closed. The thread keeps one connection per address and at most kMax in all, so a second one for
// the same address goes to the pool even when there is space.
void givePooled(uint64_t key, int fd) {
  auto& held = threadConnections.held;
  bool holdsKey = false;
  for (auto& entry : held) holdsKey = holdsKey || entry.first == key;
  if (!holdsKey && held.size() < ThreadConnections::kMax) {
    held.push_back({key, {fd, Clock::now()}});
    return;
  }
  ConnectionPool& p = pool();
  {
    std::lock_guard<std::mutex> lock(p.mutex);
    auto& list = p.idle[key];
    if (list.size() < kPooledPerAddress) {
      list.push_back({fd, Clock::now()});
      return;
    }
  }
  close(fd);
}

uint32_t connectStatus(int error) {
  switch (error) {
    case ECONNREFUSED:
      return rpc_status::kConnectionRefused;
    case ETIMEDOUT:
      return rpc_status::kConnectTimeout;
    case ENETUNREACH:
    case EHOSTUNREACH:
    case ENETDOWN:
    case EHOSTDOWN:
      return rpc_status::kUnreachable;
    case ECONNRESET:
      return rpc_status::kConnectionReset;
    default:
      return rpc_status::kCommFailure;
  }
}

// Connects with the time-out; answers the socket or raises.
int connectTo(const RpcSocketAddress& address, std::chrono::milliseconds timeout) {
  // Non-blocking, so that connect returns at once and the wait below can be limited by the
  // time-out.
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) HOP1__Raise(rpc_status::kCommFailure);
  int one = 1;
  // Turns off the delay that collects small segments, so a short request doesn't wait for the
  // acknowledgement of earlier data.
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in in = rpc_internal::toSockaddr(address);
  int r;
  do {
    r = connect(fd, reinterpret_cast<sockaddr*>(&in), sizeof in);
  } while (r < 0 && errno == EINTR);
  if (r < 0 && errno != EINPROGRESS) {
    // Saved before close, which may overwrite errno.
    int error = errno;
    close(fd);
    HOP1__Raise(connectStatus(error));
  }
  if (r < 0) {
    auto deadline = Clock::now() + timeout;
    for (;;) {
      // The time left is computed anew on each round, so interrupted polls don't lengthen the
      // wait. The cast cuts off fractions: with 0.9 ms left the result is 0 and the connect counts
      // as timed out.
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) {
        close(fd);
        HOP1__Raise(rpc_status::kConnectTimeout);
      }
      pollfd p{fd, POLLOUT, 0};
      int ready = poll(&p, 1, static_cast<int>(left));
      if (ready < 0 && errno != EINTR) {
        close(fd);
        HOP1__Raise(rpc_status::kCommFailure);
      }
      if (ready > 0) break;
    }
    // A socket becomes writable when the connect fails as well as when it succeeds. SO_ERROR tells
    // which it was.
    int error = 0;
    socklen_t size = sizeof error;
    getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size);
    if (error != 0) {
      close(fd);
      HOP1__Raise(connectStatus(error));
    }
  }
  return fd;
}

// `partial` says whether bytes of the answer had already come. An end of stream before the first
// byte is kConnectionReset, while one in the middle of the answer is a truncated frame and so
// kProtocolError.
uint32_t ioStatus(Io io, bool partial) {
  switch (io) {
    case Io::kTimeout:
      return rpc_status::kCallTimeout;
    case Io::kClosed:
      return partial ? rpc_status::kProtocolError : rpc_status::kConnectionReset;
    case Io::kReset:
      return rpc_status::kConnectionReset;
    default:
      return rpc_status::kCommFailure;
  }
}

std::atomic<uint32_t> lastCallId{0};
// 0xFFFFFFFF means that nothing is declared and ZOBR1_StaticData is used instead.
thread_local uint32_t declaredRepresentation = 0xFFFFFFFF;

// A fault or reject from the server still has `status` 0 here, because the exchange worked. Its
// own status is in `header`. Where `allocated` is set, the receiver of the answer must free
// `packet`.
struct Answer {
  uint32_t status = 0;      // failure of the exchange itself; 0 when an answer frame came
  bool retry = false;       // nothing came back on a kept connection: worth one more try
  bool keep = false;        // the connection may serve another call
  FrameHeader header;
  uint8_t* packet = nullptr;  // where the answer lies (reply buffer or an allocated packet)
  bool allocated = false;
};

// Sends the frame and reads one answer. It never closes fd: rpc__sar does that whenever `keep` is
// false, because after a failure the stream may still deliver a late answer that the next call
// would take for its own.
Answer exchange(int fd, bool reused, uint8_t* request, uint32_t requestLength, uint32_t callId,
                uint8_t* replyBuffer, uint32_t replyBufferSize, std::chrono::milliseconds callTimeout) {
  Answer a;
  // One deadline covers sending, header and body together, so a server that answers in small
  // pieces can't stretch the call.
  auto deadline = Clock::now() + callTimeout;
  Io io = rpc_internal::writeAll(fd, request, kFrameHeaderSize + size_t{requestLength}, deadline);
  if (io != Io::kOk) {
    a.status = ioStatus(io, false);
    a.retry = reused && (io == Io::kReset || io == Io::kClosed);
    return a;
  }
  // Nothing follows an answer on the connection, so the first reads may take as much as the reply
  // buffer holds: a small answer arrives in one read, header and body together.
  size_t got = 0;
  while (got < kFrameHeaderSize) {
    size_t more = 0;
    io = rpc_internal::readSome(fd, replyBuffer + got, replyBufferSize - got, deadline, &more);
    got += more;
    if (io != Io::kOk) {
      a.status = ioStatus(io, got > 0);
      // Only a kept connection that gave no byte at all qualifies. Once part of an answer has come
      // the server has dealt with the request, and a time-out is not retried either.
      a.retry = reused && got == 0 && (io == Io::kReset || io == Io::kClosed);
      return a;
    }
  }
  uint32_t st = decodeFrameHeader(replyBuffer, kFrameHeaderSize, FrameSide::kClient, &a.header);
  if (st != 0) {
    a.status = rpc_status::kProtocolError;
    return a;
  }
  // A busy reject can come without a call id, so 0 is let through for this one status. Any other
  // answer must carry the id of this call.
  bool busy = a.header.kind == FrameKind::kReject && a.header.status == rpc_status::kServerBusy &&
              a.header.callId == 0;
  uint64_t total = kFrameHeaderSize + uint64_t{a.header.bodyLength};
  // Bytes beyond the announced frame mean the stream is out of step: with a body of 20 bytes,
  // `got` may be at most kFrameHeaderSize + 20. This check also keeps total - got below from
  // wrapping.
  if ((a.header.callId != callId && !busy) || got > total) {
    a.status = rpc_status::kProtocolError;
    return a;
  }
  a.packet = replyBuffer;
  if (total > replyBufferSize) {
    a.packet = rpc__alloc_pkt(a.header.bodyLength);
    if (!a.packet) {
      a.status = rpc_status::kNoMemory;
      return a;
    }
    a.allocated = true;
    // The packet holds header and body together, so the bytes already read move to its front and
    // reading goes on right behind them.
    std::memcpy(a.packet, replyBuffer, got);
  }
  size_t rest = 0;
  io = rpc_internal::readAll(fd, a.packet + got, static_cast<size_t>(total - got), deadline, &rest);
  if (io != Io::kOk) {
    if (a.allocated) rpc__free_pkt(a.packet);
    a.packet = nullptr;
    a.allocated = false;
    a.status = ioStatus(io, true);
    return a;
  }
  // The server closes after a busy reject, so that connection is not kept. Other complete answers,
  // faults included, leave it ready for the next call.
  a.keep = !busy;
  return a;
}

}  // namespace

// `request` must have the header's space in front of its body, because the header is written into
// it. Failures are raised and leave *status alone, which is set only on success. The answer lies
// in replyBuffer, or in a packet the caller frees with rpc__free_pkt when *mustFree is 0xFF.
void rpc__sar(rpc_handle_t handle, uint32_t options, const RpcInterfaceSpec* spec,
              uint32_t operation, uint8_t* request, uint32_t requestLength, uint8_t* replyBuffer,
              uint32_t replyBufferSize, uint8_t** replyPacket, uint32_t* replyLength,
              uint32_t* drepOut, uint8_t* mustFree, uint32_t* status) {
  Binding binding;
  if (!rpc_internal::findBinding(handle, &binding)) HOP1__Raise(rpc_status::kInvalidHandle);
  if (!spec || !request || !replyBuffer || replyBufferSize < kFrameHeaderSize || !replyPacket ||
      !replyLength || !mustFree) {
    HOP1__Raise(rpc_status::kInvalidArgument);
  }
  if (!rpcFamilyUsable(binding.address.family)) HOP1__Raise(rpc_status::kFamilyNotUsable);
  if (requestLength > kRpcMaxBody) HOP1__Raise(rpc_status::kTooBig);

  FrameHeader header;
  header.kind = FrameKind::kRequest;
  header.options = static_cast<uint16_t>(options);
  header.drep = declaredRepresentation == 0xFFFFFFFF ? ZOBR1_StaticData : declaredRepresentation;
  header.interfaceId = spec->id;
  header.interfaceVersion = spec->version;
  header.objectId = binding.object;
  header.operation = operation;
  header.callId = lastCallId.fetch_add(1, std::memory_order_relaxed) + 1;
  // Id 0 stands for "not known" in rejects, so it is skipped when the counter wraps: after
  // 0xFFFFFFFF the sum is 0 and a second draw is made.
  if (header.callId == 0) header.callId = lastCallId.fetch_add(1, std::memory_order_relaxed) + 1;
  header.bodyLength = requestLength;
  // Encoded once, so a second attempt sends the same bytes with the same call id.
  encodeFrameHeader(header, request);

  const RpcSettings settings = rpcCurrentSettings();
  auto connectTimeout = settings.connectTimeout, callTimeout = settings.callTimeout;
  if (binding.shortTimeouts) {
    connectTimeout = std::min(connectTimeout, kRpcShortConnectTimeout);
    callTimeout = std::min(callTimeout, kRpcShortCallTimeout);
  }
  uint64_t key = poolKey(binding.address);
  // Half the idle time-out: a server with the same settings drops a quiet connection only after
  // the whole of it, so the calling side normally lets go first.
  sweepKept(settings.idleTimeout / 2);
  Answer answer;
  for (int attempt = 0; attempt < 2; ++attempt) {
    int fd = takePooled(key, settings.idleTimeout / 2);
    bool reused = fd >= 0;
    if (!reused) fd = connectTo(binding.address, connectTimeout);
    answer = exchange(fd, reused, request, requestLength, header.callId, replyBuffer,
                      replyBufferSize, callTimeout);
    // The connection can go back before the answer is looked at, since the whole answer is already
    // in memory.
    if (answer.status == 0 && answer.keep) {
      givePooled(key, fd);
    } else {
      close(fd);
    }
    if (!answer.retry) break;
  }
  if (answer.status != 0) {
    LOQ1_TRACE(loq1::kFlow, "Note: call of operation <%u> to port <%u> failed, status <0x%x>",
               operation, binding.address.port, answer.status);
    HOP1__Raise(answer.status);
  }
  // decodeFrameHeader refuses a fault or reject with status 0, so what is raised here is a real
  // failure status.
  if (answer.header.kind != FrameKind::kReply) {
    if (answer.allocated) rpc__free_pkt(answer.packet);
    HOP1__Raise(answer.header.status);
  }
  *replyPacket = answer.packet;
  *replyLength = answer.header.bodyLength;
  if (drepOut) *drepOut = answer.header.drep;
  *mustFree = answer.allocated ? 0xFF : 0;
  if (status) *status = 0;
}

void rpcDeclareRepresentationForTest(uint32_t drep) { declaredRepresentation = drep; }

// Reads and clears the calling thread's declaration, so it holds for one reply. rpc__sar reads the
// same variable without clearing it.
uint32_t rpc_internal::takeDeclaredReplyRepresentation() {
  uint32_t drep = declaredRepresentation == 0xFFFFFFFF ? ZOBR1_StaticData : declaredRepresentation;
  declaredRepresentation = 0xFFFFFFFF;
  return drep;
}

// Asks the server for its interfaces through an ordinary rpc__sar call. Bad arguments are reported
// in *status, but failures of the call and a malformed reply are raised.
void rrpc__inq_interfaces(rpc_handle_t handle, uint32_t maximum, rrpc_interface_record* records,
                          int32_t* last, uint32_t* status) {
  if (!records || !last || maximum == 0 || maximum > 256) {
    if (status) *status = rpc_status::kInvalidArgument;
    return;
  }
  uint8_t request[kFrameHeaderSize + 4];
  std::memcpy(request + rpc__data_offset(), &maximum, 4);
  // Sized for the count and 256 records, the largest `maximum` let through above, so a well-formed
  // reply fits without an allocated packet.
  std::vector<uint8_t> buffer(rpc__data_offset() + 4 + 256 * sizeof(rrpc_interface_record));
  uint8_t* replyPacket = nullptr;
  uint32_t replyLength = 0, drep = 0;
  uint8_t mustFree = 0;
  rpc__sar(handle, rpc_options::kIdempotent, &rpc_internal::rrpcSpec(), 0, request, 4,
           buffer.data(), static_cast<uint32_t>(buffer.size()), &replyPacket, &replyLength, &drep,
           &mustFree, status);
  uint32_t count = 0;
  const uint8_t* body = replyPacket + rpc__data_offset();
  if (replyLength >= 4) std::memcpy(&count, body, 4);
  // The count is compared with `maximum` before it is multiplied, which bounds the copy into
  // `records`. The length must match exactly: 3 records need 4 + 3 * sizeof(rrpc_interface_record)
  // bytes. A reply under 4 bytes fails without its count being read.
  bool wellFormed = replyLength >= 4 && count <= maximum &&
                    replyLength == 4 + count * sizeof(rrpc_interface_record);
  if (wellFormed && count) std::memcpy(records, body + 4, count * sizeof(rrpc_interface_record));
  // Freed before the raise below, which would otherwise leak the packet.
  if (mustFree) rpc__free_pkt(replyPacket);
  if (!wellFormed) HOP1__Raise(rpc_status::kProtocolError);
  *last = static_cast<int32_t>(count) - 1;
  if (status) *status = 0;
}
