// Any text as a patch archive name: a valid name always has a product of three letters or
// digits and a known target.
#include <cstdlib>
#include <string>

#include "fuzz/patch_fuzz_support.h"
#include "patch/patchfilename.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static PatchFuzzScratch quietLog;
  PatchFileName name(std::string(reinterpret_cast<const char*>(data), size));
  if (name.isValid()) {
    const std::string& product = name.getProduct();
    if (product.size() != 3) std::abort();
    for (char c : product) {
      bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
      if (!plain) std::abort();
    }
    const std::string& target = name.getTarget();
    if (target != "pexa" && target != "qova" && target != "qopi" && target != "qolu" &&
        target != "qire") {
      std::abort();
    }
  }
  return 0;
}
