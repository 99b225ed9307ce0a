/*
 * Checks the two path functions with tables of inputs and expected results, including null and
 * empty arguments.
 */
#include "platform/agentutil/paths.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace {

namespace fs = std::filesystem;

TEST(Paths, ConstructFullyQualifiedName) {
  // Expected values are built from the real working directory, so the test passes wherever it is
  // started.
  const std::string cwd = fs::current_path().string();
  struct Case {
    const char* directory;
    const char* file;
    std::optional<std::string> expected;
  } cases[] = {
      {nullptr, "ABCCAT02", cwd + "/ABCCAT02"},
      {"", "ABCCAT02", cwd + "/ABCCAT02"},
      {"/var/lib/attr", "ABCATR02", "/var/lib/attr/ABCATR02"},
      {"/var/lib/attr/", "ABCATR02", "/var/lib/attr/ABCATR02"},
      {"rel/dir", "F", cwd + "/rel/dir/F"},
      {"/d", "name.with.dots", "/d/name.with.dots"},
      {"/d", "../CAT02", std::nullopt},  // would leave the directory
      {"/d", "a/b", std::nullopt},
      {"/d", "/etc/passwd", std::nullopt},
      {"/d", "..", std::nullopt},
      {"/d", ".", std::nullopt},
      {"/d", "", std::nullopt},
      {"/d", nullptr, std::nullopt},
  };
  for (const auto& c : cases) {
    // A null pointer must not reach std::string, so missing arguments are replaced by a marker in
    // the failure message.
    SCOPED_TRACE(std::string(c.directory != nullptr ? c.directory : "(none)") + " + " +
                 (c.file != nullptr ? c.file : "(null)"));
    // Comparing optionals covers both outcomes: a refused name must equal nullopt, an accepted one
    // the exact text.
    EXPECT_EQ(ZOX0_ConstructFullyQualifiedName(c.directory, c.file), c.expected);
  }
}

TEST(Paths, CheckPathSpec) {
  struct Case {
    const char* directory;
    const char* expected;
  } cases[] = {
      {"/opt/attrlib", "/opt/attrlib"}, {"/opt/attrlib/", "/opt/attrlib"},
      {"/opt/attrlib///", "/opt/attrlib"}, {"/", "/"}, {"///", "/"},
      {"relative/", "relative"}, {"", "."}, {nullptr, "."},
  };
  for (const auto& c : cases) {
    // Names the failing row; null is replaced here too, because the trace text is built from it.
    SCOPED_TRACE(c.directory != nullptr ? c.directory : "(null)");
    EXPECT_EQ(ZOX0_CheckPathSpec(c.directory), c.expected);
  }
}

}  // namespace
