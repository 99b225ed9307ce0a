// Test support: the framework running on a thread of its own with the tables a test registers,
// and requests opened and sampled through its control API. Tests only.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "platform/framework/control.h"
#include "platform/framework/framework.h"
#include "platform/framework/zil.h"

namespace tablestest {

// One filter triplet "column EQ value".
inline FLT1_FILTERINFO equals(const std::string& column, const std::string& value) {
  FLT1_FILTERINFO triplet;
  triplet.compareOperator = zil::kCompareEQ;
  triplet.columnName = column;
  triplet.dataType = 0;
  triplet.valueLength = static_cast<int16_t>(value.size());
  triplet.value = value;
  return triplet;
}

// A text column of a raw row, without its padding (trailing blanks and zero bytes).
inline std::string columnText(const std::string& row, size_t offset, size_t length) {
  std::string text = row.substr(offset, length);
  size_t zero = text.find('\0');
  if (zero != std::string::npos) text.resize(zero);
  size_t end = text.find_last_not_of(' ');
  text.resize(end == std::string::npos ? 0 : end + 1);
  return text;
}

// A zero-terminated column of a raw row: its text up to the first zero byte, blanks kept.
inline std::string zeroTerminated(const std::string& row, size_t offset, size_t length) {
  std::string text = row.substr(offset, length);
  size_t zero = text.find('\0');
  if (zero != std::string::npos) text.resize(zero);
  return text;
}

// The framework beside whatever the Base fixture sets up (a DCH server, for example).
template <typename Base = ::testing::Test>
class FrameworkFixtureT : public Base {
 protected:
  // Starts the framework; its agent loader calls `registerTables`.
  void startFramework(std::function<void()> registerTables, zil::FrameworkOptions options = {}) {
    loaderBody() = std::move(registerTables);
    framework_ = zil::Framework::create(options);
    ASSERT_NE(framework_, nullptr);
    AGX_RegisterAgentLoader([] {
      loaderBody()();
      return 0;
    });
    main_ = std::async(std::launch::async, [] { return zilmain(1, nullptr); });
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!control().identity().running) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "framework did not start";
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  void stopFramework() {
    if (!framework_) return;
    AGX_Shutdown(1);
    if (main_.valid()) {
      ASSERT_EQ(main_.wait_for(std::chrono::seconds(10)), std::future_status::ready);
      EXPECT_EQ(main_.get(), 0);
    }
    framework_.reset();
  }
  void TearDown() override {
    stopFramework();
    Base::TearDown();
  }

  zil::Control& control() { return framework_->control(); }

  // Opens a request on (application, table) with the triplets joined by AND; 0 when refused.
  uint32_t open(const std::string& application, const std::string& table,
                std::vector<FLT1_FILTERINFO> filters, int sampleType = IntfSampleType_demand) {
    zil::OpenSpec spec;
    spec.application = application;
    spec.table = table;
    spec.sampleType = sampleType;
    for (size_t i = 0; i < filters.size(); ++i) {
      filters[i].logicalOperator = i + 1 < filters.size() ? zil::kLogicalAND : 0;
    }
    spec.filters = std::move(filters);
    uint32_t handle = 0;
    zil::Status status = control().open(spec, &handle);
    EXPECT_TRUE(status.ok()) << status.text;
    return status.ok() ? handle : 0;
  }
  using ColumnLayout = std::tuple<std::string, int, int, int>;  // name, offset, length, type
  // The request's columns as the control channel lists them; also checks that GetColumnInfo
  // refuses the numbers just outside 0 to NumColumns.
  std::vector<ColumnLayout> columnLayout(uint32_t handle) {
    std::vector<ColumnInfo> columns;
    EXPECT_TRUE(control().columns(handle, &columns).ok());
    std::vector<ColumnLayout> layout;
    for (const auto& c : columns) layout.emplace_back(c.name, c.offset, c.length, c.type);
    if (qvagx* request = qvagx::UseHandle(handle)) {
      ColumnInfo info;
      EXPECT_EQ(zil::kColumnOutOfRange, request->GetColumnInfo(&info, -1));
      EXPECT_EQ(zil::kColumnOutOfRange, request->GetColumnInfo(&info, request->NumColumns() + 1));
      EXPECT_EQ(static_cast<int>(columns.size()) - 1, request->NumColumns());
      request->Drop();
    }
    return layout;
  }
  // The raw rows of one sample.
  std::vector<std::string> sample(uint32_t handle) {
    zil::SampleResult result;
    zil::Status status = control().sample(handle, std::chrono::seconds(10), &result);
    EXPECT_TRUE(status.ok()) << status.text;
    return result.rows;
  }

 private:
  static std::function<void()>& loaderBody() {
    static std::function<void()> body;
    return body;
  }

  std::unique_ptr<zil::Framework> framework_;
  std::future<int> main_;
};

using FrameworkFixture = FrameworkFixtureT<>;

}  // namespace tablestest
