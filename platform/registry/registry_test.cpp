/*
 * Tests the registry through its public functions, on real files in a temporary directory. The
 * fixture points the library at a fresh root and opens one key, which the tests then fill, query,
 * enumerate and delete. Some tests go beneath the interface: they damage the values file, put a
 * FIFO or a symbolic link in the tree, or list directories to see what was left on disk. The root
 * directory is process-wide state, so it must be set before the first key is made and is reset in
 * teardown. One test forks, because lost updates between processes can't be shown from a single
 * one.
 */
#include "platform/registry/registry.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>

#include "platform/fileaccess/testsupport/fifo_in_the_way.h"

namespace registry {
namespace {

namespace fs = std::filesystem;

// Reads the file as it stands on disk, without newline translation. A file that can't be opened
// gives an empty string, not an error.
std::string readBytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Overwrites the file in place, bypassing the library's lock and rename. The temporary stream is
// closed at the end of the statement, so the bytes are in the file before the function returns.
void writeBytes(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// A registry rooted in a fresh temporary directory for each test.
class RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "registry_test.XXXXXX").string();
    // mkdtemp replaces the six X characters in its argument, so it needs the string's own writable
    // buffer.
    base_ = ::mkdtemp(pattern.data());
    // The root sits one level below the temporary directory, so a test can put things beside it
    // and notice anything that escapes. It does not exist yet: the createKey below has to make it
    // along with both key components.
    root_ = base_ / "root";
    // This must come before createKey, since a key stays with the root directory it was made
    // under.
    setRootDirectory(root_.string());
    ASSERT_EQ(createKey(RootKey::kLocalMachine, "SOFTWARE\\Brisk", &key_), ERROR_SUCCESS);
  }
  void TearDown() override {
    // The empty text drops this test's override, so later code does not keep using a directory
    // that is about to be removed.
    setRootDirectory("");
    fs::remove_all(base_);
  }

  fs::path base_;
  fs::path root_;
  Key key_;
};

TEST_F(RegistryTest, EachValueTypeRoundTrips) {
  // Lengths are given explicitly because the bytes hold zeros: built from the bare literal,
  // "a\0bc\0\0" would stop after "a" instead of keeping its 6 bytes.
  struct Case {
    const char* name;
    uint32_t type;
    std::string bytes;
  } cases[] = {
      {"Text", REG_SZ, std::string("hello\0", 6)},
      {"Expand", REG_EXPAND_SZ, std::string("%HOME%\\x\0", 9)},
      {"List", REG_MULTI_SZ, std::string("a\0bc\0\0", 6)},
      {"Number", REG_DWORD, std::string("\x78\x56\x34\x12", 4)},
      {"Blob", REG_BINARY, std::string("\0\xff\x01\0", 4)},
      {"Empty", REG_BINARY, std::string()},
      {"", REG_SZ, std::string("default\0", 8)},
  };
  // All values are set before any is read back, so a set that disturbed an earlier value of the
  // key would show in the second loop.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(setValue(key_, c.name, c.type, c.bytes.data(), static_cast<uint32_t>(c.bytes.size())),
              ERROR_SUCCESS);
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // 99 is none of the type codes, so a query that forgot to store the type would fail the
    // comparison.
    uint32_t type = 99;
    char buffer[64];
    uint32_t size = sizeof buffer;
    ASSERT_EQ(queryValue(key_, c.name, &type, buffer, &size), ERROR_SUCCESS);
    EXPECT_EQ(type, c.type);
    EXPECT_EQ(std::string(buffer, size), c.bytes);
  }

  // The typed forms agree with the bytes.
  std::string text;
  EXPECT_EQ(queryString(key_, "Text", &text), ERROR_SUCCESS);
  EXPECT_EQ(text, "hello");
  std::vector<std::string> list;
  EXPECT_EQ(queryMultiString(key_, "List", &list), ERROR_SUCCESS);
  EXPECT_EQ(list, (std::vector<std::string>{"a", "bc"}));
  uint32_t number = 0;
  EXPECT_EQ(queryDword(key_, "Number", &number), ERROR_SUCCESS);
  // The stored bytes 78 56 34 12 are read lowest byte first, which gives 0x12345678.
  EXPECT_EQ(number, 0x12345678u);

  ASSERT_EQ(setMultiString(key_, "List2", {"x y", "z"}), ERROR_SUCCESS);
  EXPECT_EQ(queryMultiString(key_, "List2", &list), ERROR_SUCCESS);
  EXPECT_EQ(list, (std::vector<std::string>{"x y", "z"}));
  ASSERT_EQ(setDword(key_, "Number2", 0xfffffffeu), ERROR_SUCCESS);
  EXPECT_EQ(queryDword(key_, "Number2", &number), ERROR_SUCCESS);
  EXPECT_EQ(number, 0xfffffffeu);

  // A typed query of another type says so.
  EXPECT_EQ(queryString(key_, "Number", &text), ERROR_UNSUPPORTED_TYPE);
  EXPECT_EQ(queryDword(key_, "Text", &number), ERROR_UNSUPPORTED_TYPE);
  EXPECT_EQ(queryMultiString(key_, "Blob", &list), ERROR_UNSUPPORTED_TYPE);
  // An empty text can't be represented in the list: "a" and "" would be stored as a\0 \0 \0, and
  // the second zero byte already ends the list after "a".
  EXPECT_EQ(setMultiString(key_, "Bad", {"a", ""}), ERROR_INVALID_PARAMETER);
  // With all three outputs null the query is a plain existence test. It shows that the refused set
  // created no value.
  EXPECT_EQ(queryValue(key_, "Bad", nullptr, nullptr, nullptr), ERROR_FILE_NOT_FOUND);
}

TEST_F(RegistryTest, SmallBufferGetsTheNeededSizeAndStaysUntouched) {
  ASSERT_EQ(setString(key_, "ConfigDir", "/opt/brisk/config"), ERROR_SUCCESS);
  uint32_t size = 0;
  uint32_t type = 0;
  EXPECT_EQ(queryValue(key_, "ConfigDir", &type, nullptr, &size), ERROR_SUCCESS);
  // The text has 17 characters, and its terminating zero byte counts towards the size.
  EXPECT_EQ(size, 18u);
  EXPECT_EQ(type, REG_SZ);

  char buffer[8];
  // The fill pattern reveals a partial copy: even one byte written before the size check would
  // replace a '#'.
  std::memset(buffer, '#', sizeof buffer);
  // The size must be set again before each call that passes a buffer. The query above left 18 in
  // it, which would claim more room than these 8 bytes.
  size = sizeof buffer;
  EXPECT_EQ(queryValue(key_, "ConfigDir", nullptr, buffer, &size), ERROR_MORE_DATA);
  EXPECT_EQ(size, 18u);
  EXPECT_EQ(std::string(buffer, sizeof buffer), std::string(8, '#'));

  // A buffer of exactly the needed size is the boundary that must succeed. The string comparison
  // below also relies on the stored zero byte being copied.
  char exact[18];
  size = sizeof exact;
  EXPECT_EQ(queryValue(key_, "ConfigDir", nullptr, exact, &size), ERROR_SUCCESS);
  EXPECT_STREQ(exact, "/opt/brisk/config");
  // A buffer without its size is refused.
  EXPECT_EQ(queryValue(key_, "ConfigDir", nullptr, exact, nullptr), ERROR_INVALID_PARAMETER);
}

TEST_F(RegistryTest, ExpandSzIsExpandedOnlyWhenAsked) {
  ::setenv("REGISTRY_TEST_DIR", "/srv/brisk", 1);
  ASSERT_EQ(setString(key_, "ConfigDir", "%REGISTRY_TEST_DIR%/config", REG_EXPAND_SZ),
            ERROR_SUCCESS);
  std::string value;
  uint32_t type = 0;
  // Without expansion the text comes back as stored, and the type tells the caller that it holds
  // references.
  EXPECT_EQ(queryString(key_, "ConfigDir", &value, false, &type), ERROR_SUCCESS);
  EXPECT_EQ(value, "%REGISTRY_TEST_DIR%/config");
  EXPECT_EQ(type, REG_EXPAND_SZ);
  EXPECT_EQ(queryString(key_, "ConfigDir", &value, true), ERROR_SUCCESS);
  EXPECT_EQ(value, "/srv/brisk/config");
  // A plain REG_SZ is never expanded.
  ASSERT_EQ(setString(key_, "Plain", "%REGISTRY_TEST_DIR%"), ERROR_SUCCESS);
  EXPECT_EQ(queryString(key_, "Plain", &value, true), ERROR_SUCCESS);
  EXPECT_EQ(value, "%REGISTRY_TEST_DIR%");
  ::unsetenv("REGISTRY_TEST_DIR");
}

TEST(ExpandEnvironmentStringsTest, ReplacesSetNamesOnly) {
  ::setenv("REGISTRY_TEST_A", "aa", 1);
  ::unsetenv("REGISTRY_TEST_UNSET");
  // A "%" that closes an unset name can still open the next one. In
  // "%REGISTRY_TEST_UNSET%REGISTRY_TEST_A%" the first name is unset, so its text stays, and the
  // second "%" then begins the set name, giving "%REGISTRY_TEST_UNSETaa". In "50% of
  // %REGISTRY_TEST_A%" the text " of " is tried as a name in the same way.
  struct Case {
    const char* text;
    const char* expanded;
  } cases[] = {
      {"", ""},
      {"plain", "plain"},
      {"%REGISTRY_TEST_A%", "aa"},
      {"x%REGISTRY_TEST_A%y%REGISTRY_TEST_A%", "xaayaa"},
      {"%REGISTRY_TEST_UNSET%", "%REGISTRY_TEST_UNSET%"},
      {"%REGISTRY_TEST_UNSET%REGISTRY_TEST_A%", "%REGISTRY_TEST_UNSETaa"},
      {"100%", "100%"},
      {"%%", "%%"},
      {"50% of %REGISTRY_TEST_A%", "50% of aa"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(expandEnvironmentStrings(c.text), c.expanded) << c.text;
  }
  ::unsetenv("REGISTRY_TEST_A");
}

TEST_F(RegistryTest, KeysAndValuesAreFoundWithoutRegardToCase) {
  Key key;
  // Starts as true so that the false expected below must have been written by createKey.
  bool created = true;
  ASSERT_EQ(createKey(RootKey::kLocalMachine, "software\\BRISK", &key, &created), ERROR_SUCCESS);
  EXPECT_FALSE(created);
  // Equal paths show that the lookup resolved to the directory name as first created, not to the
  // spelling asked for.
  EXPECT_EQ(key.directory(), key_.directory());
  ASSERT_EQ(openKey(RootKey::kLocalMachine, "SoftWare", &key), ERROR_SUCCESS);
  std::vector<std::string> names;
  ASSERT_EQ(enumKeys(key, &names), ERROR_SUCCESS);
  EXPECT_EQ(names, std::vector<std::string>{"Brisk"});

  ASSERT_EQ(setDword(key_, "MaxCount", 1), ERROR_SUCCESS);
  ASSERT_EQ(setDword(key_, "MAXCOUNT", 2), ERROR_SUCCESS);
  std::string name;
  std::string data;
  uint32_t type = 0;
  ASSERT_EQ(enumValue(key_, 0, &name, &type, &data), ERROR_SUCCESS);
  EXPECT_EQ(name, "MaxCount");  // the first name's case is kept
  EXPECT_EQ(enumValue(key_, 1, &name, &type, &data), ERROR_NO_MORE_ITEMS);
  uint32_t value = 0;
  EXPECT_EQ(queryDword(key_, "maxcount", &value), ERROR_SUCCESS);
  EXPECT_EQ(value, 2u);

  EXPECT_EQ(openKey(RootKey::kLocalMachine, "SOFTWARE\\Missing", &key), ERROR_FILE_NOT_FOUND);
  // The same path exists under the local machine root, so this shows that the two roots are
  // separate trees.
  EXPECT_EQ(openKey(RootKey::kCurrentUser, "SOFTWARE", &key), ERROR_FILE_NOT_FOUND);
}

TEST_F(RegistryTest, SubkeysEnumerateSortedWithoutRegardToCase) {
  for (const char* name : {"gamma", "Delta", "_under", "beta", "Alpha", "alpha"}) {
    Key child;
    ASSERT_EQ(createKey(key_, name, &child), ERROR_SUCCESS);
  }
  // "alpha" found "Alpha": no second key.
  std::vector<std::string> names;
  ASSERT_EQ(enumKeys(key_, &names), ERROR_SUCCESS);
  // The place of "_under" fixes how case is folded. "_" is 0x5F, after "Z" (0x5A) but before "a"
  // (0x61), so it sorts last only when letters are compared as upper case.
  EXPECT_EQ(names, (std::vector<std::string>{"Alpha", "beta", "Delta", "gamma", "_under"}));
  std::string name;
  EXPECT_EQ(enumKey(key_, 2, &name), ERROR_SUCCESS);
  EXPECT_EQ(name, "Delta");
  EXPECT_EQ(enumKey(key_, 5, &name), ERROR_NO_MORE_ITEMS);

  // Values are not subkeys, and values keep the order they were first set in.
  ASSERT_EQ(setDword(key_, "zeta", 1), ERROR_SUCCESS);
  ASSERT_EQ(setDword(key_, "Able", 2), ERROR_SUCCESS);
  // Setting "zeta" again must replace it where it stands. If it were removed and appended, "Able"
  // would move to index 0.
  ASSERT_EQ(setDword(key_, "zeta", 3), ERROR_SUCCESS);
  ASSERT_EQ(enumKeys(key_, &names), ERROR_SUCCESS);
  EXPECT_EQ(names.size(), 5u);
  ASSERT_EQ(enumValue(key_, 0, &name, nullptr, nullptr), ERROR_SUCCESS);
  EXPECT_EQ(name, "zeta");
  ASSERT_EQ(enumValue(key_, 1, &name, nullptr, nullptr), ERROR_SUCCESS);
  EXPECT_EQ(name, "Able");
}

TEST_F(RegistryTest, KeyWithSubkeysRefusesDeletion) {
  Key child;
  ASSERT_EQ(createKey(key_, "Agent\\Instance", &child), ERROR_SUCCESS);
  ASSERT_EQ(setString(child, "Name", "primary"), ERROR_SUCCESS);
  Key agent;
  ASSERT_EQ(openKey(key_, "Agent", &agent), ERROR_SUCCESS);
  ASSERT_EQ(setString(agent, "Kept", "yes"), ERROR_SUCCESS);

  EXPECT_EQ(deleteKey(key_, "agent"), ERROR_ACCESS_DENIED);
  std::string value;
  // A refused deletion must leave the key's own values alone, so the check for subkeys has to come
  // before anything is removed.
  EXPECT_EQ(queryString(agent, "Kept", &value), ERROR_SUCCESS);

  // Keys must be deleted from the leaf upwards; once "Instance" is gone, "Agent" can be deleted
  // although it still holds a value.
  EXPECT_EQ(deleteKey(key_, "Agent\\INSTANCE"), ERROR_SUCCESS);
  EXPECT_EQ(openKey(key_, "Agent\\Instance", &child), ERROR_FILE_NOT_FOUND);
  // A handle to the deleted key says so, and writing through it recreates nothing.
  EXPECT_EQ(queryString(child, "Name", &value), ERROR_KEY_DELETED);
  EXPECT_EQ(setString(child, "Name", "again"), ERROR_KEY_DELETED);
  EXPECT_EQ(openKey(key_, "Agent\\Instance", &child), ERROR_FILE_NOT_FOUND);

  EXPECT_EQ(deleteKey(key_, "Agent"), ERROR_SUCCESS);
  EXPECT_EQ(deleteKey(key_, "Agent"), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(deleteKey(key_, ""), ERROR_INVALID_PARAMETER);
  // Nothing of the deleted keys is left behind.
  EXPECT_TRUE(fs::is_empty(key_.directory()));
  // The listing of the root would show anything a deletion had moved there and not removed. No
  // current user directory is expected, since nothing was created under that root. Sorting is
  // needed because directory iteration has no fixed order.
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(root_)) {
    left.push_back(entry.path().filename().string());
  }
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{".lock", "HKEY_LOCAL_MACHINE"}));
}

TEST_F(RegistryTest, DeletingValues) {
  ASSERT_EQ(setDword(key_, "One", 1), ERROR_SUCCESS);
  ASSERT_EQ(setDword(key_, "Two", 2), ERROR_SUCCESS);
  // The name's case differs from the one stored, so deletion has to use the same lookup as
  // queries.
  EXPECT_EQ(deleteValue(key_, "ONE"), ERROR_SUCCESS);
  EXPECT_EQ(deleteValue(key_, "One"), ERROR_FILE_NOT_FOUND);
  uint32_t value = 0;
  EXPECT_EQ(queryDword(key_, "One", &value), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(queryDword(key_, "Two", &value), ERROR_SUCCESS);
}

TEST_F(RegistryTest, ModifyValueChangesUnderTheLockOrNotAtAll) {
  auto append = [](const std::string& tail) {
    return [tail](bool exists, uint32_t* type, std::string* data) {
      // A new value arrives as REG_NONE, so the first call has to choose a type. The second call
      // finds the value and keeps the type it has.
      if (!exists) *type = REG_BINARY;
      *data += tail;
      return ERROR_SUCCESS;
    };
  };
  ASSERT_EQ(modifyValue(key_, "Log", append("ab")), ERROR_SUCCESS);
  ASSERT_EQ(modifyValue(key_, "Log", append("cd")), ERROR_SUCCESS);
  EXPECT_EQ(modifyValue(key_, "Log",
                        [](bool, uint32_t*, std::string* data) {
                          *data = "lost";
                          // The data was already changed when this status is returned. The change
                          // was made to a working copy, so "lost" must not reach the disk and the
                          // value stays "abcd".
                          return ERROR_NOT_ENOUGH_QUOTA;
                        }),
            ERROR_NOT_ENOUGH_QUOTA);
  char buffer[8];
  uint32_t size = sizeof buffer;
  uint32_t type = 0;
  ASSERT_EQ(queryValue(key_, "Log", &type, buffer, &size), ERROR_SUCCESS);
  EXPECT_EQ(std::string(buffer, size), "abcd");
  EXPECT_EQ(type, REG_BINARY);
}

TEST_F(RegistryTest, HostileNamesAreRefusedAndNothingLeavesTheRoot) {
  // The literal "a\x01" "b" is split because a hex escape takes every hex digit that follows, so
  // "\x01b" would be one escape. Names such as "\\a", "a\\" and "a\\\\b" are refused for the empty
  // component they contain.
  const std::string keyNames[] = {
      "..",        ".",          "a\\..\\b",  "..\\..\\outside", "a/b",  "/etc",
      "",          "a\\\\b",     "\\a",       "a\\",             ".hidden", "a\x01" "b",
      "tab\there", std::string(kMaxKeyNameLength + 1, 'k'),
  };
  for (const std::string& name : keyNames) {
    SCOPED_TRACE(name);
    Key key;
    // The empty path is skipped because for createKey and openKey it names the parent itself and
    // is valid.
    if (!name.empty()) {
      EXPECT_EQ(createKey(key_, name, &key), ERROR_INVALID_PARAMETER);
      EXPECT_EQ(openKey(key_, name, &key), ERROR_INVALID_PARAMETER);
      EXPECT_EQ(deleteKey(key_, name), ERROR_INVALID_PARAMETER);
    }
  }
  // The length 8 keeps the zero byte and what follows it. Without it the string would be "nul", an
  // acceptable name, and the set would succeed.
  for (const std::string& name :
       {std::string("bad\nname"), std::string("nul\0name", 8), std::string(kMaxValueNameLength + 1, 'v')}) {
    EXPECT_EQ(setDword(key_, name, 1), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(queryDword(key_, name, nullptr), ERROR_INVALID_PARAMETER);
  }
  std::string big(kMaxValueBytes + 1, 'x');
  EXPECT_EQ(setValue(key_, "Big", REG_BINARY, big.data(), static_cast<uint32_t>(big.size())),
            ERROR_INVALID_PARAMETER);

  // A link planted in the tree is not a key and is never followed.
  fs::create_directory(base_ / "outside");
  // The link leads to a real, empty directory, so code that followed it would open the key
  // successfully instead of reporting it missing.
  fs::create_directory_symlink(base_ / "outside", fs::path(key_.directory()) / "Link");
  Key key;
  EXPECT_EQ(openKey(key_, "Link", &key), ERROR_FILE_NOT_FOUND);
  EXPECT_NE(createKey(key_, "Link", &key), ERROR_SUCCESS);
  EXPECT_TRUE(fs::is_empty(base_ / "outside"));
  // The two entries are the root and "outside"; a third would mean that something was created
  // beside the root.
  EXPECT_EQ(std::distance(fs::directory_iterator(base_), fs::directory_iterator()), 2);
}

TEST_F(RegistryTest, DamagedValuesFileReadsAsAClearError) {
  ASSERT_EQ(setString(key_, "Name", "value"), ERROR_SUCCESS);
  ASSERT_EQ(setDword(key_, "Count", 7), ERROR_SUCCESS);
  fs::path file = fs::path(key_.directory()) / ".values";
  const std::string good = readBytes(file);

  // The cases cover an empty file, two truncations, one flipped bit, foreign text, a trailing
  // byte, and byte 8 set to 3 although two values are stored. An empty file counts as damage,
  // unlike a missing one, which is how a new key without values looks.
  std::string flipped = good;
  flipped[good.size() / 2] ^= 0x20;
  std::string wrongCount = good;
  wrongCount[8] = 3;
  const std::string damaged[] = {
      "",           good.substr(0, good.size() - 1), good.substr(0, 10), flipped,
      "not a file", good + "x",                      wrongCount,
  };
  for (const std::string& bytes : damaged) {
    writeBytes(file, bytes);
    std::string value;
    EXPECT_EQ(queryString(key_, "Name", &value), ERROR_REGISTRY_CORRUPT);
    EXPECT_EQ(enumValue(key_, 0, &value, nullptr, nullptr), ERROR_REGISTRY_CORRUPT);
    // A write does not replace what it could not read.
    EXPECT_EQ(setDword(key_, "Count", 8), ERROR_REGISTRY_CORRUPT);
    // The file must be byte for byte what was planted. Treating unreadable contents as an empty
    // key would have destroyed values that might still be recovered.
    EXPECT_EQ(readBytes(file), bytes);
  }
  // With the original bytes back the key works again, and the count is still 7, so none of the
  // refused writes of 8 took effect.
  writeBytes(file, good);
  uint32_t count = 0;
  EXPECT_EQ(queryDword(key_, "Count", &count), ERROR_SUCCESS);
  EXPECT_EQ(count, 7u);
}

// A FIFO put in place of a key's files: a blocking open would wait for ever for its other end,
// hanging every program that reads the registry. Each call must come back with a clear error.
TEST_F(RegistryTest, AFifoInPlaceOfAKeyFileIsRefusedWithoutWaiting) {
  ASSERT_EQ(setString(key_, "Name", "value"), ERROR_SUCCESS);
  const fs::path directory = key_.directory();
  const std::string stored = readBytes(directory / ".values");
  using fileaccess_testing::FifoEnd;
  // A set first reads ".values" and then writes ".values.tmp", so it is tried with a FIFO at
  // either place. The end field tells the helper which side of the FIFO the call would open.
  struct Case {
    const char* file;
    const char* call;
    FifoEnd end;
    std::function<Status()> run;
  } cases[] = {
      {".values", "query", FifoEnd::kCallReads,
       [&] {
         std::string value;
         return queryString(key_, "Name", &value);
       }},
      {".values", "set", FifoEnd::kCallReads, [&] { return setDword(key_, "Count", 1); }},
      {".values.tmp", "set", FifoEnd::kCallWrites, [&] { return setDword(key_, "Count", 2); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.file) + " " + c.call);
    const fs::path fifo = directory / c.file;
    // mkfifo fails if the name is taken, so ".values" must go first. Removing ".values.tmp" when
    // it does not exist is harmless.
    fs::remove(fifo);
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_NE(fileaccess_testing::returnsWithoutWaitingOn(fifo, c.end, c.run), ERROR_SUCCESS);
    EXPECT_TRUE(fs::is_fifo(fifo)) << "left as it was";
    fs::remove(fifo);
    // Puts the stored values back, because the next case needs a readable key: the ".values.tmp"
    // case gets as far as writing only if reading succeeds.
    writeBytes(directory / ".values", stored);
  }
  std::string value;
  EXPECT_EQ(queryString(key_, "Name", &value), ERROR_SUCCESS);
  EXPECT_EQ(value, "value");
}

TEST_F(RegistryTest, TwoProcessesSettingValuesOfOneKeyKeepBoth) {
  // Each set rewrites the whole values file, so without the lock one process would overwrite
  // values the other had just added. Many rounds make such an overlap likely.
  constexpr int kValuesEach = 150;
  pid_t children[2];
  for (int child = 0; child < 2; ++child) {
    children[child] = ::fork();
    ASSERT_GE(children[child], 0);
    if (children[child] == 0) {
      // Failures are counted and passed on in the exit status, since a test assertion failing in
      // the child would not be recorded in the parent.
      int failures = 0;
      for (int i = 0; i < kValuesEach; ++i) {
        std::string name = "p" + std::to_string(child) + "_" + std::to_string(i);
        if (setDword(key_, name, static_cast<uint32_t>(i)) != ERROR_SUCCESS) ++failures;
      }
      ::_exit(failures == 0 ? 0 : 1);
    }
  }
  // Both children must have finished before the values are checked, or a value not yet written
  // would look like a lost one.
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  for (int child = 0; child < 2; ++child) {
    for (int i = 0; i < kValuesEach; ++i) {
      uint32_t value = 0;
      ASSERT_EQ(queryDword(key_, "p" + std::to_string(child) + "_" + std::to_string(i), &value),
                ERROR_SUCCESS);
      EXPECT_EQ(value, static_cast<uint32_t>(i));
    }
  }
  std::string name;
  // Index 300 is the first past the end. Together with the 300 successful queries above, this
  // shows that the key holds exactly those values and no duplicates.
  EXPECT_EQ(enumValue(key_, 2 * kValuesEach, &name, nullptr, nullptr), ERROR_NO_MORE_ITEMS);
}

}  // namespace
}  // namespace registry
