/*
 * Formats log lines and writes them to standard output, an optional file and an optional sink.
 * Both logging calls end in writeLine, which drops lines by level and then holds one mutex across
 * all three outputs. The level is a separate atomic, so dropped lines never wait for that mutex.
 */
#include "adapter/log.h"

#include <time.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace brokal {
namespace {

std::atomic<int> configuredLevel{kDefaultLogLevel};
std::mutex logMutex;  // guards logPath and keeps lines whole
std::string logPath;
LogSink logSink;  // under logMutex

void appendToFile(const std::string& path, const std::string& text) {
  // Opening and closing around each text means that no buffered text stays behind between lines.
  FILE* file = std::fopen(path.c_str(), "a");
  if (file == nullptr) return;  // a file that does not open loses only its own lines
  std::fputs(text.c_str(), file);
  std::fclose(file);
}

void writeLine(int level, const std::string& stamp, const char* text) {
  if (level > configuredLevel.load()) return;
  std::lock_guard<std::mutex> hold(logMutex);
  std::printf("brokal: %s\n", text);
  std::fflush(stdout);
  if (!logPath.empty()) appendToFile(logPath, stamp + "brokal: " + text + "\n");
  // The sink runs with logMutex held, and the mutex is not recursive: a sink must not log, replace
  // itself or call logFilePath.
  if (logSink) logSink(level, text);
}

}  // namespace

void parseLogOptions(int argc, char** argv) {
  int level = kDefaultLogLevel;
  std::string path;
  for (int i = 1; i + 1 < argc; ++i) {
    if (argv[i] == nullptr || argv[i + 1] == nullptr) break;
    if (std::strcmp(argv[i], "-f") == 0) {
      path = std::string(argv[i + 1]).substr(0, kMaxLogPath);
      ++i;
    } else if (std::strcmp(argv[i], "-l") == 0) {
      char* end = nullptr;
      long value = std::strtol(argv[i + 1], &end, 10);
      // `end` moves only if a number was read, so "word" is ignored while "4x" counts as 4. A
      // value outside 1 to 5 keeps the level found so far.
      if (end != argv[i + 1] && value >= 1 && value <= 5) level = static_cast<int>(value);
      ++i;
    }
  }
  configuredLevel = level;
  std::lock_guard<std::mutex> hold(logMutex);
  // Without "-f" this clears the path, so parsing again also switches the file off.
  logPath = path;
  if (!logPath.empty()) appendToFile(logPath, logTimestamp() + "----------------------------------------\n");
}

void setLogSink(LogSink sink) {
  std::lock_guard<std::mutex> hold(logMutex);
  logSink = std::move(sink);
}

void setLogLevel(int level) { configuredLevel = level; }

int logLevel() { return configuredLevel.load(); }

std::string logFilePath() {
  std::lock_guard<std::mutex> hold(logMutex);
  return logPath;
}

std::string logTimestamp() {
  time_t now = time(nullptr);
  struct tm local;
  if (localtime_r(&now, &local) == nullptr) return "";
  char buffer[64];
  if (strftime(buffer, sizeof buffer, "%Y-%m-%d %H:%M:%S: ", &local) == 0) return "";
  return buffer;
}

void logMessage(int level, const char* format, ...) {
  std::string stamp = logTimestamp();
  char text[1024];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  writeLine(level, stamp, text);
}

void logFormatted(int level, const char* format, ...) {
  char text[2048];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  // Passing the text as an argument keeps a percent sign in it from being read as a conversion.
  logMessage(level, "%s", text);
}

}  // namespace brokal
