// Test helper: while alive, sets the trace level and collects every traced line.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "platform/trace/trace.h"

// Collects traced lines in a vector from construction to destruction, by setting the level and
// then installing a sink. The sink and the queries take the same mutex, so other threads may trace
// while a test looks. Level and sink are process-wide, so captures must not overlap.
class TraceCapture {
 public:
  explicit TraceCapture(const char* levelSetting = "all") {
    LOQ1_Configure(levelSetting);
    LOQ1_SetSink([this](unsigned level, const std::string& line) {
      std::lock_guard<std::mutex> lock(mutex_);
      lines_.push_back({level, line});
    });
  }
  ~TraceCapture() {
    // The sink goes first because it points at this object. The level then stays at none; the
    // earlier one is not restored.
    LOQ1_SetSink(nullptr);
    LOQ1_Configure("none");
  }
  TraceCapture(const TraceCapture&) = delete;
  TraceCapture& operator=(const TraceCapture&) = delete;

  struct Line {
    unsigned level;
    std::string text;
  };
  std::vector<Line> lines() const {
    // The lock covers the copy, so the caller gets a snapshot that later lines don't change.
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }
  // True when some line contains `fragment` (at any level when `level` is 0).
  bool contains(const std::string& fragment, unsigned level = 0) const {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& l : lines_) {
      if ((level == 0 || l.level == level) && l.text.find(fragment) != std::string::npos) return true;
    }
    return false;
  }
  size_t count(const std::string& fragment) const {
    std::lock_guard<std::mutex> lock(mutex_);
    size_t n = 0;
    for (const auto& l : lines_) n += l.text.find(fragment) != std::string::npos;
    return n;
  }
  void clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Line> lines_;
};
