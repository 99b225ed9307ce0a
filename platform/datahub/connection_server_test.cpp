// Where one request ends in the bytes that have arrived, and which heads are refused.
#include "platform/datahub/connection_server.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(RequestFraming, WholeRequestsPartsAndRefusals) {
  using F = datahub::Framing;
  const std::string head = "POST /p HTTP/1.1\r\nHost: x\r\n";
  struct Case {
    std::string bytes;
    F::Kind kind;
    size_t length;  // kComplete: bytes of the request; kRefused: the status
  } cases[] = {
      {"GET / HTTP/1.1\r\nHost: x\r\n\r\n", F::kComplete, 27},
      {"GET / HTTP/1.1\nHost: x\n\nGET /next", F::kComplete, 24},
      {"GET / HTTP/1.1\r\nHost: x\r\n", F::kNeedMore, 0},
      {head + "Content-Length: 5\r\n\r\nabc", F::kNeedMore, 0},
      {head + "content-length: 5\r\n\r\nabcdeGET", F::kComplete, head.size() + 26},
      {head + "Content-Length: 11\r\n\r\n", F::kRefused, 413},
      {head + "Content-Length: 1x\r\n\r\n", F::kRefused, 400},
      {head + "Content-Length: 3\r\nContent-Length: 4\r\n\r\n", F::kRefused, 400},
      {head + "Transfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n", F::kComplete,
       head.size() + 43},
      {head + "Transfer-Encoding: chunked\r\n\r\n3;x=y\r\nabc\r\n0\r\nT: 1\r\n\r\n", F::kComplete,
       head.size() + 53},
      {head + "Transfer-Encoding: chunked\r\n\r\n3\r\nab", F::kNeedMore, 0},
      {head + "Transfer-Encoding: chunked\r\n\r\nzz\r\n", F::kRefused, 400},
      {head + "Transfer-Encoding: chunked\r\n\r\n3\r\nabcX\r\n", F::kRefused, 400},
      {head + "Transfer-Encoding: chunked\r\n\r\n6\r\nabcdef\r\n6\r\n", F::kRefused, 413},
      {head + "Transfer-Encoding: chunked\r\n\r\nfffffffffffffffffff\r\n", F::kRefused, 413},
      {"GET /" + std::string(9000, 'a'), F::kRefused, 414},
      {"GET / HTTP/1.1\r\nX: " + std::string(9000, 'a'), F::kRefused, 431},
      {"\r\nGET / HTTP/1.1\r\n\r\n", F::kRefused, 400},
  };
  for (const Case& c : cases) {
    F framing = datahub::frameRequest(c.bytes, 10);
    EXPECT_EQ(framing.kind, c.kind) << c.bytes.substr(0, 80);
    if (c.kind == F::kComplete) {
      EXPECT_EQ(framing.length, c.length) << c.bytes.substr(0, 80);
    } else if (c.kind == F::kRefused) {
      EXPECT_EQ(framing.status, static_cast<int>(c.length)) << c.bytes.substr(0, 80);
    }
  }
  std::string flood = "GET / HTTP/1.1\r\n";
  for (int i = 0; i < 101; ++i) flood += "X-" + std::to_string(i) + ": v\r\n";
  EXPECT_EQ(datahub::frameRequest(flood + "\r\n", 10).status, 431);
  std::string many = "GET / HTTP/1.1\r\n";
  for (int i = 0; i < 9000; ++i) many += "X: " + std::string(6, 'v') + "\r\n";
  EXPECT_EQ(datahub::frameRequest(many, 10).status, 431);
}

TEST(RequestFraming, ContinueIsAskedOnlyWhileTheBodyIsMissing) {
  std::string request = "POST /p HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 3\r\n\r\n";
  datahub::Framing waiting = datahub::frameRequest(request, 10);
  EXPECT_EQ(waiting.kind, datahub::Framing::kNeedMore);
  EXPECT_TRUE(waiting.expectsContinue);
  EXPECT_EQ(request.compare(waiting.expectOffset, 7, "Expect:"), 0);
  datahub::Framing whole = datahub::frameRequest(request + "abc", 10);
  EXPECT_EQ(whole.kind, datahub::Framing::kComplete);
  EXPECT_FALSE(whole.expectsContinue);
}

}  // namespace
