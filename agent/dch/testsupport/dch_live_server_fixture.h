// Test fixture: a real DCH server on a free loopback port with the client library pointed at it.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "agent/dch/server/dch_agent_services.h"
#include "agent/dch/server/dch_server.h"
#include "agent/dch/testsupport/ipc_test_support.h"
#include "platform/agentutil/testsupport/manual_clock.h"
#include "platform/dchclient/dch_client.h"

namespace livetest {

// Agent services with a sources list that records deferred report requests and knows the
// entries a test puts in `entries` ("KEY/GROUP/SOURCE").
class ServicesWithSamples : public dch::DefaultDchAgentServices {
 public:
  bool hasSamplesList() override { return true; }
  int addDeferredReportRequest(const std::string& applKey, const std::string& tableName,
                               const std::string& sourceName, int32_t actionID,
                               uint32_t requestObject, int32_t time) override {
    std::lock_guard<std::mutex> lock(mutex);
    calls.push_back(applKey + "/" + tableName + "/" + sourceName + " " + std::to_string(actionID) +
                    " " + std::to_string(requestObject) + " " + std::to_string(time));
    return 0;
  }
  bool hasSamplesListEntry(const std::string& applKey, const std::string& attrGroup,
                           const std::string& sourceName) override {
    std::lock_guard<std::mutex> lock(mutex);
    return entries.count(applKey + "/" + attrGroup + "/" + sourceName) != 0;
  }
  std::optional<std::string> getApplNameList() override { return std::string("APP1,APP2"); }
  bool requestObjectKnown(uint32_t id) override { return id == 5; }

  std::mutex mutex;
  std::vector<std::string> calls;
  std::set<std::string> entries;
};

class LiveServerTest : public ::testing::Test {
 protected:
  // The agent services the server calls; nullptr takes the server's defaults.
  virtual dch::DchAgentServices* agentServices() { return nullptr; }
  // Last changes to the server's options before it is built.
  virtual void adjustOptions(dch::DCHserverOptions& /*options*/) {}

  void SetUp() override {
    dch::DCHserverOptions options;
    options.transport.dchName = "127.0.0.1";
    options.transport.port = ipctest::freePort(20000, 60000);
    options.clock = &clock_;
    options.transport.exitHandler = [this](int code) { exitCode_ = code; };
    options.exitHandler = [this](int code) { exitCode_ = code; };
    options.services = agentServices();
    options.actionLogHostName = [] { return std::string("box1.example.com"); };
    adjustOptions(options);
    server_ = std::make_unique<dch::DCHserver>(options);
    ASSERT_TRUE(server_->waitUntilReady(std::chrono::seconds(10)));
    endpoint_ = DchEndpoint{"127.0.0.1", server_->getPort(), 10};
    DCH_api_init(endpoint_);
  }
  void TearDown() override {
    DCH_api_destroy();
    server_.reset();
    EXPECT_EQ(-1, exitCode_.load());
  }
  void advanceClock(std::chrono::seconds by) { clock_.advance(by); }

  // The server's one clock: moves only when a test moves it (or the server pauses on it).
  zox::ManualClock clock_;
  std::unique_ptr<dch::DCHserver> server_;
  DchEndpoint endpoint_;
  std::atomic<int> exitCode_{-1};
};

}  // namespace livetest
