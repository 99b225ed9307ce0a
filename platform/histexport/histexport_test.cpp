/*
 * Drives the export calls on a scratch directory and judges them by their result codes, their
 * printed text and the files they leave in the spool. The fixture points the process-wide spool
 * setting into a fresh directory; a test then writes a history file and its meta-file, makes the
 * call, and lists or reads the spool. Because a stem holds a time and a sequence, tests recover it
 * by cutting the suffix from a listed name. Spool directory and size cap are shared by the whole
 * process, so teardown resets both before the next test runs.
 */
#include "platform/histexport/histexport.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/testsupport/base_testing.h"
#include "platform/fileaccess/testsupport/fifo_in_the_way.h"

namespace {

namespace fs = std::filesystem;

// Binary mode and copying the whole stream buffer keep zero bytes and line ends. A file that
// cannot be opened gives an empty string, so a comparison proves that the file exists only when
// the expected text is not empty.
std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Replaces earlier content. The unnamed stream is closed at the end of the statement, so the bytes
// are there for the library call that follows. A failed open is not reported.
void WriteFile(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// A temporary working directory with its own spool directory set for the process.
class HistExportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "histexport_test.XXXXXX").string();
    // mkdtemp overwrites the six X in place, so it needs a writable buffer, and the real path can
    // be read from pattern only after this call.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    spool_ = dir_ / "spool";
    // The directory is named here but not created; creating it is left to the library.
    ZAB_SetSpoolDirectory(spool_.c_str());
  }
  // googletest runs this even after a failed ASSERT has ended the test body, so a changed cap or
  // spool path does not reach the next test.
  void TearDown() override {
    ZAB_SetSpoolDirectory(nullptr);
    ZAB_SetExportSizeCap(0);
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  // File names in the spool, sorted.
  std::vector<std::string> SpoolFiles() const {
    std::vector<std::string> names;
    std::error_code ignored;
    // With an error code instead of an exception, a spool that does not exist gives an end
    // iterator and thus an empty list. Tests of refused calls rely on this, as they need not know
    // whether the spool was created.
    for (const auto& entry : fs::directory_iterator(spool_, ignored)) {
      names.push_back(entry.path().filename().string());
    }
    // Directory order is unspecified; sorting lets tests compare the whole list with a literal
    // one.
    std::sort(names.begin(), names.end());
    return names;
  }
  std::vector<std::string> SpoolFilesEndingIn(const std::string& suffix) const {
    std::vector<std::string> names;
    for (const auto& name : SpoolFiles()) {
      // The length test must come first: for a name shorter than the suffix the unsigned
      // subtraction would wrap and compare would throw. Only the end counts, so ".args" does not
      // match a leftover "x.args.part".
      if (name.size() >= suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0) {
        names.push_back(name);
      }
    }
    return names;
  }
  // A history file and its meta-file in the working directory; the history file's path.
  std::string MakeHistory(const std::string& name, const std::string& records) const {
    // Tests that need a missing meta-file or another kind of file remove one of the pair
    // afterwards.
    WriteFile(dir_ / name, records);
    WriteFile(dir_ / (name + ".hdr"), "SNAPSHOT.USERID(char,0,16)\tWRITETIME(char,16,16)");
    return (dir_ / name).string();
  }

  fs::path dir_;
  fs::path spool_;
};

TEST_F(HistExportTest, ExportHistoryCopiesSnapshotAndMetaFileAndRecordsEveryArgument) {
  // With a zero at offset 5, a copy that treated the content as a C string would stop after 5 of
  // the 32032 bytes and fail the comparison below.
  std::string records(32032, ' ');
  records[5] = '\0';  // binary content is copied byte for byte
  std::string snapshot = MakeHistory("zafsnap", records);
  // The first zero after "REMOTE B" ends that name and the second is the empty name that ends the
  // run. A name starting with an octal digit could not follow \0 directly in the literal, since
  // the digit would join the escape.
  const char names[] = "HUB_A\0REMOTE B\0\0";

  ASSERT_EQ(ZAB_ExportHistory(kZabToWarehouse, snapshot.c_str(), 0, 0, 0, 0, 0, 0, "HUBALIAS",
                              0, 0, 0, names, 0, 0),
            kZabOk);

  auto args = SpoolFilesEndingIn(".args");
  ASSERT_EQ(args.size(), 1u);
  // ".args" is 5 characters, so what remains is the stem shared by the entry's files.
  std::string stem = args[0].substr(0, args[0].size() - 5);
  // rfind with position 0 can match only at the start, which makes it a prefix test.
  EXPECT_EQ(stem.rfind("hist-", 0), 0u);
  // Comparing the complete list also proves that no ".part" file is left.
  EXPECT_EQ(SpoolFiles(), (std::vector<std::string>{stem + ".args", stem + ".zafsnap",
                                                    stem + ".zafsnap.hdr"}));
  EXPECT_EQ(ReadFile(spool_ / (stem + ".zafsnap")), records);
  EXPECT_EQ(ReadFile(spool_ / (stem + ".zafsnap.hdr")), ReadFile(dir_ / "zafsnap.hdr"));
  std::string recorded = ReadFile(spool_ / args[0]);
  for (const char* line : {"call=ZAB_ExportHistory\n", "flags=0x80000000\n", "arg3=0\n",
                           "arg15=0\n", "alias=HUBALIAS\n", "names=HUB_A,REMOTE B\n"}) {
    EXPECT_NE(recorded.find(line), std::string::npos) << line << " in\n" << recorded;
  }
  EXPECT_NE(recorded.find("history=" + snapshot + "\n"), std::string::npos);
}

TEST_F(HistExportTest, FailedExportsAnswerNonZeroAndLeaveNothingInTheSpool) {
  std::string snapshot = MakeHistory("zafsnap", "data");
  // The snapshot itself is still readable, so this covers a failure on the second file of the
  // pair; any copy already made of the first must be gone by the spool check below.
  fs::remove(dir_ / "zafsnap.hdr");
  EXPECT_EQ(ZAB_ExportHistory(kZabToWarehouse, snapshot.c_str(), 0, 0, 0, 0, 0, 0, "A", 0, 0, 0,
                              nullptr, 0, 0),
            kZabMissingFile);
  EXPECT_EQ(ZAB_ExportHistory(kZabToWarehouse, (dir_ / "absent").c_str(), 0, 0, 0, 0, 0, 0, "A",
                              0, 0, 0, nullptr, 0, 0),
            kZabMissingFile);
  EXPECT_EQ(ZAB_ExportHistory(kZabToWarehouse, nullptr, 0, 0, 0, 0, 0, 0, "A", 0, 0, 0, nullptr,
                              0, 0),
            kZabUsage);
  EXPECT_EQ(SpoolFiles(), std::vector<std::string>{});

  // A directory is not a history file.
  fs::create_directory(dir_ / "adir");
  // The meta-file is present, so the directory is the only reason left for the refusal.
  WriteFile(dir_ / "adir.hdr", "X(char,0,1)");
  EXPECT_EQ(ZAB_ExportHistory(0, (dir_ / "adir").c_str(), 0, 0, 0, 0, 0, 0, nullptr, 0, 0, 0,
                              nullptr, 0, 0),
            kZabMissingFile);
  EXPECT_EQ(SpoolFiles(), std::vector<std::string>{});
}

TEST_F(HistExportTest, SpoolThatCannotBeWrittenIsAFailure) {
  std::string snapshot = MakeHistory("zafsnap", "data");
  WriteFile(dir_ / "plainfile", "x");
  // A regular file stands where the directory should be, so it can be neither created nor written
  // into.
  ZAB_SetSpoolDirectory((dir_ / "plainfile").c_str());
  EXPECT_EQ(ZAB_ExportHistory(kZabToWarehouse, snapshot.c_str(), 0, 0, 0, 0, 0, 0, "A", 0, 0, 0,
                              nullptr, 0, 0),
            kZabSpoolFailed);
  EXPECT_EQ(ZAB_SendMail(0, "mx", "to@x", "from@x", "s", "m", "t", "r", 1), kZabSpoolFailed);
  // Two levels are missing while the library creates one, so creation fails for want of the
  // parent.
  ZAB_SetSpoolDirectory((dir_ / "missing" / "deeper").c_str());
  EXPECT_EQ(ZAB_SendMail(0, "mx", "to@x", "from@x", "s", "m", "t", "r", 1), kZabSpoolFailed);
}

TEST_F(HistExportTest, FilesAboveTheSizeCapAreRefused) {
  std::string snapshot = MakeHistory("zafsnap", std::string(100, 'x'));
  // The cap is inclusive: 100 bytes are refused at 99 and accepted at 100 further down. The
  // meta-file has 48 bytes, below both caps, so the snapshot alone decides.
  ZAB_SetExportSizeCap(99);
  EXPECT_EQ(ZAB_ExportHistory(kZabToWarehouse, snapshot.c_str(), 0, 0, 0, 0, 0, 0, "A", 0, 0, 0,
                              nullptr, 0, 0),
            kZabTooLarge);
  // The temporary string lives until the end of the full expression, so its pointer stays valid
  // during the call.
  EXPECT_EQ(ZAB_SendMail(0, "mx", "to@x", "from@x", "s", "m", "t", std::string(100, 'r').c_str(),
                         100),
            kZabTooLarge);
  EXPECT_EQ(SpoolFiles(), std::vector<std::string>{});
  ZAB_SetExportSizeCap(100);
  EXPECT_EQ(ZAB_ExportHistory(kZabToWarehouse, snapshot.c_str(), 0, 0, 0, 0, 0, 0, "A", 0, 0, 0,
                              nullptr, 0, 0),
            kZabOk);
}

TEST_F(HistExportTest, ConcurrentExportsNeverOverwriteEachOther) {
  // All threads export the same base name, so only the stem can keep their files apart.
  std::string snapshot = MakeHistory("zafsnap", "snapshot");
  constexpr int kThreads = 4, kEach = 10;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) {
        // EXPECT and not ASSERT, because a fatal failure would return from this lambda only and
        // leave the test running.
        EXPECT_EQ(ZAB_ExportHistory(kZabToWarehouse, snapshot.c_str(), 0, 0, 0, 0, 0, 0, "A", 0,
                                    0, 0, nullptr, 0, 0),
                  kZabOk);
        EXPECT_EQ(ZAB_SendMail(0, "mx", "to@x", "from@x", "s", "m", "t", "r", 1), kZabOk);
      }
    });
  }
  // Joining must come before the counts, and before the locals captured by reference go away.
  for (auto& thread : threads) thread.join();
  // 4 threads with 10 rounds make 40 entries of each kind; one overwritten file would lower a
  // count. The ".hdr" copies do not end in ".zafsnap" and are not counted there.
  EXPECT_EQ(SpoolFilesEndingIn(".args").size(), size_t{kThreads * kEach});
  EXPECT_EQ(SpoolFilesEndingIn(".zafsnap").size(), size_t{kThreads * kEach});
  EXPECT_EQ(SpoolFilesEndingIn(".mail").size(), size_t{kThreads * kEach});
  EXPECT_EQ(SpoolFilesEndingIn(".part").size(), 0u);
}

TEST_F(HistExportTest, SendMailWritesOneFilePerMessageAndSendsNothing) {
  // 6 + 1 + 7 = 14 bytes. The length is given because construction from the pointer alone would
  // stop at the zero, after 6.
  const std::string result("<rows>\0</rows>", 14);
  ASSERT_EQ(ZAB_SendMail(0, "mail.example", "ops@example", "hub@example", "Daily", "See below",
                         "result.xml", result.data(), static_cast<int64_t>(result.size())),
            kZabOk);
  ASSERT_EQ(ZAB_SendMail(0, "mail.example", "ops@example", "hub@example", nullptr, nullptr,
                         nullptr, nullptr, 0),
            kZabOk);
  auto mails = SpoolFilesEndingIn(".mail");
  ASSERT_EQ(mails.size(), 2u);
  // A set, because the name order of the two messages need not be the order in which they were
  // sent.
  std::set<std::string> contents{ReadFile(spool_ / mails[0]), ReadFile(spool_ / mails[1])};
  EXPECT_EQ(contents.count("X-Zab-Flag: 0\nX-Zab-Server: mail.example\nTo: ops@example\n"
                           "From: hub@example\nSubject: Daily\nX-Zab-Attachment-Title: result.xml\n"
                           "X-Zab-Attachment-Length: 14\n\nSee below\n" + result),
            1u);
  // The three line feeds at the end close the length header, form the empty line, and follow the
  // empty message.
  EXPECT_EQ(contents.count("X-Zab-Flag: 0\nX-Zab-Server: mail.example\nTo: ops@example\n"
                           "From: hub@example\nSubject: \nX-Zab-Attachment-Title: \n"
                           "X-Zab-Attachment-Length: 0\n\n\n"),
            1u);
}

TEST_F(HistExportTest, SendMailRefusesMissingAddressesAndHeaderInjection) {
  // Each row spoils one argument of an otherwise acceptable message, so a row that is not refused
  // points to one check. An empty receiver counts as missing, and line feed and carriage return
  // are tried separately.
  struct Case {
    const char* server;
    const char* receiver;
    const char* sender;
    const char* subject;
    const char* result;
    int64_t length;
  } cases[] = {
      {nullptr, "to", "from", "s", "r", 1},
      {"mx", "", "from", "s", "r", 1},
      {"mx", "to", nullptr, "s", "r", 1},
      {"mx", "to", "from", "s\nBcc: all@example", "r", 1},
      {"mx", "to\r", "from", "s", "r", 1},
      {"mx", "to", "from", "s", "r", -1},
      {"mx", "to", "from", "s", nullptr, 5},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ZAB_SendMail(0, c.server, c.receiver, c.sender, c.subject, "m", "t", c.result,
                           c.length),
              kZabUsage)
        << (c.server ? c.server : "(null)") << " " << (c.subject ? c.subject : "(null)");
  }
  EXPECT_EQ(SpoolFiles(), std::vector<std::string>{});
}

TEST_F(HistExportTest, ExportCommandCopiesTheNamedFileAndItsMetaFile) {
  std::string history = MakeHistory("H01", std::string(64, 'h'));
  std::string program = "xportel";
  // The pointers refer into the two strings, which must stay unchanged while argv is in use. The
  // closing null follows the convention of main and is not part of the count 2.
  std::vector<char*> argv{program.data(), history.data(), nullptr};
  testing::internal::CaptureStdout();
  ASSERT_EQ(ZAB_ExportCommand(2, argv.data()), kZabOk);
  std::string printed = testing::internal::GetCapturedStdout();
  auto args = SpoolFilesEndingIn(".args");
  ASSERT_EQ(args.size(), 1u);
  std::string stem = args[0].substr(0, args[0].size() - 5);
  EXPECT_EQ(stem.rfind("cmd-", 0), 0u);
  EXPECT_EQ(ReadFile(spool_ / (stem + ".H01")), std::string(64, 'h'));
  EXPECT_EQ(ReadFile(spool_ / (stem + ".H01.hdr")), ReadFile(dir_ / "H01.hdr"));
  // The record is compared as a whole, so an added, missing or reordered line fails.
  EXPECT_EQ(ReadFile(spool_ / args[0]),
            "call=ZAB_ExportCommand\nargv0=xportel\nargv1=" + history + "\n");
  // The printed stem carries the spool directory in front.
  EXPECT_EQ(printed, "Exported " + history + " to " + (spool_ / stem).string() + "\n");
}

TEST_F(HistExportTest, ExportCommandRefusesBadCommandLinesAndMissingFiles) {
  std::string history = MakeHistory("H01", "x");
  std::string missing_meta = (dir_ / "H02").string();
  // H02 gets no meta-file, so the error expected for it names "H02.hdr" and not H02 itself.
  WriteFile(missing_meta, "x");
  // error is only the expected beginning of the output: after the path and " : " the wording is
  // left open.
  struct Case {
    std::vector<std::string> words;
    int result;
    std::string error;
  } cases[] = {
      {{"xportel"}, kZabUsage, kZabExportUsage},
      {{"xportel", history, "extra"}, kZabUsage, kZabExportUsage},
      {{"xportel", "-x"}, kZabUsage, kZabExportUsage},
      {{"xportel", ""}, kZabUsage, kZabExportUsage},
      {{"xportel", (dir_ / "absent").string()}, kZabMissingFile, (dir_ / "absent").string() + " : "},
      {{"xportel", missing_meta}, kZabMissingFile, missing_meta + ".hdr : "},
  };
  // The reference is not const because argv needs writable character pointers into the words.
  for (auto& c : cases) {
    std::vector<char*> argv;
    for (auto& word : c.words) argv.push_back(word.data());
    argv.push_back(nullptr);
    testing::internal::CaptureStderr();
    EXPECT_EQ(ZAB_ExportCommand(static_cast<int>(c.words.size()), argv.data()), c.result);
    std::string error = testing::internal::GetCapturedStderr();
    EXPECT_EQ(error.rfind(c.error, 0), 0u) << error;
  }
  EXPECT_EQ(SpoolFiles(), std::vector<std::string>{});
}

TEST_F(HistExportTest, AFileNamedLikeTheEntrysRecordIsRefusedNotOverwritten) {
  // "<stem>.args" is the entry's record: a history file named "args" would be copied there and
  // then replaced by the record, with the export reported done.
  std::string history = MakeHistory("args", "the records");
  std::string program = "xportel";
  std::vector<char*> argv{program.data(), history.data(), nullptr};
  testing::internal::CaptureStderr();
  EXPECT_EQ(ZAB_ExportCommand(2, argv.data()), kZabUsage);
  std::string error = testing::internal::GetCapturedStderr();
  EXPECT_EQ(error.rfind(history + " : ", 0), 0u) << error;
  // Both entry points must apply the rule. The file and its "args.hdr" exist, so the name alone
  // causes the refusal.
  EXPECT_EQ(ZAB_ExportHistory(0, history.c_str(), 0, 0, 0, 0, 0, 0, nullptr, 0, 0, 0, nullptr, 0, 0),
            kZabUsage);
  EXPECT_EQ(SpoolFiles(), std::vector<std::string>{});
}

TEST_F(HistExportTest, APipeNamedAsHistoryFileIsRefusedWithoutWaitingForAWriter) {
  std::string history = MakeHistory("H01", "x");
  // The pipe takes over the history file's path while the meta-file stays, so only the kind of
  // file can cause the refusal.
  fs::remove(history);
  ASSERT_EQ(::mkfifo(history.c_str(), 0600), 0);
  std::string program = "xportel";
  std::vector<char*> argv{program.data(), history.data(), nullptr};
  // A plain open of a pipe for reading blocks until a writer opens it, so the export must
  // recognise the pipe without such a wait. The value compared is the answer of the lambda.
  EXPECT_EQ(fileaccess_testing::returnsWithoutWaitingOn(
                history, fileaccess_testing::FifoEnd::kCallReads,
                [&] { return ZAB_ExportCommand(2, argv.data()); }),
            kZabMissingFile);
  EXPECT_EQ(SpoolFiles(), std::vector<std::string>{});
}

// The steps build on each other: nothing set, then the variable, then the function, which wins
// over the variable. Setting "" uncovers the variable again, and the changing answers show that
// the environment is not read just once.
TEST(HistExportSpoolSetting, SetFunctionThenEnvironmentThenDefault) {
  ScopedEnvironment environment("ZAB_SPOOL_DIR", nullptr);
  ZAB_SetSpoolDirectory(nullptr);
  EXPECT_EQ(ZAB_SpoolDirectory(), "zabspool");
  environment.set("ZAB_SPOOL_DIR", "/var/spool/zab");
  EXPECT_EQ(ZAB_SpoolDirectory(), "/var/spool/zab");
  ZAB_SetSpoolDirectory("/tmp/elsewhere");
  EXPECT_EQ(ZAB_SpoolDirectory(), "/tmp/elsewhere");
  ZAB_SetSpoolDirectory("");
  EXPECT_EQ(ZAB_SpoolDirectory(), "/var/spool/zab");
}

}  // namespace

namespace {

// Another process with this one's process id in the same second (pid 1 of two containers) made
// the stem this process would take next: its record stays, and this export takes another stem.
TEST_F(HistExportTest, AnEntryOfAnotherProcessOnTheSameStemIsNeverReplaced) {
  std::string history = MakeHistory("H01", "ours");
  std::string program = "xportel";
  std::vector<char*> argv{program.data(), history.data(), nullptr};
  testing::internal::CaptureStdout();
  ASSERT_EQ(ZAB_ExportCommand(2, argv.data()), kZabOk);
  testing::internal::GetCapturedStdout();
  auto first = SpoolFilesEndingIn(".args");
  ASSERT_EQ(first.size(), 1u);
  // "cmd-<time>-<pid>-<sequence>.args": the next stem of this process has the next sequence.
  const std::string stem = first[0].substr(0, first[0].size() - 5);
  // The sequence is the last field, so the text after the last hyphen is the number:
  // "cmd-<time>-77-3" gives 3, and next is 4.
  const unsigned next = std::stoul(stem.substr(stem.rfind('-') + 1)) + 1;
  std::set<std::string> theirs;
  const std::time_t now = std::time(nullptr);
  // The time in the next stem is not known exactly, so seven names are laid out, from one second
  // back to five ahead. The export below must run within that span for a clash to occur.
  for (std::time_t when = now - 1; when <= now + 5; ++when) {
    std::tm local{};
    // The names can clash only if the time is spelled in the zone the library uses for its stems.
    localtime_r(&when, &local);
    char text[32];
    std::strftime(text, sizeof text, "%Y%m%d%H%M%S", &local);
    // Only the final name is taken, with no ".part" beside it. An exclusive create of the ".part"
    // file would therefore succeed, and the library has to notice the finished record itself.
    std::string name = std::string("cmd-") + text + "-" + std::to_string(::getpid()) + "-" +
                       std::to_string(next) + ".args";
    WriteFile(spool_ / name, "theirs\n");
    theirs.insert(name);
  }

  testing::internal::CaptureStdout();
  ASSERT_EQ(ZAB_ExportCommand(2, argv.data()), kZabOk);
  std::string printed = testing::internal::GetCapturedStdout();
  for (const std::string& name : theirs) EXPECT_EQ(ReadFile(spool_ / name), "theirs\n") << name;
  std::vector<std::string> ours;
  // The spool should now hold 9 records: the first export, the seven laid out above and the new
  // one. Removing the known 8 leaves the entry of the second call.
  for (const std::string& name : SpoolFilesEndingIn(".args")) {
    if (name != first[0] && theirs.count(name) == 0) ours.push_back(name);
  }
  ASSERT_EQ(ours.size(), 1u);
  const std::string second = ours[0].substr(0, ours[0].size() - 5);
  // The data copy, the record and the printed line must all carry the stem finally taken, not one
  // that was tried and given up.
  EXPECT_EQ(ReadFile(spool_ / (second + ".H01")), "ours");
  EXPECT_EQ(printed, "Exported " + history + " to " + (spool_ / second).string() + "\n");
  EXPECT_TRUE(SpoolFilesEndingIn(".part").empty());
}

}  // namespace
