// Feeds any bytes as a registration file to the reader: it answers 0, 4 or one of the two
// registration-file statuses; it never changes the file unless it read all of it; every record it
// keeps has a name of 1 to 127 characters without control characters; and what it kept writes out
// and reads back whole with the same names.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "framework/base/condition_codes.h"
#include "framework/proxy/registration_list.h"
#include "platform/trace/trace.h"

namespace {

std::string directory() {
  static const std::string made = [] {
    char pattern[] = "/tmp/zunregfuzzXXXXXX";
    const char* dir = mkdtemp(pattern);
    if (!dir) abort();
    return std::string(dir);
  }();
  return made;
}

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

int collect(void* user, RegBind* record) {
  static_cast<std::vector<std::string>*>(user)->push_back(record->Name());
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = (LOQ1_Configure("none"), true);
  (void)quiet;
  const std::string input = directory() + "/zunndlst";
  const std::string copy = directory() + "/copy";
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  std::ofstream(input, std::ios::binary | std::ios::trunc) << bytes;

  RegistrationList list;
  const int answer = list.ReadFile(input.c_str());
  if (answer != 0 && answer != 4 && answer != static_cast<int>(agx::kProxyBadRegistrationEntry) &&
      answer != static_cast<int>(agx::kProxyRegistrationFileUnusable)) {
    abort();
  }
  if (answer != 0 && slurp(input) != bytes) abort();  // a stopped read leaves the file alone

  std::vector<std::string> names;
  list.ForEach(collect, &names);
  for (const std::string& name : names) {
    if (name.empty() || name.size() > 127) abort();
    for (unsigned char c : name) {
      if (c < 0x20 || c == 0x7F) abort();
    }
  }
  if (list.WriteFile(copy.c_str()) != 0) abort();
  RegistrationList again;
  if (again.ReadFile(copy.c_str()) != 0) abort();
  std::vector<std::string> reread;
  again.ForEach(collect, &reread);
  if (reread != names) abort();
  return 0;
}
