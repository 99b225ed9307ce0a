/*
 * Opens without waiting, then judges what was opened by fstat on the descriptor, so the kind
 * belongs to the very file that is returned. Emptying the file and the return to blocking mode
 * come after that check. fopenChecked turns a stdio mode into open flags and wraps the resulting
 * descriptor. A failure after the open closes the descriptor and leaves errno naming the cause.
 */
#include "platform/fileopen/checked_open.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace fileopen {

namespace {

// errno for a file of the wrong kind.
int kindError(const struct stat& status, Kind kind) {
  if (kind == Kind::kDirectory) return S_ISDIR(status.st_mode) ? 0 : ENOTDIR;
  if (S_ISREG(status.st_mode)) return 0;
  return S_ISDIR(status.st_mode) ? EISDIR : EINVAL;
}

// close may overwrite errno, which callers still need for the failure that led here.
void closeKeepingErrno(int fd) {
  int saved = errno;
  ::close(fd);
  errno = saved;
}

}  // namespace

int openChecked(const char* path, int flags, Kind kind, mode_t mode) {
  // Truncating waits until the kind is known: O_TRUNC on a FIFO or a device is no truncation.
  const bool truncate = (flags & O_TRUNC) != 0;
  int fd = ::open(path, (flags & ~O_TRUNC) | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, mode);
  if (fd < 0) return -1;
  struct stat status {};
  if (::fstat(fd, &status) != 0) {
    closeKeepingErrno(fd);
    return -1;
  }
  if (int error = kindError(status, kind); error != 0) {
    ::close(fd);
    errno = error;
    return -1;
  }
  int current = ::fcntl(fd, F_GETFL);
  if (current < 0 || ::fcntl(fd, F_SETFL, current & ~O_NONBLOCK) != 0 ||
      (truncate && ::ftruncate(fd, 0) != 0)) {
    closeKeepingErrno(fd);
    return -1;
  }
  return fd;
}

const char* describeOpenError(int error) {
  return error == EINVAL ? "a FIFO, device or socket" : std::strerror(error);
}

std::FILE* fopenChecked(const char* path, const char* mode) {
  int flags = 0;
  const bool update = std::strchr(mode, '+') != nullptr;
  switch (mode[0]) {
    case 'r':
      flags = update ? O_RDWR : O_RDONLY;
      break;
    case 'w':
      flags = (update ? O_RDWR : O_WRONLY) | O_CREAT | O_TRUNC;
      break;
    case 'a':
      flags = (update ? O_RDWR : O_WRONLY) | O_CREAT | O_APPEND;
      break;
    default:
      errno = EINVAL;
      return nullptr;
  }
  int fd = openChecked(path, flags);
  if (fd < 0) return nullptr;
  // fdopen with "w" does not truncate, so the emptying has to come from O_TRUNC above. On success
  // the stream owns the descriptor; on failure it still has to be closed here.
  std::FILE* file = ::fdopen(fd, mode);
  if (file == nullptr) closeKeepingErrno(fd);
  return file;
}

}  // namespace fileopen
