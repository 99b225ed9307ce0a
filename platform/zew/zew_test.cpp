/*
 * Exercises the command library through its public calls. The fixture tests write a subcommand
 * table and two message catalogues into a temporary directory and point ZEWFILEPATH at it, so
 * table and locale look-ups run on real files. The text helpers are tested on literals alone, and
 * the sending test talks to a stub HTTP server inside the process and then inspects the requests
 * that the server recorded.
 */
#include "platform/zew/zew.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "platform/fileaccess/testsupport/fifo_in_the_way.h"
#include "platform/soapclient/testsupport/stub_http_server.h"

namespace {

class ZewFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run at the same time out of each other's files.
    root_ = std::filesystem::temp_directory_path() / ("zew_test_" + std::to_string(getpid()));
    std::filesystem::create_directories(root_ / "en_US");
    std::filesystem::create_directories(root_ / "de");
    // Only "-t" is required. The "-T 5" row below passes as well, so option names match in either
    // case.
    std::ofstream(root_ / "zewcmdTable.xml")
        << "<commands><command name=\"listNodes\" library=\"lib.so\" entry=\"e\" "
           "options=\"-n,-T\" required=\"-t\"/></commands>";
    // "%3" and "%10" get no argument in the test: both must stay as written, and "%10" must not be
    // read as "%1" followed by a zero.
    std::ofstream(root_ / "en_US" / "cat.xml")
        << "<catalogue><message id=\"001I\">A %1 b %2 c %3 %10</message></catalogue>";
    // The literal is split before the "e" because a hex escape takes every hex digit that follows
    // it.
    std::ofstream(root_ / "de" / "cat.xml")
        << "<catalogue><message id=\"001I\">Gr\xc3\xbc\xc3\x9f" "e %1</message></catalogue>";
    setenv("ZEWFILEPATH", root_.c_str(), 1);
    // The developer's own locale would otherwise choose the catalogue.
    unsetenv("LC_ALL");
    unsetenv("LC_MESSAGES");
    unsetenv("LANG");
  }
  void TearDown() override {
    unsetenv("ZEWFILEPATH");
    unsetenv("LANG");
    std::filesystem::remove_all(root_);
  }
  std::filesystem::path root_;
};

TEST_F(ZewFiles, ValidationAgainstTheTable) {
  struct Case {
    std::vector<const char*> words;
    int result;
    const char* text;
  } cases[] = {
      {{"telvic", "LISTNODES", "-t", "5"}, 0, "lib.so@e"},
      {{"telvic", "listNodes", "-T", "5", "-n", "x"}, 0, "lib.so@e"},
      {{"telvic", "listNodes", "-n", "x"}, 1, "002E@1@-t"},
      {{"telvic", "listNodes", "-x", "1"}, 1, "001E@1@-x"},
      {{"telvic", "listNodes", "-t"}, 1, "006E@1@-t"},
      {{"telvic", "listNodes", "-t", "a@b"}, 1, "@@"},
      {{"telvic", "nothing"}, 9, "003E@1@nothing"},
      {{"telvic", "login", "-anything"}, 0, ""},
      {{"telvic", "logout", "extra"}, 1, "001E@1@extra"},
  };
  for (auto& c : cases) {
    // A fresh string for each row, so the empty text expected for login cannot be a leftover.
    std::string text;
    EXPECT_EQ(inputValidation(static_cast<int>(c.words.size()),
                              const_cast<char**>(c.words.data()), &text),
              c.result)
        << c.words[1];
    EXPECT_EQ(text, c.text) << c.words[1];
  }
  std::filesystem::remove(root_ / "zewcmdTable.xml");
  std::string text;
  const char* words[] = {"telvic", "listNodes"};
  EXPECT_EQ(inputValidation(2, const_cast<char**>(words), &text), 9);
  // A FIFO in the table's place is no table, and never holds the client up.
  const std::string fifo = (root_ / "zewcmdTable.xml").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(fileaccess_testing::returnsWithoutWaitingOn(
                fifo, fileaccess_testing::FifoEnd::kCallReads,
                [&] { return inputValidation(2, const_cast<char**>(words), &text); }),
            9);
}

TEST_F(ZewFiles, MessagesFillArgumentsAndFollowTheLocale) {
  testing::internal::CaptureStdout();
  displayMsg("001I", {"x", "y"}, "cat.xml", 1, 2, 1);
  // There is no de_DE directory, so the catalogue comes from the parent locale "de".
  setenv("LANG", "de_DE.UTF-8", 1);
  displayMsg("001I", {"z"}, "cat.xml", 1, 1, 1);
  // The same UTF-8 catalogue, now shown in the locale's character set: the two bytes c3 bc become
  // the single byte fc.
  setenv("LANG", "de_DE.ISO-8859-1", 1);
  displayMsg("001I", {"z"}, "cat.xml", 1, 1, 1);
  displayMsg("999I", {"p", "q"}, "cat.xml", 1, 2, 1);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out,
            "001I: A x b y c %3 %10\n"
            "001I: Gr\xc3\xbc\xc3\x9f" "e z\n"
            "001I: Gr\xfc\xdf" "e z\n"
            "999I: p q\n");
}

TEST(ZewText, WhiteSpaceAndUtf16) {
  // The two spaces between "second" and "third" hold no line break and therefore stay.
  EXPECT_EQ(translateWhitsSpace("  first\n      second  third\\nfourth\\tfifth \n"),
            "first second  third\nfourth\tfifth");
  EXPECT_EQ(translateWhitsSpace(""), "");
  // U+1F600 is a surrogate pair in UTF-16 and must come out as one four-byte sequence.
  EXPECT_EQ(fillWithCDATA(u"Gr\u00fc\u00dfe \U0001F600"), "Gr\xc3\xbc\xc3\x9f" "e \xf0\x9f\x98\x80");
  std::u16string broken = u"a";
  broken += static_cast<char16_t>(0xD800);
  EXPECT_EQ(fillWithCDATA(broken), "a\xef\xbf\xbd");
  EXPECT_EQ(ToLower("ViewUser-1"), "viewuser-1");
}

TEST(ZewSend, EachRequestIsItsOwnPostInOrder) {
  StubHttpServer server([](const StubRequest& r) {
    return StubReply{r.body.find("two") != std::string::npos ? 500 : 200, "[" + r.body + "]"};
  });
  std::string port = std::to_string(server.port());
  ConnectionInfo connection;
  connection.protocol = "http://";
  connection.host = "127.0.0.1";
  connection.port = port.c_str();
  connection.params.timeoutSeconds = 30;
  std::string replies;
  // Neither start value is a possible result by accident: 3 plus three requests gives 6, which
  // shows that the counter is advanced, not set.
  int status = -1, counter = 3;
  std::string requests = "<request>one</request><request>two</request><request>three</request>";
  // The second request fails, yet the third is still sent, and its 200 does not replace the 500.
  EXPECT_EQ(issueSoapRequest(connection, &replies, requests, &status, &counter), 500);
  EXPECT_EQ(status, 500);
  EXPECT_EQ(counter, 6);
  EXPECT_EQ(replies, "[<request>one</request>][<request>two</request>][<request>three</request>]");
  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].path, "//vhx/soap");
  EXPECT_EQ(seen[2].body, "<request>three</request>");

  // Without a login nothing may reach the server, so its request count stays at 3.
  ConnectionInfo none;
  EXPECT_EQ(issueSoapRequest(none, &replies, requests, &status, &counter), 2);
  EXPECT_EQ(server.requests().size(), 3u);
}

}  // namespace
