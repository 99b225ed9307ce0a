/*
 * Folds ASCII case by hand and uses that to compare names and find files on a case-sensitive file
 * system. The path lookup walks its components from left to right, passing the directory found so
 * far to the entry lookup, which prefers the exact spelling.
 */
#include "platform/fileaccess/case_names.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>

namespace fileaccess {

namespace {

char lowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
char upperAscii(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

}  // namespace

std::string lowerCase(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), lowerAscii);
  return text;
}

std::string upperCase(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), upperAscii);
  return text;
}

int compareIgnoringCase(std::string_view a, std::string_view b) {
  size_t common = std::min(a.size(), b.size());
  for (size_t i = 0; i < common; ++i) {
    // Compared as unsigned, bytes above 127 sort after the letters even where char is signed.
    auto left = static_cast<unsigned char>(upperAscii(a[i]));
    auto right = static_cast<unsigned char>(upperAscii(b[i]));
    if (left != right) return left < right ? -1 : 1;
  }
  return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

bool equalIgnoringCase(const std::string& a, const std::string& b, size_t exactFrom,
                       size_t exactLength) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // Subtracting after the first test avoids the overflow that exactFrom + exactLength could
    // have.
    bool exact = i >= exactFrom && i - exactFrom < exactLength;
    if (exact ? a[i] != b[i] : upperAscii(a[i]) != upperAscii(b[i])) return false;
  }
  return true;
}

std::string findEntryIgnoringCase(const std::string& directory, const std::string& name,
                                  size_t exactFrom, size_t exactLength) {
  struct stat status;
  // lstat does not follow links, so a dangling link with the exact name also counts as found.
  if (name.empty() || name == "." || name == ".." ||
      ::lstat((directory + name).c_str(), &status) == 0) {
    return directory + name;
  }
  std::string found;
  if (DIR* dir = ::opendir(directory.empty() ? "." : directory.c_str())) {
    while (dirent* entry = ::readdir(dir)) {
      std::string candidate = entry->d_name;
      // readdir gives no fixed order, so the smallest match is kept to make the choice repeatable.
      if (equalIgnoringCase(candidate, name, exactFrom, exactLength) &&
          (found.empty() || candidate < found)) {
        found = candidate;
      }
    }
    ::closedir(dir);
  }
  return directory + (found.empty() ? name : found);
}

std::string findPathIgnoringCase(const std::string& base, const std::string& relative) {
  std::string path = base;
  if (!path.empty() && path.back() != '/') path += '/';
  size_t start = 0;
  // With a closing "/", start reaches the size and yields one last empty component, which adds
  // nothing. Doubled slashes collapse the same way.
  while (start <= relative.size()) {
    size_t slash = relative.find('/', start);
    size_t end = slash == std::string::npos ? relative.size() : slash;
    std::string component = relative.substr(start, end - start);
    if (!component.empty()) path = findEntryIgnoringCase(path, component);
    if (slash == std::string::npos) break;
    if (!component.empty()) path += '/';
    start = slash + 1;
  }
  return path;
}

}  // namespace fileaccess
