// The pipe transport between brokal and its parent collector: frames, the endpoint that reads
// and writes them, the pairing of requests and replies by message id, and the two threads that
// carry received frames (the receive pump and the message processor).
//
// Frame (both directions; every word a 32-bit little-endian two's-complement integer):
//   word 0  payload length, 0 to 131072; -1 alone is a terminate frame
//   word 1  message id: chosen by the sender of a request (never 0); 0 in a reply
//   word 2  in-reply-to id: 0 in a request; the answered request's id in a reply
//   then    the payload (one encoded message, messages.h)
//
// Threads: the receive thread (IPCService::run) reads frames and queues them on the message
// processor; the processor thread routes replies to the threads waiting in sendAndWait and hands
// requests to the IPCHandler, one at a time in arrival order. Any number of threads may call
// sendAndWait at once; sends are whole frames, one at a time.
//
// At the first receive failure the link is lost for good: the endpoint is closed, every pending
// exchange gets no reply, later sends raise "Not connected when trying to send a message", and
// only then is the handler's onLinkLost called (on the receive thread).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "platform/qbrt/qbrt.h"

namespace genipc {

// Every transport failure; what() is one of the texts below.
class EndpointException : public std::exception {
 public:
  explicit EndpointException(qbrt::CString text) : text_(std::move(text)) {}
  const char* what() const noexcept override { return text_.c_str(); }
  const qbrt::CString& text() const { return text_; }

 private:
  qbrt::CString text_;
};

inline constexpr const char* kMessageTooBig = "Message too big";
inline constexpr const char* kNotConnectedSend = "Not connected when trying to send a message";
inline constexpr const char* kNotConnectedRecv = "Not connected when trying to recv a message";
inline constexpr const char* kConnectionTerminating = "Connection terminating";
inline constexpr const char* kSendFailed = "Sending bytes failed";
inline constexpr const char* kReceiveFailed = "Receiving bytes failed";
// The parent sent more than kMaxQueuedBytes that wait to be handled: it is treated as a parent
// whose pipe broke.
inline constexpr const char* kTooMuchQueued = "Too much received and not yet handled";

}  // namespace genipc

namespace brokal {

constexpr int32_t kMaxPayload = 131072;
constexpr int32_t kTerminateLength = -1;
constexpr size_t kFrameHeaderBytes = 12;
// The most that received frames waiting for the processor may hold (payloads and their
// bookkeeping). A parent that sends requests without reading their acknowledgements stalls the
// processor; past this bound the link is ended as if the parent's pipe broke.
constexpr size_t kMaxQueuedBytes = size_t{16} << 20;

// One frame in memory. Created with every field zero.
struct RawMessage {
  std::vector<uint8_t> payload;  // `length` bytes (empty for an empty payload)
  int32_t length = 0;
  uint32_t messageId = 0;
  uint32_t inReplyTo = 0;

  // Copies `count` bytes; with no bytes empties the payload and sets only the length.
  void setPayload(const void* bytes, int32_t count);
  const uint8_t* data() const { return payload.empty() ? nullptr : payload.data(); }
  bool isReply() const { return inReplyTo != 0; }
};

using Deadline = std::chrono::steady_clock::time_point;

// Lets one frame at a time onto the output. Recursive (a failed write closes the endpoint while
// it holds its turn) and timed (a frame with a deadline waits for the one before it only until
// then). Lockable, as the standard locks take it.
class OutputTurn {
 public:
  void lock();
  bool try_lock_until(Deadline deadline);
  void unlock();

 private:
  std::mutex mutex_;
  std::condition_variable free_;
  std::thread::id owner_;  // under mutex_
  int depth_ = 0;
};

// Reads and writes whole frames. `send` may be called by any thread (one frame at a time under
// the endpoint mutex); `receive` only by the one receiving thread.
class Endpoint {
 public:
  Endpoint();
  virtual ~Endpoint();
  virtual void open() = 0;
  // Marks the endpoint not connected and releases the descriptors; may be called from any
  // thread, more than once. A receive or write waiting on the descriptors fails at once.
  virtual void close() = 0;
  // With a deadline: a write not finished by then is a parent that stopped reading
  // (failTimedWrite).
  virtual void writeAll(const void* bytes, size_t count, std::optional<Deadline> deadline) = 0;
  virtual void readAll(void* bytes, size_t count) = 0;

  // Raises "Message too big" for a length above 131072 (or below -1) before writing anything.
  // With a deadline, a frame that is not written whole by then (waiting for the frame before it,
  // or for the parent to read) ends the link as a broken pipe does and raises "Sending bytes
  // failed".
  void send(const RawMessage& frame, std::optional<Deadline> deadline = std::nullopt);
  std::unique_ptr<RawMessage> receive();
  bool connected() const { return connected_.load(); }

 protected:
  // A frame not written by its deadline: logged, the endpoint closed, "Sending bytes failed".
  [[noreturn]] void failTimedWrite();

  OutputTurn mutex_;
  std::atomic<bool> connected_{false};
};

// An endpoint over two descriptors (the standard input pipe and the inherited output pipe),
// which it takes over and closes. The output descriptor is made non-blocking so that a writer
// stuck on a full pipe can be woken by close.
class PipeEndpoint : public Endpoint {
 public:
  PipeEndpoint(int inputFd, int outputFd);
  ~PipeEndpoint() override;
  void open() override;
  void close() override;
  void writeAll(const void* bytes, size_t count, std::optional<Deadline> deadline) override;
  void readAll(void* bytes, size_t count) override;

 private:
  [[noreturn]] void failRead();
  std::mutex fdMutex_;  // guards the descriptors and the flags below; taken after mutex_
  int inputFd_;
  int outputFd_;
  int wakeRead_ = -1;   // becomes readable once close has been called
  int wakeWrite_ = -1;
  bool readerInside_ = false;  // the receiving thread is using inputFd_ outside fdMutex_
  bool inputClosed_ = false;
};

class IPCService;

// Where the reply of one exchange arrives. Belongs to the exchange that created it.
class ReplyWaiter {
 public:
  ReplyWaiter();
  virtual ~ReplyWaiter() = default;
  // Stores the reply (none when the link was lost or exchanges were ended) and wakes wait.
  virtual void deliver(std::unique_ptr<RawMessage> reply, IPCService* service);
  std::unique_ptr<RawMessage> wait();
  // True once a reply (or none) has been delivered; waits at most `limit`.
  bool waitFor(std::chrono::milliseconds limit);

 private:
  std::unique_ptr<qbrt::IEvent> event_;
  std::unique_ptr<RawMessage> reply_;
};

// The waiting exchanges by message id. Ids run from 1 to 0xFFFFFFFF and start again at 1; 0 is
// never given out. Thread-safe.
class MessageList {
 public:
  explicit MessageList(uint32_t firstId = 1);
  // Gives the request the next id and records the waiter. False (nothing recorded) once
  // refuseNew has been called.
  bool registerWaiter(RawMessage& request, ReplyWaiter* waiter);
  ReplyWaiter* find(uint32_t id);
  // Finds and erases the entry in one step: the one caller that gets the waiter delivers to it.
  ReplyWaiter* take(uint32_t id);
  // Erases the entry of the message's id; false when there was none (someone took it).
  bool remove(const RawMessage& message);
  // Delivers no reply to every waiter and empties the list; the next id stays.
  void failAll();
  // From now on registerWaiter refuses.
  void refuseNew();
  size_t size();
  uint32_t nextId();

 private:
  std::unique_ptr<qbrt::IMutex> mutex_;
  std::map<uint32_t, ReplyWaiter*> waiters_;
  uint32_t nextId_;
  bool refusing_ = false;
};

// The receiver of requests from the peer and of the loss of the link.
class IPCHandler {
 public:
  virtual ~IPCHandler() = default;
  // Processor thread; takes the request over.
  virtual void onRequest(std::unique_ptr<RawMessage> request, IPCService* service) = 0;
  // Receive thread, once, after every pending exchange has been failed.
  virtual void onLinkLost() = 0;
};

// The processor thread: frames queued by the receive pump are handled in arrival order.
class MessageProcessor : public pqe::Task {
 public:
  // Starts the thread at once.
  MessageProcessor(IPCService* service, IPCHandler* handler);
  ~MessageProcessor() override;  // stops and joins the thread; queued frames are dropped
  void run() override;
  // False (the frame dropped) when the frames not yet handled would then hold more than
  // kMaxQueuedBytes.
  bool enqueue(std::unique_ptr<RawMessage> frame);

 private:
  IPCService* service_;
  IPCHandler* handler_;
  std::atomic<bool> stop_{false};
  std::unique_ptr<qbrt::IMutex> processingMutex_;
  std::unique_ptr<qbrt::IMutex> queueMutex_;
  std::unique_ptr<qbrt::IEvent> wake_;
  std::list<std::unique_ptr<RawMessage>> queue_;       // under queueMutex_
  std::list<std::unique_ptr<RawMessage>> processing_;  // under processingMutex_
  std::atomic<size_t> heldBytes_{0};  // of the frames queued or waiting in processing_
  std::unique_ptr<pqe::Thread> thread_;
};

// The transport: an endpoint, the waiting exchanges and the two threads. The handler is not
// owned and must outlive the service. Destroying the service closes the endpoint and joins both
// threads without calling onLinkLost.
class IPCService : public pqe::Task {
 public:
  // Sets the transport up over `endpoint` and starts both threads.
  IPCService(IPCHandler* handler, std::unique_ptr<Endpoint> endpoint, uint32_t firstId = 1);
  ~IPCService() override;

  // Sends the request (its message id is set here) and blocks until its reply arrives (the
  // reply) or the link is lost or exchanges are ended (none). With a `limit`, gives up (none)
  // when no reply came within it; a reply that comes later is logged and dropped; a limit of
  // nothing begins no exchange. The limit covers the sending too: a request not written within
  // it ends the link (Endpoint::send). Raises EndpointException when the request is not sent.
  std::unique_ptr<RawMessage> sendAndWait(
      RawMessage& request, std::optional<std::chrono::milliseconds> limit = std::nullopt);
  // Sends `reply` as the answer to `request`; raises on failure (the link is then closed).
  void sendReply(const RawMessage& request, RawMessage& reply);
  // Processor thread: hands a reply to its waiter, or logs and drops it.
  void routeReply(std::unique_ptr<RawMessage> reply);
  // Fails every waiting exchange and makes later ones return no reply at once (for shutdown).
  void endExchanges();
  // For a stop: ends the exchanges and closes the link, which wakes every thread that waits to
  // write to a parent that does not read. The loss of the link is then neither logged as an
  // error nor reported to the handler.
  void closeLink();
  void run() override;  // the receive pump

  bool linkUp() const { return endpoint_ && endpoint_->connected(); }
  MessageList& messages() { return *messages_; }

 protected:
  // For PipeService, which builds its endpoint after logging.
  explicit IPCService(IPCHandler* handler);
  void init(std::unique_ptr<Endpoint> endpoint, uint32_t firstId);

 private:
  IPCHandler* handler_;
  std::unique_ptr<MessageList> messages_;
  std::unique_ptr<Endpoint> endpoint_;
  std::unique_ptr<MessageProcessor> processor_;
  std::unique_ptr<pqe::Thread> receiveThread_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> destroying_{false};
  std::atomic<bool> closing_{false};
};

// The service of the program: the input pipe is standard input, the output pipe the descriptor
// inherited as standard error, which is duplicated (close-on-exec) before descriptor 2 is
// pointed at the terminal, or /dev/null without one, so that nothing written to standard error
// reaches the frames.
class PipeService : public IPCService {
 public:
  explicit PipeService(IPCHandler* handler);
};

}  // namespace brokal
