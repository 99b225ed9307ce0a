/*
 * Runs the web server under the service dispatcher and reports each change of state.
 * WSQL_RunService blocks in the dispatcher, which calls ServiceMain; that sends the start reports,
 * starts the worker and waits on the stop event. ServiceCtrlHandler answers controls on another
 * thread and ends that wait by signalling the event. Both work on the one object from state() and
 * report through SendStatusToSCM. ErrorHandler and putEnvFromReg stand apart from this path.
 */
#include "websvc/web_service.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <system_error>

#include "platform/registry/registry.h"
#include "platform/service/service.h"
#include "platform/trace/trace.h"
#include "websvc/server.h"

namespace {

// Guards reporter, which can be replaced while service threads are sending reports.
std::mutex hooksMutex;
wsql_service::Reporter reporter;

// Handed to EndService as its callback, so the last report takes the same route as the earlier
// ones.
int report(DWORD state, DWORD win32Code, DWORD serviceCode, DWORD checkPoint, DWORD waitHint) {
  return wsql_service::SendStatusToSCM(state, win32Code, serviceCode, checkPoint, waitHint);
}

// Stops the server and joins the worker, when there is one: the end of every run that started it.
void stopWorker() {
  svc::ServiceState& s = wsql_service::state();
  // There is no thread to join when a start report was refused before InitService, or when
  // InitService failed; join would throw then.
  if (!s.worker.joinable()) return;
  // join returns only once startServer has, so the stop request has to come first.
  stopServer(nullptr);
  s.worker.join();
}

}  // namespace

int WSQL_RunService(unsigned* error) {
  // The dispatcher reads entries up to the null pair, which must stay last.
  SERVICE_TABLE_ENTRYA table[] = {{kWebServiceName, wsql_service::ServiceMain},
                                  {nullptr, nullptr}};
  int rc = StartServiceCtrlDispatcherA(table);
  if (rc == 0 && error != nullptr) *error = GetLastError();
  return rc;
}

namespace wsql_service {

void setReporter(Reporter newReporter) {
  std::lock_guard<std::mutex> hold(hooksMutex);
  reporter = std::move(newReporter);
}

svc::ServiceState& state() {
  static auto* s = new svc::ServiceState();  // never destroyed: the dispatcher's threads use it
  return *s;
}

void ServiceMain(DWORD /*argc*/, char** /*argv*/) {
  svc::ServiceState& s = state();
  // Registration precedes every report because SetServiceStatus needs this handle.
  s.statusHandle = RegisterServiceCtrlHandlerA(kWebServiceName, ServiceCtrlHandler);
  if (s.statusHandle.load() == 0) {
    s.EndService(GetLastError(), report);
    return;
  }
  if (SendStatusToSCM(SERVICE_START_PENDING, 0, 0, 1, 5000) == 0) {
    s.EndService(GetLastError(), report);
    return;
  }
  s.CreateStopEvent();
  // The chain stops at the first failure, so a refused report 2 or 3 means no worker is started.
  // RUNNING goes out only after the thread exists.
  if (SendStatusToSCM(SERVICE_START_PENDING, 0, 0, 2, 1000) == 0 ||
      SendStatusToSCM(SERVICE_START_PENDING, 0, 0, 3, 5000) == 0 || InitService() == 0 ||
      SendStatusToSCM(SERVICE_RUNNING, 0, 0, 0, 0) == 0) {
    // Read before stopWorker, whose calls may overwrite the thread's last error.
    DWORD error = GetLastError();
    stopWorker();
    s.EndService(error, report);
    return;
  }
  // Woken by the stop control or by a refused report, both through SignalServiceStop.
  s.WaitStopEvent();
  stopWorker();
  s.EndService(0, report);
}

void ServiceCtrlHandler(DWORD control) {
  svc::ServiceState& s = state();
  DWORD current = SERVICE_RUNNING;
  switch (control) {
    case SERVICE_CONTROL_STOP:
      // Sent before the signal: once ServiceMain wakes it can report STOPPED, and a pending report
      // must not follow that. The return skips the closing report, which would announce RUNNING.
      SendStatusToSCM(SERVICE_STOP_PENDING, 0, 0, 1, 15000);
      s.SignalServiceStop();
      return;
    case SERVICE_CONTROL_PAUSE:
      if (s.running.load() != 0 && s.paused.load() == 0) {
        SendStatusToSCM(SERVICE_PAUSE_PENDING, 0, 0, 1, 1000);
        s.SuspendServiceThread();
        current = SERVICE_PAUSED;
      }
      break;
    case SERVICE_CONTROL_CONTINUE:
      if (s.running.load() != 0 && s.paused.load() != 0) {
        SendStatusToSCM(SERVICE_CONTINUE_PENDING, 0, 0, 1, 1000);
        s.ResumeServiceThread();
      }
      break;
    case SERVICE_CONTROL_SHUTDOWN:
      return;
    default:
      break;
  }
  SendStatusToSCM(current, 0, 0, 0, 0);
}

int SendStatusToSCM(DWORD currentState, DWORD win32Code, DWORD serviceCode, DWORD checkPoint,
                    DWORD waitHint) {
  SERVICE_STATUS status =
      svc::StatusReport(currentState, win32Code, serviceCode, checkPoint, waitHint);
  Reporter current;
  {
    // The lock covers just the copy, so a reporter may take its own locks or call setReporter
    // without deadlock.
    std::lock_guard<std::mutex> hold(hooksMutex);
    current = reporter;
  }
  int rc = current ? current(status) : SetServiceStatus(state().statusHandle.load(), &status);
  if (rc == 0) {
    // Signalling may change the last error, which ServiceMain reads after a 0 from here.
    DWORD error = GetLastError();
    state().SignalServiceStop();
    SetLastError(error);
  }
  return rc;
}

int InitService() {
  svc::ServiceState& s = state();
  try {
    // Assigning over a joinable thread terminates the program, so an earlier worker must have been
    // joined.
    s.worker = std::thread(ServiceThread);
  } catch (const std::system_error&) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return 0;
  }
  s.running = 1;
  return 1;
}

int ServiceThread() {
  // When the server ends by itself nothing signals the stop event, so the service stays RUNNING
  // until a stop control arrives.
  startServer(nullptr);
  return 0;
}

void ErrorHandler(const char* text, long code) {
  LOQ1_TRACE(loq1::kError, "Error: <%s>, return code=%ld.", text == nullptr ? "" : text, code);
  svc::endProcess(static_cast<int>(code));
}

int putEnvFromReg(const char* first, const char* second, const char* third) {
  std::string key = "SOFTWARE\\Brisk";
  // "WS", "1", "A" give SOFTWARE\Brisk\WS\1\A\Environment.
  for (const char* part : {first, second, third}) {
    // A part names one key: a "\" in it would reach elsewhere in the tree.
    if (part == nullptr || std::strchr(part, '\\') != nullptr) {
      LOQ1_TRACE(loq1::kError, "Error: Unable to open subkey.");
      svc::endProcess(1);
      // Reached when a replaced exit handler lets endProcess return.
      return 1;
    }
    key += "\\";
    key += part;
  }
  key += "\\Environment";
  LOQ1_TRACE(loq1::kDetail, "environKey <%s> is used.", key.c_str());
  registry::Key opened;
  if (registry::openKey(registry::RootKey::kLocalMachine, key, &opened) != registry::ERROR_SUCCESS) {
    LOQ1_TRACE(loq1::kError, "Error: Unable to open subkey.");
    svc::endProcess(1);
    return 1;
  }
  int count = 0;
  for (uint32_t index = 0;; ++index) {
    std::string name;
    std::string data;
    uint32_t type = 0;
    if (registry::enumValue(opened, index, &name, &type, &data) != registry::ERROR_SUCCESS) break;
    std::string value(data.c_str());  // text up to its terminating zero
    std::string assignment = name + "=" + value;
    LOQ1_TRACE(loq1::kDetail, "Set Environment <%s>", assignment.c_str());
    // An existing variable is overwritten, and those set before a failing value stay set.
    if (name.empty() || name.find('=') != std::string::npos ||
        ::setenv(name.c_str(), value.c_str(), 1) != 0) {
      LOQ1_TRACE(loq1::kError, "Error: Unable to put env <%s>", assignment.c_str());
      svc::endProcess(1);
      return 1;
    }
    ++count;
  }
  LOQ1_TRACE(loq1::kDetail, "There are %d environment variables set.", count);
  return 0;
}

}  // namespace wsql_service
