/*
 * Writes small ATR texts into temporary directories, runs the parser over them and compares the
 * resulting catalogue, rendered as text by catalogText, with the expected text. Most cases go
 * through readAtr, which gives each text a new parser and catalogue so that nothing carries over
 * from one case to the next. Cases about several files or directories call parseDir on one shared
 * catalogue, where the reading order decides the order of columns and which file a table is
 * credited to. Where bad input leaves no mark in the catalogue, a TraceCapture set up before the
 * read checks the message instead. The tests of the directory variables change the process
 * environment and therefore use a fixture that puts it back.
 */
#include "websvc/attribute_file_parser.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/fileaccess/testsupport/fifo_in_the_way.h"
#include "platform/trace/trace_capture.h"
#include "websvc/testsupport/catalog_text.h"
#include "websvc/testsupport/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using websvc_testing::TempDir;
using namespace std::string_literals;

// Binary mode keeps the bytes as stored, so line ends count in the comparison. A file that does
// not open gives an empty string, which fails the comparison unless the catalogue is empty too.
std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The catalogue that the ATR text `text` gives as the file "TSTATR01".
std::string readAtr(const std::string& text) {
  // The fixed file name is why the expected texts say "file=TSTATR01". An entry at the end of the
  // text has no following "entr" line, so parseFile itself has to finish it at the end of the
  // file.
  TempDir dir;
  dir.write("TSTATR01", text);
  WSQL_Catalog catalog;
  AttributeFileParser parser(catalog);
  EXPECT_EQ(parser.parseFile(dir.string().c_str(), "TSTATR01"), 0);
  return catalogText(catalog);
}

// One entry of table TST.T with column C.
std::string entry(const std::string& application, const std::string& kind, const std::string& opgr,
                  const std::string& name, const std::string& more = "") {
  // The application argument becomes the first half of the table name: "SMP" gives SMP.T. The name
  // line stands before the appl line, so a rule that depends on both can only be settled once the
  // entry is complete. The extra lines come last and still belong to this entry.
  return "entr " + kind + "\nname " + name + "\nappl " + application + "\ntabl T\ncolu C\ntype 2\n" +
         (opgr.empty() ? "" : "opgr " + opgr + "\n") + more;
}

TEST(AttributeFileParser, FixtureDirectoryGivesTheExpectedCatalogue) {
  WSQL_Catalog catalog;
  AttributeFileParser parser(catalog);
  EXPECT_EQ(parser.parseDir(WEBSVC_TESTDATA "/attrlib"), 0);
  EXPECT_EQ(catalogText(catalog), readFile(WEBSVC_TESTDATA "/attrlib.expected"));
}

TEST(AttributeFileParser, TheAgentsGoldenAtrFileReadsBackIntoItsCatalogue) {
  WSQL_Catalog catalog;
  AttributeFileParser parser(catalog);
  ASSERT_EQ(parser.parseFile(AGENT_TESTDATA, "ABCATR01"), 0);
  EXPECT_EQ(catalogText(catalog), readFile(WEBSVC_TESTDATA "/ABCATR01.expected"));
  // The catalogue joins the agent's group and attribute names to the hub's names.
  const WSQL_Table* table = catalog.GetTableByObject("abcappg101");
  // The assertion stops the test here, because the next lines go through the pointer.
  ASSERT_NE(table, nullptr);
  EXPECT_EQ(table->GetName(), "ABC01.ABCG1T01");
  ASSERT_NE(table->GetColumnByAttribute("STATE"), nullptr);
  EXPECT_EQ(table->GetColumnByAttribute("STATE")->GetEnumeration("2"), "Down");
}

TEST(AttributeFileParser, KeywordsMatchByFirstLetterAsWrittenAndTheRestIgnoringCase) {
  struct Case {
    const char* nameLine;
    const char* attribute;  // null: the entry adds nothing
  } cases[] = {
      {"name G.x", "x"},      {"nAME G.x", "x"},     {"names G.x", "x"},
      {"nameXYZ G.x", "x"},   {"NAME G.x", nullptr}, {"Name G.x", nullptr},
      {"\t\tname G.x", "x"},  {"name\tG.x", nullptr}, {"name    G.x  \r", "x"},
      {"nam", nullptr},       {"// name G.x", nullptr}, {"na G.x", nullptr},
  };
  // A name line that does not match leaves the entry without an attribute name, so not even its
  // table is created and the text is empty. In "name<tab>G.x" the keyword is there but the blank
  // that must precede the value is not; leading tabs, by contrast, are skipped.
  for (const Case& c : cases) {
    const std::string text =
        std::string("entr ATTR\n") + c.nameLine + "\nappl TST\ntabl T\ncolu c\ntype 2\n";
    const std::string expected =
        c.attribute == nullptr ? ""
                               : "TST.T[G] file=TSTATR01\n  C[" + std::string(c.attribute) +
                                     "] type=452 scale=0\n";
    EXPECT_EQ(readAtr(text), expected) << c.nameLine;
  }
  // Every other keyword follows the same rule.
  EXPECT_EQ(readAtr("entr ATTR\nname G.x\naPPL tst\ntABLE t\ncOLUMN c\ntYPE 1\nsCALE 3\n"),
            "TST.T[G] file=TSTATR01\n  C[x] type=496 scale=3\n");
  // "Entr" and "Opgr" start with a capital and are ignored, so the entry is neither hidden nor in
  // group 0. Had either line been taken, the application TST has no exemption and the catalogue
  // would be empty.
  EXPECT_EQ(readAtr("Entr HIDDEN\nname G.x\nappl tst\ntabl t\ncolu c\nOpgr 0\n"),
            "TST.T[G] file=TSTATR01\n  C[x] type=0 scale=0\n");
}

TEST(AttributeFileParser, SkipRules) {
  struct Case {
    const char* application;
    const char* kind;  // value of "entr"
    const char* opgr;  // "" for none
    const char* name;
    bool kept;
  } cases[] = {
      {"SMP", "ATTR", "2", "G.A", true},     {"SMP", "attr", "2", "G.A", true},
      {"SMP", "HIDDEN", "2", "G.A", false},  {"Y6HUB", "HIDDEN", "2", "G.A", true},
      {"ZAR", "HIDDEN", "2", "G.A", true},   {"ZEL", "HIDDEN", "2", "G.A", false},
      {"zar", "hidden", "", "G.A", true},    {"SMP", "ATTR", "0", "G.A", false},
      {"SMP", "ATTR", "none", "G.A", false}, {"Y6HUB", "ATTR", "0", "G.A", true},
      {"ZEL", "ATTR", "0", "G.A", true},     {"ZAR", "ATTR", "0", "G.A", true},
      {"ZAR", "HIDDEN", "0", "G.A", true},   {"Y6HUB", "HIDDEN", "0", "G.A", true},
      {"SMP", "ATTR", "2", "G.A.B", false},  {"Y6HUB", "ATTR", "2", "G.A.B", true},
      {"ZAR", "ATTR", "2", "G.A.B", true},   {"Y6HUB", "HIDDEN", "2", "G.A.B", false},
      {"SMP", "OTHER", "2", "G.A", false},   {"Y6HUB", "OTHER", "2", "G.A", false},
      {"SMP", "HIDDEN", "0", "G.A", false},  {"Y6HUB1", "HIDDEN", "2", "G.A", false},
  };
  // Reasons are counted per entry. ZAR with HIDDEN and "opgr 0" is kept, since group 0 does not
  // count for ZAR and one reason remains; Y6HUB with HIDDEN and G.A.B has two and is left out.
  // OTHER leaves the entry out even for Y6HUB. "opgr none" acts like "opgr 0", and Y6HUB1 shows
  // that the application must match as a whole.
  for (const Case& c : cases) {
    const std::string catalog = readAtr(entry(c.application, c.kind, c.opgr, c.name));
    // The catalogue holds at most this one entry, so a text that is not empty means it was kept.
    EXPECT_EQ(!catalog.empty(), c.kept)
        << c.application << " entr " << c.kind << " opgr " << c.opgr << " name " << c.name;
  }
  // A kept name with two points: the object is the part before the first point, the attribute
  // the rest as an identifier.
  EXPECT_EQ(readAtr(entry("Y6HUB", "ATTR", "2", "GROUP.A.B")),
            "Y6HUB.T[GROUP] file=TSTATR01\n  C[AB] type=452 scale=0\n");
}

TEST(AttributeFileParser, InvalidAttributeIsTraced) {
  TraceCapture trace;
  readAtr(entry("SMP", "ATTR", "2", "GROUP.A.B"));
  EXPECT_TRUE(trace.contains("Invalid attribute - GROUP.A.B"));
}

// A FIFO named like an attribute file is refused at once, not waited on (it could have taken an
// ATR file's place after the directory was listed).
TEST(AttributeFileParser, AFifoInAnAttributeFilesPlaceIsRefusedWithoutWaiting) {
  // Opening a FIFO for reading normally blocks until a writer appears. The parser has to return 8
  // without that wait, the same result as for a file that does not open.
  TempDir dir;
  const std::string fifo = dir / "SMPATR";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  WSQL_Catalog catalog;
  AttributeFileParser parser(catalog);
  EXPECT_EQ(fileaccess_testing::returnsWithoutWaitingOn(
                fifo, fileaccess_testing::FifoEnd::kCallReads,
                [&] { return parser.parseFile(dir.string().c_str(), "SMPATR"); }),
            8);
}

TEST(AttributeFileParser, EnumerationPairs) {
  struct Case {
    const char* lines;
    const char* enums;  // as the catalogue text shows them
  } cases[] = {
      {"vale Up\nvali 1\n", " enums=Up:1"},
      {"vali 1\nvale Up\n", " enums=Up:1"},
      {"vale Up\nvali 1\nvali 2\nvale Down\n", " enums=Up:1,Down:2"},
      {"vale A\nvale B\nvali 1\n", ""},
      {"vale A\nvale B\nvali 1\nvale C\n", " enums=C:1"},
      {"vali 1\nvali 2\nvale X\n", ""},
      {"vali 1\nvali 2\nvale X\nvali 3\n", " enums=X:3"},
      {"vale Up\n", ""},
      {"vale \nvali 1\n", ""},
      {"vale  Two words  \r\nvali  2 \r\n", " enums=Two words:2"},
      {"vale Up\nmaxi 3\nvali 1\n", " enums=Up:1"},
  };
  // In "vale A, vale B, vali 1, vale C" the second vale clashes with the pending A and both are
  // dropped; "vali 1" then starts a new pair, which C completes as C:1. The order within a pair is
  // free, and an ignored line such as "maxi 3" does not break it.
  for (const Case& c : cases) {
    EXPECT_EQ(readAtr(entry("SMP", "ATTR", "2", "G.A", c.lines)),
              "SMP.T[G] file=TSTATR01\n  C[A] type=452 scale=0" + std::string(c.enums) + "\n")
        << c.lines;
  }
}

TEST(AttributeFileParser, BrokenPairsAreTraced) {
  TraceCapture trace;
  // There are two clashes: B meets the pending A, then 2 meets the pending 1. Each is traced with
  // the text that was lost and the kind of line that was missing.
  readAtr(entry("SMP", "ATTR", "2", "G.A", "vale A\nvale B\nvali 1\nvali 2\n"));
  EXPECT_TRUE(trace.contains("Error: vale value lost: B"));
  EXPECT_TRUE(trace.contains("Error: vali value missing"));
  EXPECT_TRUE(trace.contains("Error: vali value lost: 2"));
  EXPECT_TRUE(trace.contains("Error: vale value missing"));
}

TEST(AttributeFileParser, AnEnumerationPendingAtTheEndOfAnEntryIsNotCarriedOn) {
  // If "Up" survived the first entry, the "vali 1" of the second would complete it and column D
  // would show Up:1. The second entry has no appl or tabl line and goes into the same table.
  EXPECT_EQ(readAtr(entry("SMP", "ATTR", "2", "G.A", "vale Up\n") +
                    "entr ATTR\nname G.B\ncolu D\ntype 2\nopgr 2\nvali 1\n"),
            "SMP.T[G] file=TSTATR01\n  C[A] type=452 scale=0\n  D[B] type=452 scale=0\n");
}

TEST(AttributeFileParser, TypeNumbers) {
  struct Case {
    const char* value;
    int32_t code;
  } cases[] = {{"1", 496}, {"4", 496}, {"2", 452},  {"3", 452},  {"5", 452},  {"6", 452},
               {"7", 452}, {"8", 452}, {"9", 452},  {"10", 1022}, {"0", 0},   {"11", 0},
               {"-1", 0},  {"abc", 0}, {" 4 ", 496}, {"99999999999", 0}};
  // The entry has no other type line, so code 0 means that the value was not taken. That covers
  // text, negative numbers and 99999999999, which does not fit into 32 bits.
  for (const Case& c : cases) {
    EXPECT_EQ(readAtr("entr ATTR\nname G.A\nappl SMP\ntabl T\ncolu C\ntype " + std::string(c.value) +
                      "\n"),
              "SMP.T[G] file=TSTATR01\n  C[A] type=" + std::to_string(c.code) + " scale=0\n")
        << c.value;
  }
  // A later usable type wins; 0 and unknown numbers leave what was read.
  EXPECT_EQ(readAtr("entr ATTR\nname G.A\nappl SMP\ntabl T\ncolu C\ntype 1\ntype 0\ntype 77\n"),
            "SMP.T[G] file=TSTATR01\n  C[A] type=496 scale=0\n");
}

TEST(AttributeFileParser, UnknownTypesAreTracedAtTheLowestLevel) {
  TraceCapture trace("error");
  // The appl and tabl lines come before the type line, so the message can name the table as
  // SMP.T01.
  readAtr("entr ATTR\nname G.A\nappl SMP\ntabl T01\ncolu C\ntype 42\n");
  EXPECT_TRUE(trace.contains("Unknown column type SMP.T01 type=42"));
}

TEST(AttributeFileParser, TextsAreUpperCasedAndCutWhereTheReaderKeepsThem) {
  const std::string longName(100, 'n');
  // The group and the attribute are cut separately at 79 characters: the attribute keeps
  // "attribute_" and 69 of the 100 letters n. Both keep their case, while application, table and
  // column are upper-cased and cut at 9, 11 and 11. The blank in the tabl value lies beyond the
  // cut.
  EXPECT_EQ(readAtr("entr ATTR\nname " + longName + ".attribute_" + longName +
                    "\nappl applicationname\ntabl table_name_long more\ncolu column_name_long\n"),
            "APPLICATI.TABLE_NAME_[" + longName.substr(0, 79) + "] file=TSTATR01\n  COLUMN_NAME[" +
                ("attribute_" + longName).substr(0, 79) + "] type=0 scale=0\n");
}

TEST(AttributeFileParser, ApplicationTableAndObjectStayForTheFollowingEntriesOfOneFile) {
  // "name B" has no point, so the object name G stays in force; "name H.C" replaces it, and with
  // "tabl U" the third entry opens a new table.
  EXPECT_EQ(readAtr("entr ATTR\nname G.A\nappl SMP\ntabl T\ncolu A\n"
                    "entr ATTR\nname B\ncolu B\n"
                    "entr ATTR\nname H.C\ntabl U\ncolu C\n"),
            "SMP.T[G] file=TSTATR01\n  A[A] type=0 scale=0\n  B[B] type=0 scale=0\n"
            "SMP.U[H] file=TSTATR01\n  C[C] type=0 scale=0\n");
  // ... but not into the next file.
  TempDir dir;
  dir.write("AATR", "entr ATTR\nname G.A\nappl SMP\ntabl T\ncolu A\n");
  dir.write("BATR", "entr ATTR\nname B\ncolu B\n");
  WSQL_Catalog catalog;
  AttributeFileParser parser(catalog);
  // BATR is read after AATR. With the application and table cleared between files, its entry has
  // nowhere to go and adds nothing, yet the result stays 0.
  EXPECT_EQ(parser.parseDir(dir.string().c_str()), 0);
  EXPECT_EQ(catalogText(catalog), "SMP.T[G] file=AATR\n  A[A] type=0 scale=0\n");
}

TEST(AttributeFileParser, AnIncompleteEntryLeavesNothingToTheNext) {
  // The first entry has no column: its hidden mark, type and enumeration must not reach the second.
  EXPECT_EQ(readAtr("entr HIDDEN\nname G.A\nappl SMP\ntabl T\ntype 1\nvale Up\nvali 1\n"
                    "entr ATTR\nname G.B\ncolu B\n"),
            "SMP.T[G] file=TSTATR01\n  B[B] type=0 scale=0\n");
}

TEST(AttributeFileParser, EntriesWithoutApplicationOrTableAddNothing) {
  // Column and attribute are present, so the entry is complete enough to be tried; without both
  // halves of the table name nothing is added. readAtr still expects 0 from parseFile.
  EXPECT_EQ(readAtr("entr ATTR\nname G.A\ntabl T\ncolu A\n"), "");
  EXPECT_EQ(readAtr("entr ATTR\nname G.A\nappl SMP\ncolu A\n"), "");
}

TEST(AttributeFileParser, TwoFilesOfOneTableShareItAndKeepTheFirstObjectName) {
  TempDir dir;
  dir.write("AATR", "entr ATTR\nname First.A\nappl SMP\ntabl T\ncolu A\ntype 1\n");
  dir.write("BATR", "entr ATTR\nname Second.B\nappl SMP\ntabl T\ncolu B\ntype 1\n"
                    "entr ATTR\nname Second.A\ncolu A\ntype 2\n");
  WSQL_Catalog catalog;
  AttributeFileParser parser(catalog);
  // AATR comes first by name and creates SMP.T with the object First. The entries of BATR find
  // that table and append their columns, so Second appears nowhere.
  EXPECT_EQ(parser.parseDir(dir.string().c_str()), 0);
  EXPECT_EQ(catalogText(catalog),
            "SMP.T[First] file=AATR\n  A[A] type=496 scale=0\n  B[B] type=496 scale=0\n"
            "  A[A] type=452 scale=0\n");
  // A duplicate column is kept; look-ups find the first.
  EXPECT_EQ(catalog.GetTable("SMP.T")->GetColumn("a")->GetType(), 496);
}

TEST(AttributeFileParser, BadInputNeverStopsTheFileNorTheDirectory) {
  TempDir dir;
  const std::string good = "entr ATTR\nname G.A\nappl SMP\ntabl T\ncolu A\ntype 1\n";
  // A line of 2000 characters: its text beyond 1023 characters is dropped and is never read as a
  // line of its own (here it would name another table).
  std::string longLine = "vale ";
  // "vale " and 1018 letters x fill exactly the 1023 characters that are kept. The next 9
  // characters, "tabl EVIL", and 968 letters y bring the line to 2000.
  longLine += std::string(1023 - longLine.size(), 'x');
  longLine += "tabl EVIL" + std::string(2000 - 1032, 'y');
  ASSERT_EQ(longLine.size(), 2000u);
  // The shortened vale still pairs with the "vali 1" after it, which shows that reading resumes at
  // the next real line. The enumeration text itself is then cut to 79 characters.
  dir.write("long_ATR", good + longLine + "\nvali 1\n");
  // Lines without separator, binary bytes and zero bytes, CRLF endings.
  dir.write("noseparator_ATR", "entr\tATTR\nentr ATTR\nname\tG.Z\nname G.B\nappl SMP\ntabl T\n"
                               "colu\nB\ncolu B\n");
  // The s suffix makes the whole literal a std::string with its length, so the zero bytes reach
  // the file; a plain literal would end at the first one. The zero byte in the first line hides
  // "name G.Q", and the one after "G.C" cuts off "garbage".
  dir.write("binary_ATR", "\xff\xfe\x00\x01name G.Q\n"
                         "entr ATTR\nname G.C\x00garbage\nappl SMP\ntabl T\ncolu C\n"
                         "\x80\xff zz\n\x01\x02\x03\ntype 2\n"s);
  dir.write("crlf_ATR", "entr ATTR\r\nname G.D\r\nappl SMP\r\ntabl T\r\ncolu D\r\ntype 4\r\n"
                        "vale On  \r\nvali 1\r\n");
  // Duplicate columns and unknown type numbers.
  dir.write("dup_ATR", "entr ATTR\nname G.E\nappl SMP\ntabl T\ncolu E\ntype 1\n"
                       "entr ATTR\nname G.E\ncolu E\ntype 12345\n");
  // An unreadable file: a link to nothing.
  fs::create_symlink(dir.path() / "missing", dir.path() / "unreadable_ATR");
  // Neither a directory nor a pipe is read as a file.
  fs::create_directory(dir.path() / "sub_ATR");
  // Nothing ever writes to this pipe, so a reader that opened it and waited would hang the test.
  ASSERT_EQ(::mkfifo((dir.path() / "pipe_ATR").c_str(), 0600), 0);

  TraceCapture trace;
  WSQL_Catalog catalog;
  AttributeFileParser parser(catalog);
  // The result reflects the last file read and says nothing about the others, so the traces and
  // the catalogue are checked instead.
  parser.parseDir(dir.string().c_str());
  EXPECT_TRUE(trace.contains("Unable to open " + (dir.path() / "unreadable_ATR").string() +
                             ", errno=2"));
  EXPECT_TRUE(trace.contains("Unknown column type SMP.T type=12345"));
  // The columns follow the file names: binary, crlf, dup, long, noseparator. The first of them
  // creates the table and stays its source file. The second E has type 0 because its entry starts
  // afresh and 12345 is not taken.
  EXPECT_EQ(catalogText(catalog),
            "SMP.T[G] file=binary_ATR\n"
            "  C[C] type=452 scale=0\n"
            "  D[D] type=496 scale=0 enums=On:1\n"
            "  E[E] type=496 scale=0\n"
            "  E[E] type=0 scale=0\n"
            "  A[A] type=496 scale=0 enums=" + std::string(79, 'x') + ":1\n"
            "  B[B] type=0 scale=0\n");
}

TEST(AttributeFileParser, ADirectoryOfFiveHundredFiles) {
  TempDir dir;
  for (int i = 0; i < 500; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "F%03dATR01", i);
    dir.write(name, "entr ATTR\nname G" + std::to_string(i) + ".A\nappl SMP\ntabl T" +
                        std::to_string(i) + "\ncolu A\ntype 1\n");
  }
  WSQL_Catalog catalog;
  AttributeFileParser parser(catalog);
  EXPECT_EQ(parser.parseDir(dir.string().c_str()), 0);
  // Each file has its own table and object, so a skipped or merged file would change the count.
  EXPECT_EQ(catalog.size(), 500u);
  const WSQL_Table* table = catalog.GetTableByObject("G499");
  ASSERT_NE(table, nullptr);
  EXPECT_EQ(table->GetFileName(), "F499ATR01");
}

TEST(AttributeFileParser, OnlyFilesNamedWithAtrOrATRAreRead) {
  TempDir dir;
  int table = 0;
  for (const char* name : {"x.atr", "XATR01", "x.Atr", "x.txt", "ATRIUM", "satrap"}) {
    // A separate table for each file is needed because a shared one would record only the file
    // that created it, and the list below is built from those records.
    dir.write(name, "entr ATTR\nname G.A\nappl SMP\ntabl T" + std::to_string(++table) +
                        "\ncolu A\n");
  }
  WSQL_Catalog catalog;
  AttributeFileParser parser(catalog);
  parser.parseDir(dir.string().c_str());
  std::vector<std::string> names;
  for (const WSQL_Table* t : catalog.tables()) names.push_back(t->GetFileName());
  // Sorting makes the check independent of the catalogue's order. Capitals sort before small
  // letters, hence ATRIUM and XATR01 first. The mixed-case x.Atr is not read, while "satrap" is,
  // as the letters may stand anywhere in the name.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"ATRIUM", "XATR01", "satrap", "x.atr"}));
}

TEST(AttributeFileParser, AMissingDirectoryIsTracedAndLeavesTheCatalogueEmpty) {
  TempDir dir;
  TraceCapture trace;
  WSQL_Catalog catalog;
  AttributeFileParser parser(catalog);
  const std::string missing = (dir.path() / "nowhere").string();
  EXPECT_NE(parser.parseDir(missing.c_str()), 0);
  EXPECT_TRUE(trace.contains("Unable to open directory " + missing + ", st=2"));
  EXPECT_EQ(catalog.size(), 0u);
  EXPECT_EQ(parser.parseFile(missing.c_str(), "XATR"), 8);
}

// Clears both directory variables before each test and puts them back afterwards, so that the
// settings of the machine cannot decide a result and the tests leave no trace in the process
// environment. A variable must use the same index in save and restore.
class AttributeDirectorySetting : public ::testing::Test {
 protected:
  void SetUp() override {
    save("QV_ATTRLIB", 0);
    save("ATTRLIB", 1);
  }
  void TearDown() override {
    restore("QV_ATTRLIB", 0);
    restore("ATTRLIB", 1);
  }

 private:
  void save(const char* name, int i) {
    const char* value = std::getenv(name);
    had_[i] = value != nullptr;
    // The text is copied before unsetenv, after which the pointer from getenv may no longer be
    // valid. Whether the variable existed is kept separately, since a variable set to an empty
    // value differs from one that is not set.
    saved_[i] = value != nullptr ? value : "";
    unsetenv(name);
  }
  void restore(const char* name, int i) {
    if (had_[i]) {
      setenv(name, saved_[i].c_str(), 1);
    } else {
      unsetenv(name);
    }
  }
  bool had_[2] = {};
  std::string saved_[2];
};

TEST_F(AttributeDirectorySetting, QvAttrlibThenAttrlibThenTheWorkingDirectory) {
  WSQL_Catalog catalog;
  AttributeFileParser parser(catalog);
  EXPECT_EQ(parser.getEnvName(), "ATTRLIB");
  EXPECT_EQ(parser.getDirectory(), ".");
  EXPECT_EQ(parser.getFullName(nullptr, "XATR"), "./XATR");
  setenv("ATTRLIB", "/b", 1);
  EXPECT_EQ(parser.getEnvName(), "ATTRLIB");
  EXPECT_EQ(parser.getDirectory(), "/b");
  // ATTRLIB is still "/b" here, so "/a" shows that QV_ATTRLIB takes precedence.
  setenv("QV_ATTRLIB", "/a", 1);
  EXPECT_EQ(parser.getEnvName(), "QV_ATTRLIB");
  EXPECT_EQ(parser.getDirectory(), "/a");
  EXPECT_EQ(parser.getFullName(nullptr, "XATR"), "/a/XATR");
  EXPECT_EQ(parser.getFullName("/c", "XATR"), "/c/XATR");
}

TEST_F(AttributeDirectorySetting, AValueNamingSeveralDirectoriesReadsEach) {
  TempDir one;
  TempDir two;
  one.write("AATR", "entr ATTR\nname G.A\nappl SMP\ntabl ONE\ncolu A\n");
  two.write("AATR", "entr ATTR\nname G.A\nappl SMP\ntabl TWO\ncolu A\n");
  setenv("ATTRLIB", "/nonexistent/never", 1);
  // The value has an empty part between the two colons and a directory that does not exist.
  // Neither may keep the last directory from being read. ATTRLIB points elsewhere, so finding the
  // two tables also shows that it was not used.
  setenv("QV_ATTRLIB", (one.string() + "::/nonexistent/dir:" + two.string()).c_str(), 1);
  TraceCapture trace;
  WSQL_Catalog catalog;
  AttributeFileParser parser(catalog);
  // The result is 0 despite the directory that failed, because the last file read, AATR in the
  // second directory, was fine.
  EXPECT_EQ(parser.parseDir(nullptr), 0);
  EXPECT_TRUE(trace.contains("Unable to open directory /nonexistent/dir, st=2"));
  EXPECT_NE(catalog.GetTable("SMP.ONE"), nullptr);
  EXPECT_NE(catalog.GetTable("SMP.TWO"), nullptr);
}

TEST(AttributeFileParser, FileOperationsWithoutAnOpenFile) {
  WSQL_Catalog catalog;
  AttributeFileParser parser(catalog);
  std::string line;
  EXPECT_EQ(parser.readLine(line), 2);
  EXPECT_EQ(parser.closeFile(), 2);
  EXPECT_EQ(parser.doPending(), 5);
  // parseLine works on the parser's state alone and needs no open file.
  EXPECT_EQ(parser.parseLine("colu X"), 0);
  EXPECT_EQ(parser.doPending(), 5);  // no attribute name yet
}

TEST(AttributeFileParser, ReadLineGivesEachLineWithoutItsEnd) {
  TempDir dir;
  dir.write("f", "one\n\nthree\r\nlast");
  WSQL_Catalog catalog;
  AttributeFileParser parser(catalog);
  ASSERT_EQ(parser.openFile((dir.path() / "f").string()), 0);
  std::vector<std::string> lines;
  std::string line;
  while (parser.readLine(line) == 0) lines.push_back(line);
  // Only the newline is removed: the carriage return stays in "three" and is stripped later, when
  // a value is taken from the line. An empty line is returned with result 0, so it is not mistaken
  // for the end, and the last line counts without a newline.
  EXPECT_EQ(lines, (std::vector<std::string>{"one", "", "three\r", "last"}));
  // The loop has already met the end once; asking again must give 5 again, and the file stays open
  // until closeFile.
  EXPECT_EQ(parser.readLine(line), 5);
  EXPECT_EQ(parser.closeFile(), 0);
}

}  // namespace
