/*
 * Drives the START and STOP of one request to one node and holds its status, reason, subnode list
 * and pending rows. Start and Stop set a queued status and queue a task; the task takes
 * callMutex_, settles the counts of waiting tasks, and calls requestStart or requestStop, which a
 * stub or an RPC class implements. Outcomes pass through SetStatus, which tells the owner after
 * the lock is released. Objects are reached by handle: a request must be published before it can
 * be queued, and each queued task holds a use until it ends.
 */
#include "framework/proxy/request_imp.h"

#include <cstdio>
#include <cstring>

#include "framework/base/ffdc.h"
#include "framework/proxy/agent_rpc.h"
#include "framework/proxy/proxy_request.h"
#include "framework/proxy/registration_list.h"
#include "framework/proxy/subnode_list.h"
#include "platform/base/base.h"
#include "platform/base/fault.h"
#include "platform/base/resource.h"
#include "platform/rpc/rpc.h"
#include "platform/rpc/rpc_socket.h"
#include "platform/trace/trace.h"

namespace {

VEN1_Once g_classOnce{};
uint32_t g_class = 0;
// Set once by initializeClass and shared by the requests, so ensureClass has to run before a lock
// is drawn from it.
QVAGX_RecursiveLockPool* g_locks = nullptr;
std::atomic<uint32_t> g_cancelledStarts{0};

void destroyRequest(void* object) { delete static_cast<RequestImp*>(object); }

// Runs once per process through VEN1_InitializeOnce. The pool reaches g_locks only after it has
// yielded a lock, so a failed set-up leaves the pointer null.
void initializeClass(void*) {
  g_class = TAK1_Register("RequestImp", destroyRequest);
  auto* pool = new (std::nothrow) QVAGX_RecursiveLockPool(20);
  if (pool == nullptr || pool->AcquireLock() == nullptr) {
    delete pool;
    qvagx_ras_throw_sa(static_cast<int>(proxy_code::kNotAvailable), "zunreqi", __LINE__);
  }
  g_locks = pool;
}

}  // namespace

void RequestImp::ensureClass() {
  VEN1_InitializeOnce(&g_classOnce, initializeClass, nullptr, "zunreqi", __LINE__);
}

// ensureClass comes first because both the lock pool and the class number depend on it. A null
// node name becomes an empty one, and a name too long for nodeName_ is cut but still terminated.
RequestImp::RequestImp(uint32_t, const char* nodeName, ProxyRequest* owner) : owner_(owner) {
  ensureClass();
  lock_ = g_locks->AcquireLock();
  std::snprintf(nodeName_, sizeof nodeName_, "%s", nodeName ? nodeName : "");
}

// Kept apart from the constructor so that the handle leads to a fully built object, derived part
// included. Returns 0 when no handle could be made; the caller then still owns the object.
uint32_t RequestImp::Publish() {
  handle_.store(TAK1_Create(g_class, this, owner_ ? owner_->Handle() : 0));
  return handle_.load();
}

// The lock is taken twice, with SetStatus in between, so that the owner hears of kDestroyed with
// no lock held by this destructor. The members are still alive at that point, but the derived part
// is already gone.
RequestImp::~RequestImp() {
  {
    LockHolder hold(this);
    subnodeList_.clear();
  }
  SetStatus(request_status::kDestroyed);
  LockHolder hold(this);
  DataArrivalPolicy::FreeRows(&pending_);
}

// The new status is stored under the lock and the owner is called after its release, because the
// owner may take locks of its own. Set the reason or other details before calling this, since
// Update can read them at once.
void RequestImp::SetStatus(int status) {
  {
    LockHolder hold(this);
    status_ = status;
  }
  if (owner_ != nullptr) owner_->Update(status, this);
}

int RequestImp::Status() {
  LockHolder hold(this);
  return status_;
}

uint32_t RequestImp::Reason() {
  LockHolder hold(this);
  return reason_;
}

// Two bits are not stored in flags_ but derived from the counters at each call, so they can't
// drift from the real number of waiting or cancelled STARTs.
uint32_t RequestImp::Flags() {
  LockHolder hold(this);
  return flags_ | (pendingStarts_ > 0 ? kStartPending : 0) | (cancelledStarts_ > 0 ? kStartCancelledMark : 0);
}

// The queued status is set before the task is queued. In the other order a fast task could report
// its result first and have it overwritten by kStartQueued.
int RequestImp::Start() {
  ResetRetries();
  SetStatus(request_status::kStartQueued);
  return queueTask(startRequestTask);
}

// Returns 1 when the handle gives no use, otherwise the queue's own result, where 0 means queued.
// The use keeps the object alive until the task ends with BaseDrop.
int RequestImp::queueTask(void (*task)(void*)) {
  RequestUse use(handle_.load());  // the task's use, handed over once it is queued
  if (use.get() == nullptr) return 1;
  int result = ProxyRequest::ProxyQueueTask(task, this);
  // Only a queued task will drop the use, so it is let go here on success and stays with the
  // holder on failure.
  if (result == 0) use.release();
  return result;
}

// Runs the START on the calling thread instead of queuing it. With one retry left, the first call
// lowers the count to 0 and sends; the next reports kNoRetriesLeft. That case returns 0 as well,
// so the failure shows in the status and reason, not in the result.
int RequestImp::RetryStart() {
  if (retries_.load() > 0) {
    --retries_;
    return static_cast<int>(requestStart());
  }
  startFailed(proxy_code::kNoRetriesLeft);
  return 0;
}

void RequestImp::Started(uint32_t) { SetStatus(request_status::kStarted); }

int RequestImp::StartPersist() {
  ResetRetries();
  SetStatus(request_status::kPersistRequested);
  return 0;
}

// Records a START made through the persist path. Marking it as sent matters: without the mark an
// RPC stop would assume the agent holds nothing and never call it.
int RequestImp::StartedPersist(uint32_t agentHandle) {
  agentHandle_.store(agentHandle);
  MarkStartSent();
  SetStatus(request_status::kPersistStarted);
  return 0;
}

int RequestImp::Stop() {
  ResetRetries();
  SetStatus(request_status::kStopQueued);
  return queueTask(stopRequestTask);
}

int RequestImp::RetryStop() {
  if (retries_.load() > 0) {
    --retries_;
    return static_cast<int>(requestStop());
  }
  stopFailed(proxy_code::kNoRetriesLeft);
  return 0;
}

// Clearing agentMayHold_ is what lets a later stop finish without a call to the agent. It is done
// before the status change so the owner sees both together.
void RequestImp::Stopped(uint32_t reason) {
  {
    LockHolder hold(this);
    reason_ = reason;
    agentMayHold_ = false;
  }
  SetStatus(request_status::kStopped);
}

time_t RequestImp::Timeout() { return timeout_; }

// A timeout_ of 0 means no limit, and a now of 0 means the current time. The limit itself counts
// as expired: with timeout_ 100, a now of 99 gives 0 and 100 gives 1.
int RequestImp::TimedOut(time_t now) {
  if (timeout_ == 0) return 0;
  if (now == 0) now = VEN1_GetTime();
  return now >= timeout_ ? 1 : 0;
}

// Three rows of 8 bytes need 24 bytes; a buffer of 23 is refused with 1 and the status stays as it
// was, while spare bytes are accepted. The product is taken in 64 bits because 65536 rows of 65536
// bytes would wrap to 0 in 32.
int RequestImp::SampleArrived(std::vector<uint8_t> rows, uint32_t rowLength, uint32_t rowCount) {
  // Rows of no bytes carry nothing: a count of them would make a walk of empty rows.
  if (static_cast<uint64_t>(rowLength) * rowCount > rows.size() || (rowLength == 0 && rowCount != 0)) {
    LOQ1_Printf(loq1::kError, "Sample of %u rows of %u bytes for node %s holds only %zu bytes",
                rowCount, rowLength, nodeName_, rows.size());
    return 1;
  }
  {
    LockHolder hold(this);
    DataArrivalPolicy* arrival = policy();
    // How new rows combine with those still pending is up to the policy, which works on pending_
    // under this request's lock.
    if (arrival != nullptr) arrival->NewData(&pending_, std::move(rows), rowLength, rowCount);
  }
  SetStatus(request_status::kRowsArrived);
  return 0;
}

void RequestImp::printBase() {
  LOQ1_Printf(loq1::kDetail, "Request to %s, <%u,%u> obj: 0x%p, retries:%d, flags:0x%x, status:%d, owner:0x%p ",
              nodeName_, handle_.load(), agentHandle_.load(), static_cast<void*>(this), retries_.load(), Flags(),
              Status(), static_cast<void*>(owner_));
}

void RequestImp::PrintSelf() { printBase(); }

// The reason is stored before the status, so an owner that reacts to kStartFailed already finds
// the matching code.
void RequestImp::startFailed(uint32_t reason) {
  LOQ1_Printf(loq1::kError, "Start Request <%u> to %s failed because %x.", handle_.load(), nodeName_, reason);
  {
    LockHolder hold(this);
    reason_ = reason;
  }
  SetStatus(request_status::kStartFailed);
}

// agentMayHold_ is left alone, so after a failed stop another attempt still goes to the agent.
void RequestImp::stopFailed(uint32_t reason) {
  {
    LockHolder hold(this);
    reason_ = reason;
  }
  SetStatus(request_status::kStopFailed);
}

void RequestImp::startPersistFailed(uint32_t reason) {
  LOQ1_Printf(loq1::kError, "Persist start Request <%u> to %s failed because %x.", handle_.load(), nodeName_, reason);
  {
    LockHolder hold(this);
    reason_ = reason;
  }
  SetStatus(request_status::kPersistFailed);
}

std::string RequestImp::SubnodeList() {
  LockHolder hold(this);
  return subnodeList_;
}

uint32_t RequestImp::ListSize() {
  LockHolder hold(this);
  return listSize_;
}

uint32_t RequestImp::ListUpdateTime() {
  LockHolder hold(this);
  return listUpdateTime_;
}

void RequestImp::SetSubnodeList(const std::string& list, uint32_t size, uint32_t updateTime) {
  LockHolder hold(this);
  subnodeList_ = list;
  listSize_ = size;
  listUpdateTime_ = updateTime;
}

// Each name is stored with a trailing comma, so adding A and B gives "A,B,". A comma inside a name
// would read back as two names, hence the check. The result is 0 in every case, including empty,
// unfit and duplicate names, so it doesn't tell whether the name was added.
int RequestImp::AppendSubnodeList(const char* name) {
  if (name == nullptr || name[0] == '\0') return 0;
  if (unfitSubnodeName(name)) {
    LOQ1_Printf(loq1::kError, "Subnode name <%s> holds a blank or comma, not added to node %s", name, nodeName_);
    return 0;
  }
  LockHolder hold(this);
  size_t length = std::strlen(name);
  if (listSize_ == 0) listSize_ = kSubnodeListIncrement;
  // listSize_ is a bookkeeping figure, not the string's real capacity, and grows by at most one
  // increment here. For a list of 10 characters and a name of 4, the size compared is 16: the
  // name, its comma and one more byte.
  if (listSize_ < subnodeList_.size() + length + 2) listSize_ += kSubnodeListIncrement;
  for (const std::string& held : splitSubnodeList(subnodeList_)) {
    if (held == name) {
      LOQ1_Printf(loq1::kFlow, "Duplicate Subnode Name <%s> ", name);
      return 0;
    }
  }
  listUpdateTime_ = static_cast<uint32_t>(VEN1_GetTime());
  subnodeList_ += name;
  subnodeList_ += ',';
  return 0;
}

// Compares whole names, case included, rather than searching the text, so "AB" is not found in
// "ABC,".
int RequestImp::HasSubnode(const char* name) {
  if (name == nullptr || name[0] == '\0') return 0;
  LockHolder hold(this);
  for (const std::string& held : splitSubnodeList(subnodeList_)) {
    if (held == name) return 1;
  }
  return 0;
}

// Rebuilds the list without the first match: "A,B,C," less B becomes "A,C,". Returns 0 when a name
// was removed and 2 when it was absent or empty; in the latter case the stored list is untouched.
int RequestImp::RemoveSubnodeName(const char* name) {
  if (name == nullptr || name[0] == '\0') return 2;
  LockHolder hold(this);
  std::string rebuilt;
  bool removed = false;
  for (const std::string& held : splitSubnodeList(subnodeList_)) {
    if (!removed && held == name) {
      removed = true;
      continue;
    }
    rebuilt += held + ",";
  }
  if (removed) subnodeList_ = rebuilt;
  return removed ? 0 : 2;
}

DataArrivalPolicy* RequestImp::policy() {
  return owner_ && owner_->policy ? owner_->policy : ProxyRequest::DefaultPolicy();
}

// Despite the name, the rows stay pending. The caller gets the same rows pointer that pending_
// holds and should pass the snapshot to RowsRead when done with it.
RowSnapshot RequestImp::TakeRows() {
  LockHolder hold(this);
  if (pending_.rowCount == 0 || !pending_.rows) return {};
  return {pending_.rows, pending_.rowLength, pending_.rowCount};
}

void RequestImp::RowsRead(const RowSnapshot& rows) {
  if (rows.rowCount == 0) return;
  LockHolder hold(this);
  DataArrivalPolicy* arrival = policy();
  // The pointers are compared because a sample may have put another buffer in place since
  // TakeRows. Its rows have not been read yet, so the after-read step must not be applied to them.
  if (arrival != nullptr && pending_.rowCount != 0 && pending_.rows == rows.rows) arrival->AfterRead(&pending_);
}

void RequestImp::ClearPendingRows() {
  LockHolder hold(this);
  DataArrivalPolicy::FreeRows(&pending_);
}

// Reports 0 when no rows are pending, whatever length pending_ still carries.
uint32_t RequestImp::PendingRowLength() {
  LockHolder hold(this);
  return pending_.rowCount ? pending_.rowLength : 0;
}

uint32_t RequestImp::PendingRowCount() {
  LockHolder hold(this);
  return pending_.rowCount;
}

void RequestImp::MarkPersist(uint32_t persistData) {
  LockHolder hold(this);
  flags_ |= kPersist;
  persistData_ = persistData;
}

uint32_t RequestImp::PersistData() {
  LockHolder hold(this);
  return persistData_;
}

void RequestImp::MarkUtf8() {
  LockHolder hold(this);
  flags_ |= kUtf8Target;
}

void RequestImp::MarkSecondCharset() {
  LockHolder hold(this);
  flags_ |= kSecondCharsetMark;
}

// queuedTasks_ covers STARTs and STOPs alike, while pendingStarts_ covers only STARTs flagged as
// counted. CancelWaitingStart compares the two kinds, so each note needs its matching take or
// undo.
void RequestImp::NoteTaskQueued(bool start, bool counted) {
  LockHolder hold(this);
  ++queuedTasks_;
  if (start && counted) ++pendingStarts_;
}

// Undoes NoteTaskQueued, so it must get the same start and counted values. cancelledAStart also
// takes back a cancellation made for a STOP that could not be queued.
void RequestImp::NoteTaskNotQueued(bool start, bool counted, bool cancelledAStart) {
  LockHolder hold(this);
  if (queuedTasks_ > 0) --queuedTasks_;
  if (cancelledAStart && cancelledStarts_ > 0) --cancelledStarts_;
  if (start && counted && pendingStarts_ > 0) {
    --pendingStarts_;
    // Keeps cancelled STARTs from outnumbering pending ones. With 2 pending and 2 cancelled,
    // losing one START leaves 1 and 1; a leftover cancellation would otherwise hit a later, wanted
    // START.
    if (cancelledStarts_ > pendingStarts_) cancelledStarts_ = pendingStarts_;
  }
}

// Cancels by count, not by task: the next START to run uses up the cancellation. kNone means that
// no pending START is left uncancelled.
RequestImp::StopCancel RequestImp::CancelWaitingStart() {
  LockHolder hold(this);
  if (pendingStarts_ <= cancelledStarts_) return StopCancel::kNone;
  ++cancelledStarts_;
  ++g_cancelledStarts;
  // Absorbed means the queue holds nothing but cancelled STARTs and the agent holds nothing, so
  // the STOP has no work left. One queued START gives 1 == 1 and is absorbed; with a second task
  // queued, or a START sent earlier, the answer is kCancelled.
  return queuedTasks_ == cancelledStarts_ && !agentMayHold_ ? StopCancel::kAbsorbed : StopCancel::kCancelled;
}

// Called as a START task begins; false means the task must not send. With 2 pending and 1
// cancelled, the first START is skipped and the second goes out.
bool RequestImp::TakeStart() {
  LockHolder hold(this);
  if (queuedTasks_ > 0) --queuedTasks_;
  if (pendingStarts_ > 0) --pendingStarts_;
  if (cancelledStarts_ == 0) return true;
  --cancelledStarts_;
  return false;
}

void RequestImp::TakeStop() {
  LockHolder hold(this);
  if (queuedTasks_ > 0) --queuedTasks_;
}

// Set before a START is sent and cleared only by Stopped; in between, a stop has to go to the
// agent.
void RequestImp::MarkStartSent() {
  LockHolder hold(this);
  agentMayHold_ = true;
}

bool RequestImp::AgentMayHold() {
  LockHolder hold(this);
  return agentMayHold_;
}

int RequestImp::StartPending() {
  LockHolder hold(this);
  return pendingStarts_ > 0 ? 1 : 0;
}

int RequestImp::StartCancelled() {
  LockHolder hold(this);
  return cancelledStarts_ > 0 ? 1 : 0;
}

uint32_t RequestImp::CancelledStarts() { return g_cancelledStarts.load(); }

// A lookup can come before any request has been built, so the class is set up here too. A request
// obtained this way has to be given back with BaseDrop.
RequestImp* RequestImp::UseRequestImp(uint32_t handle) {
  ensureClass();
  return static_cast<RequestImp*>(TAK1_Use(g_class, handle));
}

// The drop may be the last use and delete the object, so the pointer must not be touched
// afterwards.
void RequestImp::BaseDrop(RequestImp* request) {
  if (request != nullptr) TAK1_Drop(request->handle_);
}

void RequestImp::DropHandle(uint32_t handle) { TAK1_Drop(handle); }

void RequestImp::BaseDestroy() {
  // The handle is destroyed outside the lock: when no use remains the callback deletes this object.
  TAK1_Destroy(handle_);
}

// Owns the use that queueTask handed over, and so must reach BaseDrop on both the sent and the
// cancelled path.
void RequestImp::startRequestTask(void* argument) {
  auto* request = static_cast<RequestImp*>(argument);
  if (request == nullptr) return;
  {
    // Taken before the START leaves the pending ones, so that a STOP that no longer finds it
    // waits for the end of this call.
    std::lock_guard<std::mutex> call(request->callMutex_);
    if (request->TakeStart()) {
      request->requestStart();
    } else {
      // A cancelled START is reported as a failure with its own reason, and no agent handle from
      // an earlier start is kept.
      request->agentHandle_.store(0);
      request->startFailed(proxy_code::kStartCancelled);
    }
  }
  // The block above ends first because callMutex_ is a member: this drop may delete the request,
  // and a mutex must not be destroyed while locked.
  BaseDrop(request);
}

// Taking callMutex_ makes a STOP wait for a START call in progress, so it sees the agent handle
// and the sent mark that call leaves behind.
void RequestImp::stopRequestTask(void* argument) {
  auto* request = static_cast<RequestImp*>(argument);
  if (request == nullptr) return;
  {
    std::lock_guard<std::mutex> call(request->callMutex_);
    request->TakeStop();
    request->requestStop();
  }
  BaseDrop(request);
}

int RequestImp::CheckRegBind(RegBind* registration) {
  if (registration != nullptr) return 0;
  LOQ1_Printf(loq1::kError, "NULL RegBind pointer found in RequestImp object 0x%p", static_cast<void*>(this));
  DumpSelf();
  return 1;
}

// Either a Status of 1 or a ConnectionState of 2 is enough to pass; only when both differ is
// kStaleBinding returned. A null registration is logged and also gives 0, so 0 alone doesn't prove
// that there is one.
uint32_t RequestImp::checkForStaleBinding() {
  RegBind* registration = NodeRegistration();
  if (CheckRegBind(registration) != 0) return 0;
  // Both values are read under the registration lock, so they belong to the same moment.
  QVAGX_LockMutex hold(ZUN_RegistrationLock());
  if (registration->Status() != 1 && registration->ConnectionState() != 2) {
    LOQ1_Printf(loq1::kError, "Binding status is inactive for node <%s>, request <%u>", nodeName_, handle_.load());
    return proxy_code::kStaleBinding;
  }
  return 0;
}

// The getters called here may take the request's lock again, which works because the pool's locks
// are recursive.
void RequestImp::DumpSelf() {
  {
    LockHolder hold(this);
    LOQ1_Printf(loq1::kError,
                "RequestImp 0x%p node %s commFailure %u bindUsed %u handles <%u,%u> list 0x%p size %u "
                "retries %d status %d owner 0x%p timeout %ld reason 0x%x lock 0x%p",
                static_cast<void*>(this), nodeName_, CommFailure(), BindUsed(), handle_.load(), agentHandle_.load(),
                static_cast<const void*>(subnodeList_.c_str()), listSize_, retries_.load(), status_,
                static_cast<void*>(owner_), static_cast<long>(timeout_), reason_, static_cast<void*>(lock_));
    LOQ1_Dump("RequestImp", this, sizeof *this);
  }
  // The owner is asked with no per-node lock held (the lock is a leaf).
  if (owner_ != nullptr) owner_->PrintSelf();
}

// ---- NoRegistrationRequest

void NoRegistrationRequest::PrintSelf() {
  printBase();
  LOQ1_Printf(loq1::kDetail, "This node is not registered, this is a stub request.");
}

// The failure is reported through the status and reason while the result stays 0, unlike the RPC
// class, which returns its error code.
uint32_t NoRegistrationRequest::requestStart() {
  PrintSelf();
  startFailed(proxy_code::kNodeNotRegistered);
  return 0;
}

// Nothing was ever sent for an unregistered node, so the stop succeeds at once.
uint32_t NoRegistrationRequest::requestStop() {
  Stopped(0);
  return 0;
}

// ---- RPC_Request

RPC_Request::RPC_Request(uint32_t value, const char* nodeName, ProxyRequest* owner,
                         std::shared_ptr<RPCBind> registration)
    : RequestImp(value, nodeName, owner), registration_(std::move(registration)) {
  // The object is still usable without a registration: start and stop test the pointer before
  // using its status or handle.
  if (!registration_) {
    LOQ1_Printf(loq1::kError, "Input addr is NULL for node %s, request %u", NodeName(), Handle());
    return;
  }
  if (registration_->IsInternationalized()) MarkUtf8();
  if (registration_->Flags() & 0x2000) MarkSecondCharset();
}

void RPC_Request::noteResult(uint32_t result) {
  // Only the upper 16 bits count: 0x1C010020 shifts down to 0x1C01 and sets the mark, 0x1C000020
  // gives 0x1C00 and does not.
  if ((result >> 16) == 0x1C01) commFailure_.store(1);
}

void RPC_Request::PrintSelf() {
  if (registration_ && registration_->Handle() != 0) {
    RpcSocketAddress address{};
    uint32_t length = sizeof address, st = 0;
    rpc__inq_binding(registration_->Handle(), &address, &length, &st);
    // Zeroed and one byte longer than the 100 passed as its length, so a name that fills all 100
    // characters still ends in a zero byte.
    char name[101] = {};
    uint32_t nameLength = 100, port = 0;
    if (st == 0) socket__to_numeric_name(&address, length, name, &nameLength, &port, &st);
    if (st != 0) {
      LOQ1_Printf(loq1::kDetail, "socket__to_name failed, stcode = %x", st);
    } else {
      LOQ1_Printf(loq1::kDetail, "RPC request <%u> to node %s address %s[%d]", Handle(), NodeName(), name,
                  static_cast<int>(port));
    }
  }
  printBase();
}

// Every path ends in either Started or startFailed, so the owner always hears an outcome. The
// checks run in order: target filter, instruction length, active binding, then the agent call.
uint32_t RPC_Request::requestStart() {
  if (LOQ1_On(loq1::kDetail)) PrintSelf();
  // Cleared first so that a failed START doesn't leave the handle of an earlier one behind.
  agentHandle_.store(0);
  uint32_t result = 0;
  ProxyRequest* owner = Owner();
  if (owner == nullptr || owner->FilterTarget(registration_.get(), SubnodeList()) == 1) {
    result = proxy_code::kTargetFiltered;
  } else {
    const ProxyPredicate* predicate = owner->GetPredicates(registration_.get());
    std::optional<std::string> built = owner->BuildInstructionsForNode(this, 0);
    // Text built for this node wins even when it is empty, which then means a START without
    // instructions; only a missing result falls back to the owner's common text.
    std::string text = built ? *built : std::string(owner->Instructions());
    bool extended = false;
    if (text.empty()) {
      LOQ1_Printf(loq1::kDetail, "StartAgent without instruction");
    } else {
      extended = owner->utf8Instructions == 1;
      LOQ1_Printf(loq1::kDetail, "StartAgent instruction UTF8: %d, len: %zu[%s]", extended ? 1 : 0, text.size(),
                  text.c_str());
    }
    bindTime_.store(registration_ ? registration_->BindTime() : 0);
    // Reset for each attempt, so that the mark speaks only of the latest call.
    commFailure_.store(0);
    if (text.size() > kMaxInstructionLength) {
      LOQ1_Printf(loq1::kError, "Instruction buffer size %zu exceeds max size %zu!", text.size(),
                  kMaxInstructionLength);
      LOQ1_Printf(loq1::kError, "Unable to xmit instructions: [%.200s]", text.c_str());
      PrintSelf();
      result = proxy_code::kTextTooLong;
    } else if (registration_ && registration_->Status() == 1 && registration_->Handle() != 0) {
      AGX_NCS_RequestId id{Handle(), 0};
      AGX_NCS_TableNames names{};
      std::memcpy(names.application, owner->application, sizeof names.application);
      std::memcpy(names.table, owner->table, sizeof names.table);
      AGX_NCS_RequestAttributes attributes{};
      attributes.sampleType = static_cast<uint32_t>(owner->sampleType);
      attributes.interval = static_cast<uint32_t>(owner->interval);
      std::memcpy(attributes.situation, owner->situation, sizeof attributes.situation);
      attributes.situation[sizeof attributes.situation - 1] = '\0';
      uint32_t status = 0;
      // Marked before the call, not after success: a call that raises or returns an error may
      // still have reached the agent, and a later stop must then be sent.
      MarkStartSent();
      uint32_t raised = HOP1_RunInFrame([&] {
        if (owner->rebind != 0) registration_->ResetBindingState();
        // The length check above protects this narrowing: a size of 40000 would become -25536.
        // kMaxInstructionLength must therefore stay at or below 32767.
        auto length = static_cast<int16_t>(text.size());
        if (extended) {
          AGX_NCS_StartAgent_Ex(registration_->Handle(), 0, &id, &names, NodeName(), &attributes, length,
                                text.c_str(), predicate, &status);
        } else {
          AGX_NCS_StartAgent(registration_->Handle(), 0, &id, &names, NodeName(), &attributes, length,
                             text.c_str(), predicate, &status);
        }
      });
      if (raised != 0) {
        LOQ1_Printf(loq1::kError, "AGX_NCS_StartAgent raised exception %x.", raised);
        // When the call raised, status was not reliably filled in, so the exception code becomes
        // the result.
        result = raised;
      } else {
        result = status;
        // The agent's handle comes back through id, which was passed by address, and is kept only
        // on success because requestStop sends it.
        if (status == 0) agentHandle_.store(id.agentHandle);
      }
    } else {
      LOQ1_Printf(loq1::kError, "RPC handle is inactive.");
      result = proxy_code::kBindingInactive;
    }
  }
  if (result != 0) {
    // Done before startFailed so that an owner reacting to the status already sees the
    // communication failure.
    noteResult(result);
    startFailed(result);
  } else {
    Started(0);
  }
  LOQ1_Printf(loq1::kDetail, "RPC StartAgent completed.");
  return result;
}

// Unlike a START, a stop doesn't clear the agent handle first, since the call needs it. A failure
// leaves the sent mark set, so a retry calls the agent again.
uint32_t RPC_Request::requestStop() {
  if (LOQ1_On(loq1::kDetail)) PrintSelf();
  bindTime_.store(registration_ ? registration_->BindTime() : 0);
  commFailure_.store(0);
  uint32_t result = 0;
  if (!AgentMayHold()) {
    // No START reached the agent since its last stop (a cancelled START was never sent): nothing
    // to stop there.
    Stopped(0);
    return 0;
  }
  if (registration_ && registration_->Status() == 1 && registration_->Handle() != 0) {
    AGX_NCS_RequestId id{Handle(), AgentHandle()};
    uint32_t status = 0;
    uint32_t raised = HOP1_RunInFrame([&] { AGX_NCS_StopAgent(registration_->Handle(), &id, &status); });
    if (raised != 0) {
      LOQ1_Printf(loq1::kError, "AGX_NCS_StopAgent raised exception %x.", raised);
      result = raised;
    } else {
      result = status;
    }
  } else {
    LOQ1_Printf(loq1::kError, "RPC handle is inactive.");
    result = proxy_code::kBindingInactive;
  }
  if (result != 0) {
    noteResult(result);
    stopFailed(result);
  } else {
    Stopped(0);
  }
  LOQ1_Printf(loq1::kDetail, "RPC StopAgent completed.");
  return result;
}

// ---- The registry's side

RequestImp* ZUN_CreateNodeRequest(uint32_t value, const char* nodeName, int, ProxyRequest* owner) {
  // An unregistered node is not an error here: it gets the stub, whose START reports the failure.
  // Null comes back only without a registration list or when no handle could be made.
  if (ZUN_RegistrationList() == nullptr) return nullptr;
  std::shared_ptr<RegBind> record;
  RequestImp* request = nullptr;
  // Only a ready binding serves requests: an RPCBindNotReady is an RPCBind too, but gets the stub.
  if (ZUN_FindRegistration(nodeName, 0, &record) == 0 && record->Type() == 1) {
    // The static cast relies on the Type() test just above; a record of another type must not
    // reach it.
    request = new RPC_Request(value, nodeName, owner, std::static_pointer_cast<RPCBind>(record));
  }
  if (request == nullptr) request = new NoRegistrationRequest(value, nodeName, owner);
  // Without a handle there is nothing to destroy through the handle table, so the object is
  // deleted directly. Its destructor still reports kDestroyed, so the owner can get an update for
  // a request it was never given.
  if (request->Publish() == 0) {
    delete request;
    return nullptr;
  }
  return request;
}
