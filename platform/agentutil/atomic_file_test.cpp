/*
 * Exercises whole-file replacement, copying, moving and the removal of leftovers on a real file
 * system. The fixture gives each test an empty directory of its own, so the number of entries
 * found there after a call shows whether a temporary was left behind. Where a call must fail,
 * errno is compared right after it, before another call can change it, and the target is then
 * often read again to show that it kept its contents.
 */
#include "platform/agentutil/atomic_file.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

namespace fs = std::filesystem;

namespace {

class AtomicFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps parallel runs apart, the test's name keeps the tests of one run apart.
    dir_ = fs::temp_directory_path() /
           ("atomic_file_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Remains of an earlier run with the same process id would spoil the entry counts.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override {
    // Without write and search permission for the owner, remove_all could not empty the directory.
    fs::permissions(dir_, fs::perms::owner_all, fs::perm_options::add);
    fs::remove_all(dir_);
  }
  // A file that cannot be opened reads as the empty text, so a match with non-empty contents also
  // proves that the file is there.
  static std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  fs::path dir_;
};

TEST_F(AtomicFileTest, ReplacesWholeFileAndLeavesNoTemporary) {
  std::string path = (dir_ / "f").string();
  ASSERT_TRUE(zox::replaceFileAtomically(path, "old contents\n"));
  std::string big(1 << 20, 'x');
  ASSERT_TRUE(zox::replaceFileAtomically(path, big));
  EXPECT_EQ(read(path), big);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator{}), 1);
}

TEST_F(AtomicFileTest, KeepModeKeepsTheOldFilesMode) {
  std::string path = (dir_ / "f").string();
  ASSERT_TRUE(zox::replaceFileAtomically(path, "a", 0600));
  // The 0644 is overruled: keepMode takes 0600 from the file being replaced. fchmod sets it on the
  // temporary, so the umask plays no part.
  ASSERT_TRUE(zox::replaceFileAtomically(path, "b", 0644, true));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(AtomicFileTest, FailedRenameLeavesTargetAndNoTemporary) {
  // A directory in the file's place cannot be replaced: the rename fails after the write.
  fs::create_directories(dir_ / "f" / "inside");
  EXPECT_FALSE(zox::replaceFileAtomically((dir_ / "f").string(), "new\n"));
  // The errno of the rename has to survive the unlink of the temporary that follows it.
  EXPECT_EQ(errno, EISDIR);
  EXPECT_TRUE(fs::is_directory(dir_ / "f" / "inside"));
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator{}), 1);
}

TEST_F(AtomicFileTest, MissingDirectoryFails) {
  // The temporary belongs beside the target, so mkostemp already fails; no parent directory is
  // created.
  EXPECT_FALSE(zox::replaceFileAtomically((dir_ / "no" / "f").string(), "x"));
  EXPECT_EQ(errno, ENOENT);
}

TEST_F(AtomicFileTest, CopyIntoPlaceKeepsModeAndTimeAndHonoursAnExistingTarget) {
  std::string source = (dir_ / "source").string();
  std::string target = (dir_ / "target").string();
  // 3 << 20 is 3,145,728 bytes, 48 times the 65,536-byte copy buffer, so the copy loop has to go
  // round many times.
  std::string big(3 << 20, 's');
  std::ofstream(source) << big;
  ::chmod(source.c_str(), 0750);
  // A time long past: a copy that did not set its times would show the present one. It is set
  // after the write, which would otherwise move it on.
  const timespec times[2] = {{1000000000, 0}, {1000000000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, source.c_str(), times, 0), 0);
  std::ofstream(target) << "old";

  // The copy is written in full before the rename refuses the existing target, so this failure has
  // a temporary to clean up too.
  EXPECT_FALSE(zox::copyFileIntoPlace(source, target, false));
  EXPECT_EQ(errno, EEXIST);
  EXPECT_EQ(read(target), "old");
  ASSERT_TRUE(zox::copyFileIntoPlace(source, target));
  EXPECT_EQ(read(target), big);
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0750u);
  EXPECT_EQ(st.st_mtim.tv_sec, 1000000000);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator{}), 2);
}

TEST_F(AtomicFileTest, CopyIntoPlaceRefusesWhatIsNoFileAndLeavesTheTarget) {
  std::string target = (dir_ / "target").string();
  std::ofstream(target) << "old";
  // No one writes to this FIFO, so a blocking open for reading would hang the test. With
  // O_NONBLOCK the open returns and the file type check gives EINVAL.
  std::string fifo = (dir_ / "fifo").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  fs::create_directories(dir_ / "directory");
  struct Case {
    std::string source;
    int error;
  } cases[] = {{fifo, EINVAL}, {(dir_ / "directory").string(), EINVAL},
               {(dir_ / "missing").string(), ENOENT}};
  for (const Case& c : cases) {
    EXPECT_FALSE(zox::copyFileIntoPlace(c.source, target)) << c.source;
    EXPECT_EQ(errno, c.error) << c.source;
    EXPECT_EQ(read(target), "old");
  }
  // The rename fails with ENOENT, not EXDEV, so the move ends there and no copy is tried.
  EXPECT_FALSE(zox::moveFileIntoPlace((dir_ / "missing").string(), target));
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(read(target), "old");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator{}), 3);
}

TEST_F(AtomicFileTest, MoveIntoPlaceReplacesOnlyWhenAsked) {
  std::string from = (dir_ / "from").string();
  std::string target = (dir_ / "target").string();
  std::ofstream(from) << "new";
  std::ofstream(target) << "old";
  EXPECT_FALSE(zox::moveFileIntoPlace(from, target, false));
  EXPECT_EQ(errno, EEXIST);
  EXPECT_EQ(read(target), "old");
  // A refused move must leave both sides alone, the source as well as the target.
  EXPECT_EQ(read(from), "new");
  ASSERT_TRUE(zox::moveFileIntoPlace(from, target));
  EXPECT_EQ(read(target), "new");
  EXPECT_FALSE(fs::exists(from));
}

// Across file systems (the test's directory and /dev/shm, when those differ): the file is copied
// beside the target and renamed; a link is moved as a link, never followed.
TEST_F(AtomicFileTest, MoveIntoPlaceAcrossFileSystems) {
  // Equal device numbers mean one file system, where the plain rename could succeed and the
  // copying branch would not run.
  struct stat here {}, there {};
  if (::stat(dir_.c_str(), &here) != 0 || ::stat("/dev/shm", &there) != 0 ||
      here.st_dev == there.st_dev) {
    GTEST_SKIP() << "no second file system at /dev/shm";
  }
  fs::path other = fs::path("/dev/shm") / dir_.filename();
  fs::create_directories(other);
  std::string file = (other / "file").string();
  std::string link = (other / "link").string();
  std::ofstream(file) << "new";
  fs::create_symlink("/etc/hostname", link);
  std::ofstream(dir_ / "target") << "old";
  std::ofstream(dir_ / "linktarget") << "old";

  // These checks are EXPECT, not ASSERT: a failure must still reach the remove_all at the end,
  // since TearDown knows only dir_.
  EXPECT_TRUE(zox::moveFileIntoPlace(file, (dir_ / "target").string()));
  EXPECT_TRUE(zox::moveFileIntoPlace(link, (dir_ / "linktarget").string()));
  EXPECT_EQ(read(dir_ / "target"), "new");
  EXPECT_TRUE(fs::is_symlink(dir_ / "linktarget"));
  EXPECT_EQ(fs::read_symlink(dir_ / "linktarget"), "/etc/hostname");
  EXPECT_FALSE(fs::exists(file));
  // exists would follow the link and answer for /etc/hostname; is_symlink asks about the link
  // itself.
  EXPECT_FALSE(fs::is_symlink(link));
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator{}), 2);
  fs::remove_all(other);
}

TEST_F(AtomicFileTest, LeftoverTemporariesOfOwnTargetsAreRemovedAndNothingElse) {
  // What an interrupted replacement leaves, beside files that only look alike.
  for (const char* name : {"f.Ab3xZ9", "f.000000", "g.qwerty", "f", "f.Ab3xZ", "f.Ab3xZ9z",
                           "f.Ab-xZ9", "other.Ab3xZ9", "f.txt"}) {
    std::ofstream(dir_ / name) << "x";
  }
  // Both names have the form of a temporary of "f", with "dir123" and "link12" as the six
  // characters, but neither is a regular file, so both stay.
  fs::create_directories(dir_ / "f.dir123");
  fs::create_symlink(dir_ / "other.Ab3xZ9", dir_ / "f.link12");
  // Only f.Ab3xZ9 and f.000000 go. f.Ab3xZ9z shows the length rule: cutting seven characters
  // leaves "f." as the target, and the character after it is 'A', not a dot.
  EXPECT_EQ(zox::removeLeftoverTemporaries((dir_ / "f").string()), 2u);
  std::set<std::string> left;
  for (const auto& entry : fs::directory_iterator(dir_)) left.insert(entry.path().filename());
  EXPECT_EQ(left, (std::set<std::string>{"g.qwerty", "f", "f.Ab3xZ", "f.Ab3xZ9z", "f.Ab-xZ9",
                                         "other.Ab3xZ9", "f.txt", "f.dir123", "f.link12"}));
  // With a rule for the targets: "g" and "other" are ours as well.
  EXPECT_EQ(zox::removeLeftoverTemporaries(
                dir_.string(), [](std::string_view t) { return t == "g" || t == "other"; }),
            2u);
  EXPECT_FALSE(fs::exists(dir_ / "g.qwerty"));
  // The second call removed the file this link points to; the link now dangles, which is_symlink
  // does not mind.
  EXPECT_TRUE(fs::is_symlink(dir_ / "f.link12"));
  EXPECT_EQ(zox::removeLeftoverTemporaries((dir_ / "missing" / "f").string()), 0u);
}

}  // namespace
