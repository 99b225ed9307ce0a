/*
 * Formats log lines and sends them to one destination, chosen again for each write. The level
 * functions pass their arguments to writeLog, which puts a prefix in front and hands the line to
 * emit; emit prefers a sink, then standard output in debug mode, then the file. They share one
 * LogState: initLog sets its mode and path, and setLogLine must run just before a log call, since
 * the prefix takes its line number from there. cleanOldLogs works on a different directory and
 * uses the log only to name the file it deletes.
 */
#include "patch/log.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <system_error>
#include <utility>

#include "patch/messages.h"
#include "patch/util.h"
#include "platform/fileaccess/checked_open.h"

namespace {

struct LogState {
  bool debug = false;
  std::string path;
  int line = 0;
  LogSink sink;
};

LogState& state() {
  static LogState s;
  return s;
}

// Indexed by LogLevel, so the order must follow the enum.
const char* const kLevelTexts[] = {"ERROR", "INFO ", "TRACE"};

const char* baseName(const char* file) {
  const char* slash = std::strrchr(file, '/');
  return slash != nullptr ? slash + 1 : file;
}

// Two passes: the first measures, the second writes. The first uses up its va_list, so it gets a
// copy and `arguments` stays fresh for the second. One extra byte holds the terminator and is cut
// off afterwards: "3 items" measures 7, is written into 8 and resized to 7.
std::string vformat(const char* format, va_list arguments) {
  va_list copy;
  va_copy(copy, arguments);
  int length = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  if (length <= 0) return std::string();
  std::string text(static_cast<size_t>(length) + 1, '\0');
  std::vsnprintf(text.data(), text.size(), format, arguments);
  text.resize(static_cast<size_t>(length));
  return text;
}

// Goes straight to standard error, because logging the failure would come back to emit and fail
// again.
void cantWrite() {
  std::fprintf(stderr, "%s\n", formatMessage("LOG_CANT_WRITE", state().path).c_str());
  std::fflush(stderr);
}

// Writes `text` (whole lines with their line ends) to the log's destination.
void emit(const std::string& text) {
  LogState& s = state();
  if (s.sink) {
    std::string line = text;
    while (!line.empty() && line.back() == '\n') line.pop_back();
    s.sink(line);
    return;
  }
  if (s.debug) {
    std::fputs(text.c_str(), stdout);
    std::fflush(stdout);
    return;
  }
  // Never waits on a FIFO put where the log belongs.
  FILE* file = s.path.empty() ? nullptr : fileaccess::openWritableStream(s.path, true);
  if (file == nullptr) {
    cantWrite();
    return;
  }
  // A short line may sit in the stream's buffer until fclose, so a full disk can show up only
  // there. fclose stands first in the condition so that the file is closed even after a short
  // write.
  bool written = std::fwrite(text.data(), 1, text.size(), file) == text.size();
  if (std::fclose(file) != 0 || !written) cantWrite();
}

// The build date as month/day/two-digit year, from the compiler's "Mmm dd yyyy".
std::string buildDate() {
  static const char months[] = "JanFebMarAprMayJunJulAugSepOctNovDec";
  const char* date = __DATE__;
  int month = 0;
  for (int m = 0; m < 12; ++m) {
    if (std::strncmp(months + 3 * m, date, 3) == 0) month = m + 1;
  }
  // __DATE__ pads a day below 10 with a blank, which atoi skips. The year begins at offset 7, so
  // offset 9 gives its last two digits.
  int day = std::atoi(date + 4);
  char text[16];
  std::snprintf(text, sizeof text, "%02d/%02d/%.2s", month, day, date + 9);
  return text;
}

}  // namespace

void initLog() {
  LogState& s = state();
  s.debug = std::getenv("PATCH_DEBUG") != nullptr;
  s.path.clear();
  if (!s.debug) {
    std::string directory = getHome() + "patchlogs";
    // A failure here is not lost: opening the file in emit then fails and reports it.
    std::error_code ignored;
    std::filesystem::create_directory(directory, ignored);
    s.path = directory + "/mendrix.log";
  }
  char header[2048];
  std::snprintf(header, sizeof header,
                "=============================================================================="
                "\n YTR Patch Log File\n   System Name: %s\n   User Name:   %s\n"
                "   Process ID:  %d\n   Build Date:  %s %s\n"
                "=============================================================================="
                "\n",
                Util::getComputerName().c_str(), Util::getUserName().c_str(),
                static_cast<int>(::getpid()), buildDate().c_str(), __TIME__);
  emit(header);
}

void setLogLine(int line) { state().line = line; }

void writeLog(LogLevel level, const char* file, const char* format, va_list arguments) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char time[16];
  std::strftime(time, sizeof time, "%H:%M:%S", &local);
  char prefix[64 + 256];
  std::snprintf(prefix, sizeof prefix, "%s %s (%.255s,%d): ", kLevelTexts[level], time,
                baseName(file), state().line);
  emit(prefix + vformat(format, arguments) + "\n");
}

#define PATCH_DEFINE_LEVEL(function, level)                 \
  void function(const char* file, const char* format, ...) { \
    va_list arguments;                                       \
    va_start(arguments, format);                             \
    writeLog(level, file, format, arguments);                \
    va_end(arguments);                                       \
  }
PATCH_DEFINE_LEVEL(logError, kLogError)
PATCH_DEFINE_LEVEL(logInfo, kLogInfo)
PATCH_DEFINE_LEVEL(logTrace, kLogTrace)
#undef PATCH_DEFINE_LEVEL

void reportError(const char* file, ErrorInfo* error, int32_t code, const std::string& message) {
  logError(file, "%s", message.c_str());
  if (error != nullptr) {
    error->code = code;
    error->message = message;
  }
}

LogScope::LogScope(const char* file, int line, const char* name)
    : file_(file), line_(line), name_(name) {
  setLogLine(line_);
  logTrace(file_, "%s entry", name_);
}

LogScope::~LogScope() {
  // Calls inside the scope have moved the shared line number, so it is set back to the line that
  // opened the scope.
  setLogLine(line_);
  logTrace(file_, "%s exit", name_);
}

void cleanOldLogs() {
  namespace fs = std::filesystem;
  std::error_code failure;
  fs::directory_iterator entries(getHome() + "logs", failure);
  if (failure) return;
  int count = 0;
  fs::path oldest;
  fs::file_time_type oldestTime;
  for (; entries != fs::directory_iterator(); entries.increment(failure)) {
    if (failure) return;
    const fs::directory_entry& entry = *entries;
    std::error_code ignored;
    if (!entry.is_regular_file(ignored)) continue;
    std::string name = entry.path().filename().string();
    // 8 characters of prefix and 4 of suffix make 12. The size test comes first so that size() - 4
    // cannot wrap round for a shorter name.
    if (name.size() < 12 || name.compare(0, 8, "mendrix_") != 0 ||
        name.compare(name.size() - 4, 4, ".log") != 0) {
      continue;
    }
    fs::file_time_type modified = entry.last_write_time(ignored);
    if (ignored) continue;
    ++count;
    if (oldest.empty() || modified < oldestTime) {
      oldest = entry.path();
      oldestTime = modified;
    }
  }
  // At most one file goes per call: 11 leave 10, 12 leave 11.
  if (count > 10) {
    PATCH_LOG_TRACE("Deleting old file: %s", oldest.c_str());
    fs::remove(oldest, failure);
  }
}

std::string logPath() { return state().path; }

LogSink setLogSink(LogSink sink) { return std::exchange(state().sink, std::move(sink)); }
