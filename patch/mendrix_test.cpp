/*
 * Checks the command-line grammar and the publishing of the home directory, without running an
 * installation. The grammar test feeds word lists to the parser and compares the job, home and
 * path it returns. The home test works on a real temporary directory and reads the result back
 * both from the environment and through getHome().
 */
#include "patch/mendrix.h"

#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "patch/testsupport/test_support.h"
#include "patch/util.h"

namespace {

using patch_testing::ScopedEnv;
using patch_testing::TempDir;

// The refused rows cover a missing value, a repeated -h, two jobs, an unknown option, a capital
// -H, a fifth word and no words at all.
TEST(MendrixCommandLineTest, GrammarTakesThePairsInEitherOrder) {
  struct Case {
    std::vector<std::string> words;
    std::optional<MendrixJob> job;  // nullopt: the usage text
    std::string home, path;
  } cases[] = {
      {{"-h", "H", "-i", "P"}, MendrixJob::kInstall, "H", "P"},
      {{"-t", "P", "-h", "H"}, MendrixJob::kTest, "H", "P"},
      {{"-h", "H", "-vi", "P"}, MendrixJob::kValidate, "H", "P"},
      {{"whatever", "H", "-utest"}, MendrixJob::kUnitTest, "H", ""},
      {{"-h", "H", "-i"}, std::nullopt, "", ""},
      {{"-h", "H", "-h", "H"}, std::nullopt, "", ""},
      {{"-i", "P", "-t", "P"}, std::nullopt, "", ""},
      {{"-h", "H", "-x", "P"}, std::nullopt, "", ""},
      {{"-H", "H", "-i", "P"}, std::nullopt, "", ""},
      {{"-h", "H", "-i", "P", "-t"}, std::nullopt, "", ""},
      {{}, std::nullopt, "", ""},
  };
  for (const Case& c : cases) {
    std::optional<MendrixCommandLine> line = parseCommandLine(c.words);
    // Must be an ASSERT: the checks below dereference both optionals.
    ASSERT_EQ(line.has_value(), c.job.has_value()) << c.words.size();
    if (!line) continue;
    EXPECT_EQ(line->job, *c.job);
    EXPECT_EQ(line->home, c.home);
    EXPECT_EQ(line->path, c.path);
  }
}

// setHome() writes to the environment of the whole test process, hence the ScopedEnv on
// BRISK_HOME.
TEST(MendrixHomeTest, PublishedAbsoluteWithASlashAndNeverQuoted) {
  TempDir dir;
  std::filesystem::create_directories(dir.path() / "with blank");
  ScopedEnv home("BRISK_HOME", std::nullopt);

  ASSERT_TRUE(setHome(dir.home() + "with blank"));
  EXPECT_EQ(std::string(::getenv("BRISK_HOME")), dir.home() + "with blank/");
  EXPECT_EQ(getHome(), dir.home() + "with blank/");

  // A relative home still names the same place after the working directory changes.
  const std::string before = Util::getCurrentDirectory();
  ASSERT_TRUE(Util::changeDirectory(dir.home()));
  EXPECT_TRUE(setHome("with blank"));
  // Going back before the check is the point: a home published as "with blank/" would now name
  // another place.
  ASSERT_TRUE(Util::changeDirectory(before));
  EXPECT_EQ(getHome(), dir.home() + "with blank/");

  // The expected text ends in "missing/" because the slash is added before the existence check.
  testing::internal::CaptureStderr();
  EXPECT_FALSE(setHome(dir.home() + "missing"));
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Invalid path to YTR home: " + dir.home() + "missing/\n");
}

}  // namespace
