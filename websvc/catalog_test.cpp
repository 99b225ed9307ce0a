/*
 * Tests the catalogue types from the inside out: enumeration, column, table, then the catalogue
 * that owns them. Tables and columns are built in memory by two small helpers, so no attribute
 * file is read. Contents are checked through the look-ups or as one text, which also fixes the
 * order of tables and columns, and trace output is checked through a capture.
 */
#include "websvc/catalog.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "platform/trace/trace_capture.h"
#include "websvc/testsupport/catalog_text.h"

namespace {

std::unique_ptr<WSQL_Table> table(const std::string& name, const std::string& object,
                                  const std::string& file) {
  return std::make_unique<WSQL_Table>(name, object, file);
}

// Columns made here are not hidden and keep the type 2 and scale 0 they start with, which the
// expected texts below rely on.
std::unique_ptr<WSQL_Column> column(const std::string& name, const char* attribute) {
  return std::make_unique<WSQL_Column>(name, attribute, false);
}

TEST(WSQL_Enum, TakesOneTextAndIsCompletedByTheOther) {
  WSQL_Enum shown("Up", nullptr);
  EXPECT_FALSE(shown.complete());
  EXPECT_EQ(shown.addVali("1"), 0);
  EXPECT_EQ(shown.GetName(), "Up");
  EXPECT_EQ(shown.GetValue(), "1");

  WSQL_Enum stored(nullptr, "1");
  // The "2" replaces the "1" given to the constructor, although the call returns 5. That is why
  // the value read below, after the name has completed the pair, is "2".
  EXPECT_EQ(stored.addVali("2"), 5);  // still no name
  EXPECT_EQ(stored.addVale("Down"), 0);
  EXPECT_EQ(stored.GetValue(), "2");

  // Given both, the constructor takes the name only; given neither it is empty and traced.
  WSQL_Enum both("Up", "1");
  EXPECT_EQ(both.GetValue(), "");
  TraceCapture trace;
  WSQL_Enum none("", nullptr);
  EXPECT_TRUE(trace.contains("Error: null or empty parms passed to constructor"));
  // An empty text counts as absent, so nothing is completed.
  EXPECT_EQ(none.addVale(""), 5);
}

TEST(WSQL_Column, EnumerationsLookUpTheShownNameIgnoringCase) {
  WSQL_Column state("STATE", "State", false);
  EXPECT_EQ(state.GetType(), 2);
  EXPECT_EQ(state.GetEnumeration("x"), "x");  // no enumerations
  // The stored values differ in case, "y" and "N", and are looked up as "Y" and "n", so both
  // directions of the comparison are covered.
  WSQL_Enum on("Online", nullptr);
  on.addVali("y");
  WSQL_Enum off("Offline", nullptr);
  off.addVali("N");
  state.SetEnumerations({on, off});
  EXPECT_EQ(state.GetEnumeration("Y"), "Online");
  EXPECT_EQ(state.GetEnumeration("n"), "Offline");
  // A value without an enumeration comes back unchanged, in its own case.
  EXPECT_EQ(state.GetEnumeration("Maybe"), "Maybe");
  EXPECT_EQ(state.GetEnumeration(""), "");

  // The copy has its own list of enumerations, so emptying the original's list must not affect it.
  WSQL_Column copy(state);
  state.SetEnumerations({});
  EXPECT_EQ(copy.GetEnumeration("y"), "Online");
  EXPECT_EQ(WSQL_Column("C", nullptr, false).GetAttribute(), nullptr);
}

TEST(WSQL_Table, NamesColumnsAndCopies) {
  WSQL_Table t("SMP01.SMPDISK", "", "SMPATR01");
  // The empty object name was replaced by the qualified name.
  EXPECT_EQ(t.GetObjectName(), "SMP01.SMPDISK");
  EXPECT_EQ(t.GetUnqualifiedName(), "SMPDISK");
  EXPECT_EQ(WSQL_Table("NOPOINT", "O", "").GetUnqualifiedName(), "NOPOINT");
  EXPECT_EQ(WSQL_Table("A.B.C", "O", "").GetUnqualifiedName(), "B.C");

  EXPECT_EQ(t.AddColumn(column("DISKNAME", "Disk_Name")), 0);
  EXPECT_EQ(t.AddColumn(column("FREE", "Free")), 0);
  // Inserted last but expected first in the text below, ahead of the two columns appended before
  // it.
  EXPECT_EQ(t.InsertColumn(column("ORIGINNODE", nullptr)), 0);
  EXPECT_EQ(tableText(t),
            "SMP01.SMPDISK[SMP01.SMPDISK] file=SMPATR01\n  ORIGINNODE[(none)] type=2 scale=0\n"
            "  DISKNAME[Disk_Name] type=2 scale=0\n  FREE[Free] type=2 scale=0\n");
  EXPECT_EQ(t.GetColumn("diskname")->GetName(), "DISKNAME");
  // "Disk_Name" is the attribute of DISKNAME, not its column name: the two look-ups do not fall
  // back on each other.
  EXPECT_EQ(t.GetColumn("Disk_Name"), nullptr);
  EXPECT_EQ(t.GetColumnByAttribute("DISK_NAME")->GetName(), "DISKNAME");
  EXPECT_EQ(t.GetColumnByAttribute("ORIGINNODE"), nullptr);  // no attribute name

  t.SetDynamic(true);
  WSQL_Table copy(t);
  EXPECT_EQ(copy.GetFileName(), "");
  EXPECT_TRUE(copy.IsDynamic());
  // The copy is the request's own: changing it leaves the original alone.
  copy.GetColumn("FREE")->SetType(kSqlTypeInteger);
  copy.AddColumn(column("EXTRA", "Extra"));
  EXPECT_EQ(t.GetColumn("FREE")->GetType(), 2);
  EXPECT_EQ(t.GetColumn("EXTRA"), nullptr);
  // The three columns copied from the original plus EXTRA.
  EXPECT_EQ(copy.GetColumns().size(), 4u);
}

TEST(WSQL_Catalog, LookUpsByQualifiedUnqualifiedAndObjectName) {
  WSQL_Catalog catalog;
  EXPECT_EQ(catalog.AddTable(table("Y6HUB.INODESTS", "ManagedSystem", "Y6HATR01")), 0);
  EXPECT_EQ(catalog.AddTable(table("SMP01.INODESTS", "Other", "SMPATR01")), 0);
  EXPECT_EQ(catalog.AddTable(table("SMP01.SMPDISK", "Disk", "smpatr01")), 0);
  // The name is taken, so the status is 6 and the first table stays, as its object name on the
  // next line shows.
  EXPECT_EQ(catalog.AddTable(table("Y6HUB.INODESTS", "Again", "X")), 6);
  EXPECT_EQ(catalog.GetTable("Y6HUB.INODESTS")->GetObjectName(), "ManagedSystem");
  EXPECT_EQ(catalog.GetTable("y6hub.inodests"), nullptr);  // exact
  EXPECT_EQ(catalog.GetTable("INODESTS"), nullptr);
  // The first in the order of qualified names.
  EXPECT_EQ(catalog.GetUnqualifiedTable("INODESTS")->GetName(), "SMP01.INODESTS");
  EXPECT_EQ(catalog.GetUnqualifiedTable("inodests"), nullptr);
  EXPECT_EQ(catalog.GetTableByObject("managedsystem")->GetName(), "Y6HUB.INODESTS");
  // The whole object name has to match; a beginning of it is not enough.
  EXPECT_EQ(catalog.GetTableByObject("Managed"), nullptr);

  EXPECT_EQ(catalog.RemoveTable("SMP01.INODESTS"), 0);
  EXPECT_EQ(catalog.RemoveTable("SMP01.INODESTS"), 5);
  // With the SMP01 table gone, the scan reaches the next table of the same unqualified name.
  EXPECT_EQ(catalog.GetUnqualifiedTable("INODESTS")->GetName(), "Y6HUB.INODESTS");
}

TEST(WSQL_Catalog, RemoveAttributeFileRemovesTheTablesReadFromIt) {
  WSQL_Catalog catalog;
  catalog.AddTable(table("SMP01.A", "A", "SMPATR01"));
  catalog.AddTable(table("SMP01.B", "B", "smpatr01"));
  catalog.AddTable(table("Y6HUB.C", "C", "Y6HATR01"));
  EXPECT_EQ(catalog.RemoveAttributeFile("nothing"), 0);
  EXPECT_EQ(catalog.RemoveAttributeFile(""), 0);
  EXPECT_EQ(catalog.size(), 3u);
  // Matches both "SMPATR01" and "smpatr01", so two of the three tables go in one call.
  EXPECT_EQ(catalog.RemoveAttributeFile("SmpAtr01"), 0);
  EXPECT_EQ(catalogText(catalog), "Y6HUB.C[C] file=Y6HATR01\n");
}

TEST(WSQL_Catalog, DumpWritesTablesAndWithTheFlagTheirColumns) {
  WSQL_Catalog catalog;
  auto t = table("SMP01.A", "Disk", "F");
  t->AddColumn(column("X", "Ex"));
  t->AddColumn(column("Y", nullptr));
  catalog.AddTable(std::move(t));
  {
    TraceCapture trace("error");
    catalog.Dump(0);
    ASSERT_EQ(trace.lines().size(), 1u);
    EXPECT_EQ(trace.lines()[0].text, "Table: SMP01.A[Disk]");
  }
  TraceCapture trace("error");
  catalog.Dump(1);
  // One line for the table and one for each of its two columns; the column without an attribute
  // shows empty brackets.
  ASSERT_EQ(trace.lines().size(), 3u);
  EXPECT_EQ(trace.lines()[1].text, "--> X[Ex]");
  EXPECT_EQ(trace.lines()[2].text, "--> Y[]");
}

}  // namespace
