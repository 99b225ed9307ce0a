// Helpers of the tests that start the real programs: files, waiting on a condition with a limit,
// a child's exit code, environments, and running a program for its output.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <initializer_list>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

extern char** environ;

namespace e2e {

inline std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// True once `condition` holds, false when `limit` passed first (looked at every 5 ms).
template <typename Condition>
bool eventually(Condition condition, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// The exit code of a child (128 + the signal that ended it), or -1 when it has not ended within
// the limit.
inline int waitExit(pid_t pid, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  int status = 0;
  bool ended = eventually([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, limit);
  if (!ended) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// The fields of `line` between tabs.
inline std::vector<std::string> tabFields(const std::string& line) {
  std::vector<std::string> fields;
  std::istringstream parts(line);
  for (std::string field; std::getline(parts, field, '\t');) fields.push_back(field);
  return fields;
}

// The rows of a zilctl listing, split at tabs: its header line and its "OK" line left out.
inline std::vector<std::vector<std::string>> listingRows(const std::string& listing) {
  std::vector<std::vector<std::string>> rows;
  std::istringstream in(listing);
  std::string line;
  for (bool header = true; std::getline(in, line); header = false) {
    if (!header && line.rfind("OK", 0) != 0) rows.push_back(tabFields(line));
  }
  return rows;
}

// This process's environment without the entries that begin with one of `dropped`, and `extra`
// in front of it: of two equal names, the first is the one a program reads.
inline std::vector<std::string> environmentWith(const std::vector<std::string>& extra,
                                                std::initializer_list<const char*> dropped) {
  std::vector<std::string> environment(extra.begin(), extra.end());
  for (char** entry = environ; *entry != nullptr; ++entry) {
    bool keep = true;
    for (const char* prefix : dropped) keep = keep && std::strncmp(*entry, prefix, std::strlen(prefix)) != 0;
    if (keep) environment.emplace_back(*entry);
  }
  return environment;
}

// The words as the null-terminated array that exec and posix_spawn take; valid while `words` is
// neither changed nor destroyed.
inline std::vector<char*> pointersTo(std::vector<std::string>& words) {
  std::vector<char*> pointers;
  for (std::string& word : words) pointers.push_back(word.data());
  pointers.push_back(nullptr);
  return pointers;
}

// Runs words[0] with the words and `environment` (this process's when null); its exit status
// (-1 when it did not start or did not exit) and standard output. Standard error goes to
// /dev/null. A program still running after `limit` is killed (-1), so that a hang fails the test
// instead of stalling it.
inline std::pair<int, std::string> runProgram(std::vector<std::string> words,
                                              std::vector<std::string>* environment = nullptr,
                                              std::chrono::milliseconds limit = std::chrono::seconds(120)) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return {-1, ""};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> arguments = pointersTo(words);
  std::vector<char*> variables;
  if (environment != nullptr) variables = pointersTo(*environment);
  pid_t pid = 0;
  int spawned = posix_spawn(&pid, words[0].c_str(), &actions, nullptr, arguments.data(),
                            environment != nullptr ? variables.data() : environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  std::string output;
  char buffer[4096];
  const auto deadline = std::chrono::steady_clock::now() + limit;
  bool late = false;
  while (spawned == 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd readable{out[0], POLLIN, 0};
    int ready = left.count() > 0 ? ::poll(&readable, 1, static_cast<int>(left.count())) : 0;
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) {
      late = ready == 0;
      break;
    }
    ssize_t got = ::read(out[0], buffer, sizeof buffer);
    if (got <= 0) break;
    output.append(buffer, static_cast<size_t>(got));
  }
  ::close(out[0]);
  if (spawned != 0) return {-1, output};
  int status = 0;
  // The output may end before the program does; the wait is bounded by the same limit.
  bool ended = !late && eventually([&] { return ::waitpid(pid, &status, WNOHANG) == pid; },
                                   std::chrono::duration_cast<std::chrono::milliseconds>(
                                       deadline - std::chrono::steady_clock::now()));
  if (!ended) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return {-1, output};
  }
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, output};
}

}  // namespace e2e
