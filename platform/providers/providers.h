// The data-provider libraries' entry points that the agent's start-up calls: the provider thread
// bodies and the API server's readiness.
//
// The provider libraries are not part of this system. This layer keeps only what start-up relies
// on: a provider thread started for a provider record runs until the agent stops and does
// nothing else; no provider is spoken to. ZOXP_StopDataProviders is the agent's stop as the
// threads see it.
#pragma once

// Thread bodies: `typeNumber` is the address of the record's 32-bit provider type number (valid
// until the thread returns). Each returns null once the agent has stopped.
void* ZOXP_StartDataProvider(void* typeNumber);
void* ZOXS_StartSNMPDataProvider(void* typeNumber);

// Non-zero once the API server has finished starting: here at once.
int ZOXP_GetAPIServerComplete();

// Opens a run: provider threads started afterwards wait for the next stop. Start-up calls it
// before it starts the first provider thread.
void ZOXP_InitializeDataProviders();
// The agent's stop: every provider thread returns. Any thread; idempotent until the next run.
void ZOXP_StopDataProviders();
// Provider threads running now (for tests and the trace).
int ZOXP_RunningDataProviders();
