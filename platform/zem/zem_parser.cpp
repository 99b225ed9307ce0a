/*
 * Loads configurations from a stream or from stored files, and every path goes through
 * parseStream. The stored-file calls first get a path from the zem_storage functions, then read
 * and parse through readStored into a local AgentConfig. That local is checked for shape, one
 * expected instance or one expected section, before anything is merged into the caller's object. A
 * refused file therefore leaves the caller's configuration, section or map as it was.
 */
#include "platform/zem/zem_parser.h"

#include <cerrno>
#include <cstring>

#include "platform/trace/trace.h"
#include "platform/zem/zem_storage.h"
#include "platform/zem/zem_stream.h"
#include "platform/zem/zem_util.h"

namespace ZEM {

namespace {

constexpr char kSettingsSection[] = "settings";

// Reads and parses a stored file. *missing tells a file that does not exist from a bad one.
bool readStored(const std::string& path, AgentConfig* config, bool* missing, std::string* error) {
  std::string bytes;
  int result = Util::readFile(String(path), bytes);
  *missing = result == ENOENT;
  // A nonzero result is treated as an errno value: ENOENT sets *missing and strerror supplies the
  // text. *missing is already false here for any other failure, so a file that exists but does not
  // parse is never taken for an absent one.
  if (result != 0) {
    *error = path + ": " + std::strerror(result);
    return false;
  }
  if (!parseStream(bytes, config, error)) {
    *error = path + ": " + *error;
    return false;
  }
  return true;
}

// The one section a single-section file holds, or null when it holds anything else.
const ConfigSection* onlySection(AgentConfig& config, const char* name) {
  // Sections written without an "INSTANCE=" line are parsed into the instance with the empty name,
  // so that is the one to look up. The returned pointer points into config and is good only while
  // config lives.
  InstanceConfig* instance = config.getInstance(String());
  if (config.getNumInstances() != 1 || instance == nullptr || instance->getNumSections() != 1)
    return nullptr;
  const ConfigSection* section = instance->getSection(0);
  return section->getName() == String(name) ? section : nullptr;
}

}  // namespace

bool ConfigParser::parseConfigFromBytes(std::string_view bytes, AgentConfig* config,
                                        std::string* error) {
  AgentConfig parsed;
  std::string reason;
  if (!parseStream(bytes, &parsed, &reason)) {
    LOQ1_TRACE(loq1::kError, "Error: configuration stream refused: %s", reason.c_str());
    if (error != nullptr) *error = reason;
    return false;
  }
  // An empty target takes the parsed configuration whole; otherwise the two are merged. Parsing
  // into a local first is what keeps *config unchanged on failure.
  if (config->getNumInstances() == 0) {
    *config = std::move(parsed);
  } else {
    AgentConfig::updateConfiguration(*config, parsed);
  }
  return true;
}

bool ConfigParser::parseConfigFromStream(const String& text, AgentConfig* config,
                                         std::string* error) {
  return parseConfigFromBytes(text.toUtf8(), config, error);
}

bool ConfigParser::parseConfig(const String& productCode, const String& instance,
                               AgentConfig* config) {
  std::string path;
  if (!instanceConfigPath(productCode, instance, &path)) return false;
  AgentConfig stored;
  bool missing = false;
  std::string error;
  if (!readStored(path, &stored, &missing, &error)) {
    LOQ1_TRACE(missing ? loq1::kFlow : loq1::kError, "%s", error.c_str());
    return false;
  }
  // The file name alone is not trusted: a file stored for inst1 that holds "INSTANCE=inst2" is
  // refused. An empty file has 0 instances and passes.
  if (stored.getNumInstances() > 1 ||
      (stored.getNumInstances() == 1 && stored.getInstance(instance) == nullptr)) {
    LOQ1_TRACE(loq1::kError, "Error: %s does not hold the instance \"%s\" alone", path.c_str(),
               instance.c_str());
    return false;
  }
  // Creating the instance before the merge covers the empty file, which brings no instance of its
  // own.
  config->createInstance(instance);
  AgentConfig::updateConfiguration(*config, stored);
  return true;
}

bool ConfigParser::getBasicConfig(const String& productCode, ConfigSection* section) {
  std::string path;
  if (!basicConfigPath(productCode, &path)) return false;
  AgentConfig stored;
  bool missing = false;
  std::string error;
  if (!readStored(path, &stored, &missing, &error)) {
    // No stored file counts as success with *section untouched. A file that exists but is empty is
    // different: it has 0 instances, so onlySection gives null and the call fails.
    if (missing) return true;
    LOQ1_TRACE(loq1::kError, "Error: %s", error.c_str());
    return false;
  }
  const ConfigSection* basic = onlySection(stored, kBasicSectionName);
  if (basic == nullptr) {
    LOQ1_TRACE(loq1::kError, "Error: %s holds more than the section [basic]", path.c_str());
    return false;
  }
  section->mergeEntries(*basic);
  return true;
}

bool ConfigParser::readSettings(const String& path, StrStrMap& settings, std::string* error) {
  AgentConfig stored;
  bool missing = false;
  std::string reason;
  if (!readStored(path.toUtf8(), &stored, &missing, &reason)) {
    LOQ1_TRACE(loq1::kError, "Error: %s", reason.c_str());
    if (error != nullptr) *error = reason;
    return false;
  }
  const ConfigSection* section = onlySection(stored, kSettingsSection);
  if (section == nullptr) {
    if (error != nullptr) *error = path.toUtf8() + ": not a settings file";
    LOQ1_TRACE(loq1::kError, "Error: %s is not a settings file", path.c_str());
    return false;
  }
  // The map is not cleared first: keys found in the file replace those already there, and other
  // keys stay.
  for (const auto& [name, value] : section->getEntries()) settings.put(name, value);
  return true;
}

// Passes no error string, so the reason for a failure reaches only the trace. Unlike
// getBasicConfig, a missing file is a failure here.
bool ConfigParser::getVHXSettings(const String& productCode, StrStrMap& settings) {
  std::string path;
  if (!vhxSettingsPath(productCode, &path)) return false;
  return readSettings(String(path), settings);
}

}  // namespace ZEM
