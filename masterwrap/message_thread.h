// The message thread, in place of the hidden window: it waits for the named events
// "Dravik Running" (manual reset) and "Dravik Save" (automatic reset) in the run directory, for
// messages posted to it, and for the system's suspend and resume (logind's PrepareForSleep on the
// system bus, when there is one), and turns them into calls on the agent.
//
// Threads: start() and stop() on the main thread; the procedure runs on the message thread;
// post() from any thread.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include "platform/namedevent/named_event.h"

namespace masterwrap {

// The calls the message thread makes; the agent, or a recording one in tests.
class MessageTarget {
 public:
  virtual ~MessageTarget() = default;
  virtual void Terminate() = 0;
  virtual void SaveConfig() = 0;
  virtual void Suspend() = 0;
  virtual void Resume() = 0;
};

// Messages and power events by their numbers.
constexpr uint32_t WM_QUERYENDSESSION = 0x0011;
constexpr uint32_t WM_QUIT = 0x0012;
constexpr uint32_t WM_ENDSESSION = 0x0016;
constexpr uint32_t WM_POWERBROADCAST = 0x0218;
constexpr uintptr_t PBT_APMQUERYSUSPEND = 0;
constexpr uintptr_t PBT_APMQUERYSTANDBY = 1;
constexpr uintptr_t PBT_APMSUSPEND = 4;
constexpr uintptr_t PBT_APMSTANDBY = 5;
constexpr uintptr_t PBT_APMRESUMESUSPEND = 7;

struct Message {
  uint32_t message = 0;
  uintptr_t wParam = 0;
  intptr_t lParam = 0;
};

// The procedure for one message: allows the end of a session and the query for a suspend (1),
// suspends on suspend or standby, resumes on resume; anything else 0.
intptr_t MessageProcedure(MessageTarget& target, const Message& message);

class MessageThread {
 public:
  explicit MessageThread(MessageTarget& target) : target_(target) {}
  ~MessageThread();
  MessageThread(const MessageThread&) = delete;
  MessageThread& operator=(const MessageThread&) = delete;

  // Creates the two events in `runDirectory` (made owner-only first) and starts the thread.
  // False with the reason when any of it fails (nothing is left running).
  bool start(const std::string& runDirectory, std::string* error);
  // Posts a message to the thread (WM_QUIT ends it).
  void post(const Message& message);
  // Posts WM_QUIT and waits at most `waitMs` for the thread; true when it ended (then joined and
  // the events removed). A thread that does not end is left detached: the caller must then end
  // the process without destroying this object or the target.
  bool stop(int waitMs = 5000);

 private:
  void run();

  MessageTarget& target_;
  namedevent::NamedEvent running_;
  namedevent::NamedEvent save_;
  int wakeFd_ = -1;
  std::mutex mutex_;  // guards queue_ and ended_
  std::condition_variable endedChanged_;
  std::deque<Message> queue_;
  bool ended_ = false;
  std::thread thread_;
};

}  // namespace masterwrap
