#include "platform/snmpmaster/run_directory.h"

#include <cstdlib>

namespace veltro {

const std::string& RunDirectory() {
  static const std::string directory = [] {
    const char* value = std::getenv("VELTRO_RUN_DIR");
    return std::string(value != nullptr && *value != '\0' ? value : "/run/quimbo");
  }();
  return directory;
}

}  // namespace veltro
