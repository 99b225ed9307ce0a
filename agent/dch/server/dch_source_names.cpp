/*
 * Shortens a provider's source name before testing for the instance prefix, so the test sees the
 * shortened name.
 */
#include "agent/dch/server/dch_source_names.h"

#include "agent/dch/registry/source_names.h"
#include "platform/trace/trace.h"

namespace dch {

std::string applySourceNameRules(std::string name, const std::optional<std::string>& instancePrefix) {
  const std::string prefix = instancePrefix.value_or(std::string());
  name = shortenSourceName(std::move(name), prefix);
  if (!prefix.empty() && name.compare(0, prefix.size(), prefix) != 0) {
    LOQ1_TRACE(loq1::kFlow, "Prepending instance name <%s> to source name <%s>\n", prefix.c_str(),
               name.c_str());
    name = prefix + "_" + name;
    // The cut drops leading characters: prefix "box1" and a 32-character name join to 37, and the
    // prefix is lost again.
    keepLastSourceNameCharacters(name);
  }
  return name;
}

}  // namespace dch
