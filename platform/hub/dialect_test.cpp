/*
 * Checks the dialect translation through its public function alone: the exact SQLite text of
 * accepted statements, the recorded targets, table and marker columns, and the texts that must be
 * refused. The tests share one fake table lookup, so HISTORY() is seen both finding a history
 * table and falling back. Accepted and refused texts are lists run in a loop, with the input
 * printed on failure.
 */
#include "platform/hub/dialect.h"

#include <gtest/gtest.h>

namespace {

// Only SMP.SMPDISK has a history table here; for Y6HUB.INODESTS, HISTORY() has to leave the name
// as it is.
bool fakeTables(const std::string& name) { return name == "SMP.SMPDISK_HIST"; }

struct Case {
  const char* in;
  // Null when the text has to be refused, as for the one that starts with FROM.
  const char* out;
};

TEST(Dialect, TranslatesTheConstructsTheServerWrites) {
  const Case cases[] = {
      {"SELECT A, B FROM Y6HUB.INODESTS", "SELECT A, B FROM Y6HUB.INODESTS"},
      {"SELECT A FROM Y6HUB.INODESTS WHERE NODE = \"HUB\"",
       "SELECT A FROM Y6HUB.INODESTS WHERE NODE = 'HUB'"},
      // A doubled quote stands for one; an apostrophe is doubled out.
      {"SELECT A FROM T WHERE X = \"a\"\"b'c\"", "SELECT A FROM T WHERE X = 'a\"b''c'"},
      {"SELECT A FROM T WHERE X = 'it''s'", "SELECT A FROM T WHERE X = 'it''s'"},
      {"SELECT A FROM T WHERE X = \"--;)\"", "SELECT A FROM T WHERE X = '--;)'"},
      {"SELECT A FROM T WHERE X = N\"Donn\xc3\xa9" "es\"",
       "SELECT A FROM T WHERE X = 'Donn\xc3\xa9" "es'"},
      {"SELECT A FROM T WHERE X = N'x'", "SELECT A FROM T WHERE X = 'x'"},
      {"SELECT A FROM Y6HUB.TSITSTSH AT (\"RHUB\") WHERE X = 1",
       "SELECT A FROM Y6HUB.TSITSTSH WHERE X = 1"},
      {" FROM SMP.SMPDISK WHERE X = 1", nullptr},
      {"SELECT A FROM SMP.SMPDISK AT (\"A\",\"B\") HISTORY() WHERE X = 1",
       "SELECT A FROM SMP.SMPDISK_HIST WHERE X = 1"},
      {"SELECT A FROM SMP.SMPDISK HISTORY() WHERE X = 1",
       "SELECT A FROM SMP.SMPDISK_HIST WHERE X = 1"},
      {"SELECT A FROM SMP.SMPDISK AT(\"A\")HISTORY()WHERE X = 1",
       "SELECT A FROM SMP.SMPDISK_HIST WHERE X = 1"},
      // Without a history table the current table is read.
      {"SELECT A FROM Y6HUB.INODESTS HISTORY()", "SELECT A FROM Y6HUB.INODESTS"},
      {"SELECT A FROM T WHERE SYSTEM.PARMA(\"SITNAME\", \"x\", 1) AND B = 2",
       "SELECT A FROM T WHERE SYSTEM_PARMA('SITNAME', 'x', 1) AND B = 2"},
      {"DELETE FROM Y6HUB.TOBJACCL AT (\"*HUB\") WHERE  OBJNAME = \"x\"",
       "DELETE FROM Y6HUB.TOBJACCL WHERE  OBJNAME = 'x'"},
      {"INSERT INTO Y6HUB.TOBJACCL AT (\"*HUB\") ( A,B) VALUES(  0  , N\"y\" )",
       "INSERT INTO Y6HUB.TOBJACCL ( A,B) VALUES(  0  , 'y' )"},
      {"UPDATE Y6HUB.TOBJACCL AT (\"N1\") SET A =  \"v\" WHERE B = \"w\" ",
       "UPDATE Y6HUB.TOBJACCL SET A =  'v' WHERE B = 'w'"},
      {"SELECT Y6ONLINE FROM Y6HUB.INODESTS WHERE PRODUCT = ? OR  PRODUCT = ?;",
       "SELECT Y6ONLINE FROM Y6HUB.INODESTS WHERE PRODUCT = ? OR  PRODUCT = ?"},
      {"select a from t at ('x') where b <> 1 and c >= 2 || 'z'",
       "select a from t where b <> 1 and c >= 2 || 'z'"},
  };
  for (const Case& c : cases) {
    hub::Translation t = hub::translateDialect(c.in, fakeTables);
    if (c.out == nullptr) {
      EXPECT_FALSE(t.ok) << c.in;
      continue;
    }
    // ASSERT ends the whole test at the first statement wrongly refused, so the cases after it are
    // not tried.
    ASSERT_TRUE(t.ok) << c.in << ": " << t.error;
    EXPECT_EQ(t.text, c.out) << c.in;
  }
}

TEST(Dialect, RecordsTargetsTableAndMarkerColumns) {
  hub::Translation t = hub::translateDialect(
      "SELECT A FROM SMP.SMPDISK AT (\"*HUB\", \"RHUB_BETA\") HISTORY() WHERE B = ? AND C LIKE ?",
      fakeTables);
  ASSERT_TRUE(t.ok) << t.error;
  EXPECT_EQ(t.atTargets, (std::vector<std::string>{"*HUB", "RHUB_BETA"}));
  // HISTORY() was applied to the first table, so the recorded name is the renamed one.
  EXPECT_EQ(t.table, "SMP.SMPDISK_HIST");
  // Both = and LIKE tie a marker to the word before them.
  EXPECT_EQ(t.markerColumns, (std::vector<std::string>{"B", "C"}));

  t = hub::translateDialect(
      "INSERT INTO Y6HUB.TSITSTSH AT (\"*HUB\") ( SITNAME,ORIGINNODE,T.TYPE) VALUES( ?, ?, 5 )",
      fakeTables);
  ASSERT_TRUE(t.ok) << t.error;
  EXPECT_EQ(t.table, "Y6HUB.TSITSTSH");
  // The third value is the number 5, so T.TYPE has no marker and the list stops at two.
  EXPECT_EQ(t.markerColumns, (std::vector<std::string>{"SITNAME", "ORIGINNODE"}));

  t = hub::translateDialect("UPDATE Y6HUB.X SET A = ?, B = 1 WHERE Y6HUB.X.C = ? AND 1 = ?",
                            fakeTables);
  ASSERT_TRUE(t.ok) << t.error;
  // Y6HUB.X.C is cut to C, and the last marker is compared with a number, so its name is empty but
  // its place is kept.
  EXPECT_EQ(t.markerColumns, (std::vector<std::string>{"A", "C", ""}));
}

TEST(Dialect, RefusesWhatItCannotTranslate) {
  // Control characters and bytes outside ASCII are refused only outside literals; the first test
  // has the same accented letter accepted inside one.
  const char* refused[] = {
      "",
      "   ;",
      "SELECT A FROM T WHERE X = \"open",
      "SELECT A FROM T WHERE X = N\"open",
      "SELECT A FROM T WHERE X = 'open",
      "SELECT A FROM T; DELETE FROM T",
      "SELECT A FROM T; ",  // allowed: see below
      "SELECT A FROM T -- comment",
      "SELECT A FROM T /* comment */",
      "SELECT A FROM T AT (NODE)",
      "SELECT A FROM T AT (\"x\"",
      "SELECT A FROM T AT (\"x\" \"y\")",
      "SELECT A FROM T HISTORY(1)",
      "SELECT A FROM T WHERE HISTORY() = 1",
      "SELECT A FROM T WHERE X = ?1",
      "SELECT A FROM T WHERE X = :name",
      "SELECT A FROM T WHERE X = @name",
      "SELECT A FROM T WHERE X = $name",
      "SELECT [A] FROM T",
      "SELECT `A` FROM T",
      "SELECT A FROM T WHERE X = \x01",
      "SELECT A FROM T WHERE X = \xc3\xa9",
      "ATTACH DATABASE 'x' AS y",
      "PRAGMA writable_schema = 1",
      "CREATE TABLE Y6HUB.X (A)",
      "DROP TABLE Y6HUB.INODESTS",
      "VACUUM INTO '/tmp/x'",
      "WITH x AS (SELECT 1) SELECT * FROM x",
  };
  for (const char* text : refused) {
    hub::Translation t = hub::translateDialect(text, fakeTables);
    // This entry is the list's one accepted text: the blank after the ; has no token of its own,
    // so the ; is still the last token and is removed.
    if (std::string(text) == "SELECT A FROM T; ") {
      EXPECT_TRUE(t.ok);
      EXPECT_EQ(t.text, "SELECT A FROM T");
      continue;
    }
    EXPECT_FALSE(t.ok) << text;
    EXPECT_FALSE(t.error.empty()) << text;
    // A refused text must leave no partial SQL that a caller could run by mistake.
    EXPECT_TRUE(t.text.empty()) << text;
  }
}

}  // namespace
