// One seam through which tests make the framework base's own resources fail: list elements, array
// storage, task objects, thread storage, queues, threads and pooled locks. Production code never sets it, and
// then every check is one relaxed atomic load.
#pragma once

#include <atomic>

namespace agx {

enum class Resource {
  kListElement,    // a LinkedListElem from the list-element pool
  kArrayEntries,   // the entry array of an OrderedArray growth
  kThreadTask,     // a ThreadTask from the thread-task pool
  kThreadStorage,  // a worker pool's array of thread identifiers
  kSyncTaskQueue,  // a SyncTaskQueue object
  kQueueList,      // a larger _queue_list of a SyncThreadPool
  kThread,         // starting one worker thread
  kLock,           // a QVAGX_Lock from the lock pool
};

// Answers true for a resource that is to be refused now. It may be called from any thread,
// sometimes with a pool's mutex held, so it must not call back into the framework.
using ResourceRefusal = bool (*)(Resource resource);

// Sets (or, with null, removes) the refusal. Tests only.
void setResourceRefusal(ResourceRefusal refusal);

namespace detail {
extern std::atomic<ResourceRefusal> resourceRefusal;
}  // namespace detail

// True when the refusal set says so; false without one.
inline bool resourceRefused(Resource resource) {
  ResourceRefusal refusal = detail::resourceRefusal.load(std::memory_order_relaxed);
  return refusal != nullptr && refusal(resource);
}

}  // namespace agx
