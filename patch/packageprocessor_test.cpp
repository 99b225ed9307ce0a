/*
 * Checks how a package path becomes a list of patches: which archive names count as applicable, in
 * what order the patches end up, what in a directory is passed over, and which code is reported
 * when nothing can be used. The fixture keeps an installation made of version files and a package
 * directory side by side in one temporary directory. A test writes the version files first and the
 * archives after them, and both must be in place before the call, which judges a patch by what is
 * installed at that moment. Package tests then read the list or the error record that
 * createProcessor leaves.
 */
#include "patch/packageprocessor.h"

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "patch/testsupport/fake_installer_tools.h"
#include "patch/testsupport/test_support.h"
#include "platform/cabinet/testsupport/cabinet_builder.h"

namespace {

namespace fs = std::filesystem;
using cabinet_testing::writeBytes;
using patch_testing::FakeInstallerTools;
using patch_testing::LogCapture;
using patch_testing::ScopedEnv;
using patch_testing::TempDir;

class PackageProcessorTest : public ::testing::Test {
 protected:
  // A package path that does not exist is refused with code 30, so the directory has to be there
  // before a test fills or loads it.
  PackageProcessorTest()
      : home_(dir_.home() + "home/"), packages_(dir_.home() + "packages/"),
        homeEnv_("BRISK_HOME", home_), tools_(home_) {
    fs::create_directories(packages_);
  }

  // The level is 06100000 in each version file, while archive() writes 06, 10, 00 and 01, which
  // reads 06100001: a patch from here is one level above what is installed.
  void versionFile(const std::string& name, const std::string& code, const std::string& id) {
    tools_.writeVersionFile(name, code, "Component " + code, "06100000", id);
  }
  // A gcab archive in the package directory holding "patch.ini" of product `code`.
  void archive(const std::string& name, const std::string& code) {
    std::string staging = dir_.home() + "staging/";
    writeBytes(staging + "patch.ini",
               "[ProductInfo]\nproductCode=" + code + "\npatchName=" + name +
                   "\npatchDescriptiveName=d\nproductVer=06\nproductRel=10\nproductMod=00\n"
                   "productLvl=01\n");
    std::string output;
    // EXPECT rather than ASSERT, so that a failed build still reaches the removal of the staging
    // directory; the tool's output is shown with the failure.
    EXPECT_TRUE(cabinet_testing::makeCabinetWithGcab(staging, {"patch.ini"}, packages_ + name,
                                                     false, &output))
        << output;
    fs::remove_all(staging);
  }

  // The declaration order matters, because members are initialised in it: home_ and packages_ are
  // built from dir_, homeEnv_ and tools_ from home_. Destruction runs the other way, so dir_
  // outlives the members that point into it.
  TempDir dir_;
  std::string home_;
  std::string packages_;
  ScopedEnv homeEnv_;
  FakeInstallerTools tools_;
};

TEST_F(PackageProcessorTest, ApplicableByNamePlatformAndVersionFiles) {
  versionFile("zexwiqot.VER", "EX", "ZEXWIQOT");  // any case
  versionFile("ZEWWICLI.ver", "EW", "ZEWWICLI");
  versionFile("ZEYWIVHX.ver", "EY", "ZEYWIVHX");
  versionFile("ZUVWIQAF.ver", "UV", "ZUVWIQAF");
  versionFile("ZAGWIQUG.ver", "AG", "ZAGWIQUG");
  struct Case {
    const char* name;
    bool applicable;
    const char* trace;  // "" for none expected
  } cases[] = {
      {"zex_winnt_pexa_fp0001.cab", true, ""},
      {"zex_WINNT_pexa_fp0001.cab", false, "Specified filename: zex_WINNT_pexa_fp0001.cab, is "
                                           "not a valid patch filename, therefore the file is "
                                           "not an applicable patch."},
      {"zex_li6243_pexa_fp0001.cab", false, "Platform specified in patch filename: li, does "
                                            "not match current platform: winnt. Patch is not "
                                            "applicable."},
      {"readme.txt", false, ""},
      {"zqq_winnt_pexa_fp0001.cab", false, "PEXA support not installed for: zqq"},
      {"zew_winnt_qire_fp0001.cab", true, ""},
      {"zab_winnt_qire_fp0001.cab", false, "QIRE support not installed for: zab"},
      {"zux_winnt_qova_fp0001.cab", false, "QOVA support not installed for: zux"},
      {"zag_winnt_qopi_fp0001.cab", true, ""},
      {"zab_winnt_qolu_fp0001.cab", false, "QOPI support not installed for: zab"},
  };
  // None of the named archives is created, so the answers come from the name and the version files
  // alone. For "zex" with "pexa" the file ZEXWIQOT.ver is wanted and found as zexwiqot.VER. "zux"
  // with "qova" fails although ZEYWIVHX.ver is there, because the version file must belong to the
  // same component.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh capture for each case keeps a line logged for an earlier name from satisfying this
    // one.
    LogCapture log;
    EXPECT_EQ(DCFPackageProcessor::isApplicable(home_, File(packages_ + c.name)), c.applicable);
    // An empty trace skips the log check; it does not demand silence.
    if (*c.trace != '\0') {
      EXPECT_TRUE(log.has(c.trace));
    }
  }

  // Without the portal desktop's own version file a "qolu" archive is passed over silently.
  fs::remove(home_ + "InstallYTR/ver/ZUVWIQAF.ver");
  // This is the file the last case above lacked. With it in place the refusal can only come from
  // the removed ZUVWIQAF.ver, so a "qolu" archive needs both.
  versionFile("ZABWIQAF.ver", "AB", "ZABWIQAF");
  LogCapture log;
  EXPECT_FALSE(
      DCFPackageProcessor::isApplicable(home_, File(packages_ + "zab_winnt_qolu_fp0001.cab")));
  for (const std::string& line : log.lines()) {
    EXPECT_EQ(line.find("support not installed"), std::string::npos) << line;
  }
}

TEST_F(PackageProcessorTest, PatchesAreSortedByTargetKeepingTheListingOrder) {
  versionFile("ZEWWICLI.ver", "EW", "ZEWWICLI");
  versionFile("ZEYWIVHX.ver", "EY", "ZEYWIVHX");
  versionFile("ZUXWIVHX.ver", "UX", "ZUXWIVHX");
  versionFile("ZAGWIQUG.ver", "AG", "ZAGWIQUG");
  versionFile("ZUVWIQAF.ver", "UV", "ZUVWIQAF");
  versionFile("ZAAWIQOT.ver", "AA", "ZAAWIQOT");
  versionFile("ZEXWIQOT.ver", "EX", "ZEXWIQOT");
  archive("zaa_winnt_pexa_fp0001.cab", "zaa");
  archive("zag_winnt_qopi_fp0001.cab", "zag");
  archive("zew_winnt_qire_fp0001.cab", "zew");
  archive("zex_winnt_pexa_fp0001.cab", "zex");
  archive("zuv_winnt_qolu_fp0001.cab", "zuv");
  archive("zux_winnt_qova_fp0001.cab", "zux");
  fs::create_directories(packages_ + "zzz_winnt_pexa_fp0001.cab");  // a directory: ignored
  // An empty registry of the test's own keeps components registered in the process out of the
  // checks.
  YTRComponentRegistry registry;

  ErrorInfo error;
  auto package = DCFPackageProcessor::createProcessor(packages_, &error, &registry);
  ASSERT_NE(package, nullptr) << error.message;

  std::vector<std::string> order;
  for (const auto& p : package->patchProcessors()) {
    order.push_back(fs::path(p->getPatchFilename()).filename().string());
  }
  // By name the zaa archive comes first, yet its target ranks last and moves it to fifth place.
  // The two "pexa" archives tie, so zaa stays ahead of zex as listed; an unstable sort could swap
  // them.
  EXPECT_EQ(order, (std::vector<std::string>{
                       "zew_winnt_qire_fp0001.cab", "zux_winnt_qova_fp0001.cab",
                       "zag_winnt_qopi_fp0001.cab", "zuv_winnt_qolu_fp0001.cab",
                       "zaa_winnt_pexa_fp0001.cab", "zex_winnt_pexa_fp0001.cab"}));
}

// A link to a directory inside the package directory is a subdirectory, ignored like one, even
// when it is named like an archive.
TEST_F(PackageProcessorTest, ALinkToADirectoryInThePackageIsIgnoredLikeASubdirectory) {
  versionFile("ZEXWIQOT.ver", "EX", "ZEXWIQOT");
  fs::create_directories(dir_.home() + "elsewhere");
  fs::create_directory_symlink(dir_.home() + "elsewhere", packages_ + "zex_winnt_pexa_fp0001.cab");
  YTRComponentRegistry registry;
  ErrorInfo error;
  // Code 31 rather than 32 shows that the link is not even counted as a file.
  EXPECT_EQ(DCFPackageProcessor::createProcessor(packages_, &error, &registry), nullptr);
  EXPECT_EQ(error.code, kErrorNoFiles);

  archive("zex_winnt_pexa_fp0002.cab", "zex");
  // Clears the 31 left by the first call, so that the 0 expected below belongs to the second.
  error = ErrorInfo();
  std::unique_ptr<DCFPackageProcessor> package =
      DCFPackageProcessor::createProcessor(packages_, &error, &registry);
  ASSERT_NE(package, nullptr) << error.message;
  EXPECT_EQ(error.code, 0);
}

// The name passes isApplicable, since ZEXWIQOT.ver is installed; only the contents are unusable.
// In a directory that failure is logged with the archive's path, and the caller sees 32.
TEST_F(PackageProcessorTest, UnreadableArchiveInADirectoryEndsTheWalkWithNoApplicable) {
  versionFile("ZEXWIQOT.ver", "EX", "ZEXWIQOT");
  writeBytes(packages_ + "zex_winnt_pexa_fp0001.cab", "not a cabinet");
  YTRComponentRegistry registry;
  LogCapture log;
  ErrorInfo error;
  EXPECT_EQ(DCFPackageProcessor::createProcessor(packages_, &error, &registry), nullptr);
  EXPECT_EQ(error.code, kErrorNoApplicable);
  EXPECT_TRUE(log.has("Error initializing patch: " + packages_ + "zex_winnt_pexa_fp0001.cab"));

  // Given directly, the archive's own code stands.
  error = ErrorInfo();
  EXPECT_EQ(DCFPackageProcessor::createProcessor(packages_ + "zex_winnt_pexa_fp0001.cab", &error,
                                                 &registry),
            nullptr);
  EXPECT_EQ(error.code, kErrorExtract);
}

}  // namespace
