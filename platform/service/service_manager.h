// The service control manager as a program sees it: the dispatcher, the control handler's
// registration and the status reports, in the shape the programs of this product line call them.
//
// On Linux the manager is systemd when the process runs under it (NOTIFY_SOCKET is set): status
// reports go out with sd_notify (READY=1 once running, STOPPING=1 when a stop is pending, STATUS=
// with every report, EXTEND_TIMEOUT_USEC= with a wait hint), and SIGTERM is the stop control.
// Outside a service manager the dispatcher fails at once with
// ERROR_FAILED_SERVICE_CONTROLLER_CONNECT (1063), as it does when a service program is started
// from a console.
//
// Threads: StartServiceCtrlDispatcherA runs on the caller's thread (the program's main thread):
// it starts the service's main function on a thread of its own, delivers controls to the
// registered handler on the caller's thread, and returns once the service's main function has
// returned. SIGTERM must be blocked in every thread of the process for the dispatcher to see it:
// call blockStopSignals() first thing in main, before any thread exists.
#pragma once

#include <csignal>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

using DWORD = uint32_t;
using SERVICE_STATUS_HANDLE = uintptr_t;  // 0: none

// Error numbers the service programs test.
constexpr DWORD ERROR_SERVICE_SPECIFIC_ERROR = 1066;
constexpr DWORD ERROR_FAILED_SERVICE_CONTROLLER_CONNECT = 1063;
constexpr DWORD ERROR_SERVICE_ALREADY_RUNNING = 1056;
constexpr DWORD ERROR_SERVICE_DOES_NOT_EXIST = 1060;
constexpr DWORD ERROR_INVALID_PARAMETER_SVC = 87;
constexpr DWORD ERROR_INVALID_HANDLE = 6;
constexpr DWORD ERROR_NOT_ENOUGH_MEMORY = 8;

// Service types, states, controls and accepted controls.
constexpr DWORD SERVICE_WIN32_OWN_PROCESS = 0x10;
constexpr DWORD SERVICE_STOPPED = 1;
constexpr DWORD SERVICE_START_PENDING = 2;
constexpr DWORD SERVICE_STOP_PENDING = 3;
constexpr DWORD SERVICE_RUNNING = 4;
constexpr DWORD SERVICE_CONTINUE_PENDING = 5;
constexpr DWORD SERVICE_PAUSE_PENDING = 6;
constexpr DWORD SERVICE_PAUSED = 7;
constexpr DWORD SERVICE_CONTROL_STOP = 1;
constexpr DWORD SERVICE_CONTROL_PAUSE = 2;
constexpr DWORD SERVICE_CONTROL_CONTINUE = 3;
constexpr DWORD SERVICE_CONTROL_INTERROGATE = 4;
constexpr DWORD SERVICE_CONTROL_SHUTDOWN = 5;
constexpr DWORD SERVICE_ACCEPT_STOP = 1;
constexpr DWORD SERVICE_ACCEPT_PAUSE_CONTINUE = 2;
constexpr DWORD SERVICE_ACCEPT_SHUTDOWN = 4;

struct SERVICE_STATUS {
  DWORD dwServiceType = 0;
  DWORD dwCurrentState = 0;
  DWORD dwControlsAccepted = 0;
  DWORD dwWin32ExitCode = 0;
  DWORD dwServiceSpecificExitCode = 0;
  DWORD dwCheckPoint = 0;
  DWORD dwWaitHint = 0;
};

using LPSERVICE_MAIN_FUNCTIONA = void (*)(DWORD argc, char** argv);
using LPHANDLER_FUNCTION = void (*)(DWORD control);

// The dispatcher's table: entries up to one whose name is null. This layer runs one service per
// process, the first entry.
struct SERVICE_TABLE_ENTRYA {
  const char* lpServiceName;
  LPSERVICE_MAIN_FUNCTIONA lpServiceProc;
};

// The calling thread's last error of this layer's calls.
DWORD GetLastError();
void SetLastError(DWORD code);

// Connects to the service manager and runs the table's first service: its main function gets
// the argument vector {service name, start parameters...} (setServiceStartParameters). Returns
// non-zero once the service's main function has returned; 0 with the last error set when there
// is no service manager (1063), the table is empty (87) or a dispatcher already runs (1056).
int StartServiceCtrlDispatcherA(const SERVICE_TABLE_ENTRYA* table);

// Registers the control handler of the service `name` (the dispatched service's name, compared
// exactly). A handle, or 0 with the last error: 1060 for another name or outside a dispatcher,
// 87 for a null handler.
SERVICE_STATUS_HANDLE RegisterServiceCtrlHandlerA(const char* name, LPHANDLER_FUNCTION handler);

// Reports the service's status to the manager. Non-zero on success; 0 with the last error for an
// unknown handle (6) or when the manager did not take the report.
int SetServiceStatus(SERVICE_STATUS_HANDLE handle, const SERVICE_STATUS* status);

namespace svc {

// Blocks SIGTERM (and, with `alsoInterrupt`, SIGINT) in the calling thread, so that threads
// started afterwards inherit the mask and a dispatcher or SignalWatcher takes the signals.
void blockStopSignals(bool alsoInterrupt = false);

// Ignores SIGPIPE in the whole process: a peer, a pipe or a terminal that goes away makes the
// write fail with EPIPE instead of ending the program. Every long-running program calls it first
// thing in main.
void ignoreBrokenPipe();

// The start parameters the dispatcher passes after the service name (by default none). A unit
// file's ExecStart words after the program name are what main hands in here.
void setServiceStartParameters(std::vector<std::string> parameters);

// The manager the dispatcher talks to. The default is systemd's notify socket; tests install a
// recording manager of their own.
class ServiceManager {
 public:
  virtual ~ServiceManager() = default;
  // True when the process runs under this manager (the dispatcher fails with 1063 otherwise).
  virtual bool present() = 0;
  // Takes one report; false when it could not be delivered.
  virtual bool report(const std::string& serviceName, const SERVICE_STATUS& status) = 0;
};

// The systemd notify message of a report (the text sd_notify sends).
std::string notifyMessage(const SERVICE_STATUS& status);

// Replaces the manager (null: systemd again). The manager must outlive the dispatcher run.
void setServiceManager(ServiceManager* manager);

// Delivers a control to the running dispatcher's handler, on the dispatcher's thread, as the
// manager would. False when no dispatcher runs or no handler is registered yet (the control is
// then dropped).
bool postServiceControl(DWORD control);

// A thread that waits for SIGINT and SIGTERM (blocked in the process with blockStopSignals) and
// calls `onSignal` with the signal number for each; stop() ends and joins it. For programs in a
// console that stop on either signal. With `alsoHangUp` it takes SIGHUP too (the caller blocks it
// in every thread, as blockStopSignals does for the others).
class SignalWatcher {
 public:
  explicit SignalWatcher(std::function<void(int signal)> onSignal, bool alsoHangUp = false);
  ~SignalWatcher();
  SignalWatcher(const SignalWatcher&) = delete;
  SignalWatcher& operator=(const SignalWatcher&) = delete;
  // False when the watching thread could not be started.
  bool started() const { return started_; }
  void stop();

 private:
  void run();
  std::function<void(int)> onSignal_;
  int signalFd_ = -1;
  int wakeFd_ = -1;
  bool started_ = false;
  bool stopped_ = false;
  pthread_t thread_{};
};

}  // namespace svc
