// Test support for the application-table adapters: the framework running on a thread of its
// own, the agent's settings, the registry of sources and the table-manager registry published
// as start-up would, and the adapters in the agent core's seam.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "agent/core/table_adapters.h"
#include "agent/core/table_manager_list.h"
#include "agent/tables/samples_list.h"
#include "agent/tables/testsupport/agent_settings_for_test.h"
#include "agent/tables/zox_telmora.h"
#include "platform/dchclient/dch_client.h"
#include "platform/framework/control.h"
#include "platform/framework/framework.h"

namespace telmoratest {

using namespace std::chrono_literals;

// A TCP socket bound to a port of 127.0.0.1 chosen by the system, and that port (-1 on failure).
inline int boundLoopbackSocket(uint16_t* port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  *port = ntohs(address.sin_port);
  return fd;
}

template <typename Predicate>
bool waitUntil(Predicate predicate, std::chrono::milliseconds timeout = 20s) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!predicate()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

class AgentTablesFixture {
 public:
  // `withDataArrival` false leaves the data-arrival routine out of the seam (no DCH server).
  void start(const std::map<std::string, std::string>& settings, bool withDataArrival) {
    std::map<std::string, std::string> all = {{"ZOG_MAXCOLS", "64"}};
    for (const auto& [name, value] : settings) all[name] = value;
    tablestest::settleSettings(all);
    framework_ = zil::Framework::create(zil::FrameworkOptions{});
    ASSERT_NE(nullptr, framework_);
    main_ = std::async(std::launch::async, [] { return zilmain(1, nullptr); });
    ASSERT_TRUE(waitUntil([&] { return control().identity().running; }));
    dir_ = std::filesystem::temp_directory_path() /
           ("telmora_" + std::to_string(::getpid()) + "_" + std::to_string(++counter_));
    std::filesystem::create_directories(dir_);
    installTelmoraAdapters();
    if (!withDataArrival) {
      // The DCH calls of the agent core go to a loopback port that refuses them.
      uint16_t port = 0;
      closedPort_ = boundLoopbackSocket(&port);
      ASSERT_GE(closedPort_, 0);
      DCH_api_init(DchEndpoint{"127.0.0.1", port, 2});
      TableAdapters adapters = getTableAdapters();
      adapters.waitOnDP = nullptr;
      setTableAdapters(adapters);
    }
    TableManagerListOptions options;
    options.path = (dir_ / "ZOXATBLS").string();
    options.productName = "dacoru";
    managers_ = std::make_unique<tableManagerList>(options);
    setTableManagerList(managers_.get());
    sources_ = std::make_unique<samplesList>();
    setSamplesList(sources_.get());
  }

  // Closes the requests (their rule stops and registry calls run), then the lists go.
  void stop() {
    if (framework_) {
      AGX_Shutdown(1);
      if (main_.valid()) main_.wait();
    }
    framework_.reset();
    setSamplesList(nullptr);
    sources_.reset();
    setTableManagerList(nullptr);
    managers_.reset();
    setTableAdapters({});
    setTelmoraClock(nullptr);
    if (closedPort_ >= 0) {
      DCH_api_destroy();
      ::close(closedPort_);
      closedPort_ = -1;
    }
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  zil::Control& control() { return framework_->control(); }

  uint32_t open(const zil::OpenSpec& spec) {
    uint32_t handle = 0;
    zil::Status status = control().open(spec, &handle);
    EXPECT_TRUE(status.ok()) << status.text;
    return handle;
  }

  std::vector<std::string> sample(uint32_t handle, std::chrono::milliseconds timeout = 20s) {
    zil::SampleResult result;
    zil::Status status = control().sample(handle, timeout, &result);
    EXPECT_TRUE(status.ok()) << status.text;
    return result.rows;
  }

  // Runs `body` on the request object of `handle` while a use is held.
  template <typename Body>
  void withRequest(uint32_t handle, Body body) {
    qvagx* request = qvagx::UseHandle(handle);
    ASSERT_NE(nullptr, request);
    auto* agent = dynamic_cast<zox_telmora_agent*>(request);
    EXPECT_NE(nullptr, agent);
    if (agent != nullptr) body(*agent);
    request->Drop();
  }

  std::unique_ptr<zil::Framework> framework_;
  std::future<int> main_;
  std::filesystem::path dir_;
  std::unique_ptr<tableManagerList> managers_;
  std::unique_ptr<samplesList> sources_;
  int closedPort_ = -1;
  inline static int counter_ = 0;
};

// One filter triplet as the framework passes it.
inline FLT1_FILTERINFO triplet(const std::string& column, int16_t op, int32_t dataType,
                               const std::string& value, int16_t logical = 0,
                               int32_t function = 0) {
  FLT1_FILTERINFO filter;
  filter.columnName = column;
  filter.compareOperator = op;
  filter.dataType = dataType;
  filter.value = value;
  filter.valueLength = static_cast<int16_t>(value.size());
  filter.logicalOperator = logical;
  filter.functionType = function;
  return filter;
}

// The bytes of a number in host order, as a binary filter value.
template <typename T>
std::string bytesOf(T value) {
  return std::string(reinterpret_cast<const char*>(&value), sizeof(value));
}

// A text of `width` bytes: `text` then blanks.
inline std::string padded(const std::string& text, size_t width) {
  std::string out = text.substr(0, width);
  out.resize(width, ' ');
  return out;
}

}  // namespace telmoratest
