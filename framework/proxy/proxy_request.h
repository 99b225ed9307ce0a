// Proxy requests: one request of a process acting as proxy on one table of one application, on a
// set of target nodes and subnodes of the node registry. Each node it reaches gets one per-node
// request (request_imp.h); a subnode is added to the subnode list of its thrunode's per-node
// request. Start and Stop queue a START or STOP task per node (request_manager.h); rows the agents
// send wait per node until the reader walks them with NextDataRow.
//
// Lifetime: a proxy request is reached through its resource handle (class "ProxyRequest"). Make it
// with new, fill it, add targets, Start; end it with Done, after which the caller must not touch it
// unless it holds a use (UseHandle): the object is deleted once its handle is destroyed, its last
// use dropped and every per-node request it made is gone.
//
// Threads: the request takes no lock of its own; its list of per-node requests has its own lock.
// Calls on one proxy request come from one thread at a time; status changes (Update and the
// StatusListeners) arrive on the request manager's workers and the RPC listener threads.
#pragma once

#include <pthread.h>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "framework/base/linked_list.h"
#include "framework/base/locks.h"
#include "framework/proxy/predicate.h"
#include "framework/proxy/request_imp.h"

class RequestManager;
class ThreadPool;

// Column description of a proxy request's table.
class DSColumn {
 public:
  DSColumn(const char* name, int32_t type, int32_t length, int32_t offset);
  virtual ~DSColumn() = default;
  DSColumn(const DSColumn&) = default;

  char name[12] = {};
  int32_t type;
  int32_t length;
  int32_t offset;
};

class DSTable {
 public:
  DSTable() = default;
  explicit DSTable(const char* tableName) : name_(tableName ? tableName : "") {}
  DSTable(const DSTable& other);
  DSTable& operator=(const DSTable&) = delete;

  void AddColumn(const DSColumn& column);
  // 0, or 2 when no column has that name.
  int GetColumn(const char* name, int32_t* type, int32_t* length, int32_t* offset) const;
  // base + the column's offset, or 0 when absent.
  intptr_t ColumnOffset(const char* name, intptr_t base) const;
  // The larger of the computed and the declared row length.
  int32_t RowLength() const { return computedRowLength_ > declaredRowLength_ ? computedRowLength_ : declaredRowLength_; }
  void SetDeclaredRowLength(int32_t length) { declaredRowLength_ = length; }
  const std::string& Name() const { return name_; }
  size_t ColumnCount() const { return columns_.size(); }
  const std::vector<DSColumn>& Columns() const { return columns_; }

 private:
  std::vector<DSColumn> columns_;
  int32_t computedRowLength_ = 0;
  int32_t reserved_ = 0;
  int32_t declaredRowLength_ = 0;
  std::string name_;
};

// Decides what happens to a per-node request's rows when new ones arrive and after each complete
// read. Called with the per-node request's lock held: it must not call out of the policy.
class DataArrivalPolicy {
 public:
  explicit DataArrivalPolicy(int16_t readLimit) : readLimit_(readLimit) {}
  virtual ~DataArrivalPolicy() = default;
  // The new rows replace the pending ones; the read count starts over.
  virtual void NewData(PendingRows* pending, std::vector<uint8_t> rows, uint32_t rowLength,
                       uint32_t rowCount);
  // Counts one complete read; at the read limit the rows are dropped.
  virtual void AfterRead(PendingRows* pending);
  // The second arrival rule: new rows are appended to those pending (same row length).
  void DataArrived(PendingRows* pending, std::vector<uint8_t> rows, uint32_t rowLength,
                   uint32_t rowCount);
  static void FreeRows(PendingRows* pending);
  int16_t ReadLimit() const { return readLimit_; }

 private:
  int16_t readLimit_;
};

class StatusListener {
 public:
  virtual ~StatusListener() = default;
  virtual void StatusChanged(int status, RequestImp* request) = 0;
};

// What keeps the status listeners. Listeners are called on the threads where the statuses change
// (request workers, RPC listener threads), with no lock of the source held.
class StatusSource {
 public:
  StatusSource() : listeners_(nullptr) {}
  virtual ~StatusSource() = default;
  void AddStatusListener(StatusListener* listener) { listeners_.AppendEntry(listener); }
  void RemoveStatusListener(StatusListener* listener) { listeners_.RemoveEntry(listener); }

 protected:
  void tellListeners(int status, RequestImp* request);
  // No listener is called any more: returns once every call on other threads has returned (a
  // listener may itself end the source: its own call is not waited for).
  void closeListeners();

 private:
  LinkedList listeners_;
  std::mutex callsMutex_;  // guards closed_ and calling_
  std::condition_variable callsEnded_;
  bool closed_ = false;
  std::vector<std::thread::id> calling_;  // the threads inside a listener call now
};

// One slot of the persist-scan activity array.
struct PersistScanSlot {
  pthread_t threadId;
  bool used;
  char nodeName[36];
};

// Column-function bits.
constexpr uint32_t kColumnFunctionSearch = 1;
constexpr uint32_t kColumnFunctionChange = 2;

class ProxyRequest : public StatusSource {
 public:
  // ---- Process-wide state.
  static void Initialize();
  static int Shutdown();
  static int InitializeRequestManager();
  static int ProxyAddNode(const char* nodeName);
  static int ProxyQueueTask(void (*task)(void*), RequestImp* request);
  static int QueuePersistScan(void (*function)(void*), void* argument);
  static int CheckPersistScanActivity(const char* nodeName, int* slot);
  static int PersistScanDone(int slot);
  static ProxyRequest* UseHandle(uint32_t handle);
  // Set before the first initialisation: request threads (0 means 10, at most 100) and persist-scan
  // threads (0 means 4, at most 20).
  static void SetRequestThreadCount(int count);
  static void SetPersistScanThreadCount(int count);
  static RequestManager* Manager();
  static DataArrivalPolicy* DefaultPolicy();
  static const ProxyPredicate* DefaultPredicate();
  static uint32_t ResourceClass();
  // The destroy callback of the resource class: the only way a proxy request is deleted.
  static void destroyCallback(void* object);

  ProxyRequest();
  explicit ProxyRequest(int demand);

  // Ends the request; once it returns no status listener is called any more.
  virtual void Done();
  virtual int Start();
  virtual int StartNode(const char* name);
  virtual int Restart_node(const char* name);
  virtual int RestartPersist(RequestImp* target, RequestImp** newRequest, uint32_t* handle,
                             uint32_t persistData);
  virtual int StartPersistNode(const char* name, uint32_t* handle);
  virtual int RemoveSubnode(const char* subnode, const char* node);
  virtual int StopNode(const char* name);
  virtual int Stop();
  virtual int RemoveTarget(const char* name);
  virtual int StartNewNode(const char* name);
  // The instruction text for the node, or nothing (no text at all).
  virtual std::optional<std::string> BuildInstructionsForNode(RequestImp* request, size_t extra);
  virtual void PrintSelf();
  virtual void Update(int status, RequestImp* request);

  void DropHandle();
  int Verify();
  int16_t AddTarget(const char* name);
  // 0 with a malloc'ed block of count x 33 bytes (the caller frees it); 11 no targets; 1 no memory.
  int GetAllTargetNames(char** names, int* count);
  void AddInstructions(const char* text);
  int SetReqVersions(char first, char second);
  int IsVersioningRequired() const;
  int IsSupportedVersion(const std::string& affinity) const;
  int FilterTarget(RegBind* registration, const std::string& subnodeList);
  const ProxyPredicate* GetPredicates(RegBind* registration);

  const uint8_t* NextDataRow(const char* node, uint32_t* flags);
  uint32_t DataRowLength();
  void ResetDataRows();
  void DiscardDataRows();

  // The per-node request of a node (no use taken), or null.
  RequestImp* FindRequest(const char* node);
  size_t RequestCount() { return requests_.size(); }

  uint32_t Handle() const { return handle_; }
  const char* Instructions() const { return instructions_.c_str(); }

  // Filled by the creator before targets are added.
  DataArrivalPolicy* policy = nullptr;
  char application[12] = {};
  char table[12] = {};
  int32_t sampleType = 1;
  int32_t interval = 0;
  char situation[34] = {};
  DSTable* tableDescription = nullptr;  // owned
  uint32_t columnFunctions = 0;
  ProxyPredicate* textPredicate = nullptr;  // owned
  ProxyPredicate* filterPredicate = nullptr;  // owned
  ProxyPredicate* alternateFilterPredicate = nullptr;  // owned
  uint16_t rebind = 0;
  uint32_t utf8Instructions = 0;
  char lastDate[17] = {};
  char ruleRoot[34] = {};
  char ruleName[35] = {};

  uint16_t allTargets() const { return allTargets_; }
  uint16_t badTargets() const { return badTargets_; }
  uint32_t publicError() const { return publicError_.load(); }

 protected:
  virtual ~ProxyRequest();

 private:
  void Init();
  // Removes a per-node request from the list, destroys its handle and drops the list's use.
  void dropRequest(RequestImp* request);
  int addRequest(RequestImp* request);
  RequestImp* createRequest(const char* node);
  // The per-node request serving `name`: its own, or its thrunode's when it is a subnode.
  RequestImp* findServing(const char* name);
  int FilterTargetSearchFunc(RegBind* registration);
  int FilterTargetChangeFunc(RegBind* registration);
  const uint8_t* readRow();

  LinkedList requests_;
  // Open only while a walk over the requests is under way: an open iterator keeps removed
  // elements in the list.
  std::optional<LinkedListIter> walk_;
  std::string instructions_;
  // The row walk: the current per-node request (a use held while it is current), the rows it
  // began with and the next row.
  RequestImp* walkRequest_ = nullptr;
  RowSnapshot walkRows_;
  uint32_t walkIndex_ = 0;
  uint16_t allTargets_ = 0;
  uint16_t badTargets_ = 0;
  uint32_t handle_ = 0;
  std::atomic<uint32_t> publicError_{0};
  char versionDigits_[2] = {0, 0};
};
