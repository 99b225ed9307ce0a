// Take actions from the framework's command callback through the real DCH server to provider
// programs of their own: each action reaches exactly the provider whose source the DCH's routing
// names (a short node, a node of 32 characters that may have been cut, an instance prefix).
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <memory>
#include <string>

#include "agent/core/testsupport/provider_process.h"
#include "agent/dch/testsupport/dch_live_server_fixture.h"
#include "agent/main/take_action.h"
#include "agent/main/testsupport/agent_main_rig.h"
#include "agent/tables/testsupport/agent_settings_for_test.h"
#include "platform/agentutil/productspec.h"
#include "platform/agentutil/testsupport/manual_clock.h"

namespace {

using namespace std::chrono_literals;
using coretest::ProviderProcess;

class RoutingTest : public livetest::LiveServerTest {
 protected:
  void SetUp() override {
    LiveServerTest::SetUp();
    tablestest::settleSettings({});
    directory_ = std::make_unique<maintest::AgentDirectory>("take_action_routing_test");
    framework_ = std::make_unique<maintest::TestFramework>(true);
    AGX_RegisterCommandCallback("*", XO_Action);
    setTakeActionClock(&clock_);
  }
  void TearDown() override {
    providers_.clear();
    framework_.reset();
    setTakeActionClock(nullptr);
    directory_.reset();
    LiveServerTest::TearDown();
  }

  // A provider of application `application` for `source` that takes automation actions.
  void provider(const std::string& application, const std::string& source) {
    std::filesystem::path file = directory_->path() / (application + ".def");
    std::ofstream(file) << "application " << application << " Routing\n"
                        << "group G1 S 300 APIS N Rows\n"
                        << "attributes TEXT,D,16, , ,Text\n"
                        << "source " << source << "\n";
    auto process =
        std::make_unique<ProviderProcess>(DCH_PROVIDER, file, endpoint_.port,
                                          std::vector<std::string>{"--actions", "1"});
    ASSERT_TRUE(process->waitForLine("waiting for actions 1", 20s)) << application;
    providers_[application] = std::move(process);
  }
  // A policy action `name` for `node`.
  void send(const std::string& name, const std::string& node) {
    zil::ActionResult result{-99, ""};
    ASSERT_TRUE(framework_->control().policy(name + " p", {node}, "admin", false, 30s, &result).ok());
    ASSERT_EQ(0, result.result) << result.message;
  }
  // The name of the next action the provider of `application` printed.
  std::string nextAction(const std::string& application) {
    std::optional<std::string> line = providers_[application]->nextLine("action ", 20s);
    if (!line) return "<none>";
    // "action ID NAME PARAMETERS"
    size_t name = line->find(' ', 7);
    return line->substr(name + 1, line->find(' ', name + 1) - name - 1);
  }

  zox::ManualClock clock_;
  std::unique_ptr<maintest::AgentDirectory> directory_;
  std::unique_ptr<maintest::TestFramework> framework_;
  std::map<std::string, std::unique_ptr<ProviderProcess>> providers_;
};

TEST_F(RoutingTest, ShortNodeReachesTheProviderOfItsHost) {
  provider("RTA", "host1");
  provider("RTB", "host2");
  send("FIRST", "host1:RTA00");
  send("SECOND", "host2:RTB00");
  send("THIRD", "host1:RTA00");
  // Each provider's actions, in order: none of the other's in between.
  EXPECT_EQ("FIRST", nextAction("RTA"));
  EXPECT_EQ("THIRD", nextAction("RTA"));
  EXPECT_EQ("SECOND", nextAction("RTB"));
}

TEST_F(RoutingTest, NodeOf32CharactersReachesTheSourceThatEndsWithItsHost) {
  const std::string host = "abcdefghijklmnopqrstuvwxyz";  // 26 characters
  const std::string node = host + ":RTC00";
  ASSERT_EQ(32u, node.size());
  provider("RTC", "inst9_" + host);
  const std::string near = host.substr(0, 20) + "9";  // shares the start, not the end
  provider("RTD", near);
  provider("RTE", "host3");
  send("CUT", node);
  send("OTHER", near + ":RTD00");
  send("LAST", "host3:RTE00");
  EXPECT_EQ("CUT", nextAction("RTC"));
  EXPECT_EQ("OTHER", nextAction("RTD"));
  EXPECT_EQ("LAST", nextAction("RTE"));
}

TEST_F(RoutingTest, InstancePrefixedSourceIsNamedWithItsInstance) {
  ASSERT_NE(0, ZOX0_UpdateProductSpec(33, "inst1"));
  provider("RTF", "db1");  // waits as inst1_db1
  provider("RTG", "db2");  // waits as inst1_db2
  send("TODB1", "inst1_db1:RTF00");
  send("TODB2", "inst1_db2:RTG00");
  EXPECT_EQ("TODB1", nextAction("RTF"));
  EXPECT_EQ("TODB2", nextAction("RTG"));
  ASSERT_NE(0, ZOX0_UpdateProductSpec(33, nullptr));
}

}  // namespace
