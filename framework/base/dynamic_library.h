// Loading one dynamic library at run time and looking symbols up in it (dlopen / dlsym).
//
// A name without "/" is looked up as lib<name>.so on the loader's search path (LD_LIBRARY_PATH,
// the program's run path, the system directories); a name with "/" is opened as given. A library
// still loaded when its loader object is deleted stays loaded for the life of the process, so the
// addresses GetSymbol gave stay valid.
#pragma once

// Results of LoadLibrary and UnloadLibrary besides 0.
constexpr int kLibraryNotLoaded = 2;        // UnloadLibrary without a library
constexpr int kLibraryAlreadyLoaded = 3;    // LoadLibrary while one is loaded
constexpr int kLibraryLoadFailed = 126;     // the loader could not load it (its text is traced)
constexpr int kLibraryUnloadFailed = 1;     // the loader could not release it (its text is traced)

class ZUN_DynamicLibrary {
 public:
  virtual ~ZUN_DynamicLibrary() = default;
  // 0 loaded; kLibraryAlreadyLoaded when this object already holds one (nothing changes);
  // kLibraryLoadFailed otherwise. Remembers the name (at most 31 characters) for later messages.
  virtual int LoadLibrary(const char* name) = 0;
  // 0 released; kLibraryNotLoaded without a library; kLibraryUnloadFailed.
  virtual int UnloadLibrary() = 0;
  // The symbol's address, or null when it is missing or no library is loaded.
  virtual void* GetSymbol(const char* name) = 0;
};

class ZUN_DynamicLibraryNT : public ZUN_DynamicLibrary {
 public:
  ZUN_DynamicLibraryNT() = default;
  ~ZUN_DynamicLibraryNT() override;
  ZUN_DynamicLibraryNT(const ZUN_DynamicLibraryNT&) = delete;
  ZUN_DynamicLibraryNT& operator=(const ZUN_DynamicLibraryNT&) = delete;

  int LoadLibrary(const char* name) override;
  int UnloadLibrary() override;
  void* GetSymbol(const char* name) override;

 private:
  void* module_ = nullptr;  // null while no library is loaded
  char name_[32] = {};
};

// A loader with no library loaded, or null when it cannot be had. The caller deletes it.
ZUN_DynamicLibrary* ZUN_NewDynamicLibrary();
