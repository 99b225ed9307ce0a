// Helpers for the patch library's tests: a temporary directory, an environment variable set for
// one scope, and the log's lines read back.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "patch/log.h"

extern char** environ;

namespace patch_testing {

class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "patch_test.XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ignored);
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // The directory as a home: its path with a closing "/".
  std::string home() const { return path_.string() + "/"; }
  // Writes `bytes` to the file `name` under the directory (parents made) and gives its path.
  std::string write(const std::string& name, const std::string& bytes) const {
    std::filesystem::path file = path_ / name;
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << bytes;
    return file.string();
  }

 private:
  std::filesystem::path path_;
};

// Sets (or with nullopt removes) an environment variable until the end of the scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = ::getenv(name)) old_ = old;
    set(value);
  }
  ~ScopedEnv() { set(old_); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  void set(const std::optional<std::string>& value) {
    if (value) {
      ::setenv(name_.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }
  std::string name_;
  std::optional<std::string> old_;
};

// Tests run without a log file unless they ask for one: lines are dropped, not reported on
// standard error as unwritable.
inline const bool kQuietLogInstalled = (setLogSink([](const std::string&) {}), true);

// While it lives, log lines go to the log's real destination (the file, or standard output).
class RealLogDestination {
 public:
  RealLogDestination() : previous_(setLogSink(nullptr)) {}
  ~RealLogDestination() { setLogSink(previous_); }
  RealLogDestination(const RealLogDestination&) = delete;
  RealLogDestination& operator=(const RealLogDestination&) = delete;

 private:
  LogSink previous_;
};

// Collects every log line while it lives.
class LogCapture {
 public:
  LogCapture()
      : previous_(setLogSink([this](const std::string& line) { lines_.push_back(line); })) {}
  ~LogCapture() { setLogSink(previous_); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  const std::vector<std::string>& lines() const { return lines_; }
  // True when a line's text (after the "): " of its prefix) is `text`.
  bool has(const std::string& text) const {
    for (const std::string& line : lines_) {
      size_t end = line.find("): ");
      if (end != std::string::npos && line.compare(end + 3, std::string::npos, text) == 0) {
        return true;
      }
    }
    return false;
  }

 private:
  LogSink previous_;
  std::vector<std::string> lines_;
};

// Starts a copy of /bin/sleep named `name` in `dir`, so that the process list shows that name
// (the configuration console's, for one). stopSleeper kills and reaps it.
inline pid_t startSleeper(const TempDir& dir, const std::string& name) {
  std::filesystem::path copy = dir.path() / name;
  std::filesystem::copy_file("/bin/sleep", copy,
                             std::filesystem::copy_options::overwrite_existing);
  std::string path = copy.string();
  std::vector<char*> argv = {path.data(), const_cast<char*>("60"), nullptr};
  pid_t pid = 0;
  if (posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv.data(), environ) != 0) return -1;
  return pid;
}

inline void stopSleeper(pid_t pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

}  // namespace patch_testing
