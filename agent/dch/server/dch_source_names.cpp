#include "agent/dch/server/dch_source_names.h"

#include "platform/dchshared/dch_protocol.h"
#include "platform/agentutil/texts.h"
#include "platform/trace/trace.h"

namespace dch {

namespace {

bool startsWith(const std::string& text, const std::string& prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

void keepLast32(std::string& name) {
  if (name.size() <= kSourceNameMax) return;
  LOQ1_TRACE(loq1::kError, "Warning: SourceName <%s> length=%d > max length=%d -> truncating\n",
             name.c_str(), static_cast<int>(name.size()), static_cast<int>(kSourceNameMax));
  name.erase(0, name.size() - kSourceNameMax);
  LOQ1_TRACE(loq1::kError, "Warning: SourceName now equals <%s>\n", name.c_str());
}

}  // namespace

std::string applySourceNameRules(std::string name, const std::optional<std::string>& instancePrefix) {
  const bool hasPrefix = instancePrefix && !instancePrefix->empty();
  const std::string prefix = hasPrefix ? *instancePrefix : std::string();
  size_t dot = name.find('.');
  if (dot != std::string::npos) {
    std::string tested = name;
    if (hasPrefix && startsWith(name, prefix)) {
      tested = name.size() > prefix.size() + 1 ? name.substr(prefix.size() + 1) : std::string();
    }
    if (ZOX0_IsThisAddressString(tested.c_str()) != 0) {
      LOQ1_TRACE(loq1::kFlow, "Note: SourceName <%s> contains a dotted decimal address\n",
                 name.c_str());
    } else {
      name.erase(dot);
      LOQ1_TRACE(loq1::kFlow, "Domain name removed. SourceName[%-*.*s]\n",
                 static_cast<int>(name.size()), static_cast<int>(name.size()), name.c_str());
    }
  }
  keepLast32(name);
  if (hasPrefix && !startsWith(name, prefix)) {
    LOQ1_TRACE(loq1::kFlow, "Prepending instance name <%s> to source name <%s>\n", prefix.c_str(),
               name.c_str());
    name = prefix + "_" + name;
    keepLast32(name);
  }
  return name;
}

}  // namespace dch
