// The request queue (ipcCircularBuffer) and DCHipc's calls on it.
#include "agent/dch/transport/ipc_queue.h"

#include <arpa/inet.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <thread>

#include "agent/dch/transport/ipc_transport.h"
#include "platform/agentutil/sockets.h"
#include "platform/dchshared/dch_protocol.h"
#include "platform/trace/trace.h"

// The client of one queued message.
struct ipcClientSlot {
  uint8_t clientAddr[kIpcAddrSize] = {};  // first addrLen bytes: the client's socket address
  int addrLen = 0;
  char clientName[kIpcNameSize] = {};     // dotted address, or 255 blanks for the transport's own
  int connectedSockFD = 0;                // the client's TCP connection; 0 for UDP and own texts
};

// The request queue. Every field is guarded by `mutex`; only DCHipc's queue calls touch it.
//
// Every row crosses this queue from the transport thread to the request thread, so the hand-off
// costs one lock per side and, in the common case, no wake-up: under load one side is the slower
// and the other finds the queue full (or empty) before nearly every row. Sleeping then makes the
// slower side wake the other for every row, and on a busy processor the woken thread preempts its
// waker: the two threads end up taking turns on one processor. So a side that finds nothing to
// do first watches the other side's count for a moment without the lock (waitBrieflyFor) and
// sleeps only when nothing comes. A sleeper is signalled only when one is known to wait, and only
// after the lock is released, so that it does not wake straight into the lock its waker holds.
struct ipcCircularBuffer {
  std::mutex mutex;
  int start_idx = 0;  // slot of the oldest message
  int num_full = 0;   // 0 to IPC_QSIZE - 1
  std::condition_variable notFull;
  std::condition_variable notEmpty;
  std::condition_variable changed;  // broadcast on every change of the state queueState shows
  ipcClientSlot slot[IPC_QSIZE];
  // A slot's buffer stays with the slot and only grows; it is always larger than the message in
  // it and zero behind it, so a message can be read as a zero-terminated text.
  int bufSize[IPC_QSIZE] = {};
  int dataLen[IPC_QSIZE] = {};
  std::unique_ptr<uint8_t[]> data[IPC_QSIZE];
  bool stopped = false;      // set by stop(): both sides return IPC_STOPPED
  int waitingProducers = 0;  // producers blocked on notFull
  int waitingConsumers = 0;  // consumers blocked on notEmpty
  int stateWatchers = 0;     // callers of waitForQueueState blocked on changed
  int skippedSlots = 0;      // unreadable slots taken off the head
  uint64_t producerSleeps = 0;  // sleeps on notFull so far
  uint64_t consumerSleeps = 0;  // sleeps on notEmpty so far
  // Puts and takes so far (written under `mutex`, so that num_full is always puts - takes): a side
  // that finds nothing to do watches the other side's count without the lock for a moment before
  // it sleeps.
  std::atomic<uint64_t> puts{0};
  std::atomic<uint64_t> takes{0};
};

void ipcCircularBufferDeleter::operator()(ipcCircularBuffer* queue) const { delete queue; }

namespace {

constexpr int kSlotGrowth = 4096;

void copyName(char* target, const char* name) {
  if (name == nullptr) {
    std::memset(target, ' ', kIpcNameSize - 1);
  } else {
    std::strncpy(target, name, kIpcNameSize - 1);
  }
  target[kIpcNameSize - 1] = '\0';
}

ipcQueueState stateOf(const ipcCircularBuffer& queue) {
  ipcQueueState state;
  state.start_idx = queue.start_idx;
  state.num_full = queue.num_full;
  state.waitingProducers = queue.waitingProducers;
  state.stopped = queue.stopped;
  state.skippedSlots = queue.skippedSlots;
  state.producerSleeps = queue.producerSleeps;
  state.consumerSleeps = queue.consumerSleeps;
  std::copy(std::begin(queue.bufSize), std::end(queue.bufSize), state.bufSize);
  return state;
}

// How long a side that finds nothing to do watches for the other side before it sleeps: a few
// rows' time of the request thread.
constexpr auto kBriefWait = std::chrono::microseconds(50);

// Waits, without the queue's lock and without sleeping (yielding the processor to whoever needs
// it), until `count` moves on from `seen` or kBriefWait has passed; the caller then looks again
// under the lock.
void waitBrieflyFor(const std::atomic<uint64_t>& count, uint64_t seen) {
  auto giveUp = std::chrono::steady_clock::now() + kBriefWait;
  while (count.load(std::memory_order_acquire) == seen &&
         std::chrono::steady_clock::now() < giveUp) {
    std::this_thread::yield();
  }
}

// Who is to be told of a change, decided under the queue's lock and told after it is released.
struct ipcQueueWakeUps {
  std::condition_variable* one = nullptr;  // a waiting producer or consumer
  std::condition_variable* watchers = nullptr;

  void notify() const {
    if (one != nullptr) one->notify_one();
    if (watchers != nullptr) watchers->notify_all();
  }
};

// The wake-ups for a change that `waiters` threads blocked on `side` wait for (lock held).
ipcQueueWakeUps wakeUpsFor(ipcCircularBuffer& queue, std::condition_variable& side, int waiters) {
  ipcQueueWakeUps wakeUps;
  if (waiters > 0) wakeUps.one = &side;
  if (queue.stateWatchers > 0) wakeUps.watchers = &queue.changed;
  return wakeUps;
}

// Takes the oldest slot off the queue (its lock held); the caller wakes a waiting producer with
// the result once the lock is released.
ipcQueueWakeUps dropHead(ipcCircularBuffer& queue) {
  queue.start_idx = (queue.start_idx + 1) % IPC_QSIZE;
  --queue.num_full;
  queue.takes.fetch_add(1, std::memory_order_release);
  return wakeUpsFor(queue, queue.notFull, queue.waitingProducers);
}

}  // namespace

void ipcQueueTestAccess::spoilHeadName(DCHipc& transport) {
  ipcCircularBuffer* queue = transport._ipcCircularBuffer.get();
  if (queue == nullptr) return;
  std::lock_guard<std::mutex> lock(queue->mutex);
  if (queue->num_full > 0) std::strcpy(queue->slot[queue->start_idx].clientName, "bad");
}

int DCHipc::ipc_new_cb() {
  _ipcCircularBuffer.reset(new (std::nothrow) ipcCircularBuffer());
  if (!_ipcCircularBuffer) {
    LOQ1_TRACE(loq1::kError, "Error: failed to allocate a circular buffer.");
    setIPCError(1);
    return 1;
  }
  return 0;
}

void DCHipc::ipc_delete_cb() { _ipcCircularBuffer.reset(); }

std::string DCHipc::clientAddressText(const void* clientAddr, int addrLen) const {
  if (clientAddr == nullptr || addrLen <= 0) return "none";
  if (_ipcType == 1 && addrLen >= static_cast<int>(sizeof(sockaddr_in))) {
    sockaddr_in address;
    std::memcpy(&address, clientAddr, sizeof(address));
    return dottedAddress(&address) + ":" + std::to_string(ntohs(address.sin_port));
  }
  static const char kHex[] = "0123456789ABCDEF";
  std::string text;
  const auto* bytes = static_cast<const uint8_t*>(clientAddr);
  for (int i = 0; i < addrLen && i < 32; ++i) {
    text += kHex[bytes[i] >> 4];
    text += kHex[bytes[i] & 0xF];
  }
  return text;
}

int DCHipc::ipc_put_data(int length, const void* data, const void* clientAddr, int addrLen,
                         const char* clientName, int connectedSockFD) {
  ipcCircularBuffer* queue = _ipcCircularBuffer.get();
  if (queue == nullptr) {
    LOQ1_TRACE(loq1::kError, "Error: ipcCircularBuffer has not been allocated");
    return IPC_FAILED;
  }
  if (length < 0 || static_cast<uint32_t>(length) > kIpcMaxMessageSize ||
      (data == nullptr && length > 0) || addrLen < 0 || addrLen > kIpcAddrSize ||
      (clientAddr == nullptr && addrLen > 0)) {
    LOQ1_TRACE(loq1::kError, "Error: ipc_put_data refused: length %d addrLen %d", length, addrLen);
    return IPC_FAILED;
  }
  // A name the consumer would refuse would stay at the head of the queue for good.
  if (clientName != nullptr && std::strlen(clientName) < static_cast<size_t>(kIpcMinNameLength)) {
    LOQ1_TRACE(loq1::kError, "Error: ipc_put_data refused: client name <%s> is too short",
               clientName);
    return IPC_FAILED;
  }

  // Under load the request thread is the slower side and the queue is full before every put; it
  // frees a slot within about the time of one row. Sleeping here would make it wake this thread
  // for every row it takes (a wake-up that, on a busy processor, also preempts it), so the slot
  // is first waited for briefly without sleeping, and without the lock: the counts tell how full
  // the queue is, and the lock is then taken once.
  uint64_t takes = queue->takes.load(std::memory_order_acquire);
  if (queue->puts.load(std::memory_order_acquire) - takes >= IPC_QSIZE - 1) {
    waitBrieflyFor(queue->takes, takes);
  }
  std::unique_lock<std::mutex> lock(queue->mutex);
  if (!queue->stopped && queue->num_full == IPC_QSIZE - 1) {
    ++queue->waitingProducers;
    ++queue->producerSleeps;
    if (queue->stateWatchers > 0) queue->changed.notify_all();
    queue->notFull.wait(lock,
                        [queue] { return queue->stopped || queue->num_full < IPC_QSIZE - 1; });
    --queue->waitingProducers;
  }
  if (queue->stopped) return IPC_STOPPED;

  int s = (queue->start_idx + queue->num_full) % IPC_QSIZE;
  int size = queue->bufSize[s];
  // Behind the slot's last message the buffer is zero already: only what that message covered
  // beyond the new one needs clearing (a fresh buffer is cleared whole).
  int dirtyEnd = queue->dataLen[s];
  if (!queue->data[s] || size <= length) {
    if (!queue->data[s]) {
      size = length >= kSlotGrowth ? length + 1 : kSlotGrowth;
    } else {
      while (size <= length) size += kSlotGrowth;
    }
    queue->data[s].reset();
    queue->bufSize[s] = 0;
    queue->data[s].reset(new (std::nothrow) uint8_t[size]);
    if (!queue->data[s]) {
      LOQ1_TRACE(loq1::kError, "Error: allocating %d bytes.", size);
      return IPC_FAILED;
    }
    queue->bufSize[s] = size;
    dirtyEnd = size;
  }
  uint8_t* buffer = queue->data[s].get();
  if (length > 0) std::memcpy(buffer, data, static_cast<size_t>(length));
  if (dirtyEnd > length) std::memset(buffer + length, 0, static_cast<size_t>(dirtyEnd - length));
  queue->dataLen[s] = length;

  ipcClientSlot& slot = queue->slot[s];
  std::memset(slot.clientAddr, 0, sizeof(slot.clientAddr));
  if (addrLen > 0) std::memcpy(slot.clientAddr, clientAddr, static_cast<size_t>(addrLen));
  slot.addrLen = addrLen;
  copyName(slot.clientName, clientName);
  slot.connectedSockFD = connectedSockFD;
  int numFull = ++queue->num_full;
  queue->puts.fetch_add(1, std::memory_order_release);
  ipcQueueWakeUps wakeUps = wakeUpsFor(*queue, queue->notEmpty, queue->waitingConsumers);
  lock.unlock();
  wakeUps.notify();

  LOQ1_TRACE(loq1::kDetail, "queued %d bytes from %s connection %d in slot %d (%d full)", length,
             clientAddressText(clientAddr, addrLen).c_str(), connectedSockFD, s, numFull);
  return IPC_OK;
}

int DCHipc::ipc_get_data(std::vector<uint8_t>& buffer, int& dataLength, uint8_t* clientAddr,
                         int& addrLen, char* clientName, int& connectedSockFD, int timeoutMs) {
  auto finish = [this](int result) {
    setIPCError(result);
    return result;
  };
  dataLength = 0;
  ipcCircularBuffer* queue = _ipcCircularBuffer.get();
  if (queue == nullptr) {
    LOQ1_TRACE(loq1::kError, "Error: ipcCircularBuffer has not been allocated");
    return finish(IPC_FAILED);
  }

  // An empty queue is watched briefly before the lock is taken (see ipc_put_data).
  uint64_t puts = queue->puts.load(std::memory_order_acquire);
  if (puts == queue->takes.load(std::memory_order_acquire)) waitBrieflyFor(queue->puts, puts);
  std::unique_lock<std::mutex> lock(queue->mutex);
  auto ready = [queue] { return queue->stopped || queue->num_full > 0; };
  if (!ready()) {
    ++queue->waitingConsumers;
    ++queue->consumerSleeps;
    bool woken = true;
    if (timeoutMs < 0) {
      queue->notEmpty.wait(lock, ready);
    } else {
      woken = queue->notEmpty.wait_for(lock, std::chrono::milliseconds(timeoutMs), ready);
    }
    --queue->waitingConsumers;
    if (!woken) return finish(IPC_TIMED_OUT);
  }
  if (queue->stopped) return finish(IPC_STOPPED);

  int s = queue->start_idx;
  const ipcClientSlot& slot = queue->slot[s];
  size_t nameLength = strnlen(slot.clientName, kIpcNameSize);
  if (!queue->data[s] || nameLength < static_cast<size_t>(kIpcMinNameLength)) {
    if (!queue->data[s]) {
      LOQ1_TRACE(loq1::kError, "Error: _ipcCircularBuffer->data<%d> was NULL", s);
    } else {
      LOQ1_TRACE(loq1::kError,
                 "Error: ipcClientName ptr problem: @%p %d <%s> sizeof(clientName) %d",
                 static_cast<const void*>(slot.clientName), static_cast<int>(nameLength),
                 slot.clientName, kIpcNameSize);
    }
    // Taken off the queue, so that the next take sees the next message: left at the head it
    // would fail every take after it.
    ipcQueueWakeUps wakeUps = dropHead(*queue);
    int skipped = ++queue->skippedSlots;
    lock.unlock();
    wakeUps.notify();
    LOQ1_TRACE(loq1::kError, "Error: unreadable slot %d skipped (%d so far)", s, skipped);
    return finish(IPC_FAILED);
  }
  size_t size = static_cast<size_t>(queue->bufSize[s]);
  size_t length = static_cast<size_t>(queue->dataLen[s]);
  if (buffer.size() < size) buffer.resize(size);
  std::memcpy(buffer.data(), queue->data[s].get(), length);
  dataLength = queue->dataLen[s];
  if (clientName != nullptr) std::memcpy(clientName, slot.clientName, kIpcNameSize);
  addrLen = slot.addrLen;
  if (clientAddr != nullptr) {
    std::memset(clientAddr, 0, kIpcAddrSize);
    std::memcpy(clientAddr, slot.clientAddr, static_cast<size_t>(slot.addrLen));
  }
  connectedSockFD = slot.connectedSockFD;
  // Peers cannot forge this text: their messages start with a length word that matches.
  bool disconnect = length == dch::kDisconnectLength && connectedSockFD > 0 &&
                    std::memcmp(buffer.data(), dch::kDisconnectText, length) == 0;
  ipcQueueWakeUps wakeUps = dropHead(*queue);
  lock.unlock();
  wakeUps.notify();
  // The caller's buffer is not the queue's: its tail is cleared without holding up the producer.
  std::fill(buffer.begin() + static_cast<std::ptrdiff_t>(length), buffer.end(), 0);
  if (disconnect) releaseConnection(connectedSockFD);
  return finish(IPC_OK);
}

void DCHipc::stopQueue() {
  ipcCircularBuffer* queue = _ipcCircularBuffer.get();
  if (queue == nullptr) return;
  std::lock_guard<std::mutex> queueLock(queue->mutex);
  queue->stopped = true;
  queue->notFull.notify_all();
  queue->notEmpty.notify_all();
  queue->changed.notify_all();
}

ipcQueueState DCHipc::queueState() const {
  ipcCircularBuffer* queue = _ipcCircularBuffer.get();
  if (queue == nullptr) return ipcQueueState{};
  std::lock_guard<std::mutex> lock(queue->mutex);
  return stateOf(*queue);
}

ipcQueueState DCHipc::waitForQueueState(const std::function<bool(const ipcQueueState&)>& until,
                                        std::chrono::milliseconds timeout) const {
  ipcCircularBuffer* queue = _ipcCircularBuffer.get();
  if (queue == nullptr) return ipcQueueState{};
  std::unique_lock<std::mutex> lock(queue->mutex);
  ++queue->stateWatchers;
  queue->changed.wait_for(lock, timeout, [&] { return until(stateOf(*queue)); });
  --queue->stateWatchers;
  return stateOf(*queue);
}
