// Where one request ends in the bytes that have arrived, and which heads are refused.
#include "platform/datahub/connection_server.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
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
      {head + "Transfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\nGET", F::kComplete,
       head.size() + 24},
      {head + "Transfer-Encoding: chunked\r\n\r\n3;x=y\r\nabc\r\n0\r\nT: 1\r\n\r\n", F::kComplete,
       head.size() + 24},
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

// A chunked body is decoded as it arrives: the framed request names its length, the chunk
// framing and trailers are gone, and what follows the request stays for the next one.
TEST(RequestFraming, ChunkedBodyIsDecodedIntoABodyOfKnownLength) {
  const std::string request =
      "POST /p HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nX-After: 1\r\n\r\n"
      "3;x=y\r\nabc\r\n2\r\nde\r\n0\r\nT: 1\r\n\r\nGET /next";
  std::string framed;
  datahub::Framing framing = datahub::frameRequest(request, 10, &framed);
  ASSERT_EQ(framing.kind, datahub::Framing::kComplete);
  const std::string expected =
      "POST /p HTTP/1.1\r\nHost: x\r\nX-After: 1\r\nContent-Length: 5\r\n\r\nabcde";
  EXPECT_EQ(framed.substr(0, framing.length), expected);
  EXPECT_EQ(framed.substr(framing.length), "GET /next");
}

// However the bytes are split, the framing is the same, and the body limit counts the body's
// data only: a body of the limit's size in chunks of 1 and 16 bytes is whole, one byte more is
// refused 413.
TEST(RequestFraming, ArrivalInPiecesFramesLikeWholeAndLimitsTheDataOnly) {
  constexpr size_t kLimit = 4096;
  auto chunkedRequest = [](size_t bodySize, size_t chunkSize) {
    std::string text = "POST /p HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n";
    for (size_t sent = 0; sent < bodySize; sent += chunkSize) {
      size_t n = std::min(chunkSize, bodySize - sent);
      char size[16];
      std::snprintf(size, sizeof size, "%zx\r\n", n);
      text += size + std::string(n, static_cast<char>('a' + sent % 26)) + "\r\n";
    }
    return text + "0\r\n\r\n";
  };
  for (size_t chunkSize : {1u, 16u}) {
    for (size_t bodySize : {kLimit, kLimit + 1}) {
      const std::string request = chunkedRequest(bodySize, chunkSize);
      std::string whole;
      datahub::Framing expected = datahub::frameRequest(request, kLimit, &whole);
      if (bodySize <= kLimit) {
        ASSERT_EQ(expected.kind, datahub::Framing::kComplete) << chunkSize;
        EXPECT_EQ(expected.length, whole.size());
        EXPECT_NE(whole.find("Content-Length: " + std::to_string(bodySize) + "\r\n"),
                  std::string::npos);
      } else {
        ASSERT_EQ(expected.kind, datahub::Framing::kRefused) << chunkSize;
        EXPECT_EQ(expected.status, 413);
      }
      // Byte by byte, as a client that sends one byte at a time.
      datahub::RequestFramer framer;
      std::string input;
      datahub::Framing framing;
      size_t largest = 0;
      for (char c : request) {
        input += c;
        framing = framer.advance(input, kLimit);
        largest = std::max(largest, input.size());
        if (framing.kind != datahub::Framing::kNeedMore) break;
      }
      EXPECT_EQ(framing.kind, expected.kind) << chunkSize << " " << bodySize;
      EXPECT_EQ(framing.status, expected.status);
      if (framing.kind == datahub::Framing::kComplete) {
        EXPECT_EQ(input, whole);
      }
      // What waits holds the head and the data, not the chunks' framing.
      EXPECT_LE(largest, kLimit + 64) << chunkSize;
    }
  }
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
