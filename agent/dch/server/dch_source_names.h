// The rules that turn the source name a provider sends into the one the registry keeps.
#pragma once

#include <optional>
#include <string>

namespace dch {

// Shortens the name by the rules of agent/dch/registry/source_names.h (domain part, last 32
// characters); then, with an instance prefix that the name does not start with, the name becomes
// prefix "_" name, again keeping its last 32 characters. `instancePrefix` empty or absent means
// none.
std::string applySourceNameRules(std::string name, const std::optional<std::string>& instancePrefix);

}  // namespace dch
