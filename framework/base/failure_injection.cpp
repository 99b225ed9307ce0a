/*
 * Holds the process-wide refusal hook, which is null until one is set.
 */
#include "framework/base/failure_injection.h"

namespace agx {

namespace detail {
std::atomic<ResourceRefusal> resourceRefusal{nullptr};
}  // namespace detail

void setResourceRefusal(ResourceRefusal refusal) { detail::resourceRefusal.store(refusal); }

}  // namespace agx
