#include "platform/agentutil/atomic_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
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

bool replaceFileAtomically(const std::string& path, std::string_view data, unsigned mode,
                           bool keepMode) {
  std::string temporary = path + ".XXXXXX";
  int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
  if (fd < 0) return false;
  struct stat old {};
  if (keepMode && ::stat(path.c_str(), &old) == 0) mode = old.st_mode & 07777;
  bool ok = ::fchmod(fd, static_cast<mode_t>(mode)) == 0 && writeAll(fd, data) &&
            ::fsync(fd) == 0;
  int saved = errno;
  if (::close(fd) != 0 && ok) {
    ok = false;
    saved = errno;
  }
  if (ok && ::rename(temporary.c_str(), path.c_str()) != 0) {
    ok = false;
    saved = errno;
  }
  if (!ok) {
    ::unlink(temporary.c_str());
    errno = saved;
    return false;
  }
  // The rename is durable only once the directory entry is on disk.
  size_t slash = path.find_last_of('/');
  std::string directory = slash == std::string::npos ? "." : path.substr(0, slash + 1);
  int dirFd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirFd >= 0) {
    ::fsync(dirFd);
    ::close(dirFd);
  }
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
