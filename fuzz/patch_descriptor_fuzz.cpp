// Any bytes as "patch.ini": a descriptor that is accepted has a product code and executable name
// that are safe in paths.
#include <cstdlib>

#include "fuzz/patch_fuzz_support.h"
#include "patch/patchdescriptor.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static PatchFuzzScratch scratch;
  ErrorInfo error;
  std::unique_ptr<PatchDescriptor> descriptor =
      PatchDescriptor::parseFile(scratch.write(data, size), &error);
  if (descriptor == nullptr) {
    if (error.code != 5 && error.code != 6 && error.code != 7) std::abort();
    return 0;
  }
  const std::string& code = descriptor->getProductCode();
  if (code.size() != 3) std::abort();
  for (char c : code) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) std::abort();
  }
  const std::string& executable = descriptor->getProductEXE();
  if (executable.find('/') != std::string::npos || executable.find("..") != std::string::npos) {
    std::abort();
  }
  for (const std::string& code : descriptor->getPrereqs()) {
    Version version;
    if (!descriptor->getPrereqVersion(code, &version)) std::abort();
  }
  return 0;
}
