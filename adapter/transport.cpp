/*
 * Carries length-prefixed frames between this process and its parent over pipes and pairs requests
 * with replies. IPCService runs a receiving thread that reads frames from the Endpoint and queues
 * them in MessageProcessor, whose own thread hands replies to the waiting ReplyWaiter, found by id
 * in MessageList, and gives requests to the handler. Senders write from their own threads and take
 * turns through OutputTurn. Any failure while receiving ends in the same way: the endpoint closes,
 * open waits are failed, and only then does the handler hear of the loss.
 */
#include "adapter/transport.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstring>

#include "adapter/log.h"

namespace brokal {
namespace {

void putWord(uint8_t* out, uint32_t value) {
  out[0] = static_cast<uint8_t>(value);
  out[1] = static_cast<uint8_t>(value >> 8);
  out[2] = static_cast<uint8_t>(value >> 16);
  out[3] = static_cast<uint8_t>(value >> 24);
}

uint32_t getWord(const uint8_t* in) {
  return static_cast<uint32_t>(in[0]) | static_cast<uint32_t>(in[1]) << 8 |
         static_cast<uint32_t>(in[2]) << 16 | static_cast<uint32_t>(in[3]) << 24;
}

// The mask keeps the argument within 0 to 255, the range that isprint accepts; callers pass a word
// shifted right with higher bytes still in it.
char shown(uint32_t byte) {
  return std::isprint(static_cast<int>(byte & 0xFF)) ? static_cast<char>(byte) : '.';
}

// The text doubles as the kind of failure: sendAndWait compares it with kMessageTooBig to decide
// whether the link may stay up.
[[noreturn]] void raise(const char* text) { throw genipc::EndpointException(text); }

}  // namespace

// length is kept as given even when there is nothing to copy, so a negative count can make a
// terminate frame. Null bytes with a positive count leave a length without a payload, which send()
// refuses.
void RawMessage::setPayload(const void* bytes, int32_t count) {
  if (bytes == nullptr || count <= 0) {
    payload.clear();
    // The queue limit counts the payload's capacity, not its size, so the memory is given back as
    // well.
    payload.shrink_to_fit();
    length = count;
    return;
  }
  const auto* first = static_cast<const uint8_t*>(bytes);
  payload.assign(first, first + count);
  length = count;
}

// ---- OutputTurn ----

void OutputTurn::lock() {
  std::unique_lock<std::mutex> hold(mutex_);
  const std::thread::id self = std::this_thread::get_id();
  // The owner may lock again without waiting. This is needed because writeAll(), called with the
  // turn held, calls close() on failure, and close() takes the turn too.
  if (depth_ != 0 && owner_ != self) free_.wait(hold, [this] { return depth_ == 0; });
  owner_ = self;
  ++depth_;
}

// On a time-out it returns false and leaves owner and depth as they were, so the caller must not
// unlock.
bool OutputTurn::try_lock_until(Deadline deadline) {
  std::unique_lock<std::mutex> hold(mutex_);
  const std::thread::id self = std::this_thread::get_id();
  if ((depth_ != 0 && owner_ != self) &&
      !free_.wait_until(hold, deadline, [this] { return depth_ == 0; })) {
    return false;
  }
  owner_ = self;
  ++depth_;
  return true;
}

void OutputTurn::unlock() {
  std::lock_guard<std::mutex> hold(mutex_);
  // Only the outermost unlock frees the turn. One notice is enough, since just one waiting thread
  // can take it.
  if (--depth_ == 0) {
    owner_ = std::thread::id();
    free_.notify_one();
  }
}

// ---- Endpoint ----

Endpoint::Endpoint() = default;
Endpoint::~Endpoint() = default;

// Never returns: raise() throws. It may be called with the turn held (from writeAll) or without it
// (from send). The link is closed because a frame cut off halfway would leave the parent reading
// the next header from the wrong place.
void Endpoint::failTimedWrite() {
  logMessage(kLogError, "A frame could not be written to the parent in time - closing the link");
  close();
  raise(genipc::kSendFailed);
}

void Endpoint::send(const RawMessage& frame, std::optional<Deadline> deadline) {
  // These checks come before the lock and the first byte, so kMessageTooBig means that nothing was
  // written and the link is still in step.
  if (frame.length > kMaxPayload || frame.length < kTerminateLength) raise(genipc::kMessageTooBig);
  if (frame.length > 0 && frame.payload.size() < static_cast<size_t>(frame.length)) {
    raise(genipc::kMessageTooBig);  // a frame whose length claims more than it holds
  }
  std::unique_lock<OutputTurn> hold(mutex_, std::defer_lock);
  if (!deadline) {
    hold.lock();
  } else if (!hold.try_lock_until(*deadline)) {
    // The frame before this one has not left: the parent does not read.
    if (!connected_) raise(genipc::kNotConnectedSend);
    failTimedWrite();
  }
  // Asked only after the turn is won, because the link may have been closed during the wait.
  if (!connected_) raise(genipc::kNotConnectedSend);
  // One write per frame: the header and the payload leave together.
  size_t payloadBytes = frame.length > 0 ? static_cast<size_t>(frame.length) : 0;
  // A terminate frame is the length word alone. Others have three header words in front, so a
  // payload of 5 bytes goes out as 17.
  std::vector<uint8_t> bytes(frame.length == kTerminateLength ? 4 : kFrameHeaderBytes + payloadBytes);
  putWord(bytes.data(), static_cast<uint32_t>(frame.length));
  if (frame.length != kTerminateLength) {
    putWord(bytes.data() + 4, frame.messageId);
    putWord(bytes.data() + 8, frame.inReplyTo);
    if (payloadBytes > 0) std::memcpy(bytes.data() + kFrameHeaderBytes, frame.payload.data(), payloadBytes);
  }
  writeAll(bytes.data(), bytes.size(), deadline);
}

std::unique_ptr<RawMessage> Endpoint::receive() {
  if (!connected_) raise(genipc::kNotConnectedRecv);
  uint8_t word[4];
  readAll(word, 4);
  uint32_t raw = getWord(word);
  auto length = static_cast<int32_t>(raw);
  // Must be tested before the ids are read: a terminate frame has none, and the read would wait
  // for bytes that do not come.
  if (length == kTerminateLength) {
    logMessage(kLogDetail, "caught immediate");
    raise(genipc::kConnectionTerminating);
  }
  // Rejected before anything is allocated. The start of the next frame is then unknown, and
  // IPCService::run() closes the link on the exception.
  if (length > kMaxPayload || length < kTerminateLength) {
    // Shows the length's bytes as characters, highest first: a length of 0x41424344 prints as A B
    // C D.
    logFormatted(kLogDetail, "Got message %d bytes %c %c %c %c", length, shown(raw >> 24),
                 shown(raw >> 16), shown(raw >> 8), shown(raw));
    raise(genipc::kMessageTooBig);
  }
  uint8_t ids[8];
  readAll(ids, 8);
  auto frame = std::make_unique<RawMessage>();
  frame->messageId = getWord(ids);
  frame->inReplyTo = getWord(ids + 4);
  frame->length = length;
  // A length of 0 is a valid frame that ends after its ids.
  if (length > 0) {
    frame->payload.resize(static_cast<size_t>(length));
    readAll(frame->payload.data(), frame->payload.size());
  }
  return frame;
}

// ---- PipeEndpoint ----

PipeEndpoint::PipeEndpoint(int inputFd, int outputFd) : inputFd_(inputFd), outputFd_(outputFd) {
  int wake[2];
  // Nothing ever reads the wake byte, and each close() adds another. O_NONBLOCK keeps such a write
  // from blocking if the wake pipe is full.
  if (pipe2(wake, O_CLOEXEC | O_NONBLOCK) == 0) {
    wakeRead_ = wake[0];
    wakeWrite_ = wake[1];
  }
  // Without this a large write could block inside the kernel, where neither the deadline nor the
  // wake pipe can reach it.
  if (outputFd_ >= 0) fcntl(outputFd_, F_SETFL, fcntl(outputFd_, F_GETFL) | O_NONBLOCK);
}

// Any thread that reads or writes must have ended before this. The wake pipe is closed only here,
// because close() may be called many times and writes to it each time.
PipeEndpoint::~PipeEndpoint() {
  close();
  std::lock_guard<std::mutex> hold(fdMutex_);
  if (inputFd_ >= 0) ::close(inputFd_);
  if (wakeRead_ >= 0) ::close(wakeRead_);
  if (wakeWrite_ >= 0) ::close(wakeWrite_);
}

void PipeEndpoint::open() {
  std::lock_guard<std::mutex> hold(fdMutex_);
  // Without a wake pipe a thread could not be called out of poll, so the link does not open at
  // all. Once the input has been closed it cannot be opened again either.
  connected_ = inputFd_ >= 0 && outputFd_ >= 0 && wakeRead_ >= 0 && !inputClosed_;
}

// May be called from any thread and more than once. The order matters: connected_ turns new
// senders away, the wake byte frees a writer stuck in poll, and only then can the turn be taken.
// Asking for the turn first could wait forever on that writer. The turn is always taken before
// fdMutex_.
void PipeEndpoint::close() {
  connected_ = false;
  if (wakeWrite_ >= 0) {
    // Wakes a reader or writer waiting in poll; the byte stays, so every later wait wakes too.
    ssize_t written;
    // Only an interrupted write is repeated. If the pipe is full, enough wake bytes are there
    // already.
    do {
      written = ::write(wakeWrite_, "x", 1);
    } while (written < 0 && errno == EINTR);
  }
  // A writer stuck on the pipe has left writeAll by now.
  std::lock_guard<OutputTurn> frameHold(mutex_);
  std::lock_guard<std::mutex> hold(fdMutex_);
  if (outputFd_ >= 0) {
    logMessage(kLogDetail, "Closing output pipe");
    ::close(outputFd_);
    outputFd_ = -1;
  }
  if (inputFd_ >= 0 && !inputClosed_) {
    logMessage(kLogDetail, "Closing input pipe");
    // Closing a descriptor that another thread is polling would let its number be reused under
    // that thread, so with a reader inside only this mark is set.
    inputClosed_ = true;
    // The receiving thread closes it when it leaves its read.
    if (!readerInside_) {
      ::close(inputFd_);
      inputFd_ = -1;
    }
  }
  logMessage(kLogDetail, "Pipe closed");
}

// The caller must hold mutex_. It returns after the last byte has been written; otherwise the link
// is closed and an exception thrown.
void PipeEndpoint::writeAll(const void* bytes, size_t count, std::optional<Deadline> deadline) {
  const auto* next = static_cast<const uint8_t*>(bytes);
  while (count > 0) {
    int fd;
    {
      std::lock_guard<std::mutex> hold(fdMutex_);
      fd = outputFd_;
    }
    bool failed = fd < 0;
    if (!failed) {
      int timeout = -1;
      if (deadline) {
        // Rounded up, so 0.3 ms left becomes a wait of 1 ms. Rounded down it would be 0, and the
        // loop would spin until the deadline.
        auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline -
                                                                 std::chrono::steady_clock::now());
        if (left.count() <= 0) failTimedWrite();
        // poll takes an int. A longer wait is cut short here and the loop simply works out the
        // rest again.
        timeout = static_cast<int>(std::min<int64_t>(left.count(), INT_MAX));
      }
      // Only this thread (holding mutex_) writes, and close needs mutex_ to release fd.
      pollfd fds[2] = {{fd, POLLOUT, 0}, {wakeRead_, POLLIN, 0}};
      int ready = ::poll(fds, 2, timeout);
      if (ready < 0 && errno == EINTR) continue;
      if (ready == 0) continue;  // the deadline is judged above
      // A wake byte means closing and wins even when the pipe has room.
      if (ready < 0 || (fds[1].revents & POLLIN) != 0) {
        failed = true;
      } else {
        ssize_t written = ::write(fd, next, count);
        if (written < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (written <= 0) {
          failed = true;
        } else {
          // The pipe may have taken only a part; the next round waits for room for the rest.
          next += written;
          count -= static_cast<size_t>(written);
        }
      }
    }
    if (failed) {
      close();
      raise(genipc::kSendFailed);
    }
  }
}

void PipeEndpoint::failRead() {
  logMessage(kLogDetail, "ReadFile broke - throwing");
  close();
  raise(genipc::kReceiveFailed);
}

void PipeEndpoint::readAll(void* bytes, size_t count) {
  auto* next = static_cast<uint8_t*>(bytes);
  while (count > 0) {
    int fd;
    {
      std::lock_guard<std::mutex> hold(fdMutex_);
      // The test and the mark are made under one lock. So close() either sees a reader inside and
      // leaves the descriptor open, or this thread sees inputClosed_ and does not use it.
      if (inputClosed_ || inputFd_ < 0) {
        fd = -1;
      } else {
        fd = inputFd_;
        readerInside_ = true;
      }
    }
    if (fd < 0) failRead();
    pollfd fds[2] = {{fd, POLLIN, 0}, {wakeRead_, POLLIN, 0}};
    int ready = ::poll(fds, 2, -1);
    // Stays -1 when the wake byte arrived or poll failed, and then leads to failRead() below.
    ssize_t got = -1;
    bool retry = false;
    if (ready < 0) {
      retry = errno == EINTR;
    } else if ((fds[1].revents & POLLIN) == 0) {
      got = ::read(fd, next, count);
      // errno is judged here, before the later calls can change it.
      retry = got < 0 && (errno == EINTR || errno == EAGAIN);
    }
    {
      std::lock_guard<std::mutex> hold(fdMutex_);
      readerInside_ = false;
      // close() came while this thread was inside, so the closing it left over is done here.
      if (inputClosed_ && inputFd_ >= 0) {
        ::close(inputFd_);
        inputFd_ = -1;
      }
    }
    if (retry) continue;
    if (got <= 0) failRead();  // error, end of input, or closed meanwhile
    next += got;
    count -= static_cast<size_t>(got);
  }
}

// ---- ReplyWaiter and MessageList ----

ReplyWaiter::ReplyWaiter() : event_(qbrt::IEvent::Create()) {}

// A null reply tells the waiter that the exchange failed. It has to be stored before the event is
// set, because the waiting thread then reads it without a lock.
void ReplyWaiter::deliver(std::unique_ptr<RawMessage> reply, IPCService*) {
  reply_ = std::move(reply);
  event_->set();
}

// Moves the reply out, so it can be fetched once. sendAndWait calls this after a successful
// waitFor() and relies on the event still being set.
std::unique_ptr<RawMessage> ReplyWaiter::wait() {
  event_->wait();
  return std::move(reply_);
}

bool ReplyWaiter::waitFor(std::chrono::milliseconds limit) { return event_->waitFor(limit); }

// Id 0 stands for "none" in both id fields of a frame, so numbering never starts with it.
MessageList::MessageList(uint32_t firstId)
    : mutex_(qbrt::IMutex::Create(true)), nextId_(firstId == 0 ? 1 : firstId) {}

// Keeps a plain pointer: the waiter must live until its entry has been removed or its delivery has
// arrived. The id is written into the request here, before it is sent.
bool MessageList::registerWaiter(RawMessage& request, ReplyWaiter* waiter) {
  qbrt::Lock hold(*mutex_);
  if (refusing_) return false;
  request.messageId = nextId_;
  request.inReplyTo = 0;
  waiters_[nextId_] = waiter;
  ++nextId_;
  // After 0xFFFFFFFF the counter wraps to 0, which is skipped.
  if (nextId_ == 0) nextId_ = 1;
  return true;
}

ReplyWaiter* MessageList::find(uint32_t id) {
  qbrt::Lock hold(*mutex_);
  auto entry = waiters_.find(id);
  return entry == waiters_.end() ? nullptr : entry->second;
}

// Whoever takes an entry out must deliver to its waiter. Since erasing happens under the lock,
// only one of take(), remove() and failAll() gets it.
ReplyWaiter* MessageList::take(uint32_t id) {
  qbrt::Lock hold(*mutex_);
  auto entry = waiters_.find(id);
  if (entry == waiters_.end()) return nullptr;
  ReplyWaiter* waiter = entry->second;
  waiters_.erase(entry);
  // Numbering restarts when nothing is open: with ids 1 and 2 both answered, the next request is 1
  // again, not 3.
  if (waiters_.empty()) nextId_ = 1;
  return waiter;
}

// False means that another thread has taken the entry and its delivery is on the way or done.
bool MessageList::remove(const RawMessage& message) {
  qbrt::Lock hold(*mutex_);
  bool erased = waiters_.erase(message.messageId) > 0;
  if (waiters_.empty()) nextId_ = 1;
  return erased;
}

void MessageList::failAll() {
  std::map<uint32_t, ReplyWaiter*> failed;
  {
    qbrt::Lock hold(*mutex_);
    // Swapped out under the lock but delivered after it, so woken threads do not run into a held
    // list.
    failed.swap(waiters_);
  }
  for (auto& [id, waiter] : failed) waiter->deliver(nullptr, nullptr);
}

// Cannot be undone. Called before failAll(), since a request registered just after that would have
// nobody to end its wait.
void MessageList::refuseNew() {
  qbrt::Lock hold(*mutex_);
  refusing_ = true;
}

size_t MessageList::size() {
  qbrt::Lock hold(*mutex_);
  return waiters_.size();
}

uint32_t MessageList::nextId() {
  qbrt::Lock hold(*mutex_);
  return nextId_;
}

// ---- MessageProcessor ----

MessageProcessor::MessageProcessor(IPCService* service, IPCHandler* handler)
    : service_(service),
      handler_(handler),
      processingMutex_(qbrt::IMutex::Create(true)),
      queueMutex_(qbrt::IMutex::Create(true)),
      wake_(qbrt::IEvent::Create()) {
  // Started last, because run() uses the mutexes and the event straight away.
  thread_ = pqe::Thread::Create(this);
  thread_->start();
}

MessageProcessor::~MessageProcessor() {
  // Set before the event, so the woken thread sees it. Frames still queued are dropped, but a
  // handler call in progress is waited for.
  stop_ = true;
  wake_->set();
  thread_->join();
}

namespace {

// What a frame waiting for the processor holds in memory.
size_t heldBy(const RawMessage& frame) { return sizeof(RawMessage) + frame.payload.capacity(); }

}  // namespace

// On false the frame is destroyed with the parameter. The limit covers frames in both lists, as
// heldBytes_ goes down only when a frame's handling begins.
bool MessageProcessor::enqueue(std::unique_ptr<RawMessage> frame) {
  const size_t bytes = heldBy(*frame);
  qbrt::Lock hold(*queueMutex_);
  if (heldBytes_.load() + bytes > kMaxQueuedBytes) return false;
  heldBytes_ += bytes;
  queue_.push_back(std::move(frame));
  wake_->set();
  return true;
}

void MessageProcessor::run() {
  logMessage(kLogDetail, "Msg Processor started");
  while (!stop_) {
    {
      qbrt::Lock processing(*processingMutex_);
      qbrt::Lock queued(*queueMutex_);
      // Takes over the whole queue at once, so the receiving thread can go on queueing while
      // handlers run.
      processing_.splice(processing_.end(), queue_);
      // Reset under the same lock that enqueue() holds for push and set; otherwise a frame added
      // in between could lose its wake-up.
      wake_->reset();
    }
    {
      qbrt::Lock processing(*processingMutex_);
      while (!processing_.empty() && !stop_) {
        std::unique_ptr<RawMessage> frame = std::move(processing_.front());
        processing_.pop_front();
        heldBytes_ -= heldBy(*frame);
        if (frame->isReply()) {
          service_->routeReply(std::move(frame));
        } else {
          // Runs on the thread that also routes replies, so a handler that waits for a reply in
          // here holds up that very reply.
          handler_->onRequest(std::move(frame), service_);
        }
      }
      processing_.clear();
    }
    // stop_ is set before the wake event: seen here, or the wait below returns at once.
    if (stop_) break;
    wake_->wait();
  }
  logMessage(kLogDetail, "Msg Processor stopped");
}

// ---- IPCService ----

IPCService::IPCService(IPCHandler* handler) : handler_(handler) {
  logMessage(kLogDetail, "Base IPCService Constructor called");
}

IPCService::IPCService(IPCHandler* handler, std::unique_ptr<Endpoint> endpoint, uint32_t firstId)
    : IPCService(handler) {
  init(std::move(endpoint), firstId);
}

// The receiving thread starts last: it needs the list and the processor, and its first receive()
// would fail on an endpoint that is not open.
void IPCService::init(std::unique_ptr<Endpoint> endpoint, uint32_t firstId) {
  logMessage(kLogDetail, "IPCService initialising");
  endpoint_ = std::move(endpoint);
  messages_ = std::make_unique<MessageList>(firstId);
  processor_ = std::make_unique<MessageProcessor>(this, handler_);
  stop_ = false;
  receiveThread_ = pqe::Thread::Create(this);
  endpoint_->open();
  receiveThread_->start();
}

IPCService::~IPCService() {
  // Set before the endpoint closes, so the receiving thread takes its failed read as intended and
  // does not report a lost link.
  destroying_ = true;
  stop_ = true;
  if (endpoint_) endpoint_->close();
  if (receiveThread_) receiveThread_->join();
  if (messages_) {
    messages_->refuseNew();
    // Comes before the processor is destroyed: its thread may be in a handler that waits for a
    // reply, and joining it would then not end.
    messages_->failAll();
  }
  processor_.reset();
}

// Returns null when the limit is not positive, new requests are refused, the time runs out or the
// link ends during the wait. A failed send throws instead.
std::unique_ptr<RawMessage> IPCService::sendAndWait(RawMessage& request,
                                                    std::optional<std::chrono::milliseconds> limit) {
  std::optional<Deadline> deadline;
  if (limit) {
    if (limit->count() <= 0) return nullptr;
    // One deadline for sending and waiting together: with a limit of 500 ms and 200 ms spent on
    // the send, 300 ms remain for the reply.
    deadline = std::chrono::steady_clock::now() + *limit;
  }
  ReplyWaiter waiter;
  // Registered before the send, because the reply could otherwise arrive before its id is known.
  if (!messages_->registerWaiter(request, &waiter)) return nullptr;
  try {
    endpoint_->send(request, deadline);
  } catch (const genipc::EndpointException& failure) {
    logFormatted(kLogDetail, "Exception occurred sending message: %s", failure.what());
    // An oversized request never reached the pipe: the link stays up.
    if (std::strcmp(failure.what(), genipc::kMessageTooBig) != 0) endpoint_->close();
    // When someone else took the entry (failAll), wait for their delivery before the waiter dies.
    if (!messages_->remove(request)) waiter.wait();
    throw;
  }
  // Given up only while the entry is still there: whoever took it is delivering to the waiter.
  if (deadline) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline -
                                                             std::chrono::steady_clock::now());
    // The send may have used up all the time, so a negative rest becomes 0. If remove() finds no
    // entry, a reply is just being delivered and the unlimited wait below picks it up.
    if (!waiter.waitFor(std::max(left, std::chrono::milliseconds(0))) &&
        messages_->remove(request)) {
      return nullptr;
    }
  }
  return waiter.wait();
}

// Has no deadline, so it can wait as long as the parent does not read. Unlike sendAndWait, it
// closes the link on any send failure, an oversized reply included.
void IPCService::sendReply(const RawMessage& request, RawMessage& reply) {
  uint32_t answered = request.messageId;  // the reply may be the request frame itself
  reply.messageId = 0;
  reply.inReplyTo = answered;
  try {
    endpoint_->send(reply);
  } catch (const genipc::EndpointException& failure) {
    logFormatted(kLogDetail, "Exception occurred sending reply message: %s", failure.what());
    endpoint_->close();
    throw;
  }
}

void IPCService::routeReply(std::unique_ptr<RawMessage> reply) {
  ReplyWaiter* waiter = messages_->take(reply->inReplyTo);
  // Happens when the reply comes after its request was given up; the frame is dropped and the link
  // stays up.
  if (waiter == nullptr) {
    logFormatted(kLogError, "Received reply for unknown message id %d",
                 static_cast<int>(reply->inReplyTo));
    return;
  }
  waiter->deliver(std::move(reply), this);
}

void IPCService::endExchanges() {
  messages_->refuseNew();
  messages_->failAll();
}

// Joins no thread; that is left to the destructor. closing_ is set first so that run() does not
// call onLinkLost() for a close made here.
void IPCService::closeLink() {
  closing_ = true;
  endExchanges();
  if (endpoint_) endpoint_->close();
}

void IPCService::run() {
  logMessage(kLogDetail, "RECV pump started");
  while (!stop_) {
    try {
      if (!processor_->enqueue(endpoint_->receive())) {
        logFormatted(kLogError,
                     "The parent sent more than %zu bytes that wait to be handled - closing the link",
                     kMaxQueuedBytes);
        // Thrown inside the try, so an overfull queue takes the same way out as a failed read.
        raise(genipc::kTooMuchQueued);
      }
    } catch (const genipc::EndpointException& failure) {
      const bool ours = destroying_ || closing_;
      if (!ours) {
        logFormatted(kLogError, "Exception occured waiting for message: %s", failure.what());
      }
      // Nothing may wait for a reply any more before the handler is told: its onLinkLost may
      // wait for samples that are waiting for replies.
      endpoint_->close();
      // Ends the loop after this round, so onLinkLost() is called at most once.
      stop_ = true;
      messages_->failAll();
      if (!ours) handler_->onLinkLost();
    }
  }
  logMessage(kLogDetail, "RECV pump stopped");
}

// ---- PipeService ----

namespace {

// Duplicates descriptor 2 for the frames and points descriptor 2 at the terminal or /dev/null.
int takeOverStandardError() {
  // The copy must be made before descriptor 2 is redirected, or the parent's pipe would be lost.
  // Asking for 3 or above keeps the copy off the three standard descriptors.
  int output = fcntl(2, F_DUPFD_CLOEXEC, 3);
  int console = ::open("/dev/tty", O_WRONLY | O_NOCTTY | O_CLOEXEC);
  if (console < 0) console = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (console >= 0) {
    // From here on, ordinary error output goes to the console and cannot land between the bytes of
    // a frame.
    if (dup2(console, 2) < 0) {
      static const char kText[] = "Set stdhandle failed\n";
      ssize_t ignored = ::write(console, kText, sizeof kText - 1);
      (void)ignored;
    }
    ::close(console);
  }
  return output;
}

}  // namespace

PipeService::PipeService(IPCHandler* handler) : IPCService(handler) {
  logMessage(kLogDetail, "Creating new local pipe IPC handler");
  // Has to run before the endpoint exists, as it yields the descriptor for outgoing frames.
  // Incoming frames arrive on standard input, descriptor 0, which the endpoint owns and closes
  // from now on.
  int output = takeOverStandardError();
  init(std::make_unique<PipeEndpoint>(0, output), 1);
}

}  // namespace brokal
