#include "platform/fileaccess/case_names.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

namespace fileaccess {
namespace {

namespace fs = std::filesystem;

TEST(CaseNamesTest, ChangesOnlyAsciiLetters) {
  EXPECT_EQ(lowerCase("ZeH_WiNNT.CAB"), "zeh_winnt.cab");
  EXPECT_EQ(upperCase("zeh_winnt.cab"), "ZEH_WINNT.CAB");
  EXPECT_EQ(lowerCase("\xC3\x84Z"), "\xC3\x84z");
  EXPECT_EQ(upperCase("\xC3\xA4z"), "\xC3\xA4Z");
}

TEST(CaseNamesTest, ComparesLettersAsUpperCase) {
  EXPECT_EQ(compareIgnoringCase("ZehWIQOT.ver", "zehwiqot.VER"), 0);
  EXPECT_LT(compareIgnoringCase("ab", "ABC"), 0);
  // Letters sort as upper case, so every letter comes before "_".
  EXPECT_LT(compareIgnoringCase("aZ", "a_"), 0);
  EXPECT_GT(compareIgnoringCase("b", "A"), 0);
}

class CaseLookupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/case_names_test.XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = std::string(pattern) + "/";
    fs::create_directories(root_ + "InstallYTR/VER");
    std::ofstream(root_ + "InstallYTR/VER/ZEHWIQOT.ver") << "x";
    std::ofstream(root_ + "InstallYTR/VER/zehwiqot.VER") << "y";
    fs::create_directories(root_ + "ver");
    fs::create_directories(root_ + "Sub");
    for (const char* name : {"ver/zehWIQOT.ver", "ver/KEEP.ver", "ver/keep.ver"})
      std::ofstream(root_ + name) << name;
  }
  void TearDown() override { fs::remove_all(root_); }

  std::string root_;
};

TEST_F(CaseLookupTest, FindsTheExactNameFirstThenTheFirstInByteOrder) {
  struct Case {
    const char* directory;
    const char* name;
    const char* found;
  } cases[] = {
      {"ver/", "ZEHWIQOT.ver", "ver/zehWIQOT.ver"},  // built name, other case on disk
      {"ver/", "zehWIQOT.ver", "ver/zehWIQOT.ver"},
      {"ver/", "keep.ver", "ver/keep.ver"},  // the exact name wins
      {"ver/", "Keep.ver", "ver/KEEP.ver"},  // else the first in byte order
      {"ver/", "zeyWIVHX.ver", "ver/zeyWIVHX.ver"},  // missing: the name as built
      {"", "sub", "Sub"},
      {"missing/", "x.ver", "missing/x.ver"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(findEntryIgnoringCase(root_ + c.directory, c.name), root_ + c.found) << c.name;
}

TEST_F(CaseLookupTest, APartComparedExactlyMustMatchAsWritten) {
  // Only an entry with the exact part spelled as asked is found; else the name as given.
  struct Case {
    const char* name;
    size_t exactFrom, exactLength;
    const char* found;
  } cases[] = {
      {"Keep.ver", 0, 4, "Keep.ver"},         {"keep.VER", 0, 4, "keep.ver"},
      {"ZEHWIQOT.ver", 3, 5, "zehWIQOT.ver"}, {"ZEHwiqot.ver", 3, 5, "ZEHwiqot.ver"},
      {"ZEHWIQOT.ver", 0, 3, "ZEHWIQOT.ver"}, {"zehWIQOT.VER", 0, 3, "zehWIQOT.ver"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(findEntryIgnoringCase(root_ + "ver/", c.name, c.exactFrom, c.exactLength),
              root_ + "ver/" + c.found)
        << c.name;
  }
}

TEST_F(CaseLookupTest, LooksUpEveryComponentOfAPath) {
  EXPECT_EQ(findPathIgnoringCase(root_, "installytr/ver/zehWIQOT.ver"),
            root_ + "InstallYTR/VER/ZEHWIQOT.ver");
  EXPECT_EQ(findPathIgnoringCase(root_.substr(0, root_.size() - 1), "InstallYTR/ver/"),
            root_ + "InstallYTR/VER/");
  // A missing component keeps its spelling and so does the rest.
  EXPECT_EQ(findPathIgnoringCase(root_, "installytr/Missing/zehWIQOT.ver"),
            root_ + "InstallYTR/Missing/zehWIQOT.ver");
}

}  // namespace
}  // namespace fileaccess
