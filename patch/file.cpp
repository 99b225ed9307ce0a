#include "patch/file.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "patch/log.h"
#include "patch/util.h"
#include "platform/agentutil/atomic_file.h"
#include "platform/fileaccess/case_names.h"
#include "platform/registry/registry.h"

namespace {

File::DeleteHook& deleteHook() {
  static File::DeleteHook hook;
  return hook;
}

// Deletes one file (or link); 0 or the errno of the failure.
int removeFile(const std::string& path) {
  if (deleteHook()) {
    if (int error = deleteHook()(path)) return error;
  }
  return ::unlink(path.c_str()) == 0 ? 0 : errno;
}

// Renames without ever replacing an existing target (EEXIST instead).
int renameNoReplace(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return errno;
  // A file system without the flag: a link fails on an existing target, then drop the old name.
  if (::link(from.c_str(), to.c_str()) != 0) return errno;
  ::unlink(from.c_str());
  return 0;
}

std::string withoutClosingSlash(const std::string& path) {
  std::string result = path;
  while (result.size() > 1 && result.back() == '/') result.pop_back();
  return result;
}

bool nameLess(const File& a, const File& b) {
  std::string nameA = a.getName(), nameB = b.getName();
  int order = fileaccess::compareIgnoringCase(nameA, nameB);
  return order != 0 ? order < 0 : nameA < nameB;
}

// The name a target in use is renamed to: never the target itself.
std::string firstAsideName(const std::string& target) {
  if (target.size() > 1 && target.back() != 'x') return target.substr(0, target.size() - 1) + "x";
  return target + "x";
}

// Deletes the files, then the subdirectories, then the directory itself.
bool removeTree(File& directory) {
  directory.loadDir();
  bool failed = false;
  for (File file : directory.getFiles()) {
    if (!file.deleteFile()) {
      PATCH_LOG_TRACE("Unable to delete file: %s", file.getPath().c_str());
      failed = true;
    }
  }
  if (failed) return false;
  std::vector<File> subdirectories = directory.getDirectories();
  for (File& subdirectory : subdirectories) {
    if (!removeTree(subdirectory)) failed = true;
  }
  if (failed) return false;
  std::string path = withoutClosingSlash(directory.getAbsolutePath());
  if (::rmdir(path.c_str()) != 0) {
    int error = errno;
    PATCH_LOG_TRACE("Unable to delete directory [%s]: rc = %d, %s", directory.getPath().c_str(),
                    error, std::strerror(error));
    return false;
  }
  return true;
}

}  // namespace

File::File(const std::string& path) : path_(path) { stat(true); }

File::File(const File& directory, const std::string& name) : path_(directory.getPath() + name) {
  stat(false);
}

void File::stat(bool followLink) {
  followsLink_ = followLink;
  exists_ = isFile_ = isDirectory_ = false;
  modificationTime_ = size_ = 0;
  struct stat status;
  std::string path = withoutClosingSlash(path_);
  if ((followLink ? ::stat(path.c_str(), &status) : ::lstat(path.c_str(), &status)) != 0) {
    int error = errno;
    if (error != ENOENT && error != ENOTDIR) {
      PATCH_LOG_ERROR("Unable to determine file/directory for path: %s. %s", path_.c_str(),
                      std::strerror(error));
    }
    return;
  }
  exists_ = true;
  isDirectory_ = S_ISDIR(status.st_mode);
  isFile_ = !isDirectory_;
  modificationTime_ = status.st_mtime;
  size_ = status.st_size;
  if (isDirectory_ && (path_.empty() || path_.back() != '/')) path_ += "/";
}

bool File::isAbsolute() const { return !path_.empty() && path_[0] == '/'; }

std::string File::getAbsolutePath() const {
  if (isAbsolute()) return path_;
  std::string directory = Util::getCurrentDirectory();
  if (directory.empty() || directory.back() != '/') directory += "/";
  return directory + path_;
}

std::string File::getParentPath() const {
  std::string trimmed = isDirectory_ ? withoutClosingSlash(path_) : path_;
  size_t slash = trimmed.find_last_of('/');
  if (slash == std::string::npos || trimmed == "/") return isDirectory_ ? path_ : std::string();
  return trimmed.substr(0, slash + 1);
}

std::string File::getName() const {
  std::string trimmed = isDirectory_ ? withoutClosingSlash(path_) : path_;
  size_t slash = trimmed.find_last_of('/');
  if (trimmed == "/") return path_;
  return slash == std::string::npos ? trimmed : trimmed.substr(slash + 1);
}

void File::loadIfNeeded() {
  if (!loaded_) loadDir();
}

const std::vector<File>& File::getFiles() {
  loadIfNeeded();
  return files_;
}

const std::vector<File>& File::getDirectories() {
  loadIfNeeded();
  return directories_;
}

void File::loadDir() {
  PATCH_LOG_TRACE("loadDir() %s", "entry");
  files_.clear();
  directories_.clear();
  loaded_ = true;
  if (exists_ && isDirectory_) {
    // An entry of a tree is never read through a link that replaced it since it was examined.
    int fd = ::open(path_.c_str(),
                    O_RDONLY | O_DIRECTORY | O_CLOEXEC | (followsLink_ ? 0 : O_NOFOLLOW));
    DIR* dir = fd >= 0 ? ::fdopendir(fd) : nullptr;
    if (dir == nullptr && fd >= 0) ::close(fd);
    while (dir != nullptr) {
      dirent* entry = ::readdir(dir);
      if (entry == nullptr) break;
      std::string name = entry->d_name;
      if (name == "." || name == "..") continue;
      File child(*this, name);
      if (!child.exists()) continue;  // gone since it was listed
      (child.isDirectory() ? directories_ : files_).push_back(std::move(child));
    }
    if (dir != nullptr) ::closedir(dir);
    std::sort(files_.begin(), files_.end(), nameLess);
    std::sort(directories_.begin(), directories_.end(), nameLess);
  }
  PATCH_LOG_TRACE("loadDir() %s", "exit");
}

bool File::deleteFile() {
  if (!exists_ || !isFile_) return false;
  int error = removeFile(path_);
  if (error != 0) {
    PATCH_LOG_TRACE("Unable to delete file [%s]: %s", path_.c_str(), std::strerror(error));
    return false;
  }
  return true;
}

namespace {

// Renames a target in use out of the way; the aside name, or "" when every try failed.
std::string moveAside(const std::string& target) {
  std::string aside = firstAsideName(target);
  for (int attempt = 1; attempt <= 10; ++attempt) {
    PATCH_LOG_TRACE("Rename %s to %s to replace file.", target.c_str(), aside.c_str());
    if (renameNoReplace(target, aside) == 0) {
      PATCH_LOG_TRACE(
          "Rename succeeded, queue %s for reboot delete. File will not be removed until next "
          "reboot.",
          aside.c_str());
      return aside;
    }
    PATCH_LOG_TRACE("Rename failed for %s.", target.c_str());
    if (attempt == 10) {
      PATCH_LOG_TRACE("Exceeded the maximum number of retries.");
    } else {
      PATCH_LOG_TRACE("Choosing another value for renaming the file.");
      aside += "x";
    }
  }
  return std::string();
}

}  // namespace

bool File::isExistingFile() const {
  if (exists_ && isFile_) return true;
  PATCH_LOG_TRACE("%s does not exist or is not a file", path_.c_str());
  return false;
}

bool File::moveFile(const std::string& target, bool overwrite) {
  PATCH_LOG_SCOPE("moveFile");
  if (!isExistingFile()) return false;
  File existing(target);
  // A directory in the way is never moved aside: the move fails on it below.
  bool replace = existing.exists() && existing.isFile() && overwrite;
  // The old target is never deleted before the new file is in its place: the move replaces it
  // in one step (through a copy beside it when the target is on another file system). Only a
  // target in use, which cannot be replaced, is renamed aside first, and taken back when the
  // move then fails.
  std::string aside;
  if (replace && deleteHook()) {
    if (int busy = deleteHook()(target)) {
      PATCH_LOG_TRACE("Unable to delete file [%s]: %s", target.c_str(), std::strerror(busy));
      replace = false;
      aside = moveAside(target);
    }
  }
  if (!zox::moveFileIntoPlace(path_, target, replace)) {
    int error = errno;
    PATCH_LOG_TRACE("unable to rename: %s to %s. %s", path_.c_str(), target.c_str(),
                    std::strerror(error));
    if (!aside.empty()) renameNoReplace(aside, target);
    return false;
  }
  if (!aside.empty()) File::queueFileDelete(aside);
  path_ = target;
  return true;
}

bool File::copyFile(const std::string& target, bool failIfExists) {
  PATCH_LOG_SCOPE("copyFile");
  if (!isExistingFile()) return false;
  // The target stays as it is until the whole copy replaces it.
  bool copied = zox::copyFileIntoPlace(path_, target, !failIfExists);
  int error = errno;
  if (copied) {
    PATCH_LOG_TRACE("Successful copy of: %s to %s.", path_.c_str(), target.c_str());
  } else {
    PATCH_LOG_TRACE("Unable to copy: %s to %s. %s", path_.c_str(), target.c_str(),
                    std::strerror(error));
  }
  return copied;
}

bool File::mkdir() {
  PATCH_LOG_TRACE("File::mkdir %s", "entry");
  std::string prefix = isAbsolute() ? "/" : "";
  bool made = !path_.empty();
  for (const std::string& piece : Util::tokenize(path_, "/")) {
    prefix += piece + "/";
    struct stat status;
    if (::stat(prefix.c_str(), &status) == 0) {
      // An existing file where a directory belongs is no directory.
      if (S_ISDIR(status.st_mode)) continue;
      made = false;
      break;
    }
    PATCH_LOG_TRACE("creating dir: %s", prefix.c_str());
    if (::mkdir(prefix.c_str(), 0777) != 0 &&
        !(errno == EEXIST && ::stat(prefix.c_str(), &status) == 0 && S_ISDIR(status.st_mode))) {
      made = false;
      break;
    }
  }
  if (made) {
    if (path_.empty() || path_.back() != '/') path_ += "/";
    exists_ = isDirectory_ = true;
    isFile_ = false;
  }
  PATCH_LOG_TRACE("File::mkdir = %d", exists_ && isDirectory_ ? 1 : 0);
  return made;
}

bool File::rmdir() {
  PATCH_LOG_TRACE("File::rmdir %s", "entry");
  struct stat status;
  bool isLink =
      ::lstat(withoutClosingSlash(path_).c_str(), &status) == 0 && S_ISLNK(status.st_mode);
  // Removing through a link would empty the directory it points to, outside the tree.
  if (!exists_ || !isDirectory_ || isLink) {
    PATCH_LOG_TRACE("%s is not a directory", path_.c_str());
    PATCH_LOG_TRACE("File::rmdir =%d", 0);
    return false;
  }
  bool removed = removeTree(*this);
  if (removed) {
    exists_ = isDirectory_ = false;
    files_.clear();
    directories_.clear();
  }
  PATCH_LOG_TRACE("File::rmdir =%d", removed ? 1 : 0);
  return removed;
}

void File::queueFileDelete(const std::string& path) {
  PATCH_LOG_TRACE("queueFileDelete %s", "entry");
  registry::Key key;
  if (registry::createKey(registry::RootKey::kLocalMachine,
                          "SYSTEM\\CurrentControlSet\\Control\\Session Manager",
                          &key) != registry::ERROR_SUCCESS) {
    PATCH_LOG_TRACE(
        "Cannot open HKLM\\SYSTEM\\CurrentControlset\\Control\\Session Manager, cannot queue "
        "delete for %s",
        path.c_str());
    PATCH_LOG_TRACE("queueFileDelete %s", "exit");
    return;
  }
  // The entry names the file unquoted (quotes would be part of the name), then an empty
  // destination, which asks for deletion.
  std::string absolute = File(path).getAbsolutePath();
  std::string entry = std::string("\\??\\") + absolute + '\0' + '\0';
  bool tooLarge = false;
  registry::Status status = registry::modifyValue(
      key, "PendingFileRenameOperations", [&](bool exists, uint32_t* type, std::string* data) {
        if (!exists) *type = registry::REG_MULTI_SZ;
        std::string list = *data;
        // The new entry takes the place of the list's closing zero byte.
        if (!list.empty() && list.back() == '\0') list.pop_back();
        list += entry;
        list += '\0';
        if (data->size() > kPendingDeleteMaxBytes || list.size() > kPendingDeleteMaxBytes) {
          PATCH_LOG_TRACE("Cannot queue delete for %s, need %d bytes, buffer overflow.",
                          path.c_str(), static_cast<int>(list.size()));
          tooLarge = true;
          return registry::ERROR_MORE_DATA;
        }
        *data = std::move(list);
        return registry::ERROR_SUCCESS;
      });
  if (status == registry::ERROR_SUCCESS) {
    PATCH_LOG_TRACE("File %s queued for deletion.", path.c_str());
  } else if (!tooLarge) {
    PATCH_LOG_TRACE("Failed to update PendingFileRenameOperations value, RC=%d", status);
    PATCH_LOG_TRACE("File %s could not be queued for deletion.", path.c_str());
  }
  PATCH_LOG_TRACE("queueFileDelete %s", "exit");
}

File::DeleteHook File::setDeleteHook(DeleteHook hook) {
  DeleteHook previous = std::move(deleteHook());
  deleteHook() = std::move(hook);
  return previous;
}
