#include "platform/process/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "platform/fileaccess/checked_open.h"

extern char** environ;

namespace {

using fileaccess::FileDescriptor;

// Keeps the descriptor away from 0, 1 and 2: dup2 onto the same number would leave it
// close-on-exec, and the child would lose that stream.
bool keepAboveStandard(FileDescriptor& fd) {
  if (fd.get() > 2) return true;
  int moved = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 3);
  if (moved < 0) return false;
  fd.reset(moved);
  return true;
}

bool makePipe(FileDescriptor& readEnd, FileDescriptor& writeEnd) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  readEnd.reset(fds[0]);
  writeEnd.reset(fds[1]);
  return keepAboveStandard(readEnd) && keepAboveStandard(writeEnd);
}

void writeAll(int fd, const char* data, size_t length) {
  while (length > 0) {
    ssize_t n = ::write(fd, data, length);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // our own stream is gone; the child's output is dropped
    data += n;
    length -= static_cast<size_t>(n);
  }
}

int endStatus(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

// Drains both output pipes and feeds the input socket until the outputs are at their end.
void exchange(FileDescriptor& outRead, FileDescriptor& errRead, FileDescriptor& inWrite,
              const std::string* input, std::string* standardOutput, std::string* standardError) {
  size_t inputSent = 0;
  char chunk[1024];
  while (outRead.get() >= 0 || errRead.get() >= 0) {
    pollfd fds[3];
    nfds_t count = 0;
    int outIndex = -1, errIndex = -1, inIndex = -1;
    if (outRead.get() >= 0) {
      outIndex = static_cast<int>(count);
      fds[count++] = pollfd{outRead.get(), POLLIN, 0};
    }
    if (errRead.get() >= 0) {
      errIndex = static_cast<int>(count);
      fds[count++] = pollfd{errRead.get(), POLLIN, 0};
    }
    if (inWrite.get() >= 0) {
      inIndex = static_cast<int>(count);
      fds[count++] = pollfd{inWrite.get(), POLLOUT, 0};
    }
    int ready = ::poll(fds, count, -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      break;  // cannot happen with valid descriptors; the wait below still reaps the child
    }
    auto drain = [&](int index, FileDescriptor& fd, std::string* text, int ownStream) {
      if (index < 0 || fds[index].revents == 0) return;
      ssize_t n = ::read(fd.get(), chunk, sizeof chunk);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) return;
      if (n <= 0) {
        fd.reset();
        return;
      }
      if (text != nullptr) {
        text->append(chunk, static_cast<size_t>(n));
      } else {
        writeAll(ownStream, chunk, static_cast<size_t>(n));
      }
    };
    drain(outIndex, outRead, standardOutput, STDOUT_FILENO);
    drain(errIndex, errRead, standardError, STDERR_FILENO);
    if (inIndex >= 0 && fds[inIndex].revents != 0) {
      ssize_t n = ::send(inWrite.get(), input->data() + inputSent, input->size() - inputSent,
                         MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) inputSent += static_cast<size_t>(n);
      bool gone = n < 0 && errno != EINTR && errno != EAGAIN;
      if (gone || inputSent == input->size()) inWrite.reset();  // end of input for the child
    }
  }
  inWrite.reset();
}

}  // namespace

ProcessResult runProcess(const std::vector<std::string>& argv, std::string* standardOutput,
                         std::string* standardError, const ProcessOptions& options) {
  ProcessResult result;
  if (argv.empty()) {
    result.outcome = ProcessOutcome::kCouldNotStart;
    result.error = EINVAL;
    return result;
  }
  FileDescriptor outRead, outWrite, errRead, errWrite, inParent, inChild;
  if (!makePipe(outRead, outWrite) || !makePipe(errRead, errWrite)) {
    result.error = errno;
    return result;
  }
  if (options.input != nullptr) {
    // A socket rather than a pipe so that writing to a child that stopped reading gives EPIPE
    // through MSG_NOSIGNAL instead of a SIGPIPE for the whole process.
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
      result.error = errno;
      return result;
    }
    inParent.reset(pair[0]);
    inChild.reset(pair[1]);
    if (!keepAboveStandard(inChild)) {
      result.error = errno;
      return result;
    }
    ::shutdown(inParent.get(), SHUT_RD);
  }

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  if (posix_spawn_file_actions_init(&actions) != 0) {
    result.error = ENOMEM;
    return result;
  }
  if (posix_spawnattr_init(&attributes) != 0) {
    posix_spawn_file_actions_destroy(&actions);
    result.error = ENOMEM;
    return result;
  }
  if (inChild.get() >= 0) {
    posix_spawn_file_actions_adddup2(&actions, inChild.get(), STDIN_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  }
  posix_spawn_file_actions_adddup2(&actions, outWrite.get(), STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, errWrite.get(), STDERR_FILENO);
  // The child starts with no blocked signals and SIGPIPE at its default, whatever this process
  // has chosen for itself.
  sigset_t empty, defaults;
  sigemptyset(&empty);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigmask(&attributes, &empty);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> arguments;
  for (const std::string& word : argv) arguments.push_back(const_cast<char*>(word.c_str()));
  arguments.push_back(nullptr);
  std::vector<char*> environment;
  char** childEnvironment = environ;
  if (options.environment != nullptr) {
    for (const std::string& entry : *options.environment) {
      environment.push_back(const_cast<char*>(entry.c_str()));
    }
    environment.push_back(nullptr);
    childEnvironment = environment.data();
  }

  pid_t pid = 0;
  int rc = posix_spawnp(&pid, arguments[0], &actions, &attributes, arguments.data(),
                        childEnvironment);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (rc != 0) {
    result.outcome = ProcessOutcome::kCouldNotStart;
    result.error = rc;
    return result;
  }
  // Only the child keeps the write ends, so each read ends when the child (and anything it left
  // running with those streams) has closed them.
  outWrite.reset();
  errWrite.reset();
  inChild.reset();
  exchange(outRead, errRead, inParent, options.input, standardOutput, standardError);
  // Closed before the wait, so that a child still writing gets EPIPE instead of blocking.
  outRead.reset();
  errRead.reset();

  result.outcome = ProcessOutcome::kRan;
  int status = 0;
  pid_t waited;
  do {
    waited = ::waitpid(pid, &status, 0);
  } while (waited < 0 && errno == EINTR);
  if (waited < 0) {
    result.error = errno;
    result.exitCode = -1;
  } else {
    result.exitCode = endStatus(status);
  }
  return result;
}

namespace {

bool allDigits(const char* text) {
  if (*text == '\0') return false;
  for (; *text != '\0'; ++text) {
    if (*text < '0' || *text > '9') return false;
  }
  return true;
}

// The kernel keeps at most 15 characters of the command name.
constexpr size_t kCommandNameMax = 15;

}  // namespace

bool listProcesses(std::vector<ProcessEntry>* processes, int* error) {
  processes->clear();
  DIR* directory = ::opendir("/proc");
  if (directory == nullptr) {
    if (error != nullptr) *error = errno;
    return false;
  }
  while (dirent* entry = ::readdir(directory)) {
    if (!allDigits(entry->d_name)) continue;
    std::string base = std::string("/proc/") + entry->d_name;
    std::ifstream comm(base + "/comm");
    std::string name;
    if (!comm || !std::getline(comm, name)) continue;  // ended meanwhile
    if (name.size() >= kCommandNameMax) {
      char target[4096];
      ssize_t n = ::readlink((base + "/exe").c_str(), target, sizeof target - 1);
      if (n > 0) {
        std::string path(target, static_cast<size_t>(n));
        const std::string deleted = " (deleted)";
        if (path.size() > deleted.size() &&
            path.compare(path.size() - deleted.size(), deleted.size(), deleted) == 0) {
          path.resize(path.size() - deleted.size());
        }
        std::string file = path.substr(path.find_last_of('/') + 1);
        if (file.compare(0, name.size(), name) == 0) name = file;
      }
    }
    ProcessEntry process;
    process.pid = static_cast<pid_t>(std::strtol(entry->d_name, nullptr, 10));
    process.name = name;
    processes->push_back(process);
  }
  ::closedir(directory);
  return true;
}
