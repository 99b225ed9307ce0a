/*
 * Finds a function in a shared library given by bare file name, looking in the "zewproc" directory
 * beside the executable. The name is checked before a path is built from it, and each way of
 * failing has its own return code.
 */
#include "platform/loader/loader.h"

#include <dlfcn.h>

#include <filesystem>

#include "platform/trace/trace.h"

int CNT1_Initialize() { return CNT1_OK; }

std::string CNT1_LibraryDirectory() {
  std::error_code error;
  std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return "zewproc";
  return (program.parent_path() / "zewproc").string();
}

int CNT1_Load(const std::string& library, const std::string& entry, void** function,
              void** handle) {
  if (library.empty() || library == "." || library == ".." ||
      library.find('/') != std::string::npos || entry.empty())
    return CNT1_BAD_NAME;
  std::string path = CNT1_LibraryDirectory() + "/" + library;
  // RTLD_NOW resolves undefined symbols here, so a library that lacks one fails now and not at a
  // later call; RTLD_LOCAL keeps its symbols out of libraries loaded afterwards.
  void* loaded = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (loaded == nullptr) {
    LOQ1_TRACE(loq1::kError, "Cannot load [%s]: %s", path.c_str(), dlerror());
    return CNT1_NOT_LOADED;
  }
  void* symbol = dlsym(loaded, entry.c_str());
  if (symbol == nullptr) {
    LOQ1_TRACE(loq1::kError, "No entry [%s] in [%s]", entry.c_str(), path.c_str());
    return CNT1_NO_ENTRY;  // the library stays loaded, as a found one would
  }
  *function = symbol;
  *handle = loaded;
  return CNT1_OK;
}
