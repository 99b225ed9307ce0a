// The web-services server as the service "BriskWebServer": the service's main function, its
// control handler, its status reports and its worker thread, which runs the server without a
// start record. On Linux the service manager is systemd (platform/service): RUNNING goes out as
// READY=1, STOP_PENDING as STOPPING=1, every report as STATUS=; SIGTERM is the stop control.
//
// The service accepts stop and shutdown only, so pause and continue never arrive from the
// manager; the paused flag they keep suspends nothing. A stop stops the server (bounded by the
// stop's wait), joins the worker, and only then reports STOPPED.
//
// Threads: ServiceMain on the dispatcher's service thread, ServiceCtrlHandler on the dispatcher's
// thread, the server on the worker thread.
#pragma once

#include <functional>

#include "platform/service/service_manager.h"
#include "platform/service/service_state.h"

constexpr const char* kWebServiceName = "BriskWebServer";

// Runs the dispatcher with the one service "BriskWebServer": non-zero once the service has
// stopped, 0 with the error in *error (1063 outside a service manager).
int WSQL_RunService(unsigned* error);

namespace wsql_service {

// Takes every status report; by default SetServiceStatus with the service's status handle. Tests
// install a recording reporter (null: back to the default).
using Reporter = std::function<int(const SERVICE_STATUS& status)>;
void setReporter(Reporter reporter);
// The service state shared by the routines below.
svc::ServiceState& state();

void ServiceMain(DWORD argc, char** argv);
void ServiceCtrlHandler(DWORD control);
int SendStatusToSCM(DWORD state, DWORD win32Code, DWORD serviceCode, DWORD checkPoint,
                    DWORD waitHint);
// Starts the worker thread: 1, or 0.
int InitService();
// The worker's body: the server without a start record; 0.
int ServiceThread();
// Traces "Error: <text>, return code=code." and ends the process with the code (svc::endProcess;
// tests replace its exit handler).
void ErrorHandler(const char* text, long code);
// Loads every value of "SOFTWARE\Brisk\<first>\<second>\<third>\Environment" into the
// environment, each value whole. 0; a missing key, a part holding "\" or a value that cannot be
// put ends the process with exit code 1.
int putEnvFromReg(const char* first, const char* second, const char* third);

}  // namespace wsql_service
