// The message thread's procedure and loop with a recording agent: synthetic messages, the named
// events set as another process would.
#include "masterwrap/message_thread.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace masterwrap {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The calls arrive on the message thread while the test reads them on its own, hence the mutex,
// and calls() returns a copy.
class RecordingAgent : public MessageTarget {
 public:
  void Terminate() override { add("terminate"); }
  void SaveConfig() override { add("save"); }
  void Suspend() override { add("suspend"); }
  void Resume() override { add("resume"); }
  std::vector<std::string> calls() {
    std::lock_guard<std::mutex> hold(mutex_);
    return calls_;
  }
  // Waits until at least count calls are recorded, looking every 5 ms and giving up after 20
  // seconds. More calls also satisfy it, so the exact list is compared separately.
  bool reaches(size_t count) {
    auto deadline = std::chrono::steady_clock::now() + 20s;
    while (calls().size() < count) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }

 private:
  void add(const char* call) {
    std::lock_guard<std::mutex> hold(mutex_);
    calls_.push_back(call);
  }
  std::mutex mutex_;
  std::vector<std::string> calls_;
};

TEST(MessageProcedureTest, PowerAndSessionMessages) {
  struct Case {
    Message message;
    intptr_t result;
    std::vector<std::string> calls;
  };
  const Case cases[] = {
      {{WM_QUERYENDSESSION, 0, 0}, 1, {}},
      {{WM_ENDSESSION, 1, 0}, 0, {}},
      {{WM_POWERBROADCAST, PBT_APMQUERYSUSPEND, 0}, 1, {}},
      {{WM_POWERBROADCAST, PBT_APMQUERYSTANDBY, 0}, 1, {}},
      {{WM_POWERBROADCAST, PBT_APMSUSPEND, 0}, 1, {"suspend"}},
      {{WM_POWERBROADCAST, PBT_APMSTANDBY, 0}, 1, {"suspend"}},
      {{WM_POWERBROADCAST, PBT_APMRESUMESUSPEND, 0}, 1, {"resume"}},
      {{WM_POWERBROADCAST, 18, 0}, 0, {}},  // resume automatic: not acted on
      {{0x0400, 0, 0}, 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.message.message) + "/" + std::to_string(c.message.wParam));
    // A new agent for each case, so that the recorded calls belong to that message alone.
    RecordingAgent agent;
    EXPECT_EQ(MessageProcedure(agent, c.message), c.result);
    EXPECT_EQ(agent.calls(), c.calls);
  }
}

class MessageThreadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array, because mkdtemp replaces the X characters in place.
    char pattern[] = "/tmp/message_thread_XXXXXX";
    dir = ::mkdtemp(pattern);
    // Only named here, not created: start() has to make the directory itself.
    run = (dir / "run").string();
  }
  void TearDown() override { fs::remove_all(dir); }
  // Sets the event by writing one byte to its entry in the run directory. A failed assertion
  // leaves only this helper, and the test goes on.
  void setEvent(const std::string& name) {
    int fd = ::open((run + "/" + name).c_str(), O_WRONLY | O_NONBLOCK);
    ASSERT_GE(fd, 0) << name;
    ASSERT_EQ(::write(fd, "x", 1), 1);
    ::close(fd);
  }
  fs::path dir;
  std::string run;
};

TEST_F(MessageThreadTest, MessagesEventsAndQuit) {
  // Declared before the thread object and so destroyed after it: the destructor of MessageThread
  // may still be waiting for a thread that calls the agent.
  RecordingAgent agent;
  MessageThread thread(agent);
  std::string error;
  ASSERT_TRUE(thread.start(run, &error)) << error;
  thread.post({WM_POWERBROADCAST, PBT_APMSUSPEND, 0});
  thread.post({WM_POWERBROADCAST, PBT_APMRESUMESUSPEND, 0});
  // Each step is awaited before the next. The loop serves a save ahead of posted messages, so
  // sending everything at once could change the order.
  ASSERT_TRUE(agent.reaches(2));
  setEvent("Dravik Save");
  ASSERT_TRUE(agent.reaches(3));
  // A second save counts only because the first has been taken; two settings before a take could
  // merge into one.
  setEvent("Dravik Save");
  ASSERT_TRUE(agent.reaches(4));
  setEvent("Dravik Running");
  ASSERT_TRUE(agent.reaches(5));
  // Running stays set, yet it asks once: setting it again and more messages bring no more.
  setEvent("Dravik Running");
  thread.post({WM_POWERBROADCAST, PBT_APMSUSPEND, 0});
  // The sixth call shows that the loop still serves messages after the terminate request, which
  // does not end the thread.
  ASSERT_TRUE(agent.reaches(6));
  EXPECT_TRUE(thread.stop(5000));
  // The exact list proves that the second setting of Running added no further "terminate".
  EXPECT_EQ(agent.calls(), (std::vector<std::string>{"suspend", "resume", "save", "save",
                                                     "terminate", "suspend"}));
  EXPECT_FALSE(fs::exists(run + "/Dravik Save"));
  EXPECT_FALSE(fs::exists(run + "/Dravik Running"));
}

TEST_F(MessageThreadTest, AnOpenRunDirectoryIsRefused) {
  fs::create_directories(run);
  // The directory exists beforehand and is writable for others; start() must refuse it, not merely
  // tighten it. No thread is started, so the destructor returns at once.
  fs::permissions(run, fs::perms::owner_all | fs::perms::others_write);
  RecordingAgent agent;
  MessageThread thread(agent);
  std::string error;
  EXPECT_FALSE(thread.start(run, &error));
  EXPECT_NE(error.find("others may write"), std::string::npos) << error;
}

}  // namespace
}  // namespace masterwrap
