// Any bytes as an ini file: the parse never reads out of bounds and every name it yields can be
// looked up again.
#include <cstdlib>

#include "fuzz/patch_fuzz_support.h"
#include "patch/inifile.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static PatchFuzzScratch scratch;
  ErrorInfo error;
  std::unique_ptr<IniFile> ini = IniFile::parse(scratch.write(data, size), &error);
  if (ini == nullptr) std::abort();  // a readable file always parses
  for (const std::string& name : ini->getSectionNames()) {
    const IniSection* section = ini->getSection(name);
    if (section == nullptr) std::abort();
    for (const std::string& property : section->getPropertyNames()) {
      std::string value;
      if (!section->getProperty(property, &value)) std::abort();
    }
  }
  return 0;
}
