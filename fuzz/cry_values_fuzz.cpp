// Any bytes after either value prefix: both decryptions give a whole value or fail cleanly (no
// output), never crash. The key file is a fixed key (bytes 0 to 31) in a private directory, so
// the seed values made with it decrypt, and what decrypts scrambles and encrypts back.
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

#include "platform/crypto/cry_values.h"
#include "platform/trace/trace.h"

namespace {

constexpr char kScrambleKey[] = "PXJ_WOBE";
std::string keyDirectory;

void removeKeyFile() {
  unlink((keyDirectory + "/" + kCryKeyFileName).c_str());
  rmdir(keyDirectory.c_str());
}

void setUpKeyFile() {
  char directory[] = "/tmp/cry_values_fuzz_XXXXXX";
  if (mkdtemp(directory) == nullptr) std::abort();
  std::string path = std::string(directory) + "/" + kCryKeyFileName;
  {
    std::ofstream key(path, std::ios::binary);
    for (int i = 0; i < 32; ++i) key.put(static_cast<char>(i));
  }
  if (chmod(path.c_str(), 0600) != 0) std::abort();
  keyDirectory = directory;
  std::atexit(removeKeyFile);
  setenv("KEYFILE_DIR", directory, 1);
}

void check(int result, char* out, size_t length) {
  if ((result == CRY_OK) != (out != nullptr)) std::abort();
  if (result != CRY_OK && length != 0) std::abort();
  if (out != nullptr && out[length] != '\0') std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = (LOQ1_Configure("none"), setUpKeyFile(), true);
  (void)ready;
  const char* text = reinterpret_cast<const char*>(data);
  for (int form = 0; form < 2; ++form) {
    char* out = nullptr;
    size_t length = 0;
    int result = form == 0 ? CRY_Decrypt(text, size, &out, &length)
                           : CRY_Decrypt2(text, size, &out, &length, kScrambleKey, 8);
    check(result, out, length);
    if (result == CRY_OK) {
      char* back = nullptr;
      size_t backLength = 0;
      int again = form == 0 ? CRY_Encrypt2(out, length, &back, &backLength, "DES", kScrambleKey, 8)
                            : CRY_Encrypt(out, length, &back, &backLength, "default", "default");
      if (again != CRY_OK || !CRY_IsProtectedValue(back, backLength)) std::abort();
      CRY_Free(back);
    }
    CRY_Free(out);
  }
  return 0;
}
