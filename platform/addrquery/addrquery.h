// The address-query library: translates a socket address between processes (an address as one
// side sees it into the address the other side must use).
//
// Nothing here translates addresses between processes, so every query answers "no translation"
// and callers use the address they hold.
#pragma once

#include <cstdint>

#include "platform/rpc/rpc_types.h"

// Layout of the result area (268 bytes): status word, the translated address (at offset 4, up to
// 128 bytes), its length (at offset 132), room the library keeps for itself.
constexpr uint32_t kZot1ResultSize = 268;
constexpr uint32_t kZot1AddressOffset = 4;
constexpr uint32_t kZot1LengthOffset = 132;
// Answer of a query that has no translation: the caller keeps its own address.
constexpr uint32_t kZot1NoTranslation = 1;

// 0: `result` holds a translated address; kZot1NoTranslation: none (always, here); the result
// area is zeroed in every case when it has room.
uint32_t ZOT1_QueryAddress(const RpcSocketAddress* address, uint32_t length, uint8_t* result,
                           uint32_t resultSize);
