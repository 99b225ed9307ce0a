// quimbo's command line: each option a word of exactly two characters whose second character
// selects (the first may be any). "-f <path>", "-p <port>", "-s", "-d", "-c", "-u", "-v".
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace masterwrap {

constexpr unsigned kOptionService = 0x1;  // bit 0: "-s" sets, "-d" clears
constexpr unsigned kOptionC = 0x4;        // bit 2: "-c" (no further use)

struct Options {
  unsigned flags = 0;
  std::optional<std::string> configDir;  // "-f"
  std::optional<int> port;               // "-p" 0 to 65535
  bool noUdpPort = false;                // "-p -1"
  bool version = false;                  // "-v": scanning stopped there
  bool error = false;                    // the usage text and -1
};

// Scans the words after the program name. The scan ends at the first error or at "-v".
Options parseOptions(const std::vector<std::string>& words);

// The usage text for the program path (or "veltro" when it is empty).
std::string usageText(const std::string& program);

}  // namespace masterwrap
