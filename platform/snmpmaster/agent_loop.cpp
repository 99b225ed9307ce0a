// The agent's loop and the requests other threads post to it.
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <mutex>

#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>
#include <net-snmp/agent/net-snmp-agent-includes.h>
#include <net-snmp/library/large_fd_set.h>

#include "platform/snmpmaster/agent_internal.h"
#include "platform/snmpmaster/master_agent.h"

namespace veltro {

namespace {

// net-snmp's descriptor sets, sized once for every descriptor the process may hold.
class LargeSet {
 public:
  explicit LargeSet(int size) { netsnmp_large_fd_set_init(&set_, size); }
  ~LargeSet() { netsnmp_large_fd_set_cleanup(&set_); }
  // A copy could share the set's allocated memory, and both destructors would then release it.
  LargeSet(const LargeSet&) = delete;
  LargeSet& operator=(const LargeSet&) = delete;
  netsnmp_large_fd_set* get() { return &set_; }
  void clear() { NETSNMP_LARGE_FD_ZERO(&set_); }

 private:
  netsnmp_large_fd_set set_;
};

}  // namespace

// Asked on each pass of a running loop, so it logs only when the answer changes. With a budget of
// 100, 99 watched descriptors admit and 100 do not.
bool CMasterAgent::admitSubAgents(int watched) {
  const bool admit = watched < descriptorBudget_;
  if (admit != admittingSubAgents_) {
    admittingSubAgents_ = admit;
    if (admit) {
      QBLog(1, "AgentX connections are taken again.");
    } else {
      QBLog(1, "%d descriptors are in use, the agent's limit: new AgentX connections wait until "
            "a sub-agent goes.", watched);
    }
  }
  return admit;
}

// Blocks until a terminate request or a failed select, then shuts the library down. That clears
// initialised_, so another call returns -1.
int CMasterAgent::Main(const std::function<void()>& running) {
  if (!initialised_) return -1;
  if (running) running();
  LargeSet readable(descriptorSetSize_);
  LargeSet writable(descriptorSetSize_);
  LargeSet exceptional(descriptorSetSize_);
  for (;;) {
    readable.clear();
    writable.clear();
    exceptional.clear();
    int count = 0;
    // Goes in as 1 and is cleared by snmp_select_info2 when the library has a time-out pending;
    // only then is `timeout` given to select.
    int block = 1;
    timeval timeout{};
    if (!suspended_) {
      snmp_select_info2(&count, readable.get(), &timeout, &block);
      netsnmp_external_event_info2(&count, readable.get(), writable.get(), exceptional.get());
      // Every sub-agent holds a descriptor: at the budget the listening socket is not watched,
      // so that connections wait in its queue instead of failing to be taken over and over.
      int watched = 0;
      // Counted before the wake-up pipe is added below, so the pipe does not use up the budget.
      for (int fd = 0; fd < count; ++fd) watched += NETSNMP_LARGE_FD_ISSET(fd, readable.get()) ? 1 : 0;
      if (agentxListener_ >= 0 && !admitSubAgents(watched)) {
        NETSNMP_LARGE_FD_CLR(agentxListener_, readable.get());
      }
    }
    // Watched in every state, so post() can end a select without time-out, even while suspended.
    // select wants the highest descriptor plus one: pipe 12 with count 9 gives 13.
    NETSNMP_LARGE_FD_SET(wakeRead_, readable.get());
    if (wakeRead_ >= count) count = wakeRead_ + 1;
    int ready = netsnmp_large_fd_set_select(count, readable.get(), writable.get(), exceptional.get(),
                                            block != 0 || suspended_ ? nullptr : &timeout);
    if (ready < 0) {
      if (errno == EINTR) continue;
      QBLog(1, "The agent's loop failed: %s", std::strerror(errno));
      break;
    }
    if (NETSNMP_LARGE_FD_ISSET(wakeRead_, readable.get())) {
      // Taken out of set and count, so the library sees only its own descriptors.
      NETSNMP_LARGE_FD_CLR(wakeRead_, readable.get());
      --ready;
      if (!runRequests()) break;
    }
    // Tested again because runRequests may have changed it. Right after a resume the sets are
    // empty and ready is 0, so only time-outs and alarms are handled in this pass.
    if (!suspended_) {
      if (ready > 0) {
        netsnmp_dispatch_external_events2(&ready, readable.get(), writable.get(), exceptional.get());
        snmp_read2(readable.get());
      } else if (ready == 0) {
        snmp_timeout();
      }
      run_alarms();
      netsnmp_check_outstanding_agent_requests();
    }
  }
  QBLog(1, "Agent stopping.");
  shutdownLibrary();
  initialised_ = false;
  return 0;
}

void CMasterAgent::post(Request request) {
  {
    std::lock_guard<std::mutex> hold(requestsMutex_);
    // Queued before the byte is written, so a loop woken by that byte finds the request.
    requests_.push_back(request);
  }
  char byte = 1;
  ssize_t written;
  do {
    written = ::write(wakeWrite_, &byte, 1);
  } while (written < 0 && errno == EINTR);
  // A full pipe already holds a wake-up.
}

void CMasterAgent::Terminate() {
  QBLog(1, "Terminate requested.");
  post(Request::kTerminate);
}

void CMasterAgent::SaveConfig() { post(Request::kSave); }
void CMasterAgent::Suspend() { post(Request::kSuspend); }
void CMasterAgent::Resume() { post(Request::kResume); }

bool CMasterAgent::runRequests() {
  char buffer[256];
  // The pipe is emptied before the queue is taken: a request posted in between leaves its byte for
  // the next pass, whereas the other order could swallow a wake-up. The read end must be
  // non-blocking, or the last read would hang.
  while (::read(wakeRead_, buffer, sizeof buffer) > 0) {
  }
  std::deque<Request> requests;
  {
    std::lock_guard<std::mutex> hold(requestsMutex_);
    // Swapped out under the lock, so that saving does not hold up threads that post.
    requests.swap(requests_);
  }
  // Every request of the batch is done; a terminate among them ends the loop afterwards.
  bool terminate = false;
  for (Request request : requests) {
    switch (request) {
      case Request::kTerminate:
        terminate = true;
        break;
      case Request::kSave:
        save();
        break;
      case Request::kSuspend:
        if (!suspended_) {
          // Saved before the agent goes quiet; a second suspend finds the flag set and saves
          // nothing.
          save();
          suspended_ = true;
          QBLog(1, "Agent suspended.");
        }
        break;
      case Request::kResume:
        if (suspended_) {
          suspended_ = false;
          QBLog(1, "Agent resumed.");
        }
        break;
    }
  }
  return !terminate;
}

// Runs on the loop's thread, through runRequests; SaveConfig and Suspend only queue the request.
void CMasterAgent::save() {
  snmp_store(detail::kAppType);
  ++saves_;
  QBLog(1, "Configuration saved in %s.", storePath().c_str());
}

}  // namespace veltro
