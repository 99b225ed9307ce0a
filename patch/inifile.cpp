/*
 * Reads an ini file in one pass into named sections of properties. The static parse builds the
 * object and hands it out only when the member parse succeeds. The member parse reads the lines
 * first, then lets each header line choose the section that receives the property lines after it.
 * Lookups go to maps, so names come out sorted.
 */
#include "patch/inifile.h"

#include <cstring>

#include "patch/log.h"
#include "patch/messages.h"
#include "patch/util.h"

std::vector<std::string> IniSection::getPropertyNames() const {
  std::vector<std::string> names;
  for (const auto& [name, value] : properties_) names.push_back(name);
  return names;
}

bool IniSection::getProperty(const std::string& name, std::string* value) const {
  auto found = properties_.find(name);
  if (found == properties_.end()) return false;
  *value = found->second;
  return true;
}

void IniSection::setProperty(const std::string& name, const std::string& value) {
  properties_[name] = value;
}

std::unique_ptr<IniFile> IniFile::parse(const std::string& path, ErrorInfo* error) {
  auto file = std::make_unique<IniFile>(path);
  if (!file->parse(error)) {
    PATCH_LOG_ERROR("%s", formatMessage("ERROR_INIFILE_PARSE", path).c_str());
    return nullptr;
  }
  return file;
}

bool IniFile::parse(ErrorInfo* error) {
  PATCH_LOG_SCOPE("IniFile::parse");
  std::vector<std::string> lines;
  int result = Util::readFileByLines(path_, &lines);
  if (result != 0) {
    PATCH_REPORT_ERROR(error, kErrorIniCantRead,
                       formatMessage("ERROR_INIFILE_CANT_READ", path_, std::strerror(result)));
    return false;
  }
  // Cleared only after a successful read, so a failed repeat call leaves the earlier sections in
  // place.
  sections_.clear();
  IniSection* current = nullptr;
  for (std::string& line : lines) {
    Util::trim(line);
    if (line.empty() || line[0] == '#') continue;
    if (line[0] == '[') {
      // A lone "[" has size 1, where size() - 2 would wrap round, so it gets the empty name;
      // "[ab]" has size 4 and gives the 2 characters "ab".
      std::string name = line.size() >= 2 ? line.substr(1, line.size() - 2) : std::string();
      Util::trim(name);
      sections_.insert_or_assign(name, IniSection(name));
      // Map nodes do not move when other sections are added, so the pointer stays good while this
      // section is filled.
      current = &sections_.at(name);
      PATCH_LOG_TRACE("Created section: %s", name.c_str());
      continue;
    }
    if (current == nullptr) {
      PATCH_REPORT_ERROR(error, kErrorIniProperty, getMessage("ERROR_INIFILE_PROP"));
      continue;
    }
    current->addLine(line);
    size_t equals = line.find('=');
    if (equals == std::string::npos) {
      current->setProperty(line, std::string());
    } else {
      std::string name = line.substr(0, equals);
      std::string value = line.substr(equals + 1);
      Util::trim(name);
      Util::trim(value);
      current->setProperty(name, value);
    }
  }
  return true;
}

const IniSection* IniFile::getSection(const std::string& name) const {
  auto found = sections_.find(name);
  return found == sections_.end() ? nullptr : &found->second;
}

std::vector<std::string> IniFile::getSectionNames() const {
  std::vector<std::string> names;
  for (const auto& [name, section] : sections_) names.push_back(name);
  return names;
}
