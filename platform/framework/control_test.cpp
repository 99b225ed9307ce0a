// The control channel: the command reader, the replies, and the socket driven by raw clients
// and by zilctl run as a separate process.
#include "platform/framework/control.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "platform/framework/testsupport/demo_table.h"
#include "platform/framework/framework.h"

// Tests the control channel at three levels: command text parsed in memory, rows formatted in
// memory, and a live framework reached through its Unix socket. ChannelTest gives each test a
// fresh temporary directory and socket path, runs zilmain on a std::async thread and shuts it down
// in TearDown. Requests reach the socket either through zilctl, started by spawn and collected by
// finish, or through Client, which writes raw bytes and splits the answer into lines. The free
// AGX_ functions act on the one installed framework, so start creates it before calling them and
// stop destroys it before the next test.
extern char** environ;

namespace {

using namespace std::chrono_literals;

// ---------------------------------------------------------------------------------------------
// Command reader

struct BadLine {
  std::string line;
  int code;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of BadLine.
// It prints the size instead of the line, because table lines may hold 5000 bytes, a NUL or
// invalid UTF-8.
void PrintTo(const BadLine& bad, std::ostream* out) {
  *out << "code " << bad.code << " for " << bad.line.size() << " bytes";
}

class BadLineTest : public ::testing::TestWithParam<BadLine> {};

// A refusal needs both the exact code and some text. What a failed parse leaves in command is not
// checked.
TEST_P(BadLineTest, IsRefusedWithItsCode) {
  zil::ParsedCommand command;
  zil::Status status = zil::parseCommandLine(GetParam().line, &command);
  EXPECT_EQ(status.code, GetParam().code) << GetParam().line << " -> " << status.text;
  EXPECT_FALSE(status.text.empty());
}

// Several rows sit on an edge: 4294967296 is 2^32, the first number too large for a 32-bit handle.
// In the policy row the backslash escapes the last quote, so the word stays open. The NUL row
// passes its length, 9, because a plain literal would end after "open". The lone \xc3 starts a
// two-byte UTF-8 character whose second byte is absent.
INSTANTIATE_TEST_SUITE_P(
    Table, BadLineTest,
    ::testing::Values(
        BadLine{"", zil::kErrUnknownCommand}, BadLine{"dance", zil::kErrUnknownCommand},
        BadLine{"IDENTITY", zil::kErrUnknownCommand}, BadLine{"tables now", zil::kErrBadArgument},
        BadLine{"sample", zil::kErrBadArgument}, BadLine{"sample x", zil::kErrBadArgument},
        BadLine{"sample 0", zil::kErrBadArgument}, BadLine{"sample -4", zil::kErrBadArgument},
        BadLine{"sample 4294967296", zil::kErrBadArgument}, BadLine{"sample 5 timeout=0", zil::kErrBadArgument},
        BadLine{"sample 5 timeout=3601", zil::kErrBadArgument}, BadLine{"sample 5 count=2", zil::kErrBadArgument},
        BadLine{"watch 5 count=0", zil::kErrBadArgument}, BadLine{"close 5 6", zil::kErrBadArgument},
        BadLine{"open DEMO", zil::kErrBadArgument}, BadLine{"open DEMO ROWS type=5", zil::kErrBadArgument},
        BadLine{"open DEMO ROWS interval=1e3", zil::kErrBadArgument}, BadLine{"open DEMO ROWS colour=red", zil::kErrBadArgument},
        BadLine{"open DEMO ROWS where NAME", zil::kErrBadArgument},
        BadLine{"open DEMO ROWS where NAME BETWEEN a", zil::kErrBadArgument},
        BadLine{"open DEMO ROWS where NAME EQ a xor VALUE EQ 1", zil::kErrBadArgument},
        BadLine{"open DEMO ROWS where NAME EQ a and", zil::kErrBadArgument},
        BadLine{"open DEMO ROWS history=2", zil::kErrBadArgument},
        BadLine{"action 5 -1 ROW", zil::kErrBadArgument}, BadLine{"action 5 0", zil::kErrBadArgument},
        BadLine{"open \"DEMO ROWS", zil::kErrUnterminatedQuote}, BadLine{"policy \"a\\\"", zil::kErrUnterminatedQuote},
        BadLine{std::string("open\0DEMO", 9), zil::kErrBinaryBytes}, BadLine{"open \x01 x", zil::kErrBinaryBytes},
        BadLine{"open \xff\xfe x", zil::kErrBinaryBytes}, BadLine{"open \xc3", zil::kErrBinaryBytes},
        BadLine{std::string(5000, 'a'), zil::kErrLineTooLong}));

// One line carries every option together, so an option that swallowed its neighbour would show up
// in the checks below.
TEST(CommandReaderTest, OpenReadsEveryField) {
  zil::ParsedCommand command;
  ASSERT_TRUE(zil::parseCommandLine(
                  "open DEMO ROWS situation=\"S 1\" interval=30 type=exception history=1 "
                  "subnode=a:DEMO02 subnode=b:DEMO02 user=me where NAME EQ \"al pha\" and VALUE GT 5 "
                  "or STATE like u*",
                  &command)
                  .ok());
  const zil::OpenSpec& spec = command.open;
  EXPECT_EQ(command.verb, zil::ParsedCommand::Verb::kOpen);
  EXPECT_EQ(spec.application, "DEMO");
  EXPECT_EQ(spec.situation, "S 1");
  EXPECT_EQ(spec.intervalSeconds, 30);
  EXPECT_EQ(spec.sampleType, IntfSampleType_exception);
  EXPECT_TRUE(spec.history);
  // A repeated subnode= word adds to the list in the order given instead of replacing the earlier
  // one.
  EXPECT_EQ(spec.subnodes, (std::vector<std::string>{"a:DEMO02", "b:DEMO02"}));
  EXPECT_EQ(spec.user, "me");
  ASSERT_EQ(spec.filters.size(), 3u);
  EXPECT_EQ(spec.filters[0].value, "al pha");
  // The length is that of the value without its quotes: "al pha" has 6 bytes, the blank included.
  EXPECT_EQ(spec.filters[0].valueLength, 6);
  // A joining word is stored on the triplet before it: "and" lands on filter 0 and "or" on filter
  // 1, while the last filter keeps 0 because nothing follows it.
  EXPECT_EQ(spec.filters[0].logicalOperator, zil::kLogicalAND);
  EXPECT_EQ(spec.filters[1].compareOperator, zil::kCompareGT);
  EXPECT_EQ(spec.filters[1].logicalOperator, zil::kLogicalOR);
  EXPECT_EQ(spec.filters[2].compareOperator, zil::kCompareLIKE);
  EXPECT_EQ(spec.filters[2].logicalOperator, 0);
}

// The neighbours x and y prove that the quoted word neither spills over nor vanishes: even the
// empty word must count, giving three words.
TEST(CommandReaderTest, QuotedWordsRoundTrip) {
  for (std::string word : {"plain", "two words", "q\"uote", "back\\slash", "", "\ttab"}) {
    std::vector<std::string> words;
    ASSERT_TRUE(zil::splitWords("x " + zil::quoteWord(word) + " y", &words).ok()) << word;
    ASSERT_EQ(words.size(), 3u) << word;
    EXPECT_EQ(words[1], word);
  }
}

TEST(ReplyTest, RowsAreDecodedByTheirColumnsAndEscaped) {
  std::vector<ColumnInfo> columns = {{"NAME", 0, 6, zil::kColumnText},
                                     {"N", 6, 4, zil::kColumnInteger},
                                     {"S", 10, 2, zil::kColumnShort},
                                     {"PAST", 12, 4, zil::kColumnText}};
  // The row is 12 bytes long, exactly where PAST begins, so that column lies wholly outside the
  // data and must come out as an empty field.
  std::string row(12, ' ');
  std::memcpy(row.data(), "a\tb\\", 4);
  int32_t n = -7;
  // The number starts at offset 6, which is not a multiple of four, so it is copied bytewise
  // instead of stored through an int32_t pointer.
  std::memcpy(row.data() + 6, &n, 4);
  int16_t s = 300;
  std::memcpy(row.data() + 10, &s, 2);
  // Inside NAME the tab byte becomes backslash-t and the backslash is doubled, so real tabs only
  // separate fields. The padding blanks of NAME are gone, and the final tab is followed by the
  // empty PAST.
  EXPECT_EQ(zil::formatRow(columns, row), "a\\tb\\\\\t-7\t300\t");
  // A NUL ends a text column early: NAME shrinks to "a" and the separator follows at once.
  row[1] = '\0';
  EXPECT_EQ(zil::formatRow(columns, row).substr(0, 2), "a\t");
  EXPECT_EQ(zil::formatHeader(columns), "NAME\tN\tS\tPAST");
}

// ---------------------------------------------------------------------------------------------
// Processes and raw clients

struct ProcessResult {
  // Stays -1 when the program could not be started or was ended by a signal, so it differs from
  // every real exit code.
  int exitCode = -1;
  std::string output;
};

// Starts arguments[0] with its standard output on a pipe. On success the caller owns the read end
// in *outputFd and the child itself, and has to close the one and wait for the other, as finish
// does.
pid_t spawn(const std::vector<std::string>& arguments, int* outputFd) {
  int pipeFds[2];
  // The copy that dup2 puts on descriptor 1 does not inherit the close-on-exec flag, so it is the
  // one pipe end the started program keeps.
  if (pipe2(pipeFds, O_CLOEXEC) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
  std::vector<char*> argv;
  // posix_spawn wants char* although it does not change the strings. The pointers borrow from
  // arguments, which outlives the call.
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  // posix_spawn does no PATH search, so the first word must be a path to the program.
  if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  // The parent has to give up its write end, or the read loop in finish would wait forever for an
  // end of file.
  close(pipeFds[1]);
  *outputFd = pipeFds[0];
  return pid;
}

// Reads to the end before waiting. In the other order, a child that filled the pipe would block on
// its write while this process blocked in waitpid.
ProcessResult finish(pid_t pid, int outputFd) {
  ProcessResult result;
  char chunk[4096];
  ssize_t n;
  while ((n = read(outputFd, chunk, sizeof chunk)) > 0) result.output.append(chunk, static_cast<size_t>(n));
  close(outputFd);
  int status = 0;
  if (waitpid(pid, &status, 0) == pid && WIFEXITED(status)) result.exitCode = WEXITSTATUS(status);
  return result;
}

// Runs a program to its end and blocks meanwhile; a failed start gives exitCode -1 and no output.
ProcessResult run(const std::vector<std::string>& arguments) {
  int fd = -1;
  pid_t pid = spawn(arguments, &fd);
  if (pid < 0) return {};
  return finish(pid, fd);
}

class Client {
 public:
  explicit Client(const std::string& path) {
    fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The address is zeroed and one byte is held back, so the path stays terminated. The short
    // directory name under /tmp fits in sun_path.
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  ~Client() { close(fd_); }
  bool connected() const { return connected_; }
  // MSG_NOSIGNAL turns writing to a closed peer into a false result instead of a SIGPIPE that
  // would kill the test program. A partial write counts as failure too.
  bool send(const std::string& bytes) {
    return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
  }
  // The next line, "" at end of stream, "<timeout>" when none came in time.
  std::string line(std::chrono::milliseconds timeout = 10s) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      // The buffer is searched before the socket is read, because one recv may bring several lines
      // and the rest must wait here for the next call.
      size_t newline = buffer_.find('\n');
      if (newline != std::string::npos) {
        std::string text = buffer_.substr(0, newline);
        buffer_.erase(0, newline + 1);
        return text;
      }
      // The remaining time is worked out afresh each turn, so a peer that trickles bytes cannot
      // stretch the deadline.
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return "<timeout>";
      pollfd pfd{fd_, POLLIN, 0};
      if (poll(&pfd, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[1024];
      ssize_t n = recv(fd_, chunk, sizeof chunk, 0);
      // A last line without its newline is dropped here. An empty line also returns "", so callers
      // cannot tell it from the end of the stream.
      if (n <= 0) return "";
      buffer_.append(chunk, static_cast<size_t>(n));
    }
  }
  // Lines up to and including the final OK / ERR line.
  std::vector<std::string> reply() {
    std::vector<std::string> lines;
    for (;;) {
      std::string text = line();
      lines.push_back(text);
      // Stopping on a prefix works because the server escapes rows that would begin like a final
      // line. The empty and time-out results end the loop as well, so a dead connection cannot
      // make it spin.
      if (text.rfind("OK", 0) == 0 || text.rfind("ERR", 0) == 0 || text.empty() || text == "<timeout>") {
        return lines;
      }
    }
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
  std::string buffer_;
};

class ChannelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the X characters in place, so this must be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/zilXXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    directory_ = pattern;
    socket_ = directory_ + "/agent.sock";
  }
  void TearDown() override {
    // The framework ends first, so its socket is closed before the directory is deleted.
    stop();
    std::filesystem::remove_all(directory_);
  }
  // Starts the framework with the demo table on the socket; the result of zilmain is main_.
  void start(zil::FrameworkOptions options = {}, bool expectRunning = true) {
    options.controlSocket = socket_;
    // The framework must exist before the AGX_ calls below, which act on the installed one and
    // fail without it.
    framework_ = zil::Framework::create(options);
    ASSERT_NE(framework_, nullptr);
    AGX_SetNodeType("DEMO");
    AGX_RegisterAgentLoader(zil::demo::demoLoader);
    AGX_RegisterCommandCallback("*", zil::demo::demoCommand);
    main_ = std::async(std::launch::async, [] { return zilmain(1, nullptr); });
    if (!expectRunning) return;
    auto deadline = std::chrono::steady_clock::now() + 10s;
    // running turns true only after the socket listens and the workers exist. A start that is
    // expected to fail skips this loop, since it would only run into the deadline.
    while (!framework_->control().identity().running) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline);
      std::this_thread::sleep_for(1ms);
    }
  }
  void stop() {
    // Returns at once when the test has already destroyed the framework, so TearDown can call it
    // regardless.
    if (!framework_) return;
    AGX_Shutdown(1);
    // A test that has called main_.get() leaves the future invalid, and a second get would throw.
    if (main_.valid()) {
      ASSERT_EQ(main_.wait_for(20s), std::future_status::ready);
      main_.get();
    }
    framework_.reset();
  }
  ProcessResult zilctl(std::vector<std::string> words) {
    std::vector<std::string> arguments = {ZILCTL_PATH, "-s", socket_, "-w", "60"};
    arguments.insert(arguments.end(), words.begin(), words.end());
    return run(arguments);
  }
  // The handle of an "OK <handle>" reply.
  static std::string handleOf(const ProcessResult& result) {
    EXPECT_EQ(result.exitCode, 0) << result.output;
    // For "OK 7\n" the newline is at index 4, so 4 - 3 = 1 character is taken: "7". Any other
    // reply gives "0", a number openRequest refuses to hand out as a handle.
    return result.output.rfind("OK ", 0) == 0 ? result.output.substr(3, result.output.find('\n') - 3) : "0";
  }

  std::string directory_;
  std::string socket_;
  std::unique_ptr<zil::Framework> framework_;
  std::future<int> main_;
};

TEST_F(ChannelTest, ZilctlOpensSamplesDefersWatchesAndActs) {
  start();
  ProcessResult identity = zilctl({"identity"});
  EXPECT_EQ(identity.exitCode, 0);
  EXPECT_NE(identity.output.find("nodetype\tDEMO\n"), std::string::npos) << identity.output;
  EXPECT_NE(identity.output.find("state\trunning\n"), std::string::npos) << identity.output;

  EXPECT_EQ(zilctl({"tables"}).output, "DEMO\tROWS\tactive\t-\t0\nOK 1 tables\n");

  std::string handle = handleOf(zilctl({"open", "DEMO", "ROWS", "user=tester"}));
  // Each line holds name, offset, length and type: NAME fills bytes 0 to 15, VALUE 16 to 19, STATE
  // 20 to 27.
  EXPECT_EQ(zilctl({"columns", handle}).output,
            "NAME\t0\t16\t9\nVALUE\t16\t4\t3\nSTATE\t20\t8\t9\nOK 3 columns\n");
  EXPECT_EQ(zilctl({"sample", handle}).output,
            "NAME\tVALUE\tSTATE\nalpha\t1\tup\nbeta\t20\tdown\ngamma\t300\tup\nOK 3 rows\n");

  // A take-action on a row of that sample.
  ProcessResult action = zilctl({"action", handle, "2", "ROW"});
  EXPECT_EQ(action.exitCode, 0);
  EXPECT_EQ(action.output, "result\t300\nmessage\tgamma\nOK action\n");

  // Filters and deferral.
  std::string filtered = handleOf(zilctl({"open", "DEMO", "ROWS", "situation=DEFER", "where", "VALUE", "GT", "5", "and",
                                          "STATE", "EQ", "up", "or", "NAME", "LIKE", "b*"}));
  EXPECT_EQ(zilctl({"sample", filtered}).output, "NAME\tVALUE\tSTATE\nbeta\t20\tdown\ngamma\t300\tup\nOK 2 rows\n");

  // Watch pushed rows while another zilctl pushes them.
  int watchOutput = -1;
  pid_t watcher = spawn({ZILCTL_PATH, "-s", socket_, "-w", "60", "watch", handle, "count=1", "timeout=30"}, &watchOutput);
  ASSERT_GT(watcher, 0);
  auto deadline = std::chrono::steady_clock::now() + 20s;
  int status = 0;
  // A push reaches only watchers already registered, and the test cannot see when that happens, so
  // it pushes again until the watcher exits.
  while (waitpid(watcher, &status, WNOHANG) == 0) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline);
    EXPECT_EQ(zilctl({"policy", "PUSH ev 7"}).exitCode, 0);
    std::this_thread::sleep_for(20ms);
  }
  std::string watched;
  char chunk[1024];
  ssize_t n;
  while ((n = read(watchOutput, chunk, sizeof chunk)) > 0) watched.append(chunk, static_cast<size_t>(n));
  close(watchOutput);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << watched;
  // count=1 ends the watch after one row, however many pushes were made.
  EXPECT_EQ(watched, "kind\tNAME\tVALUE\tSTATE\npush\tev\t7\tevent\nOK 1 rows\n");

  // Messages, closing, errors.
  AGX_CreateMessage("2", "demo", "hello log", nullptr);
  EXPECT_NE(zilctl({"log"}).output.find("\t2\tdemo\thello log\t\n"), std::string::npos);
  EXPECT_EQ(zilctl({"close", handle}).output, "OK closed " + handle + "\n");
  ProcessResult closed = zilctl({"sample", handle});
  // zilctl exits with 1 for an ERR reply and, as the end of this test shows, with 2 when no agent
  // answers.
  EXPECT_EQ(closed.exitCode, 1);
  EXPECT_EQ(closed.output.rfind("ERR 4 ", 0), 0u) << closed.output;
  EXPECT_EQ(zilctl({"open", "DEMO", "NOPE"}).output.rfind("ERR 3 ", 0), 0u);

  EXPECT_EQ(zilctl({"stop"}).output, "OK stopping\n");
  ASSERT_EQ(main_.wait_for(20s), std::future_status::ready);
  // The stop command ended zilmain normally, hence 0. Taking the result here also makes the later
  // stop skip its wait.
  EXPECT_EQ(main_.get(), 0);
  EXPECT_FALSE(std::filesystem::exists(socket_));  // removed at the end
  EXPECT_EQ(zilctl({"identity"}).exitCode, 2);
}

TEST_F(ChannelTest, SocketIsPrivateAndALiveAgentIsNotTakenOver) {
  start();
  struct stat info;
  ASSERT_EQ(lstat(socket_.c_str(), &info), 0);
  EXPECT_TRUE(S_ISSOCK(info.st_mode));
  // Only the permission bits are compared; the file type was checked above.
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  // A second process on the same path must give up with exit code 1 and leave the first one's
  // socket alone.
  ProcessResult second = run({DEMO_AGENT_PATH, socket_});
  EXPECT_EQ(second.exitCode, 1);
  EXPECT_EQ(zilctl({"tables"}).exitCode, 0);  // the first agent still answers on its path
}

TEST_F(ChannelTest, AnotherProcessKeepsItsSocket) {
  int output = -1;
  pid_t agent = spawn({DEMO_AGENT_PATH, socket_}, &output);
  ASSERT_GT(agent, 0);
  auto deadline = std::chrono::steady_clock::now() + 20s;
  while (zilctl({"identity"}).exitCode != 0) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline);
    std::this_thread::sleep_for(10ms);
  }
  // Here the framework of this process is the latecomer: bind refuses the path, and zilmain
  // returns -1 without starting any worker.
  start({}, false);
  ASSERT_EQ(main_.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(main_.get(), -1);
  EXPECT_NE(zilctl({"identity"}).output.find("nodetype\tDEMO"), std::string::npos);
  // The path still belongs to the other process, so this stops that agent and not the framework
  // created here.
  EXPECT_EQ(zilctl({"stop"}).exitCode, 0);
  EXPECT_EQ(finish(agent, output).exitCode, 0);
  framework_.reset();
}

TEST_F(ChannelTest, RegularFileIsRefusedAndLeftAlone) {
  { std::ofstream(socket_) << "keep me"; }
  start({}, false);
  ASSERT_EQ(main_.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(main_.get(), -1);
  std::ifstream file(socket_);
  std::string text;
  std::getline(file, text);
  EXPECT_EQ(text, "keep me");
  // runMain also writes the reason for a refused path to the message log, which can be read
  // although the channel never opened.
  auto log = framework_->control().log(10);
  ASSERT_FALSE(log.empty());
  EXPECT_NE(log.back().text.find("not a socket"), std::string::npos);
}

TEST_F(ChannelTest, StaleSocketIsReplaced) {
  int stale = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, socket_.c_str(), sizeof address.sun_path - 1);
  // bind alone creates the socket file. Without listen, and with the descriptor closed,
  // connections to it are refused, which is what marks it as stale.
  ASSERT_EQ(bind(stale, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  close(stale);  // the file stays, nobody listens
  start();
  EXPECT_EQ(zilctl({"identity"}).exitCode, 0);
}

TEST_F(ChannelTest, BadInputGetsAnErrorAndTheChannelGoesOn) {
  start();
  Client client(socket_);
  ASSERT_TRUE(client.connected());
  struct Case {
    std::string line;
    std::string reply;
  } cases[] = {
      {"dance", "ERR 1 "},
      {"sample abc", "ERR 2 "},
      {"open DEMO ROWS where VALUE ABOUT 3", "ERR 2 "},
      {"open DEMO \"ROWS", "ERR 6 "},
      {std::string("iden\x02tity"), "ERR 7 "},
      {"open DEMO NOPE", "ERR 3 "},
      {"columns 4000000000", "ERR 4 "},
      {"action 4000000000 0 ROW", "ERR 4 "},
      {std::string(zil::kMaxLineBytes + 1, 'x'), "ERR 5 "},
      {"OK", "ERR 1 "},
  };
  // All cases share one connection, so each also proves that the error before it left the reader
  // at the start of the next line, even after the overlong one.
  for (const Case& c : cases) {
    ASSERT_TRUE(client.send(c.line + "\n"));
    std::vector<std::string> reply = client.reply();
    ASSERT_EQ(reply.size(), 1u) << c.line.substr(0, 40);
    EXPECT_EQ(reply[0].rfind(c.reply, 0), 0u) << c.line.substr(0, 40) << " -> " << reply[0];
  }
  // The carriage return before the newline must not become part of the command.
  ASSERT_TRUE(client.send("identity\r\n"));
  EXPECT_EQ(client.reply().back(), "OK identity");

  // A line that never ends is cut off and its client closed; others go on.
  Client flood(socket_);
  // No newline is sent, so the server has to answer on length alone. Unlike the overlong line
  // above, which did end, this one costs the client its connection.
  ASSERT_TRUE(flood.send(std::string(3 * zil::kMaxLineBytes, 'y')));
  EXPECT_EQ(flood.line().rfind("ERR 5 ", 0), 0u);
  EXPECT_EQ(flood.line(), "");
  ASSERT_TRUE(client.send("tables\n"));
  EXPECT_EQ(client.reply().back(), "OK 1 tables");
}

TEST_F(ChannelTest, SilentClientTimesOutWhileOthersAreServed) {
  zil::FrameworkOptions options;
  options.clientIdleSeconds = 1;
  start(options);
  Client silent(socket_);
  ASSERT_TRUE(silent.connected());
  // This client connects after the silent one and is answered while that one still holds its
  // connection open.
  Client busy(socket_);
  ASSERT_TRUE(busy.send("identity\n"));
  EXPECT_EQ(busy.reply().back(), "OK identity");
  EXPECT_EQ(silent.line(10s).rfind("ERR 8 ", 0), 0u);
  EXPECT_EQ(silent.line(), "");
}

TEST_F(ChannelTest, ClientsBeyondTheLimitAreTurnedAway) {
  zil::FrameworkOptions options;
  options.maxClients = 2;
  start(options);
  Client first(socket_), second(socket_);
  // A full reply from each proves that both places are taken before the third client connects.
  for (Client* client : {&first, &second}) {
    ASSERT_TRUE(client->send("tables\n"));
    EXPECT_EQ(client->reply().back(), "OK 1 tables");
  }
  Client third(socket_);
  EXPECT_EQ(third.line().rfind("ERR 9 ", 0), 0u);
  EXPECT_EQ(third.line(), "");
  ASSERT_TRUE(first.send("quit\n"));
  EXPECT_EQ(first.reply().back(), "OK bye");
  EXPECT_EQ(first.line(), "");
  // The place is free again once the first client has gone.
  auto deadline = std::chrono::steady_clock::now() + 10s;
  for (;;) {
    // Until the server has seen the first client go, a newcomer is still turned away.
    Client fourth(socket_);
    // Each attempt needs a new connection, because a client that was turned away is closed by the
    // server.
    if (fourth.send("tables\n") && fourth.reply().back() == "OK 1 tables") break;
    ASSERT_LT(std::chrono::steady_clock::now(), deadline);
    std::this_thread::sleep_for(10ms);
  }
}

TEST_F(ChannelTest, DataLinesNeverLookLikeTheFinalLine) {
  start();
  // The first column would make the row start with "OK", which a reader would take for the end of
  // the reply.
  zil::demo::demoManager()->setRows({{"OK 5", 1, "ERR"}});
  Client client(socket_);
  ASSERT_TRUE(client.send("open DEMO ROWS\n"));
  std::string handle = client.reply().back().substr(3);
  ASSERT_TRUE(client.send("sample " + handle + "\n"));
  std::vector<std::string> reply = client.reply();
  ASSERT_EQ(reply.size(), 3u);
  // Only the first letter is escaped, 0x4F being "O". The ERR in the last column stays as it is,
  // since only the start of a line matters.
  EXPECT_EQ(reply[1], "\\x4FK 5\t1\tERR");
  EXPECT_EQ(reply[2], "OK 1 rows");
}

}  // namespace
