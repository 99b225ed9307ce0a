// The whole road with the real pieces: a provider program registers an application with the DCH
// server on 127.0.0.1 and sends a row; the provider-status monitor brings it online (definition,
// table managers, data-arrival threads, subnode); a situation request on the application's
// table samples the row through the adapters, and a take action on that row reaches the
// provider. Then the application goes offline and online again while a request stays open.
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>

#include "agent/core/table_adapters.h"
#include "agent/core/table_manager_list.h"
#include "agent/core/testsupport/provider_process.h"
#include "agent/core/user_data.h"
#include "agent/core/user_data_list.h"
#include "agent/dch/testsupport/dch_live_server_fixture.h"
#include "agent/main/application_probes.h"
#include "agent/main/take_action.h"
#include "agent/main/testsupport/agent_main_rig.h"
#include "agent/tables/testsupport/agent_settings_for_test.h"
#include "agent/tables/zox_telmora.h"
#include "platform/agentutil/testsupport/manual_clock.h"

namespace {

using namespace std::chrono_literals;
using coretest::ProviderProcess;
using maintest::waitUntil;

constexpr const char* kDefinition =
    "application PRVA Provider application\n"
    "group G1 S 300 APIS N Hosts\n"
    "attributes HOST,D,16, , ,Host name;HITS,C,4, , ,Hits\n"
    "source prov1\n";

class AgentFlowTest : public livetest::LiveServerTest {
 protected:
  void SetUp() override {
    LiveServerTest::SetUp();
    tablestest::settleSettings({{"ZOG_MAXCOLS", "64"}});
    directory_ = std::make_unique<maintest::AgentDirectory>("agent_flow_test");
    framework_ = std::make_unique<maintest::TestFramework>(true);
    installTelmoraAdapters();
    TableManagerListOptions options;
    options.path = (directory_->path() / "ZOXATBLS").string();
    options.productName = "dacoru";
    managers_ = std::make_unique<tableManagerList>(options);
    setTableManagerList(managers_.get());
    lists_ = std::make_unique<maintest::AgentLists>();
    AGX_RegisterCommandCallback("*", XO_Action);
    setTakeActionClock(&clock_);
    monitor_ = std::make_unique<DPStatusMonitor>();
    ASSERT_EQ(0, monitor_->start());
  }
  void TearDown() override {
    monitor_.reset();
    provider_.reset();
    lists_.reset();  // the probes end: definitions unlink their managers, data threads join
    framework_.reset();
    setTableManagerList(nullptr);
    managers_.reset();
    setTableAdapters({});
    setTakeActionClock(nullptr);
    directory_.reset();
    LiveServerTest::TearDown();
  }

  void startProvider() {
    std::filesystem::path file = directory_->path() / "prva.def";
    std::ofstream(file) << kDefinition;
    provider_ = std::make_unique<ProviderProcess>(DCH_PROVIDER, file, endpoint_.port,
                                                  std::vector<std::string>{"--actions", "1"});
    ASSERT_TRUE(provider_->waitForLine("waiting for actions 1", 20s));
    ASSERT_TRUE(waitUntil([&] { return framework_->online("prov1:PRVA00"); }));
  }
  std::string tableName() {
    std::shared_ptr<userDataList> definition = lists_->probes.getUDLPtr("PRVA");
    if (!definition || !definition->getUserDataListEntry("G1")) return "";
    return definition->getUserDataListEntry("G1")->getUserDataInfo()->tableName();
  }
  // Sends `row` and samples until the request has rows. The row is sent again each time: one
  // sent before the data-arrival thread's wait is parked in the DCH reaches no one.
  bool sampleRows(uint32_t handle, const std::string& row) {
    return waitUntil([&] {
      if (!provider_->send(row) || !provider_->waitForLine("sent G1 0", 20s)) return false;
      zil::SampleResult sample;
      return framework_->control().sample(handle, 10s, &sample).ok() && !sample.rows.empty();
    });
  }

  zox::ManualClock clock_;
  std::unique_ptr<maintest::AgentDirectory> directory_;
  std::unique_ptr<maintest::TestFramework> framework_;
  std::unique_ptr<tableManagerList> managers_;
  std::unique_ptr<maintest::AgentLists> lists_;
  std::unique_ptr<DPStatusMonitor> monitor_;
  std::unique_ptr<ProviderProcess> provider_;
};

TEST_F(AgentFlowTest, RowSampledThroughTheAdaptersAndActionOnItReachesTheProvider) {
  startProvider();
  const std::string table = tableName();
  ASSERT_FALSE(table.empty());

  zil::OpenSpec spec;
  spec.application = "PRVA00";
  spec.table = table;
  spec.situation = "SIT1";
  spec.intervalSeconds = 60;
  spec.sampleType = IntfSampleType_demand;
  spec.subnodes = {"prov1:PRVA00"};
  uint32_t handle = 0;
  ASSERT_TRUE(framework_->control().open(spec, &handle).ok());
  ASSERT_TRUE(sampleRows(handle, "G1|web1|7"));

  zil::ActionResult result{-99, ""};
  ASSERT_TRUE(framework_->control().action(handle, 0, "'Restart It' now", "admin", false, 30s,
                                           &result).ok());
  EXPECT_EQ(0, result.result) << result.message;
  std::optional<std::string> line = provider_->nextLine("action ", 20s);
  ASSERT_TRUE(line.has_value());
  EXPECT_NE(std::string::npos, line->find("\"Restart It\" now")) << *line;

  // Offline and online again while the request stays open: it samples the new rows.
  ASSERT_EQ(0, provider_->finish());
  ASSERT_TRUE(waitUntil([&] { return !framework_->online("prov1:PRVA00"); }));
  ASSERT_TRUE(waitUntil([&] { return lists_->probes.getNoOfElements() == 0; }));
  zil::SampleResult empty;
  EXPECT_TRUE(framework_->control().sample(handle, 10s, &empty).ok());
  startProvider();
  EXPECT_TRUE(sampleRows(handle, "G1|web2|8"));
  framework_->control().close(handle);
}

}  // namespace
