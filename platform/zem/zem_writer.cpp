/*
 * Turns a configuration into text, either as one stream for a reader or as the files kept for a
 * product. The file writers share one path: look up the data, refuse scrambled passwords, format
 * the text, parse it again as a check, and only then replace the file. Any failing step ends the
 * call before the target is touched. The methods are const but record their reason in error_,
 * which the instance and basic writers and the stream writer clear on entry.
 */
#include "platform/zem/zem_writer.h"

#include <cerrno>
#include <cstring>

#include "platform/agentutil/atomic_file.h"
#include "platform/crypto/cry_values.h"
#include "platform/trace/trace.h"
#include "platform/zem/zem_storage.h"
#include "platform/zem/zem_stream.h"

namespace ZEM {

namespace {

constexpr unsigned kStoredMode = 0600;

// Returns false in every case, so that a caller can record, trace and leave in one statement.
bool failWith(std::string* error, const std::string& reason) {
  *error = reason;
  LOQ1_TRACE(loq1::kError, "Error: %s", reason.c_str());
  return false;
}

// Scrambled passwords never reach a stored file.
bool storable(const ConfigSection& section, std::string* error) {
  // Only the beginning of a value is compared, so the prefix further inside a value does not
  // count.
  const String scrambled(kCryScrambledPrefix);
  for (const auto& [name, value] : section.getEntries()) {
    if (value.startsWith(scrambled))
      return failWith(error, "the value of " + name.toUtf8() + " in section [" +
                                 section.getName().toUtf8() +
                                 "] is a scrambled password, which is not stored");
  }
  return true;
}

bool store(const std::string& path, const std::string& text, std::string* error) {
  LOQ1_TRACE(loq1::kFlow, "Writing %s", path.c_str());
  // A file the reader would refuse is never written: it would end every later read of it.
  AgentConfig readBack;
  // The parse result is thrown away; only whether the text parses matters.
  std::string reason;
  if (!parseStream(text, &readBack, &reason))
    return failWith(error, "not writing " + path + ", which could not be read back: " + reason);
  if (!zox::replaceFileAtomically(path, text, kStoredMode))
    return failWith(error, "unable to write " + path + ": " + std::strerror(errno));
  return true;
}

}  // namespace

bool ConfigWriter::writeStream(const AgentConfig* config, String& stream) const {
  error_.clear();
  std::string text = fullConfig_ ? std::string(kFullConfigMarker) + "\n" : std::string();
  Array<String> names = config->getInstanceNames();
  for (const String& name : names)
    if (!formatInstance(*config->getInstance(name), nullptr, &text, &error_))
      return failWith(&error_, "configuration stream not written: " + error_);
  // Assigned after every instance has been formatted, so a failure halfway leaves the caller's
  // stream alone.
  stream = String(text);
  return true;
}

bool ConfigWriter::writeConfig(const AgentConfig* config, const String& productCode,
                               const String& instance) const {
  error_.clear();
  const InstanceConfig* found = config->getInstance(instance);
  if (found == nullptr)
    return failWith(&error_, "no instance \"" + instance.toUtf8() + "\" to write");
  std::string path;
  if (!instanceConfigPath(productCode, instance, &path))
    return failWith(&error_, "no configuration file for instance \"" + instance.toUtf8() + "\"");
  // The list ends at its first null. For a named instance the second item is already null and only
  // the start-up section is left out; for the empty name "basic" is left out too.
  const char* leaveOut[] = {kStartUpSectionName, instance.isEmpty() ? kBasicSectionName : nullptr,
                            nullptr};
  // Checks every section, including those left out of the file, so a scrambled password in the
  // start-up section also stops the write.
  for (int i = 0; i < found->getNumSections(); ++i)
    if (!storable(*found->getSection(i), &error_)) return false;
  std::string text;
  // The reason is already in error_; passing it through failWith adds the trace.
  if (!formatInstance(*found, leaveOut, &text, &error_)) return failWith(&error_, error_);
  return store(path, text, &error_);
}

bool ConfigWriter::writeBasicConfig(const AgentConfig* config, const String& productCode) const {
  error_.clear();
  const InstanceConfig* instance = config->getInstance(String());
  const ConfigSection* basic = instance ? instance->findSection(kBasicSectionName) : nullptr;
  if (basic == nullptr) return true;
  std::string path;
  if (!basicConfigPath(productCode, &path))
    return failWith(&error_, "no basic file for product \"" + productCode.toUtf8() + "\"");
  std::string text;
  if (!storable(*basic, &error_)) return false;
  if (!formatSection(*basic, &text, &error_)) return failWith(&error_, error_);
  return store(path, text, &error_);
}

bool ConfigWriter::writeSettings(const String& path, const StrStrMap& settings) {
  ConfigSection section("settings");
  for (const auto& [name, value] : settings) section.writeEntry(name, value);
  std::string text, error;
  // There is no writer object here, so the reason reaches the trace but not the caller.
  if (!storable(section, &error)) return false;
  if (!formatSection(section, &text, &error)) return failWith(&error, error);
  return store(path.toUtf8(), text, &error);
}

}  // namespace ZEM
