/*
 * Turns a split command line into checked entry arguments, or into a refusal text. The three UUID
 * texts are settled first, then the location, then the annotation and the scope words, and the
 * parse returns as soon as a text is refused or the command takes nothing further. All results go
 * into a returned value, so a refused command leaves the caller's previous texts as they were.
 */
#include "broker/lobrad_args.h"

#include <algorithm>
#include <cstring>

#include "platform/rpc/rpc.h"
#include "platform/rpc/rpc_tools.h"

bool parseLocation(const std::string& text, RpcSocketAddress* address, uint32_t* length) {
  if (text.empty()) return false;
  uint32_t status = 0;
  *length = kSocketAddressMax;
  socket__from_name(0, text.c_str(), static_cast<uint32_t>(text.size()), 0, address, length, &status);
  return status == 0;
}

EntryArguments parseEntryArguments(const std::vector<std::string>& words, EntryCommand command,
                                   const std::string previous[3]) {
  EntryArguments out;
  for (size_t i = 0; i < 3; ++i) {
    out.texts[i] = words.size() > i + 1 ? words[i + 1] : previous[i];
    const std::string& text = out.texts[i];
    if (!text.empty() && text[0] == '*') {
      out.uuids[i] = uuid__nil;
      continue;
    }
    uint32_t status = 0;
    // The length is tested before the call and again after it, because a skipped call leaves
    // status at 0.
    if (text.size() <= kEntryUuidTextMax) ZOBU0_FromName(text.c_str(), &out.uuids[i], &status);
    if (text.size() > kEntryUuidTextMax || status != 0) {
      out.error = "Invalid UUID '" + text + "'";
      return out;
    }
  }
  if (command == EntryCommand::kLookup || words.size() < 5) return out;
  RpcSocketAddress address{};
  uint32_t length = 0;
  if (parseLocation(words[4], &address, &length)) {
    out.location = words[4];
  } else if (command == EntryCommand::kUnregister && words[4] != "*") {
    out.error = "Invalid location '" + words[4] + "'";
    return out;
  }
  if (command != EntryCommand::kRegister) return out;
  if (words.size() > 5) {
    // A fixed field of 64 bytes: cut there, with no terminator when the text fills it.
    std::memcpy(out.annotation, words[5].data(), std::min(words[5].size(), sizeof out.annotation));
  }
  // The last scope word wins: "g l" takes flags from 1 to 0 and back to 1.
  for (size_t i = 6; i < words.size(); ++i) {
    const char* word = words[i].c_str();
    if (ZOBM0_MatchCommand("global", word, 1)) {
      out.flags &= ~1u;
    } else if (ZOBM0_MatchCommand("local", word, 1)) {
      out.flags |= 1u;
    } else {
      out.unknownOptions.push_back(words[i]);
    }
  }
  return out;
}
