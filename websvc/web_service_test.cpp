/*
 * Exercises the service routines at three levels. Single controls and reports go to a FakeReporter
 * that takes the place of SetServiceStatus; a whole run passes through the real dispatcher to a
 * RecordingManager; the helpers run with an exit handler that records codes instead of ending the
 * process. The service state is one object shared by all these tests, so a test sets the flags or
 * creates the stop event it relies on.
 */
#include "websvc/web_service.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/agentutil/testsupport/manual_clock.h"
#include "platform/registry/registry.h"
#include "platform/service/service.h"
#include "platform/trace/trace_capture.h"
#include "websvc/served_directory.h"
#include "websvc/server.h"
#include "websvc/testsupport/temp_dir.h"

namespace {

// The part of a status that the tests compare as a sequence, written {state, check point, wait
// hint}.
struct Report {
  DWORD state, checkPoint, waitHint;
  bool operator==(const Report&) const = default;
};

// Lets a failed EXPECT_EQ print readable triples.
std::ostream& operator<<(std::ostream& out, const Report& r) {
  return out << "{" << r.state << "," << r.checkPoint << "," << r.waitHint << "}";
}

// Captures every report for as long as it lives. The installed function holds this object's
// address, so the destructor must restore the default before the members go away.
class FakeReporter {
 public:
  FakeReporter() {
    wsql_service::setReporter([this](const SERVICE_STATUS& status) {
      std::lock_guard<std::mutex> hold(mutex_);
      reports_.push_back({status.dwCurrentState, status.dwCheckPoint, status.dwWaitHint});
      last_ = status;
      // 0 is what SendStatusToSCM treats as a refusal, which makes it signal the stop.
      return refuse_ ? 0 : 1;
    });
  }
  ~FakeReporter() { wsql_service::setReporter(nullptr); }
  std::vector<Report> take() {
    std::lock_guard<std::mutex> hold(mutex_);
    // Empties the list as it returns it, so each call yields just the reports since the one
    // before.
    return std::exchange(reports_, {});
  }
  SERVICE_STATUS last() {
    std::lock_guard<std::mutex> hold(mutex_);
    return last_;
  }
  bool refuse_ = false;

 private:
  std::mutex mutex_;
  std::vector<Report> reports_;
  SERVICE_STATUS last_{};
};

// Calls the handler directly on the test's thread, so every report has arrived when the call
// returns.
TEST(WebServiceControl, HandlerTable) {
  struct Case {
    const char* what;
    int running, paused;
    DWORD control;
    std::vector<Report> reports;
    int pausedAfter;
  };
  // The states are 4 running, 5 continue pending, 6 pause pending and 7 paused. A pause that takes
  // effect gives {6,1,1000} and then {7,0,0}; a control that changes nothing gives only the
  // closing {4,0,0}.
  const std::vector<Case> cases = {
      {"pause while running", 1, 0, SERVICE_CONTROL_PAUSE, {{6, 1, 1000}, {7, 0, 0}}, 1},
      {"pause while paused", 1, 1, SERVICE_CONTROL_PAUSE, {{4, 0, 0}}, 1},
      {"pause before the worker runs", 0, 0, SERVICE_CONTROL_PAUSE, {{4, 0, 0}}, 0},
      {"continue while paused", 1, 1, SERVICE_CONTROL_CONTINUE, {{5, 1, 1000}, {4, 0, 0}}, 0},
      {"continue without a pause", 1, 0, SERVICE_CONTROL_CONTINUE, {{4, 0, 0}}, 0},
      {"interrogate while paused", 1, 1, SERVICE_CONTROL_INTERROGATE, {{4, 0, 0}}, 1},
      {"shutdown sends nothing", 1, 0, SERVICE_CONTROL_SHUTDOWN, {}, 0},
      {"an unknown control", 1, 0, 200, {{4, 0, 0}}, 0},
  };
  FakeReporter reporter;
  svc::ServiceState& state = wsql_service::state();
  for (const Case& c : cases) {
    // Both flags are set for every case, so no row depends on the one before it.
    state.running = c.running;
    state.paused = c.paused;
    wsql_service::ServiceCtrlHandler(c.control);
    EXPECT_EQ(reporter.take(), c.reports) << c.what;
    EXPECT_EQ(state.paused.load(), c.pausedAfter) << c.what;
    EXPECT_FALSE(state.StopSignalled()) << c.what;
  }
  // Stop is tested apart from the table because it needs an event and leaves it signalled.
  state.CreateStopEvent();
  state.running = 1;
  wsql_service::ServiceCtrlHandler(SERVICE_CONTROL_STOP);
  // One report only: the stop branch returns before the closing RUNNING report.
  EXPECT_EQ(reporter.take(), (std::vector<Report>{{3, 1, 15000}}));
  EXPECT_TRUE(state.StopSignalled());
  // The handler never writes running itself; it drops to 0 as part of the signalling.
  EXPECT_EQ(state.running.load(), 0);
  // The state outlives this test, so the flag left by the table is cleared.
  state.paused = 0;
}

TEST(WebServiceControl, StatusReportFields) {
  FakeReporter reporter;
  svc::ServiceState& state = wsql_service::state();
  // A new event starts unsignalled, whatever an earlier test did; the StopSignalled checks below
  // depend on that.
  state.CreateStopEvent();
  EXPECT_EQ(wsql_service::SendStatusToSCM(SERVICE_START_PENDING, 0, 0, 2, 1000), 1);
  // No control is accepted while the service is still starting.
  EXPECT_EQ(reporter.last().dwControlsAccepted, 0u);
  EXPECT_EQ(reporter.last().dwServiceType, SERVICE_WIN32_OWN_PROCESS);
  wsql_service::SendStatusToSCM(SERVICE_STOPPED, 5, 0, 0, 0);
  // 5 is stop (1) plus shutdown (4).
  EXPECT_EQ(reporter.last().dwControlsAccepted, 5u);
  EXPECT_EQ(reporter.last().dwWin32ExitCode, 5u);
  // With a non-zero service code the Win32 code 5 gives way to ERROR_SERVICE_SPECIFIC_ERROR, and
  // 42 travels in its own field.
  wsql_service::SendStatusToSCM(SERVICE_STOPPED, 5, 42, 0, 0);
  EXPECT_EQ(reporter.last().dwWin32ExitCode, ERROR_SERVICE_SPECIFIC_ERROR);
  EXPECT_EQ(reporter.last().dwServiceSpecificExitCode, 42u);
  EXPECT_FALSE(state.StopSignalled());
  reporter.refuse_ = true;
  EXPECT_EQ(wsql_service::SendStatusToSCM(SERVICE_RUNNING, 0, 0, 0, 0), 0);
  EXPECT_TRUE(state.StopSignalled()) << "a refused report ends the service";
}

// A service manager that records the reports the dispatcher passes on.
class RecordingManager : public svc::ServiceManager {
 public:
  // Lets the dispatcher run the service although the test has no real manager.
  bool present() override { return true; }
  bool report(const std::string& name, const SERVICE_STATUS& status) override {
    std::lock_guard<std::mutex> hold(mutex_);
    name_ = name;
    reports_.push_back({status.dwCurrentState, status.dwCheckPoint, status.dwWaitHint});
    // Kept in step with reports_: the same index belongs to the same report.
    exitCodes_.push_back(status.dwWin32ExitCode);
    changed_.notify_all();
    return true;
  }
  // Searches all reports so far, so a state that has already passed still counts. Gives up with
  // false after 30 seconds.
  bool waitForState(DWORD state) {
    std::unique_lock<std::mutex> hold(mutex_);
    return changed_.wait_for(hold, std::chrono::seconds(30), [&] {
      for (const Report& r : reports_) {
        if (r.state == state) return true;
      }
      return false;
    });
  }
  std::mutex mutex_;
  std::condition_variable changed_;
  std::string name_;
  std::vector<Report> reports_;
  std::vector<DWORD> exitCodes_;
};

// Runs the service from dispatcher start to STOPPED with a server that finds no hub list, showing
// that its early end does not stop the service.
TEST(WebServiceMain, StatusSequenceAndStopAfterTheServerEnded) {
  websvc_testing::TempDir dir;
  ::setenv("ZAF_DIRECTORY", dir.string().c_str(), 1);  // no hub list file: the server ends at once
  zox::ManualClock clock;
  WSQL_SetServerClock(&clock);
  RecordingManager manager;
  svc::setServiceManager(&manager);
  TraceCapture trace("all");
  // WSQL_RunService blocks this thread until the service has stopped, so the controls must come
  // from another one.
  std::thread controller([&] {
    // Waiting for RUNNING fixes the order of the reports: the start sequence is complete before
    // the first control is posted.
    ASSERT_TRUE(manager.waitForState(SERVICE_RUNNING));
    EXPECT_TRUE(svc::postServiceControl(SERVICE_CONTROL_INTERROGATE));
    EXPECT_TRUE(svc::postServiceControl(SERVICE_CONTROL_STOP));
  });
  unsigned error = 0;
  EXPECT_NE(WSQL_RunService(&error), 0);
  controller.join();
  // The manager is a local object, so it is uninstalled before it goes out of scope.
  svc::setServiceManager(nullptr);
  WSQL_SetServerClock(nullptr);
  ::unsetenv("ZAF_DIRECTORY");
  WSQL_Set_Directory("HTML");
  EXPECT_EQ(manager.name_, "BriskWebServer");
  // Three start reports with check points 1 to 3, RUNNING, the answer to the interrogation, the
  // pending stop, and STOPPED once the worker is joined.
  EXPECT_EQ(manager.reports_, (std::vector<Report>{{2, 1, 5000},
                                                   {2, 2, 1000},
                                                   {2, 3, 5000},
                                                   {4, 0, 0},
                                                   {4, 0, 0},
                                                   {3, 1, 15000},
                                                   {1, 0, 0}}));
  EXPECT_EQ(manager.exitCodes_.back(), 0u);
  EXPECT_TRUE(trace.contains("Error : No hub list"));
  EXPECT_FALSE(wsql_service::state().worker.joinable()) << "the worker was joined";
}

TEST(WebServiceMain, OutsideAServiceManagerTheDispatcherFails) {
  ::unsetenv("NOTIFY_SOCKET");
  // Starts at 0, so the code expected below can only come from the failure branch of
  // WSQL_RunService.
  unsigned error = 0;
  EXPECT_EQ(WSQL_RunService(&error), 0);
  EXPECT_EQ(error, ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
}

// Records exit codes while it lives. Since its handler returns, code after endProcess runs on,
// which is why putEnvFromReg needs a return after each such call.
class ExitRecorder {
 public:
  ExitRecorder() {
    svc::setExitHandler([this](int code) { codes.push_back(code); });
  }
  ~ExitRecorder() { svc::setExitHandler(nullptr); }
  std::vector<int> codes;
};

TEST(WebServiceHelpers, ErrorHandlerEndsWithItsCode) {
  ExitRecorder exits;
  TraceCapture trace("all");
  wsql_service::ErrorHandler("no dispatcher", 1063);
  EXPECT_EQ(exits.codes, std::vector<int>{1063});
  EXPECT_TRUE(trace.contains("Error: <no dispatcher>, return code=1063."));
}

TEST(WebServiceHelpers, EnvironmentFromTheRegistry) {
  websvc_testing::TempDir dir;
  // Puts the registry in the temporary directory, so the keys created here stay within the test.
  registry::setRootDirectory(dir.string());
  registry::Key key;
  ASSERT_EQ(registry::createKey(registry::RootKey::kLocalMachine,
                                "SOFTWARE\\Brisk\\WS\\1\\A\\Environment", &key),
            registry::ERROR_SUCCESS);
  const std::string longValue(300, 'v');  // longer than the old 80-byte buffers
  ASSERT_EQ(registry::setString(key, "WSQL_TEST_ONE", "1"), registry::ERROR_SUCCESS);
  ASSERT_EQ(registry::setString(key, "WSQL_TEST_LONG", longValue), registry::ERROR_SUCCESS);
  // A key that exists without values must count as success with 0 variables, unlike a missing key.
  ASSERT_EQ(registry::createKey(registry::RootKey::kLocalMachine,
                                "SOFTWARE\\Brisk\\WS\\1\\Empty\\Environment", &key),
            registry::ERROR_SUCCESS);
  ExitRecorder exits;
  TraceCapture trace("all");
  EXPECT_EQ(wsql_service::putEnvFromReg("WS", "1", "A"), 0);
  EXPECT_STREQ(::getenv("WSQL_TEST_ONE"), "1");
  EXPECT_EQ(std::string(::getenv("WSQL_TEST_LONG")), longValue);
  EXPECT_TRUE(trace.contains("There are 2 environment variables set."));
  EXPECT_EQ(wsql_service::putEnvFromReg("WS", "1", "Empty"), 0);
  EXPECT_TRUE(trace.contains("There are 0 environment variables set."));
  EXPECT_TRUE(exits.codes.empty());
  // This call fails when the key is opened, the next one earlier, at the check for a backslash in
  // a part. Each adds one exit code 1.
  wsql_service::putEnvFromReg("WS", "1", "Missing");
  wsql_service::putEnvFromReg("WS", "1\\A", "x");
  EXPECT_EQ(exits.codes, (std::vector<int>{1, 1}));
  EXPECT_TRUE(trace.contains("Error: Unable to open subkey."));
  ::unsetenv("WSQL_TEST_ONE");
  ::unsetenv("WSQL_TEST_LONG");
  registry::setRootDirectory("");
}

}  // namespace
