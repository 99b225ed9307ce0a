// Test support for the agent's probes and take-action callback: a working directory with its
// product specification, the framework with its main loop, and the agent's lists published as
// start-up publishes them.
#pragma once

#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "agent/core/settings.h"
#include "agent/main/application_probes.h"
#include "agent/tables/atomic_situations.h"
#include "agent/tables/samples_list.h"
#include "platform/agentutil/productspec.h"
#include "platform/framework/control.h"
#include "platform/framework/framework.h"
#include "platform/framework/zil.h"

namespace maintest {

using namespace std::chrono_literals;

template <typename Predicate>
bool waitUntil(Predicate predicate, std::chrono::milliseconds timeout = 30s) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!predicate()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// A temporary working directory (the generated files go there) with a product specification
// whose item 7 (the affinity) is set.
class AgentDirectory {
 public:
  explicit AgentDirectory(const std::string& name)
      : dir_(std::filesystem::temp_directory_path() /
             (name + "_" + std::to_string(::getpid()))) {
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_ / "prodspec");
    oldDir_ = std::filesystem::current_path();
    std::filesystem::current_path(dir_);
    ZOX0_SetProductSpecDirectory((dir_ / "prodspec").string());
    EXPECT_NE(0, ZOX0_InitializeProductSpec("", 0));
    EXPECT_NE(0, ZOX0_UpdateProductSpec(7, "%VRL.AGENTTEST"));
  }
  ~AgentDirectory() {
    std::filesystem::current_path(oldDir_);
    ZOX0_SetProductSpecDirectory("");
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  const std::filesystem::path& path() const { return dir_; }

 private:
  std::filesystem::path dir_, oldDir_;
};

// The framework object; with `run` its main loop runs on a thread of its own (commands need it,
// subnodes do not).
class TestFramework {
 public:
  explicit TestFramework(bool run, AGX_AgentLoader loader = nullptr) {
    framework_ = zil::Framework::create(zil::FrameworkOptions{});
    EXPECT_NE(framework_, nullptr);
    if (loader != nullptr) AGX_RegisterAgentLoader(loader);
    if (run) {
      main_ = std::async(std::launch::async, [] { return zilmain(1, nullptr); });
      EXPECT_TRUE(waitUntil([&] { return control().identity().running; }));
    }
  }
  ~TestFramework() {
    AGX_Shutdown(1);
    if (main_.valid()) main_.wait();
    framework_.reset();
  }
  zil::Control& control() { return framework_->control(); }
  std::optional<zil::SubnodeInfo> subnode(const std::string& name) {
    for (const zil::SubnodeInfo& info : control().subnodes()) {
      if (info.name == name) return info;
    }
    return std::nullopt;
  }
  bool online(const std::string& name) {
    std::optional<zil::SubnodeInfo> info = subnode(name);
    return info && info->online;
  }

 private:
  std::unique_ptr<zil::Framework> framework_;
  std::future<int> main_;
};

// The agent's lists, published through the settings' pointers as start-up does.
class AgentLists {
 public:
  explicit AgentLists(ProbeOptions options = {}) : probes(std::move(options)) {
    setSamplesList(&samples);
    setApplicationProbeList(&probes);
    setAtomicSituationList(&atomics);
  }
  ~AgentLists() {
    probes.endAllProbes();
    setApplicationProbeList(nullptr);
    setAtomicSituationList(nullptr);
    setSamplesList(nullptr);
  }
  samplesList samples;
  applicationProbeList probes;
  atomicSituationList atomics;
};

// A table of application "TSTA" whose rows a test sets: column 0 ORIGINNODE (32 characters),
// column 1 VALUE (16 characters). Register it with TableManager::RegisterWithManager; the
// framework owns it from then on.
class SituationTable : public TableManager {
 public:
  static constexpr int kRowSize = 48;
  explicit SituationTable(const char* table) : TableManager("TSTA", table) {}
  qvagx* CreateQvagx(RequestDetail* detail, ContextInfo* context) override {
    return new Request(detail, context, this);
  }
  // Rows of (origin node, value).
  void setRows(std::vector<std::pair<std::string, std::string>> rows) {
    std::lock_guard<std::mutex> lock(mutex_);
    rows_ = std::move(rows);
  }

 private:
  class Request : public qvagx {
   public:
    Request(RequestDetail* detail, ContextInfo* context, SituationTable* table)
        : qvagx(detail, context, table), table_(table) {
      SetRowSize(kRowSize);
    }
    int NumColumns() override { return 2; }
    int GetColumnInfo(ColumnInfo* info, int column) override {
      if (column == 0) *info = ColumnInfo{"ORIGINNODE", 0, 32, zil::kColumnText};
      else if (column == 1) *info = ColumnInfo{"VALUE", 32, 16, zil::kColumnText};
      else return zil::kColumnOutOfRange;
      return 0;
    }
    void TakeSample() override {
      std::lock_guard<std::mutex> lock(table_->mutex_);
      for (const auto& [origin, value] : table_->rows_) {
        char row[kRowSize];
        std::memset(row, ' ', sizeof row);
        std::memcpy(row, origin.data(), std::min<size_t>(origin.size(), 32));
        std::memcpy(row + 32, value.data(), std::min<size_t>(value.size(), 16));
        InsertRow(row);
      }
    }

   private:
    SituationTable* table_;
  };
  std::mutex mutex_;
  std::vector<std::pair<std::string, std::string>> rows_;
};

}  // namespace maintest
