/*
 * Exercises the patch processor step by step against real files: each test builds a throwaway
 * world holding a home directory and an archive directory, runs one step, and compares the
 * resulting tree, log lines and error record with exact expectations. Archives come from two
 * sources, gcab for well-formed ones and a byte-level builder for entry names, shared offsets and
 * listing orders chosen by the test. Tests of later steps skip extraction and put "patch.ini" and
 * "updated_files" straight into the temporary directory. The component checks run against a
 * registry built from fake version files and instances. Refusal tests snapshot the tree
 * beforehand, so a stray write shows up as a difference.
 */
#include "patch/patchprocessor.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "patch/testsupport/fake_installer_tools.h"
#include "patch/testsupport/test_support.h"
#include "patch/util.h"
#include "platform/cabinet/testsupport/cabinet_builder.h"

namespace {

namespace fs = std::filesystem;
using cabinet_testing::CabinetFile;
using cabinet_testing::readBytes;
using cabinet_testing::writeBytes;
using cabinet_testing::writeCabinetBytes;
using patch_testing::FakeInstallerTools;
using patch_testing::LogCapture;
using patch_testing::ScopedEnv;
using patch_testing::startSleeper;
using patch_testing::stopSleeper;
using patch_testing::TempDir;

// The parts of this name steer the code under test: "zeh" gives the temporary directory
// "temp/zeh/", and "pexa" gives component type 0 and a version file ending in "WIQOT.ver".
constexpr char kArchiveName[] = "zeh_li6243_pexa_fp0001.cab";

// `version` is eight digits without dots, cut into pairs: "06100500" becomes productVer=06,
// productRel=10, productMod=05 and productLvl=00. A string shorter than six characters makes
// substr throw. `extra` follows the last key of [ProductInfo], so a bare "productEXE=..." line
// belongs to that section, while text that opens with "[PreReqs]" starts a new one.
std::string patchIni(const std::string& code, const std::string& version,
                     const std::string& extra = "") {
  return "[ProductInfo]\nproductCode=" + code + "\npatchName=p\npatchDescriptiveName=d\n" +
         "productVer=" + version.substr(0, 2) + "\nproductRel=" + version.substr(2, 2) +
         "\nproductMod=" + version.substr(4, 2) + "\nproductLvl=" + version.substr(6, 2) + "\n" +
         extra;
}

// Everything below `root`: relative path -> contents, "<dir>" or "<link>".
std::map<std::string, std::string> treeOf(const fs::path& root) {
  // Holding contents as well as names lets one map comparison catch added, removed and altered
  // files. Permissions and times are not recorded, so a change to those alone goes unnoticed. A
  // missing root makes the iterator throw.
  std::map<std::string, std::string> tree;
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(root)) {
    std::string name = fs::relative(entry.path(), root).string();
    // The link test has to come first: is_directory and the file read both follow links, so a link
    // to a directory would otherwise be recorded as "<dir>". The iterator itself does not descend
    // into linked directories by default.
    if (entry.is_symlink()) {
      tree[name] = "<link>";
    } else if (entry.is_directory()) {
      tree[name] = "<dir>";
    } else {
      tree[name] = readBytes(entry.path().string());
    }
  }
  return tree;
}

// A world with a home ("home/") and a place for archives ("archives/") beside it.
class PatchProcessorTest : public ::testing::Test {
 protected:
  // Relies on declaration order: world_ is built first, so its path is ready for home_ and
  // archives_, and homeEnv_ comes last because it needs home_. Reordering the members would read
  // strings that are not yet constructed.
  PatchProcessorTest()
      : home_(world_.home() + "home/"), archives_(world_.home() + "archives/"),
        homeEnv_("BRISK_HOME", home_) {
    fs::create_directories(home_);
    fs::create_directories(archives_);
  }

  // Each call gives a fresh processor that has read nothing, so tests can call this repeatedly to
  // rule out state carried over from an earlier step. The archive need not exist yet.
  std::unique_ptr<PatchProcessor> processor(const std::string& archiveName = kArchiveName) {
    return PatchProcessor::createProcessor(archives_ + archiveName, home_, nullptr);
  }
  // gcab's cabinet of `files` (name, contents), named `archiveName`.
  std::string gcabArchive(const std::vector<std::pair<std::string, std::string>>& files,
                          const std::string& archiveName = kArchiveName, bool compress = true) {
    // The archive's name is part of the staging path, so two archives built in one test cannot mix
    // their files.
    std::string staging = world_.home() + "staging-" + archiveName;
    std::vector<std::string> names;
    for (const auto& [name, contents] : files) {
      fs::create_directories(fs::path(staging + "/" + name).parent_path());
      writeBytes(staging + "/" + name, contents);
      names.push_back(name);
    }
    std::string output;
    // EXPECT rather than ASSERT, because gtest's ASSERT macros return without a value and cannot
    // be used in a function that returns a string. A failed build is therefore reported and the
    // path is still returned.
    EXPECT_TRUE(cabinet_testing::makeCabinetWithGcab(staging, names, archives_ + archiveName,
                                                     compress, &output))
        << output;
    // Removing the staging tree keeps it out of the snapshots that tests take of the whole world
    // afterwards.
    fs::remove_all(staging);
    return archives_ + archiveName;
  }
  // A processor whose descriptor is `ini`, read from its temporary directory.
  std::unique_ptr<PatchProcessor> withDescriptor(const std::string& ini,
                                                 const std::string& archiveName = kArchiveName) {
    // No archive is needed here: the descriptor file is placed where extraction would have put it.
    // The archive name still matters, since the temporary directory and the component type are
    // derived from it, so a test of another target has to pass a matching name.
    std::unique_ptr<PatchProcessor> result = processor(archiveName);
    fs::create_directories(result->getTempDirectory());
    writeBytes(result->getTempDirectory() + "patch.ini", ini);
    ErrorInfo error;
    EXPECT_TRUE(result->parsePatchDescriptor(&error)) << error.message;
    return result;
  }

  TempDir world_;
  std::string home_;
  std::string archives_;
  ScopedEnv homeEnv_;
};

// ---- extraction ----

TEST_F(PatchProcessorTest, ExtractKeepsSubdirectoriesAndExtractIniTakesOnlyPatchIni) {
  // The two descriptors differ only in case, so the test needs a case-sensitive file system. It
  // shows that the match on "patch.ini" is exact and that a full extraction keeps both files
  // apart.
  gcabArchive({{"patch.ini", "lower"},
               {"PATCH.INI", "upper"},
               {"updated_files/a/b/f.txt", "deep"},
               {"cmd.bat", "echo"}});
  std::unique_ptr<PatchProcessor> p = processor();
  const std::string temp = home_ + "temp/zeh/";
  ASSERT_EQ(p->getTempDirectory(), temp);

  LogCapture log;
  ErrorInfo error;
  ASSERT_TRUE(p->extractINI(&error)) << error.message;
  // Comparing the whole tree, and not just the one file, proves that neither "cmd.bat" nor an
  // empty "updated_files" directory was left behind.
  EXPECT_EQ(treeOf(temp), (std::map<std::string, std::string>{{"patch.ini", "lower"}}));
  EXPECT_TRUE(log.has("Extracted " + temp + "patch.ini"));

  // This runs over the directory that extractINI has just filled, so it also shows that an
  // existing "patch.ini" does not stop a full extraction. An install depends on that, because
  // initialize extracts the descriptor before run extracts everything.
  ASSERT_TRUE(p->extract(&error)) << error.message;
  EXPECT_EQ(treeOf(temp), (std::map<std::string, std::string>{{"patch.ini", "lower"},
                                                              {"PATCH.INI", "upper"},
                                                              {"cmd.bat", "echo"},
                                                              {"updated_files", "<dir>"},
                                                              {"updated_files/a", "<dir>"},
                                                              {"updated_files/a/b", "<dir>"},
                                                              {"updated_files/a/b/f.txt", "deep"}}));
  EXPECT_TRUE(log.has("Extracted " + temp + "updated_files/a/b/f.txt"));
  EXPECT_EQ(error.code, 0);
}

TEST_F(PatchProcessorTest, ArchivesWithEntriesOutsideTheDirectoryWriteNothing) {
  // Below the home the target is "temp/zeh/" plus the name, 9 + 250 = 259 characters, which
  // already uses up kMaxTargetPathLength. Whatever the length of the home's own path, the full
  // target is over the limit.
  const std::string longName(250, 'n');  // a name the format allows, a target over the limit
  const std::string tooLongForTheFormat(300, 'n');
  struct Case {
    std::string entry;
    int errorNumber;  // 0: whatever the reader gives
  } cases[] = {
      {"a\\..\\..\\evil", EINVAL}, {"..\\evil", EINVAL},       {"\\evil", EINVAL},
      {"/evil", EINVAL},           {"c:\\evil", EINVAL},       {"C:evil", EINVAL},
      {"", 0},                     {"a\\.\\evil", EINVAL},     {"a\\\\evil", EINVAL},
      {"dir\\", EINVAL},           {longName, ENAMETOOLONG},   {tooLongForTheFormat, 0},
  };
  // Taken before any archive is written, which is why the archive's own path has to be dropped
  // from the later snapshot.
  const std::map<std::string, std::string> before = treeOf(world_.path());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entry);
    // A good entry first: nothing of the archive may be written, not even that.
    writeBytes(archives_ + kArchiveName,
               writeCabinetBytes({{"patch.ini", "good"}, {c.entry, "evil"}}));
    // The descriptor-only extraction must refuse these archives too, although the "patch.ini" it
    // wants is harmless: the names of all entries are checked, not just those of the entries to be
    // written.
    for (bool iniOnly : {true, false}) {
      std::unique_ptr<PatchProcessor> p = processor();
      ErrorInfo error;
      EXPECT_FALSE(iniOnly ? p->extractINI(&error) : p->extract(&error));
      EXPECT_EQ(error.code, kErrorExtract);
      std::string expected = "Unable to extract CAB file " + archives_ + kArchiveName + ": ";
      EXPECT_EQ(error.message.compare(0, expected.size(), expected), 0) << error.message;
      // The number after the prefix is an errno value. It is compared only where the processor's
      // own name check decides; for the empty and the 300-character name only the prefix is fixed.
      if (c.errorNumber != 0) {
        EXPECT_EQ(error.message, expected + std::to_string(c.errorNumber));
      }
    }
    std::map<std::string, std::string> after = treeOf(world_.path());
    // An empty temporary directory is tolerated after these refusals, but nothing inside it: a
    // file such as "home/temp/zeh/patch.ini" would remain in the map and fail the comparison.
    // Erasing a key that is absent does nothing.
    after.erase("home/temp");
    after.erase("home/temp/zeh");
    after.erase("archives/" + std::string(kArchiveName));
    EXPECT_EQ(after, before);
  }
}

TEST_F(PatchProcessorTest, DamagedArchivesGiveCode3) {
  // The good archive is read into memory first because the cases below overwrite the same path.
  std::string good = readBytes(gcabArchive({{"patch.ini", std::string(4000, 'x')}}));
  struct Case {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"truncated", good.substr(0, good.size() / 2)},
      {"100-byte stub", std::string(100, '\x01')},
      {"empty", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    writeBytes(archives_ + kArchiveName, c.bytes);
    ErrorInfo error;
    EXPECT_FALSE(processor()->extract(&error));
    EXPECT_EQ(error.code, kErrorExtract);
    EXPECT_NE(error.message.find("Unable to extract CAB file"), std::string::npos);
  }
  // With no file at all the same message form is used, ending in ENOENT, so a missing archive can
  // be told from a damaged one by its number.
  fs::remove(archives_ + kArchiveName);
  ErrorInfo error;
  EXPECT_FALSE(processor()->extract(&error));
  EXPECT_EQ(error.message,
            "Unable to extract CAB file " + archives_ + kArchiveName + ": " + std::to_string(ENOENT));
}

// A small archive that unpacks to far more than its size is refused before anything is written;
// the setting raises the limit.
TEST_F(PatchProcessorTest, ExtractionIsBoundedByAMultipleOfTheArchive) {
  // 8 MiB is 8388608 bytes. At the default ratio of 100 the limit stays below that as long as the
  // archive is at most 83886 bytes, and a run of zeros compresses to far less.
  const size_t large = 8u << 20;
  std::string archive =
      gcabArchive({{"patch.ini", "ini"}, {"updated_files/zeros.bin", std::string(large, '\0')}});
  const uint64_t limit = extractLimit(fs::file_size(archive));
  ASSERT_LT(limit, large) << "the archive compresses well enough";
  // The two entries' bytes and the one directory made for them.
  const std::string why = archive + " unpacks to " + std::to_string(large + 3 + kDirectoryBytes) +
                          " bytes, above the extraction limit of " + std::to_string(limit) +
                          " bytes (PATCH_EXTRACT_RATIO)";
  const std::map<std::string, std::string> before = treeOf(world_.path());
  // All three settings must give the same limit: unset, not a number, and a number below the
  // allowed range of 1 to 100000 each fall back to the default ratio.
  for (const char* setting : {static_cast<const char*>(nullptr), "lots", "0"}) {
    SCOPED_TRACE(setting == nullptr ? "unset" : setting);
    ScopedEnv ratio(kExtractRatioSetting,
                    setting == nullptr ? std::nullopt : std::optional<std::string>(setting));
    LogCapture log;
    ErrorInfo error;
    EXPECT_FALSE(processor()->extract(&error));
    EXPECT_EQ(error.code, kErrorExtract);
    EXPECT_EQ(error.message,
              "Unable to extract CAB file " + archive + ": " + std::to_string(EFBIG));
    // The expected figure is 8388608 + 3 + 4096 = 8392707 bytes: the zeros, the three bytes of
    // "ini", and "updated_files" charged at kDirectoryBytes.
    EXPECT_TRUE(log.has(why)) << "the log says why";
    EXPECT_EQ(treeOf(world_.path()), before) << "not even the temporary directory is made";
  }
  ErrorInfo error;
  // The cost covers only the entries that will be written, here three bytes, so the descriptor of
  // an archive can be read even when its full extraction is refused.
  EXPECT_TRUE(processor()->extractINI(&error)) << "patch.ini alone fits";
  // At this ratio an archive of 84 bytes or more is allowed 8400000 bytes, enough for the 8392707
  // needed. The same archive that was refused above now extracts.
  ScopedEnv ratio(kExtractRatioSetting, "100000");
  ASSERT_TRUE(processor()->extract(&error)) << error.message;
  EXPECT_EQ(fs::file_size(home_ + "temp/zeh/updated_files/zeros.bin"), large);
}

// What an archive makes the reader do counts against the limit too: entries that each need their
// folder decoded again, directories, and the archive's size taken from what it is, not from a
// file made to look large. Each is refused before anything is written.
TEST_F(PatchProcessorTest, ExtractionBoundsDecodingDirectoriesAndTheArchivesRealSize) {
  // 200 one-byte entries at the end of a 64 KiB folder: each decodes the whole folder again.
  const uint32_t folderBytes = 64 * 1024;
  // The first two entries fill the folder exactly: 3 bytes of "ini" plus 65533 bytes make 65536.
  std::vector<CabinetFile> rereads = {{"patch.ini", "ini"},
                                      {"updated_files/data.bin", std::string(folderBytes - 3, 'd')}};
  for (int i = 0; i < 200; ++i) {
    CabinetFile entry;
    entry.name = "updated_files/again" + std::to_string(i);
    // These entries all point at the folder's last byte, offset 65535. Each one starts before the
    // previous entry's end, so each is decoded from the folder's start: 200 * 65536 = 13107200
    // bytes of decoding. What would be written is only 65536 + 200 + 4096 = 69832 bytes, far below
    // the limit, so only the decoding count can refuse this archive.
    entry.sharedOffset = folderBytes - 1;
    entry.sharedSize = 1;
    rereads.push_back(entry);
  }
  // 300 empty entries, each under its own chain of 60 directories.
  std::vector<CabinetFile> chains = {{"patch.ini", "ini"}};
  std::string chain;
  for (int level = 0; level < 60; ++level) chain += "d/";
  // The number in each path keeps the chains apart, so no directory is shared except
  // "updated_files": 300 * 61 + 1 = 18301 directories, charged 18301 * 4096 = 74960896 bytes for
  // three bytes of content. The longest such path adds 148 characters to the home, so the length
  // check does not get in first.
  for (int i = 0; i < 300; ++i) chains.push_back({"updated_files/" + std::to_string(i) + "/" + chain + "f", ""});

  struct Case {
    const char* name;
    std::string bytes;      // empty: 8 MiB of zeros compressed by gcab
    uint64_t apparentSize;  // the file made this large (sparse) when not 0
    const char* why;
  } cases[] = {
      {"decoded again", writeCabinetBytes(rereads), 0,
       " bytes decoded to extract, above the extraction limit"},
      {"directories", writeCabinetBytes(chains), 0, " bytes, above the extraction limit"},
      {"sparse", "", uint64_t{10} << 30, " bytes, above the extraction limit"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string archive = archives_ + kArchiveName;
    if (c.bytes.empty()) {
      gcabArchive({{"patch.ini", "ini"}, {"updated_files/zeros.bin", std::string(8u << 20, '\0')}});
    } else {
      writeBytes(archive, c.bytes);
    }
    // Growing the file adds a hole and stores no data. If the file size were taken at face value,
    // 10 GiB times the ratio would let the 8 MiB through; the limit goes by the smallest of file
    // size, stored bytes and declared size, so the archive is still refused.
    if (c.apparentSize != 0) fs::resize_file(archive, c.apparentSize);
    LogCapture log;
    ErrorInfo error;
    EXPECT_FALSE(processor()->extract(&error));
    EXPECT_EQ(error.message, "Unable to extract CAB file " + archive + ": " + std::to_string(EFBIG));
    bool said = false;
    // The byte counts in the line depend on the archive's size, so only the fixed words that tell
    // the decoding limit from the unpacking limit are searched for.
    for (const std::string& line : log.lines()) said = said || line.find(c.why) != std::string::npos;
    EXPECT_TRUE(said) << "the log says why";
    EXPECT_FALSE(fs::exists(home_ + "temp")) << "not even the temporary directory is made";
    fs::remove(archive);
  }
}

// Entries are written in their folder's order, whatever the order the archive lists them in.
TEST_F(PatchProcessorTest, EntriesListedBackwardsAreExtractedWhole) {
  std::vector<CabinetFile> files = {{"patch.ini", "ini"}};
  // Each file is filled with its own letter, 'a' to 't', so data taken from a wrong offset shows
  // up as wrong contents. Together with "patch.ini" the folder holds 100003 bytes, more than one
  // 32 KiB cabinet data block.
  for (int i = 0; i < 20; ++i) files.push_back({"updated_files/f" + std::to_string(i), std::string(5000, static_cast<char>('a' + i))});
  std::string bytes = writeCabinetBytes(files);
  std::vector<CabinetFile> backwards;
  uint32_t offset = 0;
  for (const CabinetFile& file : files) {
    CabinetFile entry;
    entry.name = file.name;
    // Offsets count from the folder's start: "patch.ini" is at 0, f0 at 3, f1 at 5003 and f19 at
    // 95003. They are computed in the forward order before the entries are turned round, so each
    // entry still points at its own bytes.
    entry.sharedOffset = offset;
    entry.sharedSize = static_cast<uint32_t>(file.contents.size());
    offset += entry.sharedSize;
    // Inserting at the front puts f19 first and "patch.ini" last in the archive's list.
    backwards.insert(backwards.begin(), entry);
  }
  // The same folder's data, its entries listed from the last to the first.
  CabinetFile data{"updated_files/all", ""};
  // This entry supplies the bytes that the others only refer to. It must be the exact
  // concatenation in forward order, or the offsets computed above would be off. It also overlaps
  // all of them, so the folder has to be read from its start a second time.
  for (const CabinetFile& file : files) data.contents += file.contents;
  backwards.push_back(data);
  writeBytes(archives_ + kArchiveName, writeCabinetBytes(backwards));
  ErrorInfo error;
  ASSERT_TRUE(processor()->extract(&error)) << error.message;
  const std::string temp = home_ + "temp/zeh/";
  for (const CabinetFile& file : files) EXPECT_EQ(readBytes(temp + file.name), file.contents) << file.name;
  EXPECT_EQ(readBytes(temp + "updated_files/all"), data.contents);
}

TEST(ExtractLimitTest, AMultipleOfTheArchiveAndNeverBelowTheFloor) {
  ScopedEnv unset(kExtractRatioSetting, std::nullopt);
  EXPECT_EQ(extractLimit(0), kMinExtractLimit);
  // 100 * 100 is only 10000 bytes, below the floor of 1048576, so the floor is returned.
  EXPECT_EQ(extractLimit(100), kMinExtractLimit);
  EXPECT_EQ(extractLimit(1u << 20), uint64_t{kDefaultExtractRatio} << 20);
  // Blanks around the number are accepted, giving 3 MiB for an archive of 1 MiB. This setting
  // covers the unset one for the rest of the test.
  ScopedEnv ratio(kExtractRatioSetting, " 3 ");
  EXPECT_EQ(extractLimit(1u << 20), uint64_t{3} << 20);
}

TEST_F(PatchProcessorTest, InitializeReadsTheDescriptorOfTheArchive) {
  gcabArchive({{"patch.ini", patchIni("EH", "06100500", "productEXE=zx.exe\n")}});
  std::unique_ptr<PatchProcessor> p = processor();
  EXPECT_EQ(p->getPatchDescriptor(), nullptr);
  ErrorInfo error;
  ASSERT_TRUE(p->initialize(&error)) << error.message;
  ASSERT_NE(p->getPatchDescriptor(), nullptr);
  // The descriptor file says "EH"; the product code comes back in lower case with "z" in front,
  // the form used for component lookups and file names.
  EXPECT_EQ(p->getPatchDescriptor()->getProductCode(), "zeh");
  EXPECT_EQ(p->getPatchDescriptor()->getProductEXE(), "zx.exe");

  // Without "patch.ini" nothing is extracted, and reading the descriptor fails.
  gcabArchive({{"PATCH.INI", patchIni("eh", "06100500")}}, "zeb_li6243_pexa_fp0001.cab");
  // The second archive has another product, so its temporary directory is "temp/zeb/". With the
  // first name, the descriptor already lying in "temp/zeh/" would be read and hide the failure.
  std::unique_ptr<PatchProcessor> q = processor("zeb_li6243_pexa_fp0001.cab");
  ErrorInfo missing;
  // Finding no entry named exactly "patch.ini" is not an extraction error. The failure appears
  // only when the descriptor is read, and so carries that step's code and not code 3.
  EXPECT_TRUE(q->extractINI(&missing));
  LogCapture log;
  EXPECT_FALSE(q->initialize(&missing));
  EXPECT_EQ(missing.code, kErrorIniCantRead);
  EXPECT_EQ(q->getPatchDescriptor(), nullptr);
  EXPECT_TRUE(log.has("Unable to load patch.ini contents for: " + archives_ +
                      "zeb_li6243_pexa_fp0001.cab"));
}

TEST_F(PatchProcessorTest, OneTemporaryDirectoryWhateverTheCaseOfTheFileName) {
  // Extracting, parsing, moving and cleaning up must agree on one directory. If moveFiles looked
  // in "temp/ZEH/", it would find no tree and still return true, so only reading "x.txt" in the
  // home afterwards proves that the files arrived.
  gcabArchive({{"patch.ini", patchIni("EH", "06100500")}, {"updated_files/x.txt", "new"}},
              "ZEH_li6243_pexa_fp0001.cab");
  std::unique_ptr<PatchProcessor> p = processor("ZEH_li6243_pexa_fp0001.cab");
  EXPECT_EQ(p->getTempDirectory(), home_ + "temp/zeh/");
  ErrorInfo error;
  ASSERT_TRUE(p->initialize(&error)) << error.message;
  ASSERT_TRUE(p->extract(&error)) << error.message;
  ASSERT_TRUE(p->moveFiles(&error)) << error.message;
  EXPECT_EQ(readBytes(home_ + "x.txt"), "new");
  EXPECT_TRUE(p->cleanUp(&error));
  EXPECT_FALSE(fs::exists(home_ + "temp/zeh"));
}

TEST_F(PatchProcessorTest, CleanUpOfAMissingDirectoryGivesCode27) {
  gcabArchive({{"patch.ini", "x"}, {"updated_files/a/b", "y"}});
  std::unique_ptr<PatchProcessor> p = processor();
  ErrorInfo error;
  ASSERT_TRUE(p->extract(&error));
  EXPECT_TRUE(p->cleanUp(&error));
  EXPECT_FALSE(fs::exists(p->getTempDirectory()));
  // Only the product's own directory goes; the shared "temp" above it stays.
  EXPECT_TRUE(fs::exists(home_ + "temp"));
  EXPECT_FALSE(p->cleanUp(&error));
  EXPECT_EQ(error.code, kErrorRemoveDirectory);
  EXPECT_EQ(error.message, "Unable to remove temporary directory: " + home_ + "temp/zeh/");
}

// ---- checks ----

class PatchChecksTest : public PatchProcessorTest {
 protected:
  // The base fixture is constructed first, so the home directory exists by the time the fake tools
  // receive its path.
  PatchChecksTest() : tools_(home_) {}
  // The registry of the home as it is now.
  std::unique_ptr<YTRComponentRegistry> registry() {
    // Build it after the version files and instances it should show have been written, and keep it
    // alive as long as a processor uses it: setComponentRegistry stores a plain pointer.
    return std::make_unique<YTRComponentRegistry>();
  }
  FakeInstallerTools tools_;
};

TEST_F(PatchChecksTest, ProductVersionAgainstTheInstalledOne) {
  struct Case {
    const char* installed;
    const char* patch;
    int32_t code;
    const char* message;
  } cases[] = {
      {"06.10.00.00", "06100500", 0, ""},
      {"06.10.05.00", "06100500", 0, ""},
      {"06.10.05.00", "06100000", kErrorOldPatch,
       "Can't install backlevel patch version: 06.10.00.00. Installed version is 06.10.05.00"},
      {"06.10.05.00", "06200000", kErrorPrereqVersion,
       "Incorrect prerequisite version for zeh. Installed = 06.10.05.00, required = 06.20.00.00."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.installed) + " " + c.patch);
    // The same file name is used for each case, so the home never has more than one installed
    // version, and the registry is then rebuilt from it.
    tools_.writeVersionFile("ZEHWIQOT.ver", "eh", "Agent EH", c.installed, "ZEHWIQOT");
    std::unique_ptr<YTRComponentRegistry> components = registry();
    std::unique_ptr<PatchProcessor> p = withDescriptor(patchIni("eh", c.patch));
    p->setComponentRegistry(components.get());
    ErrorInfo error;
    EXPECT_EQ(p->checkPrereqs(&error), c.code == 0);
    EXPECT_EQ(error.code, c.code);
    EXPECT_EQ(error.message, c.message);
  }

  // Not installed (as an agent: a hub server of that code does not count for a "pexa" patch).
  fs::remove(tools_.versionDirectory() + "ZEHWIQOT.ver");
  tools_.writeVersionFile("ZEHWIVHX.ver", "eh", "Hub", "06.10.00.00", "ZEHWIVHX");
  std::unique_ptr<YTRComponentRegistry> components = registry();
  std::unique_ptr<PatchProcessor> p = withDescriptor(patchIni("eh", "06100500"));
  p->setComponentRegistry(components.get());
  ErrorInfo error;
  // The installed hub server is looked up as another component type, so the result is code 9, not
  // a version comparison.
  EXPECT_FALSE(p->checkPrereqs(&error));
  EXPECT_EQ(error.code, kErrorMissingComponent);
  EXPECT_NE(error.message.find("The following product code zeh for the product"),
            std::string::npos);
}

TEST_F(PatchChecksTest, PrerequisitesInOrderUntilTheFirstFailure) {
  tools_.writeVersionFile("ZEHWIQOT.ver", "eh", "Agent EH", "06.10.00.00", "ZEHWIQOT");
  tools_.writeVersionFile("ZEJWIQOT.ver", "ej", "Agent EJ", "06.10.02.00", "ZEJWIQOT");
  std::unique_ptr<YTRComponentRegistry> components = registry();
  struct Case {
    const char* prereqs;
    int32_t code;
    const char* message;
    const char* notExamined;
  } cases[] = {
      {"ej=06.10.02.00\n", 0, "", nullptr},
      {"ej=06.10.01\n", 0, "", nullptr},
      {"ej=06.10.03.00\n", kErrorPrereqVersion,
       "Incorrect prerequisite version for zej. Installed = 06.10.02.00, required = 06.10.03.00.",
       nullptr},
      {"zaa=06.10.01.00\nzzz=06.10.00.00\n", kErrorMissingComponent,
       "Missing patch prerequisite: zaa 06.10.01.00", "Check for prereq for zzz"},
      {"ej=06.10.00.00\nzej=07.10.00.00\nzzz=06\n", kErrorPrereqVersion,
       "Incorrect prerequisite version for zej. Installed = 06.10.02.00, required = 07.10.00.00.",
       "Check for prereq for zzz"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.prereqs);
    std::unique_ptr<PatchProcessor> p =
        withDescriptor(patchIni("eh", "06100500", std::string("[PreReqs]\n") + c.prereqs));
    p->setComponentRegistry(components.get());
    LogCapture log;
    ErrorInfo error;
    EXPECT_EQ(p->checkPrereqs(&error), c.code == 0);
    EXPECT_EQ(error.code, c.code);
    EXPECT_EQ(error.message, c.message);
    if (c.notExamined != nullptr) {
      // Were "zzz" checked as well, the reported error might still be the first one. The missing
      // log line is what proves that the check stopped.
      EXPECT_FALSE(log.has(c.notExamined));
    }
  }
}

TEST_F(PatchChecksTest, PrerequisiteLookupTypes) {
  // A hub-server patch: its own product is a hub server; "zew" is the command-line client,
  // "zur" and "zub" agents, any other code a hub server like the patch.
  tools_.writeVersionFile("ZEYWIVHX.ver", "ey", "Hub", "06.10.00.00", "ZEYWIVHX");
  tools_.writeVersionFile("ZEWWICLI.ver", "ew", "Client", "06.10.00.00", "ZEWWICLI");
  tools_.writeVersionFile("ZURWIQOT.ver", "ur", "UR", "06.10.00.00", "ZURWIQOT");
  tools_.writeVersionFile("ZUBWIQOT.ver", "ub", "UB", "06.10.00.00", "ZUBWIQOT");
  // The next two components test the fallback type: "zxx" is installed only as an agent and "zxy"
  // only as a hub server, so the hub-server lookup finds "zxy" and reports "zxx" as missing.
  tools_.writeVersionFile("ZXXWIQOT.ver", "xx", "XX agent", "06.10.00.00", "ZXXWIQOT");
  tools_.writeVersionFile("ZXYWIVHX.ver", "xy", "XY hub", "06.10.00.00", "ZXYWIVHX");
  std::unique_ptr<YTRComponentRegistry> components = registry();
  const std::string archive = "zey_li6243_qova_fp0001.cab";
  struct Case {
    const char* prereq;
    bool found;
  } cases[] = {{"zew", true}, {"zur", true}, {"zub", true}, {"zxy", true}, {"zxx", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.prereq);
    std::unique_ptr<PatchProcessor> p = withDescriptor(
        patchIni("ey", "06100000", std::string("[PreReqs]\n") + c.prereq + "=06.10.00.00\n"),
        archive);
    p->setComponentRegistry(components.get());
    ErrorInfo error;
    EXPECT_EQ(p->checkPrereqs(&error), c.found) << error.message;
    EXPECT_EQ(error.code, c.found ? 0 : kErrorMissingComponent);
  }
}

TEST_F(PatchChecksTest, RunningServersAndTheConsoleStopTheInstall) {
  tools_.writeVersionFile("ZEYWIVHX.ver", "ey", "Hub", "06.10.00.00", "ZEYWIVHX");
  tools_.writeVersionFile("ZAGWIQUG.ver", "ag", "Portal", "06.10.00.00", "ZAGWIQUG");
  struct Case {
    const char* archive;
    int32_t code;
    const char* text;
  } cases[] = {
      {"zey_li6243_qova_fp0001.cab", kErrorHubServerRunning, "includes updates for the Hubrano"},
      {"zag_li6243_qopi_fp0001.cab", kErrorPortalServerRunning, "includes updates for the Vistaro"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.archive);
    // Both servers are installed here without an instance, so installation alone must not hold up
    // the patch.
    std::unique_ptr<YTRComponentRegistry> stopped = registry();
    std::unique_ptr<PatchProcessor> p = processor(c.archive);
    p->setComponentRegistry(stopped.get());
    ErrorInfo error;
    EXPECT_TRUE(p->checkForActivePrograms(&error));
    EXPECT_EQ(error.code, 0);
  }
  tools_.addInstance("EY", "", true);
  // The second instance is added under "OD", and these two are the only ones running when both
  // cases below are refused.
  tools_.addInstance("OD", "", true);
  std::unique_ptr<YTRComponentRegistry> running = registry();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.archive);
    std::unique_ptr<PatchProcessor> p = processor(c.archive);
    p->setComponentRegistry(running.get());
    // The record starts with a text in it, so the empty message expected afterwards shows that it
    // was cleared and not merely left alone.
    ErrorInfo error{0, "earlier"};
    LogCapture log;
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(p->checkForActivePrograms(&error));
    std::string printed = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(error.code, c.code);
    EXPECT_EQ(error.message, "");
    std::string expectedStart = "\n\nThe " + archives_ + c.archive + " file\n";
    EXPECT_EQ(printed.compare(0, expectedStart.size(), expectedStart), 0) << printed;
    EXPECT_NE(printed.find(c.text), std::string::npos);
    EXPECT_EQ(printed.back(), '\n');
    // The log has the same text without the two leading newlines and the trailing one: starting at
    // 2 and taking size - 3 characters drops exactly those three.
    EXPECT_TRUE(log.has(printed.substr(2, printed.size() - 3)));
  }
  // Other products are not held up by a running server.
  std::unique_ptr<PatchProcessor> agent = processor();
  agent->setComponentRegistry(running.get());
  EXPECT_TRUE(agent->checkForActivePrograms(nullptr));

  // The console, for command-line client patches only.
  std::unique_ptr<PatchProcessor> client = processor("zew_li6243_qire_fp0001.cab");
  client->setComponentRegistry(running.get());
  EXPECT_TRUE(client->checkForActivePrograms(nullptr));
  // The console is detected as a running process and not through the registry: the registry is the
  // same as in the passing call just before, and only this process is new.
  pid_t console = startSleeper(world_, "zufconfg");
  ErrorInfo error;
  ::testing::internal::CaptureStderr();
  // Both answers are collected while the process lives, and it is stopped before anything is
  // checked.
  bool clientResult = client->checkForActivePrograms(&error);
  bool agentResult = agent->checkForActivePrograms(nullptr);
  std::string printed = ::testing::internal::GetCapturedStderr();
  stopSleeper(console);
  EXPECT_FALSE(clientResult);
  EXPECT_TRUE(agentResult);
  EXPECT_EQ(error.code, kErrorConfigConsoleRunning);
  EXPECT_EQ(error.message, "");
  EXPECT_NE(printed.find("includes updates for the Consolva\nconsole."), std::string::npos);
}

// ---- file steps ----

TEST_F(PatchProcessorTest, MoveFilesCreatesDirectoriesAndReplacesFiles) {
  std::unique_ptr<PatchProcessor> p = withDescriptor(patchIni("eh", "06100500"));
  const std::string source = p->getTempDirectory() + "updated_files/";
  // "bin" exists in the home beforehand, with one file that the patch replaces and one it does not
  // know. The move must merge into the directory, not replace it.
  writeBytes(home_ + "bin/old.txt", "old");
  writeBytes(home_ + "bin/kept.txt", "kept");
  world_.write("home/temp/zeh/updated_files/bin/old.txt", "new");
  world_.write("home/temp/zeh/updated_files/one/two/deep.txt", "deep");
  world_.write("home/temp/zeh/updated_files/top.txt", "top");
  // moveFiles works with the source tree as the working directory, so the caller's directory is
  // noted here to check that it comes back.
  const std::string cwd = Util::getCurrentDirectory();

  LogCapture log;
  ErrorInfo error;
  ASSERT_TRUE(p->moveFiles(&error)) << error.message;
  EXPECT_EQ(Util::getCurrentDirectory(), cwd);
  EXPECT_EQ(readBytes(home_ + "bin/old.txt"), "new");
  EXPECT_EQ(readBytes(home_ + "bin/kept.txt"), "kept");
  EXPECT_EQ(readBytes(home_ + "one/two/deep.txt"), "deep");
  EXPECT_EQ(readBytes(home_ + "top.txt"), "top");
  EXPECT_TRUE(log.has("Will attempt to move files from " + source.substr(0, source.size() - 1) +
                      " to " + home_));
  EXPECT_TRUE(log.has("Creating new directory: " + home_ + "one/"));
  EXPECT_TRUE(log.has("Creating new directory: " + home_ + "one/two/"));
  EXPECT_FALSE(log.has("Creating new directory: " + home_ + "bin/"));
  EXPECT_TRUE(log.has("Successfully moved file from " + source + "one/two/deep.txt to " + home_ +
                      "one/two/deep.txt"));
  // The source file is gone: files are moved, not copied, so a second moveFiles would have nothing
  // left to install.
  EXPECT_FALSE(fs::exists(source + "top.txt"));

  // Without the tree there is nothing to do.
  fs::remove_all(source);
  LogCapture none;
  EXPECT_TRUE(p->moveFiles(&error));
  EXPECT_TRUE(none.has("This patch contains no files to update."));
  EXPECT_EQ(error.code, 0);
}

TEST_F(PatchProcessorTest, MoveFilesFailures) {
  std::unique_ptr<PatchProcessor> p = withDescriptor(patchIni("eh", "06100500"));
  const std::string cwd = Util::getCurrentDirectory();
  struct Case {
    const char* what;
    std::string treeFile;  // below updated_files
    std::string homeBlocker;  // a directory or file in the home in the way
    bool blockerIsDirectory;
    int32_t code;
  } cases[] = {
      {"file onto a directory", "a/f.txt", "a/f.txt", true, kErrorMoveFile},
      {"directory onto a file", "b/c/f.txt", "b/c", false, kErrorMakeDirectory},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A failed move may leave its source file in the tree, so the tree is emptied before the next
    // case.
    fs::remove_all(p->getTempDirectory() + "updated_files");
    world_.write("home/temp/zeh/updated_files/" + c.treeFile, "x");
    if (c.blockerIsDirectory) {
      fs::create_directories(home_ + c.homeBlocker);
    } else {
      world_.write("home/" + c.homeBlocker, "in the way");
    }
    ErrorInfo error;
    EXPECT_FALSE(p->moveFiles(&error));
    EXPECT_EQ(error.code, c.code) << error.message;
    EXPECT_EQ(Util::getCurrentDirectory(), cwd);
  }

  // A tree that cannot be entered.
  fs::remove_all(p->getTempDirectory() + "updated_files");
  // Here "updated_files" exists but is a plain file. Unlike a missing tree, which counts as
  // success, this is an error with code 24.
  world_.write("home/temp/zeh/updated_files", "a file");
  ErrorInfo error;
  EXPECT_FALSE(p->moveFiles(&error));
  EXPECT_EQ(error.code, kErrorSetDirectory);
  EXPECT_EQ(error.message, "Could not change current working directory to: " +
                               p->getTempDirectory() + "updated_files");
  EXPECT_EQ(Util::getCurrentDirectory(), cwd);
}

TEST_F(PatchProcessorTest, ListFilesPrintsTargetsAndChangesNothing) {
  std::unique_ptr<PatchProcessor> p = withDescriptor(patchIni("eh", "06100500"));
  writeBytes(home_ + "bin/old.txt", "old");
  world_.write("home/temp/zeh/updated_files/bin/old.txt", "new");
  world_.write("home/temp/zeh/updated_files/one/two/deep.txt", "deep");
  const std::map<std::string, std::string> before = treeOf(world_.path());

  ::testing::internal::CaptureStdout();
  ErrorInfo error;
  EXPECT_TRUE(p->listFiles(&error));
  std::string printed = ::testing::internal::GetCapturedStdout();
  // Only files are listed, with their full targets in the home and not their place in the
  // temporary directory. The directories "one" and "two" that a move would create are not
  // mentioned.
  EXPECT_EQ(printed, "\nThe following files will be installed or replaced with new files:\n    " +
                         home_ + "bin/old.txt\n    " + home_ + "one/two/deep.txt\n\n");
  EXPECT_EQ(treeOf(world_.path()), before);

  fs::remove_all(p->getTempDirectory() + "updated_files");
  ::testing::internal::CaptureStdout();
  EXPECT_TRUE(p->listFiles(&error));
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "\n");
}

TEST_F(PatchProcessorTest, ProductExeInstanceCopies) {
  // Several names are near misses for "zx.exe": "zx_inst1.log" has another extension,
  // "zxagent.exe" lacks the underscore, and "zx_a.b.exe", with its second dot, is not expected
  // among the copies either.
  const std::vector<std::string> files = {"zx.exe",       "zx_inst1.EXE", "ZX_inst2.exe",
                                          "zx_inst1.log", "zxagent.exe",  "zx_noext",
                                          "zx",           "zx_a.b.exe"};
  struct Case {
    const char* productExe;
    std::string executable;  // the file found for it
    std::vector<std::string> copies;
  } cases[] = {
      {"zx.exe", "zx.exe", {"zx_inst1.EXE", "ZX_inst2.exe"}},
      {"ZX.EXE", "zx.exe", {"zx_inst1.EXE", "ZX_inst2.exe"}},
      {"zx", "zx", {"zx_noext"}},
      {"other.exe", "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.productExe);
    // The previous case has overwritten copies with "new", so each case starts from fresh files.
    // The directory is created in upper case although the code asks for "vopytr6", which shows
    // that it is found whatever its case.
    fs::remove_all(home_ + "VOPYTR6");
    for (const std::string& name : files) {
      writeBytes(home_ + "VOPYTR6/" + name, name == c.executable ? "new" : "old " + name);
    }
    std::unique_ptr<PatchProcessor> p = withDescriptor(
        patchIni("eh", "06100500", std::string("productEXE=") + c.productExe + "\n"));

    std::vector<File> found;
    EXPECT_TRUE(p->findProductEXEFiles(&found, nullptr));
    std::vector<std::string> names;
    for (const File& file : found) names.push_back(file.getName());
    // The order counts as well: plain byte order would put "ZX_inst2.exe" before "zx_inst1.EXE",
    // so the expected list follows an order that ignores case.
    EXPECT_EQ(names, c.copies);

    const std::map<std::string, std::string> before = treeOf(world_.path());
    ::testing::internal::CaptureStdout();
    EXPECT_TRUE(p->listProductEXEFiles(nullptr));
    std::string printed = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(treeOf(world_.path()), before);
    std::string expected;
    // Without copies nothing is printed, not even the heading. That is the expected result for
    // "other.exe".
    if (!c.copies.empty()) {
      expected = "The following files will be updated with a new copy of " + home_ + "VOPYTR6/" +
                 c.executable + "\n";
      for (const std::string& copy : c.copies) expected += "    " + home_ + "VOPYTR6/" + copy + "\n";
      expected += "\n";
    }
    EXPECT_EQ(printed, expected);

    ErrorInfo error;
    ASSERT_TRUE(p->updateProductEXEFiles(&error)) << error.message;
    for (const std::string& name : files) {
      // Copies and the executable must read "new"; every other file must keep its own "old" text,
      // so a match that is too wide shows up as an overwritten neighbour.
      bool copy = std::find(c.copies.begin(), c.copies.end(), name) != c.copies.end();
      EXPECT_EQ(readBytes(home_ + "VOPYTR6/" + name),
                copy || name == c.executable ? "new" : "old " + name)
          << name;
    }
  }
}

TEST_F(PatchProcessorTest, ProductExeCopyFailureGivesCode33) {
  writeBytes(home_ + "vopytr6/zx_inst1.exe", "old");
  std::unique_ptr<PatchProcessor> p =
      withDescriptor(patchIni("eh", "06100500", "productEXE=zx.exe\n"));
  ErrorInfo error;
  // A missing executable is an error only because a copy exists to be refreshed. With no copies
  // the step succeeds, as "other.exe" does in the test above.
  EXPECT_FALSE(p->updateProductEXEFiles(&error));  // the executable itself is missing
  EXPECT_EQ(error.code, kErrorCopyProductExe);
  EXPECT_EQ(error.message, "An attempt to copy " + home_ + "vopytr6/zx.exe to " + home_ +
                               "vopytr6/zx_inst1.exe failed.");
  EXPECT_EQ(readBytes(home_ + "vopytr6/zx_inst1.exe"), "old");
}

TEST_F(PatchProcessorTest, VersionFilePathByTarget) {
  struct Case {
    const char* archive;
    const char* name;
  } cases[] = {
      {"zeh_li6243_qova_fp0001.cab", "zehWIVHX.ver"}, {"zeh_li6243_qopi_fp0001.cab", "zehWIQUG.ver"},
      {"zeh_li6243_qolu_fp0001.cab", "zehWIQAF.ver"}, {"zeh_li6243_qire_fp0001.cab", "ZEWWICLI.ver"},
      {"zeh_li6243_pexa_fp0001.cab", "zehWIQOT.ver"},
  };
  std::unique_ptr<PatchProcessor> p = withDescriptor(patchIni("EH", "06100500"));
  // None of these files exists yet, so the path comes back as built, with the descriptor's code in
  // lower case. This loop has to run before the file below is written, or the "pexa" case would
  // return that file's spelling.
  for (const Case& c : cases) {
    EXPECT_EQ(verFilePath(*p->getPatchDescriptor(), home_, archives_ + c.archive),
              home_ + "InstallYTR/ver/" + c.name);
  }
  // Found without regard to case.
  writeBytes(home_ + "installytr/VER/ZEHWIQOT.VER", "x");
  EXPECT_EQ(verFilePath(*p->getPatchDescriptor(), home_, archives_ + kArchiveName),
            home_ + "installytr/VER/ZEHWIQOT.VER");
}

TEST_F(PatchProcessorTest, UpdatePatchVerFileRewritesOnlyTheVrmfLine) {
  // The file is stored with an upper-case code while the built name is "zehWIQOT.ver", so the
  // rewrite also depends on the lookup that ignores case.
  const std::string path = home_ + "InstallYTR/ver/ZEHWIQOT.ver";
  struct Case {
    std::string before;
    // The second case changes more than the level: line ends become a plain newline, the blanks
    // around "=" and the dots in the version go, and the missing last newline is added. In the
    // third there is no VRMF line, and the step succeeds without adding one.
    std::string after;
  } cases[] = {
      {"[COMPONENT INFO]\nProduct Code=eh\nVRMF=06100000\nDesc=Agent\n",
       "[COMPONENT INFO]\nProduct Code=eh\nVRMF=06100500\nDesc=Agent\n"},
      {"[COMPONENT INFO]\r\nVRMF = 06.10.00.00\r\nDesc=Agent", "[COMPONENT INFO]\nVRMF=06100500\nDesc=Agent\n"},
      {"[COMPONENT INFO]\nDesc=Agent\n", "[COMPONENT INFO]\nDesc=Agent\n"},
  };
  std::unique_ptr<PatchProcessor> p = withDescriptor(patchIni("eh", "06100500"));
  for (const Case& c : cases) {
    writeBytes(path, c.before);
    ::chmod(path.c_str(), 0640);
    ErrorInfo error;
    ASSERT_TRUE(p->updatePatchVerFile(&error)) << error.message;
    EXPECT_EQ(readBytes(path), c.after);
    // The file is replaced by a new one renamed over it, so the old mode has to be carried over
    // explicitly; otherwise the new file would get default permissions.
    EXPECT_EQ(fs::status(path).permissions(), static_cast<fs::perms>(0640));
    // One entry in the directory means the new file written beside the old one was renamed and not
    // left behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(home_ + "InstallYTR/ver"), {}), 1);
  }

  fs::remove(path);
  ErrorInfo error;
  EXPECT_FALSE(p->updatePatchVerFile(&error));
  EXPECT_EQ(error.code, kErrorUpdateVersionFile);
  // The name as built, since none matched.
  EXPECT_EQ(error.message, "Could not update VRMF for " + home_ +
                               "InstallYTR/ver/zehWIQOT.ver: No such file or directory");
}

TEST_F(PatchProcessorTest, FailedVersionFileWriteLeavesTheOldFileWhole) {
  const std::string directory = home_ + "InstallYTR/ver/";
  const std::string path = directory + "ZEHWIQOT.ver";
  // The long description brings the file to 253 bytes, and the rewritten one has the same length,
  // well past the 64-byte limit set below.
  const std::string old = "[COMPONENT INFO]\nProduct Code=eh\nVRMF=06100000\nDesc=" +
                          std::string(200, 'd') + "\n";
  std::unique_ptr<PatchProcessor> p = withDescriptor(patchIni("eh", "06100500"));

  // A file-size limit below the file's size makes the write fail, even for root.
  writeBytes(path, old);
  struct rlimit saved;
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  struct sigaction ignore = {}, previous = {};
  // By default SIGXFSZ ends the process when a write passes the limit. Ignoring it makes the write
  // return EFBIG instead, so it has to be in place before the limit is lowered.
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGXFSZ, &ignore, &previous);
  struct rlimit small = saved;
  // Only the soft limit is lowered. The hard limit stays as it was, so the process may raise the
  // soft one again without special rights.
  small.rlim_cur = 64;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  ErrorInfo error;
  // The result is kept and the limit and signal handling are restored before any check, because
  // gtest's own output could otherwise run into the 64-byte limit.
  bool result = p->updatePatchVerFile(&error);
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ::sigaction(SIGXFSZ, &previous, nullptr);
  EXPECT_FALSE(result);
  EXPECT_EQ(error.code, kErrorUpdateVersionFile);
  EXPECT_EQ(error.message, "Could not update VRMF for " + path + ": File too large");
  EXPECT_EQ(readBytes(path), old);
  // The partly written new file must be removed on failure as well, leaving the old version file
  // as the only entry.
  EXPECT_EQ(std::distance(fs::directory_iterator(directory), {}), 1);

  // A directory that cannot be written (root may write anywhere).
  if (::geteuid() != 0) {
    ::chmod(directory.c_str(), 0555);
    ErrorInfo readOnly;
    // The directory refuses new entries while the version file itself keeps its mode. The step
    // fails because it has to create its new file in that directory before renaming it.
    EXPECT_FALSE(p->updatePatchVerFile(&readOnly));
    ::chmod(directory.c_str(), 0755);
    EXPECT_EQ(readOnly.code, kErrorUpdateVersionFile);
    EXPECT_EQ(readBytes(path), old);
  }
}

}  // namespace
