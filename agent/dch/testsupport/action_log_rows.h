// Test support: the agent's own application whose group ACTION carries the action log, and the
// log's rows as a data wait receives them. Tests only.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/agentutil/dch_codec.h"
#include "platform/dchclient/dch_client.h"
#include "platform/dchshared/dch_protocol.h"

namespace livetest {

inline DchApplicationDefinition ownApplication() {
  const char* columns =
      "Action_Type,D,16, , ,t;Action_Owner,D,64, , ,o;Action_Node,D,32, , ,n;"
      "Action_Name,D,256, , ,a;Action_Parms,D,1024, , ,p;Action_Status,D,32, , ,s;"
      "Action_Result,D,256, , ,r;Action_ID,C,4, , ,i;Action_Time,D,64, , ,m";
  return {"DUDIVE", "agent", {{"DPLOG", "log", 'S', 300, "APIS", 'N', "A,D,8, , ,a"},
                              {"ACTION", "actions", 'S', 300, "APIS", 'N', columns}}};
}

struct Row {
  std::string source;
  std::vector<std::string> texts;  // the seven text columns
  int32_t id = 0;
};

inline bool readRow(const std::vector<uint8_t>& message, Row* row) {
  DchMessageReader reader(message.data(), message.size(), 4);
  DchField field;
  if (reader.next(&field) != dch::DCH_sourceName) return false;
  row->source = field.text(dch::kSourceNameMax);
  if (reader.next(&field) != dch::DCH_controlField) return false;
  row->texts.clear();
  for (int i = 0; i < 7; ++i) {
    if (reader.next(&field) != dch::DCH_value) return false;
    row->texts.push_back(field.text(dch::kActionParmsMax));
  }
  if (reader.next(&field, 'C') != dch::DCH_value || field.length != 4) return false;
  row->id = field.asInt32();
  return true;
}

struct WaitCloser {
  void operator()(DchWait* wait) const { dchWaitDestroy(wait); }
};
using WaitPtr = std::unique_ptr<DchWait, WaitCloser>;

// The action log running against a DCH server: the agent's own application registered and its
// log group's source online, which brings the group ACTION online; its rows arrive on `rows`.
struct RunningActionLog {
  // True once ACTION is online; `online` gets that provider-status event.
  bool start(const DchEndpoint& endpoint, DchDPStatus* online = nullptr) {
    agent = std::make_unique<DchClient>(endpoint);
    int status = -9;
    if (agent->dp_register(&status, ownApplication()) != 0) return false;
    statusWait.reset(dc_waitForDPStatusInitialize());
    rows.reset(dc_waitOnDataInitialize("DUDIVE", "ACTION"));
    if (!statusWait || !rows) return false;
    uint32_t handle = 0;
    if (agent->dp_online(&status, &handle, "DUDIVE", "DPLOG", "logsrc") != 0) return false;
    DchDPStatus event;
    do {
      if (dcWaitForDPStatusEvent(statusWait.get(), &event, 10000) != 0) return false;
    } while (event.attrGroup != "ACTION");
    if (online != nullptr) *online = event;
    return true;
  }

  std::unique_ptr<DchClient> agent;
  WaitPtr statusWait;
  WaitPtr rows;
};

}  // namespace livetest
