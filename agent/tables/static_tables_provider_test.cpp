// The two static tables against a real DCH server and a data-provider process: the generated
// files of an application the provider registered, served as rows; a trap handed to the DCH
// reaching the provider on the origin node's host and the action log; a rapid trap received as
// a real SNMP datagram on 127.0.0.1.
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>

#include "agent/core/settings.h"
#include "agent/core/testsupport/provider_process.h"
#include "agent/core/table_adapters.h"
#include "agent/core/user_data_list.h"
#include "agent/dch/testsupport/action_log_rows.h"
#include "agent/dch/testsupport/dch_live_server_fixture.h"
#include "agent/tables/testsupport/framework_fixture.h"
#include "agent/tables/y6hub_rmtfile.h"
#include "agent/tables/zox_zoxact.h"
#include "platform/agentutil/productspec.h"
#include "platform/agentutil/time_of_day.h"
#include "platform/snmptrap/testsupport/trap_receiver.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tablestest::columnText;
using tablestest::equals;
using tablestest::zeroTerminated;

// Returns the file byte for byte; binary mode keeps line ends as written, which the exact
// comparison with the served rows needs. A file that cannot be opened gives an empty string, so a
// caller must check for that before comparing.
std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Fixture that joins a live DCH server with the table framework. SetUp does not start the
// framework: a test does so itself, after its provider is up and its lookup or clock is installed.
// The process works inside a temporary directory meanwhile, so relative file names resolve there.
class StaticTablesLive : public tablestest::FrameworkFixtureT<livetest::LiveServerTest> {
 protected:
  void SetUp() override {
    FrameworkFixtureT::SetUp();
    // A fatal failure in the base SetUp ends only that function, so it has to be checked here
    // before going on.
    if (HasFatalFailure()) return;
    setTableManagerList(nullptr);
    setTableAdapters({});
    // The lookup answers one setting and gives null for every other name, so the values do not
    // depend on the environment the test runs in.
    settleAgentSettingsForTest(
        [](const char* name) -> const char* {
          return std::string(name) == "ZOG_MAXCOLS" ? "64" : nullptr;
        },
        false);
    dir_ = fs::temp_directory_path() / ("static_tables_" + std::to_string(::getpid()));
    // The directory name depends only on the process ID, so another test of this process, or an
    // older run with the same ID, may have used it.
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "prodspec");
    // The activation writes the generated files into the working directory, where the
    // remote-file table reads them.
    oldDir_ = fs::current_path();
    fs::current_path(dir_);
    ZOX0_SetProductSpecDirectory((dir_ / "prodspec").string());
    ASSERT_NE(0, ZOX0_InitializeProductSpec("", 0));
    ASSERT_NE(0, ZOX0_UpdateProductSpec(7, "%VRL.PRVA"));
  }
  // The framework stops first, while the directory its tables read still exists. The working
  // directory is restored before dir_ is deleted, and the lookup and clock are reset so that they
  // do not carry over into the next test.
  void TearDown() override {
    stopFramework();
    setRmtfileDefinitionLookup({});
    setTimeOfDayClock({});
    fs::current_path(oldDir_);
    ZOX0_SetProductSpecDirectory("");
    fs::remove_all(dir_);
    FrameworkFixtureT::TearDown();
  }
  std::unique_ptr<coretest::ProviderProcess> startProvider(const std::string& definition,
                                                           std::vector<std::string> extra = {}) {
    fs::path file = dir_ / "def.txt";
    // The temporary stream closes at the end of this statement, so the definition is completely
    // written before the provider process is started on it.
    std::ofstream(file) << definition;
    auto provider = std::make_unique<coretest::ProviderProcess>(DCH_PROVIDER, file, endpoint_.port,
                                                                extra);
    EXPECT_TRUE(provider->started());
    return provider;
  }
  // Opens a request with the triplets and samples it once.
  std::vector<std::string> sampleOnce(const std::string& application, const std::string& table,
                                      std::vector<FLT1_FILTERINFO> filters) {
    uint32_t handle = open(application, table, std::move(filters));
    // A failed open gives the same empty result as a request that returns no rows.
    if (handle == 0) return {};
    auto rows = sample(handle);
    control().close(handle);
    return rows;
  }

  fs::path dir_, oldDir_;
};

const char* kProviderDefinition =
    "application PRVA Provider application\n"
    "group G1 S 300 APIS N Hosts and what they serve\n"
    "attributes HOST,D,16, , ,Host name;HITS,C,4, , ,Hits;NOTE,D,64, , ,Free text of the host\n"
    "group G2 E 0 APIS N Messages\n"
    "attributes TEXT,D,64, , ,Message text\n"
    "source prov1\n";

TEST_F(StaticTablesLive, GeneratedFilesOfAProvidersApplicationAreServedAsRows) {
  auto provider = startProvider(kProviderDefinition);
  ASSERT_TRUE(provider->waitForLine("online G2", 20s));
  // Shared ownership, because the lookup installed below keeps its own copy of the pointer.
  auto definition = std::make_shared<userDataList>("PRVA");
  ASSERT_EQ(0, definition->getError());
  ASSERT_TRUE(definition->filesGenerated());
  std::string tableName =
      definition->getUserDataListEntry("G1")->getUserDataInfo()->tableName();
  ASSERT_EQ(0, tableName.rfind("PRV", 0));
  const std::string origin = "prov1:" + tableName;

  setRmtfileDefinitionLookup([definition](const char* name) -> std::shared_ptr<userDataList> {
    return std::string(name).substr(0, 3) == definition->getApplKey() ? definition : nullptr;
  });
  // Runs one full framework start and stop for each setting of utf8Server, as the option is handed
  // over at the start. The stop at the end lets the next call start again.
  auto fetchAll = [&](bool utf8Server) {
    zil::FrameworkOptions options;
    options.utf8Server = utf8Server;
    startFramework([] { ASSERT_EQ(0, y6hub_rmtfile_init()); }, options);
    // Pairs each selector with the generated file it must return and the column to read. Only *ODI
    // moves to the UTF-8 column, and only when utf8Server is set; the other two are read from the
    // plain column both times.
    struct Kind {
      const char* selector;
      const char* file;
      bool utf8;
    } kinds[] = {{"*CAT", "PRVCAT00", false},
                 {"*ATTR", "PRVATR00", false},
                 {"*ODI", "PRVODI00", utf8Server}};
    for (const Kind& kind : kinds) {
      SCOPED_TRACE(std::string(kind.selector) + (utf8Server ? " utf8" : " plain"));
      std::string file = readFile(dir_ / kind.file);
      ASSERT_FALSE(file.empty());
      auto rows = sampleOnce("Y6HUB", "RMTFILE",
                             {equals("ORIGINNODE", origin), equals("RMTFILE", kind.selector)});
      ASSERT_FALSE(rows.empty());
      std::string joined;
      for (const auto& row : rows) {
        // A row carries one line without its line end, so a file "a\nb\n" arrives as the rows "a"
        // and "b" and is joined back to the same bytes. The comparison therefore also proves the
        // order of the rows and that none is missing.
        joined += kind.utf8 ? zeroTerminated(row, rmtfile::kFileRowU8Offset, rmtfile::kFileRowU8Length)
                            : zeroTerminated(row, rmtfile::kFileRowOffset, rmtfile::kFileRowLength);
        joined += "\n";
        EXPECT_EQ(origin, columnText(row, rmtfile::kOriginNodeOffset, rmtfile::kOriginNodeLength));
      }
      EXPECT_EQ(file, joined);
    }
    stopFramework();
  };
  fetchAll(false);
  fetchAll(true);

  // The application goes offline: its object definitions are still served, its catalogue not.
  EXPECT_EQ(0, provider->finish());
  // Two holders must let go of the definition: this pointer and the copy captured by the lookup,
  // which the next statement replaces.
  definition.reset();
  setRmtfileDefinitionLookup([](const char*) { return std::shared_ptr<userDataList>(); });
  startFramework([] { ASSERT_EQ(0, y6hub_rmtfile_init()); });
  EXPECT_FALSE(sampleOnce("Y6HUB", "RMTFILE", {equals("ORIGINNODE", origin), equals("RMTFILE", "*ODI")})
                   .empty());
  EXPECT_TRUE(sampleOnce("Y6HUB", "RMTFILE", {equals("ORIGINNODE", origin), equals("RMTFILE", "*CAT")})
                  .empty());
}

// ---- ZOX.ZOXACT through the DCH --------------------------------------------------------------

const char* kTrapProvider =
    "application TRPA Trap receiving provider\n"
    "group G1 S 300 APIS N Nothing\n"
    "attributes A,D,8, , ,a\n"
    "source trapbox\n";

// Runs the same trap scenario with the server's trapEmit option on or off. The derived class's
// answer sets both the server option and the row expected first in the action log.
class TrapsLive : public StaticTablesLive {
 protected:
  virtual bool trapEmit() const = 0;
  void adjustOptions(dch::DCHserverOptions& options) override { options.trapEmit = trapEmit(); }

  // Sends an identical trap twice and changes only the clock in between, so the elapsed time alone
  // decides which road the second one takes.
  void runTrapRoad() {
    // The action log running: the agent's own application online, a wait on its rows.
    livetest::RunningActionLog log;
    // The log must be waiting before the trap is sent, because the test later judges by the first
    // row it receives.
    ASSERT_TRUE(log.start(endpoint_));

    auto provider = startProvider(kTrapProvider, {"--actions", "1"});
    ASSERT_TRUE(provider->waitForLine("waiting for actions 1", 20s));

    int64_t nowMs = 1'900'000'000'000LL;
    // The clock reads nowMs by reference and stands still until the test changes it. The gap
    // between the two traps is thus exactly 200 ms, however long the waits in between take.
    setTimeOfDayClock([&nowMs] {
      return std::chrono::system_clock::time_point(std::chrono::milliseconds(nowMs));
    });
    startFramework([] { ASSERT_EQ(0, zox_zoxact_init()); });
    ASSERT_NE(nullptr, getZoxactManager());

    traptest::TrapReceiver receiver;
    std::string destination = "127.0.0.1:" + std::to_string(receiver.port());
    std::vector<FLT1_FILTERINFO> filters = {
        equals("ORIGINNODE", "trapbox:NT"), equals("SITNAME", "Disk_Full"),
        equals("SITTIME", "1251218013000000"), equals("SEVERITY", "Critical"),
        equals("CATEGORY", "Disk"), equals("TRAPDEST", destination),
        equals("ATTRVALS", "*IF *VALUE Disk.Free *LT 5;Disk;Free;_SITNODE=trapbox:NT;_ATTRPREF=Disk.Free=2")};
    // The text expected on both roads. Of ATTRVALS only the part after "_ATTRPREF=" shows up, so
    // "_ATTRPREF=Disk.Free=2" becomes LIST(Disk.Free=2), while the *IF condition does not appear.
    const std::string text = "DEST(" + destination +
                             ") SIT(Disk_Full) TIME(1251218013000000) NODE(trapbox:NT) "
                             "SEV(Critical) CAT(Disk) LIST(Disk.Free=2)";

    // The first trap in a long while goes through the DCH to the provider on host "trapbox".
    auto answer = sampleOnce("ZOX", "ZOXACT", filters);
    ASSERT_EQ(1u, answer.size());
    int32_t reqrc;
    // Copied rather than cast, since the field lies at a byte offset in a character buffer and
    // need not be aligned.
    std::memcpy(&reqrc, answer[0].data() + zoxact::kReqrcOffset, 4);
    EXPECT_EQ(0, reqrc);
    auto action = provider->nextLine("action ", 20s);
    ASSERT_TRUE(action);
    const std::string& line = *action;
    EXPECT_NE(std::string::npos, line.find(" TRAPEMIT " + text)) << line;
    // Skips the seven characters of "action ", so "action 12 TRAPEMIT ..." gives 12. Text that is
    // not a number gives 0, which the next check rejects.
    int32_t actionID = std::atoi(line.c_str() + 7);
    EXPECT_GT(actionID, 0);

    // The action log shows it only when TRAPEMIT actions are logged; a marker action logged
    // after it shows what came first.
    DchClient consumer(endpoint_);
    // The marker makes sure that a row arrives in both variants, so a missing trap row shows up as
    // MARK coming first instead of as a timeout.
    ASSERT_EQ(0, consumer.dc_provideAction(1, "marker", "nobody:NT", "nobody:NT", "MARK", 999999, 0,
                                           "m"));
    std::vector<uint8_t> message;
    ASSERT_EQ(0, log.rows->next(message, 10000));
    livetest::Row row;
    ASSERT_TRUE(livetest::readRow(message, &row));
    // texts[3] is the name of the action and texts[4] its parameters. A logged trap must carry the
    // same text and ID that the provider saw.
    if (trapEmit()) {
      EXPECT_EQ("TRAPEMIT", row.texts[3]);
      EXPECT_EQ(text, row.texts[4]);
      EXPECT_EQ(actionID, row.id);
    } else {
      EXPECT_EQ("MARK", row.texts[3]);
    }

    // 200 ms later a trap goes directly, as a real SNMP trap.
    nowMs += 200;
    answer = sampleOnce("ZOX", "ZOXACT", filters);
    ASSERT_EQ(1u, answer.size());
    std::memcpy(&reqrc, answer[0].data() + zoxact::kReqrcOffset, 4);
    EXPECT_EQ(0, reqrc);
    auto datagram = receiver.receive(10000);
    ASSERT_TRUE(datagram);
    auto trap = traptest::decode(*datagram);
    ASSERT_TRUE(trap);
    ASSERT_EQ(2u, trap->strings.size());
    // The text is the second string of the trap and must equal what the provider received through
    // the DCH.
    EXPECT_EQ(text, trap->strings[1]);

    EXPECT_EQ(0, provider->finish());
  }
};

// The choice is made by class, not inside the test body, because the server is already running
// with its options when the body begins.
class TrapsLoggedLive : public TrapsLive {
  bool trapEmit() const override { return true; }
};
class TrapsNotLoggedLive : public TrapsLive {
  bool trapEmit() const override { return false; }
};

TEST_F(TrapsLoggedLive, TrapReachesTheProviderAndTheActionLog) { runTrapRoad(); }
TEST_F(TrapsNotLoggedLive, TrapReachesTheProviderButNotTheActionLog) { runTrapRoad(); }

}  // namespace
