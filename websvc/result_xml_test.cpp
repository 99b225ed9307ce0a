// Result output read back with expat: every type of value, enumerations, scale, texts that would
// break markup, element names that are no XML names, nested RESULTS tables.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/hub/sql1.h"
#include "websvc/catalog.h"
#include "websvc/hub.h"
#include "websvc/request.h"
#include "websvc/testsupport/engine_fixture.h"
#include "websvc/testsupport/recording_response.h"
#include "websvc/testsupport/xml_reply.h"

namespace {

// Result columns with their data, as a hub request describes them.
class Row {
 public:
  // Builds one column whose data, name and lengths point into strings this Row owns, so the Row
  // must outlive every use of its descriptors.
  Row& add(const char* name, int type, std::string data, uint16_t maxLength = 64) {
    names_.push_back(std::make_unique<std::string>(name));
    data_.push_back(std::make_unique<std::string>(std::move(data)));
    // Pads with zero bytes up to maxLength but never cuts: "too long" with a maximum of 4 keeps
    // its 8 bytes, which gives a column whose length exceeds its maximum.
    data_.back()->resize(std::max<size_t>(data_.back()->size(), maxLength));
    SQL1_Column column{};
    column.type = static_cast<int16_t>(type);
    // Measured after the padding, which does not count for texts because lengthOf stops at the
    // first zero byte: "var" in its 64 bytes still has length 3.
    column.length = static_cast<uint16_t>(std::min<size_t>(lengthOf(type, *data_.back()), 65535));
    column.maxLength = maxLength;
    column.data = reinterpret_cast<unsigned char*>(data_.back()->data());
    column.nameLength = static_cast<uint16_t>(names_.back()->size());
    column.name = names_.back()->c_str();
    columns_.push_back(column);
    return *this;
  }
  Row& length(uint16_t value) {
    columns_.back().length = value;
    return *this;
  }
  // columns_.data() holds only until the next add, which may move the vector, so the descriptors
  // are taken once the row is complete.
  SQL1_Descriptors descriptors() {
    return SQL1_Descriptors{static_cast<int16_t>(columns_.size()), columns_.data()};
  }

 private:
  // The binary types need fixed sizes because their bytes may hold zeros: 4250 is 9A 10 00 00 on a
  // little-endian machine, and strlen would stop after 2 of the 4.
  static size_t lengthOf(int type, const std::string& data) {
    if (type == 496) return 4;
    if (type == 500) return 2;
    if (type == 480) return 8;
    return std::strlen(data.c_str());
  }
  // Each string has its own allocation: a short text is often stored inside the string object
  // itself, so growing a plain vector of strings would move it and leave the column pointers
  // dangling.
  std::vector<std::unique_ptr<std::string>> names_;
  std::vector<std::unique_ptr<std::string>> data_;
  std::vector<SQL1_Column> columns_;
};

// The value's bytes in the machine's own order; the explicit size keeps the zero bytes.
std::string bytes(int32_t value) { return std::string(reinterpret_cast<char*>(&value), 4); }
std::string bytes16(int16_t value) { return std::string(reinterpret_cast<char*>(&value), 2); }
std::string bytesReal(double value) { return std::string(reinterpret_cast<char*>(&value), 8); }

WSQL_Enum enumeration(const char* name, const char* value) {
  WSQL_Enum entry(name, nullptr);
  entry.addVali(value);
  return entry;
}

// Pairs the column names a hub result carries with the attribute names that the tests look up as
// elements in the reply.
std::unique_ptr<WSQL_Table> table() {
  auto table = std::make_unique<WSQL_Table>("SMP.SMPDISK", "Sample_Disk", "SMPATR01");
  auto add = [&](const char* name, const char* attribute, int type, int scale = 0,
                 std::vector<WSQL_Enum> enums = {}) {
    auto column = std::make_unique<WSQL_Column>(name, attribute, false);
    column->SetType(type);
    column->SetScale(scale);
    column->SetEnumerations(std::move(enums));
    table->AddColumn(std::move(column));
  };
  add("STATUS", "Status", 496, 0, {enumeration("Up", "1"), enumeration("Down", "2")});
  add("PCT", "Pct", 496, 2);
  add("SMALL", "Small", 500);
  add("TEXT", "Text", 452);
  add("STATE", "State", 452, 0, {enumeration("Online", "Y")});
  add("UNI", "Uni", 1022);
  add("VAR", "Var", 448);
  add("VSTATE", "VState", 448, 0, {enumeration("Online", "Y")});
  add("NVAR", "NVar", 1018);
  add("REAL", "Real", 480);
  // The enumeration value is hexadecimal text: the data 10 has to match "a" to come out as Ten.
  add("CODE", "Code", 1008, 0, {enumeration("Ten", "a")});
  add("ODD", "Odd <name>", 452);
  return table;
}

class ResultXmlTest : public ::testing::Test {
 protected:
  // Runs once, before the first test; the dynamic table test dereferences the catalog's
  // SMP.SMPDISK and so needs it loaded.
  static void SetUpTestSuite() { engine_testing::fixtureCatalog(); }
  void SetUp() override {
    request_.setTableForTest(table());
    writer_.getBuffer()->clear();
  }
  // Matches the row's columns to the table first, since writeRow takes the list that
  // cacheAttributes fills. The DATA element gives the several column elements the single root that
  // XML demands, and text_ keeps the raw reply for failure messages.
  XmlReply write(Row& row) {
    SQL1_Descriptors descriptors = row.descriptors();
    std::vector<const WSQL_Column*> columns;
    request_.cacheAttributes(columns, descriptors);
    writer_.appendText("<DATA>");
    request_.writeRow(descriptors, columns);
    writer_.appendText("</DATA>");
    text_ = writer_.getBuffer()->data();
    return parseXmlReply(text_);
  }

  // Declared before request_, as is writer_, because members are built in this order and request_
  // is given the addresses of both.
  WSQL_Hub hub_{"HUB_ALPHA", "soap", "alpha"};
  RecordingResponse writer_;
  WSQL_Request request_{&hub_, &writer_};
  std::string text_;
};

TEST_F(ResultXmlTest, EveryTypeIsWrittenAsItsText) {
  Row row;
  // The name has a prefix and the type is 497, while the table says STATUS and 496; the column
  // must still be found and its 2 written as Down.
  row.add("SMP.STATUS", 497, bytes(2))
      .add("PCT", 496, bytes(4250))
      .add("SMALL", 500, bytes16(-3))
      .add("TEXT", 452, "plain   ")
      .add("STATE", 452, "Y")
      .add("UNI", 1022, "Daten Ü  ")
      .add("VAR", 448, "var")
      .add("VSTATE", 448, "Y  ")
      .add("NVAR", 1018, "nvar")
      .add("REAL", 480, bytesReal(-2.5))
      .add("CODE", 1008, bytes(10));
  XmlReply reply = write(row);
  ASSERT_TRUE(reply.wellFormed) << reply.error << "\n" << text_;
  EXPECT_EQ(reply.texts("Status"), std::vector<std::string>{"Down"});
  // The type attribute stays number even though the text is now an enumeration name.
  EXPECT_EQ(reply.first("Status")->attributes.at("dt"), "number");
  // Scale 2 puts the point before the last two digits: 4250 becomes 42.50.
  EXPECT_EQ(reply.texts("Pct"), std::vector<std::string>{"42.50"});
  EXPECT_EQ(reply.texts("Small"), std::vector<std::string>{"-3"});
  EXPECT_EQ(reply.texts("Text"), std::vector<std::string>{"plain"});
  EXPECT_EQ(reply.texts("State"), std::vector<std::string>{"Online"});
  EXPECT_EQ(reply.texts("Uni"), std::vector<std::string>{"Daten Ü"});
  EXPECT_EQ(reply.texts("Var"), std::vector<std::string>{"var"});
  // A VARCHAR value is character data like CHAR: it takes its enumeration name.
  EXPECT_EQ(reply.texts("VState"), std::vector<std::string>{"Online"});
  EXPECT_EQ(reply.texts("NVar"), std::vector<std::string>{"nvar"});
  EXPECT_EQ(reply.texts("Real"), std::vector<std::string>{"-2.5"});
  EXPECT_EQ(reply.texts("Code"), std::vector<std::string>{"Ten"});
}

TEST_F(ResultXmlTest, MarkupAndControlCharactersCannotBreakTheReply) {
  Row row;
  row.add("TEXT", 452, "a]]>b<c>&\"'")
      .add("UNI", 1022, std::string("x\x01y]]>"))
      .add("VAR", 448, "too long", 4)
      .add("ODD", 452, "v")
      .add("COUNT(*)", 496, bytes(7))
      .add("(*)", 452, "w");
  XmlReply reply = write(row);
  ASSERT_TRUE(reply.wellFormed) << reply.error << "\n" << text_;
  EXPECT_EQ(reply.texts("Text"), std::vector<std::string>{"a]]>b<c>&\"'"});
  // XML 1.0 allows no character 1, even escaped, so it comes back as U+FFFD, whose UTF-8 bytes are
  // EF BF BD.
  EXPECT_EQ(reply.texts("Uni"), std::vector<std::string>{"x\xEF\xBF\xBDy]]>"});
  EXPECT_EQ(reply.texts("Var"), std::vector<std::string>{""}) << "longer than its maximum";
  // Characters that cannot stand in an element name are dropped, so "Odd <name>" becomes Oddname.
  EXPECT_EQ(reply.texts("Oddname"), std::vector<std::string>{"v"});
  // The table has no such column, so the element takes its name from the result column, cleaned
  // the same way.
  EXPECT_EQ(reply.texts("COUNT"), std::vector<std::string>{"7"});
  // Nothing of "(*)" survives the cleaning, so the fallback name COLUMN is used.
  EXPECT_EQ(reply.texts("COLUMN"), std::vector<std::string>{"w"});
}

// The table starts without columns, so the one in the row must be added while the row is written,
// under its name without the SMP prefix.
TEST_F(ResultXmlTest, ADynamicTableLearnsColumnsOnItsOwnCopy) {
  auto dynamic = std::make_unique<WSQL_Table>("SMP.SMPDISK", "Sample_Disk", kDynamicObjectSource);
  dynamic->SetDynamic(true);
  request_.setTableForTest(std::move(dynamic));
  Row row;
  row.add("SMP.NEWONE", 496, bytes(5));
  XmlReply reply = write(row);
  ASSERT_TRUE(reply.wellFormed);
  EXPECT_EQ(reply.texts("NEWONE"), std::vector<std::string>{"5"});
  ASSERT_NE(request_.getTable()->GetColumn("NEWONE"), nullptr);
  // The catalog's table of the same name must stay unchanged, as it does not belong to this
  // request.
  EXPECT_EQ(WSQL_GetCatalog().GetTable("SMP.SMPDISK")->GetColumn("NEWONE"), nullptr);
}

// In the value ";" ends each item and "~" ends each table's group; the predicate comes first and
// keeps its own text, "<>" included.
TEST_F(ResultXmlTest, AResultsValueOverTwoTablesWritesTwoTableElements) {
  std::string value =
      "*PREDICATE=VALUE(SMPDISK.STATUS) <> 1;SMPDISK.DISKNAME=C:;SMPDISK.STATUS=<2>;~"
      "ISITSTSH.SITNAME=Disk_Low;ISITSTSH.NODE=A&B;~X";
  writer_.appendText("<R>");
  EXPECT_EQ(request_.writeResultColumn(value.data(), value.size()), 0);
  writer_.appendText("</R>");
  text_ = writer_.getBuffer()->data();
  XmlReply reply = parseXmlReply(text_);
  ASSERT_TRUE(reply.wellFormed) << reply.error << "\n" << text_;
  EXPECT_EQ(reply.texts("PREDICATE"), std::vector<std::string>{"VALUE(SMPDISK.STATUS) <> 1"});
  ASSERT_EQ(reply.count("TABLE"), 2u);
  // The value says only SMPDISK, but the element carries the full table name.
  EXPECT_EQ(reply.elements[2].attributes.at("name"), "SMP.SMPDISK");
  EXPECT_EQ(reply.texts("Diskname"), std::vector<std::string>{"C:"});
  EXPECT_EQ(reply.texts("Status"), std::vector<std::string>{"<2>"});
  EXPECT_EQ(reply.texts("Node"), std::vector<std::string>{"A&B"});
}

// In turn: a predicate without its ";", an item without "=", a column without a table, and a
// complete item whose ";" is absent before "~".
TEST_F(ResultXmlTest, MalformedResultsValuesAnswer6) {
  for (std::string value : {std::string("*PREDICATE=x~"), std::string("SMPDISK.DISKNAME~"),
                            std::string("DISKNAME=C:;~"), std::string("SMPDISK.DISKNAME=C:~")}) {
    writer_.getBuffer()->clear();
    EXPECT_EQ(request_.writeResultColumn(value.data(), value.size()), 6) << value;
  }
}

}  // namespace
