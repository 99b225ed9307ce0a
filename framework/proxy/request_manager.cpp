/*
 * Keeps a list of nodes by name, each tied to one queue of a shared worker pool, and places START
 * and STOP tasks on those queues. Initialize walks the registry and lists nodes through AddNode;
 * QueueTask finds a node only once it has been listed. The manager's mutex guards the node list
 * and the cancel bookkeeping that goes with a lookup, while the enqueue itself happens after the
 * mutex is released. Without a pool the object still exists, but AddNode and QueueTask answer
 * kNotAvailable.
 */
#include "framework/proxy/request_manager.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "framework/base/sync_thread_pool.h"
#include "framework/proxy/proxy_request.h"
#include "framework/proxy/registration_list.h"
#include "framework/proxy/request_imp.h"
#include "framework/proxy/thread_count.h"
#include "platform/trace/trace.h"

RequestManager::RequestManager(int threads) : nodes_(QVAGX_strcmp, 50) {
  int st = pthread_mutex_init(&mutex_, nullptr);
  if (st != 0) LOQ1_Printf(loq1::kError, "Lock is unusable, mutex init error %d!", st);
  pool_ = new (std::nothrow) SyncThreadPool(threads);
  if (pool_ == nullptr) {
    LOQ1_Printf(loq1::kError, "Unable to allocate SyncThreadPool object! Distributions unavailable.");
  } else {
    // A call to an agent that accepts but never answers holds its worker until the call's time-out:
    // the other nodes' tasks get workers of their own meanwhile.
    pool_->AllowGrowth(kRequestThreadRule.most);
  }
}

RequestManager::~RequestManager() {
  Lock();
  if (pool_ != nullptr) {
    // With no worker started there is no last worker to delete the pool, so it is deleted here
    // instead.
    if (pool_->threadCount() > 0) {
      pool_->Done();  // the last worker deletes it
    } else {
      delete pool_;
    }
    pool_ = nullptr;
  }
  while (nodes_.Count() > 0) {
    auto* node = static_cast<NodeRequestMgr*>(nodes_[0]);
    // The name passed is the node's own buffer, so the entry has to leave the list before the node
    // is deleted.
    nodes_.RemoveEntry(node->nodeName);
    delete node;
  }
  // The mutex must be released first, since destroying a locked mutex is undefined.
  Unlock();
  int st = pthread_mutex_destroy(&mutex_);
  if (st != 0) LOQ1_Printf(loq1::kError, "mutex destroy error %d", st);
}

int RequestManager::Lock() {
  int st = pthread_mutex_lock(&mutex_);
  if (st != 0) LOQ1_Printf(loq1::kError, "error status %d from lock", st);
  return st;
}

int RequestManager::Unlock() {
  int st = pthread_mutex_unlock(&mutex_);
  if (st != 0) LOQ1_Printf(loq1::kError, "error status %d from unlock", st);
  return st;
}

int RequestManager::Initialize() {
  return ZUN_ForEachRegistration(
      0, [](void* self, RegBind* record) { return static_cast<RequestManager*>(self)->AddNodeCallback(record); },
      this);
}

int RequestManager::AddNodeCallback(RegBind* registration) {
  // The answer 0 keeps a skipped registration from becoming Initialize's result.
  if (registration == nullptr || registration->Type() == 2) return 0;
  int st = AddNode(registration->Name());
  if (st != 0) LOQ1_Printf(loq1::kError, "Could not add node \"%s\" to RequestManager nodelist!", registration->Name());
  return st;
}

int RequestManager::AddNode(const char* nodeName) {
  if (nodeName == nullptr || nodeName[0] == '\0') {
    LOQ1_Printf(loq1::kError, "Input node name is invalid,");
    return 1;
  }
  if (pool_ == nullptr) {
    LOQ1_Printf(loq1::kError, "Required _thread_pool object unavailable!");
    return static_cast<int>(proxy_code::kNotAvailable);
  }
  // Held across the lookup and the insertion, so that two callers adding the same name cannot both
  // create a queue for it.
  LockHolder hold(this);
  int result = 0;
  if (nodes_.FindEntry(nodeName) == nullptr) {
    auto* node = new (std::nothrow) NodeRequestMgr;
    if (node == nullptr) {
      result = 1;
    } else {
      std::snprintf(node->nodeName, sizeof node->nodeName, "%s", nodeName);
      node->manager = this;
      // The queue comes first: its index is stored in the node before the list can hand that node
      // to QueueTask.
      if (pool_->CreateSyncTaskQueue(&node->queueIndex) != 0 || nodes_.AddEntry(node->nodeName, node) != 0) {
        LOQ1_Printf(loq1::kError, "Unable to create distribution queue for node %s.", nodeName);
        delete node;
        result = 1;
      } else {
        LOQ1_Printf(loq1::kFlow, "Adding node \"%s\" to node list, queue index:%d.", nodeName, node->queueIndex);
      }
    }
  }
  return result;
}

// On success the caller's use of the request passes to the task. On a non-zero answer the use
// stays with the caller, who has to give it back.
int RequestManager::QueueTask(void (*task)(void*), RequestImp* request) {
  ProxyRequest* owner = request->Owner();
  bool demand = owner != nullptr && owner->sampleType == 3;
  bool reflex = owner != nullptr && std::strstr(owner->Instructions(), "AUTO(") != nullptr;
  bool isStart = task == RequestImp::startRequestTask;
  std::string label = isStart ? "START" : task == RequestImp::stopRequestTask ? "STOP" : "UNK";
  if (demand) label += " PRIO";
  if (reflex) label += " (REFLEX)";
  LOQ1_Printf(loq1::kFlow, "\tQueing %s req 0x%p handle %u node %s", label.c_str(), static_cast<void*>(request),
              request->Handle(), request->NodeName());
  auto notQueued = [&] {
    LOQ1_Printf(loq1::kError, "%s req 0x%p handle %u node %s not queued", label.c_str(), static_cast<void*>(request),
                request->Handle(), request->NodeName());
  };
  if (pool_ == nullptr) {
    LOQ1_Printf(loq1::kError, "Required _thread_pool object unavailable!");
    return static_cast<int>(proxy_code::kNotAvailable);
  }
  // Stays -1 when the node is not listed or has no valid queue; the check after the locked block
  // turns both cases into answer 1.
  int queueIndex = -1;
  auto cancel = RequestImp::StopCancel::kNone;
  {
    LockHolder hold(this);
    auto* node = static_cast<NodeRequestMgr*>(nodes_.FindEntry(request->NodeName()));
    if (node == nullptr) {
      LOQ1_Printf(loq1::kError, "Unable to find node object \"%s\" on ReqMgrNodeList.", request->NodeName());
    } else if (node->queueIndex < 0) {
      LOQ1_Printf(loq1::kError, "Invalid distribution queue number %d.", node->queueIndex);
    } else {
      queueIndex = node->queueIndex;
      // A demand request's tasks go to the front of the queue; the START-pending cancel applies to
      // it as to any other request, so that a STOP queued ahead of its START cannot leave the agent
      // running the request. Reflex (AUTO) requests are never cancelled.
      if (!reflex && !isStart) {
        // Read before the cancel, so the traced number does not include this one.
        uint32_t cancelledBefore = RequestImp::CancelledStarts();
        cancel = request->CancelWaitingStart();
        if (cancel != RequestImp::StopCancel::kNone) {
          LOQ1_Printf(loq1::kFlow, "\n\tCancelling START req 0x%p handle %u, node %s %s, #cancelled %u",
                      static_cast<void*>(request), request->Handle(), request->NodeName(),
                      owner ? owner->situation : "", cancelledBefore);
        }
      }
      // Noted before the enqueue, because a worker may begin the task as soon as it is in the
      // queue and the request's counts must already include it. An absorbed STOP never becomes a
      // task and is not counted.
      if (cancel != RequestImp::StopCancel::kAbsorbed) request->NoteTaskQueued(isStart, !reflex);
    }
  }
  if (queueIndex < 0) {
    notQueued();
    return 1;
  }
  const bool absorbed = cancel == RequestImp::StopCancel::kAbsorbed;
  if (absorbed) {
    // No task will run to drop the STOP's use, so it is dropped here; the caller sees 0, as for a
    // queued STOP.
    RequestImp::BaseDrop(request);
    return 0;
  }
  int st = pool_->Enqueue(task, request, queueIndex, demand ? SyncThreadPool::kPrio : SyncThreadPool::kSync);
  if (st != 0) {
    notQueued();
    // Undoes the earlier note. The last argument is true only if this STOP cancelled a waiting
    // START: that START must be sent after all, since no STOP will follow it.
    request->NoteTaskNotQueued(isStart, !reflex, cancel == RequestImp::StopCancel::kCancelled);
  }
  return st;
}

int RequestManager::ThreadCount() { return pool_ != nullptr ? pool_->threadCount() : 0; }

int RequestManager::QueueIndexOf(const char* nodeName) {
  LockHolder hold(this);
  auto* node = static_cast<NodeRequestMgr*>(nodes_.FindEntry(nodeName));
  return node ? node->queueIndex : -2;
}

long RequestManager::NodeCount() {
  LockHolder hold(this);
  return nodes_.Count();
}
