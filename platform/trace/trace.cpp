/*
 * Writes trace lines to a sink, a file or stderr, filtered by a bit mask of levels. The first call
 * that needs the level reads ZYT_TRACE, unless LOQ1_Configure has already set it. Entry and exit
 * events, formatted text and dumps all end in LOQ1_VPrintf, which builds one line and passes it to
 * writeLine. That function checks the level and writes under the state's mutex, so lines from
 * several threads do not mix.
 */
#include "platform/trace/trace.h"

#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <string_view>
#include <vector>

namespace {

struct TraceState {
  std::mutex mutex;  // guards file, sink and the environment cache
  std::atomic<unsigned> level{loq1::kError};
  std::atomic<bool> configured{false};
  FILE* file = nullptr;  // owned when not stderr
  LOQ1_Sink sink;
  // VEN1_GetEnv results live as long as the process: one stored copy per distinct value.
  std::map<std::string, std::deque<std::string>> envValues;
};

TraceState& state() {
  static TraceState* s = new TraceState();  // never destroyed: threads may trace during exit
  return *s;
}

// Takes a name or a number in C notation, so "detail" and "0x93" give the same bits. Only the low
// eight bits count: 300 gives 44. An empty word or trailing characters fall back to kError.
unsigned parseLevel(std::string_view word) {
  struct Named {
    const char* name;
    unsigned bits;
  };
  static const Named kNamed[] = {
      {"none", 0}, {"error", 0x80}, {"flow", 0x90}, {"detail", 0x93}, {"all", 0xFF}};
  for (const auto& n : kNamed) {
    if (word == n.name) return n.bits;
  }
  std::string text(word);
  char* end = nullptr;
  unsigned long value = std::strtoul(text.c_str(), &end, 0);
  if (end == text.c_str() || *end != '\0') return loq1::kError;
  return static_cast<unsigned>(value & 0xFF);
}

// The caller holds the mutex. That is why the environment is read with std::getenv by the callers:
// VEN1_GetEnv would lock the same mutex again.
void applySetting(TraceState& s, const char* setting) {
  unsigned level = loq1::kError;
  FILE* file = nullptr;
  if (setting != nullptr && *setting != '\0') {
    std::string_view text(setting);
    level = parseLevel(text.substr(0, text.find(',')));
    std::string path = LOQ1_SettingFile(setting);
    if (!path.empty()) {
      file = std::fopen(path.c_str(), "a");
      if (file == nullptr) {
        std::fprintf(stderr, "Warning: trace file <%s> cannot be opened; tracing to stderr\n",
                     path.c_str());
      }
    }
  }
  if (s.file != nullptr) std::fclose(s.file);
  s.file = file;
  s.level.store(level);
  // Stored last, so a thread that sees configured set without taking the mutex also sees the new
  // level.
  s.configured.store(true);
}

void ensureConfigured() {
  TraceState& s = state();
  if (s.configured.load(std::memory_order_acquire)) return;
  std::lock_guard<std::mutex> lock(s.mutex);
  // Checked again because another thread may have configured the trace while this one waited;
  // applying the variable then would replace its setting.
  if (!s.configured.load()) applySetting(s, std::getenv("ZYT_TRACE"));
}

void writeLine(unsigned level, const std::string& line) {
  TraceState& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  // LOQ1_Printf formats without looking at the level, so this is where unwanted lines are dropped.
  if (!(s.level.load() & level)) return;
  if (s.sink) {
    // Called with the mutex held, so a sink must not trace, change the sink or configuration, or
    // call VEN1_GetEnv.
    s.sink(level, line);
    return;
  }
  FILE* out = s.file != nullptr ? s.file : stderr;
  std::fprintf(out, "%s\n", line.c_str());
  std::fflush(out);
}

}  // namespace

unsigned LOQ1_Sync(LOQ1_Block* block) {
  ensureConfigured();
  unsigned effective = state().level.load();
  // One static block per call site is shared by every thread that passes there.
  std::atomic_ref<unsigned>(block->flags).store(effective, std::memory_order_relaxed);
  return effective;
}

bool LOQ1_On(unsigned level) {
  ensureConfigured();
  TraceState& s = state();
  return (s.level.load() & level) != 0;
}

void LOQ1_Event(LOQ1_Block* block, bool entry) {
  if (!(LOQ1_Sync(block) & loq1::kEntryExit)) return;
  const char* file = std::strrchr(block->file, '/');
  // Only the file name is shown: "platform/trace/trace.cpp" becomes "trace.cpp".
  LOQ1_Printf(loq1::kEntryExit, "%s %s (%s)", entry ? "Entry" : "Exit", block->function,
              file != nullptr ? file + 1 : block->file);
}

void LOQ1_VPrintf(unsigned level, const char* format, va_list args) {
  va_list copy;
  va_copy(copy, args);
  // Measures the text first. The pass uses up its argument list, so it works on a copy and leaves
  // args for the real one.
  int needed = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  if (needed < 0) return;
  std::string line(static_cast<size_t>(needed) + 1, '\0');
  std::vsnprintf(line.data(), line.size(), format, args);
  // Cuts off the terminator that vsnprintf needed room for; trailing line ends go next, as
  // writeLine adds its own.
  line.resize(static_cast<size_t>(needed));
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  writeLine(level, line);
}

void LOQ1_Printf(unsigned level, const char* format, ...) {
  va_list args;
  va_start(args, format);
  LOQ1_VPrintf(level, format, args);
  va_end(args);
}

namespace {
// A dump shows wire bytes as they are, and take-action parameters carry "PASSWORD=secret": the
// secret is blanked out up to the next blank, zero or control byte.
std::vector<unsigned char> withPasswordsMasked(const unsigned char* bytes, size_t length) {
  static const char kKey[] = "PASSWORD=";
  const size_t keyLength = sizeof(kKey) - 1;
  std::vector<unsigned char> copy(bytes, bytes + length);
  // Written as a sum because length - keyLength would wrap around for data shorter than the key.
  for (size_t i = 0; i + keyLength <= length; ++i) {
    size_t k = 0;
    while (k < keyLength && std::toupper(copy[i + k]) == kKey[k]) ++k;
    if (k != keyLength) continue;
    size_t j = i + keyLength;
    while (j < length && copy[j] > ' ') copy[j++] = '*';
    // Goes on behind the masked value. "password=ab c" becomes "password=** c": the key matches in
    // either case and the length stays the same, so dump offsets still fit the data.
    i = j;
  }
  return copy;
}
}  // namespace

void LOQ1_Dump(const char* title, const void* data, size_t length) {
  if (!LOQ1_On(loq1::kDump)) return;
  std::vector<unsigned char> masked =
      withPasswordsMasked(static_cast<const unsigned char*>(data), length);
  const unsigned char* bytes = masked.data();
  // The address is that of the caller's data, though the bytes shown come from the masked copy.
  LOQ1_Printf(loq1::kDump, "%s: %zu bytes at %p", title != nullptr ? title : "dump", length, data);
  for (size_t offset = 0; offset < length; offset += 16) {
    // Three characters a byte and a final zero. Each snprintf below writes its zero where the next
    // byte's digits begin.
    char hex[16 * 3 + 1] = {};
    char ascii[17] = {};
    size_t n = length - offset < 16 ? length - offset : 16;
    for (size_t i = 0; i < n; ++i) {
      unsigned char c = bytes[offset + i];
      std::snprintf(hex + i * 3, 4, "%02X ", c);
      ascii[i] = std::isprint(c) ? static_cast<char>(c) : '.';
    }
    // Padding to 48 keeps the text column aligned on a short last row: 20 bytes give rows of 16
    // and 4.
    LOQ1_Printf(loq1::kDump, "  %08zX  %-48s %s", offset, hex, ascii);
  }
}

unsigned LOQ1_Level() {
  ensureConfigured();
  return state().level.load();
}

void LOQ1_Configure(const char* setting) {
  TraceState& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  // Applies at any time, even after the first use. Null reads the variable again, while an empty
  // text means errors only, to stderr.
  applySetting(s, setting != nullptr ? setting : std::getenv("ZYT_TRACE"));
}

std::string LOQ1_SettingFile(const char* setting) {
  if (setting == nullptr) return {};
  std::string_view text(setting);
  size_t comma = text.find(',');
  // Only the first comma separates, so a path may contain others. "detail" and "detail," both name
  // no file.
  if (comma == std::string_view::npos || comma + 1 >= text.size()) return {};
  return std::string(text.substr(comma + 1));
}

void LOQ1_SetSink(LOQ1_Sink sink) {
  TraceState& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.sink = std::move(sink);
}

const char* VEN1_GetEnv(const char* name, const char* fallback) {
  TraceState& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  const char* value = std::getenv(name);
  if (value == nullptr) return fallback;
  // A deque does not move its elements when it grows at the end, so pointers handed out earlier
  // stay valid. A repeated value reuses its copy, so storage grows only with distinct values.
  auto& kept = s.envValues[name];
  for (const auto& v : kept) {
    if (v == value) return v.c_str();
  }
  kept.emplace_back(value);
  return kept.back().c_str();
}
