// Choosing the DCH port (allocateDCHport), on the transport thread before anything is read:
// candidate ports for an instance name or personality mode, else the one port with its retries.
#include <string>

#include "agent/dch/transport/ipc_transport.h"
#include "platform/agentutil/productspec.h"
#include "platform/agentutil/setting_number.h"
#include "platform/agentutil/sockets.h"
#include "platform/dchshared/dch_product_items.h"
#include "platform/dchshared/zoxa.h"
#include "platform/trace/trace.h"

namespace {

// Distance from the configured port to the candidates: with port 1919 and no offset item the first
// one is 1919 + 46300 + 1000 = 49219.
constexpr int kCandidateBase = 46300;
constexpr int kCandidateStep = 1000;
// Index of the last candidate, itself included: ten candidates for an instance name, eleven in
// personality mode, which starts at index 0.
constexpr int kLastCandidate = 10;
constexpr int kSinglePortAttempts = 5;
constexpr auto kOneSecond = std::chrono::milliseconds(1000);

}  // namespace

// Returns 1 with both sockets open, 0 after a fatal end or a pause cut short. A return follows
// each endProcess call, because a hook such as the tests' exit recorder does not end the process.
int ipcSock::allocateDCHport() {
  std::string productName = ZOX0_QueryProductSpec(dch::kProductSpecProductName).value_or("");
  if (productName.empty()) productName = "dacoru";
  bool instance = !ZOXA_GetInstanceName().empty();
  bool personality = ZOX0_QueryProductSpec(dch::kProductSpecPersonality).has_value();
  if (portNo_.load() == 0) {
    LOQ1_TRACE(loq1::kError, "Error: DCH port 0 is not a usable port for %s.  Exiting...\n\n",
               productName.c_str());
    endProcess();
    return 0;
  }
  // An instance name leads to candidates only while the port is still the default; an instance
  // given another port keeps to that one. Personality mode tries candidates whatever the port.
  int result = ((instance && portNo_.load() == kIpcDefaultPort) || personality)
                   ? tryCandidatePorts(productName, personality)
                   : trySinglePort(productName);
  if (result != 1) return result;
  sockPortTCP();
  sockPortUDP();
  LOQ1_TRACE(loq1::kError, "Successfully opened %s DCH port %d", productName.c_str(),
             portNo_.load());
  return 1;
}

// Walks upward from the configured port and takes the first candidate on which both UDP and TCP
// open. It pauses once before the first candidate and not between them, since each is a different
// port.
int ipcSock::tryCandidatePorts(const std::string& productName, bool personality) {
  int base = kCandidateBase;
  int step = 0;
  if (auto item = ZOX0_QueryProductSpec(dch::kProductSpecPortOffset); item && !item->empty()) {
    // An offset of 0 passes the range check but leaves step at 0, so the default step below
    // applies; in personality mode it still clears base.
    if (auto offset = zox::readSettingNumberInRange(item->c_str(), 0, 65535)) {
      step = static_cast<int>(*offset);
      if (personality) base = 0;
    } else {
      LOQ1_TRACE(loq1::kError,
                 "Error: product-specification item 22 <%s> is not a port offset from 0 to "
                 "65535; ignored",
                 item->c_str());
    }
  }
  if (step == 0) step = kCandidateStep;
  int first = personality ? 0 : 1;
  if (!pause(kOneSecond)) return 0;

  const char* name = productName.c_str();
  for (int i = first; i <= kLastCandidate; ++i) {
    if (stopRequested()) return 0;
    // Computed as a long so that a sum past 65535 is seen before the cast to 16 bits could wrap
    // it: 1919 + 46300 + 2 * 9000 = 66219 ends the search. Later candidates would be higher still.
    long candidate = static_cast<long>(portNo_.load()) + base + static_cast<long>(i) * step;
    if (candidate > 65535) {
      LOQ1_TRACE(loq1::kError, "Error: Could not open TCP/UDP sockets bound to %s", name);
      LOQ1_TRACE(loq1::kError, "All candidate DCH ports are unavailable.  Exiting...\n\n");
      endProcess();
      return 0;
    }
    uint16_t port = htons(static_cast<uint16_t>(candidate));
    int udpError = 0;
    int tcpError = 0;
    _sockAddress = sockaddr_in{};
    _sockUDP.store(ZOX0_OpenLocalSocket(kSocketKindUDP, port, &_sockAddress, 1, &udpError, 0));
    _sockAddress = sockaddr_in{};
    _sockTCP.store(ZOX0_OpenLocalSocket(kSocketKindTCP, port, &_sockAddress, 1, &tcpError, 0));
    if (_sockUDP.load() > 0 && _sockTCP.load() > 0) {
      ZOX0_SetCloExecFlag(_sockUDP.load());
      ZOX0_SetCloExecFlag(_sockTCP.load());
      // The second argument is the distance without base: candidate 2 with step 300 passes 600.
      // Outside personality mode this ends up in item 22.
      publishPort(static_cast<uint16_t>(candidate), i * step, personality);
      return 1;
    }
    // The half that did open would hold the port for nothing.
    closeServerSockets();
    // This only selects the trace text; the loop goes on to the next candidate after either kind
    // of failure.
    if (udpError == kSocketErrorAddressInUse && tcpError == kSocketErrorAddressInUse) {
      if (i < kLastCandidate) {
        LOQ1_TRACE(loq1::kError, "DCH port number %ld is already in use, retrying...", candidate);
      }
    } else {
      LOQ1_TRACE(loq1::kError,
                 "Error: Could not open TCP/UDP sockets bound to %s DCH port %ld, UDP Errno: %d, "
                 "TCP Errno: %d",
                 name, candidate, udpError, tcpError);
    }
  }
  LOQ1_TRACE(loq1::kError, "Error: Could not open TCP/UDP sockets bound to %s", name);
  LOQ1_TRACE(loq1::kError, "All candidate DCH ports are unavailable.  Exiting...\n\n");
  endProcess();
  return 0;
}

// Tries the same port up to five times, with 2 seconds before the first attempt and 4 before each
// later one, so 2 + 4 * 4 = 18 seconds of pauses at most.
int ipcSock::trySinglePort(const std::string& productName) {
  const char* name = productName.c_str();
  const int portNumber = portNo_.load();
  const uint16_t port = htons(static_cast<uint16_t>(portNumber));
  if (!pause(2 * kOneSecond)) return 0;
  for (int attempt = 1; attempt <= kSinglePortAttempts; ++attempt) {
    int udpError = 0;
    int tcpError = 0;
    setClientAddr(nullptr, 0);
    _sockUDP.store(ZOX0_OpenLocalSocket(kSocketKindUDP, port, &_sockAddress, 0, &udpError, 0));
    setClientAddr(nullptr, 0);
    _sockTCP.store(ZOX0_OpenLocalSocket(kSocketKindTCP, port, &_sockAddress, 0, &tcpError, 0));
    if (_sockUDP.load() > 0 && _sockTCP.load() > 0) {
      LOQ1_TRACE(loq1::kFlow, "Opened DCH port %d _sockUDP[%d] _sockTCP[%d] for %s", portNumber,
                 _sockUDP.load(), _sockTCP.load(), name);
      ZOX0_SetCloExecFlag(_sockUDP.load());
      ZOX0_SetCloExecFlag(_sockTCP.load());
      // The port is the configured one, so there is nothing to publish here, unlike for a
      // candidate.
      return 1;
    }
    closeServerSockets();
    // Another attempt is made only when both halves are in use, as when a whole server still holds
    // the port. A single half in use falls through to the fatal end below.
    if (udpError == kSocketErrorAddressInUse && tcpError == kSocketErrorAddressInUse) {
      if (attempt == kSinglePortAttempts) {
        LOQ1_TRACE(loq1::kError, "Error: Could not open TCP/UDP sockets bound to %s DCH port %d",
                   name, portNumber);
        LOQ1_TRACE(loq1::kError,
                   "Determine if another copy of %s is already active on this system.  Exiting...",
                   name);
        endProcess();
        return 0;
      }
      LOQ1_TRACE(loq1::kError, "DCH port %d is currently in use, retrying...", portNumber);
      if (!pause(4 * kOneSecond)) return 0;
      continue;
    }
    if (udpError == kSocketErrorAddressInUse || tcpError == kSocketErrorAddressInUse) {
      LOQ1_TRACE(loq1::kError, "Error: Could not open TCP/UDP sockets bound to %s DCH port %d",
                 name, portNumber);
      LOQ1_TRACE(loq1::kError,
                 "Determine if another copy of %s is already active on this system.  Exiting...",
                 name);
    } else if (udpError == kSocketErrorAddressNotAvail || tcpError == kSocketErrorAddressNotAvail) {
      LOQ1_TRACE(loq1::kError,
                 "Error: Could not open TCP/UDP sockets bound to %s DCH port %d for IP address %s",
                 name, portNumber, dottedAddress(&_sockAddress).c_str());
      LOQ1_TRACE(loq1::kError,
                 "Verify that %s has been configured with the correct local IP address.  "
                 "Exiting...",
                 name);
    } else {
      LOQ1_TRACE(loq1::kError,
                 "Error: Could not open TCP/UDP sockets bound to %s DCH port %d, UDP Errno: %d, "
                 "TCP Errno: %d.  Exiting...",
                 name, portNumber, udpError, tcpError);
    }
    endProcess();
    return 0;
  }
  // Not reached: the fifth attempt returns inside the loop whatever its outcome.
  return 0;
}
