/*
 * Carries one request for table rows to many agents, through one per-node RequestImp for each node
 * that serves its targets. AddTarget resolves names through the registry, and a subnode shares the
 * request of its thrunode. Start and Stop pass over the per-node list, Update takes their statuses
 * back and tells listeners, and NextDataRow reads the delivered rows node by node. Lifetime goes
 * by resource handles: the list holds one use of each per-node request, and Done is what ends a
 * ProxyRequest. The manager, the scan pool and the default policy and predicate are process-wide
 * and made once by Initialize.
 */
#include "framework/proxy/proxy_request.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "framework/base/thread_pool.h"
#include "framework/proxy/registration_list.h"
#include "framework/proxy/request_manager.h"
#include "framework/proxy/subnode_list.h"
#include "framework/proxy/thread_count.h"
#include "platform/base/base.h"
#include "platform/base/resource.h"
#include "platform/trace/trace.h"

namespace {

// A character's position is its value, from 0 to 63, so each one carries six bits: '0' is 0, 'A'
// is 10, 'a' is 36 and '#' is 63. The order must not change, since the version and capability
// tests look at single bits.
constexpr const char* kDigitAlphabet = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz*#";
// The start-failure reason that Update publishes as error 3004.
constexpr uint32_t kReasonMapsTo3004 = 0x210101F8;

// Value of a version or capability digit, or -1 for a character that is not one.
int digitValue(char c) {
  // strchr also finds the terminator, which would otherwise come back as the value 64.
  if (c == '\0') return -1;
  const char* at = std::strchr(kDigitAlphabet, c);
  return at ? static_cast<int>(at - kDigitAlphabet) : -1;
}

// The two thread counts may be set before the first use; initializeClass reads them once to size
// the manager and the pool, so a later change does not resize either.
struct ProcessState {
  VEN1_Once once{};
  uint32_t resourceClass = 0;
  ThresholdArray* defaultPredicate = nullptr;
  int requestThreads = 0;
  int persistScanThreads = 0;
  RequestManager* manager = nullptr;
  DataArrivalPolicy* defaultPolicy = nullptr;
  ThreadPool* persistScanPool = nullptr;
  PersistScanSlot* slots = nullptr;
  int slotCount = 0;
  VEN1_Lock slotLock;
};

ProcessState& state() {
  static ProcessState* s = new ProcessState();  // process-wide, never freed
  return *s;
}

// Settles the thread counts first, because the manager, the pool and the slot table are sized by
// them. An allocation that fails leaves a null pointer, which the routines using the manager, the
// pool or the slots answer with a proxy code.
void initializeClass(void*) {
  ProcessState& s = state();
  s.resourceClass = TAK1_Register("ProxyRequest", ProxyRequest::destroyCallback);
  s.defaultPredicate = new (std::nothrow) ThresholdArray();
  s.requestThreads = settleThreadCount(s.requestThreads, kRequestThreadRule);
  s.persistScanThreads = settleThreadCount(s.persistScanThreads, kPersistScanThreadRule);
  s.manager = new (std::nothrow) RequestManager(s.requestThreads);
  s.defaultPolicy = new (std::nothrow) DataArrivalPolicy(3);
  s.persistScanPool = new (std::nothrow) ThreadPool(s.persistScanThreads);
  // The empty parentheses zero the slots, so each starts unused and without a node name. There is
  // one slot for each scan thread.
  s.slots = new (std::nothrow) PersistScanSlot[s.persistScanThreads]();
  if (s.slots != nullptr) s.slotCount = s.persistScanThreads;
  VEN1_InitializeLock(&s.slotLock);
}

// A per-node request's subnode list with its buffer size and update time, for its successor.
struct SubnodeCopy {
  SubnodeCopy() = default;
  explicit SubnodeCopy(RequestImp* request)
      : list(request->SubnodeList()), size(request->ListSize()), updateTime(request->ListUpdateTime()) {}
  // A default-made copy hands over an empty list with size and time 0, so callers need no special
  // case when there was no earlier request.
  void handTo(RequestImp* request) const { request->SetSubnodeList(list, size, updateTime); }
  std::string list;
  uint32_t size = 0;
  uint32_t updateTime = 0;
};

}  // namespace

// ---- DSColumn, DSTable

DSColumn::DSColumn(const char* columnName, int32_t columnType, int32_t columnLength, int32_t columnOffset)
    : type(columnType), length(columnLength), offset(columnOffset) {
  // A longer name is cut to the size of the field, and a null name becomes an empty one.
  std::snprintf(name, sizeof name, "%s", columnName ? columnName : "");
  LOQ1_Printf(loq1::kDetail, "Added column %s, type = %d, len = %d, offset = %d", name, type, length, offset);
}

DSTable::DSTable(const DSTable& other)
    : columns_(other.columns_),
      computedRowLength_(other.computedRowLength_),
      reserved_(other.reserved_),
      declaredRowLength_(other.declaredRowLength_),
      name_(other.name_) {}

// The computed row length is the furthest end of a column, not the sum of lengths, so gaps count
// and the order of adding does not matter: columns of length 4 at offsets 0 and 8 give 12.
void DSTable::AddColumn(const DSColumn& column) {
  if (column.offset + column.length > computedRowLength_) computedRowLength_ = column.offset + column.length;
  columns_.push_back(column);
}

// Answers 0 with the first column of exactly that name, or 2 when there is none or the name is
// null. The out pointers may be null, and on 2 they are left as they were.
int DSTable::GetColumn(const char* name, int32_t* type, int32_t* length, int32_t* offset) const {
  for (const DSColumn& c : columns_) {
    if (name != nullptr && std::strcmp(c.name, name) == 0) {
      if (type) *type = c.type;
      if (length) *length = c.length;
      if (offset) *offset = c.offset;
      return 0;
    }
  }
  return 2;
}

// Answers 0 for an unknown column. With a base of 0 a column at offset 0 gives the same answer, so
// the result tells the two apart only for a nonzero base.
intptr_t DSTable::ColumnOffset(const char* name, intptr_t base) const {
  int32_t offset = 0;
  if (GetColumn(name, nullptr, nullptr, &offset) != 0) return 0;
  return base + offset;
}

// ---- DataArrivalPolicy

void DataArrivalPolicy::NewData(PendingRows* pending, std::vector<uint8_t> rows, uint32_t rowLength,
                                uint32_t rowCount) {
  // The block is shared and constant: a reader that still holds the previous one keeps it whole
  // when new rows take its place here.
  pending->rows = std::make_shared<const std::vector<uint8_t>>(std::move(rows));
  pending->rowLength = rowLength;
  pending->rowCount = rowCount;
  // Reads are counted afresh for each delivery, so joined rows get the full number of reads again.
  pending->readCount = 0;
}

// Rows outlive a read until the limit is reached: with a limit of 3, the third read frees them.
void DataArrivalPolicy::AfterRead(PendingRows* pending) {
  ++pending->readCount;
  if (pending->readCount >= readLimit_) FreeRows(pending);
}

// Unread rows are joined with the new ones when the row length is equal: 2 rows of 4 bytes and 3
// new ones become 5 rows in 20 bytes. With another row length the old rows are replaced, since one
// block has a single row length. `rows` must hold at least rowCount times rowLength bytes, because
// the join copies that many.
void DataArrivalPolicy::DataArrived(PendingRows* pending, std::vector<uint8_t> rows, uint32_t rowLength,
                                    uint32_t rowCount) {
  if (pending->rowCount != 0 && pending->rowLength == rowLength) {
    LOQ1_Printf(loq1::kFlow, "Appending new data to previous %d rows.", static_cast<int>(pending->rowCount));
    // Joined in a fresh vector, because the pending block may be in a reader's hands and must not
    // change under it.
    std::vector<uint8_t> joined(pending->rows->begin(),
                                pending->rows->begin() + static_cast<long>(pending->rowCount) * rowLength);
    joined.insert(joined.end(), rows.begin(), rows.begin() + static_cast<long>(rowCount) * rowLength);
    rowCount += pending->rowCount;
    rows = std::move(joined);
  } else if (pending->rowCount != 0) {
    LOQ1_Printf(loq1::kError, "Row length changed from %u to %u, old events are overwritten.", pending->rowLength,
                rowLength);
  }
  NewData(pending, std::move(rows), rowLength, rowCount);
}

// A row count of 0 is what marks the pending rows as empty; the row length may keep its old value,
// as DataArrived looks at the count first.
void DataArrivalPolicy::FreeRows(PendingRows* pending) {
  pending->rows.reset();
  pending->rowCount = 0;
  pending->readCount = 0;
}

// ---- StatusSource

void StatusSource::tellListeners(int status, RequestImp* request) {
  // The thread is noted as calling before the lock is let go, and the listeners run without the
  // lock. closeListeners can thus wait for the call, and a listener may itself call closeListeners
  // without locking itself out.
  const std::thread::id self = std::this_thread::get_id();
  {
    std::lock_guard<std::mutex> lock(callsMutex_);
    if (closed_) return;
    calling_.push_back(self);
  }
  LinkedListIter walk(&listeners_);
  while (void* listener = walk.Next()) static_cast<StatusListener*>(listener)->StatusChanged(status, request);
  {
    std::lock_guard<std::mutex> lock(callsMutex_);
    // Takes out one entry only: a thread that is inside nested calls is listed once for each of
    // them.
    calling_.erase(std::find(calling_.begin(), calling_.end(), self));
  }
  callsEnded_.notify_all();
}

// Closes the door first, so that no new call begins, then waits until other threads' calls have
// returned. The caller's own calls are left out of the wait: a listener that ends the request from
// within its callback would otherwise wait for itself for ever.
void StatusSource::closeListeners() {
  const std::thread::id self = std::this_thread::get_id();
  std::unique_lock<std::mutex> lock(callsMutex_);
  closed_ = true;
  callsEnded_.wait(lock, [&] {
    return std::all_of(calling_.begin(), calling_.end(), [&](std::thread::id id) { return id == self; });
  });
}

// ---- Process-wide state

void ProxyRequest::Initialize() {
  ProcessState& s = state();
  VEN1_InitializeOnce(&s.once, initializeClass, nullptr, "zunreq", __LINE__);
}

// Takes effect only before the first Initialize, which many of the routines below call on their
// own.
void ProxyRequest::SetRequestThreadCount(int count) { state().requestThreads = count; }
void ProxyRequest::SetPersistScanThreadCount(int count) { state().persistScanThreads = count; }

RequestManager* ProxyRequest::Manager() {
  Initialize();
  return state().manager;
}

DataArrivalPolicy* ProxyRequest::DefaultPolicy() {
  Initialize();
  return state().defaultPolicy;
}

const ProxyPredicate* ProxyRequest::DefaultPredicate() {
  Initialize();
  return state().defaultPredicate;
}

uint32_t ProxyRequest::ResourceClass() {
  Initialize();
  return state().resourceClass;
}

// Ends the persist scan pool only; the request manager and the other process-wide objects stay.
int ProxyRequest::Shutdown() {
  Initialize();
  if (state().persistScanPool != nullptr) state().persistScanPool->Done();
  return 0;
}

int ProxyRequest::InitializeRequestManager() {
  RequestManager* manager = Manager();
  return manager ? manager->Initialize() : static_cast<int>(proxy_code::kNotAvailable);
}

int ProxyRequest::ProxyAddNode(const char* nodeName) {
  RequestManager* manager = Manager();
  return manager ? manager->AddNode(nodeName) : static_cast<int>(proxy_code::kNotAvailable);
}

int ProxyRequest::ProxyQueueTask(void (*task)(void*), RequestImp* request) {
  RequestManager* manager = Manager();
  return manager ? manager->QueueTask(task, request) : static_cast<int>(proxy_code::kNotAvailable);
}

// Without a pool the function is not run and the argument is not touched, so its release stays
// with the caller.
int ProxyRequest::QueuePersistScan(void (*function)(void*), void* argument) {
  Initialize();
  ThreadPool* pool = state().persistScanPool;
  return pool ? pool->Enqueue(function, argument) : static_cast<int>(proxy_code::kNoPersistScanPool);
}

// Claims the calling thread's slot for a scan of the node. Answers 0 with the slot's index, 3 when
// another thread is scanning that node, and 1 for an empty name. When the table is full and the
// thread has no slot, the answer is 0 with slot -1. Example: thread A holds slot 0 for "n1" and
// thread B asks for "n2"; slot 0 does not match, slot 1 is unused, so B gets 1. Had B asked for
// "n1", it would get 3 and no slot.
int ProxyRequest::CheckPersistScanActivity(const char* nodeName, int* slot) {
  if (nodeName == nullptr || nodeName[0] == '\0') {
    LOQ1_Printf(loq1::kError, "Invalid input node name!");
    return 1;
  }
  Initialize();
  ProcessState& s = state();
  *slot = -1;
  if (s.slots == nullptr) return static_cast<int>(proxy_code::kNoPersistScanPool);
  int result = 0;
  int mine = -1;
  pthread_t self = pthread_self();
  VEN1_GetLock(&s.slotLock);
  for (int i = 0; i < s.slotCount; ++i) {
    PersistScanSlot& entry = s.slots[i];
    // Slots are taken from the front and stay with their thread, so the first unused one ends the
    // part worth searching.
    if (!entry.used) {
      if (mine < 0) {
        entry.used = true;
        entry.threadId = self;
        mine = i;
      }
      break;
    }
    // The thread's own slot is not a conflict, but the search goes on, since a later slot may hold
    // the node for another thread.
    if (pthread_equal(entry.threadId, self)) {
      mine = i;
      continue;
    }
    // Compares only as many characters as a slot can store, because longer names are cut when they
    // are written below.
    if (std::strncmp(entry.nodeName, nodeName, sizeof entry.nodeName - 1) == 0 && entry.nodeName[0] != '\0') {
      LOQ1_Printf(loq1::kFlow, "Persist scan already in-progress for \"%s\"", nodeName);
      result = 3;
      break;
    }
  }
  if (result == 0 && mine >= 0) {
    std::snprintf(s.slots[mine].nodeName, sizeof s.slots[mine].nodeName, "%s", nodeName);
    *slot = mine;
  }
  VEN1_ReleaseLock(&s.slotLock);
  return result;
}

// Clears the node name but leaves the slot with its thread, which finds it again at its next scan.
// Only the thread that claimed the slot can clear it; other calls, also with slot -1, change
// nothing and still answer 0.
int ProxyRequest::PersistScanDone(int slot) {
  Initialize();
  ProcessState& s = state();
  if (s.slots == nullptr) return 0;
  VEN1_GetLock(&s.slotLock);
  if (slot >= 0 && slot < s.slotCount && s.slots[slot].used && pthread_equal(s.slots[slot].threadId, pthread_self())) {
    LOQ1_Printf(loq1::kFlow, "Clearing node \"%s\"", s.slots[slot].nodeName);
    s.slots[slot].nodeName[0] = '\0';
  }
  VEN1_ReleaseLock(&s.slotLock);
  return 0;
}

// A request found this way carries a use, which DropHandle gives back; until then Done on another
// thread cannot delete it.
ProxyRequest* ProxyRequest::UseHandle(uint32_t handle) {
  return static_cast<ProxyRequest*>(TAK1_Use(ResourceClass(), handle));
}

void ProxyRequest::DropHandle() { TAK1_Drop(handle_); }

// ---- Construction and end

void ProxyRequest::destroyCallback(void* object) { delete static_cast<ProxyRequest*>(object); }

ProxyRequest::ProxyRequest() { Init(); }

// Only a demand of 1 changes the sample type, to 3; other values are traced and leave it as it
// was.
ProxyRequest::ProxyRequest(int demand) {
  Init();
  if (demand == 1) {
    sampleType = 3;
  } else {
    LOQ1_Printf(loq1::kFlow, "Ignoring demand type override.");
  }
}

// Initialize comes first, as the resource class and the default policy exist only after it. The
// policy is borrowed and shared by requests, which is why the destructor does not delete it.
void ProxyRequest::Init() {
  Initialize();
  handle_ = TAK1_Create(state().resourceClass, this, 0);
  policy = state().defaultPolicy;
}

// Reached through destroyCallback when the handle is gone. The predicates and the table
// description belong to the request, so whoever sets one of them gives up its ownership.
ProxyRequest::~ProxyRequest() {
  delete textPredicate;
  delete filterPredicate;
  delete alternateFilterPredicate;
  delete tableDescription;
  ResetDataRows();
}

// Ends the request, and the caller must not touch it afterwards. The row walk goes first to give
// back its use, then the nodes are asked to stop while they are still on the list, and then each
// one is destroyed and the list's use dropped.
void ProxyRequest::Done() {
  ResetDataRows();
  Stop();
  while (void* value = requests_.RemoveFirst()) {
    auto* request = static_cast<RequestImp*>(value);
    request->BaseDestroy();
    RequestImp::BaseDrop(request);
  }
  // Statuses of per-node requests still in an agent's hands arrive later: nobody hears them now.
  closeListeners();
  // The last statement: once the handle is gone and no use is left, this object is deleted.
  TAK1_Destroy(handle_);
}

// Takes the request off the list before its end, so FindRequest cannot hand it out any more. The
// pointer may be dead on return; callers copy what they still need beforehand.
void ProxyRequest::dropRequest(RequestImp* request) {
  requests_.RemoveEntry(request);
  request->BaseDestroy();
  RequestImp::BaseDrop(request);
}

// Puts the request on the list with one use of its own, which dropRequest or Done gives back.
// After an answer of 1 the caller must not use the pointer: a failed append has already destroyed
// the request.
int ProxyRequest::addRequest(RequestImp* request) {
  if (RequestImp::UseRequestImp(request->Handle()) == nullptr) return 1;  // the list's use
  if (requests_.AppendEntry(request) != 0) {
    request->BaseDestroy();
    RequestImp::BaseDrop(request);
    return 1;
  }
  return 0;
}

RequestImp* ProxyRequest::createRequest(const char* node) { return ZUN_CreateNodeRequest(0, node, 0, this); }

// Returns a borrowed pointer without a use. The name is matched against node names only, so a
// subnode is not found here; findServing resolves those.
RequestImp* ProxyRequest::FindRequest(const char* node) {
  if (node == nullptr) return nullptr;
  LinkedListIter walk(&requests_);
  while (void* value = walk.Next()) {
    auto* request = static_cast<RequestImp*>(value);
    if (std::strcmp(request->NodeName(), node) == 0) return request;
  }
  return nullptr;
}

// For a subnode without a request of its own name, looks up the thrunode's: if "s1" is registered
// through "t1", the request of "t1" is returned.
RequestImp* ProxyRequest::findServing(const char* name) {
  RequestImp* request = FindRequest(name);
  std::shared_ptr<RegBind> record;
  if (request == nullptr && ZUN_FindRegistration(name, 0, &record) == 0 && record->Type() == 2) {
    request = FindRequest(record->ThrunodeName().c_str());
  }
  return request;
}

// ---- Targets

int16_t ProxyRequest::AddTarget(const char* name) {
  // Answers 0, 2 for a null or unregistered name, or 1 when the per-node request cannot be made or
  // listed. Only unregistered names are counted as bad targets.
  if (name == nullptr) return 2;
  if (std::strcmp(name, "*ALL") == 0) {
    // The names are collected first and added after the walk, because AddTarget searches the
    // registry itself. What single names answer is ignored here.
    std::vector<std::string> names;
    ZUN_ForEachRegistration(
        0,
        [](void* out, RegBind* record) {
          static_cast<std::vector<std::string>*>(out)->push_back(record->Name());
          return 0;
        },
        &names);
    for (const std::string& each : names) AddTarget(each.c_str());
    // Remembered so that Restart_node may also make a request for a node this one does not hold
    // yet.
    allTargets_ = 1;
    return 0;
  }
  std::shared_ptr<RegBind> record;
  if (ZUN_FindRegistration(name, 0, &record) != 0 || !record) {
    ++badTargets_;
    return 2;
  }
  bool subnode = record->Type() == 2;
  // Subnodes of one thrunode share a request: adding "s1" and "s2", both through "t1", leaves one
  // request for "t1" with both names on its subnode list.
  std::string node = subnode ? record->ThrunodeName() : std::string(name);
  RequestImp* request = FindRequest(node.c_str());
  if (request == nullptr) {
    request = createRequest(node.c_str());
    if (request == nullptr || addRequest(request) != 0) return 1;
  }
  if (subnode) request->AppendSubnodeList(name);
  return 0;
}

// Answers 0 with one allocated block that the caller must free, 11 when there are no targets and 1
// when memory runs out. Name i begins at byte i times 33, so the third is at 66. On failure the
// pointer is null and the count 0.
int ProxyRequest::GetAllTargetNames(char** names, int* count) {
  *names = nullptr;
  *count = 0;
  size_t expected = requests_.size();
  if (expected == 0) {
    LOQ1_Printf(loq1::kFlow, "No targets exist!");
    return 11;
  }
  auto* block = static_cast<char*>(std::calloc(expected, 33));
  if (block == nullptr) {
    LOQ1_Printf(loq1::kError, "unable to allocate target array, %d items, total size %u", static_cast<int>(expected),
                static_cast<unsigned>(expected * 33));
    return 1;
  }
  size_t found = 0;
  LinkedListIter walk(&requests_);
  while (void* value = walk.Next()) {
    // The block was sized from an earlier count; if the list has grown since, the walk stops here
    // and does not write past the end.
    if (found == expected) {
      LOQ1_Printf(loq1::kError, "Found more targets than expected! Allocated %d entries, current count %d",
                  static_cast<int>(expected), static_cast<int>(requests_.size()));
      break;
    }
    // Each name has a 33-byte slot: at most 32 characters and the terminator.
    const char* name = static_cast<RequestImp*>(value)->NodeName();
    size_t length = strnlen(name, 32);
    std::memcpy(block + found * 33, name, length);
    block[found * 33 + length] = '\0';
    ++found;
  }
  *names = block;
  *count = static_cast<int>(found);
  return 0;
}

int ProxyRequest::RemoveSubnode(const char* subnode, const char* node) {
  RequestImp* request = FindRequest(node);
  if (request == nullptr) return 2;
  request->RemoveSubnodeName(subnode);
  return 0;
}

// ---- Start and stop

int ProxyRequest::Verify() {
  const char* reason = nullptr;
  if (tableDescription == nullptr) {
    reason = "No DSTable.";
  } else if (table[0] == '\0') {
    reason = "No table name has been set.";
  } else if (requests_.size() == 0) {
    reason = "No target nodes have been set.";
  }
  if (reason == nullptr) return 0;
  LOQ1_Printf(loq1::kError, "Verify failed <%u>: %s", handle_, reason);
  return 1;
}

// Ends at the first node that fails and leaves the nodes before it started; a caller that wants
// none running has to call Stop.
int ProxyRequest::Start() {
  if (Verify() != 0) return 1;
  LinkedListIter walk(&requests_);
  while (void* value = walk.Next()) {
    if (static_cast<RequestImp*>(value)->Start() != 0) return 1;
  }
  return 0;
}

int ProxyRequest::Stop() {
  // Every node is asked to stop, also behind one whose STOP could not be queued: Done relies on it.
  int result = 0;
  LinkedListIter walk(&requests_);
  while (void* value = walk.Next()) {
    if (static_cast<RequestImp*>(value)->Stop() != 0) result = 1;
  }
  return result;
}

int ProxyRequest::StartNode(const char* name) {
  RequestImp* request = FindRequest(name);
  if (request == nullptr) {
    int st = AddTarget(name);
    if (st != 0) return st;
    // The name may be a subnode, in which case AddTarget has made or extended the thrunode's
    // request; a plain FindRequest would miss it.
    request = findServing(name);
  }
  return request ? request->Start() : 0;
}

int ProxyRequest::StopNode(const char* name) {
  RequestImp* request = FindRequest(name);
  return request ? request->Stop() : 2;
}

// Replaces the node's request with a new one that takes over the subnode list. A node without a
// request gets one only when "*ALL" was added; otherwise the answer is 2.
int ProxyRequest::Restart_node(const char* name) {
  RequestImp* old = FindRequest(name);
  SubnodeCopy copy;
  if (old != nullptr) {
    // Copied by value before dropRequest, which may free the old request.
    copy = SubnodeCopy(old);
    dropRequest(old);
  }
  RequestImp* request = nullptr;
  if (allTargets_ || old != nullptr) {
    request = createRequest(name);
    if (request != nullptr) {
      // The list is handed over before the request joins the target list, so a search there does
      // not find it without its subnodes.
      copy.handTo(request);
      if (addRequest(request) != 0) request = nullptr;
    }
  }
  if (request == nullptr) return 2;
  LOQ1_Printf(loq1::kFlow, "Restarting %s <%u> for %s.", name, request->Handle(), situation);
  return request->Start();
}

int ProxyRequest::RestartPersist(RequestImp* target, RequestImp** newRequest, uint32_t* handle,
                                 uint32_t persistData) {
  if (target == nullptr) {
    LOQ1_Printf(loq1::kError, "Input parm RequestImp target is NULL for request %u!", handle_);
    return 2;
  }
  // The name is copied as well, because `target` may be gone after the two drops. The caller must
  // come with a use of `target`; it is given back here on each path past the null check, also when
  // no new request can be made.
  std::string node = target->NodeName();
  SubnodeCopy copy(target);
  RequestImp::BaseDrop(target);  // the caller's use
  dropRequest(target);
  RequestImp* request = createRequest(node.c_str());
  if (request == nullptr) {
    LOQ1_Printf(loq1::kError, "Unable to create new RequestImp object for node %s, request %u", node.c_str(), handle_);
    return 1;
  }
  copy.handTo(request);
  int result = addRequest(request);
  if (result != 0) return result;
  // This use is for the caller and replaces the one given back above; the list holds its own.
  if (RequestImp::UseRequestImp(request->Handle()) == nullptr) {
    LOQ1_Printf(loq1::kError, "TAK1 USE failed for new RequestImp object 0x%p, node %s, request %u. Object is unprotected!",
                static_cast<void*>(request), node.c_str(), handle_);
  }
  request->MarkPersist(persistData);
  request->StartPersist();
  if (newRequest) *newRequest = request;
  if (handle) *handle = request->Handle();
  return 0;
}

// Answers 0 with the handle of the request that serves the name, or 1 with handle 0. No use is
// passed on, so a caller that wants to hold the request must take one through the handle.
int ProxyRequest::StartPersistNode(const char* name, uint32_t* handle) {
  RequestImp* request = FindRequest(name);
  int st = 0;
  if (request == nullptr) {
    st = AddTarget(name);
    if (st != 0) {
      LOQ1_Printf(loq1::kError, "AddTarget returned error status %d, request %u for node %s", st, handle_, name);
    } else {
      request = findServing(name);
    }
  }
  if (request == nullptr) {
    *handle = 0;
    LOQ1_Printf(loq1::kError, "Unable to start persist request %u for node %s, status %d", handle_, name, st);
    LOQ1_Printf(loq1::kError, "Unable to add target %s to target list.", name);
    return 1;
  }
  request->StartPersist();
  *handle = request->Handle();
  LOQ1_Printf(loq1::kFlow, "Returning persist target handle %u, parent request %u, for node %s", *handle, handle_, name);
  return 0;
}

// Starts a name that has appeared since the request began. A new subnode replaces the thrunode's
// request as a whole: if "t1" runs with "s1" and "s2" is started, the old request is stopped and
// dropped, and a new one starts with both. A name that is already served is left alone and answers
// 0.
int ProxyRequest::StartNewNode(const char* name) {
  std::shared_ptr<RegBind> record;
  if (name == nullptr || ZUN_FindRegistration(name, 0, &record) != 0 || !record) {
    LOQ1_Printf(loq1::kError, "Target node \"%s\" is not registered, unable to start!", name ? name : "");
    return 1;
  }
  RequestImp* request = nullptr;
  if (record->Type() == 2) {
    std::string thrunode = record->ThrunodeName();
    RequestImp* old = FindRequest(thrunode.c_str());
    SubnodeCopy copy;
    if (old != nullptr) {
      if (old->HasSubnode(name)) {
        LOQ1_Printf(loq1::kFlow, "Subnode \"%s\" exists on req <%u>, thrunode %s. Ignoring new start request.", name,
                    old->Handle(), thrunode.c_str());
        return 0;
      }
      copy = SubnodeCopy(old);
      old->Stop();
      dropRequest(old);
    }
    request = createRequest(thrunode.c_str());
    if (request == nullptr) {
      LOQ1_Printf(loq1::kError, "Unable to create request for subnode %s, thrunode %s, request %u", name,
                  thrunode.c_str(), handle_);
      return static_cast<int>(proxy_code::kNotAvailable);
    }
    // The order matters. The old list must be set before AddTarget appends the new name to it, and
    // the request must be on the target list by then, or AddTarget would make a second one for the
    // same thrunode.
    copy.handTo(request);
    if (addRequest(request) != 0) return 1;
    AddTarget(name);
  } else {
    RequestImp* held = FindRequest(name);
    if (held != nullptr) {
      LOQ1_Printf(loq1::kFlow, "Target \"%s\" exists on req %u \"%s\". Ignoring new start request.", name,
                  held->Handle(), situation);
      return 0;
    }
    AddTarget(name);
    // AddTarget's answer is not looked at; finding the request afterwards is the test of whether
    // it worked.
    request = FindRequest(name);
    if (request == nullptr) {
      LOQ1_Printf(loq1::kError, "New RequestImp object not found, req %u, node \"%s\", unable to start.", handle_, name);
      return 1;
    }
  }
  return request->Start();
}

// A node is stopped and dropped. A subnode is taken off its thrunode's list: if "s2" remains after
// "s1" is removed, the thrunode's request is restarted with the shorter list, and if none remains,
// the whole request is removed. Answers 2 when nothing serves the name.
int ProxyRequest::RemoveTarget(const char* name) {
  RequestImp* request = FindRequest(name);
  if (request != nullptr) {
    int result = request->Stop();
    dropRequest(request);
    return result;
  }
  std::shared_ptr<RegBind> record;
  if (ZUN_FindRegistration(name, 0, &record) != 0 || !record || record->Type() != 2) return 2;
  std::string thrunode = record->ThrunodeName();
  RequestImp* through = FindRequest(thrunode.c_str());
  if (through == nullptr) return 2;
  RemoveSubnode(name, thrunode.c_str());
  if (!splitSubnodeList(through->SubnodeList()).empty()) return Restart_node(thrunode.c_str());
  return RemoveTarget(thrunode.c_str());
}

// ---- Instructions, versions, filters, predicates

void ProxyRequest::AddInstructions(const char* text) {
  // Joined without a separator, so the caller brings its own.
  if (text != nullptr) instructions_ += text;
}

std::optional<std::string> ProxyRequest::BuildInstructionsForNode(RequestImp* request, size_t extra) {
  std::string list = request ? request->SubnodeList() : std::string();
  std::string updateTime = request ? std::to_string(request->ListUpdateTime()) : std::string();
  // The length only decides whether there is text at all: with no subnodes and `extra` 0 the
  // answer is empty, even if instructions were added.
  size_t length = extra;
  if (!list.empty()) length += list.size() + std::strlen("SUBNODES(") + std::strlen("SNLUPD(") + updateTime.size() + 3;
  if (length == 0) return std::nullopt;
  // Two blanks stand in for missing instructions. With list "S1" and update time 77 the text
  // becomes "  ,SUBNODES(S1)SNLUPD(77)".
  std::string text = instructions_.empty() ? std::string("  ") : instructions_;
  if (!list.empty()) text += ",SUBNODES(" + list + ")SNLUPD(" + updateTime + ")";
  return text;
}

// Both characters are checked before either is stored, so a bad one leaves the earlier pair in
// force. Values of 0 for both switch the version test off.
int ProxyRequest::SetReqVersions(char first, char second) {
  int a = digitValue(first), b = digitValue(second);
  if (a < 0 || b < 0) return 1;
  versionDigits_[0] = static_cast<char>(a);
  versionDigits_[1] = static_cast<char>(b);
  return 0;
}

int ProxyRequest::IsVersioningRequired() const { return (versionDigits_[0] || versionDigits_[1]) ? 1 : 0; }

// The two version digits stand at positions 32 and 33 of the affinity and are compared as bit
// sets; one common bit in either pair is enough. With required digits 0 and 3, an agent's 0 and 2
// passes (2 & 3 is 2), while 0 and 4 does not.
int ProxyRequest::IsSupportedVersion(const std::string& affinity) const {
  int a = affinity.size() > 33 ? digitValue(affinity[32]) : -1;
  int b = affinity.size() > 33 ? digitValue(affinity[33]) : -1;
  if (a < 0 || b < 0) {
    LOQ1_Printf(loq1::kFlow, "Version not supported.");
    return 0;
  }
  // An agent with both digits 0 counts as having the lowest bit of the second, as it could match
  // nothing otherwise.
  if (a == 0 && b == 0) b = 1;
  if ((a & versionDigits_[0]) || (b & versionDigits_[1])) return 1;
  LOQ1_Printf(loq1::kFlow, "Version not supported.");
  return 0;
}

// Answers 1 to leave the target out and 0 to distribute to it.
int ProxyRequest::FilterTarget(RegBind* registration, const std::string& subnodeList) {
  if (registration == nullptr) {
    LOQ1_Printf(loq1::kError, "RegBind input parm is null. Disallowing distribution.");
    return 1;
  }
  if (IsVersioningRequired()) {
    std::shared_ptr<RegBind> first;
    RegBind* tested = registration;
    if (!subnodeList.empty()) {
      std::vector<std::string> names = splitSubnodeList(subnodeList);
      if (names.empty()) {
        LOQ1_Printf(loq1::kError, "No subnodes found in subnode list <%s>.", subnodeList.c_str());
        return 1;
      }
      if (ZUN_FindRegistration(names[0].c_str(), 0, &first) != 0 || !first) {
        LOQ1_Printf(loq1::kError, "Invalid subnode <%s>.", names[0].c_str());
        return 1;
      }
      // With subnodes, the first one's affinity decides the version test in place of the
      // thrunode's. `first` keeps that record alive while `tested` points to it.
      tested = first.get();
    }
    std::string affinity = tested->Affinity();
    if (affinity.empty() || !IsSupportedVersion(affinity)) return 1;
  }
  if (FilterTargetSearchFunc(registration) == 1) return 1;
  return FilterTargetChangeFunc(registration);
}

int ProxyRequest::FilterTargetSearchFunc(RegBind* registration) {
  if (!(columnFunctions & kColumnFunctionSearch)) return 0;
  if (registration->Flags() & 4) {
    if (registration->Type() == 2) {
      LOQ1_Printf(loq1::kFlow, "Sub-nodes don't support SEARCH function. Ignore for node <%s>", registration->Name());
    }
    return 0;
  }
  LOQ1_Printf(loq1::kError, "Node <%s> doesn't support SEARCH. Ignore distribution", registration->Name());
  return 1;
}

// Refuses only when position 39 of the affinity holds a valid digit without bit 16: 'F' (15) is
// refused, 'G' (16) passes. A short or unreadable affinity passes too.
int ProxyRequest::FilterTargetChangeFunc(RegBind* registration) {
  if (!(columnFunctions & kColumnFunctionChange)) return 0;
  std::string affinity = registration->Affinity();
  if (affinity.empty()) return 0;
  int value = affinity.size() > 39 ? digitValue(affinity[39]) : -1;
  if (value < 0 || (value & 16)) return 0;
  LOQ1_Printf(loq1::kError, "Distribution error, node <%s> doesn't support CHANGE function. Ignoring distribution",
              registration->Name());
  return 1;
}

// Picks the predicate a node can take; the result stays owned by the request or the process. An
// internationalized node gets the filter itself, another the alternate form if there is one.
// Without a filter or the flags it is the text predicate, and last the default.
const ProxyPredicate* ProxyRequest::GetPredicates(RegBind* registration) {
  if (registration != nullptr && filterPredicate != nullptr && registration->HasFlags(3)) {
    if (registration->IsInternationalized()) return filterPredicate;
    return alternateFilterPredicate ? alternateFilterPredicate : filterPredicate;
  }
  return textPredicate ? textPredicate : DefaultPredicate();
}

// ---- Rows

const uint8_t* ProxyRequest::readRow() {
  // Needs a request under the walk. The first call takes its rows and later ones step through
  // them; the returned pointer is good only while walkRows_ holds the block. When the rows are
  // used up, the read is reported, the walk's use is given back and null is returned.
  RequestImp* request = walkRequest_;
  if (walkIndex_ == 0) walkRows_ = request->TakeRows();
  if (walkIndex_ < walkRows_.rowCount) return walkRows_.row(walkIndex_++);
  request->RowsRead(walkRows_);
  walkRows_ = {};
  walkRequest_ = nullptr;
  walkIndex_ = 0;
  RequestImp::BaseDrop(request);  // the walk's use
  return nullptr;
}

// Returns the next row, or null once at the end, after which a new round begins. A null `node`
// walks all targets: with 2 rows from A, none from B and 1 from C, the calls give A's two rows,
// C's row and then null. B is passed over within the third call.
const uint8_t* ProxyRequest::NextDataRow(const char* node, uint32_t* flags) {
  const uint8_t* row = nullptr;
  auto enter = [this](RequestImp* request) {
    // The walk holds a use of the request it stands on, so a removal meanwhile cannot free it.
    walkRequest_ = request ? RequestImp::UseRequestImp(request->Handle()) : nullptr;
    walkIndex_ = 0;
    return walkRequest_ != nullptr;
  };
  // A request already under the walk is read on whatever `node` says; changing to another node
  // midway needs ResetDataRows first.
  if (walkRequest_ != nullptr) {
    row = readRow();
  } else if (node != nullptr && enter(FindRequest(node))) {
    row = readRow();
  }
  RequestImp* from = walkRequest_;
  if (row == nullptr) {
    if (node != nullptr) {
      walk_.reset();
      return nullptr;
    }
    if (!walk_) walk_.emplace(&requests_);
    while (row == nullptr) {
      auto* next = static_cast<RequestImp*>(walk_->Next());
      if (next == nullptr) {
        walk_.reset();
        return nullptr;
      }
      // A request whose use cannot be had any more is skipped, and so is one without rows.
      if (enter(next)) row = readRow();
    }
    from = walkRequest_;
  }
  if (flags != nullptr && from != nullptr) {
    uint32_t marks = from->Flags();
    *flags = 0;
    if (marks & RequestImp::kUtf8Target) *flags |= 0x10000000;
    if (marks & RequestImp::kSecondCharsetMark) *flags |= 0x08000000;
  }
  return row;
}

// Describes the row last returned; once the walk has left its request the answer is 0.
uint32_t ProxyRequest::DataRowLength() { return walkRequest_ ? walkRows_.rowLength : 0; }

// Reads the open request to its end instead of just forgetting it, so the read is reported and the
// walk's use returned. Rows not yet seen by the caller count as read.
void ProxyRequest::ResetDataRows() {
  while (walkRequest_ != nullptr) readRow();
  walk_.reset();
  walkIndex_ = 0;
}

void ProxyRequest::DiscardDataRows() {
  ResetDataRows();
  LinkedListIter walk(&requests_);
  while (void* value = walk.Next()) static_cast<RequestImp*>(value)->ClearPendingRows();
}

// ---- Status

void ProxyRequest::Update(int status, RequestImp* request) {
  LOQ1_Printf(loq1::kFlow, "Node %s has changed to status %d", request->NodeName(), status);
  if (status == request_status::kStartFailed || status == request_status::kStopped) {
    uint32_t reason = request->Reason();
    uint32_t error = 0;
    // Two cases become a public error: the one start-failure reason, as 3004, and a stop reason
    // from 3000 to 3500, both included, as it is. Others leave the earlier error in place.
    if (status == request_status::kStartFailed && reason == kReasonMapsTo3004) error = 3004;
    if (status == request_status::kStopped && reason >= 3000 && reason <= 3500) error = reason;
    if (error != 0) {
      publicError_.store(error);
      LOQ1_Printf(loq1::kFlow, "Setting public request error <%d>.", static_cast<int>(error));
    }
  }
  // The error is stored before this, so a listener can already read it. Statuses below kStarted
  // are traced but not passed on.
  if (status >= request_status::kStarted) tellListeners(status, request);
}

void ProxyRequest::PrintSelf() {
  LOQ1_Printf(loq1::kDetail, "ProxyRequest hdl: %u obj: 0x%p %s %s.%s int: %d stype: %d lstdate: %s dist: %d all: %d",
              handle_, static_cast<void*>(this), situation, application, table, interval, sampleType, lastDate,
              static_cast<int>(requests_.size()), allTargets_);
}
