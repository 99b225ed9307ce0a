/*
 * Turns the command line words into an Options value in one pass from left to right, and builds
 * the usage text. Options that take a value also consume the following word, which is why that
 * word escapes the two-character check. An error or "-v" returns at once with whatever was set
 * before it.
 */
#include "masterwrap/options.h"

#include <cstdio>

namespace masterwrap {

namespace {

// A port word: "-1", or 0 to 65535 in decimal digits; nullopt for anything else.
std::optional<int> portValue(const std::string& word) {
  if (word == "-1") return -1;
  // Five digits at most keep the sum below 100000, so it cannot overflow; 65536 passes here and is
  // refused by the range check.
  if (word.empty() || word.size() > 5) return std::nullopt;
  int value = 0;
  for (char c : word) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  if (value > 65535) return std::nullopt;
  return value;
}

}  // namespace

Options parseOptions(const std::vector<std::string>& words) {
  Options options;
  for (size_t index = 0; index < words.size(); ++index) {
    const std::string& word = words[index];
    if (word.size() != 2) {
      options.error = true;
      return options;
    }
    switch (word[1]) {
      case 'c':
        options.flags |= kOptionC;
        break;
      case 'd':
        options.flags &= ~kOptionService;
        break;
      case 's':
        options.flags |= kOptionService;
        break;
      case 'u':
        break;
      case 'v':
        options.version = true;
        return options;
      case 'f':
        if (index + 1 >= words.size()) {
          options.error = true;
          return options;
        }
        // The next word is taken whatever it looks like: "-f -s" makes "-s" the directory.
        options.configDir = words[++index];
        break;
      case 'p': {
        std::optional<int> port =
            index + 1 < words.size() ? portValue(words[++index]) : std::nullopt;
        if (!port) {
          options.error = true;
          return options;
        }
        // "-p -1" sets the flag and leaves port as it is.
        if (*port == -1) {
          options.noUdpPort = true;
        } else {
          options.port = *port;
        }
        break;
      }
      // "-h" ends up here too, since error is what asks for the usage text.
      default:
        options.error = true;
        return options;
    }
  }
  return options;
}

std::string usageText(const std::string& program) {
  // A program path too long for the buffer is cut by snprintf, which still ends the text with a
  // null.
  char text[4096 + 512];
  std::snprintf(text, sizeof text,
                "Usage: %s -[fhpc]\n\n"
                "  -f <path>  specifies the location of configuration files\n"
                "  -h         this message\n"
                "  -p <port>  specifies the UDP port on which to listen for SNMP requests\n\n",
                program.empty() ? "veltro" : program.c_str());
  return text;
}

}  // namespace masterwrap
