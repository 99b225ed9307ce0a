// Test helper: while alive, VEN1_GetTime answers the time this object holds.
#pragma once

#include <atomic>
#include <ctime>

#include "platform/base/base.h"

class ScopedClock {
 public:
  explicit ScopedClock(time_t now) : now_(now) {
    VEN1_SetClockHook([this] { return now_.load(); });
  }
  ~ScopedClock() { VEN1_SetClockHook(nullptr); }
  ScopedClock(const ScopedClock&) = delete;
  ScopedClock& operator=(const ScopedClock&) = delete;

  void set(time_t now) { now_.store(now); }
  void advance(time_t seconds) { now_.fetch_add(seconds); }

 private:
  std::atomic<time_t> now_;
};

#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

// Test helper: sets (or, with nullptr, unsets) environment variables and puts the old values back
// when it goes out of scope. Tests only: setenv is not safe while other threads read the
// environment.
class ScopedEnvironment {
 public:
  ScopedEnvironment() = default;
  ScopedEnvironment(const char* name, const char* value) { set(name, value); }
  ~ScopedEnvironment() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) {
        setenv(it->first.c_str(), it->second->c_str(), 1);
      } else {
        unsetenv(it->first.c_str());
      }
    }
  }
  ScopedEnvironment(const ScopedEnvironment&) = delete;
  ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

  ScopedEnvironment& set(const char* name, const char* value) {
    const char* old = std::getenv(name);
    saved_.emplace_back(name, old != nullptr ? std::optional<std::string>(old) : std::nullopt);
    if (value != nullptr) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
    return *this;
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Test helper: sets TZ (re-read with tzset) and puts the old zone back when it goes out of scope.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* zone) {
    environment_.emplace("TZ", zone);
    tzset();
  }
  ~ScopedTimeZone() {
    environment_.reset();
    tzset();
  }
  ScopedTimeZone(const ScopedTimeZone&) = delete;
  ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

 private:
  std::optional<ScopedEnvironment> environment_;
};
