// The data-hub layer over real sockets on 127.0.0.1: a listener started on its own thread, a
// scripted service callback, and httplib clients (plain sockets for malformed requests).
#include "platform/datahub/datahub.h"

#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/datahub/connection_server.h"
#include "platform/datahub/testsupport/raw_http.h"
#include "platform/soapclient/testsupport/stub_http_server.h"

namespace {

// What the service callback does with each request: a function the test sets.
using Script = std::function<int(ZAQ1_Request*)>;

// What one request looked like to the callback, held as copies because the texts the request
// record points to end with the call, while the tests read them later from their own thread.
struct Seen {
  std::string method, path, query, client, body;
  uint32_t code = 0, option4 = 0;
};

// The context behind a listener, shared by its worker threads and the test. `mutex` guards `seen`;
// `script` has no lock, so a test sets it before the listener starts serving. Declare it before
// the Listening that uses it: the listener is then stopped and joined before the script and its
// captures go.
struct Service {
  Script script;
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<Seen> seen;

  // Waits until `count` requests have been served.
  bool waitServed(size_t count) {
    std::unique_lock<std::mutex> lock(mutex);
    // The predicate is checked under the lock before the first wait, so a request served earlier
    // is not missed. The bound turns a listener that never serves into a false result instead of a
    // hang.
    return changed.wait_for(lock, std::chrono::seconds(10), [&] { return seen.size() >= count; });
  }
};

// Copies the request's texts, runs the script, then records the request. The script runs without
// the lock, so scripts may lock `service->mutex` themselves and several can run at once. When a
// script throws, the exception passes through here to the layer and nothing is added to `seen`.
int serviceCallback(ZAQ1_Request* request) {
  auto* service = static_cast<Service*>(request->context);
  Seen seen;
  // A std::string cannot be built from null, so these four table entries must be set in each
  // request, a request without a query included.
  seen.method = request->headers->values[kZaq1HeaderMethod];
  seen.path = request->headers->values[kZaq1HeaderPathInfo];
  seen.query = request->headers->values[kZaq1HeaderQueryString];
  seen.client = request->headers->values[kZaq1HeaderClient];
  seen.code = request->code;
  // Calling an empty std::function would throw, so a service without a script returns 0 and leaves
  // the request unanswered.
  int status = service->script ? service->script(request) : 0;
  {
    // Recording after the script means that waitServed counts finished scripts. It says nothing
    // about whether the reply has reached the client.
    std::lock_guard<std::mutex> lock(service->mutex);
    service->seen.push_back(seen);
  }
  service->changed.notify_all();
  return status;
}

// Answers 0 with an HTML body naming the path.
int answerHtml(ZAQ1_Request* request) {
  // Without this call the request would count as unanswered and the body put below would not be
  // sent.
  ZAQ1_Response(request->handle, 0, 0, nullptr);
  ZAQ1_CreateEntity(request->handle, kZaq1EntityHtml, 0);
  std::string body = std::string("<p>") + request->path + "</p>";
  ZAQ1_Put(request->handle, body.data(), static_cast<uint32_t>(body.size()));
  return 0;
}

// Runs one listener on a thread of its own for the length of a scope. Creating, publishing and
// asking for the address happen on the test's thread, so port() is valid as soon as the
// constructor returns; ZAQ1_Listen then blocks on `thread_` until stop(), stopWithin() or the
// destructor deletes the handle.
class Listening {
 public:
  // Listens with the settings `settings` (the environment's when absent).
  Listening(Service* service, const ZAQ1_Settings& settings, const char* name = "svc") {
    // The settings are global to the process and are taken by ZAQ1_New inside start(), so they are
    // cleared right after it and do not reach listeners created later.
    ZAQ1_SetSettings(settings);
    start(service, name);
    ZAQ1_ClearSettings();
  }
  explicit Listening(Service* service, const char* name = "svc") { start(service, name); }
  void start(Service* service, const char* name) {
    EXPECT_EQ(ZAQ1_New(&handle_, name, serviceCallback, service, 0, 0), kZaq1Ok);
    EXPECT_EQ(ZAQ1_PublishService(handle_, 0, 0, "title", 0, "point_vhx", 0), kZaq1Ok);
    EXPECT_TRUE(ZAQ1_BoundAddress(handle_, &address_));
    // The thread uses members declared after `thread_`. That works because start() is called from
    // the constructor bodies, when all members already exist. `ended_` is set after ZAQ1_Listen
    // has returned, which is what stopWithin waits for.
    thread_ = std::thread([this] {
      listenStatus_ = ZAQ1_Listen(handle_, 0);
      ended_.set_value();
    });
  }
  ~Listening() { stop(); }
  void stop() {
    // A joinable thread stands for "not stopped yet". After stopWithin the destructor finds
    // nothing to do here; a second ZAQ1_Delete would give kZaq1NoSuchHandle and fail the
    // expectation.
    if (thread_.joinable()) {
      EXPECT_EQ(ZAQ1_Delete(handle_), kZaq1Ok);
      thread_.join();
    }
  }
  // Deletes the listener and tells whether ZAQ1_Listen returned within `bound`; the thread is
  // joined in any case.
  bool stopWithin(std::chrono::seconds bound) {
    EXPECT_EQ(ZAQ1_Delete(handle_), kZaq1Ok);
    // A promise hands out its future once, so stopWithin can be called once per object.
    bool ended = ended_.get_future().wait_for(bound) == std::future_status::ready;
    // Joined even when the bound was missed, since destroying a joinable std::thread ends the
    // process.
    thread_.join();
    return ended;
  }
  int port() const { return address_.port; }
  const ZAQ1_Address& address() const { return address_; }
  httplib::Client client() const {
    httplib::Client c("127.0.0.1", address_.port);
    // Bounds the wait for a reply, so that a listener that does not answer shows up as a failed
    // request.
    c.set_read_timeout(10, 0);
    return c;
  }

 private:
  uint32_t handle_ = 0;
  ZAQ1_Address address_;
  std::thread thread_;
  std::promise<void> ended_;
  uint32_t listenStatus_ = 1;
};

// GETs `path` and expects that status and body.
void expectReply(httplib::Client& client, const char* path, int status, const std::string& body) {
  auto reply = client.Get(path);
  // The result is false when no HTTP reply came at all. ASSERT leaves this helper, not the test
  // that called it, so the test's later lines still run.
  ASSERT_TRUE(reply) << path;
  EXPECT_EQ(reply->status, status) << path;
  EXPECT_EQ(reply->body, body) << path;
}

// One listener serves all the rows. Entity 99 stands for a type without a mapping, which falls
// back to octets, and 0x12345678 for a status word without one, which becomes 500.
TEST(DataHub, EntityTypesStatusWordsAndHeadersMapOntoHttp) {
  struct Case {
    uint32_t status, entity;
    int http;
    const char* contentType;
  } cases[] = {
      {0, kZaq1EntityHtml, 200, "text/html"},
      {0, kZaq1EntityXml, 200, "text/xml"},
      {0, kZaq1EntityTextPlain, 200, "text/plain"},
      {0, kZaq1EntityCss, 200, "text/css"},
      {0, kZaq1EntityPdf, 200, "application/pdf"},
      {0, kZaq1EntityOctets, 200, "application/octet-stream"},
      {0, 99, 200, "application/octet-stream"},
      {kZaq1BadRequest, kZaq1EntityHtml, 400, "text/html"},
      {kZaq1Unauthorized, kZaq1EntityHtml, 401, "text/html"},
      {0x12345678, kZaq1EntityHtml, 500, "text/html"},
  };
  Service service;
  // The case in force, handed to the worker threads through an atomic.
  std::atomic<size_t> currentIndex{0};
  service.script = [&](ZAQ1_Request* request) {
    const Case& current = cases[currentIndex.load()];
    // The lengths are those of the values without their terminating zero: 5 for "cache" and 29 for
    // the date text.
    ZAQ1_ReplyHeader headers[] = {{kZaq1HeaderCache, 5, "cache"},
                                  {kZaq1HeaderLastModified, 29, "Tue, 01 Dec 2026 10:00:00 GMT"}};
    ZAQ1_Response(request->handle, current.status, 2, headers);
    // The size announced, 4, is that of the two pieces put below together; they must arrive joined
    // as "abcd".
    ZAQ1_CreateEntity(request->handle, current.entity, 4);
    ZAQ1_Put(request->handle, "ab", 2);
    ZAQ1_Put(request->handle, "cd", 2);
    return 0;
  };
  Listening listening(&service);
  auto client = listening.client();
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    // Stored before the request goes out. Get blocks until the reply is there, so one request is
    // under way at a time and the worker sees this row's index.
    currentIndex.store(i);
    auto reply = client.Get("/x");
    ASSERT_TRUE(reply) << c.entity;
    EXPECT_EQ(reply->status, c.http) << c.status;
    // An exact comparison: a charset added to the content type would fail it.
    EXPECT_EQ(reply->get_header_value("Content-Type"), c.contentType) << c.entity;
    EXPECT_EQ(reply->get_header_value("Cache-Control"), "no-cache");
    EXPECT_EQ(reply->get_header_value("Last-Modified"), "Tue, 01 Dec 2026 10:00:00 GMT");
    EXPECT_EQ(reply->body, "abcd");
  }
}

// Sends the first request as raw bytes so that no client library rewrites the query. The path must
// come out decoded ("a%20b" as "a b"), while the query keeps its order, its repeated `b`, its
// "%41+x" and the `name` without a value.
TEST(DataHub, RequestRecordKeepsRawQueryDecodedPathAndClientApart) {
  Service service;
  service.script = answerHtml;
  Listening listening(&service);
  auto client = listening.client();
  // "Connection: close" matters here: rawExchange reads until the server closes, and would
  // otherwise wait on a kept-alive connection.
  std::string reply = rawExchange(listening.port(),
                                  "GET /soap/a%20b.htm?b=2&a=%41+x&b=3&name HTTP/1.1\r\n"
                                  "Host: x\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(reply.rfind("HTTP/1.1 200", 0), 0u) << reply;
  auto post = client.Post("/soap", "<x/>", "text/xml");
  ASSERT_TRUE(post);
  std::lock_guard<std::mutex> lock(service.mutex);
  // Read without waitServed, so the test relies on a reply leaving after the callback has returned
  // and recorded its request.
  ASSERT_EQ(service.seen.size(), 2u);
  EXPECT_EQ(service.seen[0].method, "GET");
  EXPECT_EQ(service.seen[0].code, kZaq1CodeGet);
  EXPECT_EQ(service.seen[0].path, "/soap/a b.htm");
  EXPECT_EQ(service.seen[0].query, "b=2&a=%41+x&b=3&name");
  EXPECT_EQ(service.seen[0].client.rfind("127.0.0.1:", 0), 0u) << service.seen[0].client;
  // Tells the client's own port from the listener's, which the prefix check above cannot do, as
  // both ends are on 127.0.0.1.
  EXPECT_NE(service.seen[0].client, "127.0.0.1:" + std::to_string(listening.port()));
  EXPECT_EQ(service.seen[1].method, "POST");
  EXPECT_EQ(service.seen[1].query, "");
}

// Posts 1003 bytes and reads them 7 at a time: 143 full pieces make 1001 bytes, one more gives the
// last 2, and the next ZAQ1_Get finds nothing left and ends the loop.
TEST(DataHub, BodyIsReadWholeInPiecesAndOptionWordIsKeptPerRequest) {
  Service service;
  // Filled on the worker thread, read under service.mutex.
  std::string seenBody;
  uint32_t seenOption = 0, seenLength = 0;
  service.script = [&](ZAQ1_Request* request) {
    // `option` starts at 99 so that the 0 expected below must have been written by the call,
    // showing that the word starts at 0.
    uint32_t two = 2, option = 99, readOption = 0, length = 0;
    ZAQ1_ActivityOptions(request->handle, 4, nullptr, &option);
    EXPECT_EQ(option, 0u);
    ZAQ1_ActivityOptions(request->handle, 4, &two, nullptr);
    ZAQ1_ActivityOptions(request->handle, 4, nullptr, &readOption);
    uint32_t entity = 0;
    EXPECT_EQ(ZAQ1_OpenEntity(request->handle, &entity, &length), kZaq1Ok);
    std::string read;
    char piece[7];
    while (true) {
      // Set anew in each round because ZAQ1_Get overwrites it with the number of bytes copied.
      uint32_t count = sizeof piece;
      if (ZAQ1_Get(request->handle, piece, &count) != kZaq1Ok) break;
      read.append(piece, count);
    }
    {
      std::lock_guard<std::mutex> lock(service.mutex);
      seenOption = readOption;
      seenLength = length;
      seenBody = read;
    }
    ZAQ1_Response(request->handle, 0, 0, nullptr);
    return 0;
  };
  Listening listening(&service);
  std::string body(1000, 'x');
  body += "end";
  auto reply = listening.client().Post("/p", body, "text/plain");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  std::lock_guard<std::mutex> lock(service.mutex);
  EXPECT_EQ(seenLength, body.size());
  EXPECT_EQ(seenBody, body);
  EXPECT_EQ(seenOption, 2u);
}

// The three paths go through one listener in turn, so the last reply also shows that it serves on
// after an unanswered request and an exception.
TEST(DataHub, UnansweredRequestGetsEmpty400AndThrowingCallbackGets500) {
  Service service;
  service.script = [](ZAQ1_Request* request) -> int {
    std::string path = request->path;
    if (path == "/silent") {
      // Puts bytes without ZAQ1_Response; they must not appear in the 400 that goes out.
      ZAQ1_Put(request->handle, "lost", 4);
      return 0;
    }
    if (path == "/throw") throw std::runtime_error("boom");
    return answerHtml(request);
  };
  Listening listening(&service);
  auto client = listening.client();
  expectReply(client, "/silent", 400, "");
  expectReply(client, "/throw", 500, "");
  expectReply(client, "/fine", 200, "<p>/fine</p>");
}

// Sends one kind of bad input after another to the same listener, with the limits set low (1024
// body bytes, 1 s to arrive) so that they are reached quickly. The good request at the end shows
// that none of it stopped the service.
TEST(DataHub, BadInputGetsAClearAnswerAndTheListenerServesOn) {
  Service service;
  service.script = answerHtml;
  ZAQ1_Settings settings;
  settings.maxBody = 1024;
  settings.readTimeoutSeconds = 1;
  Listening listening(&service, settings);
  auto client = listening.client();

  auto big = client.Post("/p", std::string(2000, 'b'), "text/plain");
  ASSERT_TRUE(big);
  EXPECT_EQ(big->status, 413);

  auto longPath = client.Get(("/" + std::string(10 * 1024, 'a')).c_str());
  ASSERT_TRUE(longPath);
  // The path is 10241 characters long. The test asks for an error status and leaves open which
  // one.
  EXPECT_GE(longPath->status, 400);

  // A long path that still fits the request line goes through the body route's matching.
  auto longPost = client.Post(("/" + std::string(8000, 'a')).c_str(), "x", "text/plain");
  ASSERT_TRUE(longPost);
  EXPECT_EQ(longPost->status, 200);

  // The path is handed to callbacks as zero-terminated text, where a decoded %00 would cut "/a\0b"
  // down to "/a"; the request is expected to be refused instead.
  auto nul = rawExchange(listening.port(), "GET /a%00b HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(nul.rfind("HTTP/1.1 400", 0), 0u) << nul;

  std::string flood = "GET /f HTTP/1.1\r\nHost: x\r\n";
  // Together with Host and Connection this makes 502 header lines.
  for (int i = 0; i < 500; ++i) flood += "X-H" + std::to_string(i) + ": v\r\n";
  flood += "Connection: close\r\n\r\n";
  auto flooded = rawExchange(listening.port(), flood);
  EXPECT_EQ(flooded.rfind("HTTP/1.1 431", 0), 0u) << flooded.substr(0, 40);

  // "zz" is not a hexadecimal number, so the first chunk has no readable size.
  auto chunked = rawExchange(listening.port(),
                             "POST /c HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n"
                             "Connection: close\r\n\r\nzz\r\nnot a chunk\r\n");
  EXPECT_EQ(chunked.rfind("HTTP/1.1 400", 0), 0u) << chunked.substr(0, 40);

  // A request that stops half-way is dropped after the read time-out.
  auto partial = rawExchange(listening.port(), "GET /slow HTTP/1.1\r\nHost: x\r\n", 20);
  EXPECT_EQ(partial.find("200 OK"), std::string::npos);

  expectReply(client, "/still", 200, "<p>/still</p>");
}

// Checks that prompt requests are answered while slow connections are open: first 4 silent and 4
// dripping ones against 2 workers, then as many silent ones as the layer has connection slots
// against a single worker.
TEST(DataHub, SlowConnectionsHoldNoWorker) {
  struct Case {
    const char* what;
    int workers, idle, dripping;
  } cases[] = {
      {"four times as many slow connections as workers", 2, 4, 4},
      {"every connection slot taken: the one waiting longest goes", 1,
       static_cast<int>(datahub::kMaxConnections), 0},
  };
  for (const Case& c : cases) {
    Service service;
    service.script = answerHtml;
    ZAQ1_Settings settings;
    settings.workers = c.workers;
    // Keeps time-outs out of the result: the slow connections may live for 30 s, so a reply within
    // the client's 5 s cannot come from one of them having expired.
    settings.idleTimeoutSeconds = 30;  // the read time-out is 30 s as well
    Listening listening(&service, settings);
    SlowClients slow(listening.port(), c.idle, c.dripping, std::chrono::milliseconds(200));
    for (int i = 0; i < 3; ++i) {
      // A new client in each round, so that each request has to get a connection of its own past
      // the slow ones.
      httplib::Client client("127.0.0.1", listening.port());
      client.set_read_timeout(5, 0);
      auto reply = client.Get("/prompt");
      ASSERT_TRUE(reply) << c.what;
      EXPECT_EQ(reply->body, "<p>/prompt</p>") << c.what;
    }
  }
}

// cpp-httplib has a smaller limit of its own for form bodies, 8192 bytes by default. The first
// body, 20002 bytes, is above that and below the 65536 set here; the second, 70002 bytes, is above
// both.
TEST(DataHub, FormBodiesAreBoundedByTheBodyLimitOnly) {
  Service service;
  service.script = answerHtml;
  ZAQ1_Settings settings;
  settings.maxBody = 64 * 1024;
  Listening listening(&service, settings);
  auto client = listening.client();
  const char* form = "application/x-www-form-urlencoded";
  auto within = client.Post("/form", "a=" + std::string(20000, 'b'), form);
  ASSERT_TRUE(within);
  EXPECT_EQ(within->status, 200);
  auto beyond = client.Post("/form", "a=" + std::string(70000, 'b'), form);
  ASSERT_TRUE(beyond);
  EXPECT_EQ(beyond->status, 413);
}

// A chunked body is bounded by its data, not by its chunks' framing: a body within the limit in
// 16-byte chunks (over a third more bytes on the wire than the limit) reaches the callback whole, and
// one byte beyond the limit is answered 413.
TEST(DataHub, ChunkedBodiesCountTheirDataAgainstTheBodyLimit) {
  Service service;
  std::string seenBody;  // under service.mutex
  service.script = [&](ZAQ1_Request* request) {
    uint32_t entity = 0, length = 0;
    std::string read;
    if (ZAQ1_OpenEntity(request->handle, &entity, &length) == kZaq1Ok) {
      read.resize(length);
      uint32_t count = length;
      // An empty body is skipped because ZAQ1_Get would report the end of the entity for it.
      if (length > 0 && ZAQ1_Get(request->handle, read.data(), &count) == kZaq1Ok) read.resize(count);
    }
    {
      std::lock_guard<std::mutex> lock(service.mutex);
      seenBody = read;
    }
    return answerHtml(request);
  };
  ZAQ1_Settings settings;
  settings.maxBody = 1024 * 1024;
  Listening listening(&service, settings);
  auto chunked = [](const std::string& body) {
    std::string text = "POST /c HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n"
                       "Connection: close\r\n\r\n";
    // Each full chunk is "10\r\n", 16 bytes of data and "\r\n", so 22 bytes on the wire. The 1 MiB
    // body makes 65536 chunks, or 1441792 bytes before the closing "0" chunk.
    for (size_t sent = 0; sent < body.size(); sent += 16) {
      std::string piece = body.substr(sent, 16);
      char size[16];
      std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
      text += size + piece + "\r\n";
    }
    return text + "0\r\n\r\n";
  };
  std::string body;
  // Counting numbers ("0,1,2,") rather than one repeated character, so that a lost, repeated or
  // swapped chunk changes the text. The loop may overshoot, and the resize cuts the body to
  // exactly the limit.
  for (size_t i = 0; body.size() < settings.maxBody; ++i) body += std::to_string(i) + ",";
  body.resize(settings.maxBody);
  std::string within = rawExchange(listening.port(), chunked(body), 20);
  EXPECT_EQ(within.rfind("HTTP/1.1 200", 0), 0u) << within.substr(0, 60);
  {
    std::lock_guard<std::mutex> lock(service.mutex);
    // EXPECT_TRUE with the sizes, since EXPECT_EQ would print both megabyte strings on a failure.
    EXPECT_TRUE(seenBody == body) << seenBody.size() << " bytes of " << body.size();
  }
  std::string beyond = rawExchange(listening.port(), chunked(body + "x"), 20);
  EXPECT_EQ(beyond.rfind("HTTP/1.1 413", 0), 0u) << beyond.substr(0, 60);
  auto client = listening.client();
  expectReply(client, "/still", 200, "<p>/still</p>");
}

// Drips a header line every 200 ms against a limit of 1 s. A limit that started again with each
// read would never run out, so the close shows that the time counts for the request as a whole.
TEST(DataHub, ARequestMustArriveWholeWithinTheReadTimeout) {
  Service service;
  service.script = answerHtml;
  ZAQ1_Settings settings;
  settings.readTimeoutSeconds = 1;
  Listening listening(&service, settings);
  // Each line comes well within the read time-out, the request never ends: the connection is
  // closed although the client keeps sending.
  SlowClients slow(listening.port(), 0, 1, std::chrono::milliseconds(200));
  int fd = slow.dripping()[0];
  // If the connection stays open, recv gives up after 10 s with another errno and the check below
  // fails instead of hanging.
  timeval limit{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  char byte = 0;
  errno = 0;
  ssize_t n = ::recv(fd, &byte, 1, 0);
  // Either form of closing will do: an orderly end reads as 0, and a reset can come because the
  // client is still sending. A byte of reply would fail the check.
  EXPECT_TRUE(n == 0 || (n < 0 && errno == ECONNRESET)) << "recv " << n << " errno " << errno;
}

// Deletes a listener that has silent connections, unfinished requests and a reply nobody reads,
// all at once.
TEST(DataHub, DeleteEndsListenWhateverTheClientsDo) {
  Service service;
  const std::string big(8 << 20, 'z');
  service.script = [&big](ZAQ1_Request* request) {
    ZAQ1_Response(request->handle, 0, 0, nullptr);
    ZAQ1_CreateEntity(request->handle, kZaq1EntityTextPlain, 0);
    ZAQ1_Put(request->handle, big.data(), static_cast<uint32_t>(big.size()));
    return 0;
  };
  Listening listening(&service);  // read and write time-outs of 30 s
  SlowClients slow(listening.port(), 2, 2, std::chrono::milliseconds(200));
  // A client that asks for a large reply and never reads it.
  int reader = rawConnect(listening.port());
  ASSERT_TRUE(rawSend(reader, "GET /big HTTP/1.1\r\nHost: x\r\n\r\n"));
  // The slow clients never complete a request, so the one served is "/big": its callback has
  // finished and its 8 MiB are ready to be sent when the listener is deleted.
  ASSERT_TRUE(service.waitServed(1));
  // 8 s is far below the 30 s time-outs, so ZAQ1_Listen cannot pass by waiting for them to run
  // out.
  EXPECT_TRUE(listening.stopWithin(std::chrono::seconds(8)));
  ::close(reader);
}

TEST(DataHub, ListenAddressSettingAndHttpsWithCertificate) {
  Service service;
  service.script = answerHtml;
  {
    // A malformed entry for the service is refused; one for another service is not looked at.
    ZAQ1_Settings settings;
    settings.listen = "other=nonsense;svc=127.0.0.1:notaport";
    ZAQ1_SetSettings(settings);
    uint32_t handle = 0;
    EXPECT_EQ(ZAQ1_New(&handle, "svc", serviceCallback, &service, 0, 0), kZaq1BadSetting);
    settings.listen = "other=nonsense;*=127.0.0.2:0";
    ZAQ1_SetSettings(settings);
    ASSERT_EQ(ZAQ1_New(&handle, "svc", serviceCallback, &service, 0, 0), kZaq1Ok);
    ZAQ1_Address address;
    ASSERT_TRUE(ZAQ1_BoundAddress(handle, &address));
    EXPECT_EQ(address.host, "127.0.0.2");
    EXPECT_GT(address.port, 0);
    EXPECT_EQ(ZAQ1_Delete(handle), kZaq1Ok);
    EXPECT_FALSE(ZAQ1_BoundAddress(handle, &address));
    EXPECT_EQ(ZAQ1_Listen(handle, 0), kZaq1NoSuchHandle);
  }
  // The process id keeps test runs going on at the same time out of each other's directory.
  auto dir = std::filesystem::temp_directory_path() /
             ("datahub_tls_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  ASSERT_TRUE(makeTestCertificates(dir));
  ZAQ1_Settings settings;
  settings.listen = "secure=127.0.0.1:0,cert=" + (dir / "server.pem").string() +
                    ",key=" + (dir / "server.key").string();
  // With a single worker, one connection that held it would be enough to block the requests below.
  settings.workers = 1;
  {
    Listening listening(&service, settings, "secure");
    // Connections that never begin their handshake, stop in its middle, or send half a request
    // after it hold no worker.
    SlowClients slow(listening.port(), 2, 0, std::chrono::milliseconds(200));
    int halfway = rawConnect(listening.port());
    // The length is given because the text contains a zero byte, at which a plain conversion to
    // std::string would stop.
    rawSend(halfway, std::string("\x16\x03\x01\x00\x80", 5));
    SSL_CTX* context = SSL_CTX_new(TLS_client_method());
    ASSERT_NE(context, nullptr);
    int halfRequest = rawConnect(listening.port());
    SSL* tls = SSL_new(context);
    SSL_set_fd(tls, halfRequest);
    // An SSL_connect result of 1 means that the handshake is complete, so the connection is past
    // that stage when it sends its half request.
    ASSERT_EQ(SSL_connect(tls), 1);
    const char kPart[] = "GET /part HTTP/1.1\r\nHost: x\r\n";
    // Less one, to leave out the array's terminating zero.
    ASSERT_EQ(SSL_write(tls, kPart, sizeof kPart - 1), static_cast<int>(sizeof kPart - 1));
    EXPECT_TRUE(listening.address().https);
    ZAQ1_Address waited;
    ASSERT_TRUE(ZAQ1_WaitPublished("secure", std::chrono::seconds(5), &waited));
    EXPECT_EQ(waited.port, listening.port());
    EXPECT_EQ(waited.servicePointName, "point_vhx");
    httplib::SSLClient client("127.0.0.1", listening.port());
    client.set_ca_cert_path((dir / "ca.pem").string().c_str());
    client.enable_server_certificate_verification(true);
    auto reply = client.Get("/tls");
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->body, "<p>/tls</p>");
    auto again = client.Get("/kept");
    ASSERT_TRUE(again);
    EXPECT_EQ(again->body, "<p>/kept</p>");
    ::close(halfway);
    // SSL_set_fd does not pass ownership of the socket, so SSL_free leaves it open and it is
    // closed separately.
    SSL_free(tls);
    ::close(halfRequest);
    SSL_CTX_free(context);
  }
  settings.listen = "secure=127.0.0.1:0,cert=/nonexistent.pem,key=/nonexistent.key";
  ZAQ1_SetSettings(settings);
  uint32_t handle = 0;
  EXPECT_EQ(ZAQ1_New(&handle, "secure", serviceCallback, &service, 0, 0), kZaq1BadSetting);
  // The settings were set by hand here, without Listening, and would otherwise stay in force for
  // later tests.
  ZAQ1_ClearSettings();
  std::filesystem::remove_all(dir);
}

// Covers the two ends of a listener's life: deleted before it ever serves, and deleted while a
// callback is still running.
TEST(DataHub, DeleteBeforeListenAndWithRequestInFlight) {
  Service service;
  {
    uint32_t handle = 0;
    ASSERT_EQ(ZAQ1_New(&handle, "early", serviceCallback, &service, 0, 0), kZaq1Ok);
    EXPECT_EQ(ZAQ1_Delete(handle), kZaq1Ok);
    // The handle is forgotten by the first call, not merely stopped, so the second one does not
    // find it.
    EXPECT_EQ(ZAQ1_Delete(handle), kZaq1NoSuchHandle);
  }
  // A request in the callback when the listener is deleted is still answered.
  std::mutex mutex;
  std::condition_variable changed;
  // Both flags are guarded by `mutex`: `inside` tells the test that the callback has been entered,
  // `release` lets the callback go on.
  bool inside = false, release = false;
  service.script = [&](ZAQ1_Request* request) {
    {
      std::unique_lock<std::mutex> lock(mutex);
      inside = true;
      changed.notify_all();
      changed.wait(lock, [&] { return release; });
    }
    return answerHtml(request);
  };
  uint32_t handle = 0;
  ASSERT_EQ(ZAQ1_New(&handle, "inflight", serviceCallback, &service, 0, 0), kZaq1Ok);
  ZAQ1_Address address;
  ASSERT_TRUE(ZAQ1_BoundAddress(handle, &address));
  std::thread listener([handle] { ZAQ1_Listen(handle, 0); });
  int replyStatus = 0;
  std::string replyBody;
  // On its own thread because Get blocks until the callback is released. The reply variables need
  // no lock, as they are read after the join.
  std::thread caller([&] {
    httplib::Client client("127.0.0.1", address.port);
    auto reply = client.Get("/busy");
    if (reply) {
      replyStatus = reply->status;
      replyBody = reply->body;
    }
  });
  {
    std::unique_lock<std::mutex> lock(mutex);
    // Deleting before the callback is entered would test something else, so the test waits for it
    // here.
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(10), [&] { return inside; }));
  }
  // The callback is released after this call returns, so ZAQ1_Delete must not wait for requests in
  // flight; if it did, the test would hang here. That waiting belongs to ZAQ1_Listen on the other
  // thread.
  EXPECT_EQ(ZAQ1_Delete(handle), kZaq1Ok);
  {
    std::lock_guard<std::mutex> lock(mutex);
    release = true;
  }
  changed.notify_all();
  caller.join();
  listener.join();
  EXPECT_EQ(replyStatus, 200);
  EXPECT_EQ(replyBody, "<p>/busy</p>");
}

}  // namespace
