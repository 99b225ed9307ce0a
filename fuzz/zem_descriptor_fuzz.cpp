// Any bytes as an agent descriptor: the parse never crashes, and a descriptor it accepts can be
// walked (sections linked in order, at most one key property each).
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/trace/trace.h"
#include "platform/zem/zem_agent.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool quiet = (LOQ1_Configure("none"), true);
  (void)quiet;
  ZEM::Agent agent;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (ZEM::AgentFactory::buildAgentFromText(text, agent) != 0) return 0;
  if (const ZEM::NLSText* description = agent.getDescription())
    (void)description->getDefaultText().c_str();
  for (const ZEM::SectionEntry* entry = agent.getSections(); entry != nullptr;
       entry = entry->getNext()) {
    const ZEM::Section* section = entry->getSection();
    if (section->getName().isEmpty()) std::abort();
    int keys = 0;
    for (const ZEM::Property& property : section->getProperties()) keys += property.isKey();
    if (keys > 1 || (keys == 1) != (section->getKeyProperty() != nullptr)) std::abort();
  }
  return 0;
}
