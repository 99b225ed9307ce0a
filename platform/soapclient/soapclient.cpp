/*
 * Posts XML over HTTP or HTTPS with libcurl and hands back the reply. ZAF1_SoapRequest wraps
 * ZAF1_HTTPRequest: it bounds the time-out, judges the HTTP status and copies the body into a C
 * buffer. Within a transfer, onData collects the reply up to a size limit and onProgress polls a
 * process-wide stop flag, which ZAF1_StopRequests sets from outside.
 */
#include "platform/soapclient/soapclient.h"

#include <curl/curl.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "platform/trace/trace.h"

namespace {

// While true, new requests are refused and running ones are ended; it stays so until
// ZAF1_StopRequests(false).
std::atomic<bool> requestsStopped{false};

// Called by libcurl at least once a second during a transfer, also while nothing arrives:
// non-zero ends the transfer.
int onProgress(void*, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return requestsStopped.load() ? 1 : 0;
}

struct ReplySink {
  std::string* reply;
  bool tooLarge = false;
};

size_t onData(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<ReplySink*>(user);
  size_t n = size * count;
  // Checked before appending, so the reply never grows past the limit; a reply of exactly that
  // size is accepted.
  if (sink->reply->size() + n > kZaf1MaxReply) {
    sink->tooLarge = true;
    return 0;  // ends the transfer
  }
  sink->reply->append(data, n);
  return n;
}

void initialiseOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool startsWith(const std::string& text, const char* prefix) {
  return text.rfind(prefix, 0) == 0;
}

}  // namespace

int ZAF1_HTTPRequest(const std::string& endpoint, const char* body, size_t length,
                     std::string* reply, long* httpStatus, const zaf1_httpRequestParams& params) {
  // Cleared before the first check, so early returns also leave an empty reply and status 0.
  reply->clear();
  *httpStatus = 0;
  if (!startsWith(endpoint, "http://") && !startsWith(endpoint, "https://"))
    return ZAF1_BAD_ARGUMENT;
  if (requestsStopped.load()) return ZAF1_STOPPED;
  initialiseOnce();
  CURL* curl = curl_easy_init();
  if (curl == nullptr) return ZAF1_FAILED;
  ReplySink sink{reply};
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: text/xml; charset=utf-8");
  curl_easy_setopt(curl, CURLOPT_URL, endpoint.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  // A redirect is not followed: its 3xx status goes to the caller, and ZAF1_SoapRequest turns it
  // into ZAF1_HTTP_ERROR.
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_POST, 1L);
  // libcurl keeps only the pointer, so the body must stay valid until the transfer ends.
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body != nullptr ? body : "");
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(length));
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, params.timeoutSeconds > 0 ? params.timeoutSeconds : 300L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  const char* caFile = VEN1_GetEnv("ZAF_HTTP_CAFILE", nullptr);
  if (caFile != nullptr && *caFile != '\0') curl_easy_setopt(curl, CURLOPT_CAINFO, caFile);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, onData);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, onProgress);
  // Without this libcurl never calls onProgress, and a stop would not reach a running transfer.
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  CURLcode code = curl_easy_perform(curl);
  int result = ZAF1_OK;
  // Tested first, because libcurl reports the end forced by onData as a write error, which would
  // otherwise count as ZAF1_NOT_REACHED.
  if (sink.tooLarge) {
    result = ZAF1_REPLY_TOO_LARGE;
  } else if (code == CURLE_ABORTED_BY_CALLBACK) {
    LOQ1_TRACE(loq1::kError, "HTTP request to [%s] stopped", endpoint.c_str());
    result = ZAF1_STOPPED;
  } else if (code != CURLE_OK) {
    LOQ1_TRACE(loq1::kError, "HTTP request to [%s] failed: %s", endpoint.c_str(),
               curl_easy_strerror(code));
    result = ZAF1_NOT_REACHED;
  } else {
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, httpStatus);
  }
  // Drops whatever part of the reply arrived before the failure.
  if (result != ZAF1_OK) reply->clear();
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  return result;
}

void ZAF1_StopRequests(bool stopped) { requestsStopped.store(stopped); }

int ZAF1_SoapRequest(const char* endpoint, const char* envelope, size_t length, char** reply,
                     size_t* replyLength, int timeoutSeconds) {
  *reply = nullptr;
  *replyLength = 0;
  if (endpoint == nullptr) return ZAF1_BAD_ARGUMENT;
  zaf1_httpRequestParams params;
  // Values outside 1 to 3600 become 300: both 0 and 3601 do.
  params.timeoutSeconds = timeoutSeconds >= 1 && timeoutSeconds <= 3600 ? timeoutSeconds : 300;
  std::string body;
  long status = 0;
  int result = ZAF1_HTTPRequest(endpoint, envelope, length, &body, &status, params);
  if (result != ZAF1_OK) return result;
  // Status 500 passes because SOAP 1.1 sends its faults with it, and the caller needs that body.
  if ((status < 200 || status > 299) && status != 500) {
    LOQ1_TRACE(loq1::kError, "SOAP request to [%s] answered with HTTP status %ld", endpoint,
               status);
    return ZAF1_HTTP_ERROR;
  }
  // One byte more than the body, for a terminator that replyLength does not count. The caller owns
  // the malloc'ed block.
  char* copy = static_cast<char*>(std::malloc(body.size() + 1));
  if (copy == nullptr) return ZAF1_FAILED;
  std::memcpy(copy, body.data(), body.size());
  copy[body.size()] = '\0';
  *reply = copy;
  *replyLength = body.size();
  return ZAF1_OK;
}
