// The data-hub HTTP library's listener and request calls (ZAQ1_), over cpp-httplib.
//
// A listener is one HTTP (or HTTPS) server published under a service name. ZAQ1_New binds it at
// once (so its address is known before it serves), ZAQ1_Listen serves on the calling thread until
// ZAQ1_Delete, called from any other thread, stops it: requests already being served finish first.
// The service callback runs on one of the listener's worker threads, once per request and
// possibly for several requests at once; during the call it answers through the request's handle
// with ZAQ1_Response, ZAQ1_CreateEntity and ZAQ1_Put, and reads the body with ZAQ1_OpenEntity and
// ZAQ1_Get. The request record and everything it points to live only for that call. A request the
// callback leaves without ZAQ1_Response is answered 400 with an empty body.
//
// Settings (environment, read at each ZAQ1_New unless a test set them with ZAQ1_SetSettings):
//   ZAQ_LISTEN        service names to listen addresses, entries separated by ";":
//                     "name=host:port[,cert=FILE,key=FILE]"; "*" as name stands for every service
//                     not named. Default for a service not listed: 127.0.0.1 port 0 (a free port).
//                     A certificate and key make the listener https.
//   ZAQ_WORKERS       worker threads per listener, 1 to 256, default 8
//   ZAQ_MAX_BODY      largest request body in bytes, 0 to 1 GiB, default 4194304 (beyond: 413)
//   ZAQ_READ_TIMEOUT  seconds a request may take to arrive, 1 to 3600, default 30
//   ZAQ_WRITE_TIMEOUT seconds a reply may take to leave, 1 to 3600, default 30
//   ZAQ_IDLE_TIMEOUT  seconds a kept-alive connection may stay idle, 1 to 3600, default 5
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

// Status words of the library (0 is success).
constexpr uint32_t kZaq1Ok = 0;
constexpr uint32_t kZaq1BadRequest = 0x7C4C8016;    // answered as HTTP 400
constexpr uint32_t kZaq1Unauthorized = 0x7C4C8017;  // answered as HTTP 401
constexpr uint32_t kZaq1NoSuchHandle = 0x7C4C8003;  // unknown or ended listener or request
constexpr uint32_t kZaq1BindFailed = 0x7C4C8004;    // the listen address could not be bound
constexpr uint32_t kZaq1BadSetting = 0x7C4C8005;    // ZAQ_LISTEN or the certificate is unusable
constexpr uint32_t kZaq1BadArgument = 0x7C4C8006;
constexpr uint32_t kZaq1EndOfEntity = 0x7C4C8007;   // ZAQ1_Get after the last byte

// Well-known header indices of a request's header table.
constexpr int kZaq1HeaderPathInfo = 46;     // the decoded path
constexpr int kZaq1HeaderQueryString = 48;  // the raw query text, as sent (nothing decoded)
constexpr int kZaq1HeaderMethod = 50;       // the request method, as sent
constexpr int kZaq1HeaderClient = 52;       // the client's address and port, "host:port"
// Request headers as sent (null when the request has none).
constexpr int kZaq1HeaderAuthorization = 54;
constexpr int kZaq1HeaderOrigin = 56;
constexpr int kZaq1HeaderReferer = 58;
constexpr int kZaq1HeaderHost = 60;
constexpr int kZaq1HeaderSecFetchSite = 62;  // the browser's word on where the request came from
constexpr int kZaq1HeaderCount = 64;

// Entity types (reply content types).
constexpr uint32_t kZaq1EntityTextPlain = 2;
constexpr uint32_t kZaq1EntityHtml = 6;
constexpr uint32_t kZaq1EntityCss = 16;
constexpr uint32_t kZaq1EntityXml = 17;
constexpr uint32_t kZaq1EntityOctets = 44;
constexpr uint32_t kZaq1EntityPdf = 60;

// Reply header codes.
constexpr uint32_t kZaq1HeaderLastModified = 18;  // value: the date text
constexpr uint32_t kZaq1HeaderCache = 59;         // value "cache": Cache-Control: no-cache
constexpr uint32_t kZaq1HeaderAuthenticate = 60;  // value: the WWW-Authenticate challenge
// Value "nosniff": X-Content-Type-Options, so browsers take the content type as sent.
constexpr uint32_t kZaq1HeaderContentTypeOptions = 61;
constexpr uint32_t kZaq1HeaderContentSecurityPolicy = 62;  // value: the Content-Security-Policy

// Request codes of the request record.
constexpr uint32_t kZaq1CodeOther = 0, kZaq1CodeGet = 1, kZaq1CodeHead = 2, kZaq1CodePost = 3,
                   kZaq1CodePut = 4, kZaq1CodeDelete = 5;

// The request's header table: values[i] is the header's zero-terminated text, or null when the
// request has none.
struct ZAQ1_HeaderTable {
  const char* values[kZaq1HeaderCount];
};

// The library's record of one request, handed to the service callback.
struct ZAQ1_Request {
  uint32_t handle;                 // first argument of every ZAQ1_ call for this request
  const ZAQ1_HeaderTable* headers;
  uint32_t code;                   // kZaq1Code...
  uint32_t version;                // 0x10 for HTTP/1.0, 0x11 for HTTP/1.1
  const char* path;                // the decoded path, pathLength bytes
  uint32_t pathLength;
  uint32_t reserved;
  uint32_t entityType;             // of the request body: 17 for XML, 2 for text, else 44
  void* context;                   // the context given to ZAQ1_New
};

// One reply header: code, length of the value, value.
struct ZAQ1_ReplyHeader {
  uint32_t code;
  uint32_t length;
  const char* value;
};

using ZAQ1_Service = int (*)(ZAQ1_Request* request);

struct ZAQ1_Settings {
  std::string listen;  // as ZAQ_LISTEN
  int workers = 8;
  size_t maxBody = 4u << 20;
  int readTimeoutSeconds = 30;
  int writeTimeoutSeconds = 30;
  int idleTimeoutSeconds = 5;
};

// Settings taken by every later ZAQ1_New instead of the environment (tests); ZAQ1_ClearSettings
// goes back to the environment.
void ZAQ1_SetSettings(const ZAQ1_Settings& settings);
void ZAQ1_ClearSettings();
// The settings a ZAQ1_New would take now.
ZAQ1_Settings ZAQ1_CurrentSettings();

// Creates and binds a listener for `serviceName`; the callback gets `context` in each request
// record. 0 with *listener set, or kZaq1BindFailed / kZaq1BadSetting / kZaq1BadArgument.
uint32_t ZAQ1_New(uint32_t* listener, const char* serviceName, ZAQ1_Service callback,
                  void* context, int reserved1, int reserved2);
// Publishes the service point: records the title and point name and traces the bound address.
uint32_t ZAQ1_PublishService(uint32_t listener, int reserved1, int reserved2, const char* title,
                             int reserved3, const char* servicePointName, int reserved4);
// Serves until ZAQ1_Delete; 0 after a stop, else an error status. Once per listener.
uint32_t ZAQ1_Listen(uint32_t listener, int reserved);
// Stops the listener (ZAQ1_Listen returns once the requests in flight are answered) and forgets
// the handle. Any thread.
uint32_t ZAQ1_Delete(uint32_t listener);

// Reply: status word (0 -> 200, kZaq1BadRequest -> 400, kZaq1Unauthorized -> 401, other -> 500)
// and headers.
uint32_t ZAQ1_Response(uint32_t request, uint32_t status, int headerCount,
                       const ZAQ1_ReplyHeader* headers);
// Reads (newValue null) or writes (oldValue null) an option word of the request. The layer keeps
// option word 4 per request and acts on none of its bits.
uint32_t ZAQ1_ActivityOptions(uint32_t request, int option, const uint32_t* newValue,
                              uint32_t* oldValue);
// Sets the reply's content type from the entity type; entityArg is the size the caller expects to
// send (the length sent is always that of the bytes put).
uint32_t ZAQ1_CreateEntity(uint32_t request, uint32_t entityType, uint32_t entityArg);
// Opens the request body (read whole by the layer within ZAQ_MAX_BODY): its handle and length.
uint32_t ZAQ1_OpenEntity(uint32_t request, uint32_t* entity, uint32_t* length);
// Copies up to *count bytes of the body from where the last ZAQ1_Get ended; *count is set to the
// number copied. kZaq1EndOfEntity when nothing is left.
uint32_t ZAQ1_Get(uint32_t request, void* buffer, uint32_t* count);
// Appends reply bytes.
uint32_t ZAQ1_Put(uint32_t request, const void* data, uint32_t length);

// Where a listener is bound.
struct ZAQ1_Address {
  std::string host;
  int port = 0;
  bool https = false;
  std::string servicePointName;
};
// The bound address of a live listener; false for an unknown handle.
bool ZAQ1_BoundAddress(uint32_t listener, ZAQ1_Address* address);
// Waits until a listener of `serviceName` has been published (or the time-out passes) and gives
// its bound address; false on time-out. For tests and hosts that start listeners on other threads.
bool ZAQ1_WaitPublished(const char* serviceName, std::chrono::milliseconds timeout,
                        ZAQ1_Address* address);
