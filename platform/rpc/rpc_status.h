// Condition codes of the RPC runtime (0x1C01xxxx) and their texts.
//
// Callers tell a dead server from a live one by these: refused, reset, connect time-out and
// unreachable mean nobody answered; busy means a live server declined the call; the rejects mean
// a live server that does not serve what was asked.
#pragma once

#include <cstdint>

namespace rpc_status {
constexpr uint32_t kOk = 0;
constexpr uint32_t kOperationOutOfRange = 0x1C010001;  // reject: no such operation
constexpr uint32_t kUnknownInterface = 0x1C010002;     // reject: interface not served
constexpr uint32_t kServerBusy = 0x1C010003;           // a live server declined the call
constexpr uint32_t kFamilyNotUsable = 0x1C010004;      // an address family that cannot be used
constexpr uint32_t kWrongVersion = 0x1C010005;         // reject: interface served in another version
constexpr uint32_t kConnectionRefused = 0x1C010006;
constexpr uint32_t kConnectionReset = 0x1C010007;  // the peer closed or reset the connection
constexpr uint32_t kConnectTimeout = 0x1C010008;
constexpr uint32_t kCallTimeout = 0x1C010009;      // connected, but no reply in time
constexpr uint32_t kProtocolError = 0x1C01000A;    // malformed frame (either side)
constexpr uint32_t kInvalidHandle = 0x1C01000B;
constexpr uint32_t kNoMemory = 0x1C01000C;
constexpr uint32_t kAddressInUse = 0x1C01000D;
constexpr uint32_t kInvalidName = 0x1C01000E;      // socket name text not understood
constexpr uint32_t kNameNotFound = 0x1C01000F;     // host name without address, or address without name
constexpr uint32_t kNotRegistered = 0x1C010010;
constexpr uint32_t kAlreadyListening = 0x1C010011;
constexpr uint32_t kTooBig = 0x1C010012;           // body over the size cap
constexpr uint32_t kCommFailure = 0x1C010013;      // any other socket failure
constexpr uint32_t kUnreachable = 0x1C010014;      // no route to the host or network
constexpr uint32_t kStringTooLong = 0x1C010015;    // stubs: a string does not fit its array
constexpr uint32_t kBufferTooSmall = 0x1C010016;   // an output buffer cannot hold the answer
constexpr uint32_t kInvalidArgument = 0x1C010017;
constexpr uint32_t kNoListener = 0x1C010018;       // rpc__listen without any listener
constexpr uint32_t kBrokerFull = 0x1C010019;
constexpr uint32_t kBrokerNotFound = 0x1C01001A;
constexpr uint32_t kInternal = 0x1C01001B;         // a server stub failed in an unexpected way
constexpr uint32_t kInvalidBound = 0x1C000007;     // stubs: an array count above its maximum
// Location-broker statuses (0x1C02xxxx), answered by a broker, never raised as a fault.
constexpr uint32_t kLbNoMoreEntries = 0x1C020003;   // a lookup found nothing (more)
constexpr uint32_t kLbBadLocationLength = 0x1C020007;  // socket address length not 3 to 104
}  // namespace rpc_status

// True for the faults that mean the runtime could not talk to the server (0x1C01xxxx).
inline bool rpcIsCommunicationStatus(uint32_t code) { return (code & 0x1C010000) == 0x1C010000; }

// Writes the status's text into `buffer` (at most size - 1 characters and a NUL). Unknown
// statuses read "status 0x%08x". Sets *status to 0, or to kBufferTooSmall when size is 0.
void error__c_text(uint32_t code, char* buffer, uint32_t size, uint32_t* status = nullptr);
