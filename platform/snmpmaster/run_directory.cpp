#include "platform/snmpmaster/run_directory.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "platform/fileaccess/checked_open.h"
#include "platform/namedevent/named_event.h"

namespace veltro {

namespace {

constexpr const char* kLockName = "quimbo.lock";

std::mutex claimMutex;
fileaccess::FileDescriptor* claimed = nullptr;  // held open, and so locked, until the process ends

// The process id written in a lock file, for the message; empty when there is none.
std::string ownerNamedIn(const std::string& path) {
  fileaccess::OpenOptions options;
  options.followLinks = false;
  std::string owner;
  if (fileaccess::readBoundedFile(path, 32, &owner, options) != 0) return "";
  while (!owner.empty() && owner.back() == '\n') owner.pop_back();
  if (owner.empty() || owner.find_first_not_of("0123456789") != std::string::npos) return "";
  return owner;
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
  if (claimed != nullptr) return true;
  const std::string& directory = RunDirectory();
  if (!namedevent::prepareOwnerOnlyDirectory(directory, error)) return false;
  const std::string path = directory + "/" + kLockName;
  // Made when missing (O_EXCL never opens what is there, so never waits on it); then opened
  // without following a link and checked to be a regular file.
  int made = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (made >= 0) ::close(made);
  fileaccess::OpenOptions options;
  options.followLinks = false;
  fileaccess::FileDescriptor lock;
  if (int failure = fileaccess::openChecked(path, fileaccess::Kind::kRegularFile, &lock, options)) {
    *error = "cannot open \"" + path + "\": " + (failure == EINVAL ? "not a regular file" : std::strerror(failure));
    return false;
  }
  int locked;
  do {
    locked = ::flock(lock.get(), LOCK_EX | LOCK_NB);
  } while (locked != 0 && errno == EINTR);
  if (locked != 0) {
    if (errno != EWOULDBLOCK) {
      *error = "cannot lock \"" + path + "\": " + std::strerror(errno);
      return false;
    }
    std::string owner = ownerNamedIn(path);
    *error = "the run directory \"" + directory + "\" is in use by another quimbo" +
             (owner.empty() ? std::string() : " (process " + owner + ")");
    return false;
  }
  // The id only serves the message of a process that is refused; the lock holds without it.
  fileaccess::FileDescriptor writer;
  if (fileaccess::openForWriting(path, false, 0600, &writer) == 0) {
    std::string pid = std::to_string(::getpid()) + "\n";
    ssize_t written = ::write(writer.get(), pid.data(), pid.size());
    static_cast<void>(written);
  }
  claimed = new fileaccess::FileDescriptor(std::move(lock));
  return true;
}

}  // namespace veltro
