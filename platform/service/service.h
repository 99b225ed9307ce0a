// The service skeleton of the product line's service programs: the service entry, the control
// handler and the status reports around one worker thread that runs the program's main routine,
// plus the error handler, the environment from the registry and the administrator check.
//
// Generic: the program gives its service name, its main routine and what a stop control does
// (ServiceDefinition); one service per process.
//
//   svc::ServiceDefinition service{"VARUVA", XO_Main, [] { AGX_Shutdown(1); }};
//   if (!svc::RunService(service)) ErrorHandler("Error: starting as a system service.", GetLastError());
//
// Reports, in order: START_PENDING with check points 1, 2 and 3 (wait hints 5000, 1000, 5000 ms),
// RUNNING once the worker runs, STOP_PENDING (check point 1, wait hint 15000) when a stop or
// shutdown control comes, and STOPPED after the worker has ended and been joined, never before:
// the worker's end is what sets the stop event. A worker that returns a code other than 0 gives
// STOPPED with ERROR_SERVICE_SPECIFIC_ERROR and that code. A worker that ends before RUNNING was
// reported gives no RUNNING report. Stop and shutdown are the only controls accepted; pause and
// continue are not offered (such a control, like interrogate, reports the current state).
//
// Threads: ServiceMain on the dispatcher's service thread, ServiceCtrlHandler on the
// dispatcher's thread, the main routine on the worker thread.
#pragma once

#include <functional>
#include <string>

#include "platform/service/service_manager.h"

namespace svc {

struct ServiceDefinition {
  std::string name;
  // The program's main routine, run on the worker thread with the service's argument vector
  // {service name, start parameters...}. Its result: 0, or the service-specific code of a
  // failed start.
  std::function<int(int argc, char** argv)> run;
  // What a stop or shutdown control does, on the dispatcher's thread, after STOP_PENDING was
  // reported: asks the main routine to end (must not block). Called at most once per run.
  std::function<void()> requestStop;
};

// Runs the service through the dispatcher (StartServiceCtrlDispatcherA with ServiceMain) and
// returns once it has stopped: non-zero; 0 with GetLastError when the dispatcher could not start
// (1063 outside a service manager).
int RunService(const ServiceDefinition& service);

// The code the worker returned in the last run (0 before any).
int ServiceWorkerResult();

// Ends the process with `code` (the last 8 bits reach the parent). Tests replace it; when the
// replacement returns, so do the callers (ErrorHandler, putEnvFromReg).
using ExitHandler = std::function<void(int code)>;
void setExitHandler(ExitHandler handler);
// Flushes standard output and error and ends the process with `code` through the exit handler
// (returns only when a test's handler returns).
void endProcess(int code);

// The fatal end of a start-up: the message at error level, standard error and output flushed,
// one second's sleep (VEN1_Sleep), exit code 1 through the exit handler. Returns 1 only when a
// test's exit handler returned.
int fatalExit(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace svc

// The skeleton's routines by their names. Only the dispatcher and RunService call the first six.
void ServiceMain(DWORD argc, char** argv);
void ServiceCtrlHandler(DWORD control);
// Fills the status record and reports it; on a refused report the stop event is set. Returns
// SetServiceStatus's result.
int SendStatusToSCM(DWORD currentState, DWORD win32ExitCode, DWORD serviceSpecificExitCode,
                    DWORD checkPoint, DWORD waitHint);
// Starts the worker thread: 1, or 0 on failure.
int InitService();
void SignalServiceStop();
// Reports STOPPED with `exitCode` as Win32 code (or ERROR_SERVICE_SPECIFIC_ERROR with
// `serviceSpecificExitCode` when that is not 0), when a status handle exists.
void TerminateService(DWORD exitCode, DWORD serviceSpecificExitCode = 0);

// Writes "ErrorText <%s> return code=%ld" at error level (when text is given), flushes standard
// error and output and ends the process with `code` (the exit handler). 1063 reaches a shell as
// 39: exit codes keep their last 8 bits.
void ErrorHandler(const char* text, DWORD code);

// Loads every value of the registry key "SOFTWARE\Brisk\<part1>\<part2>\<part3>\Environment"
// (local machine) into the environment as NAME=value, each value whole. Returns 0. A key that
// cannot be opened, a value that cannot be put, or a part holding "\" is fatal: its message,
// then standard error and output flushed, one second's sleep (VEN1_Sleep) and exit code 1.
int putEnvFromReg(const char* part1, const char* part2, const char* part3);

// Examines the process's user and groups: writes which administrators' account the process
// belongs to (root: uid or group 0) and whether it acts as it (effective user root). Returns 1
// when the groups could be examined, 0 otherwise; *isRoot (when given) tells whether the
// effective user is root.
int SearchTokenGroupsForSID(bool* isRoot = nullptr);
