/*
 * Builds attribute groups from registration texts and checks what they parse to, what they store
 * and what they send. Most tests follow one path: make builds a group from a text, set stores
 * values by attribute name, and then either storedInt reads a value back or getAttrValues encodes
 * the group into a buffer that decode takes apart again. The error cases read the trace as well as
 * the group's error flag. Groups made in one test share its handle numbering and options, so the
 * order in which they are made can matter.
 */
#include "agent/dch/registry/attr_info.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/dchshared/dch_protocol.h"
#include "platform/agentutil/brisktime.h"
#include "platform/agentutil/dch_codec.h"
#include "platform/agentutil/testsupport/manual_clock.h"
#include "platform/trace/trace_capture.h"

namespace {

using dch::attrInfoEntry;
using dch::attrInfoList;

// The test framework builds a new fixture for each test, so handle numbers and changed options do
// not carry over. The clock is declared before the numbering because the numbering is constructed
// from it, and members are built in declaration order.
class GroupTest : public ::testing::Test {
 protected:
  // Name, source and the 300 are the same for every group, so a test varies just the type, the
  // text and the clear flag. A test that needs other limits changes options_ before it calls this.
  std::unique_ptr<attrInfoList> make(char groupType, const std::string& text,
                                     char clearValues = 'N') {
    return std::make_unique<attrInfoList>(nullptr, "GRP", "SRC", groupType, 300, text,
                                          clearValues, 0, handles_, options_);
  }

  zox::ManualClock clock_{1};
  dch::HandleNumbering handles_{clock_};
  dch::RegistryOptions options_;
};

// Copies the number in the machine's own byte order. The size of the vector matters as much as its
// content: set passes it on as the length of the value.
std::vector<uint8_t> int16Bytes(int16_t value) {
  std::vector<uint8_t> bytes(2);
  std::memcpy(bytes.data(), &value, 2);
  return bytes;
}

// The same number gives 4 bytes here and 2 in int16Bytes, which lets a test offer a value that is
// shorter or longer than the attribute was declared.
std::vector<uint8_t> int32Bytes(int32_t value) {
  std::vector<uint8_t> bytes(4);
  std::memcpy(bytes.data(), &value, 4);
  return bytes;
}

// Returns the group's own result, 0 when the value was stored. The control field defaults to 0x11,
// the value a new group already has, so a test about the control field has to pass another one.
int set(attrInfoList& group, const char* name, const std::vector<uint8_t>& value,
        uint16_t control = 0x11) {
  return group.setAttrValue(control, name, value.data(), static_cast<uint32_t>(value.size()));
}

// The length is that of the text alone, without a terminating zero, so "xy" arrives as 2 bytes.
int set(attrInfoList& group, const char* name, const std::string& text) {
  return group.setAttrValue(0x11, name, text.data(), static_cast<uint32_t>(text.size()));
}

// Gives INT32_MIN when the attribute is unknown or has no value. A stored length of 2 is read as a
// signed 16-bit number; with any other length 4 bytes are read, so use it for integer attributes
// that hold 2 or 4 bytes.
int32_t storedInt(const attrInfoList& group, const char* name) {
  const attrInfoEntry* attribute = group.findAttribute(name);
  if (attribute == nullptr || attribute->getValue() == nullptr) return INT32_MIN;
  if (attribute->getDataLength() == 2) {
    int16_t number;
    std::memcpy(&number, attribute->getValue(), 2);
    return number;
  }
  int32_t number;
  std::memcpy(&number, attribute->getValue(), 4);
  return number;
}

// ---- registration text ---------------------------------------------------------------------

struct ExpectedAttribute {
  std::string name;
  char type;
  int16_t length;
  // A part of a single character is replaced by one blank: the text "x" is expected back as " ".
  std::string ENUM;
  std::string format;
  std::string help;
  // Set by a leading @ in the name, while a leading $ sets atomic. The markers themselves are not
  // part of the expected name.
  bool keyed;
  bool atomic;
};

// Each accepted text is compared field by field with what it must parse to. A [ marker overrides
// the type letter: "@$[NAME,A,4,en,fo,h" gives a keyed, atomic attribute NAME of type U, not A.
// The help is the last part and runs to the end of the definition, which is why it may contain
// commas.
TEST_F(GroupTest, RegistrationTextsThatParse) {
  struct Case {
    const char* title;
    char groupType;
    std::string text;
    std::vector<ExpectedAttribute> attributes;
  } cases[] = {
      {"two definitions, final ;", 'P', "A,C,4,en,fo,help a;B,D,8,en,fo,help b;",
       {{"A", 'C', 4, "en", "fo", "help a", false, false},
        {"B", 'D', 8, "en", "fo", "help b", false, false}}},
      {"two definitions, no final ;", 'P', "A,C,4,en,fo,help a;B,D,8,en,fo,help b",
       {{"A", 'C', 4, "en", "fo", "help a", false, false},
        {"B", 'D', 8, "en", "fo", "help b", false, false}}},
      {"help of one blank", 'P', "A,G,2,en,fo, ",
       {{"A", 'G', 2, "en", "fo", "No attribute Help Defined", false, false}}},
      {"one-character ENUM and format", 'P', "A,S,2,x,y,h",
       {{"A", 'S', 2, " ", " ", "h", false, false}}},
      {"help keeps its commas", 'P', "A,O,4,en,fo,one, two, three",
       {{"A", 'O', 4, "en", "fo", "one, two, three", false, false}}},
      {"lower-case group type", 'k', "A,D,4,en,fo,h", {{"A", 'D', 4, "en", "fo", "h", false, false}}},
      {"length read like atoi", 'P', "A,D,12abc,en,fo,h",
       {{"A", 'D', 12, "en", "fo", "h", false, false}}},
      {"length up to the values buffer", 'P', "A,D,8192,en,fo,h",
       {{"A", 'D', 8192, "en", "fo", "h", false, false}}},
      {"invalid name characters replaced", 'P', "a-b.c,D,4,en,fo,h",
       {{"a_b_c", 'D', 4, "en", "fo", "h", false, false}}},
      {"empty text", 'E', "", {}},
      {"markers @$[", 'K', "@$[NAME,A,4,en,fo,h", {{"NAME", 'U', 4, "en", "fo", "h", true, true}}},
      {"markers @$", 'K', "@$NAME,A,4,en,fo,h", {{"NAME", 'A', 4, "en", "fo", "h", true, true}}},
      {"markers @[", 'K', "@[NAME,D,4,en,fo,h", {{"NAME", 'U', 4, "en", "fo", "h", true, false}}},
      {"markers $[", 'K', "$[NAME,D,4,en,fo,h", {{"NAME", 'U', 4, "en", "fo", "h", false, true}}},
      {"marker @", 'K', "@NAME,D,4,en,fo,h", {{"NAME", 'D', 4, "en", "fo", "h", true, false}}},
      {"marker $", 'K', "$NAME,D,4,en,fo,h", {{"NAME", 'D', 4, "en", "fo", "h", false, true}}},
      {"marker [", 'K', "[NAME,D,4,en,fo,h", {{"NAME", 'U', 4, "en", "fo", "h", false, false}}},
      // Only the listed prefixes are markers: what follows them stays in the name.
      {"$@ is atomic only", 'K', "$@NAME,D,4,en,fo,h",
       {{"_NAME", 'D', 4, "en", "fo", "h", false, true}}},
      {"[@ is Unicode only", 'K', "[@NAME,D,4,en,fo,h",
       {{"_NAME", 'U', 4, "en", "fo", "h", false, false}}},
      {"$[@ keeps the @", 'K', "$[@NAME,D,4,en,fo,h",
       {{"_NAME", 'U', 4, "en", "fo", "h", false, true}}},
      {"[ with a lower-case letter is still U", 'P', "[NAME,d,4,en,fo,h",
       {{"NAME", 'U', 4, "en", "fo", "h", false, false}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    auto group = make(c.groupType, c.text);
    ASSERT_FALSE(group->getError());
    // The text is kept as it was sent, even where parsing changes a part of it: "a-b.c" becomes
    // the name a_b_c, but the stored text still has the original characters.
    EXPECT_EQ(group->getAttrRegister(), c.text);
    // This has to stop the test on a mismatch, because the loop below indexes the group's
    // attributes by the number of expected ones.
    ASSERT_EQ(group->attributes().size(), c.attributes.size());
    for (size_t i = 0; i < c.attributes.size(); ++i) {
      const attrInfoEntry& got = *group->attributes()[i];
      const ExpectedAttribute& want = c.attributes[i];
      EXPECT_EQ(got.getName(), want.name);
      EXPECT_EQ(got.getType(), want.type);
      EXPECT_EQ(got.getAttrLength(), want.length);
      EXPECT_EQ(got.getENUM(), want.ENUM);
      EXPECT_EQ(got.getFormat(), want.format);
      EXPECT_EQ(got.getHelp(), want.help);
      EXPECT_EQ(got.isKeyed(), want.keyed);
      EXPECT_EQ(got.isAtomic(), want.atomic);
    }
  }
}

// Lower-case 'n' and 'y' come back as 'N' and 'Y'. The last two checks fix the state of a group
// that has not yet received a value: control field 0x11 and template status.
TEST_F(GroupTest, GroupTypeIsUpperCasedAndClearValuesToo) {
  auto group = make('n', "A,D,4,e,f,h", 'y');
  EXPECT_EQ(group->getAttrGroupType(), 'N');
  EXPECT_EQ(group->getClearValues(), 'Y');
  EXPECT_EQ(group->getCntlField(), 0x11);
  EXPECT_EQ(group->getStatus(), dch::kStatusTemplate);
}

// Each text must set the error flag and trace the stated message. The expected strings are
// fragments, so a case can leave out the parts of the message it does not care about.
TEST_F(GroupTest, RegistrationTextsThatFail) {
  // One character over the limit, to pair with longestName, which is exactly at the limit and must
  // be accepted further down.
  std::string tooLongName(dch::kAttrNameLimit + 1, 'N');
  std::string longestName(dch::kAttrNameLimit, 'N');
  std::string sixtyFive;
  // Builds "A0,D,4,e,f,h;" up to "A64,...", which is 65 definitions, one more than the 64 the
  // error message names.
  for (int i = 0; i < 65; ++i) sixtyFive += "A" + std::to_string(i) + ",D,4,e,f,h;";
  struct Case {
    const char* title;
    char groupType;
    std::string text;
    const char* error;
  } cases[] = {
      {"missing type", 'P', "A", "Error: typeStr was NULL."},
      {"missing length", 'P', "A,C", "Error: lenStr was NULL."},
      {"missing ENUM", 'P', "A,C,4", "Error: ENUM was NULL."},
      {"missing format", 'P', "A,C,4,e", "Error: formatText was NULL."},
      {"missing help", 'P', "A,C,4,e,f", "Error: helpText was NULL."},
      {"empty help after the comma", 'P', "A,C,4,e,f,", "Error: helpText was NULL."},
      {"missing part in the second definition", 'P', "A,C,4,e,f,h;B,C,4", "Error: ENUM was NULL."},
      {"empty definition", 'P', "A,C,4,e,f,h;;B,C,4,e,f,h", "Error: name was NULL."},
      {"group type X", 'X', "A,C,4,e,f,h", "Error: Invalid Data Type <X>"},
      {"name too long", 'P', tooLongName + ",D,4,e,f,h", "length > 201"},
      {"unknown type letter", 'P', "A,X,4,e,f,h", "type <X> is not one of"},
      {"type letter the data handler knows but nothing stores", 'K', "A,I,4,e,f,h",
       "type <I> is not one of"},
      {"lower-case type letter", 'P', "A,d,4,e,f,h", "type <d> is not one of"},
      {"empty type", 'P', "A,,4,e,f,h", "is not one of"},
      {"length 0", 'P', "A,D,0,e,f,h", "length <0> is outside 1 to 8192"},
      {"negative length", 'P', "A,D,-4,e,f,h", "length <-4> is outside"},
      {"length not a number", 'P', "A,D,abc,e,f,h", "length <abc> is outside"},
      {"length above 16 bits", 'P', "A,D,65540,e,f,h", "length <65540> is outside"},
      {"length huge", 'P', "A,D,99999999999999999999,e,f,h", "is outside"},
      {"length above the values buffer", 'P', "A,D,8193,e,f,h", "length <8193> is outside 1 to 8192"},
      {"too many definitions", 'P', sixtyFive,
       "Error: Attribute count <65> exceeds maximum allowed number of attributes <64>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    // The capture has to exist before the group does, because the errors are traced while the
    // constructor parses the text.
    TraceCapture trace("error");
    auto group = make(c.groupType, c.text);
    EXPECT_TRUE(group->getError());
    // On failure the first captured line is printed, so that a wrong message can be told from a
    // missing one.
    EXPECT_TRUE(trace.contains(c.error)) << (trace.lines().empty() ? "" : trace.lines()[0].text);
  }
  // The limits themselves are allowed.
  EXPECT_FALSE(make('P', longestName + ",D,4,e,f,h")->getError());
  // A final ; does not start another definition: 64 definitions that each end in one count as 64,
  // not 65.
  std::string sixtyFour;
  for (int i = 0; i < 64; ++i) sixtyFour += "A" + std::to_string(i) + ",D,4,e,f,h;";
  auto full = make('P', sixtyFour);
  EXPECT_FALSE(full->getError());
  EXPECT_EQ(full->getNoOfElements(), 64);
}

// A provider can send a registration text of megabytes; definitions past the limit must not each
// get their storage before the group is refused.
TEST_F(GroupTest, DefinitionsPastTheLimitAreCountedButNotBuilt) {
  // Each of these definitions asks for 8192 bytes. With one extra byte of storage per attribute,
  // building all 2000 would take 2000 * 8193, about 16.4 million bytes, for a group that is
  // refused anyway.
  std::string text;
  for (int i = 0; i < 2000; ++i) text += "A" + std::to_string(i) + ",D,8192,e,f,h;";
  struct Case {
    const char* title;
    std::string text;
    const char* error;
  } cases[] = {
      {"long text", text,
       "Error: Attribute count <2000> exceeds maximum allowed number of attributes <64>"},
      {"a later definition still has its parts checked", text + "B,C,4", "Error: ENUM was NULL."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    TraceCapture trace("error");
    auto group = make('P', c.text);
    EXPECT_TRUE(group->getError());
    // The first case must report 2000, so counting goes on after building has stopped. The second
    // must report the missing ENUM of its last definition, so checking the parts goes on too.
    EXPECT_TRUE(trace.contains(c.error));
    // The attributes built before the limit was reached may remain in the refused group, so just
    // the upper bound is checked.
    EXPECT_LE(group->attributes().size(), static_cast<size_t>(options_.maxAttrsPerTable));
  }
}

// An invalid group type is found before the text is looked at, hence no elements. The handle is
// taken all the same: if the refused group has handle 7, the next one gets 8.
TEST_F(GroupTest, GroupTypeErrorParsesNothingButTakesAHandle) {
  auto bad = make('X', "A,D,4,e,f,h");
  EXPECT_EQ(bad->getNoOfElements(), 0);
  auto good = make('P', "A,D,4,e,f,h");
  EXPECT_EQ(good->getHandle(), bad->getHandle() + 1);
}

// The largest accepted length is the smaller of the values buffer size and 32767, the largest
// signed 16-bit number. A buffer of 100 gives the range 1 to 100, and one of 65536 gives 1 to
// 32767.
TEST_F(GroupTest, DeclaredLengthIsBoundByValuesBufferAnd16Bits) {
  struct Case {
    int32_t valuesBufSize;
    const char* length;
    const char* error;  // null when accepted
  } cases[] = {
      {100, "100", nullptr},
      {100, "101", "length <101> is outside 1 to 100"},
      {65536, "32767", nullptr},
      {65536, "32768", "length <32768> is outside 1 to 32767"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.valuesBufSize) + "/" + c.length);
    // Set before make, since the length is checked while the group is being built.
    options_.valuesBufSize = c.valuesBufSize;
    TraceCapture trace("error");
    auto group = make('P', std::string("A,D,") + c.length + ",e,f,h");
    EXPECT_EQ(group->getError(), c.error != nullptr);
    if (c.error != nullptr) {
      EXPECT_TRUE(trace.contains(c.error));
    } else {
      // An attribute gets one byte more storage than its declared length, so a length of 100 gives
      // 101.
      EXPECT_EQ(group->attributes()[0]->storageSize(), std::stoul(c.length) + 1);
    }
  }
}

// ---- values by name ------------------------------------------------------------------------

TEST_F(GroupTest, SetAttrValueFindsTheAttributeAndStoresTheControlField) {
  auto group = make('P', "A,D,4,e,f,h;A,D,8,e,f,second A;B,C,4,e,f,h");
  EXPECT_EQ(set(*group, "A", std::string("xy")), 0);
  EXPECT_EQ(group->attributes()[0]->getDataLength(), 2);  // the first of two equal names
  // The second A was not touched and still reports the 8 bytes of its initial value.
  EXPECT_EQ(group->attributes()[1]->getDataLength(), 8);
  EXPECT_EQ(group->getAttrType("B"), 'C');
  EXPECT_EQ(group->getAttrType("b"), '?');  // names are compared exactly
  EXPECT_EQ(group->getAttrType(nullptr), '?');

  EXPECT_EQ(group->setAttrValue(0xDD, "NOPE", "x", 1), 1);
  EXPECT_EQ(group->getCntlField(), 0xDD);  // stored whatever the outcome
  EXPECT_EQ(group->setAttrValue(0xFF, nullptr, nullptr, 0), 1);
  EXPECT_EQ(group->getCntlField(), 0xFF);
  // A known name does not help when the value pointer is null: the call is refused with 1.
  EXPECT_EQ(group->setAttrValue(0x11, "A", nullptr, 0), 1);
}

// ---- averages ------------------------------------------------------------------------------

TEST_F(GroupTest, AverageAttributeStoresTheRunningAverage) {
  struct Case {
    const char* title;
    std::vector<int16_t> samples;
    std::vector<int32_t> stored;
  } cases[] = {
      {"10, 20, 30", {10, 20, 30}, {10, 15, 20}},
      {"10, -30 restarts", {10, -30}, {10, -10}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    // A new group for each case, because the samples of an earlier case would otherwise enter the
    // average.
    auto group = make('S', "LOAD,A,2,e,f,h");
    std::vector<int32_t> stored;
    for (int16_t sample : c.samples) {
      ASSERT_EQ(set(*group, "LOAD", int16Bytes(sample)), 0);
      stored.push_back(storedInt(*group, "LOAD"));
    }
    EXPECT_EQ(stored, c.stored);
  }
}

// The 4-byte 1000 does not fit an attribute of 2 bytes and must leave no trace in the average.
// After 10 and 20 the result is 30 / 2 = 15 with 2 samples; had the dropped value counted, it
// would be 1030 / 3 with 3.
TEST_F(GroupTest, DroppedValueIsNoSample) {
  TraceCapture trace("error");
  auto group = make('P', "LOAD,A,2,e,f,h");
  set(*group, "LOAD", int16Bytes(10));
  set(*group, "LOAD", int32Bytes(1000));  // does not fit 2 bytes
  EXPECT_EQ(storedInt(*group, "LOAD"), 10);
  set(*group, "LOAD", int16Bytes(20));
  EXPECT_EQ(storedInt(*group, "LOAD"), 15);
  EXPECT_EQ(group->findAttribute("LOAD")->ownAverage().numberOfSamples, 2);
}

// A sample goes to the record of the key values present when it arrives, so HOST and PORT are set
// before LOAD in each step. The host h1 with port 80 sees 10, 20 and 30 and ends at 20,
// undisturbed by the samples for h2 or for port 81 in between.
TEST_F(GroupTest, KeyedAveragesAreKeptPerKeyCombination) {
  auto group = make('K', "@HOST,D,8,e,f,h;@PORT,D,5,e,f,h;LOAD,A,4,e,f,h");
  struct Step {
    const char* host;
    const char* port;
    int32_t load;
    int32_t stored;
  } steps[] = {
      {"h1", "80", 10, 10}, {"h2", "80", 100, 100}, {"h1", "81", 7, 7},
      {"h1", "80", 20, 15}, {"h2", "80", 200, 150}, {"h1", "80", 30, 20},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(std::string(step.host) + ":" + step.port);
    set(*group, "HOST", std::string(step.host));
    set(*group, "PORT", std::string(step.port));
    set(*group, "LOAD", int32Bytes(step.load));
    EXPECT_EQ(storedInt(*group, "LOAD"), step.stored);
  }
  const auto& records = group->findAttribute("LOAD")->averageRecords();
  // The initial blanks of HOST and PORT never served as keys: values arrived first.
  ASSERT_EQ(records.size(), 3u);
  // Keys are numbered from 1 in definition order, and the front record is the one opened first.
  EXPECT_EQ(*records.front().getKey(1), "h1");
  EXPECT_EQ(*records.front().getKey(2), "80");
  EXPECT_EQ(records.front().getNumberOfSamples(), 3);
}

// The sixth key is changed between the two samples. Since it takes no part in the match, both
// samples fall into one record and average to (10 + 20) / 2 = 15.
TEST_F(GroupTest, KeyListOfSixIsMatchedOnItsFirstFive) {
  std::string text;
  for (int i = 1; i <= 6; ++i) text += "@K" + std::to_string(i) + ",D,4,e,f,h;";
  text += "LOAD,A,4,e,f,h";
  auto group = make('N', text);
  for (int i = 1; i <= 6; ++i) set(*group, ("K" + std::to_string(i)).c_str(), std::string("v"));
  set(*group, "LOAD", int32Bytes(10));
  set(*group, "K6", std::string("other"));
  set(*group, "LOAD", int32Bytes(20));
  EXPECT_EQ(storedInt(*group, "LOAD"), 15);
  EXPECT_EQ(group->findAttribute("LOAD")->averageRecords().size(), 1u);
}

// With no key attribute in the text all samples share the single record: (10 + 20 + 30) / 3 = 20.
TEST_F(GroupTest, KeyedGroupWithoutKeysKeepsOneRecord) {
  for (char type : {'K', 'N'}) {
    SCOPED_TRACE(std::string(1, type));
    auto group = make(type, "LOAD,A,4,e,f,h");
    set(*group, "LOAD", int32Bytes(10));
    set(*group, "LOAD", int32Bytes(20));
    set(*group, "LOAD", int32Bytes(30));
    EXPECT_EQ(storedInt(*group, "LOAD"), 20);
    EXPECT_EQ(group->findAttribute("LOAD")->averageRecords().size(), 1u);
  }
}

// Clearing a keyed group leaves HOST without a value, and a key without a value is left out of the
// key list. The sample 50 therefore opens a record with no keys; counted under h1 it would have
// given (10 + 50) / 2 = 30.
TEST_F(GroupTest, AbsentKeysDoNotCount) {
  auto group = make('K', "@HOST,D,4,e,f,h;LOAD,A,4,e,f,h");
  set(*group, "HOST", std::string("h1"));
  set(*group, "LOAD", int32Bytes(10));
  group->clearAttrValues();  // HOST absent now
  set(*group, "LOAD", int32Bytes(50));
  EXPECT_EQ(storedInt(*group, "LOAD"), 50);  // the keyless series, not h1's
  const auto& records = group->findAttribute("LOAD")->averageRecords();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_TRUE(records.back().keys().empty());
  // The search for the first key skips HOST while it has no value and finds it again as soon as
  // one is set.
  EXPECT_EQ(group->getNextKeyAttr(nullptr), nullptr);
  set(*group, "HOST", std::string("h1"));
  EXPECT_EQ(group->getNextKeyAttr(nullptr), group->findAttribute("HOST"));
}

// ---- data message --------------------------------------------------------------------------

// One field of a decoded message; integers are read while the reader's field is alive.
struct DecodedField {
  uint16_t tag;
  uint32_t length;
  std::string bytes;  // the raw bytes (texts)
  int32_t number;     // the integer, for 2- and 4-byte integer fields
};

// Decodes a data message: DCH_sourceName (when `withSource`), DCH_controlField, then one
// DCH_value per entry of `valueTypes`, each read with its type letter.
std::vector<DecodedField> decode(const uint8_t* message, int32_t length,
                                 const std::vector<char>& valueTypes, bool withSource) {
  std::vector<DecodedField> decoded;
  DchMessageReader reader(message, static_cast<size_t>(length), 4);
  // Without a source name the control field is the first field and the values start at index 1;
  // with one they start at index 2.
  size_t headerFields = withSource ? 2 : 1;
  for (size_t index = 0;; ++index) {
    char type = 0;
    // The reader needs the type letter before it reads a value. With a source name, field 2 takes
    // valueTypes[0]. The header fields and fields beyond the list are read with type 0.
    if (index >= headerFields && index - headerFields < valueTypes.size()) {
      type = valueTypes[index - headerFields];
    }
    DchField field;
    int tag = reader.next(&field, type);
    // A negative result is an error and fails the test, while 0 is the regular end. Both leave the
    // loop, so a broken message cannot keep it running.
    EXPECT_GE(tag, 0);
    if (tag <= 0) break;
    // Length 2 is read as a 16-bit integer and any other length as a 32-bit one, for texts too.
    // For a text field just the bytes mean something, not the number.
    decoded.push_back({field.tag, field.length, std::string(field.bytes()),
                       field.length == 2 ? field.asInt16() : field.asInt32()});
  }
  return decoded;
}

// One attribute of each type letter, with values chosen to show how length is handled: a 2-byte
// value in a 4-byte G is sent with 2 bytes, and "toolong" in an O of 3 is cut to "too".
TEST_F(GroupTest, DataMessageCarriesEveryValueInDefinitionOrder) {
  auto group = make('P',
                    "AV,A,2,e,f,h;CNT,C,4,e,f,h;GA,G,4,e,f,h;SW,S,2,e,f,h;DISP,D,6,e,f,h;"
                    "OBJ,O,3,e,f,h;UNI,U,4,e,f,h;TIME,T,16,e,f,h;WIDE,A,8,e,f,h");
  set(*group, "AV", int16Bytes(-5));
  set(*group, "CNT", int32Bytes(123456));
  set(*group, "GA", int16Bytes(300));  // 2 bytes into 4: sent with 2
  set(*group, "SW", int16Bytes(1));
  set(*group, "DISP", std::string("abc"));
  set(*group, "OBJ", std::string("toolong"));
  set(*group, "UNI", std::string("\xE2\x82\xAC"));
  set(*group, "TIME", std::string("1240101120000000"));
  // No attribute has this name, so no value changes, but 0xDD becomes the control field that the
  // message has to carry.
  group->setAttrValue(0xDD, "NONE", "x", 1);

  // Filled with a marker byte so that a write past the end of the message shows in the last check.
  std::vector<uint8_t> buffer(8192, 0xAB);
  int32_t length = group->getAttrValues(buffer.data(), buffer.size(), "SRC1");
  ASSERT_GT(length, 0);
  // The size computed beforehand must equal the bytes written, since callers can use it to provide
  // a buffer.
  EXPECT_EQ(static_cast<size_t>(length), group->dataMessageSize("SRC1"));
  std::vector<char> types = {'A', 'C', 'G', 'S', 'D', 'O', 'U', 'T', 'A'};
  auto decoded = decode(buffer.data(), length, types, true);
  // The source name, the control field and nine values. This must stop the test on a mismatch,
  // because the checks below index up to 10.
  ASSERT_EQ(decoded.size(), 11u);
  EXPECT_EQ(decoded[0].tag, dch::DCH_sourceName);
  EXPECT_EQ(decoded[0].bytes, "SRC1");
  EXPECT_EQ(decoded[1].tag, dch::DCH_controlField);
  EXPECT_EQ(static_cast<uint16_t>(decoded[1].number), 0xDD);
  for (size_t i = 2; i < decoded.size(); ++i) EXPECT_EQ(decoded[i].tag, dch::DCH_value);
  EXPECT_EQ(decoded[2].length, 2u);
  EXPECT_EQ(decoded[2].number, -5);
  EXPECT_EQ(decoded[3].number, 123456);
  EXPECT_EQ(decoded[4].length, 2u);
  EXPECT_EQ(decoded[4].number, 300);
  EXPECT_EQ(decoded[5].number, 1);
  EXPECT_EQ(decoded[6].bytes, "abc");
  EXPECT_EQ(decoded[7].bytes, "too");
  EXPECT_EQ(decoded[8].bytes, "\xE2\x82\xAC");
  EXPECT_EQ(decoded[9].bytes, "1240101120000000");
  // No storage for an A of 8 bytes: a zero value of the declared length.
  EXPECT_EQ(decoded[10].bytes, std::string(8, '\0'));
  // Nothing written past the message.
  EXPECT_EQ(buffer[static_cast<size_t>(length)], 0xAB);
}

// A null source name leaves that field out instead of sending it empty, so the control field comes
// first. D1 was never set and goes out as its initial two blanks.
TEST_F(GroupTest, DataMessageWithoutSourceName) {
  auto group = make('P', "D1,D,2,e,f,h");
  std::vector<uint8_t> buffer(64);
  int32_t length = group->getAttrValues(buffer.data(), buffer.size(), nullptr);
  auto decoded = decode(buffer.data(), length, {'D'}, false);
  ASSERT_EQ(decoded.size(), 2u);
  EXPECT_EQ(decoded[0].tag, dch::DCH_controlField);
  EXPECT_EQ(static_cast<uint16_t>(decoded[0].number), 0x11);
  EXPECT_EQ(decoded[1].bytes, "  ");
}

// After a clear, the values of a keyed group are absent and are sent as fields of length 0. They
// keep their place in the message, so the receiver still matches values by position; N, set again,
// carries 10 between two empty ones.
TEST_F(GroupTest, ClearInKeyedGroupSendsEmptyValuesUntilNewOnesArrive) {
  auto group = make('K', "@HOST,D,4,e,f,h;N,C,4,e,f,h;T1,T,16,e,f,h");
  set(*group, "HOST", std::string("h1"));
  set(*group, "N", int32Bytes(9));
  EXPECT_EQ(group->clearAttrValues(), 0);
  set(*group, "N", int32Bytes(10));
  std::vector<uint8_t> buffer(256);
  int32_t length = group->getAttrValues(buffer.data(), buffer.size(), nullptr);
  auto decoded = decode(buffer.data(), length, {'D', 'C', 'T'}, false);
  ASSERT_EQ(decoded.size(), 4u);
  EXPECT_EQ(decoded[1].length, 0u);
  EXPECT_EQ(decoded[2].number, 10);
  EXPECT_EQ(decoded[3].length, 0u);
}

// In the other group types a clear gives each attribute a default of its full length instead of
// removing the value: 0 for C, blanks for D and a 16-digit time for T.
TEST_F(GroupTest, ClearInOtherGroupsSendsZerosBlanksAndTheTime) {
  for (char type : {'P', 'E', 'S', 'N'}) {
    SCOPED_TRACE(std::string(1, type));
    auto group = make(type, "N,C,4,e,f,h;D1,D,4,e,f,h;T1,T,16,e,f,h");
    set(*group, "N", int32Bytes(9));
    set(*group, "D1", std::string("abcd"));
    set(*group, "T1", std::string("0000000000000000"));
    group->clearAttrValues();
    std::vector<uint8_t> buffer(256);
    int32_t length = group->getAttrValues(buffer.data(), buffer.size(), nullptr);
    auto decoded = decode(buffer.data(), length, {'C', 'D', 'T'}, false);
    ASSERT_EQ(decoded.size(), 4u);
    EXPECT_EQ(decoded[1].number, 0);
    EXPECT_EQ(decoded[2].bytes, "    ");
    EXPECT_EQ(decoded[3].bytes.size(), 16u);
    // T1 was set to zeros before the clear, so a difference proves that the clear wrote a time.
    // The time itself is not compared, just that it is made of digits.
    EXPECT_NE(decoded[3].bytes, "0000000000000000");
    EXPECT_EQ(decoded[3].bytes.find_first_not_of("0123456789"), std::string::npos);
  }
}

// The buffer must be larger than the message, not merely as large. The size here is 4 + 9 + 8 + 16
// + 10 = 47, with 6 bytes in front of each field's data, so 47 bytes are refused and 48 are
// enough.
TEST_F(GroupTest, BufferExactlyFullIsRefusedWithoutWriting) {
  auto group = make('P', "D1,D,10,e,f,h;N,C,4,e,f,h");
  size_t size = group->dataMessageSize("SRC");
  ASSERT_EQ(size, 4u + (6 + 3) + (6 + 2) + (6 + 10) + (6 + 4));
  std::vector<uint8_t> buffer(size, 0xAB);
  EXPECT_EQ(group->getAttrValues(buffer.data(), size, "SRC"), -1);
  // The size is checked before the first byte is written, so a refused buffer keeps its content.
  EXPECT_EQ(buffer, std::vector<uint8_t>(size, 0xAB));
  EXPECT_EQ(group->getAttrValues(buffer.data(), size - 1, "SRC"), -1);
  std::vector<uint8_t> roomier(size + 1);
  EXPECT_EQ(group->getAttrValues(roomier.data(), roomier.size(), "SRC"),
            static_cast<int32_t>(size));
}

// An empty vector asks the group to size it, and it ends up larger than the message because an
// exactly full buffer would be refused. A vector that already has a size keeps it.
TEST_F(GroupTest, EmptyVectorIsSizedForTheMessage) {
  auto group = make('P', "D1,D,10,e,f,h");
  std::vector<uint8_t> buffer;
  int32_t length = group->getAttrValues(buffer, "SOURCE");
  ASSERT_GT(length, 0);
  EXPECT_GT(buffer.size(), static_cast<size_t>(length));
  auto decoded = decode(buffer.data(), length, {'D'}, true);
  ASSERT_EQ(decoded.size(), 3u);
  EXPECT_EQ(decoded[0].bytes, "SOURCE");
  // A vector that is too small is refused like any buffer.
  std::vector<uint8_t> small(10);
  EXPECT_EQ(group->getAttrValues(small, "SOURCE"), -1);
}

// Type U has no default to send in place of an absent value, so the whole message fails with -1
// and the group's error flag is set as well.
TEST_F(GroupTest, AbsentValueOfTypeWithoutDefaultFailsTheMessage) {
  TraceCapture trace("error");
  auto group = make('P', "U1,U,4,e,f,h");
  // The lookup hands out a const entry, so the cast is needed to take the value away directly.
  const_cast<attrInfoEntry*>(group->findAttribute("U1"))->setValueIgnore();
  std::vector<uint8_t> buffer(64);
  EXPECT_EQ(group->getAttrValues(buffer.data(), buffer.size(), nullptr), -1);
  EXPECT_TRUE(group->getError());
  EXPECT_TRUE(trace.contains("Error: Don't know how to handle attrType of U"));
}

// ---- help ----------------------------------------------------------------------------------

TEST_F(GroupTest, AttributeHelpText) {
  auto group = make('P', "A,D,4,enA,fmA,help A;B,C,4,enB,fmB,help B");
  std::string text;
  EXPECT_EQ(group->getAttributeHelp(&text), 0);
  EXPECT_EQ(text, "A,help A,fmA,enA,B,help B,fmB,enB:");

  auto empty = make('P', "");
  EXPECT_EQ(empty->getAttributeHelp(&text), 0);
  EXPECT_EQ(text, "");
}

// On failure the caller's string keeps its old content, so the return value has to be checked
// before the text is used.
TEST_F(GroupTest, AttributeHelpOverTheLimitFails) {
  options_.valuesBufSize = 8192;
  std::string help(dch::kAttributeHelpLimit, 'h');
  TraceCapture trace("error");
  auto group = make('P', "A,D,4,e,f," + help);
  std::string text = "unchanged";
  EXPECT_EQ(group->getAttributeHelp(&text), 1);
  EXPECT_EQ(text, "unchanged");
  EXPECT_TRUE(trace.contains("Error: 4096 byte limit exceeded for help buffer"));
  // Name, format and ENUM take one character each, so with this help the four parts add up to
  // exactly the limit. The separators and the colon make the returned text 4 characters longer,
  // and it is still accepted.
  auto fits = make('P', "A,D,4,e,f," + help.substr(0, dch::kAttributeHelpLimit - 3));
  EXPECT_EQ(fits->getAttributeHelp(&text), 0);
}

}  // namespace
