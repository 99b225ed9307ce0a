/*
 * Runs descriptor texts through PatchDescriptor and compares the getters, the error record and the
 * log with what each text should give. Most tests write a patch.ini into a temporary directory and
 * call parseFile, so the ini reader takes part too; the last one calls parse and getListProperty
 * directly on objects built in memory. The valid texts cover the normalising of codes, the order
 * of lists and absent optional parts. The invalid ones cover which property the record names when
 * something is missing or refused.
 */
#include "patch/patchdescriptor.h"

#include <gtest/gtest.h>

#include "patch/testsupport/test_support.h"

namespace {

using patch_testing::LogCapture;
using patch_testing::TempDir;
using Names = std::vector<std::string>;

// The smallest valid descriptor. It ends inside [ProductInfo], so a property line appended by a
// test still belongs to that section; further sections have to come after such lines.
const char kInfo[] =
    "[ProductInfo]\n"
    "productCode=aaa\n"
    "patchName=aaa_fp1\n"
    "patchDescriptiveName=Fix pack 1\n"
    "productVer=06\n"
    "productRel=20\n"
    "productMod=00\n"
    "productLvl=01\n";

// The descriptor's own self-test: every getter of a full descriptor.
TEST(PatchDescriptorTest, FullDescriptor) {
  TempDir dir;
  // The list value mixes a comma with a blank and two blanks in a row; both must count as one
  // separator, without empty entries between.
  std::string path = dir.write("patch.ini", std::string(kInfo) +
                                                "productBinArch = li6243, ls3263  lx8266\n"
                                                "productEXE=zaaagent\n"
                                                "[PreReqs]\n"
                                                "ui=06100000\n"
                                                "zab=06.20.00\n"
                                                "[Dependents]\n"
                                                "ux\n"
                                                "zdd\n"
                                                "[PrePatchCommands]\n"
                                                "prepatch2.sh\n"
                                                "prepatch1.sh\n"
                                                "[PreCommands]\n"
                                                "pre1.sh\n"
                                                "pre2.sh\n"
                                                "[PostCommands]\n"
                                                "post1.sh\n"
                                                "post2.sh\n");
  ErrorInfo error;
  std::unique_ptr<PatchDescriptor> d = PatchDescriptor::parseFile(path, &error);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(error.code, 0);
  EXPECT_EQ(d->getProductCode(), "aaa");
  EXPECT_EQ(d->getPatchName(), "aaa_fp1");
  EXPECT_EQ(d->getPatchDescriptiveName(), "Fix pack 1");
  // The parts 06, 20, 00 and 01 joined.
  EXPECT_EQ(d->getProductVersion().getVersionString(), "06200001");
  EXPECT_EQ(d->getProductBinArch(), (Names{"li6243", "ls3263", "lx8266"}));
  EXPECT_EQ(d->getProductEXE(), "zaaagent");
  // Sorted as written: "ui" before "zab".
  EXPECT_EQ(d->getPrereqs(), (Names{"zui", "zab"}));
  Version version;
  EXPECT_TRUE(d->getPrereqVersion("zab", &version));
  EXPECT_EQ(version.getVersionString(), "06200000");
  EXPECT_TRUE(d->getPrereqVersion("zui", &version));
  EXPECT_EQ(version.getVersionString(), "06100000");
  // A value unlike either prerequisite's, so that the failed lookup can be seen to leave it alone.
  // "ui" is the spelling in the file, but the stored code is "zui".
  version = Version("07000000");
  EXPECT_FALSE(d->getPrereqVersion("ui", &version));
  EXPECT_EQ(version.getVersionString(), "07000000");
  EXPECT_EQ(d->getDependents(), (Names{"zux", "zdd"}));
  EXPECT_EQ(d->getPrePatchCommands(), (Names{"prepatch2.sh", "prepatch1.sh"}));
  EXPECT_EQ(d->getPreCommands(), (Names{"pre1.sh", "pre2.sh"}));
  EXPECT_EQ(d->getPostCommands(), (Names{"post1.sh", "post2.sh"}));
}

TEST(PatchDescriptorTest, CodesAndCommands) {
  TempDir dir;
  std::string path = dir.write(
      "patch.ini",
      "[ProductInfo]\nproductCode=EH\npatchName=p\npatchDescriptiveName=d\n"
      "productVer=6\nproductRel=10\nproductMod=00\nproductLvl=05\n"
      "[PreReqs]\nzab=06100000\nZZ=06200000\nAB=06300000\n"
      "[Dependents]\nux=ignored\nUY\nux\n"
      "[PostCommands]\n"
      "  b.sh --level=3  \n"
      "setvar X=1\n"
      "a.sh\n"
      "a.sh\n");
  // No error record is passed: each write to it has to be guarded, also where absent optional
  // properties are read.
  std::unique_ptr<PatchDescriptor> d = PatchDescriptor::parseFile(path, nullptr);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->getProductCode(), "zeh");
  // Seven characters, because productVer is "6" here and is not padded.
  EXPECT_EQ(d->getProductVersion().getVersionString(), "6100005");
  // Sorted as written ("AB" and "ZZ" before "zab"); "AB" and "zab" are one code, the later wins.
  EXPECT_EQ(d->getPrereqs(), (Names{"zab", "zzz"}));
  Version version;
  // "AB" is read first with 06300000 and "zab" later with 06100000, so the second text is the one
  // that remains.
  ASSERT_TRUE(d->getPrereqVersion("zab", &version));
  EXPECT_EQ(version.getVersionString(), "06100000");
  // Upper case sorts before lower case, which puts "UY" ahead of "ux". The repeated "ux" is one
  // property, and its "=ignored" plays no part.
  EXPECT_EQ(d->getDependents(), (Names{"zuy", "zux"}));
  // The outer blanks are gone, the "=" inside a command does not split it, and the repeated "a.sh"
  // stays twice.
  EXPECT_EQ(d->getPostCommands(), (Names{"b.sh --level=3", "setvar X=1", "a.sh", "a.sh"}));
  EXPECT_TRUE(d->getPreCommands().empty());
  EXPECT_TRUE(d->getProductBinArch().empty());
  EXPECT_EQ(d->getProductEXE(), "");
}

TEST(PatchDescriptorTest, MissingSectionAndProperties) {
  // The section name in the first case differs only in case, so section names are case-sensitive
  // as well. With productLvl and patchName both absent the one read later is named. Where
  // patchName and the optional properties are absent, the record must still name patchName,
  // although the optional ones are read after it.
  const struct {
    const char* name;
    std::string text;
    int code;
    const char* message;
  } cases[] = {
      {"no ProductInfo", "[productinfo]\nproductCode=aaa\n", 6,
       "Missing required section: ProductInfo"},
      {"empty file", "", 6, "Missing required section: ProductInfo"},
      {"no productCode", "[ProductInfo]\npatchName=p\npatchDescriptiveName=d\nproductVer=06\n"
                         "productRel=10\nproductMod=00\nproductLvl=00\n", 7,
       "Missing required property: productCode"},
      {"no productLvl and no patchName",
       "[ProductInfo]\nproductCode=aaa\npatchDescriptiveName=d\nproductVer=06\n"
       "productRel=10\nproductMod=00\nproductEXE=x\n", 7,
       "Missing required property: productLvl"},
      {"no patchName, no optional ones",
       "[ProductInfo]\nproductCode=aaa\npatchDescriptiveName=d\nproductVer=06\n"
       "productRel=10\nproductMod=00\nproductLvl=00\n", 7,
       "Missing required property: patchName"},
      {"property names are case-sensitive",
       "[ProductInfo]\nproductcode=aaa\npatchName=p\npatchDescriptiveName=d\nproductVer=06\n"
       "productRel=10\nproductMod=00\nproductLvl=00\n", 7,
       "Missing required property: productCode"},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    ErrorInfo error;
    EXPECT_EQ(PatchDescriptor::parseFile(dir.write("patch.ini", c.text), &error), nullptr);
    EXPECT_EQ(error.code, c.code);
    EXPECT_EQ(error.message, c.message);
    EXPECT_TRUE(log.has("Error parsing patch file"));
  }
  // A file that cannot be read fails before parse is reached, so the code is the ini reader's 5
  // and not 6 or 7.
  ErrorInfo error;
  EXPECT_EQ(PatchDescriptor::parseFile(dir.home() + "missing.ini", &error), nullptr);
  EXPECT_EQ(error.code, 5);
}

TEST(PatchDescriptorTest, AbsentOptionalPropertiesLeaveCodeZero) {
  TempDir dir;
  // Neither optional property, then each one alone, so that each absence is tried with the other
  // present. A record not restored after such a read would show code 7 on a valid descriptor.
  for (const char* optional : {"", "productEXE=z.exe\n", "productBinArch=li6243\n"}) {
    SCOPED_TRACE(optional);
    LogCapture log;
    ErrorInfo error;
    auto d = PatchDescriptor::parseFile(dir.write("patch.ini", std::string(kInfo) + optional),
                                        &error);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(error.code, 0);
    EXPECT_EQ(error.message, "");
  }
  // The sections after [ProductInfo] are optional too.
  LogCapture log;
  // Both the sections and the optional properties are absent here, and the trace lines show that
  // they were looked for and skipped.
  ASSERT_NE(PatchDescriptor::parseFile(dir.write("patch.ini", kInfo), nullptr), nullptr);
  EXPECT_TRUE(log.has("No PreReqs section found"));
  EXPECT_TRUE(log.has("skipping optional property productEXE"));
  EXPECT_TRUE(log.has("PatchDescriptor::parse = 1"));
}

TEST(PatchDescriptorTest, HostileProductCodeAndExecutableAreRefused) {
  // Codes fail on their length or on a character that is not a letter or digit; executables fail
  // on a separator, on dots or on a control character. The escape in the last row ends before the
  // "z", which is not a hexadecimal digit, so the name is "a", the byte 1 and "z".
  const struct {
    const char* line;
    const char* property;
  } cases[] = {
      {"productCode=../x", "productCode"},
      {"productCode=a", "productCode"},
      {"productCode=abcd", "productCode"},
      {"productCode=", "productCode"},
      {"productCode=a/b", "productCode"},
      {"productCode=a b", "productCode"},
      {"productEXE=../../bin/sh", "productEXE"},
      {"productEXE=bin/agent", "productEXE"},
      {"productEXE=bin\\agent", "productEXE"},
      {"productEXE=..", "productEXE"},
      {"productEXE=.", "productEXE"},
      {"productEXE=a\x01z", "productEXE"},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    std::string text = kInfo;
    // The key up to and including "=", for telling the two kinds of case apart.
    std::string key = std::string(c.line).substr(0, std::string(c.line).find('=') + 1);
    // The valid code line, 16 characters with its line end, is taken out, leaving the bad one as
    // the only productCode. Otherwise the result would depend on how a repeated property is read.
    // kInfo has no productEXE, so nothing needs removing for that.
    if (key == "productCode=") text.replace(text.find("productCode=aaa\n"), 16, "");
    text += std::string(c.line) + "\n";
    ErrorInfo error;
    EXPECT_EQ(PatchDescriptor::parseFile(dir.write("patch.ini", text), &error), nullptr);
    EXPECT_EQ(error.code, 7);
    // A refused value gives the same message as an absent one; only the log tells them apart.
    EXPECT_EQ(error.message, std::string("Missing required property: ") + c.property);
  }
  ErrorInfo error;
  // The counterpart to the refusals: a blank and separate single dots are allowed in an
  // executable's name.
  auto d = PatchDescriptor::parseFile(
      dir.write("patch.ini", std::string(kInfo) + "productEXE=zaa agent.v2.exe\n"), &error);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->getProductEXE(), "zaa agent.v2.exe");
}

TEST(PatchDescriptorTest, ReadsInTheGivenOrderAndStopsAfterAFailure) {
  // Without any section parse fails on [ProductInfo] straight away. Calling it directly also shows
  // that it sets the code itself, without parseFile.
  IniFile empty("none");
  PatchDescriptor descriptor;
  LogCapture log;
  ErrorInfo error;
  EXPECT_FALSE(descriptor.parse(empty, &error));
  EXPECT_EQ(error.code, 6);
  EXPECT_TRUE(log.has("PatchDescriptor::parse = 0"));

  IniSection section("ProductInfo");
  // The old entry must be gone after the successful read below, which shows that the list is
  // replaced and not extended.
  std::vector<std::string> list = {"stale"};
  EXPECT_FALSE(PatchDescriptor::getListProperty(section, "productBinArch", &list, &error));
  // The record still held 6 from the parse above and is overwritten.
  EXPECT_EQ(error.code, 7);
  EXPECT_EQ(error.message, "Missing required property: productBinArch");
  // Leading, doubled and trailing separators, none of which may produce an empty entry: only "a"
  // and "b" are left.
  section.setProperty("productBinArch", ",a,, b ,");
  EXPECT_TRUE(PatchDescriptor::getListProperty(section, "productBinArch", &list, nullptr));
  EXPECT_EQ(list, (Names{"a", "b"}));
}

}  // namespace
