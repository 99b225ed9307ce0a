/*
 * Keeps one process-wide set of table adapters behind a mutex. Readers get their own copy, so they
 * call an adapter without holding the lock.
 */
#include "agent/core/table_adapters.h"

#include <mutex>

namespace {
std::mutex& adaptersMutex() {
  static std::mutex mutex;
  return mutex;
}
TableAdapters& installedAdapters() {
  static TableAdapters adapters;
  return adapters;
}
}  // namespace

void setTableAdapters(TableAdapters adapters) {
  std::lock_guard<std::mutex> lock(adaptersMutex());
  installedAdapters() = std::move(adapters);
}

TableAdapters getTableAdapters() {
  std::lock_guard<std::mutex> lock(adaptersMutex());
  return installedAdapters();
}
