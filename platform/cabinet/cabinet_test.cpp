/*
 * Makes cabinets, opens them from a path or from memory, compares entries() with what went in, and
 * extracts entries to look at the bytes, file type and mode of the result. Ordinary cabinets come
 * from gcab, while odd names, flags and folder indexes come from writeCabinetBytes, which lays out
 * the format by hand. The fixture gives each test its own temporary directory. Tests that use
 * openMemory keep the byte string in scope for as long as the Cabinet, which goes on reading from
 * it during extract.
 */
#include "platform/cabinet/cabinet.h"

#include <errno.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fcntl.h>
#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/cabinet/testsupport/cabinet_builder.h"

namespace {

namespace fs = std::filesystem;
using cabinet::Cabinet;
using cabinet_testing::CabinetFile;
using cabinet_testing::readBytes;
using cabinet_testing::writeBytes;
using cabinet_testing::writeCabinetBytes;

class CabinetTest : public ::testing::Test {
 protected:
  // mkdtemp replaces the six X characters in place, so it needs a writable string. When it fails,
  // the ASSERT leaves SetUp and googletest skips the test body.
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "cabinet_test.XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    // The overload with an error_code does not throw, so a failed cleanup cannot fail the test.
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }
  std::string path(const std::string& name) const { return (dir_ / name).string(); }
  // A staging tree of `files` (name, contents) and a gcab cabinet of it.
  std::string gcabCabinet(const std::vector<std::pair<std::string, std::string>>& files,
                          bool compress) {
    fs::path staging = dir_ / "staging";
    // The order of this list matters: callers compare entry i of the cabinet with file i.
    std::vector<std::string> names;
    for (const auto& [name, contents] : files) {
      fs::create_directories((staging / name).parent_path());
      writeBytes((staging / name).string(), contents);
      names.push_back(name);
    }
    std::string cabinetPath = path(compress ? "zipped.cab" : "stored.cab");
    std::string output;
    // EXPECT and not ASSERT, because a fatal assertion returns without a value and this function
    // returns a string.
    EXPECT_TRUE(cabinet_testing::makeCabinetWithGcab(staging.string(), names, cabinetPath,
                                                     compress, &output))
        << output;
    return cabinetPath;
  }

  fs::path dir_;
};

TEST_F(CabinetTest, ListsAndExtractsGcabCabinetsStoredAndCompressed) {
  std::string big(100000, '\0');
  // At 100000 bytes the contents span four blocks of at most 32768, so decoding has to carry on
  // across block borders. The varied bytes would show a block that is lost or out of place.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 7919) >> 3);
  const std::vector<std::pair<std::string, std::string>> files = {
      {"patch.ini", "[ProductInfo]\n"},
      {"updated_files/bin/a.exe", big},
      {"updated_files/empty.txt", ""},
  };
  // Both passes extract to the same "out" paths, so the second one also replaces files that
  // already exist.
  for (bool compress : {false, true}) {
    SCOPED_TRACE(compress ? "MS-ZIP" : "stored");
    std::string cabinetPath = gcabCabinet(files, compress);
    // Starting from -1 shows that open itself sets the error to 0 on success.
    int error = -1;
    std::unique_ptr<Cabinet> cabinet = Cabinet::open(cabinetPath, &error);
    ASSERT_NE(cabinet, nullptr) << error;
    EXPECT_EQ(error, 0);
    EXPECT_FALSE(cabinet->isPartOfSet());
    ASSERT_EQ(cabinet->entries().size(), files.size());
    for (size_t i = 0; i < files.size(); ++i) {
      EXPECT_EQ(cabinet->entries()[i].name, files[i].first);
      EXPECT_EQ(cabinet->entries()[i].size, files[i].second.size());
      std::string target = path("out" + std::to_string(i));
      EXPECT_EQ(cabinet->extract(i, target), 0);
      EXPECT_EQ(readBytes(target), files[i].second);
    }
    // files.size() is one past the last valid index; the refusal has to come before any target is
    // created.
    EXPECT_EQ(cabinet->extract(files.size(), path("beyond")), EINVAL);
    EXPECT_FALSE(fs::exists(path("beyond")));
  }
}

TEST_F(CabinetTest, MemoryInputReadsLikeAFile) {
  std::string bytes = writeCabinetBytes({{"a\\b.txt", "alpha"}, {"c", "gamma"}});
  int error = -1;
  std::unique_ptr<Cabinet> cabinet = Cabinet::openMemory(bytes.data(), bytes.size(), &error);
  ASSERT_NE(cabinet, nullptr) << error;
  ASSERT_EQ(cabinet->entries().size(), 2u);
  EXPECT_EQ(cabinet->entries()[0].name, "a/b.txt");
  // Entry 1 is extracted without entry 0. It starts at offset 5 of the shared folder, after
  // "alpha", so those bytes have to be decoded and dropped.
  EXPECT_EQ(cabinet->extract(1, path("c")), 0);
  EXPECT_EQ(readBytes(path("c")), "gamma");
}

TEST_F(CabinetTest, NamesBecomeUtf8WithSlashes) {
  // Worked case: the ISO-8859-1 byte E9 becomes C3 (C0 plus its top two bits) and A9 (80 plus its
  // low six bits). Absolute, drive-letter and ".." names must come back unresolved, since judging
  // them is left to the caller.
  struct Case {
    std::string stored;
    uint16_t attributes;
    std::string expected;
  } cases[] = {
      {"dir\\caf\xE9.txt", 0x20, "dir/caf\xC3\xA9.txt"},             // ISO-8859-1
      {"dir\\caf\xC3\xA9.txt", 0x20 | 0x80, "dir/caf\xC3\xA9.txt"},  // flagged UTF-8 kept
      {"\\abs", 0x20, "/abs"},
      {"c:\\x", 0x20, "c:/x"},
      {"a\\..\\..\\x", 0x20, "a/../../x"},
  };
  for (const Case& c : cases) {
    std::string bytes = writeCabinetBytes({{c.stored, "x", c.attributes}});
    int error = -1;
    std::unique_ptr<Cabinet> cabinet = Cabinet::openMemory(bytes.data(), bytes.size(), &error);
    ASSERT_NE(cabinet, nullptr) << c.expected << " " << error;
    ASSERT_EQ(cabinet->entries().size(), 1u);
    EXPECT_EQ(cabinet->entries()[0].name, c.expected);
  }
  // A name flagged as UTF-8 that is not is refused as a whole.
  for (std::string bad : {"bad\xC3", "bad\xC0\xAF", "bad\xED\xA0\x80", "bad\xFF"}) {
    // The four bad names are a sequence cut short, an overlong "/", an encoded surrogate (U+D800)
    // and a byte that UTF-8 never uses.
    std::string bytes = writeCabinetBytes({{bad, "x", 0x20 | 0x80}});
    int error = -1;
    EXPECT_EQ(Cabinet::openMemory(bytes.data(), bytes.size(), &error), nullptr);
    EXPECT_EQ(error, EILSEQ);
  }
}

TEST_F(CabinetTest, TargetIsCreatedNewNeverWrittenThrough) {
  std::string bytes = writeCabinetBytes(
      {{"run", "#!/bin/sh\n", 0x20 | cabinet::kAttributeExecutable}, {"data", "new"}});
  int error = -1;
  std::unique_ptr<Cabinet> cabinet = Cabinet::openMemory(bytes.data(), bytes.size(), &error);
  ASSERT_NE(cabinet, nullptr);

  // A link at the target is replaced, and what it pointed to stays as it was.
  writeBytes(path("victim"), "old");
  fs::create_symlink(path("victim"), path("link"));
  EXPECT_EQ(cabinet->extract(1, path("link")), 0);
  EXPECT_FALSE(fs::is_symlink(path("link")));
  EXPECT_EQ(readBytes(path("link")), "new");
  EXPECT_EQ(readBytes(path("victim")), "old");

  // So is a hard link.
  writeBytes(path("victim2"), "old");
  // Both names share one inode, so truncating the target instead of removing it would empty
  // victim2 too.
  fs::create_hard_link(path("victim2"), path("hard"));
  EXPECT_EQ(cabinet->extract(1, path("hard")), 0);
  EXPECT_EQ(readBytes(path("victim2")), "old");

  // A directory is not.
  fs::create_directory(path("dir"));
  EXPECT_EQ(cabinet->extract(1, path("dir")), EISDIR);
  EXPECT_TRUE(fs::is_directory(path("dir")));

  // A missing parent is the caller's job.
  EXPECT_EQ(cabinet->extract(1, path("missing/data")), ENOENT);

  // umask can only be read by setting it, so it is set to 0 and put back at once. With a mask of
  // 027 the modes expected below are 0750 and 0640.
  mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(cabinet->extract(0, path("run")), 0);
  EXPECT_EQ(fs::status(path("run")).permissions(), static_cast<fs::perms>(0755 & ~mask));
  EXPECT_EQ(cabinet->extract(1, path("data")), 0);
  EXPECT_EQ(fs::status(path("data")).permissions(), static_cast<fs::perms>(0644 & ~mask));
}

TEST_F(CabinetTest, BadInputGivesAnErrorNumber) {
  std::string good = gcabCabinet({{"patch.ini", std::string(5000, 'p')}}, true);
  std::string goodBytes = readBytes(good);
  std::string stub(100, 'x');
  std::string stubWithSignature = "MSCF" + std::string(96, '\0');
  // The cases fail at different depths: no signature, a signature with a zeroed header, 20 bytes
  // where the fixed header takes 36, then missing or overwritten data. The damaged case keeps the
  // file's length, so its size gives nothing away.
  struct Case {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"empty", ""},
      {"100-byte stub", stub},
      {"signature only", stubWithSignature},
      {"header cut", goodBytes.substr(0, 20)},
      {"data cut", goodBytes.substr(0, goodBytes.size() / 2)},
      {"data damaged", goodBytes.substr(0, goodBytes.size() - 40) + std::string(40, '\x55')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    writeBytes(path("bad.cab"), c.bytes);
    int error = 0;
    std::unique_ptr<Cabinet> cabinet = Cabinet::open(path("bad.cab"), &error);
    // Either stage may notice the damage, so a refusal by open is accepted as well as one by
    // extract.
    if (cabinet == nullptr) {
      EXPECT_TRUE(error == EINVAL || error == EBADMSG) << error;
      continue;
    }
    // The headers were whole: the data is not.
    ASSERT_EQ(cabinet->entries().size(), 1u);
    int result = cabinet->extract(0, path("out"));
    EXPECT_TRUE(result == EBADMSG || result == EINVAL) << result;
  }

  int error = 0;
  EXPECT_EQ(Cabinet::open(path("nothing.cab"), &error), nullptr);
  EXPECT_EQ(error, ENOENT);
  EXPECT_EQ(Cabinet::open(dir_.string(), &error), nullptr);
  EXPECT_EQ(error, EINVAL);
}

// A FIFO named as the cabinet: a blocking open would wait for a writer that never comes.
TEST_F(CabinetTest, AFifoIsRefusedWithoutWaitingForAWriter) {
  ASSERT_EQ(::mkfifo(path("zux_winnt_pexa_fp0001.cab").c_str(), 0600), 0);
  // The open runs on its own thread so that the test can time out. The future's destructor waits
  // for that thread, so a stuck open has to be released before the test can end.
  auto opening = std::async(std::launch::async, [&] {
    int error = 0;
    bool opened = Cabinet::open(path("zux_winnt_pexa_fp0001.cab"), &error) != nullptr;
    return std::make_pair(opened, error);
  });
  if (opening.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
    // Let the stuck open go, so that the test ends and reports.
    int writer = ::open(path("zux_winnt_pexa_fp0001.cab").c_str(), O_WRONLY | O_NONBLOCK);
    ADD_FAILURE() << "the open waited on the FIFO";
    if (writer >= 0) ::close(writer);
  }
  auto [opened, error] = opening.get();
  EXPECT_FALSE(opened);
  EXPECT_EQ(error, EINVAL);
}

TEST_F(CabinetTest, SpannedSetsAreNotFollowed) {
  CabinetFile continued{"tail", std::string(10, 't')};
  continued.folderIndex = 0xFFFD;  // continued from the previous cabinet
  std::string bytes =
      writeCabinetBytes({{"head", "h"}, continued}, cabinet_testing::kCabinetHasPrevious);
  int error = -1;
  std::unique_ptr<Cabinet> cabinet = Cabinet::openMemory(bytes.data(), bytes.size(), &error);
  ASSERT_NE(cabinet, nullptr) << error;
  EXPECT_TRUE(cabinet->isPartOfSet());
  ASSERT_EQ(cabinet->entries().size(), 2u);
  // The folder begins in the previous cabinet, which is never looked for.
  writeBytes(path("other.cab"), writeCabinetBytes({{"x", "x"}}));
  // "head" has the ordinary folder index 0 and still fails, because both entries lie in the
  // cabinet's single folder.
  EXPECT_EQ(cabinet->extract(0, path("head")), EBADMSG);
  EXPECT_EQ(cabinet->extract(1, path("tail")), EBADMSG);
}

}  // namespace
