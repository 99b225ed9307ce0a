/*
 * Exercises the helpers behind the meta requests: reading and writing files of the served
 * directory, the redirect list, the nesting guard, the history snapshot and its node-name list.
 * The file tests build real directory trees, with links, fifos and hidden files, because what is
 * refused depends on what the file system holds. The served directory, the trace sink and the
 * environment variables belong to the whole process, so the tests that change them set them again
 * afterwards.
 */
#include "websvc/meta_files.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/fileaccess/testsupport/fifo_in_the_way.h"
#include "platform/trace/trace.h"
#include "websvc/anchor.h"
#include "websvc/served_directory.h"
#include "websvc/testsupport/temp_dir.h"

namespace fs = std::filesystem;
using websvc_testing::TempDir;

namespace {

// Reads in binary mode so that a comparison sees the exact bytes. A file that cannot be opened
// gives an empty string, which then fails a comparison with expected text.
std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A served directory with a file, a subdirectory, and links leading in and out, beside a secret.
class ServedFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // The secret lies one level above the served directory, so "../secret.txt" names a file that
    // really exists and a refusal cannot be mistaken for a missing file.
    outside_.write("secret.txt", "secret");
    served_ = outside_.path() / "html";
    fs::create_directories(served_ / "sub");
    std::ofstream(served_ / "head.xml") << "<head/>";
    std::ofstream(served_ / "sub" / "part.xml") << "<part/>";
    fs::create_symlink(outside_.path() / "secret.txt", served_ / "out.txt");
    fs::create_symlink(outside_.path(), served_ / "outdir");
    fs::create_symlink(served_ / "head.xml", served_ / "in.xml");
    // The target does not exist, but opening this link to create a file would make it outside the
    // served directory.
    fs::create_symlink(outside_.path() / "nowhere.txt", served_ / "dangling.xml");
    // The name is passed as a pointer into served_, a member, so it stays valid until TearDown
    // sets another directory.
    WSQL_Set_Directory(served_.c_str());
  }
  void TearDown() override { WSQL_Set_Directory("HTML"); }

  TempDir outside_;
  fs::path served_;
};

TEST_F(ServedFiles, ReadsOnlyRegularFilesInsideTheServedDirectory) {
  // The old text shows that the call empties its output, even when there is no name to read.
  std::string text = "left";
  EXPECT_EQ(readMetaFile(nullptr, &text), 0);
  EXPECT_EQ(text, "");
  EXPECT_EQ(readMetaFile("head.xml", &text), 0);
  EXPECT_EQ(text, "<head/>");
  EXPECT_EQ(readMetaFile("sub/part.xml", &text), 0);
  EXPECT_EQ(text, "<part/>");
  // A link is followed when its target lies inside the served directory.
  EXPECT_EQ(readMetaFile("in.xml", &text), 0);
  EXPECT_EQ(text, "<head/>");

  // A fifo would block the reader until some writer came.
  ASSERT_EQ(::mkfifo((served_ / "pipe.xml").c_str(), 0600), 0);
  // Hidden files are no more read than they are served.
  std::ofstream(served_ / ".hidden.xml") << "<hidden/>";
  std::ofstream(served_ / "sub" / ".hidden.xml") << "<hidden/>";
  const std::string secret = (outside_.path() / "secret.txt").string();
  // The names cover climbing with "..", an absolute path, links to an outside file and directory,
  // a backslash, a drive letter, a directory, a missing file and hidden files.
  // "sub/../../secret.txt" goes down into sub, back up to html and one further up to the secret.
  for (const std::string& name :
       {std::string("pipe.xml"), std::string("../secret.txt"), secret, std::string("sub/../../secret.txt"),
        std::string("out.txt"), std::string("outdir/secret.txt"), std::string("sub\\part.xml"),
        std::string("C:secret.txt"), std::string("sub"), std::string("missing.xml"),
        std::string("."), std::string(".hidden.xml"), std::string("sub/.hidden.xml")}) {
    // Set again in each round, so an empty text comes from this call and not from the one before.
    text = "left";
    EXPECT_EQ(readMetaFile(name.c_str(), &text), 1) << name;
    EXPECT_EQ(text, "") << name;
  }
}

// A stored request holds its user's password; the detail trace of reading it must not.
TEST_F(ServedFiles, TheTraceOfAReadFileNamesItWithoutItsText) {
  std::ofstream(served_ / "stored.xml") << "<QV_Get><userid>SYSADMIN</userid>"
                                           "<password>hunter2secret</password></QV_Get>";
  std::vector<std::string> lines;
  // The sink holds a reference to the local vector. It is removed before the ASSERT below, which
  // leaves the test at once when it fails and would otherwise leave the sink pointing at a dead
  // vector.
  LOQ1_SetSink([&lines](unsigned, const std::string& line) { lines.push_back(line); });
  LOQ1_Configure("all");
  std::string text;
  const int status = readMetaFile("stored.xml", &text);
  LOQ1_Configure("none");
  LOQ1_SetSink({});
  ASSERT_EQ(status, 0);
  // Proves the password was read, so its absence from the trace means something.
  EXPECT_NE(text.find("hunter2secret"), std::string::npos);
  bool named = false;
  for (const std::string& line : lines) {
    EXPECT_EQ(line.find("hunter2secret"), std::string::npos) << line;
    // At least one line must name the file; with no lines at all the check above would pass
    // without testing anything.
    named = named || line.find("stored.xml") != std::string::npos;
  }
  EXPECT_TRUE(named);
}

TEST_F(ServedFiles, RefusesFilesAboveTheSizeLimit) {
  // One byte too many is refused, while exactly kMaxMetaFileSize bytes are read: the limit is
  // inclusive.
  std::ofstream(served_ / "big.xml") << std::string(kMaxMetaFileSize + 1, 'x');
  std::ofstream(served_ / "full.xml") << std::string(kMaxMetaFileSize, 'y');
  std::string text;
  EXPECT_EQ(readMetaFile("big.xml", &text), 1);
  EXPECT_EQ(readMetaFile("full.xml", &text), 0);
  EXPECT_EQ(text.size(), kMaxMetaFileSize);
}

TEST_F(ServedFiles, ExportTargetsStayInsideTheServedDirectory) {
  // The expected paths start from the resolved directory, since the temporary directory may itself
  // be reached through a link.
  fs::path root = fs::canonical(served_);
  EXPECT_EQ(exportTargetPath("rep080303.xml"), (root / "rep080303.xml").string());
  EXPECT_EQ(exportTargetPath("sub/out.xml"), (root / "sub" / "out.xml").string());
  EXPECT_EQ(exportTargetPath("ab"), (root / "ab").string());
  // The answer names the file the link leads to, not the link.
  EXPECT_EQ(exportTargetPath("in.xml"), (root / "head.xml").string());
  // A refused name gives an empty path. "nodir/x.xml" is refused because its directory does not
  // exist, whereas a missing file in an existing directory is accepted above.
  for (const char* name : {"../x", "/etc/x", "C:\\x", "dir\\x", "C:x.xml", "out.txt",
                           "outdir/x.xml", "dangling.xml", "nodir/x.xml", "sub/../../x", "",
                           ".", ".x.xml", "sub/.x.xml"}) {
    EXPECT_EQ(exportTargetPath(name), "") << name;
  }
}

// A directory of the target swapped for a link to the outside between the check and the write:
// the write goes through the directory as checked, component by component, and is refused.
TEST_F(ServedFiles, AnExportWritesNowhereOnceItsDirectoryWasSwappedForALink) {
  const std::string path = exportTargetPath("sub/out.xml");
  ASSERT_EQ(path, (fs::canonical(served_) / "sub" / "out.xml").string());
  EXPECT_EQ(writeExportFile(path, "<first/>"), 0);
  EXPECT_EQ(slurp(served_ / "sub" / "out.xml"), "<first/>");

  // The path string checked earlier stays the same, but its "sub" component now leads outside.
  fs::rename(served_ / "sub", served_ / "moved");
  fs::create_symlink(outside_.path(), served_ / "sub");
  EXPECT_EQ(writeExportFile(path, "<second/>"), 5);
  EXPECT_FALSE(fs::exists(outside_.path() / "out.xml"));
  // rfind with position 0 matches only at the start of the name, so this looks for a temporary
  // file left behind outside.
  for (const auto& entry : fs::directory_iterator(outside_.path())) {
    EXPECT_EQ(entry.path().filename().string().rfind(".export.", 0), std::string::npos)
        << entry.path();
  }
  // The first export moved along with its directory and must keep its text: the refused write did
  // not reach it there either.
  EXPECT_EQ(slurp(served_ / "moved" / "out.xml"), "<first/>");
}

TEST(Redirect, OnlyListedEndpointsAreAllowed) {
  unsetenv("ZAF_REDIRECT_ENDPOINTS");
  EXPECT_FALSE(isRedirectAllowed("http://127.0.0.1:1920///other/soap"));
  setenv("ZAF_REDIRECT_ENDPOINTS", " http://a:1/soap, http://b:2/soap ", 1);
  EXPECT_TRUE(isRedirectAllowed("http://a:1/soap"));
  EXPECT_TRUE(isRedirectAllowed("http://b:2/soap"));
  // An entry has to match as a whole: neither a shortened address nor one with a trailing slash
  // passes.
  EXPECT_FALSE(isRedirectAllowed("http://a:1/soa"));
  EXPECT_FALSE(isRedirectAllowed("http://a:1/soap/"));
  EXPECT_FALSE(isRedirectAllowed(""));
  EXPECT_FALSE(isRedirectAllowed(nullptr));
  unsetenv("ZAF_REDIRECT_ENDPOINTS");
}

TEST(Redirect, PassesOnTheInnerBodyOrTheWholeReply) {
  struct Case {
    const char* reply;
    const char* passed;
  } cases[] = {
      {"<SOAP-ENV:Envelope><SOAP-ENV:Body xmlns:a=\"u\"><r>1</r></SOAP-ENV:Body></SOAP-ENV:Envelope>",
       "<r>1</r>"},
      {"<x>no body</x>", "<x>no body</x>"},
      {"<SOAP-ENV:Body><r>open", "<SOAP-ENV:Body><r>open"},
      {"", ""},
  };
  // The body is found although its start tag has attributes. Without a body, or without its end
  // tag, the reply is passed on unchanged.
  for (const Case& c : cases) EXPECT_EQ(soapReplyBody(c.reply), c.passed) << c.reply;
}

TEST(ExecuteDepth, AllowsFourLevels) {
  ExecuteDepthGuard one, two, three, four;
  EXPECT_TRUE(four.allowed());
  {
    ExecuteDepthGuard five;
    EXPECT_FALSE(five.allowed());
  }
  // With "five" gone, this guard is the fifth level again. It would be allowed if a refused guard
  // gave back more than the one level it took.
  ExecuteDepthGuard again;
  EXPECT_FALSE(again.allowed());
}

class Snapshot : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* zone = getenv("TZ");
    // Copied at once, since a later setenv may invalidate the pointer from getenv. hadZone_ tells
    // an unset TZ from an empty one.
    if (zone != nullptr) savedZone_ = zone;
    hadZone_ = zone != nullptr;
    setenv("TZ", "UTC0", 1);
    tzset();
  }
  void TearDown() override {
    if (hadZone_) {
      setenv("TZ", savedZone_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
    unsetenv("ZAF_SNAPSHOT_DIR");
  }
  // 3 March 2008 10:11:12 UTC.
  static constexpr int64_t kWhen = 1204539072;

  std::string savedZone_;
  bool hadZone_ = false;
};

TEST_F(Snapshot, RecordHasItsColumnsByteForByte) {
  std::string user = snapshotUserIdField("sysadmin");
  // The length is given because the literal contains zeros: 8 letters and 8 zeros fill the 16-byte
  // column.
  ASSERT_EQ(user, std::string("sysadmin\0\0\0\0\0\0\0\0", 16));

  std::string record = buildSnapshotRecord(user, kWhen, "<r/>");
  ASSERT_EQ(record.size(), 32032u);
  EXPECT_EQ(record.substr(0, 16), user);
  // 080303 and 101112 are the date and time of kWhen, between a leading 1 and three zeros.
  EXPECT_EQ(record.substr(16, 16), "1080303101112000");
  EXPECT_EQ(record.substr(32, 4), "<r/>");
  EXPECT_EQ(record.substr(36), std::string(32032 - 36, ' '));

  // An empty result keeps the stamp's terminating zero on the first data byte.
  std::string empty = buildSnapshotRecord(user, kWhen, "");
  EXPECT_EQ(empty[32], '\0');
  EXPECT_EQ(empty.substr(33), std::string(32032 - 33, ' '));

  // A longer result is cut at 32000 bytes.
  std::string longResult(32005, 'a');
  // Marks the last byte that is kept, so a cut one byte too early or too late shows.
  longResult[31999] = 'z';
  std::string cut = buildSnapshotRecord(user, kWhen, longResult);
  ASSERT_EQ(cut.size(), 32032u);
  EXPECT_EQ(cut.back(), 'z');
  EXPECT_EQ(cut.substr(32, 31999), std::string(31999, 'a'));
}

// Gives the same second as Snapshot::kWhen, so a file written with this clock can be compared with
// a record built from kWhen.
class FixedClock : public zox::Clock {
 public:
  TimePoint now() override { return {}; }
  int64_t wallSeconds() override { return 1204539072; }
  void sleepFor(std::chrono::milliseconds) override {}
};

TEST_F(Snapshot, FilesGoToTheConfiguredDirectory) {
  TempDir directory;
  setenv("ZAF_SNAPSHOT_DIR", directory.string().c_str(), 1);
  EXPECT_EQ(writeHistoryMetafile(), 0);
  // Each column gives its offset and length, which must agree with buildSnapshotRecord: 0 and 16,
  // 16 and 16, 32 and 32000.
  EXPECT_EQ(slurp(directory.path() / "zafsnap.hdr"),
            "SNAPSHOT.USERID(char,0,16)\tWRITETIME(char,16,16)\tSNAPSHOT.XMLDATA(char,32,32000)");
  FixedClock clock;
  std::string user = snapshotUserIdField("u1");
  EXPECT_EQ(writeHistoryData(user, "<x/>", clock), 0);
  EXPECT_EQ(slurp(directory.path() / "zafsnap"), buildSnapshotRecord(user, kWhen, "<x/>"));

  setenv("ZAF_SNAPSHOT_DIR", (directory.path() / "missing").c_str(), 1);
  EXPECT_EQ(writeHistoryMetafile(), 8);
  EXPECT_EQ(writeHistoryData(user, "<x/>", clock), 8);
}

// The snapshot files are opened by a request's worker thread: a FIFO in their place, waiting for
// a reader, would hold that worker for ever.
TEST_F(Snapshot, AFifoInPlaceOfASnapshotFileIsRefusedWithoutWaiting) {
  TempDir directory;
  setenv("ZAF_SNAPSHOT_DIR", directory.string().c_str(), 1);
  FixedClock clock;
  struct Case {
    const char* file;
    std::function<int()> write;
  } cases[] = {
      {"zafsnap.hdr", [] { return writeHistoryMetafile(); }},
      {"zafsnap", [&] { return writeHistoryData(snapshotUserIdField("u1"), "<x/>", clock); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const fs::path fifo = directory.path() / c.file;
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_EQ(fileaccess_testing::returnsWithoutWaitingOn(
                  fifo, fileaccess_testing::FifoEnd::kCallWrites, c.write),
              8);
    // The refused call must leave the fifo in place, neither removed nor replaced by a file.
    EXPECT_TRUE(fs::is_fifo(fifo));
  }
}

TEST(HistoryNodeNames, EachEndsWithAZeroAndTheListWithAnother) {
  WSQL_LocalHubDescription description;
  EXPECT_EQ(historyNodeNameList(description), std::string("\0", 1));
  description.nodeNames = {"node1", "n2", std::string(200, 'x')};
  // The first two names take 5+1+2+1 = 9 bytes. The third is cut from 200 to 128 bytes, and of the
  // last two zeros one ends that name and one the list.
  EXPECT_EQ(historyNodeNameList(description),
            std::string("node1\0n2\0", 9) + std::string(128, 'x') + std::string("\0\0", 2));
}

}  // namespace
