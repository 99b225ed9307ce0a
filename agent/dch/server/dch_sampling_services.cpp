/*
 * Numbers framework request objects and maps a number back to its pointer under one mutex; the
 * table holds the pointers without owning them, so remove() deletes the entry and not the object.
 */
#include "agent/dch/server/dch_sampling_services.h"

#include "platform/trace/trace.h"

namespace dch {

uint32_t LiveRequestObjects::add(void* object) {
  std::lock_guard<std::mutex> lock(lock_);
  // After 2^32 - 1 objects the numbers would wrap; skip any still in use (and 0).
  while (next_ == 0 || objects_.count(next_) != 0) ++next_;
  uint32_t id = next_++;
  objects_[id] = object;
  return id;
}

void LiveRequestObjects::remove(uint32_t id) {
  std::lock_guard<std::mutex> lock(lock_);
  objects_.erase(id);
}

void* LiveRequestObjects::resolve(uint32_t id) {
  std::lock_guard<std::mutex> lock(lock_);
  auto found = objects_.find(id);
  if (found == objects_.end()) {
    LOQ1_TRACE(loq1::kError, "Warning: request object <%u> is not a live request object; ignored\n",
               id);
    return nullptr;
  }
  // The lock is released on return and does not protect the object's lifetime.
  return found->second;
}

size_t LiveRequestObjects::size() {
  std::lock_guard<std::mutex> lock(lock_);
  return objects_.size();
}

}  // namespace dch
