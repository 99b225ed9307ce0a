// Condition codes of the agent framework base and its proxy layer. Results and raised statuses
// keep these exact values: agents and proxies of the product line compare them.
//   0x2101xxxx  registry, timer and proxy errors
//   0x2102xxxx  internal conditions
// (The RPC runtime's 0x1C01xxxx communication statuses are named by the RPC layer.)
#pragma once

#include <cstdint>

namespace agx {

// RPC server-registration registry.
constexpr uint32_t kRegistryAllocationFailed = 1;
constexpr uint32_t kRegistryReservedWord1 = 0x210100c8;
constexpr uint32_t kRegistryReservedWord2 = 0x210100c9;
constexpr uint32_t kRegistryBrokerFlags = 0x210100ca;
constexpr uint32_t kRegistryObjectAlreadyRegistered = 0x210100cc;
constexpr uint32_t kRegistryNoInterfaceSpec = 0x210100cd;
constexpr uint32_t kRegistryBadAnnotation = 0x210100ce;
constexpr uint32_t kRegistryNoServerEntryPoints = 0x210100cf;
constexpr uint32_t kRegistryNoManagerEntryPoints = 0x210100d0;
constexpr uint32_t kRegistryRaisedWhileChecking = 0x210100d1;
constexpr uint32_t kRegistryEntryNotAllocated = 0x210100d2;
constexpr uint32_t kRegistryInterfaceAlreadyRegistered = 0x210100d4;
constexpr uint32_t kRegistrySocketEntryExists = 0x210100d5;
constexpr uint32_t kRegistryNotFound = 0x210100d6;
constexpr uint32_t kRegistryRaisedDuringLoad = 0x210100d7;
constexpr uint32_t kRegistryRaisedDuringUnload = 0x210100d8;
constexpr uint32_t kRegistryNoSocketEntry = 0x210100d9;
constexpr uint32_t kRegistryListenerAddressConflict = 0x210100da;
constexpr uint32_t kRegistryNoSocketForBroker = 0x210100db;

// Timer service.
constexpr uint32_t kTimerFirstExpiryNegative = 0x2101012C;
constexpr uint32_t kTimerNoCallback = 0x2101012E;
constexpr uint32_t kTimerIntervalNegative = 0x2101012F;
constexpr uint32_t kTimerNotOnRing = 0x21010130;
constexpr uint32_t kTimerAlreadyOnRing = 0x21010131;

// Proxy layer (0x210102bd to 0x210102c6).
constexpr uint32_t kProxyUnknownRequest = 0x210102bd;
constexpr uint32_t kProxyBindingChanged = 0x210102c1;
constexpr uint32_t kProxyRegistrationFileUnusable = 0x210102c2;
constexpr uint32_t kProxyBadRegistrationEntry = 0x210102c3;

// Internal conditions.
constexpr uint32_t kInvariantViolated = 0x21020000;
constexpr uint32_t kNotSupported = 0x21020001;
constexpr uint32_t kNotAvailable = 0x21020002;  // an object or pool element was not to be had
constexpr uint32_t kBindingInactive = 0x21020003;
constexpr uint32_t kNoPersistScanPool = 0x21020008;
constexpr uint32_t kTextTooLong = 0x21020009;

}  // namespace agx
