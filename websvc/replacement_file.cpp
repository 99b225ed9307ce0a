/*
 * Writes a file under a random temporary name and renames it over its target. The two factories
 * open the directory, one by its path and one component by component below a root, and createIn
 * makes the file there. The caller then writes to the stream, calls finish() and after it
 * replace(), in that order. A non-empty name_ means that a temporary file is still to be removed,
 * which the failure paths and the destructor do through discard().
 */
#include "websvc/replacement_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <random>

#include "platform/trace/trace.h"

namespace {

// Only a name that is already taken leads to another attempt; createIn gives up at once on other
// errors.
constexpr int kNameAttempts = 100;

// Six letters or digits, as a temporary file's unique part.
std::string uniqueSuffix() {
  static constexpr char kLetters[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  // One generator per thread, so drawing a name needs no lock.
  thread_local std::mt19937 generator{std::random_device{}()};
  // The array's size counts the terminating zero: 63 - 2 = 61 is the index of the last of the 62
  // characters.
  std::uniform_int_distribution<size_t> pick(0, sizeof kLetters - 2);
  std::string suffix(6, 'X');
  for (char& c : suffix) c = kLetters[pick(generator)];
  return suffix;
}

}  // namespace

std::optional<ReplacementFile> ReplacementFile::create(const std::string& directory,
                                                       const std::string& prefix,
                                                       const std::string& permissionsFrom) {
  fileaccess::FileDescriptor opened;
  int error = fileaccess::openChecked(directory, fileaccess::Kind::kDirectory, &opened);
  if (error != 0) {
    LOQ1_TRACE(loq1::kError, "Unable to open %s, errno=%d", directory.c_str(), error);
    return std::nullopt;
  }
  // Only the file name is kept, because createIn looks it up in the directory just opened.
  std::string permissionsName = std::filesystem::path(permissionsFrom).filename().string();
  return createIn(std::move(opened), directory, prefix, permissionsName);
}

std::optional<ReplacementFile> ReplacementFile::createBelow(const std::string& root,
                                                            const std::string& relativeDirectory,
                                                            const std::string& prefix,
                                                            const std::string& targetName) {
  fileaccess::FileDescriptor directory;
  int error = fileaccess::openChecked(root, fileaccess::Kind::kDirectory, &directory);
  std::string reached = root;
  for (const std::filesystem::path& part : std::filesystem::path(relativeDirectory)) {
    if (error != 0) break;
    if (part.empty() || part == ".") continue;
    reached += "/" + part.string();
    // O_NOFOLLOW does not stop "..", which is no link, so it is refused here before it can climb
    // out of the root.
    if (part == "..") {
      error = EINVAL;
      break;
    }
    // O_NOFOLLOW guards only the last component of a path, hence one open per component, each
    // relative to the directory reached so far.
    int next = ::openat(directory.get(), part.c_str(),
                        O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (next < 0) {
      error = errno;
      break;
    }
    directory.reset(next);
  }
  if (error != 0) {
    LOQ1_TRACE(loq1::kError, "Unable to open %s, errno=%d", reached.c_str(), error);
    return std::nullopt;
  }
  return createIn(std::move(directory), reached, prefix, targetName);
}

std::optional<ReplacementFile> ReplacementFile::createIn(fileaccess::FileDescriptor directory,
                                                         const std::string& directoryName,
                                                         const std::string& prefix,
                                                         const std::string& permissionsFrom) {
  std::string name;
  int descriptor = -1;
  for (int attempt = 0; attempt < kNameAttempts && descriptor < 0; ++attempt) {
    name = prefix + uniqueSuffix();
    // Mode 0600 keeps other users out until the final permissions are set below.
    descriptor = ::openat(directory.get(), name.c_str(),
                          O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (descriptor < 0 && errno != EEXIST) break;
  }
  if (descriptor < 0) {
    LOQ1_TRACE(loq1::kError, "Unable to open %s/%sXXXXXX, errno=%d", directoryName.c_str(),
               prefix.c_str(), errno);
    return std::nullopt;
  }
  struct stat original {};
  mode_t mode = 0644;
  // A target that is a link or no regular file leaves the default. The mask drops the file type:
  // 0100640 becomes 0640.
  if (::fstatat(directory.get(), permissionsFrom.c_str(), &original, AT_SYMLINK_NOFOLLOW) == 0 &&
      S_ISREG(original.st_mode)) {
    mode = original.st_mode & 07777;
  }
  ::fchmod(descriptor, mode);
  std::FILE* stream = ::fdopen(descriptor, "w");
  // Without a stream the descriptor is still owned here, so it is closed and the file removed by
  // hand.
  if (stream == nullptr) {
    LOQ1_TRACE(loq1::kError, "Unable to open %s/%s, errno=%d", directoryName.c_str(),
               name.c_str(), errno);
    ::close(descriptor);
    ::unlinkat(directory.get(), name.c_str(), 0);
    return std::nullopt;
  }
  return ReplacementFile(std::move(directory), directoryName, std::move(name), stream);
}

ReplacementFile::ReplacementFile(ReplacementFile&& other) noexcept
    : directory_(std::move(other.directory_)),
      directoryName_(std::move(other.directoryName_)),
      name_(std::move(other.name_)),
      stream_(other.stream_) {
  // With no name and no stream, the destructor of the moved-from object removes nothing.
  other.name_.clear();
  other.stream_ = nullptr;
}

ReplacementFile::~ReplacementFile() { discard(); }

void ReplacementFile::discard() {
  if (stream_ != nullptr) std::fclose(stream_);
  stream_ = nullptr;
  if (!name_.empty() && directory_.valid()) ::unlinkat(directory_.get(), name_.c_str(), 0);
  name_.clear();
}

bool ReplacementFile::finish() {
  if (stream_ == nullptr) return false;
  // The error flag remembers an earlier failed write that the flush alone would not report. In the
  // steps below "good" stands on the right, so each runs even after a failure and the stream is
  // closed in the end.
  bool good = std::ferror(stream_) == 0;
  good = std::fflush(stream_) == 0 && good;
  good = ::fsync(::fileno(stream_)) == 0 && good;
  good = std::fclose(stream_) == 0 && good;
  stream_ = nullptr;
  if (!good) {
    LOQ1_TRACE(loq1::kError, "Error: could not write %s, errno=%d", path().c_str(), errno);
    discard();
  }
  return good;
}

int ReplacementFile::replace(const std::string& targetName) {
  // Only a finished file that still has its name can be renamed.
  if (stream_ != nullptr || name_.empty()) return EINVAL;
  if (::renameat(directory_.get(), name_.c_str(), directory_.get(), targetName.c_str()) != 0) {
    // Saved first, since tracing and discard() may change errno.
    int error = errno;
    LOQ1_TRACE(loq1::kError, "Error: could not rename %s to %s/%s: RC=%d", path().c_str(),
               directoryName_.c_str(), targetName.c_str(), error);
    discard();
    return error;
  }
  // The file now lives under the target's name; an empty name keeps the destructor from unlinking
  // anything.
  name_.clear();
  return 0;
}
