// ZEM::ConfigParser: reads configurations from a stream and from the stored files (README.md).
// Every call is false on failure, with the reason traced at the error level and, where the call
// takes one, in *error.
#pragma once

#include <string>
#include <string_view>

#include "platform/zem/zem_config.h"
#include "platform/zem/zem_containers.h"
#include "platform/zem/zem_string.h"

namespace ZEM {

class ConfigParser {
 public:
  // Adds the stored configuration of one instance of the product to *config (merged as by
  // AgentConfig::updateConfiguration). False when there is none, it cannot be read, or it does
  // not hold that instance alone.
  static bool parseConfig(const String& productCode, const String& instance, AgentConfig* config);
  // Adds what the stream holds to *config (merged); on failure *config is unchanged.
  static bool parseConfigFromStream(const String& text, AgentConfig* config,
                                    std::string* error = nullptr);
  // The same for a stream as bytes, which must be UTF-8.
  static bool parseConfigFromBytes(std::string_view bytes, AgentConfig* config,
                                   std::string* error = nullptr);
  // Fills *section with the product's stored basic section; true with nothing added when the
  // product has none stored yet.
  static bool getBasicConfig(const String& productCode, ConfigSection* section);
  // The product's management-server settings; false when none are stored.
  static bool getVHXSettings(const String& productCode, StrStrMap& settings);
  // Reads a settings file as ConfigWriter::writeSettings writes it.
  static bool readSettings(const String& path, StrStrMap& settings, std::string* error = nullptr);
};

}  // namespace ZEM
