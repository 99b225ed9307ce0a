// What the benchmarks of the agent's row path share: the timing helpers and a DCH server of the
// agent's own on a free loopback port.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include <future>

#include "agent/core/table_adapters.h"
#include "agent/dch/server/dch_server.h"
#include "agent/dch/testsupport/ipc_test_support.h"
#include "agent/tables/agent_dch_services.h"
#include "agent/tables/samples_list.h"
#include "agent/tables/testsupport/agent_settings_for_test.h"
#include "agent/tables/zox_telmora.h"
#include "platform/framework/control.h"
#include "platform/framework/framework.h"

namespace benchsupport {

using Clock = std::chrono::steady_clock;

inline double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Looks at `done` every 200 microseconds until it holds (true) or `limit` has passed (false).
inline bool waitFor(const std::function<bool()>& done, std::chrono::seconds limit) {
  const auto until = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return true;
}

// A DCH server serving the agent's `services` on a free loopback port, ready; null when it did
// not become ready. `services` must outlive it.
inline std::unique_ptr<dch::DCHserver> startDchServer(AgentDchServices& services) {
  dch::DCHserverOptions options;
  options.transport.dchName = "127.0.0.1";
  options.transport.port = ipctest::freePort(20000, 60000);
  options.services = &services;
  options.exitHandler = [](int) {};
  options.transport.exitHandler = [](int) {};
  options.actionLogHostName = [] { return std::string("bench"); };
  auto server = std::make_unique<dch::DCHserver>(options);
  if (!server->waitUntilReady(std::chrono::seconds(10))) return nullptr;
  return server;
}

// The framework running its main loop, the process's sources registry and the table adapters
// without their data-arrival routine (a bench runs each table's thread itself); all undone, the
// framework stopped and joined, on destruction.
class SamplingRig {
 public:
  SamplingRig() {
    tablestest::settleSettings({{"ZOG_MAXCOLS", "64"}});
    framework = zil::Framework::create(zil::FrameworkOptions{});
    main_ = std::async(std::launch::async, [] { return zilmain(1, nullptr); });
    waitFor([&] { return framework->control().identity().running; }, std::chrono::seconds(10));
    setSamplesList(&sources);
    installTelmoraAdapters();
    TableAdapters adapters = getTableAdapters();
    adapters.waitOnDP = nullptr;
    setTableAdapters(adapters);
  }
  ~SamplingRig() {
    AGX_Shutdown(1);
    main_.wait();
    framework.reset();
    setSamplesList(nullptr);
    setTableAdapters({});
  }
  SamplingRig(const SamplingRig&) = delete;
  SamplingRig& operator=(const SamplingRig&) = delete;

  std::unique_ptr<zil::Framework> framework;
  samplesList sources;

 private:
  std::future<int> main_;
};

}  // namespace benchsupport
