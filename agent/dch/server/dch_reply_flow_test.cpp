// Replies to peers that are slow or large never hold the request thread: the live server on a
// manual clock keeps answering other clients without the clock moving, and destroying it waits
// for no peer.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "agent/dch/testsupport/dch_live_server_fixture.h"
#include "agent/dch/testsupport/dch_server_test_support.h"
#include "platform/agentutil/dch_codec.h"
#include "platform/trace/trace_capture.h"

namespace {

using servertest::Client;
using servertest::GroupSpec;

class ReplyFlowTest : public livetest::LiveServerTest {
 protected:
  // Registers `applName` with `groups` groups with long help texts over TCP.
  void registerWithLongHelp(Client& provider, const std::string& applName, int groups) {
    ASSERT_EQ(provider.call(servertest::registerRequest(applName, servertest::longHelpGroups(groups)))
                  .first,
              0);
  }

  // A well-behaved request on its own connection is answered, and the clock has not moved since
  // `since`: nothing paused the request thread.
  void expectOthersServed(std::chrono::steady_clock::duration since) {
    auto before = since;
    Client other(server_->getPort(), true);
    EXPECT_EQ(other.call(servertest::registerRequest("OTHER", {GroupSpec{"G"}})).first, 0);
    EXPECT_EQ(clock_.elapsed(), before) << "the request thread paused for a peer";
  }
};

// A large help answer to a UDP consumer: its first datagram goes at once, the others one second
// apart on the server's clock, while a TCP client is served without the clock moving.
TEST_F(ReplyFlowTest, LargeUdpAnswerDoesNotHoldOtherClients) {
  Client provider(server_->getPort(), true);
  registerWithLongHelp(provider, "BIGHELP", 14);
  Client consumer(server_->getPort(), false);
  const auto start = clock_.elapsed();
  ASSERT_TRUE(consumer.send(servertest::applRequest(dch::dc_getApplHelp, "BIGHELP")));
  auto first = consumer.receive();
  ASSERT_TRUE(first);
  ASSERT_EQ(first->size(), static_cast<size_t>(kIpcUdpReplySize));
  const uint32_t total = dchMessageLength(first->data(), first->size());
  ASSERT_GT(total, 10u * kIpcUdpReplySize) << "the answer is not large enough for the test";

  expectOthersServed(start);

  std::vector<uint8_t> answer = *first;
  // One more datagram each second of the server's clock.
  for (int second = 0; second < 40 && answer.size() < total; ++second) {
    clock_.advance(std::chrono::seconds(1));
    if (auto piece = consumer.receive(2000)) {
      answer.insert(answer.end(), piece->begin(), piece->end());
    }
  }
  EXPECT_EQ(answer.size(), total);
  EXPECT_EQ(answer.back(), ';');
}

// An answer of more datagrams than a client joins is refused with status -1.
TEST_F(ReplyFlowTest, UdpAnswerTooLargeToJoinIsAnsweredWithAStatus) {
  TraceCapture trace("error");
  Client provider(server_->getPort(), true);
  registerWithLongHelp(provider, "HUGEHELP", 40);
  Client consumer(server_->getPort(), false);
  const auto start = clock_.elapsed();
  ASSERT_TRUE(consumer.send(servertest::applRequest(dch::dc_getApplHelp, "HUGEHELP")));
  auto reply = consumer.receive();
  ASSERT_TRUE(reply);
  auto fields = servertest::decode(*reply);
  const servertest::Field* status = servertest::find(fields, dch::DCH_status);
  ASSERT_NE(status, nullptr) << reply->size() << " bytes without a status";
  EXPECT_EQ(status->number, -1);
  EXPECT_TRUE(trace.contains("refused: a client joins at most 32 datagrams"));
  EXPECT_FALSE(consumer.receive(100)) << "pieces of the answer came after the status";
  expectOthersServed(start);
}

// A TCP consumer that asks for large answers and never reads them: the request thread goes on
// serving others at once, and the consumer is dropped when its unread replies pass the bound.
TEST_F(ReplyFlowTest, TcpConsumerThatNeverReadsDoesNotHoldOtherClients) {
  TraceCapture trace("error");
  Client provider(server_->getPort(), true);
  registerWithLongHelp(provider, "BIGHELP", 14);
  const auto start = clock_.elapsed();
  ipctest::Fd stuck = ipctest::tcpConnect(server_->getPort(), 4096);
  ASSERT_TRUE(stuck.valid());
  auto request = servertest::applRequest(dch::dc_getApplHelp, "BIGHELP");
  for (int i = 0; i < 150; ++i) ASSERT_TRUE(ipctest::sendAll(stuck.get(), request));

  expectOthersServed(start);
  servertest::waitUntil([&] { return trace.contains("bytes of replies unread"); },
                        std::chrono::seconds(10));
  EXPECT_TRUE(trace.contains("bytes of replies unread"));
  EXPECT_TRUE(ipctest::peerClosed(stuck.get(), 10000));
  expectOthersServed(start);
}

}  // namespace
