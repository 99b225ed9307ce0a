// Pieces shared by the runtime's client and server halves; not for callers of the runtime.
#pragma once

#include <netinet/in.h>

#include <chrono>
#include <cstddef>
#include <cstdint>

#include "platform/rpc/rpc_types.h"

namespace rpc_internal {

using Clock = std::chrono::steady_clock;

// Sets an optional status out-parameter.
inline void setStatus(uint32_t* status, uint32_t value) {
  if (status) *status = value;
}

struct Binding {
  NcsUuid object{};
  RpcSocketAddress address{};
  uint32_t length = 0;
  bool shortTimeouts = false;  // rpc__set_short_timeout
};

// The handle table (locked inside).
rpc_handle_t addBinding(const Binding& binding);
bool findBinding(rpc_handle_t handle, Binding* out);
// Both false when the handle is not in the table.
bool removeBinding(rpc_handle_t handle);
bool setBindingShortTimeouts(rpc_handle_t handle, bool on);

// Handles of calls in progress live apart from the table, one slot per listen thread (0 to 255),
// so that serving a call takes no lock shared between the threads. Their handles have the top
// bit set, which handles of rpc__bind never have.
rpc_handle_t openCallBinding(uint32_t slot, const NcsUuid& object, const RpcSocketAddress& caller);
void closeCallBinding(rpc_handle_t handle);

// The interface inquiry every listener answers by itself: operation 0, request u32 maximum,
// reply u32 count and count rrpc_interface_record (little-endian).
const RpcInterfaceSpec& rrpcSpec();

// Bytes of stub data a packet of rpc__alloc_pkt has room for.
uint32_t packetCapacity(const uint8_t* packet);

sockaddr_in toSockaddr(const RpcSocketAddress& address);

enum class Io { kOk, kTimeout, kClosed, kReset, kError };
// Writes all bytes to a non-blocking socket, waiting for room until the deadline.
Io writeAll(int fd, const uint8_t* data, size_t size, Clock::time_point deadline);
// Waits until the socket is readable (or the deadline), then reads at most `size` bytes once;
// *got counts them. kOk with *got > 0, or the failure.
Io readSome(int fd, uint8_t* data, size_t size, Clock::time_point deadline, size_t* got);
// Reads exactly `size` bytes from a non-blocking socket until the deadline; *got counts what came.
Io readAll(int fd, uint8_t* data, size_t size, Clock::time_point deadline, size_t* got);

// The representation a server stub declared for its reply on this thread (rpc_testing.h), the
// local one when none; clears the declaration.
uint32_t takeDeclaredReplyRepresentation();
}  // namespace rpc_internal
