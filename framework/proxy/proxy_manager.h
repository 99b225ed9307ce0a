// Manager routines of the proxy interface for what agents report about the requests the proxy
// started on them: a request stopped, and sample rows. Both run on the runtime's listener threads
// and reach the per-node request through its resource handle (the first word of the request
// identifier), holding it for the length of the report.
#pragma once

#include <cstdint>
#include <memory>

#include "framework/proxy/registration.h"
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

// Registration callbacks: told of every registration with the record and a status text ("Y" a
// node registered over RPC, "H" a host found by discovery, for subnodes the agent's status text).
// They run on the listener threads with no proxy lock held; one that keeps the record keeps the
// shared pointer.
using AGX_RegistrationCallback = void (*)(void* userData, const std::shared_ptr<RegBind>& record,
                                          const char* statusText);
int AGX_AddRegistrationCallback(AGX_RegistrationCallback callback, void* userData);
// 0 removed (the first with both the same function and user data), 2 not found.
int AGX_RemoveRegistrationCallback(AGX_RegistrationCallback callback, void* userData);
void AGX_NotifyRegistrationCallbacks(const std::shared_ptr<RegBind>& record, const char* statusText);

// Longest subnode name.
constexpr size_t kMaxSubnodeName = 35;

// An agent registers the subnodes of `list` (its first `listLength` bytes at most, up to a NUL)
// through `thrunode`. Names are split at runs of blanks and commas; a name is taken only when a
// delimiter follows it. A name longer than 35 characters is refused with a trace line and the
// rest still registers. A held subnode of another thrunode is replaced; a held record of any
// other kind stays (traced). Every name's record is told to the callbacks. Answers 0.
uint32_t AGX_Register_Subnode(rpc_handle_t binding, const char* thrunode, int16_t listLength,
                              const char* list, const char* affinity, const char* product,
                              const char* version, const char* statusText);
