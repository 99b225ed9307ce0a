#include "framework/proxy/proxy_manager.h"

#include <cstdio>
#include <cstring>

#include "framework/base/condition_codes.h"
#include "framework/proxy/proxy_request.h"
#include "framework/proxy/registration.h"
#include "framework/proxy/request_imp.h"
#include "platform/trace/trace.h"

namespace {

const char* tableOf(const RequestImp* request) {
  return request->Owner() != nullptr ? request->Owner()->table : "";
}
const char* applicationOf(const RequestImp* request) {
  return request->Owner() != nullptr ? request->Owner()->application : "";
}
const char* situationOf(const RequestImp* request) {
  return request->Owner() != nullptr ? request->Owner()->situation : "";
}

}  // namespace

void AGX_Stopped(rpc_handle_t, const uint32_t requestId[2], uint32_t reason, uint32_t* status) {
  RequestImp* request = RequestImp::UseRequestImp(requestId[0]);
  if (request == nullptr) {
    LOQ1_Printf(loq1::kError, "Stopped command arrived with no matching request.");
    *status = agx::kProxyUnknownRequest;
    return;
  }
  LOQ1_Printf(loq1::kFlow, "Request %s <%u,%u> on node <%s> stopped, reason <%u>.", situationOf(request),
              requestId[0], requestId[1], request->NodeName(), reason);
  request->Stopped(reason);
  RequestImp::BaseDrop(request);
  *status = 0;
}

void AGX_NCS_Sample(rpc_handle_t binding, const uint32_t requestId[2], AGX_NCS_Sample_Data_t* sample,
                    uint32_t* status) {
  RequestImp* request = RequestImp::UseRequestImp(requestId[0]);
  if (request == nullptr) {
    LOQ1_Printf(loq1::kError, "Sample <%u,%u> arrived with no matching request.", requestId[0], requestId[1]);
    *status = agx::kProxyUnknownRequest;
    return;
  }
  LOQ1_Printf(loq1::kFlow, "Rcvd %d rows sz %d tbl %s.%s req %s <%u,%u> node <%s>",
              static_cast<int>(sample->rowCount), static_cast<int>(sample->rowLength), applicationOf(request),
              tableOf(request), situationOf(request), requestId[0], requestId[1], request->NodeName());
  // The sender's address is checked before its rows are taken: rows from another place are not
  // this node's.
  uint32_t answer = 0;
  bool answered = false;
  RegBind* registration = request->NodeRegistration();
  if (registration == nullptr) {
    LOQ1_Printf(loq1::kError, "RPCBind object is NULL! Can't compare connection for node %s.", request->NodeName());
  } else if (registration->Type() == 1 && static_cast<RPCBind*>(registration)->CompareBinding(binding) != 1) {
    LOQ1_Printf(loq1::kFlow, "RPC socket change detected, initiate reconnect, node %s!", request->NodeName());
    answer = agx::kProxyBindingChanged;
    answered = true;
  }
  if (!answered) {
    if (LOQ1_On(loq1::kDump) && std::strcmp(tableOf(request), "RNODESTS") == 0) {
      char label[200];
      std::snprintf(label, sizeof label, "Heartbeat data, node '%s': ", request->NodeName());
      LOQ1_Dump(label, sample->rows.data(), sample->rows.size());
    }
    if (sample->rowCount > 0) {
      request->SampleArrived(std::move(sample->rows), sample->rowLength, sample->rowCount);
    }
    answer = request->checkForStaleBinding();
  }
  sample->rows.clear();
  RequestImp::BaseDrop(request);
  *status = answer;
}
