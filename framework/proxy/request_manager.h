// The request manager: one distribution queue per node in a SyncThreadPool, so that the START and
// STOP tasks of one node run one after the other while different nodes proceed in parallel. It
// decides where a task goes in its queue (a demand request's tasks go first) and cancels a START
// still waiting when a STOP of the same per-node request comes in.
//
// Lock order (README.md): the manager's mutex, then the pool's mutex (AddNode) or a per-node
// request's lock (a leaf). Tasks are enqueued after the manager's mutex is released.
#pragma once

#include <pthread.h>

#include <cstdint>
#include <string>

#include "framework/base/ordered_array.h"

class RegBind;
class RequestImp;
class SyncThreadPool;

class RequestManager;

struct NodeRequestMgr {
  char nodeName[132] = {};
  int32_t queueIndex = 0;
  RequestManager* manager = nullptr;
};

class RequestManager {
 public:
  // A pool of `threads` workers (the caller settles the count).
  explicit RequestManager(int threads);
  ~RequestManager();
  RequestManager(const RequestManager&) = delete;
  RequestManager& operator=(const RequestManager&) = delete;

  int Lock();
  int Unlock();
  // AddNodeCallback for every registration of the registry; the first non-zero answer.
  int Initialize();
  int AddNodeCallback(RegBind* registration);
  // 0 (also when listed), 1 invalid name or no queue, 0x21020002 without pool.
  int AddNode(const char* nodeName);
  // 0 queued or the STOP absorbed by a cancel; 1 node not listed or without queue; 0x21020002
  // without pool; else the pool's enqueue status. Nothing is queued unless the answer is 0.
  int QueueTask(void (*task)(void*), RequestImp* request);

  // The workers that started (0 without pool).
  int ThreadCount();
  // For tests: the node's queue index, or -2 when the node is not listed.
  int QueueIndexOf(const char* nodeName);
  long NodeCount();

 private:
  OrderedArray nodes_;  // "ReqMgrNodeList": NodeRequestMgr by name
  SyncThreadPool* pool_ = nullptr;
  pthread_mutex_t mutex_;
};
