#include "websvc/replacement_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "platform/trace/trace.h"

std::optional<ReplacementFile> ReplacementFile::create(const std::string& directory,
                                                       const std::string& prefix,
                                                       const std::string& permissionsFrom) {
  std::string pattern = directory + "/" + prefix + "XXXXXX";
  std::vector<char> path(pattern.begin(), pattern.end());
  path.push_back('\0');
  int descriptor = ::mkostemp(path.data(), O_CLOEXEC);
  if (descriptor < 0) {
    LOQ1_TRACE(loq1::kError, "Unable to open %s, errno=%d", pattern.c_str(), errno);
    return std::nullopt;
  }
  struct stat original {};
  mode_t mode = 0644;
  if (::stat(permissionsFrom.c_str(), &original) == 0) mode = original.st_mode & 07777;
  ::fchmod(descriptor, mode);
  std::FILE* stream = ::fdopen(descriptor, "w");
  if (stream == nullptr) {
    LOQ1_TRACE(loq1::kError, "Unable to open %s, errno=%d", path.data(), errno);
    ::close(descriptor);
    ::unlink(path.data());
    return std::nullopt;
  }
  return ReplacementFile(std::string(path.data()), stream);
}

ReplacementFile::ReplacementFile(ReplacementFile&& other) noexcept
    : path_(std::move(other.path_)), stream_(other.stream_) {
  other.path_.clear();
  other.stream_ = nullptr;
}

ReplacementFile::~ReplacementFile() { discard(); }

void ReplacementFile::discard() {
  if (stream_ != nullptr) std::fclose(stream_);
  stream_ = nullptr;
  if (!path_.empty()) ::unlink(path_.c_str());
  path_.clear();
}

std::string ReplacementFile::name() const { return path_.substr(path_.rfind('/') + 1); }

bool ReplacementFile::finish() {
  if (stream_ == nullptr) return false;
  bool good = std::ferror(stream_) == 0;
  good = std::fflush(stream_) == 0 && good;
  good = ::fsync(::fileno(stream_)) == 0 && good;
  good = std::fclose(stream_) == 0 && good;
  stream_ = nullptr;
  if (!good) {
    LOQ1_TRACE(loq1::kError, "Error: could not write %s, errno=%d", path_.c_str(), errno);
    discard();
  }
  return good;
}

int ReplacementFile::replace(const std::string& target) {
  if (stream_ != nullptr || path_.empty()) return EINVAL;
  if (::rename(path_.c_str(), target.c_str()) != 0) {
    int error = errno;
    LOQ1_TRACE(loq1::kError, "Error: could not rename %s to %s: RC=%d", path_.c_str(),
               target.c_str(), error);
    discard();
    return error;
  }
  path_.clear();
  return 0;
}
