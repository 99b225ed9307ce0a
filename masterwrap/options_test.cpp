/*
 * Checks the option scanner against a table of command lines and the usage text by its beginning.
 * Each row gives the words and the complete expected result, so a field that should have stayed at
 * its default is checked as well.
 */
#include "masterwrap/options.h"

#include <gtest/gtest.h>

namespace masterwrap {
namespace {

// An empty optional means that the option must not have been set, which differs from a port of 0.
struct Case {
  std::vector<std::string> words;
  bool error;
  bool version;
  unsigned flags;
  std::optional<int> port;
  bool noUdpPort;
  std::optional<std::string> configDir;
};

TEST(OptionsTest, ScansTwoCharacterWords) {
  // Rows with an error also fix what remains from before it: "-s" followed by "-pp" keeps
  // kOptionService.
  const Case cases[] = {
      {{}, false, false, 0, {}, false, {}},
      {{"-p", "161"}, false, false, 0, 161, false, {}},
      {{"/p", "0"}, false, false, 0, 0, false, {}},  // the first character may be any
      {{"-p", "65535", "-f", "/etc/q"}, false, false, 0, 65535, false, "/etc/q"},
      {{"-p", "-1"}, false, false, 0, {}, true, {}},
      {{"-p", "65536"}, true, false, 0, {}, false, {}},
      {{"-p", "70000"}, true, false, 0, {}, false, {}},
      {{"-p", "12a"}, true, false, 0, {}, false, {}},
      {{"-p", "+161"}, true, false, 0, {}, false, {}},
      {{"-p", "-2"}, true, false, 0, {}, false, {}},
      {{"-p"}, true, false, 0, {}, false, {}},
      {{"-f"}, true, false, 0, {}, false, {}},
      {{"-s"}, false, false, kOptionService, {}, false, {}},
      {{"-s", "-d"}, false, false, 0, {}, false, {}},
      {{"-c", "-u"}, false, false, kOptionC, {}, false, {}},
      {{"-x"}, true, false, 0, {}, false, {}},
      {{"-h"}, true, false, 0, {}, false, {}},
      {{"-S"}, true, false, 0, {}, false, {}},  // case matters
      {{"-sd"}, true, false, 0, {}, false, {}},
      {{"-s", "-pp"}, true, false, kOptionService, {}, false, {}},
      {{"-v", "-x"}, false, true, 0, {}, false, {}},  // the scan ends at "-v"
      {{"-x", "-v"}, true, false, 0, {}, false, {}},  // and at the first error
  };
  for (const Case& c : cases) {
    // The words in brackets identify the failing row, and an empty command line shows as nothing.
    std::string shown;
    for (const std::string& word : c.words) shown += "[" + word + "]";
    SCOPED_TRACE(shown);
    Options options = parseOptions(c.words);
    EXPECT_EQ(options.error, c.error);
    EXPECT_EQ(options.version, c.version);
    EXPECT_EQ(options.flags, c.flags);
    EXPECT_EQ(options.port, c.port);
    EXPECT_EQ(options.noUdpPort, c.noUdpPort);
    EXPECT_EQ(options.configDir, c.configDir);
  }
}

TEST(OptionsTest, UsageNamesTheProgram) {
  // rfind with position 0 can match only at the start, so a result of 0 means that the text begins
  // with this string.
  EXPECT_EQ(usageText("/opt/q/quimbo").rfind("Usage: /opt/q/quimbo -[fhpc]\n\n  -f <path>", 0), 0u);
  EXPECT_EQ(usageText("").rfind("Usage: veltro -[fhpc]", 0), 0u);
}

}  // namespace
}  // namespace masterwrap
