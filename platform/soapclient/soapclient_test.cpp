/*
 * Exercises ZAF1_HTTPRequest, ZAF1_SoapRequest and ZAF1_StopRequests against real loopback
 * servers. Each test starts a StubHttpServer with a handler that shapes the reply, builds the
 * endpoint from the port the system chose, and compares the return code and the output arguments
 * with what the handler sent or recorded. Handlers run on the server's threads, so tests that hold
 * a reply back share flags with them under a mutex. The CA setting and the stop switch hold for
 * the whole process, so the tests that change them put them back.
 */
#include "platform/soapclient/soapclient.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <thread>
#include <mutex>

#include "platform/soapclient/testsupport/stub_http_server.h"

namespace {

zaf1_httpRequestParams params() {
  zaf1_httpRequestParams p;
  // Well below the default of 300, so a request that hangs fails the test sooner.
  p.timeoutSeconds = 30;
  return p;
}

TEST(HttpRequest, PostsBodyAndHandsBackReplyAndStatus) {
  StubHttpServer server([](const StubRequest& r) {
    // The status depends on the body received, so 202 shows that the four bytes arrived unchanged.
    return StubReply{r.body == "<a/>" ? 202 : 500, "got " + r.body};
  });
  std::string reply;
  long status = 0;
  // The doubled slash is deliberate: the path must reach the server as written, not folded into
  // one slash.
  std::string endpoint = "http://127.0.0.1:" + std::to_string(server.port()) + "//vhx/soap";
  ASSERT_EQ(ZAF1_HTTPRequest(endpoint, "<a/>", 4, &reply, &status, params()), ZAF1_OK);
  EXPECT_EQ(status, 202);
  EXPECT_EQ(reply, "got <a/>");
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].path, "//vhx/soap");
}

TEST(HttpRequest, RefusesOversizeReplyAndOtherSchemes) {
  StubHttpServer server(
      [](const StubRequest&) { return StubReply{200, std::string(kZaf1MaxReply + 10, 'x')}; });
  std::string reply;
  long status = 0;
  std::string endpoint = "http://127.0.0.1:" + std::to_string(server.port()) + "/";
  // The body is 4194314 bytes, ten above the limit; the request must fail as a whole and not hand
  // back a shortened reply.
  EXPECT_EQ(ZAF1_HTTPRequest(endpoint, "", 0, &reply, &status, params()), ZAF1_REPLY_TOO_LARGE);
  EXPECT_TRUE(reply.empty());
  EXPECT_EQ(ZAF1_HTTPRequest("file:///etc/passwd", "", 0, &reply, &status, params()),
            ZAF1_BAD_ARGUMENT);
}

TEST(HttpRequest, HttpsVerifiesAgainstTheConfiguredCa) {
  // The process id keeps test runs that go on at the same time out of each other's certificates.
  auto directory = std::filesystem::temp_directory_path() /
                   ("soapclient_test_" + std::to_string(getpid()));
  std::filesystem::create_directories(directory);
  ASSERT_TRUE(makeTestCertificates(directory));
  StubHttpServer server([](const StubRequest&) { return StubReply{200, "ok"}; },
                        (directory / "server.pem").string(), (directory / "server.key").string());
  std::string endpoint = "https://127.0.0.1:" + std::to_string(server.port()) + "/";
  std::string reply;
  long status = 0;
  // A private key holds no CA certificate, so the server cannot be verified and the request must
  // fail.
  setenv("ZAF_HTTP_CAFILE", (directory / "server.key").string().c_str(), 1);  // not the CA
  EXPECT_EQ(ZAF1_HTTPRequest(endpoint, "x", 1, &reply, &status, params()), ZAF1_NOT_REACHED);
  // The same server now passes, which also requires the client to take up a setting changed
  // between two requests of one process.
  setenv("ZAF_HTTP_CAFILE", (directory / "ca.pem").string().c_str(), 1);
  EXPECT_EQ(ZAF1_HTTPRequest(endpoint, "x", 1, &reply, &status, params()), ZAF1_OK);
  EXPECT_EQ(reply, "ok");
  // Plain http to a TLS port gets no HTTP reply.
  std::string plain = "http://127.0.0.1:" + std::to_string(server.port()) + "/";
  EXPECT_NE(ZAF1_HTTPRequest(plain, "x", 1, &reply, &status, params()), ZAF1_OK);
  unsetenv("ZAF_HTTP_CAFILE");
  std::filesystem::remove_all(directory);
}

// One exchange: the status and body the server sends, and the code ZAF1_SoapRequest must return
// for them.
struct SoapCase {
  int httpStatus;
  std::string body;
  int expected;
};

TEST(SoapRequest, HandsBackTheReplyOfSuccessAndFaultOnly) {
  const SoapCase cases[] = {
      {200, "<SOAP-ENV:Envelope>ok</SOAP-ENV:Envelope>", ZAF1_OK},
      {500, "<SOAP-ENV:Fault/>", ZAF1_OK},
      {404, "not here", ZAF1_HTTP_ERROR},
      {200, std::string(kZaf1MaxReply + 1, 'x'), ZAF1_REPLY_TOO_LARGE},
  };
  for (const SoapCase& c : cases) {
    // A fresh server for each case, so that its record holds exactly one request.
    StubHttpServer server([&](const StubRequest&) { return StubReply{c.httpStatus, c.body}; });
    std::string endpoint = "http://127.0.0.1:" + std::to_string(server.port()) + "/soap";
    // Neither start value is a valid result, so the failure cases prove that the call itself sets
    // null and 0.
    char* reply = reinterpret_cast<char*>(1);
    size_t length = 99;
    EXPECT_EQ(ZAF1_SoapRequest(endpoint.c_str(), "<e/>", 4, &reply, &length, 30), c.expected)
        << c.httpStatus;
    if (c.expected == ZAF1_OK) {
      ASSERT_NE(reply, nullptr);
      EXPECT_EQ(std::string(reply, length), c.body);
      EXPECT_EQ(reply[length], '\0');
      ASSERT_EQ(server.requests().size(), 1u);
      EXPECT_EQ(server.requests()[0].body, "<e/>");
    } else {
      EXPECT_EQ(reply, nullptr);
      EXPECT_EQ(length, 0u);
    }
    // Covers both outcomes, as free does nothing on null.
    std::free(reply);
  }
}

TEST(SoapRequest, GivesUpAfterItsTimeOut) {
  // Declared before the server, so they are destroyed after it and outlive the handler that refers
  // to them.
  std::mutex mutex;
  std::condition_variable released;
  bool done = false;
  StubHttpServer server([&](const StubRequest&) {
    std::unique_lock<std::mutex> lock(mutex);
    released.wait_for(lock, std::chrono::seconds(30), [&] { return done; });
    return StubReply{200, "late"};
  });
  std::string endpoint = "http://127.0.0.1:" + std::to_string(server.port()) + "/";
  char* reply = nullptr;
  size_t length = 0;
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(ZAF1_SoapRequest(endpoint.c_str(), "<e/>", 4, &reply, &length, 1), ZAF1_NOT_REACHED);
  // Below the handler's 30 seconds, so waiting for the late reply would fail, yet far enough above
  // the 1 second time-out for a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
  EXPECT_EQ(reply, nullptr);
  {
    std::lock_guard<std::mutex> lock(mutex);
    // Lets the handler return before the server is destroyed; otherwise its destructor would wait
    // for the handler's own limit.
    done = true;
  }
  released.notify_all();
}

// A stub server that no client ever reached is stopped and joined all the same (a test whose
// client gave up early on a loaded machine destroys it at once).
TEST(StubHttpServer, OneDestroyedAtOnceIsJoined) {
  // Repeated because the outcome depends on how far the listening thread has got when the
  // destructor runs.
  for (int i = 0; i < 50; ++i) {
    StubHttpServer server([](const StubRequest&) { return StubReply{}; });
    ASSERT_GT(server.port(), 0);
  }
}

// A stop ends a request that waits on a silent endpoint, long before its time-out, and refuses
// new requests until it is lifted.
TEST(SoapRequest, AStopEndsARequestUnderWayAndRefusesNewOnes) {
  std::mutex mutex;
  std::condition_variable changed;
  bool arrived = false, done = false;
  StubHttpServer server([&](const StubRequest&) {
    std::unique_lock<std::mutex> lock(mutex);
    arrived = true;
    changed.notify_all();
    // The handler stays silent far longer than the 10 seconds allowed below, so only the stop can
    // end the request in time.
    changed.wait_for(lock, std::chrono::seconds(60), [&] { return done; });
    return StubReply{200, "late"};
  });
  std::string endpoint = "http://127.0.0.1:" + std::to_string(server.port()) + "/";
  std::promise<int> result;
  std::thread caller([&] {
    char* reply = nullptr;
    size_t length = 0;
    result.set_value(ZAF1_SoapRequest(endpoint.c_str(), "<e/>", 4, &reply, &length, 600));
    std::free(reply);
  });
  {
    std::unique_lock<std::mutex> lock(mutex);
    // The stop must meet a request that has reached the server; given earlier, it would only test
    // the refusal of new ones.
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(10), [&] { return arrived; }));
  }
  ZAF1_StopRequests(true);
  auto ended = result.get_future();
  // The future gives a wait with a limit, which a plain join does not have.
  EXPECT_EQ(ended.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  caller.join();
  EXPECT_EQ(ended.get(), ZAF1_STOPPED);
  char* reply = nullptr;
  size_t length = 0;
  EXPECT_EQ(ZAF1_SoapRequest(endpoint.c_str(), "<e/>", 4, &reply, &length, 600), ZAF1_STOPPED);
  EXPECT_EQ(reply, nullptr);
  // The stop applies to the whole process, so leaving it on would make later requests return
  // ZAF1_STOPPED.
  ZAF1_StopRequests(false);
  {
    std::lock_guard<std::mutex> lock(mutex);
    done = true;
  }
  changed.notify_all();
}

}  // namespace
