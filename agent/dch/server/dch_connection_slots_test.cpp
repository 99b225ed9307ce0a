// The connection slots of the DCH port on a live server: the agent's own connections (those of
// the client library in this process) have slots of their own beside the outside peers', and
// connections that come and go while every slot is taken leave the providers that use UDP alone.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "agent/dch/server/dch_agent_services.h"
#include "agent/dch/server/dch_server.h"
#include "agent/dch/testsupport/dch_live_server_fixture.h"
#include "agent/dch/testsupport/dch_server_test_support.h"
#include "platform/agentutil/dch_codec.h"
#include "platform/agentutil/testsupport/manual_clock.h"
#include "platform/dchclient/dch_client.h"

namespace {

using servertest::Bytes;
using servertest::Client;
using servertest::GroupSpec;
using namespace std::chrono_literals;

// Agent services whose application name list holds the request thread until the test lets it go.
class HeldNameList : public dch::DefaultDchAgentServices {
 public:
  std::optional<std::string> getApplNameList() override {
    std::unique_lock<std::mutex> lock(mutex_);
    held_ = true;
    changed_.notify_all();
    changed_.wait(lock, [this] { return released_; });
    return std::string("APP1");
  }
  bool waitUntilHeld() {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, 10s, [this] { return held_; });
  }
  void release() {
    std::lock_guard<std::mutex> lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool held_ = false;
  bool released_ = false;
};

Bytes applNameListRequest(const std::string& source) {
  auto request = DchMessageBuilder::request(dch::dp_getApplNameList, 256);
  request.addText(dch::DCH_sourceName, source);
  return request.bytes();
}

Bytes unregisterNothing() {
  return servertest::applRequest(dch::dp_unregister, std::string("NOSUCHAPP"));
}

class ConnectionSlotsTest : public livetest::LiveServerTest {
 protected:
  dch::DchAgentServices* agentServices() override { return &services_; }
  void TearDown() override {
    services_.release();
    LiveServerTest::TearDown();
  }
  uint16_t port() const { return endpoint_.port; }
  // Registers application `applName` with one group over `provider` and brings source "src1"
  // of it online.
  void registerAndBringOnline(Client& provider, const std::string& applName) {
    GroupSpec group{"G1"};
    group.attrRegister = "COUNT,C,4,e,f,count";
    ASSERT_EQ(provider.call(servertest::registerRequest(applName, {group})).first, 0);
    ASSERT_EQ(provider.call(servertest::onlineRequest(applName, "G1", "src1")).first, 0);
  }

  HeldNameList services_;
};

// The exact sequence of a pass of the transport: every slot is taken, two peers have closed and a
// new one waits to be accepted, all seen by one wait of the transport (it is held on a full
// request queue meanwhile). The accept reaps both departed peers and takes one of their slots;
// the other slot is then free when the pass comes to the peer polled there. A provider that
// registered its application over UDP keeps it.
TEST_F(ConnectionSlotsTest, ChurnWhileEverySlotIsTakenLeavesTheUdpProvidersApplicationAlone) {
  Client udpProvider(port(), false);
  registerAndBringOnline(udpProvider, "UDPAPP");
  std::vector<Client> peers = servertest::fillOutsideSlots(port());
  ASSERT_EQ(peers.size(), static_cast<size_t>(kIpcMaxClients));

  Client asker(port(), false);
  ASSERT_TRUE(asker.send(applNameListRequest("")));
  ASSERT_TRUE(services_.waitUntilHeld());
  for (int i = 0; i < IPC_QSIZE; ++i) ASSERT_TRUE(asker.send(unregisterNothing()));
  ipcQueueState state = server_->getIPCServer()->waitForQueueState(
      [](const ipcQueueState& s) { return s.waitingProducers == 1; }, 10s);
  ASSERT_EQ(state.waitingProducers, 1) << "the transport is not held";

  peers[10].close();
  peers[20].close();
  Client late(port(), true);
  ASSERT_TRUE(late.valid());
  services_.release();

  EXPECT_EQ(late.call(unregisterNothing()).first, -1) << "the new peer is not served";
  EXPECT_EQ(peers[30].call(unregisterNothing()).first, -1) << "a peer that stayed is not served";
  EXPECT_EQ(udpProvider.call(servertest::onlineRequest("UDPAPP", "G1", "src2")).first, 0)
      << "the UDP provider's application is gone";
  int length = 0;
  char* text = nullptr;
  ASSERT_EQ(dc_getApplAttributes(&length, &text, "UDPAPP", 0), 0);
  std::free(text);
}

// Outside peers hold every slot kept for them: the agent's own requests (the client library in
// this process) are still answered, and one more outside peer is refused.
TEST_F(ConnectionSlotsTest, TheAgentsOwnRequestsAreServedWhileOutsidePeersHoldEverySlot) {
  Client provider(port(), true);
  registerAndBringOnline(provider, "TCPAPP");
  std::vector<Client> peers = servertest::fillOutsideSlots(port());
  ASSERT_EQ(peers.size() + 1, static_cast<size_t>(kIpcMaxClients));

  for (int i = 0; i < 3; ++i) {
    int length = 0;
    char* text = nullptr;
    ASSERT_EQ(dc_getApplAttributes(&length, &text, "TCPAPP", 0), 0) << "fetch " << i;
    EXPECT_NE(std::string(text, static_cast<size_t>(length)).find("COUNT"), std::string::npos);
    std::free(text);
  }
  DchClient own(endpoint_, clock_);
  int status = 0;
  uint32_t handle = 0;
  EXPECT_EQ(own.dp_online(&status, &handle, "TCPAPP", "G1", "src2"), 0);
  EXPECT_EQ(status, 0);

  Client refused(port(), true);
  EXPECT_EQ(refused.call(unregisterNothing()).first, -999) << "an outside peer beyond the limit";
}

}  // namespace
