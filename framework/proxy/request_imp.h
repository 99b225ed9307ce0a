// Per-node requests: the part of a proxy request (proxy_request.h) that concerns one node. Two
// kinds: RPC_Request calls the node's agent over its RPC binding; NoRegistrationRequest stands in
// for a node the registry does not know or cannot reach (its start fails at once, its stop
// succeeds at once).
//
// Lifetime: a per-node request is reached through its resource handle (platform/base/resource.h),
// created with its owner's handle as owner, so the owning proxy request outlives every per-node
// request it made. The owner's list holds one use; every START or STOP task holds one more until it
// has run; the proxy interface's routines take one for the length of a report. The object is deleted
// by the class's destroy callback once BaseDestroy ran and the last use is dropped.
//
// Threads: START and STOP run on the request manager's workers (request_manager.h), one queue per
// node. Status, reason, flags, subnode list and pending rows are guarded by the per-node request's
// recursive lock (one of a pool of 20 shared by all per-node requests). That lock is a leaf: it is
// held only inside this class's operations, never while calling out of them (the owner's Update,
// the request manager, a walk's caller); see the lock order in README.md. The START and STOP calls
// of one per-node request never overlap: each call holds the request's call mutex, and the START
// task takes it before it clears its START-pending mark.
#pragma once

#include <atomic>
#include <cstdint>
#include <ctime>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "framework/base/locks.h"
#include "framework/proxy/registration.h"

class DataArrivalPolicy;
class ProxyRequest;

// Condition codes of the proxy-request layer.
namespace proxy_code {
constexpr uint32_t kNoRetriesLeft = 0x210102BE;
constexpr uint32_t kNodeNotRegistered = 0x210102BF;
constexpr uint32_t kStaleBinding = 0x210102C1;
constexpr uint32_t kTargetFiltered = 0x210102C4;
constexpr uint32_t kStartCancelled = 0x210102C6;
constexpr uint32_t kNotAvailable = 0x21020002;
constexpr uint32_t kBindingInactive = 0x21020003;
constexpr uint32_t kNoPersistScanPool = 0x21020008;
constexpr uint32_t kTextTooLong = 0x21020009;
}  // namespace proxy_code

// Status of a per-node request.
namespace request_status {
constexpr int kNew = 0, kStartQueued = 1, kStopQueued = 2, kStarted = 3, kStartFailed = 4,
              kStopped = 5, kStopFailed = 6, kRowsArrived = 7, kDestroyed = 8,
              kPersistRequested = 9, kPersistStarted = 10, kPersistFailed = 11;
}

// Longest instruction text the start calls carry (their length field is 16-bit signed, and the
// text travels with its terminator).
constexpr size_t kMaxInstructionLength = 32766;
// Subnode lists grow by this many bytes.
constexpr uint32_t kSubnodeListIncrement = 640;

// Rows an agent sent for a per-node request and nobody has dropped yet. `rows` holds rowCount
// rows of rowLength bytes; it is shared with the walks reading it and never changed in place, so
// new rows replace the block and a walk keeps reading the one it began with.
struct PendingRows {
  std::shared_ptr<const std::vector<uint8_t>> rows;
  uint32_t rowLength = 0;
  int16_t readCount = 0;
  uint32_t rowCount = 0;
};

// The rows a walk reads: those pending when it began. Holding them keeps them alive, so a walk
// holds no lock between its reads.
struct RowSnapshot {
  std::shared_ptr<const std::vector<uint8_t>> rows;
  uint32_t rowLength = 0;
  uint32_t rowCount = 0;
  const uint8_t* row(uint32_t index) const {
    return rows->data() + static_cast<size_t>(index) * rowLength;
  }
};

class RequestImp {
 public:
  // Flag bits.
  static constexpr uint32_t kStartPending = 1u << 31;
  static constexpr uint32_t kStartCancelledMark = 1u << 30;
  static constexpr uint32_t kPersist = 1u << 29;
  static constexpr uint32_t kUtf8Target = 1u << 28;
  static constexpr uint32_t kSecondCharsetMark = 1u << 27;

  // The name is cut to 127 characters. The object has no handle until Publish.
  RequestImp(uint32_t unused, const char* nodeName, ProxyRequest* owner);
  // Makes the whole object reachable through its handle (with the owner's handle as owner); call
  // it once, after construction, since a peer can name the next handle at any moment. 0 when the
  // owner's handle could not be used (the owner was done): such an object is the creator's to
  // delete.
  uint32_t Publish();
  RequestImp(const RequestImp&) = delete;
  RequestImp& operator=(const RequestImp&) = delete;

  virtual RegBind* NodeRegistration() = 0;
  virtual uint32_t CommFailure() = 0;
  virtual uint32_t BindUsed() = 0;
  // Queue a START / STOP task on the node's queue: 0, or the queueing result (the task's use is
  // given back when it could not be queued).
  virtual int Start();
  virtual int RetryStart();
  virtual void Started(uint32_t unused);
  virtual int StartPersist();
  virtual int StartedPersist(uint32_t agentHandle);
  virtual int Stop();
  virtual int RetryStop();
  virtual void Stopped(uint32_t reason);
  virtual time_t Timeout();
  virtual int TimedOut(time_t now);
  // Takes the rows (rowCount rows of rowLength bytes, the vector at least that long): 0, or 1 for
  // rows shorter than they claim or a count of rows of no bytes (traced; nothing changes).
  virtual int SampleArrived(std::vector<uint8_t> rows, uint32_t rowLength, uint32_t rowCount);
  virtual void PrintSelf();
  // Frees the subnode list and the pending rows; reports status 8 to the owner.
  virtual ~RequestImp();
  virtual void startFailed(uint32_t reason);
  virtual void stopFailed(uint32_t reason);
  virtual void startPersistFailed(uint32_t reason);
  virtual uint32_t requestStart() = 0;
  virtual uint32_t requestStop() = 0;
  virtual void ResetRetries() = 0;

  // Stores the status and calls the owner's Update(status, this).
  void SetStatus(int status);

  uint32_t Handle() const { return handle_.load(); }
  uint32_t AgentHandle() const { return agentHandle_.load(); }
  const char* NodeName() const { return nodeName_; }
  ProxyRequest* Owner() const { return owner_; }
  int Status();
  uint32_t Reason();
  uint32_t Flags();
  int Retries() const { return retries_.load(); }
  void SetRetries(int retries) { retries_.store(retries); }

  // The subnode list ("a,b,"; empty when none), its buffer size, and its update time.
  std::string SubnodeList();
  uint32_t ListSize();
  uint32_t ListUpdateTime();
  // Hands over a list (used on a new per-node request); its buffer size stays `size` bytes.
  void SetSubnodeList(const std::string& list, uint32_t size, uint32_t updateTime);
  // Appends the name and a comma unless the list already names it: 0. Empty names are ignored.
  int AppendSubnodeList(const char* name);
  // 1 when the list names it, else 0 (no list, empty name).
  int HasSubnode(const char* name);
  // Removes the name and its comma: 0 removed, 2 not in the list.
  int RemoveSubnodeName(const char* name);

  void Lock() { lock_->Lock(); }
  void Unlock() { lock_->Unlock(); }

  // The owner's row walk: the rows pending now, and the end of a walk over them, which counts
  // one complete read and asks the owner's policy, unless newer rows replaced them meanwhile.
  RowSnapshot TakeRows();
  void RowsRead(const RowSnapshot& rows);
  void ClearPendingRows();
  uint32_t PendingRowLength();
  uint32_t PendingRowCount();

  void MarkPersist(uint32_t persistData);
  uint32_t PersistData();
  void MarkUtf8();
  void MarkSecondCharset();
  // The request manager's START/STOP bookkeeping (under the request's lock). A START that is
  // cancelled is one that will not be sent: the next START task to run takes the cancel and makes
  // no call, so a cancel never outlives the START it stands for.
  // A START or STOP task queued (`counted`: the START takes part in cancels, reflex ones do not).
  void NoteTaskQueued(bool start, bool counted);
  // The task could not be queued after all; a STOP that had cancelled a START gives the cancel back.
  void NoteTaskNotQueued(bool start, bool counted, bool cancelledAStart);
  // A STOP about to be queued: a waiting START not cancelled yet is cancelled (the process-wide
  // count rises). kAbsorbed when the STOP has nothing left to do, so it is not queued: every task
  // still queued is a START that will not be sent and no START went to the agent since its last
  // stop.
  enum class StopCancel { kNone, kCancelled, kAbsorbed };
  StopCancel CancelWaitingStart();
  // START pending: a counted START is queued and its task has not begun.
  int StartPending();
  // A START that will not be sent is queued.
  int StartCancelled();
  static uint32_t CancelledStarts();

  static RequestImp* UseRequestImp(uint32_t handle);
  static void BaseDrop(RequestImp* request);
  static void DropHandle(uint32_t handle);
  void BaseDestroy();

  // The tasks of the request manager (argument: the per-node request; its task use is dropped).
  static void startRequestTask(void* request);
  static void stopRequestTask(void* request);

  int CheckRegBind(RegBind* registration);
  uint32_t checkForStaleBinding();
  void DumpSelf();

 protected:
  // The base PrintSelf line.
  void printBase();

  // Queues the task with a use of its own (given back when it could not be queued).
  int queueTask(void (*task)(void*));
  // The START task's part of the bookkeeping: true when this START is to be sent (the task then
  // counts as begun), false when it takes a cancel.
  bool TakeStart();
  void TakeStop();
  // A START call is about to go out: from now the agent may hold the request until it is stopped.
  void MarkStartSent();
  // Whether a START went to the agent (or a persist start was reported) since the last stop.
  bool AgentMayHold();

  std::atomic<uint32_t> agentHandle_{0};
  std::atomic<int> retries_{0};
  std::mutex callMutex_;  // held across one START or STOP call

 private:
  static void ensureClass();

  std::atomic<uint32_t> handle_{0};
  std::string subnodeList_;  // guarded by the lock
  uint32_t listSize_ = 0;
  char nodeName_[128] = {};
  int status_ = 0;
  ProxyRequest* owner_;
  time_t timeout_ = 0;
  DataArrivalPolicy* policy();
  PendingRows pending_;
  uint32_t reason_ = 0;
  QVAGX_RecursiveLock* lock_;
  uint32_t flags_ = 0;
  // Guarded by the lock: tasks queued and not begun, counted STARTs among them, and those of them
  // that will not be sent.
  uint32_t queuedTasks_ = 0;
  uint32_t pendingStarts_ = 0;
  uint32_t cancelledStarts_ = 0;
  bool agentMayHold_ = false;
  uint32_t persistData_ = 0;
  uint32_t listUpdateTime_ = 0;
};

// One use of a per-node request, held until the scope ends (the one way to hold a use taken by
// handle): get() is null when the handle named no live request. release() hands the use to whoever
// drops it later (a queued task).
class RequestUse {
 public:
  explicit RequestUse(uint32_t handle) : handle_(handle), request_(RequestImp::UseRequestImp(handle)) {}
  ~RequestUse() { drop(); }
  RequestUse(const RequestUse&) = delete;
  RequestUse& operator=(const RequestUse&) = delete;
  RequestImp* get() const { return request_; }
  // Dropped by the handle it was taken with: a peer may name a request whose creator has not yet
  // stored the handle it was given.
  void drop() {
    if (request_ != nullptr) RequestImp::DropHandle(handle_);
    request_ = nullptr;
  }
  RequestImp* release() {
    RequestImp* request = request_;
    request_ = nullptr;
    return request;
  }

 private:
  uint32_t handle_;
  RequestImp* request_;
};

class NoRegistrationRequest : public RequestImp {
 public:
  using RequestImp::RequestImp;
  RegBind* NodeRegistration() override { return nullptr; }
  uint32_t CommFailure() override { return 4; }
  uint32_t BindUsed() override { return 0; }
  void PrintSelf() override;
  uint32_t requestStart() override;
  uint32_t requestStop() override;
  void ResetRetries() override { retries_.store(0); }
};

class RPC_Request : public RequestImp {
 public:
  RPC_Request(uint32_t unused, const char* nodeName, ProxyRequest* owner,
              std::shared_ptr<RPCBind> registration);
  RegBind* NodeRegistration() override { return registration_.get(); }
  uint32_t CommFailure() override { return commFailure_.load(); }
  uint32_t BindUsed() override { return bindTime_.load(); }
  void PrintSelf() override;
  uint32_t requestStart() override;
  uint32_t requestStop() override;
  void ResetRetries() override { retries_.store(0); }

 private:
  // Marks a communication failure for a runtime status (0x1C01xxxx).
  void noteResult(uint32_t result);

  std::shared_ptr<RPCBind> registration_;
  std::atomic<uint32_t> bindTime_{0};
  std::atomic<uint32_t> commFailure_{0};
};

// The per-node request for a node: an RPC_Request when the registry holds an RPCBind for it,
// else (also for an RPCBindNotReady) a NoRegistrationRequest. Null when no registration list
// exists or the owner is done.
RequestImp* ZUN_CreateNodeRequest(uint32_t value, const char* nodeName, int unused,
                                  ProxyRequest* owner);
