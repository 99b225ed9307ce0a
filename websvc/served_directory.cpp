/*
 * Holds the process-wide served directory and turns a client's file name into a resolved path
 * below it. Setting the directory appends its text to a list under a mutex and then publishes the
 * pointer atomically, so once one is set readers take no lock. A name is first judged by its text
 * alone, then resolved on disk and compared with the resolved root.
 */
#include "websvc/served_directory.h"

#include <atomic>
#include <list>
#include <mutex>
#include <string>
#include <system_error>

namespace {
std::mutex mutex;
// Every value ever set stays allocated, so a text handed out is never freed under a reader.
std::list<std::string>& values() {
  // A list does not move its strings when it grows, so earlier pointers stay good; the first entry
  // is the default returned before any set.
  static auto* list = new std::list<std::string>{"HTML"};
  return *list;
}
std::atomic<const char*> current{nullptr};
}  // namespace

const char* WSQL_Get_Directory() {
  const char* directory = current.load();
  if (directory != nullptr) return directory;
  std::lock_guard<std::mutex> lock(mutex);
  return values().front().c_str();
}

void WSQL_Set_Directory(const char* directory) {
  std::lock_guard<std::mutex> lock(mutex);
  values().emplace_back(directory == nullptr ? "HTML" : directory);
  current.store(values().back().c_str());
}

namespace fs = std::filesystem;

// Compares whole components, so /srv/HTML2 does not count as lying within /srv/HTML although its
// text begins alike.
bool pathWithin(const fs::path& path, const fs::path& root) {
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p) {
    if (p == path.end() || *p != *r) return false;
  }
  return true;
}

std::string confineToServedDirectory(std::string_view name, bool mustExist, bool* missing) {
  if (missing != nullptr) *missing = false;
  if (name.empty() || name.front() == '/' || name.find('\\') != std::string_view::npos ||
      name.find('\0') != std::string_view::npos ||
      (name.size() >= 2 && name[1] == ':')) {
    return {};
  }
  fs::path relative(name);
  // A name ending in "/" has an empty last component and names no file.
  if (relative.filename().empty() || relative.filename() == ".") return {};
  for (const fs::path& part : relative) {
    if (!part.empty() && part.native().front() == '.') return {};
  }
  std::error_code error;
  fs::path root = fs::canonical(WSQL_Get_Directory(), error);
  if (error) return {};
  fs::path joined = root / relative;
  fs::path resolved;
  if (mustExist) {
    resolved = fs::canonical(joined, error);
    if (missing != nullptr) *missing = error == std::errc::no_such_file_or_directory;
  } else {
    // canonical fails on a path that does not exist, so only the parent is resolved and the file
    // name is added back.
    fs::path directory = fs::canonical(joined.parent_path(), error);
    if (error) return {};
    resolved = directory / joined.filename();
    std::error_code statusError;
    if (fs::is_symlink(fs::symlink_status(resolved, statusError))) {
      // A link in the file's place is followed by the open: it must lead to an existing place
      // inside the directory.
      resolved = fs::canonical(resolved, error);
    }
  }
  // Checked after links are resolved, since a link below the root may lead elsewhere; the root
  // itself is no file and is refused too.
  if (error || !pathWithin(resolved, root) || resolved == root) return {};
  return resolved.string();
}
