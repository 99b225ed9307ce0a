// The program log of brokal: lines "brokal: <text>" on standard output and, when a log file is
// set, "<time stamp>brokal: <text>" appended to that file. Levels 1 (most important) to 5
// (detail); a line is written when its level is at most the configured level (3 by default).
//
// Any thread may log; whole lines never interleave.
#pragma once

#include <cstdarg>
#include <functional>
#include <string>

namespace brokal {

constexpr int kLogError = 2;
constexpr int kLogDetail = 5;
constexpr int kDefaultLogLevel = 3;
constexpr size_t kMaxLogPath = 255;

// Reads "-f PATH" and "-l LEVEL" from the arguments after the program name (see README.md),
// setting the log level and file; with a file, appends the time stamp and a line of dashes.
void parseLogOptions(int argc, char** argv);

int logLevel();
std::string logFilePath();
// "%Y-%m-%d %H:%M:%S: " in local time; empty when the local time is not available.
std::string logTimestamp();

// Formats (at most 1023 characters) and writes one line at `level`.
void logMessage(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));
// Formats (at most 2047 characters) and logs the result as finished text.
void logFormatted(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Tests: while a sink is set, every line the level lets through also goes to it (level, text).
using LogSink = std::function<void(int level, const std::string& text)>;
void setLogSink(LogSink sink);
// Tests: sets the level as "-l" does.
void setLogLevel(int level);

}  // namespace brokal
