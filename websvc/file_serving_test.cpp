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

// The rows fix three fallbacks: a path that ends at the service name ("/soap") or lacks it gives
// "zafhsoap.htm", while "/soap/" gives "default.htm". "/x/SOAPY/page.htm" shows that the service
// name matches in another case, as the start of a longer segment and below the root. An illegal
// path still reports the name it mapped to.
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

// "a.xml" is 17 but "a.b.xml" is 44, so a second dot keeps the extension from being recognised.
// Codes 6, 16 and 17 equal kEntityHtml, kEntityCss and kEntityXml.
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
  // Eight characters, a dot, eight more and the terminator fill all 18 bytes.
  convertFilename("htmlfile1", "longername.x", out);
  EXPECT_STREQ(out, "LONGERNA.HTMLFILE");
  convertFilename(nullptr, "a", out);
  EXPECT_STREQ(out, "A.");
}

}  // namespace
