// Test support: the data-provider program tests/tools/dch_provider as a process of its own,
// pointed at a DCH server on 127.0.0.1, with a pipe to its standard input and one from its
// standard output. Tests only.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace livetest {

// The provider program with a pipe to its standard input and one from its standard output.
class ProviderProcess {
 public:
  // Runs `program` (the dch_provider binary) with the definition file and `extra` arguments.
  ProviderProcess(const std::string& program, const std::filesystem::path& definition,
                  uint16_t port, const std::vector<std::string>& extra = {}) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    std::string portText = std::to_string(port);
    // Everything the child needs is built before the fork: it only calls what is safe there.
    std::vector<std::string> words = {program, definition.string()};
    words.insert(words.end(), extra.begin(), extra.end());
    std::vector<char*> argv;
    for (auto& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::setenv("ZOXA_DCH_ADDR", "127.0.0.1", 1);
      ::setenv("ZOXA_DCH_PORT", portText.c_str(), 1);
      ::execv(program.c_str(), argv.data());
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

  // Reads standard output until a line starts with `prefix` (kept in `*found` when given); false
  // at the time-out or the end.
  bool waitForLine(const std::string& prefix, std::chrono::milliseconds timeout,
                   std::string* found = nullptr) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      size_t nl;
      while ((nl = buffer_.find('\n')) != std::string::npos) {
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        if (line.rfind(prefix, 0) == 0) {
          if (found != nullptr) *found = line;
          return true;
        }
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{fromChild_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[512];
      ssize_t n = ::read(fromChild_, chunk, sizeof(chunk));
      if (n <= 0) return false;
      buffer_.append(chunk, static_cast<size_t>(n));
    }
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

}  // namespace livetest
