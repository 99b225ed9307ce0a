// The remote-file table on the agent's whole road: a provider process registers an application
// with a real DCH server, the provider-status monitor and the probes activate it (which writes
// its CAT, ATR and ODI files), and the table serves those files as rows through the framework,
// finding the definition through the probes' registry.
#include "agent/main/static_table_lookup.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "agent/core/table_adapters.h"
#include "agent/core/table_manager_list.h"
#include "agent/core/testsupport/provider_process.h"
#include "agent/core/user_data_list.h"
#include "agent/dch/testsupport/dch_live_server_fixture.h"
#include "agent/main/application_probes.h"
#include "agent/main/testsupport/agent_main_rig.h"
#include "agent/tables/testsupport/agent_settings_for_test.h"
#include "agent/tables/y6hub_rmtfile.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The test builds its origin from this text: prov1 goes before the colon and the table name of
// group G1 after it, so a change to either must be made in the test body too.
const char* kDefinition =
    "application PRVA Provider application\n"
    "group G1 S 300 APIS N Hosts and what they serve\n"
    "attributes HOST,D,16, , ,Host name;HITS,C,4, , ,Hits;NOTE,D,64, , ,Free text of the host\n"
    "group G2 E 0 APIS N Messages\n"
    "attributes TEXT,D,64, , ,Message text\n"
    "source prov1\n";

// Binary mode keeps the bytes as written. A file that cannot be opened reads as an empty string,
// so callers have to rule that out themselves.
std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The file rows' text up to their terminating zero, joined by line feeds.
std::string joinedRows(const std::vector<std::string>& rows) {
  std::string text;
  for (const std::string& row : rows) {
    // A row shorter than the offset makes substr throw. The field is cut to its fixed width first,
    // so a line that fills it and has no zero is kept whole by the next statement.
    std::string line = row.substr(rmtfile::kFileRowOffset, rmtfile::kFileRowLength);
    text += line.substr(0, line.find('\0')) + "\n";
  }
  return text;
}

// Order matters in this fixture: the lists and the look-up are in place before the monitor starts
// to feed them, and TearDown stops the monitor before it destroys the lists.
class RmtfileThroughProbes : public livetest::LiveServerTest {
 protected:
  void SetUp() override {
    LiveServerTest::SetUp();
    // A fatal assertion in the base SetUp only leaves that function, so without this check the
    // set-up would go on with no server.
    if (HasFatalFailure()) return;
    tablestest::settleSettings({{"ZOG_MAXCOLS", "64"}});
    setTableManagerList(nullptr);
    setTableAdapters({});
    directory_ = std::make_unique<maintest::AgentDirectory>("rmtfile_probes");
    framework_ = std::make_unique<maintest::TestFramework>(true, [] {
      EXPECT_EQ(0, y6hub_rmtfile_init());
      return 0;
    });
    lists_ = std::make_unique<maintest::AgentLists>();
    connectRmtfileToProbes();
    ASSERT_EQ(0, monitor_.start());
  }
  void TearDown() override {
    monitor_.stop();
    lists_.reset();
    framework_.reset();
    // The look-up is process-wide, so it is cleared here to keep it from reaching into later
    // tests.
    setRmtfileDefinitionLookup({});
    directory_.reset();
    LiveServerTest::TearDown();
  }
  // Takes one sample of the table for an origin and a selector. The expectations do not stop the
  // function, so a failed open or sample is reported and whatever rows there are, possibly none,
  // are returned.
  std::vector<std::string> fetch(const std::string& origin, const std::string& selector) {
    zil::OpenSpec spec;
    spec.application = "Y6HUB";
    spec.table = "RMTFILE";
    for (const auto& [column, value] : {std::pair<std::string, std::string>{"ORIGINNODE", origin},
                                        {"RMTFILE", selector}}) {
      FLT1_FILTERINFO triplet;
      triplet.compareOperator = zil::kCompareEQ;
      // The first filter carries the AND that joins it to the second; the last one has nothing to
      // join and carries 0.
      triplet.logicalOperator = column == "ORIGINNODE" ? zil::kLogicalAND : 0;
      triplet.columnName = column;
      triplet.value = value;
      triplet.valueLength = static_cast<int16_t>(value.size());
      spec.filters.push_back(triplet);
    }
    uint32_t handle = 0;
    EXPECT_TRUE(framework_->control().open(spec, &handle).ok());
    zil::SampleResult result;
    EXPECT_TRUE(framework_->control().sample(handle, 10s, &result).ok());
    framework_->control().close(handle);
    return result.rows;
  }

  std::unique_ptr<maintest::AgentDirectory> directory_;
  std::unique_ptr<maintest::TestFramework> framework_;
  std::unique_ptr<maintest::AgentLists> lists_;
  DPStatusMonitor monitor_;
};

TEST_F(RmtfileThroughProbes, FilesOfAnApplicationBroughtOnlineAreServed) {
  fs::path definitionFile = directory_->path() / "def.txt";
  std::ofstream(definitionFile) << kDefinition;
  coretest::ProviderProcess provider(DCH_PROVIDER, definitionFile, endpoint_.port);
  ASSERT_TRUE(provider.waitForLine("online G2", 20s));
  // The provider's own line does not tell that the probes already hold the definition, so the
  // registry is polled as well.
  ASSERT_TRUE(maintest::waitUntil([&] { return lists_->probes.getUDLPtr("PRVA") != nullptr; }));
  std::shared_ptr<userDataList> definition = lists_->probes.getUDLPtr("PRVA");
  const std::string origin =
      std::string("prov1:") + definition->getUserDataListEntry("G1")->getUserDataInfo()->tableName();
  // The test's own counted reference would otherwise keep the definition alive after the probe has
  // dropped it.
  definition.reset();

  for (const auto& [selector, file] : {std::pair<std::string, std::string>{"*CAT", "PRVCAT00"},
                                       {"*ATTR", "PRVATR00"},
                                       {"*ODI", "PRVODI00"}}) {
    SCOPED_TRACE(selector);
    std::string content = readFile(directory_->path() / file);
    // Without this, a missing file and a table that returns no rows would compare equal and pass.
    ASSERT_FALSE(content.empty());
    EXPECT_EQ(content, joinedRows(fetch(origin, selector)));
  }

  // Offline: the probe ends and drops the definition; the ODI file is still served.
  EXPECT_EQ(0, provider.finish());
  ASSERT_TRUE(maintest::waitUntil([&] { return lists_->probes.getUDLPtr("PRVA") == nullptr; }));
  EXPECT_EQ(readFile(directory_->path() / "PRVODI00"), joinedRows(fetch(origin, "*ODI")));
  // The look-up answers null by now, and the catalog selector, unlike the ODI one, is expected to
  // yield nothing without a definition.
  EXPECT_TRUE(fetch(origin, "*CAT").empty());
}

}  // namespace
