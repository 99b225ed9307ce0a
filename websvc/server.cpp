#include "websvc/server.h"

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "cli/xml_dom.h"
#include "framework/base/agx_text.h"
#include "framework/base/linked_list.h"
#include "platform/agentutil/clock.h"
#include "platform/hub/sql1.h"
#include "platform/soapclient/soapclient.h"
#include "platform/trace/trace.h"
#include "websvc/catalog.h"
#include "websvc/hub.h"
#include "websvc/hub_file.h"
#include "websvc/hub_list.h"
#include "websvc/listeners.h"
#include "websvc/meta_request.h"
#include "websvc/request.h"
#include "websvc/served_directory.h"
#include "websvc/web_service.h"
#include "websvc/xslt.h"

namespace {

constexpr auto kStopBound = std::chrono::seconds(120);
constexpr auto kEndPause = std::chrono::seconds(5);
constexpr auto kPollStep = std::chrono::milliseconds(10);
// How long after a stop a listener thread may take to end before it is left running.
constexpr auto kListenerEndBound = std::chrono::seconds(4);

std::mutex hostMutex;
WSQL_HostServices hostServices;

std::atomic<zox::Clock*> clockOverride{nullptr};
zox::Clock& serverClock() {
  zox::Clock* clock = clockOverride.load();
  return clock != nullptr ? *clock : zox::systemClock();
}

std::mutex dispatcherMutex;
std::function<int(unsigned*)> serviceDispatcher;

// The server run of this process: whether startServer runs, whether a zafstart or startServer
// is under way, and a stop that came while one was (kept until that run has ended).
std::mutex runMutex;
std::condition_variable runEnded;
bool running = false;
int underWay = 0;
bool stopPending = false;
std::chrono::steady_clock::time_point stopAskedAt;  // real time, with stopPending

// The hub list the last run made (the current hub list until another replaces it).
std::atomic<LinkedList*> lastRunList{nullptr};

// Waits on `condition` under `lock` until `done` or the deadline of the server clock.
template <typename Done>
bool waitUntil(std::condition_variable& condition, std::unique_lock<std::mutex>& lock,
               std::chrono::steady_clock::time_point deadline, Done done) {
  zox::Clock& clock = serverClock();
  if (clock.isReal()) return condition.wait_until(lock, deadline, done);
  // An injected clock moves only when told: poll, and let each step move it.
  while (!done()) {
    if (clock.now() >= deadline) return false;
    condition.wait_for(lock, kPollStep);
    lock.unlock();
    clock.sleepFor(kPollStep);
    lock.lock();
  }
  return true;
}

// Hub statements and calls to other endpoints: stopped (interrupted, and refused from then on) or
// allowed again.
void setOutsideWorkStopped(bool stopped) {
  SQL1_StopStatements(stopped);
  ZAF1_StopRequests(stopped);
}

class UnderWay {
 public:
  UnderWay() {
    std::lock_guard<std::mutex> hold(runMutex);
    ++underWay;
  }
  ~UnderWay() {
    std::lock_guard<std::mutex> hold(runMutex);
    if (--underWay == 0) stopPending = false;
  }
  UnderWay(const UnderWay&) = delete;
  UnderWay& operator=(const UnderWay&) = delete;
};

// The hubs whose listener threads did not end after a stop; under runMutex.
std::vector<WSQL_Hub*>& hubsLeftRunning() {
  static auto* hubs = new std::vector<WSQL_Hub*>;  // kept to the process's end
  return *hubs;
}

// Joins the hub's listener thread. Until a stop comes it waits as long as the listener serves;
// after a stop at most kListenerEndBound, since a request still running then (one waiting on
// something no stop reaches) must not keep the server, and so the process, from ending. False
// when the thread did not end: it is detached and runs on.
bool joinListener(WSQL_Hub& hub) {
  std::thread& thread = hub.listenerThread();
  if (!thread.joinable()) return true;
  std::unique_lock<std::mutex> hold(runMutex);
  while (!hub.listenerEnded().load()) {
    if (stopPending && std::chrono::steady_clock::now() >= stopAskedAt + kListenerEndBound) {
      thread.detach();
      return false;
    }
    runEnded.wait_for(hold, kPollStep);
  }
  hold.unlock();
  thread.join();
  return true;
}

// Joins every hub's listener thread and deletes the hubs, hubs added meanwhile included.
bool joinHubs(LinkedList* list) {
  bool metHub = false;
  std::vector<WSQL_Hub*> ended;
  do {
    LinkedListIter iterator(list);
    while (auto* hub = static_cast<WSQL_Hub*>(iterator.Next())) {
      metHub = true;
      std::string alias = hub->getAlias().substr(0, 255);
      std::string name = hub->getName().substr(0, 255);
      LOQ1_TRACE(loq1::kDetail, "Waiting for hub %s %s termination.", alias.c_str(), name.c_str());
      // A hub whose thread never started has none to join.
      if (!joinListener(*hub)) {
        LOQ1_TRACE(loq1::kError, "Thread for hub %s %s did not end after the stop; left running",
                   alias.c_str(), name.c_str());
        iterator.Remove();
        // Not deleted: the thread still reads it. Kept for the rest of the process.
        std::lock_guard<std::mutex> hold(runMutex);
        hubsLeftRunning().push_back(hub);
        continue;
      }
      LOQ1_TRACE(loq1::kError, "Thread for hub %s %s has terminated.", alias.c_str(),
                 name.c_str());
      iterator.Remove();
      ended.push_back(hub);
    }
  } while (!WSQL_Close_Hub_Additions_If_Empty(list));
  // Deleted only once no listener of any hub runs, so no stop walk can still be reading them.
  for (WSQL_Hub* hub : ended) delete hub;
  return metHub;
}

}  // namespace

void WSQL_SetHostServices(WSQL_HostServices services) {
  std::lock_guard<std::mutex> hold(hostMutex);
  hostServices = std::move(services);
}

void WSQL_SetServerClock(zox::Clock* clock) { clockOverride.store(clock); }

zox::Clock& WSQL_GetServerClock() { return serverClock(); }

void WSQL_SetServiceDispatcher(std::function<int(unsigned*)> dispatcher) {
  std::lock_guard<std::mutex> hold(dispatcherMutex);
  serviceDispatcher = std::move(dispatcher);
}

bool WSQL_Server_Running() {
  std::lock_guard<std::mutex> hold(runMutex);
  return running;
}

int zafstart(WSQL_Anchor* anchor) {
  if (anchor == nullptr) return 0;
  UnderWay underWayGuard;
  if (!anchor->hasParameters) {
    std::function<int(unsigned*)> dispatcher;
    {
      std::lock_guard<std::mutex> hold(dispatcherMutex);
      dispatcher = serviceDispatcher;
    }
    unsigned error = 0;
    int started = dispatcher ? dispatcher(&error) : WSQL_RunService(&error);
    if (started == 0) {
      // Without parameters parm[0] is empty: the message names the service instead.
      LOQ1_TRACE(loq1::kError, "*** Error *** Failed to start %s as a system service; RC = <%d>",
                 anchor->parm0.empty() ? kWebServiceName : anchor->parm0.c_str(),
                 static_cast<int>(error));
    }
    return 0;
  }
  const char* mode = anchor->parm0.c_str();
  if (!WSQL_SupportedMode(mode)) {
    LOQ1_TRACE(loq1::kError, "*** Error *** Unsupported parm '%s'", mode);
  } else if (AGX_CaseCompare(mode, "test") == 0) {
    startServer(anchor);
  } else {  // "START"
    WSQL_HostServices host;
    {
      std::lock_guard<std::mutex> hold(hostMutex);
      host = hostServices;
    }
    if (!host.lookupDescription || host.lookupDescription(*anchor) != 0 ||
        anchor->localHub == nullptr) {
      LOQ1_TRACE(loq1::kError, "Error: no description of the local hub");
      return 0;
    }
    anchor->flags |= WSQL_Anchor::kHosted;
    if (host.testParameter && host.testParameter("VALIDATE", "YES") == 0) {
      anchor->flags |= WSQL_Anchor::kValidate;
    } else if (host.testParameter && host.testParameter("VALIDATE", "NO") == 0) {
      anchor->flags &= ~WSQL_Anchor::kValidate;
    }
    {
      std::lock_guard<std::mutex> hold(anchor->mutex);
      anchor->completionValue = 0;
      anchor->completionFlag = 0;
    }
    startServer(anchor);
  }
  return 0;
}

bool WSQL_SupportedMode(const char* parm0) {
  return parm0 != nullptr &&
         (AGX_CaseCompare(parm0, "test") == 0 || AGX_CaseCompare(parm0, "START") == 0);
}

int zafstop(WSQL_Anchor* anchor) {
  stopServer(anchor);
  return 0;
}

int startServer(WSQL_Anchor* anchor) {
  UnderWay underWayGuard;
  {
    std::lock_guard<std::mutex> hold(runMutex);
    running = true;
    // Statements and outside calls run again, unless a stop has already come for this start.
    if (!stopPending) setOutsideWorkStopped(false);
  }
  WSQL_Set_Directory(VEN1_GetEnv("ZAF_DIRECTORY", "HTML"));
  WSQL_SetCurrentAnchor(anchor);

  // One-time initialisations, in this order.
  ZAF_XML().initializeXML();
  WSQL_XSLT::initOnce();
  WSQL_GetCatalog();
  WSQL_Request::initialize(serverClock());
  // The history snapshot's meta-file; a failure is traced and the server goes on.
  WSQL_ExportRequest::initOnce();

  LinkedList* list = WSQL_build_hub_list(anchor);
  if (list != nullptr) {
    WSQL_Set_Hub_List(list);
    // The emptied list of an earlier run stays set until the next run replaces it.
    delete lastRunList.exchange(list);
    WSQL_Open_Hub_Additions();
    {
      // A stop that came before the listeners start keeps them from starting.
      std::lock_guard<std::mutex> hold(runMutex);
      if (!stopPending) WSQL_ZAQ_StartServers();
    }
    if (!joinHubs(list)) LOQ1_TRACE(loq1::kError, "Error : No hubs on hub list");
  } else {
    LOQ1_TRACE(loq1::kError, "Error : No hub list");
  }
  LOQ1_TRACE(loq1::kFlow, "main thread is terminating");
  {
    std::lock_guard<std::mutex> hold(runMutex);
    running = false;
  }
  runEnded.notify_all();
  if (anchor != nullptr && anchor->hosted()) {
    std::lock_guard<std::mutex> hold(anchor->mutex);
    anchor->completionValue = 1;
    anchor->completionFlag = 1;
    anchor->condition.notify_all();
  } else {
    serverClock().sleepFor(kEndPause);
  }
  return 0;
}

int stopServer(WSQL_Anchor* anchor) {
  {
    // Requests in flight end soon: their statements on the hubs and their calls to other
    // endpoints are interrupted (they answer a fault), so that no request holds its listener
    // thread, and so the stop, for as long as a statement or a peer takes. Then the listeners:
    // requests in flight finish, no new one starts.
    std::lock_guard<std::mutex> hold(runMutex);
    if (underWay > 0 && !stopPending) {
      stopPending = true;
      stopAskedAt = std::chrono::steady_clock::now();
    }
    setOutsideWorkStopped(true);
    WSQL_ZAQ_StopServer();
  }
  auto deadline = serverClock().now() + kStopBound;
  int rc;
  if (anchor != nullptr && anchor->hosted()) {
    int value = 0;
    rc = waitForServerEnd(anchor, &value, deadline);
  } else {
    std::unique_lock<std::mutex> hold(runMutex);
    rc = waitUntil(runEnded, hold, deadline, [] { return !running; }) ? 0 : ETIMEDOUT;
  }
  LOQ1_TRACE(loq1::kFlow, "Wait Complete for Server main thread rc = %d", rc);
  // The request engine ends once no listener can hand it a request any more.
  WSQL_Request::terminate();
  // The process may serve again, or use a hub by itself; not while a request may still run.
  if (rc == 0) setOutsideWorkStopped(false);
  return 0;
}

int waitForServerEnd(WSQL_Anchor* anchor, int* value,
                     std::chrono::steady_clock::time_point deadline) {
  std::unique_lock<std::mutex> hold(anchor->mutex);
  bool ended =
      waitUntil(anchor->condition, hold, deadline, [&] { return anchor->completionFlag != 0; });
  if (value != nullptr) *value = anchor->completionValue;
  anchor->completionValue = 0;
  anchor->completionFlag = 0;
  return ended ? 0 : ETIMEDOUT;
}
