/*
 * Runs an IPCService over pipes, with a PipePeer acting as the parent at their other ends, and
 * checks what comes out on both sides. Frames the peer writes go through the service's receive and
 * processor threads to a recording handler or to an exchange waiting on another thread. Frames the
 * service sends are read back from the peer. The fixture builds handler, peer and service anew for
 * each test, and again wherever a test needs a fresh link. Reading a request from the peer before
 * the next step is what fixes the order between threads.
 */
#include "adapter/transport.h"

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "adapter/log.h"
#include "adapter/testsupport/pipe_peer.h"

namespace brokal {
namespace {

using namespace std::chrono_literals;
using testing::PipePeer;

// Records what the service hands up; requests are answered by the test itself.
class RecordingHandler : public IPCHandler {
 public:
  // Runs on the processor thread, which also routes replies, so it only queues the request and
  // returns; blocking here would hold up every waiting exchange.
  void onRequest(std::unique_ptr<RawMessage> request, IPCService*) override {
    std::lock_guard<std::mutex> hold(mutex_);
    requests_.push_back(std::move(request));
    changed_.notify_all();
  }
  void onLinkLost() override {
    std::lock_guard<std::mutex> hold(mutex_);
    ++linkLost_;
    changed_.notify_all();
  }
  // Hands out requests in arrival order. Returns null if none comes within 20 seconds, so a lost
  // frame fails the test instead of hanging it.
  std::unique_ptr<RawMessage> nextRequest() {
    std::unique_lock<std::mutex> hold(mutex_);
    if (!changed_.wait_for(hold, 20s, [this] { return !requests_.empty(); })) return nullptr;
    auto request = std::move(requests_.front());
    requests_.pop_front();
    return request;
  }
  bool waitLinkLost() {
    std::unique_lock<std::mutex> hold(mutex_);
    return changed_.wait_for(hold, 20s, [this] { return linkLost_ > 0; });
  }
  // A count rather than a flag, so that a second report of the same loss shows up as 2.
  int linkLost() {
    std::lock_guard<std::mutex> hold(mutex_);
    return linkLost_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::unique_ptr<RawMessage>> requests_;
  int linkLost_ = 0;
};

// Collects log lines.
class LogCapture {
 public:
  LogCapture() {
    // The sink holds `this` and is called from the service's threads as well as the test's, hence
    // the mutex here and the reset in the destructor.
    setLogSink([this](int level, const std::string& text) {
      std::lock_guard<std::mutex> hold(mutex_);
      lines_.emplace_back(level, text);
    });
  }
  ~LogCapture() { setLogSink(nullptr); }
  // Matches the level and the whole text, not a part of it. Lines are kept for the life of the
  // fixture, across calls of start.
  bool has(int level, const std::string& text) {
    std::lock_guard<std::mutex> hold(mutex_);
    return std::find(lines_.begin(), lines_.end(), std::make_pair(level, text)) != lines_.end();
  }

 private:
  std::mutex mutex_;
  std::vector<std::pair<int, std::string>> lines_;
};

class TransportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // By default, writing to a pipe whose reader has closed kills the process; ignored, the write
    // fails with an error that the code can report.
    signal(SIGPIPE, SIG_IGN);
    setLogLevel(5);
    start(1);
  }
  void TearDown() override { setLogLevel(kDefaultLogLevel); }
  void start(uint32_t firstId) {
    // The old service goes first: its destructor joins the threads that still use the old handler,
    // which the next line destroys.
    service.reset();
    handlerStore = std::make_unique<RecordingHandler>();
    peer = std::make_unique<PipePeer>();
    int childInput, childOutput;
    ASSERT_TRUE(PipePeer::makePipes(peer.get(), &childInput, &childOutput));
    // The constructor starts both threads at once, so the handler and the peer must already exist.
    // The endpoint takes over the two descriptors and closes them.
    service = std::make_unique<IPCService>(
        handlerStore.get(), std::make_unique<PipeEndpoint>(childInput, childOutput), firstId);
  }
  // Starts one exchange on another thread; returns the request frame the peer saw.
  std::future<std::unique_ptr<RawMessage>> exchange(const std::string& text) {
    // The future yields the reply, or null when the exchange ends without one. launch::async
    // matters: a deferred call would not send until get(), and a test that reads the request first
    // would wait for nothing. The text is copied because the thread may outlive the caller's
    // string.
    return std::async(std::launch::async, [this, text] {
      RawMessage request;
      request.setPayload(text.data(), static_cast<int32_t>(text.size()));
      return service->sendAndWait(request);
    });
  }

  // Members are destroyed in reverse order, so the service joins its threads before the peer, the
  // handler and the log they use go away. Keep `service` last and `log` first.
  LogCapture log;
  std::unique_ptr<RecordingHandler> handlerStore;
  RecordingHandler& handler() { return *handlerStore; }
  std::unique_ptr<PipePeer> peer;
  std::unique_ptr<IPCService> service;
};

TEST_F(TransportTest, RequestsOfEveryAllowedLengthReachTheHandler) {
  // The limits of the allowed range: 0 is a header alone, 131072 is kMaxPayload.
  for (int32_t length : {0, 1, 131072}) {
    std::vector<uint8_t> payload(static_cast<size_t>(length), 0x5A);
    ASSERT_TRUE(peer->writeRequest(9, payload));
    auto request = handler().nextRequest();
    ASSERT_NE(request, nullptr) << length;
    EXPECT_EQ(request->length, length);
    EXPECT_EQ(request->messageId, 9u);
    EXPECT_EQ(request->payload, payload);
  }
  EXPECT_TRUE(service->linkUp());
  EXPECT_EQ(handler().linkLost(), 0);
}

struct BadInput {
  const char* name;
  std::vector<uint8_t> bytes;  // written, then the peer's write end stays open
  bool closeAfter;
  const char* failure;
};

// The cast keeps the two's-complement bits: length -2 goes out as 0xFFFFFFFE.
std::vector<uint8_t> header(int32_t length, uint32_t id, uint32_t reply) {
  std::vector<uint8_t> bytes;
  testing::appendWord(bytes, static_cast<uint32_t>(length));
  testing::appendWord(bytes, id);
  testing::appendWord(bytes, reply);
  return bytes;
}

TEST_F(TransportTest, InputThatEndsTheLinkFailsWaitingExchangesFirst) {
  // Announces 10 payload bytes but carries 3, so the reader waits for the other 7 until the peer
  // closes its end.
  std::vector<uint8_t> shortPayload = header(10, 3, 0);
  shortPayload.insert(shortPayload.end(), {1, 2, 3});
  // Where closeAfter is false, the bytes alone must end the link: a bad length is refused without
  // waiting for its payload, and a terminate frame is one word with no ids after it. The other
  // cases leave the reader waiting until the pipe closes.
  const BadInput cases[] = {
      {"length 131073", header(131073, 1, 0), false, "Message too big"},
      {"length -2", header(-2, 1, 0), false, "Message too big"},
      {"terminate frame", {0xFF, 0xFF, 0xFF, 0xFF}, false, "Connection terminating"},
      {"short payload", shortPayload, true, "Receiving bytes failed"},
      {"end of input", {}, true, "Receiving bytes failed"},
      {"half a header", {1, 0}, true, "Receiving bytes failed"},
  };
  for (const BadInput& input : cases) {
    SCOPED_TRACE(input.name);
    // A lost link never comes back, so each case needs a new service.
    start(1);
    auto pending = exchange("waiting");
    // Were the link lost before the send, the exchange would raise instead of returning null.
    ASSERT_TRUE(peer->readFrame().has_value());  // the request is out and waits
    ASSERT_TRUE(peer->writeBytes(input.bytes));
    if (input.closeAfter) peer->closeWrite();
    ASSERT_EQ(pending.wait_for(20s), std::future_status::ready);
    EXPECT_EQ(pending.get(), nullptr);
    // onLinkLost comes after the endpoint is closed, so the state can be checked from here without
    // further waiting.
    ASSERT_TRUE(handler().waitLinkLost());
    EXPECT_TRUE(log.has(kLogError, std::string("Exception occured waiting for message: ") + input.failure));
    EXPECT_FALSE(service->linkUp());
    // A later exchange fails at once, and the output pipe is closed.
    RawMessage later;
    try {
      service->sendAndWait(later);
      ADD_FAILURE() << "a send after the loss of the link went through";
    } catch (const genipc::EndpointException& failure) {
      // The text is spelled out instead of taken from genipc, so a changed constant fails here.
      EXPECT_STREQ(failure.what(), "Not connected when trying to send a message");
    }
    EXPECT_TRUE(peer->endOfInput());
    EXPECT_EQ(handler().linkLost(), 1);
  }
  EXPECT_TRUE(log.has(kLogDetail, "Got message 131073 bytes . . . ."));
  EXPECT_TRUE(log.has(kLogDetail, "caught immediate"));
}

TEST_F(TransportTest, MessageIdsRunFromOneAndWrapPastTheLargest) {
  // One at a time: every request is numbered 1.
  for (int round = 0; round < 2; ++round) {
    auto pending = exchange("one");
    auto frame = peer->readFrame();
    ASSERT_TRUE(frame.has_value());
    // Expected in both rounds: once the answered exchange has left the list empty, numbering is
    // back at 1.
    EXPECT_EQ(frame->messageId, 1u);
    EXPECT_EQ(frame->inReplyTo, 0u);
    ASSERT_TRUE(peer->writeReply(frame->messageId, {'o', 'k'}));
    auto reply = pending.get();
    ASSERT_NE(reply, nullptr);
    EXPECT_EQ(std::string(reply->payload.begin(), reply->payload.end()), "ok");
  }
  // Two in flight: 1 and 2; replies in the other order reach their own waiters.
  auto first = exchange("first");
  // Read before the second exchange starts, so frameA surely belongs to "first" and frameB to
  // "second".
  auto frameA = peer->readFrame();
  auto second = exchange("second");
  auto frameB = peer->readFrame();
  ASSERT_TRUE(frameA && frameB);
  std::set<uint32_t> ids = {frameA->messageId, frameB->messageId};
  EXPECT_EQ(ids, (std::set<uint32_t>{1, 2}));
  // Each reply echoes its request's text, which shows below whether it reached the right waiter.
  ASSERT_TRUE(peer->writeReply(frameB->messageId, frameB->payload));
  ASSERT_TRUE(peer->writeReply(frameA->messageId, frameA->payload));
  auto replyA = first.get();
  auto replyB = second.get();
  ASSERT_TRUE(replyA && replyB);
  EXPECT_EQ(std::string(replyA->payload.begin(), replyA->payload.end()), "first");
  EXPECT_EQ(std::string(replyB->payload.begin(), replyB->payload.end()), "second");

  // Starts at the largest id: `a` gets 0xFFFFFFFF, `b` skips 0 and gets 1, and the next id is 2.
  MessageList list(0xFFFFFFFFu);
  ReplyWaiter one, two;
  RawMessage a, b;
  ASSERT_TRUE(list.registerWaiter(a, &one));
  ASSERT_TRUE(list.registerWaiter(b, &two));
  EXPECT_EQ(a.messageId, 0xFFFFFFFFu);
  EXPECT_EQ(b.messageId, 1u);
  EXPECT_EQ(list.find(b.messageId), &two);
  list.failAll();
  EXPECT_EQ(one.wait(), nullptr);
  EXPECT_EQ(list.size(), 0u);
  EXPECT_EQ(list.nextId(), 2u);  // failAll keeps the next id
}

TEST_F(TransportTest, AReplyForAnUnknownIdIsLoggedAndTheLinkStays) {
  ASSERT_TRUE(peer->writeReply(7, {'x'}));
  // Also a barrier: frames are handled in arrival order, so once this exchange has its reply, the
  // one for id 7 has been dealt with.
  auto pending = exchange("after");
  auto frame = peer->readFrame();
  ASSERT_TRUE(frame.has_value());
  ASSERT_TRUE(peer->writeReply(frame->messageId, {'y'}));
  ASSERT_TRUE(peer->writeReply(frame->messageId, {'z'}));  // a second reply to the same request
  auto reply = pending.get();
  ASSERT_NE(reply, nullptr);
  EXPECT_EQ(reply->payload, std::vector<uint8_t>{'y'});
  EXPECT_TRUE(log.has(kLogError, "Received reply for unknown message id 7"));
  auto again = exchange("still up");
  frame = peer->readFrame();
  ASSERT_TRUE(frame.has_value());
  ASSERT_TRUE(peer->writeReply(frame->messageId, {'w'}));
  EXPECT_NE(again.get(), nullptr);
  EXPECT_TRUE(log.has(kLogError, "Received reply for unknown message id 1"));
  EXPECT_EQ(handler().linkLost(), 0);
}

TEST_F(TransportTest, AnOversizedRequestIsRefusedAndTheLinkStays) {
  RawMessage big;
  // One byte over kMaxPayload. The length is refused before anything is written, so the stream
  // stays in step and the link can go on.
  std::vector<uint8_t> payload(131073, 1);
  big.setPayload(payload.data(), static_cast<int32_t>(payload.size()));
  try {
    service->sendAndWait(big);
    ADD_FAILURE() << "an oversized request was sent";
  } catch (const genipc::EndpointException& failure) {
    EXPECT_STREQ(failure.what(), "Message too big");
  }
  EXPECT_TRUE(service->linkUp());
  // The failed send must take its entry out again, since the list holds a bare pointer to a waiter
  // that ends with the exchange.
  EXPECT_EQ(service->messages().size(), 0u);
  auto pending = exchange("small");
  auto frame = peer->readFrame();
  ASSERT_TRUE(frame.has_value());
  EXPECT_EQ(frame->length, 5);
  ASSERT_TRUE(peer->writeReply(frame->messageId, {}));
  auto reply = pending.get();
  // An empty reply is a frame of length 0; null would mean that no reply came.
  ASSERT_NE(reply, nullptr);
  EXPECT_EQ(reply->length, 0);
}

TEST_F(TransportTest, ConcurrentSendersGiveWholeFrames) {
  constexpr int kSenders = 6;
  constexpr int kRounds = 20;
  std::vector<std::future<bool>> senders;
  for (int s = 0; s < kSenders; ++s) {
    senders.push_back(std::async(std::launch::async, [this, s] {
      for (int round = 0; round < kRounds; ++round) {
        // Payloads larger than a pipe's buffer, so that writes come in pieces.
        std::vector<uint8_t> payload(70000 + static_cast<size_t>(s), static_cast<uint8_t>(s + round));
        RawMessage request;
        request.setPayload(payload.data(), static_cast<int32_t>(payload.size()));
        auto reply = service->sendAndWait(request);
        // Lengths differ by sender (70000 to 70005) and the fill byte by round, so a reply meant
        // for another exchange does not compare equal. Returns false because ASSERT macros need a
        // void function.
        if (!reply || reply->payload != payload) return false;
      }
      return true;
    }));
  }
  // The peer echoes every frame; a torn frame would not parse or would carry mixed bytes.
  for (int i = 0; i < kSenders * kRounds; ++i) {
    auto frame = peer->readFrame();
    ASSERT_TRUE(frame.has_value());
    ASSERT_EQ(frame->inReplyTo, 0u);
    ASSERT_TRUE(std::all_of(frame->payload.begin(), frame->payload.end(),
                            [&](uint8_t b) { return b == frame->payload[0]; }));
    ASSERT_TRUE(peer->writeReply(frame->messageId, frame->payload));
  }
  for (auto& sender : senders) EXPECT_TRUE(sender.get());
}

TEST_F(TransportTest, ARequestFromThePeerIsAnsweredWithItsOwnId) {
  ASSERT_TRUE(peer->writeRequest(41, {'q'}));
  auto request = handler().nextRequest();
  ASSERT_NE(request, nullptr);
  // One frame serves as request and reply, so its id 41 has to be read before the message id is
  // set to 0.
  service->sendReply(*request, *request);
  auto frame = peer->readFrame();
  ASSERT_TRUE(frame.has_value());
  EXPECT_EQ(frame->messageId, 0u);
  EXPECT_EQ(frame->inReplyTo, 41u);
  EXPECT_EQ(frame->payload, std::vector<uint8_t>{'q'});
}

TEST_F(TransportTest, EndingExchangesWakesWaitersAndRefusesNewOnes) {
  auto pending = exchange("waiting");
  // Makes sure the exchange is already waiting; otherwise it could be refused as a new one, which
  // gives null as well and would not test the waking.
  ASSERT_TRUE(peer->readFrame().has_value());
  service->endExchanges();
  ASSERT_EQ(pending.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(pending.get(), nullptr);
  RawMessage later;
  // Refused at registration: null and no exception, unlike a send after the link is lost.
  EXPECT_EQ(service->sendAndWait(later), nullptr);
  EXPECT_TRUE(service->linkUp());
}

}  // namespace
}  // namespace brokal
