// Opens of every kind of file a user can put in a named file's place, in a temporary directory.
#include "platform/fileopen/checked_open.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

namespace fs = std::filesystem;
using fileopen::Kind;

class CheckedOpenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/checked_open_XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
    std::ofstream(dir_ / "file") << "content";
    fs::create_directory(dir_ / "directory");
    ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
    fs::create_symlink(dir_ / "file", dir_ / "link");
    // A link to the FIFO shows that the check is made on what the link leads to, not on the link.
    fs::create_symlink(dir_ / "fifo", dir_ / "fifolink");
    socket_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::string path = (dir_ / "socket").string();
    // address starts zeroed and the copy stops one byte short of the array, so sun_path stays
    // terminated whatever the path's length.
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(::bind(socket_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  }
  void TearDown() override {
    ::close(socket_);
    fs::remove_all(dir_);
  }
  std::string path(const char* name) const { return (dir_ / name).string(); }

  fs::path dir_;
  // Bound in SetUp to create the entry and held until TearDown; nothing listens or connects, since
  // the tests need just the entry.
  int socket_ = -1;
};

// Each case would block (a FIFO without a peer) or hand over the wrong kind on a plain open.
TEST_F(CheckedOpenTest, OnlyTheKindAskedForIsOpenedAndNothingWaits) {
  struct Case {
    const char* name;
    int flags;
    Kind kind;
    int error;  // 0: opened
  } cases[] = {
      {"file", O_RDONLY, Kind::kRegularFile, 0},
      {"link", O_RDONLY, Kind::kRegularFile, 0},
      {"link", O_RDONLY | O_NOFOLLOW, Kind::kRegularFile, ELOOP},
      {"fifo", O_RDONLY, Kind::kRegularFile, EINVAL},
      {"fifolink", O_RDONLY, Kind::kRegularFile, EINVAL},
      {"fifo", O_WRONLY | O_APPEND | O_CREAT, Kind::kRegularFile, ENXIO},  // no reader: refused
      {"fifo", O_RDONLY, Kind::kDirectory, ENOTDIR},
      {"directory", O_RDONLY, Kind::kRegularFile, EISDIR},
      {"directory", O_RDONLY, Kind::kDirectory, 0},
      {"file", O_RDONLY, Kind::kDirectory, ENOTDIR},
      {"socket", O_RDONLY, Kind::kRegularFile, ENXIO},
      {"missing", O_RDONLY, Kind::kRegularFile, ENOENT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from 0, so the errno compared below comes from this open.
    errno = 0;
    int fd = fileopen::openChecked(path(c.name).c_str(), c.flags, c.kind);
    if (c.error == 0) {
      // A failed assertion leaves the test body, so the flag checks below run on a real descriptor
      // only.
      ASSERT_GE(fd, 0) << std::strerror(errno);
      // The non-blocking flag used for the open must be gone again, while close-on-exec must stay.
      EXPECT_EQ(::fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
      EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
      ::close(fd);
    } else {
      EXPECT_EQ(fd, -1);
      EXPECT_EQ(errno, c.error) << std::strerror(errno);
    }
  }
}

TEST_F(CheckedOpenTest, FifoWithAWriterIsStillNoFile) {
  // On Linux O_RDWR on a FIFO returns at once and holds both ends. With a reader present the
  // append open below no longer fails with ENXIO, so the refusal there has to come from the kind
  // check.
  int writer = ::open(path("fifo").c_str(), O_RDWR);  // a peer at both ends: an open would not wait
  ASSERT_GE(writer, 0);
  EXPECT_EQ(fileopen::openChecked(path("fifo").c_str(), O_RDONLY), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_STREQ(fileopen::describeOpenError(errno), "a FIFO, device or socket");
  EXPECT_EQ(fileopen::fopenChecked(path("fifo").c_str(), "ab"), nullptr);
  ::close(writer);
}

TEST_F(CheckedOpenTest, StreamsReadAppendAndTruncateRegularFilesOnly) {
  std::FILE* in = fileopen::fopenChecked(path("file").c_str(), "rb");
  ASSERT_NE(in, nullptr);
  // The zeroed buffer is larger than the 7 bytes of content, so fread stops at the end of the file
  // and the text is terminated for the comparison.
  char text[16] = {};
  EXPECT_EQ(std::fread(text, 1, sizeof text, in), 7u);
  EXPECT_STREQ(text, "content");
  std::fclose(in);

  std::FILE* out = fileopen::fopenChecked(path("file").c_str(), "ab");
  ASSERT_NE(out, nullptr);
  std::fputs("+more", out);
  std::fclose(out);
  out = fileopen::fopenChecked(path("created").c_str(), "a");
  ASSERT_NE(out, nullptr);
  std::fclose(out);
  EXPECT_TRUE(fs::is_regular_file(dir_ / "created"));
  std::ifstream check(path("file"));
  std::string all((std::istreambuf_iterator<char>(check)), std::istreambuf_iterator<char>());
  EXPECT_EQ(all, "content+more");

  // Nothing is written to this stream, so the size dropping from 12 bytes to 0 is the work of the
  // open.
  out = fileopen::fopenChecked(path("file").c_str(), "w");
  ASSERT_NE(out, nullptr);
  std::fclose(out);
  EXPECT_EQ(fs::file_size(dir_ / "file"), 0u);

  EXPECT_EQ(fileopen::fopenChecked(path("directory").c_str(), "r"), nullptr);
  EXPECT_EQ(errno, EISDIR);
  // A mode letter other than r, w or a is turned down before any open, so EINVAL here speaks of
  // the mode, not of the file's kind.
  EXPECT_EQ(fileopen::fopenChecked(path("file").c_str(), "x"), nullptr);
  EXPECT_EQ(errno, EINVAL);
}

}  // namespace
