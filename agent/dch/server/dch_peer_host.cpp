/*
 * Reduces a raw socket address to one host-order integer, which the handle check compares and the
 * text form converts back.
 */
#include "agent/dch/server/dch_peer_host.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>

namespace dch {

std::optional<sockaddr_in> ipv4ClientAddress(const void* address, int32_t length) {
  if (address == nullptr || length < static_cast<int32_t>(sizeof(sockaddr_in))) {
    return std::nullopt;
  }
  sockaddr_in inet;
  // Copying lets the caller's buffer have any alignment.
  std::memcpy(&inet, address, sizeof inet);
  if (inet.sin_family != AF_INET) return std::nullopt;
  return inet;
}

uint32_t peerHostKey(const void* address, int32_t length) {
  std::optional<sockaddr_in> inet = ipv4ClientAddress(address, length);
  if (!inet) return 0;
  uint32_t value = ntohl(inet->sin_addr.s_addr);
  return (value >> 24) == 127 ? 0x7F000001u : value;
}

bool handleAnswersTo(uint32_t ownerHost, const void* address, int32_t length) {
  // A requester without an IPv4 address has key 0, which cannot match a nonzero owner.
  return ownerHost == 0 || peerHostKey(address, length) == ownerHost;
}

std::string peerHostText(uint32_t hostKey) {
  in_addr host{};
  // Key 0 comes out as 0.0.0.0.
  host.s_addr = htonl(hostKey);
  char text[INET_ADDRSTRLEN] = "?";
  inet_ntop(AF_INET, &host, text, sizeof text);
  return text;
}

}  // namespace dch
