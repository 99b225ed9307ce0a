/*
 * Runs the file name parser over one table of good names and one of bad names. Good names are
 * checked through the getters, bad ones through isValid() and the trace line that gives the
 * reason. Two closing checks pin down which members an invalid name still fills.
 */
#include "patch/patchfilename.h"

#include <gtest/gtest.h>

#include "patch/testsupport/test_support.h"

namespace {

using patch_testing::LogCapture;

// The last two rows show that repeated, leading and trailing "_" add no pieces. "fp1.a.b" is cut
// at its first dot, "fp1." passes with nothing after the dot, and "ZEH" keeps its case.
TEST(PatchFileNameTest, ValidNames) {
  const struct {
    const char* name;
    const char* product;
    const char* platform;
    const char* fullPlatform;
    const char* target;
    const char* fixpack;
  } cases[] = {
      {"zeh_li6243_pexa_fp0001.tar", "zeh", "li", "li6243", "pexa", "fp0001"},
      {"zeh_lia266_qova_fp2.cab", "zeh", "lia", "lia266", "qova", "fp2"},
      {"z01_ls3263_qopi_fp1.a.b", "z01", "ls", "ls3263", "qopi", "fp1"},
      {"ZEH_lx8266_qolu_fp1.", "ZEH", "lx", "lx8266", "qolu", "fp1"},
      {"abc_lpp_qire_fp1.x", "abc", "lpp", "lpp", "qire", "fp1"},
      {"abc_vyn10_pexa_f.x", "abc", "vyn", "vyn10", "pexa", "f"},
      {"abc_hp11_pexa_f.x", "abc", "hp", "hp11", "pexa", "f"},
      {"abc_sol606_pexa_f.x", "abc", "sol", "sol606", "pexa", "f"},
      {"abc_winnt_pexa_f.x", "abc", "winnt", "winnt", "pexa", "f"},
      {"abc_winnt64_pexa_f.x", "abc", "winnt64", "winnt64", "pexa", "f"},
      {"abc_unixware_pexa_f.x", "abc", "unixware", "unixware", "pexa", "f"},
      {"zeh__li6243___pexa_fp0001.tar", "zeh", "li", "li6243", "pexa", "fp0001"},
      {"_zeh_li6243_pexa_fp0001.tar_", "zeh", "li", "li6243", "pexa", "fp0001"},
  };
  for (const auto& c : cases) {
    PatchFileName name(c.name);
    EXPECT_TRUE(name.isValid()) << c.name;
    EXPECT_EQ(name.getProduct(), c.product) << c.name;
    EXPECT_EQ(name.getPlatform(), c.platform) << c.name;
    EXPECT_EQ(name.getFullPlatform(), c.fullPlatform) << c.name;
    EXPECT_EQ(name.getTarget(), c.target) << c.name;
    EXPECT_EQ(name.getFixpack(), c.fixpack) << c.name;
  }
}

// Rows follow the order of the parser's checks: piece count, product, platform, target, dot. Each
// row is good up to the piece under test, because an earlier fault would log a different text.
TEST(PatchFileNameTest, InvalidNames) {
  const struct {
    const char* name;
    const char* trace;
  } cases[] = {
      {"zeh_li6243_pexa", "invalid patch file name: zeh_li6243_pexa"},
      {"zeh_li6243_pexa_fp1.tar_x", "invalid patch file name: zeh_li6243_pexa_fp1.tar_x"},
      {"", "invalid patch file name: "},
      {"zehx_li6243_pexa_fp1.tar", "invalid product in patch file name: zehx_li6243_pexa_fp1.tar"},
      {"ze_li6243_pexa_fp1.tar", "invalid product in patch file name: ze_li6243_pexa_fp1.tar"},
      {"../_li6243_pexa_fp1.tar", "invalid product in patch file name: ../_li6243_pexa_fp1.tar"},
      {"z.h_li6243_pexa_fp1.tar", "invalid product in patch file name: z.h_li6243_pexa_fp1.tar"},
      {"z h_li6243_pexa_fp1.tar", "invalid product in patch file name: z h_li6243_pexa_fp1.tar"},
      {"zeh_aix533_pexa_fp1.tar", "invalid platform architecture in patch file name: aix533"},
      {"zeh_LI6243_pexa_fp1.tar", "invalid platform architecture in patch file name: LI6243"},
      {"zeh_li6243_PEXA_fp1.tar", "Invalid target: PEXA"},
      {"zeh_li6243_pexa2_fp1.tar", "Invalid target: pexa2"},
      {"zeh_li6243_pexa_fp0001", "invalid fixpack level in patch file name: fp0001"},
  };
  for (const auto& c : cases) {
    // The capture has to exist before the name is built, since the constructor does the logging.
    // One per case ties the expected text to that case.
    LogCapture log;
    PatchFileName name(c.name);
    EXPECT_FALSE(name.isValid()) << c.name;
    EXPECT_TRUE(log.has(c.trace)) << c.name;
  }
  PatchFileName noDot("zeh_li6243_pexa_fp0001");
  EXPECT_EQ(noDot.getFixpack(), "fp0001");  // kept whole
  // The platform is stored before its family is refused, so the getter still returns it.
  PatchFileName badPlatform("zeh_aix533_pexa_fp1.tar");
  EXPECT_EQ(badPlatform.getPlatform(), "aix533");
}

}  // namespace
