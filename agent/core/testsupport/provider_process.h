// Test support: a provider program (tests/tools/dch_provider) run as a process of its own, with
// a pipe to its standard input and one from its standard output.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace coretest {

// The provider program with a pipe to its standard input and one from its standard output.
class ProviderProcess {
 public:
  // Runs `program` with `definition` (and `extra` arguments) against the DCH on 127.0.0.1:`port`.
  ProviderProcess(const std::string& program, const std::filesystem::path& definition,
                  uint16_t port, const std::vector<std::string>& extra = {}) {
    // Everything the child needs is built before the fork: the child only rearranges its
    // descriptors and runs the program.
    std::vector<std::string> words{program, definition.string()};
    words.insert(words.end(), extra.begin(), extra.end());
    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    std::vector<std::string> environment{"ZOXA_DCH_ADDR=127.0.0.1",
                                         "ZOXA_DCH_PORT=" + std::to_string(port)};
    for (char** entry = environ; *entry != nullptr; ++entry) {
      std::string item = *entry;
      if (item.rfind("ZOXA_DCH_ADDR=", 0) != 0 && item.rfind("ZOXA_DCH_PORT=", 0) != 0) {
        environment.push_back(item);
      }
    }
    std::vector<char*> envp;
    for (std::string& item : environment) envp.push_back(item.data());
    envp.push_back(nullptr);
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::execve(program.c_str(), argv.data(), envp.data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    toChild_ = in[1];
    fromChild_ = out[0];
  }
  ~ProviderProcess() {
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (toChild_ >= 0) ::close(toChild_);
    if (fromChild_ >= 0) ::close(fromChild_);
  }

  // Reads standard output until a line starts with `prefix`; false at the time-out or the end.
  bool waitForLine(const std::string& prefix, std::chrono::milliseconds timeout) {
    return nextLine(prefix, timeout).has_value();
  }
  // The next line that starts with `prefix` (lines before it are dropped); none at the time-out
  // or the end of the output.
  std::optional<std::string> nextLine(const std::string& prefix, std::chrono::milliseconds timeout) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      size_t nl;
      while ((nl = buffer_.find('\n')) != std::string::npos) {
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        if (line.rfind(prefix, 0) == 0) return line;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{fromChild_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[512];
      ssize_t n = ::read(fromChild_, chunk, sizeof(chunk));
      if (n <= 0) return std::nullopt;
      buffer_.append(chunk, static_cast<size_t>(n));
    }
  }
  // Sends one line to the provider's input.
  bool send(const std::string& line) {
    std::string text = line + "\n";
    return ::write(toChild_, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  }

  // Ends the input ("quit"): the provider unregisters and exits. Its exit status.
  int finish() {
    const char quit[] = "quit\n";
    if (::write(toChild_, quit, sizeof(quit) - 1) < 0) return -1;
    ::close(toChild_);
    toChild_ = -1;
    int status = 0;
    if (::waitpid(pid_, &status, 0) != pid_) return -1;
    reaped_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  bool started() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
  int toChild_ = -1;
  int fromChild_ = -1;
  std::string buffer_;
};

}  // namespace coretest
