/*
 * Takes one accepted socket through a cycle: read a request frame, wait for budget room if needed,
 * send the answer. read() collects the header, claims room and then fills the packet; once it
 * reports kFrameReady, answer() must be called before the next read(). answer() sends what it can
 * through flush(), and later flush() calls send the rest. The budget claim passes from the request
 * to the untaken part of the answer, until endAnswer() or the destructor releases it. late() and
 * waitedTooLong() only compare the times the other methods record, and leave acting on them to the
 * owner.
 */
#include "platform/rpc/rpc_connection.h"

#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/rpc/rpc.h"
#include "platform/trace/trace.h"

namespace rpc_internal {

Connection::Connection(int fd, const RpcSocketAddress& peer, RequestBudget& budget,
                       std::function<void()> granted)
    : fd_(fd), peer_(peer), budget_(budget), claim_(std::move(granted)), lastActivity_(Clock::now()) {}

Connection::~Connection() {
  budget_.release(claim_);
  if (packet_) rpc__free_pkt(packet_);
  if (answerPacket_) rpc__free_pkt(answerPacket_);
  close(fd_);
}

// Reads the raw header bytes, so it also works for a frame that is incomplete or was refused by
// the decoder. The id fills bytes 52 to 55, high byte first: 00 00 01 02 gives 258.
uint32_t Connection::callId() const {
  if (have_ < 56) return 0;
  return uint32_t{header_[52]} << 24 | uint32_t{header_[53]} << 16 | uint32_t{header_[54]} << 8 | header_[55];
}

// Copies the header to the front of the packet, so that read() can go on at packet_ + have_ and
// request() shows one unbroken frame.
bool Connection::allocateBody() {
  packet_ = rpc__alloc_pkt(frame_.bodyLength);
  if (!packet_) return false;
  std::memcpy(packet_, header_, kFrameHeaderSize);
  return true;
}

bool Connection::frameArrivedWhole() const {
  int queued = 0;
  // FIONREAD gives the number of bytes received but not yet read. Added to have_, they must reach
  // the full frame size. A failing ioctl counts as not whole.
  if (ioctl(fd_, FIONREAD, &queued) != 0) return false;
  return have_ + static_cast<size_t>(queued) >= kFrameHeaderSize + size_t{frame_.bodyLength};
}

// Only makes the packet. The body is still unread in the socket, so read() has to be called again.
bool Connection::roomGranted(Clock::time_point now) {
  phase_ = Phase::kReading;
  // The wait was the server's: the caller's time for the frame counts from now.
  frameStart_ = lastActivity_ = now;
  return allocateBody();
}

// Reads until the socket is empty or a frame is whole. *rejectStatus is written only when there is
// a status to send, so the caller sets it to 0 beforehand.
Connection::ReadResult Connection::read(Clock::time_point now, uint32_t* rejectStatus) {
  for (;;) {
    uint8_t* target;
    size_t want;
    if (!headerDone_) {
      target = header_ + have_;
      // Asks for no more than the header at first: the body must stay in the socket until there is
      // budget room and a packet for it.
      want = kFrameHeaderSize - have_;
    } else {
      target = packet_ + have_;
      want = kFrameHeaderSize + size_t{frame_.bodyLength} - have_;
    }
    ssize_t n = recv(fd_, target, want, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return ReadResult::kNeedMore;
    if (n <= 0) {
      // End of stream: between frames a plain close; inside one a truncated frame.
      if (n == 0 && inFrame()) *rejectStatus = rpc_status::kProtocolError;
      return ReadResult::kDrop;
    }
    // Must come before have_ grows, because inFrame() tests have_ and would no longer recognise
    // the first bytes of a frame.
    if (!inFrame()) frameStart_ = now;
    lastActivity_ = now;
    have_ += static_cast<size_t>(n);
    if (!headerDone_ && have_ == kFrameHeaderSize) {
      uint32_t st = decodeFrameHeader(header_, kFrameHeaderSize, FrameSide::kServer, &frame_);
      if (st != 0) {
        LOQ1_TRACE(loq1::kFlow, "Note: malformed request frame from port <%u>, status <0x%x>", peer_.port, st);
        *rejectStatus = st;
        return ReadResult::kDrop;
      }
      headerDone_ = true;
      if (!budget_.claimOrWait(claim_, frame_.bodyLength)) {
        LOQ1_TRACE(loq1::kFlow, "Note: a request of <%u> bytes waits for buffer room", frame_.bodyLength);
        phase_ = Phase::kWaitingForRoom;
        return ReadResult::kWaitForRoom;
      }
      if (!allocateBody()) {
        *rejectStatus = rpc_status::kNoMemory;
        return ReadResult::kDrop;
      }
    }
    // An empty body is complete right after its header. Returning here avoids a recv of 0 bytes,
    // whose result 0 would look like end of stream.
    if (headerDone_ && have_ == kFrameHeaderSize + size_t{frame_.bodyLength}) return ReadResult::kFrameReady;
  }
}

Connection::SendResult Connection::answer(const Answer& answer, Clock::time_point now) {
  // The request goes before the answer is sent, so the answer must not point into it.
  rpc__free_pkt(packet_);
  packet_ = nullptr;
  have_ = 0;
  headerDone_ = false;
  answerPacket_ = answer.packet;
  answerBytes_ = answer.bytes;
  answerSize_ = answer.size;
  answerSent_ = 0;
  lastActivity_ = now;
  answerStart_ = now;
  SendResult result = flush(now);
  // After kFailed the answer's packet is still held, and the destructor frees it.
  if (result != SendResult::kPending) return result;
  // The request's claim now covers what the caller has yet to take of its answer.
  if (!budget_.resize(claim_, answerSize_ - answerSent_)) {
    LOQ1_TRACE(loq1::kFlow, "Note: an answer of <%zu> bytes to port <%u> does not fit the buffer room",
               answerSize_, peer_.port);
    return SendResult::kFailed;
  }
  if (!answerPacket_) {  // the reply buffer belongs to the listen thread and is used again
    // Copies only the untaken part and counts from 0 again: with 300 of 1000 bytes sent, 700 are
    // copied.
    answerCopy_.assign(answerBytes_ + answerSent_, answerBytes_ + answerSize_);
    answerBytes_ = answerCopy_.data();
    answerSize_ = answerCopy_.size();
    answerSent_ = 0;
  }
  phase_ = Phase::kAnswering;
  return SendResult::kPending;
}

Connection::SendResult Connection::flush(Clock::time_point now) {
  while (answerSent_ < answerSize_) {
    // MSG_NOSIGNAL turns a vanished caller into an error return; without it the send could raise
    // SIGPIPE.
    ssize_t n = send(fd_, answerBytes_ + answerSent_, answerSize_ - answerSent_, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return SendResult::kPending;
    if (n <= 0) return SendResult::kFailed;
    answerSent_ += static_cast<size_t>(n);
    lastActivity_ = now;
  }
  endAnswer();
  return SendResult::kSent;
}

void Connection::endAnswer() {
  if (answerPacket_) rpc__free_pkt(answerPacket_);
  answerPacket_ = nullptr;
  answerCopy_ = {};
  answerBytes_ = nullptr;
  answerSize_ = answerSent_ = 0;
  budget_.release(claim_);
  phase_ = Phase::kReading;
}

bool Connection::late(Clock::time_point now, const RpcSettings& settings) const {
  switch (phase_) {
    case Phase::kWaitingForRoom:
      return false;  // the server's room, not the caller's silence
    case Phase::kAnswering:
      // A caller that takes a little now and then is never silent, but holds the answer's bytes
      // against the server's budget: the answer has a limit as a whole too.
      return now - lastActivity_ >= settings.readTimeout || now - answerStart_ >= settings.callTimeout;
    case Phase::kReading:
      break;
  }
  // Inside a frame two limits apply, one for silence and one for the whole frame, so a caller that
  // sends a byte now and then is still stopped by frameTimeout.
  return inFrame() ? now - lastActivity_ >= settings.readTimeout || now - frameStart_ >= settings.frameTimeout
                   : now - lastActivity_ >= settings.idleTimeout;
}

bool Connection::waitedTooLong(Clock::time_point now, const RpcSettings& settings) const {
  return phase_ == Phase::kWaitingForRoom && now - frameStart_ >= settings.frameTimeout;
}

// Leaves fd open for its owner to close. `status` must not be 0, since the calling side's decoder
// refuses such a reject.
void sendRejectAndClose(int fd, uint32_t callId, uint32_t status) {
  FrameHeader h;
  h.kind = FrameKind::kReject;
  h.drep = ZOBR1_StaticData;
  h.callId = callId;
  h.status = status;
  uint8_t bytes[kFrameHeaderSize];
  encodeFrameHeader(h, bytes);
  // One attempt without waiting: the connection ends anyway, so a caller that can't take the
  // reject doesn't hold up the thread.
  ssize_t n = send(fd, bytes, sizeof bytes, MSG_NOSIGNAL | MSG_DONTWAIT);
  (void)n;
  shutdown(fd, SHUT_WR);
  // Unread request bytes would turn the close into a reset that can overtake the answer.
  uint8_t drain[4096];
  while (recv(fd, drain, sizeof drain, MSG_DONTWAIT) > 0) {
  }
}

}  // namespace rpc_internal
