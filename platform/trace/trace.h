// Trace and environment services of the base library, as the agent calls them.
//
// Every function of the agent traces through one static trace block. LOQ1_Sync refreshes the
// block's flags from the process-wide trace level; callers test the flag bits before they format
// a line. Bits (as the agent uses them):
//   0x40 entry and exit (LOQ1_Event), 0x80 errors, 0x10 flow and state, 0x02 storage and threads,
//   0x01 detail, 0x04 and 0x08 dumps.
//
// Where trace goes and at which level is one setting, the environment variable ZYT_TRACE, read
// when the first block is synchronised (or again after LOQ1_Configure):
//   ZYT_TRACE = <level>[,<file>]
// <level> is a number (decimal or 0x hex) of the bits above, or one of the words "none", "error"
// (0x80), "flow" (0x90), "detail" (0x93), "all" (0xFF). <file> is a path to append to; without it
// trace goes to standard error. Unset: "error" to standard error.
//
// Tests install a sink with LOQ1_SetSink to read what was traced: while a sink is set, every line
// that the level lets through goes to the sink instead of the file or standard error.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace loq1 {
constexpr unsigned kDetail = 0x01;
constexpr unsigned kStorage = 0x02;
constexpr unsigned kDump = 0x04;
constexpr unsigned kDumpMore = 0x08;
constexpr unsigned kFlow = 0x10;
constexpr unsigned kEntryExit = 0x40;
constexpr unsigned kError = 0x80;
}  // namespace loq1

// One per traced function or call site (static storage). `flags` is valid after LOQ1_Sync.
struct LOQ1_Block {
  const char* file;
  const char* function;
  unsigned flags = 0;
};

// Refreshes and returns the block's flags from the process-wide level. Thread-safe and cheap (an
// atomic load once the setting has been read).
unsigned LOQ1_Sync(LOQ1_Block* block);

// Writes "Entry" or "Exit" for the block's function when its flags have kEntryExit.
void LOQ1_Event(LOQ1_Block* block, bool entry);

// Writes one line at the given level bit (the bit is only recorded; callers test flags first).
// A trailing newline in the format is not doubled.
void LOQ1_Printf(unsigned level, const char* format, ...) __attribute__((format(printf, 2, 3)));
void LOQ1_VPrintf(unsigned level, const char* format, va_list args);

// Hex dump of `length` bytes with a title line, at level kDump.
void LOQ1_Dump(const char* title, const void* data, size_t length);

// Current process-wide level (after reading ZYT_TRACE when not yet read).
unsigned LOQ1_Level();

// Re-reads the trace setting from `setting` (same syntax as ZYT_TRACE; nullptr reads the
// environment again). Every block takes the new level at its next LOQ1_Sync.
void LOQ1_Configure(const char* setting);

// The file that a trace setting (ZYT_TRACE syntax) names, or "" when it names none (standard
// error). For a sink that passes the lines it does not take on to where the setting sends them.
std::string LOQ1_SettingFile(const char* setting);

// A sink receives (level bit, line without newline). Pass an empty function to remove it.
using LOQ1_Sink = std::function<void(unsigned level, const std::string& line)>;
void LOQ1_SetSink(LOQ1_Sink sink);

// Convenience used throughout the code:
//   LOQ1_TRACE(loq1::kError, "Error: bad <%s>", name);   // guarded printf with its own block
//   LOQ1_SCOPE();                                         // Entry/Exit lines for this function
#define LOQ1_TRACE(level, ...)                                                  \
  do {                                                                          \
    static LOQ1_Block loq1_site_block_{__FILE__, __func__};                     \
    if (LOQ1_Sync(&loq1_site_block_) & (level)) LOQ1_Printf((level), __VA_ARGS__); \
  } while (0)

// True when any of `level`'s bits are traced now (for work done only to build a trace line).
bool LOQ1_On(unsigned level);

class LOQ1_ScopeGuard {
 public:
  explicit LOQ1_ScopeGuard(LOQ1_Block* block) : block_(block) { LOQ1_Event(block_, true); }
  ~LOQ1_ScopeGuard() { LOQ1_Event(block_, false); }
  LOQ1_ScopeGuard(const LOQ1_ScopeGuard&) = delete;
  LOQ1_ScopeGuard& operator=(const LOQ1_ScopeGuard&) = delete;

 private:
  LOQ1_Block* block_;
};
#define LOQ1_SCOPE()                                            \
  static LOQ1_Block loq1_scope_block_{__FILE__, __func__};      \
  LOQ1_ScopeGuard loq1_scope_guard_(&loq1_scope_block_)

// Environment of the base library: the value of `name`, or `fallback` when unset.
// The result stays valid for the life of the process (values are kept, never freed).
const char* VEN1_GetEnv(const char* name, const char* fallback);
