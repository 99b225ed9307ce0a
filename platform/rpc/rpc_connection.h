// One accepted connection of a server. Internal to the runtime's serving side.
//
// Owned by the listen thread it was handed to, and used by that thread only (its budget claim
// excepted, which the budget guards). It reads request frames without blocking, and sends each
// answer without blocking: what the caller does not take at once stays with the connection, which
// reads no further request until the caller has taken it, so it keeps at most one answer. A
// request body over the uncounted size and an answer's untaken part over it are held against the
// server's budget.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "platform/rpc/rpc_budget.h"
#include "platform/rpc/rpc_dispatch.h"
#include "platform/rpc/rpc_frame.h"
#include "platform/rpc/rpc_internal.h"
#include "platform/rpc/rpc_settings.h"
#include "platform/rpc/rpc_types.h"

namespace rpc_internal {

class Connection {
 public:
  enum class Phase {
    kReading,        // between frames or inside one
    kWaitingForRoom, // a header is in, its body waits unread for budget room
    kAnswering,      // an answer waits for the caller to take it
  };
  enum class ReadResult { kNeedMore, kFrameReady, kWaitForRoom, kDrop };
  enum class SendResult { kSent, kPending, kFailed };

  // Takes the socket. `granted` runs (on any thread, see RequestBudget) once the budget has made
  // room this connection waited for.
  Connection(int fd, const RpcSocketAddress& peer, RequestBudget& budget, std::function<void()> granted);
  // Closes the socket and gives back its packets and budget claim.
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  int fd() const { return fd_; }
  const RpcSocketAddress& peer() const { return peer_; }
  Phase phase() const { return phase_; }
  // Part of a request frame has come.
  bool inFrame() const { return have_ > 0; }

  // Reads what has arrived. kFrameReady: frame() and request() hold a whole frame. kDrop: the
  // connection must go; *rejectStatus is the status to answer with first, or 0.
  ReadResult read(Clock::time_point now, uint32_t* rejectStatus);
  // While it waits for room, the caller has sent all it will send (end of stream): true when
  // what has come still makes the whole frame.
  bool frameArrivedWhole() const;
  // The budget made the room this connection waited for: reading goes on, and the time-outs of
  // the frame count from `now`. False: no memory for the body (answer kNoMemory and drop).
  bool roomGranted(Clock::time_point now);
  const FrameHeader& frame() const { return frame_; }
  uint8_t* request() { return packet_; }
  // The call id of the frame being read, for a reject (0 before it is known).
  uint32_t callId() const;

  // The frame was served: frees its request and sends `answer` (taking its packet). kPending: the
  // rest waits for flush(); kFailed: the connection must go (the caller is gone, or the untaken
  // part does not fit the budget).
  SendResult answer(const Answer& answer, Clock::time_point now);
  // Sends what the caller takes now of the waiting answer.
  SendResult flush(Clock::time_point now);

  // True when the caller has been silent (or left its answer untaken) past its time-out, or has
  // not taken its whole answer within the call time-out (no caller waits longer for one).
  bool late(Clock::time_point now, const RpcSettings& settings) const;
  // The connection waited for budget room longer than a whole frame may take.
  bool waitedTooLong(Clock::time_point now, const RpcSettings& settings) const;

 private:
  bool allocateBody();
  void endAnswer();

  int fd_;
  RpcSocketAddress peer_;
  RequestBudget& budget_;
  RequestBudget::Claim claim_;
  Phase phase_ = Phase::kReading;
  // The request frame being read.
  uint8_t header_[kFrameHeaderSize];
  size_t have_ = 0;  // bytes of the frame read so far, header included
  bool headerDone_ = false;
  FrameHeader frame_;
  uint8_t* packet_ = nullptr;  // the whole frame, once the header is accepted and room made
  // The answer the caller has not taken whole: its own packet, or a copy of a reply-buffer answer.
  uint8_t* answerPacket_ = nullptr;
  std::vector<uint8_t> answerCopy_;
  const uint8_t* answerBytes_ = nullptr;
  size_t answerSize_ = 0;
  size_t answerSent_ = 0;
  Clock::time_point lastActivity_;
  Clock::time_point frameStart_;
  Clock::time_point answerStart_;
};

// A best-effort reject on a connection about to close (busy, malformed frame, no room).
void sendRejectAndClose(int fd, uint32_t callId, uint32_t status);

}  // namespace rpc_internal
