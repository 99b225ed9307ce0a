/*
 * Wraps dlopen, dlsym and dlclose in an object that holds one library at a time. The module handle
 * is the whole state: loading needs it null, while unloading and symbol lookup need it set.
 * Failures are traced with the loader's own text and returned as a code or null.
 */
#include "framework/base/dynamic_library.h"

#include <dlfcn.h>

#include <cstring>
#include <new>
#include <string>

#include "platform/trace/trace.h"

namespace {
// dlerror hands out its text once and then clears it, so callers fetch it a single time, before
// they trace.
const char* loaderText() {
  const char* text = dlerror();
  return text != nullptr ? text : "unknown error";
}
}  // namespace

ZUN_DynamicLibraryNT::~ZUN_DynamicLibraryNT() {
  if (module_ != nullptr) {
    LOQ1_TRACE(loq1::kDetail, "Library %s[%p] will never be unloaded.", name_, module_);
  }
}

int ZUN_DynamicLibraryNT::LoadLibrary(const char* name) {
  if (module_ != nullptr) {
    LOQ1_TRACE(loq1::kError, "Must unload current library %s, before loading a new one!", name_);
    return kLibraryAlreadyLoaded;
  }
  if (name == nullptr) name = "";
  // "abc" becomes "libabc.so", while "./abc.so" is passed on unchanged.
  std::string path = std::strchr(name, '/') != nullptr ? std::string(name)
                                                       : "lib" + std::string(name) + ".so";
  int result = 0;
  // RTLD_NOW makes unresolved functions fail here rather than at their first call; RTLD_LOCAL
  // keeps the library's symbols out of later lookups by other libraries.
  module_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (module_ == nullptr) {
    result = kLibraryLoadFailed;
    const char* text = loaderText();
    LOQ1_TRACE(loq1::kError, "Unable to load %s: %s", name, text);
  }
  // strncpy adds no zero when it truncates, hence the explicit one.
  std::strncpy(name_, name, sizeof(name_) - 1);
  name_[sizeof(name_) - 1] = '\0';
  return result;
}

int ZUN_DynamicLibraryNT::UnloadLibrary() {
  if (module_ == nullptr) {
    LOQ1_TRACE(loq1::kError, "Can't unload library, no library has been loaded!");
    return kLibraryNotLoaded;
  }
  if (dlclose(module_) != 0) {
    const char* text = loaderText();
    LOQ1_TRACE(loq1::kError, "Unable to unload library %s[%p], st=%x: %s", name_, module_,
               kLibraryUnloadFailed, text);
    return kLibraryUnloadFailed;
  }
  // Cleared only after a successful dlclose, so a failed unload can be tried again.
  module_ = nullptr;
  return 0;
}

void* ZUN_DynamicLibraryNT::GetSymbol(const char* name) {
  if (module_ == nullptr) {
    LOQ1_TRACE(loq1::kError, "Must load a library first!");
    return nullptr;
  }
  dlerror();  // a null symbol value is told from a missing one by the loader's error state
  void* address = dlsym(module_, name != nullptr ? name : "");
  if (address == nullptr) {
    const char* text = loaderText();
    LOQ1_TRACE(loq1::kError, "Unable to load symbol %s.%s: %s", name_, name != nullptr ? name : "",
               text);
  }
  return address;
}

ZUN_DynamicLibrary* ZUN_NewDynamicLibrary() { return new (std::nothrow) ZUN_DynamicLibraryNT(); }
