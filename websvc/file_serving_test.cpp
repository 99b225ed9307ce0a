// Path mapping, media types, short names and the small file class (file serving over HTTP is
// tested in listeners_test.cpp).
#include "websvc/file_serving.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "websvc/served_directory.h"
#include "websvc/testsupport/recording_response.h"

namespace fs = std::filesystem;

namespace {

TEST(FileServing, PathToNameTable) {
  struct Case {
    const char* path;
    const char* service;
    ServedName::Kind kind;
    const char* name;
  } cases[] = {
      {"/soap/Index.HTM", "soap", ServedName::kFile, "index.htm"},
      {"/soap/", "soap", ServedName::kFile, "default.htm"},
      {"/soap", "soap", ServedName::kFile, "zafhsoap.htm"},
      {"/other/x.htm", "soap", ServedName::kFile, "zafhsoap.htm"},
      {"/x/SOAPY/page.htm", "soap", ServedName::kFile, "page.htm"},
      {"/soap/zafxhubs.xml", "soap", ServedName::kFile, "zafxhubs.xml"},
      {"/soap/a.b.c", "soap", ServedName::kFile, "a.b.c"},
      {"/soap/sub/x.htm", "soap", ServedName::kFile, "sub/x.htm"},
      {"/soap/.profile", "soap", ServedName::kIllegal, ".profile"},
      {"/soap/a..b", "soap", ServedName::kIllegal, "a..b"},
      {"/soap/sub/../../x", "soap", ServedName::kIllegal, "sub/../../x"},
      {"/anything", "", ServedName::kFile, "anything"},
  };
  for (const Case& c : cases) {
    ServedName served = mapPathToName(c.path, c.service);
    EXPECT_EQ(served.kind, c.kind) << c.path;
    EXPECT_EQ(served.name, c.name) << c.path;
  }
}

TEST(FileServing, MediaTypes) {
  struct Case {
    const char* name;
    int type;
  } cases[] = {
      {"a.htm", 6},   {"a.HTML", 6}, {"a.txt", 2},  {"a.zav", 2},   {"a.xml", 17},
      {"a.xsl", 17},  {"a.xul", 17}, {"a.wsdl", 17}, {"a.css", 16}, {"a.pdf", 60},
      {"a.jpg", 44},  {"a.b.xml", 44}, {"readme", 2}, {"a.", 44},     {"a.htmx", 44},
  };
  for (const Case& c : cases) EXPECT_EQ(getMediaType(c.name), c.type) << c.name;
}

TEST(FileServing, ConvertFilename) {
  char out[18];
  convertFilename("htmlfile1", "longername.x", out);
  EXPECT_STREQ(out, "LONGERNA.HTMLFILE");
  convertFilename(nullptr, "a", out);
  EXPECT_STREQ(out, "A.");
}

class FileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("websvc_file_" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    WSQL_Set_Directory(dir_.c_str());
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST_F(FileTest, WriteThenReadBackWholeAndByRecord) {
  {
    WSQL_File file("export.xml", WSQL_File::kWrite);
    RecordingResponse writer;
    ASSERT_EQ(file.open(&writer), 0);
    EXPECT_EQ(file.fullPath(), (dir_ / "export.xml").string());
    std::string text = "line one\nline two\n";
    EXPECT_EQ(file.write(text.data(), text.size(), &writer), 0);
    EXPECT_EQ(file.byteCount(), text.size());
    file.close();
    EXPECT_FALSE(writer.hasError());
  }
  WSQL_File file("export.xml", WSQL_File::kRead);
  EXPECT_EQ(file.getFileSize(), 19);
  ASSERT_EQ(file.open(nullptr), 0);
  std::unique_ptr<TextBuffer> whole;
  EXPECT_EQ(file.read(&whole, nullptr), 5);
  ASSERT_TRUE(whole);
  EXPECT_STREQ(whole->data(), "line one\nline two\n");
  file.close();
  ASSERT_EQ(file.open(nullptr), 0);
  char line[6];
  EXPECT_EQ(file.readRecord(line, sizeof line), 0);
  EXPECT_STREQ(line, "line ");
  char rest[64];
  size_t length = sizeof rest;
  EXPECT_EQ(file.read(rest, &length, nullptr), 0);
  EXPECT_EQ(file.read(rest, &length, nullptr), 5);
}

TEST_F(FileTest, WholeFileReadGrowsPastItsFirstSize) {
  WSQL_File file("big.txt", WSQL_File::kRead);
  std::string content(30000, 'z');
  std::ofstream(dir_ / "big.txt") << content;
  ASSERT_EQ(file.open(nullptr), 0);
  // The size is taken before more is appended, so the read has to grow the buffer.
  std::ofstream(dir_ / "big.txt", std::ios::app) << content;
  std::unique_ptr<TextBuffer> whole;
  EXPECT_EQ(file.read(&whole, nullptr), 5);
  EXPECT_EQ(whole->length(), 60000u);
}

TEST_F(FileTest, FailuresAreRecordedOnTheWriter) {
  RecordingResponse writer;
  WSQL_File missing("nothing/here.xml", WSQL_File::kRead);
  EXPECT_EQ(missing.open(&writer), 5);
  EXPECT_EQ(writer.errorFlags(), kClientErrorBit);
  EXPECT_STREQ(writer.faultString(), "Unable to open file.");
  EXPECT_STREQ(writer.faultDetail(), "nothing/here.xml");
  EXPECT_EQ(missing.getFileSize(), 0);

  WSQL_File badMode("x", 3);
  EXPECT_EQ(badMode.open(nullptr), 6);

  WSQL_File tooLong(std::string(300, 'n').c_str(), WSQL_File::kWrite);
  EXPECT_EQ(tooLong.open(nullptr), 5);

  RecordingResponse full;
  WSQL_File device("/dev/full", WSQL_File::kWrite);
  ASSERT_EQ(device.open(&full), 0);
  std::string data(100000, 'd');
  EXPECT_EQ(device.write(data.data(), data.size(), &full), 8);
  EXPECT_EQ(full.errorFlags(), kServerErrorBit);
  EXPECT_STREQ(full.faultString(), "Error writing to file.");

  // A short write stays in the stream's buffer: the failure shows only when it is closed.
  RecordingResponse late;
  WSQL_File buffered("/dev/full", WSQL_File::kWrite);
  ASSERT_EQ(buffered.open(&late), 0);
  EXPECT_EQ(buffered.write("<a/>", 4, &late), 0);
  EXPECT_EQ(buffered.close(&late), 8);
  EXPECT_STREQ(late.faultString(), "Error writing to file.");
  EXPECT_EQ(buffered.close(&late), 0);
}

TEST_F(FileTest, BuildPathKeepsNamesWithAPlaceOfTheirOwn) {
  struct Case {
    const char* name;
    std::string path;
  } cases[] = {
      {"c:x", "c:x"},
      {"c:", dir_.string() + "/c:"},
      {"plain.txt", dir_.string() + "/plain.txt"},
      {"/abs/file", "/abs/file"},
      {"dir\\file", "dir\\file"},
  };
  for (const Case& c : cases) {
    WSQL_File file(c.name, WSQL_File::kRead);
    file.buildPath();
    EXPECT_EQ(file.fullPath(), c.path) << c.name;
  }
}

}  // namespace
