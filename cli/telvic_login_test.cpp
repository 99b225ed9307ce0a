/*
 * Checks the login state in three steps: finding a port in a server reply, joining and splitting
 * the token text, and keeping the token on disk. The disk tests share a fixture that points
 * USERPROFILE at an empty directory, so a token written by writeSecurityToken is the one
 * IsAuthorized reads back. They then change the clock, the key or the token file between the two
 * calls and compare the result code and which files remain.
 */
#include "cli/telvic_login.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "platform/base/base.h"
#include "platform/fileaccess/testsupport/fifo_in_the_way.h"
#include "platform/zew/zew.h"

namespace {

// The search for "<" starts behind "vhx", not at the start of the entry. In the first case the
// only "<" stands before "vhx", so nothing is found; in the third the a_cq address with port 1 is
// passed over and 1921 is returned.
TEST(GetPortFromVhx, FindsThePortOfTheVhxEntryOnly) {
  struct Case {
    const char* reply;
    const char* port;
  } cases[] = {
      {"Service Point: system.abc_cq <vhx>://host:15200/x", ""},  // "<" not after "vhx"
      {"Service Point: abc_vhx<https://host:3662/vhx/soap>", "3662"},
      {"Service Point: a_cq<http://h:1/> Service Point: b_vhx<http://h:1921/>", "1921"},
      {"Service Point: b_vhx<http://h:1921>", ""},          // no "/" after the port
      {"Service Point: b_vhx<http//h/", ""},                // fewer than two ":"
      {"Service Point: b_vhx", ""},                         // no "<"
      {"Service Point: b_vhx<http://h:19x1/>", ""},         // not a number
      {"Service Point: b_vhx<http://h:123456789/>", ""},    // longer than the port field
      {"", ""},
      {"vhx<http://h:1921/> without the marker", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(getPortFromVHX(c.reply), c.port) << c.reply;
}

TEST(SecurityTokenText, SplitsPositionalFieldsAndRefusesDamage) {
  SecurityToken token{"https://", "h", "3661", "", "100", "200", "15", "p\x01w", true};
  SecurityToken back;
  ASSERT_TRUE(splitSecurityToken(formatSecurityToken(token), &back));
  EXPECT_EQ(back.userid, "");  // an empty user id does not shift the fields
  EXPECT_EQ(back.end, "200");
  EXPECT_EQ(back.password, "p\x01w");
  token.hasPassword = false;
  ASSERT_TRUE(splitSecurityToken(formatSecurityToken(token), &back));
  EXPECT_FALSE(back.hasPassword);
  // A separator with nothing behind it makes an empty eighth field, which must read as no password
  // rather than as an empty one.
  ASSERT_TRUE(splitSecurityToken(formatSecurityToken(token) + "\x07", &back));
  EXPECT_FALSE(back.hasPassword);
  // The literals are broken after some separators because a hex escape takes in all hex digits
  // that follow: "\x07" directly before "1" would become one escape with another value.
  const char* bad[] = {
      "https://\x07h\x07" "1\x07u\x07" "1\x07" "2",                      // no time-out
      "https://\x07h\x07" "1\x07u\x07" "1\x07x2\x07" "15",               // end not digits
      "https://\x07h\x07" "1\x07u\x07" "1\x07\x07" "15",                 // end empty
      "https://\x07h\x07" "1\x07u\x07" "1\x07" "2\x07" "1441",           // time-out too long
      "https://\x07h\x07" "1\x07u\x07" "1\x07" "2\x07" "15\x07p\x07q",   // nine fields
      "",
  };
  for (const char* text : bad) EXPECT_FALSE(splitSecurityToken(text, &back)) << text;
}

class TokenFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running at the same time out of each other's directory.
    directory_ = std::filesystem::temp_directory_path() /
                 ("telvic_login_test_" + std::to_string(getpid()));
    std::filesystem::remove_all(directory_);
    std::filesystem::create_directories(directory_);
    // USERPROFILE is looked at before HOME, so the token of the user running the tests is not
    // touched.
    setenv("USERPROFILE", directory_.c_str(), 1);
  }
  void TearDown() override {
    // The hook belongs to the process, not to the fixture; left set, its fixed time would decide
    // expiry in later tests.
    VEN1_SetClockHook({});
    unsetenv("USERPROFILE");
    std::filesystem::remove_all(directory_);
  }
  // Finds a file by suffix, since the rest of its name depends on the user. An empty path means
  // there is none, which the tests use to check removal.
  std::filesystem::path only(const char* suffix) {
    for (const auto& entry : std::filesystem::directory_iterator(directory_)) {
      if (entry.path().string().ends_with(suffix)) return entry.path();
    }
    return {};
  }
  // The caller picks the end and thereby whether the token has expired; the time-out of 10 minutes
  // is what a refresh adds to the current time.
  SecurityToken token(const std::string& end) {
    return SecurityToken{"https://", "127.0.0.1", "3661", "admin", "1", end, "10", "se<cret", true};
  }
  std::filesystem::path directory_;
};

TEST_F(TokenFile, WrittenTokenIsRefreshedAndExpires) {
  VEN1_SetClockHook([] { return time_t{1000}; });
  ASSERT_EQ(writeSecurityToken(token("2000")), 0);
  auto key = only(".key");
  auto sec = only(".sec");
  ASSERT_FALSE(key.empty());
  ASSERT_FALSE(sec.empty());
  struct stat status{};
  ASSERT_EQ(stat(key.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0600u);
  ASSERT_EQ(stat(sec.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0600u);

  SecurityToken read;
  ASSERT_EQ(IsAuthorized(&read), 0);
  EXPECT_EQ(getUserAuthorization(), 1);
  // 1000 + 10 × 60 = 1600, earlier than the 2000 written, so the end was computed anew and not
  // just read back.
  EXPECT_EQ(read.end, "1600");  // now + 10 minutes
  EXPECT_EQ(read.password, "se<cret");
  // One second past the refreshed end but before the original 2000: the token counts as expired
  // only if the previous call also stored its new end in the file.
  VEN1_SetClockHook([] { return time_t{1601}; });
  ASSERT_EQ(IsAuthorized(&read), 2);
  EXPECT_EQ(getUserAuthorization(), 0);
  EXPECT_FALSE(std::filesystem::exists(sec));
  EXPECT_TRUE(std::filesystem::exists(key));  // the key outlives the token
}

TEST_F(TokenFile, UnsafeKeyFileMeansNoLogin) {
  // No clock hook is set here, so the end lies far beyond the real time and expiry cannot be the
  // cause of a refusal.
  ASSERT_EQ(writeSecurityToken(token("99999999999")), 0);
  auto key = only(".key");
  ASSERT_EQ(chmod(key.c_str(), 0644), 0);
  SecurityToken read;
  EXPECT_EQ(IsAuthorized(&read), 2);
  // Refusing the key also removes the token that depended on it.
  EXPECT_TRUE(only(".sec").empty());
  // A link in place of the key is not followed.
  std::filesystem::remove(key);
  // The target holds 32 bytes, the length of a real key, so its size cannot be the reason for the
  // refusal.
  std::ofstream(directory_ / "elsewhere") << std::string(32, 'k');
  std::filesystem::create_symlink(directory_ / "elsewhere", key);
  EXPECT_EQ(writeSecurityToken(token("99999999999")), 2);
}

// A FIFO in place of the key or token file, without a writer, would hold a blocking open for ever.
TEST_F(TokenFile, AFifoInPlaceOfTheKeyOrTokenFileMeansNoLoginWithoutWaiting) {
  ASSERT_EQ(writeSecurityToken(token("99999999999")), 0);
  const std::filesystem::path key = only(".key");
  const std::filesystem::path sec = only(".sec");
  // The key comes last because its FIFO stays in place, and the write that begins a round needs a
  // usable key.
  for (const std::filesystem::path& fifo : {sec, key}) {
    SCOPED_TRACE(fifo.filename().string());
    ASSERT_EQ(writeSecurityToken(token("99999999999")), 0);
    std::filesystem::remove(fifo);
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_EQ(fileaccess_testing::returnsWithoutWaitingOn(
                  fifo.string(), fileaccess_testing::FifoEnd::kCallReads,
                  [] {
                    SecurityToken read;
                    return IsAuthorized(&read);
                  }),
              2);
    // remove returns false and does not throw when nothing is there, so it does not matter whether
    // the call has already taken the FIFO away.
    if (fifo == sec) std::filesystem::remove(fifo);
  }
}

TEST_F(TokenFile, DamagedTokensAreRemovedEmptyOneStays) {
  ASSERT_EQ(writeSecurityToken(token("99999999999")), 0);
  auto sec = only(".sec");
  std::string good;
  {
    std::ifstream in(sec, std::ios::binary);
    good.assign(std::istreambuf_iterator<char>(in), {});
  }
  // The tampered case flips the lowest bit of byte 30 and keeps the length, so the damage shows
  // only in the content. It needs a token of at least 31 bytes, or substr(31) throws.
  struct Case {
    const char* what;
    std::string content;
    int result;
    bool stays;
  } cases[] = {
      {"tampered", good.substr(0, 30) + char(good[30] ^ 1) + good.substr(31), 2, false},
      {"truncated", good.substr(0, good.size() / 2), 2, false},
      {"foreign", std::string(200, 'Z'), 2, false},
      {"oversize", std::string(100000, 'Z'), 2, false},
      {"empty", "", 8, true},
  };
  for (const Case& c : cases) {
    // Opening for output creates the file again when the previous case removed it. The temporary
    // stream closes at the end of the statement, so the content is written before IsAuthorized
    // opens the file.
    std::ofstream(sec, std::ios::binary | std::ios::trunc) << c.content;
    SecurityToken read;
    EXPECT_EQ(IsAuthorized(&read), c.result) << c.what;
    EXPECT_EQ(std::filesystem::exists(sec), c.stays) << c.what;
  }
}

}  // namespace
