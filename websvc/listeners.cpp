/*
 * Runs one HTTP listener per hub and answers the requests that reach it. The start gives a hub
 * without a thread a new one, which creates a listener with the hub as its context, stores the
 * handle in the hub, publishes a name and stays in the listen call. Requests come back through
 * default_service, which wraps them in a DataHubResponse and hands them to the POST parser, the
 * query parser or the file server. The stop works from other threads through the stored handles,
 * so the order of flag and handle accesses matters on both sides.
 */
#include "websvc/listeners.h"

#include <atomic>
#include <cstring>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

#include "framework/base/linked_list.h"
#include "platform/base/base.h"
#include "platform/base/fault.h"
#include "platform/trace/trace.h"
#include "websvc/dispatch.h"
#include "websvc/file_serving.h"
#include "websvc/hub.h"
#include "websvc/hub_list.h"

namespace {

constexpr size_t kServicePointLimit = 253;

// Set by the stop, cleared by the start: a listener thread that publishes its handle after the
// stop has read the handles deletes its own listener, so no listener outlives a stop.
std::atomic<bool> stopRequested{false};

// Guards requestProbe, which may be replaced while requests are being served.
std::mutex probeMutex;
std::shared_ptr<std::function<void(HttpResponse&)>> requestProbe;

// Hands out a shared copy, so the probe runs outside the lock and stays alive even if it is
// replaced during the call.
std::shared_ptr<std::function<void(HttpResponse&)>> currentProbe() {
  std::lock_guard<std::mutex> lock(probeMutex);
  return requestProbe;
}

// The text of a fault for trace lines.
std::string describeFault() {
  try {
    // Rethrows the exception being handled to find its type, so this may only be called inside a
    // catch block; elsewhere the bare throw terminates the process.
    throw;
  } catch (const HOP1_Fault& fault) {
    return "fault " + std::to_string(fault.status());
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

// Clears the hub's listener handle when the listener thread leaves, however it leaves.
class ListenerHandleCleanup {
 public:
  explicit ListenerHandleCleanup(WSQL_Hub* hub) : hub_(hub) {}
  ~ListenerHandleCleanup() {
    // The handle is cleared before the ended flag is set, so whoever sees the flag finds no stale
    // handle.
    hub_->listenerHandle().store(0);
    hub_->listenerEnded().store(true);
  }
  ListenerHandleCleanup(const ListenerHandleCleanup&) = delete;
  ListenerHandleCleanup& operator=(const ListenerHandleCleanup&) = delete;

 private:
  WSQL_Hub* hub_;
};

}  // namespace

// Example: no service point, host "web1_ms" and id "vhx" give "web1", then "web1_vhx". A host
// "a_ms_b" keeps its text, because its last underscore begins "_b".
std::string servicePointName(const char* servicePoint, const char* serviceId,
                             const char* hostText) {
  std::string id = serviceId == nullptr ? "" : serviceId;
  // An id of 253 characters or more gives limit 0 instead of wrapping the unsigned subtraction;
  // the name is then the id alone.
  size_t limit = id.size() < kServicePointLimit ? kServicePointLimit - id.size() : 0;
  std::string text;
  // A service point that is too long is not shortened but dropped in favour of the host text. With
  // "vhx" the limit is 250, so 249 characters still fit.
  if (servicePoint != nullptr && std::strlen(servicePoint) < limit) {
    text = servicePoint;
  } else if (hostText != nullptr) {
    // The test for 0 keeps limit - 1 from wrapping to a huge count that would take the whole host
    // text.
    text = std::string(hostText).substr(0, limit == 0 ? 0 : limit - 1);
  }
  size_t underscore = text.rfind('_');
  if (underscore != std::string::npos && text.compare(underscore, std::string::npos, "_ms") == 0) {
    text.erase(underscore);
  }
  if (!text.empty()) text += "_";
  text += id;
  if (text.size() > 255) text.resize(255);
  return text;
}

void WSQL_SetRequestProbe(std::function<void(HttpResponse&)> probe) {
  std::lock_guard<std::mutex> lock(probeMutex);
  // An empty function is stored as a null pointer, which default_service skips; calling an empty
  // std::function would throw.
  requestProbe = probe ? std::make_shared<std::function<void(HttpResponse&)>>(std::move(probe))
                       : nullptr;
}

int WSQL_ZAQ_StartServers() {
  // Must precede the first thread: a flag left from an earlier stop would make new listeners
  // delete themselves at once.
  stopRequested.store(false);
  LinkedList* list = WSQL_Get_Hub_List();
  if (list == nullptr) return 0;
  LinkedListIter iterator(list);
  while (auto* hub = static_cast<WSQL_Hub*>(iterator.Next())) {
    // A thread that has ended stays joinable until it is joined, so a hub is restarted only after
    // that. Assigning over a joinable std::thread would terminate the process.
    if (hub->listenerThread().joinable()) continue;
    try {
      // Reset before the thread exists; done afterwards, it could overwrite the true set by a
      // thread that ended quickly.
      hub->listenerEnded().store(false);
      hub->listenerThread() = std::thread(start_http_server_thread, hub);
    } catch (const std::system_error& e) {
      LOQ1_TRACE(loq1::kError, "Error: can't start new hub thread; rc(%d)", e.code().value());
    }
  }
  return 0;
}

void start_http_server_thread(WSQL_Hub* hub) {
  // As the first local it is destroyed last, after the closing trace lines have used the hub.
  ListenerHandleCleanup cleanup(hub);
  uint32_t status = 0;
  try {
    uint32_t handle = 0;
    status = ZAQ1_New(&handle, hub->getServiceName().c_str(), default_service, hub, 0, 0);
    if (status == 0) {
      // Store first, then test the flag; the stop sets the flag first, then reads the handles. So
      // at least one side sees the other, and no listener is missed.
      hub->listenerHandle().store(handle);
      if (stopRequested.load()) {
        ZAQ1_Delete(handle);
      } else {
        const char* serviceId = VEN1_GetEnv("ZAF_SERVICEID", "vhx");
        const char* title =
            VEN1_GetEnv("ZAF_SERVICETITLE", "Vantor Selvar Monitoring Web Services");
        if (std::strcmp(title, "*") == 0) title = nullptr;
        const char* servicePoint = VEN1_GetEnv("ZAQ_SERVICEPOINT", nullptr);
        char host[256] = "";
        // Without a host name null is passed on, and the name is built from the service point and
        // id alone.
        bool haveHost = VEN1_Info(kVen1InfoHostName, host, sizeof host) == 0;
        std::string name = servicePointName(servicePoint, serviceId, haveHost ? host : nullptr);
        ZAQ1_PublishService(handle, 0, 0, title, 0, name.c_str(), 0);
        LOQ1_TRACE(loq1::kFlow, "Listening for requests for %s", hub->getAlias().c_str());
        status = ZAQ1_Listen(handle, 0);
      }
    }
  } catch (...) {
    LOQ1_TRACE(loq1::kError, "Error: listener of hub %s ended by %s", hub->getAlias().c_str(),
               describeFault().c_str());
    status = 8;
  }
  if (status != 0) {
    LOQ1_TRACE(loq1::kError, "Thread for hub %s is exiting with status %x",
               hub->getAlias().c_str(), status);
  } else {
    LOQ1_TRACE(loq1::kFlow, "Thread for hub %s is exiting with status %x",
               hub->getAlias().c_str(), status);
  }
}

int default_service(ZAQ1_Request* request) {
  auto* hub = static_cast<WSQL_Hub*>(request->context);
  std::string pathInfo;
  try {
    LOQ1_TRACE(loq1::kFlow, "Processing request for %s", hub->getAlias().c_str());
    DataHubResponse writer(request);
    pathInfo = writer.getPathInfo();
    if (auto probe = currentProbe()) (*probe)(writer);
    // Tested before the query string, so a POST whose query begins with "action" still goes to the
    // POST parser.
    if (std::strcmp(writer.getRequestMethod(), "POST") == 0) {
      return WSQL_ParsePostRequest(&writer, hub);
    }
    // Only the first six characters count: "action=x" and "actions" match, while "a=1&action=x"
    // goes to serveFile.
    if (std::strncmp(writer.getQueryString(), "action", 6) == 0) {
      return WSQL_ParseRequest(&writer, hub);
    }
    return serveFile(&writer, hub);
  } catch (...) {
    std::string fault = describeFault();
    LOQ1_TRACE(loq1::kError, "System Error Request %s for %s", pathInfo.c_str(),
               hub->getAlias().c_str());
    LOQ1_TRACE(loq1::kError, "Error: the request ended by %s", fault.c_str());
    return 8;
  }
}

int WSQL_ZAQ_StopServer() {
  stopRequested.store(true);
  int status = 2;
  LinkedList* list = WSQL_Get_Hub_List();
  WSQL_Hub* hub = nullptr;
  try {
    if (list == nullptr) return status;
    LinkedListIter iterator(list);
    while ((hub = static_cast<WSQL_Hub*>(iterator.Next())) != nullptr) {
      // Reset for each hub, so an earlier hub's failure does not survive; a last hub without a
      // handle gives 0.
      status = 0;
      uint32_t handle = hub->listenerHandle().load();
      if (handle != 0) status = static_cast<int>(ZAQ1_Delete(handle));
    }
  } catch (...) {
    LOQ1_TRACE(loq1::kError, "Stop Server fault. list = %p hub = %p", static_cast<void*>(list),
               static_cast<void*>(hub));
  }
  return status;
}

DataHubResponse::DataHubResponse(ZAQ1_Request* request) : request_(request) { createBuffer(0); }

const char* DataHubResponse::getHeaderValue(int index) const {
  // A missing table, a bad index and an absent value all become "", so callers can compare the
  // text without a null check.
  if (request_->headers == nullptr || index < 0 || index >= kZaq1HeaderCount) return "";
  const char* value = request_->headers->values[index];
  return value == nullptr ? "" : value;
}

// Unlike getHeaderValue, this answers null for an absent header, so callers must test the result.
const char* DataHubResponse::getRequestHeader(RequestHeader which) {
  int index = which == kAuthorization ? kZaq1HeaderAuthorization
              : which == kOrigin      ? kZaq1HeaderOrigin
              : which == kReferer     ? kZaq1HeaderReferer
              : which == kHost        ? kZaq1HeaderHost
                                      : kZaq1HeaderSecFetchSite;
  if (request_->headers == nullptr) return nullptr;
  return request_->headers->values[index];
}

int DataHubResponse::writeHeaders(uint32_t status, uint32_t entityType, uint32_t entityArg,
                                  int headerCount, const ResponseHeader* headers) {
  std::vector<ZAQ1_ReplyHeader> replyHeaders;
  for (int i = 0; i < headerCount; ++i) {
    replyHeaders.push_back({headers[i].code, headers[i].length, headers[i].value});
  }
  ZAQ1_Response(request_->handle, status, headerCount, replyHeaders.data());
  if (std::strcmp(getRequestMethod(), "GET") == 0) {
    uint32_t options = 0;
    // Reads the current options first, so that writing them back adds bit 0x2 and keeps the
    // others.
    ZAQ1_ActivityOptions(request_->handle, 4, nullptr, &options);
    options |= 0x2;
    ZAQ1_ActivityOptions(request_->handle, 4, &options, nullptr);
  }
  return static_cast<int>(ZAQ1_CreateEntity(request_->handle, entityType, entityArg));
}

int DataHubResponse::writeClient(const char* bytes, uint32_t* length) {
  return static_cast<int>(ZAQ1_Put(request_->handle, bytes, *length));
}

int DataHubResponse::writeClientUTF8(const char* bytes, uint32_t* length) {
  // Nothing is converted; the bytes must already be UTF-8.
  return writeClient(bytes, length);
}

int DataHubResponse::readClient(std::unique_ptr<char[]>* body, uint32_t* length) {
  if (!entityOpen_) {
    uint32_t options = 0;
    ZAQ1_ActivityOptions(request_->handle, 4, nullptr, &options);
    options |= 0x3;
    ZAQ1_ActivityOptions(request_->handle, 4, &options, nullptr);
    uint32_t status = ZAQ1_OpenEntity(request_->handle, &entity_, &entityLength_);
    if (status != 0) {
      LOQ1_TRACE(loq1::kError, "Unable to open entity, rc=%x", status);
      return static_cast<int>(status);
    }
    // Set only after a successful open, so a failed one is tried again on the next call.
    entityOpen_ = true;
  }
  if (entityLength_ == 0) return 0;
  // Checked before allocating; it also keeps entityLength_ + 1 below from wrapping to 0.
  if (entityLength_ > kMaxBody) {
    LOQ1_TRACE(loq1::kError, "Error: request body of %u bytes is above %u", entityLength_,
               kMaxBody);
    return 7;
  }
  std::unique_ptr<char[]> buffer(new (std::nothrow) char[entityLength_ + 1]);
  if (!buffer) return 7;
  uint32_t total = 0;
  uint32_t status = 0;
  while (total < entityLength_) {
    // Goes in as the room left and comes back as the bytes received: of 10000 bytes, after 4096
    // the next call asks for 5904.
    uint32_t count = entityLength_ - total;
    status = ZAQ1_Get(request_->handle, buffer.get() + total, &count);
    // A count of 0 also ends the loop, which would otherwise spin without progress; *length then
    // shows the body is short.
    if (status != 0 || count == 0) break;
    total += count;
  }
  if (total == entityLength_) status = 0;
  // The extra byte allocated leaves room for this even when the body is complete. After a failed
  // read the part received is still handed out, along with the status.
  buffer[total] = '\0';
  *length = total;
  *body = std::move(buffer);
  return static_cast<int>(status);
}

void DataHubResponse::dump() {
  if (!LOQ1_On(loq1::kDump)) return;
  LOQ1_Printf(loq1::kDump, "Request version = %0x", request_->version);
  LOQ1_Printf(loq1::kDump, "Request code = %x", request_->code);
  LOQ1_Printf(loq1::kDump, "Request Method = %s", getRequestMethod());
  // Passwords are masked before the query reaches the trace.
  LOQ1_Printf(loq1::kDump, "Query String = %s", maskPasswordsInQuery(getQueryString()).c_str());
  LOQ1_Printf(loq1::kDump, "Path Info = %s", getPathInfo());
  LOQ1_Printf(loq1::kDump, "Path Translated = %s", getPathTranslated());
  LOQ1_Printf(loq1::kDump, "Entity Type = %u", request_->entityType);
  LOQ1_Printf(loq1::kDump, "Request Client = %s", getRequestClient());
  if (request_->path != nullptr && request_->pathLength > 0) {
    // Printed by its length, so the path needs no terminating zero.
    LOQ1_Printf(loq1::kDump, "Path = %.*s", static_cast<int>(request_->pathLength), request_->path);
  }
}
