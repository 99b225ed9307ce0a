// Manager routines of the proxy interface for what agents report about the requests the proxy
// started on them: a request stopped, and sample rows. Both run on the runtime's listener threads
// and reach the per-node request through its resource handle (the first word of the request
// identifier), holding it for the length of the report.
#pragma once

#include <cstdint>
#include <memory>

#include "framework/proxy/proxy_stubs.h"
#include "framework/proxy/registration.h"
#include "framework/proxy/registration_list.h"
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
// Names (nodes and subnodes) that callers from one host may hold in the registry, and records
// the registry takes from callers at all. A new name beyond either is refused (traced); a name
// held already is still updated. Names the registry no longer holds give their place back.
constexpr size_t kMaxNamesPerCallerHost = 1024;
constexpr long kMaxPeerRegistrations = 65536;

// An agent registers the subnodes of `list` (its first `listLength` bytes at most, up to a NUL)
// through `thrunode`. Names are split at runs of blanks and commas; a name is taken only when a
// delimiter follows it. A name longer than 35 characters, or beyond the caller's bound, is refused
// with a trace line and the rest still registers. A held subnode of another thrunode is replaced; a held record of any
// other kind stays (traced). Every name's record is told to the callbacks. Answers 0.
uint32_t AGX_Register_Subnode(rpc_handle_t binding, const char* thrunode, int16_t listLength,
                              const char* list, const char* affinity, const char* product,
                              const char* version, const char* statusText);

// ---- Registrations and node lookups (operations 0 and 4 to 8 of the proxy interface).

// An agent registers: its address is the caller's with `port`. The RPCBind is added to the list
// (a held one of the same name is updated and kept) and told to the callbacks with "Y". Answers 0,
// or the runtime's status when the caller's address cannot be had.
uint32_t AGX_NCS_Register(rpc_handle_t binding, const char* node, const char* affinity, uint32_t port,
                          uint32_t managerVersion, uint32_t managerFlags);
// One page of at most `maximumCount` nodes from *cursor on (the filter is not used). Answers 0.
uint32_t AGX_NCS_NodeLookup(rpc_handle_t binding, uint32_t* cursor, const NodeLookupEntry* filter,
                            int16_t maximumCount, int16_t* count, NodeLookupEntry* entries);
// Not supported: each answers 0x21020001 (or the runtime's status when the caller's address cannot
// be had); operations 5 and 8 zero their out and in-out words, operation 5 its indexes and first
// byte; the lists and work buffers stay as they came.
uint32_t AGX_NCS_Register_Ex(rpc_handle_t binding, const char* node, const char* secondName, uint32_t port,
                             uint32_t managerVersion, uint32_t managerFlags, uint32_t situationCount,
                             uint32_t* out1, uint32_t* out2, uint32_t* out3, uint32_t* inOut1,
                             uint32_t* inOut2, int16_t* maximumIndex, int16_t* lastIndex, uint8_t* bytes);
uint32_t AGX_NCS_RequestList(rpc_handle_t binding, const char* node, int32_t lastIndex, StoredRequest* list);
uint32_t AGX_NCS_RequestList_Ack(rpc_handle_t binding, const char* node, int32_t lastIndex,
                                 StoredRequest* list);
uint32_t AGX_NCS_Register_Ex_v1(rpc_handle_t binding, const char* node, const char* secondName, uint32_t port,
                                uint32_t managerVersion, uint32_t managerFlags, uint32_t situationCount,
                                uint32_t* out1, uint32_t* out2, uint32_t* out3, uint32_t* inOut1,
                                uint32_t* inOut2, AGX_NCS_RegEx_WorkA_t* work);

// Registers an agent by address: `address` null means the node name, port 0 means 38213. The
// RPCBind (manager version 0, flags 1) is added to the list and appended to the registration file
// at `path` (null: "zunndlst"). Answers the conversion's status when the address cannot be read,
// else the list's answer.
constexpr uint32_t kDefaultAgentPort = 38213;
int AGX_RegisterRPCAgent(const char* node, const char* affinity, const char* address, uint32_t family,
                         uint32_t port, const char* path = nullptr);

// The manager entry-point vector of the proxy interface.
const AGX_NCS_ProxyManagerEpv* proxyManagerVector();
