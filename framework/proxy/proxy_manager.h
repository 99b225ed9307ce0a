// Manager routines of the proxy interface for what agents report about the requests the proxy
// started on them: a request stopped, and sample rows. Both run on the runtime's listener threads
// and reach the per-node request through its resource handle (the first word of the request
// identifier), holding it for the length of the report.
#pragma once

#include <cstdint>

#include "framework/proxy/sample.h"
#include "platform/rpc/rpc_types.h"

// The agent reports that a request stopped: the reason goes to the per-node request. Status 0,
// or 0x210102bd when no request has that handle.
void AGX_Stopped(rpc_handle_t binding, const uint32_t requestId[2], uint32_t reason, uint32_t* status);

// The agent delivers rows. The caller's address is compared with the node's before anything
// else: a sample from another address is answered 0x210102c1 and its rows are dropped. Otherwise
// the rows go to the per-node request (taken from `sample`) and the answer is its stale-binding
// check. 0x210102bd when no request has that handle.
void AGX_NCS_Sample(rpc_handle_t binding, const uint32_t requestId[2], AGX_NCS_Sample_Data_t* sample,
                    uint32_t* status);
