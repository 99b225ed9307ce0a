/*
 * Runs File against a real temporary tree and against a registry redirected to a second temporary
 * directory, so queued deletes can be read back. A test first writes its files through the
 * fixture, then makes a File, because a File keeps the status it found when it was made. A path
 * becomes busy by being inserted into inUse_, which the installed delete hook consults before a
 * file is removed or a move target replaced. Results are checked from three sides: the answer and
 * state of the object, the tree on disk, and the captured log lines or the decoded registry value.
 */
#include "patch/file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>

#include "patch/testsupport/test_support.h"
#include "patch/util.h"
#include "platform/registry/registry.h"

namespace {

namespace fs = std::filesystem;
using patch_testing::LogCapture;
using patch_testing::TempDir;

// A file that cannot be opened reads as an empty string, so an empty result alone does not tell a
// missing file from an empty one.
std::string contents(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A temporary tree, a registry of its own, and a delete hook that makes the listed paths "in use".
class FileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    registry::setRootDirectory(registryDir_.path().string());
    // The hook looks into inUse_ at the moment of each delete, so paths inserted or cleared in the
    // middle of a test take effect at once.
    File::setDeleteHook([this](const std::string& path) {
      return inUse_.count(path) ? EBUSY : 0;
    });
  }
  void TearDown() override {
    // The hook is held in a static of file.cpp that outlives the fixture, and it captured this;
    // left in place it would reach into a destroyed object in the next test.
    File::setDeleteHook(nullptr);
    registry::setRootDirectory("");
  }

  std::string path(const std::string& name) const { return dir_.home() + name; }
  std::string write(const std::string& name, const std::string& bytes) {
    return dir_.write(name, bytes);
  }
  // The queued paths of "PendingFileRenameOperations", with an empty destination each.
  std::vector<std::string> queued() const {
    registry::Key key;
    std::vector<std::string> texts;
    // The key is created by the first queued delete, so a failure to open it means that nothing
    // was queued, not that the test failed.
    if (registry::openKey(registry::RootKey::kLocalMachine,
                          "SYSTEM\\CurrentControlSet\\Control\\Session Manager",
                          &key) != registry::ERROR_SUCCESS) {
      return texts;
    }
    // Twice the 2048 bytes that queueFileDelete allows for the whole value, so whatever it wrote
    // fits.
    char buffer[4096];
    uint32_t size = sizeof buffer;
    uint32_t type = 0;
    if (registry::queryValue(key, "PendingFileRenameOperations", &type, buffer, &size) !=
        registry::ERROR_SUCCESS) {
      return texts;
    }
    EXPECT_EQ(type, registry::REG_MULTI_SZ);
    std::string data(buffer, size);
    // Pairs of (source, empty destination), then the closing zero byte.
    size_t position = 0;
    while (position < data.size() && data[position] != '\0') {
      size_t end = data.find('\0', position);
      texts.push_back(data.substr(position, end - position));
      EXPECT_EQ(data[end + 1], '\0');
      position = end + 2;
    }
    // The closing zero must be the last byte: if an append kept the previous closing zero, the
    // loop would stop early and bytes would be left over here.
    EXPECT_EQ(position + 1, data.size());
    return texts;
  }

  TempDir dir_;
  TempDir registryDir_;
  // Compared as exact text with the path File passes to the hook, so entries must be full paths as
  // built by path().
  std::set<std::string> inUse_;
};

TEST_F(FileTest, StatusAndNames) {
  write("dir/file1", "1234");
  fs::create_directory(path("dir/sub"));
  // Given without a closing slash; the constructor adds it once the status shows a directory,
  // which the getPath check below relies on.
  File directory(path("dir"));
  EXPECT_TRUE(directory.exists());
  EXPECT_TRUE(directory.isDirectory());
  EXPECT_FALSE(directory.isFile());
  EXPECT_EQ(directory.getPath(), path("dir/"));
  EXPECT_EQ(directory.getName(), "dir");
  EXPECT_EQ(directory.getParentPath(), dir_.home());
  EXPECT_TRUE(directory.isAbsolute());

  File file(directory, "file1");
  EXPECT_TRUE(file.isFile());
  EXPECT_EQ(file.getSize(), 4);
  EXPECT_GT(file.getModificationTime(), 0);
  EXPECT_EQ(file.getName(), "file1");
  EXPECT_EQ(file.getParentPath(), path("dir/"));

  File missing(path("dir/none"));
  EXPECT_FALSE(missing.exists());
  EXPECT_FALSE(missing.isFile());
  EXPECT_FALSE(missing.isDirectory());
  EXPECT_EQ(missing.getSize(), 0);
  // A path below a file is simply missing.
  EXPECT_FALSE(File(path("dir/file1/x")).exists());

  // The two relative paths name nothing in the working directory, so they are split as file paths:
  // "a/b" gives "b" and "a/". The root has no component to split off and is its own name and
  // parent.
  struct Case {
    std::string path;
    bool isDirectory;
    const char* name;
    const char* parent;
    bool absolute;
  } cases[] = {
      {"plain", false, "plain", "", false},
      {"a/b", false, "b", "a/", false},
      {"/", true, "/", "/", true},
  };
  for (const Case& c : cases) {
    File f(c.path);
    EXPECT_EQ(f.isDirectory(), c.isDirectory) << c.path;
    EXPECT_EQ(f.getName(), c.name) << c.path;
    EXPECT_EQ(f.getParentPath(), c.parent) << c.path;
    EXPECT_EQ(f.isAbsolute(), c.absolute) << c.path;
  }
  EXPECT_EQ(File("a/b").getAbsolutePath(), Util::getCurrentDirectory() + "/a/b");
  EXPECT_EQ(directory.getAbsolutePath(), path("dir/"));
}

// The link to sub2 must appear among the files because entries are examined with lstat. "_x" comes
// last because letters compare as upper case: "_" is 95 and "Z" is 90, whereas with lower case
// letters, from 97 up, it would come first.
TEST_F(FileTest, ListingSortedWithoutRegardToCaseLinksAsFiles) {
  for (const char* name : {"b", "A", "_x", "c", "Z"}) write(std::string("d/") + name, "");
  for (const char* name : {"sub2", "Sub1"}) fs::create_directory(path("d/") + name);
  fs::create_directory_symlink(path("d/sub2"), path("d/linkdir"));
  File d(path("d"));
  std::vector<std::string> files, directories;
  for (const File& f : d.getFiles()) files.push_back(f.getName());
  for (const File& f : d.getDirectories()) directories.push_back(f.getName());
  EXPECT_EQ(files, (std::vector<std::string>{"A", "b", "c", "linkdir", "Z", "_x"}));
  EXPECT_EQ(directories, (std::vector<std::string>{"Sub1", "sub2"}));
  EXPECT_EQ(d.getDirectories()[0].getPath(), path("d/Sub1/"));

  // Read once; loadDir reads again.
  write("d/new", "");
  // Still six, although a seventh file is on disk: the first getFiles marked the listing as
  // loaded, and later calls return the stored one.
  EXPECT_EQ(d.getFiles().size(), 6u);
  d.loadDir();
  EXPECT_EQ(d.getFiles().size(), 7u);
  EXPECT_TRUE(File(path("d/A")).getFiles().empty());
}

TEST_F(FileTest, DeleteFile) {
  LogCapture log;
  write("f", "x");
  write("busy", "x");
  fs::create_directory(path("d"));
  inUse_.insert(path("busy"));
  EXPECT_TRUE(File(path("f")).deleteFile());
  EXPECT_FALSE(fs::exists(path("f")));
  // This is a new File, made after the delete, so it sees a missing path and refuses before unlink
  // is tried.
  EXPECT_FALSE(File(path("f")).deleteFile());
  EXPECT_FALSE(File(path("d")).deleteFile());
  EXPECT_TRUE(fs::exists(path("d")));
  EXPECT_FALSE(File(path("busy")).deleteFile());
  // The reason in the log is the errno returned by the hook, which takes the place of a real
  // unlink failure.
  EXPECT_TRUE(log.has("Unable to delete file [" + path("busy") + "]: " + std::strerror(EBUSY)));
}

TEST_F(FileTest, MoveOntoTargetsFreeAndInUse) {
  // The rows follow the aside rule: "busy.dll" ends in another letter, so its last one becomes
  // "x", while "busy.ocx" and "index" get one appended. For "twice.dll" the names "twice.dlx" and
  // "twice.dlxx" are taken, so the third try wins. For "stuck.dll" ten taken names use up all ten
  // tries, and the old target stays where it was.
  struct Case {
    const char* target;
    bool targetInUse;
    int asideTaken;  // aside names that already exist
    bool overwrite;
    bool moved;
    const char* aside;  // where the old target went, "" when nowhere
  } cases[] = {
      {"new.dll", false, 0, true, true, ""},
      {"free.dll", false, 0, true, true, ""},
      {"kept.dll", false, 0, false, false, ""},
      {"busy.dll", true, 0, true, true, "busy.dlx"},
      {"busy.ocx", true, 0, true, true, "busy.ocxx"},
      {"index", true, 0, true, true, "indexx"},
      {"twice.dll", true, 2, true, true, "twice.dlxxx"},
      {"stuck.dll", true, 10, true, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    LogCapture log;
    std::string source = write(std::string("src/") + c.target, "new");
    std::string target = path(c.target);
    bool hadTarget = std::string(c.target) != "new.dll";
    if (hadTarget) write(c.target, "old");
    if (c.targetInUse) inUse_.insert(target);
    // Works out the first aside name independently of file.cpp, so the names occupied below are
    // the ones moveFile will try.
    std::string aside = target;
    if (aside.back() == 'x') {
      aside += "x";
    } else {
      aside.back() = 'x';
    }
    // Each taken name is one "x" longer than the one before, matching the order of the retries.
    for (int i = 0; i < c.asideTaken; ++i) {
      write(fs::path(aside).filename().string(), "earlier");
      aside += "x";
    }
    // The registry is shared by all rows of the table, so a row is judged only by what it adds.
    // New entries go to the end of the list, which lets the earlier ones be skipped by count.
    std::vector<std::string> queuedBefore = queued();

    File file(source);
    EXPECT_EQ(file.moveFile(target, c.overwrite), c.moved);
    EXPECT_EQ(file.getPath(), c.moved ? target : source);
    EXPECT_EQ(contents(target), c.moved ? "new" : (hadTarget ? "old" : ""));
    EXPECT_EQ(fs::exists(source), !c.moved);

    std::vector<std::string> after = queued();
    std::vector<std::string> added(after.begin() + queuedBefore.size(), after.end());
    if (*c.aside != '\0') {
      // The old content must survive under the aside name: a busy target is renamed, and only its
      // later deletion is queued.
      EXPECT_EQ(contents(path(c.aside)), "old");
      EXPECT_EQ(added, std::vector<std::string>{"\\??\\" + path(c.aside)});
      EXPECT_TRUE(log.has("Rename succeeded, queue " + path(c.aside) +
                          " for reboot delete. File will not be removed until next reboot."));
    } else {
      EXPECT_TRUE(added.empty());
    }
    if (std::string(c.target) == "stuck.dll") {
      EXPECT_TRUE(log.has("Exceeded the maximum number of retries."));
      // After the tries are used up the move still runs, but without permission to replace, so it
      // ends with EEXIST and the source keeps its path.
      EXPECT_TRUE(log.has("unable to rename: " + source + " to " + target + ". " +
                          std::strerror(EEXIST)));
    }
  }
}

TEST_F(FileTest, MoveOrCopyOfWhatIsNotAFileFails) {
  fs::create_directory(path("d"));
  // A missing path and a directory are both turned away before the target is looked at.
  for (const std::string& name : {std::string("missing"), std::string("d/")}) {
    LogCapture log;
    File f(path(name));
    EXPECT_FALSE(f.moveFile(path("t"), true));
    EXPECT_FALSE(f.copyFile(path("t"), false));
    EXPECT_TRUE(log.has(f.getPath() + " does not exist or is not a file"));
  }
  // A directory in the target's place is neither deleted nor moved aside.
  write("src", "new");
  fs::create_directory(path("target"));
  write("target/inner", "keep");
  // moveFile asks to replace only an existing plain file, so here the hook is not consulted and
  // the move itself fails on the directory.
  EXPECT_FALSE(File(path("src")).moveFile(path("target"), true));
  EXPECT_EQ(contents(path("target/inner")), "keep");
  EXPECT_TRUE(queued().empty());
}

TEST_F(FileTest, CopyFile) {
  std::string source = write("tool.sh", "#!/bin/sh\n");
  ::chmod(source.c_str(), 0750);
  write("existing", "old");
  LogCapture log;
  File file(source);
  // With failIfExists the copy reports EEXIST and must leave the old content untouched.
  EXPECT_FALSE(file.copyFile(path("existing"), true));
  EXPECT_EQ(contents(path("existing")), "old");
  EXPECT_TRUE(log.has("Unable to copy: " + source + " to " + path("existing") + ". " +
                      std::strerror(EEXIST)));

  inUse_.insert(path("existing"));  // replaced by a rename all the same
  EXPECT_TRUE(file.copyFile(path("existing"), false));
  EXPECT_EQ(contents(path("existing")), "#!/bin/sh\n");
  EXPECT_TRUE(file.copyFile(path("fresh"), true));
  EXPECT_EQ(fs::status(path("fresh")).permissions() & fs::perms::all,
            fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  EXPECT_EQ(File(path("fresh")).getModificationTime(), file.getModificationTime());
  EXPECT_TRUE(log.has("Successful copy of: " + source + " to " + path("fresh") + "."));
  // The target's parent directory is missing, and copyFile does not create it. The count below is
  // therefore tool.sh, existing and fresh; the registry lives in another directory and adds
  // nothing.
  EXPECT_FALSE(file.copyFile(path("no/such/dir/x"), false));
  // No temporary file is left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_.path()), fs::directory_iterator()), 3);
}

TEST_F(FileTest, MkdirCreatesEveryMissingParentOnce) {
  LogCapture log;
  File nested(path("1/2/3"));
  EXPECT_TRUE(nested.mkdir());
  EXPECT_TRUE(fs::is_directory(path("1/2/3")));
  EXPECT_EQ(nested.getPath(), path("1/2/3/"));
  EXPECT_TRUE(nested.exists() && nested.isDirectory());
  int created = 0;
  for (const std::string& line : log.lines()) created += line.find("creating dir: ") != std::string::npos;
  // The temporary directory already exists, so only "1", "2" and "3" are created, each with one
  // log line.
  EXPECT_EQ(created, 3);
  EXPECT_TRUE(log.has("creating dir: " + path("1/2/3/")));

  LogCapture again;
  EXPECT_TRUE(File(path("1/2/3")).mkdir());
  for (const std::string& line : again.lines()) EXPECT_EQ(line.find("creating dir: "), std::string::npos);

  // A file where a directory belongs is no directory.
  write("plain", "x");
  // The walk stops at "plain", which exists but is not a directory, so the flags of the object
  // stay as they were. An empty path fails without any walk.
  File blocked(path("plain/sub"));
  EXPECT_FALSE(blocked.mkdir());
  EXPECT_FALSE(blocked.exists());
  EXPECT_FALSE(File(path("plain")).mkdir());
  EXPECT_FALSE(File("").mkdir());
}

TEST_F(FileTest, RmdirStopsAtAnUndeletableFile) {
  write("tree/f1", "");
  write("tree/A/a2", "");
  write("tree/A/u", "");
  write("tree/A/A1/k", "");
  write("tree/B/b1", "");
  fs::create_directories(path("tree/B/B1"));
  write("tree/C/c1", "");
  inUse_.insert(path("tree/A/u"));
  LogCapture log;
  File tree(path("tree"));
  // In A, a2 is deleted but u is not, so A1 is not entered and k survives. The failure does not
  // stop the siblings: B and C go completely, as does f1, whose files-first turn came before any
  // subdirectory.
  EXPECT_FALSE(tree.rmdir());
  EXPECT_TRUE(tree.exists());
  EXPECT_TRUE(log.has("Unable to delete file: " + path("tree/A/u")));

  std::set<std::string> left;
  for (const auto& entry : fs::recursive_directory_iterator(path("tree"))) {
    left.insert(fs::relative(entry.path(), dir_.path()).string());
  }
  EXPECT_EQ(left, (std::set<std::string>{"tree/A", "tree/A/u", "tree/A/A1", "tree/A/A1/k"}));

  inUse_.clear();
  // The same object is used again: rmdir reads each directory afresh, so the stale listing of the
  // failed run does no harm.
  EXPECT_TRUE(tree.rmdir());
  EXPECT_FALSE(tree.exists());
  EXPECT_FALSE(fs::exists(path("tree")));
  // Nothing named "plain" exists in this test, so this is the refusal of a missing path.
  EXPECT_FALSE(File(path("plain")).rmdir());
}

TEST_F(FileTest, RmdirRemovesLinksAsLinks) {
  write("outside/keep", "precious");
  fs::create_directories(path("outside/deeper"));
  write("tree/sub/f", "");
  fs::create_directory_symlink(path("outside"), path("tree/linkdir"));
  fs::create_directory_symlink(path("outside"), path("tree/sub/linkdir2"));
  fs::create_symlink(path("outside/keep"), path("tree/linkfile"));
  // Both directory links and the file link are listed as files and unlinked, so the walk does not
  // enter "outside".
  EXPECT_TRUE(File(path("tree")).rmdir());
  EXPECT_FALSE(fs::exists(path("tree")));
  EXPECT_EQ(contents(path("outside/keep")), "precious");
  EXPECT_TRUE(fs::is_directory(path("outside/deeper")));
}

// A path that is a link to a directory names a directory (the question is about the place);
// removing it as a tree never empties the directory it points to.
TEST_F(FileTest, APathThatIsALinkToADirectoryIsThatDirectory) {
  write("real/agent.exe", "exe");
  fs::create_directories(path("real/sub"));
  fs::create_directory_symlink(path("real"), path("linkdir"));
  File link(path("linkdir"));
  EXPECT_TRUE(link.exists());
  EXPECT_TRUE(link.isDirectory());
  EXPECT_FALSE(link.isFile());
  EXPECT_EQ(link.getPath(), path("linkdir") + "/");
  // The listing is read through the link, since a File made from a path opens its directory
  // without O_NOFOLLOW. The size is asserted first because the next line indexes the vector.
  ASSERT_EQ(link.getFiles().size(), 1u);
  EXPECT_EQ(link.getFiles()[0].getName(), "agent.exe");
  ASSERT_EQ(link.getDirectories().size(), 1u);
  // rmdir examines the path with its closing slash removed; with the slash, lstat would resolve
  // the link and report the real directory.
  EXPECT_FALSE(link.rmdir());
  EXPECT_EQ(contents(path("real/agent.exe")), "exe");
  EXPECT_TRUE(fs::is_directory(path("real/sub")));
  EXPECT_TRUE(fs::is_symlink(path("linkdir")));
}

TEST_F(FileTest, QueueFileDeleteWritesPlainEntriesWithinTheLimit) {
  File::queueFileDelete(path("first.dlx"));
  File::queueFileDelete(path("with blank/lib.dlx"));
  // A relative name is completed with the working directory before it is stored.
  File::queueFileDelete("relative.dlx");
  EXPECT_EQ(queued(), (std::vector<std::string>{"\\??\\" + path("first.dlx"),
                                                "\\??\\" + path("with blank/lib.dlx"),
                                                "\\??\\" + Util::getCurrentDirectory() +
                                                    "/relative.dlx"}));

  // The whole value stays within 2048 bytes: an entry that does not fit is not queued, and a
  // value already larger is left alone.
  registry::Key key;
  ASSERT_EQ(registry::openKey(registry::RootKey::kLocalMachine,
                              "SYSTEM\\CurrentControlSet\\Control\\Session Manager", &key),
            registry::ERROR_SUCCESS);
  uint32_t before = 0;
  ASSERT_EQ(registry::queryValue(key, "PendingFileRenameOperations", nullptr, nullptr, &before),
            registry::ERROR_SUCCESS);
  std::string name = "/" + std::string(2048 - before - 6, 'n');  // one byte too many
  {
    LogCapture log;
    File::queueFileDelete(name);
    EXPECT_EQ(queued().size(), 3u);
    EXPECT_TRUE(log.has("Cannot queue delete for " + name + ", need 2049 bytes, buffer overflow."));
  }
  // One letter less gives exactly 2048, which is accepted because only a larger size is refused.
  name.pop_back();  // fits exactly
  File::queueFileDelete(name);
  EXPECT_EQ(queued().size(), 4u);

  // This value has no closing zero to drop, so the size asked for is 3000 + 4 + 2 for "/x" + 2 + 1
  // = 3009.
  std::string big(3000, 'b');
  ASSERT_EQ(registry::setValue(key, "PendingFileRenameOperations", registry::REG_MULTI_SZ,
                               big.data(), static_cast<uint32_t>(big.size())),
            registry::ERROR_SUCCESS);
  LogCapture log;
  File::queueFileDelete("/x");
  char buffer[4096];
  uint32_t size = sizeof buffer;
  ASSERT_EQ(registry::queryValue(key, "PendingFileRenameOperations", nullptr, buffer, &size),
            registry::ERROR_SUCCESS);
  EXPECT_EQ(std::string(buffer, size), big);
  EXPECT_TRUE(log.has("Cannot queue delete for /x, need 3009 bytes, buffer overflow."));
}

}  // namespace
