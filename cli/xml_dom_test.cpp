#include "cli/xml_dom.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include <unistd.h>

#include "cli/testsupport/xml_tree_dump.h"
#include "cli/xml_escape.h"
#include "framework/base/failure_injection.h"
#include "platform/trace/trace_capture.h"

namespace {

std::string dump(ZAF_DOMNode* node) { return dumpXmlTree(node); }

int parse(ZAF_XML& document, const std::string& text) {
  return document.parseMessage(text.data(), text.size());
}

std::string nested(size_t depth) {
  std::string text;
  for (size_t i = 0; i < depth; ++i) text += "<e>";
  for (size_t i = 0; i < depth; ++i) text += "</e>";
  return text;
}

const char* const kPositionedError = R"(^\d+:\d+: .+\n$)";

struct ParseCase {
  const char* name;
  std::string text;
  int result;
  std::string tree;
  std::string errorPattern;  // a regular expression the error text must match ("" for none)
};

class XmlParseTest : public testing::TestWithParam<ParseCase> {};

TEST_P(XmlParseTest, GivesTreeAndResult) {
  const ParseCase& c = GetParam();
  ZAF_XML document;
  EXPECT_EQ(parse(document, c.text), c.result);
  EXPECT_EQ(dump(document.getRoot()), c.tree);
  if (c.errorPattern.empty()) {
    EXPECT_STREQ(document.getErrorText(), "");
  } else {
    EXPECT_TRUE(std::regex_search(document.getErrorText(), std::regex(c.errorPattern)))
        << document.getErrorText();
  }
}

const std::string kLaughs =
    "<!DOCTYPE a [<!ENTITY l0 \"ha\">"
    "<!ENTITY l1 \"&l0;&l0;&l0;&l0;&l0;&l0;&l0;&l0;&l0;&l0;\">"
    "<!ENTITY l2 \"&l1;&l1;&l1;&l1;&l1;&l1;&l1;&l1;&l1;&l1;\">"
    "<!ENTITY l3 \"&l2;&l2;&l2;&l2;&l2;&l2;&l2;&l2;&l2;&l2;\">"
    "<!ENTITY l4 \"&l3;&l3;&l3;&l3;&l3;&l3;&l3;&l3;&l3;&l3;\">"
    "<!ENTITY l5 \"&l4;&l4;&l4;&l4;&l4;&l4;&l4;&l4;&l4;&l4;\">"
    "<!ENTITY l6 \"&l5;&l5;&l5;&l5;&l5;&l5;&l5;&l5;&l5;&l5;\">"
    "<!ENTITY l7 \"&l6;&l6;&l6;&l6;&l6;&l6;&l6;&l6;&l6;&l6;\">"
    "<!ENTITY l8 \"&l7;&l7;&l7;&l7;&l7;&l7;&l7;&l7;&l7;&l7;\">"
    "<!ENTITY l9 \"&l8;&l8;&l8;&l8;&l8;&l8;&l8;&l8;&l8;&l8;\">]>"
    "<a>&l9;</a>";

INSTANTIATE_TEST_SUITE_P(
    Cases, XmlParseTest,
    testing::Values(
        ParseCase{"BlanksAroundChildAndTextAfterItsEnd", "<a> <b>x</b> y </a>", 0, "a(b=\"x y \")", ""},
        ParseCase{"TextBeforeChildStaysWithParent", "<a>t <b/></a>", 0, "a=\"t \"(b)", ""},
        ParseCase{"TextBetweenSiblingsGoesToTheFirst", "<a><b/>t<c/></a>", 0, "a(b=\"t\" c)", ""},
        ParseCase{"MultiLineTextKeptWhole", "<a>line1\nline2\r\n  line3</a>", 0,
                  "a=\"line1\nline2\n  line3\"", ""},
        ParseCase{"EntityTextKeptWhole", "<a>a &lt; b &amp;&amp; c &#x41;</a>", 0, "a=\"a < b && c A\"", ""},
        ParseCase{"CdataKept", "<a><![CDATA[<x> & ]]></a>", 0, "a=\"<x> & \"", ""},
        ParseCase{"WhitespaceOnlyDropped", "<a>\n\t <b> </b>\r\n</a>", 0, "a(b)", ""},
        ParseCase{"Attributes", "<a x=\"1\" y='&quot;2&quot;'><b z=\"\"/></a>", 0,
                  "a[x=1,y=\"2\"](b[z=])", ""},
        ParseCase{"PrefixedNamesAsWritten",
                  "<S:Envelope xmlns:S=\"u\"><S:Body>v</S:Body></S:Envelope>", 0,
                  "S:Envelope[xmlns:S=u](S:Body=\"v\")", ""},
        ParseCase{"InternalEntityExpanded", "<!DOCTYPE a [<!ENTITY e \"hi &amp; bye\">]><a>&e;</a>", 0,
                  "a=\"hi & bye\"", ""},
        ParseCase{"Latin1Declared", "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><a>\xe9</a>", 0,
                  "a=\"\xc3\xa9\"", ""},
        ParseCase{"UnterminatedElementNamed", "<a><b>", 6, "a(b)", "^no ending tag for tag name \"b\"$"},
        ParseCase{"TruncatedEndTag", "<a><b>x</b", 6, "a(b)", "\"b\""},
        ParseCase{"TruncatedInTag", "<a><b x=\"1", 6, "a", "\"a\""},
        ParseCase{"LongTagNamedWhole", "<a><" + std::string(5000, 't') + ">", 6,
                  "a(" + std::string(5000, 't') + ")",
                  "^no ending tag for tag name \"" + std::string(5000, 't') + "\"$"},
        ParseCase{"Empty", "", 6, "-", kPositionedError},
        ParseCase{"WhitespaceOnly", "  \n", 6, "-", kPositionedError},
        ParseCase{"CutAfterRootPartialToken", "<a/><", 6, "a", kPositionedError},
        ParseCase{"JunkAfterRoot", "<a/><b/>", 6, "a", kPositionedError},
        ParseCase{"MismatchedTagKeepsPartialTree", "<a><b>x</c></a>", 6, "a(b)", kPositionedError},
        ParseCase{"NotUtf8", "<a>ok<b>\xff\xfe</b></a>", 6, "a=\"ok\"(b)", kPositionedError},
        ParseCase{"DeclaredUtf8WithLatin1Bytes", "<?xml version=\"1.0\" encoding=\"UTF-8\"?><a>caf\xe9</a>",
                  6, "a", kPositionedError},
        ParseCase{"UnknownEncoding", "<?xml version=\"1.0\" encoding=\"X-NONE\"?><a/>", 6, "-",
                  kPositionedError},
        ParseCase{"UndefinedEntity", "<a>&nope;</a>", 6, "a", kPositionedError},
        ParseCase{"BillionLaughsRefused", kLaughs, 6, "a", R"(^\d+:\d+: .*amplification.*\n$)"},
        ParseCase{"DeepestAccepted", nested(kZafXmlMaxDepth), 0,
                  [] {
                    std::string tree = "e";
                    for (size_t i = 1; i < kZafXmlMaxDepth; ++i) tree = "e(" + tree + ")";
                    return tree;
                  }(),
                  ""},
        ParseCase{"TooDeepRefused", nested(kZafXmlMaxDepth + 1), 6,
                  [] {
                    std::string tree = "e";
                    for (size_t i = 1; i < kZafXmlMaxDepth; ++i) tree = "e(" + tree + ")";
                    return tree;
                  }(),
                  R"(^\d+:\d+: elements nested deeper than 256\n$)"},
        ParseCase{"VeryDeepRefused", nested(100000), 6,
                  [] {
                    std::string tree = "e";
                    for (size_t i = 1; i < kZafXmlMaxDepth; ++i) tree = "e(" + tree + ")";
                    return tree;
                  }(),
                  "nested deeper"}),
    [](const testing::TestParamInfo<ParseCase>& info) { return std::string(info.param.name); });

TEST(XmlParse, ExternalEntitiesAndDtdAreNeverRead) {
  auto dir = std::filesystem::temp_directory_path() /
             ("xml_dom_test_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto entityFile = dir / "entity.txt";
  auto dtdFile = dir / "doc.dtd";
  std::ofstream(entityFile) << "LEAKED_FILE_CONTENT";
  std::ofstream(dtdFile) << "<!ENTITY y \"LEAKED_FILE_CONTENT\">";
  const std::string cases[] = {
      "<!DOCTYPE a [<!ENTITY x SYSTEM \"file://" + entityFile.string() + "\">]><a>&x;</a>",
      "<!DOCTYPE a [<!ENTITY x SYSTEM \"" + entityFile.string() + "\">]><a>&x;</a>",
      "<!DOCTYPE a SYSTEM \"" + dtdFile.string() + "\"><a>&y;</a>",
      "<!DOCTYPE a [<!ENTITY % p SYSTEM \"" + dtdFile.string() + "\"> %p;]><a>&y;</a>",
  };
  for (const std::string& text : cases) {
    ZAF_XML document;
    int result = parse(document, text);
    EXPECT_TRUE(result == 0 || result == 6) << text;
    std::string tree = dump(document.getRoot());
    EXPECT_EQ(tree.find("LEAKED"), std::string::npos) << text;
    EXPECT_EQ(std::string(document.getErrorText()).find("LEAKED"), std::string::npos);
  }
  std::filesystem::remove_all(dir);
}

TEST(XmlParse, LargeTextAndManySiblings) {
  {
    std::string value(1 << 20, 'v');
    for (size_t i = 0; i < value.size(); i += 1000) value[i] = '\n';
    ZAF_XML document;
    ASSERT_EQ(parse(document, "<a>" + value + "</a>"), 0);
    ASSERT_EQ(document.getRoot()->getValueLength(), value.size());
    EXPECT_EQ(std::string(document.getRoot()->getValue()), value);
  }
  {
    ZAF_XMLLimits limits = ZAF_XML_GetLimits();
    ZAF_XMLLimits more = limits;
    more.maxElements = 100001;
    ZAF_XML_SetLimits(more);
    std::string text = "<r>";
    for (int i = 0; i < 100000; ++i) text += "<s>" + std::to_string(i) + "</s>";
    ZAF_XML document;
    ASSERT_EQ(parse(document, text + "</r>"), 0);
    size_t count = 0;
    ASSERT_EQ(document.getArray("s", &count), 0);
    EXPECT_EQ(count, 100000u);
    EXPECT_EQ(document.getRoot()->getNumChildren(), 100000u);
    const char* value = nullptr;
    for (int i = 1; i < 100000; ++i) ASSERT_EQ(document.nextNode(), 0);
    ASSERT_EQ(document.getNodeValue(nullptr, &value, nullptr), 0);
    EXPECT_STREQ(value, "99999");
    const char* out;
    size_t length;
    ASSERT_EQ(document.extractMessage(document.getRoot(), &out, &length), 0);
    EXPECT_EQ(std::string(out, length), text + "</r>");
    // Cut short in the middle: a partial tree that walks and destroys cleanly.
    ZAF_XML partial;
    EXPECT_EQ(partial.parseMessage(text.data(), text.size() / 2), 6);
    EXPECT_GT(partial.getRoot()->getNumChildren(), 1000u);
    ZAF_XML_SetLimits(limits);
  }
}

// A document past a limit is refused as it is read, with an error text that names the limit; the
// partial tree stays safe to walk and destroy.
TEST(XmlParse, DocumentsPastTheLimitsAreRefused) {
  const ZAF_XMLLimits defaults = ZAF_XML_GetLimits();
  std::string entity(280, 'e');
  std::string amplified = "<!DOCTYPE t [<!ENTITY e \"" + entity + "\">]><table>";
  for (int i = 0; i < 60000; ++i) amplified += "&e;";
  amplified += "</table>";
  std::string empties = "<r>";
  for (size_t i = 0; i <= defaults.maxElements; ++i) empties += "<a/>";
  empties += "</r>";
  // Entities expanded inside an attribute value: the parser builds the whole value before it
  // hands the tag over, so the expansion itself must be refused.
  std::string amplifiedAttribute = "<!DOCTYPE t [<!ENTITY e \"" + entity + "\">]><t a=\"";
  for (int i = 0; i < 60000; ++i) amplifiedAttribute += "&e;";
  amplifiedAttribute += "\"/>";
  // One start tag of empty attributes, more than the limit of elements and attributes.
  std::string emptyAttributes = "<t";
  for (size_t i = 0; i <= defaults.maxElements; ++i) {
    emptyAttributes += " a" + std::to_string(i) + "=\"\"";
  }
  emptyAttributes += "/>";
  // The same behind a document type whose comment holds a quote and a ">".
  std::string behindDoctype = "<!DOCTYPE t [<!-- it's a > --><!ENTITY e \"x\">]><t";
  for (int i = 0; i < 11; ++i) behindDoctype += " a" + std::to_string(i) + "=''";
  behindDoctype += "/>";
  struct Case {
    const char* name;
    std::string text;
    ZAF_XMLLimits limits;
    const char* reason;
  } cases[] = {
      {"amplified entity", amplified, defaults, "amplification"},
      {"amplified attribute", amplifiedAttribute, defaults, "amplification"},
      {"empty elements", empties, defaults, "elements"},
      {"empty attributes in one tag", emptyAttributes, defaults, "elements and attributes"},
      {"attributes behind a document type", behindDoctype, {10, 1000, 1000},
       "more than 10 elements and attributes"},
      {"attributes of several elements", "<a p='' q=''><b r=''/><b s=''/></a>", {6, 1000, 1000},
       "more than 6 elements and attributes"},
      {"long attribute value", "<a v=\"" + std::string(2000, 'v') + "\"/>", {10, 1000, 100000},
       "bytes of text"},
      {"long text", "<a>" + std::string(2000, 't') + "</a>", {10, 1000, 100000}, "bytes of text"},
      {"long attribute", "<a v=\"" + std::string(2000, 'v') + "\"/>", {10, 100000, 1000},
       "bytes once expanded"},
      {"eleventh element", "<a><b/><b/><b/><b/><b/><b/><b/><b/><b/><b/></a>", {10, 1000, 1000},
       "more than 10 elements"},
  };
  for (const Case& c : cases) {
    ZAF_XML_SetLimits(c.limits);
    ZAF_XML document;
    EXPECT_EQ(parse(document, c.text), 6) << c.name;
    EXPECT_NE(std::string(document.getErrorText()).find(c.reason), std::string::npos)
        << c.name << ": " << document.getErrorText();
    dump(document.getRoot());
  }
  // Within the limits the same shapes parse.
  ZAF_XML_SetLimits({10, 1000, 1000});
  ZAF_XML fits;
  EXPECT_EQ(parse(fits, "<a v=\"x\"><b>" + std::string(900, 't') + "</b><b/></a>"), 0);
  // "=" in text, comments, CDATA sections and quoted values is no attribute.
  ZAF_XML equalSigns;
  EXPECT_EQ(parse(equalSigns, "<?p a=1 b=2 c=3 d=4 e=5 f=6 g=7 h=8 i=9 j=10 k=11?><a v='a=b=c=d=e'>"
                              "x=1 y=2 z=3 x=1 y=2 z=3 x=1 y=2 z=3 x=1 y=2 z=3<!-- a=b=c=d=e=f -->"
                              "<![CDATA[a=b=c=d=e=f]]></a>"),
            0)
      << equalSigns.getErrorText();
  ZAF_XML_SetLimits(defaults);
}

// Documents for the cursor tests.
class XmlCursorTest : public testing::Test {
 protected:
  void load(const std::string& text) { ASSERT_EQ(parse(document_, text), 0); }
  std::string currentTag() {
    const char* tag = nullptr;
    return document_.getNodeTagname(&tag) == 0 ? tag : "-";
  }
  std::string currentValue() {
    const char* value = nullptr;
    return document_.getNodeValue(nullptr, &value, nullptr) == 0 ? value : "-";
  }
  ZAF_XML document_;
};

TEST_F(XmlCursorTest, GetElementValueStopsAtTheFirstNodeOfATag) {
  load("<r><t/><p><t>v</t></p><u>w</u></r>");
  const char* value = nullptr;
  size_t length = 0;
  const char* tag = nullptr;
  EXPECT_EQ(document_.getElementValue("u", &value, &length, &tag, ZAF_XML::kAnyParent), 0);
  EXPECT_STREQ(value, "w");
  EXPECT_EQ(length, 1u);
  EXPECT_STREQ(tag, "u");
  tag = nullptr;
  EXPECT_EQ(document_.getElementValue("t", &value, &length, &tag, ZAF_XML::kAnyParent), 5);
  EXPECT_STREQ(tag, "t");
  EXPECT_EQ(currentTag(), "u");  // unchanged
  // Restricted to a parent, the later node is found.
  document_.getRoot()->getFirstChild();
  ZAF_DOMNode* p = document_.getRoot()->getNextChild();
  ASSERT_STREQ(p->getTagName(), "p");
  EXPECT_EQ(document_.getElementValue("t", &value, &length, nullptr, p), 0);
  EXPECT_STREQ(value, "v");
  // Null parent: only the root qualifies.
  EXPECT_EQ(document_.getElementValue("r", nullptr, nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(document_.getElementValue("u", nullptr, nullptr, nullptr, nullptr), 5);
  EXPECT_EQ(document_.getElementValue("missing", &value, &length, nullptr, ZAF_XML::kAnyParent), 5);
  EXPECT_EQ(currentTag(), "r");
}

TEST_F(XmlCursorTest, GetArrayCollectsSiblingsUnderTheFirstNodesParent) {
  load("<r><p><t>1</t><x/><t>2</t><t>3</t></p><q><t>4</t></q></r>");
  EXPECT_EQ(document_.nextNode(), 5);  // no search yet
  size_t count = 0;
  ASSERT_EQ(document_.getArray("t", &count), 0);
  EXPECT_EQ(count, 3u);
  EXPECT_EQ(currentValue(), "1");
  EXPECT_EQ(document_.nextNode(), 0);
  EXPECT_EQ(currentValue(), "2");
  EXPECT_EQ(document_.nextNode(), 0);
  EXPECT_EQ(currentValue(), "3");
  EXPECT_EQ(document_.nextNode(), 5);
  EXPECT_EQ(currentTag(), "-");
  EXPECT_EQ(document_.nextNode(), 0);
  EXPECT_EQ(currentValue(), "1");

  EXPECT_EQ(document_.getArray("missing", &count), 5);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(document_.nextNode(), 5);  // the earlier results are gone

  ASSERT_EQ(document_.getArray("r", &count), 0);  // the root: collected alone
  EXPECT_EQ(count, 1u);
  EXPECT_EQ(currentTag(), "r");
  EXPECT_EQ(document_.nextNode(), 5);
}

TEST_F(XmlCursorTest, GetArrayImmediateSearchesOnlyTheChildren) {
  load("<r><t>0</t><p><t>1</t><t>2</t></p></r>");
  size_t count = 0;
  EXPECT_EQ(document_.getArrayImmediate("t", &count, nullptr), 5);  // no current node
  ASSERT_EQ(document_.getElementValue("p", nullptr, nullptr, nullptr, ZAF_XML::kAnyParent), 0);
  ASSERT_EQ(document_.getArrayImmediate("t", &count, nullptr), 0);
  EXPECT_EQ(count, 2u);
  EXPECT_EQ(currentValue(), "1");
  EXPECT_EQ(document_.nextNode(), 0);
  EXPECT_EQ(currentValue(), "2");
  ASSERT_EQ(document_.getArrayImmediate("t", &count, document_.getRoot()), 0);
  EXPECT_EQ(count, 1u);
  EXPECT_EQ(currentValue(), "0");
  EXPECT_EQ(document_.getArrayImmediate("p", &count, document_.getCurrentNode()), 5);
  EXPECT_EQ(currentTag(), "-");
}

TEST_F(XmlCursorTest, ChildWalkRestartsAfterNull) {
  load("<r><a>1</a><b/><c/></r>");
  EXPECT_EQ(document_.getNextChild(), nullptr);  // no walk parent yet
  ASSERT_EQ(document_.getFirstChild(), document_.getRoot());
  ZAF_DOMNode* a = document_.getFirstChild();
  ASSERT_NE(a, nullptr);
  EXPECT_STREQ(a->getTagName(), "a");
  EXPECT_STREQ(document_.getNextChild()->getTagName(), "b");
  EXPECT_STREQ(document_.getNextChild()->getTagName(), "c");
  EXPECT_EQ(document_.getNextChild(), nullptr);
  EXPECT_EQ(currentTag(), "-");
  EXPECT_EQ(document_.getNextChild(), a);
  // A leaf has no first child: the current node stays.
  EXPECT_EQ(document_.getFirstChild(), nullptr);
  EXPECT_EQ(currentTag(), "a");
}

TEST_F(XmlCursorTest, AttributesOfTheCurrentNode) {
  load("<r><a x=\"1\" y=\"2\"/><b/></r>");
  const char* name = nullptr;
  const char* value = nullptr;
  EXPECT_EQ(document_.getAttribute("x", &value), 5);  // no current node
  EXPECT_EQ(document_.getAttributeList(), 5);
  EXPECT_EQ(document_.getNextAttribute(&name, &value), 5);
  ASSERT_EQ(document_.hasElement("a"), 0);
  EXPECT_EQ(document_.getAttribute("y", &value), 0);
  EXPECT_STREQ(value, "2");
  EXPECT_EQ(document_.getAttribute("Y", &value), 5);  // exact names
  ASSERT_EQ(document_.getAttributeList(), 0);
  ASSERT_EQ(document_.getNextAttribute(&name, &value), 0);
  EXPECT_STREQ(name, "x");
  EXPECT_EQ(document_.getAttribute("x", &value), 0);  // leaves the walk alone
  ASSERT_EQ(document_.getNextAttribute(&name, &value), 0);
  EXPECT_STREQ(name, "y");
  EXPECT_EQ(document_.getNextAttribute(&name, &value), 5);
  ASSERT_EQ(document_.hasElement("b"), 0);
  EXPECT_EQ(document_.getAttributeList(), 5);
}

TEST_F(XmlCursorTest, ParserCursorMovesOnlyWithinAPartialTree) {
  ZAF_XML whole;
  ASSERT_EQ(parse(whole, "<a><b/></a>"), 0);
  EXPECT_EQ(whole.getChild(), 7);
  EXPECT_EQ(whole.getParent(), 8);

  ZAF_XML partial;
  ASSERT_EQ(parse(partial, "<a><b><c/><d/>"), 6);
  EXPECT_EQ(partial.getChild(), 0);  // b's first child c
  EXPECT_EQ(partial.getChild(), 7);  // c has none
  EXPECT_EQ(partial.getParent(), 0);
  EXPECT_EQ(partial.getParent(), 0);
  EXPECT_EQ(partial.getParent(), 8);
}

TEST_F(XmlCursorTest, ConvenienceOperations) {
  load("<S:Envelope><S:Body><Get><data/><overrides><o k=\"1\">v</o><p/></overrides>"
       "<name>n</name></Get></S:Body></S:Envelope>");
  EXPECT_EQ(document_.hasChild("S:Body"), 0);  // without a current node: the root's children
  EXPECT_EQ(document_.hasChild("S:Body"), 5);  // now among S:Body's own children
  EXPECT_EQ(document_.hasChild("Get"), 0);
  const char* text = nullptr;
  size_t length = 0;
  EXPECT_EQ(document_.hasElement("data"), 0);  // empty, still found
  EXPECT_EQ(currentTag(), "data");
  EXPECT_EQ(document_.getCurrentValue(&text, &length), 5);
  EXPECT_EQ(document_.hasElement("name"), 0);
  ASSERT_EQ(document_.getCurrentValue(&text, &length), 0);
  EXPECT_STREQ(text, "n");
  EXPECT_EQ(document_.hasElement("absent"), 5);
  EXPECT_EQ(currentTag(), "name");
  ASSERT_EQ(document_.hasElement("overrides"), 0);
  ASSERT_EQ(document_.extractFirstChild(&text, &length), 0);
  EXPECT_EQ(std::string(text, length), "<o k=\"1\">v</o>");
  EXPECT_STREQ(document_.getErrorText(), "");
}

TEST(XmlSerialise, EmptyElementsGetStartAndEndTagsAndTheBufferGrows) {
  ZAF_XML document;
  ASSERT_EQ(parse(document, "<a><b/><c x='1'/></a>"), 0);
  const char* text = nullptr;
  size_t length = 0;
  EXPECT_EQ(document.extractMessage(nullptr, &text, &length), 5);
  ASSERT_EQ(document.extractMessage(document.getRoot(), &text, &length), 0);
  EXPECT_EQ(std::string(text, length), "<a><b></b><c x=\"1\"></c></a>");
  EXPECT_EQ(length, std::strlen(text));
}

TEST(XmlSerialise, EscapedTextParsesBackToTheSameText) {
  ZAF_XML document;
  ASSERT_EQ(parse(document, "<a v=\"&lt;x&gt; &amp; &quot;\">&lt;b&gt;inject&lt;/b&gt; &amp;amp;</a>"), 0);
  const char* text = nullptr;
  size_t length = 0;
  ASSERT_EQ(document.extractMessage(document.getRoot(), &text, &length), 0);
  EXPECT_EQ(std::string(text, length),
            "<a v=\"&lt;x> &amp; &quot;\">&lt;b&gt;inject&lt;/b&gt; &amp;amp;</a>");
  ZAF_XML again;
  ASSERT_EQ(again.parseMessage(text, length), 0);
  EXPECT_EQ(dump(again.getRoot()), "a[v=<x> & \"]=\"<b>inject</b> &amp;\"");
}

// Values that must come back unchanged, in text and in attributes.
class XmlRoundTripTest : public testing::TestWithParam<std::string> {};

TEST_P(XmlRoundTripTest, ParseOfSerialisationGivesTheSameTree) {
  const std::string& value = GetParam();
  std::string source = "<r a=\"" + escapeXmlAttributeValue(value) + "\"><v>" + escapeXmlText(value) +
                       "</v><w b=\"" + escapeXmlAttributeValue(value) + "\"/>" +
                       escapeXmlText(value) + "</r>";
  ZAF_XML document;
  ASSERT_EQ(parse(document, source), 0) << document.getErrorText();
  const char* got = nullptr;
  ASSERT_EQ(document.getAttribute("a", &got), 5);  // no current node yet
  document.getFirstChild();
  ASSERT_EQ(document.getAttribute("a", &got), 0);
  EXPECT_EQ(std::string(got), value);
  size_t length = 0;
  ASSERT_EQ(document.getElementValue("v", &got, &length, nullptr, ZAF_XML::kAnyParent), 0);
  EXPECT_EQ(std::string(got, length), value);
  const std::string tree = dump(document.getRoot());

  const char* text = nullptr;
  ASSERT_EQ(document.extractMessage(document.getRoot(), &text, &length), 0);
  ZAF_XML again;
  ASSERT_EQ(again.parseMessage(text, length), 0) << again.getErrorText();
  EXPECT_EQ(dump(again.getRoot()), tree);

  ZAF_XML* fragment = document.createFragment(document.getRoot());
  ASSERT_NE(fragment, nullptr);
  EXPECT_EQ(dump(fragment->getRoot()), tree);
  ASSERT_EQ(fragment->extractMessage(fragment->getRoot(), &text, &length), 0);
  ZAF_XML third;
  ASSERT_EQ(third.parseMessage(text, length), 0) << third.getErrorText();
  EXPECT_EQ(dump(third.getRoot()), tree);
}

INSTANTIATE_TEST_SUITE_P(Values, XmlRoundTripTest,
                         testing::Values("plain", "& < > \" '", "]]>", "a]]>b&amp;c",
                                         "\xc3\xa9t\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
                                         "tab\there", "line1\nline2", "cr\r\nlf\rend",
                                         "  lead and trail  ", "\t<x/>\n", "&#38;"));

TEST(XmlFragment, CopiesASubtreeOwnedByTheDocument) {
  auto document = std::make_unique<ZAF_XML>();
  ASSERT_EQ(parse(*document, "<r><hub n=\"1\"><User>a</User><User>b</User></hub><hub n=\"2\"/></r>"), 0);
  EXPECT_EQ(document->createFragment(nullptr), nullptr);  // no current node
  size_t count = 0;
  ASSERT_EQ(document->getArray("hub", &count), 0);
  ASSERT_EQ(count, 2u);
  ZAF_XML* fragment = document->createFragment(nullptr);
  ASSERT_NE(fragment, nullptr);
  EXPECT_EQ(dump(fragment->getRoot()), "hub[n=1](User=\"a\" User=\"b\")");
  EXPECT_EQ(fragment->getRoot()->getParent(), nullptr);
  ASSERT_EQ(fragment->getElementValue("hub", nullptr, nullptr, nullptr, ZAF_XML::kAnyParent), 0);
  ASSERT_EQ(fragment->getArrayImmediate("User", &count, nullptr), 0);
  EXPECT_EQ(count, 2u);
  ZAF_XML* inner = fragment->createFragment(nullptr);  // a fragment of a fragment
  ASSERT_NE(inner, nullptr);
  EXPECT_EQ(dump(inner->getRoot()), "User=\"a\"");
  // The document goes with its fragments, searches and walks still open.
  ASSERT_EQ(document->nextNode(), 0);
  document->getFirstChild();
  document.reset();
}

TEST(XmlTrace, PasswordValuesNeverShown) {
  TraceCapture trace("detail");
  ZAF_XML document;
  ASSERT_EQ(parse(document, "<login><user>u1</user><password>s3cret&amp;</password>"
                            "<ns:Password>t0psecret</ns:Password></login>"), 0);
  const char* text = nullptr;
  size_t length = 0;
  ASSERT_EQ(document.extractMessage(document.getRoot(), &text, &length), 0);
  EXPECT_NE(std::string(text).find("s3cret&amp;"), std::string::npos);  // the caller's copy is whole
  ZAF_XML* fragment = document.createFragment(document.getRoot());
  ASSERT_NE(fragment, nullptr);
  ASSERT_EQ(fragment->extractMessage(fragment->getRoot(), &text, &length), 0);
  ZAF_XML broken;
  EXPECT_EQ(parse(broken, "<login><password>s3cret</password><x>"), 6);
  EXPECT_TRUE(trace.contains("<password>xxxxxxx</password>"));
  EXPECT_TRUE(trace.contains("<ns:Password>xxxxxxx</ns:Password>"));
  EXPECT_TRUE(trace.contains("<user>u1</user>"));
  EXPECT_EQ(trace.count("s3cret"), 0u);
  EXPECT_EQ(trace.count("t0psecret"), 0u);
}

TEST(XmlNode, SetValueAppendsRunsThatAreNotOnlyBlanks) {
  ZAF_XML document;
  ASSERT_EQ(parse(document, "<a/>"), 0);
  ZAF_DOMNode* node = document.getRoot();
  EXPECT_TRUE(node->setValue(" \t\r\n", 4));
  EXPECT_EQ(node->getValue(), nullptr);
  EXPECT_EQ(node->getValueLength(), 0u);
  EXPECT_TRUE(node->setValue(" x\n", 3));
  EXPECT_TRUE(node->setNativeValue("\n", 1));
  EXPECT_TRUE(node->setNativeValue("y z", 2));
  EXPECT_STREQ(node->getValue(), " x\ny ");
  EXPECT_EQ(node->getValueLength(), 5u);
}

TEST(XmlParse, DupString) {
  EXPECT_EQ(dupString(nullptr, 3), nullptr);
  char* whole = dupString("abcdef", 0);
  char* part = dupString("abcdef", 3);
  EXPECT_STREQ(whole, "abcdef");
  EXPECT_STREQ(part, "abc");
  std::free(whole);
  std::free(part);
}

// List elements refused after a number of grants: the parse, the search and the copy fail with 7
// (or null) and leave documents that destroy cleanly.
std::atomic<int> grantsLeft{0};
bool refuseAfterGrants(agx::Resource resource) {
  return resource == agx::Resource::kListElement && grantsLeft.fetch_sub(1) <= 0;
}

class XmlNoMemoryTest : public testing::Test {
 protected:
  void TearDown() override { agx::setResourceRefusal(nullptr); }
};

TEST_F(XmlNoMemoryTest, ParsingTakesNothingFromTheListPoolAndRefusedSearchesGiveSeven) {
  // The process-wide list-element pool never shrinks: a document's nodes, children and attributes
  // are not drawn from it, so a parse succeeds with every list element refused.
  const std::string text = "<r><a x=\"1\">t</a><b><c/></b><a/></r>";
  {
    ZAF_XML reference;
    ASSERT_EQ(parse(reference, text), 0);
    ZAF_XML document;
    grantsLeft = 0;
    agx::setResourceRefusal(&refuseAfterGrants);
    int result = parse(document, text);
    agx::setResourceRefusal(nullptr);
    EXPECT_EQ(result, 0);
    EXPECT_EQ(dump(document.getRoot()), dump(reference.getRoot()));
  }
  ZAF_XML document;
  ASSERT_EQ(parse(document, text), 0);
  size_t count = 0;
  grantsLeft = 1;
  agx::setResourceRefusal(&refuseAfterGrants);
  EXPECT_EQ(document.getArray("a", &count), 7);
  grantsLeft = 0;
  EXPECT_EQ(document.createFragment(document.getRoot()), nullptr);
  agx::setResourceRefusal(nullptr);
  EXPECT_EQ(document.nextNode(), 5);
  EXPECT_NE(document.createFragment(document.getRoot()), nullptr);
}

}  // namespace
