// The data-hub HTTP library over cpp-httplib: one httplib server per listener.
#include "platform/datahub/datahub.h"

#include <arpa/inet.h>
#include <httplib.h>
#include <netdb.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/agentutil/setting_number.h"
#include "platform/agentutil/texts.h"
#include "platform/datahub/connection_server.h"
#include "platform/trace/trace.h"

namespace {

#if defined(__SANITIZE_THREAD__)
#define DATAHUB_UNDER_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define DATAHUB_UNDER_THREAD_SANITIZER 1
#endif
#endif

#if defined(DATAHUB_UNDER_THREAD_SANITIZER)
// httplib's own stop does nothing before its accept loop has begun, which would leave a listener
// deleted between ZAQ1_New and ZAQ1_Listen serving for ever; taking the socket away works in
// every state: the loop never starts, or its accept fails and it ends.
template <class Base>
class HaltableServer : public Base {
 public:
  using Base::Base;
  // The exchange hands the socket to exactly one caller, so a second halt finds INVALID_SOCKET and
  // does nothing. buildParserStatics relies on this: the task queue may already have halted the
  // server it halts again at its end.
  void halt() {
    socket_t sock = this->svr_sock_.exchange(INVALID_SOCKET);
    if (sock != INVALID_SOCKET) {
      ::shutdown(sock, SHUT_RDWR);
      ::close(sock);
    }
  }
};
using PlainServer = HaltableServer<httplib::Server>;

// Serves the first connection on the accepting thread and then ends the server; ends it as well
// when no connection comes within the idle interval.
class FirstConnectionOnly : public httplib::TaskQueue {
 public:
  explicit FirstConnectionOnly(PlainServer& server) : server_(server) {}
  void enqueue(std::function<void()> job) override {
    // The job runs inline, so the parsing happens on the thread that called listen_after_bind. The
    // halt has to come after it, because it ends the accept loop that this call returns to.
    job();
    server_.halt();
  }
  // No thread was started by this queue, so there is none to join.
  void shutdown() override {}
  void on_idle() override { server_.halt(); }

 private:
  PlainServer& server_;
};

// httplib's request-line parser keeps the methods it knows in a function-local static, built by
// the first request it parses on whichever worker thread gets it. The other workers find it built
// through an inline check of its guard, which ThreadSanitizer cannot see in the uninstrumented
// library, and it reports their reads as races with the building (a suppression cannot name the
// parser: the library's frames have no symbols). In ThreadSanitizer builds only, one request
// parsed here, on the calling thread before the first worker pool starts, builds it before every
// worker thread starts. Best effort: without a loopback socket nothing is built here and serving
// is the same. Other builds do nothing here.
void buildParserStatics() {
  static std::once_flag once;
  // Listeners starting at the same time wait here until the first one is through, so none of them
  // can start its workers while the parser's statics are still being built.
  std::call_once(once, [] {
    PlainServer server;
    int port = server.bind_to_any_port("127.0.0.1");
    if (port <= 0) return;
    int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (client < 0) {
      server.halt();
      return;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    static const char kRequest[] = "GET / HTTP/1.0\r\n\r\n";
    const ssize_t length = sizeof kRequest - 1;
    // The kernel completes the connection and holds the request in the socket's backlog before
    // anything accepts it, which lets one thread be client first and server afterwards.
    if (::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::send(client, kRequest, length, MSG_NOSIGNAL) == length) {
      // Bounds the wait at one second: if the connection never turns up, on_idle halts the server
      // and listen_after_bind returns.
      server.set_idle_interval(1, 0);
      server.new_task_queue = [&server] { return new FirstConnectionOnly(server); };
      server.listen_after_bind();
    }
    server.halt();
    ::close(client);
  });
}
#else
void buildParserStatics() {}
#endif

// httplib parses each request and writes its reply; the connections are ours (connection_server.h).
class RequestParser : public httplib::Server {
 public:
  // process_request is protected in httplib::Server, and this subclass only opens it to the
  // callback that ZAQ1_New gives the connection server. The null last argument means no extra
  // setup of the request.
  bool serveRequest(httplib::Stream& stream, bool closeConnection, bool& connectionClosed) {
    return process_request(stream, closeConnection, connectionClosed, nullptr);
  }
};

// One service endpoint from ZAQ1_New to ZAQ1_Delete. The registry holds one reference and a
// running ZAQ1_Listen another, so deleting the handle while requests are being served leaves the
// object alive until serve() has returned.
struct Listener {
  uint32_t handle = 0;
  std::string serviceName;
  ZAQ1_Service callback = nullptr;
  void* context = nullptr;
  RequestParser parser;
  // Its callback holds a plain pointer to parser. Members are destroyed in reverse order, so this
  // one must stay declared after parser to be gone first.
  std::unique_ptr<datahub::ConnectionServer> connections;
  ZAQ1_Address address;
  std::string title;
  bool listenCalled = false;  // under the registry lock
  bool published = false;     // under the registry lock
};

// Everything about one request while its callback runs. It lives on the stack of serveRequest, and
// record and table point into the strings below, so those strings must not change once the
// pointers are taken.
struct RequestState {
  ZAQ1_Request record{};
  ZAQ1_HeaderTable table{};
  std::string method, path, query, client;
  std::string authorization, origin, referer, host, fetchSite;
  // Borrowed from the caller of serveRequest, which keeps the text alive until the reply is built.
  const std::string* requestBody = nullptr;
  // Set by ZAQ1_Response. If it is still false when the callback returns, the reply is a bare 400
  // and whatever ZAQ1_Put collected is dropped.
  bool answered = false;
  uint32_t status = 0;
  httplib::Headers replyHeaders;
  std::string contentType;
  std::string body;
  uint32_t option4 = 0;
  // ZAQ1_Get refuses to read until ZAQ1_OpenEntity has set this.
  bool entityOpen = false;
  size_t readPosition = 0;
};

// The state shared by all threads. The one mutex guards both maps, both counters, the settings and
// the two flags in Listener; it is not held while a callback or a serve loop runs.
struct Registry {
  std::mutex mutex;
  std::condition_variable published;
  uint32_t nextListener = 1;
  uint32_t nextRequest = 1;
  std::map<uint32_t, std::shared_ptr<Listener>> listeners;
  // Pointers to states on the workers' stacks, not owned here. serveRequest removes its entry
  // before its state goes out of scope.
  std::map<uint32_t, RequestState*> requests;
  std::optional<ZAQ1_Settings> settings;
};

Registry& registry() {
  static Registry* instance = new Registry;  // outlives every listener thread
  return *instance;
}

// Hands out the counter's value and never 0, as long as the counter starts above 0: after
// 4294967295 the counter wraps to 0 and is set to 1. Call it with the registry lock held. A
// wrapped counter can meet handles still in use, so callers repeat until they get a free one.
uint32_t nextHandle(uint32_t& counter) {
  uint32_t handle = counter++;
  if (counter == 0) counter = 1;
  return handle;
}

// The lock covers the lookup only, and the caller goes on to use the state without it. That holds
// because the entry exists just for the duration of the service callback, so the request functions
// must be called before that callback returns.
RequestState* findRequest(uint32_t handle) {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  auto it = r.requests.find(handle);
  return it == r.requests.end() ? nullptr : it->second;
}

// An unset variable gives the fallback silently; a text that is no number or lies outside the
// range gives it with a trace. Values are not clamped: ZAQ_WORKERS=300 yields 8 workers, not 256.
int settingInRange(const char* name, int low, int high, int fallback) {
  const char* text = VEN1_GetEnv(name, nullptr);
  if (text == nullptr) return fallback;
  std::optional<int32_t> value = zox::readSettingNumberInRange(text, low, high);
  if (!value) {
    LOQ1_TRACE(loq1::kError, "Warning: %s <%s> is not a number from %d to %d; %d is used", name,
               text, low, high, fallback);
    return fallback;
  }
  return *value;
}

// The defaults apply to a service that no entry names: loopback only, on a free port chosen by the
// system, without TLS.
struct ListenAddress {
  std::string host = "127.0.0.1";
  int port = 0;
  std::string certificate, key;
};

std::string trimmed(const std::string& text) { return std::string(zox::trimBlanks(text)); }

// The address for `service` from a ZAQ_LISTEN text; nullopt when the entry that applies is
// malformed.
std::optional<ListenAddress> listenAddressFor(const std::string& setting,
                                              const std::string& service) {
  std::optional<std::string> chosen, wildcard;
  size_t start = 0;
  // The comparison includes equality so that the text after the last semicolon is looked at even
  // when it is empty. For "a=h:1", five characters long, end becomes 5 and start 6, which ends the
  // loop.
  while (start <= setting.size()) {
    size_t end = setting.find(';', start);
    if (end == std::string::npos) end = setting.size();
    std::string entry = trimmed(setting.substr(start, end - start));
    start = end + 1;
    size_t equals = entry.find('=');
    // An entry without an equals sign is passed over, not refused; only the entry that is finally
    // chosen can make the result nullopt.
    if (entry.empty() || equals == std::string::npos) continue;
    std::string name = trimmed(entry.substr(0, equals));
    if (name == service && !chosen) chosen = entry.substr(equals + 1);
    if (name == "*" && !wildcard) wildcard = entry.substr(equals + 1);
  }
  // The wildcard is considered only after the whole text has been read, so a service's own entry
  // wins even when it stands behind the wildcard.
  if (!chosen) chosen = wildcard;
  ListenAddress address;
  if (!chosen) return address;

  std::vector<std::string> parts;
  size_t from = 0;
  while (true) {
    size_t comma = chosen->find(',', from);
    // The loop adds a part before it tests for the end, so parts[0] exists even for an empty
    // value; that value then fails the colon check below.
    parts.push_back(trimmed(chosen->substr(from, comma == std::string::npos ? std::string::npos
                                                                            : comma - from)));
    if (comma == std::string::npos) break;
    from = comma + 1;
  }
  const std::string& hostPort = parts[0];
  // The last colon separates the port because an IPv6 host has colons of its own: "[::1]:8080"
  // splits into "[::1]" and "8080". A missing host, as in ":8080", is refused.
  size_t colon = hostPort.rfind(':');
  if (colon == std::string::npos || colon == 0) return std::nullopt;
  address.host = hostPort.substr(0, colon);
  // getaddrinfo takes an IPv6 address without brackets, so "[::1]" becomes "::1".
  if (address.host.size() > 2 && address.host.front() == '[' && address.host.back() == ']') {
    address.host = address.host.substr(1, address.host.size() - 2);
  }
  std::optional<int32_t> port =
      zox::readSettingNumberInRange(hostPort.substr(colon + 1).c_str(), 0, 65535);
  if (!port) return std::nullopt;
  address.port = *port;
  for (size_t i = 1; i < parts.size(); ++i) {
    if (parts[i].rfind("cert=", 0) == 0) {
      address.certificate = parts[i].substr(5);
    } else if (parts[i].rfind("key=", 0) == 0) {
      address.key = parts[i].substr(4);
    } else {
      // An unknown option refuses the whole entry, so a misspelt "cert=" cannot quietly turn an
      // https listener into a plain one.
      return std::nullopt;
    }
  }
  // Certificate and key come together or not at all.
  if (address.certificate.empty() != address.key.empty()) return std::nullopt;
  return address;
}

const char* contentTypeOf(uint32_t entityType) {
  switch (entityType) {
    case kZaq1EntityHtml: return "text/html";
    case kZaq1EntityXml: return "text/xml";
    case kZaq1EntityTextPlain: return "text/plain";
    case kZaq1EntityCss: return "text/css";
    case kZaq1EntityPdf: return "application/pdf";
    default: return "application/octet-stream";
  }
}

// Codes without a case of their own become 500, among them the 0xFFFFFFFF that serveRequest sets
// when the callback throws.
int httpStatusOf(uint32_t status) {
  switch (status) {
    case kZaq1Ok: return 200;
    case kZaq1BadRequest: return 400;
    case kZaq1Unauthorized: return 401;
    default: return 500;
  }
}

uint32_t requestCode(const std::string& method) {
  if (method == "GET") return kZaq1CodeGet;
  if (method == "HEAD") return kZaq1CodeHead;
  if (method == "POST") return kZaq1CodePost;
  if (method == "PUT") return kZaq1CodePut;
  if (method == "DELETE") return kZaq1CodeDelete;
  return kZaq1CodeOther;
}

// An empty body has type 0 whatever its Content-Type says. The xml test comes first because
// "text/xml" would otherwise count as plain text.
uint32_t requestEntityType(const httplib::Request& request, const std::string& body) {
  if (body.empty()) return 0;
  std::string type = request.get_header_value("Content-Type");
  if (type.find("xml") != std::string::npos) return kZaq1EntityXml;
  if (type.rfind("text/", 0) == 0) return kZaq1EntityTextPlain;
  return kZaq1EntityOctets;
}

// Runs the listener's callback for one request and turns what it answered into the reply.
void serveRequest(Listener& listener, const httplib::Request& request, const std::string& body,
                  httplib::Response& reply) {
  // httplib has already decoded the path, so "%00" arrives as a real zero byte. The callback gets
  // the path as a C string, which would end there and name a different path from the one
  // requested.
  if (request.path.find('\0') != std::string::npos) {
    reply.status = 400;
    reply.set_content("Bad request: the path holds a zero byte.\n", "text/plain");
    return;
  }
  RequestState state;
  state.requestBody = &body;
  state.method = request.method;
  state.path = request.path;
  // The query is cut from the raw target and stays percent-encoded, while the path is decoded:
  // "/a%20b?x=%20" gives the path "/a b" and the query "x=%20".
  size_t question = request.target.find('?');
  state.query = question == std::string::npos ? "" : request.target.substr(question + 1);
  state.client = request.remote_addr + ":" + std::to_string(request.remote_port);
  state.table.values[kZaq1HeaderPathInfo] = state.path.c_str();
  state.table.values[kZaq1HeaderQueryString] = state.query.c_str();
  state.table.values[kZaq1HeaderMethod] = state.method.c_str();
  state.table.values[kZaq1HeaderClient] = state.client.c_str();
  // This array and texts below are matched by index, so a header added to one needs its string at
  // the same place in the other.
  const std::pair<int, const char*> passed[] = {{kZaq1HeaderAuthorization, "Authorization"},
                                                {kZaq1HeaderOrigin, "Origin"},
                                                {kZaq1HeaderReferer, "Referer"},
                                                {kZaq1HeaderHost, "Host"},
                                                {kZaq1HeaderSecFetchSite, "Sec-Fetch-Site"}};
  std::string* texts[] = {&state.authorization, &state.origin, &state.referer, &state.host,
                          &state.fetchSite};
  for (size_t i = 0; i < std::size(texts); ++i) {
    // An absent header leaves its table slot untouched, while one sent with an empty value gets a
    // pointer to an empty string.
    if (!request.has_header(passed[i].second)) continue;
    *texts[i] = request.get_header_value(passed[i].second);
    state.table.values[passed[i].first] = texts[i]->c_str();
  }
  state.record.headers = &state.table;
  state.record.code = requestCode(request.method);
  state.record.version = request.version == "HTTP/1.0" ? 0x10 : 0x11;
  state.record.path = state.path.c_str();
  state.record.pathLength = static_cast<uint32_t>(state.path.size());
  state.record.entityType = requestEntityType(request, body);
  state.record.context = listener.context;

  Registry& r = registry();
  {
    // The request is registered before the callback runs, since the callback reaches its state
    // only through the handle in the record.
    std::lock_guard<std::mutex> lock(r.mutex);
    do {
      state.record.handle = nextHandle(r.nextRequest);
    } while (r.requests.count(state.record.handle) != 0);
    r.requests[state.record.handle] = &state;
  }
  try {
    listener.callback(&state.record);
  } catch (const std::exception& e) {
    LOQ1_TRACE(loq1::kError, "Error: service %s raised <%s>", listener.serviceName.c_str(),
               e.what());
    // A callback that throws counts as answered with a failure. What it had written is discarded,
    // so that half a page does not go out as the body of the 500.
    state.answered = true;
    state.status = 0xFFFFFFFF;
    state.body.clear();
    state.contentType.clear();
  }
  {
    // From here on the handle is unknown to the request functions. The state is read below without
    // the lock because no lookup can reach it any more.
    std::lock_guard<std::mutex> lock(r.mutex);
    r.requests.erase(state.record.handle);
  }
  if (!state.answered) {
    reply.status = 400;
    return;
  }
  reply.status = httpStatusOf(state.status);
  for (auto& header : state.replyHeaders) reply.set_header(header.first, header.second);
  reply.set_content(std::move(state.body),
                    state.contentType.empty() ? "text/plain" : state.contentType.c_str());
}

// Sets up the two ways into serveRequest: the pre-routing handler for methods without a body and
// the routed handler for the others. Both keep the plain listener pointer, which is valid as long
// as the parser, since the parser is a member of that listener.
void configure(RequestParser& parser, Listener* listener, const ZAQ1_Settings& settings) {
  // The body is taken through a content reader: httplib's own reading of a form-encoded body
  // refuses one above 8 KiB whatever the body limit says.
  httplib::Server::HandlerWithContentReader handler =
      [listener](const httplib::Request& request, httplib::Response& reply,
                 const httplib::ContentReader& reader) {
        std::string body;
        auto append = [&body](const char* data, size_t length) {
          body.append(data, length);
          return true;
        };
        if (request.is_multipart_form_data()) {
          // Its parts are not handed on; the callback sees an empty body, as for no body.
          reader([](const httplib::MultipartFormData&) { return true; },
                 [](const char*, size_t) { return true; });
        } else {
          reader(append);
        }
        serveRequest(*listener, request, body, reply);
      };
  // Requests without a body are served before httplib's routing, which matches a pattern over
  // the whole path; the others (POST, PUT, PATCH, DELETE) need the routing to have their body read.
  parser.set_pre_routing_handler([listener](const httplib::Request& request,
                                            httplib::Response& reply) {
    const std::string& m = request.method;
    // PRI is left to the routing as well, but no route below takes it, so it does not reach the
    // service's callback.
    if (m == "POST" || m == "PUT" || m == "PATCH" || m == "DELETE" || m == "PRI") {
      return httplib::Server::HandlerResponse::Unhandled;
    }
    serveRequest(*listener, request, request.body, reply);
    return httplib::Server::HandlerResponse::Handled;
  });
  parser.Post(".*", handler);
  parser.Put(".*", handler);
  parser.Patch(".*", handler);
  parser.Delete(".*", handler);
  // The connection server gets the same figure in ZAQ1_New; if the two differed, the smaller would
  // decide.
  parser.set_payload_max_length(settings.maxBody);
}

// A TLS context with the certificate chain and key of the files, or null.
SSL_CTX* tlsContext(const std::string& certificate, const std::string& key) {
  // The caller owns the returned context and must free it, also after handing it to the connection
  // server.
  SSL_CTX* context = SSL_CTX_new(TLS_server_method());
  if (context == nullptr) return nullptr;
  SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION);
  SSL_CTX_set_options(context, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION);
  // Lets a write that has to be retried pass the same data from another address, as happens when
  // an output buffer has grown in between; OpenSSL otherwise fails such a retry.
  SSL_CTX_set_mode(context, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  // The order matters: the last check compares the key with the certificate loaded before it, so a
  // pair that does not belong together fails here and not at the first handshake.
  if (SSL_CTX_use_certificate_chain_file(context, certificate.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(context, key.c_str(), SSL_FILETYPE_PEM) != 1 ||
      SSL_CTX_check_private_key(context) != 1) {
    SSL_CTX_free(context);
    return nullptr;
  }
  return context;
}

// A listening socket bound to host and port (0: a free port), or -1; *bound gets the port.
int bindListenSocket(const std::string& host, int port, int* bound) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // Takes effect only when the host is empty and the node passed is null: the result is then the
  // wildcard address instead of loopback.
  hints.ai_flags = AI_PASSIVE;
  addrinfo* found = nullptr;
  std::string service = std::to_string(port);
  if (::getaddrinfo(host.empty() ? nullptr : host.c_str(), service.c_str(), &hints, &found) != 0) {
    return -1;
  }
  int fd = -1;
  // A name can resolve to several addresses. They are tried in order and the first that can be
  // bound and listened on ends the loop, so the service listens on one address only.
  for (addrinfo* at = found; at != nullptr && fd < 0; at = at->ai_next) {
    fd = ::socket(at->ai_family, at->ai_socktype | SOCK_CLOEXEC, at->ai_protocol);
    if (fd < 0) continue;
    // Lets a restarted process bind its port again while connections of the previous one are still
    // in TIME_WAIT.
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd, at->ai_addr, at->ai_addrlen) != 0 || ::listen(fd, SOMAXCONN) != 0) {
      ::close(fd);
      // Back to -1, so that the loop tries the next address and the check after it sees the
      // failure if there is none.
      fd = -1;
    }
  }
  ::freeaddrinfo(found);
  if (fd < 0) return -1;
  // For port 0 the system picks the port at bind time, so the real number has to be read back from
  // the socket.
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ::close(fd);
    return -1;
  }
  *bound = address.ss_family == AF_INET6
               ? ntohs(reinterpret_cast<sockaddr_in6*>(&address)->sin6_port)
               : ntohs(reinterpret_cast<sockaddr_in*>(&address)->sin_port);
  return fd;
}

}  // namespace

// Replaces the environment as a whole, not value by value, until ZAQ1_ClearSettings. Listeners
// that already exist keep what they were created with.
void ZAQ1_SetSettings(const ZAQ1_Settings& settings) {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  r.settings = settings;
}

void ZAQ1_ClearSettings() {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  r.settings.reset();
}

// Without explicit settings the environment is read afresh on each call, after the lock has been
// released.
ZAQ1_Settings ZAQ1_CurrentSettings() {
  {
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    if (r.settings) return *r.settings;
  }
  ZAQ1_Settings settings;
  const char* listen = VEN1_GetEnv("ZAQ_LISTEN", nullptr);
  settings.listen = listen == nullptr ? "" : listen;
  settings.workers = settingInRange("ZAQ_WORKERS", 1, 256, 8);
  // The default is 4 << 20, or 4194304 bytes, and the ceiling 1 << 30, which still fits an int.
  settings.maxBody = static_cast<size_t>(settingInRange("ZAQ_MAX_BODY", 0, 1 << 30, 4 << 20));
  settings.readTimeoutSeconds = settingInRange("ZAQ_READ_TIMEOUT", 1, 3600, 30);
  settings.writeTimeoutSeconds = settingInRange("ZAQ_WRITE_TIMEOUT", 1, 3600, 30);
  settings.idleTimeoutSeconds = settingInRange("ZAQ_IDLE_TIMEOUT", 1, 3600, 5);
  return settings;
}

// Creates, binds and registers a listener; the usual order is this, ZAQ1_PublishService,
// ZAQ1_Listen and ZAQ1_Delete. The socket already listens on return, so early clients wait in its
// backlog until ZAQ1_Listen serves them. On failure nothing is registered and *listenerOut is not
// written.
uint32_t ZAQ1_New(uint32_t* listenerOut, const char* serviceName, ZAQ1_Service callback,
                  void* context, int, int) {
  if (listenerOut == nullptr || serviceName == nullptr || callback == nullptr) {
    return kZaq1BadArgument;
  }
  ZAQ1_Settings settings = ZAQ1_CurrentSettings();
  std::optional<ListenAddress> where = listenAddressFor(settings.listen, serviceName);
  if (!where) {
    LOQ1_TRACE(loq1::kError, "Error: ZAQ_LISTEN <%s> has no usable address for service <%s>",
               settings.listen.c_str(), serviceName);
    return kZaq1BadSetting;
  }
  auto listener = std::make_shared<Listener>();
  listener->serviceName = serviceName;
  listener->callback = callback;
  listener->context = context;
  configure(listener->parser, listener.get(), settings);
  // TLS is prepared before the socket is bound, so an unusable certificate does not occupy the
  // port even briefly.
  SSL_CTX* tls = nullptr;
  if (!where->certificate.empty()) {
    tls = tlsContext(where->certificate, where->key);
    if (tls == nullptr) {
      LOQ1_TRACE(loq1::kError, "Error: certificate <%s> or key <%s> unusable for service <%s>",
                 where->certificate.c_str(), where->key.c_str(), serviceName);
      return kZaq1BadSetting;
    }
    listener->address.https = true;
  }
  int port = 0;
  int socket = bindListenSocket(where->host, where->port, &port);
  if (socket < 0) {
    if (tls != nullptr) SSL_CTX_free(tls);
    LOQ1_TRACE(loq1::kError, "Error: service <%s> cannot listen on <%s> port %d", serviceName,
               where->host.c_str(), where->port);
    return kZaq1BindFailed;
  }
  datahub::ConnectionLimits limits;
  limits.workers = settings.workers;
  limits.maxBody = settings.maxBody;
  limits.readTimeout = std::chrono::seconds(settings.readTimeoutSeconds);
  limits.writeTimeout = std::chrono::seconds(settings.writeTimeoutSeconds);
  limits.idleTimeout = std::chrono::seconds(settings.idleTimeoutSeconds);
  // The callback captures a plain pointer on purpose: a shared pointer to the listener would form
  // a cycle, as the listener owns the connection server, and neither would ever be freed.
  RequestParser* parser = &listener->parser;
  listener->connections = std::make_unique<datahub::ConnectionServer>(
      socket, tls, limits, [parser](httplib::Stream& stream, bool close, bool& closed) {
        return parser->serveRequest(stream, close, closed);
      });
  if (tls != nullptr) SSL_CTX_free(tls);  // the connection server holds its own reference
  listener->address.host = where->host;
  // The port actually bound, which differs from the configured one when that was 0.
  listener->address.port = port;

  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  do {
    listener->handle = nextHandle(r.nextListener);
  } while (r.listeners.count(listener->handle) != 0);
  r.listeners[listener->handle] = listener;
  *listenerOut = listener->handle;
  return kZaq1Ok;
}

uint32_t ZAQ1_PublishService(uint32_t handle, int, int, const char* title, int,
                             const char* servicePointName, int) {
  Registry& r = registry();
  std::unique_lock<std::mutex> lock(r.mutex);
  auto it = r.listeners.find(handle);
  if (it == r.listeners.end()) return kZaq1NoSuchHandle;
  Listener& listener = *it->second;
  listener.title = title == nullptr ? "" : title;
  listener.address.servicePointName = servicePointName == nullptr ? "" : servicePointName;
  listener.published = true;
  // Copies are taken for the trace below, because another thread may delete the listener as soon
  // as the lock is released.
  ZAQ1_Address address = listener.address;
  std::string service = listener.serviceName;
  lock.unlock();
  r.published.notify_all();
  LOQ1_TRACE(loq1::kFlow, "Note: service point <%s> of service <%s> listens on %s://%s:%d",
             address.servicePointName.c_str(), service.c_str(), address.https ? "https" : "http",
             address.host.c_str(), address.port);
  return kZaq1Ok;
}

// Blocks the calling thread for as long as the listener serves. A handle can be used here once; a
// second call gets kZaq1NoSuchHandle, just as an unknown handle does.
uint32_t ZAQ1_Listen(uint32_t handle, int) {
  std::shared_ptr<Listener> listener;
  {
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    auto it = r.listeners.find(handle);
    if (it == r.listeners.end() || it->second->listenCalled) return kZaq1NoSuchHandle;
    listener = it->second;
    listener->listenCalled = true;
  }
  buildParserStatics();
  // Returns once halted and every worker has finished its request.
  listener->connections->serve();
  return kZaq1Ok;
}

uint32_t ZAQ1_Delete(uint32_t handle) {
  std::shared_ptr<Listener> listener;
  {
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    auto it = r.listeners.find(handle);
    if (it == r.listeners.end()) return kZaq1NoSuchHandle;
    listener = it->second;
    r.listeners.erase(it);
  }
  // Halted outside the registry lock, because requests still finishing need that lock to remove
  // their entries. If no ZAQ1_Listen is running, the last reference is the one held here and the
  // listener is destroyed on return.
  listener->connections->halt();
  return kZaq1Ok;
}

// Records the answer; nothing is sent until the callback returns, so ZAQ1_Put and
// ZAQ1_CreateEntity may come before or after. A second call replaces the status, but its headers
// are added to the earlier ones.
uint32_t ZAQ1_Response(uint32_t request, uint32_t status, int headerCount,
                       const ZAQ1_ReplyHeader* headers) {
  RequestState* state = findRequest(request);
  if (state == nullptr) return kZaq1NoSuchHandle;
  if (headerCount < 0 || (headerCount > 0 && headers == nullptr)) return kZaq1BadArgument;
  state->answered = true;
  state->status = status;
  for (int i = 0; i < headerCount; ++i) {
    const ZAQ1_ReplyHeader& header = headers[i];
    // The length decides where the value ends, so it need not be zero-terminated.
    std::string value = header.value == nullptr ? "" : std::string(header.value, header.length);
    if (header.code == kZaq1HeaderCache && value == "cache") {
      state->replyHeaders.emplace("Cache-Control", "no-cache");
    } else if (header.code == kZaq1HeaderLastModified) {
      state->replyHeaders.emplace("Last-Modified", value);
    } else if (header.code == kZaq1HeaderAuthenticate) {
      state->replyHeaders.emplace("WWW-Authenticate", value);
    } else if (header.code == kZaq1HeaderContentTypeOptions && value == "nosniff") {
      state->replyHeaders.emplace("X-Content-Type-Options", "nosniff");
    } else if (header.code == kZaq1HeaderContentSecurityPolicy) {
      state->replyHeaders.emplace("Content-Security-Policy", value);
    } else {
      // Also reached by a known code with a value that is not supported, such as a
      // kZaq1HeaderContentTypeOptions other than "nosniff". The header is dropped and the call
      // still succeeds.
      LOQ1_TRACE(loq1::kDetail, "Note: reply header %u <%s> is not sent", header.code,
                 value.c_str());
    }
  }
  return kZaq1Ok;
}

uint32_t ZAQ1_ActivityOptions(uint32_t request, int option, const uint32_t* newValue,
                              uint32_t* oldValue) {
  RequestState* state = findRequest(request);
  if (state == nullptr) return kZaq1NoSuchHandle;
  if (option != 4) return kZaq1BadArgument;
  // The old value is handed out before the new one is stored, so one call can do both; a null
  // pointer leaves out its half.
  if (oldValue != nullptr) *oldValue = state->option4;
  if (newValue != nullptr) state->option4 = *newValue;
  return kZaq1Ok;
}

uint32_t ZAQ1_CreateEntity(uint32_t request, uint32_t entityType, uint32_t) {
  RequestState* state = findRequest(request);
  if (state == nullptr) return kZaq1NoSuchHandle;
  state->contentType = contentTypeOf(entityType);
  return kZaq1Ok;
}

uint32_t ZAQ1_OpenEntity(uint32_t request, uint32_t* entity, uint32_t* length) {
  RequestState* state = findRequest(request);
  if (state == nullptr) return kZaq1NoSuchHandle;
  if (entity == nullptr || length == nullptr) return kZaq1BadArgument;
  // The entity handle is the request handle itself. Opening again rewinds to the first byte, and a
  // request without a body opens with length 0.
  state->entityOpen = true;
  state->readPosition = 0;
  *entity = request;
  *length = static_cast<uint32_t>(state->requestBody->size());
  return kZaq1Ok;
}

// *count is the buffer's size on entry and the bytes delivered on return. A body of 5 bytes read
// with a count of 4 gives 4, then 1, then 0 with kZaq1EndOfEntity.
uint32_t ZAQ1_Get(uint32_t request, void* buffer, uint32_t* count) {
  RequestState* state = findRequest(request);
  if (state == nullptr) return kZaq1NoSuchHandle;
  if (count == nullptr || (buffer == nullptr && *count > 0) || !state->entityOpen) {
    return kZaq1BadArgument;
  }
  const std::string& body = *state->requestBody;
  // Cannot wrap below zero: readPosition advances by at most what is left, and the body does not
  // change during the callback.
  size_t left = body.size() - state->readPosition;
  if (left == 0) {
    *count = 0;
    return kZaq1EndOfEntity;
  }
  size_t n = std::min<size_t>(left, *count);
  std::memcpy(buffer, body.data() + state->readPosition, n);
  state->readPosition += n;
  *count = static_cast<uint32_t>(n);
  return kZaq1Ok;
}

// Successive calls append, so a reply can be built in pieces; it is held in memory until the
// callback returns.
uint32_t ZAQ1_Put(uint32_t request, const void* data, uint32_t length) {
  RequestState* state = findRequest(request);
  if (state == nullptr) return kZaq1NoSuchHandle;
  if (data == nullptr && length > 0) return kZaq1BadArgument;
  state->body.append(static_cast<const char*>(data), length);
  return kZaq1Ok;
}

// A null address just asks whether the handle exists. The port is known from ZAQ1_New on, the
// service point name only after ZAQ1_PublishService.
bool ZAQ1_BoundAddress(uint32_t handle, ZAQ1_Address* address) {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  auto it = r.listeners.find(handle);
  if (it == r.listeners.end()) return false;
  if (address != nullptr) *address = it->second->address;
  return true;
}

bool ZAQ1_WaitPublished(const char* serviceName, std::chrono::milliseconds timeout,
                        ZAQ1_Address* address) {
  Registry& r = registry();
  std::unique_lock<std::mutex> lock(r.mutex);
  const Listener* found = nullptr;
  // The condition is tested before the first wait, so a service published earlier is found at
  // once. With several listeners of one name, the lowest published handle is taken.
  bool ok = r.published.wait_for(lock, timeout, [&] {
    for (auto& entry : r.listeners) {
      if (entry.second->serviceName == serviceName && entry.second->published) {
        found = entry.second.get();
        return true;
      }
    }
    return false;
  });
  // The lock is held again after the wait, which is what keeps found from being deleted while its
  // address is copied.
  if (ok && address != nullptr) *address = found->address;
  return ok;
}
