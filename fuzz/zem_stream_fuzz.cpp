// Any bytes as a configuration stream: the parse never crashes, and a stream it accepts is
// written back (the writer refuses nothing the parser accepted), and that text parses to the same
// stream again.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/trace/trace.h"
#include "platform/zem/zem_parser.h"
#include "platform/zem/zem_writer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool quiet = (LOQ1_Configure("none"), true);
  (void)quiet;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  ZEM::AgentConfig config;
  if (!ZEM::ConfigParser::parseConfigFromBytes(text, &config)) {
    if (config.getNumInstances() != 0) std::abort();
    return 0;
  }
  ZEM::String stream;
  if (!ZEM::ConfigWriter(false).writeStream(&config, stream)) std::abort();
  ZEM::AgentConfig again;
  if (!ZEM::ConfigParser::parseConfigFromStream(stream, &again)) std::abort();
  ZEM::String second;
  if (!ZEM::ConfigWriter(false).writeStream(&again, second) || second != stream) std::abort();
  for (const ZEM::String& name : config.getInstanceNames()) {
    ZEM::InstanceConfig* instance = config.getInstance(name);
    if (instance == nullptr) std::abort();
    for (int i = 0; i < instance->getNumSections(); ++i)
      if (instance->getSection(i) == nullptr) std::abort();
  }
  return 0;
}
