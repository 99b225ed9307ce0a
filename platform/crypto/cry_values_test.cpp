/*
 * Checks two ways of storing a text: the key-file form, whose key lives in a file under
 * KEYFILE_DIR, and the scrambled form, whose key the caller passes in. The fixture gives each test
 * its own directory, and its static helpers turn the calls' out pointers into strings and release
 * them. A typical test makes a value first, which also creates the key file, then alters the
 * value, the key file or its directory and expects one particular result code. That order matters,
 * because decryption does not create a key.
 */
#include "platform/crypto/cry_values.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>

#include "platform/fileaccess/testsupport/fifo_in_the_way.h"

namespace {

namespace fs = std::filesystem;

// A private KEYFILE_DIR for each test.
class CryValues : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test's name keep runs going on at the same time out of each other's
    // directories.
    root_ = fs::temp_directory_path() / ("cry_values_" + std::to_string(::getpid()) + "_" +
                                          ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_);
    // Only root_ is created. Both levels below it are left to the first encryption, so a test can
    // check that they are made and with which mode.
    keyDir_ = root_ / "keys" / "inner";
    ::setenv("KEYFILE_DIR", keyDir_.c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("KEYFILE_DIR");
    fs::remove_all(root_);
  }

  // Encrypts `text` in the key-file form; empty on failure.
  static std::string keyFileForm(const std::string& text, int* result = nullptr) {
    char* out = nullptr;
    size_t length = 0;
    int r = CRY_Encrypt(text.data(), text.size(), &out, &length, "default", "default");
    if (result) *result = r;
    // Built with the length, because a value may hold zero bytes.
    std::string value = out ? std::string(out, length) : std::string();
    CRY_Free(out);
    return value;
  }
  static int undoKeyFileForm(const std::string& value, std::string* text) {
    char* out = nullptr;
    size_t length = 0;
    int r = CRY_Decrypt(value.data(), value.size(), &out, &length);
    *text = out ? std::string(out, length) : std::string();
    // A failed decryption must leave the pointer null, so that no part of an unproven plain text
    // gets out.
    if (r != CRY_OK) {
      EXPECT_EQ(out, nullptr);
    }
    CRY_Free(out);
    return r;
  }
  static std::string scrambled(const std::string& text, const char* key = "PXJ_WOBE") {
    char* out = nullptr;
    size_t length = 0;
    EXPECT_EQ(CRY_Encrypt2(text.data(), text.size(), &out, &length, "DES", key, strlen(key)),
              CRY_OK);
    std::string value = out ? std::string(out, length) : std::string();
    CRY_Free(out);
    return value;
  }
  // A failure shows only in the returned code; the text is replaced either way, with an empty one
  // if no buffer came back.
  static int unscramble(const std::string& value, std::string* text, const char* key = "PXJ_WOBE") {
    char* out = nullptr;
    size_t length = 0;
    int r = CRY_Decrypt2(value.data(), value.size(), &out, &length, key, strlen(key));
    *text = out ? std::string(out, length) : std::string();
    CRY_Free(out);
    return r;
  }

  fs::path root_;
  fs::path keyDir_;
};

TEST_F(CryValues, EachFormRoundTripsWithItsPrefixAndFreshCipherText) {
  // The explicit 4 keeps the zero byte: without it the third text would end after "a". The empty
  // text and the 5000 bytes cover the two ends of the size range.
  for (std::string text : {std::string(""), std::string("pass word"), std::string("a\0b\xff", 4),
                           std::string(5000, 'x')}) {
    std::string stored = keyFileForm(text);
    // Searching backwards from position 0 can match only at the start, so this is a "starts with"
    // test.
    ASSERT_EQ(stored.rfind(kCryKeyFilePrefix, 0), 0u);
    EXPECT_NE(stored, keyFileForm(text)) << "a fresh nonce per value";
    std::string back;
    ASSERT_EQ(undoKeyFileForm(stored, &back), CRY_OK);
    EXPECT_EQ(back, text);

    std::string onStream = scrambled(text);
    ASSERT_EQ(onStream.rfind(kCryScrambledPrefix, 0), 0u);
    EXPECT_EQ(onStream.find("pass"), std::string::npos);
    ASSERT_EQ(unscramble(onStream, &back), CRY_OK);
    EXPECT_EQ(back, text);
  }
}

TEST_F(CryValues, TheTwoConversionsUndoEachOther) {
  // Stream to store and back, as the configuration tool converts passwords.
  std::string streamValue = scrambled("s3cret");
  std::string plain;
  ASSERT_EQ(unscramble(streamValue, &plain), CRY_OK);
  std::string stored = keyFileForm(plain);
  ASSERT_EQ(undoKeyFileForm(stored, &plain), CRY_OK);
  std::string again = scrambled(plain);
  ASSERT_EQ(unscramble(again, &plain), CRY_OK);
  EXPECT_EQ(plain, "s3cret");
}

TEST_F(CryValues, WrongKeyChangedByteAndBadTextsFail) {
  std::string onStream = scrambled("secret");
  std::string stored = keyFileForm("secret");
  std::string plain;
  // A wrong key is reported as an error, not returned as garbled text.
  EXPECT_EQ(unscramble(onStream, &plain, "OTHERKEY"), CRY_NOT_AUTHENTIC);

  // CRY_BAD_FORM means that the text lacks the prefix of the form asked for. CRY_NOT_AUTHENTIC
  // means that the prefix fits but what follows does not decode or does not open under this key.
  struct Case {
    const char* what;
    std::string value;
    int expected;
  } cases[] = {
      {"changed base64 digit", onStream, CRY_NOT_AUTHENTIC},
      {"cut", onStream.substr(0, onStream.size() - 4), CRY_NOT_AUTHENTIC},
      {"bad base64", std::string(kCryScrambledPrefix) + "@@@@", CRY_NOT_AUTHENTIC},
      {"blank inside", std::string(kCryScrambledPrefix) + "AAAA AAA", CRY_NOT_AUTHENTIC},
      {"prefix only", kCryScrambledPrefix, CRY_NOT_AUTHENTIC},
      {"other form", stored, CRY_BAD_FORM},
      {"no prefix", "plain", CRY_BAD_FORM},
      {"moved to the other prefix",
       std::string(kCryScrambledPrefix) + stored.substr(strlen(kCryKeyFilePrefix)),
       CRY_NOT_AUTHENTIC},
  };
  size_t digit = strlen(kCryScrambledPrefix) + 5;
  // Swapping in 'A' or 'B' changes the digit whatever it was and leaves valid base64, so the
  // refusal has to come from authentication and not from decoding.
  cases[0].value[digit] = cases[0].value[digit] == 'A' ? 'B' : 'A';
  for (const Case& c : cases) EXPECT_EQ(unscramble(c.value, &plain), c.expected) << c.what;

  std::string changed = stored;
  size_t at = strlen(kCryKeyFilePrefix) + 20;
  changed[at] = changed[at] == 'A' ? 'B' : 'A';
  EXPECT_EQ(undoKeyFileForm(changed, &plain), CRY_NOT_AUTHENTIC);
  EXPECT_EQ(undoKeyFileForm(onStream, &plain), CRY_BAD_FORM);

  // Another key file: the stored value no longer opens.
  fs::remove(keyDir_ / kCryKeyFileName);
  // Called for its side effect: it writes a new key file, so the next decryption meets a different
  // key. With no file at all the result would be CRY_NO_KEY instead.
  keyFileForm("makes a new key");
  EXPECT_EQ(undoKeyFileForm(stored, &plain), CRY_NOT_AUTHENTIC);
}

TEST_F(CryValues, KeyFileIsMadePrivateOnFirstUseAndOpenOneIsRefused) {
  std::string plain;
  EXPECT_EQ(undoKeyFileForm(std::string(kCryKeyFilePrefix) + "AAAA", &plain), CRY_NO_KEY)
      << "decryption never makes a key";
  EXPECT_FALSE(fs::exists(keyDir_));
  std::string stored = keyFileForm("secret");
  ASSERT_FALSE(stored.empty());
  struct stat info {};
  ASSERT_EQ(::stat((keyDir_ / kCryKeyFileName).c_str(), &info), 0);
  // The mask drops the file type bits that st_mode also carries.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_EQ(info.st_size, 32);
  ASSERT_EQ(::stat(keyDir_.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  EXPECT_EQ(fs::directory_iterator(keyDir_)->path().filename(), kCryKeyFileName)
      << "no temporary file left";

  for (fs::perms open : {fs::perms::group_read, fs::perms::others_read, fs::perms::others_write}) {
    // The default option replaces the whole mode, so the bits do not add up from pass to pass: the
    // modes tried are 0640, 0604 and 0602.
    fs::permissions(keyDir_ / kCryKeyFileName, fs::perms::owner_read | fs::perms::owner_write | open);
    int result = 0;
    EXPECT_EQ(keyFileForm("x", &result), "");
    EXPECT_EQ(result, CRY_KEY_REFUSED);
    EXPECT_EQ(undoKeyFileForm(stored, &plain), CRY_KEY_REFUSED);
  }
  fs::permissions(keyDir_ / kCryKeyFileName, fs::perms::owner_read | fs::perms::owner_write);
  // The old value opens again once the mode is back to 0600, which shows that the refused
  // encryptions did not replace the key.
  ASSERT_EQ(undoKeyFileForm(stored, &plain), CRY_OK);
}

TEST_F(CryValues, KeyFileAndDirectoryAreNeverReachedThroughALink) {
  std::string stored = keyFileForm("secret");
  fs::path elsewhere = root_ / "elsewhere";
  // The real directory, with the right key in it, moves away and is then reached through a link.
  // The key itself would work, so only the link can be the reason for the refusal.
  fs::rename(keyDir_, elsewhere);
  fs::create_directory_symlink(elsewhere, keyDir_);
  std::string plain;
  int result = 0;
  EXPECT_EQ(undoKeyFileForm(stored, &plain), CRY_KEY_REFUSED);
  EXPECT_EQ(keyFileForm("x", &result), "");
  EXPECT_EQ(result, CRY_KEY_REFUSED);

  // Removes the link itself, not the directory it points to.
  fs::remove(keyDir_);
  fs::create_directory(keyDir_, elsewhere);
  // Mode 0700 rules out the directory's permissions as the reason, leaving just the linked key
  // file.
  fs::permissions(keyDir_, fs::perms::owner_all);
  fs::create_symlink(elsewhere / kCryKeyFileName, keyDir_ / kCryKeyFileName);
  EXPECT_EQ(undoKeyFileForm(stored, &plain), CRY_KEY_REFUSED);
  EXPECT_EQ(keyFileForm("x", &result), "");
  EXPECT_EQ(result, CRY_KEY_REFUSED);
}

// A FIFO without a writer in place of the key file would hold a blocking open for ever.
TEST_F(CryValues, AFifoInPlaceOfTheKeyFileIsRefusedWithoutWaiting) {
  // Must come before the FIFO takes the key file's place, since it needs a working key.
  std::string stored = keyFileForm("secret");
  const fs::path key = keyDir_ / kCryKeyFileName;
  fs::remove(key);
  // Mode 0600 is what a proper key file has, so the refusal is about the file's type.
  ASSERT_EQ(::mkfifo(key.c_str(), 0600), 0);
  struct Case {
    const char* call;
    std::function<int()> run;
  } cases[] = {
      {"decrypt",
       [&] {
         std::string plain;
         return undoKeyFileForm(stored, &plain);
       }},
      {"encrypt",
       [&] {
         int result = 0;
         keyFileForm("x", &result);
         return result;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.call);
    EXPECT_EQ(fileaccess_testing::returnsWithoutWaitingOn(
                  key, fileaccess_testing::FifoEnd::kCallReads, c.run),
              CRY_KEY_REFUSED);
  }
  // The FIFO is still there, so encryption did not put a new key file over it.
  EXPECT_TRUE(fs::is_fifo(key));
}

TEST_F(CryValues, RefusesUnknownNamesAlgorithmsAndMissingSettings) {
  // Starting from a non-null pointer and length 7 shows that the failing call itself resets both.
  char* out = reinterpret_cast<char*>(1);
  size_t length = 7;
  EXPECT_EQ(CRY_Encrypt("a", 1, &out, &length, "other", "default"), CRY_UNKNOWN_KEY);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(length, 0u);
  EXPECT_EQ(CRY_Encrypt2("a", 1, &out, &length, "AES256", "PXJ_WOBE", 8), CRY_UNKNOWN_ALGORITHM);
  EXPECT_EQ(CRY_Encrypt2("a", 1, &out, &length, "DES", "", 0), CRY_BAD_KEY);
  ::unsetenv("KEYFILE_DIR");
  EXPECT_EQ(CRY_Encrypt("a", 1, &out, &length, "default", "default"), CRY_NO_KEY);
  EXPECT_TRUE(CRY_IsProtectedValue("{DES:none:a}x", 13));
  // The prefix alone counts as protected, with nothing after the brace. The last text stops before
  // "a}" and does not.
  EXPECT_TRUE(CRY_IsProtectedValue("{AES256:keyfile:a}", 18));
  EXPECT_FALSE(CRY_IsProtectedValue("{DES:none:", 10));
}

}  // namespace
