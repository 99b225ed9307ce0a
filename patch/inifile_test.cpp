/*
 * Checks the ini reader by writing small files into a temporary directory, parsing them and
 * comparing names, values, lines and the error record. One test walks through a typical file, a
 * table covers line shapes one at a time, and further tests cover stray properties, unreadable
 * files and copies. Values are read through one helper that marks a missing key, so a table row
 * can expect absence just as it expects a value.
 */
#include "patch/inifile.h"

#include <gtest/gtest.h>

#include "patch/testsupport/test_support.h"

namespace {

using patch_testing::LogCapture;
using patch_testing::TempDir;
using Names = std::vector<std::string>;

// getProperty leaves the string alone when the name is missing, so "<absent>" survives for a
// missing key and for a null section, and stays distinct from an empty value.
std::string property(const IniSection* section, const std::string& name) {
  std::string value = "<absent>";
  if (section != nullptr) section->getProperty(name, &value);
  return value;
}

// The reader's own self-test: comments (one indented), "[ Section2]", key=value and bare lines.
TEST(IniFileTest, SelfTestFile) {
  TempDir dir;
  std::string path = dir.write("tmp.ini",
                               "# comment\n"
                               "[Section1]\n"
                               "s1k1 = prop1\n"
                               "   # indented comment\n"
                               "line1\n"
                               "[ Section2]\n"
                               "s2k1=prop2\n");
  ErrorInfo error;
  EXPECT_EQ(IniFile::parse(dir.home() + "tmp.bad", &error), nullptr);
  EXPECT_EQ(error.code, 5);
  // A successful parse writes nothing to the record, so code 5 from the call above would otherwise
  // still be there.
  error = ErrorInfo();
  std::unique_ptr<IniFile> ini = IniFile::parse(path, &error);
  ASSERT_NE(ini, nullptr);
  EXPECT_EQ(error.code, 0);
  EXPECT_EQ(ini->getSectionNames(), (Names{"Section1", "Section2"}));
  const IniSection* one = ini->getSection("Section1");
  ASSERT_NE(one, nullptr);
  // The map sorts the names, so "line1" precedes "s1k1"; getLines below keeps the order of the
  // file.
  EXPECT_EQ(one->getPropertyNames(), (Names{"line1", "s1k1"}));
  EXPECT_EQ(property(one, "s1k1"), "prop1");
  EXPECT_EQ(property(one, "line1"), "");
  EXPECT_EQ(one->getLines(), (Names{"s1k1 = prop1", "line1"}));
  EXPECT_EQ(property(ini->getSection("Section2"), "s2k1"), "prop2");
  EXPECT_EQ(ini->getSection("section1"), nullptr);  // names are case-sensitive
}

// Each row is a whole file parsed on its own. "[Section" has 8 characters and loses its first and
// last, which gives "Sectio". Where "[s]" comes twice, the second replaces the first, so "old" is
// gone.
TEST(IniFileTest, LinesAndSections) {
  const struct {
    const char* name;
    std::string text;
    Names sections;
    const char* section;  // where to look
    const char* key;
    const char* value;  // "<absent>" when the key is not there
  } cases[] = {
      {"header without ]", "[Section\nk=v\n", {"Sectio"}, "Sectio", "k", "v"},
      {"header alone", "[\nk=v\n", {""}, "", "k", "v"},
      {"header []", "[]\nk=v\n", {""}, "", "k", "v"},
      {"padded name", "[  a b  ]\nk=v\n", {"a b"}, "a b", "k", "v"},
      {"named twice", "[s]\nold=1\nk=first\n[t]\n[s]\nk=second\n", {"s", "t"}, "s", "old",
       "<absent>"},
      {"named twice, later value", "[s]\nk=first\n[s]\nk=second\n", {"s"}, "s", "k", "second"},
      {"k=v=w", "[s]\nk=v=w\n", {"s"}, "s", "k", "v=w"},
      {"k=", "[s]\nk=\n", {"s"}, "s", "k", ""},
      {"=v", "[s]\n=v\n", {"s"}, "s", "", "v"},
      {"blanks around", "[s]\n\t k \t=\t v w \r\n", {"s"}, "s", "k", "v w"},
      {"later line wins", "[s]\nk=1\nk=2\n", {"s"}, "s", "k", "2"},
      {"hash inside value", "[s]\nk=a#b\n", {"s"}, "s", "k", "a#b"},
      {"indented comment", "[s]\n  #k=1\n", {"s"}, "s", "#k", "<absent>"},
      {"CRLF", "[s]\r\nk=v\r\n", {"s"}, "s", "k", "v"},
      {"NUL bytes", std::string("[s]\nk=a\0b\n", 10), {"s"}, "s", "k", "<nul>"},
      {"long line", "[s]\nk=" + std::string(200000, 'x') + "\n", {"s"}, "s", "k", "<long>"},
      {"no final line end", "[s]\nk=v", {"s"}, "s", "k", "v"},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = dir.write("case.ini", c.text);
    ErrorInfo error;
    std::unique_ptr<IniFile> ini = IniFile::parse(path, &error);
    ASSERT_NE(ini, nullptr);
    EXPECT_EQ(error.code, 0);
    EXPECT_EQ(ini->getSectionNames(), c.sections);
    // "<nul>" and "<long>" are markers. A const char* would end at the zero byte, so that text is
    // built here with its length of 3.
    std::string expected = c.value;
    if (expected == "<nul>") expected = std::string("a\0b", 3);
    if (expected == "<long>") expected = std::string(200000, 'x');
    EXPECT_EQ(property(ini->getSection(c.section), c.key), expected);
  }
}

TEST(IniFileTest, PropertyBeforeAnySectionIsReportedAndParsingGoesOn) {
  TempDir dir;
  std::string path = dir.write("p.ini", "stray=1\n[s]\nk=v\n");
  LogCapture log;
  ErrorInfo error;
  std::unique_ptr<IniFile> ini = IniFile::parse(path, &error);
  ASSERT_NE(ini, nullptr);
  // Code 4 stands although an object came back, so a caller cannot take a nonzero code alone as a
  // failed parse.
  EXPECT_EQ(error.code, 4);
  EXPECT_EQ(error.message, "Properites start before section definition");
  EXPECT_TRUE(log.has("Properites start before section definition"));
  EXPECT_EQ(property(ini->getSection("s"), "k"), "v");
  EXPECT_EQ(property(ini->getSection("s"), "stray"), "<absent>");
}

TEST(IniFileTest, UnreadableFileGivesCode5AndNoObject) {
  TempDir dir;
  // `reason` is the strerror text for the number that readFileByLines returns. The last file is
  // one byte above 4 MiB, 4194305 bytes.
  const struct {
    const char* name;
    std::string path;
    const char* reason;
  } cases[] = {
      {"missing", dir.home() + "missing.ini", "No such file or directory"},
      {"directory", dir.path().string(), "Invalid argument"},
      {"too large", dir.write("big.ini", std::string(4 * 1024 * 1024 + 1, '#')), "File too large"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    ErrorInfo error;
    EXPECT_EQ(IniFile::parse(c.path, &error), nullptr);
    EXPECT_EQ(error.code, 5);
    EXPECT_EQ(error.message, "Unable to read file [" + c.path + "]: " + c.reason);
    EXPECT_TRUE(log.has(error.message));
    EXPECT_TRUE(log.has("Unable to parse ini file: " + c.path));
    EXPECT_EQ(IniFile::parse(c.path, nullptr), nullptr);  // no record is fine
  }
  // A file exactly at the limit is read.
  ErrorInfo error;
  // The file is a single line that begins with "#", so it is skipped as a comment and yields no
  // sections; only the reading is under test.
  EXPECT_NE(IniFile::parse(dir.write("limit.ini", std::string(4 * 1024 * 1024, '#')), &error),
            nullptr);
  EXPECT_EQ(error.code, 0);
}

TEST(IniFileTest, CopyKeepsEverySection) {
  TempDir dir;
  std::unique_ptr<IniFile> ini = IniFile::parse(dir.write("c.ini", "[a]\nx=1\n[b]\ny\n"), nullptr);
  ASSERT_NE(ini, nullptr);
  IniFile copy = *ini;
  // Sections are held by value, so the copy must stand by itself once the original is destroyed.
  ini.reset();
  EXPECT_EQ(copy.getSectionNames(), (Names{"a", "b"}));
  EXPECT_EQ(property(copy.getSection("a"), "x"), "1");
  IniSection section("n");
  section.setProperty("k", "1");
  section.setProperty("k", "2");
  EXPECT_EQ(property(&section, "k"), "2");
  EXPECT_EQ(section.getName(), "n");
}

}  // namespace
