// The application-table path at scale. Prints two result lines:
//
//   arrival rows=<n> thread_rows_per_s=<n> plain_rows_per_s=<n> ratio=<x> (goal >= 0.8)
//   sample rows_small=100 ns_per_row_small=<n> rows_large=10000 ns_per_row_large=<n> ratio=<x>
//       (goal <= 2)
//
// arrival: one provider thread sends rows with dp_data through the real DCH server (in-process,
// loopback), waiting for each status reply; first a plain consumer takes them with
// dc_waitOnData, then the data-arrival thread of the table takes them into its row cache. Each
// rate is rows over the time from the first send until the last row was taken.
//
// sample: a report request through the framework layer samples one subnode whose cache holds
// 100, then 10,000 rows; the figure is the time per row of a whole sample.
//
// Options: --rows N (20000) rows per arrival run, --samples N (50) samples per size.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>
#include <unistd.h>

#include "agent/core/settings.h"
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

DchApplicationDefinition benchApplication() {
  DchApplicationDefinition application;
  application.name = "BNCH";
  application.help = "Bench";
  DchAttrGroupDefinition group;
  group.name = "G1";
  group.help = "Rows";
  group.attributesType = 'S';
  group.ttl = 3600;
  group.attributes = "NAME,D,16, , ,Name;N,C,4, , ,Number";
  application.groups.push_back(group);
  return application;
}

// Sends `rows` rows; false when one is not acknowledged.
bool sendRows(DchClient& provider, uint32_t handle, int rows) {
  for (int i = 0; i < rows; ++i) {
    std::vector<uint8_t> row;
    uint32_t rowSize = 0;
    int status = 0;
    char name[17];
    std::snprintf(name, sizeof(name), "row%d", i);
    int32_t number = i;
    dp_formatData(&status, row, rowSize, "NAME", name, 0, 'D');
    dp_formatData(&status, row, rowSize, "N", &number, 4, 'C');
    if (provider.dp_data(&status, handle, 0x11, row) != 0 || status != 0) return false;
  }
  return true;
}


int arrival(int rows) {
  tablestest::settleSettings({{"ZOG_MAXCOLS", "64"}});
  samplesList sources;
  setSamplesList(&sources);
  AgentDchServices services;
  std::unique_ptr<dch::DCHserver> server = benchsupport::startDchServer(services);
  if (!server) return 1;
  DchEndpoint endpoint{"127.0.0.1", server->getPort(), 10};
  DCH_api_init(endpoint);
  DchClient provider(endpoint);
  int status = 0;
  uint32_t handle = 0;
  if (provider.dp_register(&status, benchApplication()) != 0 ||
      provider.dp_online(&status, &handle, "BNCH", "G1", "src1") != 0) {
    std::fprintf(stderr, "telmora_bench: the provider could not come online\n");
    return 1;
  }

  // Plain consumer.
  DchWait* wait = dc_waitOnDataInitialize("BNCH", "G1");
  if (wait == nullptr || wait->confirm("BNCH", 10000) != 0) return 1;
  std::atomic<int> received{0};
  std::thread consumer([&] {
    std::vector<uint8_t> buffer(4096);
    while (received.load() < rows && dc_waitOnData(wait, buffer.data(), buffer.size()) == 0) {
      received.fetch_add(1);
    }
  });
  auto begin = Clock::now();
  bool sent = sendRows(provider, handle, rows);
  bool done = sent && waitFor([&] { return received.load() >= rows; }, 60s);
  const double plain = rows / seconds(Clock::now() - begin);
  dc_waitOnDataCancel(wait);
  consumer.join();
  dc_waitOnDataDestroy(wait);
  if (!done) {
    std::fprintf(stderr, "telmora_bench: the plain consumer lost rows\n");
    return 1;
  }

  // The data-arrival thread of the table, with the registry entry of the source.
  userDataListEntry entry(nullptr, "BNCH00", "G1,S,3600,APIS", "06.00.00", "06.00.00");
  entry.addAttrInfo("NAME,D,16:N,C,4:", nullptr);
  userDataInfo& table = *entry.getUserDataInfo();
  sources.onlineEntry("BNCH", table.tableName(), "G1", "00", "src1", nullptr);
  std::thread thread([&] { waitOnDP(table); });
  auto cached = [&] {
    auto cache = sources.getDataList("BNC", table.tableName(), "src1");
    return cache ? static_cast<int>(cache->getNoOfElements()) : 0;
  };
  // The thread parks its wait on its own: rows before that are not its; count from the first
  // row it takes.
  if (!waitFor([&] {
        sendRows(provider, handle, 1);
        return cached() > 0;
      }, 30s)) {
    std::fprintf(stderr, "telmora_bench: the data-arrival thread took no row\n");
    return 1;
  }
  const int before = cached();
  begin = Clock::now();
  sent = sendRows(provider, handle, rows);
  done = sent && waitFor([&] { return cached() >= before + rows; }, 60s);
  const double threaded = rows / seconds(Clock::now() - begin);
  table.stop();
  thread.join();
  DCH_api_destroy();
  server.reset();
  setSamplesList(nullptr);
  if (!done) {
    std::fprintf(stderr, "telmora_bench: the data-arrival thread lost rows\n");
    return 1;
  }
  std::printf("arrival rows=%d thread_rows_per_s=%.0f plain_rows_per_s=%.0f ratio=%.2f (goal >= 0.8)\n",
              rows, threaded, plain, threaded / plain);
  return 0;
}

int sampling(int samples) {
  benchsupport::SamplingRig rig;
  samplesList& sources = rig.sources;
  zil::Framework* framework = rig.framework.get();
  auto* manager = dynamic_cast<zox_telmora_manager*>(
      zox_telmora_init("BNCH00", "BNCHTABL00", nullptr, nullptr, 0));
  userDataListEntry entry(nullptr, "BNCH00", "G1,S,3600,APIS", "06.00.00", "06.00.00");
  entry.addAttrInfo("NAME,D,16:N,C,4:", nullptr);
  std::shared_ptr<userDataInfo> table = entry.shareUserDataInfo();
  manager->setUserDataInfo(table);
  const int16_t rowSize = static_cast<int16_t>(table->rowSize());
  RowLayout layout;
  layout.sampleType = 'S';
  layout.columns = {{0, 32}, {32, 16}, {48, 4}};

  double perRow[2] = {0, 0};
  const int sizes[2] = {100, 10000};
  for (int s = 0; s < 2; ++s) {
    const std::string source = "src" + std::to_string(s);
    sources.onlineEntry("BNCH", "BNCHTABL00", "G1", "00", source, nullptr);
    auto cache = std::make_shared<dataList>("BNC", "BNCHTABL00", source, rowSize, 3600);
    cache->setTableDefinition(layout);
    sources.updateDataList("BNC", "G1", source, cache);
    for (int i = 0; i < sizes[s]; ++i) {
      std::vector<char> row(static_cast<size_t>(rowSize), 'r');
      cache->addEntry(0x11, &row, 0);
    }
    zil::OpenSpec spec;
    spec.application = "BNCH00";
    spec.table = "BNCHTABL00";
    spec.sampleType = IntfSampleType_demand;
    spec.subnodes = {source + ":BNCH00"};
    uint32_t handle = 0;
    framework->control().open(spec, &handle);
    zil::SampleResult result;
    framework->control().sample(handle, 30s, &result);  // warm-up
    if (static_cast<int>(result.rows.size()) != sizes[s]) {
      std::fprintf(stderr, "telmora_bench: a sample returned %zu of %d rows\n", result.rows.size(),
                   sizes[s]);
      return 1;
    }
    const int rounds = s == 0 ? samples * 20 : samples;
    auto begin = Clock::now();
    for (int i = 0; i < rounds; ++i) framework->control().sample(handle, 30s, &result);
    perRow[s] = seconds(Clock::now() - begin) * 1e9 / (static_cast<double>(rounds) * sizes[s]);
  }
  std::printf("sample rows_small=%d ns_per_row_small=%.0f rows_large=%d ns_per_row_large=%.0f "
              "ratio=%.2f (goal <= 2)\n",
              sizes[0], perRow[0], sizes[1], perRow[1], perRow[1] / perRow[0]);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  int rows = 20000;
  int samples = 50;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--rows") == 0) rows = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--samples") == 0) samples = std::atoi(argv[i + 1]);
  }
  if (rows < 1 || samples < 1) {
    std::fprintf(stderr, "usage: telmora_bench [--rows N] [--samples N]\n");
    return 2;
  }
  int result = arrival(rows);
  if (result != 0) return result;
  return sampling(samples);
}
