// The rules that shorten the source name a provider sends: the DCH server applies them before it
// adds its instance prefix (agent/dch/server/dch_source_names.h), and the agent's data-arrival
// thread applies them alone to the source name of each data message, so that both name a source
// alike.
#pragma once

#include <string>

namespace dch {

// A name with a '.' loses its domain part (from the first '.') unless it is a dotted address,
// either whole or after `instancePrefix` and one separator character when it starts with the
// prefix; then a name longer than 32 characters keeps its last 32 (traced). `instancePrefix`
// empty means none.
std::string shortenSourceName(std::string name, const std::string& instancePrefix);
// A name longer than 32 characters keeps its last 32 (traced).
void keepLastSourceNameCharacters(std::string& name);

}  // namespace dch
