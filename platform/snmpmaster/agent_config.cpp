// The agent's settings before Init, and the files of net-snmp directives it reads: "init.cfg"
// and the persistent store.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "platform/fileaccess/checked_open.h"
#include "platform/snmpmaster/agent_internal.h"
#include "platform/snmpmaster/master_agent.h"

namespace {

constexpr size_t kMaxDirectiveBytes = 1 << 20;
constexpr size_t kMaxDirectiveLine = 1000;  // net-snmp cuts longer lines

}  // namespace

namespace veltro {
namespace detail {

char kAppType[] = "quimbo";

// Counts a part at each dot and one more at the end, so "1.3.6" gives 3. "1..3", ".1" and "1."
// fail because a part has no digits, and "1" because one part is too few.
bool isDottedNumber(const std::string& text) {
  size_t parts = 0;
  size_t digits = 0;
  for (char c : text) {
    if (c >= '0' && c <= '9') {
      if (++digits > 10) return false;
    } else if (c == '.') {
      if (digits == 0) return false;
      ++parts;
      digits = 0;
    } else {
      return false;
    }
  }
  if (digits == 0) return false;
  ++parts;
  return parts >= 2 && parts <= 128;
}

bool hasControl(const std::string& text) {
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

std::string defaultCommunity() {
  const char* value = std::getenv("VELTRO_COMMUNITY");
  if (value == nullptr) return "public";
  std::string text = value;
  bool valid = !text.empty() && text.size() <= 64;
  // Takes 0x21 to 0x7e, which leaves out blanks, control characters and bytes from 0x80 up.
  for (unsigned char c : text) valid = valid && c > 0x20 && c < 0x7f;
  if (!valid) {
    QBLog(1, "VELTRO_COMMUNITY is not 1 to 64 printable characters without blanks; the default is used.");
    return "public";
  }
  return text;
}

// Appends to `lines` without clearing it, so the caller empties it first; when the read fails
// nothing is added.
int readDirectiveLines(const std::string& path, std::vector<std::string>* lines) {
  std::string text;
  if (int error = fileaccess::readBoundedFile(path, kMaxDirectiveBytes, &text)) {
    if (error == EFBIG) {
      QBLog(1, "%s is larger than %zu bytes.", path.c_str(), kMaxDirectiveBytes);
    } else if (error != ENOENT) {
      QBLog(1, "%s cannot be read: %s.", path.c_str(),
            error == EINVAL ? "not a regular file" : std::strerror(error));
    }
    return error;
  }
  std::istringstream stream(text);
  std::string line;
  // Counts blank and comment lines too, so the number logged is the line's place in the file.
  int number = 0;
  while (std::getline(stream, line)) {
    ++number;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    size_t first = line.find_first_not_of(" \t");
    if (first == std::string::npos || line[first] == '#') continue;
    // hasControl flags tabs too, so a flagged line gets a second look: "a", tab, "b" is taken
    // after all, while a line of 1001 bytes is dropped whatever it holds. The length includes
    // leading blanks.
    if (line.size() > kMaxDirectiveLine || hasControl(line.substr(first))) {
      // Tabs are blanks to net-snmp; other control characters and over-long lines are not taken.
      bool onlyTabs = line.size() <= kMaxDirectiveLine;
      for (unsigned char c : line) onlyTabs = onlyTabs && (c >= 0x20 || c == '\t');
      if (!onlyTabs) {
        QBLog(1, "%s line %d is ignored: too long or holds control characters.", path.c_str(), number);
        continue;
      }
    }
    lines->push_back(line.substr(first));
  }
  return 0;
}

}  // namespace detail

void CMasterAgent::SetRootDir(const std::string& directory) { rootDir_ = directory; }

// Both values are checked before either is stored, so a refusal leaves the earlier pair in place.
bool CMasterAgent::SetVendor(const std::string& vendor, const std::string& enterpriseOid) {
  if (!detail::isDottedNumber(enterpriseOid) || detail::hasControl(vendor)) return false;
  vendor_ = vendor;
  enterpriseOid_ = enterpriseOid;
  return true;
}

bool CMasterAgent::SetConfigDir(const std::string& directory) {
  if (directory.empty() || detail::hasControl(directory) || initialised_) return false;
  if (directory.front() == '/' || rootDir_.empty()) {
    configDir_ = directory;
  } else {
    // Joined as it stands, with no slash added: "/opt/" and "conf" give "/opt/conf". SetRootDir
    // must come first, because a later change of the root does not move configDir_.
    configDir_ = rootDir_ + directory;
  }
  return true;
}

bool CMasterAgent::SetServicePort(int port) {
  if (port < 0 || port > 65535 || initialised_) return false;
  port_ = port;
  return true;
}

void CMasterAgent::SetRootUser(bool root) { rootUser_ = root; }

// Starts from nothing, so a failed read leaves no lines of an earlier one. A file of comments only
// still counts as read.
bool CMasterAgent::ReadCfg() {
  configRead_ = false;
  configLines_.clear();
  if (configDir_.empty()) return false;
  if (detail::readDirectiveLines(configDir_ + "/init.cfg", &configLines_) != 0) {
    configLines_.clear();
    return false;
  }
  configRead_ = true;
  return true;
}

std::string CMasterAgent::storePath() const {
  return configDir_ + "/" + detail::kAppType + ".conf";
}

}  // namespace veltro
