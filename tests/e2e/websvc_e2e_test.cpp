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
#include "platform/hub/hub_registry.h"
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

// The host on the fixture hub: HUB_ALPHA as svca (does not validate users), HUB_GUARD as svcb
// (validates users, no lists).
class WebServerOnFixtureHub : public WebServerProcess {
 protected:
  // Starts the host in "test" mode with both hubs; `alphaAccess` is HUB_ALPHA's access lists.
  void startHubs(const std::string& alphaAccess, std::vector<std::string> environment) {
    std::ofstream file(dir / "HTML" / "zafxhubs.xml");
    file << "<?xml version=\"1.0\"?>\n<ENTERPRISE>\n"
         << "<HUB>\n<VHX_Name>HUB_ALPHA</VHX_Name>\n<Service_Name>svca</Service_Name>\n"
         << "<Alias>A</Alias>\n" << alphaAccess << "</HUB>\n"
         << "<HUB>\n<VHX_Name>HUB_GUARD</VHX_Name>\n<Service_Name>svcb</Service_Name>\n"
         << "<Alias>B</Alias>\n</HUB>\n</ENTERPRISE>\n";
    file.close();
    environment.push_back("ZIV_HUB_REGISTRY=" + fixture.registry().string());
    environment.push_back("QV_ATTRLIB=" + hub_testing::fixtureDirectory().string());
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

  hub_testing::FixtureHub fixture;
  std::vector<int> listening;
};

// Query-string requests against the fixture hub, the user SYSADMIN in HUB_ALPHA's update list.
class WebServerWithHubs : public WebServerOnFixtureHub {
 protected:
  void SetUp() override {
    WebServerProcess::SetUp();
    std::vector<std::string> environment = {"ZAF_HUB_FILE=zafxhubs.xml"};
    environment.insert(environment.end(), extraEnvironment.begin(), extraEnvironment.end());
    startHubs("<Access><Update><User>SYSADMIN</User></Update></Access>\n", environment);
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

namespace {

// A whole HTTP exchange from the loopback address `source` (127.0.0.0/8), until the server
// closes; "connect failed" when nothing answers.
std::string exchangeFrom(const char* source, int port, const std::string& bytes) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  ::inet_pton(AF_INET, source, &local.sin_addr);
  sockaddr_in server{};
  server.sin_family = AF_INET;
  server.sin_port = htons(static_cast<uint16_t>(port));
  server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&server), sizeof server) != 0) {
    ::close(fd);
    return "connect failed";
  }
  timeval timeout{60, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  rawSend(fd, bytes);
  std::string reply = readReply(fd);
  ::close(fd);
  return reply;
}

// A POST of `body` as XML.
std::string postBody(int port, const std::string& body, const char* source = "127.0.0.1") {
  return exchangeFrom(source, port,
                      "POST /soap HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                          "\r\nContent-Type: text/xml\r\nContent-Length: " +
                          std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
}

// A SOAP POST of `method` (the method element, whole) in an envelope.
std::string postSoap(int port, const std::string& method, const char* source = "127.0.0.1") {
  return postBody(port,
                  "<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\">"
                  "<SOAP-ENV:Body>" + method + "</SOAP-ENV:Body></SOAP-ENV:Envelope>",
                  source);
}

// The value of the handle attribute of a reply's TABLE element; "" when it has none.
std::string handleOf(const std::string& reply) {
  std::smatch match;
  return std::regex_search(reply, match, std::regex("<TABLE [^>]*handle=\"([0-9]+)\""))
             ? std::string(match[1])
             : std::string();
}

std::string faultOf(const std::string& reply) {
  std::smatch match;
  return std::regex_search(reply, match, std::regex("<faultstring>([^<]*)</faultstring>"))
             ? std::string(match[1])
             : std::string();
}

// The value of a reply header (name as sent, compared exactly); "" when the reply has none.
std::string headerOf(const std::string& reply, const std::string& name) {
  size_t end = reply.find("\r\n\r\n");
  std::string head = reply.substr(0, end);
  size_t at = head.find("\r\n" + name + ": ");
  if (at == std::string::npos) return "";
  at += name.size() + 4;
  return head.substr(at, head.find("\r\n", at) - at);
}

}  // namespace

// Hostile bodies of a client not yet known: what would take memory in the parser is refused
// before it is built.
TEST_F(WebServerWithHubs, BodiesThatWouldTakeMemoryBeforeALoginAreRefused) {
  int port = listening[0];
  std::string entityInAttribute =
      "<!DOCTYPE t [<!ENTITY e \"" + std::string(280, 'e') + "\">]><QV_Get><table name=\"";
  for (int i = 0; i < 200000; ++i) entityInAttribute += "&e;";
  entityInAttribute += "\">SMP.SMPDISK</table></QV_Get>";
  std::string emptyAttributes = "<QV_Get><table";
  for (int i = 0; i < 60000; ++i) emptyAttributes += " a" + std::to_string(i) + "=''";
  emptyAttributes += ">SMP.SMPDISK</table></QV_Get>";
  struct Case {
    const char* name;
    std::string body;
    const char* detail;
  } cases[] = {
      {"entities in an attribute", entityInAttribute, "amplification"},
      {"empty attributes", emptyAttributes, "elements and attributes"},
  };
  for (const Case& c : cases) {
    std::string reply = postBody(port, c.body);
    EXPECT_EQ(faultOf(reply), "XML parse error") << c.name << ": " << reply.substr(0, 2000);
    EXPECT_NE(reply.find(c.detail), std::string::npos) << c.name << ": " << reply.substr(0, 2000);
  }
  // The server still answers.
  EXPECT_NE(get(port, "/svca/index.htm").find("start page"), std::string::npos);
}

// A stored request run by QV_Execute needs no password of its own, and a file holding one is not
// served to anybody.
TEST_F(WebServerWithHubs, StoredRequestsRunWithTheCallersLoginAndTheirPasswordsAreNotServed) {
  int port = listening[1];  // HUB_GUARD validates users
  std::ofstream(dir / "HTML" / "stored.xml")
      << "<QV_Get><table>SMP.SMPDISK</table><column>DISKNAME</column></QV_Get>";
  std::ofstream(dir / "HTML" / "secret.xml")
      << "<QV_Get><userid>SYSADMIN</userid><SOAP:Password >s3cret-pw</SOAP:Password>"
         "<table>SMP.SMPDISK</table></QV_Get>";
  std::ofstream(dir / "HTML" / "notes.txt") << "the <passwords> list is elsewhere";

  std::string run = postSoap(port, "<QV_Execute><userid>SYSADMIN</userid><password>s3cret-pw"
                                   "</password><filename>stored.xml</filename></QV_Execute>");
  EXPECT_EQ(faultOf(run), "") << run;
  EXPECT_NE(run.find("<Diskname>C:</Diskname>"), std::string::npos) << run;
  // The caller's login is still checked, and a stored request of no credentials runs with no
  // others.
  std::string wrong = postSoap(port, "<QV_Execute><userid>SYSADMIN</userid><password>nope"
                                     "</password><filename>stored.xml</filename></QV_Execute>");
  EXPECT_EQ(faultOf(wrong), "Hub User Access List Validation Failed.") << wrong;

  std::string served = get(port, "/svcb/secret.xml");
  EXPECT_EQ(served.find("s3cret-pw"), std::string::npos) << served;
  EXPECT_NE(served.find("File holds a password and is not served"), std::string::npos) << served;
  EXPECT_NE(get(port, "/svcb/stored.xml").find("SMP.SMPDISK"), std::string::npos);
  EXPECT_NE(get(port, "/svcb/notes.txt").find("<passwords> list"), std::string::npos);
}

// Served files: what an update user exported is shown, never run as script for another visitor.
TEST_F(WebServerWithHubs, ServedFilesNeverRunAsScript) {
  int port = listening[0];
  std::string exported = postSoap(
      port,
      "<QV_Export><userid>SYSADMIN</userid><password>s3cret-pw</password>"
      "<filename>report.xml</filename><request><insert><html xmlns=\"http://www.w3.org/1999/xhtml\">"
      "<script>document.title='ran'</script></html></insert></request></QV_Export>");
  ASSERT_EQ(faultOf(exported), "") << exported;
  ASSERT_NE(readFile(dir / "HTML" / "report.xml").find("<script>"), std::string::npos);

  std::string file = get(port, "/svca/report.xml");
  EXPECT_EQ(file.rfind("HTTP/1.1 200", 0), 0u) << file;
  EXPECT_EQ(headerOf(file, "X-Content-Type-Options"), "nosniff") << file;
  std::string policy = headerOf(file, "Content-Security-Policy");
  EXPECT_NE(policy.find("sandbox"), std::string::npos) << file;
  EXPECT_EQ(policy.find("allow-scripts"), std::string::npos) << policy;
  EXPECT_NE(policy.find("script-src 'none'"), std::string::npos) << policy;
  // The server's own pages keep their scripts, and are not sniffed either.
  std::string page = get(port, "/svca/index.htm");
  EXPECT_EQ(headerOf(page, "X-Content-Type-Options"), "nosniff") << page;
  EXPECT_EQ(headerOf(page, "Content-Security-Policy"), "") << page;
}

// A change of the hub or the hub list that another site's page makes a browser send is refused;
// clients that send none of the headers a browser adds (scripts, telvic) keep working.
TEST_F(WebServerWithHubs, ChangesFromAnotherSiteAreRefused) {
  int port = listening[0];
  const std::string own = "http://127.0.0.1:" + std::to_string(port);
  const std::string insert =
      "/svca/?action=insert&table=SMP.SMPDISK&filter=ORIGINNODE;EQ;Primary:CSRF&"
      "filter=DISKNAME;EQ;X%3A";
  const std::string add = "/svca/index.htm?action=addhub&vhxname=HUB_OLD&servicename=svcx&aliasname=X";
  struct Case {
    const char* name;
    std::string target;
    std::string headers;
  } refused[] = {
      {"insert, foreign origin", insert, "Origin: http://elsewhere.example\r\n"},
      {"insert, foreign referer", insert, "Referer: http://elsewhere.example/page.html\r\n"},
      {"insert, opaque origin", insert, "Origin: null\r\n"},
      {"insert, cross-site fetch", insert, "Sec-Fetch-Site: cross-site\r\n"},
      {"delete, same-site fetch", "/svca/?action=delete&table=SMP.SMPDISK&filter=DISKNAME;EQ;C%3A",
       "Sec-Fetch-Site: same-site\r\n"},
      {"update, foreign origin", "/svca/?action=update&table=SMP.SMPDISK&filter=DISKNAME;EQ;C%3A",
       "Origin: http://elsewhere.example\r\n"},
      {"pre-built text", "/svca/?action=start&table=SMP.SMPDISK&sql=DELETE%20FROM%20SMP.SMPDISK",
       "Sec-Fetch-Site: cross-site\r\n"},
      {"addhub, an image without referrer", add, "Sec-Fetch-Site: cross-site\r\n"},
      {"delhub, an image without referrer", "/svca/index.htm?action=delhub&DelHubList=%232",
       "Sec-Fetch-Site: cross-site\r\n"},
  };
  for (const Case& c : refused) {
    std::string reply = ask(port, c.target, std::string(kAdmin) + c.headers);
    EXPECT_NE(reply.find("Unable to start request."), std::string::npos) << c.name << ": " << reply;
  }
  EXPECT_EQ(ask(port, "/svca/?action=start&table=SMP.SMPDISK&filter=ORIGINNODE;EQ;Primary:CSRF")
                .find("<Diskname>X:</Diskname>"),
            std::string::npos);
  EXPECT_NE(readFile(dir / "HTML" / "zafxhubs.xml").find("HUB_GUARD"), std::string::npos);
  EXPECT_EQ(readFile(dir / "HTML" / "zafxhubs.xml").find("svcx"), std::string::npos);

  // The server's own pages, a typed address, and clients without browser headers: carried out.
  struct Allowed {
    const char* name;
    std::string headers;
  } allowed[] = {
      {"no browser headers", ""},
      {"own page", "Origin: " + own + "\r\nReferer: " + own + "/svca/index.htm\r\n"
                   "Sec-Fetch-Site: same-origin\r\n"},
      {"typed address", "Sec-Fetch-Site: none\r\n"},
  };
  for (const Allowed& a : allowed) {
    std::string reply = ask(port, insert, std::string(kAdmin) + a.headers);
    EXPECT_EQ(reply.rfind("HTTP/1.1 200", 0), 0u) << a.name << ": " << reply;
    EXPECT_EQ(reply.find("Unable to start request."), std::string::npos) << a.name << ": " << reply;
  }
  // A read from another site is no change.
  EXPECT_NE(ask(port, "/svca/?action=start&table=SMP.SMPDISK",
                std::string(kAdmin) + "Sec-Fetch-Site: cross-site\r\n")
                .find("<Diskname>C:</Diskname>"),
            std::string::npos);
}

// Persisted requests on hubs without user lists: one client address cannot fill the bound by
// claiming user ids, and a kept request does not outlive its user's password.
class WebServerKeepingRequests : public WebServerOnFixtureHub {
 protected:
  void SetUp() override {
    WebServerProcess::SetUp();
    startHubs("", {"ZAF_MAX_PERSISTED_PER_CLIENT=3"});
  }
  static std::string query(const std::string& attributes, const std::string& credentials) {
    return "<QV_Get" + attributes + ">" + credentials +
           "<table>SMP.SMPDISK</table><column>DISKNAME</column></QV_Get>";
  }
};

TEST_F(WebServerKeepingRequests, OneClientAddressCannotTakeEveryPlace) {
  int port = listening[0];
  for (int i = 0; i < 3; ++i) {
    std::string kept = postSoap(port, query(" persist=\"yes\"", "<userid>U" + std::to_string(i) +
                                                                    "</userid>"));
    EXPECT_NE(handleOf(kept), "") << kept;
  }
  std::string fourth = postSoap(port, query(" persist=\"yes\"", "<userid>U3</userid>"));
  EXPECT_EQ(faultOf(fourth), "Unable to start request (7)") << fourth;
  // Another client is still served.
  std::string other =
      postSoap(port, query(" persist=\"yes\"", "<userid>U9</userid>"), "127.0.0.2");
  EXPECT_NE(handleOf(other), "") << other;
}

TEST_F(WebServerKeepingRequests, AResumeChecksTheLoginAsANewRequestDoes) {
  int port = listening[1];  // HUB_GUARD validates users
  const std::string credentials = "<userid>SYSADMIN</userid><password>s3cret-pw</password>";
  std::string kept = postSoap(port, query(" persist=\"yes\"", credentials));
  std::string handle = handleOf(kept);
  ASSERT_NE(handle, "") << kept;
  std::string resumed = postSoap(port, query(" handle=\"" + handle + "\"", credentials));
  EXPECT_EQ(handleOf(resumed), handle) << resumed;

  // The password changes on the hub: the kept request answers no more with the old one.
  std::string error;
  auto registry = hub::loadRegistry(fixture.registry(), &error);
  ASSERT_TRUE(registry) << error;
  for (hub::HubUser& user : registry->find("HUB_GUARD")->users) {
    if (user.name == "SYSADMIN") user.passwordHash = hub::hashPassword("changed-pw");
  }
  ASSERT_TRUE(hub::saveRegistry(fixture.registry(), *registry, &error)) << error;
  std::string refused = postSoap(port, query(" handle=\"" + handle + "\"", credentials));
  EXPECT_EQ(faultOf(refused), "VHX logon validation failed.") << refused;
  EXPECT_EQ(refused.find("<Diskname>"), std::string::npos) << refused;
  // Nor with the new one: the request was ended.
  std::string renewed = postSoap(
      port, query(" handle=\"" + handle + "\"",
                  "<userid>SYSADMIN</userid><password>changed-pw</password>"));
  EXPECT_EQ(faultOf(renewed), "") << renewed;
  EXPECT_EQ(handleOf(renewed), "") << renewed;
}
