/*
 * Cuts a subnode list into names in one forward scan and tells whether a single name could pass
 * through such a list unbroken, both by the same delimiter test.
 */
#include "framework/proxy/subnode_list.h"

namespace {
bool isDelimiter(char c) { return c == ' ' || c == ','; }
}  // namespace

std::vector<std::string> splitSubnodeList(std::string_view list, size_t* emptyNames) {
  std::vector<std::string> names;
  if (emptyNames != nullptr) *emptyNames = 0;
  size_t at = 0;
  while (at < list.size()) {
    size_t end = at;
    while (end < list.size() && !isDelimiter(list[end])) ++end;
    if (end == list.size()) break;
    if (end > at) {
      names.emplace_back(list.substr(at, end - at));
    } else if (emptyNames != nullptr) {
      // Reached only at position 0, because each later pass starts after a whole delimiter run:
      // ",,a," counts 1, not 2.
      ++*emptyNames;
    }
    while (end < list.size() && isDelimiter(list[end])) ++end;
    at = end;
  }
  return names;
}

bool unfitSubnodeName(std::string_view name) {
  if (name.empty()) return true;
  for (char c : name) {
    if (isDelimiter(c)) return true;
  }
  return false;
}
