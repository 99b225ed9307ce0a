// The patch installer's log.
//
// One file per installation home, getHome() + "patchlogs/mendrix.log", opened, appended to and
// closed for every line so that nothing is lost when a child runs or the process ends abruptly.
// With the environment variable PATCH_DEBUG set (any value) everything goes to standard output
// instead and no "patchlogs" directory is made. A line that cannot be written is replaced by
// "Unable to write to log file: <path>" on standard error and the run goes on; so is every line
// written before initLog.
//
// Line shape: "<level> <HH:MM:SS> (<source file>,<line>): <text>", level "ERROR", "INFO " or
// "TRACE". There is no level filter.
//
// The installer runs on one thread; the log keeps process-wide state without a lock.
#pragma once

#include <cstdarg>
#include <functional>
#include <string>

#include "patch/errorinfo.h"

enum LogLevel { kLogError = 0, kLogInfo = 1, kLogTrace = 2 };

// Chooses the destination from PATCH_DEBUG and getHome(), makes the "patchlogs" directory and
// writes the header. Called once at start-up, after the home is set; a later call starts over.
void initLog();

// The line number that the next log call names. The PATCH_LOG_* macros set it.
void setLogLine(int line);

// One line at the level; `file` is the calling source file (its base name is shown).
void logError(const char* file, const char* format, ...) __attribute__((format(printf, 2, 3)));
void logInfo(const char* file, const char* format, ...) __attribute__((format(printf, 2, 3)));
void logTrace(const char* file, const char* format, ...) __attribute__((format(printf, 2, 3)));
void writeLog(LogLevel level, const char* file, const char* format, va_list arguments);

#define PATCH_LOG_ERROR(...) (setLogLine(__LINE__), logError(__FILE__, __VA_ARGS__))
#define PATCH_LOG_INFO(...) (setLogLine(__LINE__), logInfo(__FILE__, __VA_ARGS__))
#define PATCH_LOG_TRACE(...) (setLogLine(__LINE__), logTrace(__FILE__, __VA_ARGS__))

// A failure: `message` (a formatted catalogue text, never used as a format) is written as an
// ERROR line and stored with `code` in *error when error is not null.
void reportError(const char* file, ErrorInfo* error, int32_t code, const std::string& message);
#define PATCH_REPORT_ERROR(error, code, message) \
  (setLogLine(__LINE__), reportError(__FILE__, (error), (code), (message)))

// Writes "<name> entry" when made and "<name> exit" when it goes out of scope.
class LogScope {
 public:
  LogScope(const char* file, int line, const char* name);
  ~LogScope();
  LogScope(const LogScope&) = delete;
  LogScope& operator=(const LogScope&) = delete;

 private:
  const char* file_;
  int line_;
  const char* name_;
};
#define PATCH_LOG_SCOPE(name) LogScope patch_log_scope_(__FILE__, __LINE__, (name))

// Deletes the oldest "mendrix_*.log" file of getHome() + "logs" when there are more than 10.
void cleanOldLogs();

// The log file's path; empty in debug mode and before initLog.
std::string logPath();

// Tests and fuzz targets: while a sink is set, each whole line (prefix and text, no line end)
// goes to it instead of the file or standard output. An empty function removes it. Gives the
// sink set before.
using LogSink = std::function<void(const std::string& line)>;
LogSink setLogSink(LogSink sink);
