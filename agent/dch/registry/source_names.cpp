/*
 * Shortens a source name in two steps: the domain part is cut unless the name is a dotted address,
 * then a long name is reduced to its last characters. The second step also stands alone, for names
 * that must keep their dots.
 */
#include "agent/dch/registry/source_names.h"

#include "platform/agentutil/texts.h"
#include "platform/dchshared/dch_protocol.h"
#include "platform/trace/trace.h"

namespace dch {

namespace {

bool startsWith(const std::string& text, const std::string& prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

bool isDottedAddress(const std::string& name, const std::string& instancePrefix) {
  if (ZOX0_IsThisAddressString(name.c_str()) != 0) return true;
  if (instancePrefix.empty() || !startsWith(name, instancePrefix)) return false;
  // At least one character must follow the prefix and its separator; otherwise the pointer below
  // could go past the end of the name.
  if (name.size() <= instancePrefix.size() + 1) return false;
  return ZOX0_IsThisAddressString(name.c_str() + instancePrefix.size() + 1) != 0;
}

}  // namespace

std::string shortenSourceName(std::string name, const std::string& instancePrefix) {
  size_t dot = name.find('.');
  if (dot != std::string::npos) {
    if (isDottedAddress(name, instancePrefix)) {
      LOQ1_TRACE(loq1::kFlow, "Note: SourceName <%s> contains a dotted decimal address\n",
                 name.c_str());
    } else {
      name.erase(dot);
      LOQ1_TRACE(loq1::kFlow, "Domain name removed. SourceName[%-*.*s]\n",
                 static_cast<int>(name.size()), static_cast<int>(name.size()), name.c_str());
    }
  }
  // Runs after the domain is cut, so that domain characters do not use up the space.
  keepLastSourceNameCharacters(name);
  return name;
}

void keepLastSourceNameCharacters(std::string& name) {
  if (name.size() <= kSourceNameMax) return;
  LOQ1_TRACE(loq1::kError, "Warning: SourceName <%s> length=%d > max length=%d -> truncating\n",
             name.c_str(), static_cast<int>(name.size()), static_cast<int>(kSourceNameMax));
  // A name of 40 characters loses its first 8.
  name.erase(0, name.size() - kSourceNameMax);
  LOQ1_TRACE(loq1::kError, "Warning: SourceName now equals <%s>\n", name.c_str());
}

}  // namespace dch
