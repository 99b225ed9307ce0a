// ZEM::ConfigWriter: writes configurations as a stream and into the stored files (README.md).
//
// Stored files are written whole and atomically (a temporary file beside the target, fsync,
// rename), mode 0600: a failed write leaves the previous file as it was. A stored file never
// holds a password in the scrambled form: a value beginning "{DES:none:a}" is refused (callers
// convert such values to the key-file form first). Every call is false on failure, with the
// reason traced at the error level.
#pragma once

#include <string>

#include "platform/zem/zem_config.h"
#include "platform/zem/zem_containers.h"
#include "platform/zem/zem_string.h"

namespace ZEM {

class ConfigWriter {
 public:
  // With `fullConfig`, a stream written by writeStream begins with the line "FULL_CONFIG" (the
  // stream holds the whole configuration, so a reader replaces rather than merges).
  explicit ConfigWriter(bool fullConfig) : fullConfig_(fullConfig) {}

  // The configuration as a stream, every instance and section. False when a name or value holds a
  // line break (or another text the stream cannot carry); `stream` is then untouched.
  bool writeStream(const AgentConfig* config, String& stream) const;
  // Stores one instance of the product in its file, every section but "_WIN32_STARTUP_" (the
  // service record holds the start-up account) and, for the instance with the empty name,
  // "basic" (kept in the product's basic file). False when the instance is absent.
  bool writeConfig(const AgentConfig* config, const String& productCode,
                   const String& instance) const;
  // Stores the basic section of the instance with the empty name in the product's basic file.
  // True without writing when that instance or its basic section is absent.
  bool writeBasicConfig(const AgentConfig* config, const String& productCode) const;
  // Writes the settings as a settings file ("[settings]" and "key=value" lines) to `path`.
  static bool writeSettings(const String& path, const StrStrMap& settings);

  // The reason of the last failure of this writer (empty after a success).
  const std::string& lastError() const { return error_; }

 private:
  bool fullConfig_;
  mutable std::string error_;
};

}  // namespace ZEM
