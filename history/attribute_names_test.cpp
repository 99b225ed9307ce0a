/*
 * Checks the attribute-name table from files on disk to looked-up names. Each test fills a
 * temporary directory, runs Build with a captured output stream, then compares the printed
 * messages, the table's size or the answers of Find. The cases cover inherited names and tables,
 * cut values, an absent directory, a file that does not open and duplicate keys. One test passes
 * the table on to ParseMetaLine, where its names replace those of the columns.
 */
#include "history/attribute_names.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "history/history_columns.h"
#include "history/testsupport/history_files.h"

namespace {

using history::AttributeNameTable;
using history_testing::CapturedOutput;
using history_testing::TempDir;
using history_testing::atrEntry;

// Turns the null of a failed look-up into text, so that a missing key can be compared and printed
// like a found one.
std::string Found(const AttributeNameTable& table, const std::string& key) {
  const std::string* name = table.Find(key);
  return name != nullptr ? *name : "(none)";
}

TEST(AttributeNames, TwoFilesWithAFileWideTableAnEntryWithoutNameAndAnElevenCharacterColumn) {
  // The first "tabl" stands before any entry and so serves the three entries without a table of
  // their own; only the last entry overrides it. That one also starts with a tab and a backspace,
  // which must be skipped before the keyword.
  TempDir dir;
  // Read in sorted name order (B.ATR, a.atr, zatr_other); "notes.txt" is not read.
  dir.write("ATTRLIB/a.atr",
            "// comment line\n"
            "tabl SYSTBL\n" +
                atrEntry("Sys.CPU", "", "CPUPCT") +
                atrEntry("", "", "IDLEPCT") +  // no "name": the previous entry's name
                atrEntry("Sys.Long_Column", "", "ELEVENCHARS") +
                "\t\b" + atrEntry("Sys.Own", "OWNTABLE", "COL1"));
  dir.write("ATTRLIB/B.ATR", "entr ATTR\r\nname   Disk.Free  \r\ntabl DISKTBL\r\ncolu FREE\r\n");
  dir.write("ATTRLIB/zatr_other", atrEntry("Net.In", "NETTBL", "INBYTES"));
  dir.write("ATTRLIB/notes.txt", atrEntry("Never.Read", "NOTE", "X"));
  // Its name contains "atr" too, yet the expected output lists three entries, so a directory must
  // be passed over.
  std::filesystem::create_directories(dir.path() / "ATTRLIB" / "subatr");

  AttributeNameTable table;
  CapturedOutput out;
  const std::string attrlib = dir / "ATTRLIB";
  table.Build(attrlib.c_str(), out.file());
  EXPECT_EQ(out.text(), "Found " + attrlib + " as ATTRLIB\nUsing " + attrlib +
                            "/ as ATTRLIB\nEntry found B.ATR\nEntry found a.atr\n"
                            "Entry found zatr_other\nThere were 3 entries for various attribute "
                            "files\n");
  EXPECT_EQ(table.size(), 6u);
  EXPECT_EQ(Found(table, "SYSTBL.CPUPCT"), "Sys.CPU");
  EXPECT_EQ(Found(table, "SYSTBL.IDLEPCT"), "Sys.CPU");
  EXPECT_EQ(Found(table, "SYSTBL.ELEVENCHARS"), "Sys.Long_Column");
  EXPECT_EQ(Found(table, "SYSTBL.ELEVENCHAR"), "(none)") << "keys are the full names";
  EXPECT_EQ(Found(table, "OWNTABLE.COL1"), "Sys.Own");
  EXPECT_EQ(Found(table, "DISKTBL.FREE"), "Disk.Free") << "CR and trailing blanks dropped";
  EXPECT_EQ(Found(table, "nettbl.inbytes"), "Net.In") << "look-ups ignore case";
  EXPECT_EQ(Found(table, "NOTE.X"), "(none)");
  EXPECT_EQ(Found(table, "CPUPCT"), "(none)");

  // Built once: a second call reads nothing.
  CapturedOutput again;
  table.Build(attrlib.c_str(), again.file());
  EXPECT_EQ(again.text(), "");
}

TEST(AttributeNames, LongLinesAreReadWholeAndValuesCut) {
  TempDir dir;
  // The name has 102 characters; cut at 64 it keeps "G." and 62 letters.
  const std::string longName = "G." + std::string(100, 'a');
  // The "colu" value is C, 5000 blanks and more text. Cutting it at 65 characters leaves C and 64
  // blanks, and T.C is found only if those blanks are dropped as well.
  dir.write("x.atr", "entr ATTR\nname " + longName + "\ntabl T\ncolu C" + std::string(5000, ' ') +
                         "colu NOTAKEYWORD\nentr ATTR\nname Other.Name\ntabl T\ncolu D\n");
  AttributeNameTable table;
  CapturedOutput out;
  table.Build(dir.path().c_str(), out.file());
  EXPECT_EQ(Found(table, "T.C"), longName.substr(0, 64));
  EXPECT_EQ(Found(table, "T.D"), "Other.Name");
  EXPECT_EQ(Found(table, "T.NOTAKEYWORD"), "(none)") << "the rest of a long line is no new line";
}

TEST(AttributeNames, NoFilesOrNoDirectoryLeaveTheTableEmpty) {
  TempDir dir;
  dir.write("ATTRLIB/readme", "nothing");
  AttributeNameTable table;
  CapturedOutput out;
  const std::string attrlib = dir / "ATTRLIB";
  table.Build((attrlib + "/").c_str(), out.file());
  EXPECT_NE(out.text().find("No ATR  files in current directory!\n"), std::string::npos);
  EXPECT_EQ(table.size(), 0u);
  EXPECT_EQ(table.Find("A.B"), nullptr);

  AttributeNameTable missing;
  CapturedOutput none;
  missing.Build((dir / "absent").c_str(), none.file());
  EXPECT_NE(none.text().find("No ATR  files in current directory!\n"), std::string::npos);
}

TEST(AttributeNames, AFileThatDoesNotOpenAbandonsTheWholeTable) {
  TempDir dir;
  dir.write("a.atr", atrEntry("Sys.CPU", "SYSTBL", "CPUPCT"));
  const std::string locked = dir / "b.atr";  // a link to a file that is gone
  // A dangling link fails to open whatever the user's permissions. Since a.atr sorts first, its
  // record has been read by then, and the size of 0 below shows that it is dropped too.
  std::filesystem::create_symlink(dir / "gone", locked);
  AttributeNameTable table;
  CapturedOutput out;
  table.Build(dir.path().c_str(), out.file());
  EXPECT_NE(out.text().find("Error opening attribute file " + locked + "\n Error building the "
                            "attribute lists\nError building the attribute table\nOutput will "
                            "have wrong headers\n"),
            std::string::npos)
      << out.text();
  EXPECT_EQ(table.size(), 0u);
}

TEST(AttributeNames, MetaFileNamesAreReplacedAndDuplicateKeysStay) {
  TempDir dir;
  // Both entries give the same key and both records are kept. Which of them Find returns is left
  // open, so the check below accepts either.
  dir.write("one.atr", atrEntry("First.Name", "TBL", "COL") + atrEntry("Second.Name", "TBL", "COL"));
  AttributeNameTable table;
  CapturedOutput out;
  table.Build(dir.path().c_str(), out.file());
  EXPECT_EQ(table.size(), 2u);
  history::MetaFile meta;
  ASSERT_TRUE(history::ParseMetaLine("tbl.col(char,0,4)\tTBL.OTHER(char,4,4)", &table, &meta,
                                     out.file()));
  EXPECT_TRUE(meta.columns[0].name == "First.Name" || meta.columns[0].name == "Second.Name");
  EXPECT_EQ(meta.columns[1].name, "TBL.OTHER");
}

// "entr" alone on its line (with or without a line end of its own) still closes the entry before
// it: the two entries keep their own names.
TEST(AttributeNames, AKeywordAloneOnItsLineCounts) {
  for (const char* separator : {"entr\n", "entr\r\n", "\tentr\n"}) {
    SCOPED_TRACE(separator);
    TempDir dir;
    // The second entry has no "tabl" and takes DISK from the file. Were the bare "entr" ignored,
    // Disk.Free and FREE would overwrite the first entry's values, leaving one record and no
    // DISK.USED.
    dir.write("bare.atr", std::string("entr\nname Disk.Used\ntabl DISK\ncolu USED\n") + separator +
                              "name Disk.Free\ncolu FREE\n");
    AttributeNameTable table;
    CapturedOutput out;
    table.Build(dir.path().c_str(), out.file());
    EXPECT_EQ(table.size(), 2u);
    EXPECT_EQ(Found(table, "DISK.USED"), "Disk.Used");
    EXPECT_EQ(Found(table, "DISK.FREE"), "Disk.Free");
  }
}

}  // namespace
