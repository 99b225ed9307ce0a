// The real dacoru, started as a process with its product specification in a temporary
// directory: providers (tests/tools/dch_provider) bring applications online over the DCH port,
// zilctl reads and acts on the agent's tables through the framework's control socket, and the
// agent stops through zilctl, SIGTERM and, under a test that plays systemd, the service's stop.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "agent/core/testsupport/provider_process.h"
#include "tests/e2e/testsupport/agent_process.h"
#include "tests/e2e/testsupport/e2e_process.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

using e2e::readFile;

template <typename Condition>
bool eventually(Condition condition, std::chrono::milliseconds limit = 30s) {
  return e2e::eventually(condition, limit);
}

// The exit code of a child, or -1 when it has not ended within the limit.
int waitExit(pid_t pid) { return e2e::waitExit(pid, 60s); }

class DacoruE2E : public ::testing::Test, protected e2e::AgentProcess {
 protected:
  DacoruE2E() : AgentProcess("dacoru_e2e") {}
  void SetUp() override {
    ::signal(SIGPIPE, SIG_IGN);
    ASSERT_FALSE(dir.empty());
  }
  void TearDown() override {
    if (HasFailure()) std::cerr << "---- agent output\n" << output() << "----\n";
  }

  // Starts `program` (dacoru or a link to it) with `words` in the temporary directory.
  void start(std::vector<std::string> words, std::vector<std::string> extraEnvironment = {},
             const std::string& program = DACORU_PATH) {
    ASSERT_TRUE(spawnAgent(program, std::move(words), extraEnvironment));
  }
  bool logged(const std::string& text, std::chrono::milliseconds limit = 30s) {
    return eventually([&] { return output().find(text) != std::string::npos; }, limit);
  }
  std::pair<int, std::string> zilctl(std::vector<std::string> words) {
    words.insert(words.begin(), {ZILCTL_PATH, "-s", socket, "-w", "30"});
    return e2e::runProgram(words);
  }
  bool running() {
    return eventually([&] { return zilctl({"identity"}).first == 0; });
  }
  // Ends the agent through the framework's stop and returns its exit code.
  int stopThroughZilctl() {
    EXPECT_EQ(zilctl({"stop"}).first, 0);
    int code = waitExit(pid);
    pid = 0;
    return code;
  }
  fs::path writeDefinition(const std::string& name, const std::string& text) {
    fs::path path = dir / name;
    std::ofstream(path) << text;
    return path;
  }
  // The first file in the directory whose name begins with `prefix`.
  std::optional<fs::path> fileStartingWith(const std::string& prefix) {
    for (const auto& entry : fs::directory_iterator(dir)) {
      if (entry.path().filename().string().rfind(prefix, 0) == 0) return entry.path();
    }
    return std::nullopt;
  }
  // What zilctl `command` lists once it holds `needle` (with a test failure when it never does).
  std::string listedWith(const std::string& command, const std::string& needle) {
    std::string listed;
    EXPECT_TRUE(eventually([&] {
      listed = zilctl({command}).second;
      return listed.find(needle) != std::string::npos;
    })) << listed;
    return listed;
  }
  // The subnode of host e2ehost and the table of E2EAPP00 once the agent lists both; empty
  // fields (with a test failure) when they do not come.
  struct E2ETable {
    std::vector<std::string> subnode;
    std::string tableName;
  };
  E2ETable waitForE2ETable() {
    E2ETable found;
    found.subnode = lineWith(listedWith("subnodes", "e2ehost"), "e2ehost");
    EXPECT_FALSE(found.subnode.empty());
    const std::string tables = listedWith("tables", "E2EAPP00");
    std::vector<std::string> table = lineWith(tables, "E2EAPP00");
    EXPECT_GE(table.size(), 2u) << tables;
    if (table.size() >= 2) found.tableName = table[1];
    return found;
  }
  // Opens the E2EAPP00 table for `situation` on `subnode`: the request's handle, empty (with a
  // test failure) when zilctl refuses.
  std::string openE2ETable(const E2ETable& table, const std::string& situation) {
    if (table.subnode.empty()) return "";
    auto [status, opened] = zilctl({"open", "E2EAPP00", table.tableName,
                                    "situation=" + situation, "subnode=" + table.subnode[0]});
    EXPECT_EQ(status, 0) << opened;
    if (status != 0 || opened.find("OK ") == std::string::npos) return "";
    std::string handle = opened.substr(opened.find("OK ") + 3);
    handle.erase(handle.find_last_not_of("\r\n ") + 1);
    return handle;
  }
  // A line of `text` holding `needle`, split at tabs.
  static std::vector<std::string> lineWith(const std::string& text, const std::string& needle) {
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
      if (line.find(needle) != std::string::npos) return e2e::tabFields(line);
    }
    return {};
  }

};

const char kDefinition[] =
    "application E2EAPP End-to-end application\n"
    "group DISKS S 300 APIS N Disk data\n"
    "attributes NAME,D,32, , ,Disk name;FREE,C,4, , ,Free megabytes\n"
    "source e2ehost\n";

TEST_F(DacoruE2E, ProvidersTablesSamplesFilesActionsAndStopThroughZilctl) {
  start({"TEST", "NODP"});
  ASSERT_TRUE(running()) << output();
  ASSERT_TRUE(logged("Vorlan Universal Agent startup complete."));

  coretest::ProviderProcess provider(DCH_PROVIDER_PATH, writeDefinition("e2e.def", kDefinition),
                                     port);
  ASSERT_TRUE(provider.waitForLine("online DISKS", 30s)) << output();

  // The subnode and the table.
  const E2ETable e2eTable = waitForE2ETable();
  ASSERT_FALSE(HasFailure());
  const std::vector<std::string>& subnode = e2eTable.subnode;
  const std::string& tableName = e2eTable.tableName;
  EXPECT_EQ(tableName.substr(0, 3), "E2E");
  EXPECT_EQ(tableName.substr(tableName.size() - 2), "00");

  // The generated files and the table-manager file.
  EXPECT_TRUE(fileStartingWith("zoxawE2E")) << "work file";
  ASSERT_TRUE(fs::exists(dir / "E2ECAT00"));
  EXPECT_TRUE(fs::exists(dir / "E2EATR00"));
  EXPECT_TRUE(fs::exists(dir / "E2EODI00"));
  EXPECT_TRUE(fs::exists(dir / "attrlib" / "E2EATR00"));
  EXPECT_NE(readFile(dir / "ZOXATBLS").find("E2EAPP00 " + tableName + " 0"), std::string::npos);

  // A sample of the subnode returns the rows the provider sent after the request began.
  const std::string handle = openE2ETable(e2eTable, "E2E_Disk_Low");
  ASSERT_FALSE(handle.empty());
  ASSERT_TRUE(provider.send("DISKS|sda1|1234"));
  ASSERT_TRUE(provider.waitForLine("sent DISKS 0", 30s));
  std::string sample;
  ASSERT_TRUE(eventually([&] {
    sample = zilctl({"sample", handle}).second;
    return sample.find("sda1") != std::string::npos;
  })) << sample;
  EXPECT_NE(sample.find("1234"), std::string::npos) << sample;

  // RMTFILE serves the CAT file.
  auto [rmtStatus, rmtOpened] =
      zilctl({"open", "Y6HUB", "RMTFILE", "type=demand", "where", "ORIGINNODE", "EQ",
              "e2ehost:" + tableName, "and", "RMTFILE", "EQ", "*CAT"});
  ASSERT_EQ(rmtStatus, 0) << rmtOpened;
  std::string rmtHandle = rmtOpened.substr(rmtOpened.find("OK ") + 3);
  rmtHandle.erase(rmtHandle.find_last_not_of("\r\n ") + 1);
  std::string catRows = zilctl({"sample", rmtHandle}).second;
  std::string cat = readFile(dir / "E2ECAT00");
  std::string firstCatLine = cat.substr(0, cat.find('\n'));
  EXPECT_NE(catRows.find(firstCatLine.substr(0, 20)), std::string::npos) << catRows;

  // A take action reaches a provider waiting for actions.
  coretest::ProviderProcess actor(DCH_PROVIDER_PATH,
                                  writeDefinition("actor.def",
                                                  "application E2EACT Actions\n"
                                                  "group CMDS S 300 APIS N Commands\n"
                                                  "attributes NAME,D,32, , ,Name\n"
                                                  "source e2ehost\n"),
                                  port, {"--actions", "1"});
  ASSERT_TRUE(actor.waitForLine("online CMDS", 30s)) << output();
  // The action's owner is the situation of the request, its node the subnode of the row.
  const std::string actionOwner = "E2E_Disk_Low", actionNode = subnode[0];
  auto [actionStatus, actionReply] =
      zilctl({"action", handle, "0", "RESTART disk=sda1", "user=e2euser"});
  std::optional<std::string> actionFor = actor.nextLine("action-for ", 30s);
  std::optional<std::string> action = actor.nextLine("action ", 30s);
  ASSERT_TRUE(actionFor && action) << actionReply << output();
  EXPECT_NE(action->find(" RESTART disk=sda1"), std::string::npos) << *action;
  EXPECT_EQ(*actionFor, "action-for " + actionOwner + " " + actionNode) << *actionFor;
  EXPECT_EQ(actionStatus, 0) << actionReply;

  EXPECT_EQ(provider.finish(), 0);
  EXPECT_EQ(actor.finish(), 0);
  EXPECT_EQ(stopThroughZilctl(), 0);
  EXPECT_NE(output().find("Vorlan Universal Agent shutdown complete"), std::string::npos);
}

// The agent at the default maxima of its groups, under the default limit of 1024 descriptors:
// one provider with 64 groups and a second provider each send a row to every group, and every
// row is found in a sample of its table.
TEST_F(DacoruE2E, EveryGroupOfTwoProvidersAtTheDefaultMaximaHasItsRowSampled) {
  constexpr int kGroups = 64;
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit tight = saved;
  tight.rlim_cur = std::min<rlim_t>(saved.rlim_max, 1024);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
  start({"TEST", "NODP"});
  ::setrlimit(RLIMIT_NOFILE, &saved);
  ASSERT_TRUE(running()) << output();

  std::string wide = "application WIDEAPP Sixty-four groups\n";
  for (int g = 0; g < kGroups; ++g) {
    wide += "group W" + std::to_string(g) + " S 300 APIS N Group " + std::to_string(g) + "\n";
    wide += "attributes NAME,D,32, , ,Row name;NUMBER,C,4, , ,Row number\n";
  }
  wide += "source widehost\n";
  coretest::ProviderProcess first(DCH_PROVIDER_PATH, writeDefinition("wide.def", wide), port);
  coretest::ProviderProcess second(DCH_PROVIDER_PATH, writeDefinition("e2e.def", kDefinition),
                                   port);
  ASSERT_TRUE(first.waitForLine("online W" + std::to_string(kGroups - 1), 60s)) << output();
  ASSERT_TRUE(second.waitForLine("online DISKS", 60s)) << output();

  std::map<std::string, std::string> tableOfApplication;  // table name -> application
  ASSERT_TRUE(eventually([&] {
    tableOfApplication.clear();
    std::istringstream in(zilctl({"tables"}).second);
    for (std::string line; std::getline(in, line);) {
      std::vector<std::string> fields = e2e::tabFields(line);
      if (fields.size() >= 2 && (fields[0] == "WIDEAPP00" || fields[0] == "E2EAPP00")) {
        tableOfApplication[fields[1]] = fields[0];
      }
    }
    return tableOfApplication.size() == static_cast<size_t>(kGroups + 1);
  }, 60s)) << tableOfApplication.size() << " tables\n" << output();

  // A table is listed once its definition is active; its data wait is placed a moment later, and
  // a row that arrives before it reaches no one. So the rows are sent again while a sample waits.
  auto sendRows = [&] {
    bool sent = second.send("DISKS|sdz9|4321");
    for (int g = 0; g < kGroups; ++g) {
      sent = first.send("W" + std::to_string(g) + "|zrow" + std::to_string(g) + "|" +
                        std::to_string(1000 + g)) && sent;
    }
    return sent;
  };
  ASSERT_TRUE(sendRows());
  for (int g = 0; g < kGroups; ++g) {
    ASSERT_TRUE(first.waitForLine("sent W" + std::to_string(g) + " 0", 30s)) << g;
  }
  ASSERT_TRUE(second.waitForLine("sent DISKS 0", 30s));

  // Each table's sample holds its row: the groups' rows each once, and the second provider's.
  std::set<int> groupsFound;
  bool secondFound = false;
  for (const auto& [table, application] : tableOfApplication) {
    const std::string subnode =
        (application == "E2EAPP00" ? "e2ehost:" : "widehost:") + application;
    auto [openStatus, opened] = zilctl({"open", application, table, "subnode=" + subnode});
    ASSERT_EQ(openStatus, 0) << opened;
    std::string handle = opened.substr(opened.find("OK ") + 3);
    handle.erase(handle.find_last_not_of("\r\n ") + 1);
    const std::string mark = application == "E2EAPP00" ? "sdz9" : "zrow";
    std::string sample;
    auto resent = std::chrono::steady_clock::now();
    bool rowFound = eventually([&] {
      sample = zilctl({"sample", handle}).second;
      if (sample.find(mark) != std::string::npos) return true;
      if (std::chrono::steady_clock::now() - resent > 2s) {
        // Their acknowledgements are read too, so that the providers' output never fills up.
        if (sendRows()) {
          first.waitForLine("sent W" + std::to_string(kGroups - 1), 10s);
          second.waitForLine("sent DISKS", 10s);
        }
        resent = std::chrono::steady_clock::now();
      }
      return false;
    });
    EXPECT_TRUE(rowFound) << table << ":\n" << sample;
    if (!rowFound) continue;
    if (application == "E2EAPP00") {
      secondFound = sample.find("4321") != std::string::npos;
      continue;
    }
    size_t at = sample.find(mark) + mark.size();
    int group = std::atoi(sample.c_str() + at);
    EXPECT_NE(sample.find(std::to_string(1000 + group)), std::string::npos) << sample;
    EXPECT_TRUE(groupsFound.insert(group).second) << "row of group " << group << " twice";
  }
  EXPECT_EQ(groupsFound.size(), static_cast<size_t>(kGroups));
  EXPECT_TRUE(secondFound);
  EXPECT_EQ(output().find("because of previous error"), std::string::npos) << output();
  EXPECT_EQ(output().find("connection refused"), std::string::npos) << output();
  // SIGTERM with every group online and its data wait placed ends the agent within 5 seconds.
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  EXPECT_EQ(e2e::waitExit(pid, 5s), 0) << output();
  pid = 0;
}

// A provider killed while the agent fetches its application's definition holds up no other
// application: a second one comes online within seconds, and SIGTERM then ends the agent within
// 5 seconds (a fetch the DCH holds back would otherwise last the two-minute time-out set here).
TEST_F(DacoruE2E, AProviderKilledMidFetchHoldsUpNeitherAnotherApplicationNorTheStop) {
  start({"TEST", "NODP"}, {"ZOXA_DCH_TIMEOUT=120"});
  ASSERT_TRUE(running()) << output();
  const std::string twoGroups =
      "application QGONE Leaves at once\n"
      "group G1 S 300 APIS N First\n"
      "attributes NAME,D,32, , ,Name\n"
      "group G2 S 300 APIS N Second\n"
      "attributes NAME,D,32, , ,Name\n"
      "source gonehost\n";
  {
    coretest::ProviderProcess gone(DCH_PROVIDER_PATH, writeDefinition("gone.def", twoGroups),
                                   port);
    ASSERT_TRUE(gone.waitForLine("online G1", 30s)) << output();
  }  // killed here (SIGKILL), while the agent fetches or is about to fetch the definition
  coretest::ProviderProcess second(DCH_PROVIDER_PATH, writeDefinition("e2e.def", kDefinition),
                                   port);
  ASSERT_TRUE(second.waitForLine("online DISKS", 30s)) << output();
  std::string subnodes;
  EXPECT_TRUE(eventually([&] {
    subnodes = zilctl({"subnodes"}).second;
    return subnodes.find("e2ehost") != std::string::npos;
  }, 20s)) << subnodes << output();

  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  EXPECT_EQ(e2e::waitExit(pid, 5s), 0) << output();
  pid = 0;
}

// The temporaries that writes interrupted by a kill left beside the agent's own files are gone
// once the agent runs again; a file of that shape beside anything else stays, and so do the
// files themselves.
TEST_F(DacoruE2E, TemporariesOfInterruptedWritesAreRemovedAtStart) {
  const std::vector<fs::path> leftovers = {
      dir / "zoxawE2E.a1B2c3", dir / "E2ECAT00.Zz9y8X", dir / "E2EATR00.000000",
      dir / "E2EODI03.q1w2e3", dir / "ZOXATBLS.abcdef", dir / "attrlib" / "E2EATR00.k9k9k9"};
  const std::vector<fs::path> kept = {dir / "zoxawE2E",       dir / "notes.a1B2c3",
                                      dir / "E2ECAT00.short", dir / "E2EXYZ00.a1B2c3",
                                      dir / "attrlib" / "E2ECAT00.a1B2c3"};
  for (const fs::path& path : leftovers) std::ofstream(path) << "half";
  for (const fs::path& path : kept) std::ofstream(path) << "keep";
  start({"TEST", "NODP"});
  ASSERT_TRUE(running()) << output();
  for (const fs::path& path : leftovers) EXPECT_FALSE(fs::exists(path)) << path;
  for (const fs::path& path : kept) EXPECT_EQ(readFile(path), "keep") << path;
  EXPECT_EQ(stopThroughZilctl(), 0);
}

// A provider that sends its first row at once after bringing its source online, before the
// agent has placed its wait for the group, and then nothing more: the row is still sampled.
TEST_F(DacoruE2E, ARowSentBeforeTheAgentWaitsForItsGroupIsSampled) {
  start({"TEST", "NODP"});
  ASSERT_TRUE(running()) << output();
  coretest::ProviderProcess provider(DCH_PROVIDER_PATH, writeDefinition("e2e.def", kDefinition),
                                     port);
  ASSERT_TRUE(provider.waitForLine("online DISKS", 30s)) << output();
  ASSERT_TRUE(provider.send("DISKS|early1|4321"));
  ASSERT_TRUE(provider.waitForLine("sent DISKS 0", 30s));

  const std::string handle = openE2ETable(waitForE2ETable(), "E2E_Early");
  ASSERT_FALSE(handle.empty());
  std::string sample;
  EXPECT_TRUE(eventually([&] {
    sample = zilctl({"sample", handle}).second;
    return sample.find("early1") != std::string::npos;
  })) << sample;
  EXPECT_NE(sample.find("4321"), std::string::npos) << sample;
  EXPECT_EQ(provider.finish(), 0);
  EXPECT_EQ(stopThroughZilctl(), 0);
}

TEST_F(DacoruE2E, SigtermGivesAnOrderlyShutdown) {
  // At the default trace level the start-up and shutdown lines are still written.
  start({"TEST", "NODP"}, {"ZYT_TRACE=error"});
  ASSERT_TRUE(running()) << output();
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  EXPECT_EQ(waitExit(pid), 0);
  pid = 0;
  std::string log = output();
  EXPECT_NE(log.find("Vorlan Universal Agent startup complete."), std::string::npos) << log;
  EXPECT_NE(log.find("Vorlan Universal Agent shutdown complete"), std::string::npos) << log;
  EXPECT_EQ(log.find("Calling AGX framework..."), std::string::npos) << log;  // a flow line
}

TEST_F(DacoruE2E, AnEmptyProductNameGivesTheDefaultNameInStartupAndShutdownLines) {
  std::map<int, std::string> items = e2e::kAgentProductSpec;
  items[3] = "";
  writeProductSpec(items);
  start({"TEST", "NODP"});
  ASSERT_TRUE(running()) << output();
  ASSERT_TRUE(logged("Vorlan startup complete.")) << output();
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  EXPECT_EQ(waitExit(pid), 0);
  pid = 0;
  const std::string log = "\n" + output();
  EXPECT_NE(log.find("\nVorlan shutdown in progress"), std::string::npos) << log;
  EXPECT_NE(log.find("\nVorlan shutdown complete"), std::string::npos) << log;
  EXPECT_EQ(log.find("\n startup"), std::string::npos) << log;
  EXPECT_EQ(log.find("\n shutdown"), std::string::npos) << log;
}

TEST_F(DacoruE2E, ARestartWithAChangedAttributeLengthGivesRelease01) {
  start({"TEST", "NODP"});
  ASSERT_TRUE(running()) << output();
  {
    coretest::ProviderProcess provider(DCH_PROVIDER_PATH, writeDefinition("v0.def", kDefinition),
                                       port);
    ASSERT_TRUE(provider.waitForLine("online DISKS", 30s)) << output();
    ASSERT_TRUE(eventually([&] { return fs::exists(dir / "E2ECAT00"); }));
    EXPECT_EQ(provider.finish(), 0);
  }
  ASSERT_EQ(stopThroughZilctl(), 0);

  start({"TEST", "NODP"});
  ASSERT_TRUE(running()) << output();
  std::string changed = kDefinition;
  changed.replace(changed.find("NAME,D,32"), 9, "NAME,D,64");
  coretest::ProviderProcess provider(DCH_PROVIDER_PATH, writeDefinition("v1.def", changed), port);
  ASSERT_TRUE(provider.waitForLine("online DISKS", 30s)) << output();
  std::string tables;
  ASSERT_TRUE(eventually([&] {
    tables = zilctl({"tables"}).second;
    return tables.find("E2EAPP01") != std::string::npos;
  })) << tables;
  std::vector<std::string> old = lineWith(tables, "E2EAPP00");
  ASSERT_GE(old.size(), 3u) << tables;
  EXPECT_EQ(old[2].rfind("shutdown", 0), 0u) << tables;
  // The catalog file is written after the table is listed.
  EXPECT_TRUE(eventually([&] { return fs::exists(dir / "E2ECAT01"); }));
  EXPECT_EQ(provider.finish(), 0);
  ASSERT_EQ(stopThroughZilctl(), 0);

  // The next start compacts the table-manager file to the newest release.
  start({"TEST", "NODP"});
  ASSERT_TRUE(running()) << output();
  ASSERT_EQ(stopThroughZilctl(), 0);
  std::string file = readFile(dir / "ZOXATBLS");
  EXPECT_EQ(file.find("E2EAPP00"), std::string::npos) << file;
  EXPECT_NE(file.find("E2EAPP01"), std::string::npos) << file;
}

TEST_F(DacoruE2E, FatalStartUpsExitWithOneAndTheirMessage) {
  struct Case {
    const char* title;
    int missingItem;  // 0: none
    std::map<int, std::string> extraItems;
    bool socketIsAFile;
    std::string message;
  } cases[] = {
      {"no product code", 1, {}, false, "Error: nodeTypePtr<@"},
      {"no node type", 2, {}, false, "Error: nodeTypePtr<@(nil)>"},
      {"no product name", 3, {}, false, "productNamePtr<@(nil)>.  Exiting..."},
      {"no affinity", 4, {}, false, "affPtr<@(nil)>"},
      {"personality without providers", 0, {{0, "Y"}, {17, ","}, {22, "1"}}, false,
       "Error: Found no DPs to start from <,>.  Exiting..."},
      {"personality without item 17", 0, {{0, "Y"}, {22, "1"}}, false,
       "Error: ZOX0_QueryProductSpec(ZOX2_DP_TO_START) returned NULL.  Exiting..."},
      {"a control socket path holding a regular file", 0, {}, true,
       "Error: AGX framework ended with rc: -1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    std::map<int, std::string> items = e2e::kAgentProductSpec;
    items.erase(c.missingItem);
    for (const auto& [item, text] : c.extraItems) items[item] = text;
    writeProductSpec(items);
    fs::remove(socket);
    if (c.socketIsAFile) std::ofstream(socket) << "not a socket";
    start({"TEST", "NODP"});
    EXPECT_EQ(waitExit(pid), 1);
    pid = 0;
    EXPECT_NE(output().find(c.message), std::string::npos) << output();
    if (c.socketIsAFile) {
      EXPECT_EQ(readFile(socket), "not a socket");
    }
  }
}

TEST_F(DacoruE2E, AnInstanceNameThatIsNotPlainIsRefused) {
  fs::path link = dir / "dacoru_BAD NAME";
  fs::create_symlink(DACORU_PATH, link);
  start({"TEST", "NODP"}, {}, link.string());
  EXPECT_EQ(waitExit(pid), 1);
  pid = 0;
  EXPECT_NE(output().find("Error: Instance name <BAD NAME> is not a plain name"), std::string::npos)
      << output();
}

TEST_F(DacoruE2E, AnInstanceLinkRunsWithItsOwnProductSpecification) {
  fs::path link = dir / "dacoru_INST1";
  fs::create_symlink(DACORU_PATH, link);
  fs::rename(dir / "prodspec" / "prodspec.txt", dir / "prodspec" / "prodspec_INST1.txt");
  start({"TEST", "NODP"}, {}, link.string());
  ASSERT_TRUE(running()) << output();
  EXPECT_NE(output().find("Starting instance name <INST1>"), std::string::npos);
  EXPECT_EQ(stopThroughZilctl(), 0);
}

TEST_F(DacoruE2E, OutsideAServiceManagerTheDispatcherFailsWith1063) {
  for (const char* word : {"TESTING", "VARUVA_SERVICE"}) {
    SCOPED_TRACE(word);
    start({word});
    EXPECT_EQ(waitExit(pid), 1063 & 0xFF);
    pid = 0;
    EXPECT_NE(output().find("ErrorText <Error: starting as a system service.> return code=1063"),
              std::string::npos)
        << output();
  }
}

TEST_F(DacoruE2E, TheClientProcessIsEndedAtStopOnlyWhenAsked) {
  for (bool ask : {true, false}) {
    SCOPED_TRACE(ask ? "asked" : "not asked");
    fs::path pidFile = dir / "client.pid";
    fs::remove(pidFile);
    std::string client = "/bin/sh -c \"echo $$ > " + pidFile.string() + "; exec sleep 60\"";
    std::vector<std::string> environment = {"ZOXA_CLIENT_PROCESS=" + client};
    if (ask) environment.push_back("ZOXA_TERMINATE_CLIENT_PROCESS=Y");
    start({"TEST", "NODP"}, environment);
    ASSERT_TRUE(running()) << output();
    ASSERT_TRUE(eventually([&] { return !readFile(pidFile).empty(); }));
    pid_t clientPid = std::stoi(readFile(pidFile));
    ASSERT_EQ(stopThroughZilctl(), 0);
    bool alive = ::kill(clientPid, 0) == 0;
    EXPECT_EQ(alive, !ask);
    if (alive) ::kill(clientPid, SIGKILL);
  }
}

// Plays systemd: a datagram socket as NOTIFY_SOCKET, SIGTERM as the stop.
class DacoruUnderSystemd : public DacoruE2E {
 protected:
  void SetUp() override {
    DacoruE2E::SetUp();
    notifyPath = (dir / "notify.sock").string();
    notify = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(notify, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", notifyPath.c_str());
    ASSERT_EQ(::bind(notify, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    timeval timeout{30, 0};
    ::setsockopt(notify, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  }
  void TearDown() override {
    if (notify >= 0) ::close(notify);
    DacoruE2E::TearDown();
  }
  // The next notification, empty at the time-out.
  std::string nextNotification() {
    char buffer[1024];
    ssize_t n = ::recv(notify, buffer, sizeof buffer, 0);
    return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : "";
  }
  std::string notifyPath;
  int notify = -1;
};

TEST_F(DacoruUnderSystemd, ReadyOnceRunningStoppingOnSigtermThenExitZero) {
  start({"VARUVA_SERVICE", "NODP"}, {"NOTIFY_SOCKET=" + notifyPath});
  std::vector<std::string> seen;
  for (std::string message = nextNotification(); !message.empty(); message = nextNotification()) {
    seen.push_back(message);
    if (message.rfind("READY=1", 0) == 0) break;
  }
  ASSERT_FALSE(seen.empty()) << output();
  ASSERT_EQ(seen.back(), "READY=1\nSTATUS=running") << output();
  ASSERT_EQ(seen.size(), 4u);
  // Running means serving: the framework answers.
  ASSERT_TRUE(running()) << output();
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  EXPECT_EQ(nextNotification().rfind("STOPPING=1", 0), 0u);
  EXPECT_EQ(nextNotification(), "STATUS=stopped, exit code 0");
  EXPECT_EQ(waitExit(pid), 0);
  pid = 0;
  std::string log = output();
  EXPECT_NE(log.find("Vorlan Universal Agent service being stopped"), std::string::npos) << log;
  EXPECT_NE(log.find("Vorlan Universal Agent shutdown complete"), std::string::npos) << log;
}

TEST_F(DacoruUnderSystemd, AFailedStartUpReportsItsCode) {
  std::ofstream(socket) << "not a socket";
  start({"VARUVA_SERVICE", "NODP"}, {"NOTIFY_SOCKET=" + notifyPath});
  std::string last;
  for (std::string message = nextNotification(); !message.empty(); message = nextNotification()) {
    last = message;
    if (message.rfind("STATUS=stopped", 0) == 0) break;
  }
  EXPECT_EQ(last, "STATUS=stopped, service-specific exit code 1\nEXIT_STATUS=1") << output();
  EXPECT_EQ(waitExit(pid), 1);
  pid = 0;
}

}  // namespace
