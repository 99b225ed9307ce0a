/*
 * Exercises the checked opens and bounded reads on real entries in a fresh temporary directory: a
 * 12-byte file, a directory, a FIFO, links to the file and the directory, and, in one test, a
 * bound socket. The fixture builds these before each test and removes the tree afterwards, so a
 * test may rewrite or create entries without affecting the next. Checks cover the returned errno
 * values as well as what is left behind: the descriptor and its flags, the string, the bytes in
 * the file.
 */
#include "platform/fileaccess/checked_open.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

namespace fileaccess {
namespace {

namespace fs = std::filesystem;

class CheckedOpenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the six X characters, so the pattern has to be a
    // writable array and not a pointer to a literal.
    char pattern[] = "/tmp/checked_open_test.XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
    // The temporary stream is destroyed at the end of the statement, which flushes and closes it.
    // The bound, ftell and file_size checks below count on its 12 bytes.
    std::ofstream(root_ / "file") << "twelve bytes";
    fs::create_directory(root_ / "directory");
    ASSERT_EQ(::mkfifo((root_ / "fifo").c_str(), 0600), 0);
    fs::create_symlink(root_ / "file", root_ / "link_to_file");
    fs::create_directory_symlink(root_ / "directory", root_ / "link_to_directory");
  }
  void TearDown() override { fs::remove_all(root_); }

  std::string path(const char* name) const { return (root_ / name).string(); }

  fs::path root_;
};

// A FIFO without a writer would block a plain open for ever; every case here must come back.
TEST_F(CheckedOpenTest, GivesTheKindAskedForAndRefusesTheRestWithoutWaiting) {
  struct Case {
    const char* name;
    Kind kind;
    bool followLinks;
    int expected;
  } cases[] = {
      {"file", Kind::kRegularFile, true, 0},
      {"file", Kind::kDirectory, true, ENOTDIR},
      {"file", Kind::kRegularFileOrDirectory, true, 0},
      {"directory", Kind::kRegularFile, true, EISDIR},
      {"directory", Kind::kDirectory, true, 0},
      {"directory", Kind::kRegularFileOrDirectory, true, 0},
      {"fifo", Kind::kRegularFile, true, EINVAL},
      {"fifo", Kind::kDirectory, true, ENOTDIR},
      {"fifo", Kind::kRegularFileOrDirectory, true, EINVAL},
      {"link_to_file", Kind::kRegularFile, true, 0},
      {"link_to_file", Kind::kRegularFile, false, ELOOP},
      {"link_to_directory", Kind::kDirectory, true, 0},
      {"link_to_directory", Kind::kDirectory, false, ELOOP},
      {"missing", Kind::kRegularFile, true, ENOENT},
      {"", Kind::kRegularFile, true, ENOENT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " kind " + std::to_string(static_cast<int>(c.kind)));
    FileDescriptor fd;
    OpenOptions options;
    options.followLinks = c.followLinks;
    // path("") would give the root directory with a trailing slash, which opens and ends in
    // EISDIR; the empty string itself has to reach openChecked to give ENOENT.
    std::string target = *c.name == '\0' ? std::string() : path(c.name);
    EXPECT_EQ(openChecked(target, c.kind, &fd, options), c.expected);
    EXPECT_EQ(fd.valid(), c.expected == 0);
  }
}

TEST_F(CheckedOpenTest, ARegularFileComesBackBlocking) {
  FileDescriptor fd;
  ASSERT_EQ(openChecked(path("file"), Kind::kRegularFile, &fd), 0);
  EXPECT_EQ(::fcntl(fd.get(), F_GETFL) & O_NONBLOCK, 0);
  EXPECT_NE(::fcntl(fd.get(), F_GETFD) & FD_CLOEXEC, 0);
}

TEST_F(CheckedOpenTest, ASocketIsNoFile) {
  int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::string socketPath = path("socket");
  // sun_path is a small fixed array. A strictly shorter path leaves at least one zero byte of the
  // value-initialised address as the terminator, since copy adds none.
  ASSERT_LT(socketPath.size(), sizeof address.sun_path);
  socketPath.copy(address.sun_path, socketPath.size());
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  std::string contents;
  // bind created the entry in the file system. Linux refuses such an entry in open itself (ENXIO),
  // before its kind can be looked at, so the test asks just for a failure.
  EXPECT_NE(readBoundedFile(socketPath, 100, &contents), 0);
  ::close(listener);
}

TEST_F(CheckedOpenTest, ReadsUpToTheBoundAndRefusesMore) {
  // The stale text shows that a read replaces the string and that a refusal empties it.
  std::string contents = "left over";
  EXPECT_EQ(readBoundedFile(path("file"), 12, &contents), 0);
  EXPECT_EQ(contents, "twelve bytes");
  contents = "left over";
  // The file holds 12 bytes, so a bound of 12 passes and 11 is one too few.
  EXPECT_EQ(readBoundedFile(path("file"), 11, &contents), EFBIG);
  EXPECT_TRUE(contents.empty());
  EXPECT_EQ(readBoundedFile(path("fifo"), 100, &contents), EINVAL);
  EXPECT_EQ(readBoundedFile(path("directory"), 100, &contents), EISDIR);
  EXPECT_EQ(readBoundedFile(path("missing"), 100, &contents), ENOENT);
}

TEST_F(CheckedOpenTest, ADescriptorIsClosedOnceByItsOwner) {
  int raw = ::open(path("file").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(raw, 0);
  {
    FileDescriptor owner(raw);
    FileDescriptor moved(std::move(owner));
    EXPECT_FALSE(owner.valid());
    EXPECT_EQ(moved.get(), raw);
    EXPECT_EQ(::fcntl(raw, F_GETFD), FD_CLOEXEC) << "a move does not close";
  }
  // F_GETFD fails on a number that is not open. This holds only while nothing else in the process
  // opens a descriptor in between, as the kernel hands out the lowest free number.
  EXPECT_EQ(::fcntl(raw, F_GETFD), -1) << "the destructor closes";

  FileDescriptor closed(::open(path("file").c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(closed.valid());
  EXPECT_EQ(closed.close(), 0);
  EXPECT_FALSE(closed.valid());
  EXPECT_EQ(closed.close(), 0) << "closing an empty one does nothing";
}

TEST_F(CheckedOpenTest, OpensAReadableStreamOfRegularFilesOnly) {
  std::FILE* stream = openReadableStream(path("file"));
  ASSERT_NE(stream, nullptr);
  char text[32] = {};
  EXPECT_NE(std::fgets(text, sizeof text, stream), nullptr);
  EXPECT_STREQ(text, "twelve bytes");
  std::fclose(stream);
  OpenOptions noLinks;
  noLinks.followLinks = false;
  struct Case {
    const char* name;
    OpenOptions options;
    int error;
  } cases[] = {
      {"fifo", OpenOptions(), EINVAL},
      {"directory", OpenOptions(), EISDIR},
      {"link_to_file", noLinks, ELOOP},
      {"missing", OpenOptions(), ENOENT},
  };
  for (const Case& c : cases) {
    // Cleared so that a value left by the previous case cannot satisfy the check.
    errno = 0;
    EXPECT_EQ(openReadableStream(path(c.name), c.options), nullptr) << c.name;
    EXPECT_EQ(errno, c.error) << c.name;
  }
}

// A FIFO without a reader would block a plain open for writing for ever.
TEST_F(CheckedOpenTest, OpensForWritingOnlyRegularFilesWithoutWaiting) {
  FileDescriptor fd;
  EXPECT_EQ(openForWriting(path("fifo"), true, 0600, &fd), ENXIO);
  EXPECT_EQ(openForWriting(path("directory"), false, 0600, &fd), EISDIR);
  OpenOptions noLinks;
  noLinks.followLinks = false;
  EXPECT_EQ(openForWriting(path("link_to_file"), false, 0600, &fd, noLinks), ELOOP);
  EXPECT_FALSE(fd.valid());
  EXPECT_EQ(fs::file_size(path("file")), 12u) << "a refused link is never emptied";
  EXPECT_EQ(openWritableStream(path("fifo"), false), nullptr);
  EXPECT_EQ(errno, ENXIO);

  std::FILE* appended = openWritableStream(path("file"), true);
  ASSERT_NE(appended, nullptr);
  EXPECT_EQ(std::ftell(appended), 12) << "appending starts at the end";
  std::fputs(" more", appended);
  // fclose flushes the buffered text, so a write error would show up here, and the file can be
  // read back just after.
  ASSERT_EQ(std::fclose(appended), 0);
  std::string contents;
  ASSERT_EQ(readBoundedFile(path("file"), 100, &contents), 0);
  EXPECT_EQ(contents, "twelve bytes more");

  std::FILE* replaced = openWritableStream(path("file"), false);
  ASSERT_NE(replaced, nullptr);
  std::fputs("new", replaced);
  ASSERT_EQ(std::fclose(replaced), 0);
  ASSERT_EQ(readBoundedFile(path("file"), 100, &contents), 0);
  EXPECT_EQ(contents, "new");

  std::FILE* created = openWritableStream(path("created"), true, 0600);
  ASSERT_NE(created, nullptr);
  EXPECT_EQ(std::ftell(created), 0);
  std::fclose(created);
  // Under a umask of 022 the default mode 0666 would leave group read set (0644), so this shows
  // that 0600 reached the open.
  EXPECT_EQ(fs::status(path("created")).permissions() & fs::perms::group_all, fs::perms::none);
}

}  // namespace
}  // namespace fileaccess
