/*
 * Implements events between processes as FIFOs: a byte written means "set", and the creator turns
 * arrived bytes into a flag. The directory is prepared first, then create() makes the FIFO and
 * holds both a read and a write end. After poll reports the read end, take() drains it and applies
 * the reset mode. close() undoes create() and also runs from the destructor.
 */
#include "platform/namedevent/named_event.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace namedevent {

namespace {

std::string describe(const std::string& what, const std::string& path, int error) {
  return what + " \"" + path + "\": " + std::strerror(error);
}

}  // namespace

bool prepareOwnerOnlyDirectory(const std::string& path, std::string* error) {
  if (path.empty()) {
    *error = "the run directory is not named";
    return false;
  }
  // Creating first and accepting EEXIST leaves no gap between a test for existence and the
  // creation; whatever is there is then judged by the checks below.
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
    *error = describe("cannot create the directory", path, errno);
    return false;
  }
  struct stat status {};
  // lstat describes a symbolic link itself and not its target, so a link to a good directory fails
  // the S_ISDIR test.
  if (::lstat(path.c_str(), &status) != 0) {
    *error = describe("cannot examine the directory", path, errno);
    return false;
  }
  if (!S_ISDIR(status.st_mode)) {
    *error = "\"" + path + "\" is not a directory";
    return false;
  }
  if (status.st_uid != ::geteuid()) {
    *error = "the directory \"" + path + "\" belongs to another user";
    return false;
  }
  // Only write access counts: 0755 passes, while 0770 is refused for its group write bit.
  if ((status.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    *error = "others may write to the directory \"" + path + "\"";
    return false;
  }
  return true;
}

NamedEvent::~NamedEvent() { close(); }

bool NamedEvent::create(const std::string& directory, const std::string& name, Reset reset,
                        std::string* error) {
  close();
  std::string path = directory + "/" + name;
  struct stat status {};
  if (::lstat(path.c_str(), &status) == 0) {
    // A FIFO left by an ended owner, or the regular file that a setting makes while no FIFO is
    // there: both leftovers of this user, replaced.
    if (!(S_ISFIFO(status.st_mode) || S_ISREG(status.st_mode)) || status.st_uid != ::geteuid()) {
      *error = "\"" + path + "\" is neither a FIFO nor a file of this user";
      return false;
    }
    if (::unlink(path.c_str()) != 0) {
      *error = describe("cannot replace", path, errno);
      return false;
    }
  }
  if (::mkfifo(path.c_str(), 0600) != 0) {
    *error = describe("cannot create the FIFO", path, errno);
    return false;
  }
  // The umask may have taken bits away, never added any; 0600 exactly.
  ::chmod(path.c_str(), 0600);
  // The order matters: a non-blocking open for reading succeeds without a writer, but one for
  // writing fails with ENXIO until a reader exists.
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW);
  int writeFd = fd < 0 ? -1 : ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0 || writeFd < 0) {
    // close and unlink may change errno, so the reason is kept before the clean-up.
    int saved = errno;
    if (fd >= 0) ::close(fd);
    ::unlink(path.c_str());
    *error = describe("cannot open the FIFO", path, saved);
    return false;
  }
  // fstat examines what was really opened, not what the name leads to now, so a swap between
  // mkfifo and open is noticed.
  if (::fstat(fd, &status) != 0 || !S_ISFIFO(status.st_mode) || status.st_uid != ::geteuid()) {
    ::close(fd);
    ::close(writeFd);
    *error = "\"" + path + "\" was replaced while it was opened";
    return false;
  }
  // The members change only after every check has passed; a failed create() leaves the object
  // closed, with fd() at -1.
  path_ = path;
  fd_ = fd;
  writeFd_ = writeFd;
  reset_ = reset;
  set_ = false;
  return true;
}

void NamedEvent::close() {
  // Makes a second close harmless, as when the destructor follows an explicit close().
  if (fd_ < 0) return;
  // Only the FIFO this object made: what another process put in its place since stays.
  struct stat opened {}, named {};
  if (::fstat(fd_, &opened) == 0 && ::lstat(path_.c_str(), &named) == 0 && opened.st_dev == named.st_dev &&
      opened.st_ino == named.st_ino) {
    ::unlink(path_.c_str());
  }
  ::close(fd_);
  ::close(writeFd_);
  fd_ = -1;
  writeFd_ = -1;
  path_.clear();
  set_ = false;
}

bool NamedEvent::take() {
  if (fd_ < 0) return false;
  char buffer[256];
  ssize_t got;
  // The read end is non-blocking and this object holds a writer itself, so an emptied FIFO ends
  // the loop with EAGAIN. Three bytes written before one take() are all consumed here and give one
  // setting.
  bool arrived = false;
  while ((got = ::read(fd_, buffer, sizeof buffer)) > 0) arrived = true;
  if (arrived) set_ = true;
  bool now = set_;
  if (reset_ == Reset::kAutomatic) set_ = false;
  return now;
}

// Only writes a byte and leaves set_ alone, which belongs to the waiting thread; isSet() therefore
// stays unchanged until the next take().
bool NamedEvent::set() {
  if (writeFd_ < 0) return false;
  char byte = 'x';
  ssize_t written;
  do {
    written = ::write(writeFd_, &byte, 1);
  } while (written < 0 && errno == EINTR);
  // A full FIFO already holds a setting.
  return written == 1 || errno == EAGAIN;
}

}  // namespace namedevent
