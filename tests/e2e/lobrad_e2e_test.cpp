// lobrad against broker daemons (zob_brokerd) started as processes on loopback, fed a command
// script on standard input. Each transcript is compared with a golden file in tests/e2e/lobrad/,
// after ports are replaced by names ([LLB], [SERVER], [DEAD]).
// LOBRAD_UPDATE_GOLDEN=1 rewrites the golden files from the transcripts.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "platform/process/process.h"
#include "platform/rpc/lb.h"
#include "platform/rpc/rpc_toy.h"
#include "platform/rpc/rpc_tools.h"
#include "platform/rpc/testsupport/lb_testing.h"
#include "tests/e2e/testsupport/e2e_process.h"

namespace {

// Each test gets a broker daemon of its own on a free port and drives lobrad through a script.
// Tests first seed entries through the runtime, add the ports they use to the fixture's port map,
// then call transcript(), which runs lobrad, requires exit code 0 and swaps port numbers for
// names. The result goes to expectGolden or is compared in place. Two tests start lobrad
// themselves, because they need an unusual standard input or output. Ports differ from run to run,
// so a port missing from the map would make a golden file fail.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string replaceAll(std::string text, const std::string& from, const std::string& to) {
  // The search goes on behind the inserted text, so a replacement that contains the searched text
  // is not replaced again. The searched text must not be empty, or the loop would find a match at
  // every position without end.
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

struct LobradRun {
  int exitCode = -1;
  std::string out;
};

// Runs lobrad to its end with the script as standard input. The checks are EXPECTs, so the run is
// returned even when one fails and the caller still sees the output.
LobradRun runLobrad(uint16_t port, const std::string& input, std::vector<std::string> arguments = {}) {
  arguments.insert(arguments.begin(), LOBRAD_PATH);
  std::vector<std::string> environment;
  for (char** e = environ; *e; ++e) {
    std::string entry(*e);
    // rfind with position 0 tests for a prefix. Dropping every ZOB_ variable keeps the settings of
    // the developer's shell out of the transcript; the port added below is then the one such
    // setting lobrad gets.
    if (entry.rfind("ZOB_", 0) != 0) environment.push_back(entry);
  }
  environment.push_back("ZOB_LLB_PORT=" + std::to_string(port));
  ProcessOptions options;
  // The options hold pointers, so environment and input have to live until runProcess returns.
  options.environment = &environment;
  options.input = &input;
  LobradRun run;
  std::string err;
  ProcessResult result = runProcess(arguments, &run.out, &err, options);
  EXPECT_EQ(result.outcome, ProcessOutcome::kRan);
  // Messages of lobrad are expected on standard output, where the transcript shows them; a single
  // byte on standard error fails the test.
  EXPECT_EQ(err, "");
  run.exitCode = result.exitCode;
  return run;
}

// Ports replaced by their names, the source line of status lines by LINE.
std::string normalize(std::string text, const std::map<uint16_t, std::string>& ports) {
  // The brackets belong to the search: with the daemon on port 41234, "[41234]" becomes "[LLB]",
  // while the same digits in a UUID or an annotation stay as they are.
  for (const auto& [port, name] : ports) text = replaceAll(text, "[" + std::to_string(port) + "]", "[" + name + "]");
  // Turns "lobrad(123)" into "lobrad(LINE)", so that moving code in lobrad's source does not
  // change the golden files. Static, so the expression is compiled once.
  static const std::regex sourceLine(R"(lobrad\(\d+\))");
  return std::regex_replace(text, sourceLine, "lobrad(LINE)");
}

// In update mode the transcript is written and nothing is compared, so such a run passes whatever
// lobrad printed; the changed files have to be read before they are kept. Any value other than "1"
// compares as usual.
void expectGolden(const std::string& name, const std::string& transcript) {
  std::string path = std::string(LOBRAD_GOLDEN_DIR) + "/" + name;
  const char* update = std::getenv("LOBRAD_UPDATE_GOLDEN");
  if (update && std::string(update) == "1") {
    std::ofstream(path, std::ios::binary) << transcript;
    return;
  }
  // A golden file that does not exist reads as empty text, so it shows up here as a difference and
  // not as an error of its own.
  EXPECT_EQ(transcript, readFile(path)) << "golden file " << path;
}

// A text that does not convert marks the test as failed but still returns a UUID, so the caller
// carries on.
NcsUuid uuidOf(const char* text) {
  NcsUuid uuid{};
  uint32_t st = 0;
  ZOBU0_FromName(text, &uuid, &st);
  EXPECT_EQ(st, 0u) << text;
  return uuid;
}

// Builds an entry by hand, without going through lobrad's parsing. That lets tests seed entries
// with a family or annotation of their choosing.
broker_entry entryAt(const char* object, const char* interfaceId, uint16_t family, const char* host, uint16_t port,
                     const char* annotation) {
  broker_entry e{};
  // Looking at the first character is enough, as no UUID text starts with an asterisk; "*" gives
  // the nil UUID.
  e.object = object[0] == '*' ? uuid__nil : uuidOf(object);
  e.interfaceId = interfaceId[0] == '*' ? uuid__nil : uuidOf(interfaceId);
  e.flags = 1;
  // strnlen limits the copy to the size of the field. A shorter text is followed by zero bytes,
  // because the entry was zeroed above.
  std::memcpy(e.annotation, annotation, strnlen(annotation, sizeof e.annotation));
  // The family is stored unchecked; the tests pass 99 to get an entry with an unusable address.
  e.saddr.family = family;
  e.saddr.port = port;
  // The address bytes are stored in network order, while the port above is kept as a plain number.
  inet_pton(AF_INET, host, e.saddr.netaddr);
  e.saddrLength = kSocketAddressLength;
  return e;
}

// Inserts into the daemon at host:port.
void insertAt(const char* host, uint16_t port, const broker_entry& entry) {
  RpcSocketAddress broker{};
  broker.family = kFamilyIpPipe;
  broker.port = port;
  inet_pton(AF_INET, host, broker.netaddr);
  uint32_t st = 0;
  ZOBL0_AgentInsert(0, &broker, kSocketAddressLength, &entry, &st);
  // ASSERT leaves this helper, not the test that called it; the test is marked as failed and goes
  // on.
  ASSERT_EQ(st, 0u) << std::hex << st;
}

// A free loopback port nothing listens on.
uint16_t deadPort() {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof a;
  // The port in the address is still 0, so the system picks a free one; getsockname then tells
  // which. No listen call follows, and the socket is closed before the number is returned.
  bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &length);
  close(s);
  return ntohs(a.sin_port);
}

// GoogleTest builds a new fixture for each test, so every test starts with a daemon of its own and
// no entries left by another. The daemon member is destroyed after TearDown has run.
class LobradE2eTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A port of 0 is taken as a daemon that did not start. The ASSERT keeps the test body from
    // running against nothing.
    ASSERT_NE(daemon_.port(), 0);
    useBrokers(daemon_.port());
    ports_[daemon_.port()] = "LLB";
  }
  void TearDown() override { useBrokers(0); }
  // Ports are replaced after the run, so a test has to add its own ports to the map before this
  // call.
  std::string transcript(const std::string& input, std::vector<std::string> arguments = {}) {
    LobradRun run = runLobrad(daemon_.port(), input, std::move(arguments));
    EXPECT_EQ(run.exitCode, 0);
    return normalize(run.out, ports_);
  }
  // The last argument is the port to listen on; with 0 the number is not known beforehand and is
  // read back with port(). The clean-up test passes a fixed port to a second daemon.
  BrokerDaemonProcess daemon_{ZOB_BROKERD_PATH, {"-g"}, 0};
  std::map<uint16_t, std::string> ports_;
};

// Identifiers for the first, second and third word of a register command. They differ from one
// another, so a listing that swapped two fields would not match its golden file.
constexpr const char* kA1 = "00000000000a.02.00.00.00.00.00.00.01";
constexpr const char* kB1 = "00000000000b.02.00.00.00.00.00.00.01";
constexpr const char* kC1 = "00000000000c.02.00.00.00.00.00.00.01";

TEST_F(LobradE2eTest, HelpAbbreviationsEmptyLineAndEndOfInput) {
  // No line here ends the session: quit and exit appear only as words after a help command. The
  // session therefore ends because the input does.
  std::string script =
      "help\nhelp register clean foo\n   \nHELP *\nHelp lookup\nh quit\n? exit\n"
      "d\nr\nu\ns\nset_t\nus\ng\nc\ngc\nfoo\n*\n";
  expectGolden("help.txt", transcript(script));
}

TEST_F(LobradE2eTest, QuitEndsAtOnceWithCodeZero) {
  std::string out = transcript("q\nhelp\n");
  // The help line after q must leave no trace. Had it been read, its text would stand between the
  // prompt and "bye.".
  EXPECT_EQ(out, "do_vozur/zir version 1.5.1\ndo_vozur:\nbye.\n");
}

// A reader of its output that goes away ("lobrad | head -c 1") fails its writes only: lobrad
// reads its commands to the end and ends with 0, as always.
TEST_F(LobradE2eTest, AReaderThatGoesAwayLeavesTheExitCodeZero) {
  std::string script;
  // Two thousand help texts keep lobrad writing after head has taken its one byte and gone, which
  // is the state under test.
  for (int i = 0; i < 2000; ++i) script += "help\n";
  script += "exit\n";
  char pattern[] = "/tmp/lobrad_pipe_XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  // The exit code travels through a file, since the standard output of the braces is the pipe and
  // the status of a pipeline is that of its last command, head.
  const std::string status = std::string(pattern) + "/status";
  std::vector<std::string> environment;
  for (char** e = environ; *e; ++e) {
    if (std::string(*e).rfind("ZOB_", 0) != 0) environment.emplace_back(*e);
  }
  environment.push_back("ZOB_LLB_PORT=" + std::to_string(daemon_.port()));
  ProcessOptions options;
  options.environment = &environment;
  options.input = &script;
  // The words after the shell text become $0 and $1, so the two paths reach the shell as they are
  // and need no quoting inside the script. lobrad inherits the shell's standard input, which is
  // the script built above.
  std::string out, err;
  // The shell runs with SIGPIPE at its default (the process runner resets it), as from a terminal.
  ProcessResult result = runProcess(
      {"/bin/sh", "-c", "{ \"$0\"; echo $? > \"$1\"; } | head -c 1 > /dev/null", LOBRAD_PATH, status}, &out, &err,
      options);
  ASSERT_EQ(result.outcome, ProcessOutcome::kRan);
  EXPECT_EQ(readFile(status), "0\n");
  std::filesystem::remove_all(pattern);
}

// Any bytes on standard input: unknown words are named, nothing else runs, the end says bye.
TEST_F(LobradE2eTest, ArbitraryBytesEndWithByeAndCodeZero) {
  std::string script;
  // 131 is odd, so 256 steps in a row give each byte value once: 7, 138, 13 and so on. 4096 steps
  // go through all values 16 times.
  for (int i = 0; i < 4096; ++i) script += static_cast<char>((i * 131 + 7) % 256);
  // The length 6 is needed because a string built from the literal alone would stop at the zero
  // byte.
  script += "\n" + std::string(1000, 'z') + "\n" + std::string("zz\0zz\n", 6);
  // No word may end the session early.
  std::replace(script.begin(), script.end(), 'e', 'z');
  // quit needs a q and exit an e. With both letters gone in either case, neither word nor an
  // abbreviation of it can appear in the bytes.
  for (char word : {'q', 'E', 'Q'}) std::replace(script.begin(), script.end(), word, 'z');
  std::string out = transcript(script);
  // The zero byte separates two words: only the first is the command.
  const std::string end = "do_vozur:\nUnknown command: zz\ndo_vozur:\nbye.\n";
  // Guards the substr below: with a shorter output the unsigned subtraction would wrap and substr
  // would throw.
  ASSERT_GE(out.size(), end.size());
  EXPECT_EQ(out.substr(out.size() - end.size()), end);
  // The word of 1000 characters must come back whole, neither cut nor split into several unknown
  // commands.
  EXPECT_NE(out.find("Unknown command: " + std::string(1000, 'z') + "\n"), std::string::npos);
}

// Register, listings with shared and changing headers, global flags, escaped annotations,
// lookup repeating the last texts, and the deletion dialogue.
TEST_F(LobradE2eTest, RegisterListAndUnregisterWithDialogue) {
  // Holds a tab, a byte above 127 and a delete character, to show how lobrad prints them. The
  // escape \xE9 ends before the t, which is no hexadecimal digit.
  insertAt("127.0.0.1", daemon_.port(), entryAt("*", "*", kFamilyIp, "127.0.0.1", 7001, "tab\there \xE9t\x7f"));
  broker_entry invalid = entryAt("*", "*", 99, "127.0.0.1", 7002, "bad family");
  insertAt("127.0.0.1", daemon_.port(), invalid);
  std::string same = std::string(kA1) + " " + kB1 + " " + kC1;
  // 199 times n and then y. If the answer were read in pieces, the last piece could pass for a yes
  // and delete an entry.
  std::string longAnswer = std::string(199, 'n') + "y";
  // Answers are lines of the same script, so their number has to fit the questions: one too many
  // is read as a command, one too few swallows the next command. The lookups between the steps put
  // into the transcript which entries are left.
  std::string script =
      "register " + same + " ip:#127.0.0.1[6001] first g\n"
      "register " + same + " ip:#127.0.0.1[6002] second g l\n"
      "add 00000000000a.02.00.00.00.00.00.00.02 * * ip:#127.0.0.1[6003] third global x\n"
      "register * * * ip.pipe:#127.0.0.1[6004] nil\n"
      "register * * * ip:#999.1.1.1[5] bad\n"
      "register * * *\n"
      "lookup\n"
      "lookup " + kA1 + " * *\n"
      "lookup\n"
      "lookup * * *\n"
      // a mistyped UUID or location deletes nothing
      "unregister 00000000000a.02.00.00.00.00.00.00.0x * * *\n"
      "unregister * * * ip:#127.0.0.1[zz\n"
      "unregister * * * ip:#127.0.0.1[6001]x\n"
      // only the nil entries are offered; a 200-character answer is one answer
      "unregister * * * *\n" + longAnswer + "\n\n"
      "lookup\n"
      // exact: no question
      "unregister " + same + " ip:#127.0.0.1[6001]\n"
      "lookup " + kA1 + " * *\n"
      "register 00000000000a.02.00.00.00.00.00.00.03 * * ip:#127.0.0.1[6101] d1\n"
      "register 00000000000a.02.00.00.00.00.00.00.03 * * ip:#127.0.0.1[6102] d2\n"
      "register 00000000000a.02.00.00.00.00.00.00.03 * * ip:#127.0.0.1[6103] d3\n"
      "register 00000000000a.02.00.00.00.00.00.00.03 * * ip:#127.0.0.1[6104] d4\n"
      "register 00000000000a.02.00.00.00.00.00.00.03 * * ip:#127.0.0.1[6105] d5\n"
      "delete 00000000000a.02.00.00.00.00.00.00.03 * * *\ny\n\nn\ng\n"
      "lookup\n"
      "register 00000000000a.02.00.00.00.00.00.00.04 * * ip:#127.0.0.1[6201] q1\n"
      "register 00000000000a.02.00.00.00.00.00.00.04 * * ip:#127.0.0.1[6202] q2\n"
      "delete 00000000000a.02.00.00.00.00.00.00.04 * * *\nquit\n"
      "lookup\n"
      "delete 00000000000a.02.00.00.00.00.00.00.ff * * *\n"
      "delete 00000000000a.02.00.00.00.00.00.00.04 * * *\n";  // the input ends at the question
  expectGolden("entries.txt", transcript(script));
}

TEST_F(LobradE2eTest, NoQuestionsWithNq) {
  // The first two entries share all three identifiers and differ in port alone, so one unregister
  // by object matches both.
  std::string same = std::string(kA1) + " " + kB1 + " " + kC1;
  // The script holds no answers. If lobrad asked anything, the next command would be taken as the
  // answer and the transcript would change. The three malformed unregister lines come before the
  // first full lookup, which shows whether they deleted something; 60 characters are more than the
  // 36 of a UUID text. The repeated unregister then finds its entries gone.
  std::string script =
      "register " + same + " ip:#127.0.0.1[6001] one\n"
      "register " + same + " ip:#127.0.0.1[6002] two\n"
      "register 00000000000a.02.00.00.00.00.00.00.02 * * ip:#127.0.0.1[6003] other\n"
      "unregister 00000000000a.02.00.00.00.00.00.00.0 * * *\n"
      "unregister * * * 127.0.0.1[\n"
      "unregister " + std::string(60, 'f') + " * * *\n"
      "lookup * * *\n"
      "unregister " + kA1 + " * * *\n"
      "unregister " + kA1 + " * * *\n"
      "lookup * * *\n";
  expectGolden("nq.txt", transcript(script, {"-nq"}));
}

TEST_F(LobradE2eTest, TimeoutsAndBrokerChoice) {
  // The global and the local broker are both set to this one daemon, so an entry registered
  // through one is found through the other. The number appears as [LLB] in the transcript.
  std::string llb = std::to_string(daemon_.port());
  std::string script =
      "set_timeout sho\nset_timeout long\nset_timeout\nset_timeout short\n"
      "use_broker global\nset_timeout\nuse_broker x\n"
      "set_broker\nset_broker global\nset_broker local ip:#127.0.0.1[zz\n"
      "set_broker global ip.pipe:#127.0.0.1[" + llb + "]\n"
      "use_broker\n"
      "register " + kA1 + " * * ip:#127.0.0.1[6001] viaglobal g\n"
      "lookup * * *\n"
      "use_broker local\nuse_broker\n"
      "set_broker local ip.pipe:#127.0.0.1[" + llb + "]\n"
      "lookup\n";
  expectGolden("brokers.txt", transcript(script));
}

// With the global broker in use and none known, the entry commands say so and do nothing: no
// listing of this host's broker as if it were the global one, no deletes sent anywhere.
TEST_F(LobradE2eTest, TheGlobalBrokerInUseWithoutOneKnownIsSaidAndNothingIsDone) {
  // This entry is the witness: a lookup that fell back to the local broker would list it, and a
  // delete sent there would make it missing from the last lookup.
  insertAt("127.0.0.1", daemon_.port(), entryAt(kA1, "*", kFamilyIp, "127.0.0.1", 7001, "local entry"));
  std::string script =
      "use_broker global\n"
      "lookup * * *\n"
      "clean\n"
      "unregister * * * *\n"
      "unregister " + std::string(kA1) + " * * *\n"
      "register " + kA1 + " * * ip:#127.0.0.1[6001] viaglobal g\n"
      "use_broker local\n"
      "lookup * * *\n";
  // Expected five times, once for each entry command given while the global broker is in use.
  // After lookup and clean, "No entries match." follows it; after unregister and register nothing
  // does.
  const std::string unknown = "No global broker is known: choose one with set_broker global LOCATION\n";
  std::string out = transcript(script);
  EXPECT_EQ(out,
            "do_vozur/zir version 1.5.1\ndo_vozur:\ndo_vozur:\n" + unknown + "No entries match.\ndo_vozur:\n" +
                unknown + "No entries match.\ndo_vozur:\n" + unknown + "do_vozur:\n" + unknown + "do_vozur:\n" +
                unknown + "do_vozur:\ndo_vozur:\n"
                "------------\n      object = " + kA1 + "\n        type = *\n   interface = *\n"
                "\"local entry\"\n @ ip:#127.0.0.1[7001] \n------------\ndo_vozur:\nbye.\n");
}

// Standard input that fails on every read (a directory): lobrad ends with 0 after a message
// instead of reading again for ever.
TEST_F(LobradE2eTest, AnInputThatKeepsFailingEndsTheSession) {
  // The directory serves twice: opened as standard input, where every read fails with "Is a
  // directory", and as the place for the output file.
  char pattern[] = "/tmp/lobrad_e2e_XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  std::string output = std::string(pattern) + "/out";
  std::vector<std::string> environment =
      e2e::environmentWith({"ZOB_LLB_PORT=" + std::to_string(daemon_.port())}, {"ZOB_"});
  std::vector<std::string> words = {LOBRAD_PATH};
  // Spawned directly instead of through runLobrad, which feeds a string and cannot put a directory
  // on descriptor 0.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, pattern, O_RDONLY | O_DIRECTORY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = 0;
  // The pointers refer to the strings in words and environment, so neither vector may change
  // before the spawn.
  std::vector<char*> argv = e2e::pointersTo(words), envp = e2e::pointersTo(environment);
  ASSERT_EQ(posix_spawn(&pid, LOBRAD_PATH, &actions, nullptr, argv.data(), envp.data()), 0);
  posix_spawn_file_actions_destroy(&actions);
  // A lobrad that read for ever would not end within the 30 seconds. The code is then -1, the
  // process is killed and reaped, and the check below fails.
  int code = e2e::waitExit(pid, std::chrono::seconds(30));
  if (code == -1) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  EXPECT_EQ(code, 0);
  EXPECT_EQ(e2e::readFile(output),
            "do_vozur/zir version 1.5.1\ndo_vozur:\nStandard input cannot be read: Is a directory\nbye.\n");
  std::filesystem::remove_all(pattern);
}

// The toy server of the runtime in a process of its own, listening on 127.0.0.2.
class ToyServerProcess {
 public:
  // Starts the server and waits for its first line, which names its port. Every failure leaves
  // port() at 0, which the test has to check, since a constructor has no result to return.
  ToyServerProcess() {
    std::vector<std::string> environment;
    for (char** e = environ; *e; ++e) {
      if (std::string(*e).rfind("ZOB_", 0) != 0) environment.push_back(*e);
    }
    environment.push_back("ZOB_RPC_LISTEN_ADDRESS=127.0.0.2");
    std::vector<char*> envp, argv{const_cast<char*>(RPC_TOY_SERVER_PATH), nullptr};
    // The pointers lead into the strings of environment, so nothing may be added to that vector
    // from here on.
    for (auto& e : environment) envp.push_back(e.data());
    envp.push_back(nullptr);
    int out[2], in[2];
    // Returning here leaves pid_ at 0 and input_ at -1, with which the destructor does nothing.
    if (pipe(out) != 0 || pipe(in) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    // Without this the server would hold the write end of its own standard input and would not see
    // it end when the destructor closes ours.
    posix_spawn_file_actions_addclose(&actions, in[1]);
    int spawned = posix_spawn(&pid_, RPC_TOY_SERVER_PATH, &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // With our copy of the write end closed, the read below sees end of file if the server dies
    // before printing its line, instead of waiting for the time-out.
    close(out[1]);
    close(in[0]);
    input_ = in[1];
    if (spawned != 0) {
      // The destructor must not wait for a process that was never started. input_ stays set, so
      // the destructor still closes that end.
      pid_ = 0;
      close(out[0]);
      return;
    }
    std::string line;
    char c;
    // Each byte may take up to 20 seconds. The line is read byte by byte so that the loop stops
    // right at its end.
    pollfd p{out[0], POLLIN, 0};
    while (poll(&p, 1, 20000) > 0 && read(out[0], &c, 1) == 1 && c != '\n') line += c;
    close(out[0]);
    // "ip:#127.0.0.2[port] ip.pipe:..."
    size_t open = line.find('['), close = line.find(']');
    if (open != std::string::npos && close != std::string::npos) {
      port_ = static_cast<uint16_t>(std::atoi(line.substr(open + 1, close - open - 1).c_str()));
    }
  }
  // The order matters: closing the pipe ends the server's standard input, on which it is expected
  // to exit, and waitpid blocks until it has.
  ~ToyServerProcess() {
    if (input_ >= 0) close(input_);
    if (pid_ > 0) waitpid(pid_, nullptr, 0);
  }
  uint16_t port() const { return port_; }

 private:
  pid_t pid_ = 0;
  int input_ = -1;
  uint16_t port_ = 0;
};

TEST_F(LobradE2eTest, CleanUpOverTwoLoopbackHosts) {
  BrokerDaemonProcess remote{ZOB_BROKERD_PATH, {"127.0.0.2"}, daemon_.port()};
  ASSERT_EQ(remote.port(), daemon_.port());
  ToyServerProcess server;
  ASSERT_NE(server.port(), 0);
  uint16_t dead = deadPort();
  // Both ports change from run to run, so they need names before the first transcript.
  ports_[server.port()] = "SERVER";
  ports_[dead] = "DEAD";
  char toy[kUuidTextSize];
  // The identifier of the interface the toy server offers. Entries with `other` name one that it
  // does not.
  ZOBU0_ToName(&toy::spec().id, toy, sizeof toy);
  const char* other = "0000000000ee.02.00.00.00.00.00.00.01";
  insertAt("127.0.0.1", daemon_.port(), entryAt("000000000001.02.00.00.00.00.00.00.01", toy, kFamilyIp, "127.0.0.2",
                                                server.port(), "live"));
  insertAt("127.0.0.1", daemon_.port(), entryAt("000000000002.02.00.00.00.00.00.00.01", other, kFamilyIp,
                                                "127.0.0.2", server.port(), "live, other interface"));
  insertAt("127.0.0.1", daemon_.port(), entryAt("000000000003.02.00.00.00.00.00.00.01", other, kFamilyIp,
                                                "127.0.0.2", dead, "dead, unknown there"));
  // The same entry goes to both daemons, so the broker on the dead server's host still knows it;
  // the entry before it is known to the first daemon alone.
  broker_entry known = entryAt("000000000004.02.00.00.00.00.00.00.01", other, kFamilyIp, "127.0.0.2", dead,
                               "dead, registered there");
  insertAt("127.0.0.1", daemon_.port(), known);
  insertAt("127.0.0.2", daemon_.port(), known);
  insertAt("127.0.0.1", daemon_.port(), entryAt("000000000005.02.00.00.00.00.00.00.01", other, 99, "127.0.0.2",
                                                dead, "bad family"));
  insertAt("127.0.0.1", daemon_.port(), entryAt("000000000006.02.00.00.00.00.00.00.01", other, kFamilyIp,
                                                "127.0.0.2", dead, "dead too"));
  // Every verdict asked and kept; then "q" after long time-outs; then "go".
  std::string script =
      "clean\nn\nn\nn\nn\nn\n"
      "set_timeout long\ngc * * *\nn\nq\n"
      "set_timeout short\ngarbage_collect\nn\ngo\n"
      "lookup * * *\n";
  expectGolden("clean.txt", transcript(script));
  ASSERT_EQ(remote.stop(), 0);
  expectGolden("clean_remote_stopped.txt", transcript("clean\nn\nn\n"));
}

}  // namespace
