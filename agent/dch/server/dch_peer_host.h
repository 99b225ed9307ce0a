// Which host a DCH requester is, for the bounds on what one host may park and for the rule that
// a source's handle answers only to the host that brought the source online.
//
// A host is an IPv4 address; every loopback address (127.0.0.0/8) is one host, the local one, as
// the agent's own providers and consumers may reach the port on any of them.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <optional>
#include <string>

namespace dch {

// The IPv4 socket address held in a client-address buffer of `length` bytes (as the transport
// records a requester); nullopt when it holds none.
std::optional<sockaddr_in> ipv4ClientAddress(const void* address, int32_t length);

// The host of a socket address of `length` bytes, in host byte order (127.0.0.1 for every
// loopback address); 0 when the address is not an IPv4 one.
uint32_t peerHostKey(const void* address, int32_t length);
// True when a request from `address` may act on a source brought online from `ownerHost` (its
// peerHostKey): the same host, or an owner not known.
bool handleAnswersTo(uint32_t ownerHost, const void* address, int32_t length);
// The dotted text of a host key.
std::string peerHostText(uint32_t hostKey);

}  // namespace dch
