/*
 * Runs a program as the one service of its process and reports its state to the service control
 * manager. RunService stores the definition and enters the dispatcher, which calls ServiceMain;
 * that reports the start, has InitService start the worker thread, then sleeps on the stop event
 * until the worker ends or a status report is refused. Stop controls arrive in ServiceCtrlHandler,
 * which only asks the program to stop: the worker's return is what wakes ServiceMain to join it
 * and report STOPPED. All of them share one Skeleton, where reportOrder may be held while
 * eventMutex is taken, but not the reverse. Helpers for ending the process, loading environment
 * variables from the registry and checking for root membership complete it.
 */
#include "platform/service/service.h"

#include <grp.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "platform/registry/registry.h"
#include "platform/service/service_state.h"
#include "platform/trace/task.h"
#include "platform/trace/trace.h"

namespace {

// The state of the one service of the process.
struct Skeleton {
  // Only the address is kept, so the caller's definition must outlive the run.
  const svc::ServiceDefinition* service = nullptr;
  std::vector<std::string> arguments;  // as ServiceMain received them
  std::atomic<SERVICE_STATUS_HANDLE> handle{0};
  std::atomic<DWORD> currentState{0};

  // Orders RUNNING and STOP_PENDING against the worker's end.
  std::mutex reportOrder;
  // reportOrder guards these three flags, and ServiceMain clears them at the start of a run.
  bool stopPending = false;    // STOP_PENDING reported
  bool stopRequested = false;  // the program's stop action called
  bool workerEnded = false;

  // The stop event (manual reset) and the running flag.
  std::mutex eventMutex;
  std::condition_variable stopEvent;
  // Guarded by eventMutex; it stays true until ServiceMain clears it, so a signal sent before the
  // wait is not lost.
  bool stopSignalled = false;
  std::atomic<int> running{0};

  pthread_t worker{};
  bool workerStarted = false;
  std::atomic<int> workerResult{0};

  std::mutex exitMutex;
  svc::ExitHandler exitHandler;
};

Skeleton& skeleton() {
  static Skeleton* s = new Skeleton();  // never destroyed: the service's threads may outlive main
  return *s;
}

// Ends the process, unless an exit handler is set: then the handler decides, and control comes
// back to the caller if it returns.
void endProcessThroughHandler(int code) {
  Skeleton& s = skeleton();
  svc::ExitHandler handler;
  {
    std::lock_guard<std::mutex> hold(s.exitMutex);
    // The handler is copied and called after the lock is released, so it can itself call
    // setExitHandler without deadlock.
    handler = s.exitHandler;
  }
  // std::_Exit does not flush stdio buffers, so output still held there would be lost.
  std::fflush(stderr);
  std::fflush(stdout);
  if (handler) {
    handler(code);
    return;
  }
  std::_Exit(code);
}

void* serviceThread(void*) {
  Skeleton& s = skeleton();
  // The program gets writable copies of the words, so changes it makes leave the stored arguments
  // intact. The closing null pointer is not counted in argc.
  std::vector<std::string> words = s.arguments;
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  int result = s.service->run(static_cast<int>(words.size()), argv.data());
  {
    std::lock_guard<std::mutex> hold(s.reportOrder);
    // Set before the event is signalled, so that ServiceMain, once awake, sees the worker has
    // ended and does not ask it to stop.
    s.workerEnded = true;
    s.workerResult = result;
  }
  SignalServiceStop();
  return nullptr;
}

// The stop action of the program, once per run.
void requestStopOnce() {
  Skeleton& s = skeleton();
  {
    std::lock_guard<std::mutex> hold(s.reportOrder);
    if (s.stopRequested) return;
    s.stopRequested = true;
  }
  // Called without the lock: the worker needs reportOrder to record its end, so an action that
  // waited for the worker would deadlock. The action is optional.
  if (s.service->requestStop) s.service->requestStop();
}

}  // namespace

namespace svc {

int RunService(const ServiceDefinition& service) {
  Skeleton& s = skeleton();
  s.service = &service;
  s.workerResult = 0;
  SERVICE_TABLE_ENTRYA table[] = {{service.name.c_str(), ServiceMain}, {nullptr, nullptr}};
  return StartServiceCtrlDispatcherA(table);
}

void endProcess(int code) { endProcessThroughHandler(code); }

int ServiceWorkerResult() { return skeleton().workerResult.load(); }

// Returns 1 only when an exit handler returns, which lets callers write "return fatalExit(...)"
// and pass a failure on.
int fatalExit(const char* format, ...) {
  va_list args;
  va_start(args, format);
  LOQ1_VPrintf(loq1::kError, format, args);
  va_end(args);
  std::fflush(stderr);
  std::fflush(stdout);
  VEN1_Sleep(1);
  endProcessThroughHandler(1);
  return 1;
}

void setExitHandler(ExitHandler handler) {
  Skeleton& s = skeleton();
  std::lock_guard<std::mutex> hold(s.exitMutex);
  s.exitHandler = std::move(handler);
}

}  // namespace svc

// Each early exit goes through TerminateService with the last error; when registering the handler
// failed there is no handle, and nothing is reported.
void ServiceMain(DWORD argc, char** argv) {
  Skeleton& s = skeleton();
  s.arguments.assign(argv, argv + argc);
  {
    std::lock_guard<std::mutex> hold(s.reportOrder);
    s.stopPending = false;
    s.stopRequested = false;
    s.workerEnded = false;
  }
  s.workerStarted = false;
  s.handle = RegisterServiceCtrlHandlerA(s.service->name.c_str(), ServiceCtrlHandler);
  if (s.handle == 0) {
    TerminateService(GetLastError());
    return;
  }
  if (!SendStatusToSCM(SERVICE_START_PENDING, 0, 0, 1, 5000)) {
    TerminateService(GetLastError());
    return;
  }
  {
    // Cleared before the worker exists, so the signal of a worker that ends at once cannot be
    // wiped out.
    std::lock_guard<std::mutex> hold(s.eventMutex);
    s.stopSignalled = false;
  }
  // The check point rises with each report, 1, 2, 3, which tells the manager that the start is
  // making progress.
  if (!SendStatusToSCM(SERVICE_START_PENDING, 0, 0, 2, 1000) ||
      !SendStatusToSCM(SERVICE_START_PENDING, 0, 0, 3, 5000)) {
    TerminateService(GetLastError());
    return;
  }
  if (!InitService()) {
    TerminateService(GetLastError());
    return;
  }
  DWORD refused = 0;
  {
    // A worker that already ended, or a stop already pending, makes RUNNING untrue.
    std::lock_guard<std::mutex> hold(s.reportOrder);
    // Check and report share one lock, so RUNNING cannot follow a STOP_PENDING. A refused report
    // also signals the event, so the wait below returns at once.
    if (!s.workerEnded && !s.stopPending &&
        !SendStatusToSCM(SERVICE_RUNNING, 0, 0, 0, 0)) {
      refused = GetLastError();
    }
  }
  {
    std::unique_lock<std::mutex> hold(s.eventMutex);
    // A stop control does not set this event by itself; normally the wait lasts until the
    // program's run has returned.
    s.stopEvent.wait(hold, [&] { return s.stopSignalled; });
  }
  // The event may have come from a refused report: the worker is asked to end all the same, and
  // STOPPED is reported only once it has.
  bool workerEnded;
  {
    std::lock_guard<std::mutex> hold(s.reportOrder);
    workerEnded = s.workerEnded;
  }
  if (!workerEnded) requestStopOnce();
  pthread_join(s.worker, nullptr);
  s.workerStarted = false;
  // A worker that returned 3 is reported as exit code 0 with specific code 3; a RUNNING report
  // refused with error 5 gives 5 and 0, and the worker's result is dropped.
  TerminateService(refused, refused == 0 ? static_cast<DWORD>(s.workerResult.load()) : 0);
}

void ServiceCtrlHandler(DWORD control) {
  Skeleton& s = skeleton();
  switch (control) {
    case SERVICE_CONTROL_STOP:
    case SERVICE_CONTROL_SHUTDOWN: {
      {
        std::lock_guard<std::mutex> hold(s.reportOrder);
        // Repeated stop controls are ignored. After the worker's end STOPPED is due, and a late
        // STOP_PENDING must not follow it.
        if (s.stopPending || s.workerEnded) return;
        s.stopPending = true;
        SendStatusToSCM(SERVICE_STOP_PENDING, 0, 0, 1, 15000);
      }
      requestStopOnce();
      return;
    }
    default:
      // Interrogate, and pause and continue (never offered): the state as it is.
      SendStatusToSCM(s.currentState.load(), 0, 0, 0, 0);
      return;
  }
}

// Answers 0 when the report is refused, with the error in GetLastError. A refusal also wakes
// ServiceMain, since a service that cannot report its state is to end.
int SendStatusToSCM(DWORD currentState, DWORD win32ExitCode, DWORD serviceSpecificExitCode,
                    DWORD checkPoint, DWORD waitHint) {
  Skeleton& s = skeleton();
  SERVICE_STATUS status =
      svc::StatusReport(currentState, win32ExitCode, serviceSpecificExitCode, checkPoint, waitHint);
  // The state is the one reported, also for an interrogation that comes while it is delivered.
  s.currentState = currentState;
  int rc = SetServiceStatus(s.handle, &status);
  if (rc == 0) {
    // Saved and restored around the signal, because callers read the last error after this
    // returns.
    DWORD error = GetLastError();
    SignalServiceStop();
    SetLastError(error);
  }
  return rc;
}

int InitService() {
  Skeleton& s = skeleton();
  int rc = pthread_create(&s.worker, nullptr, serviceThread, nullptr);
  if (rc != 0) {
    // pthread_create returns its error and does not set the last error, which ServiceMain reads;
    // every failure is given this one code.
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return 0;
  }
  s.workerStarted = true;
  s.running = 1;
  return 1;
}

void SignalServiceStop() {
  Skeleton& s = skeleton();
  s.running = 0;
  std::lock_guard<std::mutex> hold(s.eventMutex);
  s.stopSignalled = true;
  s.stopEvent.notify_all();
}

void TerminateService(DWORD exitCode, DWORD serviceSpecificExitCode) {
  Skeleton& s = skeleton();
  if (s.handle != 0) SendStatusToSCM(SERVICE_STOPPED, exitCode, serviceSpecificExitCode, 0, 0);
}

void ErrorHandler(const char* text, DWORD code) {
  if (text != nullptr) {
    LOQ1_Printf(loq1::kError, "ErrorText <%s> return code=%ld", text, static_cast<long>(code));
  }
  endProcessThroughHandler(static_cast<int>(code));
}

// Sets every value found under the Environment key as a process variable, replacing existing ones.
// Parts a, b and c lead to a\b\c\Environment below the fixed prefix. Answers 0, or 1 if a
// failure's exit handler returns; variables set before the failure stay set.
int putEnvFromReg(const char* part1, const char* part2, const char* part3) {
  const char* parts[] = {part1, part2, part3};
  std::string keyPath = "SOFTWARE\\Brisk";
  for (const char* part : parts) {
    // A part names one key: a "\" in it would reach another part of the tree.
    if (part == nullptr || std::strchr(part, '\\') != nullptr) {
      return svc::fatalExit("Error: Unable to open subkey, rc: %d",
                              static_cast<int>(registry::ERROR_INVALID_PARAMETER));
    }
    keyPath += "\\";
    keyPath += part;
  }
  keyPath += "\\Environment";
  LOQ1_TRACE(loq1::kFlow, "environKey <%s> is used.", keyPath.c_str());

  registry::Key key;
  registry::Status rc = registry::openKey(registry::RootKey::kLocalMachine, keyPath, &key);
  if (rc != registry::ERROR_SUCCESS) {
    return svc::fatalExit("Error: Unable to open subkey, rc: %d", static_cast<int>(rc));
  }
  int count = 0;
  for (uint32_t index = 0;; ++index) {
    std::string name;
    std::string data;
    uint32_t type = 0;
    rc = registry::enumValue(key, index, &name, &type, &data);
    if (rc == registry::ERROR_NO_MORE_ITEMS) break;
    if (rc != registry::ERROR_SUCCESS) {
      return svc::fatalExit("Error: Unable to read value %u of environment subkey, rc: %d",
                              index, static_cast<int>(rc));
    }
    // The value as text: up to its first zero byte (a text value's terminator).
    std::string value(data.c_str());
    std::string assignment = name + "=" + value;
    LOQ1_TRACE(loq1::kFlow, "Set Environment <%s>", assignment.c_str());
    // An empty name or one containing "=" cannot be a variable name, so it is refused before
    // setenv.
    if (name.empty() || name.find('=') != std::string::npos ||
        ::setenv(name.c_str(), value.c_str(), 1) != 0) {
      return svc::fatalExit("Error: Unable to put env <%s>", assignment.c_str());
    }
    ++count;
  }
  LOQ1_TRACE(loq1::kFlow, "There are %d environment variables set.", count);
  return 0;
}

// Looks for membership of root in the user and group ids. The result 1 means the groups could be
// read, not that a membership was found; 0 leaves *isRoot unset.
int SearchTokenGroupsForSID(bool* isRoot) {
  int count = ::getgroups(0, nullptr);
  if (count < 0) {
    LOQ1_Printf(loq1::kError, "GetTokenInformation Error %u", static_cast<unsigned>(errno));
    return 0;
  }
  // The extra element keeps the buffer non-empty when there are no supplementary groups.
  std::vector<gid_t> groups(static_cast<size_t>(count) + 1);
  count = ::getgroups(count, groups.data());
  if (count < 0) {
    LOQ1_Printf(loq1::kError, "GetTokenInformation Error %u", static_cast<unsigned>(errno));
    return 0;
  }
  groups.resize(static_cast<size_t>(count));
  // Membership is wider than *isRoot: a process with effective user 1000 and group 0 among its
  // groups is a member, yet *isRoot is false because only the effective user counts there.
  bool member = ::getuid() == 0 || ::geteuid() == 0 || ::getgid() == 0 || ::getegid() == 0;
  for (gid_t group : groups) member = member || group == 0;
  bool effective = ::geteuid() == 0;
  if (isRoot != nullptr) *isRoot = effective;
  if (member) {
    char host[256] = {};
    // One byte less than the zeroed array is offered, so the name stays terminated even when it is
    // cut short.
    if (::gethostname(host, sizeof host - 1) != 0) std::strcpy(host, "localhost");
    std::string account = "NONE_MAPPED";
    group groupRecord;
    group* found = nullptr;
    std::vector<char> buffer(4096);
    // When group 0 has no entry or the lookup fails, the account keeps its placeholder text.
    if (::getgrgid_r(0, &groupRecord, buffer.data(), buffer.size(), &found) == 0 &&
        found != nullptr) {
      account = found->gr_name;
    }
    LOQ1_Printf(loq1::kError, "Current user is a member of Domain <%s> Account <%s>", host,
                account.c_str());
    if (effective) {
      LOQ1_TRACE(loq1::kDetail, "The group SID is enabled.");
    } else {
      LOQ1_Printf(loq1::kError, "The group SID is not enabled.");
    }
  }
  return 1;
}
