/*
 * Drives the parser with small documents and compares what its handlers report. The fixture
 * registers three handlers whose user data is one Events object; they append to its log in a
 * compact notation, so one string shows the order of calls and where each text piece begins and
 * ends. One flag makes the start handler stop the parse from inside.
 */
#include "platform/xmlparser/xml1_parser.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

struct Events {
  std::string log;
  XML1_Parser parser = nullptr;
  bool stopAtB = false;
};

void onStart(void* userData, const char* name, const char** attributes) {
  auto* events = static_cast<Events*>(userData);
  events->log += "<" + std::string(name);
  // Names and values alternate up to a null name, hence the step of two.
  for (int i = 0; attributes[i] != nullptr; i += 2) {
    events->log += " " + std::string(attributes[i]) + "=" + attributes[i + 1];
  }
  events->log += ">";
  if (events->stopAtB && std::strcmp(name, "b") == 0) XML1_StopParser(events->parser, 0);
}
void onEnd(void* userData, const char* name) {
  static_cast<Events*>(userData)->log += "</" + std::string(name) + ">";
}
void onText(void* userData, const char* data, int length) {
  // The length is needed because the data has no terminating zero.
  static_cast<Events*>(userData)->log += "[" + std::string(data, length) + "]";
}

class Xml1ParserTest : public testing::Test {
 protected:
  void SetUp() override {
    parser_ = XML1_ParserCreate(nullptr);
    ASSERT_NE(parser_, nullptr);
    events_.parser = parser_;
    XML1_SetUserData(parser_, &events_);
    XML1_SetElementHandler(parser_, &onStart, &onEnd);
    XML1_SetCharacterDataHandler(parser_, &onText);
  }
  void TearDown() override { XML1_ParserFree(parser_); }
  int parseThroughBuffer(const std::string& text) {
    void* buffer = XML1_GetBuffer(parser_, static_cast<int>(text.size()));
    // -1 is neither parser status, so a missing buffer can't pass for a parse result.
    if (buffer == nullptr) return -1;
    std::memcpy(buffer, text.data(), text.size());
    return XML1_ParseBuffer(parser_, static_cast<int>(text.size()), 1);
  }
  XML1_Parser parser_ = nullptr;
  Events events_;
};

TEST_F(Xml1ParserTest, HandlersInDocumentOrder) {
  ASSERT_EQ(parseThroughBuffer("<a x='1'>t<b/>u&amp;</a>"), XML1_STATUS_OK);
  // The empty element b produces both a start and an end call, and the entity &amp; arrives as a
  // text call of its own, apart from the u before it.
  EXPECT_EQ(events_.log, "<a x=1>[t]<b></b>[u][&]</a>");
  EXPECT_EQ(XML1_GetErrorCode(parser_), 0);
}

TEST_F(Xml1ParserTest, ErrorCodeTextAndPosition) {
  ASSERT_EQ(parseThroughBuffer("<a>\n  <b></c>"), XML1_STATUS_ERROR);
  int code = XML1_GetErrorCode(parser_);
  EXPECT_NE(code, 0);
  ASSERT_NE(XML1_ErrorString(code), nullptr);
  EXPECT_STREQ(XML1_ErrorString(code), "mismatched tag");
  EXPECT_EQ(XML1_GetCurrentLineNumber(parser_), 2u);
  // Columns count from 0: in "  <b></c>" the closing tag starts at 5 and its name, where the
  // mismatch is reported, at 7.
  EXPECT_EQ(XML1_GetCurrentColumnNumber(parser_), 7u);
  EXPECT_EQ(XML1_ErrorString(100000), nullptr);
  EXPECT_EQ(XML1_GetBuffer(parser_, -1), nullptr);
}

TEST_F(Xml1ParserTest, StoppedFromAHandler) {
  events_.stopAtB = true;
  // 18 is the full length of the text. The stop comes at b, so c must never reach the log.
  EXPECT_EQ(XML1_Parse(parser_, "<a><b><c/></b></a>", 18, 1), XML1_STATUS_ERROR);
  EXPECT_EQ(XML1_GetErrorCode(parser_), XML1_AbortedErrorCode());
  EXPECT_EQ(events_.log.find("<c>"), std::string::npos);
  EXPECT_EQ(XML1_StopParser(parser_, 0), XML1_STATUS_ERROR);  // no longer parsing
}

}  // namespace
