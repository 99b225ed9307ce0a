/*
 * Runs one service main function on a thread of its own while the calling thread turns SIGTERM and
 * posted controls into handler calls, and passes status reports to a replaceable manager.
 * StartServiceCtrlDispatcherA fills the shared Dispatcher state, then waits on a signalfd and an
 * eventfd until serviceMainThread marks its return. The service main has to register its handler
 * before it reports, because SetServiceStatus takes only the handle of the current registration.
 * One mutex guards the shared state and is released before the handler or report is called, so
 * both may call back into this layer. SignalWatcher waits on the same kind of descriptor pair
 * without a dispatcher.
 */
#include "platform/service/service_manager.h"

#include <poll.h>
#include <signal.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>

#include "platform/trace/trace.h"

namespace {

// Successful calls leave the old value in place, so it is meaningful only right after a call on
// the same thread returned 0.
thread_local DWORD lastError = 0;

class SystemdManager : public svc::ServiceManager {
 public:
  bool present() override {
    const char* socket = std::getenv("NOTIFY_SOCKET");
    return socket != nullptr && *socket != '\0';
  }
  bool report(const std::string& /*serviceName*/, const SERVICE_STATUS& status) override {
    std::string message = svc::notifyMessage(status);
    // The first argument 0 keeps NOTIFY_SOCKET in the environment, where later reports need it.
    // sd_notify returns a positive number when the message was sent, 0 when the variable is unset
    // and a negative errno on failure, so 0 counts as undelivered too.
    int rc = sd_notify(0, message.c_str());
    if (rc <= 0) {
      LOQ1_TRACE(loq1::kError, "Error: status report not delivered to the service manager, rc: %d",
                 rc);
      return false;
    }
    return true;
  }
};

SystemdManager& systemdManager() {
  static SystemdManager manager;
  return manager;
}

// What one dispatcher run shares between its thread, the service's threads and the handler.
struct Dispatcher {
  std::mutex mutex;
  svc::ServiceManager* manager = nullptr;  // the default is systemd's
  std::vector<std::string> startParameters;
  bool running = false;
  std::string serviceName;
  LPHANDLER_FUNCTION handler = nullptr;
  SERVICE_STATUS_HANDLE handle = 0;
  // Incremented before use and not reset between runs: the first handle is 0x5e8, the next 0x5e9.
  // A handle kept from an earlier run therefore does not match the current one.
  SERVICE_STATUS_HANDLE nextHandle = 0x5e7;
  std::deque<DWORD> controls;  // waiting for the dispatcher's thread
  int wakeFd = -1;             // eventfd: a control was posted or the service main returned
  bool serviceMainReturned = false;
};

Dispatcher& dispatcher() {
  static Dispatcher* d = new Dispatcher();  // never destroyed: service threads may report late
  return *d;
}

// The write adds 1 to the eventfd's counter, so several wakes before a read merge into one; the
// dispatcher has to look at the whole shared state after waking, not count wakes.
void wake(int fd) {
  uint64_t one = 1;
  ssize_t written;
  do {
    written = ::write(fd, &one, sizeof one);
  } while (written < 0 && errno == EINTR);
}

// One read returns the whole counter and resets it to 0; the next fails with EAGAIN and ends the
// loop. This needs the non-blocking descriptor: a blocking one would hang here.
void drain(int fd) {
  uint64_t value;
  while (::read(fd, &value, sizeof value) > 0) {
  }
}

// Owned by the dispatcher until pthread_create succeeds, then by the new thread, which frees it.
struct ServiceThreadArgument {
  LPSERVICE_MAIN_FUNCTIONA proc;
  std::vector<std::string> words;
};

void* serviceMainThread(void* raw) {
  std::unique_ptr<ServiceThreadArgument> argument(static_cast<ServiceThreadArgument*>(raw));
  std::vector<char*> argv;
  for (std::string& word : argument->words) argv.push_back(word.data());
  // Ends the vector as main's argv ends, without being counted: a name and one start parameter
  // give argc 2 and a null argv[2]. The pointers lead into argument->words, which has to stay
  // unchanged until proc returns.
  argv.push_back(nullptr);
  argument->proc(static_cast<DWORD>(argument->words.size()), argv.data());
  Dispatcher& d = dispatcher();
  // The flag and the wake go under one lock, so a dispatcher roused by this wake finds the flag
  // set and does not go back to waiting.
  std::lock_guard<std::mutex> hold(d.mutex);
  d.serviceMainReturned = true;
  wake(d.wakeFd);
  return nullptr;
}

// Hands every queued control to the handler, on the dispatcher's thread; controls that came
// before a handler was registered wait for it.
void deliverControls() {
  Dispatcher& d = dispatcher();
  for (;;) {
    DWORD control;
    LPHANDLER_FUNCTION handler;
    {
      std::lock_guard<std::mutex> hold(d.mutex);
      if (d.controls.empty() || d.handler == nullptr) return;
      control = d.controls.front();
      d.controls.pop_front();
      handler = d.handler;
    }
    // Called with the mutex released: a handler that reports its state enters SetServiceStatus,
    // which locks the same non-recursive mutex and would deadlock.
    handler(control);
  }
}

}  // namespace

DWORD GetLastError() { return lastError; }
void SetLastError(DWORD code) { lastError = code; }

int StartServiceCtrlDispatcherA(const SERVICE_TABLE_ENTRYA* table) {
  if (table == nullptr || table[0].lpServiceName == nullptr || table[0].lpServiceProc == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER_SVC);
    return 0;
  }
  Dispatcher& d = dispatcher();
  int signalFd = -1;
  int wakeFd = -1;
  auto* argument = new ServiceThreadArgument{table[0].lpServiceProc, {table[0].lpServiceName}};
  {
    std::lock_guard<std::mutex> hold(d.mutex);
    svc::ServiceManager* manager = d.manager != nullptr ? d.manager : &systemdManager();
    if (!manager->present()) {
      delete argument;
      SetLastError(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
      return 0;
    }
    if (d.running) {
      delete argument;
      SetLastError(ERROR_SERVICE_ALREADY_RUNNING);
      return 0;
    }
    for (const std::string& word : d.startParameters) argument->words.push_back(word);
    // Has to come before pthread_create, so that the service's thread and those it starts inherit
    // the blocked SIGTERM. In a thread that leaves it unblocked, the default action would end the
    // process instead of reaching the signalfd. The mask stays in place after the dispatcher
    // returns.
    svc::blockStopSignals();
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    signalFd = signalfd(-1, &stop, SFD_CLOEXEC | SFD_NONBLOCK);
    wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (signalFd < 0 || wakeFd < 0) {
      if (signalFd >= 0) ::close(signalFd);
      if (wakeFd >= 0) ::close(wakeFd);
      delete argument;
      SetLastError(ERROR_NOT_ENOUGH_MEMORY);
      return 0;
    }
    d.running = true;
    d.serviceName = table[0].lpServiceName;
    // Nothing of an earlier run may remain: with the handler null, a SIGTERM that comes early
    // stays queued until this run registers its own.
    d.handler = nullptr;
    d.handle = 0;
    d.controls.clear();
    d.wakeFd = wakeFd;
    d.serviceMainReturned = false;
  }

  pthread_t thread;
  int rc = pthread_create(&thread, nullptr, serviceMainThread, argument);
  if (rc != 0) {
    delete argument;
    std::lock_guard<std::mutex> hold(d.mutex);
    d.running = false;
    d.wakeFd = -1;
    ::close(signalFd);
    ::close(wakeFd);
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return 0;
  }

  for (;;) {
    // revents starts at 0, so after a poll interrupted by EINTR both tests below fail and the
    // round does no harm.
    pollfd fds[2] = {{signalFd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
    int ready = ::poll(fds, 2, -1);
    if (ready < 0 && errno != EINTR) break;
    if (fds[0].revents & POLLIN) {
      signalfd_siginfo info;
      while (::read(signalFd, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
        LOQ1_TRACE(loq1::kFlow, "Signal %u received: stop control", info.ssi_signo);
        std::lock_guard<std::mutex> hold(d.mutex);
        d.controls.push_back(SERVICE_CONTROL_STOP);
      }
    }
    if (fds[1].revents & POLLIN) drain(wakeFd);
    // Comes before the check for the service main's return, so controls queued ahead of the final
    // wake still reach the handler.
    deliverControls();
    std::lock_guard<std::mutex> hold(d.mutex);
    if (d.serviceMainReturned) break;
  }
  // The thread still uses the mutex and wakeFd when it sets its flag, so it has to be finished
  // before the state is reset and the descriptors are closed. Clearing running under the mutex
  // first also keeps postServiceControl from writing to a closed descriptor.
  pthread_join(thread, nullptr);
  {
    std::lock_guard<std::mutex> hold(d.mutex);
    d.running = false;
    d.handler = nullptr;
    d.handle = 0;
    d.controls.clear();
    d.wakeFd = -1;
  }
  ::close(signalFd);
  ::close(wakeFd);
  return 1;
}

SERVICE_STATUS_HANDLE RegisterServiceCtrlHandlerA(const char* name, LPHANDLER_FUNCTION handler) {
  if (handler == nullptr || name == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER_SVC);
    return 0;
  }
  Dispatcher& d = dispatcher();
  std::lock_guard<std::mutex> hold(d.mutex);
  if (!d.running || d.serviceName != name) {
    SetLastError(ERROR_SERVICE_DOES_NOT_EXIST);
    return 0;
  }
  d.handler = handler;
  // A second registration in the same run replaces the handler and makes the first handle invalid.
  d.handle = ++d.nextHandle;
  // The signal behind such a control was already read from the signalfd, so without this wake poll
  // would sleep on with the control still queued.
  if (!d.controls.empty()) wake(d.wakeFd);  // controls that came before the handler
  return d.handle;
}

int SetServiceStatus(SERVICE_STATUS_HANDLE handle, const SERVICE_STATUS* status) {
  Dispatcher& d = dispatcher();
  svc::ServiceManager* manager;
  std::string name;
  {
    std::lock_guard<std::mutex> hold(d.mutex);
    // Zero is tested separately because d.handle is itself 0 until a handler is registered, and
    // would match.
    if (status == nullptr || handle == 0 || handle != d.handle) {
      SetLastError(ERROR_INVALID_HANDLE);
      return 0;
    }
    manager = d.manager != nullptr ? d.manager : &systemdManager();
    name = d.serviceName;
  }
  if (!manager->report(name, *status)) {
    SetLastError(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
    return 0;
  }
  return 1;
}

namespace svc {

void blockStopSignals(bool alsoInterrupt) {
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  if (alsoInterrupt) sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
}

void ignoreBrokenPipe() {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  sigaction(SIGPIPE, &ignore, nullptr);
}

// Read once at the dispatcher's start, so a call during a run affects only the next one.
void setServiceStartParameters(std::vector<std::string> parameters) {
  Dispatcher& d = dispatcher();
  std::lock_guard<std::mutex> hold(d.mutex);
  d.startParameters = std::move(parameters);
}

// A start-pending report with check point 1 and wait hint 5000 gives "STATUS=start pending, check
// point 1", then "EXTEND_TIMEOUT_USEC=5000000" on a line of its own.
std::string notifyMessage(const SERVICE_STATUS& status) {
  char text[256];
  std::string message;
  switch (status.dwCurrentState) {
    case SERVICE_START_PENDING:
      std::snprintf(text, sizeof text, "STATUS=start pending, check point %u", status.dwCheckPoint);
      message = text;
      break;
    case SERVICE_RUNNING:
      message = "READY=1\nSTATUS=running";
      break;
    case SERVICE_STOP_PENDING:
      std::snprintf(text, sizeof text, "STOPPING=1\nSTATUS=stop pending, check point %u",
                    status.dwCheckPoint);
      message = text;
      break;
    case SERVICE_STOPPED:
      if (status.dwWin32ExitCode == ERROR_SERVICE_SPECIFIC_ERROR) {
        std::snprintf(text, sizeof text,
                      "STATUS=stopped, service-specific exit code %u\nEXIT_STATUS=%u",
                      status.dwServiceSpecificExitCode, status.dwServiceSpecificExitCode);
      } else {
        std::snprintf(text, sizeof text, "STATUS=stopped, exit code %u", status.dwWin32ExitCode);
      }
      message = text;
      break;
    default:
      std::snprintf(text, sizeof text, "STATUS=state %u", status.dwCurrentState);
      message = text;
      break;
  }
  if (status.dwWaitHint != 0 &&
      (status.dwCurrentState == SERVICE_START_PENDING ||
       status.dwCurrentState == SERVICE_STOP_PENDING)) {
    // Milliseconds become microseconds in 64 bits; in 32 bits a hint above 4294967 ms would wrap.
    std::snprintf(text, sizeof text, "\nEXTEND_TIMEOUT_USEC=%llu",
                  static_cast<unsigned long long>(status.dwWaitHint) * 1000ULL);
    message += text;
  }
  return message;
}

void setServiceManager(ServiceManager* manager) {
  Dispatcher& d = dispatcher();
  std::lock_guard<std::mutex> hold(d.mutex);
  d.manager = manager;
}

// Unlike a SIGTERM, which is queued even before a handler exists, a control posted that early is
// refused. The number is passed on unchecked, so the handler has to cope with controls it does not
// know.
bool postServiceControl(DWORD control) {
  Dispatcher& d = dispatcher();
  std::lock_guard<std::mutex> hold(d.mutex);
  if (!d.running || d.handler == nullptr) return false;
  d.controls.push_back(control);
  wake(d.wakeFd);
  return true;
}

SignalWatcher::SignalWatcher(std::function<void(int)> onSignal, bool alsoHangUp)
    : onSignal_(std::move(onSignal)) {
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  if (alsoHangUp) sigaddset(&stop, SIGHUP);
  signalFd_ = signalfd(-1, &stop, SFD_CLOEXEC | SFD_NONBLOCK);
  wakeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  // started_ stays false here, so stop() does nothing and the destructor closes whichever
  // descriptor was opened.
  if (signalFd_ < 0 || wakeFd_ < 0) return;
  started_ = pthread_create(
                 &thread_, nullptr,
                 [](void* self) -> void* {
                   static_cast<SignalWatcher*>(self)->run();
                   return nullptr;
                 },
                 this) == 0;
}

SignalWatcher::~SignalWatcher() {
  stop();
  if (signalFd_ >= 0) ::close(signalFd_);
  if (wakeFd_ >= 0) ::close(wakeFd_);
}

// May be called again, as the destructor does after an explicit stop. It must not be called from
// onSignal, which runs on the very thread joined here.
void SignalWatcher::stop() {
  if (!started_ || stopped_) return;
  stopped_ = true;
  wake(wakeFd_);
  pthread_join(thread_, nullptr);
}

void SignalWatcher::run() {
  for (;;) {
    pollfd fds[2] = {{signalFd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
    int ready = ::poll(fds, 2, -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Signals are looked at before the wake, so one that is ready together with stop() is still
    // handed to onSignal.
    if (fds[0].revents & POLLIN) {
      signalfd_siginfo info;
      while (::read(signalFd_, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
        onSignal_(static_cast<int>(info.ssi_signo));
      }
    }
    if (fds[1].revents & POLLIN) return;
  }
}

}  // namespace svc
