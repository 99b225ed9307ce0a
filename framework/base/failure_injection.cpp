#include "framework/base/failure_injection.h"

#include <atomic>

namespace agx {
namespace {
std::atomic<ResourceRefusal> refusal{nullptr};
}  // namespace

void setResourceRefusal(ResourceRefusal newRefusal) { refusal.store(newRefusal); }

bool resourceRefused(Resource resource) {
  ResourceRefusal current = refusal.load(std::memory_order_relaxed);
  return current != nullptr && current(resource);
}

}  // namespace agx
