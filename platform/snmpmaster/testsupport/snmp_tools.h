// For tests: net-snmp's command-line tools run against 127.0.0.1 only, and a free UDP port.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

extern char** environ;

namespace snmptest {

// A UDP port free on 127.0.0.1 now (0 when none was found).
inline uint16_t freeUdpPort() {
  for (int attempt = 0; attempt < 50; ++attempt) {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                 ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0;
    ::close(fd);
    if (bound) return ntohs(address.sin_port);
  }
  return 0;
}

// Runs a program with `words` (words[0] its path); its exit status (-1 when it did not run or
// was killed) and its standard output. Standard error is dropped.
inline std::pair<int, std::string> runProgram(std::vector<std::string> words) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return {-1, ""};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> arguments;
  for (std::string& word : words) arguments.push_back(word.data());
  arguments.push_back(nullptr);
  pid_t pid = 0;
  int spawned = posix_spawnp(&pid, words[0].c_str(), &actions, nullptr, arguments.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  std::string output;
  char buffer[4096];
  ssize_t got;
  while (spawned == 0 && (got = ::read(out[0], buffer, sizeof buffer)) > 0) {
    output.append(buffer, static_cast<size_t>(got));
  }
  ::close(out[0]);
  int status = 0;
  if (spawned == 0) ::waitpid(pid, &status, 0);
  return {spawned == 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1, output};
}

// `snmpget -v2c` of one numeric OID at 127.0.0.1:<port>, the value alone ("-Oqv"), with the
// time-out and retries given. Exit status 0 and the value, or non-zero (no answer, refused).
inline std::pair<int, std::string> snmpget(uint16_t port, const std::string& community,
                                           const std::string& oid, int timeoutSeconds = 5,
                                           int retries = 1) {
  auto result = runProgram({"snmpget", "-v2c", "-c", community, "-m", "", "-On", "-Oqv",
                            "-t", std::to_string(timeoutSeconds), "-r", std::to_string(retries),
                            "127.0.0.1:" + std::to_string(port), oid});
  while (!result.second.empty() && result.second.back() == '\n') result.second.pop_back();
  return result;
}

constexpr const char* kSysDescr = ".1.3.6.1.2.1.1.1.0";
constexpr const char* kSysObjectId = ".1.3.6.1.2.1.1.2.0";

}  // namespace snmptest
