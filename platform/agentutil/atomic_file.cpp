#include "platform/agentutil/atomic_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <memory>

namespace zox {

bool writeAll(int fd, std::string_view data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

namespace {

// Renames `from` to `to`; without `replace` an existing `to` makes it fail with EEXIST.
bool renameInto(const std::string& from, const std::string& to, bool replace) {
  if (replace) return ::rename(from.c_str(), to.c_str()) == 0;
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  if (errno != EINVAL && errno != ENOSYS) return false;
  // A file system without the flag: a link fails on an existing target, then drop the old name.
  if (::link(from.c_str(), to.c_str()) != 0) return false;
  ::unlink(from.c_str());
  return true;
}

void syncDirectoryOf(const std::string& path) {
  size_t slash = path.find_last_of('/');
  std::string directory = slash == std::string::npos ? "." : path.substr(0, slash + 1);
  int dirFd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirFd >= 0) {
    ::fsync(dirFd);
    ::close(dirFd);
  }
}

// Makes a unique temporary beside `path`, lets `fill` write it (false with errno on failure),
// syncs it and renames it to `path`. On failure the temporary is gone and errno tells why.
template <typename Fill>
bool writeThroughTemporary(const std::string& path, bool replace, Fill fill) {
  std::string temporary = path + ".XXXXXX";
  int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = fill(fd) && ::fsync(fd) == 0;
  int saved = errno;
  if (::close(fd) != 0 && ok) {
    ok = false;
    saved = errno;
  }
  if (ok && !renameInto(temporary, path, replace)) {
    ok = false;
    saved = errno;
  }
  if (!ok) {
    ::unlink(temporary.c_str());
    errno = saved;
    return false;
  }
  // The rename is durable only once the directory entry is on disk.
  syncDirectoryOf(path);
  return true;
}

bool copyContents(int from, int to) {
  char buffer[65536];
  while (true) {
    ssize_t got = ::read(from, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return false;
    if (got == 0) return true;
    if (!writeAll(to, std::string_view(buffer, static_cast<size_t>(got)))) return false;
  }
}

}  // namespace

bool replaceFileAtomically(const std::string& path, std::string_view data, unsigned mode,
                           bool keepMode) {
  struct stat old {};
  if (keepMode && ::stat(path.c_str(), &old) == 0) mode = old.st_mode & 07777;
  return writeThroughTemporary(path, true, [&](int fd) {
    return ::fchmod(fd, static_cast<mode_t>(mode)) == 0 && writeAll(fd, data);
  });
}

bool copyFileIntoPlace(const std::string& source, const std::string& path, bool replaceExisting) {
  // Opened without waiting (a FIFO would block) and without following a final link's swap.
  int from = ::open(source.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (from < 0) return false;
  struct stat status {};
  if (::fstat(from, &status) != 0 || !S_ISREG(status.st_mode)) {
    int error = S_ISREG(status.st_mode) ? errno : EINVAL;
    ::close(from);
    errno = error;
    return false;
  }
  ::fcntl(from, F_SETFL, ::fcntl(from, F_GETFL) & ~O_NONBLOCK);
  bool ok = writeThroughTemporary(path, replaceExisting, [&](int fd) {
    const timespec times[2] = {status.st_atim, status.st_mtim};
    return ::fchmod(fd, status.st_mode & 07777) == 0 && copyContents(from, fd) &&
           ::futimens(fd, times) == 0;
  });
  int saved = errno;
  ::close(from);
  errno = saved;
  return ok;
}

namespace {

// Makes a link with the same contents as the link `from` beside `path` and renames it there.
bool copyLinkIntoPlace(const std::string& from, const std::string& path, bool replaceExisting) {
  std::string contents(PATH_MAX, '\0');
  ssize_t length = ::readlink(from.c_str(), contents.data(), contents.size());
  if (length < 0) return false;
  if (static_cast<size_t>(length) >= contents.size()) {
    errno = ENAMETOOLONG;
    return false;
  }
  contents.resize(static_cast<size_t>(length));
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string temporary = path + ".XXXXXX";
    // A unique name: made as a file, then taken over by the link.
    int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0) return false;
    ::close(fd);
    ::unlink(temporary.c_str());
    if (::symlink(contents.c_str(), temporary.c_str()) != 0) {
      if (errno == EEXIST) continue;
      return false;
    }
    if (!renameInto(temporary, path, replaceExisting)) {
      int saved = errno;
      ::unlink(temporary.c_str());
      errno = saved;
      return false;
    }
    syncDirectoryOf(path);
    return true;
  }
  errno = EEXIST;
  return false;
}

}  // namespace

bool moveFileIntoPlace(const std::string& from, const std::string& path, bool replaceExisting) {
  if (renameInto(from, path, replaceExisting)) return true;
  if (errno != EXDEV) return false;
  // Across file systems a link stays a link: what it points to is never copied.
  struct stat status {};
  if (::lstat(from.c_str(), &status) != 0) return false;
  bool copied = S_ISLNK(status.st_mode) ? copyLinkIntoPlace(from, path, replaceExisting)
                                        : copyFileIntoPlace(from, path, replaceExisting);
  if (!copied) return false;
  ::unlink(from.c_str());
  return true;
}

namespace {

constexpr std::size_t kTemporarySuffixLength = 6;  // mkstemp's XXXXXX

std::pair<std::string, std::string> splitDirectoryAndName(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return {".", path};
  return {slash == 0 ? "/" : path.substr(0, slash), path.substr(slash + 1)};
}

}  // namespace

bool isTemporaryOf(std::string_view name, std::string_view target) {
  if (target.empty() || name.size() != target.size() + 1 + kTemporarySuffixLength) return false;
  if (name.substr(0, target.size()) != target || name[target.size()] != '.') return false;
  for (char c : name.substr(target.size() + 1)) {
    if (!std::isalnum(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

std::size_t removeLeftoverTemporaries(const std::string& directory,
                                      const std::function<bool(std::string_view)>& isOwnTarget) {
  int dirFd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
  if (dirFd < 0) return 0;
  std::unique_ptr<DIR, int (*)(DIR*)> listing(::fdopendir(dirFd), ::closedir);
  if (!listing) {
    ::close(dirFd);
    return 0;
  }
  std::size_t removed = 0;
  while (const dirent* entry = ::readdir(listing.get())) {
    std::string_view name = entry->d_name;
    if (name.size() <= 1 + kTemporarySuffixLength) continue;
    std::string_view target = name.substr(0, name.size() - 1 - kTemporarySuffixLength);
    if (!isTemporaryOf(name, target) || !isOwnTarget(target)) continue;
    struct stat st {};
    if (::fstatat(dirFd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
      continue;
    if (::unlinkat(dirFd, entry->d_name, 0) == 0) ++removed;
  }
  return removed;
}

std::size_t removeLeftoverTemporaries(const std::string& path) {
  auto [directory, name] = splitDirectoryAndName(path);
  return removeLeftoverTemporaries(directory,
                                   [&name](std::string_view target) { return target == name; });
}

}  // namespace zox
