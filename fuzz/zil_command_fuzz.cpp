// The framework's control-channel command reader: any bytes give a parsed command or an error,
// never a crash; a parsed command stays within the reader's bounds.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/framework/control.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view line(reinterpret_cast<const char*>(data), size);
  zil::ParsedCommand command;
  zil::Status status = zil::parseCommandLine(line, &command);
  if (status.ok()) {
    if (command.open.filters.size() > 64 || command.subnodes.size() > 128) std::abort();
    if (command.timeoutSeconds < 1 || command.timeoutSeconds > 3600) std::abort();
    for (const auto& filter : command.open.filters) {
      if (static_cast<size_t>(filter.valueLength) != filter.value.size()) std::abort();
    }
  } else if (status.code < 1 || status.code > 12) {
    std::abort();
  }
  return 0;
}
