// The agent's side of the agents' RPC interface.
#include "framework/proxy/agent_service.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "framework/base/agx_text.h"
#include "framework/base/agx_time.h"
#include "framework/base/condition_codes.h"
#include "framework/proxy/agent_discovery.h"
#include "framework/proxy/marshal.h"
#include "framework/proxy/proxy_stubs.h"
#include "platform/base/fault.h"
#include "platform/rpc/rpc.h"
#include "platform/rpc/rpc_socket.h"
#include "platform/trace/trace.h"

namespace {

constexpr size_t kSituationArray = 34;

std::mutex serviceMutex;
AgentInterfaceService* activeService = nullptr;  // the one that serves; guarded by serviceMutex

std::string trimmed(const char* field, size_t width) {
  size_t n = strnlen(field, width);
  while (n > 0 && (field[n - 1] == ' ' || field[n - 1] == '\0')) --n;
  return std::string(field, n);
}

bool startsWith(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

// Where a sender's "SENDTO(<address>)" clause begins at the end of `text` (an address holds no
// parenthesis), or npos. After a message the clause follows its closing ")", which is cut with it:
// the answer is then the position of that ")".
size_t trailingSendtoClause(const std::string& text, bool afterMessage) {
  if (text.empty() || text.back() != ')') return std::string::npos;
  const size_t open = text.rfind("SENDTO(");
  if (open == std::string::npos || text.find_first_of("()", open + 7) != text.size() - 1) return std::string::npos;
  if (!afterMessage) return open;
  return open > 0 && text[open - 1] == ')' ? open - 1 : std::string::npos;
}

// ---- server stubs

void writeReply(const std::vector<uint32_t>& words, uint8_t** replyPacket, uint32_t* replyLength) {
  StubWriter w(*replyPacket + rpc__data_offset(), words.size() * 4);
  for (uint32_t word : words) w.u32(word);
  *replyLength = static_cast<uint32_t>(w.length());
}

void startAgentStub(rpc_handle_t handle, uint8_t* request, uint32_t requestLength, uint8_t*, uint32_t, uint32_t drep,
                    const void* managerVector, uint8_t** replyPacket, uint32_t* replyLength, uint8_t*,
                    uint32_t* status) {
  auto* service = static_cast<AgentInterfaceService*>(const_cast<void*>(managerVector));
  StartAgentRequest parsed = readStartAgentRequest(request + rpc__data_offset(), requestLength, drep);
  RpcSocketAddress caller{};
  uint32_t callerLength = sizeof caller, st = 0;
  rpc__inq_binding(handle, &caller, &callerLength, &st);
  uint32_t answer = st != 0 ? st : service->startAgent(parsed, caller, callerLength);
  writeReply({parsed.requestHandle, 0, answer}, replyPacket, replyLength);
  *status = 0;
}

void stopAgentStub(rpc_handle_t, uint8_t*, uint32_t, uint8_t*, uint32_t, uint32_t, const void*, uint8_t** replyPacket,
                   uint32_t* replyLength, uint8_t*, uint32_t* status) {
  writeReply({agx::kNotSupported}, replyPacket, replyLength);
  *status = 0;
}

void startAgentExStub(rpc_handle_t, uint8_t* request, uint32_t requestLength, uint8_t*, uint32_t, uint32_t drep,
                      const void*, uint8_t** replyPacket, uint32_t* replyLength, uint8_t*, uint32_t* status) {
  StubReader r(request + rpc__data_offset(), requestLength, drep, filledStubData());
  r.u32();
  uint32_t requestHandle = r.u32();
  writeReply({requestHandle, 0, agx::kNotSupported}, replyPacket, replyLength);
  *status = 0;
}

void requestListStub(rpc_handle_t, uint8_t*, uint32_t, uint8_t*, uint32_t, uint32_t, const void*,
                     uint8_t** replyPacket, uint32_t* replyLength, uint8_t*, uint32_t* status) {
  StubWriter w(*replyPacket + rpc__data_offset(), 8);
  w.u16(0);
  w.u16(0);
  w.u32(agx::kNotSupported);
  *replyLength = static_cast<uint32_t>(w.length());
  *status = 0;
}

const rpc_server_stub_t kAgentStubs[4] = {startAgentStub, stopAgentStub, startAgentExStub, requestListStub};

// Proxy operation 0 from the agent: node, affinity, port, manager version, flags.
uint32_t callRegister(const RpcSocketAddress& proxy, uint32_t proxyLength, const char* node, const char* affinity,
                      uint32_t port) {
  uint32_t st = 0;
  rpc_handle_t binding = rpc__bind(&uuid__nil, &proxy, proxyLength, &st);
  if (st != 0) return st;
  uint32_t shortStatus = 0;
  rpc__set_short_timeout(binding, 1, &shortStatus);
  uint32_t answer = 0;
  uint32_t raised = HOP1_RunInFrame([&] {
    std::vector<uint8_t> packet(rpc__data_offset() + 2 * (kProxyNameArray + 4) + 16);
    StubWriter w(packet.data() + rpc__data_offset(), packet.size() - rpc__data_offset());
    RegisterRequest request;
    std::snprintf(request.node, sizeof request.node, "%s", node);
    std::snprintf(request.affinity, sizeof request.affinity, "%s", affinity);
    request.port = port;
    request.managerVersion = kAgentManagerVersion;
    request.managerFlags = 0;
    writeRegisterRequest(w, request);
    std::vector<uint8_t> buffer(1024);
    uint8_t* replyPacket = buffer.data();
    uint32_t replyLength = 0, drepOut = 0, callStatus = 0;
    uint8_t mustFree = 0;
    rpc__sar(binding, 0, &proxyInterfaceSpec(), proxy_operation::kRegister, packet.data(),
             static_cast<uint32_t>(w.length()), buffer.data(), 1024, &replyPacket, &replyLength, &drepOut,
             &mustFree, &callStatus);
    std::vector<uint8_t> reply(replyPacket + rpc__data_offset(), replyPacket + rpc__data_offset() + replyLength);
    if (mustFree == 0xFF) rpc__free_pkt(replyPacket);
    StubReader r(reply.data(), reply.size(), drepOut, filledStubData());
    answer = r.u32();
  });
  uint32_t freed = 0;
  rpc__free_handle(binding, &freed);
  return raised != 0 ? raised : answer;
}

}  // namespace

StartAgentRequest readStartAgentRequest(const uint8_t* body, size_t length, uint32_t drep) {
  StartAgentRequest q;
  StubReader r(body, length, drep, filledStubData());
  q.leadingWord = r.u32();
  q.requestHandle = r.u32();
  q.agentHandle = r.u32();
  r.fixedCharacters(q.application, 12);
  r.fixedCharacters(q.table, 12);
  r.string(q.node, sizeof q.node);
  q.sampleType = r.u32();
  q.interval = r.u32();
  r.string(q.situation, kSituationArray);
  r.align(2);
  uint16_t textLength = r.u16();
  uint16_t maximum = r.u16();
  uint16_t count = r.u16();
  checkArrayBound(count, maximum);
  if (count != static_cast<uint32_t>(textLength) + 1) HOP1__Raise(rpc_status::kInvalidBound);
  const uint8_t* text = r.take(count);
  if (text[textLength] != 0) HOP1__Raise(rpc_status::kStringTooLong);
  q.text.assign(reinterpret_cast<const char*>(text), strnlen(reinterpret_cast<const char*>(text), textLength));
  // The predicate: u16 count, its block header, u16 count, the data bytes.
  r.align(2);
  uint16_t blockCount = r.u16();
  uint16_t type = r.u16();
  uint16_t planLen = r.u16();
  uint16_t litLen = r.u16();
  uint16_t lastByte = r.u16();
  uint16_t dataCount = r.u16();
  checkArrayBound(dataCount, blockCount);
  if (blockCount != static_cast<uint32_t>(lastByte) + 1) HOP1__Raise(rpc_status::kInvalidBound);
  const uint8_t* data = r.take(dataCount);
  if (type == 1 && litLen == kThresholdTripletSize) {
    for (uint32_t i = 0; i < planLen && (i + 1) * kThresholdTripletSize <= dataCount; ++i) {
      const uint8_t* triplet = data + i * kThresholdTripletSize;
      StartAgentRequest::Threshold t;
      int16_t oper = 0;
      ZOBR1_ConvertArray(drep, convert_kind::kInt16, triplet, &oper, 1);
      t.oper = oper;
      const char* name = reinterpret_cast<const char*>(triplet + kThresholdNameOffset);
      const char* value = reinterpret_cast<const char*>(triplet + kThresholdValueOffset);
      t.name.assign(name, strnlen(name, kThresholdNameSize - 1));
      t.value.assign(value, strnlen(value, kThresholdValueSize - 1));
      q.thresholds.push_back(std::move(t));
    }
  }
  return q;
}

AgentCommand parseAgentCommand(const std::string& text) {
  AgentCommand command;
  for (const char* prefix : {"REGISTER(", "REGISTER_UMSG("}) {
    if (startsWith(text, prefix) && text.size() > std::strlen(prefix) && text.back() == ')') {
      command.kind = AgentCommand::kRegister;
      command.argument = text.substr(std::strlen(prefix), text.size() - std::strlen(prefix) - 1);
      return command;
    }
  }
  if (startsWith(text, "MESSAGE(")) {
    std::string inside = text.substr(8);
    // Where the message keyword stands: at the start or after a ";", in any case.
    size_t keyword = std::string::npos;
    for (size_t at = 0; at + 8 <= inside.size(); ++at) {
      if ((at == 0 || inside[at - 1] == ';') && AGX_CaseCompare(inside.substr(at, 8).c_str(), "message=") == 0) {
        keyword = at;
        break;
      }
    }
    std::string tail = keyword == std::string::npos ? inside : inside.substr(keyword + 8);
    const size_t clause = trailingSendtoClause(tail, keyword != std::string::npos);
    if (clause != std::string::npos) {
      tail.resize(clause);
    } else if (!tail.empty() && tail.back() == ')') {
      tail.pop_back();
    }
    command.kind = AgentCommand::kMessage;
    if (keyword == std::string::npos) {
      command.argument = tail;
    } else {
      command.argument = inside.substr(0, keyword > 0 ? keyword - 1 : 0);
      command.message = tail;
    }
  }
  return command;
}

AgentInterfaceService::AgentInterfaceService() {
  spec_ = agentInterfaceSpec();
}

AgentInterfaceService::~AgentInterfaceService() { Stop(); }

int AgentInterfaceService::Start() {
  {
    std::lock_guard<std::mutex> lock(serviceMutex);
    if (activeService) return static_cast<int>(rpc_status::kAlreadyListening);
    activeService = this;
  }
  uint32_t st = 0;
  rpc__register_mgr(&uuid__nil, &spec_, kAgentStubs, this, &st);
  IPHost::Initialize();
  const uint32_t base = IPHost::Base(), count = IPHost::Count();
  uint32_t port = 0;
  if (st == 0) {
    st = rpc_status::kAddressInUse;
    for (uint32_t candidate = base; candidate < base + count && st == rpc_status::kAddressInUse; ++candidate) {
      RpcInterfaceSpec spec = spec_;
      spec.ports[rpcWellKnownPortSlot(kFamilyIp)] = static_cast<uint16_t>(candidate);
      RpcSocketAddress address{};
      uint32_t length = sizeof address;
      rpc__use_family_wk(kFamilyIp, &spec, &address, &length, &st);
      if (st == 0) port = address.port;
    }
  }
  if (st != 0) {
    LOQ1_Printf(loq1::kError, "Warning: no free port for the agents' interface from %u to %u, status %x", base,
                base + count - 1, st);
    uint32_t ignored = 0;
    rpc__unregister(&spec_, &ignored);
    std::lock_guard<std::mutex> lock(serviceMutex);
    activeService = nullptr;
    return static_cast<int>(st);
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    port_ = port;
    serving_ = true;
    stopping_ = false;
  }
  // A process that is a standalone proxy too already listens: its loop serves the new listener.
  if (!rpcListening()) {
    listener_ = std::thread([] {
      uint32_t listenStatus = 0;
      rpc__listen(4, &listenStatus);
    });
  }
  LOQ1_Printf(loq1::kFlow, "Agents' interface served on port %u", port);
  return 0;
}

void AgentInterfaceService::Stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!serving_) return;
    serving_ = false;
    stopping_ = true;
  }
  changed_.notify_all();
  uint32_t st = 0;
  rpc__unregister(&spec_, &st);
  if (listener_.joinable()) {
    rpc__shutdown(&st);
    listener_.join();
  }
  // Registrars are started only while serving, so none is added once stopping is set.
  for (std::thread& registrar : registrars_) registrar.join();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    registrars_.clear();
    idleRegistrars_ = 0;
  }
  std::lock_guard<std::mutex> lock(serviceMutex);
  if (activeService == this) activeService = nullptr;
  port_ = 0;
}

uint32_t AgentInterfaceService::startAgent(const StartAgentRequest& request, const RpcSocketAddress& caller,
                                           uint32_t callerLength) {
  const std::string table = request.table;
  if (table == "CLACTRMT") {
    for (const auto& threshold : request.thresholds) {
      if (threshold.name != "CLCMD") continue;
      char stamp[17] = {};
      AGX_GenerateTimeStamp(stamp, 0);
      std::string from = rpcPrintableAddress(caller);
      LOQ1_Printf(loq1::kFlow, "Trace command recorded, not run: <%s> from %s", threshold.value.c_str(),
                  from.c_str());
      std::lock_guard<std::mutex> lock(mutex_);
      if (traces_.size() >= 256) traces_.erase(traces_.begin());
      traces_.push_back({stamp, from, threshold.value});
      return 0;
    }
    return agx::kNotSupported;
  }
  if (table != "ZILCOMMAND") return agx::kNotSupported;
  AgentCommand command = parseAgentCommand(request.text);
  if (command.kind == AgentCommand::kRegister) {
    Registration registration{};
    registration.proxyLength = sizeof registration.proxy;
    uint32_t st = 0;
    socket__from_name(0, command.argument.c_str(), static_cast<uint32_t>(command.argument.size()), 0,
                      &registration.proxy, &registration.proxyLength, &st);
    if (st != 0) return st;
    // Only a proxy on the caller's own host: a caller cannot send this agent to call another.
    uint32_t compared = 0;
    if (!socket__equal(&registration.proxy, registration.proxyLength, &caller, callerLength,
                       socket_equal::kNetaddr, &compared) ||
        compared != 0) {
      LOQ1_Printf(loq1::kError, "Error: registration with <%s> refused: not the caller's host",
                  command.argument.c_str());
      return agx::kNotSupported;
    }
    uint32_t queued = 0;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      queued = queueRegistrationLocked(registration);
    }
    changed_.notify_all();
    return queued;
  }
  if (command.kind == AgentCommand::kMessage) {
    MsgDataRow row;
    std::memset(&row, ' ', sizeof row);
    std::vector<char> text(command.argument.begin(), command.argument.end());
    text.push_back('\0');
    std::lock_guard<std::mutex> lock(mutex_);
    history_.ParseMessage(text.data(), &row);
    if (command.message) {
      // The message is set as it came, never parsed for fields.
      const size_t length = std::min(command.message->size(), sizeof row.message);
      std::memcpy(row.message, command.message->data(), length);
      std::memset(row.message + length, ' ', sizeof row.message - length);
    }
    if (trimmed(row.timestamp, sizeof row.timestamp).empty()) {
      char stamp[17] = {};
      AGX_GenerateTimeStamp(stamp, 0);
      std::memcpy(row.timestamp, stamp, sizeof row.timestamp);
    }
    int stored = history_.StoreMessage(&row);
    return stored == 0 ? 0 : agx::kNotAvailable;
  }
  return agx::kNotSupported;
}

bool AgentInterfaceService::Registration::operator==(const Registration& other) const {
  return proxyLength == other.proxyLength && std::memcmp(&proxy, &other.proxy, proxyLength) == 0;
}

uint32_t AgentInterfaceService::queueRegistrationLocked(const Registration& registration) {
  if (!serving_) return agx::kNotSupported;
  // That proxy is called anyway: once is enough.
  if (std::find(calling_.begin(), calling_.end(), registration) != calling_.end() ||
      std::find(registrations_.begin(), registrations_.end(), registration) != registrations_.end()) {
    return 0;
  }
  if (registrations_.size() >= kMaxWaitingRegistrations) return agx::kNotAvailable;
  registrations_.push_back(registration);
  if (idleRegistrars_ < registrations_.size() && registrars_.size() < kMaxRegistrars) {
    registrars_.emplace_back([this] { registrationLoop(); });
  }
  return 0;
}

void AgentInterfaceService::registrationLoop() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (true) {
    ++idleRegistrars_;
    changed_.wait(lock, [&] { return stopping_ || !registrations_.empty(); });
    --idleRegistrars_;
    if (stopping_) break;
    Registration next = registrations_.front();
    registrations_.pop_front();
    calling_.push_back(next);
    lock.unlock();
    registerWith(next);
    lock.lock();
    calling_.erase(std::find(calling_.begin(), calling_.end(), next));
    changed_.notify_all();
  }
  registrations_.clear();
}

void AgentInterfaceService::registerWith(const Registration& registration) {
  const char* origin = AGX_GetOriginnode();
  std::string node = origin ? origin : "";
  std::string affinity = "";
  uint32_t st = callRegister(registration.proxy, registration.proxyLength, node.c_str(), affinity.c_str(), port_);
  std::string where = rpcPrintableAddress(registration.proxy);
  if (st != 0) {
    LOQ1_Printf(loq1::kError, "Error: registration of %s with proxy %s failed, status %x", node.c_str(),
                where.c_str(), st);
  } else {
    LOQ1_TRACE(loq1::kFlow, "Registered %s with proxy %s", node.c_str(), where.c_str());
  }
}

bool AgentInterfaceService::waitIdle(int seconds) {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, std::chrono::seconds(seconds),
                           [&] { return stopping_ || (registrations_.empty() && calling_.empty()); });
}

AGX_AgentService::Listing AgentInterfaceService::Messages() {
  Listing listing;
  listing.header = {"originnode", "sitname", "table", "severity", "category", "timestamp", "message"};
  std::lock_guard<std::mutex> lock(mutex_);
  LinkedListIter walk(&history_);
  while (void* value = walk.Next()) {
    const auto* row = static_cast<const MsgDataRow*>(value);
    listing.rows.push_back({trimmed(row->originnode, 32), trimmed(row->sitname, 32), trimmed(row->table, 20),
                            trimmed(row->severity, 16), trimmed(row->category, 16), trimmed(row->timestamp, 16),
                            trimmed(row->message, 256)});
  }
  return listing;
}

AGX_AgentService::Listing AgentInterfaceService::Traces() {
  Listing listing;
  listing.header = {"timestamp", "from", "command"};
  std::lock_guard<std::mutex> lock(mutex_);
  listing.rows = traces_;
  return listing;
}
