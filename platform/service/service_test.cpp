/*
 * Runs services inside the test process and checks what they report, in which order, and how they
 * end. Manager reports and worker callbacks append text lines to one mutex-guarded EventLog, so a
 * controller thread can wait for a state and then post a control while RunService holds the test's
 * own thread. Other tests take systemd's part over a datagram socket, or replace the exit handler,
 * the sleeper and the registry root so that calls which end the process can be observed. Those
 * replacements, like the manager and the start parameters, are set through free functions, so the
 * fixtures put them back after each test.
 */
#include "platform/service/service.h"

#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/registry/registry.h"
#include "platform/trace/task.h"
#include "platform/trace/trace_capture.h"

namespace {

using namespace std::chrono_literals;

// One line per event, so that reports and the worker's end can be put in order.
class EventLog {
 public:
  void add(const std::string& event) {
    std::lock_guard<std::mutex> hold(mutex_);
    events_.push_back(event);
    changed_.notify_all();
  }
  // Scans the whole log and not just its newest entry, so an event that came before the call is
  // found at once. A timeout of 0ms makes it a plain check; false means the time ran out.
  bool waitFor(const std::string& event, std::chrono::milliseconds timeout = 10s) {
    std::unique_lock<std::mutex> hold(mutex_);
    return changed_.wait_for(hold, timeout, [&] {
      for (const auto& e : events_) {
        if (e == event) return true;
      }
      return false;
    });
  }
  // Hands out a copy, so that the caller can walk through it without the lock while other threads
  // still add events.
  std::vector<std::string> events() {
    std::lock_guard<std::mutex> hold(mutex_);
    return events_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> events_;
};

// Position of `event` in `events`, or -1.
long indexOf(const std::vector<std::string>& events, const std::string& event) {
  auto found = std::find(events.begin(), events.end(), event);
  return found == events.end() ? -1 : static_cast<long>(found - events.begin());
}

// Puts the compared fields into one line, leaving out the service type; start pending with check
// point 1 and hint 5000 gives kPending1.
std::string describe(const SERVICE_STATUS& s) {
  return "state " + std::to_string(s.dwCurrentState) + " cp " + std::to_string(s.dwCheckPoint) +
         " hint " + std::to_string(s.dwWaitHint) + " accepts " +
         std::to_string(s.dwControlsAccepted) + " win32 " + std::to_string(s.dwWin32ExitCode) +
         " specific " + std::to_string(s.dwServiceSpecificExitCode);
}

// A service manager that records every report and can refuse one state.
class RecordingManager : public svc::ServiceManager {
 public:
  explicit RecordingManager(EventLog& log) : log_(log) {}
  bool present() override { return true; }
  bool report(const std::string& name, const SERVICE_STATUS& status) override {
    name_ = name;
    log_.add(describe(status));
    return status.dwCurrentState != refuse_;
  }
  // The state whose report is answered with false, after it has been logged. The service states
  // start at 1, so 0 refuses none.
  DWORD refuse_ = 0;
  std::string name_;

 private:
  EventLog& log_;
};

// A worker that runs until the stop action lets it end, returning `result`.
struct StoppableWorker {
  explicit StoppableWorker(EventLog& eventLog) : log(eventLog) {}
  EventLog& log;
  int result = 0;
  std::mutex mutex;
  std::condition_variable wake;
  bool stop = false;
  std::vector<std::string> arguments;

  // Both callbacks capture this, so the worker object must outlive the service's run. The first
  // blocks until the second sets stop.
  svc::ServiceDefinition definition(const std::string& name) {
    return {name,
            [this](int argc, char** argv) {
              arguments.assign(argv, argv + argc);
              log.add("worker running");
              std::unique_lock<std::mutex> hold(mutex);
              wake.wait(hold, [&] { return stop; });
              log.add("worker ended");
              return result;
            },
            [this] {
              // Logged before stop is set, so the worker cannot log its end ahead of this line.
              log.add("stop requested");
              std::lock_guard<std::mutex> hold(mutex);
              stop = true;
              wake.notify_all();
            }};
  }
};

class ServiceSkeletonTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // The manager is a member of the fixture, so the pointer to it is withdrawn before it is
    // destroyed.
    svc::setServiceManager(nullptr);
    svc::setServiceStartParameters({});
  }
  // Declared before manager, which keeps a reference to it: members are built in this order and
  // destroyed in reverse.
  EventLog log;
  RecordingManager manager{log};
};

// Reports as describe() prints them. State 2 is start pending, 4 running, 3 stop pending and 1
// stopped. Accepts 5 is stop (1) plus shutdown (4); while the start is pending it is 0.
const std::string kPending1 = "state 2 cp 1 hint 5000 accepts 0 win32 0 specific 0";
const std::string kPending2 = "state 2 cp 2 hint 1000 accepts 0 win32 0 specific 0";
const std::string kPending3 = "state 2 cp 3 hint 5000 accepts 0 win32 0 specific 0";
const std::string kRunning = "state 4 cp 0 hint 0 accepts 5 win32 0 specific 0";
const std::string kStopPending = "state 3 cp 1 hint 15000 accepts 5 win32 0 specific 0";
const std::string kStopped = "state 1 cp 0 hint 0 accepts 5 win32 0 specific 0";

TEST(ServiceDispatcher, FailsOutsideAServiceManagerAsAConsoleDoes) {
  ::unsetenv("NOTIFY_SOCKET");
  svc::ServiceDefinition service{"VARUVA", [](int, char**) { return 0; }, [] {}};
  // Cleared first, so that the code checked below cannot be left over from an earlier call.
  SetLastError(0);
  EXPECT_EQ(svc::RunService(service), 0);
  EXPECT_EQ(GetLastError(), ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
  // A table with nothing but its null terminator names no service, which is a bad parameter and
  // not a failed connection.
  SERVICE_TABLE_ENTRYA empty[] = {{nullptr, nullptr}};
  EXPECT_EQ(StartServiceCtrlDispatcherA(empty), 0);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER_SVC);
  // No dispatcher: a handler cannot be registered, a report has no handle.
  EXPECT_EQ(RegisterServiceCtrlHandlerA("VARUVA", ServiceCtrlHandler), 0u);
  EXPECT_EQ(GetLastError(), ERROR_SERVICE_DOES_NOT_EXIST);
  SERVICE_STATUS status;
  EXPECT_EQ(SetServiceStatus(1, &status), 0);
}

TEST_F(ServiceSkeletonTest, StopControlReportsInOrderAndStoppedOnlyAfterTheWorkerEnded) {
  svc::setServiceManager(&manager);
  svc::setServiceStartParameters({"VARUVA_SVC", "NODP"});
  StoppableWorker worker(log);
  svc::ServiceDefinition service = worker.definition("VARUVA");
  // RunService returns only when the service has stopped, so the controls must come from a second
  // thread, and only once RUNNING has been reported.
  std::thread controller([&] {
    ASSERT_TRUE(log.waitFor(kRunning));
    // Interrogate and the controls never offered report the state as it is.
    EXPECT_TRUE(svc::postServiceControl(SERVICE_CONTROL_INTERROGATE));
    EXPECT_TRUE(svc::postServiceControl(SERVICE_CONTROL_PAUSE));
    EXPECT_TRUE(svc::postServiceControl(SERVICE_CONTROL_CONTINUE));
    EXPECT_TRUE(svc::postServiceControl(SERVICE_CONTROL_STOP));
    EXPECT_TRUE(svc::postServiceControl(SERVICE_CONTROL_STOP));  // a second stop does nothing
  });
  EXPECT_NE(svc::RunService(service), 0);
  controller.join();
  // Four RUNNING lines: the first report, then one answer each to interrogate, pause and continue.
  // The two stops give a single stop pending.
  std::vector<std::string> expected = {kPending1,      kPending2,       kPending3,
                                       "worker running", kRunning,      kRunning,
                                       kRunning,       kRunning,        kStopPending,
                                       "stop requested", "worker ended", kStopped};
  std::vector<std::string> events = log.events();
  // The worker may say it runs before or after RUNNING is reported.
  auto running = std::find(events.begin(), events.end(), "worker running");
  ASSERT_NE(running, events.end());
  events.erase(running);
  // Index 3 is "worker running" in the list above; with it gone from both lists the rest must
  // match line by line.
  expected.erase(expected.begin() + 3);
  EXPECT_EQ(events, expected);
  EXPECT_EQ(manager.name_, "VARUVA");
  // The definition's name comes first, as argv[0], followed by the start parameters in the order
  // they were set.
  EXPECT_EQ(worker.arguments, (std::vector<std::string>{"VARUVA", "VARUVA_SVC", "NODP"}));
  EXPECT_EQ(svc::ServiceWorkerResult(), 0);
}

TEST_F(ServiceSkeletonTest, ShutdownIsTreatedLikeStop) {
  svc::setServiceManager(&manager);
  StoppableWorker worker(log);
  svc::ServiceDefinition service = worker.definition("QUIMBO");
  std::thread controller([&] {
    ASSERT_TRUE(log.waitFor(kRunning));
    // Needed besides the wait for RUNNING, because the worker may log its start later than that.
    // The last four lines are checked by position, so this one must be in the log before the
    // shutdown is posted.
    ASSERT_TRUE(log.waitFor("worker running"));
    EXPECT_TRUE(svc::postServiceControl(SERVICE_CONTROL_SHUTDOWN));
  });
  EXPECT_NE(svc::RunService(service), 0);
  controller.join();
  std::vector<std::string> events = log.events();
  ASSERT_GE(events.size(), 4u);
  EXPECT_EQ(events[events.size() - 4], kStopPending);
  EXPECT_EQ(events[events.size() - 3], "stop requested");
  EXPECT_EQ(events[events.size() - 2], "worker ended");
  EXPECT_EQ(events.back(), kStopped);
}

// The worker returns 1 at once, without a stop control. STOPPED then carries 1066, which marks a
// service-specific code, and the 1 itself; the stop action must not be called for a worker that
// has already ended.
TEST_F(ServiceSkeletonTest, AWorkerThatFailsItsStartStopsWithItsServiceSpecificCode) {
  svc::setServiceManager(&manager);
  std::atomic<bool> stopCalled{false};
  svc::ServiceDefinition service{"VARUVA",
                                 [&](int, char**) {
                                   log.add("worker ended");
                                   return 1;
                                 },
                                 [&] { stopCalled = true; }};
  EXPECT_NE(svc::RunService(service), 0);
  std::vector<std::string> events = log.events();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back(), "state 1 cp 0 hint 0 accepts 5 win32 1066 specific 1");
  EXPECT_FALSE(stopCalled);
  EXPECT_EQ(svc::ServiceWorkerResult(), 1);
}

TEST_F(ServiceSkeletonTest, ARefusedRunningReportStopsTheWorkerBeforeStopped) {
  // No controller thread posts a stop here: the refused report alone must bring it, or the worker
  // would wait for ever and RunService with it.
  manager.refuse_ = SERVICE_RUNNING;
  svc::setServiceManager(&manager);
  StoppableWorker worker(log);
  svc::ServiceDefinition service = worker.definition("VARUVA");
  EXPECT_NE(svc::RunService(service), 0);
  std::vector<std::string> events = log.events();
  ASSERT_GE(events.size(), 3u);
  // indexOf gives -1 for a missing event, which would pass the less-than below, so the presence of
  // the stop request is checked separately.
  EXPECT_GE(indexOf(events, "stop requested"), 0);
  EXPECT_LT(indexOf(events, "stop requested"), indexOf(events, "worker ended"));
  EXPECT_EQ(events[events.size() - 2], "worker ended");
  // The worker's own result is 0; the 1063 stands for the refused report and equals
  // ERROR_FAILED_SERVICE_CONTROLLER_CONNECT.
  EXPECT_EQ(events.back(), "state 1 cp 0 hint 0 accepts 5 win32 1063 specific 0");
}

// Plays systemd: a datagram socket as NOTIFY_SOCKET, SIGTERM as the stop.
TEST(ServiceUnderSystemd, NotifiesReadyAndStoppingAndStopsOnSigterm) {
  // Has to come before the threads below are created: a new thread inherits its creator's signal
  // mask, and an unblocked SIGTERM would by default end the whole test process.
  svc::blockStopSignals();
  std::string path = (std::filesystem::temp_directory_path() /
                      ("svc_notify_" + std::to_string(::getpid()))).string();
  ::unlink(path.c_str());
  int sock = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(sock, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // recv gives up after ten seconds, so the systemd thread ends even when an expected message
  // stays away.
  timeval timeout{10, 0};
  ::setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  ::setenv("NOTIFY_SOCKET", path.c_str(), 1);

  EventLog log;
  StoppableWorker worker(log);
  svc::ServiceDefinition service = worker.definition("VARUVA");
  std::vector<std::string> messages;
  std::thread systemd([&] {
    char buffer[1024];
    for (;;) {
      // A datagram socket keeps message boundaries, so one recv yields one report. A time-out or
      // an error gives -1 and ends the thread.
      ssize_t n = ::recv(sock, buffer, sizeof buffer, 0);
      if (n <= 0) return;
      messages.emplace_back(buffer, static_cast<size_t>(n));
      // rfind with position 0 tests for a prefix only. The SIGTERM is tied to READY, so the stop
      // cannot come before the service has announced that it runs.
      if (messages.back().rfind("READY=1", 0) == 0) ::kill(::getpid(), SIGTERM);
      if (messages.back().rfind("STATUS=stopped", 0) == 0) return;
    }
  });
  EXPECT_NE(svc::RunService(service), 0);
  // messages is filled without a lock, so it may be read only after this join.
  systemd.join();
  ::unsetenv("NOTIFY_SOCKET");
  ::close(sock);
  ::unlink(path.c_str());
  // Wait hints are milliseconds and systemd takes microseconds: the hint of 5000 at check point 1
  // becomes 5000000.
  EXPECT_EQ(messages, (std::vector<std::string>{
                          "STATUS=start pending, check point 1\nEXTEND_TIMEOUT_USEC=5000000",
                          "STATUS=start pending, check point 2\nEXTEND_TIMEOUT_USEC=1000000",
                          "STATUS=start pending, check point 3\nEXTEND_TIMEOUT_USEC=5000000",
                          "READY=1\nSTATUS=running",
                          "STOPPING=1\nSTATUS=stop pending, check point 1\nEXTEND_TIMEOUT_USEC=15000000",
                          "STATUS=stopped, exit code 0"}));
  // No waiting here: the worker's end must already be in the log when RunService returns.
  EXPECT_TRUE(log.waitFor("worker ended", 0ms));
}

TEST(ServiceNotify, AFailedStartCarriesItsCode) {
  SERVICE_STATUS stopped;
  stopped.dwCurrentState = SERVICE_STOPPED;
  stopped.dwWin32ExitCode = ERROR_SERVICE_SPECIFIC_ERROR;
  stopped.dwServiceSpecificExitCode = 1;
  // With the service-specific marker as Win32 code, the specific field is the one that counts: its
  // 1 appears both in the text and as EXIT_STATUS.
  EXPECT_EQ(svc::notifyMessage(stopped),
            "STATUS=stopped, service-specific exit code 1\nEXIT_STATUS=1");
}

TEST(ServiceSignals, WatcherHandsOverInterruptAndTerminate) {
  svc::blockStopSignals(true);
  EventLog log;
  svc::SignalWatcher watcher([&](int signal) { log.add("signal " + std::to_string(signal)); });
  ASSERT_TRUE(watcher.started());
  ::kill(::getpid(), SIGINT);
  // Waits until the first signal is logged before the second is sent, so the two are handed over
  // one at a time.
  EXPECT_TRUE(log.waitFor("signal " + std::to_string(SIGINT)));
  ::kill(::getpid(), SIGTERM);
  EXPECT_TRUE(log.waitFor("signal " + std::to_string(SIGTERM)));
  watcher.stop();
}

class ProcessEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // This handler records the code and returns, so the code under test goes on past its exit and
    // the tests can check both the code and the return value.
    svc::setExitHandler([this](int code) { exitCodes.push_back(code); });
    VEN1_SetSleeper([this](unsigned seconds) { sleeps.push_back(seconds); });
    // Process id and test name give each test a directory of its own, also when several test
    // processes run at once.
    root = std::filesystem::temp_directory_path() /
           ("svc_registry_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A process id can come round again, so whatever an earlier run left under this name is
    // removed first.
    std::filesystem::remove_all(root);
    std::filesystem::create_directories(root);
    registry::setRootDirectory(root.string());
  }
  void TearDown() override {
    // The handlers capture this, so they must be gone before the fixture is.
    svc::setExitHandler({});
    VEN1_SetSleeper({});
    registry::setRootDirectory("");
    std::filesystem::remove_all(root);
  }
  // Creates the key that putEnvFromReg opens for the product with "Agent" and "6.1". ASSERT macros
  // need a function returning void, so a failure is only recorded here and the key is returned all
  // the same.
  registry::Key environmentKey(const std::string& product) {
    registry::Key key;
    EXPECT_EQ(registry::createKey(registry::RootKey::kLocalMachine,
                                  "SOFTWARE\\Brisk\\" + product + "\\Agent\\6.1\\Environment",
                                  &key),
              registry::ERROR_SUCCESS);
    return key;
  }
  std::vector<int> exitCodes;
  std::vector<unsigned> sleeps;
  std::filesystem::path root;
};

TEST_F(ProcessEndTest, ErrorHandlerWritesItsTextAndEndsWithTheCode) {
  TraceCapture trace("error");
  ErrorHandler("Error: starting as a system service.", ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
  EXPECT_EQ(exitCodes, std::vector<int>{1063});
  EXPECT_TRUE(trace.contains("ErrorText <Error: starting as a system service.> return code=1063"));
}

TEST_F(ProcessEndTest, PutEnvFromRegReadsEveryValueWhole) {
  registry::Key key = environmentKey("Vorlan");
  // A value of 300 characters and a name of 100 would show a cut-off in a fixed buffer; the
  // ordinary values beside them show that the enumeration goes on.
  std::string longValue(300, 'v');
  ASSERT_EQ(registry::setString(key, "SVC_TEST_SHORT", "one"), registry::ERROR_SUCCESS);
  ASSERT_EQ(registry::setString(key, "SVC_TEST_LONG", longValue), registry::ERROR_SUCCESS);
  ASSERT_EQ(registry::setString(key, std::string(100, 'N'), "after"), registry::ERROR_SUCCESS);
  ASSERT_EQ(registry::setString(key, "SVC_TEST_LAST", "last"), registry::ERROR_SUCCESS);
  TraceCapture trace("flow");
  EXPECT_EQ(putEnvFromReg("Vorlan", "Agent", "6.1"), 0);
  EXPECT_TRUE(exitCodes.empty());
  EXPECT_STREQ(std::getenv("SVC_TEST_SHORT"), "one");
  EXPECT_EQ(std::string(std::getenv("SVC_TEST_LONG")), longValue);
  EXPECT_STREQ(std::getenv(std::string(100, 'N').c_str()), "after");
  EXPECT_STREQ(std::getenv("SVC_TEST_LAST"), "last");
  EXPECT_TRUE(trace.contains("environKey <SOFTWARE\\Brisk\\Vorlan\\Agent\\6.1\\Environment> is used."));
  EXPECT_TRUE(trace.contains("Set Environment <SVC_TEST_SHORT=one>"));
  EXPECT_TRUE(trace.contains("There are 4 environment variables set."));
}

// A key without values is a success, unlike a missing key, which ends the process in the next
// test.
TEST_F(ProcessEndTest, PutEnvFromRegWithAnEmptyKeySetsNothing) {
  environmentKey("Empty");
  TraceCapture trace("flow");
  EXPECT_EQ(putEnvFromReg("Empty", "Agent", "6.1"), 0);
  EXPECT_TRUE(exitCodes.empty());
  EXPECT_TRUE(trace.contains("There are 0 environment variables set."));
}

TEST_F(ProcessEndTest, PutEnvFromRegRefusalsEndTheProcessWithOne) {
  registry::Key key = environmentKey("Bad");
  // An empty name makes the entry "=default value", which has nothing before the equals sign and
  // so cannot become an environment variable.
  ASSERT_EQ(registry::setString(key, "", "default value"), registry::ERROR_SUCCESS);
  // Three refusals: a key that does not exist (2, file not found), a path part that is not
  // accepted (87, invalid parameter) and a value that cannot be put.
  struct Case {
    const char* part1;
    std::string message;
  } cases[] = {
      {"Missing", "Error: Unable to open subkey, rc: 2"},
      {"Bad\\..", "Error: Unable to open subkey, rc: 87"},
      {"Bad", "Error: Unable to put env <=default value>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.part1);
    // Both lists gather entries over the whole test; without the clearing the second case would
    // find {1, 1}.
    exitCodes.clear();
    sleeps.clear();
    TraceCapture trace("error");
    EXPECT_NE(putEnvFromReg(c.part1, "Agent", "6.1"), 0);
    EXPECT_EQ(exitCodes, std::vector<int>{1});
    // One sleep of one second is asked for in each case; the recording sleeper makes it take no
    // time.
    EXPECT_EQ(sleeps, std::vector<unsigned>{1});
    EXPECT_TRUE(trace.contains(c.message));
  }
}

TEST(ServiceAccount, SearchTokenGroupsForSIDTellsWhetherTheProcessRunsAsRoot) {
  // Starts as the opposite of the right answer, so a call that leaves it untouched fails the test.
  bool isRoot = !(::geteuid() == 0);
  EXPECT_EQ(SearchTokenGroupsForSID(&isRoot), 1);
  EXPECT_EQ(isRoot, ::geteuid() == 0);
}

}  // namespace
