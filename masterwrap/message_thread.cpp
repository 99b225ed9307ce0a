/*
 * Runs a poll loop on a thread of its own that turns named events, posted messages and logind's
 * sleep signal into calls on a MessageTarget. post() queues a message under the mutex and writes
 * to an eventfd, which wakes run(); run() takes the whole queue and passes each message to
 * MessageProcedure. The sleep signal takes the same way through MessageProcedure, while the two
 * named events call the target directly. stop() posts WM_QUIT and waits for the ended_ flag that
 * run() sets last.
 */
#include "masterwrap/message_thread.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "platform/snmpmaster/master_agent.h"

namespace masterwrap {

intptr_t MessageProcedure(MessageTarget& target, const Message& message) {
  switch (message.message) {
    case WM_QUERYENDSESSION:
      return 1;
    case WM_POWERBROADCAST:
      switch (message.wParam) {
        // A query is only granted; the target is not called until the suspend itself is announced.
        case PBT_APMQUERYSUSPEND:
        case PBT_APMQUERYSTANDBY:
          return 1;
        case PBT_APMSUSPEND:
        case PBT_APMSTANDBY:
          target.Suspend();
          return 1;
        case PBT_APMRESUMESUSPEND:
          target.Resume();
          return 1;
        default:
          return 0;
      }
    default:
      // WM_ENDSESSION among them: a session's end is a stop control of the service manager here.
      return 0;
  }
}

// Waits up to the default five seconds if the thread is still running.
MessageThread::~MessageThread() { stop(); }

bool MessageThread::start(const std::string& runDirectory, std::string* error) {
  if (!namedevent::prepareOwnerOnlyDirectory(runDirectory, error)) return false;
  // If the second create fails the first event already exists, so both are closed.
  if (!running_.create(runDirectory, "Dravik Running", namedevent::NamedEvent::Reset::kManual, error) ||
      !save_.create(runDirectory, "Dravik Save", namedevent::NamedEvent::Reset::kAutomatic, error)) {
    running_.close();
    save_.close();
    return false;
  }
  // Non-blocking, so that run() can read it until it is empty without hanging.
  wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wakeFd_ < 0) {
    *error = std::string("cannot create the message queue: ") + std::strerror(errno);
    running_.close();
    save_.close();
    return false;
  }
  // Set before the thread exists, so no lock is needed and a restart does not see the flag of the
  // previous run.
  ended_ = false;
  try {
    thread_ = std::thread([this] { run(); });
  } catch (const std::system_error& failure) {
    *error = std::string("cannot start the message thread: ") + failure.what();
    ::close(wakeFd_);
    wakeFd_ = -1;
    running_.close();
    save_.close();
    return false;
  }
  return true;
}

void MessageThread::post(const Message& message) {
  // The lock covers the write as well: stop() closes the descriptor under the same mutex, so it
  // cannot vanish between the check and the write. Messages posted before start() or after a
  // completed stop() are dropped.
  std::lock_guard<std::mutex> hold(mutex_);
  if (wakeFd_ < 0) return;
  queue_.push_back(message);
  uint64_t one = 1;
  ssize_t written;
  do {
    written = ::write(wakeFd_, &one, sizeof one);
  } while (written < 0 && errno == EINTR);
}

bool MessageThread::stop(int waitMs) {
  if (!thread_.joinable()) return true;
  post(Message{WM_QUIT, 0, 0});
  bool ended;
  {
    std::unique_lock<std::mutex> hold(mutex_);
    // A std::thread has no join with a time limit, so the flag is waited for instead. Once it is
    // set run() has nothing left but to return, and the join is short.
    ended = endedChanged_.wait_for(hold, std::chrono::milliseconds(waitMs), [&] { return ended_; });
  }
  if (ended) {
    thread_.join();
    running_.close();
    save_.close();
    std::lock_guard<std::mutex> hold(mutex_);
    ::close(wakeFd_);
    wakeFd_ = -1;
  } else {
    // The thread keeps its descriptors; the process is ending.
    QBLog(1, "The message thread did not end within %d ms.", waitMs);
    thread_.detach();
  }
  return ended;
}

namespace {

// logind's PrepareForSleep: true before a suspend, false after the resume.
int onPrepareForSleep(sd_bus_message* message, void* userdata, sd_bus_error*) {
  // sd-bus stores a "b" value in an int, not a bool; a smaller variable would be overrun.
  int starting = 0;
  if (sd_bus_message_read(message, "b", &starting) < 0) return 0;
  auto* target = static_cast<MessageTarget*>(userdata);
  MessageProcedure(*target, Message{WM_POWERBROADCAST,
                                    starting != 0 ? PBT_APMSUSPEND : PBT_APMRESUMESUSPEND, 0});
  return 0;
}

}  // namespace

void MessageThread::run() {
  sd_bus* bus = nullptr;
  sd_bus_slot* slot = nullptr;
  int rc = sd_bus_open_system(&bus);
  if (rc >= 0) {
    rc = sd_bus_match_signal(bus, &slot, "org.freedesktop.login1", "/org/freedesktop/login1",
                             "org.freedesktop.login1.Manager", "PrepareForSleep",
                             onPrepareForSleep, &target_);
  }
  // The bus is optional: after a failure it stays null, and events and posted messages are still
  // served.
  if (rc < 0) {
    QBLog(1, "No system bus (%s): suspend and resume of the system are not followed.",
          std::strerror(-rc));
    sd_bus_slot_unref(slot);
    slot = nullptr;
    sd_bus_flush_close_unref(bus);
    bus = nullptr;
  }

  // Cleared after the first terminate request; otherwise the event that stays set would make each
  // poll return at once.
  bool watchRunning = true;
  for (bool quit = false; !quit;) {
    // Room for the wake descriptor, the save event, the running event and the bus. The first two
    // have fixed places; the others are optional, so their indexes are recorded: without the
    // running event the bus moves from 3 to 2.
    pollfd fds[4];
    nfds_t count = 0;
    fds[count++] = {wakeFd_, POLLIN, 0};
    fds[count++] = {save_.fd(), POLLIN, 0};
    int runningIndex = -1;
    if (watchRunning) {
      runningIndex = static_cast<int>(count);
      fds[count++] = {running_.fd(), POLLIN, 0};
    }
    int busIndex = -1;
    int timeoutMs = -1;
    if (bus != nullptr) {
      busIndex = static_cast<int>(count);
      fds[count++] = {sd_bus_get_fd(bus), static_cast<short>(sd_bus_get_events(bus)), 0};
      // UINT64_MAX means that sd-bus has no deadline. For any other value the loop wakes after a
      // second at the latest and lets the bus check its own timers.
      uint64_t usec = 0;
      if (sd_bus_get_timeout(bus, &usec) >= 0 && usec != UINT64_MAX) timeoutMs = 1000;
    }
    int ready = ::poll(fds, count, timeoutMs);
    if (ready < 0) {
      if (errno == EINTR) continue;
      QBLog(1, "The message thread's wait failed: %s", std::strerror(errno));
      break;
    }
    // A save that came with the stop is done first.
    if ((fds[1].revents & POLLIN) && save_.take()) target_.SaveConfig();
    if (runningIndex >= 0 && (fds[runningIndex].revents & POLLIN) && running_.take()) {
      // A manual-reset event stays set: one terminate request, then the event is no longer
      // waited for.
      target_.Terminate();
      watchRunning = false;
    }
    if (fds[0].revents & POLLIN) {
      uint64_t value;
      // One read returns the sum of the writes and resets the counter; the next fails with EAGAIN
      // and ends the loop.
      while (::read(wakeFd_, &value, sizeof value) > 0) {
      }
      std::deque<Message> messages;
      {
        std::lock_guard<std::mutex> hold(mutex_);
        // Swapped out so that the target is called without the lock; a Suspend() that takes long
        // does not block post().
        messages.swap(queue_);
      }
      for (const Message& message : messages) {
        // Messages queued behind WM_QUIT are discarded.
        if (message.message == WM_QUIT) {
          quit = true;
          break;
        }
        MessageProcedure(target_, message);
      }
    }
    if (bus != nullptr && (busIndex < 0 || fds[busIndex].revents != 0 || ready == 0)) {
      // Each call handles at most one step, so it is repeated until nothing is left or an error is
      // returned.
      while (sd_bus_process(bus, nullptr) > 0) {
      }
    }
  }
  sd_bus_slot_unref(slot);
  sd_bus_flush_close_unref(bus);
  // Last use of the members by this thread: after ended_ is seen, stop() closes the events and the
  // wake descriptor.
  std::lock_guard<std::mutex> hold(mutex_);
  ended_ = true;
  endedChanged_.notify_all();
}

}  // namespace masterwrap
