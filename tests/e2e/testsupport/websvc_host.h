// The web-services library's host program (tests/tools/websvc_host) as a process for end-to-end
// tests: started in a directory of its own with a served directory "HTML", its standard output
// and error in out.log and err.log there, its listeners' ports read from the lines it prints.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "tests/e2e/testsupport/e2e_process.h"

namespace e2e {

// One listener as the host's trace line tells it.
struct Listener {
  std::string scheme;  // "http" or "https"
  int port = 0;
};

class WebServiceHost {
 public:
  // `program` is the host's path (WEBSVC_HOST_PATH); `directory` must exist.
  WebServiceHost(std::string program, std::filesystem::path directory)
      : program_(std::move(program)), directory_(std::move(directory)) {
    std::filesystem::create_directories(directory_ / "HTML");
  }
  ~WebServiceHost() { kill(); }
  WebServiceHost(const WebServiceHost&) = delete;
  WebServiceHost& operator=(const WebServiceHost&) = delete;

  const std::filesystem::path& directory() const { return directory_; }
  std::filesystem::path html() const { return directory_ / "HTML"; }
  pid_t pid() const { return pid_; }
  std::string output() const { return readFile(directory_ / "out.log"); }
  std::string errors() const { return readFile(directory_ / "err.log"); }

  // This process's environment without its ZAF_, ZAQ_, ZYT_TRACE and NOTIFY_SOCKET settings, so
  // that a server started by a test takes only the settings the test gives it.
  static std::vector<std::string> environmentWithoutServerSettings() {
    std::vector<std::string> environment;
    for (char** entry = environ; *entry != nullptr; ++entry) {
      if (std::strncmp(*entry, "ZAF_", 4) != 0 && std::strncmp(*entry, "ZAQ_", 4) != 0 &&
          std::strncmp(*entry, "ZYT_TRACE=", 10) != 0 &&
          std::strncmp(*entry, "NOTIFY_SOCKET=", 14) != 0) {
        environment.emplace_back(*entry);
      }
    }
    return environment;
  }

  // Starts the host with `words` (none: the service) in the directory. The environment is this
  // process's without its ZAF_, ZAQ_, ZYT_TRACE and NOTIFY_SOCKET settings, plus ZAF_DIRECTORY
  // (the served directory), ZYT_TRACE=error unless `extraEnvironment` gives it, and
  // `extraEnvironment`. False when the process did not start.
  bool start(std::vector<std::string> words, std::vector<std::string> extraEnvironment = {}) {
    std::vector<std::string> environment = environmentWithoutServerSettings();
    environment.push_back("ZAF_DIRECTORY=" + html().string());
    bool traceGiven = false;
    for (const std::string& extra : extraEnvironment) traceGiven |= extra.rfind("ZYT_TRACE=", 0) == 0;
    if (!traceGiven) environment.push_back("ZYT_TRACE=error");
    for (const std::string& extra : extraEnvironment) environment.push_back(extra);
    std::vector<char*> envp;
    for (std::string& entry : environment) envp.push_back(entry.data());
    envp.push_back(nullptr);
    words.insert(words.begin(), "websvc_host");
    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    std::string out = (directory_ / "out.log").string();
    std::string err = (directory_ / "err.log").string();
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addchdir_np(&actions, directory_.c_str());
    int spawned = posix_spawn(&pid_, program_.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) pid_ = 0;
    return spawned == 0;
  }

  // The listener of each service as the host traced it (on standard output in the modes with
  // parameters, in the trace on standard error as the service); waits for all of them. Fewer
  // entries than services when they did not all appear within the limit.
  std::vector<Listener> listeners(const std::vector<std::string>& services, bool fromErrors = false,
                                  std::chrono::milliseconds limit = std::chrono::seconds(30)) const {
    std::vector<Listener> found;
    eventually([&] {
      found.clear();
      std::string text = fromErrors ? errors() : output();
      for (const std::string& service : services) {
        std::smatch match;
        std::regex line("of service <" + service + "> listens on (https?)://127\\.0\\.0\\.1:([0-9]+)");
        if (!std::regex_search(text, match, line)) return false;
        found.push_back({match[1], std::stoi(match[2])});
      }
      return true;
    }, limit);
    if (found.size() != services.size()) found.clear();
    return found;
  }
  // The ports of listeners(...), in the order of `services`.
  std::vector<int> ports(const std::vector<std::string>& services, bool fromErrors = false) const {
    std::vector<int> numbers;
    for (const Listener& listener : listeners(services, fromErrors)) numbers.push_back(listener.port);
    return numbers;
  }

  // The exit code, or -1 when the process has not ended within the limit.
  int waitExit(std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    if (pid_ <= 0) return -1;
    int code = e2e::waitExit(pid_, limit);
    if (code != -1) pid_ = 0;
    return code;
  }
  bool signal(int number) const { return pid_ > 0 && ::kill(pid_, number) == 0; }
  // Ends a process still running (SIGKILL) and reaps it.
  void kill() {
    if (pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) == 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    pid_ = 0;
  }

 private:
  std::string program_;
  std::filesystem::path directory_;
  pid_t pid_ = 0;
};

}  // namespace e2e
