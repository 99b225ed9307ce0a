// Inside of the framework layer: the framework object and the bookkeeping of each request.
// Not for the agents.
//
// Locks, in the order they may be taken:
//   TableManager lock (the agent's, recursive) -> FrameworkImpl::store_ -> RequestState::mutex
//   -> Watcher::mutex.
// FrameworkImpl::mutex_ (queue, schedule, lifecycle) is never held while agent code runs or
// while another lock of this list is taken. No framework lock is held while agent code runs,
// except the manager lock that the agent itself takes.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/framework/control.h"
#include "platform/framework/framework.h"
#include "platform/framework/zil.h"

namespace zil {

class ControlServer;
using Clock = std::chrono::steady_clock;

// What the calling thread is doing for the framework: running a request's sample, or a command
// given the rows of a sample.
struct ThreadRole {
  qvagx* sampling = nullptr;
  qvagx* commandRequest = nullptr;
  const std::vector<std::string>* commandRows = nullptr;
};
ThreadRole& threadRole();

// One watcher of a request's pushed rows (a control client in "watch").
struct Watcher {
  static constexpr size_t kQueueLimit = 4096;
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<std::pair<std::string, std::string>> rows;  // (kind, row)
  size_t dropped = 0;  // rows lost to a full queue
  bool closed = false;
  void push(const char* kind, const std::string& row);
  void close();
};

struct RequestState {
  RequestDetail detail;
  ContextInfo context;
  TableManager* manager = nullptr;
  uint32_t handle = 0;
  FrameworkImpl* framework = nullptr;  // set when the framework takes the request

  // Cursors of the agent's walks (one walker at a time).
  size_t subnodeCursor = 0;
  size_t filterCursor = 0;

  std::atomic<int> rowSize{0};
  std::atomic<int> allocation{1};

  enum class Phase { kIdle, kQueued, kRunning, kDeferred };

  std::mutex mutex;  // guards everything below
  std::condition_variable changed;
  Phase phase = Phase::kIdle;
  bool deferCalled = false;    // DeferSample during the running sample
  bool earlyRedrive = false;   // RedriveSample during the running sample, before DeferSample
  bool rerunNow = false;       // the running sample is to run again (redriven)
  bool rerunAfter = false;     // a sample was asked for while one ran
  bool closed = false;
  uint64_t completed = 0;      // finished samples
  std::vector<std::string> sampleRows;  // written only by the sampling thread
  std::vector<std::string> pushRows;
  std::shared_ptr<const std::vector<std::string>> lastSample;
  std::vector<std::shared_ptr<Watcher>> watchers;

  int uses = 0;        // guarded by FrameworkImpl::storeMutex_
  bool listed = false;  // open: in the handle store (guarded by storeMutex_)
};

// A take-action command between the control thread that asked and the worker that runs it.
struct CommandJob {
  std::unique_ptr<QvagxAutomationCapsule> capsule;
  std::shared_ptr<const std::vector<std::string>> rows;  // the sample the command was given
  bool closeAfter = false;  // the framework's own policy request
  std::mutex mutex;
  std::condition_variable doneChanged;
  bool done = false;
  bool dropped = false;
  int32_t result = 0;
  std::string message;
};

}  // namespace zil

struct TableManager::State {
  std::string application;
  std::string table;
  std::recursive_mutex mutex;
  std::vector<qvagx*> requests;  // open requests, guarded by mutex
  std::atomic<bool> shutDown{false};
  std::atomic<int32_t> reason{0};
  zil::FrameworkImpl* framework = nullptr;  // set when registered
};

namespace zil {

class FrameworkImpl {
 public:
  explicit FrameworkImpl(FrameworkOptions options);
  ~FrameworkImpl();

  static FrameworkImpl* current();
  static bool install(FrameworkImpl* framework);  // false when one is installed
  static void uninstall(FrameworkImpl* framework);

  const FrameworkOptions& options() const { return options_; }
  Control& control() { return control_; }
  RemoteManager* remoteManager() { return &remote_; }

  // Lifecycle.
  int runMain();
  void requestShutdown();
  bool shuttingDown() const { return shutdown_.load(); }
  void wakeTimer();
  bool running() const;

  // Managers.
  int registerManager(TableManager* manager);
  TableManager* findManager(const std::string& application, const std::string& table);
  int shutdownManager(TableManager* manager, int32_t reason);
  std::vector<TableInfo> tables();
  void remoteUse() { remoteUses_.fetch_add(1); }
  void remoteDrop() { remoteUses_.fetch_sub(1); }

  // Requests.
  Status openRequest(const OpenSpec& spec, uint32_t* handle);
  qvagx* useHandle(uint32_t handle);
  bool isLiveHandle(uint32_t handle);
  void drop(qvagx* request);
  Status closeRequest(uint32_t handle);
  void closeRequest(qvagx* request);
  void requestSample(qvagx* request);  // on a request with a use held
  void redrive(qvagx* request);
  void defer(qvagx* request);
  int dispatch(qvagx* request);
  std::shared_ptr<const std::vector<std::string>> lastSample(qvagx* request);
  Status waitSample(uint32_t handle, std::chrono::milliseconds timeout, SampleResult* result);
  Status watch(uint32_t handle, size_t count, std::chrono::milliseconds timeout,
               const RowSink& sink, size_t* delivered);
  Status runCommand(qvagx* request, bool closeAfter, const std::string& command,
                    const std::string& user, bool utf8, int row,
                    std::shared_ptr<const std::vector<std::string>> rows,
                    std::chrono::milliseconds timeout, ActionResult* result);
  Status policy(const std::string& command, const std::vector<std::string>& subnodes,
                const std::string& user, bool utf8, std::chrono::milliseconds timeout,
                ActionResult* result);
  AGX_CommandCallback findCallback(const std::string& actionName);
  int registerCallback(const std::string& pattern, AGX_CommandCallback callback);
  void setLoader(AGX_AgentLoader loader);

  // Subnodes.
  int subnodeRegister(const char* name, const char* affinity, const char* product,
                      const char* version);
  int subnodeRegisterHost(const char* name, const char* hostInfo, const char* hostAddress);
  int subnodeRemove(const char* name, bool deleteIt);
  int subnodeSend();
  std::vector<SubnodeInfo> subnodes();

  // Messages.
  void addLog(const char* severity, const char* category, const char* text, const char* extra);
  std::vector<LogEntry> log(size_t count);
  int setAgentService(std::shared_ptr<AGX_AgentService> service);
  std::shared_ptr<AGX_AgentService> agentService();

  // Identity: setters keep every text they were given, so returned pointers stay valid.
  enum class IdentityField { kAffinity, kNodeType, kSubsystemId, kProduct, kVersion };
  void setIdentity(IdentityField field, const char* value);
  const char* identityText(IdentityField field);
  const char* hostName() const { return hostName_.c_str(); }
  const char* originNode();
  Identity identity();

 private:
  struct Job {
    uint32_t handle = 0;                   // a sample of this request
    std::shared_ptr<CommandJob> command;   // or this command
  };
  struct SubnodeOp {
    enum class Kind { kRegister, kHost, kDelete, kDeregister } kind;
    SubnodeInfo info;
  };

  bool enqueue(Job job);  // false once the workers stop
  void workerLoop();
  void timerLoop();
  void runSample(uint32_t handle);
  void runCommandJob(const std::shared_ptr<CommandJob>& job);
  void finishCommand(const std::shared_ptr<CommandJob>& job, int32_t result, std::string message,
                     bool dropped);
  void adoptRequest(qvagx* request);
  void closeAllRequests();
  void teardown();
  bool subnodeKnown(const std::string& name, bool* online);

  FrameworkOptions options_;
  Control control_{this};
  RemoteManager remote_{this};
  std::atomic<int> remoteUses_{0};
  std::string hostName_;

  // Lifecycle, queue, schedule.
  mutable std::mutex mutex_;
  std::condition_variable wake_;        // workers and the timer
  std::condition_variable shutdownCv_;  // zilmain
  std::atomic<bool> shutdown_{false};
  bool mainRunning_ = false;
  bool mainEntered_ = false;
  bool serving_ = false;                // loader done, workers started
  bool stopping_ = false;               // workers stop taking jobs
  std::deque<Job> queue_;
  std::map<uint32_t, Clock::time_point> schedule_;  // interval requests: next sample
  std::vector<std::thread> workers_;
  std::thread timer_;
  AGX_AgentLoader loader_ = nullptr;
  std::shared_ptr<AGX_AgentService> service_;  // set before zilmain; guarded by mutex_
  std::vector<std::pair<std::string, AGX_CommandCallback>> callbacks_;
  std::unique_ptr<ControlServer> server_;

  // Requests by handle.
  std::mutex storeMutex_;
  std::unordered_map<uint32_t, qvagx*> requests_;
  std::atomic<size_t> alive_{0};  // adopted requests not yet deleted

  // Managers.
  std::mutex managersMutex_;
  std::vector<std::unique_ptr<TableManager>> owned_;
  std::vector<TableManager*> registered_;

  // Subnodes.
  std::mutex subnodesMutex_;
  std::map<std::string, SubnodeInfo> subnodes_;
  std::vector<SubnodeOp> pending_;

  // Messages.
  std::mutex logMutex_;
  std::deque<LogEntry> log_;

  // Identity.
  std::mutex identityMutex_;
  std::deque<std::string> texts_;  // every text handed out, kept for the object's life
  std::map<IdentityField, const char*> identity_;
  const char* originNode_ = nullptr;
};

}  // namespace zil
