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
  // "_" lies between the upper- and lower-case letters: as upper case it sorts after "A".
  EXPECT_LT(compareIgnoringCase("a", "_"), 0);
  EXPECT_LT(compareIgnoringCase("ab", "abc"), 0);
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
    std::ofstream(root_ + "exact.ver") << "x";
    std::ofstream(root_ + "EXACT.ver") << "y";
  }
  void TearDown() override { fs::remove_all(root_); }

  std::string root_;
};

TEST_F(CaseLookupTest, FindsTheExactNameFirstThenTheFirstInByteOrder) {
  EXPECT_EQ(findEntryIgnoringCase(root_, "exact.ver"), root_ + "exact.ver");
  EXPECT_EQ(findEntryIgnoringCase(root_, "Exact.ver"), root_ + "EXACT.ver");
  EXPECT_EQ(findEntryIgnoringCase(root_, "new.ver"), root_ + "new.ver");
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
