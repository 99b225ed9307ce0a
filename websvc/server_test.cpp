/*
 * Drives the server's entry points inside the test process, over real HTTP connections where a
 * listener is up and on a manual clock, so that the server's pauses can be measured without being
 * lived through. The fixture owns the temporary directory, the clock and the hub description,
 * which the server reaches through process-wide hooks, so TearDown has to undo those hooks before
 * the next test. Where the listeners cannot bind or no hubs exist, zafstart or startServer runs on
 * the test's own thread and returns by itself. Where the server must serve, zafstart gets a thread
 * of its own and zafstop is called from another.
 */
#include "websvc/server.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <stdlib.h>

#include <cctype>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "framework/base/linked_list.h"
#include "platform/agentutil/testsupport/manual_clock.h"
#include "platform/datahub/datahub.h"
#include "platform/trace/trace_capture.h"
#include "websvc/hub.h"
#include "websvc/hub_file.h"
#include "websvc/hub_list.h"
#include "websvc/http_response.h"
#include "websvc/listeners.h"
#include "websvc/served_directory.h"
#include "websvc/testsupport/temp_dir.h"

namespace {

using websvc_testing::TempDir;

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("ZAF_DIRECTORY", (dir_.path() / "HTML").c_str(), 1);
    ::unsetenv("ZAF_HUB_FILE");
    // The clock is installed by address, so it has to be taken out again in TearDown, before the
    // fixture's member is destroyed.
    WSQL_SetServerClock(&clock_);
  }
  void TearDown() override {
    WSQL_SetServerClock(nullptr);
    WSQL_SetHostServices({});
    WSQL_SetServiceDispatcher(nullptr);
    ZAQ1_ClearSettings();
    ::unsetenv("ZAF_DIRECTORY");
    // A run takes its directory from ZAF_DIRECTORY, as NoHubListInServiceMode checks, so the
    // setting is put back as well as the variable.
    WSQL_Set_Directory("HTML");
    WSQL_SetCurrentAnchor(nullptr);
  }
  // A hub list file of hubs with these aliases; the service names are unique to the test.
  void writeHubs(const std::vector<std::string>& aliases) {
    std::string text = "<ENTERPRISE>\n";
    for (const std::string& alias : aliases) {
      text += "<HUB>\n<VHX_Name>ip:" + alias + "</VHX_Name>\n<Service_Name>" + service(alias) +
              "</Service_Name>\n<Alias>" + alias + "</Alias>\n</HUB>\n";
    }
    dir_.write("HTML/zafxhubs.xml", text + "</ENTERPRISE>\n");
  }
  // Lower case: the hub keeps its service name so.
  std::string service(const std::string& alias) {
    // The process id keeps test processes running side by side on different service names: alias
    // "A" in process 123 gives "svc123_a".
    std::string name = "svc" + std::to_string(::getpid()) + "_" + alias;
    // The cast comes first because tolower is undefined for a negative char.
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return name;
  }
  // Blocks for up to 30 seconds until the listener has published where it listens. A timeout marks
  // the test failed but still returns the default address, so the caller's next request fails too.
  ZAQ1_Address waitPublished(const std::string& alias) {
    ZAQ1_Address address;
    EXPECT_TRUE(ZAQ1_WaitPublished(service(alias).c_str(), std::chrono::seconds(30), &address));
    return address;
  }

  // Every listener fails to bind, so a server run ends by itself.
  void listenersFailToBind() {
    ZAQ1_Settings settings;
    // 99999 lies above 65535, the highest TCP port, so no bind can succeed.
    settings.listen = "*=127.0.0.1:99999";
    ZAQ1_SetSettings(settings);
  }

  TempDir dir_;
  zox::ManualClock clock_;
  // Handed to the anchor as a pointer by the look-up lambdas, so it lives in the fixture and
  // outlasts each run.
  WSQL_LocalHubDescription local_{0, 0, "LOCAL", "HUB_LOCAL", 0, {}};
};

TEST_F(ServerTest, Modes) {
  struct Case {
    bool hasParameters;
    const char* parm;
    bool dispatcherCalled;
    bool serverRan;
    const char* trace;
  };
  // Covers the mode's letter case ("Test", "TEST", "start"), a known word that is not a mode of
  // zafstart ("stop") and the empty parameter. Only the row without parameters may reach the
  // dispatcher.
  const std::vector<Case> cases = {
      {false, "", true, false,
       "*** Error *** Failed to start BriskWebServer as a system service; RC = <1063>"},
      {true, "Test", false, true, "main thread is terminating"},
      {true, "TEST", false, true, "main thread is terminating"},
      {true, "start", false, true, "main thread is terminating"},
      {true, "stop", false, false, "*** Error *** Unsupported parm 'stop'"},
      {true, "", false, false, "*** Error *** Unsupported parm ''"},
  };
  listenersFailToBind();
  // The "start" row needs a look-up that succeeds, or its server would not run; the empty second
  // function just makes the parameter test fail.
  WSQL_SetHostServices({[&](WSQL_Anchor& anchor) {
                          anchor.localHub = &local_;
                          return 0;
                        },
                        nullptr});
  for (const Case& c : cases) {
    bool dispatched = false;
    WSQL_SetServiceDispatcher([&](unsigned* error) {
      // Returning 0 says that the dispatcher did not run, and the code left in *error is the one
      // expected as RC in the first row's trace.
      dispatched = true;
      *error = 1063;
      return 0;
    });
    TraceCapture trace("all");
    WSQL_Anchor anchor;
    anchor.hasParameters = c.hasParameters;
    anchor.parm0 = c.parm;
    EXPECT_EQ(zafstart(&anchor), 0) << c.parm;
    EXPECT_EQ(dispatched, c.dispatcherCalled) << c.parm;
    EXPECT_EQ(trace.contains("main thread is terminating"), c.serverRan) << c.parm;
    // Some rows expect an error trace and others an ordinary one, so a match through either form
    // of the look-up counts.
    EXPECT_TRUE(trace.contains(c.trace, loq1::kError) || trace.contains(c.trace)) << c.parm;
  }
}

TEST_F(ServerTest, StartTakesTheValidateParameter) {
  listenersFailToBind();
  struct Case {
    const char* validate;  // the host's value; null: the lookup fails
    uint32_t flagsBefore;
    uint32_t validateAfter;
    bool hosted;
  };
  // YES sets the flag, NO clears it and another value leaves it alone, which is why MAYBE appears
  // with both starting values. When the look-up fails the anchor is not hosted and no server runs.
  const std::vector<Case> cases = {
      {"YES", 0, WSQL_Anchor::kValidate, true},
      {"NO", WSQL_Anchor::kValidate, 0, true},
      {"MAYBE", WSQL_Anchor::kValidate, WSQL_Anchor::kValidate, true},
      {"MAYBE", 0, 0, true},
      {nullptr, 0, 0, false},
  };
  for (const Case& c : cases) {
    // Both lambdas refer to the case of the current round, so the services are set anew in each
    // one.
    WSQL_SetHostServices({[&](WSQL_Anchor& anchor) {
                            if (c.validate == nullptr) return 1;
                            anchor.localHub = &local_;
                            return 0;
                          },
                          [&](const char* name, const char* value) {
                            // 0 means "has this value": in the YES row the question VALIDATE=YES
                            // gets 0 and VALIDATE=NO gets 1.
                            return std::string(name) == "VALIDATE" && c.validate != nullptr &&
                                           std::string(value) == c.validate
                                       ? 0
                                       : 1;
                          }});
    WSQL_Anchor anchor;
    anchor.hasParameters = true;
    anchor.parm0 = "START";
    anchor.flags = c.flagsBefore;
    TraceCapture trace("all");
    zafstart(&anchor);
    EXPECT_EQ(anchor.flags & WSQL_Anchor::kValidate, c.validateAfter) << c.validate;
    EXPECT_EQ(anchor.hosted(), c.hosted);
    EXPECT_EQ(trace.contains("main thread is terminating"), c.hosted);
    if (c.hosted) {
      // The run ended: completion is signalled, and zafstop returns at once with value 1.
      EXPECT_EQ(anchor.completionFlag, 1);
      auto before = clock_.elapsed();
      int value = 0;
      EXPECT_EQ(waitForServerEnd(&anchor, &value, clock_.now() + std::chrono::seconds(120)), 0);
      EXPECT_EQ(value, 1);
      EXPECT_EQ(clock_.elapsed(), before) << "no waiting, and no 5-second pause when hosted";
      // The wait above used up the completion and reset it. Without setting it again by hand,
      // zafstop would wait out its deadline for a run that is already over.
      anchor.completionFlag = 1;
      anchor.completionValue = 1;
      EXPECT_EQ(zafstop(&anchor), 0);
      EXPECT_EQ(clock_.elapsed(), before);
      EXPECT_TRUE(trace.contains("Wait Complete for Server main thread rc = 0"));
      EXPECT_EQ(anchor.completionFlag, 0) << "the wait resets the completion";
    }
  }
}

TEST_F(ServerTest, TestModeServesUntilStoppedAndJoinsAddedHubs) {
  writeHubs({"A", "B"});
  dir_.write("HTML/index.htm", "start page");
  WSQL_Anchor anchor;
  anchor.hasParameters = true;
  anchor.parm0 = "test";
  TraceCapture trace("all");
  std::thread host([&] { zafstart(&anchor); });
  // Waiting for both addresses makes sure the listeners are up before the requests and the hub
  // look-ups below.
  ZAQ1_Address a = waitPublished("A");
  ZAQ1_Address b = waitPublished("B");
  // Both hubs serve the same directory, so the same page is expected under each hub's own service
  // name.
  for (const auto& [address, alias] : {std::pair{a, "A"}, std::pair{b, "B"}}) {
    httplib::Client client(address.host, address.port);
    auto reply = client.Get("/" + service(alias) + "/index.htm");
    ASSERT_TRUE(reply) << address.port;
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(reply->body, "start page");
  }
  // The alias look-up ignores case, and an unknown alias gives null.
  EXPECT_EQ(startServerThread("b")->getAlias(), "B");
  EXPECT_EQ(startServerThread("nope"), nullptr);
  // A hub added while running runs and is joined at the stop.
  ASSERT_EQ(WSQL_Add_New_Hub("ip:c", service("C").c_str(), "C", nullptr), 0);
  ZAQ1_Address c = waitPublished("C");
  auto added = httplib::Client(c.host, c.port).Get("/" + service("C") + "/index.htm");
  ASSERT_TRUE(added);
  EXPECT_EQ(added->body, "start page");
  EXPECT_TRUE(WSQL_Server_Running());
  auto before = clock_.elapsed();
  EXPECT_EQ(zafstop(&anchor), 0);
  host.join();
  EXPECT_FALSE(WSQL_Server_Running());
  EXPECT_TRUE(trace.contains("Thread for hub C ip:c has terminated."));
  EXPECT_TRUE(trace.contains("Wait Complete for Server main thread rc = 0"));
  // At least, not exactly, 5 seconds, because other waits during the stop may move the same clock.
  EXPECT_GE(clock_.elapsed() - before, std::chrono::seconds(5)) << "the end's pause";
  EXPECT_EQ(WSQL_Get_Hub_List()->size(), 0u);
  for (const ZAQ1_Address& address : {a, b, c}) {
    httplib::Client client(address.host, address.port);
    client.set_connection_timeout(std::chrono::seconds(2));
    EXPECT_FALSE(client.Get("/")) << "no listener answers on " << address.port;
  }
  EXPECT_EQ(WSQL_Add_New_Hub("ip:d", "d", "D", nullptr), 5) << "the server has stopped";
}

// A request held by something no stop reaches keeps its listener thread: the stop waits a few
// seconds for it, then the server ends all the same and the thread is left to run on.
TEST_F(ServerTest, AStopDoesNotWaitForEverForAListenerHeldByARequest) {
  writeHubs({"A"});
  dir_.write("HTML/index.htm", "start page");
  std::mutex mutex;
  std::condition_variable changed;
  // A handshake under the mutex: `entered` tells the test that the request is being held,
  // `released` lets it go.
  bool entered = false, released = false;
  // The probe refers to locals of this test, so it may be removed only after the request has left
  // it and must be gone before the test returns.
  WSQL_SetRequestProbe([&](HttpResponse&) {
    std::unique_lock<std::mutex> lock(mutex);
    entered = true;
    changed.notify_all();
    changed.wait(lock, [&] { return released; });
  });
  WSQL_SetHostServices({[&](WSQL_Anchor& anchor) {
                          anchor.localHub = &local_;
                          return 0;
                        },
                        nullptr});
  WSQL_Anchor anchor;
  anchor.hasParameters = true;
  anchor.parm0 = "START";
  TraceCapture trace("all");
  // A thread cannot be joined with a time limit, so the promise marks the return of zafstart and
  // the future below bounds the wait for it.
  std::promise<void> ended;
  std::thread host([&] {
    zafstart(&anchor);
    ended.set_value();
  });
  ZAQ1_Address a = waitPublished("A");
  std::thread client([&] {
    httplib::Client(a.host, a.port).Get("/" + service("A") + "/index.htm");
  });
  {
    // The stop may be given only once the request is held; an earlier stop could end the listener
    // before there was anything to wait for.
    std::unique_lock<std::mutex> lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(30), [&] { return entered; }));
  }
  // zafstop blocks until the server has ended, so it gets a thread and leaves this one free to
  // release the request.
  std::thread stop([&] { zafstop(&anchor); });
  auto end = ended.get_future();
  // The request is still held here, so a ready future proves that the server ended without it. An
  // EXPECT lets the test go on to the release, which the joins below depend on.
  EXPECT_EQ(end.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  {
    std::lock_guard<std::mutex> lock(mutex);
    released = true;
  }
  changed.notify_all();
  host.join();
  stop.join();
  client.join();
  WSQL_SetRequestProbe(nullptr);
  EXPECT_TRUE(trace.contains("Thread for hub A ip:A did not end after the stop; left running",
                             loq1::kError));
}

TEST_F(ServerTest, NoHubListInServiceMode) {
  TraceCapture trace("all");
  auto before = clock_.elapsed();
  // A null anchor and no hub file: the run ends by itself, and the end's pause is the only thing
  // that moves the clock, hence the exact 5 seconds below.
  EXPECT_EQ(startServer(nullptr), 0);
  EXPECT_TRUE(trace.contains("Error : No hub list", loq1::kError));
  EXPECT_EQ(clock_.elapsed() - before, std::chrono::seconds(5));
  EXPECT_EQ(WSQL_Get_Directory(), (dir_.path() / "HTML").string());
}

}  // namespace
