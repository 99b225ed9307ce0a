// lobrad's command lines: splitting, entry arguments of each command kind, and the UUID and
// location texts read back.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "broker/lobrad_args.h"
#include "platform/rpc/rpc.h"
#include "platform/rpc/rpc_tools.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string line(reinterpret_cast<const char*>(data), size);
  int count = 0;
  std::vector<std::string> words;
  ZOBM0_ArgsGet(line, &count, &words);
  // A location without "#" names a host, which would be looked up with the resolver: keep the
  // fuzzer off the network.
  if (words.size() > 4 && words[4].find('#') == std::string::npos) words[4] = "*";
  const std::string previous[3] = {"*", "*", "*"};
  for (EntryCommand command : {EntryCommand::kLookup, EntryCommand::kRegister, EntryCommand::kUnregister}) {
    EntryArguments args = parseEntryArguments(words, command, previous);
    if (args.error.empty() && !args.location.empty()) {
      RpcSocketAddress address{};
      uint32_t length = 0;
      if (!parseLocation(args.location, &address, &length) || length > kSocketAddressMax) __builtin_trap();
    }
  }
  NcsUuid uuid{};
  uint32_t status = 0;
  ZOBU0_FromName(line.c_str(), &uuid, &status);
  if (status == 0) {
    char text[kUuidTextSize];
    ZOBU0_ToName(&uuid, text, sizeof text);
    NcsUuid again{};
    ZOBU0_FromName(text, &again, &status);
    if (status != 0 || !uuid__equal(&uuid, &again)) __builtin_trap();
  }
  return 0;
}
