// The request queue of the DCH transport: what the transport thread puts in and the request thread
// takes out (DCHipc::ipc_put_data, DCHipc::ipc_get_data), its size, its results and a snapshot of
// its state. The queue itself (ipcCircularBuffer) is private to ipc_queue.cpp.
#pragma once

#include <cstdint>

// Slots of the request queue; at most IPC_QSIZE - 1 are full at a time.
constexpr int IPC_QSIZE = 5;
// Bytes of a queued client address and of a queued client name (terminator included).
constexpr int kIpcAddrSize = 256;
constexpr int kIpcNameSize = 256;
// Shortest client name the queue accepts: a dotted IPv4 address has at least 7 characters.
constexpr int kIpcMinNameLength = 7;
// Largest message the transport takes, length word included (4 MiB: every message that fits
// in 1023 reads of 4096 bytes, the most the transport has ever gathered). A TCP message whose
// length word says more is answered with dch::kResendText and its bytes are skipped unread.
constexpr uint32_t kIpcMaxMessageSize = 4u * 1024 * 1024;

// Results of the queue calls.
enum ipcQueueResult : int {
  IPC_OK = 0,
  IPC_FAILED = 1,     // the message was not stored / not taken (traced)
  IPC_STOPPED = 2,    // the transport is stopping
  IPC_TIMED_OUT = 3,  // ipc_get_data with a time-out found nothing
};

// A snapshot of the queue, for traces and tests.
struct ipcQueueState {
  int start_idx = 0;
  int num_full = 0;
  int waitingProducers = 0;
  bool stopped = false;
  int skippedSlots = 0;  // unreadable slots taken off the head (each counted once)
  // Times the producer found the queue full, and the consumer found it empty, for longer than a
  // brief wait and went to sleep (each such sleep costs the other side a wake-up).
  uint64_t producerSleeps = 0;
  uint64_t consumerSleeps = 0;
  int bufSize[IPC_QSIZE] = {};
};

class DCHipc;
// Tests only: damage the queue the way a fault would.
struct ipcQueueTestAccess {
  // Gives the oldest queued message a client name the consumer refuses.
  static void spoilHeadName(DCHipc& transport);
};

// The queue; defined in ipc_queue.cpp, owned by DCHipc.
struct ipcCircularBuffer;
struct ipcCircularBufferDeleter {
  void operator()(ipcCircularBuffer* queue) const;
};
