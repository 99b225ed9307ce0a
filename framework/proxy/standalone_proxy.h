// Becoming a standalone proxy: listeners on every valid socket family, the proxy interface served
// on a detached listen task, the registration list and the registration callbacks. Registrations,
// samples and stop reports then reach the manager routines (proxy_manager.h) on the listen
// threads.
#pragma once

#include <cstdint>

// Once per process (later calls do nothing and answer 0): the request-thread count from
// ZUNNMTHR (default 2), the framework's initialisation, the families, the registration list, the
// interface registration and its load, the discovery settings (AgentDiscovery::Initialize), then
// the listen task with ZUN_LISTEN (default 5). Answers
// 0, or the status of the first step that failed (nothing listens then); kRegistryNoSocketEntry
// when no family's listener could be opened (for example ZOB_RPC_LISTEN_ADDRESS is not an address
// of this host).
uint32_t AGX_InitializeStandaloneProxy();

// Adds every valid socket family to the server-registration registry (a dynamic port each).
// Answers the status of the family query.
uint32_t AGX_StandaloneRegistration();
// Registers the proxy interface (nil object and type, location-broker flags 0xFFFF) and loads the
// registry into the runtime. Answers the registration's or the load's status.
uint32_t AGX_RegisterWithControllerInit();
// Starts the detached listen task: QVAGX_LISTEN_THREADS threads, `threads` (or "5") by default.
void AGX_StandaloneListen(const char* threads);

// Registers the console component "zun" and its subcommand "status" (which writes "stubbed" when
// given no argument words). Answers the last registration's status: 0, 1 when the component
// cannot be registered (already there), else WOB1_Subcommand's answer. Nothing calls it yet.
int ZUN_RegisterConsoleComponent();
