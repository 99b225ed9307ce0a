/*
 * Keeps one agent instance's numbered text items in memory and mirrors them in a text file.
 * Initialisation picks the path, parses the file into a fresh map and installs both only on
 * success; a non-empty file path is what marks the module as initialised. Queries read the map
 * alone, while an update writes a changed copy to disk before that copy replaces the map. All of
 * this shares one process-wide state, and the public functions that touch it hold its mutex,
 * including during file access.
 */
#include "platform/agentutil/productspec.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <sstream>

#include "platform/agentutil/atomic_file.h"
#include "platform/fileaccess/checked_open.h"
#include "platform/trace/trace.h"

namespace fs = std::filesystem;

namespace {

constexpr size_t kMaxInstanceName = 64;

// The mutex guards the other three members. The items and filePath are replaced together at
// initialisation, so the map belongs to the file that updates will rewrite.
struct ProductSpecState {
  std::mutex mutex;
  std::string directoryOverride;  // from ZOX0_SetProductSpecDirectory; empty: setting or default
  std::string filePath;  // empty until the first successful initialisation
  std::map<int, std::string> items;
};

ProductSpecState& state() {
  static ProductSpecState* s = new ProductSpecState();  // never destroyed: threads may query at exit
  return *s;
}

// The empty name passes, as it selects the default instance. Refusing '/' keeps the file in its
// directory; bytes above 127 are refused too, since the unsigned comparison puts them past 'z'.
bool isPlainInstanceName(const std::string& name) {
  if (name.size() > kMaxInstanceName || (!name.empty() && name[0] == '.')) return false;
  for (unsigned char c : name) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              c == '_' || c == '-' || c == '.';
    if (!ok) return false;
  }
  return true;
}

// The backslash itself must be escaped, or a text holding a backslash followed by 'n' would come
// back as a line feed. Removing real line feeds also keeps each item on one line.
std::string escapeText(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      default: out += c;
    }
  }
  return out;
}

// Reverses escapeText; false on a dangling or unknown escape.
bool unescapeText(const std::string& text, std::string* out) {
  out->clear();
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\') {
      *out += text[i];
      continue;
    }
    // Steps onto the character after the backslash; reaching the end here means the escape is
    // dangling.
    if (++i == text.size()) return false;
    switch (text[i]) {
      case '\\': *out += '\\'; break;
      case 'n': *out += '\n'; break;
      case 'r': *out += '\r'; break;
      default: return false;
    }
  }
  return true;
}

// Reads "<item>=<text>"; on failure `why` says what was wrong with the line.
bool parseLine(const std::string& line, int* item, std::string* text, const char** why) {
  // Only the first '=' separates, so the text may contain more of them: "101=a = b" gives item 101
  // and "a = b".
  size_t equals = line.find('=');
  if (equals == std::string::npos) {
    *why = "no '='";
    return false;
  }
  // At most three digits are accepted, which bounds the value at 999 and rules out integer
  // overflow below. Leading zeros count as digits, so "007" is item 7.
  if (equals == 0 || equals > 3) {
    *why = "bad item number";
    return false;
  }
  int value = 0;
  for (size_t i = 0; i < equals; ++i) {
    if (line[i] < '0' || line[i] > '9') {
      *why = "bad item number";
      return false;
    }
    value = value * 10 + (line[i] - '0');
  }
  if (value > kProductSpecMaxItem) {
    *why = "item number out of range";
    return false;
  }
  // The text may be partly filled when this fails, so the caller must not use it after a false
  // return.
  if (!unescapeText(line.substr(equals + 1), text)) {
    *why = "bad escape in text";
    return false;
  }
  // The limit applies to the unescaped text, as in ZOX0_UpdateProductSpec; a text of 4096 line
  // feeds takes 8192 bytes in the file and still loads.
  if (text->size() > kProductSpecMaxText) {
    *why = "text too long";
    return false;
  }
  *item = value;
  return true;
}

// Loads the file into `items`. A missing file is an empty specification.
bool loadFile(const std::string& path, std::map<int, std::string>* items) {
  items->clear();
  // Opened without waiting and checked on the descriptor: a FIFO put in the file's place is
  // refused instead of hanging the start.
  std::string content;
  int error = fileaccess::readBoundedFile(path, kProductSpecMaxFileSize, &content);
  // The map was cleared above, so a new instance starts empty and its file appears with the first
  // update.
  if (error == ENOENT) return true;
  if (error == EFBIG) {
    LOQ1_TRACE(loq1::kError, "Error: product specification file <%s> is larger than %zu bytes",
               path.c_str(), kProductSpecMaxFileSize);
    return false;
  }
  if (error == EISDIR || error == EINVAL) {
    LOQ1_TRACE(loq1::kError, "Error: product specification file <%s> is not a regular file",
               path.c_str());
    return false;
  }
  if (error != 0) {
    LOQ1_TRACE(loq1::kError, "Error: cannot open product specification file <%s>: %s",
               path.c_str(), std::strerror(error));
    return false;
  }

  int lineNumber = 0;
  size_t start = 0;
  while (start < content.size()) {
    size_t end = content.find('\n', start);
    // The last line may lack a line feed. For the content "1=OX" end becomes 4 and start 5, which
    // ends the loop.
    if (end == std::string::npos) end = content.size();
    std::string line = content.substr(start, end - start);
    start = end + 1;
    ++lineNumber;
    // Accepts files with CR LF line ends. A carriage return belonging to a text is stored escaped,
    // so it is not lost here.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    int item = 0;
    std::string text;
    const char* why = "";
    if (!parseLine(line, &item, &text, &why)) {
      LOQ1_TRACE(loq1::kError, "Warning: product specification file <%s> line %d ignored: %s",
                 path.c_str(), lineNumber, why);
      continue;
    }
    (*items)[item] = std::move(text);
  }
  return true;
}

// Replaces the file with `items`: temporary file, fsync, rename, fsync of the directory.
bool writeFile(const std::string& path, const std::map<int, std::string>& items) {
  fs::path target(path);
  fs::path directory = target.parent_path();
  std::error_code ec;
  fs::create_directories(directory, ec);
  if (ec) {
    LOQ1_TRACE(loq1::kError, "Error: cannot create product specification directory <%s>: %s",
               directory.c_str(), ec.message().c_str());
    return false;
  }

  // The map iterates in ascending item order, so equal items always produce the same file content.
  // The header starts with '#', which loadFile skips.
  std::ostringstream content;
  content << "# product specification: <item>=<text>\n";
  for (const auto& [item, text] : items) content << item << '=' << escapeText(text) << '\n';

  // Keep the mode of the file being replaced; a new file is readable by everybody.
  if (!zox::replaceFileAtomically(path, content.str(), 0644, true)) {
    LOQ1_TRACE(loq1::kError, "Error: cannot write product specification file <%s>: %s",
               path.c_str(), std::strerror(errno));
    return false;
  }
  return true;
}

// Reads directoryOverride, so the caller must hold the state's mutex.
std::string chooseDirectory(const ProductSpecState& s) {
  std::string directory = s.directoryOverride;
  if (directory.empty()) {
    const char* setting = VEN1_GetEnv("ZOX0_PRODSPEC_DIR", nullptr);
    directory = setting != nullptr && *setting != '\0' ? setting : "prodspec";
  }
  std::error_code ec;
  // Made absolute once, at initialisation, so that a later change of working directory does not
  // move the file between updates.
  fs::path absolute = fs::absolute(directory, ec);
  return ec ? directory : absolute.lexically_normal().string();
}

}  // namespace

int ZOX0_InitializeProductSpec(const char* instanceName, int /*reserved*/) {
  std::string instance = instanceName != nullptr ? instanceName : "";
  if (!isPlainInstanceName(instance)) {
    LOQ1_TRACE(loq1::kError, "Error: instance name <%s> is not usable in a file name",
               instance.c_str());
    return 0;
  }
  ProductSpecState& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  std::string fileName = instance.empty() ? "prodspec.txt" : "prodspec_" + instance + ".txt";
  std::string path = (fs::path(chooseDirectory(s)) / fileName).string();
  // Loading into a local map leaves the current items and path untouched when the file is refused.
  std::map<int, std::string> items;
  if (!loadFile(path, &items)) return 0;
  s.items = std::move(items);
  s.filePath = path;
  LOQ1_TRACE(loq1::kFlow, "Product specification <%s> loaded: %zu items", path.c_str(),
             s.items.size());
  return 1;
}

std::optional<std::string> ZOX0_QueryProductSpec(int item) {
  ProductSpecState& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (s.filePath.empty()) return std::nullopt;
  auto found = s.items.find(item);
  if (found == s.items.end()) return std::nullopt;
  // Returns a copy made under the lock, so a later update cannot change the text the caller holds.
  return found->second;
}

int ZOX0_UpdateProductSpec(int item, const char* text) {
  if (item < 0 || item > kProductSpecMaxItem) {
    LOQ1_TRACE(loq1::kError, "Error: product specification item %d out of range 0 to %d", item,
               kProductSpecMaxItem);
    return 0;
  }
  if (text != nullptr && std::strlen(text) > kProductSpecMaxText) {
    LOQ1_TRACE(loq1::kError, "Error: product specification item %d text longer than %zu", item,
               kProductSpecMaxText);
    return 0;
  }
  ProductSpecState& s = state();
  // Held from the copy through the write to the swap. Otherwise two threads could start from the
  // same map and the later one would drop the other's item.
  std::lock_guard<std::mutex> lock(s.mutex);
  if (s.filePath.empty()) {
    LOQ1_TRACE(loq1::kError, "Error: product specification not initialized; item %d not updated",
               item);
    return 0;
  }
  std::map<int, std::string> updated = s.items;
  if (text != nullptr) {
    updated[item] = text;
  } else {
    // Erasing an item that is not set does nothing to the map, but the file is still written and
    // success returned.
    updated.erase(item);
  }
  // Disk comes first: if the write fails, the copy is discarded and queries keep returning the old
  // items.
  if (!writeFile(s.filePath, updated)) return 0;
  s.items = std::move(updated);
  return 1;
}

void ZOX0_SetProductSpecDirectory(const std::string& directory) {
  ProductSpecState& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  // The current filePath is left alone, so updates go to the old file until the next
  // initialisation.
  s.directoryOverride = directory;
}

std::string productSpecFilePath() {
  ProductSpecState& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  return s.filePath;
}

bool isPersonalityMode() {
  constexpr int kPersonalityItem = 0;
  // The query takes the mutex itself, and std::mutex is not recursive, so this must not be called
  // with the state's mutex held.
  return ZOX0_QueryProductSpec(kPersonalityItem).has_value();
}
