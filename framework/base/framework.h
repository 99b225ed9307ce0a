// One-time initialisation of the framework base, its process-wide defaults and pools.
//
// Every framework object runs the initialisation on first use through initializeFrameworkOnce;
// the first caller runs it, concurrent callers wait, later calls cost one atomic load. Its results
// live until the process ends.
#pragma once

class MemPool;

// The initialisation, in order: time-zone offset, the dump settings AGX_DUMP_DATA and
// AGX_DUMP_MAX_ROWS, the lock, timer-element and list-element pools, the default code page.
// Raises 0x21020002 (through qvagx_ras_throw_sa) when a pool cannot be had; the rest then does not
// run and the next first use tries again. Callers use initializeFrameworkOnce instead.
void AGX_InitializeFramework();

// Runs AGX_InitializeFramework once per process; `unit` and `line` name the caller for the trace.
// May raise what the initialisation raises.
void initializeFrameworkOnce(const char* unit, int line);
#define AGX_INITIALIZE_FRAMEWORK() initializeFrameworkOnce(__FILE__, __LINE__)

// Default code page and language from the thread locale (37 and 1 without one); a code page of
// 943 becomes 932. Run by the initialisation; exported for the framework's agents.
void QVAGX_Set_DefaultCodepage();
int AGX_GetDefaultCodePage();
int AGX_GetDefaultLanguage();

// The console code page for running a system command under the given code page and language.
int AGX_CheckSystemCommandCodepage(int codepage, int language);

// The data-dump settings (for the framework's data dumps).
int AGX_DataDumpSwitch();
int AGX_DataDumpMaxRows();

// Process-wide pools, created by the initialisation (null before it). Elements of the list pool
// hold a LinkedListElem (previous, next, value, removed mark), those of the timer pool a
// QVIL_timer_elmt (expiry, timer entry); those classes check with static_assert that they fit. The lock
// pool is QVAGX_Lock::_pool.
constexpr unsigned long kListElementSize = 3 * sizeof(void*) + sizeof(int);
constexpr unsigned long kTimerElementSize = sizeof(double) + sizeof(void*);
MemPool* AGX_ListElementPool();
MemPool* AGX_TimerElementPool();
