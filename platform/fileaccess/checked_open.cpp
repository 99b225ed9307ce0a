/*
 * Opens files so that the kind of the object is checked on the open descriptor, not on the path,
 * which could change in between. Both open functions clear the caller's descriptor, open without
 * blocking, check with fstat, and hand the descriptor over only when every step succeeded. The
 * stream and bounded-read functions build on them. Errors are returned as errno values, while the
 * stream functions return null and set errno.
 */
#include "platform/fileaccess/checked_open.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace fileaccess {

FileDescriptor& FileDescriptor::operator=(FileDescriptor&& other) noexcept {
  if (this != &other) reset(other.release());
  return *this;
}

int FileDescriptor::release() {
  int fd = fd_;
  fd_ = -1;
  return fd;
}

void FileDescriptor::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

int FileDescriptor::close() {
  if (fd_ < 0) return 0;
  // The descriptor is given up before the result is known, so a failed close is not repeated on a
  // number that may already be reused.
  int result = ::close(release());
  return result == 0 ? 0 : errno;
}

namespace {

// 0 when the status fits the kind, else the errno that says why not.
int kindError(const struct stat& status, Kind kind) {
  bool regular = S_ISREG(status.st_mode);
  bool directory = S_ISDIR(status.st_mode);
  switch (kind) {
    case Kind::kRegularFile:
      return regular ? 0 : directory ? EISDIR : EINVAL;
    case Kind::kDirectory:
      return directory ? 0 : ENOTDIR;
    case Kind::kRegularFileOrDirectory:
      return regular || directory ? 0 : EINVAL;
  }
  return EINVAL;
}

// A regular file is handed out in blocking mode, as a plain open would give it.
int restoreBlocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return errno;
  return 0;
}

}  // namespace

int openChecked(const std::string& path, Kind kind, FileDescriptor* fd,
                const OpenOptions& options) {
  fd->reset();
  if (path.empty()) return ENOENT;
  // Without O_NONBLOCK, opening a FIFO for reading would wait for a writer before its kind could
  // be checked.
  int flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC | options.extraFlags;
  if (!options.followLinks) flags |= O_NOFOLLOW;
  FileDescriptor opened;
  do {
    // After a failed open both the old and the new value are negative, so reset closes nothing and
    // errno stays that of openat.
    opened.reset(::openat(options.directory, path.c_str(), flags));
  } while (!opened.valid() && errno == EINTR);
  if (!opened.valid()) return errno;
  struct stat status {};
  if (::fstat(opened.get(), &status) != 0) return errno;
  if (int error = kindError(status, kind)) return error;
  if (S_ISREG(status.st_mode)) {
    if (int error = restoreBlocking(opened.get())) return error;
  }
  *fd = std::move(opened);
  return 0;
}

int openForWriting(const std::string& path, bool append, int mode, FileDescriptor* fd,
                   const OpenOptions& options) {
  fd->reset();
  if (path.empty()) return ENOENT;
  // O_TRUNC waits until the kind is known: a FIFO or device is never truncated.
  int flags = O_WRONLY | O_CREAT | O_NONBLOCK | O_CLOEXEC | options.extraFlags;
  if (append) flags |= O_APPEND;
  if (!options.followLinks) flags |= O_NOFOLLOW;
  FileDescriptor opened;
  do {
    opened.reset(::openat(options.directory, path.c_str(), flags, static_cast<mode_t>(mode)));
  } while (!opened.valid() && errno == EINTR);
  if (!opened.valid()) return errno;
  struct stat status {};
  if (::fstat(opened.get(), &status) != 0) return errno;
  // This check must come before the truncation below.
  if (!S_ISREG(status.st_mode)) return S_ISDIR(status.st_mode) ? EISDIR : EINVAL;
  if (int error = restoreBlocking(opened.get())) return error;
  // O_APPEND already sends each write to the end; the seek makes the starting position agree with
  // it. Otherwise the old contents are dropped here.
  if (append ? ::lseek(opened.get(), 0, SEEK_END) < 0 : ::ftruncate(opened.get(), 0) != 0)
    return errno;
  *fd = std::move(opened);
  return 0;
}

namespace {

// The stream over `fd` (which it then owns), or null with errno set and `fd` closed.
std::FILE* streamOver(FileDescriptor fd, const char* mode) {
  std::FILE* stream = ::fdopen(fd.get(), mode);
  if (stream == nullptr) {
    // A failed fdopen leaves the descriptor open, so it is closed here, and errno is saved because
    // close may change it.
    int error = errno;
    fd.reset();
    errno = error;
    return nullptr;
  }
  // From here fclose closes the descriptor, so a second owner would close it twice.
  fd.release();
  return stream;
}

}  // namespace

std::FILE* openWritableStream(const std::string& path, bool append, int mode) {
  FileDescriptor fd;
  if (int error = openForWriting(path, append, mode, &fd)) {
    errno = error;
    return nullptr;
  }
  // With fdopen, "w" does not truncate; openForWriting has done that.
  return streamOver(std::move(fd), append ? "a" : "w");
}

std::FILE* openReadableStream(const std::string& path, const OpenOptions& options) {
  FileDescriptor fd;
  if (int error = openChecked(path, Kind::kRegularFile, &fd, options)) {
    errno = error;
    return nullptr;
  }
  return streamOver(std::move(fd), "r");
}

int readBoundedDescriptor(int fd, size_t maxSize, std::string* contents) {
  // The result is cleared first and filled only after a complete read, so an error leaves it
  // empty, never partial.
  contents->clear();
  struct stat status {};
  if (::fstat(fd, &status) != 0) return errno;
  if (!S_ISREG(status.st_mode)) return S_ISDIR(status.st_mode) ? EISDIR : EINVAL;
  // The limit itself is allowed: with maxSize 100, a file of 100 bytes is read and one of 101
  // gives EFBIG before any memory is reserved.
  if (static_cast<unsigned long long>(status.st_size) > maxSize) return EFBIG;
  std::string text;
  text.reserve(static_cast<size_t>(status.st_size));
  char chunk[65536];
  for (;;) {
    ssize_t count = ::read(fd, chunk, sizeof chunk);
    // A read interrupted by a signal is repeated, not reported.
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) return errno;
    if (count == 0) break;
    // The file grew while it was read.
    if (text.size() + static_cast<size_t>(count) > maxSize) return EFBIG;
    text.append(chunk, static_cast<size_t>(count));
  }
  *contents = std::move(text);
  return 0;
}

int readBoundedFile(const std::string& path, size_t maxSize, std::string* contents,
                    const OpenOptions& options) {
  contents->clear();
  FileDescriptor fd;
  if (int error = openChecked(path, Kind::kRegularFile, &fd, options)) return error;
  return readBoundedDescriptor(fd.get(), maxSize, contents);
}

}  // namespace fileaccess
