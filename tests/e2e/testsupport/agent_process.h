// The real dacoru (or a link to it) as the end-to-end tests start it: a temporary directory of its
// own with the product specification and the attribute directory, a free DCH port, the
// framework's control socket in the directory, and the agent's standard output and error in
// agent.log there. A fixture derives from AgentProcess (beside ::testing::Test) and starts the
// agent with spawnAgent.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "platform/base/testsupport/loopback_ports.h"
#include "tests/e2e/testsupport/e2e_process.h"

namespace e2e {

// A port free for TCP and UDP on 127.0.0.1 now (the agent's DCH port takes both); 0 when none was
// found. It is taken below the system's ephemeral range (testports), so that a test running at the
// same time can never be handed the port between this check and the agent's bind (or between two
// starts of one agent).
inline uint16_t freeTcpAndUdpPort() {
  for (unsigned attempt = 0; attempt < 200; ++attempt) {
    const uint16_t port = testports::candidateRun(attempt);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    int tcp = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    bool bound = ::bind(tcp, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    int udp = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    bound = bound && ::bind(udp, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(udp);
    ::close(tcp);
    if (bound) return port;
  }
  return 0;
}

// The product specification (prodspec.txt items) the tests give the agent.
inline const std::map<int, std::string> kAgentProductSpec = {
    {1, "OX"},
    {2, "XO"},
    {3, "Vorlan Universal Agent"},
    {4, "%VRL.STATIC134          0000000001000Jyw0a7"},
    {6, "Universal Agent"},
    {7, "000000000000000000000000000000000000000W000"},
    {31, "ZOXATBLS"},
};

class AgentProcess {
 public:
  // Makes "/tmp/<name>_XXXXXX" with prodspec/prodspec.txt (kAgentProductSpec) and attrlib/ (dir
  // stays empty when no directory was made).
  explicit AgentProcess(const std::string& name) {
    std::string pattern = "/tmp/" + name + "_XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) return;
    dir = pattern;
    std::filesystem::create_directories(dir / "prodspec");
    std::filesystem::create_directories(dir / "attrlib");
    socket = (dir / "zil.sock").string();
    writeProductSpec(kAgentProductSpec);
  }
  // Kills an agent still running and removes the directory.
  ~AgentProcess() {
    if (pid > 0 && ::waitpid(pid, nullptr, WNOHANG) == 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    if (!dir.empty()) std::filesystem::remove_all(dir);
  }
  AgentProcess(const AgentProcess&) = delete;
  AgentProcess& operator=(const AgentProcess&) = delete;

  void writeProductSpec(const std::map<int, std::string>& items) {
    std::ofstream spec(dir / "prodspec" / "prodspec.txt");
    for (const auto& [item, text] : items) spec << item << "=" << text << "\n";
  }

  // This process's environment without any of the agent's, the agents' interface's, the RPC
  // runtime's or the trace's settings, and `extra` in front of it.
  static std::vector<std::string> withoutAgentSettings(const std::vector<std::string>& extra = {}) {
    return environmentWith(extra, {"QVAGX_", "ZUN_", "ZIL_", "ZOXA_", "ZOB_", "ZOX0_", "ZYT_TRACE=",
                                   "NOTIFY_SOCKET=", "ATTRLIB="});
  }

  // Starts `program` (dacoru or a link to it; argv[0] its file name) with `words`, in the
  // directory, with withoutAgentSettings(extra) and then the agent's own settings: the control
  // socket, the DCH port, the product specification, registry and attribute directories, and
  // ZYT_TRACE=flow (which an entry of `extra` overrides, standing first). The DCH port is picked
  // at the first start, as late as possible (a port found free can be taken by anyone until the
  // agent binds it), and kept for later starts. Sets pid; false when no port was free or the
  // program could not be spawned.
  bool spawnAgent(const std::string& program, std::vector<std::string> words,
                  const std::vector<std::string>& extra = {}) {
    if (port == 0) port = freeTcpAndUdpPort();
    if (port == 0) return false;
    std::vector<std::string> environment = withoutAgentSettings(extra);
    environment.push_back("ZIL_CONTROL_SOCKET=" + socket);
    environment.push_back("ZOXA_DCH_PORT=" + std::to_string(port));
    environment.push_back("ZOX0_PRODSPEC_DIR=" + (dir / "prodspec").string());
    environment.push_back("ZOX0_REGISTRY_DIR=" + (dir / "registry").string());
    environment.push_back("ATTRLIB=" + (dir / "attrlib").string());
    environment.push_back("ZYT_TRACE=flow");
    std::vector<char*> envp = pointersTo(environment);
    words.insert(words.begin(), std::filesystem::path(program).filename().string());
    std::vector<char*> argv = pointersTo(words);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    std::string log = (dir / "agent.log").string();
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
    int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    return spawned == 0;
  }

  // What the agent wrote (standard output and error).
  std::string output() const { return readFile(dir / "agent.log"); }

  // Ends a running agent with SIGTERM, with SIGKILL when it has not ended within `limit`.
  void terminate(std::chrono::milliseconds limit) {
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    if (waitExit(pid, limit) == -1) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    pid = 0;
  }

  std::filesystem::path dir;
  std::string socket;  // the framework's control socket
  uint16_t port = 0;   // the DCH port, from the first start on
  pid_t pid = 0;       // the agent, while it runs
};

}  // namespace e2e
