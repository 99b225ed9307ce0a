// The rules that turn the source name a provider sends into the one the registry keeps.
#pragma once

#include <optional>
#include <string>

namespace dch {

// Applies, in order: a name with a '.' loses its domain part (from the first '.') unless it is a
// dotted address (after the instance prefix and its '_' when it starts with the prefix); a name
// longer than 32 characters keeps its last 32; with an instance prefix that the name does not
// start with, the name becomes prefix "_" name, again keeping its last 32 characters.
// `instancePrefix` empty or absent means none.
std::string applySourceNameRules(std::string name, const std::optional<std::string>& instancePrefix);

}  // namespace dch
