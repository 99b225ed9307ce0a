// Socket addresses and their printable names.
//
// Name forms read by socket__from_name: "family:host[port]", "family:#a.b.c.d[port]",
// "family:host", "host" (family names "ip" = 2 and "ip.pipe" = 34). Written forms:
// socket__to_name "ip:localhost", socket__to_numeric_name "ip:#127.0.0.1". The printable listener
// address peers are told is the numeric name followed by the port in brackets,
// "ip:#127.0.0.1[38213]", which socket__from_name reads back.
//
// Every call sets *status to 0 or to a 0x1C01xxxx code of rpc_status.h; out-values are written
// only on success. Lengths are in/out: in, the room of the buffer; out, the bytes used.
#pragma once

#include <cstdint>
#include <string>

#include "platform/rpc/rpc_types.h"

// The well-known port of ip.pipe, used by socket__set_wk_port with index 1 and as the base of
// ip.pipe's well-known listener ports (base OR 0xFFF).
constexpr uint16_t kIpPipeWellKnownPort = 1918;
// The well-known port of ip, the same index.
constexpr uint16_t kIpWellKnownPort = 135;

// `family` 0 takes the family from the text's prefix ("ip" when it has none); a non-zero family
// and a prefix naming another one fail with kInvalidName. `port` is used when the text names none.
// A host name is looked up with the resolver (IPv4 only).
void socket__from_name(uint32_t family, const char* name, uint32_t nameLength, uint32_t port,
                       RpcSocketAddress* address, uint32_t* addressLength, uint32_t* status);
// "family:hostname" from a reverse lookup; kNameNotFound when the address has no name.
void socket__to_name(const RpcSocketAddress* address, uint32_t addressLength, char* name,
                     uint32_t* nameLength, uint32_t* port, uint32_t* status);
// "family:#a.b.c.d".
void socket__to_numeric_name(const RpcSocketAddress* address, uint32_t addressLength, char* name,
                             uint32_t* nameLength, uint32_t* port, uint32_t* status);

// Comparison flags of socket__equal; the families are always compared. 0 compares everything.
namespace socket_equal {
constexpr uint32_t kNetaddr = 2;
constexpr uint32_t kPort = 4;
}  // namespace socket_equal
bool socket__equal(const RpcSocketAddress* a, uint32_t aLength, const RpcSocketAddress* b,
                   uint32_t bLength, uint32_t flags, uint32_t* status);

uint32_t socket__inq_port(const RpcSocketAddress* address, uint32_t addressLength, uint32_t* status);
void socket__set_port(RpcSocketAddress* address, uint32_t* addressLength, uint32_t port,
                      uint32_t* status);
// Index 1 sets the family's well-known port (kIpWellKnownPort, kIpPipeWellKnownPort); any other
// non-zero value is taken as the port itself.
void socket__set_wk_port(RpcSocketAddress* address, uint32_t* addressLength, uint32_t index,
                         uint32_t* status);
void socket__set_netaddr(RpcSocketAddress* address, uint32_t* addressLength, const uint8_t* netaddr,
                         uint32_t netaddrLength, uint32_t* status);
// The address this process listens on for the family (the listen-address setting).
void socket__inq_my_netaddr(uint32_t family, uint8_t* netaddr, uint32_t* netaddrLength,
                            uint32_t* status);

// The families this runtime can use, in order: 2 and 34, narrowed by ZOB_RPC_FAMILIES. *count is
// in/out: the room in `families`, then the number written; kBufferTooSmall when they do not fit.
void socket__valid_families(uint32_t* count, uint32_t* families, uint32_t* status);
// 2 for "ip", 34 for "ip.pipe" (the first `length` characters of `name`, case-insensitive);
// kFamilyNotUsable otherwise.
uint32_t socket__family_from_name(const char* name, uint32_t length, uint32_t* status);

// Helpers of this runtime: true when the family is one of socket__valid_families.
bool rpcFamilyUsable(uint32_t family);
// The family's name ("ip", "ip.pipe"), or null.
const char* rpcFamilyName(uint32_t family);
// The printable listener address "ip:#127.0.0.1[38213]", empty on a bad address.
std::string rpcPrintableAddress(const RpcSocketAddress& address);
