// The real velcon program on a temporary home and registry root, with a fake zufconfg and fake
// custom configuration programs (tests/tools/velcon_fake_tool.cpp) that record their calls.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <thread>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "platform/crypto/cry_values.h"
#include "platform/process/process.h"
#include "platform/registry/registry.h"
#include "platform/registry/testsupport/scoped_registry_root.h"
#include "platform/service/service_records.h"
#include "platform/zem/zem.h"
#include "tests/e2e/testsupport/e2e_process.h"

namespace {

namespace fs = std::filesystem;

// Exactly eight characters, because scramble and unscramble pass the key length 8 as a literal.
// velcon reads passwords scrambled under it while VELCON_SCRAMBLE_KEY is absent from its
// environment; a password scrambled under another key makes a put end with 4.
constexpr char kScrambleKey[] = "PXJ_WOBE";
// The tests search files for this text, so it must not occur in a fixture file or in another value
// of a stream; otherwise occursInAnyFile would report a leak that is none.
constexpr char kPlainPassword[] = "s3cret-Pa55word";

// The result of one velcon call. exitCode stays -1 until velcon() has copied the program's own
// code into it.
struct VelconRun {
  int exitCode = -1;
  std::string out, err;
};

// Gives a password the form a stream carries. Any other `key` needs at least eight characters too,
// as "OTHERKEY" has. The failure check is an EXPECT because an ASSERT cannot stand in a function
// that returns a value.
std::string scramble(const std::string& plain, const char* key = kScrambleKey) {
  char* out = nullptr;
  size_t length = 0;
  EXPECT_EQ(CRY_Encrypt2(plain.data(), plain.size(), &out, &length, "DES", key, 8), 0);
  // Copied by length, and before CRY_Free gives the buffer back.
  std::string text(out, length);
  CRY_Free(out);
  return text;
}

// Reverses scramble for kScrambleKey only. Text that does not decrypt gives "", so a comparison
// with the expected password fails as an ordinary test failure.
std::string unscramble(const std::string& text) {
  char* out = nullptr;
  size_t length = 0;
  if (CRY_Decrypt2(text.data(), text.size(), &out, &length, kScrambleKey, 8) != 0) return "";
  std::string plain(out, length);
  CRY_Free(out);
  return plain;
}

// The calls a fake tool recorded: one argument vector per call.
std::vector<std::vector<std::string>> callsOf(const fs::path& tool) {
  std::vector<std::vector<std::string>> calls;
  // The record lies beside the tool as "<tool>.calls", one line per call with tabs between the
  // arguments. readFile gives "" for a file that does not exist, so a tool that was never called
  // yields an empty vector, not an error.
  std::istringstream log(e2e::readFile(tool.string() + ".calls"));
  std::string line;
  while (std::getline(log, line)) {
    // An empty line still adds an empty call, so size() equals the number of recorded lines.
    std::vector<std::string> call;
    std::istringstream words(line);
    std::string word;
    while (std::getline(words, word, '\t')) call.push_back(word);
    calls.push_back(call);
  }
  return calls;
}

// Takes the first line that begins with "key=", in whatever section it stands: for "Port" the line
// "Port=50000" gives substr(5), "50000", while "PortX=1" does not match. A missing key and an
// empty value both give "", so a test that must tell them apart cannot use it.
std::string valueOf(const std::string& stream, const std::string& key) {
  std::istringstream lines(stream);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.rfind(key + "=", 0) == 0) return line.substr(key.size() + 1);
  }
  return "";
}

// Gives each test a product "ux" in a home of its own and a registry root of its own, and runs
// velcon against both. A typical test creates inst1, takes a snapshot(), runs velcon and compares
// either single files or the whole snapshot. The test process reads the registry and the service
// records directly, so it sees what the program wrote without asking the program.
class VelconE2eTest : public ::testing::Test {
 protected:
  // Must build the whole home by itself: a test also calls TearDown and SetUp in a loop to start
  // afresh. The process id and the test's name in the path keep test processes running at the same
  // time apart.
  void SetUp() override {
    home_ = fs::temp_directory_path() /
            ("velcon_e2e_" + std::to_string(::getpid()) + "_" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A directory left by an earlier process with the same id would make copy_file below throw,
    // since it does not overwrite an existing file.
    fs::remove_all(home_);
    // Creates home_ as well, as the parent of the agents' directory.
    fs::create_directories(agents());
    fs::create_directories(home_ / "InstallYTR");
    zufconfg_ = home_ / "InstallYTR" / "zufconfg";
    // The copy keeps the permission bits of its source, so velcon can execute it.
    fs::copy_file(VELCON_FAKE_TOOL_PATH, zufconfg_);
    // Part of the names of the stored configurations, see storedConfig.
    host_ = ZEM::Util::getHostName().toUtf8();
    // The product "ux": an agent with instances (template-based), its executable, ENV and ini.
    write("zuxqot.exe", "agent executable\n");
    // The log's name stands here in three positions: at the end of a path, alone as a value, and
    // as the beginning of a longer key. A put has to rewrite each of them for the instance.
    write("ZUXENV", "ZYT_TRACE=error\nLOG=C:\\logs\\ZUXLOQ1.LOG\nCOPY=ZUXLOQ1.LOG\nZUXLOQ1.LOGX=1\n");
    // These identity values reappear in the generated ini file, and Ver620 is also a level of the
    // instance's registry path.
    write("zuxqot.ini", "[Identity]\nVokVers=Ver620\nZufVers=V620\nZufVRML=062000000\n");
    // The "database" section with its key property makes this a template-based agent, and the
    // description fills ZufDesc and VokDesc. A test that needs the plain form overwrites this
    // file.
    write("zuxqot.xml",
          "<agent productCode=\"ux\"><description><text>Universal Agent</text></description>"
          "<section name=\"basic\"/><section name=\"database\" defaultInstance=\"false\">"
          "<property name=\"DbName\" key=\"true\"/></section></agent>");
    ::setenv("BRISK_HOME", home_.c_str(), 1);
    ::setenv("KEYFILE_DIR", (home_ / "keyfiles").c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("BRISK_HOME");
    ::unsetenv("KEYFILE_DIR");
    // Only the home goes here. The registry root belongs to registry_ and lasts as long as the
    // fixture object, so a TearDown and SetUp within a test keep what the registry holds.
    fs::remove_all(home_);
  }

  fs::path agents() const { return home_ / "vopytr6"; }
  // Replaces a file of the same name. The stream is a temporary closed at the end of the
  // statement, so the text is on disk before velcon is started.
  void write(const std::string& name, const std::string& text) {
    std::ofstream(agents() / name) << text;
  }
  // For host "h1", product "ux" and instance "inst1" this is "h1_ux_inst1.cfg". The parts are used
  // in the case given, which lets a test check that no second file "h1_UX_inst1.cfg" appeared.
  fs::path storedConfig(const std::string& productCode, const std::string& instance) const {
    return agents() / (host_ + "_" + productCode + "_" + instance + ".cfg");
  }

  // Runs the program to its end and returns its code and both outputs. It changes no member of the
  // fixture and works on locals, so that two threads can call it at once, as PutsAtOnceLoseNoEntry
  // does.
  VelconRun velcon(std::vector<std::string> arguments, const std::string& input = "",
             std::vector<std::string> extraEnvironment = {}) {
    arguments.insert(arguments.begin(), VELCON_PATH);
    std::vector<std::string> environment;
    for (char** e = environ; *e != nullptr; ++e) {
      std::string entry(*e);
      for (const char* drop : {"BRISK_HOME=", "KEYFILE_DIR=", "ZYT_TRACE=", "ZOX0_REGISTRY_DIR=",
                               "VELCON_SCRAMBLE_KEY="}) {
        // An emptied entry marks itself as dropped: the remaining prefixes cannot match an empty
        // string, and the check below skips it.
        if (entry.rfind(drop, 0) == 0) entry.clear();
      }
      if (!entry.empty()) environment.push_back(entry);
    }
    // KEYFILE_DIR is dropped above and not given again, yet the tests look for the key file in
    // "keyfiles" below the home. The program therefore has to get there from BRISK_HOME.
    environment.push_back("BRISK_HOME=" + home_.string());
    environment.push_back("ZOX0_REGISTRY_DIR=" + registry_.path().string());
    // Detail trace into the home, so that the checks for plain passwords read it too.
    environment.push_back("ZYT_TRACE=detail," + (home_ / "trace.log").string());
    for (const std::string& entry : extraEnvironment) environment.push_back(entry);
    ProcessOptions options;
    // The options hold pointers, so `environment` and `input` must outlive runProcess; both last
    // until this function returns.
    options.environment = &environment;
    options.input = &input;
    VelconRun run;
    ProcessResult result = runProcess(arguments, &run.out, &run.err, options);
    // An exit code means something only when the program really ran, so that is checked apart from
    // the code.
    EXPECT_EQ(result.outcome, ProcessOutcome::kRan);
    run.exitCode = result.exitCode;
    return run;
  }

  // Every file below the home and the registry root with a hash of its contents, but the trace
  // and the fake tools' records.
  std::map<std::string, size_t> snapshot() const {
    // Two snapshots are compared as whole maps, so a file added, removed or changed in content
    // makes them differ. A file rewritten with the same bytes, or with another mode or time, does
    // not show.
    std::map<std::string, size_t> files;
    for (const fs::path& root : {home_, registry_.path()}) {
      for (const auto& entry : fs::recursive_directory_iterator(root)) {
        std::string path = entry.path().string();
        if (!entry.is_regular_file() || path.ends_with("trace.log") || path.ends_with(".calls") ||
            path.ends_with(".input") || path.ends_with(".lock")) {
          // Directories are entered with a trailing slash and the value 0, so that one created or
          // left behind is noticed even when it is empty.
          if (entry.is_directory()) files[path + "/"] = 0;
          continue;
        }
        files[path] = std::hash<std::string>()(e2e::readFile(entry.path()));
      }
    }
    return files;
  }

  // True when `text` occurs in a file below the home or the registry root.
  bool occursInAnyFile(const std::string& text) const {
    // Unlike snapshot() this leaves no regular file out: the trace and the fake tools' records are
    // searched too. It finds the text only as it stands, not in an encoded form.
    for (const fs::path& root : {home_, registry_.path()}) {
      for (const auto& entry : fs::recursive_directory_iterator(root)) {
        if (entry.is_regular_file() &&
            e2e::readFile(entry.path()).find(text) != std::string::npos) {
          return true;
        }
      }
    }
    return false;
  }

  // The stream has no FULL_CONFIG line, which makes it a partial one. `extra` lands between the
  // password and the start-up section, so it must consist of whole "key=value" lines that belong
  // to [database].
  std::string instanceStream(const std::string& instance, const std::string& extra = "") const {
    return "INSTANCE=" + instance + "\n[database]\nDbName=sales\nPassword=" +
           scramble(kPlainPassword) + "\n" + extra +
           "[_WIN32_STARTUP_]\nUsername=LocalSystem\nLocalSystem=1\nInteractWithDesktop=1\n";
  }

  // Creates "inst1" of "ux" with a put.
  void createInst1() {
    // No MSN is given, so velcon takes the name from the INSTANCE line and creates the instance.
    VelconRun put = velcon({"-p", "-pc", "ux"}, instanceStream("inst1", "Port=50000\n"));
    // A failed ASSERT leaves only this helper; the calling test goes on and fails at its own
    // checks.
    ASSERT_EQ(put.exitCode, 0) << put.err;
  }

  // velcon gets this root's path as ZOX0_REGISTRY_DIR, so the program and the test's own openKey
  // and openServiceRecord calls work on the same registry.
  registry::ScopedRegistryRoot registry_;
  fs::path home_;
  fs::path zufconfg_;
  std::string host_;
};

// What a put must generate for inst1 from the fixture's files. The instance name, the identity
// values and the description are already filled in, while names between @ signs such as @BinPath@
// must stay as they are. The test of the plain form derives its expected text from this one, so a
// change here reaches both.
constexpr char kGoldenTemplateIni[] =
    ";---------------------------------------------------------------------\n"
    ";-                                                                   -\n"
    ";-    YTR inst1 Configuration File (Generated by velcon.exe)\n"
    ";-                                                                   -\n"
    ";---------------------------------------------------------------------\n"
    "\n"
    "TemplateSystemTitle=Enter instance name:\n"
    "\n"
    "[Identity]\n"
    "VokTask=inst1\n"
    "VokProd=ZUX\n"
    "VokVers=Ver620\n"
    "ZufVers=V620\n"
    "ZufVRML=062000000\n"
    "ZufDesc=Universal Agent\n"
    "VokDesc=Universal Agent\n"
    "\n"
    "[Local Settings]\n"
    "QVAGX_STANDALONE=N\n"
    "ZOB_FAMILIES=@Protocol@\n"
    "QVAGX_LOG_PATH=@LogPath@\n"
    "QVAGX_HIST_DIR=@LogPath@\\History\\@VokProd@\\@VokTask@\n"
    "QVDP_BINPATH=@BinPath@\n"
    "ATTRLIB=@BinPath@ATTRLIB\n"
    "QVAGX_HOSTNAME=%computername%      .TYPE=REG_EXPAND_SZ\n"
    "QVAGX_SIT_PATH=@BinPath@\n"
    "ZUR_ZURMSGBASE=@BinPath@\n"
    "INSTANCE=@VokTask@\n"
    "\n"
    "[Services]\n"
    "Add=AppInstance\n"
    "\n"
    ";--- Mapped to the ENV file\n"
    "[AppInstance]\n"
    "Name=zuxqot_@VokTask@\n"
    "Label=@VokDesc@ @VokTask@\n"
    "Path=@BinPath@\n"
    "Service=zuxagent_inst1.exe\n"
    "Start=Demand\n"
    "Action=NOSTART\n"
    "StartUpParms=inst1\n"
    "\n"
    ";--- The following specifies that this agent reads all variables\n"
    ";--- from the ENV file, not from the registry.\n"
    "[Zufenv]\n"
    "\n"
    ";--- Map executable to file in SOFTWARE\\Brisk\\ZYT_ENVPATH\n"
    "[REG:ZYT_ENVPATH]\n"
    "ZUXAGENT_inst1=@BinPath@\\ZUXENV_inst1\n"
    "\n"
    "[Exits]\n"
    "ExitDLL=@BinPath@\\Zufcfgexit.DLL\n"
    "PreProcess=Zufcfg <@BinPath@> -P@VokProd@ -C@BinPath@ -V@ZufVRML@ -I@VokTask@\n"
    "PreProcessSilent=ZufcfgSilent <@BinPath@> -P@VokProd@ -C@BinPath@ -V@ZufVRML@ -I@VokTask@\n";

TEST_F(VelconE2eTest, PutOfANewInstanceCreatesItsFilesAndRegistersIt) {
  std::string stream = instanceStream("inst1", "Port=50000\n");
  VelconRun put = velcon({"-p", "-pc", "ux"}, stream);
  ASSERT_EQ(put.exitCode, 0) << put.err;

  EXPECT_EQ(e2e::readFile(agents() / "zuxqot_inst1.exe"), "agent executable\n");
  // Each mention of ZUXLOQ1.LOG becomes ZUXLOQ1_inst1.log and the text around it stays: the key
  // ZUXLOQ1.LOGX turns into ZUXLOQ1_inst1.logX.
  EXPECT_EQ(e2e::readFile(agents() / "ZUXENV_inst1"),
            "ZYT_TRACE=error\nLOG=C:\\logs\\ZUXLOQ1_inst1.log\nCOPY=ZUXLOQ1_inst1.log\n"
            "ZUXLOQ1_inst1.logX=1\n");
  EXPECT_EQ(e2e::readFile(agents() / "zuxqot_inst1.ini"), kGoldenTemplateIni);

  // Exactly one call, with the prefix, the ini file's path and the instance joined by "~" into a
  // single argument.
  std::vector<std::vector<std::string>> expected = {
      {"-ciZux~" + (agents() / "zuxqot_inst1.ini").string() + "~inst1", "-nc:\\nofile.txt"}};
  EXPECT_EQ(callsOf(zufconfg_), expected);

  // Stored in the key-file form only; the plain password is in no file, the trace included.
  std::string stored = e2e::readFile(storedConfig("ux", "inst1"));
  // The stream carried the scrambled form, so finding the key-file prefix here shows that the
  // password was converted on its way to the file.
  EXPECT_EQ(valueOf(stored, "Password").rfind(kCryKeyFilePrefix, 0), 0u) << stored;
  EXPECT_EQ(stored.find(kCryScrambledPrefix), std::string::npos);
  EXPECT_FALSE(occursInAnyFile(kPlainPassword));
  // The trace shows the stream with its passwords masked, in either form.
  std::string trace = e2e::readFile(home_ / "trace.log");
  // Comes first because the two checks after it look for absence: they would also pass on a trace
  // that never showed the stream.
  EXPECT_NE(trace.find("Stream contents"), std::string::npos);
  EXPECT_EQ(trace.find(valueOf(stream, "Password")), std::string::npos);
  EXPECT_EQ(trace.find(valueOf(stored, "Password")), std::string::npos);

  // The run-as entries were applied to the service record zufconfg made.
  svc::ServiceRecord record;
  ASSERT_EQ(svc::openServiceRecord("zuxqot_inst1", &record), 0);
  EXPECT_EQ(record.account, "LocalSystem");
  EXPECT_TRUE(record.interactive);
}

TEST_F(VelconE2eTest, AnAgentWithoutTemplateGetsThePlainIniFile) {
  // Without the "database" section the agent is no template, and without a description both
  // description values come out empty.
  write("zuxqot.xml", "<agent productCode=\"ux\"><section name=\"basic\"/></agent>");
  // With zuxqot.exe gone, the copy can only come from the other executable, whose name then also
  // names the copy: zuxagent_inst1.exe.
  fs::remove(agents() / "zuxqot.exe");
  write("ZUXAGENT.EXE", "agent only\n");  // found without regard to case
  createInst1();
  EXPECT_EQ(e2e::readFile(agents() / "zuxagent_inst1.exe"), "agent only\n");
  std::string ini = e2e::readFile(agents() / "zuxqot_inst1.ini");
  std::string golden = kGoldenTemplateIni;
  // The erased length includes both newlines, so the title line goes together with the blank line
  // after it.
  golden.erase(golden.find("TemplateSystemTitle"), std::string("TemplateSystemTitle=Enter instance name:\n\n").size());
  for (const char* description : {"ZufDesc=", "VokDesc="}) {
    // The key is searched together with its value but only the value is erased, which leaves
    // "ZufDesc=" and "VokDesc=" as empty entries.
    size_t at = golden.find(std::string(description) + "Universal Agent");
    golden.erase(at + std::string(description).size(), std::string("Universal Agent").size());
  }
  EXPECT_EQ(ini, golden);
}

// A new instance whose creation fails is reported with its own code, and nothing of it is left:
// neither the files made before the failing step nor its configuration.
TEST_F(VelconE2eTest, AFailedCreationEndsWithItsOwnCodeAndLeavesNothing) {
  // `prepare` breaks one thing the creation needs. A null `message` means that only the general
  // failure message is checked.
  struct Case {
    const char* name;
    std::function<void()> prepare;
    const char* message;
  } cases[] = {
      {"no executable", [&] { fs::remove(agents() / "zuxqot.exe"); },
       "Unable to make copy of: "},
      {"zufconfg fails", [&] { std::ofstream(zufconfg_.string() + ".rc") << 5; }, nullptr},
      {"no descriptor", [&] { fs::remove(agents() / "zuxqot.xml"); },
       "Unable to find an XML descriptor for agent"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case damages the home, so the next one starts from a new one.
    TearDown();
    SetUp();
    c.prepare();
    // Taken after prepare(), so that the file removed on purpose does not count as a change made
    // by velcon.
    auto before = snapshot();
    VelconRun put = velcon({"-p", "-pc", "ux"}, instanceStream("inst1"));
    // The key file of the stored password form is made on its first use, by the stream's reading.
    std::map<std::string, size_t> after = snapshot();
    // The prefix also matches the entry of the directory itself, "keyfiles/", which appears
    // together with the key file.
    std::erase_if(after, [&](const auto& entry) {
      return entry.first.rfind((home_ / "keyfiles").string(), 0) == 0;
    });
    // The code is 12 whatever step failed; the 5 written for zufconfg does not become velcon's own
    // code.
    EXPECT_EQ(put.exitCode, 12) << put.err;
    EXPECT_NE(put.err.find("Unable to create agent instance inst1 for product ux"),
              std::string::npos)
        << put.err;
    if (c.message != nullptr) {
      EXPECT_NE(put.err.find(c.message), std::string::npos) << put.err;
    }
    EXPECT_EQ(after, before);
    EXPECT_FALSE(fs::exists(storedConfig("ux", "inst1")));
  }
}

// The agent's executable is copied by streaming, whatever its size.
TEST_F(VelconE2eTest, ALargeExecutableIsCopiedWhole) {
  // 17825795 bytes: the 3 beyond 17 MiB leave a short last piece for a copy that works in blocks
  // of an even size.
  std::string large(17 * 1024 * 1024 + 3, '\0');
  // Puts a letter at the start of each 4096 bytes: 'a' at 0, 'o' at 4096 (4096 % 26 is 14), 'c' at
  // 8192. Neighbouring blocks differ, so blocks exchanged or repeated change the content even
  // where the size is right.
  for (size_t i = 0; i < large.size(); i += 4096) large[i] = static_cast<char>('a' + i % 26);
  write("zuxqot.exe", large);
  createInst1();
  // Compared inside EXPECT_TRUE so that a failure does not print two texts of 17 MiB.
  EXPECT_TRUE(e2e::readFile(agents() / "zuxqot_inst1.exe") == large);
  EXPECT_TRUE(fs::exists(storedConfig("ux", "inst1")));
}

TEST_F(VelconE2eTest, GetShowsTheScrambledPasswordAndTheRunAsAccount) {
  createInst1();
  VelconRun get = velcon({"-g", "inst1:h:UX", "-pc", "ux"});
  ASSERT_EQ(get.exitCode, 0) << get.err;
  EXPECT_EQ(get.out.rfind("FULL_CONFIG\nINSTANCE=inst1\n", 0), 0u) << get.out;
  std::string password = valueOf(get.out, "Password");
  EXPECT_EQ(password.rfind(kCryScrambledPrefix, 0), 0u);
  // Closes the circle: scrambled by the test, stored in the key-file form by the put, scrambled
  // again by the get, and readable here with the same key.
  EXPECT_EQ(unscramble(password), kPlainPassword);
  EXPECT_EQ(valueOf(get.out, "Username"), "LocalSystem");
  EXPECT_EQ(valueOf(get.out, "LocalSystem"), "1");
  EXPECT_EQ(valueOf(get.out, "InteractWithDesktop"), "1");
  EXPECT_EQ(valueOf(get.out, "Port"), "50000");

  // Another scramble key on the same stream fails to convert: 4, nothing written.
  auto before = snapshot();
  std::string otherKey = "INSTANCE=inst1\n[database]\nPassword=" + scramble("x", "OTHERKEY") + "\n";
  EXPECT_EQ(velcon({"-p", "inst1:h:UX", "-pc", "ux"}, otherKey).exitCode, 4);
  EXPECT_EQ(snapshot(), before);
}

TEST_F(VelconE2eTest, GetOfAPasswordThatDoesNotDecryptEndsWithSixAndPrintsNothing) {
  createInst1();
  // Another key file: the stored password no longer decrypts.
  fs::path key = home_ / "keyfiles" / kCryKeyFileName;
  ASSERT_TRUE(fs::exists(key));
  std::ofstream(key, std::ios::trunc) << std::string(32, 'k');
  fs::permissions(key, fs::perms::owner_read | fs::perms::owner_write);
  VelconRun get = velcon({"-g", "inst1:h:UX", "-pc", "ux"});
  EXPECT_EQ(get.exitCode, 6);
  // The password stands in the middle of the configuration, so empty output shows that nothing is
  // printed before the whole of it could be converted.
  EXPECT_EQ(get.out, "");
}

TEST_F(VelconE2eTest, GetWithoutStoredConfigurationShowsOnlyTheStartUpSection) {
  // The home has no file of a product "uz". That is not an error for -g: it ends with 0 and shows
  // an empty configuration.
  VelconRun get = velcon({"-g", "-pc", "uz"});
  EXPECT_EQ(get.exitCode, 0) << get.err;
  EXPECT_EQ(get.out, "FULL_CONFIG\nINSTANCE=\n[_WIN32_STARTUP_]\n");
  VelconRun named = velcon({"-g", "inst9:h:UZ", "-pc", "uz"});
  EXPECT_EQ(named.exitCode, 0) << named.err;
  EXPECT_EQ(named.out, "FULL_CONFIG\nINSTANCE=inst9\n[_WIN32_STARTUP_]\n");
  // "abc" has no colon and so is no MSN, which is refused with 2, unlike a well-formed MSN of an
  // unknown instance.
  VelconRun invalid = velcon({"-g", "abc", "-pc", "uz"});
  EXPECT_EQ(invalid.exitCode, 2);
  EXPECT_EQ(invalid.out, "");
}

TEST_F(VelconE2eTest, PartialStreamsMergeAndFullConfigReplaces) {
  createInst1();
  // Only Port is given. DbName must survive because the stream does not begin with FULL_CONFIG.
  VelconRun partial = velcon({"-p", "inst1:h:UX", "-pc", "ux"}, "INSTANCE=inst1\n[database]\nPort=1\n");
  ASSERT_EQ(partial.exitCode, 0) << partial.err;
  std::string stored = e2e::readFile(storedConfig("ux", "inst1"));
  EXPECT_EQ(valueOf(stored, "Port"), "1");
  EXPECT_EQ(valueOf(stored, "DbName"), "sales");

  // A partial stream without MSN for the existing instance merges too and creates nothing.
  VelconRun again = velcon({"-p", "-pc", "ux"}, "INSTANCE=inst1\n[database]\nPort=2\n");
  ASSERT_EQ(again.exitCode, 0) << again.err;
  stored = e2e::readFile(storedConfig("ux", "inst1"));
  EXPECT_EQ(valueOf(stored, "Port"), "2");
  EXPECT_EQ(valueOf(stored, "DbName"), "sales");
  // The one call is that of createInst1; a second would mean that the put had created the instance
  // again.
  EXPECT_EQ(callsOf(zufconfg_).size(), 1u);

  // The "INSTANCE=" of a stream for the MSN's instance is corrected to it.
  VelconRun corrected = velcon({"-p", "inst1:h:UX", "-pc", "ux"}, "INSTANCE=other\n[database]\nPort=3\n");
  ASSERT_EQ(corrected.exitCode, 0) << corrected.err;
  EXPECT_EQ(valueOf(e2e::readFile(storedConfig("ux", "inst1")), "Port"), "3");
  EXPECT_FALSE(fs::exists(storedConfig("ux", "other")));

  VelconRun full = velcon({"-p", "inst1:h:UX", "-pc", "ux"},
                    "FULL_CONFIG\nINSTANCE=inst1\n[database]\nPort=4\n");
  ASSERT_EQ(full.exitCode, 0) << full.err;
  stored = e2e::readFile(storedConfig("ux", "inst1"));
  EXPECT_EQ(valueOf(stored, "Port"), "4");
  // valueOf gives "" for a key that is gone: FULL_CONFIG dropped DbName because the stream did not
  // repeat it.
  EXPECT_EQ(valueOf(stored, "DbName"), "");
}

TEST_F(VelconE2eTest, StartUpSectionWithoutPasswordEndsWithTenAfterTheWrite) {
  createInst1();
  VelconRun put = velcon({"-p", "inst1:h:UX", "-pc", "ux"},
                   "FULL_CONFIG\nINSTANCE=inst1\n[database]\nPort=7\n[_WIN32_STARTUP_]\nUsername=bob\n");
  // A user other than LocalSystem needs a password. The code 10 reports only that part: Port=7
  // below is already stored, so a caller must not take 10 to mean that nothing changed.
  EXPECT_EQ(put.exitCode, 10);
  EXPECT_NE(put.err.find("No password specified"), std::string::npos);
  EXPECT_EQ(valueOf(e2e::readFile(storedConfig("ux", "inst1")), "Port"), "7");
}

TEST_F(VelconE2eTest, BadStreamsEndWithFourAndChangeNothing) {
  createInst1();
  std::string big(5 * 1024 * 1024, 'x');
  const std::vector<std::string> streams = {
      "this is no stream\n",
      "key=before any section\n",
      "INSTANCE=../escape\n[database]\nPort=1\n",
      "INSTANCE=a;b\n[database]\nPort=1\n",
      "INSTANCE=inst1\n[database]\nPassword={DES:none:a}AAAAbroken\n",
      "[basic]\nk=v\n" + big,
  };
  // An empty string stands for a put without an MSN, where the instance comes from the stream
  // alone.
  for (const char* msn : {"inst1:h:UX", ""}) {
    for (const std::string& stream : streams) {
      // Taken anew for each stream, so that one failure does not make the following comparisons
      // fail as well.
      auto before = snapshot();
      std::vector<std::string> arguments = {"-p", "-pc", "ux"};
      if (*msn != '\0') arguments.insert(arguments.begin() + 1, msn);
      VelconRun put = velcon(arguments, stream);
      // Only the first 60 characters go into the message, since the last stream is over 5 MiB
      // long.
      EXPECT_EQ(put.exitCode, 4) << stream.substr(0, 60);
      EXPECT_EQ(snapshot(), before) << stream.substr(0, 60);
    }
  }
  // A stored configuration that cannot be read is not replaced by a partial stream.
  std::ofstream(storedConfig("ux", "inst1")) << "damaged\n";
  auto before = snapshot();
  EXPECT_EQ(velcon({"-p", "inst1:h:UX", "-pc", "ux"}, "INSTANCE=inst1\n[database]\nPort=9\n")
                .exitCode,
            4);
  // The damaged file is refused for reading with the same code as for merging.
  EXPECT_EQ(velcon({"-g", "inst1:h:UX", "-pc", "ux"}).exitCode, 4);
  EXPECT_EQ(snapshot(), before);
}

TEST_F(VelconE2eTest, InstanceNamesOfMsns) {
  struct Case {
    const char* msn;
    int exitCode;
    const char* out;
  };
  // With three or more parts the first is the instance; with two, as in "b:c", the instance is
  // empty, which is valid and prints an empty line. A name without a colon, or with nothing after
  // its only colon, is no MSN. The last two have the right shape but characters an instance name
  // may not hold.
  const Case cases[] = {{"a:b:c", 0, "a\n"},     {"b:c", 0, "\n"},   {":b:c", 0, "\n"},
                        {"a:b:c:d", 0, "a\n"},   {"abc", 2, ""},     {"abc:", 2, ""},
                        {"a;id:h:UX", 2, ""},    {"../x:h:UX", 2, ""}};
  for (const Case& c : cases) {
    VelconRun run = velcon({"-i", c.msn, "-pc", "ux"});
    EXPECT_EQ(run.exitCode, c.exitCode) << c.msn;
    EXPECT_EQ(run.out, c.out) << c.msn;
  }
  // Calls whose words do not form a command: a missing MSN, product code or target, a word too
  // many, or a wrong switch name. They end with 1 and the usage text, whereas a well-shaped call
  // with a bad value ends with 2.
  for (std::vector<std::string> shape : std::vector<std::vector<std::string>>{
           {"-i"}, {"-i", "a:b:c", "-pc", "ux", "x"}, {"-i", "a:b:c", "-pc"},
           {"-i", "a:b:c", "-xx", "ux"}, {"-get", "-pc", "ux"}, {"-g", "a", "b", "c"},
           {"-setVHX"}, {"-r", "-pc", "ux"}}) {
    VelconRun run = velcon(shape);
    EXPECT_EQ(run.exitCode, 1) << shape[0];
    EXPECT_NE(run.err.find("Usage (where MSN is the Managed System Name):"), std::string::npos);
  }
  // The shape is right here and only the action is unknown, so the message names the switch.
  VelconRun unknown = velcon({"-s", "a:b:c", "-pc", "ux"});
  EXPECT_EQ(unknown.exitCode, 1);
  EXPECT_NE(unknown.err.find("Unknown switch: -s."), std::string::npos);
}

TEST_F(VelconE2eTest, HostileMsnsAndProductCodesTouchNothing) {
  createInst1();
  auto before = snapshot();
  // Each pair has one bad half, so a refusal can be put down to it: first MSNs with a good product
  // code, then product codes with a good MSN.
  const std::vector<std::pair<std::string, std::string>> hostile = {
      {"inst1;touch x:h:UX", "ux"}, {"../vopytr6:h:UX", "ux"}, {"a/b:h:UX", "ux"},
      {"in~st:h:UX", "ux"},         {"in st:h:UX", "ux"},      {"inst1:h:UX", "u;"},
      {"inst1:h:UX", "./"},         {"inst1:h:UX", ".."},      {"inst1:h:UX", "u~"},
      {"inst1:h:UX", "u "},         {"inst1:h:UX", "ux/"}};
  for (const auto& [msn, productCode] : hostile) {
    for (const char* action : {"-g", "-p", "-r", "-i"}) {
      VelconRun run = velcon({action, msn, "-pc", productCode}, instanceStream("inst1"));
      EXPECT_EQ(run.exitCode, 2) << action << " " << msn << " " << productCode;
    }
    // Without an MSN the product code is the only value from the command line left to check.
    if (productCode != "ux") {
      EXPECT_EQ(velcon({"-p", "-pc", productCode}, instanceStream("inst1")).exitCode, 2);
      EXPECT_EQ(velcon({"-g", "-pc", productCode}).exitCode, 2);
    }
  }
  EXPECT_EQ(snapshot(), before);
  // Checked separately because snapshot() leaves the ".calls" records out; the one call is from
  // createInst1.
  EXPECT_EQ(callsOf(zufconfg_).size(), 1u);
}

TEST_F(VelconE2eTest, CustomConfigurationProgramsRunWithArgumentVectors) {
  // A batch-file XA: a shell script, given its arguments as they are.
  std::string record = (home_ / "xa_args").string();
  // Writes "|" after each argument, which makes the borders between arguments visible. Exit code 7
  // serves to show that the script's code becomes velcon's.
  write("ux_xa.bat", "for a in \"$@\"; do printf '%s|' \"$a\"; done > '" + record + "'\nexit 7\n");
  // Had a shell read this MSN again, the space and ";" would split it and $(id) would be replaced.
  // With a custom program present the MSN is passed on unjudged, while velcon itself refuses such
  // an instance name with 2.
  VelconRun run = velcon({"-i", "a b;c:$(id):UX", "-pc", "ux"});
  EXPECT_EQ(run.exitCode, 7);
  EXPECT_EQ(e2e::readFile(record), "-i|a b;c:$(id):UX|");
  VelconRun remove = velcon({"-r", "x:h:UX", "-pc", "ux"});
  EXPECT_EQ(remove.exitCode, 7);
  EXPECT_EQ(e2e::readFile(record), "-r|x:h:UX|");

  // An executable XA gets the merged stream on its input; its output is the current
  // configuration.
  fs::remove(agents() / "ux_xa.bat");
  fs::path xa = agents() / "ux_xa.exe";
  fs::copy_file(VELCON_FAKE_TOOL_PATH, xa);
  // What the fake tool prints, and so the current configuration of x1 that the put merges into.
  std::ofstream(xa.string() + ".out") << "INSTANCE=x1\n[database]\nHost=h1\n";
  svc::ServiceRecord localSystem;
  localSystem.account = "LocalSystem";
  // x1 was not created through zufconfg, so the test makes its service record itself, under the
  // same zuxqot_<instance> name.
  ASSERT_EQ(svc::createServiceRecord("zuxqot_x1", localSystem), 0);
  VelconRun put = velcon({"-p", "x1:h:UX", "-pc", "ux"}, "INSTANCE=x1\n[database]\nPort=5\n");
  EXPECT_EQ(put.exitCode, 0) << put.err;
  // The order matters: -g fetches the current configuration before -p hands over the merged one.
  // Host=h1 in the input came from that first call, Port=5 from the stream.
  std::vector<std::vector<std::string>> calls = {{"-g", "x1:h:UX"}, {"-p", "x1:h:UX"}};
  EXPECT_EQ(callsOf(xa), calls);
  std::string input = e2e::readFile(xa.string() + ".input");
  EXPECT_EQ(valueOf(input, "Host"), "h1");
  EXPECT_EQ(valueOf(input, "Port"), "5");

  // Output that does not parse: 4, and the XA is not asked to store anything.
  std::ofstream(xa.string() + ".out") << "not a stream\n";
  EXPECT_EQ(velcon({"-p", "x1:h:UX", "-pc", "ux"}, "INSTANCE=x1\n[database]\nPort=6\n").exitCode,
            4);
  // Two calls from the first put and one -g from this one; a fourth would be a -p with a
  // configuration built on unreadable output.
  EXPECT_EQ(callsOf(xa).size(), 3u);
}

TEST_F(VelconE2eTest, RemoveDeletesEveryArtefact) {
  createInst1();
  registry::Key version;
  // Makes sure that the instance has registry keys at all; otherwise finding none after the
  // removal would prove nothing.
  ASSERT_EQ(registry::openKey(registry::RootKey::kLocalMachine,
                              "SOFTWARE\\Brisk\\ZUX\\Ver620\\inst1\\Environment\\Paths", &version),
            registry::ERROR_SUCCESS);

  // An empty instance would address every instance's settings: refused.
  auto before = snapshot();
  // "b:c" has two parts and so names the empty instance, which -i accepts but -r must not.
  VelconRun empty = velcon({"-r", "b:c", "-pc", "ux"});
  EXPECT_EQ(empty.exitCode, 2);
  EXPECT_EQ(snapshot(), before);

  VelconRun remove = velcon({"-r", "inst1:h:UX", "-pc", "ux"});
  EXPECT_EQ(remove.exitCode, 0) << remove.err;
  for (const char* name : {"zuxqot_inst1.exe", "ZUXENV_inst1", "zuxqot_inst1.ini"}) {
    EXPECT_FALSE(fs::exists(agents() / name)) << name;
  }
  EXPECT_FALSE(fs::exists(storedConfig("ux", "inst1")));
  registry::Key key;
  // The instance's key is gone with what lay below it, while Ver620 above it stays, since other
  // instances of the product would share it.
  EXPECT_EQ(registry::openKey(registry::RootKey::kLocalMachine, "SOFTWARE\\Brisk\\ZUX\\Ver620\\inst1",
                              &key),
            registry::ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(registry::openKey(registry::RootKey::kLocalMachine, "SOFTWARE\\Brisk\\ZUX\\Ver620", &key),
            registry::ERROR_SUCCESS);
  svc::ServiceRecord record;
  EXPECT_EQ(svc::openServiceRecord("zuxqot_inst1", &record), svc::ERROR_SERVICE_DOES_NOT_EXIST);
  // The product's own executable is no part of the instance and must survive.
  EXPECT_TRUE(fs::exists(agents() / "zuxqot.exe"));

  VelconRun second = velcon({"-r", "inst1:h:UX", "-pc", "ux"});
  EXPECT_EQ(second.exitCode, 3);
  EXPECT_EQ(second.err, "Instance, inst1, not found for product ux.\nThe file, " +
                            storedConfig("ux", "inst1").string() + ", does not exist.\n");
}

// An instance without its configuration file is not removed at all: -r looks before it removes.
TEST_F(VelconE2eTest, RemoveOfAnInstanceWithoutConfigurationRemovesNothing) {
  createInst1();
  // Moved out of the agents' directory before the snapshot, so that the move itself is not counted
  // as a change.
  fs::rename(storedConfig("ux", "inst1"), home_ / "kept.cfg");
  auto before = snapshot();
  VelconRun remove = velcon({"-r", "inst1:h:UX", "-pc", "ux"});
  EXPECT_EQ(remove.exitCode, 3) << remove.err;
  EXPECT_EQ(snapshot(), before);
  svc::ServiceRecord record;
  EXPECT_EQ(svc::openServiceRecord("zuxqot_inst1", &record), 0);
}

// A product code names one product however it is written: its stored files are found without
// regard to case, as the instance's other files are.
TEST_F(VelconE2eTest, AProductCodeInAnotherCaseIsTheSameProduct) {
  createInst1();
  VelconRun put = velcon({"-p", "inst1:h:UX", "-pc", "UX"}, "INSTANCE=inst1\n[database]\nPort=8\n");
  EXPECT_EQ(put.exitCode, 0) << put.err;
  // The put must have gone to the existing lower-case file and not have made a second one named
  // after the code as typed.
  EXPECT_FALSE(fs::exists(storedConfig("UX", "inst1")));
  std::string stored = e2e::readFile(storedConfig("ux", "inst1"));
  EXPECT_EQ(valueOf(stored, "Port"), "8");
  EXPECT_EQ(valueOf(stored, "DbName"), "sales");
  VelconRun get = velcon({"-g", "inst1:h:UX", "-pc", "Ux"});
  EXPECT_EQ(get.exitCode, 0) << get.err;
  EXPECT_EQ(valueOf(get.out, "Port"), "8");

  VelconRun remove = velcon({"-r", "inst1:h:UX", "-pc", "UX"});
  EXPECT_EQ(remove.exitCode, 0) << remove.err;
  EXPECT_FALSE(fs::exists(storedConfig("ux", "inst1")));
  for (const char* name : {"zuxqot_inst1.exe", "ZUXENV_inst1", "zuxqot_inst1.ini"}) {
    EXPECT_FALSE(fs::exists(agents() / name)) << name;
  }
  // Nothing is left that would block creating it again.
  createInst1();

  // The product's custom configuration program is found whatever the case of the code.
  std::string record = (home_ / "xa_args").string();
  // printf repeats its format for each argument, so the record has the same "|"-ended form as in
  // the other test of custom programs.
  write("ux_xa.bat", "printf '%s|' \"$@\" > '" + record + "'\nexit 7\n");
  EXPECT_EQ(velcon({"-i", "inst1:h:UX", "-pc", "UX"}).exitCode, 7);
  EXPECT_EQ(e2e::readFile(record), "-i|inst1:h:UX|");
}

// Puts of one instance at once each see the other's entries: none is lost.
TEST_F(VelconE2eTest, PutsAtOnceLoseNoEntry) {
  createInst1();
  constexpr int kRounds = 20;
  for (int round = 0; round < kRounds; ++round) {
    std::vector<std::thread> puts;
    for (const char* side : {"A", "B"}) {
      // `side` and `round` are captured by value because the loop moves on while the thread runs;
      // what is captured by reference lives until the join.
      puts.emplace_back([&, side, round] {
        std::string stream = "INSTANCE=inst1\n[database]\nKey" + std::string(side) +
                             std::to_string(round) + "=1\n";
        EXPECT_EQ(velcon({"-p", "inst1:h:UX", "-pc", "ux"}, stream).exitCode, 0);
      });
    }
    // Joined in each round, so exactly two puts compete at a time and each round starts from a
    // settled file.
    for (std::thread& put : puts) put.join();
  }
  std::string stored = e2e::readFile(storedConfig("ux", "inst1"));
  // Looks for all 2 * 20 = 40 keys at the end, so an entry that a later round dropped is found as
  // well as one lost in its own round.
  for (int round = 0; round < kRounds; ++round) {
    for (const char* side : {"A", "B"}) {
      EXPECT_EQ(valueOf(stored, "Key" + std::string(side) + std::to_string(round)), "1")
          << side << round;
    }
  }
}

// A put whose merged result the reader would refuse is itself refused; the instance stays usable.
TEST_F(VelconE2eTest, APutThatWouldOutgrowTheReaderIsRefused) {
  createInst1();
  // Makes 50 entries of 60000 characters, about 3 MB. Keys made from 'a' and from 'b' differ, so
  // the second put adds to the first, and only their sum of about 6 MB is too large.
  auto partial = [](char key) {
    std::string stream = "INSTANCE=inst1\n[database]\n";
    std::string value(60000, key);
    for (int i = 0; i < 50; ++i) stream += key + std::to_string(i) + "=" + value + "\n";
    return stream;
  };
  ASSERT_EQ(velcon({"-p", "inst1:h:UX", "-pc", "ux"}, partial('a')).exitCode, 0);
  auto before = snapshot();
  VelconRun second = velcon({"-p", "inst1:h:UX", "-pc", "ux"}, partial('b'));
  EXPECT_EQ(second.exitCode, 6) << second.err;
  EXPECT_EQ(snapshot(), before);
  VelconRun get = velcon({"-g", "inst1:h:UX", "-pc", "ux"});
  EXPECT_EQ(get.exitCode, 0) << get.err;
  EXPECT_EQ(valueOf(get.out, "DbName"), "sales");
  // A small put must still work, which shows that the refused one left neither an oversized file
  // nor a block behind.
  EXPECT_EQ(velcon({"-p", "inst1:h:UX", "-pc", "ux"}, "INSTANCE=inst1\n[database]\nPort=2\n")
                .exitCode,
            0);
}

// A temporary that a killed write left beside a stored configuration is removed by the next put
// or removal of the product, under the lock of those writes.
TEST_F(VelconE2eTest, TemporariesOfAKilledWriteAreRemoved) {
  createInst1();
  const std::string stored = storedConfig("ux", "inst1").string();
  const std::string basic = (agents() / (host_ + "_ux.basic")).string();
  // Has the same kind of ending but belongs to the product "uy", whose files a put or removal of
  // "ux" must leave alone.
  const std::string otherProduct = storedConfig("uy", "inst1").string() + ".Q1w2E3";
  std::ofstream(otherProduct) << "another product's";
  // -p has to come first, as -r removes the instance that both act on.
  for (const char* action : {"-p", "-r"}) {
    SCOPED_TRACE(action);
    // Planted anew for each action because the one before has removed them. The endings that must
    // go have six characters after the dot; ".keep" has four and must stay, even when the removal
    // deletes the configuration beside it.
    std::ofstream(stored + ".AbC123") << "left by a killed put";
    std::ofstream(basic + ".x9Y8z7") << "left by a killed put";
    std::ofstream(stored + ".keep") << "not a temporary";
    VelconRun run = velcon({action, "inst1:h:UX", "-pc", "ux"}, "INSTANCE=inst1\n[database]\nPort=2\n");
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_FALSE(fs::exists(stored + ".AbC123"));
    EXPECT_FALSE(fs::exists(basic + ".x9Y8z7"));
    EXPECT_TRUE(fs::exists(stored + ".keep"));
    EXPECT_TRUE(fs::exists(otherProduct));
  }
}

TEST_F(VelconE2eTest, RemoveFindsProductCodePartsWrittenInAnotherCase) {
  createInst1();
  // Only the product's part of the names and the extension change case; "inst1" stays, because an
  // instance is found by its name as written.
  fs::rename(agents() / "zuxqot_inst1.exe", agents() / "ZUXQOT_inst1.EXE");
  fs::rename(agents() / "ZUXENV_inst1", agents() / "zuxenv_inst1");
  VelconRun remove = velcon({"-r", "inst1:h:UX", "-pc", "ux"});
  EXPECT_EQ(remove.exitCode, 0) << remove.err;
  EXPECT_FALSE(fs::exists(agents() / "ZUXQOT_inst1.EXE"));
  EXPECT_FALSE(fs::exists(agents() / "zuxenv_inst1"));
  EXPECT_FALSE(fs::exists(storedConfig("ux", "inst1")));
}

// -g and -p find an instance by its name as written; -r must find the same one, or none.
TEST_F(VelconE2eTest, RemoveFindsAnInstanceByTheNameGetAndPutUse) {
  createInst1();
  auto before = snapshot();
  VelconRun remove = velcon({"-r", "INST1:h:UX", "-pc", "ux"});
  // The code for an instance that does not exist: unlike the product code, the instance name is
  // compared with regard to case.
  EXPECT_EQ(remove.exitCode, 3) << remove.err;
  EXPECT_EQ(snapshot(), before) << "nothing of the instance inst1 is removed";
  svc::ServiceRecord record;
  EXPECT_EQ(svc::openServiceRecord("zuxqot_inst1", &record), 0);
  VelconRun get = velcon({"-g", "inst1:h:UX", "-pc", "ux"});
  EXPECT_EQ(get.exitCode, 0) << get.err;
  EXPECT_EQ(valueOf(get.out, "DbName"), "sales");
}

// A password in the stored form that does not decrypt is refused before anything is stored.
TEST_F(VelconE2eTest, PutRefusesAStoredFormPasswordThatDoesNotDecrypt) {
  createInst1();
  auto before = snapshot();
  // The password has the prefix of the stored form but no valid content, so velcon has to try to
  // decrypt it, not store it because it looks converted.
  VelconRun put = velcon({"-p", "inst1:h:UX", "-pc", "ux"},
                         "INSTANCE=inst1\n[database]\nPassword={AES256:keyfile:a}AAAA\n");
  EXPECT_EQ(put.exitCode, 4);
  EXPECT_EQ(snapshot(), before);
  VelconRun get = velcon({"-g", "inst1:h:UX", "-pc", "ux"});
  EXPECT_EQ(get.exitCode, 0) << get.err;
  EXPECT_EQ(unscramble(valueOf(get.out, "Password")), kPlainPassword);
}

TEST_F(VelconE2eTest, SetVhxCopiesTheOsAgentSettings) {
  fs::path target = home_ / "vhx.settings";
  // There is no settings file to copy yet: 8, and no empty target is left behind.
  EXPECT_EQ(velcon({"-setVHX", target.string()}).exitCode, 8);
  EXPECT_FALSE(fs::exists(target));

  ZEM::StrStrMap settings;
  settings.put("VHX_HOST", "vhx1.example");
  // The source is "<host>_ec.vhx" in the agents' directory, which the command finds without being
  // told its name.
  ASSERT_TRUE(ZEM::ConfigWriter::writeSettings(
      (agents() / (host_ + "_ec.vhx")).string(), settings));
  EXPECT_EQ(velcon({"-setVHX", target.string()}).exitCode, 0);
  ZEM::StrStrMap copied;
  ASSERT_TRUE(ZEM::ConfigParser::readSettings(target.string(), copied));
  ZEM::String host;
  EXPECT_TRUE(copied.get("VHX_HOST", host));
  EXPECT_EQ(host.toUtf8(), "vhx1.example");

  // The source exists by now, so 9 stands for a target that cannot be written: the missing
  // directories are not created.
  EXPECT_EQ(velcon({"-setVHX", (home_ / "missing" / "dir" / "file").string()}).exitCode, 9);
}

}  // namespace
