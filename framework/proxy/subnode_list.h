// The one split of subnode lists for the proxy layer: the per-node requests' lists ("a,b,"), the
// start's version filter and the subnode registrations of the proxy interface all read names
// this way, so a name is the same name to each of them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

// Names are separated by runs of blanks and commas, and a name counts only when a delimiter
// follows it (text after the last delimiter is no name). A list that starts with a delimiter has
// an empty name there, which is left out and counted in *emptyNames when given.
std::vector<std::string> splitSubnodeList(std::string_view list, size_t* emptyNames = nullptr);

// True when `name` is empty or holds a delimiter, so that no list can carry it as one name.
bool unfitSubnodeName(std::string_view name);
