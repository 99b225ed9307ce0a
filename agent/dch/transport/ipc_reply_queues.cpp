/*
 * Holds replies that peers cannot take yet, so that the thread that sends them does not block.
 * sendTcp and sendUdp send what they can at once, queue the rest and call wake_; the socket loop
 * then uses nextDeadline and waitingToWrite to learn when to call flush, sendDuePieces and
 * takeDeparted. All queues and byte counts are guarded by one mutex, while idle_ can be read
 * without it. A connection must be announced with open before sendTcp accepts replies for it, and
 * close removes its entry.
 */
#include "agent/dch/transport/ipc_reply_queues.h"

#include <linux/errqueue.h>
#include <netinet/ip.h>
#include <sys/socket.h>

#include <cstring>

#include <algorithm>
#include <cerrno>

#include "platform/agentutil/sockets.h"
#include "platform/trace/trace.h"

namespace {

// Sends without waiting: the bytes the socket took (0 when it takes nothing now), or -1.
ssize_t sendNow(int fd, const uint8_t* data, size_t length) {
  while (true) {
    // MSG_NOSIGNAL turns a send to a closed peer into an EPIPE error instead of a SIGPIPE that
    // could end the process.
    ssize_t n = send(fd, data, length, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) return n;
    if (errno == EINTR) continue;
    // A full socket gives 0 and a broken one -1, so callers can queue in the first case and give
    // up in the second.
    if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
    return -1;
  }
}

// Sends one datagram straight from the caller's bytes (a row's reply is not copied to be sent).
bool sendDatagram(int sock, const sockaddr_in& to, const uint8_t* bytes, size_t length,
                  std::vector<sockaddr_in>& unreachable) {
  // With MSG_DONTWAIT a full socket buffer counts as a failure too: the datagram is not kept for
  // another try.
  ssize_t n = sendDatagramTo(sock, to, bytes, length, MSG_NOSIGNAL | MSG_DONTWAIT, unreachable);
  if (n == static_cast<ssize_t>(length)) return true;
  LOQ1_TRACE(loq1::kError, "Error: SENDTO %s:%d - sent %d bytes out of %d: errno=%d",
             dottedAddress(&to).c_str(), ntohs(to.sin_port),
             static_cast<int>(std::max<ssize_t>(n, 0)), static_cast<int>(length),
             n < 0 ? windowsSocketError(errno) : 0);
  return false;
}

}  // namespace

void takeSocketErrors(int sock, std::vector<sockaddr_in>& unreachable) {
  for (;;) {
    // Everything is set up afresh on each pass, because recvmsg overwrites the name and control
    // lengths in the message.
    sockaddr_in offender{};
    // The error queue returns bytes of the datagram that failed. They are not used, so what does
    // not fit here may be cut off.
    uint8_t payload[64];
    iovec data{payload, sizeof payload};
    alignas(cmsghdr) char control[256];
    msghdr message{};
    message.msg_name = &offender;
    message.msg_namelen = sizeof offender;
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    if (recvmsg(sock, &message, MSG_ERRQUEUE | MSG_DONTWAIT) < 0) {
      if (errno == EINTR) continue;
      return;  // EAGAIN: nothing (more) queued
    }
    for (cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr;
         header = CMSG_NXTHDR(&message, header)) {
      if (header->cmsg_level != IPPROTO_IP || header->cmsg_type != IP_RECVERR) continue;
      sock_extended_err error;
      // Copied out because CMSG_DATA is not guaranteed to be aligned for the structure.
      std::memcpy(&error, CMSG_DATA(header), sizeof error);
      // Other errors are taken off the queue but not recorded. The length check makes sure the
      // kernel filled in a whole address.
      if (error.ee_errno != ECONNREFUSED || message.msg_namelen < sizeof offender) continue;
      if (unreachable.size() >= kIpcMaxUnreachableKept) {
        LOQ1_TRACE(loq1::kError, "Error: UDP destination %s:%d unreachable; not kept (%zu kept)",
                   dottedAddress(&offender).c_str(), ntohs(offender.sin_port),
                   unreachable.size());
        // Reading goes on when the list is full, so that the socket's queue is still emptied.
        continue;
      }
      unreachable.push_back(offender);
    }
  }
}

ssize_t sendDatagramTo(int sock, const sockaddr_in& to, const uint8_t* data, size_t length,
                       int flags, std::vector<sockaddr_in>& unreachable) {
  ssize_t n = -1;
  // Two attempts at most: a refusal may belong to an earlier datagram, so one more try is fair,
  // but a steady stream of reports cannot hold the caller here.
  for (int attempt = 0; attempt < 2; ++attempt) {
    do {
      n = sendto(sock, data, length, flags, reinterpret_cast<const sockaddr*>(&to), sizeof(to));
    } while (n < 0 && errno == EINTR);
    if (n >= 0 || errno != ECONNREFUSED) break;
    takeSocketErrors(sock, unreachable);
  }
  return n;
}

ipcReplyQueues::ipcReplyQueues(zox::Clock& clock, int timeoutSeconds, std::function<void()> wake)
    : clock_(clock), timeout_(timeoutSeconds), wake_(std::move(wake)) {}

// ---------------------------------------------------------------------------------------------
// TCP

int ipcReplyQueues::sendTcp(int fd, const uint8_t* data, int length) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto found = connections_.find(fd);
  // A departing connection stays in the map until close, so it has to be refused explicitly.
  if (closed_ || found == connections_.end() || found->second.departing) {
    LOQ1_TRACE(loq1::kError, "Error: reply of %d bytes to connection %d refused: it is closed",
               length, fd);
    return -1;
  }
  Connection& connection = found->second;
  size_t sent = 0;
  const size_t total = static_cast<size_t>(length);
  // Sending directly is allowed only when nothing is queued; otherwise these bytes would overtake
  // older ones in the stream.
  if (connection.replies.empty()) {
    ssize_t n = sendNow(fd, data, total);
    if (n < 0) {
      LOQ1_TRACE(loq1::kError, "Error: SEND on connection %d failed: errno=%d", fd,
                 windowsSocketError(errno));
      return -1;
    }
    sent = static_cast<size_t>(n);
    if (sent == total) return length;
    // The time-out starts when the queue does. A reply added to an existing queue leaves
    // lastProgress alone, so new replies cannot extend the life of a stalled connection.
    connection.lastProgress = clock_.now();
  }
  size_t rest = total - sent;
  // With 4,000,000 bytes queued, a rest of 200,000 makes 4,200,000, above the limit of 4,194,304,
  // so the connection departs.
  if (connection.queuedBytes + rest > kIpcMaxQueuedReplyBytes) {
    // What was sent of this reply already cannot be taken back: the stream is broken, and the
    // connection goes.
    markDeparting(fd, connection,
                  "left " + std::to_string(connection.queuedBytes + rest) +
                      " bytes of replies unread (at most " +
                      std::to_string(kIpcMaxQueuedReplyBytes) + ")");
    return -1;
  }
  bool wasEmpty = connection.replies.empty();
  connection.replies.emplace_back(data + sent, data + total);
  // flush can clear the queue after a failure and leave an old offset behind; the new first entry
  // holds only unsent bytes and starts at 0.
  if (wasEmpty) connection.sentOfFirst = 0;
  connection.queuedBytes += rest;
  idle_.store(false);
  LOQ1_TRACE(loq1::kFlow, "SEND would block on connection %d: %d bytes queued", fd,
             static_cast<int>(connection.queuedBytes));
  // Only the first entry needs a wake-up: later ones join a queue the loop already has to watch.
  if (wasEmpty) wake_();
  return length;
}

// Called with the lock held. The entry stays, without its replies, so that takeDeparted can report
// the reason and the loop can close the connection.
void ipcReplyQueues::markDeparting(int fd, Connection& connection, std::string why) {
  connection.departing = true;
  connection.why = std::move(why);
  connection.replies.clear();
  connection.queuedBytes = 0;
  idle_.store(false);
  LOQ1_TRACE(loq1::kError, "Error: connection %d %s; it is dropped", fd, connection.why.c_str());
  wake_();
}

bool ipcReplyQueues::writeQueued(int fd, Connection& connection) {
  while (!connection.replies.empty()) {
    std::vector<uint8_t>& first = connection.replies.front();
    ssize_t n = sendNow(fd, first.data() + connection.sentOfFirst,
                        first.size() - connection.sentOfFirst);
    if (n < 0) return false;
    // The socket is full: the rest waits for the next flush, and lastProgress stays as it was, so
    // the time-out keeps running.
    if (n == 0) return true;
    connection.lastProgress = clock_.now();
    // If 300 bytes of a 1000-byte reply had gone and 500 more go now, the offset becomes 800,
    // queuedBytes drops by 500, and the last 200 wait.
    connection.sentOfFirst += static_cast<size_t>(n);
    connection.queuedBytes -= static_cast<size_t>(n);
    if (connection.sentOfFirst < first.size()) return true;
    connection.replies.pop_front();
    connection.sentOfFirst = 0;
  }
  return true;
}

// A destination counts as work even when its pieces are gone, so idle_ stays false until
// sendDuePieces has erased it.
void ipcReplyQueues::updateIdle() {
  bool idle = destinations_.empty();
  for (auto it = connections_.begin(); idle && it != connections_.end(); ++it) {
    idle = it->second.replies.empty() && !it->second.departing;
  }
  idle_.store(idle);
}

void ipcReplyQueues::open(int fd) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Descriptor numbers are reused, so any state left under this number is replaced.
  connections_[fd] = Connection{};
}

void ipcReplyQueues::close(int fd) {
  std::lock_guard<std::mutex> lock(mutex_);
  // This is also what ends a departing connection; until then takeDeparted reports it again on
  // each call.
  connections_.erase(fd);
  updateIdle();
}

std::vector<int> ipcReplyQueues::waitingToWrite() {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<int> fds;
  for (const auto& [fd, connection] : connections_) {
    // Departing connections have had their replies cleared, so they are not listed.
    if (!connection.replies.empty()) fds.push_back(fd);
  }
  return fds;
}

void ipcReplyQueues::flush(int fd) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto found = connections_.find(fd);
  if (found == connections_.end() || found->second.departing) return;
  if (!writeQueued(fd, found->second)) {
    // The loop hears of the broken connection when it reads from it.
    LOQ1_TRACE(loq1::kFlow, "SEND of queued replies on connection %d failed: errno=%d", fd,
               windowsSocketError(errno));
    // With its queue gone the connection no longer shows up in waitingToWrite or runs into the
    // time-out.
    found->second.replies.clear();
    found->second.queuedBytes = 0;
  }
  updateIdle();
}

std::vector<std::pair<int, std::string>> ipcReplyQueues::takeDeparted() {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::pair<int, std::string>> departed;
  auto now = clock_.now();
  for (auto& [fd, connection] : connections_) {
    // With a time-out of 30 seconds, a connection whose last byte went 29 seconds ago stays, and
    // at 30 it departs. Any byte taken starts the count again.
    if (!connection.departing && !connection.replies.empty() &&
        now - connection.lastProgress >= timeout_) {
      connection.departing = true;
      // The text is built before queuedBytes is set to 0, as it quotes that count.
      connection.why = "took nothing of " + std::to_string(connection.queuedBytes) +
                       " bytes of replies for " + std::to_string(timeout_.count()) + " seconds";
      connection.replies.clear();
      connection.queuedBytes = 0;
    }
    if (connection.departing) departed.emplace_back(fd, connection.why);
  }
  updateIdle();
  return departed;
}

// ---------------------------------------------------------------------------------------------
// UDP

std::vector<sockaddr_in> ipcReplyQueues::takeUnreachable(int sock) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Adds this socket's reports to those that earlier sends, from whichever socket, left in the
  // shared list.
  takeSocketErrors(sock, unreachable_);
  std::vector<sockaddr_in> taken;
  taken.swap(unreachable_);
  return taken;
}

int ipcReplyQueues::sendUdp(int sock, const sockaddr_in& to, const uint8_t* data, int length,
                            int pieceSize) {
  if (length == 0) return 0;
  std::lock_guard<std::mutex> lock(mutex_);
  const size_t total = static_cast<size_t>(length);
  const size_t piece = static_cast<size_t>(pieceSize);
  DestinationKey key{to.sin_addr.s_addr, to.sin_port};
  auto found = destinations_.find(key);
  // With pieces waiting for this destination the whole reply has to queue behind them, or its
  // datagrams would mix with those of the reply ahead.
  bool queueAhead = found != destinations_.end() && !found->second.pieces.empty();
  size_t first = std::min(piece, total);
  // With pieces of 1000 bytes, a reply of 2500 and nothing ahead, 1000 go now and 1500 are queued
  // as 1000 and 500. With a queue ahead all 2500 are queued.
  size_t queued = queueAhead ? total : total - first;
  size_t queuedForPeer = found != destinations_.end() ? found->second.queuedBytes : 0;
  // Decided before the first datagram, so a reply refused for lack of room is not sent in part.
  // One that fits a single datagram with nothing ahead queues nothing and is not held to the
  // limits.
  if (queued > 0 && (closed_ || queuedForPeer + queued > kIpcMaxQueuedUdpBytesPerPeer ||
                     queuedUdpBytes_ + queued > kIpcMaxQueuedUdpBytes)) {
    LOQ1_TRACE(loq1::kError,
               "Error: UDP reply of %d bytes to %s:%d refused: %d bytes are queued for it, %d "
               "for all",
               length, dottedAddress(&to).c_str(), ntohs(to.sin_port),
               static_cast<int>(queuedForPeer), static_cast<int>(queuedUdpBytes_));
    return -1;
  }
  size_t offset = 0;
  if (!queueAhead) {
    // A failure here returns before a destination entry is made, so nothing of the reply is left
    // behind.
    if (!sendDatagram(sock, to, data, first, unreachable_)) return -1;
    offset = first;
    if (offset == total) return length;
  }
  Destination& destination = destinations_[key];
  bool wasEmpty = destination.pieces.empty();
  // With other pieces ahead, due belongs to the one in front and must not be moved.
  if (wasEmpty) destination.due = clock_.now() + kIpcUdpPiecePause;
  // False only for a piece that starts a reply. sendDuePieces relies on this mark to tell where
  // one reply ends and the next begins.
  bool pauseBefore = offset > 0;
  while (offset < total) {
    size_t size = std::min(piece, total - offset);
    destination.pieces.push_back(
        Piece{sock, std::vector<uint8_t>(data + offset, data + offset + size), pauseBefore});
    pauseBefore = true;
    offset += size;
  }
  destination.queuedBytes += queued;
  queuedUdpBytes_ += queued;
  idle_.store(false);
  if (wasEmpty) wake_();
  return length;
}

void ipcReplyQueues::sendDuePieces() {
  std::lock_guard<std::mutex> lock(mutex_);
  auto now = clock_.now();
  for (auto it = destinations_.begin(); it != destinations_.end();) {
    Destination& destination = it->second;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = it->first.first;
    to.sin_port = it->first.second;
    // For a queue A2, A3, B1, B2, the first pass sends A2 and sets a pause. The next due pass
    // sends A3 and, as B1 starts a new reply, B1 right after it, then pauses before B2.
    while (!destination.pieces.empty() && destination.due <= now) {
      Piece& piece = destination.pieces.front();
      // A failed piece ends its reply: the client cannot join the rest.
      bool sent =
          sendDatagram(piece.sock, to, piece.bytes.data(), piece.bytes.size(), unreachable_);
      // Removes the piece just tried and, if it failed, the followers marked pauseBefore, stopping
      // at the next reply. The reference piece is dangling after the first pop, which is why the
      // outcome is kept in sent.
      do {
        destination.queuedBytes -= destination.pieces.front().bytes.size();
        queuedUdpBytes_ -= destination.pieces.front().bytes.size();
        destination.pieces.pop_front();
      } while (!sent && !destination.pieces.empty() && destination.pieces.front().pauseBefore);
      if (!destination.pieces.empty() && destination.pieces.front().pauseBefore) {
        // Counted from now and not from the old due time, so a late pass does not send the
        // following pieces in a burst.
        destination.due = now + kIpcUdpPiecePause;
      }
    }
    if (destination.pieces.empty()) {
      it = destinations_.erase(it);
    } else {
      ++it;
    }
  }
  updateIdle();
}

void ipcReplyQueues::forgetSocket(int sock) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto& [key, destination] : destinations_) {
    for (auto it = destination.pieces.begin(); it != destination.pieces.end();) {
      // Pieces hold only the descriptor number, which a new socket may get once this one is
      // closed; left in place, they could go out from the wrong socket.
      if (it->sock == sock) {
        destination.queuedBytes -= it->bytes.size();
        queuedUdpBytes_ -= it->bytes.size();
        it = destination.pieces.erase(it);
      } else {
        ++it;
      }
    }
  }
  // Emptied destinations are erased by the next sendDuePieces.
}

// ---------------------------------------------------------------------------------------------
// Both

std::optional<zox::Clock::TimePoint> ipcReplyQueues::nextDeadline() {
  std::lock_guard<std::mutex> lock(mutex_);
  std::optional<zox::Clock::TimePoint> earliest;
  auto consider = [&earliest](zox::Clock::TimePoint when) {
    if (!earliest || when < *earliest) earliest = when;
  };
  for (const auto& [fd, connection] : connections_) {
    // A default time point stands for at once: a departing connection should not wait for some
    // later deadline.
    if (connection.departing) consider(zox::Clock::TimePoint{});
    // The same sum takeDeparted tests, so a loop that wakes at this time finds the connection
    // timed out.
    if (!connection.replies.empty()) consider(connection.lastProgress + timeout_);
  }
  for (const auto& [key, destination] : destinations_) {
    if (!destination.pieces.empty()) consider(destination.due);
  }
  return earliest;
}

void ipcReplyQueues::closeAll() {
  std::lock_guard<std::mutex> lock(mutex_);
  closed_ = true;
  // Without their entries, later sendTcp calls are refused. Only the queues and counts are
  // dropped; reports in unreachable_ can still be taken.
  connections_.clear();
  destinations_.clear();
  queuedUdpBytes_ = 0;
  idle_.store(true);
}

size_t ipcReplyQueues::queuedTcpBytes(int fd) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto found = connections_.find(fd);
  // An unknown descriptor gives 0, the same as a connection with nothing queued.
  return found == connections_.end() ? 0 : found->second.queuedBytes;
}

size_t ipcReplyQueues::queuedUdpPieces() {
  std::lock_guard<std::mutex> lock(mutex_);
  size_t count = 0;
  for (const auto& [key, destination] : destinations_) count += destination.pieces.size();
  return count;
}
