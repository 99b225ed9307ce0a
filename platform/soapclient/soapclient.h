// HTTP client of the SOAP and HTTP client library (ZAF1_HTTPRequest, ZAF1_SoapRequest), on libcurl.
//
// One POST per call, synchronous, on the calling thread. https certificates and host names are
// always verified: against the system's store, or against the CA file named by the setting
// ZAF_HTTP_CAFILE when it is set. Only http and https are spoken; redirects are not followed.
#pragma once

#include <cstddef>
#include <string>

// Request parameters. The first four are carried for the caller's form and not interpreted here;
// the client always passes 100, 0, "" and 0.
struct zaf1_httpRequestParams {
  int reserved1 = 100;
  int reserved2 = 0;
  std::string reserved3;
  int reserved4 = 0;
  long timeoutSeconds = 300;  // whole request, connection included
};

// Largest reply body accepted; a longer reply fails the request.
constexpr size_t kZaf1MaxReply = 4 * 1024 * 1024;

enum : int {
  ZAF1_OK = 0,
  ZAF1_BAD_ARGUMENT = 1,     // no endpoint, or not http:// or https://
  ZAF1_NOT_REACHED = 2,      // no connection, TLS or certificate failure, time-out
  ZAF1_REPLY_TOO_LARGE = 3,
  ZAF1_FAILED = 4,           // libcurl could not be set up
  ZAF1_HTTP_ERROR = 5,       // a SOAP reply with an HTTP status other than 2xx and 500
  ZAF1_STOPPED = 6,          // requests are stopped (ZAF1_StopRequests)
};

// While stopped, every request under way in the process ends within about a second with
// ZAF1_STOPPED, and every later one answers it at once. A process that stops its server calls it
// with true before it waits for its requests to end, and with false when it serves again.
void ZAF1_StopRequests(bool stopped);

// POSTs `length` bytes of `body` (Content-Type text/xml) to `endpoint`. On ZAF1_OK an HTTP reply
// was read: `reply` holds its body and `httpStatus` its status, whatever the status. On failure
// reply is empty and httpStatus 0.
int ZAF1_HTTPRequest(const std::string& endpoint, const char* body, size_t length,
                     std::string* reply, long* httpStatus, const zaf1_httpRequestParams& params);

// POSTs a SOAP envelope of `length` bytes to `endpoint` (http or https, as ZAF1_HTTPRequest) and
// waits at most `timeoutSeconds` (1 to 3600; anything else counts as 300) for the whole exchange.
// On ZAF1_OK *reply is the reply body, zero-terminated, allocated with malloc (the caller frees it
// with free) and *replyLength its length. A reply with status 2xx, or 500 (which carries a SOAP
// fault), counts as a reply; other statuses give ZAF1_HTTP_ERROR. A body above kZaf1MaxReply
// gives ZAF1_REPLY_TOO_LARGE. On failure *reply is null and *replyLength 0.
int ZAF1_SoapRequest(const char* endpoint, const char* envelope, size_t length, char** reply,
                     size_t* replyLength, int timeoutSeconds);
