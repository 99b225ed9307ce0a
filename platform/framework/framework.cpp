// The framework object: lifecycle, workers and timer, the handle store, samples, commands,
// managers, subnodes, the message log, identity, and the free functions of zil.h.
#include "platform/framework/framework.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "platform/framework/control_server.h"
#include "platform/framework/internal.h"
#include "platform/trace/trace.h"

namespace zil {

namespace {

// Runs an agent: keeps its open requests, samples them by timer or on demand, executes commands,
// and hands the rows and results to callers. The free functions at the end act on the one
// installed FrameworkImpl and report failure when there is none. runMain opens the channel, runs
// the loader, starts workers and timer, then sleeps until requestShutdown and tears everything
// down. Samples and commands share one job queue. A request moves between idle, queued, running
// and deferred under its own mutex, while a use count under storeMutex_ decides when it is
// destroyed.
std::mutex installMutex;
// Changed only under installMutex, which makes check and change one step; readers load it without
// the lock.
std::atomic<FrameworkImpl*> installed{nullptr};

// The two log limits cut longer text, while the limits for subnode names, affinity and product
// make the call fail. All of them count bytes.
constexpr size_t kLogTextMax = 4096;
constexpr size_t kLogFieldMax = 64;
constexpr size_t kSubnodeNameMax = 32;
constexpr size_t kAffinityMax = 43;
constexpr size_t kProductMax = 20;

std::string cut(const char* text, size_t max) {
  if (!text) return "";
  std::string value(text);
  if (value.size() > max) value.resize(max);
  return value;
}

// "vv.rr.mm": three pairs of digits.
bool validVersion(const std::string& version) {
  // The size is tested first, so the fixed indexes below exist. "01.02.03" passes and "1.2.3" does
  // not.
  if (version.size() != 8 || version[2] != '.' || version[5] != '.') return false;
  for (size_t i : {0, 1, 3, 4, 6, 7}) {
    if (version[i] < '0' || version[i] > '9') return false;
  }
  return true;
}

std::string utcNow() {
  std::time_t now = std::time(nullptr);
  // gmtime_r fills a local struct, so threads that log at the same moment do not share a buffer.
  std::tm parts{};
  gmtime_r(&now, &parts);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &parts);
  return text;
}

// *out holds the default on entry and changes only for a valid number. An unset variable is
// silent, a bad one is traced.
void readSetting(const char* name, unsigned long long min, unsigned long long max,
                 unsigned long long* out) {
  const char* value = std::getenv(name);
  if (!value) return;
  unsigned long long number;
  if (parseUnsigned(value, min, max, &number)) {
    *out = number;
  } else {
    LOQ1_TRACE(loq1::kError, "Warning: %s=<%s> is not a number from %llu to %llu; default %llu kept",
               name, value, min, max, *out);
  }
}

}  // namespace

// One record for each thread. runSample and runCommandJob note in it what the thread is working
// on, and defer reads it to tell whether it was called from inside the sample.
ThreadRole& threadRole() {
  thread_local ThreadRole role;
  return role;
}

// Accepts decimal digits only, with no sign, blank or exponent, and leaves *out untouched on
// failure.
bool parseUnsigned(const std::string& text, unsigned long long min, unsigned long long max,
                   unsigned long long* out) {
  // 20 digits are enough for the largest 64-bit number.
  if (text.empty() || text.size() > 20) return false;
  unsigned long long value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    unsigned digit = static_cast<unsigned>(c - '0');
    // Tested before multiplying, so the value cannot wrap. For the maximum 18446744073709551615
    // the last digit 5 gives a limit of 1844674407370955161, which the value just meets; a last
    // digit of 6 lowers the limit by one and is refused.
    if (value > (~0ULL - digit) / 10) return false;
    value = value * 10 + digit;
  }
  if (value < min || value > max) return false;
  *out = value;
  return true;
}

FrameworkOptions FrameworkOptions::fromEnvironment() {
  FrameworkOptions options;
  if (const char* path = std::getenv("ZIL_CONTROL_SOCKET")) options.controlSocket = path;
  // The same variable serves every setting in turn. It is loaded with the current default each
  // time, so a refused or missing value writes that default back.
  unsigned long long number = static_cast<unsigned long long>(options.workerThreads);
  readSetting("ZIL_WORKER_THREADS", 1, 32, &number);
  options.workerThreads = static_cast<int>(number);
  // Only a first letter of capital Y turns this on; any other text turns it off, and an unset
  // variable keeps the default.
  if (const char* utf8 = std::getenv("ZIL_UTF8_SERVER")) options.utf8Server = utf8[0] == 'Y';
  number = options.messageLogSize;
  readSetting("ZIL_MESSAGE_LOG", 1, 100000, &number);
  options.messageLogSize = number;
  number = static_cast<unsigned long long>(options.clientIdleSeconds);
  readSetting("ZIL_CONTROL_IDLE", 1, 3600, &number);
  options.clientIdleSeconds = static_cast<int>(number);
  number = static_cast<unsigned long long>(options.maxClients);
  readSetting("ZIL_CONTROL_CLIENTS", 1, 64, &number);
  options.maxClients = static_cast<int>(number);
  number = options.maxRowsPerSet;
  readSetting("ZIL_MAX_ROWS", 1, 10000000, &number);
  options.maxRowsPerSet = number;
  if (const char* version = std::getenv("ZIL_PRODUCT_VERSION")) {
    if (validVersion(version)) {
      options.productVersion = version;
    } else {
      LOQ1_TRACE(loq1::kError, "Warning: ZIL_PRODUCT_VERSION=<%s> is not vv.rr.mm; default kept",
                 version);
    }
  }
  if (const char* host = std::getenv("ZIL_HOSTNAME")) options.hostName = cut(host, 64);
  return options;
}

// ---------------------------------------------------------------------------------------------
// Watcher

void Watcher::push(const char* kind, const std::string& row) {
  {
    std::lock_guard<std::mutex> guard(mutex);
    if (closed) return;
    // A full queue loses the new row, not the old ones. This bounds the memory a slow reader can
    // take, and watch traces the number lost.
    if (rows.size() >= kQueueLimit) {
      ++dropped;
      return;
    }
    rows.emplace_back(kind, row);
  }
  // Notified after the lock is released, so the woken reader does not run straight into it.
  wake.notify_all();
}

// Rows already queued stay there: watch hands them out before it reports the closing.
void Watcher::close() {
  {
    std::lock_guard<std::mutex> guard(mutex);
    closed = true;
  }
  wake.notify_all();
}

// ---------------------------------------------------------------------------------------------
// Installation and lifecycle

FrameworkImpl* FrameworkImpl::current() { return installed.load(); }

// Only one framework can be installed at a time; a second gets false, and Framework::create then
// returns null.
bool FrameworkImpl::install(FrameworkImpl* framework) {
  std::lock_guard<std::mutex> guard(installMutex);
  if (installed.load()) return false;
  installed.store(framework);
  return true;
}

void FrameworkImpl::uninstall(FrameworkImpl* framework) {
  std::lock_guard<std::mutex> guard(installMutex);
  // Clears the pointer only if it is this framework's own, so another installed one is left in
  // place.
  if (installed.load() == framework) installed.store(nullptr);
}

FrameworkImpl::FrameworkImpl(FrameworkOptions options) : options_(std::move(options)) {
  if (!options_.clock) options_.clock = Clock::now;
  hostName_ = options_.hostName;
  if (hostName_.empty()) {
    // gethostname may leave out the terminator when it cuts a long name; the zeroed array with one
    // byte held back supplies it.
    char name[256] = {};
    if (gethostname(name, sizeof name - 1) == 0) hostName_ = name;
    // Keeps the part before the first dot: "web1.lan" becomes "web1". Without a dot, find gives
    // npos and the whole name stays.
    hostName_ = hostName_.substr(0, hostName_.find('.'));
    if (hostName_.empty()) hostName_ = "localhost";
  }
}

// Waits until runMain has returned, because zilmain and the threads it joins use this object. Any
// requests still open are closed only after that.
FrameworkImpl::~FrameworkImpl() {
  requestShutdown();
  {
    std::unique_lock<std::mutex> lock(mutex_);
    shutdownCv_.wait(lock, [&] { return !mainRunning_; });
  }
  closeAllRequests();
  if (remoteUses_.load() != 0) {
    LOQ1_TRACE(loq1::kError, "Error: %d uses of the manager registry not dropped", remoteUses_.load());
  }
  // alive_ counts adopted requests not yet destroyed. With everything closed, a remainder means
  // that someone holds a use without having called drop.
  if (alive_.load() != 0) {
    LOQ1_TRACE(loq1::kError, "Error: %zu closed requests still in use when the framework ends",
               alive_.load());
  }
}

bool FrameworkImpl::running() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return serving_ && !stopping_;
}

void FrameworkImpl::requestShutdown() {
  // The flag is set before the empty lock below. runMain tests the flag while holding mutex_, so
  // after the lock it has either seen the flag or is already waiting; otherwise the notification
  // could fall between its test and its sleep and be lost.
  shutdown_.store(true);
  {
    // Taken only for the hand-off to a waiting zilmain; never held for long.
    std::lock_guard<std::mutex> guard(mutex_);
  }
  shutdownCv_.notify_all();
}

// Blocks until shutdown. Returns -1 if it is already running or the channel cannot be opened,
// otherwise 0. The shutdown flag is not cleared again, so a call after a shutdown returns 0 at
// once.
int FrameworkImpl::runMain() {
  AGX_AgentLoader loader = nullptr;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    if (mainRunning_) return -1;
    if (shutdown_.load()) return 0;  // a stop during start-up
    mainRunning_ = true;
    stopping_ = false;
    if (!mainEntered_) loader = loader_;
    mainEntered_ = true;
  }
  int result = 0;
  if (!options_.controlSocket.empty()) {
    server_ = std::make_unique<ControlServer>(control_, options_);
    // Comes before the loader and the threads, so a refused path ends the run with nothing to undo
    // but the server object.
    Status bound = server_->bind();
    if (!bound.ok()) {
      LOQ1_TRACE(loq1::kError, "Error: control channel not opened: %s", bound.text.c_str());
      addLog("ERROR", "zil", ("control channel not opened: " + bound.text).c_str(), nullptr);
      server_.reset();
      std::lock_guard<std::mutex> guard(mutex_);
      mainRunning_ = false;
      shutdownCv_.notify_all();
      return -1;
    }
  }
  if (loader) loader();
  if (std::shared_ptr<AGX_AgentService> service = agentService()) {
    // A service that fails to start is reported in trace and log, but the agent goes on without
    // it.
    if (int started = service->Start(); started != 0) {
      LOQ1_Printf(loq1::kError, "Warning: the agents' interface is not served (status %x); the agent runs without it",
                  static_cast<unsigned>(started));
      addLog("WARNING", "zil", "the agents' interface is not served", nullptr);
    }
  }
  {
    std::lock_guard<std::mutex> guard(mutex_);
    // The threads start while mutex_ is held and need it for their first step, so none of them
    // works before serving_ is set. There is at least one worker, even if the option says 0.
    int count = std::max(1, options_.workerThreads);
    for (int i = 0; i < count; ++i) workers_.emplace_back([this] { workerLoop(); });
    timer_ = std::thread([this] { timerLoop(); });
    serving_ = true;
  }
  // Clients are accepted only now, when their commands can be queued and carried out.
  if (server_) server_->start();
  {
    std::unique_lock<std::mutex> lock(mutex_);
    shutdownCv_.wait(lock, [&] { return shutdown_.load(); });
  }
  teardown();
  {
    std::lock_guard<std::mutex> guard(mutex_);
    mainRunning_ = false;
    serving_ = false;
  }
  shutdownCv_.notify_all();
  return result;
}

// Ends the run in a fixed order: refuse new jobs, release the waiting callers, close the requests,
// stop the server, and join the workers and the timer last.
void FrameworkImpl::teardown() {
  std::deque<Job> dropped;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    stopping_ = true;
    // Taking the queue out under the same lock that sets stopping_ leaves no moment in which a
    // worker could start a job that is also being dropped.
    dropped.swap(queue_);
    schedule_.clear();
  }
  wake_.notify_all();
  for (Job& job : dropped) {
    // A caller may be waiting in runCommand for this job, and no worker will run it any more.
    // Dropped samples need nothing here, as closing their requests wakes whoever waits for them.
    if (job.command) finishCommand(job.command, 0, "", true);
  }
  if (std::shared_ptr<AGX_AgentService> service = agentService()) service->Stop();
  // Must come before server_->stop, which joins the client threads: closing the requests wakes
  // those that sit in waitSample or watch.
  closeAllRequests();
  if (server_) {
    server_->stop();
    server_.reset();
  }
  // A worker in the middle of a sample or command finishes it first, so this lasts as long as the
  // agent's own code does.
  for (std::thread& worker : workers_) worker.join();
  workers_.clear();
  if (timer_.joinable()) timer_.join();
}

void FrameworkImpl::wakeTimer() {
  {
    // The empty lock makes sure the timer is not between reading the clock and going to sleep,
    // where it would miss the notification.
    std::lock_guard<std::mutex> guard(mutex_);
  }
  wake_.notify_all();
}

// false means that the job was not taken. The caller must then undo what it prepared: put the
// phase back to idle, or release the request of a command.
bool FrameworkImpl::enqueue(Job job) {
  {
    std::lock_guard<std::mutex> guard(mutex_);
    if (!mainRunning_ || stopping_) return false;
    queue_.push_back(std::move(job));
  }
  // Workers and timer wait on the same condition variable. Waking just one could pick the timer
  // and leave the job lying.
  wake_.notify_all();
  return true;
}

void FrameworkImpl::workerLoop() {
  for (;;) {
    Job job;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      wake_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
      // Stopping wins over queued work, which teardown has already taken out and settled.
      if (stopping_) return;
      job = std::move(queue_.front());
      queue_.pop_front();
    }
    if (job.command) {
      runCommandJob(job.command);
    } else {
      runSample(job.handle);
    }
  }
}

void FrameworkImpl::timerLoop() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (!stopping_) {
    Clock::time_point now = options_.clock();
    Clock::time_point next = Clock::time_point::max();
    std::vector<uint32_t> due;
    for (auto& [handle, when] : schedule_) {
      if (when <= now) {
        due.push_back(handle);
      } else {
        next = std::min(next, when);
      }
    }
    if (due.empty()) {
      if (next == Clock::time_point::max()) {
        // With nothing scheduled there is no time to wait for; adoptRequest, wakeTimer and
        // teardown all notify. A needless wake-up only repeats the scan.
        wake_.wait(lock);
      } else {
        // Due times are judged by the configured clock, but the wait itself runs in real time. If
        // that clock is moved by hand, clockAdvanced has to be called to end the wait early.
        wake_.wait_for(lock, next - now);
      }
      continue;
    }
    // enqueue locks mutex_ itself, so calling it with the lock held would deadlock.
    lock.unlock();
    for (uint32_t handle : due) {
      qvagx* request = useHandle(handle);
      if (!request) continue;
      RequestState& state = *request->state_;
      bool start = false;
      {
        std::lock_guard<std::mutex> guard(state.mutex);
        // A sample still running or deferred is not stacked up.
        if (state.phase == RequestState::Phase::kIdle && !state.closed) {
          state.phase = RequestState::Phase::kQueued;
          start = true;
        }
      }
      // If the job is refused, the phase must return to idle, or the request would look queued
      // forever and not be sampled again.
      if (start && !enqueue(Job{handle, nullptr})) {
        std::lock_guard<std::mutex> guard(state.mutex);
        state.phase = RequestState::Phase::kIdle;
      }
      drop(request);
    }
    lock.lock();
    for (uint32_t handle : due) {
      // The schedule could change while the lock was open, so each handle is looked up afresh and
      // not kept as an iterator.
      auto found = schedule_.find(handle);
      if (found == schedule_.end()) continue;
      // This takes storeMutex_ while holding mutex_. Code that holds storeMutex_ must therefore
      // not ask for mutex_, or the two could deadlock.
      qvagx* request = nullptr;
      {
        // The interval is read without the request: it never changes after the request opened.
        std::lock_guard<std::mutex> guard(storeMutex_);
        auto live = requests_.find(handle);
        if (live != requests_.end()) request = live->second;
      }
      if (!request) {
        schedule_.erase(found);
        continue;
      }
      // No use is taken here. The request stays alive because closeRequest needs mutex_, held
      // here, before it drops the store's use. The next time counts from now, so missed turns are
      // not made up: with a 30 s interval, a turn due at 30 but handled at 95 is followed by one
      // at 125.
      found->second = now + std::chrono::milliseconds(request->state_->detail.interval);
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Handle store

void FrameworkImpl::adoptRequest(qvagx* request) {
  // Takes ownership of a new request: it enters the store, then its manager's list, then the
  // schedule. Each lock is released before the next is taken.
  RequestState& state = *request->state_;
  state.framework = this;
  {
    std::lock_guard<std::mutex> guard(storeMutex_);
    requests_[state.handle] = request;
    state.uses = 1;  // the store's own use, dropped at close
    state.listed = true;
  }
  alive_.fetch_add(1);
  if (TableManager* manager = state.manager) {
    std::lock_guard<std::recursive_mutex> guard(manager->state_->mutex);
    manager->state_->requests.push_back(request);
  }
  // Only these two types with a positive interval run by timer, and the first sample comes one
  // interval after opening. Other requests are sampled when waitSample asks.
  int type = state.detail.sample_type;
  if (state.detail.interval > 0 &&
      (type == IntfSampleType_interval || type == IntfSampleType_exception)) {
    {
      std::lock_guard<std::mutex> guard(mutex_);
      schedule_[state.handle] = options_.clock() + std::chrono::milliseconds(state.detail.interval);
    }
    // The timer may be asleep until a later due time, or without one, and has to work out its wait
    // again.
    wake_.notify_all();
  }
}

// Lookup and counting happen under one lock, so the request cannot be destroyed in between. Every
// non-null result must be paired with one drop.
qvagx* FrameworkImpl::useHandle(uint32_t handle) {
  std::lock_guard<std::mutex> guard(storeMutex_);
  auto found = requests_.find(handle);
  if (found == requests_.end()) return nullptr;
  ++found->second->state_->uses;
  return found->second;
}

bool FrameworkImpl::isLiveHandle(uint32_t handle) {
  std::lock_guard<std::mutex> guard(storeMutex_);
  return requests_.count(handle) != 0;
}

// Gives back one use. Whoever drops the last use of a request that is no longer listed destroys
// it, on whatever thread that happens to be.
void FrameworkImpl::drop(qvagx* request) {
  bool destroy = false;
  {
    std::lock_guard<std::mutex> guard(storeMutex_);
    RequestState& state = *request->state_;
    if (state.uses <= 0) {
      LOQ1_TRACE(loq1::kError, "Error: Drop without a use on request %u", state.handle);
      return;
    }
    destroy = --state.uses == 0 && !state.listed;
  }
  if (destroy) {
    // The delete stands outside the block above, so a destructor does not run with the store
    // locked.
    delete request;
    alive_.fetch_sub(1);
  }
}

// The caller must hold a use of its own, because the last step gives up the store's use and would
// otherwise destroy the request under it.
void FrameworkImpl::closeRequest(qvagx* request) {
  RequestState& state = *request->state_;
  {
    std::lock_guard<std::mutex> guard(storeMutex_);
    // listed is cleared by the first caller only. Later or concurrent ones leave here, so the
    // store's use is dropped just once.
    if (!state.listed) return;
    state.listed = false;
    requests_.erase(state.handle);
  }
  if (TableManager* manager = state.manager) {
    std::lock_guard<std::recursive_mutex> guard(manager->state_->mutex);
    auto& list = manager->state_->requests;
    list.erase(std::remove(list.begin(), list.end(), request), list.end());
  }
  {
    // Has to happen before the final drop: timerLoop reads the interval under this lock and counts
    // on the request still being there.
    std::lock_guard<std::mutex> guard(mutex_);
    schedule_.erase(state.handle);
  }
  std::vector<std::shared_ptr<Watcher>> watchers;
  {
    std::lock_guard<std::mutex> guard(state.mutex);
    // Setting closed and taking the watchers in one step leaves no gap: a watch that comes later
    // sees closed and does not add itself to the list.
    state.closed = true;
    watchers.swap(state.watchers);
  }
  state.changed.notify_all();
  for (auto& watcher : watchers) watcher->close();
  drop(request);  // the store's use
}

Status FrameworkImpl::closeRequest(uint32_t handle) {
  qvagx* request = useHandle(handle);
  if (!request) return Status::error(kErrUnknownHandle, "no open request " + std::to_string(handle));
  // The use taken above keeps the request valid during the close; the drop below may then destroy
  // it.
  closeRequest(request);
  drop(request);
  return {};
}

void FrameworkImpl::closeAllRequests() {
  std::vector<uint32_t> handles;
  {
    // The handles are copied first, because closeRequest takes this lock itself and erases from
    // the map.
    std::lock_guard<std::mutex> guard(storeMutex_);
    for (auto& entry : requests_) handles.push_back(entry.first);
  }
  for (uint32_t handle : handles) closeRequest(handle);
}

// ---------------------------------------------------------------------------------------------
// Samples

void FrameworkImpl::runSample(uint32_t handle) {
  // Runs one queued sample from start to result. The use taken here keeps the request alive even
  // if it is closed while the agent's code is running.
  qvagx* request = useHandle(handle);
  if (!request) return;
  RequestState& state = *request->state_;
  {
    std::unique_lock<std::mutex> lock(state.mutex);
    // The job may be outdated by the time a worker gets to it: the request may have been closed,
    // or may no longer be queued.
    if (state.closed || state.phase != RequestState::Phase::kQueued) {
      if (state.closed) state.phase = RequestState::Phase::kIdle;
      lock.unlock();
      drop(request);
      return;
    }
    state.phase = RequestState::Phase::kRunning;
    // Flags and rows of the previous run are cleared, so rows sent before a deferral do not appear
    // twice when the sample is run again.
    state.deferCalled = false;
    state.earlyRedrive = false;
    state.rerunNow = false;
    state.sampleRows.clear();
  }
  // Marks this thread as the one taking the sample; defer ignores calls from elsewhere. No lock is
  // held during TakeSample, so redrive can come in from another thread.
  threadRole().sampling = request;
  request->TakeSample();
  threadRole().sampling = nullptr;

  bool requeue = false;
  std::shared_ptr<const std::vector<std::string>> published;
  std::vector<std::shared_ptr<Watcher>> watchers;
  {
    // The order of the tests matters: closing beats everything, a redrive that met its deferral
    // runs the sample again, a deferral alone holds it, and only what is left counts as complete.
    std::lock_guard<std::mutex> guard(state.mutex);
    if (state.closed) {
      state.phase = RequestState::Phase::kIdle;
    } else if (state.rerunNow) {
      state.phase = RequestState::Phase::kQueued;
      requeue = true;
    } else if (state.deferCalled) {
      state.phase = RequestState::Phase::kDeferred;
    } else {
      // Published as a shared constant list: a reader that holds the old sample keeps it unchanged
      // while lastSample moves on to the new one.
      published = std::make_shared<const std::vector<std::string>>(std::move(state.sampleRows));
      state.sampleRows.clear();
      state.lastSample = published;
      ++state.completed;
      state.phase = RequestState::Phase::kIdle;
      // Someone asked for a sample while this one was running. Its data may predate the request,
      // so another run follows at once.
      if (state.rerunAfter) {
        state.rerunAfter = false;
        state.phase = RequestState::Phase::kQueued;
        requeue = true;
      }
      watchers = state.watchers;
    }
  }
  state.changed.notify_all();
  if (published) {
    // Rows are handed over without the request's lock, using the copied list, so a watcher can
    // leave meanwhile.
    for (auto& watcher : watchers) {
      for (const std::string& row : *published) watcher->push("sample", row);
    }
  }
  if (requeue && !enqueue(Job{handle, nullptr})) {
    std::lock_guard<std::mutex> guard(state.mutex);
    state.phase = RequestState::Phase::kIdle;
  }
  drop(request);
}

void FrameworkImpl::defer(qvagx* request) {
  // Only the thread that is inside TakeSample for this very request may defer it; another call has
  // no sample to hold back.
  if (threadRole().sampling != request) {
    LOQ1_TRACE(loq1::kError, "Error: DeferSample of request %u outside its sample ignored",
               request->Handle());
    return;
  }
  RequestState& state = *request->state_;
  std::lock_guard<std::mutex> guard(state.mutex);
  if (state.earlyRedrive) {
    // The redrive beat the deferral: the sample is run again as soon as it returns.
    state.earlyRedrive = false;
    state.rerunNow = true;
  } else {
    state.deferCalled = true;
  }
}

// Resumes a held sample. It may come from another thread at any moment, even before the sample has
// called defer or has returned, so the phase decides what happens.
void FrameworkImpl::redrive(qvagx* request) {
  RequestState& state = *request->state_;
  bool start = false;
  {
    std::lock_guard<std::mutex> guard(state.mutex);
    if (state.closed) return;
    switch (state.phase) {
      case RequestState::Phase::kRunning:
        // The sample has not returned yet. If it has already deferred, runSample will queue it
        // again; if not, the redrive is remembered so that a later defer turns into an immediate
        // rerun. Without this, an early redrive would be lost and the sample held forever.
        if (state.deferCalled) {
          state.deferCalled = false;
          state.rerunNow = true;
        } else {
          state.earlyRedrive = true;
        }
        break;
      case RequestState::Phase::kDeferred:
        state.phase = RequestState::Phase::kQueued;
        start = true;
        break;
      default:
        LOQ1_TRACE(loq1::kFlow, "RedriveSample of request %u with no sample held", state.handle);
        break;
    }
  }
  if (start && !enqueue(Job{state.handle, nullptr})) {
    std::lock_guard<std::mutex> guard(state.mutex);
    state.phase = RequestState::Phase::kIdle;
  }
}

// Sends the rows collected in pushRows to the current watchers. Returns 1 and discards the rows
// once the request is closed or the framework is shutting down.
int FrameworkImpl::dispatch(qvagx* request) {
  RequestState& state = *request->state_;
  std::vector<std::string> rows;
  std::vector<std::shared_ptr<Watcher>> watchers;
  {
    std::lock_guard<std::mutex> guard(state.mutex);
    if (state.closed || shutdown_.load()) {
      state.pushRows.clear();
      return 1;
    }
    // The swap leaves pushRows empty for the next batch, and the delivery below then needs no lock
    // on the request.
    rows.swap(state.pushRows);
    watchers = state.watchers;
  }
  for (auto& watcher : watchers) {
    for (const std::string& row : rows) watcher->push("push", row);
  }
  return 0;
}

// Null until the first sample has completed.
std::shared_ptr<const std::vector<std::string>> FrameworkImpl::lastSample(qvagx* request) {
  std::lock_guard<std::mutex> guard(request->state_->mutex);
  return request->state_->lastSample;
}

Status FrameworkImpl::waitSample(uint32_t handle, std::chrono::milliseconds timeout,
                                 SampleResult* result) {
  // Waits for a sample that begins after this call. It does so by waiting until the completed
  // count reaches a target chosen from the present phase.
  qvagx* request = useHandle(handle);
  if (!request) return Status::error(kErrUnknownHandle, "no open request " + std::to_string(handle));
  if (!running() || shutdown_.load()) {
    drop(request);
    return Status::error(kErrNotRunning, "the framework is not running");
  }
  RequestState& state = *request->state_;
  uint64_t target = 0;
  bool start = false;
  {
    std::lock_guard<std::mutex> guard(state.mutex);
    switch (state.phase) {
      case RequestState::Phase::kIdle:
        state.phase = RequestState::Phase::kQueued;
        start = true;
        // With 4 samples completed, the one queued here becomes number 5.
        target = state.completed + 1;
        break;
      case RequestState::Phase::kQueued:
      case RequestState::Phase::kDeferred:
        // A sample that is queued or held has still to be run, so its result is recent enough and
        // no second one is needed.
        target = state.completed + 1;
        break;
      case RequestState::Phase::kRunning:
        // The running sample began before this one was asked for.
        state.rerunAfter = true;
        // With 4 completed, the running sample becomes number 5 and the rerun after it number 6,
        // so the target is 6.
        target = state.completed + 2;
        break;
    }
  }
  if (start && !enqueue(Job{handle, nullptr})) {
    {
      std::lock_guard<std::mutex> guard(state.mutex);
      state.phase = RequestState::Phase::kIdle;
    }
    drop(request);
    return Status::error(kErrNotRunning, "the framework is not running");
  }
  Status status;
  {
    std::unique_lock<std::mutex> lock(state.mutex);
    // Each change of the phase notifies, but only the three conditions here end the wait early. At
    // shutdown it is teardown, by closing the request, that wakes this thread.
    state.changed.wait_for(lock, timeout, [&] {
      return state.completed >= target || state.closed || shutdown_.load();
    });
    // Tested first, so a sample that completed just before a close or a shutdown is still
    // returned. lastSample may already be newer than the target.
    if (state.completed >= target) {
      result->rows = state.lastSample ? *state.lastSample : std::vector<std::string>();
    } else if (state.closed) {
      status = Status::error(kErrUnknownHandle, "request " + std::to_string(handle) + " closed");
    } else if (shutdown_.load()) {
      status = Status::error(kErrNotRunning, "the framework is shutting down");
    } else if (state.phase == RequestState::Phase::kDeferred) {
      status = Status::error(kErrTimeout, "sample deferred and not redriven within " +
                                              std::to_string(timeout.count()) + " ms");
    } else {
      status = Status::error(kErrTimeout, "no sample within " + std::to_string(timeout.count()) +
                                              " ms");
    }
  }
  drop(request);
  return status;
}

Status FrameworkImpl::watch(uint32_t handle, size_t count, std::chrono::milliseconds timeout,
                            const RowSink& sink, size_t* delivered) {
  *delivered = 0;
  qvagx* request = useHandle(handle);
  if (!request) return Status::error(kErrUnknownHandle, "no open request " + std::to_string(handle));
  RequestState& state = *request->state_;
  auto watcher = std::make_shared<Watcher>();
  {
    std::lock_guard<std::mutex> guard(state.mutex);
    // The request closed before this watcher could join, so no one will close it later; marking it
    // here keeps the loop below from waiting the whole time-out.
    if (!state.closed) state.watchers.push_back(watcher);
    else watcher->closed = true;
  }
  Status status;
  // One deadline covers the whole watch, not each row, and it uses real time even if the framework
  // was given another clock.
  Clock::time_point deadline = Clock::now() + timeout;
  while (*delivered < count) {
    std::pair<std::string, std::string> item;
    {
      std::unique_lock<std::mutex> lock(watcher->mutex);
      watcher->wake.wait_until(lock, deadline, [&] { return !watcher->rows.empty() || watcher->closed; });
      // Queued rows go out before closed is looked at, so rows pushed just before a close still
      // arrive. Running out of time is no error: the status stays good and *delivered tells how
      // many came.
      if (watcher->rows.empty()) {
        if (watcher->closed) {
          status = Status::error(kErrUnknownHandle, "request " + std::to_string(handle) + " closed");
        }
        break;
      }
      item = std::move(watcher->rows.front());
      watcher->rows.pop_front();
    }
    // The sink is called without a lock, since it may be slow. A false from it ends the watch, and
    // that row is not counted.
    if (!sink(item.first, item.second)) break;
    ++*delivered;
  }
  {
    // Taken off the list before the dropped count is read, so later samples and pushes no longer
    // pick this watcher.
    std::lock_guard<std::mutex> guard(state.mutex);
    auto& list = state.watchers;
    list.erase(std::remove(list.begin(), list.end(), watcher), list.end());
  }
  {
    std::lock_guard<std::mutex> guard(watcher->mutex);
    if (watcher->dropped) {
      LOQ1_TRACE(loq1::kError, "Warning: a watcher of request %u fell behind and lost %zu rows",
                 handle, watcher->dropped);
    }
  }
  drop(request);
  return status;
}

// ---------------------------------------------------------------------------------------------
// Commands

int FrameworkImpl::registerCallback(const std::string& pattern, AGX_CommandCallback callback) {
  std::lock_guard<std::mutex> guard(mutex_);
  // Registering a pattern again replaces its callback and keeps a single entry.
  for (auto& entry : callbacks_) {
    if (entry.first == pattern) {
      entry.second = callback;
      return 0;
    }
  }
  callbacks_.emplace_back(pattern, callback);
  return 0;
}

// An exact pattern beats every wildcard, and among wildcards the longest prefix wins. For the
// action "PUSH ev", "PUSH*" with length 5 is chosen over "*" with length 1, in whatever order they
// were registered.
AGX_CommandCallback FrameworkImpl::findCallback(const std::string& action) {
  std::lock_guard<std::mutex> guard(mutex_);
  AGX_CommandCallback best = nullptr;
  size_t bestLength = 0;
  bool exact = false;
  for (auto& [pattern, callback] : callbacks_) {
    if (pattern == action) {
      best = callback;
      exact = true;
    } else if (!exact && !pattern.empty() && pattern.back() == '*') {
      std::string prefix = pattern.substr(0, pattern.size() - 1);
      if (action.compare(0, prefix.size(), prefix) == 0 && (!best || prefix.size() + 1 > bestLength)) {
        best = callback;
        bestLength = prefix.size() + 1;
      }
    }
  }
  return best;
}

int FrameworkImpl::setAgentService(std::shared_ptr<AGX_AgentService> service) {
  std::lock_guard<std::mutex> guard(mutex_);
  // Refused while zilmain runs, because teardown must stop the same service that runMain started.
  if (mainRunning_) return 1;
  service_ = std::move(service);
  return 0;
}

std::shared_ptr<AGX_AgentService> FrameworkImpl::agentService() {
  std::lock_guard<std::mutex> guard(mutex_);
  return service_;
}

void FrameworkImpl::setLoader(AGX_AgentLoader loader) {
  std::lock_guard<std::mutex> guard(mutex_);
  loader_ = loader;
}

void FrameworkImpl::finishCommand(const std::shared_ptr<CommandJob>& job, int32_t result,
                                  std::string message, bool dropped) {
  // A dropped job did not reach runCommandJob, so the request is released here. In the normal case
  // that has been done already, and a second drop would be one too many.
  if (dropped) {
    qvagx* request = job->capsule->Request();
    if (job->closeAfter) closeRequest(request);
    drop(request);
  }
  {
    std::lock_guard<std::mutex> guard(job->mutex);
    job->done = true;
    job->dropped = dropped;
    job->result = result;
    job->message = std::move(message);
  }
  // Comes after done is set under the lock, so a waiter in runCommand cannot see half a result.
  job->doneChanged.notify_all();
}

void FrameworkImpl::runCommandJob(const std::shared_ptr<CommandJob>& job) {
  QvagxAutomationCapsule& capsule = *job->capsule;
  qvagx* request = capsule.Request();
  ThreadRole& role = threadRole();
  // Tells code called by the command, on this thread, which request and which rows it works on.
  // Both are cleared afterwards, because the worker goes on to other jobs.
  role.commandRequest = request;
  role.commandRows = job->rows.get();
  int32_t returned = request->ExecuteCommand(&capsule);
  role.commandRequest = nullptr;
  role.commandRows = nullptr;
  // A result set on the capsule counts before the return value, which serves only when the capsule
  // was not finished.
  int32_t result = capsule.Finished() ? capsule.Results() : returned;
  std::string message = capsule.Message();
  // The request is released before the waiter is woken, so a temporary request is already closed
  // when policy returns.
  if (job->closeAfter) closeRequest(request);
  drop(request);
  finishCommand(job, result, std::move(message), false);
}

Status FrameworkImpl::runCommand(qvagx* request, bool closeAfter, const std::string& command,
                                 const std::string& user, bool utf8, int row,
                                 std::shared_ptr<const std::vector<std::string>> rows,
                                 std::chrono::milliseconds timeout, ActionResult* result) {
  // The caller hands over its use of the request, and each path gives it back: the refused enqueue
  // here, the worker, or teardown. The job is shared, so it can still finish after the caller has
  // given up waiting.
  auto job = std::make_shared<CommandJob>();
  job->capsule = std::make_unique<QvagxAutomationCapsule>(command, user, utf8 ? 1 : 0, row, request);
  job->rows = std::move(rows);
  job->closeAfter = closeAfter;
  if (!enqueue(Job{0, job})) {
    if (closeAfter) closeRequest(request);
    drop(request);
    return Status::error(kErrNotRunning, "the framework is not running");
  }
  // After a shutdown the wait is cut to a short grace, so that a hanging callback cannot hold the
  // channel (and with it the end of zilmain) for the whole time-out; the job itself still
  // finishes. The grace lets a command that called AGX_Shutdown itself report its result.
  constexpr auto kShutdownGrace = std::chrono::seconds(1);
  Clock::time_point deadline = Clock::now() + timeout;
  bool graced = false;
  std::unique_lock<std::mutex> lock(job->mutex);
  while (!job->done) {
    Clock::time_point now = Clock::now();
    if (!graced && shutdown_.load()) {
      graced = true;
      // The grace only shortens the wait. With 300 ms left the deadline stays; with 60 s left it
      // becomes 1 s from now.
      deadline = std::min(deadline, now + kShutdownGrace);
    }
    if (now >= deadline) {
      if (graced) return Status::error(kErrNotRunning, "the framework is shutting down");
      return Status::error(kErrTimeout, "the command did not complete within " +
                                            std::to_string(timeout.count()) + " ms");
    }
    // Wakes at least every 100 ms, because requestShutdown does not notify this condition variable
    // and the flag has to be looked at.
    job->doneChanged.wait_until(lock, std::min(deadline, now + std::chrono::milliseconds(100)));
  }
  if (job->dropped) return Status::error(kErrNotRunning, "the framework is shutting down");
  result->result = job->result;
  result->message = job->message;
  return {};
}

Status FrameworkImpl::policy(const std::string& command, const std::vector<std::string>& subnodes,
                             const std::string& user, bool utf8, std::chrono::milliseconds timeout,
                             ActionResult* result) {
  if (!running() || shutdown_.load()) {
    return Status::error(kErrNotRunning, "the framework is not running");
  }
  // Builds a request for this one command, so that it takes the same path as an action on an open
  // request; the true passed to runCommand closes it afterwards.
  RequestDetail detail;
  detail.table = "CLACTRMT";
  detail.sample_type = IntfSampleType_demand;
  detail.subnodes = subnodes;
  ContextInfo context{user};
  auto* request = new qvagx(&detail, &context, nullptr);
  adoptRequest(request);
  // A second use next to the store's own, meant for runCommand to give back. It is null if a
  // shutdown closed the request in the meantime.
  qvagx* used = useHandle(request->Handle());
  if (!used) return Status::error(kErrNotRunning, "the framework is shutting down");
  return runCommand(used, true, command, user, utf8, 0, nullptr, timeout, result);
}

// ---------------------------------------------------------------------------------------------
// Managers

int FrameworkImpl::registerManager(TableManager* manager) {
  if (!manager) return kManagerNotCreated;
  std::lock_guard<std::mutex> guard(managersMutex_);
  for (auto& owned : owned_) {
    // Returns before ownership is taken: a second owner for the same pointer would delete it
    // twice.
    if (owned.get() == manager) return 3;  // handed over twice
  }
  // From here on the framework owns the manager, even if the name turns out to be taken below. The
  // caller must not delete it in either case.
  owned_.emplace_back(manager);
  manager->state_->framework = this;
  for (TableManager* other : registered_) {
    if (other->state_->application == manager->state_->application &&
        other->state_->table == manager->state_->table) {
      LOQ1_TRACE(loq1::kError, "Error: a table manager for <%s.%s> is registered already",
                 manager->ApplicationName(), manager->TableName());
      return 3;
    }
  }
  registered_.push_back(manager);
  return 0;
}

TableManager* FrameworkImpl::findManager(const std::string& application, const std::string& table) {
  std::lock_guard<std::mutex> guard(managersMutex_);
  for (TableManager* manager : registered_) {
    if (manager->state_->application == application && manager->state_->table == table) {
      return manager;
    }
  }
  return nullptr;
}

int FrameworkImpl::shutdownManager(TableManager* manager, int32_t reason) {
  // The reason is stored before the flag, so whoever sees the table shut down also finds the
  // reason.
  manager->state_->reason.store(reason);
  manager->state_->shutDown.store(true);
  std::vector<uint32_t> handles;
  {
    std::lock_guard<std::recursive_mutex> guard(manager->state_->mutex);
    // Only the handles are collected under the lock. closeRequest edits this same list, and a
    // handle that is closed meanwhile does no harm.
    for (qvagx* request : manager->state_->requests) handles.push_back(request->Handle());
  }
  for (uint32_t handle : handles) closeRequest(handle);
  return 0;
}

std::vector<TableInfo> FrameworkImpl::tables() {
  std::vector<TableManager*> managers;
  {
    std::lock_guard<std::mutex> guard(managersMutex_);
    // Works on a copy, so that managersMutex_ is not held while the lock of each manager is taken.
    managers = registered_;
  }
  std::vector<TableInfo> list;
  for (TableManager* manager : managers) {
    TableInfo info;
    info.application = manager->state_->application;
    info.table = manager->state_->table;
    info.shutDown = manager->IsShutDown();
    info.reason = manager->ShutdownReason();
    {
      std::lock_guard<std::recursive_mutex> guard(manager->state_->mutex);
      info.requests = manager->state_->requests.size();
    }
    list.push_back(info);
  }
  return list;
}

Status FrameworkImpl::openRequest(const OpenSpec& spec, uint32_t* handle) {
  if (!running() || shutdown_.load()) {
    return Status::error(kErrNotRunning, "the framework is not running");
  }
  TableManager* manager = findManager(spec.application, spec.table);
  if (!manager) {
    return Status::error(kErrUnknownTable, "no table " + spec.application + "." + spec.table);
  }
  if (manager->IsShutDown()) {
    char reason[16];
    std::snprintf(reason, sizeof reason, "0x%08X", static_cast<unsigned>(manager->ShutdownReason()));
    return Status::error(kErrRefused, "table " + spec.application + "." + spec.table +
                                          " is shut down (reason " + reason + ")");
  }
  RequestDetail detail;
  detail.application = spec.application;
  detail.table = spec.table;
  detail.situation = spec.situation;
  // The spec counts in seconds, the request in milliseconds: 30 becomes 30000.
  detail.interval = spec.intervalSeconds * 1000;
  detail.sample_type = spec.sampleType;
  detail.history = spec.history;
  detail.subnodes = spec.subnodes;
  detail.predicates = spec.filters;
  detail.destination = "control";
  ContextInfo context{spec.user};
  qvagx* request = manager->CreateQvagx(&detail, &context);
  if (!request) return Status::error(kErrRefused, "the table refused the request");
  // Handle 0 means that no number was left. The request was not adopted yet, so it is deleted
  // directly and not closed.
  if (request->Handle() == 0) {
    delete request;
    return Status::error(kErrRefused, "no request handle is left");
  }
  adoptRequest(request);
  uint32_t opened = request->Handle();
  // A shutdown of the table or the framework that raced with the opening ends it at once.
  if (manager->IsShutDown() || shutdown_.load()) {
    // shutdownManager sets its flag before it collects the handles. So it either finds this
    // request in the list or the flag is seen here, and no request slips through. Closing one that
    // is already gone does nothing.
    closeRequest(opened);
    return Status::error(kErrRefused, "the table or the framework is shutting down");
  }
  *handle = opened;
  return {};
}

// ---------------------------------------------------------------------------------------------
// Subnodes

bool FrameworkImpl::subnodeKnown(const std::string& name, bool* online) {
  // The state as it will be once the pending operations are sent.
  std::map<std::string, bool> state;
  // Starts from what has been sent and replays the waiting operations in order. A subnode
  // registered but not yet sent is thus known and online. The caller must hold subnodesMutex_.
  for (auto& [key, info] : subnodes_) state[key] = info.online;
  for (const SubnodeOp& op : pending_) {
    switch (op.kind) {
      case SubnodeOp::Kind::kRegister: state[op.info.name] = true; break;
      case SubnodeOp::Kind::kDeregister: state[op.info.name] = false; break;
      case SubnodeOp::Kind::kDelete: state.erase(op.info.name); break;
      case SubnodeOp::Kind::kHost: break;
    }
  }
  auto found = state.find(name);
  if (found == state.end()) return false;
  *online = found->second;
  return true;
}

int FrameworkImpl::subnodeRegister(const char* name, const char* affinity, const char* product,
                                   const char* version) {
  // Input that is too long is refused, not cut, since two long names could become the same after
  // cutting.
  if (!name || !*name || std::strlen(name) > kSubnodeNameMax) return kSubnodeFailed;
  if (affinity && std::strlen(affinity) > kAffinityMax) return kSubnodeFailed;
  if (product && std::strlen(product) > kProductMax) return kSubnodeFailed;
  if (version && *version && !validVersion(version)) return kSubnodeFailed;
  std::lock_guard<std::mutex> guard(subnodesMutex_);
  bool online = false;
  // Only a subnode that is online is refused; one that was deregistered may register again.
  if (subnodeKnown(name, &online) && online) return kSubnodeFailed;
  SubnodeOp op{SubnodeOp::Kind::kRegister, {}};
  op.info.name = name;
  op.info.affinity = affinity ? affinity : "";
  op.info.product = product ? product : "";
  op.info.version = version ? version : "";
  // Just queued: subnodes() shows the change only after subnodeSend.
  pending_.push_back(op);
  return 0;
}

int FrameworkImpl::subnodeRegisterHost(const char* name, const char* hostInfo,
                                       const char* hostAddress) {
  if (!name || !hostAddress) return 1;
  std::lock_guard<std::mutex> guard(subnodesMutex_);
  bool online = false;
  // The subnode must be known but need not be online, and a registration that is still waiting is
  // enough.
  if (!subnodeKnown(name, &online)) return 1;
  SubnodeOp op{SubnodeOp::Kind::kHost, {}};
  op.info.name = name;
  op.info.hostInfo = cut(hostInfo, 256);
  op.info.hostAddress = cut(hostAddress, 256);
  pending_.push_back(op);
  return 0;
}

int FrameworkImpl::subnodeRemove(const char* name, bool deleteIt) {
  if (!name || !*name) return kSubnodeFailed;
  std::lock_guard<std::mutex> guard(subnodesMutex_);
  bool online = false;
  if (!subnodeKnown(name, &online)) return kSubnodeFailed;
  // Deregistering needs a subnode that is online, whereas deleting also works on one that is
  // offline.
  if (!deleteIt && !online) return kSubnodeFailed;  // deregistered already
  SubnodeOp op{deleteIt ? SubnodeOp::Kind::kDelete : SubnodeOp::Kind::kDeregister, {}};
  op.info.name = name;
  pending_.push_back(op);
  return 0;
}

int FrameworkImpl::subnodeSend() {
  if (shutdown_.load()) return 1;
  std::lock_guard<std::mutex> guard(subnodesMutex_);
  // Applied in the order of the calls, so a host entry finds the subnode that was registered just
  // before it.
  for (const SubnodeOp& op : pending_) {
    switch (op.kind) {
      case SubnodeOp::Kind::kRegister: {
        // An existing entry is reused. Its host data is not among the fields set here, so it
        // survives a new registration.
        SubnodeInfo& info = subnodes_[op.info.name];
        info.name = op.info.name;
        info.affinity = op.info.affinity;
        info.product = op.info.product;
        info.version = op.info.version;
        info.online = true;
        break;
      }
      case SubnodeOp::Kind::kHost: {
        auto found = subnodes_.find(op.info.name);
        if (found != subnodes_.end()) {
          found->second.hostInfo = op.info.hostInfo;
          found->second.hostAddress = op.info.hostAddress;
        }
        break;
      }
      case SubnodeOp::Kind::kDelete: subnodes_.erase(op.info.name); break;
      case SubnodeOp::Kind::kDeregister: {
        auto found = subnodes_.find(op.info.name);
        // Deregistering keeps the entry and marks it offline; only a delete removes it.
        if (found != subnodes_.end()) found->second.online = false;
        break;
      }
    }
  }
  pending_.clear();
  return 0;
}

std::vector<SubnodeInfo> FrameworkImpl::subnodes() {
  std::lock_guard<std::mutex> guard(subnodesMutex_);
  std::vector<SubnodeInfo> list;
  for (auto& entry : subnodes_) list.push_back(entry.second);
  return list;
}

// ---------------------------------------------------------------------------------------------
// Messages

void FrameworkImpl::addLog(const char* severity, const char* category, const char* text,
                           const char* extra) {
  // The entry is built before the lock is taken, so the copying does not hold up other threads.
  // Null texts become empty.
  LogEntry entry{utcNow(), cut(severity, kLogFieldMax), cut(category, kLogFieldMax),
                 cut(text, kLogTextMax), cut(extra, kLogTextMax)};
  std::lock_guard<std::mutex> guard(logMutex_);
  log_.push_back(std::move(entry));
  while (log_.size() > std::max<size_t>(1, options_.messageLogSize)) log_.pop_front();
}

std::vector<LogEntry> FrameworkImpl::log(size_t count) {
  std::lock_guard<std::mutex> guard(logMutex_);
  // Returns the newest entries, oldest first: of 8 entries, a count of 3 skips 5.
  size_t skip = log_.size() > count ? log_.size() - count : 0;
  return std::vector<LogEntry>(log_.begin() + static_cast<std::ptrdiff_t>(skip), log_.end());
}

// ---------------------------------------------------------------------------------------------
// Identity

void FrameworkImpl::setIdentity(IdentityField field, const char* value) {
  std::lock_guard<std::mutex> guard(identityMutex_);
  // Old texts are kept, because identityText hands out plain pointers that callers may still hold.
  // The container of texts_ must not move its elements when it grows, since identity_ points into
  // them.
  texts_.emplace_back(cut(value, 256));
  identity_[field] = texts_.back().c_str();
  // The origin name may contain the node type or product just changed, so it is built again at the
  // next request.
  originNode_ = nullptr;
}

const char* FrameworkImpl::identityText(IdentityField field) {
  std::lock_guard<std::mutex> guard(identityMutex_);
  auto found = identity_.find(field);
  return found == identity_.end() ? "" : found->second;
}

const char* FrameworkImpl::originNode() {
  std::lock_guard<std::mutex> guard(identityMutex_);
  // Built on first use and then kept. The node type comes first, then the product, then "AGENT":
  // host web1 with node type DEMO gives "web1:DEMO". The result is cut at 32 bytes.
  if (!originNode_) {
    std::string kind;
    auto nodeType = identity_.find(IdentityField::kNodeType);
    auto product = identity_.find(IdentityField::kProduct);
    if (nodeType != identity_.end() && *nodeType->second) {
      kind = nodeType->second;
    } else if (product != identity_.end() && *product->second) {
      kind = product->second;
    } else {
      kind = "AGENT";
    }
    std::string origin = hostName_ + ":" + kind;
    if (origin.size() > 32) origin.resize(32);
    texts_.push_back(origin);
    originNode_ = texts_.back().c_str();
  }
  return originNode_;
}

Identity FrameworkImpl::identity() {
  Identity identity;
  identity.hostName = hostName_;
  // Each of these calls locks on its own, so a change made in between can show in some fields and
  // not in others. Holding identityMutex_ across them would deadlock.
  identity.originNode = originNode();
  identity.nodeType = identityText(IdentityField::kNodeType);
  identity.subsystemId = identityText(IdentityField::kSubsystemId);
  identity.affinity = identityText(IdentityField::kAffinity);
  identity.product = identityText(IdentityField::kProduct);
  identity.version = identityText(IdentityField::kVersion);
  if (identity.version.empty()) identity.version = options_.productVersion;
  identity.utf8Server = options_.utf8Server;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    identity.running = serving_ && !stopping_;
  }
  identity.shuttingDown = shutdown_.load();
  return identity;
}

// ---------------------------------------------------------------------------------------------
// zil::Framework

std::unique_ptr<Framework> Framework::create(FrameworkOptions options) {
  auto impl = std::make_unique<FrameworkImpl>(std::move(options));
  // Null means that another framework is still installed; the new one is destroyed unused.
  if (!FrameworkImpl::install(impl.get())) return nullptr;
  return std::unique_ptr<Framework>(new Framework(std::move(impl)));
}

Framework::Framework(std::unique_ptr<FrameworkImpl> impl) : impl_(std::move(impl)) {}

Framework::~Framework() {
  FrameworkImpl* impl = impl_.get();
  // Destroyed before it is uninstalled, so agent code that runs while the destructor waits can
  // still reach it through the free functions. The saved pointer is only compared afterwards.
  impl_.reset();
  FrameworkImpl::uninstall(impl);
}

Control& Framework::control() { return impl_->control(); }
// To be called after moving a clock that was passed in the options, so that the timer looks at its
// due times again.
void Framework::clockAdvanced() { impl_->wakeTimer(); }

}  // namespace zil

// ---------------------------------------------------------------------------------------------
// Free functions

using zil::FrameworkImpl;
using Field = zil::FrameworkImpl::IdentityField;

// Neither argument is used; without an installed framework the result is -1.
int zilmain(int, char**) {
  FrameworkImpl* framework = FrameworkImpl::current();
  return framework ? framework->runMain() : -1;
}

// Only gives the signal and returns; the end is reached when zilmain returns. The argument is not
// used.
int AGX_Shutdown(int) {
  FrameworkImpl* framework = FrameworkImpl::current();
  if (!framework) return 1;
  framework->requestShutdown();
  return 0;
}

int AGX_SetAgentService(std::shared_ptr<AGX_AgentService> service) {
  FrameworkImpl* framework = FrameworkImpl::current();
  if (!framework) return 1;
  return framework->setAgentService(std::move(service));
}

int AGX_RegisterAgentLoader(AGX_AgentLoader loader) {
  FrameworkImpl* framework = FrameworkImpl::current();
  if (!framework || !loader) return 1;
  framework->setLoader(loader);
  return 0;
}

int AGX_RegisterCommandCallback(const char* pattern, AGX_CommandCallback callback) {
  FrameworkImpl* framework = FrameworkImpl::current();
  if (!framework || !pattern || !*pattern || !callback) return 1;
  return framework->registerCallback(pattern, callback);
}

namespace {
int setField(Field field, const char* value, size_t max) {
  FrameworkImpl* framework = FrameworkImpl::current();
  // A null or overlong value fails and leaves the old one in place.
  if (!framework || !value || std::strlen(value) > max) return 1;
  framework->setIdentity(field, value);
  return 0;
}
const char* getField(Field field) {
  FrameworkImpl* framework = FrameworkImpl::current();
  return framework ? framework->identityText(field) : nullptr;
}
}  // namespace

int AGX_SetAffinity(const char* affinity) { return setField(Field::kAffinity, affinity, zil::kAffinityMax); }
int AGX_SetNodeType(const char* nodeType) { return setField(Field::kNodeType, nodeType, 32); }
int AGX_SetSubsystemId(const char* instance) { return setField(Field::kSubsystemId, instance, 32); }
const char* AGX_GetSubsystemId() { return getField(Field::kSubsystemId); }

const char* AGX_GetHostname() {
  FrameworkImpl* framework = FrameworkImpl::current();
  return framework ? framework->hostName() : nullptr;
}

const char* AGX_GetOriginnode() {
  FrameworkImpl* framework = FrameworkImpl::current();
  return framework ? framework->originNode() : nullptr;
}

int AGX_SetProduct(const char* code, const char* version) {
  FrameworkImpl* framework = FrameworkImpl::current();
  if (!framework || !code || !*code || std::strlen(code) > zil::kProductMax) return 1;
  // Both values are checked before either is stored, so a bad version does not leave a new product
  // with an old version.
  if (!version || !zil::validVersion(version)) return 1;
  framework->setIdentity(Field::kProduct, code);
  framework->setIdentity(Field::kVersion, version);
  return 0;
}

int AGX_SetVersionUsingProduct(const char* product, char* buffer, int size) {
  FrameworkImpl* framework = FrameworkImpl::current();
  // The buffer must hold the eight characters of "vv.rr.mm" and the terminator.
  if (!framework || !product || !*product || std::strlen(product) > zil::kProductMax || !buffer ||
      size < 9) {
    return 1;
  }
  std::string version = framework->identityText(Field::kVersion);
  // The stored version counts only for the product it was set with. For another product, or with
  // none stored, the default version is taken and both become the agent's identity.
  if (version.empty() || std::string(framework->identityText(Field::kProduct)) != product) {
    version = framework->options().productVersion;
    framework->setIdentity(Field::kProduct, product);
    framework->setIdentity(Field::kVersion, version.c_str());
  }
  // Always copies nine bytes, so the version must have exactly eight characters, as AGX_SetProduct
  // and the environment setting both require.
  std::memcpy(buffer, version.c_str(), 9);
  return 0;
}

// The values are ignored; the answer tells only whether a framework is installed.
int AGX_SetCurrency(int, int) { return FrameworkImpl::current() ? 0 : 1; }

int AGX_IsInternationalizedVHX() {
  FrameworkImpl* framework = FrameworkImpl::current();
  return framework && framework->options().utf8Server ? 1 : 0;
}

int AGX_Subnode_Register(const char* name, const char* affinity, const char* product,
                         const char* version) {
  FrameworkImpl* framework = FrameworkImpl::current();
  return framework ? framework->subnodeRegister(name, affinity, product, version) : zil::kSubnodeFailed;
}

// The third argument is not used.
int AGX_SubnodeRegisterHost(const char* name, const char* hostInfo, int, const char* hostAddress) {
  FrameworkImpl* framework = FrameworkImpl::current();
  return framework ? framework->subnodeRegisterHost(name, hostInfo, hostAddress) : 1;
}

int AGX_Subnode_Delete(const char* name) {
  FrameworkImpl* framework = FrameworkImpl::current();
  return framework ? framework->subnodeRemove(name, true) : zil::kSubnodeFailed;
}

int AGX_Subnode_Deregister(const char* name) {
  FrameworkImpl* framework = FrameworkImpl::current();
  return framework ? framework->subnodeRemove(name, false) : zil::kSubnodeFailed;
}

int AGX_Subnode_SendRequest() {
  FrameworkImpl* framework = FrameworkImpl::current();
  return framework ? framework->subnodeSend() : 1;
}

int AGX_CreateMessage(const char* severity, const char* category, const char* text,
                      const char* extra) {
  FrameworkImpl* framework = FrameworkImpl::current();
  // Only the text is required. addLog turns a null severity, category or extra into an empty
  // field.
  if (!framework || !text) return 1;
  framework->addLog(severity, category, text, extra);
  return 0;
}

int QVAGX_insert_log(const char* table, const char* line, const char* product) {
  FrameworkImpl* framework = FrameworkImpl::current();
  if (!framework || !line) return 1;
  // Uses the common message log with the fixed severity "LOG": the table name becomes the category
  // and the product the extra text.
  framework->addLog("LOG", table, line, product);
  return 0;
}
