/*
 * Sets up the process-wide state of the framework base once: time-zone offset, dump settings,
 * element pools, default code page and language. Users enter through initializeFrameworkOnce, and
 * the accessors then read atomics without a lock. A run can end early by a raise and be repeated,
 * so steps that must not happen twice check whether they are already done.
 */
#include "framework/base/framework.h"

#include <atomic>
#include <cstdlib>
#include <new>

#include "framework/base/agx_time.h"
#include "framework/base/condition_codes.h"
#include "framework/base/ffdc.h"
#include "framework/base/locks.h"
#include "framework/base/mem_pool.h"
#include "framework/base/time_zone_lock.h"
#include "platform/base/base.h"
#include "platform/nls/nls.h"
#include "platform/trace/trace.h"

namespace {

VEN1_Once frameworkOnce;
VEN1_Lock timeZoneLockObject;
bool timeZoneLockReady = false;  // set once, inside the initialisation

std::atomic<int> dataDumpSwitch{0};
std::atomic<int> dataDumpMaxRows{0};
std::atomic<int> defaultCodePage{37};
std::atomic<int> defaultLanguage{1};

// Created by the initialisation and never destroyed: their elements live as long as the process.
std::atomic<MemPool*> listElementPool{nullptr};
std::atomic<MemPool*> timerElementPool{nullptr};

const char kUnit[] = "zilbufwk";

// Creates a pool, or reports and raises 0x21020002 when it cannot be had.
MemPool* createPool(unsigned long elementSize, unsigned long elementsPerBlock, int line) {
  // The nothrow form turns a failed allocation into a reported condition instead of a C++
  // exception.
  MemPool* pool = new (std::nothrow) MemPool(elementSize, elementsPerBlock);
  if (pool == nullptr) qvagx_ras_throw_sa(static_cast<int>(agx::kNotAvailable), kUnit, line);
  return pool;
}

void runInitialization(void*) { AGX_InitializeFramework(); }

}  // namespace

// The address can be had at any time, but the lock may be taken only after the initialisation has
// prepared it.
VEN1_Lock* timeZoneLock() { return &timeZoneLockObject; }

void AGX_InitializeFramework() {
  time_t now = VEN1_GetTime();
  // A run repeated after a failed pool creation must not initialise the lock a second time.
  if (!timeZoneLockReady) {
    VEN1_InitializeLock(&timeZoneLockObject);
    timeZoneLockReady = true;
  }
  // AGX_SetTimeZoneOffset takes no lock itself, so it is held here around the update.
  VEN1_GetLock(&timeZoneLockObject);
  AGX_SetTimeZoneOffset(&now);
  VEN1_ReleaseLock(&timeZoneLockObject);

  const char* dump = VEN1_GetEnv("AGX_DUMP_DATA", "N");
  // Only the first character counts, and only as a capital: "Yes" switches the dump on, "y" does
  // not.
  dataDumpSwitch.store(dump[0] == 'Y' ? 1 : 0);
  // atoi gives 0 for text that does not start with a number.
  dataDumpMaxRows.store(std::atoi(VEN1_GetEnv("AGX_DUMP_MAX_ROWS", "5")));

  // A failed earlier run may have created some of the pools already.
  if (QVAGX_Lock::_pool == nullptr) QVAGX_Lock::_pool = createPool(sizeof(QVAGX_Lock), 20, __LINE__);
  if (timerElementPool.load() == nullptr) timerElementPool.store(createPool(kTimerElementSize, 20, __LINE__));
  if (listElementPool.load() == nullptr) listElementPool.store(createPool(kListElementSize, 400, __LINE__));

  QVAGX_Set_DefaultCodepage();
}

void initializeFrameworkOnce(const char* unit, int line) {
  // A negative state marks a finished run. The acquire load makes the results of that run visible
  // to this thread.
  if (frameworkOnce.state.load(std::memory_order_acquire) < 0) return;
  VEN1_InitializeOnce(&frameworkOnce, runInitialization, nullptr, unit, line);
}

void QVAGX_Set_DefaultCodepage() {
  // Without a thread locale the stored values stay as they are. A locale obtained here must be
  // released again.
  if (NLS2_Locale* locale = NLS2_GetThreadLocale()) {
    defaultCodePage.store(locale->codepage);
    defaultLanguage.store(locale->language);
    NLS2_ReleaseLocale(locale);
  }
  if (defaultCodePage.load() == 943) {
    LOQ1_TRACE(loq1::kFlow, "*INFO: Codepage NLS2_CP943 detected, switching to NLS2_CP932");
    defaultCodePage.store(932);
  }
  char codepageName[80];
  char languageName[80];
  NLS2_GetCodepageName(defaultCodePage.load(), codepageName, sizeof(codepageName));
  NLS2_GetLanguageName(defaultLanguage.load(), languageName, sizeof(languageName));
  LOQ1_TRACE(loq1::kFlow, "Default code page %d <%s>, language %d <%s>", defaultCodePage.load(),
             codepageName, defaultLanguage.load(), languageName);
}

int AGX_GetDefaultCodePage() { return defaultCodePage.load(); }
int AGX_GetDefaultLanguage() { return defaultLanguage.load(); }
int AGX_DataDumpSwitch() { return dataDumpSwitch.load(); }
int AGX_DataDumpMaxRows() { return dataDumpMaxRows.load(); }
MemPool* AGX_ListElementPool() { return listElementPool.load(); }
MemPool* AGX_TimerElementPool() { return timerElementPool.load(); }

// Code pages not in the table are returned unchanged.
int AGX_CheckSystemCommandCodepage(int codepage, int language) {
  // ANSI code page of the locale to the OEM code page of the console.
  static const struct {
    int in;
    int out;
  } kTable[] = {{1252, 850}, {1253, 851}, {1250, 852}, {1254, 853},
                {1255, 856}, {1256, 864}, {1251, 866}, {1257, 865}};
  int result = codepage;
  for (const auto& row : kTable) {
    if (row.in == codepage) {
      result = row.out;
      break;
    }
  }
  // Tests the mapped value, so with either of these two languages both 1252 and a code page passed
  // in as 850 give 737. With other languages both give 850.
  if (result == 850 && (language == 0x012C0019 || language == 0x03180027)) result = 737;
  return result;
}
