// The connection side of one listener: one poll thread accepts connections and gathers each
// request whole (head and body), and only a request that has arrived whole is handed to one of
// the worker threads, which runs it and writes the reply. A connection that is idle, or that
// sends its request a few bytes at a time, therefore holds no worker; it holds one connection
// slot until its time-out.
//
// Time-outs (each from the connection's limits):
//   read:  a request must arrive whole within it, counted from the connection's opening (TLS
//          handshake included) or, on a kept-alive connection, from the first byte of the request;
//   idle:  a kept-alive connection may wait that long for the first byte of its next request;
//   write: a reply must have left within it, counted from its first byte.
// A connection past its time-out is closed. After halt() new connections are refused, those that
// wait for a request without a byte of it are closed at once, a request on its way gets at most
// kStopGrace to arrive whole, the whole requests are served (each then closes its connection),
// and a reply gets at most kStopGrace from the halt or from its first byte, whichever is later.
//
// Limits: a request line of at most 8192 bytes (longer: 414), header lines of at most 8192 bytes
// and a head of at most 64 KiB or 100 header fields (else 431), a body (by Content-Length or
// chunked) of at most limits.maxBody (else 413), a malformed length or chunk 400; each such answer
// closes the connection. The bodies on their way together are read only while they hold less than
// twice the workers' count of largest bodies (at least 16 MiB); beyond that the rest of a body
// waits in its socket, within its read time-out. At most kMaxConnections connections per listener: when all are taken,
// the one that has waited longest for its request is closed to make room; when every one is being
// served, new connections wait in the listen queue.
//
// Threads: serve() runs on the caller's thread; it starts the poll thread and the workers with
// SIGPIPE blocked (a peer that goes away makes a write fail, not the process end) and returns
// once all of them have ended. halt() may be called from any thread at any time, also before
// serve(), which then returns at once.
#pragma once

#include <openssl/ssl.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace httplib {
class Stream;
}

namespace datahub {

constexpr size_t kMaxConnections = 256;
constexpr auto kStopGrace = std::chrono::seconds(2);

struct ConnectionLimits {
  int workers = 8;
  size_t maxBody = 4u << 20;
  std::chrono::milliseconds readTimeout{30000};
  std::chrono::milliseconds writeTimeout{30000};
  std::chrono::milliseconds idleTimeout{5000};
};

// Serves the one complete request that `stream` reads (it ends after the request) and writes its
// reply to `stream`. `closeConnection` asks for a reply that closes the connection;
// `connectionClosed` is set when the request asked for that. False when the reply failed.
using RequestHandler =
    std::function<bool(httplib::Stream& stream, bool closeConnection, bool& connectionClosed)>;

// How much of a buffer's start is one request.
struct Framing {
  enum Kind { kNeedMore, kComplete, kRefused };
  Kind kind = kNeedMore;
  size_t length = 0;            // kComplete: the bytes of the request, head and body
  int status = 0;               // kRefused: the HTTP status to answer
  bool expectsContinue = false; // the head is whole, asks for "100 Continue", the body is not
  size_t expectOffset = 0;      // where the Expect header's name begins
};

// Frames one request as its bytes arrive at the end of a connection's input, each byte looked at
// once however the request is split. A chunked body is decoded in place as it comes: the input
// then holds the head, the body's data so far and the bytes not yet framed, so the body limit
// counts the data and not the chunks' framing. Once the request is whole its head names the
// body's length (Content-Length) in place of the chunked coding and its trailers are dropped, so
// the request parser reads an ordinary body of kComplete's length.
class RequestFramer {
 public:
  // Frames what has arrived of the request at the start of `input` since the last call (the
  // caller only appends between calls). kNeedMore until the request is whole or refused; after
  // that the same answer again.
  Framing advance(std::string& input, size_t maxBody);
  // For the next request, once the framed one has been taken off the input's start.
  void reset() { *this = RequestFramer(); }

 private:
  enum class Phase { kHead, kLengthBody, kChunkSize, kChunkData, kChunkEnd, kTrailer, kDone };
  Framing frameHead(std::string& input, size_t maxBody);
  Framing frameBody(std::string& input, size_t maxBody);
  Framing finish(Framing framing);
  // The position of the newline that ends the line beginning at scanned_ (npos while it has not
  // all arrived); *tooLong when the line holds more than `limit` bytes.
  size_t lineEnd(const std::string& input, size_t limit, bool* tooLong) const;
  // Drops the chunk framing looked at so far from the input.
  void compact(std::string& input);
  void rewriteHeadForLength(std::string& input);

  Phase phase_ = Phase::kHead;
  Framing result_;                 // once done
  size_t scanned_ = 0;             // input bytes looked at
  size_t lineStart_ = 0;           // of the head line being looked at
  size_t lines_ = 0;
  bool chunked_ = false;
  bool haveLength_ = false;
  size_t contentLength_ = 0;
  bool expectContinue_ = false;
  size_t expectOffset_ = 0;
  size_t blankLine_ = 0;           // where the head's closing empty line begins
  size_t headEnd_ = 0;
  // Head lines that a decoded body no longer goes by (Transfer-Encoding, Content-Length).
  std::vector<std::pair<size_t, size_t>> replacedLines_;
  size_t bodyEnd_ = 0;             // chunked: the end of the body's data decoded so far
  size_t chunkLeft_ = 0;
  size_t bodyLength_ = 0;
  size_t trailerBytes_ = 0;
};

// Frames the request at the start of `bytes` at once (a copy of them, as RequestFramer would
// leave the input, goes to *framed when not null).
Framing frameRequest(std::string_view bytes, size_t maxBody, std::string* framed = nullptr);

class ConnectionServer {
 public:
  // Takes over `listenSocket` (bound and listening). `tls` null serves plain http; otherwise the
  // server holds a reference to it.
  ConnectionServer(int listenSocket, SSL_CTX* tls, ConnectionLimits limits, RequestHandler handler);
  ~ConnectionServer();
  ConnectionServer(const ConnectionServer&) = delete;
  ConnectionServer& operator=(const ConnectionServer&) = delete;

  void serve();
  void halt();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace datahub
