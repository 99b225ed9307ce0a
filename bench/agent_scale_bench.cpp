// The agent's whole row path at the default maxima of its groups. Prints one result line:
//
//   scale groups=64 rows=<n> dch_rows_per_s=<n> path_rows_per_s=<n> ratio=<x> lost=<n>
//       (goal: lost=0)
//
// 16 provider threads, each with a connection of its own, send `rows` rows to each of 64 groups
// of one application through the real DCH server (in-process, loopback), waiting for each status
// reply. First a plain consumer per group takes them with dc_waitOnData (the DCH-only rate);
// then the data-arrival thread of each group's table takes them into its row cache, and one
// sample per table through the framework's control layer reads them out again (the whole
// path's rate, from the first send until the last sample returned). Every wait shares the
// process's one data-wait connection. lost: rows acknowledged to a provider and missing from
// the samples (or, for the DCH-only run, from the consumers).
//
// Options: --rows N (2000) rows per group.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/agent_bench_support.h"
#include "agent/core/table_adapters.h"
#include "agent/core/user_data.h"
#include "agent/dch/server/dch_server.h"
#include "agent/dch/testsupport/ipc_test_support.h"
#include "agent/tables/agent_dch_services.h"
#include "agent/tables/samples_list.h"
#include "agent/tables/testsupport/agent_settings_for_test.h"
#include "agent/tables/wait_on_dp.h"
#include "agent/tables/zox_telmora.h"
#include "platform/dchclient/dch_client.h"
#include "platform/framework/control.h"
#include "platform/framework/framework.h"

namespace {

using benchsupport::Clock;
using benchsupport::seconds;
using benchsupport::waitFor;
using namespace std::chrono_literals;

constexpr int kGroups = 64;
constexpr int kProviders = 16;  // each sends for kGroups / kProviders groups
constexpr const char* kApplication = "SCAL";

std::string groupName(int g) { return "G" + std::to_string(g); }


struct Providers {
  std::vector<std::unique_ptr<DchClient>> clients;
  std::vector<uint32_t> handles;  // per group

  bool start(const DchEndpoint& endpoint) {
    DchApplicationDefinition application{kApplication, "Scale", {}};
    for (int g = 0; g < kGroups; ++g) {
      application.groups.push_back({groupName(g), "Rows", 'S', 3600, "APIS", 'N',
                                    "NAME,D,16, , ,Name;N,C,4, , ,Number"});
    }
    for (int p = 0; p < kProviders; ++p) clients.push_back(std::make_unique<DchClient>(endpoint));
    int status = 0;
    if (clients[0]->dp_register(&status, application) != 0) return false;
    handles.assign(kGroups, 0);
    for (int g = 0; g < kGroups; ++g) {
      if (clients[g % kProviders]->dp_online(&status, &handles[g], kApplication, groupName(g),
                                             "src") != 0) {
        return false;
      }
    }
    return true;
  }

  // Sends `rows` rows to every group, the providers side by side; the rows acknowledged.
  long send(int rows) {
    std::atomic<long> acknowledged{0};
    std::vector<std::thread> threads;
    for (int p = 0; p < kProviders; ++p) {
      threads.emplace_back([&, p] {
        for (int i = 0; i < rows; ++i) {
          for (int g = p; g < kGroups; g += kProviders) {
            std::vector<uint8_t> row;
            uint32_t rowSize = 0;
            int status = 0;
            char name[32];
            std::snprintf(name, sizeof(name), "g%dr%d", g, i);
            int32_t number = i;
            dp_formatData(&status, row, rowSize, "NAME", name, 0, 'D');
            dp_formatData(&status, row, rowSize, "N", &number, 4, 'C');
            if (clients[p]->dp_data(&status, handles[g], 0x11, row) == 0 && status == 0) {
              acknowledged.fetch_add(1);
            }
          }
        }
      });
    }
    for (std::thread& thread : threads) thread.join();
    return acknowledged.load();
  }
};

// DCH only: a plain consumer per group. Rows per second, and the rows lost in `*lost`.
double dchOnly(Providers& providers, int rows, long* lost) {
  std::vector<DchWait*> waits;
  for (int g = 0; g < kGroups; ++g) {
    waits.push_back(dc_waitOnDataInitialize(kApplication, groupName(g).c_str()));
    if (waits.back() == nullptr) return 0;
  }
  if (waits.back()->confirm(kApplication, 10000) != 0) return 0;
  std::atomic<long> received{0};
  std::vector<std::thread> consumers;
  for (DchWait* wait : waits) {
    consumers.emplace_back([&received, wait] {
      std::vector<uint8_t> buffer(4096);
      while (dc_waitOnData(wait, buffer.data(), buffer.size()) == 0) received.fetch_add(1);
    });
  }
  auto begin = Clock::now();
  long sent = providers.send(rows);
  waitFor([&] { return received.load() >= sent; }, 60s);
  const double rate = static_cast<double>(received.load()) / seconds(Clock::now() - begin);
  for (DchWait* wait : waits) dc_waitOnDataCancel(wait);
  for (std::thread& consumer : consumers) consumer.join();
  for (DchWait* wait : waits) dc_waitOnDataDestroy(wait);
  *lost = sent - received.load();
  return rate;
}

// The whole path: data-arrival threads into the row caches, then a sample of every table.
double wholePath(Providers& providers, samplesList& sources, zil::Framework& framework, int rows,
                 long* lost) {
  std::vector<std::unique_ptr<userDataListEntry>> entries;
  std::vector<std::shared_ptr<userDataInfo>> tables;
  std::vector<std::thread> threads;
  for (int g = 0; g < kGroups; ++g) {
    entries.push_back(std::make_unique<userDataListEntry>(
        nullptr, "SCAL00", (groupName(g) + ",S,3600,APIS").c_str(), "06.00.00", "06.00.00"));
    entries.back()->addAttrInfo("NAME,D,16:N,C,4:", nullptr);
    tables.push_back(entries.back()->shareUserDataInfo());
    userDataInfo& table = *tables.back();
    auto* manager = dynamic_cast<zox_telmora_manager*>(
        zox_telmora_init("SCAL00", table.tableName().c_str(), nullptr, nullptr, 0));
    if (manager == nullptr) return 0;
    manager->setUserDataInfo(tables.back());
    sources.onlineEntry(kApplication, table.tableName(), groupName(g), "00", "src", nullptr);
    threads.emplace_back([&table] { waitOnDP(table); });
  }
  auto cached = [&](int g) {
    auto cache = sources.getDataList("SCA", tables[g]->tableName(), "src");
    return cache ? static_cast<long>(cache->getNoOfElements()) : 0L;
  };
  // Every thread has parked its wait once a row of the group reached its cache; the rows sent
  // until then are all awaited before the count starts.
  std::vector<long> warmUp(kGroups, 0);
  for (int g = 0; g < kGroups; ++g) {
    if (!waitFor([&] {
          int status = 0;
          std::vector<uint8_t> row;
          uint32_t rowSize = 0;
          int32_t number = -1;
          dp_formatData(&status, row, rowSize, "NAME", "first", 0, 'D');
          dp_formatData(&status, row, rowSize, "N", &number, 4, 'C');
          if (providers.clients[0]->dp_data(&status, providers.handles[g], 0x11, row) == 0 &&
              status == 0) {
            ++warmUp[g];
          }
          return cached(g) > 0;
        }, 30s)) {
      std::fprintf(stderr, "agent_scale_bench: the data-arrival thread of %s took no row\n",
                   groupName(g).c_str());
      return 0;
    }
  }
  std::vector<long> before(kGroups);
  for (int g = 0; g < kGroups; ++g) {
    waitFor([&] { return cached(g) >= warmUp[g]; }, 30s);
    before[g] = cached(g);
  }

  auto begin = Clock::now();
  long sent = providers.send(rows);
  waitFor([&] {
    long total = 0;
    for (int g = 0; g < kGroups; ++g) total += cached(g) - before[g];
    return total >= sent;
  }, 60s);
  long sampled = 0;
  for (int g = 0; g < kGroups; ++g) {
    zil::OpenSpec spec;
    spec.application = "SCAL00";
    spec.table = tables[g]->tableName();
    spec.sampleType = IntfSampleType_demand;
    spec.subnodes = {"src:SCAL00"};
    uint32_t handle = 0;
    framework.control().open(spec, &handle);
    zil::SampleResult result;
    framework.control().sample(handle, 30s, &result);
    sampled += static_cast<long>(result.rows.size()) - before[g];
  }
  const double rate = static_cast<double>(sampled) / seconds(Clock::now() - begin);
  for (auto& table : tables) table->stop();
  for (std::thread& thread : threads) thread.join();
  *lost = sent - sampled;
  return rate;
}

}  // namespace

int main(int argc, char** argv) {
  int rows = 2000;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--rows") == 0) rows = std::atoi(argv[i + 1]);
  }
  if (rows < 1) {
    std::fprintf(stderr, "usage: agent_scale_bench [--rows N]\n");
    return 2;
  }
  benchsupport::SamplingRig rig;

  AgentDchServices services;
  std::unique_ptr<dch::DCHserver> server = benchsupport::startDchServer(services);
  if (!server) return 1;
  DchEndpoint endpoint{"127.0.0.1", server->getPort(), 30};
  DCH_api_init(endpoint);
  int result = 0;
  {
    Providers providers;
    if (!providers.start(endpoint)) {
      std::fprintf(stderr, "agent_scale_bench: the providers could not come online\n");
      result = 1;
    } else {
      long dchLost = 0, pathLost = 0;
      const double dch = dchOnly(providers, rows, &dchLost);
      const double path = wholePath(providers, rig.sources, *rig.framework, rows, &pathLost);
      std::printf("scale groups=%d rows=%d dch_rows_per_s=%.0f path_rows_per_s=%.0f ratio=%.2f "
                  "lost=%ld dch_lost=%ld (goal: lost=0)\n",
                  kGroups, rows * kGroups, dch, path, dch > 0 ? path / dch : 0.0, pathLost,
                  dchLost);
      if (dch <= 0 || path <= 0 || pathLost != 0 || dchLost != 0) result = 1;
    }
  }
  DCH_api_destroy();
  server.reset();
  return result;
}
