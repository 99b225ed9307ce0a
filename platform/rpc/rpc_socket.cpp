/*
 * Turns socket names into RpcSocketAddress values and back, and reads, compares or edits those
 * values. The public calls share one shape: check the arguments, work on local copies, then write
 * the caller's values and report through setStatus. rpcFamilyName decides which families are known
 * at all, while the settings decide which are usable; reading, printing and comparing names ask
 * only the first question. Reading a plain host name and printing one both go to the system
 * resolver, so those two paths can wait on a lookup, while the '#' forms are converted locally.
 */
#include "platform/rpc/rpc_socket.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstring>
#include <string_view>

#include "platform/rpc/rpc_internal.h"
#include "platform/rpc/rpc_settings.h"
#include "platform/rpc/rpc_status.h"

using rpc_internal::setStatus;

namespace {

// Checks the family as well as the length because the callers build a std::string from
// rpcFamilyName's result, which must not be null there.
bool addressValid(const RpcSocketAddress* address, uint32_t length) {
  return address && length >= kSocketAddressLength && length <= kSocketAddressMax &&
         rpcFamilyName(address->family) != nullptr;
}

// Copies `text` into name (room *nameLength, NUL included).
uint32_t writeName(const std::string& text, char* name, uint32_t* nameLength) {
  if (!name || !nameLength || text.size() + 1 > *nameLength) return rpc_status::kBufferTooSmall;
  std::memcpy(name, text.c_str(), text.size() + 1);
  *nameLength = static_cast<uint32_t>(text.size());
  return 0;
}

bool parsePort(std::string_view text, uint32_t* port) {
  // Five digits at most keep the value at or below 99999, so the arithmetic cannot overflow.
  // Leading zeros count too: "000080" is refused.
  if (text.empty() || text.size() > 5) return false;
  uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<uint32_t>(c - '0');
  }
  // Refuses 65536 to 99999, which five digits allow but the 16-bit port field would wrap.
  if (value > 65535) return false;
  *port = value;
  return true;
}

// Takes the first address the resolver offers. The AF_INET hint is what makes the cast to
// sockaddr_in valid, and sin_addr is in network order, so the four bytes land in the order a, b,
// c, d.
uint32_t resolveHost(const std::string& host, uint8_t netaddr[4]) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || !found) {
    return rpc_status::kNameNotFound;
  }
  const auto* in = reinterpret_cast<const sockaddr_in*>(found->ai_addr);
  std::memcpy(netaddr, &in->sin_addr, 4);
  freeaddrinfo(found);
  return 0;
}

}  // namespace

const char* rpcFamilyName(uint32_t family) {
  if (family == kFamilyIp) return "ip";
  if (family == kFamilyIpPipe) return "ip.pipe";
  return nullptr;
}

bool rpcFamilyUsable(uint32_t family) {
  const RpcSettings& s = rpcCurrentSettings();
  return (family == kFamilyIp && s.ipUsable) || (family == kFamilyIpPipe && s.ipPipeUsable);
}

// Slots run from 0 to 31. Family 34 lies beyond that range and is given slot 31, while ip keeps
// its own number, 2; -1 means the family has no slot.
int rpcWellKnownPortSlot(uint32_t family) {
  if (family < 32) return static_cast<int>(family);
  if (family == kFamilyIpPipe) return 31;
  return -1;
}

uint32_t socket__family_from_name(const char* name, uint32_t length, uint32_t* status) {
  std::string_view text(name ? name : "", name ? strnlen(name, length) : 0);
  uint32_t family = 0;
  // The length is compared first because the view need not end in a NUL and a bare prefix test
  // would accept "ipx".
  if (text.size() == 2 && strncasecmp(text.data(), "ip", 2) == 0) family = kFamilyIp;
  if (text.size() == 7 && strncasecmp(text.data(), "ip.pipe", 7) == 0) family = kFamilyIpPipe;
  setStatus(status, family ? 0 : rpc_status::kFamilyNotUsable);
  return family;
}

// Peels the text from both ends: the family prefix up to the first colon, then the bracketed port,
// and what remains is the host.
void socket__from_name(uint32_t family, const char* name, uint32_t nameLength, uint32_t port,
                       RpcSocketAddress* address, uint32_t* addressLength, uint32_t* status) {
  if (!name || !address || !addressLength || *addressLength < kSocketAddressLength) {
    setStatus(status, rpc_status::kInvalidArgument);
    return;
  }
  std::string_view text(name, strnlen(name, nameLength));
  uint32_t named = family;
  size_t colon = text.find(':');
  if (colon != std::string_view::npos) {
    uint32_t st = 0;
    uint32_t prefix = socket__family_from_name(text.data(), static_cast<uint32_t>(colon), &st);
    if (st != 0) {
      setStatus(status, st);
      return;
    }
    if (family != 0 && prefix != family) {
      setStatus(status, rpc_status::kInvalidName);
      return;
    }
    named = prefix;
    text.remove_prefix(colon + 1);
  }
  if (named == 0) named = kFamilyIp;
  // Catches an unknown family number passed by the caller; one taken from a prefix is already
  // known.
  if (!rpcFamilyName(named)) {
    setStatus(status, rpc_status::kFamilyNotUsable);
    return;
  }
  size_t bracket = text.find('[');
  if (bracket != std::string_view::npos) {
    if (text.back() != ']' ||
        !parsePort(text.substr(bracket + 1, text.size() - bracket - 2), &port)) {
      setStatus(status, rpc_status::kInvalidName);
      return;
    }
    text = text.substr(0, bracket);
  }
  // Needed for the caller's own port, which parsePort has not seen; the cast below would cut it to
  // 16 bits.
  if (port > 65535) {
    setStatus(status, rpc_status::kInvalidName);
    return;
  }
  // Filled locally so that a failure further down leaves the caller's address untouched.
  RpcSocketAddress result{};
  result.family = static_cast<uint16_t>(named);
  result.port = static_cast<uint16_t>(port);
  if (!text.empty() && text.front() == '#') {
    // inet_pton needs a NUL-terminated string, which a view into the caller's text does not
    // promise.
    std::string numeric(text.substr(1));
    in_addr in{};
    if (inet_pton(AF_INET, numeric.c_str(), &in) != 1) {
      setStatus(status, rpc_status::kInvalidName);
      return;
    }
    std::memcpy(result.netaddr, &in, 4);
  } else {
    std::string host(text);
    // Stops an empty host, as in "ip:", and stray name punctuation before the resolver is asked.
    if (host.empty() || host.find_first_of(" \t#[]") != std::string::npos) {
      setStatus(status, rpc_status::kInvalidName);
      return;
    }
    uint32_t st = resolveHost(host, result.netaddr);
    if (st != 0) {
      setStatus(status, st);
      return;
    }
  }
  *address = result;
  *addressLength = kSocketAddressLength;
  setStatus(status, 0);
}

void socket__to_numeric_name(const RpcSocketAddress* address, uint32_t addressLength, char* name,
                             uint32_t* nameLength, uint32_t* port, uint32_t* status) {
  if (!addressValid(address, addressLength)) {
    setStatus(status, rpc_status::kInvalidArgument);
    return;
  }
  char host[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, address->netaddr, host, sizeof host);
  uint32_t st = writeName(std::string(rpcFamilyName(address->family)) + ":#" + host, name, nameLength);
  // The port is handed over only once the name has fitted, and a caller that does not want it may
  // pass null.
  if (st == 0 && port) *port = address->port;
  setStatus(status, st);
}

void socket__to_name(const RpcSocketAddress* address, uint32_t addressLength, char* name,
                     uint32_t* nameLength, uint32_t* port, uint32_t* status) {
  if (!addressValid(address, addressLength)) {
    setStatus(status, rpc_status::kInvalidArgument);
    return;
  }
  sockaddr_in in{};
  in.sin_family = AF_INET;
  std::memcpy(&in.sin_addr, address->netaddr, 4);
  char host[NI_MAXHOST];
  // Without NI_NAMEREQD an address that has no name would come back as numeric text and pass for a
  // host name.
  if (getnameinfo(reinterpret_cast<sockaddr*>(&in), sizeof in, host, sizeof host, nullptr, 0,
                  NI_NAMEREQD) != 0) {
    setStatus(status, rpc_status::kNameNotFound);
    return;
  }
  uint32_t st = writeName(std::string(rpcFamilyName(address->family)) + ":" + host, name, nameLength);
  if (st == 0 && port) *port = address->port;
  setStatus(status, st);
}

// False is returned both for different addresses and for bad arguments; only the status tells them
// apart.
bool socket__equal(const RpcSocketAddress* a, uint32_t aLength, const RpcSocketAddress* b,
                   uint32_t bLength, uint32_t flags, uint32_t* status) {
  if (!addressValid(a, aLength) || !addressValid(b, bLength)) {
    setStatus(status, rpc_status::kInvalidArgument);
    return false;
  }
  setStatus(status, 0);
  if (flags == 0) flags = socket_equal::kNetaddr | socket_equal::kPort;
  if (a->family != b->family) return false;
  if ((flags & socket_equal::kNetaddr) && std::memcmp(a->netaddr, b->netaddr, 4) != 0) return false;
  if ((flags & socket_equal::kPort) && a->port != b->port) return false;
  return true;
}

// Port 0 is a legal value, so a returned 0 means failure only when the status is non-zero.
uint32_t socket__inq_port(const RpcSocketAddress* address, uint32_t addressLength, uint32_t* status) {
  if (!addressValid(address, addressLength)) {
    setStatus(status, rpc_status::kInvalidArgument);
    return 0;
  }
  setStatus(status, 0);
  return address->port;
}

void socket__set_port(RpcSocketAddress* address, uint32_t* addressLength, uint32_t port,
                      uint32_t* status) {
  if (!addressLength || !addressValid(address, *addressLength) || port > 65535) {
    setStatus(status, rpc_status::kInvalidArgument);
    return;
  }
  address->port = static_cast<uint16_t>(port);
  setStatus(status, 0);
}

void socket__set_wk_port(RpcSocketAddress* address, uint32_t* addressLength, uint32_t index,
                         uint32_t* status) {
  if (!addressLength || !addressValid(address, *addressLength) || index == 0 || index > 65535) {
    setStatus(status, rpc_status::kInvalidArgument);
    return;
  }
  // Because 1 is the selector, port 1 itself cannot be set here; socket__set_port can do that.
  if (index == 1) index = address->family == kFamilyIpPipe ? kIpPipeWellKnownPort : kIpWellKnownPort;
  address->port = static_cast<uint16_t>(index);
  setStatus(status, 0);
}

void socket__set_netaddr(RpcSocketAddress* address, uint32_t* addressLength, const uint8_t* netaddr,
                         uint32_t netaddrLength, uint32_t* status) {
  // The family is not checked, so this also works on an address whose family is not filled in yet.
  // Family and port stay as they are.
  if (!address || !addressLength || *addressLength < kSocketAddressLength || !netaddr ||
      netaddrLength < 4) {
    setStatus(status, rpc_status::kInvalidArgument);
    return;
  }
  std::memcpy(address->netaddr, netaddr, 4);
  if (*addressLength > kSocketAddressLength) *addressLength = kSocketAddressLength;
  setStatus(status, 0);
}

void socket__inq_my_netaddr(uint32_t family, uint8_t* netaddr, uint32_t* netaddrLength,
                            uint32_t* status) {
  if (!netaddr || !netaddrLength || *netaddrLength < 4) {
    setStatus(status, rpc_status::kBufferTooSmall);
    return;
  }
  if (!rpcFamilyUsable(family)) {
    setStatus(status, rpc_status::kFamilyNotUsable);
    return;
  }
  in_addr in{};
  // The setting must be a dotted IPv4 address; a host name there yields kInvalidName, as no lookup
  // is made.
  if (inet_pton(AF_INET, rpcSettings().listenAddress.c_str(), &in) != 1) {
    setStatus(status, rpc_status::kInvalidName);
    return;
  }
  std::memcpy(netaddr, &in, 4);
  *netaddrLength = 4;
  setStatus(status, 0);
}

void socket__valid_families(uint32_t* count, uint32_t* families, uint32_t* status) {
  // One copy serves both flags, so the list reflects a single state of the settings.
  RpcSettings s = rpcSettings();
  uint32_t list[2];
  uint32_t n = 0;
  if (s.ipUsable) list[n++] = kFamilyIp;
  if (s.ipPipeUsable) list[n++] = kFamilyIpPipe;
  // Compared after the list is built, so room for one entry is enough when only one family is
  // enabled.
  if (!count || !families || *count < n) {
    setStatus(status, rpc_status::kBufferTooSmall);
    return;
  }
  for (uint32_t i = 0; i < n; ++i) families[i] = list[i];
  *count = n;
  setStatus(status, 0);
}

std::string rpcPrintableAddress(const RpcSocketAddress& address) {
  char name[100];
  uint32_t length = sizeof name;
  uint32_t port = 0;
  uint32_t status = 0;
  socket__to_numeric_name(&address, kSocketAddressLength, name, &length, &port, &status);
  if (status != 0) return {};
  return std::string(name) + "[" + std::to_string(port) + "]";
}
