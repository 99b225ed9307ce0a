// The HTTP listeners of the hubs and the per-request dispatch.
//
// Threads: one listener thread per hub (start_http_server_thread), started by
// WSQL_ZAQ_StartServers and joined by whoever started it, after WSQL_ZAQ_StopServer (any thread)
// has deleted the listeners. The data-hub layer calls default_service on its worker threads, for
// several requests at once; each request has its own DataHubResponse, and the hub is only read.
// A fault raised or an exception thrown inside a listener thread, a request or the stop ends that
// unit with status 8 and a trace line; the listener serves on.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/datahub/datahub.h"
#include "websvc/http_response.h"

class WSQL_Hub;

// Starts start_http_server_thread on a new thread for every hub of the hub list (hub_list.h) that
// has no thread yet; the thread goes into the hub. Always 0.
int WSQL_ZAQ_StartServers();
// Body of a hub's listener thread: creates, publishes and runs the hub's listener until it is
// deleted; clears the hub's listener handle when it leaves.
void start_http_server_thread(WSQL_Hub* hub);
// The service callback of every listener: one request.
int default_service(ZAQ1_Request* request);
// Deletes every hub's listener (the threads end; they are not joined here): the status of the
// last hub's deletion, 2 for an empty or missing hub list.
int WSQL_ZAQ_StopServer();

// The service point name: ZAQ_SERVICEPOINT when it is shorter than 253 less the service id's
// length, else the host text (null: none); cut at a last "_" that begins exactly "_ms"; then "_"
// when not empty, and the service id.
std::string servicePointName(const char* servicePoint, const char* serviceId,
                             const char* hostText);

// Tests: runs at the start of every request's dispatch (may throw). Empty to remove.
void WSQL_SetRequestProbe(std::function<void(HttpResponse&)> probe);

// The response writer bound to one request of the data-hub layer.
class DataHubResponse : public HttpResponse {
 public:
  // Largest body readClient hands out, whatever the layer let through.
  static constexpr uint32_t kMaxBody = 64u << 20;

  explicit DataHubResponse(ZAQ1_Request* request);

  // The header's text from the request's header table, or "".
  const char* getHeaderValue(int index) const;

  const char* getRequestMethod() override { return getHeaderValue(kZaq1HeaderMethod); }
  const char* getQueryString() override { return getHeaderValue(kZaq1HeaderQueryString); }
  const char* getPathInfo() override { return getHeaderValue(kZaq1HeaderPathInfo); }
  const char* getPathTranslated() override { return getHeaderValue(kZaq1HeaderPathInfo); }
  const char* getRequestClient() override { return getHeaderValue(kZaq1HeaderClient); }
  const char* getRequestHeader(RequestHeader which) override;
  int writeHeaders(uint32_t status, uint32_t entityType, uint32_t entityArg, int headerCount,
                   const ResponseHeader* headers) override;
  int writeClient(const char* bytes, uint32_t* length) override;
  // The whole body: read until complete, zero-terminated at the count read. Without a body (or
  // with an empty one) the arguments are left as they were and 0 is answered; 7 for a body above
  // kMaxBody or without memory; the layer's status when the body cannot be opened or read.
  int readClient(std::unique_ptr<char[]>* body, uint32_t* length) override;
  int writeClientUTF8(const char* bytes, uint32_t* length) override;
  void dump() override;

 private:
  ZAQ1_Request* request_;
  uint32_t entity_ = 0;
  uint32_t entityLength_ = 0;
  bool entityOpen_ = false;
};
