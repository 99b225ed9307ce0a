/*
 * Exercises the list in memory, feeding it group records, attribute lists and definition texts
 * directly instead of activating an application. Each test gets a fresh fixture with an empty list
 * for "APP", adds groups, and then checks the walk order, name lists, lookups and status. Refusals
 * are checked twice, by return value and by the trace text caught in a TraceCapture. The later
 * tests cover emptying and reusing the list, and building it from whole definition texts.
 */
#include "agent/core/user_data_list.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent/core/settings.h"
#include "agent/core/table_adapters.h"
#include "agent/core/table_manager_list.h"
#include "platform/trace/trace_capture.h"

namespace {

class UserDataListTest : public ::testing::Test {
 protected:
  // The fixture's list is constructed before this runs. That works because the three-argument
  // constructor only cuts and stores strings; the settings are in place before a test adds its
  // first group.
  void SetUp() override {
    setTableManagerList(nullptr);
    setTableAdapters({});
    settleAgentSettingsForTest(
        [](const char* name) -> const char* {
          // Names not listed here yield null, meaning the setting is absent.
          if (std::string(name) == "ZOG_MAXCOLS") return "64";
          if (std::string(name) == "ZOXA_TIMESTAMP_FORMAT") return "Y";
          return nullptr;
        },
        false);
  }

  // The groups in cursor order.
  static std::vector<std::string> walk(const userDataList& list) {
    // The names are copied into strings, so the result stays valid after the entries are
    // destroyed.
    std::vector<std::string> names;
    userDataListIter it(list);
    while (userDataListEntry* entry = it.next()) names.push_back(entry->getAttrGroup());
    return names;
  }

  // The versions differ in every part after the first, so a mix-up of current and prior version
  // would show in the checks.
  userDataList list_{"APP", "06.02.01", "06.01.03"};
};

// The release "02" comes from characters 3 and 4 of "06.02.01". The name has just three
// characters, so the key equals it.
TEST_F(UserDataListTest, FieldsFromNameAndVersions) {
  EXPECT_STREQ("APP", list_.getApplName());
  EXPECT_STREQ("APP02", list_.getApplNameRR());
  EXPECT_STREQ("APP", list_.getApplKey());
  EXPECT_STREQ("02", list_.getRelease());
  EXPECT_STREQ("06.02.01", list_.getVersion());
  EXPECT_STREQ("06.01.03", list_.getPriorVersion());
  EXPECT_EQ(0, list_.getError());
  EXPECT_EQ(0, list_.getNoOfAttrGroups());
  EXPECT_EQ(nullptr, list_.getList());
  EXPECT_EQ(0, list_.isInitialized());
  list_.setInitialized(1);
  EXPECT_EQ(1, list_.isInitialized());
}

// Three groups are the smallest ring in which the forward and backward directions give different
// orders after the first entry.
TEST_F(UserDataListTest, CursorWalksGroupsInOrderAddedThenStartsAgain) {
  for (const char* record : {"ONE,S,60,APIS", "TWO,K,60,APIS", "THREE,E,0,APIS"}) {
    ASSERT_EQ(0, list_.addAttrGroup(record)) << record;
  }
  EXPECT_EQ(3, list_.getNoOfAttrGroups());
  ASSERT_NE(nullptr, list_.getList());
  EXPECT_STREQ("ONE", list_.getList()->getAttrGroup());

  userDataListIter it(list_);
  std::vector<std::string> seen;
  while (userDataListEntry* entry = it.next()) {
    EXPECT_EQ(entry, it.getCurrent());
    seen.push_back(entry->getAttrGroup());
  }
  EXPECT_EQ((std::vector<std::string>{"ONE", "TWO", "THREE"}), seen);
  // The null that ended the loop is also the cursor's start state, which is why the next call
  // yields the first entry again.
  EXPECT_EQ(nullptr, it.getCurrent());
  ASSERT_NE(nullptr, it.next());  // starts again after the end
  EXPECT_STREQ("ONE", it.getCurrent()->getAttrGroup());
  // Moves on to TWO, so that the ONE returned after reset() proves the cursor went back.
  it.next();
  it.reset();
  EXPECT_STREQ("ONE", it.next()->getAttrGroup());

  EXPECT_STREQ("TWO", list_.getUserDataListEntry("TWO")->getAttrGroup());
  EXPECT_EQ(nullptr, list_.getUserDataListEntry("FOUR"));
  EXPECT_EQ(nullptr, list_.getUserDataListEntry(""));
  EXPECT_EQ(nullptr, list_.getUserDataListEntry(nullptr));
}

// The second call shows that an empty list keeps yielding null and does not depend on the cursor's
// state.
TEST_F(UserDataListTest, EmptyCursorYieldsNothing) {
  userDataListIter it(list_);
  EXPECT_EQ(nullptr, it.next());
  EXPECT_EQ(nullptr, it.next());
}

// Covers the three ways a record is refused: a name already present, a length at the limit, and a
// record the entry cannot parse. The first two create no entry, the third does.
TEST_F(UserDataListTest, RefusedGroupRecords) {
  ASSERT_EQ(0, list_.addAttrGroup("ONE,S,60,APIS"));
  struct Case {
    std::string record;
    const char* message;
  } cases[] = {
      {"ONE,K,30,APIS", "Error: Found existing userDataListEntry<ONE>"},
      {"LONG,S,60," + std::string(190, 'X'), "Error: length of attrGroupInfo 200 > 200"},
      {"BAD,S", "Error: TTL token missing"},
  };
  for (const Case& c : cases) {
    TraceCapture trace("error");
    EXPECT_EQ(1, list_.addAttrGroup(c.record.c_str())) << c.record;
    EXPECT_TRUE(trace.contains(c.message)) << c.record;
  }
  // A record just under the limit is taken.
  std::string edge = "EDGE,S,60," + std::string(189, 'X');
  ASSERT_EQ(199u, edge.size());
  EXPECT_EQ(0, list_.addAttrGroup(edge.c_str()));
  // BAD is in the walk although addAttrGroup returned 1: an entry that fails to parse still joins
  // the ring and is counted. The repeated ONE and LONG left nothing behind.
  EXPECT_EQ((std::vector<std::string>{"ONE", "BAD", "EDGE"}), walk(list_));
  EXPECT_EQ(3, list_.getNoOfAttrGroups());
}

// TEXTS has only a text column, COUNTS only a numerical one and MIXED one of each, so list type 2
// must leave out TEXTS alone.
TEST_F(UserDataListTest, ColumnsAndNameLists) {
  ASSERT_EQ(0, list_.addAttrGroup("TEXTS,S,60,APIS"));
  ASSERT_EQ(0, list_.addAttrGroup("COUNTS,K,60,APIS"));
  ASSERT_EQ(0, list_.addAttrGroup("MIXED,E,0,APIS"));
  EXPECT_EQ(0, list_.addAttrInfo("TEXTS", "Name,D,16:", nullptr));
  EXPECT_EQ(0, list_.addAttrInfo("COUNTS", "Count,C,4:", nullptr));
  EXPECT_EQ(0, list_.addAttrInfo("MIXED", "Name,D,8:Size,G,2:", nullptr));
  {
    TraceCapture trace("error");
    EXPECT_EQ(1, list_.addAttrInfo("NONE", "X,C,4:", nullptr));
    EXPECT_TRUE(trace.contains("Error: No match found for attrGroup <NONE> attrInfo <X,C,4:>"));
  }

  std::vector<std::string> tables;
  for (const char* group : {"TEXTS", "COUNTS", "MIXED"}) {
    tables.push_back(list_.getUserDataListEntry(group)->getUserDataInfo()->tableName());
  }
  // Table names end with a separator after the last one, while the group names below do not.
  EXPECT_EQ(tables[0] + ";" + tables[1] + ";" + tables[2] + ";",
            std::string(list_.tableNameList(1)));
  EXPECT_EQ(tables[1] + ";" + tables[2] + ";", std::string(list_.tableNameList(2)));
  EXPECT_STREQ("TEXTS;COUNTS;MIXED", list_.attrGroupList(1));
  EXPECT_STREQ("COUNTS;MIXED", list_.attrGroupList(2));
  EXPECT_EQ(0, list_.getError());

  EXPECT_FALSE(list_.anyNumericalAttrs("TEXTS"));
  EXPECT_TRUE(list_.anyNumericalAttrs("MIXED"));
  EXPECT_FALSE(list_.anyNumericalAttrs("NONE"));
  EXPECT_TRUE(list_.anyNumericalAttrs(nullptr));

  EXPECT_TRUE(list_.setTableName("COUNTS"));
  // The name is a copy held by the list; the failed call further down must leave it unchanged.
  EXPECT_EQ(tables[1], list_.getTableName());
  {
    TraceCapture trace("error");
    EXPECT_FALSE(list_.setTableName("NONE"));
    EXPECT_TRUE(trace.contains("Error: could not find userDataListEntry for <NONE>"));
    EXPECT_EQ(tables[1], list_.getTableName());
  }
  {
    TraceCapture trace("error");
    // Comes last because the invalid type sets the list's status to 1, and nothing in this test
    // sets it back.
    EXPECT_EQ(nullptr, list_.tableNameList(3));
    EXPECT_TRUE(trace.contains("Error: Invalid listType of 3"));
    EXPECT_EQ(1, list_.getError());
  }
}

// When no group qualifies, both lists are empty strings and not null, since null is kept for an
// invalid type. The group list also has no final separator to remove here.
TEST_F(UserDataListTest, NameListsOfNoNumericalGroupAreEmpty) {
  ASSERT_EQ(0, list_.addAttrGroup("TEXTS,S,60,APIS"));
  ASSERT_EQ(0, list_.addAttrInfo("TEXTS", "Name,D,16:", nullptr));
  EXPECT_STREQ("", list_.tableNameList(2));
  EXPECT_STREQ("", list_.attrGroupList(2));
  EXPECT_FALSE(list_.anyNumericalAttrs(nullptr));
}

TEST_F(UserDataListTest, EmptyListDestroysEveryEntryAndTheListIsReusable) {
  for (const char* record : {"A1,S,60,APIS", "A2,S,60,APIS", "A3,S,60,APIS"}) {
    ASSERT_EQ(0, list_.addAttrGroup(record));
    // The first two characters are the group name, "A1" for the first record. The temporary string
    // lives until the call has returned, so its c_str() is valid throughout.
    ASSERT_EQ(0, list_.addAttrInfo(std::string(record).substr(0, 2).c_str(), "N,C,4:", nullptr));
  }
  TraceCapture trace("error");
  list_.emptyList();
  // This message would appear if the number of entries destroyed differed from the number added.
  EXPECT_FALSE(trace.contains("is not 0 at exit"));
  EXPECT_EQ(0, list_.getNoOfAttrGroups());
  EXPECT_EQ(nullptr, list_.getList());
  EXPECT_TRUE(walk(list_).empty());
  list_.emptyList();  // nothing left: a no-op

  // Would be refused as a duplicate if the old A2 were still reachable.
  ASSERT_EQ(0, list_.addAttrGroup("A2,S,60,APIS"));  // the name is free again
  EXPECT_EQ((std::vector<std::string>{"A2"}), walk(list_));
  // The destructor releases what is left (the sanitizer build reports a leak otherwise).
}

// clearList only forgets the head; it neither destroys the entry nor changes the count.
TEST_F(UserDataListTest, SetAndClearTheFirstEntry) {
  ASSERT_EQ(0, list_.addAttrGroup("ONE,S,60,APIS"));
  userDataListEntry* first = list_.getList();
  list_.clearList();
  EXPECT_EQ(nullptr, list_.getList());
  EXPECT_TRUE(walk(list_).empty());
  // Giving the head back also restores ownership: without it the destructor would find an empty
  // ring and never free the entry.
  list_.setList(first);
  EXPECT_EQ((std::vector<std::string>{"ONE"}), walk(list_));
}

// The application text names two groups, but the help text holds a single segment, so G1 is built
// with help and G2 without.
TEST_F(UserDataListTest, BuildsGroupsAndColumnsFromTheDefinitionTexts) {
  udl::DefinitionTexts texts;
  texts.appl = "APP,G1,S,300,APIS:G2,E,0,APIS:;";
  texts.attrs = "G1,Host,D,16:Count,C,4:;G2,Msg,D,64:;";
  texts.help = "the application,G1,group one,Count,a count,CAPTION{Hits},ENUM{ none(0) },:";
  ASSERT_EQ(0, list_.buildGroups(texts));
  EXPECT_EQ(0, list_.getError());
  EXPECT_EQ((std::vector<std::string>{"G1", "G2"}), walk(list_));
  const userDataInfo* g1 = list_.getUserDataListEntry("G1")->getUserDataInfo();
  // Three columns for two attributes: index 0 is a column that the definition does not name, and
  // the attributes start at index 1.
  ASSERT_EQ(3, g1->getNumberColumns());
  EXPECT_EQ("Host", g1->getAttrInfo(1)->attrName);
  EXPECT_EQ("Count", g1->getAttrInfo(2)->attrName);
  EXPECT_EQ("Hits", g1->getAttrInfo(2)->captionStr.value_or(""));
  // Count is declared as C in the attribute text; the ENUM item in its help turns it into the
  // enumerated type.
  EXPECT_EQ(kAttrTypeEnumInteger, g1->getAttrInfo(2)->type);
  const userDataInfo* g2 = list_.getUserDataListEntry("G2")->getUserDataInfo();
  ASSERT_EQ(2, g2->getNumberColumns());  // no help segment: columns without help
  EXPECT_EQ("Msg", g2->getAttrInfo(1)->attrName);
  EXPECT_STREQ("G1;G2", list_.attrGroupList(1));
}

// Each case breaks one stage of buildGroups: splitting the application text, adding a group,
// finding the group of a block, splitting the block, and parsing a column.
TEST_F(UserDataListTest, BadDefinitionTextsFailTheList) {
  struct Case {
    const char* name;
    udl::DefinitionTexts texts;
    const char* message;
  } cases[] = {
      {"no group records", {"APP", "", ""}, "Error: incomplete application buffer"},
      {"duplicate group", {"APP,G1,S,60,APIS:G1,S,60,APIS:;", "", ""},
       "Error: addAttrGroup failed - status=1"},
      {"attributes of an unknown group", {"APP,G1,S,60,APIS:;", "G9,X,C,4:;", ""},
       "Error: No match found for attrGroup <G9>"},
      {"attribute block without group", {"APP,G1,S,60,APIS:;", ",X,C,4:;", ""},
       "Error: tokenizing <,X,C,4:>"},
      {"bad column", {"APP,G1,S,60,APIS:;", "G1,X,Q,4:;", ""},
       "Error: addAttrInfo failed - status=1"},
  };
  for (const Case& c : cases) {
    // A new list for each case, because buildGroups neither removes earlier groups nor clears a
    // status of 1 left by a failure.
    userDataList list("APP", "06.00.00", "06.00.00");
    TraceCapture trace("error");
    EXPECT_EQ(1, list.buildGroups(c.texts)) << c.name;
    EXPECT_EQ(1, list.getError()) << c.name;
    EXPECT_TRUE(trace.contains(c.message)) << c.name;
  }
}

}  // namespace
