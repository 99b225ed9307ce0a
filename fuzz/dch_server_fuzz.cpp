// Feeds frames to the DCH server's request loop step through a server without transport: a run
// of requests from several requesters (UDP and TCP, loopback and remote) must never crash, read
// out of bounds or leave the waiting list pointing at a freed entry.
//
// Input layout, repeated: one control byte (bits 0-1 requester, bit 2 TCP, bit 3 a transport
// control text instead of a frame), two bytes of frame length (big-endian), the frame.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <netinet/in.h>
#include <arpa/inet.h>

#include "platform/dchshared/dch_protocol.h"
#include "agent/dch/server/dch_server.h"
#include "agent/dch/testsupport/dch_server_test_access.h"
#include "platform/agentutil/testsupport/manual_clock.h"
#include "platform/trace/trace.h"

namespace {

struct Silence {
  Silence() { LOQ1_Configure("none"); }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Silence silence;
  zox::ManualClock clock(1700000000);
  dch::DCHserverOptions options;
  options.clock = &clock;
  options.exitHandler = [](int) {};
  options.ignoreDchErrors = std::string();
  options.consumerHosts = std::string();
  options.maxApplications = std::string();
  size_t replies = 0;
  auto server = dch::DCHserverTestAccess::withoutTransport(
      std::move(options), [&replies](const uint8_t*, size_t length, int32_t) {
        if (length < 4) abort();
        ++replies;
      });

  static const char* const kRequesters[] = {"127.0.0.1", "127.0.0.2", "192.0.2.9", "10.1.2.3"};
  size_t offset = 0;
  while (offset + 3 <= size) {
    uint8_t control = data[offset];
    size_t length = (static_cast<size_t>(data[offset + 1]) << 8) | data[offset + 2];
    offset += 3;
    if (length > size - offset) length = size - offset;
    const char* name = kRequesters[control & 3];
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(40000 + (control & 3)));
    inet_pton(AF_INET, name, &address.sin_addr);
    int32_t connection = (control & 4) != 0 ? 10 + (control & 3) : 0;
    if ((control & 8) != 0) {
      static const char* const kTexts[] = {"DP-DISCONNECT", "RESEND_MESSAGE", "IPC-SERVER_READY"};
      const char* text = kTexts[length % 3];
      dch::DCHserverTestAccess::handleQueuedRequest(*server, reinterpret_cast<const uint8_t*>(text),
                                  static_cast<int>(std::strlen(text)),
                                  reinterpret_cast<const uint8_t*>(&address), sizeof(address),
                                  name, connection);
      continue;
    }
    dch::DCHserverTestAccess::handleQueuedRequest(*server, data + offset, static_cast<int>(length),
                                reinterpret_cast<const uint8_t*>(&address), sizeof(address), name,
                                connection);
    offset += length;
  }
  // The last data waiter, when set, must still be an entry of the list.
  DCwaitingListEntry* last = dch::DCHserverTestAccess::waitingList(*server).getLastWaiter();
  if (last != nullptr) {
    bool found = false;
    for (const auto& entry : dch::DCHserverTestAccess::waitingList(*server).entries()) found = found || &entry == last;
    if (!found) abort();
  }
  return 0;
}
