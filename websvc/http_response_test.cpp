/*
 * Checks the reply writer through RecordingResponse, which keeps the heads and bytes it is given
 * for the tests to inspect. The tests fill fresh writers with a query, body text or an error, then
 * compare the recorded reply, exactly where the layout matters and by search elsewhere. Replies
 * built from awkward or broken text also go through expat, because a search alone would not show
 * that the markup is still well-formed.
 */
#include "websvc/http_response.h"

#include <expat.h>
#include <gtest/gtest.h>

#include <string>

#include "platform/trace/trace.h"
#include "websvc/testsupport/recording_response.h"

namespace {

// True when `document` is well-formed XML (expat); the error text otherwise in *error.
bool parsesWithExpat(const std::string& document, std::string* error) {
  XML_Parser parser = XML_ParserCreate(nullptr);
  // The final 1 marks the end of input, so a document with elements still open is an error instead
  // of a wait for more.
  bool ok = XML_Parse(parser, document.data(), static_cast<int>(document.size()), 1) ==
            XML_STATUS_OK;
  if (!ok) *error = XML_ErrorString(XML_GetErrorCode(parser));
  XML_ParserFree(parser);
  return ok;
}

// Texts that break naive replies: markup, control bytes, broken and edge UTF-8.
const char* const kNastyStrings[] = {
    "<script>alert(1)</script>",
    "a & b \" c ' d > e",
    "]]><!-- -->",
    "\x01\x02\x1b[31m\x7f",
    "tab\tline\ncr\r",
    "\xff\xfe broken",
    "\xc3",                    // truncated sequence
    "\xc0\xaf overlong",
    "\xed\xa0\x80 surrogate",
    "\xef\xbf\xbe nonchar",
    "\xf4\x90\x80\x80 too high",
    "\xe2\x82\xac euro \xf0\x9f\x98\x80 smile",
    "</faultstring><SOAP-CHK:Success/>",
    "&#0; &amp;",
};

// The control byte case is written as two literals because "\x01b" would be read as a single hex
// escape. The last row holds a surrogate: each of its three bytes is replaced alone.
TEST(HttpResponse, AppendEscapedTable) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"<&\"'>", "&lt;&amp;&quot;&apos;&gt;"},
      {"plain", "plain"},
      {"\xc3\xa9t\xc3\xa9 \xe2\x82\xac", "\xc3\xa9t\xc3\xa9 \xe2\x82\xac"},  // valid UTF-8 passes
      {"a\x01" "b", "a\xef\xbf\xbd" "b"},
      {"t\tn\nr\r", "t\tn\nr\r"},
      {"\xff", "\xef\xbf\xbd"},
      {"\xc3(", "\xef\xbf\xbd("},
      {"\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
  };
  for (const Case& c : cases) {
    RecordingResponse writer;
    ASSERT_EQ(writer.appendEscaped(c.in), 0);
    EXPECT_STREQ(writer.getBuffer()->data(), c.out) << c.in;
    EXPECT_EQ(escapeForXml(c.in), c.out);
  }
}

TEST(HttpResponse, AppendEscapedGrowsPastTheBuffer) {
  RecordingResponse writer;
  // 6000 characters become 24000 bytes, appended four at a time and still far below the smallest
  // reply bound the setting can give, 1 MiB.
  std::string text(6000, '<');
  ASSERT_EQ(writer.appendEscaped(text.c_str()), 0);
  std::string expected;
  for (int i = 0; i < 6000; ++i) expected += "&lt;";
  EXPECT_EQ(std::string(writer.getBuffer()->data()), expected);
  EXPECT_EQ(writer.getBuffer()->length(), expected.size());
}

TEST(HttpResponse, QueryParametersAndCaseSensitiveLookup) {
  std::string query;
  // With "action" the query holds 26 parameters. The first 20, k0 to k19, are kept; k20 and what
  // follows are dropped without an error.
  for (int i = 0; i < 25; ++i) query += (i ? "&k" : "k") + std::to_string(i) + "=v";
  query += "&action=start";
  RecordingResponse writer("GET", query);
  EXPECT_EQ(writer.parseQueryString(), 20);
  EXPECT_EQ(writer.getParameterCount(), 20);
  EXPECT_STREQ(writer.getParameter("k19"), "v");
  EXPECT_EQ(writer.getParameter("k20"), nullptr);

  RecordingResponse actions("GET", "action=start&table=T");
  actions.parseQueryString();
  EXPECT_STREQ(actions.getParameter("action"), "start");
  EXPECT_EQ(actions.getParameter("Action"), nullptr);
  // The writer splits its own copy: the request's text is unchanged.
  EXPECT_STREQ(actions.getQueryString(), "action=start&table=T");
}

TEST(HttpResponse, FirstErrorWinsAndFaultsShowDetailOnlyForClientErrors) {
  struct Case {
    int client;
    const char* detail;
    const char* faultcode;
    bool detailShown;
  } cases[] = {
      {1, "the detail", "SOAP-ENV:Client", true},
      {1, nullptr, "SOAP-ENV:Client", false},
      {0, "the detail", "SOAP-ENV:Server", false},
      {0, nullptr, "SOAP-ENV:Server", false},
  };
  for (const Case& c : cases) {
    RecordingResponse writer("POST");
    // This text must be missing from the fault, which shows that the buffered body is not sent
    // once an error is recorded.
    writer.appendText("<row>kept out</row>");
    uint32_t bits = writer.setRequestError(c.client, "first", c.detail, 7);
    EXPECT_EQ(bits, c.client ? kClientErrorBit : kServerErrorBit);
    // The second error is of the opposite kind, so an overwrite would show in the bits as well as
    // in the text and value.
    EXPECT_EQ(writer.setRequestError(!c.client, "second", "other", 9), bits);
    EXPECT_STREQ(writer.faultString(), "first");
    EXPECT_EQ(writer.errorValue(), 7);
    EXPECT_EQ(writer.WriteSoapResponse(), 0);
    const std::string& reply = writer.sent;
    EXPECT_NE(reply.find(std::string("<faultcode>") + c.faultcode + "</faultcode>"),
              std::string::npos);
    EXPECT_NE(reply.find("<faultstring>first</faultstring>"), std::string::npos);
    EXPECT_EQ(reply.find("<detail>") != std::string::npos, c.detailShown) << reply;
    EXPECT_EQ(reply.find("kept out"), std::string::npos);
    EXPECT_EQ(reply.find("SOAP-CHK:Success"), std::string::npos);
    ASSERT_EQ(writer.heads.size(), 1u);
    EXPECT_EQ(writer.heads[0].entityType, kEntityXml);
    ASSERT_EQ(writer.heads[0].headers.size(), 1u);
    // 59 is kHeaderCache, sent with faults and success replies alike.
    EXPECT_EQ(writer.heads[0].headers[0], (std::pair<uint32_t, std::string>{59, "cache"}));
    std::string error;
    EXPECT_TRUE(parsesWithExpat(reply, &error)) << error;
  }
}

TEST(HttpResponse, SuccessEnvelope) {
  RecordingResponse empty("POST");
  // An empty body is still a success: flushing no bytes gives 0, and the envelope closes around
  // nothing.
  EXPECT_EQ(empty.WriteSoapResponse(), 0);
  EXPECT_EQ(empty.sent,
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\"  "
            "SOAP-ENV:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"> <SOAP-ENV:Body>"
            "<SOAP-CHK:Success xmlns:SOAP-CHK = \"urn:brisk-soap:check\" "
            "xmlns=\"urn:brisk-soap:attributes\"></SOAP-CHK:Success>"
            "</SOAP-ENV:Body></SOAP-ENV:Envelope>");

  RecordingResponse body("POST");
  body.addXSLReference("style.xsl?a=1&b=\"2\"");
  body.appendText("<ROW>");
  body.appendEscaped("1 < 2");
  body.appendText("</ROW>");
  EXPECT_EQ(body.WriteSoapResponse(), 0);
  EXPECT_NE(body.sent.find("<?xml-stylesheet type=\"text/xsl\" "
                           "href=\"style.xsl?a=1&amp;b=&quot;2&quot;\" ?>\n<SOAP-ENV:Envelope"),
            std::string::npos);
  EXPECT_NE(body.sent.find("<ROW>1 &lt; 2</ROW></SOAP-CHK:Success>"), std::string::npos);
  EXPECT_STREQ(body.getBuffer()->data(), "");

  RecordingResponse failing("POST");
  failing.appendText("<ROW/>");
  // Only the result of the body flush is passed on, as 6; WriteSoapResponse does not look at those
  // of the other writes.
  failing.failWrites = true;
  EXPECT_EQ(failing.WriteSoapResponse(), 6);
}

TEST(HttpResponse, EveryEnvelopeOfNastyTextsParsesWithExpat) {
  for (const char* nasty : kNastyStrings) {
    // A server fault leaves out the detail, so both forms of the document are parsed. The text
    // with "<SOAP-CHK:Success/>" tests the colon: in the fault it reads
    // "&lt;SOAP-CHK&#58;Success/&gt;".
    for (int client = 0; client <= 1; ++client) {
      RecordingResponse fault("POST");
      fault.setRequestError(client, nasty, nasty, 0);
      fault.WriteSoapResponse();
      std::string error;
      EXPECT_TRUE(parsesWithExpat(fault.sent, &error)) << nasty << ": " << error;
      EXPECT_EQ(fault.sent.find("SOAP-CHK:Success"), std::string::npos) << nasty;
      EXPECT_EQ(fault.sent.find("soap-chk:success"), std::string::npos) << nasty;
    }
    RecordingResponse success("POST");
    // Puts the same text in three places with different rules: a processing instruction, an
    // attribute value and element content.
    success.addXSLReference(nasty);
    success.appendText("<R a=\"");
    success.appendEscaped(nasty);
    success.appendText("\">");
    success.appendEscapedUTF8(nasty);
    success.appendText("</R>");
    success.WriteSoapResponse();
    std::string error;
    EXPECT_TRUE(parsesWithExpat(success.sent, &error)) << nasty << ": " << error;
  }
}

TEST(HttpResponse, ErrorPageShowsCodeStatusAndMessage) {
  RecordingResponse writer;
  EXPECT_EQ(writer.writeErrorPage(kHttpStatusCannotStart, "Unable to start request.", 3), 0);
  // 25 is 0x7C4C8019 less 0x7C4C8000, and the 3 is the caller's status, not the one in the head,
  // which is 0.
  EXPECT_EQ(writer.sent,
            "<HTML><HEAD><TITLE>Request Failed</TITLE></HEAD><BODY><H2>Request Failed:</H2>"
            "<TABLE><TR><TH>Error Code</TH><TH>Status</TH><TH>Message</TH></TR><TD>25</TD>"
            "<TD>3</TD><TD>Unable to start request.</TD></TABLE></BODY></HTML>");
  ASSERT_EQ(writer.heads.size(), 1u);
  EXPECT_EQ(writer.heads[0].status, 0u);
  EXPECT_EQ(writer.heads[0].entityType, kEntityHtml);
  EXPECT_EQ(writer.getBuffer()->length(), 0u);  // written directly, not through the buffer
}

TEST(HttpResponse, DumpMasksPasswordValues) {
  std::vector<std::string> lines;
  LOQ1_SetSink([&lines](unsigned, const std::string& line) { lines.push_back(line); });
  LOQ1_Configure("all");
  // Covers a plain name, mixed case and an encoded letter (%77 is "w"). The last pair has the word
  // as its value, not its name, and so must stay readable.
  RecordingResponse writer("GET", "action=login&userid=me&password=s3cret&PassWord=two&pass%77ord=three&x=password");
  writer.dump();
  LOQ1_Configure("none");
  // The sink holds a reference to `lines`, so it has to be removed before that vector goes out of
  // scope.
  LOQ1_SetSink({});
  std::string all;
  for (auto& line : lines) all += line + "\n";
  EXPECT_EQ(all.find("s3cret"), std::string::npos) << all;
  EXPECT_EQ(all.find("two"), std::string::npos) << all;
  EXPECT_EQ(all.find("three"), std::string::npos) << all;
  EXPECT_NE(all.find("userid=me&password=x&PassWord=x&pass%77ord=x&x=password"),
            std::string::npos)
      << all;
}

}  // namespace
