// Feeds any bytes as a reply body to the readers of the agent interface's four client stubs, in
// the local representation, big-endian and EBCDIC: each either decodes or raises the invalid-bound
// or string-too-long status, never reads outside the body, and a request list reply writes no more
// entries than the list holds, each string ended inside its field.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "framework/proxy/agent_rpc.h"
#include "platform/base/fault.h"
#include "platform/rpc/rpc_repr.h"
#include "platform/rpc/rpc_status.h"
#include "platform/trace/trace.h"

namespace {

template <size_t N>
bool terminated(const char (&field)[N]) {
  return std::memchr(field, '\0', N) != nullptr;
}

void expectKnown(uint32_t raised) {
  if (raised != 0 && raised != rpc_status::kInvalidBound && raised != rpc_status::kStringTooLong) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = (LOQ1_Configure("none"), true);
  (void)quiet;
  constexpr int kListSize = 4;
  const uint32_t representations[] = {ZOBR1_StaticData, drep::make(drep::kIntBigEndian, drep::kCharAscii),
                                      drep::make(drep::kIntLittleEndian, drep::kCharEbcdic)};
  // The first byte chooses the caller's last index (-1 to 3); the body is everything else.
  int32_t lastIndex = size ? int32_t(data[0] % (kListSize + 1)) - 1 : 0;
  const uint8_t* body = size ? data + 1 : data;
  size_t length = size ? size - 1 : 0;
  for (uint32_t drep : representations) {
    expectKnown(HOP1_RunInFrame([&] { readStartAgentReply(body, length, drep); }));
    expectKnown(HOP1_RunInFrame([&] { readStopAgentReply(body, length, drep); }));
    StoredRequest list[kListSize + 1];
    std::memset(list, 0x7E, sizeof list);
    uint32_t raised = HOP1_RunInFrame([&] { readAgentRequestListReply(body, length, drep, lastIndex, list); });
    expectKnown(raised);
    for (int i = 0; i < kListSize + 1; ++i) {
      bool untouched = list[i].SIT[0] == 0x7E && list[i].RuleName[33] == 0x7E;
      if (i > lastIndex || raised != 0) {
        if (!untouched) abort();
      } else if (!untouched) {
        const StoredRequest& e = list[i];
        if (!terminated(e.APPL) || !terminated(e.TABLE) || !terminated(e.SIT) || !terminated(e.LSTDATE) ||
            !terminated(e.RuleRoot) || !terminated(e.RuleName)) {
          abort();
        }
      }
    }
  }
  return 0;
}
