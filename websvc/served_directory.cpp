#include "websvc/served_directory.h"

#include <atomic>
#include <list>
#include <mutex>
#include <string>

namespace {
std::mutex mutex;
// Every value ever set stays allocated, so a text handed out is never freed under a reader.
std::list<std::string>& values() {
  static auto* list = new std::list<std::string>{"HTML"};
  return *list;
}
std::atomic<const char*> current{nullptr};
}  // namespace

const char* WSQL_Get_Directory() {
  const char* directory = current.load();
  if (directory != nullptr) return directory;
  std::lock_guard<std::mutex> lock(mutex);
  return values().front().c_str();
}

void WSQL_Set_Directory(const char* directory) {
  std::lock_guard<std::mutex> lock(mutex);
  values().emplace_back(directory == nullptr ? "HTML" : directory);
  current.store(values().back().c_str());
}
