// A small table for tests and for trying the framework by hand (test support; not linked into
// the agents). Application "DEMO", table "ROWS": NAME (text, 16 bytes), VALUE (32-bit integer),
// STATE (text, 8 bytes); row size 28.
//
// A sample inserts the table's current rows. The request's situation name steers deferral:
//   "DEFER"  the first run of each sample defers and a helper thread redrives it;
//   "EARLY"  the helper redrives before the sample calls DeferSample (a fast provider);
//   "HOLD"   the sample defers and waits for someone else's RedriveSample.
// The command callback (demoCommand) understands:
//   "PUSH <name> <value>"  pushes one event row to every request of the table (as a data-arrival
//                          thread does); result 0, message "pushed to <n> requests";
//   "ROW"                  result = VALUE of the command's row, message = its NAME;
//   "STOP"                 calls AGX_Shutdown from inside the command;
//   anything else          result 0, message "Command was submitted.".
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/framework/zil.h"

namespace zil::demo {

constexpr int kRowSize = 28;

struct DemoRow {
  std::string name;
  int32_t value = 0;
  std::string state;
};

std::string makeRow(const DemoRow& row);

class DemoManager : public TableManager {
 public:
  DemoManager();
  ~DemoManager() override;
  qvagx* CreateQvagx(RequestDetail* detail, ContextInfo* context) override;

  void setRows(std::vector<DemoRow> rows);
  std::vector<DemoRow> rows();
  // Pushes one row to every open request (filtered by each request's triplets); the number of
  // requests that took it.
  int push(const DemoRow& row);
  // Runs `work` on a helper thread that is joined when the manager is destroyed.
  void later(std::function<void()> work);

  std::atomic<int> samples{0};
  std::atomic<int> destroyed{0};

 private:
  std::mutex mutex_;
  std::vector<DemoRow> rows_;
  std::vector<std::thread> helpers_;
};

// The loader: registers a DemoManager (kept in demoManager()).
int demoLoader();
DemoManager* demoManager();
int32_t demoCommand(QvagxAutomationCapsule* capsule);

}  // namespace zil::demo
