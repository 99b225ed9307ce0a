// Choosing the DCH port (candidate ports for an instance name or personality mode, else the one
// port with its retries), publishing the port taken, and reading the ZOXA_DCH_ settings.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <thread>

#include "agent/dch/testsupport/ipc_test_support.h"
#include "agent/dch/transport/ipc_transport.h"
#include "platform/agentutil/productspec.h"
#include "platform/dchshared/zoxa.h"
#include "platform/trace/trace_capture.h"

namespace {

using ipctest::HeldPort;
using ipctest::holdPort;
using ipctest::nextEntry;
using std::chrono::milliseconds;

constexpr int kWaitMs = 10000;
// The default port plus the transport's candidate base, 48219; candidate i of an instance is this
// plus i * step, so it must change together with kCandidateBase.
constexpr long kInstanceBase = 1919 + 46300;

// Restores an environment variable at the end of a test.
class SavedEnv {
 public:
  // Keeps the pointer, not a copy of the name, so the name must outlive the object; the callers
  // pass literals. saved_ stays empty for an unset variable, which the destructor tells apart from
  // one set to an empty text.
  explicit SavedEnv(const char* name) : name_(name) {
    if (const char* value = getenv(name)) saved_ = value;
  }
  ~SavedEnv() {
    if (saved_) {
      setenv(name_, saved_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }
  // A null value unsets the variable; the value to restore stays the one found at construction.
  void set(const char* value) {
    if (value) {
      setenv(name_, value, 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> saved_;
};

// Gives each test a product specification in a scratch directory, no instance name and no
// ZOXA_DCH_PORT, then runs servers whose pauses are logged and whose fatal ends are recorded. A
// test either calls start or startFails, or builds its own server from optionsFor when it needs
// its own clock or recorder.
class PortChoiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/ipc_port_test.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    directory_ = pattern;
    ZOX0_SetProductSpecDirectory(directory_);
    ASSERT_NE(ZOX0_InitializeProductSpec("", 0), 0);
    ZOXA_SetInstanceName(nullptr);
    // A port set in the environment of the test run would otherwise reach the settings and the
    // checks that the variable stays unset.
    port_.set(nullptr);
  }
  void TearDown() override {
    // The server goes first, because its thread may still use the settings and the directory that
    // are withdrawn below.
    server_.reset();
    ZOXA_SetInstanceName(nullptr);
    ZOX0_SetProductSpecDirectory("");
    std::filesystem::remove_all(directory_);
  }

  // The options hold pointers to the fixture's clock and, through the hook, to its exit recorder;
  // both must outlive a server built from them.
  ipcSockOptions optionsFor(uint16_t port) {
    ipcSockOptions options;
    options.dchName = "127.0.0.1";
    options.port = port;
    options.clock = &clock_;
    options.exitHandler = exits_.hook();
    return options;
  }

  // Starts a server and waits for its ready text; the port it took (0 when none came).
  uint16_t start(uint16_t port, ipctest::RecordingClock* clock = nullptr) {
    ipcSockOptions options = optionsFor(port);
    if (clock != nullptr) options.clock = clock;
    // The new server is constructed before the old one is destroyed, so tests that start several
    // reset server_ between them.
    server_ = std::make_unique<ipcSock>(2, 0, options);
    ipctest::Entry ready = nextEntry(*server_, kWaitMs);
    if (ready.result != IPC_OK || ready.text() != "IPC-SERVER_READY") return 0;
    return server_->getPort();
  }

  // Starts a server that must end on a fatal condition; true when the exit handler was called
  // with 1 and no ready text came.
  bool startFails(uint16_t port) {
    server_ = std::make_unique<ipcSock>(2, 0, optionsFor(port));
    std::vector<int> codes = exits_.waitForExit(kWaitMs);
    if (codes != std::vector<int>{1}) return false;
    // By now the exit code has been recorded, so a zero time-out is enough to see that no ready
    // text was queued.
    return nextEntry(*server_, 0).result == IPC_TIMED_OUT;
  }

  // A step s for which base + i * s is free for i = 1 .. count (and within the port range).
  static long findStep(long base, int count) {
    for (int attempt = 0; attempt < 200; ++attempt) {
      // Caps the first candidate so that count steps still fit the port range. For base 48219 and
      // count 2 it is 48220 + 17315 / 2 = 56877, a step of at most 8658, and 48219 + 2 * 8658 =
      // 65535.
      long highest = base + 1 + (65535 - base - 1) / count;
      uint16_t first = ipctest::freePort(static_cast<uint16_t>(base + 1),
                                         static_cast<uint16_t>(highest));
      if (first == 0) continue;
      long step = first - base;
      bool allFree = true;
      for (int i = 2; i <= count && allFree; ++i) {
        // The range is checked before the cast could wrap the number. The port that holdPort takes
        // is let go at once, so the answer holds for this moment only.
        allFree = base + i * step <= 65535 && holdPort(static_cast<uint16_t>(base + i * step));
      }
      if (allFree) return step;
    }
    return 0;
  }

  static std::optional<std::string> item(int number) { return ZOX0_QueryProductSpec(number); }
  static std::optional<std::string> env(const char* name) {
    const char* value = getenv(name);
    return value ? std::optional<std::string>(value) : std::nullopt;
  }

  std::string directory_;
  SavedEnv port_{"ZOXA_DCH_PORT"};
  ipctest::RecordingClock clock_;
  ipctest::ExitRecorder exits_;
  // Declared last and so destroyed first, before the clock and the recorder it points to.
  std::unique_ptr<ipcSock> server_;
};

TEST_F(PortChoiceTest, InstanceNameTriesCandidatesAndPublishesThePortTaken) {
  struct Case {
    const char* what;
    int occupied;    // candidates 1 .. occupied are held by another program
    bool udpOnly;    // ... for UDP only
  };
  const Case cases[] = {
      {"first candidate free", 0, false},
      {"first candidate taken", 1, false},
      {"first candidate half taken", 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TraceCapture trace("error");
    // One candidate more than are occupied: the ones to be held must be free as well, or holding
    // them below would fail.
    long step = findStep(kInstanceBase, c.occupied + 1);
    ASSERT_GT(step, 0) << "no free candidate ports";
    // Set anew in each pass, because a successful start overwrites item 22 with the distance of
    // the candidate taken.
    ASSERT_NE(ZOX0_UpdateProductSpec(22, std::to_string(step).c_str()), 0);
    ZOXA_SetInstanceName("inst1");
    std::vector<HeldPort> held;
    for (int i = 1; i <= c.occupied; ++i) {
      // With udpOnly the TCP half stays free, so the server opens it on this candidate and has to
      // give it back before moving on.
      auto h = holdPort(static_cast<uint16_t>(kInstanceBase + i * step), true, !c.udpOnly);
      ASSERT_TRUE(h);
      held.push_back(std::move(*h));
    }
    // With one candidate occupied and a step of 500 the server should land on 48219 + 2 * 500 =
    // 49219.
    long expected = kInstanceBase + (c.occupied + 1) * step;

    ipctest::RecordingClock clock;
    EXPECT_EQ(start(1919, &clock), expected);
    EXPECT_FALSE(env("ZOXA_DCH_PORT")) << "the environment is not changed while threads run";
    EXPECT_EQ(ZOXA_GetPublishedDchPort(), expected);
    EXPECT_EQ(item(21), std::to_string(expected));
    EXPECT_EQ(item(22), std::to_string((c.occupied + 1) * step));
    EXPECT_EQ(ipcSockOptions::fromSettings().port, expected)
        << "clients in this process follow the published port";
    // One pause even when a candidate was refused: moving on to the next one does not wait.
    EXPECT_EQ(clock.pauses(), std::vector<milliseconds>{milliseconds(1000)});
    // With UDP alone taken there is no such message, since the transport writes it only when both
    // halves are in use.
    if (c.occupied > 0 && !c.udpOnly) {
      EXPECT_TRUE(trace.contains("DCH port number " +
                                 std::to_string(kInstanceBase + step) +
                                 " is already in use, retrying..."));
    }
    if (c.udpOnly) {
      // The TCP half that did open on the refused candidate was closed again.
      EXPECT_TRUE(holdPort(static_cast<uint16_t>(kInstanceBase + step), false, true, false));
    }
    EXPECT_TRUE(exits_.codes().empty());
    // The server points to this pass's clock and must be gone before the clock leaves scope.
    server_.reset();
    port_.set(nullptr);
  }
}

TEST_F(PortChoiceTest, PersonalityModeStartsAtTheConfiguredPortWithTheOffsetAsStep) {
  for (int occupied : {0, 1}) {
    SCOPED_TRACE("occupied " + std::to_string(occupied));
    uint16_t base = ipctest::freePort(1024, 60000);
    ASSERT_NE(base, 0);
    // Makes sure base + step is free too, which is where the server goes when base itself is held.
    long step = findStep(base, 1);
    ASSERT_GT(step, 0);
    // The presence of item 0 switches personality mode on, and with a valid offset item the
    // candidates are then base, base + step and so on.
    ASSERT_NE(ZOX0_UpdateProductSpec(0, "Y"), 0);
    ASSERT_NE(ZOX0_UpdateProductSpec(22, std::to_string(step).c_str()), 0);
    std::optional<HeldPort> held;
    if (occupied) {
      held = holdPort(base);
      ASSERT_TRUE(held);
    }
    // For base 20000 and step 700 this is 20000 when the port is free and 20700 when it is held.
    long expected = base + occupied * step;
    EXPECT_EQ(start(base), expected);
    EXPECT_FALSE(env("ZOXA_DCH_PORT")) << "the environment is not changed while threads run";
    EXPECT_EQ(ZOXA_GetPublishedDchPort(), expected);
    EXPECT_EQ(item(21), std::to_string(expected));
    EXPECT_EQ(item(22), std::to_string(step)) << "personality mode leaves the offset item alone";
    server_.reset();
    port_.set(nullptr);
  }
}

TEST_F(PortChoiceTest, CandidateAbovePortRangeEndsTheProcess) {
  TraceCapture trace("error");
  uint16_t base = ipctest::freePort(1024, 65000);
  auto held = holdPort(base);
  ASSERT_TRUE(held);
  ASSERT_NE(ZOX0_UpdateProductSpec(0, "Y"), 0);
  // Puts candidate 1 at exactly 65536, the first number out of range: base 30000 gives the offset
  // 35536. Candidate 0 is the base, held above, so the search gets that far.
  ASSERT_NE(ZOX0_UpdateProductSpec(22, std::to_string(65536 - base).c_str()), 0);
  EXPECT_TRUE(startFails(base));
  EXPECT_TRUE(trace.contains("All candidate DCH ports are unavailable.  Exiting..."));
  EXPECT_FALSE(env("ZOXA_DCH_PORT"));
  EXPECT_FALSE(item(21));
}

TEST_F(PortChoiceTest, OnePortIsTriedFiveTimes) {
  struct Case {
    const char* what;
    size_t releaseAtPause;  // 0: never
    std::vector<milliseconds> pauses;
    bool starts;
  };
  const milliseconds two(2000), four(4000);
  // The first pause comes before the first attempt, so releasing the port at pause n lets attempt
  // n succeed. The recorded pauses add up to 18 seconds but take no real time.
  const std::vector<Case> cases = {
      {"free at the first attempt", 1, {two}, true},
      {"free at the third attempt", 3, {two, four, four}, true},
      {"free at the fifth attempt", 5, {two, four, four, four, four}, true},
      {"never free", 0, {two, four, four, four, four}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TraceCapture trace("error");
    ASSERT_NE(ZOX0_UpdateProductSpec(3, "TestProduct"), 0);
    uint16_t port = ipctest::freePort();
    auto held = holdPort(port);
    ASSERT_TRUE(held);
    ipctest::RecordingClock clock;
    // Runs on the transport thread from within the pause, so the port is released before the next
    // attempt. It is set before the server exists, because that thread starts pausing as soon as
    // it runs.
    clock.onPause = [&](size_t count) {
      if (count == c.releaseAtPause) held->release();
    };
    ipcSockOptions options = optionsFor(port);
    options.clock = &clock;
    ipctest::ExitRecorder exits;
    options.exitHandler = exits.hook();
    server_ = std::make_unique<ipcSock>(2, 0, options);
    if (c.starts) {
      EXPECT_EQ(nextEntry(*server_, kWaitMs).text(), "IPC-SERVER_READY");
      EXPECT_EQ(ipctest::localPort(server_->getSockTCP()), port);
      EXPECT_TRUE(exits.codes().empty());
    } else {
      EXPECT_EQ(exits.waitForExit(kWaitMs), std::vector<int>{1});
      EXPECT_TRUE(trace.contains(
          "Determine if another copy of TestProduct is already active on this system.  Exiting..."));
      EXPECT_EQ(nextEntry(*server_, 0).result, IPC_TIMED_OUT);
    }
    // Once the server is gone nothing adds to the log or reads the local clock, so the pauses can
    // be compared as final.
    server_.reset();
    EXPECT_EQ(clock.pauses(), c.pauses);
    // Each pause but the first follows a retry message: five pauses go with four messages.
    EXPECT_EQ(trace.count("is currently in use, retrying..."), c.pauses.size() - 1);
    EXPECT_FALSE(env("ZOXA_DCH_PORT")) << "one port is not published";
  }
}

TEST_F(PortChoiceTest, OnePortWithOneHalfTakenEndsAtOnce) {
  for (bool tcpTaken : {true, false}) {
    SCOPED_TRACE(tcpTaken ? "TCP taken" : "UDP taken");
    TraceCapture trace("error");
    uint16_t port = ipctest::freePort();
    // Holds one half only: TCP when tcpTaken is true, UDP otherwise.
    auto held = holdPort(port, !tcpTaken, tcpTaken);
    ASSERT_TRUE(held);
    ipctest::RecordingClock clock;
    ipctest::ExitRecorder exits;
    ipcSockOptions options = optionsFor(port);
    options.clock = &clock;
    options.exitHandler = exits.hook();
    server_ = std::make_unique<ipcSock>(2, 0, options);
    // The transport closes its sockets before it calls the exit handler, so once the code has
    // arrived the port can be examined although the server object still exists.
    EXPECT_EQ(exits.waitForExit(kWaitMs), std::vector<int>{1});
    // The half that did open was closed again.
    EXPECT_TRUE(holdPort(port, tcpTaken, !tcpTaken, false));
    server_.reset();
    // No 4-second pause follows, which shows that a port with one half taken is not tried again.
    EXPECT_EQ(clock.pauses(), std::vector<milliseconds>{milliseconds(2000)});
    EXPECT_TRUE(trace.contains("Determine if another copy of"));
  }
}

TEST_F(PortChoiceTest, InstanceNameWithAnotherPortUsesThatPortAlone) {
  ZOXA_SetInstanceName("inst1");
  uint16_t port = ipctest::freePort();
  EXPECT_EQ(start(port), port);
  // The 2-second pause marks the single-port route; the candidate route would have paused for 1
  // second.
  EXPECT_EQ(clock_.pauses(), std::vector<milliseconds>{milliseconds(2000)});
  EXPECT_FALSE(env("ZOXA_DCH_PORT"));
  EXPECT_FALSE(item(21));
}

TEST_F(PortChoiceTest, TheServerBindsAllInterfaces) {
  uint16_t port = ipctest::freePort();
  ASSERT_EQ(start(port), port);
  for (int fd : {server_->getSockTCP(), server_->getSockUDP()}) {
    sockaddr_in bound{};
    socklen_t length = sizeof(bound);
    ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length), 0);
    EXPECT_EQ(bound.sin_addr.s_addr, htonl(INADDR_ANY));
  }
}

// ---------------------------------------------------------------------------------------------
// Settings

class SettingsTest : public PortChoiceTest {
 protected:
  // These hold the values from before the test and put them back when the fixture is destroyed,
  // even after a failed assertion.
  SavedEnv address_{"ZOXA_DCH_ADDR"};
  SavedEnv timeout_{"ZOXA_DCH_TIMEOUT"};
  SavedEnv trapEmit_{"ZOXA_DCH_TRAPEMIT"};
};

TEST_F(SettingsTest, PortComesFromTheSettingThenItem21ThenTheDefault) {
  struct Case {
    const char* setting;  // nullptr: unset
    const char* item21;   // nullptr: unset
    uint16_t port;
    bool error;
  };
  // Ports from 1 to 65535 count, with blanks around them allowed. A bad setting is traced and
  // gives way to item 21, as "70000" with item "5000" gives 5000; an empty one does so without an
  // error, and a bad item 21 leaves the default.
  const Case cases[] = {
      {nullptr, nullptr, 1919, false}, {"4000", nullptr, 4000, false},
      {" 4001 ", nullptr, 4001, false}, {"65535", nullptr, 65535, false},
      {"65536", nullptr, 1919, true},  {"70000", "5000", 5000, true},
      {"0", nullptr, 1919, true},      {"abc", nullptr, 1919, true},
      {"-5", nullptr, 1919, true},     {"12ab", nullptr, 1919, true},
      {"", "5000", 5000, false},       {nullptr, "5000", 5000, false},
      {nullptr, "99999", 1919, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("setting ") + (c.setting ? c.setting : "unset") + ", item 21 " +
                 (c.item21 ? c.item21 : "unset"));
    TraceCapture trace("error");
    port_.set(c.setting);
    // A null value removes the item, so one case's item 21 does not carry over into the next.
    ASSERT_NE(ZOX0_UpdateProductSpec(21, c.item21), 0);
    // Reads the environment afresh at each call, which lets one process go through all the cases;
    // getEnvVariables would keep its first result.
    ipcSockSettings settings = ipcSock::readEnvVariables();
    EXPECT_EQ(settings.portNo, c.port);
    EXPECT_EQ(trace.contains("Error:"), c.error);
  }
}

TEST_F(SettingsTest, TimeoutTrapEmitAndAddress) {
  struct Case {
    const char* timeout;
    int timeoutSeconds;
    const char* trapEmit;
    int trap;
  };
  // Zero, negative, too large and non-numeric time-outs all fall back to 30 seconds. Trap emission
  // is on for "Yes", "YES" and "y", and off for "No", an empty text or no value.
  const Case cases[] = {
      {nullptr, 30, nullptr, 0}, {"45", 45, "Yes", 1},  {"0", 30, "y", 1},
      {"-3", 30, "No", 0},       {"100000", 30, "", 0}, {"x", 30, "YES", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("timeout ") + (c.timeout ? c.timeout : "unset"));
    timeout_.set(c.timeout);
    trapEmit_.set(c.trapEmit);
    ipcSockSettings settings = ipcSock::readEnvVariables();
    EXPECT_EQ(settings.timeoutSeconds, c.timeoutSeconds);
    EXPECT_EQ(settings.trapEmit, c.trap);
  }
  address_.set("10.1.2.3");
  EXPECT_EQ(ipcSock::readEnvVariables().dchName, "10.1.2.3");
  address_.set(nullptr);
  // Zeroed and filled to one byte less than its size, so the name is terminated even if
  // gethostname cuts it short.
  char host[256] = {};
  ASSERT_EQ(gethostname(host, sizeof(host) - 1), 0);
  EXPECT_EQ(ipcSock::readEnvVariables().dchName, host);
}

TEST_F(SettingsTest, AreReadOncePerProcess) {
  // An earlier test in the same process may already have caused the one read, so the test takes
  // whatever value is kept rather than expecting a particular one.
  int first = ipcSock::getEnvVariables().timeoutSeconds;
  // Chosen to differ from the kept value; with an equal one a second read would go unnoticed.
  timeout_.set(first == 77 ? "78" : "77");
  EXPECT_EQ(ipcSock::getEnvVariables().timeoutSeconds, first);
  EXPECT_EQ(ipcSockOptions::fromSettings().timeoutSeconds, first);
}

}  // namespace
