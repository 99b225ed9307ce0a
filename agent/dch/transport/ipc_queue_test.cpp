// The request queue on its own: order, the bound of four full slots, the slot buffers, the
// results each call reports, and stopping.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "agent/dch/testsupport/ipc_test_support.h"
#include "agent/dch/transport/ipc_transport.h"
#include "platform/trace/trace_capture.h"

namespace {

using ipctest::Entry;
using ipctest::nextEntry;

// A transport with a queue and nothing else: the queue calls belong to DCHipc itself.
class QueueOnly : public DCHipc {
 public:
  QueueOnly() : DCHipc(1) { ipc_new_cb(); }
  ~QueueOnly() override { stop(); }
  int ipcWrite(const void*, int, int) override { return -1; }
  void setClientAddr(const void*, int) override {}
  int IPCServer() override { return 0; }
  int IPCClient(int, int) override { return 0; }
  int allocateIPC() override { return -1; }
  int releaseIPC() override { return 0; }
};

sockaddr_in someClient(uint16_t port) { return ipctest::loopback(port); }

int put(DCHipc& queue, const std::vector<uint8_t>& bytes, const char* name = "127.0.0.1",
        int connection = 0, uint16_t port = 4000) {
  sockaddr_in client = someClient(port);
  return queue.ipc_put_data(static_cast<int>(bytes.size()), bytes.data(), &client, sizeof(client),
                            name, connection);
}

// Waits for a producer blocked on the full queue.
bool producerWaits(const DCHipc& queue) {
  auto state = queue.waitForQueueState(
      [](const ipcQueueState& s) { return s.waitingProducers == 1; }, std::chrono::seconds(10));
  return state.waitingProducers == 1;
}

TEST(IpcQueue, MessagesComeOutInOrderWithTheirClients) {
  QueueOnly queue;
  ASSERT_EQ(put(queue, ipctest::message(20, {}, 1), "10.1.2.3", 7, 4001), IPC_OK);
  ASSERT_EQ(put(queue, ipctest::message(30, {}, 2), nullptr, 0, 4002), IPC_OK);

  Entry first = nextEntry(queue);
  ASSERT_EQ(first.result, IPC_OK);
  EXPECT_EQ(first.bytes, ipctest::message(20, {}, 1));
  EXPECT_EQ(first.name, "10.1.2.3");
  EXPECT_EQ(first.connection, 7);
  EXPECT_EQ(first.addrLen, 16);
  EXPECT_EQ(ntohs(first.address.sin_port), 4001);

  Entry second = nextEntry(queue);
  ASSERT_EQ(second.result, IPC_OK);
  EXPECT_EQ(second.bytes, ipctest::message(30, {}, 2));
  EXPECT_EQ(second.name, ipctest::blankName()) << "a missing name is stored as 255 blanks";
  EXPECT_EQ(second.connection, 0);
  EXPECT_EQ(ntohs(second.address.sin_port), 4002);
}

TEST(IpcQueue, ProducerWaitsAtFourFullAndIsWokenByATake) {
  QueueOnly queue;
  for (uint8_t i = 0; i < 4; ++i) ASSERT_EQ(put(queue, ipctest::message(16, {}, i)), IPC_OK);
  EXPECT_EQ(queue.queueState().num_full, 4);

  std::atomic<bool> fifthStored{false};
  std::thread producer([&] {
    EXPECT_EQ(put(queue, ipctest::message(16, {}, 4)), IPC_OK);
    fifthStored = true;
  });
  ASSERT_TRUE(producerWaits(queue));
  EXPECT_FALSE(fifthStored.load());
  EXPECT_EQ(queue.queueState().num_full, 4) << "one slot always stays empty";

  Entry oldest = nextEntry(queue);
  ASSERT_EQ(oldest.result, IPC_OK);
  EXPECT_EQ(oldest.bytes, ipctest::message(16, {}, 0));
  producer.join();
  EXPECT_TRUE(fifthStored.load());
  EXPECT_EQ(queue.queueState().num_full, 4);
  for (uint8_t i = 1; i <= 4; ++i) {
    Entry entry = nextEntry(queue);
    ASSERT_EQ(entry.result, IPC_OK);
    EXPECT_EQ(entry.bytes, ipctest::message(16, {}, i));
  }
}

// Lengths put one after another into the same slot, with the slot's buffer size after each.
struct GrowthStep {
  int length;
  int bufferSize;
};

TEST(IpcQueue, SlotBuffersGrowInStepsAndKeepAZeroTail) {
  const std::vector<std::vector<GrowthStep>> cases = {
      {{5000, 5001}, {9000, 9097}, {100, 9097}, {9097, 13193}},
      {{10, 4096}, {4095, 4096}, {4096, 8192}},
      {{4096, 4097}, {4097, 8193}},
      {{0, 4096}},
  };
  for (const auto& steps : cases) {
    QueueOnly queue;
    for (const GrowthStep& step : steps) {
      SCOPED_TRACE("length " + std::to_string(step.length));
      // Five puts and takes bring the queue back to the same slot.
      for (int round = 0; round < IPC_QSIZE; ++round) {
        int slot = queue.queueState().start_idx;
        int length = slot == 0 ? step.length : 12;
        ASSERT_EQ(put(queue, ipctest::message(static_cast<uint32_t>(length))), IPC_OK);
        std::vector<uint8_t> buffer;
        int dataLength = 0, addrLen = 0, connection = 0;
        ASSERT_EQ(queue.ipc_get_data(buffer, dataLength, nullptr, addrLen, nullptr, connection),
                  IPC_OK);
        if (slot != 0) continue;
        EXPECT_EQ(queue.queueState().bufSize[0], step.bufferSize);
        EXPECT_EQ(dataLength, step.length);
        ASSERT_EQ(static_cast<int>(buffer.size()), step.bufferSize)
            << "a new consumer buffer takes the slot's size";
        EXPECT_TRUE(std::equal(buffer.begin(), buffer.begin() + step.length,
                               ipctest::message(static_cast<uint32_t>(step.length)).begin()));
        EXPECT_TRUE(std::all_of(buffer.begin() + step.length, buffer.end(),
                                [](uint8_t b) { return b == 0; }));
      }
    }
  }
}

TEST(IpcQueue, ConsumerBufferIsReusedAndZeroedBehindAShorterMessage) {
  QueueOnly queue;
  std::vector<uint8_t> buffer;
  int dataLength = 0, addrLen = 0, connection = 0;
  ASSERT_EQ(put(queue, ipctest::message(9000)), IPC_OK);
  ASSERT_EQ(queue.ipc_get_data(buffer, dataLength, nullptr, addrLen, nullptr, connection), IPC_OK);
  size_t grown = buffer.size();
  EXPECT_EQ(grown, 9001u);

  ASSERT_EQ(put(queue, ipctest::message(40, {}, 9)), IPC_OK);
  ASSERT_EQ(queue.ipc_get_data(buffer, dataLength, nullptr, addrLen, nullptr, connection), IPC_OK);
  EXPECT_EQ(dataLength, 40);
  EXPECT_EQ(buffer.size(), grown) << "the consumer's buffer only grows";
  EXPECT_TRUE(std::equal(buffer.begin(), buffer.begin() + 40, ipctest::message(40, {}, 9).begin()));
  EXPECT_TRUE(std::all_of(buffer.begin() + 40, buffer.end(), [](uint8_t b) { return b == 0; }))
      << "nothing of the longer message may show behind the shorter one";
}

TEST(IpcQueue, RefusedPutsLeaveTheQueueAndTheConsumersErrorStateAlone) {
  struct Case {
    const char* what;
    int length;
    int addrLen;
    const char* name;
  };
  const Case cases[] = {
      {"negative length", -1, 16, "127.0.0.1"},
      {"longer than the message cap", static_cast<int>(kIpcMaxMessageSize) + 1, 16, "127.0.0.1"},
      {"address longer than its slot", 12, kIpcAddrSize + 1, "127.0.0.1"},
      {"negative address length", 12, -1, "127.0.0.1"},
      {"name shorter than a dotted address", 12, 16, "1.2.3"},
  };
  QueueOnly queue;
  std::vector<uint8_t> bytes(static_cast<size_t>(kIpcMaxMessageSize) + 1, 0);
  uint8_t address[kIpcAddrSize + 1] = {};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    queue.setIPCError(42);
    EXPECT_EQ(queue.ipc_put_data(c.length, bytes.data(), address, c.addrLen, c.name, 0), IPC_FAILED);
    EXPECT_EQ(queue.getIPCError(), 42) << "the producer must not write the consumer's state";
    EXPECT_EQ(queue.queueState().num_full, 0);
  }
  // The queue still works after the refusals.
  ASSERT_EQ(put(queue, ipctest::message(12)), IPC_OK);
  EXPECT_EQ(nextEntry(queue).result, IPC_OK);
  EXPECT_EQ(queue.getIPCError(), IPC_OK);
}

TEST(IpcQueue, GetReportsItsOwnResultAndTimesOut) {
  QueueOnly queue;
  Entry entry = nextEntry(queue, 20);
  EXPECT_EQ(entry.result, IPC_TIMED_OUT);
  EXPECT_EQ(queue.getIPCError(), IPC_TIMED_OUT);
  ASSERT_EQ(put(queue, ipctest::message(12)), IPC_OK);
  EXPECT_EQ(nextEntry(queue).result, IPC_OK);
  EXPECT_EQ(queue.getIPCError(), IPC_OK);
}

// An unreadable slot at the head costs one failed take, counted once; the next take gets the
// message behind it instead of failing on the same slot again.
TEST(IpcQueue, UnreadableHeadIsSkippedAndCountedOnce) {
  TraceCapture trace("error");
  QueueOnly queue;
  ASSERT_EQ(put(queue, ipctest::message(20, {}, 1)), IPC_OK);
  ASSERT_EQ(put(queue, ipctest::message(24, {}, 2)), IPC_OK);
  ipcQueueTestAccess::spoilHeadName(queue);

  EXPECT_EQ(nextEntry(queue).result, IPC_FAILED);
  Entry next = nextEntry(queue, 20);
  ASSERT_EQ(next.result, IPC_OK);
  EXPECT_EQ(next.bytes, ipctest::message(24, {}, 2));
  ipcQueueState state = queue.queueState();
  EXPECT_EQ(state.num_full, 0);
  EXPECT_EQ(state.skippedSlots, 1);
  EXPECT_TRUE(trace.contains("unreadable slot"));
}

// A producer and a consumer at full speed: every message arrives once, in order, and every
// call reports success (a shared error field would let one side's result leak into the other's).
TEST(IpcQueue, ConcurrentProducerAndConsumerLoseNothing) {
  QueueOnly queue;
  constexpr int kMessages = 2000;
  std::atomic<int> putFailures{0};
  std::thread producer([&] {
    for (int i = 0; i < kMessages; ++i) {
      auto bytes = ipctest::message(static_cast<uint32_t>(12 + i % 300), {}, static_cast<uint8_t>(i));
      if (put(queue, bytes, "127.0.0.1", i) != IPC_OK) ++putFailures;
    }
  });
  std::vector<uint8_t> buffer;
  for (int i = 0; i < kMessages; ++i) {
    int dataLength = 0, addrLen = 0, connection = -1;
    ASSERT_EQ(queue.ipc_get_data(buffer, dataLength, nullptr, addrLen, nullptr, connection, 10000),
              IPC_OK);
    ASSERT_EQ(queue.getIPCError(), IPC_OK);
    ASSERT_EQ(connection, i);
    auto expected = ipctest::message(static_cast<uint32_t>(12 + i % 300), {}, static_cast<uint8_t>(i));
    ASSERT_EQ(dataLength, static_cast<int>(expected.size()));
    ASSERT_TRUE(std::equal(expected.begin(), expected.end(), buffer.begin()));
  }
  producer.join();
  EXPECT_EQ(putFailures.load(), 0);
}

// A steady stream, the way rows cross the queue under load: one side is the slower and the
// other finds the queue full (or empty) before nearly every message. That side must not go to
// sleep each time, or the slower side pays a wake-up for every message it moves (on a busy
// processor the woken thread also preempts its waker). Sleeps are still allowed when a thread
// is kept off the processor for a while, which a loaded test machine does now and then.
TEST(IpcQueue, ASteadyStreamCostsNeitherSideASleepPerMessage) {
#if defined(__SANITIZE_THREAD__)
  // The thread sanitizer makes every access of the queue many times slower, so that a side's
  // brief watch (measured in time) ends before the other side moves: what is counted here is
  // then the sanitizer's cost, not the queue's.
  GTEST_SKIP() << "timing of the brief watch is not meaningful under the thread sanitizer";
#endif
  QueueOnly queue;
  constexpr int kMessages = 4000;
  const auto bytes = ipctest::message(200);
  std::thread producer([&] {
    for (int i = 0; i < kMessages; ++i) put(queue, bytes);
  });
  std::vector<uint8_t> buffer;
  for (int i = 0; i < kMessages; ++i) {
    int dataLength = 0, addrLen = 0, connection = 0;
    ASSERT_EQ(queue.ipc_get_data(buffer, dataLength, nullptr, addrLen, nullptr, connection, 10000),
              IPC_OK);
  }
  producer.join();
  ipcQueueState state = queue.queueState();
  EXPECT_LT(state.producerSleeps + state.consumerSleeps, static_cast<uint64_t>(kMessages / 4))
      << "producer slept " << state.producerSleeps << " times, consumer "
      << state.consumerSleeps;
}

TEST(IpcQueue, StopWakesABlockedConsumerAndABlockedProducer) {
  QueueOnly consumerSide;
  std::atomic<int> consumerResult{-1};
  std::thread consumer([&] { consumerResult = nextEntry(consumerSide, -1).result; });

  QueueOnly producerSide;
  for (int i = 0; i < 4; ++i) ASSERT_EQ(put(producerSide, ipctest::message(12)), IPC_OK);
  std::atomic<int> producerResult{-1};
  std::thread producer([&] { producerResult = put(producerSide, ipctest::message(12)); });
  ASSERT_TRUE(producerWaits(producerSide));

  consumerSide.stop();
  producerSide.stop();
  consumer.join();
  producer.join();
  EXPECT_EQ(consumerResult.load(), IPC_STOPPED);
  EXPECT_EQ(producerResult.load(), IPC_STOPPED);
  EXPECT_EQ(consumerSide.getIPCError(), IPC_STOPPED);
  EXPECT_EQ(put(producerSide, ipctest::message(12)), IPC_STOPPED);
  EXPECT_EQ(nextEntry(producerSide).result, IPC_STOPPED) << "messages left are not handed out";
}

TEST(IpcQueue, ATransportWithoutAQueueRefusesBothCalls) {
  struct NoQueue : QueueOnly {
    NoQueue() { ipc_delete_cb(); }
  } transport;
  EXPECT_EQ(put(transport, ipctest::message(12)), IPC_FAILED);
  EXPECT_EQ(nextEntry(transport).result, IPC_FAILED);
}

TEST(IpcLpc, IsRefusedAtStartInsteadOfNeverBecomingReady) {
  TraceCapture trace("error");
  for (int typeOfService : {1, 2}) {
    ipcLPC lpc(typeOfService, 0);
    EXPECT_EQ(lpc.getIPCError(), 1);
    EXPECT_EQ(lpc.ipcWrite("x", 1, 0), -1);
    EXPECT_NE(lpc.IPCServer(), 0);
    EXPECT_NE(lpc.IPCClient(0, 1), 0);
  }
  EXPECT_TRUE(trace.contains("IPC type 2 (LPC) is not available", loq1::kError));
}

}  // namespace
