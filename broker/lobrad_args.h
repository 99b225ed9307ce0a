// Entry arguments of lobrad's commands: "object type interface [location [annotation {global |
// local} ...]]" after the command word, checked before any of them is used.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/rpc/rpc_types.h"

enum class EntryCommand { kLookup, kRegister, kUnregister };

struct EntryArguments {
  std::string texts[3];   // object, type, interface as given, or the previous ones
  NcsUuid uuids[3] = {};  // nil for a text beginning with "*"
  std::string location;   // a socket address, or "" (every location)
  char annotation[64] = {};  // register: the fifth word, cut at 64 bytes
  uint32_t flags = 1;        // register: bit 0 local only
  std::vector<std::string> unknownOptions;  // register: words after the annotation not understood
  std::string error;  // why the command is refused; empty when it may run
};

// Longest UUID text taken.
constexpr size_t kEntryUuidTextMax = 39;

// `words` is the whole command line split, the command word first; `previous` the texts of the
// last entry command. A text that is neither "*..." nor a UUID, and an unregister location that is
// neither "*" nor a socket address, set `error` and leave the rest unspecified.
EntryArguments parseEntryArguments(const std::vector<std::string>& words, EntryCommand command,
                                   const std::string previous[3]);
// The address of a location text; false for "" and for a text that is no socket address.
bool parseLocation(const std::string& text, RpcSocketAddress* address, uint32_t* length);
