// Calls that reach the location-broker daemons (zob_brokerd): this host's local broker at
// ZOB_LLB_PORT on the listen address, and the global broker named by ZOB_GLB_ADDRESS or
// ZOBG0_AgentSetBinding. A broker address whose port is 0 means the local broker's well-known
// port (ZOB_LLB_PORT). lb__register and lb__unregister are in rpc.h.
//
// Every call sets *status to 0 or a status: the broker's (kLbNoMoreEntries, kBrokerFull,
// kBrokerNotFound, kLbBadLocationLength, kInvalidArgument), or the communication status of a
// broker that does not answer (refused, time-outs, reset, ...). Nothing is raised.
// Broker calls use short time-outs (kRpcShortConnectTimeout, kRpcShortCallTimeout) unless
// lb__use_short_timeouts(0) turned them off. Thread-safe.
#pragma once

#include <cstdint>

#include "platform/rpc/rpc.h"

// 1: broker calls use short time-outs (the start value); 0: the long ones of the settings.
void lb__use_short_timeouts(uint32_t on);

// The next page of at most `maximum` (1 to 100) entries matching the three UUIDs (nil = any) and
// the annotation (null or "" = any), from the broker at `broker` (null: the global broker, or this
// host's when none is set). *handle is 0 to start a walk; it is set to 0 when no entries follow.
// kLbNoMoreEntries with *count 0 when nothing (more) matches.
void lb__lookup_range(const NcsUuid* object, const NcsUuid* type, const NcsUuid* interfaceId,
                      const char* annotation, const RpcSocketAddress* broker, uint32_t brokerLength,
                      uint32_t* handle, uint32_t maximum, uint32_t* count, broker_entry* entries,
                      uint32_t* status);
// lb__lookup_range for the entries of one type, from the default broker.
void lb__lookup_type(const NcsUuid* type, uint32_t* handle, uint32_t maximum, uint32_t* count,
                     broker_entry* entries, uint32_t* status);

// Insert into or delete from a local broker (null: this host's). The first argument is unused.
void ZOBL0_AgentInsert(uint32_t unused, const RpcSocketAddress* broker, uint32_t brokerLength,
                       const broker_entry* entry, uint32_t* status);
void ZOBL0_AgentDelete(uint32_t unused, const RpcSocketAddress* broker, uint32_t brokerLength,
                       const broker_entry* entry, uint32_t* status);
// The same with the global broker; kNameNotFound when none is set.
void ZOBG0_AgentInsert(uint32_t unused, const broker_entry* entry, uint32_t* status);
void ZOBG0_AgentDelete(uint32_t unused, const broker_entry* entry, uint32_t* status);
// Makes the global broker operations of this process use `address` (port 0: the well-known one).
void ZOBG0_AgentSetBinding(const RpcSocketAddress* address, uint32_t length, uint32_t* status);
// The global broker in use; kNameNotFound when none is set.
void ZOBG0_AgentInqBinding(RpcSocketAddress* address, uint32_t* length, uint32_t* status);

// This host's local broker: the length and a pointer to the address (valid until the process
// ends). The other arguments are unused; answers 0, or -1 when no port is configured.
struct ZOBL0_LlbInfo {
  uint32_t length;
  const RpcSocketAddress* address;
};
int ZOBL0_LocateLLB(ZOBL0_LlbInfo* info, uint32_t unused1, uint32_t unused2, uint32_t unused3,
                    uint32_t unused4);
