// Test support: a stand-in for the optional network-discovery library, built as libzoxs1API.so in
// a directory only the tests' run path names. It reports loopback hosts only: "localhost" at
// 127.0.0.1, then waits for the stop entry.
#include <condition_variable>
#include <mutex>

#include "framework/proxy/agent_discovery.h"

namespace {
std::mutex mutex;
std::condition_variable changed;
bool stopRequested = false;
}  // namespace

extern "C" int ZOXS_StartLocalNetworkDiscovery(ZOXS_DiscoveryRequest* request) {
  ZOXS_DiscoveredHost host{"localhost", "127.0.0.1", "", "", "", 1};
  if (request && request->callback) request->callback(&host);
  std::unique_lock<std::mutex> lock(mutex);
  changed.wait(lock, [] { return stopRequested; });
  stopRequested = false;  // a stop that came before the start still ends this run
  return 0;
}

extern "C" int ZOXS_StopLocalNetworkDiscovery() {
  {
    std::lock_guard<std::mutex> lock(mutex);
    stopRequested = true;
  }
  changed.notify_all();
  return 0;
}
