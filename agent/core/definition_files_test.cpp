/*
 * Builds small applications in memory, runs them through DefinitionFileWriter and generateFiles,
 * and checks the text that results. Fixture supplies a complete application that a test alters
 * before calling write(), which hands the groups to a new writer in list order; helpers then split
 * the text into lines and check widths and keywords, or compare it with stored golden files. The
 * tests on GenerateFilesTest use a directory of their own on disk, so they also see what a refused
 * or partly failed run leaves there.
 */
#include "agent/core/definition_files.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;

namespace udl {
namespace {

// Integer columns get the limits of their width: length 2 gives -32768 to 32767, any other length
// the 32-bit range. Other types keep the min and max that attrInfo_t starts with.
attrInfo_t column(std::string name, std::string col, int16_t type, int16_t length,
                  std::string image, int16_t offset) {
  attrInfo_t c;
  c.attrName = std::move(name);
  c.columnName = std::move(col);
  c.type = type;
  c.length = length;
  c.typeImage = std::move(image);
  c.offset = offset;
  if (type == kAttrTypeInteger || type == kAttrTypeEnumInteger) {
    c.min = length == 2 ? -32768 : INT32_MIN;
    c.max = length == 2 ? 32767 : INT32_MAX;
  }
  return c;
}

// The origin node takes bytes 0 to 31, which is why the first real column of the fixture groups
// starts at offset 32.
attrInfo_t node() { return column("Node_Name", "ORIGINNODE", kAttrTypeString, 32, "S32", 0); }

// A fixture application: every column type, key and atomic markers, an enumeration, WHEN and
// PC, two groups.
struct Fixture {
  ApplicationFiles app;
  std::vector<GroupFiles> groups;
  Fixture() {
    app.applName = "ABCAPP";
    app.applKey = "ABC";
    app.RR = "01";
    app.cvrm = app.lvrm = "06.01.00";
    app.timeStamp = "1261218001500000";
    app.odiTime = "1261218001500000";
    app.affinity = "%VLN.ABCAGENT 000000";
    app.affinityName = "ABC affinity";
    // whenValue and productCode are set by hand and must agree with the WHEN{Y} and PC{xy} markers
    // in helpInfo; readHelpParameters would give the same values, with xy raised to XY.
    app.whenValue = 'Y';
    app.productCode = "XY";
    // The application's own help runs to the first comma. Then comes one segment for each group,
    // closed by a colon, in the same order as the groups, and a semicolon ends the list.
    app.helpInfo =
        "WHEN{Y}PC{xy}The application,G1,Group one,Host,the host name,,,Count,a count,,,"
        "State,the state,,,Stamp,when,,,Wide,wide text,,,Name,the name,,:"
        "G2,Group two,Msg,the message,,:;";
    GroupFiles g1;
    g1.attrGroup = "G1";
    g1.sampleType = 'P';
    g1.tableName = "ABCG1T01";
    // Each offset is the previous offset plus the previous length: 32+16=48, 48+4=52, 52+2=54,
    // 54+16=70, 70+64=134. Keep this chain when a column is added or resized, and renew the golden
    // files.
    g1.columns = {node(), column("Host", "XO1", kAttrTypeString, 16, "S16", 32),
                  column("Count", "XO2", kAttrTypeInteger, 4, "I4", 48),
                  column("State", "XO3", kAttrTypeEnumInteger, 2, "I2", 52),
                  column("Stamp", "XO4", kAttrTypeTimestamp, 16, "T16", 54),
                  column("Wide", "XO5", kAttrTypeUnicode, 64, "U64", 70),
                  column("Name", "XO6", kAttrTypeEnumString, 8, "S8", 134)};
    g1.columns[1].keyed = 1;
    g1.columns[2].atomic = 1;
    g1.columns[2].scale = 2;
    // Broken has no value in parentheses on purpose: ReadingsThatMatter expects such an item to be
    // missing from the ATR text.
    g1.columns[3].enumStr = "Up(1) Down(2) Broken";
    g1.columns[6].enumStr = "Red(r) Green(g)";
    g1.columns[6].whscStr = "a b c";
    g1.columns[6].optionStr = "O1=1 O2=2";
    GroupFiles g2;
    g2.attrGroup = "G2";
    g2.sampleType = 'E';
    g2.tableName = "ABCG2T01";
    g2.snmpFlag = 1;
    g2.columns = {node(), column("Msg", "XO1", kAttrTypeString, 16, "S16", 32)};
    g2.columns[1].keyed = 1;
    groups = {g1, g2};
  }
  // The writer keeps a reference to app, so the fixture must outlive it. Changes to app or groups
  // made after this call need a new write() to show in the texts.
  DefinitionFileWriter write() const {
    DefinitionFileWriter w(app);
    for (size_t k = 0; k < groups.size(); ++k)
      EXPECT_EQ(w.addGroup(groups[k], static_cast<int>(k + 1), groups), "");
    return w;
  }
};

// A file that cannot be opened reads as empty text, so a missing output or golden file shows up as
// a failed comparison.
std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A newline at the very end adds no empty last element, but an empty line in the middle is kept.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream s(text);
  for (std::string line; std::getline(s, line);) out.push_back(line);
  return out;
}

// Every CAT record has the width of its kind.
void checkCatWidths(const std::string& cat) {
  // The first character of a record selects its expected width, newline not counted. The final
  // newline is asserted separately because lines() gives the same result with or without it.
  const std::map<char, size_t> widths = {{'@', 77}, {'A', 131}, {'C', 93}, {'P', 93},
                                         {'I', 60}, {'D', 79},  {'T', 138}};
  ASSERT_FALSE(cat.empty());
  ASSERT_EQ(cat.back(), '\n');
  for (const std::string& line : lines(cat)) {
    ASSERT_FALSE(line.empty());
    ASSERT_TRUE(widths.count(line[0])) << line;
    EXPECT_EQ(line.size(), widths.at(line[0])) << line;
  }
}

// Every ATR line is "//", "//..." or a four-letter keyword, a blank and a value.
void checkAtrLines(const std::string& atr) {
  for (const std::string& line : lines(atr)) {
    if (line.rfind("//", 0) == 0) continue;
    ASSERT_GE(line.size(), 5u) << line;
    EXPECT_EQ(line[4], ' ') << line;
    static const std::string keywords =
        "entr name atom affi usag appl stmp cvrm lvrm tabl mult samp colu type slng prec scal "
        "msid opgr atid mini maxi vale vali cost";
    EXPECT_NE(keywords.find(line.substr(0, 4)), std::string::npos) << line;
    EXPECT_LE(line.size(), 254u) << line;
  }
}

void checkGolden(const std::string& text, const std::string& name) {
  fs::path golden = fs::path(DEFINITION_TESTDATA) / name;
  if (std::getenv("UPDATE_GOLDEN")) {
    // With UPDATE_GOLDEN set, the stored file is replaced first and the comparison below then
    // matches, so the new file has to be read by eye. The stream is a temporary, closed at the end
    // of this statement and therefore before readFile opens the file.
    std::ofstream(golden, std::ios::binary) << text;
  }
  EXPECT_EQ(text, readFile(golden)) << name;
}

TEST(DefinitionFiles, GoldenFiles) {
  Fixture f;
  DefinitionFileWriter w = f.write();
  checkCatWidths(w.cat());
  checkAtrLines(w.atr());
  checkGolden(w.cat(), "ABCCAT01");
  checkGolden(w.atr(), "ABCATR01");
  checkGolden(w.odi(), "ABCODI01");
}

TEST(DefinitionFiles, ReadingsThatMatter) {
  Fixture f;
  DefinitionFileWriter w = f.write();
  // The second group uses only known domains except none: no D record for D_S32 again.
  std::vector<std::string> cat = lines(w.cat());
  // Both groups have an S32 origin node, so a count of 1 shows that a domain is recorded once for
  // the application, not once per group.
  EXPECT_EQ(std::count_if(cat.begin(), cat.end(),
                          [](const std::string& l) { return l.rfind("DABC01   D_S32", 0) == 0; }),
            1);
  EXPECT_NE(w.atr().find("colu XO4\ntype 2\nslng 16\n"), std::string::npos);
  EXPECT_NE(w.atr().find("maxi 32767\nvale Up\nvali 1\nvale Down\nvali 2\n//"),
            std::string::npos);
  EXPECT_EQ(w.atr().find("Broken"), std::string::npos);
  EXPECT_NE(w.atr().find("vali ^APPLICATION\nvale \"The application\"\n"), std::string::npos);
  // 64 is the length of Wide, the fixture's one Unicode column.
  EXPECT_NE(w.odi().find("*DOMAIN: FIXUTF8 FIXUTF8 64\n"), std::string::npos);
  EXPECT_NE(w.odi().find("*WHSC: a,b,c\n"), std::string::npos);
  EXPECT_NE(w.odi().find("*OPTION: O1=1\n*OPTION: O2=2\n"), std::string::npos);
  EXPECT_NE(w.odi().find("*TYPE: S,2\n"), std::string::npos);  // enumerated integer
  f.app.enumIntFormat = true;
  EXPECT_NE(f.write().odi().find("*TYPE: I,2\n"), std::string::npos);
}

TEST(DefinitionFiles, ProviderTextCannotForgeLines) {
  Fixture f;
  // Line breaks are planted in the application help, the group help and an attribute help, and the
  // Host help starts with an asterisk. The non-ASCII help of Count must give the fixed replacement
  // sentence in the ATR text.
  f.app.helpInfo =
      "App\nentr ATTR,G1,grp\r\nname x,Host,*OBJECT forged,,,Count,\xc3\xa9t\xc3\xa9,,:G2,g,Msg,"
      "\nvale \"x\",,:;";
  f.app.whenValue = 0;
  f.groups[0].columns[6].enumStr = "Red(r)\nentr(HIDDEN) Green(g)";
  DefinitionFileWriter w = f.write();
  checkAtrLines(w.atr());
  checkCatWidths(w.cat());
  for (const std::string& line : lines(w.odi())) {
    EXPECT_NE(line, "*OBJECT forged");
    EXPECT_EQ(line.find('\r'), std::string::npos);
  }
  EXPECT_NE(w.atr().find("vale \"Non-English attribute help not shown\""), std::string::npos);
  EXPECT_NE(w.odi().find("\n *OBJECT forged\n"), std::string::npos);
  // CR and LF each become one blank, hence the two blanks between grp and name.
  EXPECT_NE(w.atr().find("vali ^ATTRGROUP[G1]\nvale \"grp  name x\"\n"), std::string::npos);
}

TEST(DefinitionFiles, SeventyDomainsAndLongLengths) {
  Fixture f;
  GroupFiles g;
  g.attrGroup = "G3";
  g.tableName = "ABCG3T01";
  g.columns.push_back(node());
  for (int i = 1; i <= 70; ++i)
    g.columns.push_back(column("A" + std::to_string(i), "XO" + std::to_string(i),
                               kAttrTypeString, static_cast<int16_t>(i),
                               "S" + std::to_string(i), static_cast<int16_t>(32 + i)));
  // A four-digit length must still fit the fixed widths that checkCatWidths tests.
  g.columns.push_back(column("Big", "XO71", kAttrTypeString, 9999, "S9999", 9999));
  f.groups = {g};
  DefinitionFileWriter w = f.write();
  checkCatWidths(w.cat());
  EXPECT_EQ(w.domainsWritten().size(), 71u);  // S1..S70 (S32 once) and S9999
}

class GenerateFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name keep parallel runs apart; remove_all clears what an earlier run
    // with the same id may have left.
    dir_ = fs::temp_directory_path() / ("genfiles_" + std::to_string(::getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "attrlib");
  }
  void TearDown() override {
    // Write permission comes back first, because entries of a directory cannot be deleted without
    // it.
    fs::permissions(dir_ / "attrlib", fs::perms::owner_all);
    fs::remove_all(dir_);
  }
  fs::path dir_;
};

TEST_F(GenerateFilesTest, WritesAllFilesAndTheWorkFile) {
  Fixture f;
  std::vector<checksumInfo> sums(2);
  sums[0].attrGroup = "G1";
  sums[0].attrInfo = "P,G1,Host,2,16:";
  sums[1].attrGroup = "G2";
  sums[1].attrInfo = "E,G2,Msg,2,16:";
  // A temporary file left by an interrupted write changes nothing.
  std::ofstream(dir_ / "zoxawABC.AbC123") << "06.09.09 G1 1 <half";
  GenerateResult r = generateFiles(f.app, f.groups, sums, dir_.string(), "zoxawABC",
                                   (dir_ / "attrlib").c_str());
  ASSERT_EQ(r.status, 0);
  EXPECT_TRUE(r.messages.empty());
  DefinitionFileWriter w = f.write();
  EXPECT_EQ(readFile(dir_ / "ABCCAT01"), w.cat());
  EXPECT_EQ(readFile(dir_ / "ABCATR01"), w.atr());
  EXPECT_EQ(readFile(dir_ / "attrlib" / "ABCATR01"), w.atr());
  EXPECT_EQ(readFile(dir_ / "ABCODI01"), w.odi());
  WorkFile wf;
  // Reading the work file back with parseWorkFile shows that writer and reader agree on the line
  // format; an empty message means success.
  ASSERT_EQ(parseWorkFile(readFile(dir_ / "zoxawABC"), "zoxawABC", 64, wf), "");
  EXPECT_EQ(wf.version, "06.01.00");
  EXPECT_EQ(wf.groups.size(), 2u);
}

TEST_F(GenerateFilesTest, AttrlibUnsetOrReadOnlyOnlyReports) {
  Fixture f;
  std::vector<checksumInfo> sums(1);
  sums[0].attrGroup = "G1";
  GenerateResult unset = generateFiles(f.app, f.groups, sums, dir_.string(), "zoxawABC", nullptr);
  EXPECT_EQ(unset.status, 0);
  ASSERT_EQ(unset.messages.size(), 1u);
  EXPECT_EQ(unset.messages[0],
            "Error: Unable to determine ATTRLIB directory for copying ATR file <ABCATR01>");
  GenerateResult missing = generateFiles(f.app, f.groups, sums, dir_.string(), "zoxawABC",
                                         (dir_ / "nowhere").c_str());
  EXPECT_EQ(missing.status, 0);
  EXPECT_EQ(missing.messages.size(), 1u);
  // Root may write despite the permission bits, so the read-only case would prove nothing there.
  if (::geteuid() != 0) {
    fs::permissions(dir_ / "attrlib", fs::perms::owner_read | fs::perms::owner_exec);
    GenerateResult ro = generateFiles(f.app, f.groups, sums, dir_.string(), "zoxawABC",
                                      (dir_ / "attrlib").c_str());
    EXPECT_EQ(ro.status, 0);
    EXPECT_EQ(ro.messages.size(), 1u);
  }
  EXPECT_TRUE(fs::exists(dir_ / "zoxawABC"));
}

TEST_F(GenerateFilesTest, RefusedNamesAndFailedGroupsWriteNothing) {
  Fixture f;
  // With this key a name such as ../CAT01 would land in the parent of the target directory.
  f.app.applKey = "../";
  GenerateResult bad = generateFiles(f.app, f.groups, {}, dir_.string(), "zoxaw../", nullptr);
  EXPECT_EQ(bad.status, 1);
  Fixture g;
  g.groups[0].columns[1].typeImage = "X9";  // not a domain of the catalogue
  GenerateResult failed = generateFiles(g.app, g.groups, {}, dir_.string(), "zoxawABC", nullptr);
  EXPECT_EQ(failed.status, 1);
  EXPECT_EQ(failed.messages.back(), "Error: invalid domain. <D_X9>");
  // The one entry is attrlib, made by SetUp. A leftover temporary file would raise the count as
  // well, so this covers both failed calls.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator{}), 1);
  EXPECT_FALSE(safeFileNamePart("a\x01"));
  EXPECT_FALSE(safeFileNamePart(""));
  EXPECT_TRUE(safeFileNamePart("ABC"));
}

}  // namespace
}  // namespace udl
