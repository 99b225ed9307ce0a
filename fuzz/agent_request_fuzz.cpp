// Feeds any bytes as an operation-0 request body to the agent's side of the agents' interface, in
// the local representation, big-endian and EBCDIC: the reader either decodes or raises the
// invalid-bound or string-too-long status, never reads outside the body, and a decoded request
// goes through the texts' handling (messages kept, trace commands recorded, registrations
// refused by a service that does not serve) without reaching anything outside this process.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "framework/proxy/agent_service.h"
#include "platform/base/fault.h"
#include "platform/rpc/rpc_repr.h"
#include "platform/rpc/rpc_socket.h"
#include "platform/rpc/rpc_status.h"
#include "platform/trace/trace.h"

namespace {

void expectKnown(uint32_t raised) {
  if (raised != 0 && raised != rpc_status::kInvalidBound && raised != rpc_status::kStringTooLong) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = (LOQ1_Configure("none"), true);
  (void)quiet;
  static AgentInterfaceService* service = new AgentInterfaceService();  // never started
  static const RpcSocketAddress caller = [] {
    RpcSocketAddress address{};
    uint32_t length = sizeof address, st = 0;
    socket__from_name(0, "ip:#127.0.0.1", 13, 4000, &address, &length, &st);
    return address;
  }();
  const uint32_t representations[] = {ZOBR1_StaticData, drep::make(drep::kIntBigEndian, drep::kCharAscii),
                                      drep::make(drep::kIntLittleEndian, drep::kCharEbcdic)};
  for (uint32_t representation : representations) {
    StartAgentRequest request;
    uint32_t raised = HOP1_RunInFrame([&] { request = readStartAgentRequest(data, size, representation); });
    expectKnown(raised);
    if (raised != 0) continue;
    if (request.application[12] != '\0' || request.table[12] != '\0' || request.text.size() > 0xFFFF) abort();
    for (const auto& threshold : request.thresholds) {
      if (threshold.name.size() > 11 || threshold.value.size() > 63) abort();
    }
    AgentCommand command = parseAgentCommand(request.text);
    if (command.argument.size() > request.text.size()) abort();
    uint32_t status = service->startAgent(request, caller, kSocketAddressLength);
    // It does not serve, so a registration is refused; the text of a request to another table is
    // no command (a trace command's table answers 0 whatever the text says).
    if (command.kind == AgentCommand::kRegister && std::strcmp(request.table, "ZILCOMMAND") == 0 &&
        status == 0)
      abort();
  }
  if (service->Messages().rows.size() > 1000) abort();
  return 0;
}
