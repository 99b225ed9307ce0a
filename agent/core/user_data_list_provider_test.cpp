// The application definition built from a provider program (a process of its own) registered
// with a real DCH server on 127.0.0.1: the first activation, then a release change.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "agent/core/definition_fetch.h"
#include "agent/core/definition_version.h"
#include "agent/core/settings.h"
#include "agent/core/table_adapters.h"
#include "agent/core/table_manager_list.h"
#include "agent/core/user_data_list.h"
#include "agent/core/testsupport/provider_process.h"
#include "agent/dch/testsupport/dch_live_server_fixture.h"
#include "platform/agentutil/productspec.h"

namespace {

namespace fs = std::filesystem;

class ProviderDefinitionTest : public livetest::LiveServerTest {
 protected:
  void SetUp() override {
    LiveServerTest::SetUp();
    setTableManagerList(nullptr);
    setTableAdapters({});
    settleAgentSettingsForTest(
        [](const char* name) -> const char* {
          return std::string(name) == "ZOG_MAXCOLS" ? "64" : nullptr;
        },
        false);
    dir_ = fs::temp_directory_path() / ("udl_provider_" + std::to_string(::getpid()));
    fs::create_directories(dir_ / "prodspec");
    // The activation writes its files into the working directory.
    oldDir_ = fs::current_path();
    fs::current_path(dir_);
    ZOX0_SetProductSpecDirectory((dir_ / "prodspec").string());
    ASSERT_NE(0, ZOX0_InitializeProductSpec("", 0));
    ASSERT_NE(0, ZOX0_UpdateProductSpec(7, "%VRL.PRVA"));
  }
  void TearDown() override {
    fs::current_path(oldDir_);
    ZOX0_SetProductSpecDirectory("");
    fs::remove_all(dir_);
    LiveServerTest::TearDown();
  }

  // Runs the provider with `definition` and activates the application while it is registered.
  std::unique_ptr<userDataList> activate(const std::string& definition) {
    fs::path file = dir_ / "def.txt";
    std::ofstream(file) << definition;
    coretest::ProviderProcess provider(DCH_PROVIDER, file, endpoint_.port);
    EXPECT_TRUE(provider.started());
    EXPECT_TRUE(provider.waitForLine("online G1", std::chrono::seconds(20)));
    auto list = std::make_unique<userDataList>("PRVA");
    EXPECT_TRUE(provider.waitForLine("online G2", std::chrono::seconds(20)));
    EXPECT_EQ(0, provider.finish());
    return list;
  }

  static std::string readFile(const fs::path& path) {
    std::ifstream in(path);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }

  fs::path dir_, oldDir_;
};

const char* kDefinition =
    "application PRVA Provider application\n"
    "group G1 S 300 APIS N Hosts\n"
    "attributes HOST,D,16, , ,Host name;HITS,C,4, , ,Hits\n"
    "group G2 E 0 APIS N Messages\n"
    "attributes TEXT,D,64, , ,Message text\n"
    "source prov1\n";

TEST_F(ProviderDefinitionTest, FirstActivationThenReleaseChange) {
  std::unique_ptr<userDataList> list = activate(kDefinition);
  ASSERT_EQ(0, list->getError());
  EXPECT_STREQ("06.00.00", list->getVersion());
  EXPECT_TRUE(list->filesGenerated());
  EXPECT_STREQ("PRVA00", list->getApplNameRR());
  EXPECT_STREQ("G1;G2", list->attrGroupList(1));
  EXPECT_STREQ("G1", list->attrGroupList(2));
  const userDataInfo* g1 = list->getUserDataListEntry("G1")->getUserDataInfo();
  ASSERT_EQ(3, g1->getNumberColumns());
  EXPECT_EQ("HOST", g1->getAttrInfo(1)->attrName);
  EXPECT_EQ(16, g1->getAttrInfo(1)->length);
  EXPECT_EQ("HITS", g1->getAttrInfo(2)->attrName);
  const std::string firstTables = list->tableNameList(1);
  std::vector<udl::GroupFiles> groups = list->groupFiles();
  ASSERT_EQ(2u, groups.size());
  EXPECT_EQ("G1", groups[0].attrGroup);
  EXPECT_EQ(3u, groups[0].columns.size());
  EXPECT_EQ(list->getUserDataListEntry("G2")->getUserDataInfo()->tableName(), groups[1].tableName);

  // The files of the first activation, in the working directory.
  const std::string atrText = readFile(dir_ / "PRVATR00");
  EXPECT_NE(std::string::npos, atrText.find("HOST")) << atrText;
  EXPECT_NE(std::string::npos, atrText.find("affi %VRL.PRVA"));
  EXPECT_TRUE(fs::exists(dir_ / "PRVCAT00"));
  const std::string firstWork = readFile(dir_ / "zoxawPRV");
  udl::WorkFile workFile;
  ASSERT_EQ("", udl::parseWorkFile(firstWork, "zoxawPRV", 64, workFile));
  EXPECT_EQ("06.00.00", workFile.version);
  list.reset();

  // The same definition again keeps the version and the files.
  std::unique_ptr<userDataList> same = activate(kDefinition);
  ASSERT_EQ(0, same->getError());
  EXPECT_STREQ("06.00.00", same->getVersion());
  EXPECT_FALSE(same->filesGenerated());
  EXPECT_EQ(firstWork, readFile(dir_ / "zoxawPRV"));
  same.reset();

  // The next activation, with a longer host column, is a new release with new table names.
  std::string changed = kDefinition;
  changed.replace(changed.find("HOST,D,16"), 9, "HOST,D,24");
  std::unique_ptr<userDataList> next = activate(changed);
  ASSERT_EQ(0, next->getError());
  EXPECT_STREQ("06.01.00", next->getVersion());
  EXPECT_STREQ("06.00.00", next->getPriorVersion());
  EXPECT_TRUE(next->filesGenerated());
  EXPECT_STREQ("PRVA01", next->getApplNameRR());
  EXPECT_EQ(24, next->getUserDataListEntry("G1")->getUserDataInfo()->getAttrInfo(1)->length);
  EXPECT_NE(firstTables, std::string(next->tableNameList(1)));
  EXPECT_TRUE(fs::exists(dir_ / "PRVATR01"));
  EXPECT_TRUE(fs::exists(dir_ / "PRVCAT01"));
}

// An activation the work file refuses (the release would reach 100) writes nothing: the files
// and the work file of the previous activation stay as they were.
TEST_F(ProviderDefinitionTest, RefusedActivationLeavesTheFiles) {
  ASSERT_EQ(0, activate(kDefinition)->getError());
  std::string work = readFile(dir_ / "zoxawPRV");
  for (size_t at = 0; (at = work.find("06.00.00", at)) != std::string::npos; at += 8) {
    work.replace(at, 8, "06.99.00");
  }
  std::ofstream(dir_ / "zoxawPRV") << work;
  const std::string atr = readFile(dir_ / "PRVATR00");

  std::string changed = kDefinition;
  changed.replace(changed.find("HOST,D,16"), 9, "HOST,D,24");
  std::unique_ptr<userDataList> refused = activate(changed);
  EXPECT_EQ(1, refused->getError());
  EXPECT_FALSE(refused->filesGenerated());
  EXPECT_EQ(0, refused->getNoOfAttrGroups());
  EXPECT_EQ(work, readFile(dir_ / "zoxawPRV"));
  EXPECT_EQ(atr, readFile(dir_ / "PRVATR00"));
  EXPECT_FALSE(fs::exists(dir_ / "PRVATR100"));
}

// A FIFO in the place of the work file (no one writes to it) neither hangs the activation nor
// is taken for a first activation: the activation is refused at once and the FIFO stays.
TEST_F(ProviderDefinitionTest, AFifoInThePlaceOfTheWorkFileIsRefusedWithoutWaiting) {
  const fs::path work = dir_ / "zoxawPRV";
  ASSERT_EQ(0, ::mkfifo(work.c_str(), 0600));
  auto activation = std::async(std::launch::async, [&] { return activate(kDefinition); });
  const bool ended = activation.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  if (!ended) {
    // A reader blocked in its open is let go by a writer that comes and leaves.
    int writer = ::open(work.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (writer >= 0) ::close(writer);
  }
  std::unique_ptr<userDataList> list = activation.get();
  EXPECT_TRUE(ended) << "the activation waited on the FIFO";
  EXPECT_EQ(1, list->getError());
  EXPECT_FALSE(list->filesGenerated());
  EXPECT_TRUE(fs::is_fifo(fs::symlink_status(work)));
  EXPECT_FALSE(fs::exists(dir_ / "PRVATR00"));
}

// Without the affinity (product-specification item 7) the activation is refused before the
// DCH server is asked.
TEST_F(ProviderDefinitionTest, MissingAffinityRefuses) {
  ASSERT_NE(0, ZOX0_UpdateProductSpec(7, nullptr));
  userDataList list("PRVA");
  EXPECT_EQ(1, list.getError());
  EXPECT_FALSE(fs::exists(dir_ / "zoxawPRV"));
}

}  // namespace
