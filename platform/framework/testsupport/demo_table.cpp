/*
 * Serves a small table whose samples, event pushes and commands a test can steer. The loader
 * creates the manager, publishes it through an atomic pointer and registers it; CreateQvagx then
 * wraps a new request in a DemoRequest, which copies the manager's rows into its sample, in some
 * situations after deferring first. Workers, helpers and test threads share the row and helper
 * lists under mutex_, while the counters are atomic. Commands find the manager through the
 * pointer, and the manager's destructor joins the helpers before clearing it.
 */
#include "platform/framework/testsupport/demo_table.h"

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <sstream>

namespace zil::demo {

namespace {

std::atomic<DemoManager*> current{nullptr};

// Offsets follow from the lengths: 0 + 16 = 16, 16 + 4 = 20, 20 + 8 = 28, which is kRowSize.
// makeRow writes this layout and the ROW command reads VALUE at 16, so they must change together.
const ColumnInfo kColumns[] = {
    {"NAME", 0, 16, kColumnText},
    {"VALUE", 16, 4, kColumnInteger},
    {"STATE", 20, 8, kColumnText},
};

class DemoRequest : public qvagx {
 public:
  DemoRequest(RequestDetail* detail, ContextInfo* context, DemoManager* manager)
      : qvagx(detail, context, manager), manager_(manager) {
    SetRowSize(kRowSize);
    SetAllocationDefault(4);
  }
  ~DemoRequest() override { manager_->destroyed.fetch_add(1); }

  int NumColumns() override { return 3; }
  int GetColumnInfo(ColumnInfo* info, int column) override {
    if (column < 0 || column > 2) return kColumnOutOfRange;
    *info = kColumns[column];
    return 0;
  }

  void TakeSample() override {
    manager_->samples.fetch_add(1);
    std::string situation = SituationName();
    if (situation == "DEFER" && !redriven_) {
      redriven_ = true;
      DeferSample();
      // The helper gets the handle, not this: if the request is closed before the helper runs,
      // UseHandle gives nullptr and nothing is redriven.
      uint32_t handle = Handle();
      manager_->later([handle] {
        if (qvagx* request = qvagx::UseHandle(handle)) {
          request->RedriveSample();
          request->Drop();
        }
      });
      return;
    }
    if (situation == "EARLY" && !redriven_) {
      redriven_ = true;
      uint32_t handle = Handle();
      std::mutex mutex;
      std::condition_variable done;
      bool redrove = false;
      // The captured locals live in this stack frame, which the wait below keeps alive until the
      // flag is set. Notifying under the lock keeps the waiter from destroying the condition
      // variable too early.
      manager_->later([&, handle] {
        if (qvagx* request = qvagx::UseHandle(handle)) {
          request->RedriveSample();
          request->Drop();
        }
        std::lock_guard<std::mutex> guard(mutex);
        redrove = true;
        done.notify_all();
      });
      std::unique_lock<std::mutex> lock(mutex);
      done.wait(lock, [&] { return redrove; });
      DeferSample();
      return;
    }
    if (situation == "HOLD") {
      if (!held_) {
        held_ = true;
        DeferSample();
        return;
      }
      held_ = false;
    }
    // Reset so that the request's next sample defers again, not just its first.
    redriven_ = false;
    ClearCount();
    for (const DemoRow& row : manager_->rows()) {
      std::string bytes = makeRow(row);
      if (CheckForException(bytes.data())) InsertRow(bytes.data());
    }
  }

 private:
  DemoManager* manager_;
  bool redriven_ = false;
  bool held_ = false;
};

}  // namespace

// Cuts texts to their width and pads with blanks: "beta", 20, "down" becomes beta and 12 blanks,
// the four bytes of 20, then down and 4 blanks.
std::string makeRow(const DemoRow& row) {
  std::string bytes(kRowSize, ' ');
  std::memcpy(bytes.data(), row.name.data(), std::min<size_t>(row.name.size(), 16));
  std::memcpy(bytes.data() + 16, &row.value, 4);
  std::memcpy(bytes.data() + 20, row.state.data(), std::min<size_t>(row.state.size(), 8));
  return bytes;
}

DemoManager::DemoManager() : TableManager("DEMO", "ROWS") {
  rows_ = {{"alpha", 1, "up"}, {"beta", 20, "down"}, {"gamma", 300, "up"}};
}

DemoManager::~DemoManager() {
  std::vector<std::thread> helpers;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    // Taken out under the lock but joined outside it, since a helper whose work calls rows() needs
    // mutex_ to finish.
    helpers.swap(helpers_);
  }
  for (auto& helper : helpers) helper.join();
  DemoManager* self = this;
  // Clears the pointer if it still names this manager; one stored since by demoLoader stays.
  current.compare_exchange_strong(self, nullptr);
}

qvagx* DemoManager::CreateQvagx(RequestDetail* detail, ContextInfo* context) {
  return new DemoRequest(detail, context, this);
}

void DemoManager::setRows(std::vector<DemoRow> rows) {
  std::lock_guard<std::mutex> guard(mutex_);
  rows_ = std::move(rows);
}

std::vector<DemoRow> DemoManager::rows() {
  std::lock_guard<std::mutex> guard(mutex_);
  return rows_;
}

void DemoManager::later(std::function<void()> work) {
  std::lock_guard<std::mutex> guard(mutex_);
  helpers_.emplace_back(std::move(work));
}

int DemoManager::push(const DemoRow& row) {
  std::string bytes = makeRow(row);
  int taken = 0;
  lock();
  QvagxListIter requests(this);
  while (qvagx* listed = requests.Next()) {
    // A use of its own keeps the request alive through Dispatch; a closed one gives nullptr and is
    // passed over.
    qvagx* request = qvagx::UseHandle(listed->Handle());
    if (!request) continue;
    if (request->CheckForException(bytes.data()) && request->InsertRow(bytes.data()) == 0) {
      if (request->Dispatch() == 0) ++taken;
    }
    request->ClearCount();
    request->Drop();
  }
  unlock();
  return taken;
}

int demoLoader() {
  auto* manager = new DemoManager();
  current.store(manager);
  TableManager::RegisterWithManager(manager);
  return 0;
}

DemoManager* demoManager() { return current.load(); }

int32_t demoCommand(QvagxAutomationCapsule* capsule) {
  std::istringstream words(capsule->Command());
  std::string action;
  words >> action;
  qvagx* request = capsule->Request();
  if (action == "PUSH") {
    DemoRow row;
    words >> row.name >> row.value;
    row.state = "event";
    DemoManager* manager = demoManager();
    int taken = manager ? manager->push(row) : 0;
    capsule->SetResults(0);
    capsule->SetMessage(("pushed to " + std::to_string(taken) + " requests").c_str());
  } else if (action == "ROW") {
    const char* data = request->Data(capsule->DataRowNum());
    if (!data) {
      capsule->SetResults(1);
      capsule->SetMessage("no such row");
    } else {
      int32_t value;
      std::memcpy(&value, data + 16, 4);
      std::string name(data, 16);
      // For an all-blank name npos + 1 wraps to 0, so everything is erased.
      name.erase(name.find_last_not_of(' ') + 1);
      capsule->SetResults(value);
      capsule->SetMessage(name.c_str());
    }
  } else if (action == "STOP") {
    AGX_Shutdown(1);
    capsule->SetResults(0);
    capsule->SetMessage("stopping");
  } else {
    capsule->SetResults(0);
    capsule->SetMessage("Command was submitted.");
  }
  request->FinishedAutomationCommand(capsule);
  return capsule->Results();
}

}  // namespace zil::demo
