/*
 * Tests the owner-only directory and the FIFO events on real files in a temporary directory. Most
 * tests prepare the run directory, create events in it and set them through a separate descriptor,
 * as another process would. They then check the result of take() and what is left on disk,
 * including when something else already occupies the event's name or has taken it over.
 */
#include "platform/namedevent/named_event.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <fstream>

#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;

// Each test gets a fresh directory of its own. `run` is only a name at first, so
// prepareOwnerOnlyDirectory has to create it before events can be made there.
class NamedEventTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/namedevent_XXXXXX";
    dir = ::mkdtemp(pattern);
    run = (dir / "run").string();
  }
  void TearDown() override { fs::remove_all(dir); }
  // Sets the event as another process would: open, write a byte, close.
  static void setFromOutside(const std::string& path) {
    // O_NONBLOCK makes this open fail at once when nobody reads the FIFO, instead of hanging the
    // test.
    int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "x", 1), 1);
    ::close(fd);
  }
  static bool readable(int fd) {
    // A timeout of 0 asks for the present state without waiting.
    pollfd entry{fd, POLLIN, 0};
    return ::poll(&entry, 1, 0) == 1 && (entry.revents & POLLIN) != 0;
  }
  fs::path dir;
  std::string run;
};

TEST_F(NamedEventTest, TheDirectoryIsMadeOwnerOnlyAndOpenOnesAreRefused) {
  std::string error;
  ASSERT_TRUE(namedevent::prepareOwnerOnlyDirectory(run, &error)) << error;
  struct stat status {};
  ASSERT_EQ(::stat(run.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0700u);

  ::chmod(run.c_str(), 0770);
  EXPECT_FALSE(namedevent::prepareOwnerOnlyDirectory(run, &error));
  EXPECT_NE(error.find("others may write"), std::string::npos) << error;
  ::chmod(run.c_str(), 0755);  // readable by others is fine
  EXPECT_TRUE(namedevent::prepareOwnerOnlyDirectory(run, &error)) << error;

  fs::create_symlink(run, dir / "link");
  // The link's target was accepted just before, so this refusal can only come from the link
  // itself.
  EXPECT_FALSE(namedevent::prepareOwnerOnlyDirectory((dir / "link").string(), &error));
  std::ofstream(dir / "file") << "x";
  EXPECT_FALSE(namedevent::prepareOwnerOnlyDirectory((dir / "file").string(), &error));
  // mkdir makes one level only, and "no" does not exist.
  EXPECT_FALSE(namedevent::prepareOwnerOnlyDirectory((dir / "no" / "parent").string(), &error));
  // Giving a directory to another user needs root, so this check is passed over for other users.
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(run.c_str(), 65534, 65534), 0);
    EXPECT_FALSE(namedevent::prepareOwnerOnlyDirectory(run, &error));
    EXPECT_NE(error.find("another user"), std::string::npos) << error;
  }
}

TEST_F(NamedEventTest, ManualResetStaysSetAutomaticResetOncePerSetting) {
  std::string error;
  ASSERT_TRUE(namedevent::prepareOwnerOnlyDirectory(run, &error));
  namedevent::NamedEvent running;
  namedevent::NamedEvent save;
  ASSERT_TRUE(running.create(run, "Dravik Running", namedevent::NamedEvent::Reset::kManual, &error)) << error;
  ASSERT_TRUE(save.create(run, "Dravik Save", namedevent::NamedEvent::Reset::kAutomatic, &error)) << error;
  struct stat status {};
  ASSERT_EQ(::lstat(save.path().c_str(), &status), 0);
  EXPECT_TRUE(S_ISFIFO(status.st_mode));
  EXPECT_EQ(status.st_mode & 0777, 0600u);

  // Nothing has been written yet, so the event's own open write end must not make the descriptor
  // look readable.
  EXPECT_FALSE(readable(save.fd()));
  setFromOutside(save.path());
  ASSERT_TRUE(readable(save.fd()));
  EXPECT_TRUE(save.take());
  EXPECT_FALSE(save.take());  // automatic: once
  // take() consumed the byte; had it stayed, poll would keep waking the waiter for a setting
  // already handled.
  EXPECT_FALSE(readable(save.fd()));
  setFromOutside(save.path());
  EXPECT_TRUE(save.take());

  setFromOutside(running.path());
  EXPECT_TRUE(running.take());
  // No new byte came between the two calls, so this result comes from the state kept by the first.
  EXPECT_TRUE(running.take());  // manual: until reset
  running.reset();
  EXPECT_FALSE(running.take());
  // After the reset the event is set through its own write end, and the byte has to travel through
  // the FIFO before take() reports it.
  EXPECT_TRUE(running.set());
  EXPECT_TRUE(running.take());

  std::string path = save.path();
  save.close();
  EXPECT_FALSE(fs::exists(path));
}

// A setting written while no FIFO was there leaves a regular file: the owner of the directory
// replaces it, as it replaces an old FIFO; anything else in the place is refused.
TEST_F(NamedEventTest, LeftoverFifosAndFilesAreReplacedOtherKindsRefused) {
  std::string error;
  ASSERT_TRUE(namedevent::prepareOwnerOnlyDirectory(run, &error));
  // Must be the same path that create() joins from the directory and the event name, or the
  // leftovers would lie elsewhere.
  const std::string path = run + "/Dravik Save";
  struct Case {
    const char* what;
    std::function<void()> make;
    bool replaced;
  } cases[] = {
      {"regular file", [&] { std::ofstream(path) << "x"; }, true},
      {"fifo", [&] { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); }, true},
      {"directory", [&] { fs::create_directory(path); }, false},
      {"link", [&] { fs::create_symlink(dir / "elsewhere", path); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A refused directory or link stays in place after its case, so the name is cleared before the
    // next one is made.
    fs::remove_all(path);
    c.make();
    namedevent::NamedEvent save;
    EXPECT_EQ(save.create(run, "Dravik Save", namedevent::NamedEvent::Reset::kAutomatic, &error), c.replaced)
        << error;
    if (c.replaced) {
      EXPECT_TRUE(fs::is_fifo(fs::symlink_status(path)));
      // Replacing the leftover is not enough; the new FIFO must also carry a setting.
      setFromOutside(path);
      EXPECT_TRUE(save.take());
    } else {
      EXPECT_EQ(save.fd(), -1);
      // symlink_status does not follow links, so the dangling link is judged as itself.
      EXPECT_FALSE(fs::is_fifo(fs::symlink_status(path)));
    }
  }
  fs::remove_all(path);
}

// Closing removes the FIFO only while its name still leads to it.
TEST_F(NamedEventTest, CloseLeavesWhatWasPutInThePlaceOfItsFifo) {
  std::string error;
  ASSERT_TRUE(namedevent::prepareOwnerOnlyDirectory(run, &error));
  const std::string path = run + "/Dravik Running";
  namedevent::NamedEvent running;
  ASSERT_TRUE(running.create(run, "Dravik Running", namedevent::NamedEvent::Reset::kManual, &error)) << error;
  // Another process's event now, made before ours goes (so another inode).
  ASSERT_EQ(::mkfifo((path + ".other").c_str(), 0600), 0);
  // The rename moves the new FIFO onto the name while `running` still holds the old one open. The
  // inodes now differ, so close() must leave the name alone.
  fs::rename(path + ".other", path);
  running.close();
  EXPECT_TRUE(fs::is_fifo(path));

  // The other FIFO counts as a leftover here and is replaced. The name then leads to this object's
  // own FIFO, and closing removes it.
  ASSERT_TRUE(running.create(run, "Dravik Running", namedevent::NamedEvent::Reset::kManual, &error)) << error;
  running.close();
  EXPECT_FALSE(fs::exists(fs::symlink_status(path)));
}

}  // namespace
