// The bound of the kept (persisted) requests, over the real listeners of the fixture hub: beyond
// it, in all or for one user, a new persisted request gets "Unable to start request (7)" while
// the kept ones and other users go on; a place frees again at expiry or when a resumed request
// is cancelled and ended.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "platform/trace/trace_capture.h"
#include "websvc/testsupport/soap_server.h"

namespace {

using namespace soap_testing;

constexpr const char* kRefused = "Unable to start request (7)";

class PersistBound : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("ZAF_MAX_PERSISTED", "3", 1);
    setenv("ZAF_MAX_PERSISTED_PER_USER", "2", 1);
    server_ = std::make_unique<SoapServer>(clock_);
  }
  void TearDown() override {
    SQL1_HoldCompletions(false);
    server_.reset();
    unsetenv("ZAF_MAX_PERSISTED");
    unsetenv("ZAF_MAX_PERSISTED_PER_USER");
    if (HasFailure()) {
      for (const auto& line : trace_.lines()) std::printf("trace: %s\n", line.text.c_str());
    }
  }

  // A select of one disk by `user` (the alpha hub takes any user), kept when `attributes` says
  // persist="yes", resumed when they name a handle.
  SoapReply query(const std::string& user, const std::string& attributes = " persist=\"yes\"") {
    return server_->post("<QV_Get" + attributes + "><userid>" + user +
                         "</userid><password>pw</password><table>SMP.SMPDISK</table>"
                         "<column>DISKNAME</column><filter>DISKNAME;EQ;C:</filter></QV_Get>");
  }
  // Keeps a request of `user` and answers its handle.
  std::string keep(const std::string& user) {
    SoapReply reply = query(user);
    EXPECT_TRUE(reply.success()) << reply.body;
    EXPECT_FALSE(handleOf(reply).empty()) << reply.body;
    return handleOf(reply);
  }
  void expectRefused(const std::string& user) {
    SoapReply reply = query(user);
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.fault(), kRefused) << reply.body;
    EXPECT_EQ(handleOf(reply), "");
  }
  static bool kept(const std::string& handle) {
    return WSQL_Request::findByHandle(static_cast<uint32_t>(std::stoul(handle))) != nullptr;
  }
  static std::string resumeOf(const std::string& handle) {
    return " handle=\"" + handle + "\"";
  }

  engine_testing::ManualClock clock_;
  std::unique_ptr<SoapServer> server_;
  TraceCapture trace_{"detail"};
};

TEST_F(PersistBound, BeyondTheBoundsNewKeepsAreRefusedAndTheKeptOnesStay) {
  std::string first = keep("SYSADMIN");
  std::string second = keep("SYSADMIN");
  // The user is at their bound: refused, while the kept ones resume and the user's unkept
  // requests and another user's keeps are served.
  expectRefused("SYSADMIN");
  EXPECT_EQ(handleOf(query("SYSADMIN", resumeOf(first))), first);
  EXPECT_EQ(handleOf(query("SYSADMIN", resumeOf(second))), second);
  SoapReply unkept = query("SYSADMIN", "");
  EXPECT_TRUE(unkept.success()) << unkept.body;
  std::string other = keep("OPERATOR");
  // Three kept in all: a third user is refused too.
  expectRefused("THIRD");
  // A handle that names no live request starts a new one, bounded like any other.
  SoapReply unknown = query("THIRD", " persist=\"yes\" handle=\"123456789\"");
  EXPECT_EQ(unknown.fault(), kRefused) << unknown.body;
  for (const std::string& handle : {first, second, other}) EXPECT_TRUE(kept(handle)) << handle;
  EXPECT_EQ(handleOf(query("OPERATOR", resumeOf(other))), other);
}

TEST_F(PersistBound, APlaceFreesAtExpiry) {
  std::string first = keep("SYSADMIN");
  std::string second = keep("SYSADMIN");
  expectRefused("SYSADMIN");
  // The second is used again half-way, which moves its expiry; the first expires alone.
  clock_.advance(WSQL_Request::expiryInterval() / 2);
  EXPECT_EQ(handleOf(query("SYSADMIN", resumeOf(second))), second);
  clock_.advance(WSQL_Request::expiryInterval() / 2 + 1);
  WSQL_Request::wakeExpiryThread();
  EXPECT_FALSE(kept(first));
  EXPECT_TRUE(kept(second));
  std::string third = keep("SYSADMIN");
  expectRefused("SYSADMIN");
  EXPECT_TRUE(kept(second));
  EXPECT_TRUE(kept(third));
}

TEST_F(PersistBound, AResumedRequestCancelledWhileItWaitsIsEndedAndFreesItsPlace) {
  std::string first = keep("SYSADMIN");
  std::string second = keep("SYSADMIN");
  expectRefused("SYSADMIN");
  // The resume's open waits for a hub answer that is held back until the expiry cancels it.
  SQL1_HoldCompletions(true);
  auto resumed = std::async(std::launch::async, [&] { return query("SYSADMIN", resumeOf(first)); });
  WSQL_Request* request = WSQL_Request::findByHandle(static_cast<uint32_t>(std::stoul(first)));
  ASSERT_NE(request, nullptr);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!request->isWaiting() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  ASSERT_TRUE(request->isWaiting());
  clock_.advance(WSQL_Request::expiryInterval() + 1);
  WSQL_Request::wakeExpiryThread();
  SQL1_HoldCompletions(false);  // the ended request's drop waits for the late hub answer
  ASSERT_EQ(resumed.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  SoapReply reply = resumed.get();
  EXPECT_EQ(reply.fault(), "Request has been cancelled") << reply.body;
  EXPECT_FALSE(kept(first)) << "the cancelled request is ended, not left behind";
  // The idle second one expired in the same pass; both places are free again.
  EXPECT_FALSE(kept(second));
  std::string again = keep("SYSADMIN");
  EXPECT_TRUE(kept(again));
  keep("SYSADMIN");
  expectRefused("SYSADMIN");
}

TEST(PersistBoundSettings, MalformedOrOutOfRangeValuesGiveTheDefaults) {
  engine_testing::ManualClock clock;
  for (const char* value : {"0", "-5", "abc", "12x", "2000000"}) {
    setenv("ZAF_MAX_PERSISTED", value, 1);
    TraceCapture trace{"flow"};
    ASSERT_EQ(WSQL_Request::initialize(clock), 0);
    WSQL_Request::terminate();
    EXPECT_TRUE(trace.contains("Persisted requests kept at most 1024, 64 per user")) << value;
  }
  setenv("ZAF_MAX_PERSISTED", " 10 ", 1);
  setenv("ZAF_MAX_PERSISTED_PER_USER", "5", 1);
  TraceCapture trace{"flow"};
  ASSERT_EQ(WSQL_Request::initialize(clock), 0);
  WSQL_Request::terminate();
  EXPECT_TRUE(trace.contains("Persisted requests kept at most 10, 5 per user"));
  unsetenv("ZAF_MAX_PERSISTED");
  unsetenv("ZAF_MAX_PERSISTED_PER_USER");
}

}  // namespace
