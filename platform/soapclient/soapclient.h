// HTTP client of the SOAP and HTTP client library (ZAF1_HTTPRequest), on libcurl.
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
};

// POSTs `length` bytes of `body` (Content-Type text/xml) to `endpoint`. On ZAF1_OK an HTTP reply
// was read: `reply` holds its body and `httpStatus` its status, whatever the status. On failure
// reply is empty and httpStatus 0.
int ZAF1_HTTPRequest(const std::string& endpoint, const char* body, size_t length,
                     std::string* reply, long* httpStatus, const zaf1_httpRequestParams& params);
