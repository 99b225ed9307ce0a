// The web-services server as a process: the host program (tests/tools/websvc_host) in "test"
// mode with a hub list of two hubs, in "START" mode with a description of the local hub, and as
// the service "BriskWebServer" under a test that plays systemd's notify socket.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/datahub/testsupport/raw_http.h"
#include "tests/e2e/testsupport/e2e_process.h"
#include "tests/e2e/testsupport/websvc_host.h"
#include "platform/service/testsupport/notify_socket.h"
#include "platform/hub/testsupport/fixture_hub.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

using e2e::eventually;
using e2e::readFile;

int connectTo(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  timeval timeout{30, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  return fd;
}

void sendAll(int fd, const std::string& bytes) {
  ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(bytes.size()));
}

std::string readReply(int fd) {
  std::string reply;
  char buffer[4096];
  ssize_t n;
  while ((n = ::recv(fd, buffer, sizeof buffer, 0)) > 0) reply.append(buffer, static_cast<size_t>(n));
  return reply;
}

// A whole GET on a fresh connection; "connect failed" when nothing answers.
std::string get(int port, const std::string& path) {
  return rawExchange(port, "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n",
                     30);
}

// True when the server's end of the connection `client` has been accepted and has read all that
// was sent to it: its receive queue in /proc/net/tcp is empty.
bool serverReadAll(int client, int serverPort) {
  sockaddr_in local{};
  socklen_t length = sizeof local;
  if (::getsockname(client, reinterpret_cast<sockaddr*>(&local), &length) != 0) return false;
  int clientPort = ntohs(local.sin_port);
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);  // heading
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, localAddress, remoteAddress, state, queues;
    fields >> slot >> localAddress >> remoteAddress >> state >> queues;
    auto port = [](const std::string& address) {
      return std::stoi(address.substr(address.find(':') + 1), nullptr, 16);
    };
    if (port(localAddress) == serverPort && port(remoteAddress) == clientPort) {
      return std::stoul(queues.substr(queues.find(':') + 1), nullptr, 16) == 0;
    }
  }
  return false;
}

class WebServerProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    ::signal(SIGPIPE, SIG_IGN);
    char pattern[] = "/tmp/websvc_e2e_XXXXXX";
    dir = ::mkdtemp(pattern);
    host = std::make_unique<e2e::WebServiceHost>(WEBSVC_HOST_PATH, dir);
    std::ofstream(dir / "HTML" / "index.htm") << "<html><body>start page</body></html>";
  }
  void TearDown() override {
    host->kill();
    if (HasFailure()) {
      std::cerr << "---- host output\n" << host->output() << "---- host errors\n"
                << host->errors() << "----\n";
    }
    host.reset();
    fs::remove_all(dir);
  }
  void writeHubs(const std::vector<std::string>& aliases) {
    std::ofstream file(dir / "HTML" / "zafxhubs.xml");
    file << "<?xml version=\"1.0\"?>\n<ENTERPRISE>\n";
    for (const std::string& alias : aliases) {
      file << "<HUB>\n<VHX_Name>ip:" << alias << "</VHX_Name>\n<Service_Name>svc" << alias
           << "</Service_Name>\n<Alias>" << alias << "</Alias>\n</HUB>\n";
    }
    file << "</ENTERPRISE>\n";
  }
  void start(std::vector<std::string> words, std::vector<std::string> extraEnvironment = {}) {
    ASSERT_TRUE(host->start(std::move(words), std::move(extraEnvironment)));
    pid = host->pid();
  }
  std::vector<int> ports(const std::vector<std::string>& services) { return host->ports(services); }
  int waitExit(std::chrono::milliseconds limit = 60s) {
    int code = host->waitExit(limit);
    if (code != -1) pid = 0;
    return code;
  }

  fs::path dir;
  std::unique_ptr<e2e::WebServiceHost> host;
  pid_t pid = 0;
};

TEST_F(WebServerProcess, TwoHubsServeFilesUntilSigterm) {
  writeHubs({"A", "B"});
  start({"test"});
  std::vector<int> listening = ports({"svca", "svcb"});
  ASSERT_EQ(listening.size(), 2u);
  for (size_t i = 0; i < listening.size(); ++i) {
    int port = listening[i];
    std::string reply = get(port, i == 0 ? "/svca/index.htm" : "/svcb/index.htm");
    EXPECT_EQ(reply.rfind("HTTP/1.1 200", 0), 0u) << reply;
    EXPECT_NE(reply.find("start page"), std::string::npos) << reply;
  }
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  EXPECT_EQ(waitExit(), 0);
  for (int port : listening) EXPECT_EQ(connectTo(port), -1) << "no listener answers on " << port;
}

TEST_F(WebServerProcess, StartWithADescriptionOfTheLocalHub) {
  std::ofstream(dir / "local.desc") << "# the local hub\nalias=LOCAL\nname=HUB_LOCAL\n"
                                    << "version=3\nflags=0x110\nnodes=NODE1,NODE2\n";
  start({"START", (dir / "local.desc").string(), "VALIDATE=YES"});
  std::vector<int> listening = ports({"soap"});
  ASSERT_EQ(listening.size(), 1u);
  EXPECT_NE(get(listening[0], "/soap/index.htm").find("start page"), std::string::npos);
  ASSERT_EQ(::kill(pid, SIGINT), 0);
  EXPECT_EQ(waitExit(), 0);
}

TEST_F(WebServerProcess, BadCommandLinesAndDescriptions) {
  struct Case {
    std::vector<std::string> words;
    const char* description;  // written to local.desc when not null
    int exitCode;
  };
  const std::vector<Case> cases = {
      {{"START"}, nullptr, 2},
      {{"START", "missing.desc"}, nullptr, 2},
      {{"START", "local.desc"}, "alias=LOCAL\n", 2},
      {{"START", "local.desc"}, "alias=LOCAL\nname=N\nversion=many\n", 2},
      {{"START", "local.desc"}, "alias=LOCAL\nname=N\ncolour=red\n", 2},
      {{"test", "VALIDATE"}, nullptr, 2},
      {{"stop"}, nullptr, 2},  // the library traces the unsupported word, the host fails
  };
  for (const Case& c : cases) {
    if (c.description != nullptr) std::ofstream(dir / "local.desc") << c.description;
    start(c.words);
    EXPECT_EQ(waitExit(), c.exitCode) << c.words[0];
  }
  EXPECT_NE(host->errors().find("*** Error *** Unsupported parm 'stop'"),
            std::string::npos);
  start({});  // the service, but no service manager
  EXPECT_EQ(waitExit(), 1);
  EXPECT_NE(host->errors().find("Failed to start BriskWebServer as a system service"),
            std::string::npos)
      << host->errors();
}

TEST_F(WebServerProcess, SlowClientsNeitherStallAHubNorHoldTheStop) {
  writeHubs({"A"});
  start({"test"});  // 8 workers, read time-out 30 s: the defaults
  std::vector<int> listening = ports({"svca"});
  ASSERT_EQ(listening.size(), 1u);
  int port = listening[0];
  SlowClients slow(port, 12, 12, 200ms, "GET /svca/index.htm HTTP/1.1");
  // Far within the read time-out, while the slow connections outnumber the workers.
  for (int i = 0; i < 3; ++i) {
    std::string reply = rawExchange(
        port, "GET /svca/index.htm HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n", 5);
    EXPECT_NE(reply.find("start page"), std::string::npos) << i << ": " << reply;
  }
  // The stop comes while they go on: the host ends within 10 s (5 of them the closing pause).
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  EXPECT_EQ(waitExit(10s), 0);
}

// A FIFO or a link to an endless device in the place of the hub list file: the host starts at
// once with the default hub, serves, and ends on SIGTERM.
TEST_F(WebServerProcess, AHubListFileThatIsNoRegularFileHoldsNeitherStartNorStop) {
  const fs::path file = dir / "HTML" / "zafxhubs.xml";
  const std::vector<std::pair<const char*, std::function<void()>>> cases = {
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); }},
      {"a link to /dev/zero", [&] { fs::create_symlink("/dev/zero", file); }},
  };
  for (const auto& [what, arrange] : cases) {
    fs::remove(file);
    arrange();
    start({"test"});
    std::vector<int> listening = ports({"websql"});
    ASSERT_EQ(listening.size(), 1u) << what;
    EXPECT_NE(get(listening[0], "/websql/index.htm").find("start page"), std::string::npos)
        << what;
    ASSERT_EQ(::kill(pid, SIGTERM), 0);
    EXPECT_EQ(waitExit(10s), 0) << what;
    if (pid != 0) {
      host->kill();
      pid = 0;
    }
  }
}

// ZYT_TRACE=<level>,<file>: the trace goes to the file, as far as the level asks, while the
// listeners' addresses are printed all the same.
TEST_F(WebServerProcess, TheTraceGoesToTheFileTheSettingNames) {
  writeHubs({"A"});
  const fs::path trace = dir / "trace.log";
  start({"test"}, {"ZYT_TRACE=flow," + trace.string()});
  std::vector<int> listening = ports({"svca"});
  ASSERT_EQ(listening.size(), 1u);
  EXPECT_NE(get(listening[0], "/svca/index.htm").find("start page"), std::string::npos);
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  EXPECT_EQ(waitExit(), 0);
  const std::string text = readFile(trace);
  for (const char* line : {"Listening for requests for A", "Processing request for A",
                           "main thread is terminating"}) {
    EXPECT_NE(text.find(line), std::string::npos) << line << " in:\n" << text;
  }
  EXPECT_EQ(host->errors().find("Processing request for A"), std::string::npos);
}

// The soft limit of open descriptors in /proc/<pid>/limits; 0 when not found.
unsigned long openFilesLimit(pid_t pid) {
  std::ifstream limits("/proc/" + std::to_string(pid) + "/limits");
  std::string line;
  while (std::getline(limits, line)) {
    if (line.rfind("Max open files", 0) == 0) return std::stoul(line.substr(26));
  }
  return 0;
}

// Persisted requests at their bound (1024, three descriptors each) and a listener's connections
// (256) fit the descriptor limit, started from the usual soft limit of 1024 or as the service.
TEST_F(WebServerProcess, DescriptorLimitFitsPersistedRequestsAtTheirBound) {
  const unsigned long needed = 1024 * 3 + 256 + 64;
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  if (saved.rlim_max != RLIM_INFINITY && saved.rlim_max < needed) {
    GTEST_SKIP() << "hard descriptor limit " << saved.rlim_max << " is below " << needed;
  }
  rlimit usual = saved;
  usual.rlim_cur = 1024;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &usual), 0);
  writeHubs({"A"});
  start({"test"});
  ::setrlimit(RLIMIT_NOFILE, &saved);
  ASSERT_EQ(ports({"svca"}).size(), 1u);
  EXPECT_GE(openFilesLimit(pid), needed);
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  EXPECT_EQ(waitExit(), 0);

  std::string unit = readFile(WEBSVC_SERVICE_UNIT);
  std::smatch match;
  ASSERT_TRUE(std::regex_search(unit, match, std::regex("\nLimitNOFILE=([0-9]+)\n"))) << unit;
  EXPECT_GE(std::stoul(match[1]), needed);
}

// Plays systemd: a datagram socket as NOTIFY_SOCKET, SIGTERM as the stop.
class WebServerUnderSystemd : public WebServerProcess {
 protected:
  void SetUp() override {
    WebServerProcess::SetUp();
    notify = std::make_unique<NotifySocket>((dir / "notify.sock").string());
    ASSERT_TRUE(notify->valid());
  }
  void TearDown() override {
    notify.reset();
    WebServerProcess::TearDown();
  }
  std::unique_ptr<NotifySocket> notify;
};

TEST_F(WebServerUnderSystemd, ReadyStoppingAndARequestInFlightFinishes) {
  writeHubs({"A"});
  start({}, {"NOTIFY_SOCKET=" + notify->path(), "ZAQ_LISTEN=svca=127.0.0.1:0", "ZYT_TRACE=flow"});
  std::vector<std::string> seen;
  for (std::string message = notify->next(); !message.empty(); message = notify->next()) {
    seen.push_back(message);
    if (message.rfind("READY=1", 0) == 0) break;
  }
  ASSERT_FALSE(seen.empty());
  ASSERT_EQ(seen.back().rfind("READY=1", 0), 0u);
  // Running means serving. The service prints nothing of its own: the trace tells the address.
  int port = 0;
  ASSERT_TRUE(eventually([&] {
    std::smatch match;
    std::string err = host->errors();
    if (!std::regex_search(err, match, std::regex("of service <svca> listens on "
                                                  "http://127\\.0\\.0\\.1:([0-9]+)"))) {
      return false;
    }
    port = std::stoi(match[1]);
    return true;
  }, 30s));
  EXPECT_NE(get(port, "/svca/index.htm").find("start page"), std::string::npos);

  // A request whose file path is on its way when the stop comes.
  int inFlight = connectTo(port);
  ASSERT_GE(inFlight, 0);
  sendAll(inFlight, "GET /svca/index.htm HTTP/1.1\r\nHost: 127.0.0.1\r\n");
  ASSERT_TRUE(eventually([&] { return serverReadAll(inFlight, port); }));
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  EXPECT_EQ(notify->next().rfind("STOPPING=1", 0), 0u);
  sendAll(inFlight, "Connection: close\r\n\r\n");
  std::string reply = readReply(inFlight);
  ::close(inFlight);
  EXPECT_EQ(reply.rfind("HTTP/1.1 200", 0), 0u) << reply;
  EXPECT_NE(reply.find("start page"), std::string::npos);
  EXPECT_EQ(notify->next(), "STATUS=stopped, exit code 0");
  EXPECT_EQ(waitExit(), 0);
  EXPECT_EQ(connectTo(port), -1);
}

// Query-string requests against the fixture hub: HUB_ALPHA (svca, the user SYSADMIN in its update
// list) and HUB_GUARD (svcb, validates users, no lists).
class WebServerWithHubs : public WebServerProcess {
 protected:
  void SetUp() override {
    WebServerProcess::SetUp();
    std::ofstream file(dir / "HTML" / "zafxhubs.xml");
    file << "<?xml version=\"1.0\"?>\n<ENTERPRISE>\n"
         << "<HUB>\n<VHX_Name>HUB_ALPHA</VHX_Name>\n<Service_Name>svca</Service_Name>\n"
         << "<Alias>A</Alias>\n<Access><Update><User>SYSADMIN</User></Update></Access>\n</HUB>\n"
         << "<HUB>\n<VHX_Name>HUB_GUARD</VHX_Name>\n<Service_Name>svcb</Service_Name>\n"
         << "<Alias>B</Alias>\n</HUB>\n</ENTERPRISE>\n";
    file.close();
    std::vector<std::string> environment = {
        "ZIV_HUB_REGISTRY=" + fixture.registry().string(),
        "QV_ATTRLIB=" + hub_testing::fixtureDirectory().string(), "ZAF_HUB_FILE=zafxhubs.xml"};
    environment.insert(environment.end(), extraEnvironment.begin(), extraEnvironment.end());
    start({"test"}, environment);
    listening = ports({"svca", "svcb"});
    ASSERT_EQ(listening.size(), 2u);
  }
  void TearDown() override {
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      EXPECT_EQ(waitExit(), 0);
    }
    WebServerProcess::TearDown();
  }
  // A GET with extra header lines (each ending "\r\n").
  std::string ask(int port, const std::string& target, const std::string& headers = kAdmin) {
    return rawExchange(port,
                       "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                           "\r\n" + headers + "Connection: close\r\n\r\n",
                       30);
  }
  static constexpr const char* kAdmin = "Authorization: Basic U1lTQURNSU46czNjcmV0LXB3\r\n";  // SYSADMIN:s3cret-pw
  static constexpr const char* kOperator = "Authorization: Basic T1BFUkFUT1I6b3Atc2VjcmV0\r\n";  // OPERATOR:op-secret

  hub_testing::FixtureHub fixture;
  std::vector<int> listening;
  std::vector<std::string> extraEnvironment;  // set by a derived fixture before SetUp
};

TEST_F(WebServerWithHubs, DataActionsNeedCredentialsAndAnswerResultXml) {
  int port = listening[0];
  std::string anonymous = ask(port, "/svca/?action=start&table=SMP.SMPDISK", "");
  EXPECT_EQ(anonymous.rfind("HTTP/1.1 401", 0), 0u) << anonymous;
  EXPECT_NE(anonymous.find("WWW-Authenticate: Basic realm=\"HUB_ALPHA\""), std::string::npos);

  std::string reply = ask(port, "/svca/?action=start&table=SMP.SMPDISK&xsl=disks.xsl");
  EXPECT_EQ(reply.rfind("HTTP/1.1 200", 0), 0u) << reply;
  EXPECT_NE(reply.find("<Diskname>C:</Diskname>"), std::string::npos) << reply;
  EXPECT_NE(reply.find("disks.xsl"), std::string::npos) << reply;

  std::string insert = ask(port, "/svca/?action=insert&table=SMP.SMPDISK&"
                                 "filter=ORIGINNODE;EQ;Primary:E2E&filter=DISKNAME;EQ;Q%3A");
  EXPECT_EQ(insert.rfind("HTTP/1.1 200", 0), 0u) << insert;
  std::string select =
      ask(port, "/svca/?action=start&table=SMP.SMPDISK&filter=ORIGINNODE;EQ;Primary:E2E");
  EXPECT_NE(select.find("<Diskname>Q:</Diskname>"), std::string::npos) << select;

  EXPECT_NE(ask(port, "/svca/?action=Start&table=SMP.SMPDISK").find("Error 400"),
            std::string::npos);
  std::string parmas = "/svca/?action=start&table=SMP.SMPDISK";
  for (int i = 0; i < 11; ++i) parmas += "&parma=P" + std::to_string(i) + ";v";
  EXPECT_NE(ask(port, parmas).find("Unable to start request."), std::string::npos);
  // A hub that validates users checks the action's credentials.
  EXPECT_NE(ask(listening[1], "/svcb/?action=start&table=SMP.SMPDISK",
                "Authorization: Basic U1lTQURNSU46d3Jvbmc=\r\n")  // SYSADMIN:wrong
                .find("Unable to start request."),
            std::string::npos);
}

TEST_F(WebServerWithHubs, LoginGoodBadAndIncomplete) {
  int port = listening[1];
  std::string good = ask(port, "/svcb/index.htm?action=login&userid=SYSADMIN&password=s3cret-pw", "");
  EXPECT_NE(good.find("start page"), std::string::npos) << good;
  std::string bad = ask(port, "/svcb/index.htm?action=login&userid=SYSADMIN&password=nope", "");
  EXPECT_EQ(bad.rfind("HTTP/1.1 401", 0), 0u) << bad;
  EXPECT_NE(bad.find("Invalid user ID or password."), std::string::npos);
  std::string incomplete = ask(port, "/svcb/index.htm?action=login&userid=SYSADMIN", "");
  EXPECT_EQ(incomplete.rfind("HTTP/1.1 400", 0), 0u) << incomplete;
  EXPECT_EQ(host->errors().find("s3cret-pw"), std::string::npos)
      << "a password never reaches the trace";
}

TEST_F(WebServerWithHubs, AddhubAndDelhubNeedRightsAndTheOwnOrigin) {
  int port = listening[0];
  const std::string add =
      "/svca/index.htm?action=addhub&vhxname=HUB_OLD&servicename=svcc&aliasname=C";
  // Without credentials, by a user without update rights, and from another origin: refused.
  EXPECT_EQ(ask(port, add, "").rfind("HTTP/1.1 401", 0), 0u);
  EXPECT_NE(ask(port, add, kOperator).find("Unable to start request."), std::string::npos);
  EXPECT_NE(ask(port, add, std::string(kAdmin) + "Origin: http://elsewhere.example\r\n")
                .find("Unable to start request."),
            std::string::npos);
  EXPECT_NE(ask(port, "/svca/index.htm?action=addhub&vhxname=HUB%3COLD&servicename=svcc&aliasname=C")
                .find("Unable to start request."),
            std::string::npos);
  EXPECT_EQ(readFile(dir / "HTML" / "zafxhubs.xml").find("svcc"), std::string::npos);

  std::string added = ask(port, add);
  EXPECT_NE(added.find("start page"), std::string::npos) << added;
  std::vector<int> newPort = ports({"svcc"});
  ASSERT_EQ(newPort.size(), 1u);
  EXPECT_NE(get(newPort[0], "/svcc/index.htm").find("start page"), std::string::npos);
  EXPECT_NE(readFile(dir / "HTML" / "zafxhubs.xml").find("<Service_Name>svcc</Service_Name>"),
            std::string::npos);

  EXPECT_NE(ask(port, "/svca/index.htm?action=delhub&DelHubList=%233", kOperator)
                .find("Unable to start request."),
            std::string::npos);
  // A hub the file does not have: refused, nothing removed.
  const std::string before = readFile(dir / "HTML" / "zafxhubs.xml");
  EXPECT_NE(ask(port, "/svca/index.htm?action=delhub&DelHubList=%2399").find("Unable to start request."),
            std::string::npos);
  EXPECT_EQ(readFile(dir / "HTML" / "zafxhubs.xml"), before);
  std::string removed = ask(port, "/svca/index.htm?action=delhub&DelHubList=%233");
  EXPECT_NE(removed.find("start page"), std::string::npos) << removed;
  EXPECT_EQ(readFile(dir / "HTML" / "zafxhubs.xml").find("svcc"), std::string::npos);
}

// A stop while requests wait on the hub or on another endpoint: a statement that would run for
// hours and a redirect to an endpoint that takes the connection and never answers. Both requests
// are interrupted and the host ends within 10 s of SIGTERM (5 s of them the closing pause).
class WebServerStoppedWhileRequestsWait : public WebServerWithHubs {
 protected:
  void SetUp() override {
    silent = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(silent, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(silent, 8), 0);  // connections complete in the queue; none is answered
    socklen_t length = sizeof address;
    ASSERT_EQ(::getsockname(silent, reinterpret_cast<sockaddr*>(&address), &length), 0);
    silentEndpoint = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/soap";
    extraEnvironment = {"ZAF_REDIRECT_ENDPOINTS=" + silentEndpoint};
    WebServerWithHubs::SetUp();
  }
  void TearDown() override {
    WebServerWithHubs::TearDown();
    if (acceptedByPeer >= 0) ::close(acceptedByPeer);
    if (silent >= 0) ::close(silent);
  }
  // Sends a request on a connection of its own and leaves it waiting for its answer.
  int sendAndLeave(int port, const std::string& request) {
    int fd = connectTo(port);
    EXPECT_GE(fd, 0);
    if (fd >= 0) sendAll(fd, request);
    return fd;
  }
  int silent = -1;
  int acceptedByPeer = -1;
  std::string silentEndpoint;
};

TEST_F(WebServerStoppedWhileRequestsWait, AStopInterruptsAHubStatementAndARedirect) {
  int port = listening[0];
  std::string join = "SELECT%20COUNT(*)%20FROM%20SMP.SMPDISK%20T0";
  for (int i = 1; i < 20; ++i) join += ",%20SMP.SMPDISK%20T" + std::to_string(i);
  int statement = sendAndLeave(
      port, "GET /svca/?action=start&table=SMP.SMPDISK&sql=" + join + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
                kAdmin + "Connection: close\r\n\r\n");
  const std::string soapUser = "<userid>SYSADMIN</userid><password>s3cret-pw</password>";
  const std::string forwarded =
      "<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\">"
      "<SOAP-ENV:Body><QV_Get><table>SMP.SMPDISK</table></QV_Get></SOAP-ENV:Body>"
      "</SOAP-ENV:Envelope>";
  const std::string body =
      "<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\">"
      "<SOAP-ENV:Body><QV_Redirect>" + soapUser + "<request endpoint=\"" + silentEndpoint + "\">" +
      forwarded + "</request></QV_Redirect></SOAP-ENV:Body></SOAP-ENV:Envelope>";
  int redirect = sendAndLeave(port, "POST /svca/ HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: "
                                    "text/xml\r\nConnection: close\r\nContent-Length: " +
                                        std::to_string(body.size()) + "\r\n\r\n" + body);
  ASSERT_GE(statement, 0);
  ASSERT_GE(redirect, 0);
  // Both requests are under way: the hub's database works and the other endpoint has its request.
  ASSERT_TRUE(eventually([&] { return serverReadAll(statement, port) && serverReadAll(redirect, port); }));
  ASSERT_TRUE(eventually([&] {
    int waiting = ::accept4(silent, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (waiting < 0) return false;
    acceptedByPeer = waiting;
    return true;
  }));
  auto stopped = std::chrono::steady_clock::now();
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  EXPECT_EQ(waitExit(10s), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - stopped, 10s);
  ::close(statement);
  ::close(redirect);
}

}  // namespace
