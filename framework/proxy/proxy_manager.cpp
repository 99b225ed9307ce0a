#include "framework/proxy/proxy_manager.h"

#include <cstdio>
#include <cstring>
#include <iterator>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "framework/base/condition_codes.h"
#include "framework/proxy/proxy_request.h"
#include "framework/proxy/registration.h"
#include "framework/proxy/registration_list.h"
#include "framework/proxy/request_imp.h"
#include "framework/proxy/subnode_list.h"
#include "platform/rpc/rpc.h"
#include "platform/rpc/rpc_socket.h"
#include "platform/rpc/rpc_status.h"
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

std::mutex callbacksMutex;
std::vector<std::pair<void*, AGX_RegistrationCallback>>& callbacks() {
  static std::vector<std::pair<void*, AGX_RegistrationCallback>> list;
  return list;
}

// The names each caller host registered, for the bound on what one host may hold.
std::mutex peerNamesMutex;
std::map<std::string, std::set<std::string>>& peerNames() {
  static auto* names = new std::map<std::string, std::set<std::string>>();
  return *names;
}

// The caller's host as numeric text ("" when the runtime cannot tell).
std::string callerHost(rpc_handle_t binding) {
  RpcSocketAddress address{};
  uint32_t length = sizeof address, st = 0;
  rpc__inq_binding(binding, &address, &length, &st);
  char name[101] = {};
  uint32_t nameLength = 100, port = 0;
  if (st == 0) socket__to_numeric_name(&address, length, name, &nameLength, &port, &st);
  return st == 0 ? std::string(name) : std::string();
}

// Whether a caller may register `name`: always for a name the registry holds (an update), else
// only within the caller host's bound and the registry's.
bool admitPeerName(rpc_handle_t binding, const std::string& name) {
  std::shared_ptr<RegBind> held;
  if (ZUN_FindRegistration(name.c_str(), 0, &held) == 0 && held) return true;
  RegistrationList* list = ZUN_RegistrationList();
  const std::string host = callerHost(binding);
  std::lock_guard<std::mutex> lock(peerNamesMutex);
  if (list != nullptr && list->Size() >= kMaxPeerRegistrations) {
    LOQ1_Printf(loq1::kError, "Registration of <%s> from %s refused: the registry holds %ld records", name.c_str(),
                host.c_str(), kMaxPeerRegistrations);
    return false;
  }
  std::set<std::string>& names = peerNames()[host];
  if (names.count(name) != 0) return true;
  if (names.size() >= kMaxNamesPerCallerHost) {
    for (auto it = names.begin(); it != names.end();) {
      std::shared_ptr<RegBind> record;
      it = ZUN_FindRegistration(it->c_str(), 0, &record) == 0 && record ? std::next(it) : names.erase(it);
    }
  }
  if (names.size() >= kMaxNamesPerCallerHost) {
    LOQ1_Printf(loq1::kError, "Registration of <%s> from %s refused: that host holds %zu names", name.c_str(),
                host.c_str(), names.size());
    return false;
  }
  names.insert(name);
  return true;
}

// Registers one subnode name.
void registerSubnode(const std::string& name, const char* thrunode, const char* affinity, const char* product,
                     const char* version, uint32_t flags, const char* statusText) {
  LOQ1_Printf(loq1::kFlow, "Registering subnode [%s]", name.c_str());
  std::shared_ptr<RegBind> held;
  std::shared_ptr<RegBind> record;
  if (ZUN_FindRegistration(name.c_str(), 0, &held) != 0 || held == nullptr) {
    record = SubnodeEntry::Create(name.c_str(), thrunode, affinity, product, version, flags);
    if (record) ZUN_AddRegistration(name.c_str(), 0, record);
  } else if (held->Type() != 2) {
    // Only a subnode gives way: an agent or node registered under that name stays.
    LOQ1_Printf(loq1::kError, "Subnode [%s] of thrunode <%s> names a registered node of kind %d; it stays",
                name.c_str(), thrunode, held->Type());
    record = held;
  } else if (held->ThrunodeName() != thrunode) {
    ZUN_RemoveRegistration(name.c_str(), 0);
    record = SubnodeEntry::Create(name.c_str(), thrunode, affinity, product, version, flags);
    if (record) ZUN_AddRegistration(name.c_str(), 0, record);
  } else {
    if (std::strcmp(statusText, "Y") == 0) {
      static_cast<SubnodeEntry*>(held.get())->SetProductVersionFlags(product, version, flags);
    }
    record = held;
  }
  if (record) AGX_NotifyRegistrationCallbacks(record, statusText);
}

}  // namespace

int AGX_AddRegistrationCallback(AGX_RegistrationCallback callback, void* userData) {
  std::lock_guard<std::mutex> hold(callbacksMutex);
  callbacks().emplace_back(userData, callback);
  return 0;
}

int AGX_RemoveRegistrationCallback(AGX_RegistrationCallback callback, void* userData) {
  std::lock_guard<std::mutex> hold(callbacksMutex);
  auto& list = callbacks();
  for (auto it = list.begin(); it != list.end(); ++it) {
    if (it->first == userData && it->second == callback) {
      list.erase(it);
      return 0;
    }
  }
  return 2;
}

void AGX_NotifyRegistrationCallbacks(const std::shared_ptr<RegBind>& record, const char* statusText) {
  std::vector<std::pair<void*, AGX_RegistrationCallback>> snapshot;
  {
    std::lock_guard<std::mutex> hold(callbacksMutex);
    snapshot = callbacks();
  }
  for (const auto& [userData, callback] : snapshot) callback(userData, record, statusText);
}

uint32_t AGX_Register_Subnode(rpc_handle_t binding, const char* thrunode, int16_t listLength, const char* list,
                              const char* affinity, const char* product, const char* version,
                              const char* statusText) {
  if (thrunode == nullptr) thrunode = "";
  uint32_t flags = 0;
  std::shared_ptr<RegBind> thru;
  if (thrunode[0] != '\0' && ZUN_FindRegistration(thrunode, 0, &thru) == 0 && thru) flags = thru->Flags();
  const size_t length = (list == nullptr || listLength <= 0) ? 0 : strnlen(list, static_cast<size_t>(listLength));
  const std::string text(list != nullptr ? list : "", length);
  size_t emptyNames = 0;
  const std::vector<std::string> names = splitSubnodeList(text, &emptyNames);
  for (size_t i = 0; i < emptyNames; ++i) {
    LOQ1_Printf(loq1::kError, "Empty subnode string found, thrunode <%s>, continuing.", thrunode);
  }
  for (const std::string& name : names) {
    if (name.size() > kMaxSubnodeName) {
      LOQ1_Printf(loq1::kError, "Subnode name of %zu characters from thrunode <%s> refused (at most %zu)", name.size(),
                  thrunode, kMaxSubnodeName);
    } else if (admitPeerName(binding, name)) {
      registerSubnode(name, thrunode, affinity, product, version, flags, statusText != nullptr ? statusText : "");
    }
  }
  return 0;
}

namespace {

// Whether a report (a stop or rows) about a per-node request comes from the request's node: 0, or
// agx::kProxyBindingChanged for a caller at another address (its report is not taken).
uint32_t reportSource(RequestImp* request, rpc_handle_t binding) {
  RegBind* registration = request->NodeRegistration();
  if (registration == nullptr) {
    LOQ1_Printf(loq1::kError, "RPCBind object is NULL! Can't compare connection for node %s.", request->NodeName());
  } else if (registration->Type() == 1 && static_cast<RPCBind*>(registration)->CompareBinding(binding) != 1) {
    LOQ1_Printf(loq1::kFlow, "RPC socket change detected, initiate reconnect, node %s!", request->NodeName());
    return agx::kProxyBindingChanged;
  }
  return 0;
}

}  // namespace

void AGX_Stopped(rpc_handle_t binding, const uint32_t requestId[2], uint32_t reason, uint32_t* status) {
  RequestUse use(requestId[0]);
  RequestImp* request = use.get();
  if (request == nullptr) {
    LOQ1_Printf(loq1::kError, "Stopped command arrived with no matching request.");
    *status = agx::kProxyUnknownRequest;
    return;
  }
  LOQ1_Printf(loq1::kFlow, "Request %s <%u,%u> on node <%s> stopped, reason <%u>.", situationOf(request),
              requestId[0], requestId[1], request->NodeName(), reason);
  *status = reportSource(request, binding);
  if (*status == 0) request->Stopped(reason);
}

void AGX_NCS_Sample(rpc_handle_t binding, const uint32_t requestId[2], AGX_NCS_Sample_Data_t* sample,
                    uint32_t* status) {
  RequestUse use(requestId[0]);
  RequestImp* request = use.get();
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
  uint32_t answer = reportSource(request, binding);
  if (answer == 0) {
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
  *status = answer;
}

namespace {

// The caller's socket address, with `port` set when asked; the runtime's status on failure.
uint32_t callerAddress(rpc_handle_t binding, RpcSocketAddress* address, uint32_t* length, bool setPort,
                       uint32_t port) {
  uint32_t st = 0;
  *length = sizeof *address;
  rpc__inq_binding(binding, address, length, &st);
  const char* step = "Call to inq_binding failed";
  if (st == 0 && setPort) {
    socket__set_port(address, length, port, &st);
    step = "Call to set port failed";
  }
  if (st != 0) {
    char text[128] = {};
    error__c_text(st, text, sizeof text);
    LOQ1_Printf(loq1::kError, "%s: %s", step, text);
  }
  return st;
}

uint32_t extendedRegistration(rpc_handle_t binding, const char* node, uint32_t port, uint32_t managerVersion,
                              uint32_t managerFlags, uint32_t situationCount, uint32_t* const words[5]) {
  for (int i = 0; i < 5; ++i) *words[i] = 0;
  RpcSocketAddress address{};
  uint32_t length = 0;
  if (uint32_t st = callerAddress(binding, &address, &length, true, port)) return st;
  LOQ1_Printf(loq1::kFlow, "Called by %s[%d] running AGX manager V%d[%x] %u situations.\n", node,
              static_cast<int>(port), static_cast<int>(managerVersion), managerFlags, situationCount);
  LOQ1_Printf(loq1::kFlow, "This function not supported!");
  return agx::kNotSupported;
}

uint32_t requestListNotSupported(rpc_handle_t binding, const char* node) {
  RpcSocketAddress address{};
  uint32_t length = 0;
  if (uint32_t st = callerAddress(binding, &address, &length, false, 0)) return st;
  LOQ1_Printf(loq1::kFlow, "Called from %s \n", node);
  LOQ1_Printf(loq1::kFlow, "This function not supported!");
  return agx::kNotSupported;
}

}  // namespace

uint32_t AGX_NCS_Register(rpc_handle_t binding, const char* node, const char* affinity, uint32_t port,
                          uint32_t managerVersion, uint32_t managerFlags) {
  RpcSocketAddress address{};
  uint32_t length = 0;
  if (uint32_t st = callerAddress(binding, &address, &length, true, port)) return st;
  LOQ1_Printf(loq1::kFlow, "Register %s[%d] running AGX manager V%d[%x]\n", node, static_cast<int>(port),
              static_cast<int>(managerVersion), managerFlags);
  if (!admitPeerName(binding, node)) return 0;
  std::shared_ptr<RegBind> record =
      RPCBind::Create(node, managerVersion, managerFlags, affinity, &address, length, "");
  if (!record) {
    // Refused (a text with a control character): nothing to register or tell.
    LOQ1_Printf(loq1::kError, "Registration of node refused");
    return 0;
  }
  if (ZUN_AddRegistration(node, 0, record) == 3) {
    std::shared_ptr<RegBind> held;
    if (ZUN_FindRegistration(node, 0, &held) == 0 && held) record = held;
  }
  AGX_NotifyRegistrationCallbacks(record, "Y");
  return 0;
}

uint32_t AGX_NCS_NodeLookup(rpc_handle_t, uint32_t* cursor, const NodeLookupEntry*, int16_t maximumCount,
                            int16_t* count, NodeLookupEntry* entries) {
  uint32_t filled = 0;
  if (maximumCount > 0) {
    ZUN_GetMatchingEntries(cursor, 0, static_cast<uint32_t>(maximumCount), &filled, entries);
  } else {
    *cursor = 0;
  }
  *count = static_cast<int16_t>(filled);
  return 0;
}

uint32_t AGX_NCS_Register_Ex(rpc_handle_t binding, const char* node, const char*, uint32_t port,
                             uint32_t managerVersion, uint32_t managerFlags, uint32_t situationCount,
                             uint32_t* out1, uint32_t* out2, uint32_t* out3, uint32_t* inOut1,
                             uint32_t* inOut2, int16_t* maximumIndex, int16_t* lastIndex, uint8_t* bytes) {
  uint32_t* const words[5] = {out1, out2, out3, inOut1, inOut2};
  *maximumIndex = 0;
  *lastIndex = 0;
  bytes[0] = 0;
  return extendedRegistration(binding, node, port, managerVersion, managerFlags, situationCount, words);
}

uint32_t AGX_NCS_RequestList(rpc_handle_t binding, const char* node, int32_t, StoredRequest*) {
  return requestListNotSupported(binding, node);
}

uint32_t AGX_NCS_RequestList_Ack(rpc_handle_t binding, const char* node, int32_t, StoredRequest*) {
  return requestListNotSupported(binding, node);
}

uint32_t AGX_NCS_Register_Ex_v1(rpc_handle_t binding, const char* node, const char*, uint32_t port,
                                uint32_t managerVersion, uint32_t managerFlags, uint32_t situationCount,
                                uint32_t* out1, uint32_t* out2, uint32_t* out3, uint32_t* inOut1,
                                uint32_t* inOut2, AGX_NCS_RegEx_WorkA_t*) {
  uint32_t* const words[5] = {out1, out2, out3, inOut1, inOut2};
  return extendedRegistration(binding, node, port, managerVersion, managerFlags, situationCount, words);
}

int AGX_RegisterRPCAgent(const char* node, const char* affinity, const char* address, uint32_t family,
                         uint32_t port, const char* path) {
  if (!address) address = node;
  if (port == 0) port = kDefaultAgentPort;
  RpcSocketAddress socketAddress{};
  uint32_t length = sizeof socketAddress;
  uint32_t st = 0;
  socket__from_name(family, address, static_cast<uint32_t>(std::strlen(address)), port, &socketAddress,
                    &length, &st);
  if (st != 0) return static_cast<int>(st);
  std::shared_ptr<RegBind> record = RPCBind::Create(node, 0, 1, affinity, &socketAddress, length, "");
  if (!record) return static_cast<int>(agx::kNotAvailable);
  const int answer = ZUN_AddRegistration(node, 0, record);
  ZUN_AppendRegistration(path, *record);
  return answer;
}

const AGX_NCS_ProxyManagerEpv* proxyManagerVector() {
  static const AGX_NCS_ProxyManagerEpv vector = {
      AGX_NCS_Register,    AGX_Stopped,         AGX_NCS_Sample,          AGX_Register_Subnode,
      AGX_NCS_NodeLookup,  AGX_NCS_Register_Ex, AGX_NCS_RequestList,     AGX_NCS_RequestList_Ack,
      AGX_NCS_Register_Ex_v1};
  return &vector;
}
