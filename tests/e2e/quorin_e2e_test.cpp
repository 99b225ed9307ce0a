// The real quorin delivering to the real dacoru (TEST NODP) over loopback. The agents' interface
// range is a free run of ports whose first two the test holds: dacoru serves on the third. On
// the first port a scripted agent answers quorin's discovery call by registering with quorin's
// proxy as a subnode and from 127.0.0.2 first; quorin must ignore both and deliver to dacoru.
// zilctl then lists what dacoru received.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "framework/proxy/agent_rpc.h"
#include "framework/proxy/agent_service.h"
#include "framework/proxy/marshal.h"
#include "framework/proxy/proxy_stubs.h"
#include "framework/proxy/testsupport/port_range.h"
#include "platform/process/process.h"
#include "platform/rpc/rpc_frame.h"
#include "platform/rpc/rpc_repr.h"
#include "platform/rpc/rpc_socket.h"
#include "tests/e2e/testsupport/agent_process.h"
#include "tests/e2e/testsupport/e2e_process.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

using e2e::eventually;
using e2e::readFile;

// Fills exactly `length` bytes, looping because a stream read may return fewer than asked for.
// Each wait for data gets its own 20 s, so a silent peer gives false instead of hanging the test.
// A length of 0 is true at once without reading, which is how an empty body passes.
bool readAll(int fd, uint8_t* data, size_t length) {
  while (length > 0) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 20000) <= 0) return false;
    ssize_t got = ::read(fd, data, length);
    // End of stream and a read error both fail; bytes read so far stay in the buffer, so a caller
    // must not use it after false.
    if (got <= 0) return false;
    data += got;
    length -= static_cast<size_t>(got);
  }
  return true;
}

// One call of the proxy interface over a connection made from `source`; the reply's stub data.
std::vector<uint8_t> proxyCall(const char* source, uint32_t port, uint32_t operation, const std::vector<uint8_t>& body) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in from{};
  from.sin_family = AF_INET;
  inet_pton(AF_INET, source, &from.sin_addr);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
  std::vector<uint8_t> reply;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) == 0 &&
      ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) {
    FrameHeader header;
    header.drep = ZOBR1_StaticData;
    header.interfaceId = proxyInterfaceSpec().id;
    header.interfaceVersion = proxyInterfaceSpec().version;
    header.operation = operation;
    header.callId = 1;
    header.bodyLength = static_cast<uint32_t>(body.size());
    std::vector<uint8_t> frame(kFrameHeaderSize);
    encodeFrameHeader(header, frame.data());
    frame.insert(frame.end(), body.begin(), body.end());
    uint8_t answer[kFrameHeaderSize];
    FrameHeader got;
    if (::write(fd, frame.data(), frame.size()) == static_cast<ssize_t>(frame.size()) &&
        readAll(fd, answer, sizeof answer) &&
        decodeFrameHeader(answer, sizeof answer, FrameSide::kClient, &got) == 0) {
      // The length in the reply's header sizes the buffer before the second read. A body that
      // breaks off is cleared, so partial data never reaches the caller.
      reply.resize(got.bodyLength);
      if (!readAll(fd, reply.data(), reply.size())) reply.clear();
    }
  }
  ::close(fd);
  return reply;
}

// The scripted agent on one port: takes one discovery call, registers with the caller's proxy as
// a node from 127.0.0.2 and as a subnode, then answers the call.
class ScriptedAgent {
 public:
  // The range's hold on the port has to go before this socket can bind it. Another process could
  // take the port in between; a constructor returns nothing, so the outcome is kept for bound(),
  // which the test asserts. The thread starts last, once the members it reads are set.
  explicit ScriptedAgent(PortRange& range, uint32_t index) {
    range.release(index);
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(range.port(index)));
    inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
    bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && ::listen(fd_, 8) == 0;
    thread_ = std::thread([this] { serve(); });
  }
  // The order matters: the flag ends the loop, the join waits for a call still being answered, and
  // only then is the descriptor closed that the thread polls.
  ~ScriptedAgent() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  bool bound() const { return bound_; }
  // Written by the serving thread and read by the test's, hence atomic. It counts four-byte
  // replies from the proxy, without looking at the status in them; 2 means both registrations were
  // answered.
  std::atomic<int> registrationsAnswered{0};
  std::atomic<bool> called{false};

 private:
  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      // The short time-out is what lets the loop notice `stop_` when nobody connects: an idle
      // agent ends within about 50 ms.
      if (::poll(&p, 1, 50) <= 0) continue;
      int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      answer(client);
      ::close(client);
    }
  }
  // Both registrations are made before the reply is written, so they reach the proxy while the
  // caller's discovery call is still open.
  void answer(int client) {
    uint8_t bytes[kFrameHeaderSize];
    FrameHeader request;
    if (!readAll(client, bytes, sizeof bytes) ||
        decodeFrameHeader(bytes, sizeof bytes, FrameSide::kServer, &request) != 0) {
      return;
    }
    std::vector<uint8_t> body(request.bodyLength);
    if (!readAll(client, body.data(), body.size())) return;
    // Set once a whole request was read, whatever its command turns out to be.
    called = true;
    StartAgentRequest start = readStartAgentRequest(body.data(), body.size(), request.drep);
    AgentCommand command = parseAgentCommand(start.text);
    uint32_t proxyPort = 0;
    if (command.kind == AgentCommand::kRegister) {
      RpcSocketAddress proxy{};
      uint32_t length = sizeof proxy, st = 0;
      socket__from_name(0, command.argument.c_str(), static_cast<uint32_t>(command.argument.size()), 0, &proxy,
                        &length, &st);
      if (st == 0) proxyPort = proxy.port;
    }
    if (proxyPort != 0) {
      // A node from another host.
      std::vector<uint8_t> area(512);
      StubWriter node(area.data(), area.size());
      // Hides the frame header of the same name inside this block; the reply further down is built
      // from the outer one.
      RegisterRequest request;
      std::strcpy(request.node, "peer:THRU");
      request.port = 1;
      request.managerVersion = 2;
      writeRegisterRequest(node, request);
      if (proxyCall("127.0.0.2", proxyPort, proxy_operation::kRegister,
                    std::vector<uint8_t>(area.begin(), area.begin() + node.length())).size() == 4) {
        ++registrationsAnswered;
      }
      // A subnode (no address of its own) through it.
      StubWriter sub(area.data(), area.size());
      // These arrays are written whole, so their sizes are the field widths of the request and the
      // initializers zero the rest: the 9 characters of "peer:THRU" go out as 33 bytes. Changing a
      // size moves every field after it.
      char thrunode[33] = "peer:THRU";
      const char list[] = "peer:SUB,";
      char affinity[45] = {}, product[9] = "XO", version[11] = "06.10.00", status[2] = "Y";
      sub.bytes(thrunode, sizeof thrunode);
      // The list is preceded by three counts: its length without the terminator, then twice its
      // size with it. For "peer:SUB," that is 9, 10, 10, followed by 10 bytes.
      sub.u16(static_cast<uint16_t>(std::strlen(list)));
      sub.u16(sizeof list);
      sub.u16(sizeof list);
      sub.bytes(list, sizeof list);
      sub.bytes(affinity, sizeof affinity);
      sub.bytes(product, sizeof product);
      sub.bytes(version, sizeof version);
      sub.bytes(status, sizeof status);
      if (proxyCall("127.0.0.1", proxyPort, proxy_operation::kRegisterSubnode,
                    std::vector<uint8_t>(area.begin(), area.begin() + sub.length())).size() == 4) {
        ++registrationsAnswered;
      }
    }
    std::vector<uint8_t> reply(kFrameHeaderSize + 12);
    // Starting from the request's header keeps the fields that tie the reply to its call, such as
    // the call id. What differs in a reply is then overwritten; the body length of 12 is the three
    // 32-bit words below.
    FrameHeader header = request;
    header.kind = FrameKind::kReply;
    header.drep = ZOBR1_StaticData;
    header.bodyLength = 12;
    header.status = 0;
    encodeFrameHeader(header, reply.data());
    StubWriter w(reply.data() + kFrameHeaderSize, 12);
    w.u32(start.requestHandle);
    w.u32(0);
    w.u32(0);
    (void)!::write(client, reply.data(), reply.size());
  }

  int fd_ = -1;
  bool bound_ = false;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

class QuorinE2E : public ::testing::Test, protected e2e::AgentProcess {
 protected:
  QuorinE2E() : AgentProcess("quorin_e2e") {}
  void SetUp() override {
    ::signal(SIGPIPE, SIG_IGN);
    ASSERT_FALSE(dir.empty());
    // Must come before startAgent(): dacoru can only serve on the third port once the test has let
    // go of it. The first two stay held.
    range_.release(2);
    startAgent();
  }
  // The agent is ended before its output is printed, so that a failure report includes what it
  // wrote while stopping.
  void TearDown() override {
    terminate(30s);
    if (HasFailure()) std::cerr << "---- agent output\n" << output() << "----\n";
  }

  // The settings of the agents' interface and the RPC runtime, then `extra`.
  std::vector<std::string> settings(std::vector<std::string> extra) {
    // dacoru and the commands run against it get the same base port, scan range and control socket
    // from here, so they look for each other in the same place. The scan range of 10 matches the
    // size of `range_`.
    std::vector<std::string> all = {"QVAGX_IP_PORT=" + std::to_string(range_.base()), "ZUN_SCAN_RANGE=10",
                                    "ZOB_LLB_PORT=0",  // no broker daemon is asked
                                    "ZIL_CONTROL_SOCKET=" + socket};
    all.insert(all.end(), extra.begin(), extra.end());
    return all;
  }

  // Two separate waits: an answer on the control socket does not yet show that the agents'
  // interface is up. A failed assertion here is fatal within SetUp, so the test body is then
  // skipped.
  void startAgent() {
    ASSERT_TRUE(spawnAgent(DACORU_PATH, {"TEST", "NODP"}, settings({})));
    ASSERT_TRUE(eventually([&] { return zilctl({"identity"}).first == 0; }));
    // The agents' interface is served on the third port: the test holds the first two.
    ASSERT_TRUE(eventually([&] {
      return output().find("Agents' interface served on port " + std::to_string(range_.port(2))) != std::string::npos;
    }, std::chrono::seconds(30)));
  }

  std::pair<int, std::string> runWith(std::vector<std::string> argv, std::vector<std::string> extra = {}) {
    std::string out, err;
    // `options` keeps a pointer to this vector, so it has to live until runProcess returns.
    std::vector<std::string> env = withoutAgentSettings(settings(std::move(extra)));
    ProcessOptions options;
    options.environment = &env;
    ProcessResult result = runProcess(argv, &out, &err, options);
    // -1 marks a program that did not run to an exit code of its own. The text is all of standard
    // output followed by all of standard error, not in the order written.
    return {result.outcome == ProcessOutcome::kRan ? result.exitCode : -1, out + err};
  }
  std::pair<int, std::string> quorin(std::vector<std::string> words, std::vector<std::string> extra = {}) {
    words.insert(words.begin(), QUORIN_PATH);
    return runWith(words, std::move(extra));
  }
  std::pair<int, std::string> zilctl(std::vector<std::string> words) {
    words.insert(words.begin(), {ZILCTL_PATH, "-s", socket, "-w", "30"});
    return runWith(words);
  }
  // The listing's rows split at tabs (header and OK line left out).
  std::vector<std::vector<std::string>> rows(const char* command) {
    return e2e::listingRows(zilctl({command}).second);
  }
  std::string agentPort() { return "ip:#127.0.0.1[" + std::to_string(range_.port(2)) + "]"; }

  PortRange range_{10};
};

TEST_F(QuorinE2E, DiscoveryIgnoresOtherRegistrationsAndDeliversTheMessage) {
  ScriptedAgent peer(range_, 0);
  ASSERT_TRUE(peer.bound());
  // One worker: the ports are called in order, so the scripted agent registers first.
  auto [code, output] = quorin({"-c", "Disk", "-s", "Critical", "disk full"},
                               {"ZUN_DISCOVER_THREADS=1", "QVAGX_AGENT_SOCK=ip:127.0.0.1"});
  EXPECT_EQ(code, 0) << output;
  EXPECT_TRUE(peer.called);
  // Shows that the proxy replied to both registrations, so the delivery to dacoru is not merely
  // due to their never having arrived.
  EXPECT_EQ(peer.registrationsAnswered, 2);
  auto messages = rows("messages");
  ASSERT_EQ(messages.size(), 1u);
  ASSERT_EQ(messages[0].size(), 7u);
  EXPECT_EQ(messages[0][4], "Disk");
  EXPECT_EQ(messages[0][3], "Critical");
  EXPECT_EQ(messages[0][6], "disk full");
  // Only the length of this column is checked, not its content.
  EXPECT_EQ(messages[0][5].size(), 16u);
}

TEST_F(QuorinE2E, ExplicitRoadTraceCommandAndForNode) {
  auto [code, output] = quorin({"-h", agentPort(), "-c", "Net", "link down"});
  EXPECT_EQ(code, 0) << output;
  auto trace = quorin({"-h", agentPort(), "-t", "ls", "-l"});
  EXPECT_EQ(trace.first, 0) << trace.second;

  // -f with the agent's origin node, by discovery.
  std::string identity = zilctl({"identity"}).second;
  std::string origin;
  std::istringstream in(identity);
  for (std::string line; std::getline(in, line);) {
    // Takes what follows the tab: "originnode", a tab and "abc" give "abc".
    if (line.rfind("originnode\t", 0) == 0) origin = line.substr(line.find('\t') + 1);
  }
  ASSERT_FALSE(origin.empty()) << identity;
  // Here -h names a host without a port in brackets, unlike agentPort().
  auto forNode = quorin({"-h", "127.0.0.1", "-f", origin, "-s", "Warning", "for the node"});
  EXPECT_EQ(forNode.first, 0) << forNode.second;

  auto messages = rows("messages");
  // Three commands were sent but two messages are listed: the trace command goes to its own
  // listing.
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0][4], "Net");
  EXPECT_EQ(messages[0][6], "link down");
  EXPECT_EQ(messages[1][3], "Warning");
  EXPECT_EQ(messages[1][6], "for the node");
  auto traces = rows("traces");
  ASSERT_EQ(traces.size(), 1u);
  // The words after -t are joined with a blank after each one, hence the blank at the end.
  EXPECT_EQ(traces[0][2], "trace:ls -l ");  // recorded, never run
}

// The message is data: what it holds neither cuts it nor overrides the options' fields.
TEST_F(QuorinE2E, TheMessageTextNeverChangesItsOwnFields) {
  // Holds parentheses, semicolons and field assignments that contradict the -s and -c given below;
  // the last column must return it unchanged.
  const std::string text = "please SENDTO(bob) now;severity=Fatal;category=Inject";
  auto [code, output] = quorin({"-h", agentPort(), "-c", "Disk", "-s", "Minor", text});
  EXPECT_EQ(code, 0) << output;
  auto messages = rows("messages");
  ASSERT_EQ(messages.size(), 1u);
  ASSERT_EQ(messages[0].size(), 7u);
  EXPECT_EQ(messages[0][3], "Minor");
  EXPECT_EQ(messages[0][4], "Disk");
  EXPECT_EQ(messages[0][6], text);
}

TEST_F(QuorinE2E, UsageAndAddressErrorsExitOne) {
  // The first four break the command line: no words, an unknown option, two messages, -h without a
  // value. The last two are addresses that are not accepted.
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"-x", "m"},
      {"-c", "Disk", "a", "b"},
      {"-c", "Disk", "-h"},
      {"-h", "myhost[1918]", "m"},
      {"-h", "zz:#127.0.0.1[5]", "m"},
  };
  for (const auto& words : cases) {
    auto [code, output] = quorin(words);
    EXPECT_EQ(code, 1) << output;
  }
  EXPECT_NE(quorin({}).second.find("Usage:"), std::string::npos);
  // dacoru was running throughout, so an empty listing shows that none of the cases delivered
  // anything.
  EXPECT_TRUE(rows("messages").empty());
}

// With no listener the proxy cannot start and no agent could ever register: exit 3 at once, not 2
// after the 90-second search.
TEST_F(QuorinE2E, AProxyThatCannotListenExitsThree) {
  // The first is a well-formed address reserved for documentation, which no local interface should
  // have, so listening on it fails; the second is no address at all. The setting goes to quorin
  // alone, as dacoru is already running.
  for (const char* address : {"192.0.2.1", "not-an-address"}) {
    auto [code, output] = quorin({"-c", "Disk", "disk full"}, {std::string("ZOB_RPC_LISTEN_ADDRESS=") + address});
    EXPECT_EQ(code, 3) << address << "\n" << output;
    EXPECT_NE(output.find("Unable to start the proxy."), std::string::npos) << output;
  }
  EXPECT_TRUE(rows("messages").empty());
}

}  // namespace
