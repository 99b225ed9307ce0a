// Opening and reading a path that a user or a peer named, so that no such path can hang the
// program or lead it somewhere it did not mean to read.
//
// The open never waits: it is made with O_NONBLOCK, so a FIFO without a writer or a device that
// blocks in its open gives a descriptor at once, and the kind is then checked on that descriptor
// (fstat), not on the name, so a file swapped in between cannot slip through. A regular file gets
// its blocking mode back before it is handed out. Descriptors are close-on-exec.
//
// Errors are errno values: the open's own (ENOENT, EACCES, ELOOP for a link with
// followLinks false, ...), EISDIR for a directory where a file is wanted, ENOTDIR for anything
// else where a directory is wanted, EINVAL for a FIFO, socket or device where a file is wanted,
// EFBIG for a file above the bound it is read with.
#pragma once

#include <fcntl.h>

#include <cstddef>
#include <cstdio>
#include <memory>
#include <string>

namespace fileaccess {

// Owns one file descriptor (closed by the destructor); -1 when empty.
class FileDescriptor {
 public:
  FileDescriptor() = default;
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() { reset(); }
  FileDescriptor(FileDescriptor&& other) noexcept : fd_(other.release()) {}
  FileDescriptor& operator=(FileDescriptor&& other) noexcept;
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Gives up ownership.
  int release();
  void reset(int fd = -1);
  // Closes now: 0, or close's errno (where a writer learns that written data did not reach the
  // file). Empty afterwards either way.
  int close();

 private:
  int fd_ = -1;
};

enum class Kind {
  kRegularFile,
  kDirectory,
  kRegularFileOrDirectory,
};

struct OpenOptions {
  // False: a symbolic link at the path itself is refused (ELOOP); the question is then about the
  // entry, not the place it points to. Links in the directories above are followed either way.
  bool followLinks = true;
  // Extra open flags besides O_RDONLY, O_NONBLOCK and O_CLOEXEC (O_NOATIME, ...).
  int extraFlags = 0;
  // An open directory that a relative path is taken from (openat), so that the directory found
  // once cannot be swapped under the name; the working directory by default.
  int directory = AT_FDCWD;
};

// Opens `path` for reading and checks that it is of `kind`: 0 and the descriptor in *fd, or an
// errno value (above) with *fd empty.
int openChecked(const std::string& path, Kind kind, FileDescriptor* fd,
                const OpenOptions& options = OpenOptions());

// Opens `path` for writing without waiting (a FIFO without a reader gives ENXIO at once, never a
// blocked open) and checks on the descriptor that it is a regular file (EINVAL otherwise); it is
// created with `mode` (less the umask) when missing. `append`: writes go to the end, and the
// position starts there; else the file is emptied. 0 and the descriptor in blocking mode, or an
// errno value. `options` as for openChecked (O_WRONLY takes the place of O_RDONLY).
int openForWriting(const std::string& path, bool append, int mode, FileDescriptor* fd,
                   const OpenOptions& options = OpenOptions());

// openForWriting as a stdio stream ("a" or "w" behaviour; ftell tells the size when appending);
// null with errno set when it cannot be opened. The caller closes it with fclose.
std::FILE* openWritableStream(const std::string& path, bool append, int mode = 0666);

// A stdio stream that closes itself: hold what the two stream opens return in it.
struct StreamCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};
using Stream = std::unique_ptr<std::FILE, StreamCloser>;

// openChecked for a regular file, as a stdio stream for reading; null with errno set when it
// cannot be opened or is no regular file. The caller closes it with fclose.
std::FILE* openReadableStream(const std::string& path, const OpenOptions& options = OpenOptions());

// Reads the whole regular file at `path` into *contents when it holds at most `maxSize` bytes:
// 0, or an errno value (EFBIG above the bound, also when it grows while read) with *contents
// empty.
int readBoundedFile(const std::string& path, size_t maxSize, std::string* contents,
                    const OpenOptions& options = OpenOptions());

// The same from an open descriptor, read from its current position.
int readBoundedDescriptor(int fd, size_t maxSize, std::string* contents);

}  // namespace fileaccess
