/*
 * Publishes short texts as files in the run directory, one file per handle. StashOpen claims the
 * directory and files a path under a new handle, StashPut replaces the file's content in one step,
 * and StashClose removes the file and forgets the handle. The handle table is shared under one
 * mutex, which StashPut releases during its file work.
 */
#include "platform/snmpmaster/stash.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/agentutil/atomic_file.h"
#include "platform/fileaccess/checked_open.h"
#include "platform/snmpmaster/run_directory.h"

namespace {

struct Stash {
  int key;
  std::string path;
  // The file the last StashPut wrote, to tell it from one another process put there since.
  dev_t device = 0;
  ino_t inode = 0;
  bool written = false;
};

std::mutex stashMutex;
std::map<int, Stash>& stashes() {
  static std::map<int, Stash> open;
  return open;
}
int nextHandle = 1;

// Keeps the name a single path component, so that joining it to the run directory cannot lead
// elsewhere.
bool validName(const std::string& name) {
  if (name.empty() || name.size() > 255 || name == "." || name == "..") return false;
  for (unsigned char c : name) {
    if (c == '/' || c < 0x20) return false;
  }
  return true;
}

}  // namespace

int StashOpen(int key, const char* name) {
  if (name == nullptr || !validName(name)) return 0;
  std::string error;
  if (!veltro::ClaimRunDirectory(&error)) return 0;
  std::lock_guard<std::mutex> hold(stashMutex);
  int handle = nextHandle++;
  stashes()[handle] = Stash{key, veltro::RunDirectory() + "/" + name};
  return handle;
}

int StashPut(int handle, int key, const char* text, size_t length) {
  std::string path;
  {
    std::lock_guard<std::mutex> hold(stashMutex);
    auto found = stashes().find(handle);
    if (found == stashes().end() || found->second.key != key) return 0;
    path = found->second.path;
  }
  // A reader of the final path sees the old text or the new one, never half of it, because only
  // the rename touches that path.
  std::string temporary = path + ".tmp";
  // The run directory is shared: a link or FIFO found in the temporary file's place is refused,
  // never followed or waited on.
  fileaccess::OpenOptions options;
  options.followLinks = false;
  fileaccess::FileDescriptor fd;
  if (fileaccess::openForWriting(temporary, false, 0644, &fd, options) != 0) return 0;
  struct stat status {};
  // The identity is taken from the open descriptor. A rename keeps device and inode, so it also
  // fits the final path.
  bool whole = zox::writeAll(fd.get(), std::string_view(text, length)) && ::fsync(fd.get()) == 0 &&
               ::fstat(fd.get(), &status) == 0;
  fd.reset();
  if (!whole || ::rename(temporary.c_str(), path.c_str()) != 0) {
    ::unlink(temporary.c_str());
    return 0;
  }
  // Looked up again, as StashClose may have erased the handle meanwhile.
  std::lock_guard<std::mutex> hold(stashMutex);
  auto found = stashes().find(handle);
  if (found != stashes().end()) {
    found->second.device = status.st_dev;
    found->second.inode = status.st_ino;
    found->second.written = true;
  }
  return 1;
}

void StashClose(int handle, int key) {
  std::lock_guard<std::mutex> hold(stashMutex);
  auto found = stashes().find(handle);
  if (found == stashes().end() || found->second.key != key) return;
  const Stash& stash = found->second;
  struct stat named {};
  if (stash.written && ::lstat(stash.path.c_str(), &named) == 0 && named.st_dev == stash.device &&
      named.st_ino == stash.inode) {
    ::unlink(stash.path.c_str());
  }
  stashes().erase(found);
}
