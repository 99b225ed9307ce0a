// What the request-engine tests share: the process catalogue read from the fixture hub's ATR
// files, the fixture hub, Basic credentials and a manual clock. Tests only.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <string>

#include "platform/agentutil/clock.h"
#include "platform/hub/testsupport/fixture_hub.h"
#include "websvc/catalog.h"

namespace engine_testing {

// Points the attribute directory at the fixture hub's ATR files; call before the first
// WSQL_GetCatalog of the process.
inline const WSQL_Catalog& fixtureCatalog() {
  static const bool set = [] {
    setenv("QV_ATTRLIB", hub_testing::fixtureDirectory().c_str(), 1);
    return true;
  }();
  (void)set;
  return WSQL_GetCatalog();
}

inline std::string base64(const std::string& text) {
  static const char* kDigits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 2 < text.size(); i += 3) {
    uint32_t v = (uint8_t(text[i]) << 16) | (uint8_t(text[i + 1]) << 8) | uint8_t(text[i + 2]);
    for (int k = 18; k >= 0; k -= 6) out += kDigits[(v >> k) & 63];
  }
  if (i + 1 == text.size()) {
    uint32_t v = uint8_t(text[i]) << 16;
    out += kDigits[(v >> 18) & 63];
    out += kDigits[(v >> 12) & 63];
    out += "==";
  } else if (i + 2 == text.size()) {
    uint32_t v = (uint8_t(text[i]) << 16) | (uint8_t(text[i + 1]) << 8);
    out += kDigits[(v >> 18) & 63];
    out += kDigits[(v >> 12) & 63];
    out += kDigits[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

inline std::string basic(const std::string& user, const std::string& password) {
  return "Basic " + base64(user + ":" + password);
}

// Wall time that moves only when a test says so.
class ManualClock : public zox::Clock {
 public:
  TimePoint now() override { return TimePoint(std::chrono::seconds(seconds_.load())); }
  int64_t wallSeconds() override { return 1'000'000 + seconds_.load(); }
  void sleepFor(std::chrono::milliseconds) override {}
  void advance(int64_t seconds) { seconds_ += seconds; }

 private:
  std::atomic<int64_t> seconds_{0};
};

}  // namespace engine_testing
