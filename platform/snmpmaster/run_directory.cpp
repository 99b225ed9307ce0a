#include "platform/snmpmaster/run_directory.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "platform/fileopen/checked_open.h"
#include "platform/namedevent/named_event.h"

namespace veltro {

namespace {

constexpr const char* kLockName = "quimbo.lock";

std::mutex claimMutex;
int claimedFd = -1;  // held open, and so locked, until the process ends

// The process id written in a lock file, for the message; empty when there is none.
std::string ownerNamedIn(int fd) {
  char text[24] = {};
  ssize_t got = ::pread(fd, text, sizeof text - 1, 0);
  if (got <= 0) return "";
  std::string owner(text, static_cast<size_t>(got));
  while (!owner.empty() && (owner.back() == '\n' || owner.back() == ' ')) owner.pop_back();
  return owner.find_first_not_of("0123456789") == std::string::npos ? owner : "";
}

}  // namespace

const std::string& RunDirectory() {
  static const std::string directory = [] {
    const char* value = std::getenv("VELTRO_RUN_DIR");
    return std::string(value != nullptr && *value != '\0' ? value : "/run/quimbo");
  }();
  return directory;
}

bool ClaimRunDirectory(std::string* error) {
  std::lock_guard<std::mutex> hold(claimMutex);
  if (claimedFd >= 0) return true;
  const std::string& directory = RunDirectory();
  if (!namedevent::prepareOwnerOnlyDirectory(directory, error)) return false;
  const std::string path = directory + "/" + kLockName;
  int fd = fileopen::openChecked(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW, fileopen::Kind::kRegularFile, 0600);
  if (fd < 0) {
    *error = "cannot open \"" + path + "\": " + fileopen::describeOpenError(errno);
    return false;
  }
  int locked;
  do {
    locked = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (locked != 0 && errno == EINTR);
  if (locked != 0) {
    int saved = errno;
    std::string owner = saved == EWOULDBLOCK ? ownerNamedIn(fd) : "";
    ::close(fd);
    if (saved != EWOULDBLOCK) {
      *error = "cannot lock \"" + path + "\": " + std::strerror(saved);
    } else {
      *error = "the run directory \"" + directory + "\" is in use by another quimbo" +
               (owner.empty() ? std::string() : " (process " + owner + ")");
    }
    return false;
  }
  // The id only serves the message of a process that is refused; the lock holds without it.
  std::string pid = std::to_string(::getpid()) + "\n";
  ssize_t written = ::ftruncate(fd, 0) == 0 ? ::pwrite(fd, pid.data(), pid.size(), 0) : -1;
  static_cast<void>(written);
  claimedFd = fd;
  return true;
}

}  // namespace veltro
