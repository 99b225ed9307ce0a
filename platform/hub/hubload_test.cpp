// hubload run as a program, and the hub registry file.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>

#include "platform/fileaccess/testsupport/fifo_in_the_way.h"
#include "platform/hub/hub_load.h"
#include "platform/hub/hub_registry.h"
#include "platform/hub/sql1.h"
#include "platform/hub/testsupport/fixture_hub.h"

// Runs hubload as a separate process and checks what it leaves behind: exit codes, the registry
// file's text and permissions, and table contents read through the SQL1 calls in this process. The
// helper hubload feeds the program through a pipe, and countRows reaches a hub by its socket text.
// Each test works in its own temporary directory. The tests that use the SQL1 calls point them at
// their registry with SQL1_SetRegistryPath, which is process-wide, so they reset it at their end.
// The last test calls the registry functions directly.
extern char** environ;

namespace {

namespace fs = std::filesystem;

struct TempDir {
  fs::path path;
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "hubload_XXXXXX").string();
    EXPECT_NE(mkdtemp(pattern.data()), nullptr);
    // mkdtemp replaces the X characters in the string itself, so the path is taken from it
    // afterwards.
    path = pattern;
  }
  ~TempDir() {
    // With an error code remove_all reports failure without throwing, which a destructor must not
    // do.
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

// Runs hubload with the arguments and `input` on its standard input; its exit code.
int hubload(const std::vector<std::string>& args, const std::string& input = "") {
  int pipeFds[2];
  if (pipe(pipeFds) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[0], 0);
  // The child must not keep the write end of its own input pipe: it would then see no end of input
  // where a password line is missing.
  posix_spawn_file_actions_addclose(&actions, pipeFds[1]);
  std::vector<char*> argv{const_cast<char*>(HUBLOAD)};
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  // posix_spawn finds the end of the argument list by this null pointer.
  argv.push_back(nullptr);
  pid_t pid;
  int rc = posix_spawn(&pid, HUBLOAD, &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(pipeFds[0]);
  if (rc != 0) {
    close(pipeFds[1]);
    return -1;
  }
  if (!input.empty()) {
    EXPECT_EQ(write(pipeFds[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
  }
  // Closing the last write end gives the child end of input. It has to come before waitpid, or a
  // child still reading and this process would wait for each other.
  close(pipeFds[1]);
  int status = 0;
  waitpid(pid, &status, 0);
  // A child ended by a signal has no exit code and gives -1, which matches none of the expected
  // codes.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string fixture() { return (hub_testing::fixtureDirectory() / "hub.fixture").string(); }

// Counts a table's rows over the whole call sequence, from path to fetch, and gives -1 when a step
// fails.
int32_t countRows(const std::string& socket, const char* table) {
  SQL1_Handle path, statement, input, request;
  const std::string text = "NCS:{SOCKET=" + socket + "} QV/DS:{SERVER=SRVR01 USER=ZAF}";
  if (sql1cpth(text.c_str(), sql1cpli(), &path) != 0) return -1;
  int32_t count = -1;
  SQL1_Descriptors *in, *out;
  const std::string sql = std::string("SELECT COUNT(*) FROM ") + table;
  if (SQL1_Prepare(path, sql.c_str(), &statement) == 0 &&
      SQL1_CreateRequest(statement, 0, nullptr, &input, &request) == 0 &&
      SQL1_Describe(request, &in, &out) == 0 && SQL1_Open(request, in) == 0 &&
      SQL1_Fetch(request, out) == 0) {
    // COUNT(*) is an expression without a declared type, so its column is described as VARCHAR and
    // the number arrives as text.
    count = std::stoi(std::string(reinterpret_cast<char*>(out->columns[0].data), out->columns[0].length));
    SQL1_CloseRequest(request);
  }
  SQL1_DropRequest(request);
  SQL1_CloseStatement(statement);
  SQL1_ClosePath(path);
  return count;
}

TEST(Hubload, BuildsAHubFromAnEmptyDirectoryAndAddsUsers) {
  TempDir dir;
  const std::string registry = (dir.path / "conf" / "hubs.registry").string();
  fs::create_directories(dir.path / "conf");
  // The two input lines belong to the -u options in order: ADMIN gets the first and GUEST the
  // second.
  ASSERT_EQ(hubload({"-r", registry, "-h", "HUB_NEW", "-f", fixture(), "-s", "ip:#127.0.0.1[7]",
                     "-l", "-a", "112=1", "-u", "ADMIN", "-u", "GUEST"},
                    "admin-pw\nguest-pw\n"),
            0);
  // Without -d the database directory takes the hub's name, relative to the registry file's
  // folder, hence conf/HUB_NEW.
  EXPECT_TRUE(fs::exists(dir.path / "conf" / "HUB_NEW" / "Y6HUB.db"));
  std::string error;
  auto loaded = hub::loadRegistry(registry, &error);
  ASSERT_TRUE(loaded) << error;
  const hub::HubEntry* entry = loaded->find("HUB_NEW");
  ASSERT_NE(entry, nullptr);
  EXPECT_TRUE(entry->local);
  EXPECT_EQ(entry->attributes.at(112), 1);
  ASSERT_EQ(entry->users.size(), 2u);
  EXPECT_TRUE(hub::checkPassword("admin-pw", entry->users[0].passwordHash));
  EXPECT_FALSE(hub::checkPassword("guest-pw", entry->users[0].passwordHash));
  // No password in clear in the file, and its hashes readable by the owner only.
  std::ifstream in(registry);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text.find("admin-pw"), std::string::npos);
  auto ownerOnly = [&] {
    return (fs::status(registry).permissions() & (fs::perms::group_all | fs::perms::others_all)) ==
           fs::perms::none;
  };
  EXPECT_TRUE(ownerOnly());

  SQL1_SetRegistryPath(registry);
  EXPECT_EQ(countRows("ip:#127.0.0.1[7]", "SMP.SMPDISK"), 3);

  // A refresh replaces the application's rows; a changed password replaces the hash.
  SQL1_Handle path;
  // This path has no NCS part, so it finds the hub through its local mark, which -l set.
  ASSERT_EQ(sql1cpth("QV/DS:{SERVER=SRVR01 USER=ZAF}", sql1cpli(), &path), 0);
  SQL1_Handle statement, input, request;
  SQL1_Descriptors *din, *dout;
  ASSERT_EQ(SQL1_Prepare(path, "DELETE FROM SMP.SMPDISK", &statement), 0);
  ASSERT_EQ(SQL1_CreateRequest(statement, 0, nullptr, &input, &request), 0);
  ASSERT_EQ(SQL1_Describe(request, &din, &dout), 0);
  ASSERT_EQ(SQL1_Open(request, din), 0);
  SQL1_DropRequest(request);
  SQL1_CloseStatement(statement);
  SQL1_ClosePath(path);
  EXPECT_EQ(countRows("ip:#127.0.0.1[7]", "SMP.SMPDISK"), 0);
  // Given without -s and -l, so the count after it, made by socket, also shows that a refresh
  // keeps the values it is not given.
  ASSERT_EQ(hubload({"-r", registry, "-h", "HUB_NEW", "-f", fixture(), "-u", "ADMIN"}, "new-pw\n"), 0);
  EXPECT_EQ(countRows("ip:#127.0.0.1[7]", "SMP.SMPDISK"), 3);
  loaded = hub::loadRegistry(registry, &error);
  ASSERT_TRUE(loaded) << error;
  // Still two users: ADMIN was replaced in place, so index 0 remains its entry.
  ASSERT_EQ(loaded->find("HUB_NEW")->users.size(), 2u);
  EXPECT_TRUE(hub::checkPassword("new-pw", loaded->find("HUB_NEW")->users[0].passwordHash));
  EXPECT_TRUE(ownerOnly()) << "also once rewritten";
  SQL1_SetRegistryPath("");
}

TEST(Hubload, RefusesBadInputAndKeepsWhatWasThere) {
  TempDir dir;
  const std::string registry = (dir.path / "hubs.registry").string();
  ASSERT_EQ(hubload({"-r", registry, "-h", "HUB_A", "-f", fixture()}), 0);
  std::ifstream before(registry);
  const std::string kept((std::istreambuf_iterator<char>(before)), std::istreambuf_iterator<char>());

  // The first two statements are good and the third fails, so the load breaks off after it has
  // already made a table.
  std::ofstream(dir.path / "broken.fixture") << "application SMP\nCREATE TABLE SMPDISK (A);\n"
                                                "INSERT INTO NOWHERE VALUES (1);\n";
  std::ofstream(dir.path / "badname.fixture") << "application MAIN\nCREATE TABLE X (A);\n";
  struct Case {
    std::vector<std::string> args;
    std::string input;
    int exit;
  } cases[] = {
      {{"-r", registry}, "", 1},
      {{"-h", "HUB_A"}, "", 1},
      {{"-r", registry, "-h", "HUB_A", "-a", "42=1"}, "", 1},
      {{"-r", registry, "-h", "HUB_A", "-a", "112"}, "", 1},
      {{"-r", registry, "-h", "HUB_A", "-x"}, "", 1},
      {{"-r", registry, "-h", "HUB_A", "-u", "NOPW"}, "", 2},
      {{"-r", registry, "-h", "HUB_A", "-u", "LONG"}, "12345678901234567\n", 2},
      {{"-r", registry, "-h", "HUB_A", "-f", (dir.path / "broken.fixture").string()}, "", 2},
      {{"-r", registry, "-h", "HUB_A", "-f", (dir.path / "badname.fixture").string()}, "", 2},
      {{"-r", registry, "-h", "HUB_A", "-f", (dir.path / "missing.fixture").string()}, "", 2},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(hubload(c.args, c.input), c.exit) << c.args.back();
  }
  // Compares the whole file, so even a rewrite with a changed order or spacing would fail here.
  std::ifstream after(registry);
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(after)), std::istreambuf_iterator<char>()),
            kept);
  // The failed refresh left the application's database as it was.
  hub::HubEntry entry;
  entry.name = "HUB_A";
  // hubload made this hub without a socket, and countRows can reach it by socket alone; the entry
  // is therefore saved again with one.
  entry.socket = "s";
  entry.database = "HUB_A";
  entry.attributes = hub::defaultProbeAttributes();
  hub::HubRegistry withSocket;
  withSocket.hubs.push_back(entry);
  std::string error;
  ASSERT_TRUE(hub::saveRegistry(registry, withSocket, &error)) << error;
  SQL1_SetRegistryPath(registry);
  EXPECT_EQ(countRows("s", "SMP.SMPDISK"), 3);
  SQL1_SetRegistryPath("");

  // A registry file with a malformed line is refused, never rewritten.
  std::ofstream(registry) << "hub X\nsocket a\nbogus line\n";
  // The first two lines are well formed, so this shows that one bad line refuses the whole file
  // instead of being skipped.
  EXPECT_EQ(hubload({"-r", registry, "-h", "HUB_A"}), 2);
  std::ifstream bogus(registry);
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(bogus)), std::istreambuf_iterator<char>()),
            "hub X\nsocket a\nbogus line\n");
}

TEST(HubRegistry, MalformedFilesAreRefusedWithTheirLine) {
  TempDir dir;
  const char* bad[] = {
      "socket x\n",                         // before the first hub
      "hub A\nhub A\n",                     // twice
      "hub A\nlocal yes\nhub B\nlocal yes\n",
      "hub A\nattribute 103\n",
      "hub A\nattribute 999 1\n",
      "hub A\nattribute 103 x\n",
      "hub A\nuser ONLY\n",
      "hub A\nlocal maybe\n",
      "hub\n",
  };
  for (const char* text : bad) {
    std::ofstream(dir.path / "r") << text;
    std::string error;
    EXPECT_FALSE(hub::loadRegistry(dir.path / "r", &error)) << text;
    // The message must tell where the fault is, so that someone who edits the file by hand can
    // find it.
    EXPECT_NE(error.find("line"), std::string::npos) << text;
  }
  std::string error;
  auto empty = hub::loadRegistry(dir.path / "missing", &error);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->hubs.empty());
  // A FIFO or an endless device in the file's place is refused at once, never waited on or
  // read without end; so is a FIFO named as a fixture.
  const std::string fifo = (dir.path / "fifo").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_FALSE(fileaccess_testing::returnsWithoutWaitingOn(
      fifo, fileaccess_testing::FifoEnd::kCallReads,
      [&] { return hub::loadRegistry(fifo, &error).has_value(); }));
  EXPECT_FALSE(hub::loadRegistry("/dev/zero", &error));
  EXPECT_FALSE(fileaccess_testing::returnsWithoutWaitingOn(
      fifo, fileaccess_testing::FifoEnd::kCallReads,
      [&] { return hub::loadFixture(fifo, dir.path, &error); }));
  EXPECT_FALSE(hub::checkPassword("x", "plain"));
  EXPECT_FALSE(hub::checkPassword("x", "pbkdf2-sha256$1$00$00"));
}

}  // namespace
