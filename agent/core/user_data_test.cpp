/*
 * Tests how a userDataListEntry turns a group record, an attribute list and optional help text
 * into a table of columns. Each entry is constructed first, which reads the record, then
 * addAttrInfo parses the columns and reports 0 or 1, and only then is the table inspected. The
 * layout tests run without a table-manager registry or adapters, the registry tests add both on
 * top of a framework, and the thread tests let a data thread wait on a live server. Settings,
 * registry pointer and adapters are global state, so each fixture sets what it needs before a test
 * runs.
 */
#include "agent/core/user_data.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <thread>

#include "agent/core/settings.h"
#include "agent/core/table_adapters.h"
#include "agent/core/table_manager_list.h"
#include "agent/dch/testsupport/dch_live_server_fixture.h"
#include "platform/dchshared/zoxa.h"
#include "platform/framework/control.h"
#include "platform/framework/framework.h"
#include "platform/framework/zil.h"
#include "platform/trace/trace_capture.h"

namespace {

namespace fs = std::filesystem;

// Answers just two setting names and gives null for the rest. The lambda copies the pointers, not
// the text, so callers pass string literals, which outlive any use of it.
void settle(const char* maxCols, const char* timestamps) {
  settleAgentSettingsForTest(
      [=](const char* name) -> const char* {
        if (std::string(name) == "ZOG_MAXCOLS") return maxCols;
        if (std::string(name) == "ZOXA_TIMESTAMP_FORMAT") return timestamps;
        return nullptr;
      },
      false);
}

// Builds a list such as "A1,C,4:A2,C,4:" for a count of 2. The last attribute gets its colon too,
// because a list without the final colon is refused.
std::string attributes(int count, const char* type = "C", int length = 4) {
  std::string list;
  for (int i = 1; i <= count; ++i) {
    list += "A" + std::to_string(i) + "," + type + "," + std::to_string(length) + ":";
  }
  return list;
}

// Keeps the entry alive together with the result of addAttrInfo. The references from table() and
// column() point into the entry, so they must not outlive this object. Column 0 is the built-in
// origin node, so the first attribute of a list is column 1. column() dereferences without a
// check, which is why tests assert the status before they use it.
struct Made {
  std::unique_ptr<userDataListEntry> entry;
  int16_t status;
  const userDataInfo& table() const { return *entry->getUserDataInfo(); }
  const attrInfo_t& column(int n) const { return *table().getAttrInfo(n); }
};

// Runs the two-step setup, construction and then addAttrInfo, and hands back the status instead of
// checking it, so that failing input can use the same path. The one cvrm value fills both version
// arguments.
Made make(const std::string& attrs, const char* help = nullptr,
          const char* record = "GRP,S,300,APIS", const char* cvrm = "06.01.00") {
  Made made;
  made.entry = std::make_unique<userDataListEntry>(nullptr, "APP01", record, cvrm, cvrm);
  made.status = made.entry->addAttrInfo(attrs.c_str(), help);
  return made;
}

// Leaves out registry and adapters, so these tests see parsing and layout alone. The settings are
// settled again before each test because some tests change the column limit or the timestamp
// format.
class LayoutTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setTableManagerList(nullptr);
    setTableAdapters({});
    settle("64", "Y");
  }
};

// All three markers together: they are stripped from the name and become the keyed, atomic and
// unicode flags. The unicode marker also turns a D column from type 2 into type 10. The origin
// node takes bytes 0 to 31, so ID starts at 32 and the row is 32 + 8 = 40 bytes.
TEST_F(LayoutTest, OriginNodeAndMarkedUnicodeColumn) {
  Made made = make("@$[ID,D,8:");
  ASSERT_EQ(0, made.status);
  EXPECT_EQ(2, made.table().getNumberColumns());
  EXPECT_EQ(40, made.table().rowSize());
  const attrInfo_t& origin = made.column(0);
  EXPECT_EQ("Node_Name", origin.attrName);
  EXPECT_EQ("ORIGINNODE", origin.columnName);
  EXPECT_EQ("S32", origin.typeImage);
  EXPECT_EQ(2, origin.type);
  EXPECT_EQ(32, origin.length);
  EXPECT_EQ(-1, origin.whkey);
  const attrInfo_t& id = made.column(1);
  EXPECT_EQ("ID", id.attrName);
  EXPECT_EQ("XO1", id.columnName);
  EXPECT_EQ(1, id.keyed);
  EXPECT_EQ(1, id.atomic);
  EXPECT_EQ(1, id.unicode);
  EXPECT_EQ(10, id.type);
  EXPECT_EQ("U8", id.typeImage);
  EXPECT_EQ(32, id.offset);
  int offset = 0, length = 0, type = 0;
  made.table().columnInfo("XO1", &offset, &length, &type);
  EXPECT_EQ(32, offset);
  EXPECT_EQ(8, length);
  EXPECT_EQ(10, type);
  // An unknown column name is reported through type -1. Callers have to look at the type before
  // they use offset or length.
  made.table().columnInfo("XO2", &offset, &length, &type);
  EXPECT_EQ(-1, type);
  EXPECT_NE(nullptr, made.table().getAttrInfoChecked(1));
  // Two columns make 0 and 1 the valid indexes; the checked getter gives null just past the end
  // and below zero.
  EXPECT_EQ(nullptr, made.table().getAttrInfoChecked(2));
  EXPECT_EQ(nullptr, made.table().getAttrInfoChecked(-1));
}

// Markers count only in the order @, $, [ and each may be left out. One that comes too late
// belongs to the name: in "$@N" the $ sets atomic, and the attribute is then called "@N" and is
// not keyed.
TEST_F(LayoutTest, Markers) {
  struct Case {
    const char* token;
    const char* name;
    int keyed, atomic, unicode;
  } cases[] = {
      {"@$[N,D,4:", "N", 1, 1, 1}, {"@$N,D,4:", "N", 1, 1, 0}, {"@[N,D,4:", "N", 1, 0, 1},
      {"$[N,D,4:", "N", 0, 1, 1},  {"@N,D,4:", "N", 1, 0, 0},  {"$N,D,4:", "N", 0, 1, 0},
      {"[N,D,4:", "N", 0, 0, 1},   {"$@N,D,4:", "@N", 0, 1, 0}, {"[@N,D,4:", "@N", 0, 0, 1},
      {"N,D,4:", "N", 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.token);
    Made made = make(c.token);
    ASSERT_EQ(0, made.status);
    EXPECT_EQ(c.name, made.column(1).attrName);
    EXPECT_EQ(c.keyed, made.column(1).keyed);
    EXPECT_EQ(c.atomic, made.column(1).atomic);
    EXPECT_EQ(c.unicode, made.column(1).unicode);
  }
}

// The declared length, not the type image, decides how much room a column takes: "X,G,8:" has the
// image I4 but still occupies 8 bytes. With timestamps set to "N", a T column becomes a plain
// string of type 2 with its declared length, while the image stays T16. Text columns have 0 for
// both min and max.
TEST_F(LayoutTest, TypeLetters) {
  struct Case {
    const char* token;
    const char* timestamps;
    int type;
    const char* image;
    int min, max, length;
  } cases[] = {
      {"X,A,2:", "Y", 1, "I2", -32768, 32767, 2},
      {"X,C,4:", "Y", 1, "I4", INT32_MIN, INT32_MAX, 4},
      {"X,G,8:", "Y", 1, "I4", INT32_MIN, INT32_MAX, 8},
      {"X,S,4:", "Y", 1, "I4", INT32_MIN, INT32_MAX, 4},
      {"X,D,20:", "Y", 2, "S20", 0, 0, 20},
      {"[X,D,20:", "Y", 10, "U20", 0, 0, 20},
      {"X,U,12:", "Y", 10, "U12", 0, 0, 12},
      {"X,T,16:", "Y", 9, "T16", 0, 0, 16},
      {"X,T,12:", "N", 2, "T16", 0, 0, 12},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.token) + " " + c.timestamps);
    // Must come before make, since the timestamp setting affects how the T column is parsed.
    settle("64", c.timestamps);
    // The extra one-byte column Y shows where X ends. For "X,A,2:" Y is at 32 + 2 = 34 and the row
    // is 35 bytes, so no padding is added for alignment.
    Made made = make(std::string(c.token) + "Y,D,1:");
    ASSERT_EQ(0, made.status);
    EXPECT_EQ(c.type, made.column(1).type);
    EXPECT_EQ(c.image, made.column(1).typeImage);
    EXPECT_EQ(c.min, made.column(1).min);
    EXPECT_EQ(c.max, made.column(1).max);
    EXPECT_EQ(c.length, made.column(1).length);
    EXPECT_EQ(32 + c.length, made.column(2).offset);
    EXPECT_EQ(32 + c.length + 1, made.table().rowSize());
  }
  // One numeric column among text columns is enough for a yes; the origin node and a string column
  // alone give a no.
  Made numeric = make("X,D,4:Y,C,4:");
  EXPECT_TRUE(numeric.entry->anyNumericalAttrs());
  Made text = make("X,D,4:");
  EXPECT_FALSE(text.entry->anyNumericalAttrs());
}

// A bad attribute fails the whole list: in "X,D,4:Y,D,4" the first attribute is well formed, yet
// no column remains, not even the origin node. Type letters are case-sensitive, so "d" is refused
// where "D" is accepted.
TEST_F(LayoutTest, BadAttributeListsFailWithoutColumns) {
  struct Case {
    std::string attrs;
    const char* message;
  } cases[] = {
      {"X,O,4:", "Error: attribute type of [O] not recognized."},
      {"X,B,4:", "Error: attribute type of [B] not recognized."},
      {"X,d,4:", "Error: attribute type of [d] not recognized."},
      {"X,,4:", "Error: typeStr was NULL"},
      {"X,D:", "Error: lenStr was NULL"},
      {",D,4:", "Error: attribute name was NULL"},
      {"@$,D,4:", "Error: attribute name was NULL"},
      {"X,D,0:", "is not a number from 1 to 9999"},
      {"X,D,-1:", "is not a number from 1 to 9999"},
      {"X,D,40000:", "is not a number from 1 to 9999"},
      {"X,D,12abc:", "is not a number from 1 to 9999"},
      {"X,D,4", "is not ended by a colon"},
      {"X,D,4:Y,D,4", "is not ended by a colon"},
      // The third column starts past offset 9999; a row past 32767 bytes fails the same way.
      {"X,D,9999:Y,D,9999:Z,D,1:", "does not fit a row"},
      {attributes(65), "Error: Maximum attributes 64 for Appl<APP> Group<GRP>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.attrs.substr(0, 40));
    // The capture has to exist before make runs, because the message is written while the list is
    // parsed.
    TraceCapture trace("error");
    Made made = make(c.attrs);
    EXPECT_EQ(1, made.status);
    // The entry remembers the failure, so later callers can ask for it without the return value of
    // addAttrInfo.
    EXPECT_EQ(1, made.entry->getStatus());
    EXPECT_EQ(0, made.table().getNumberColumns());
    EXPECT_TRUE(trace.contains(c.message)) << c.message;
  }
}

// The limit counts declared attributes, not the origin node, so 64 attributes give 65 columns. The
// last one starts at 32 + 63 * 4 = 284.
TEST_F(LayoutTest, ColumnLimitAndExactArray) {
  Made full = make(attributes(64));
  ASSERT_EQ(0, full.status);
  EXPECT_EQ(65, full.table().getNumberColumns());
  EXPECT_EQ("XO64", full.column(64).columnName);
  EXPECT_EQ(32 + 63 * 4, full.column(64).offset);

  Made ten = make(attributes(10));
  ASSERT_EQ(0, ten.status);
  // A short list gets an array of exactly its size, 10 + 1 origin node. The list of 40 below gets
  // the full 64 + 1 instead, so capacity may exceed the column count and must not be used as one.
  EXPECT_EQ(11u, ten.table().columnCapacity());
  Made forty = make(attributes(40));
  EXPECT_EQ(65u, forty.table().columnCapacity());

  // The limit comes from the setting: with 4 configured, four attributes pass and the fifth makes
  // the list fail.
  settle("4", "Y");
  EXPECT_EQ(0, make(attributes(4)).status);
  EXPECT_EQ(1, make(attributes(5)).status);
}

TEST_F(LayoutTest, HelpTokensAndEnumerations) {
  // After the group and its text, each attribute has four comma-separated fields: name,
  // description, format tokens and enumeration. A3 leaves the last two empty and A4 to A6 hold the
  // edge cases.
  const char* help =
      "GRP,group help,"
      "A1,first,WHKEY{12} PRECISION{3} SCALE{2} CAPTION{Cap one} AGTIM,ENUM{ one(1) two(2) },"
      "A2,second,DEPRECATED WHSC{w} AGTYP{t} AGPRF{p} OPTION{o} BEHAV{b},ENUM{ on(1) off(0) },"
      "A3,third,,,"
      "A4,fourth,WHKEY{},ENUM{},"
      "A5,fifth,,ENUM{x},"
      "A6,sixth,,ENUM{ caf\xc3\xa9(1) },";
  Made made = make("A1,C,4:A2,D,8:A3,C,4:A4,C,4:A5,D,4:A6,D,8:", help);
  ASSERT_EQ(0, made.status);
  const attrInfo_t& a1 = made.column(1);
  EXPECT_EQ(12, a1.whkey);
  EXPECT_EQ(3, a1.precision);
  EXPECT_EQ(2, a1.scale);
  EXPECT_EQ("Cap one", a1.captionStr.value_or(""));
  EXPECT_EQ(1, a1.agtim);
  EXPECT_EQ(0, a1.deprecated);
  // The blanks just inside the braces are trimmed, while the one between the two values stays.
  EXPECT_EQ("one(1) two(2)", a1.enumStr.value_or(""));
  // A valid enumeration changes the type: the numeric column goes from 1 to 4, and the string
  // column A2 from 2 to 5.
  EXPECT_EQ(4, a1.type);
  const attrInfo_t& a2 = made.column(2);
  EXPECT_EQ(1, a2.deprecated);
  EXPECT_EQ("w", a2.whscStr.value_or(""));
  EXPECT_EQ("t", a2.agtypStr.value_or(""));
  EXPECT_EQ("p", a2.agprfStr.value_or(""));
  EXPECT_EQ("o", a2.optionStr.value_or(""));
  EXPECT_EQ("b", a2.behavStr.value_or(""));
  EXPECT_EQ(5, a2.type);
  // Without a WHKEY token the value is -1, so it can be told apart from a real 0.
  EXPECT_EQ(-1, a2.whkey);
  EXPECT_FALSE(a2.captionStr.has_value());
  const attrInfo_t& a3 = made.column(3);
  EXPECT_EQ(-1, a3.whkey);
  EXPECT_FALSE(a3.enumStr.has_value());
  EXPECT_EQ(1, a3.type);
  // Empty braces set nothing; ENUM{} and ENUM{x} are no enumeration.
  EXPECT_EQ(-1, made.column(4).whkey);
  EXPECT_FALSE(made.column(4).enumStr.has_value());
  EXPECT_EQ(1, made.column(4).type);
  EXPECT_FALSE(made.column(5).enumStr.has_value());
  EXPECT_EQ(2, made.column(5).type);
  // An enumeration that is not plain ASCII leaves a string column a string.
  EXPECT_EQ(2, made.column(6).type);
  EXPECT_TRUE(made.column(6).enumStr.has_value());
}

TEST_F(LayoutTest, HelpOrderAndBadHelp) {
  // A token in the next attribute's format field is not this one's.
  Made next = make("A1,C,4:A2,C,4:", "G,h,A1,d,,A2,d,WHKEY{7},");
  ASSERT_EQ(0, next.status);
  EXPECT_EQ(-1, next.column(1).whkey);
  EXPECT_EQ(7, next.column(2).whkey);
  // A help entry before the previous attribute's is not found.
  Made order = make("A1,C,4:A2,C,4:", "G,h,A2,d,WHKEY{2},,A1,d,WHKEY{1},");
  ASSERT_EQ(0, order.status);
  // A1 is found in the second entry and takes its 1. The search for A2 continues from there, so
  // the entry at the front is missed and A2 keeps its default.
  EXPECT_EQ(1, order.column(1).whkey);
  EXPECT_EQ(-1, order.column(2).whkey);
  // Help without commas: defaults, no failure.
  Made plain = make("A1,C,4:", "no commas at all");
  ASSERT_EQ(0, plain.status);
  EXPECT_EQ(-1, plain.column(1).whkey);

  // Help that is absent or has no entry for an attribute is harmless, but an entry that starts and
  // is cut short fails the whole definition. The second text also lacks its closing brace; its
  // 9000 filler characters trip the length limit of 8192 first.
  struct Case {
    std::string help;
    const char* message;
  } cases[] = {
      {"G,h,A1,description without end", "Error: parsing attrFormat"},
      {"G,h,A1,d,,ENUM{ a(1) " + std::string(9000, 'x'), "exceeds max ENUM length: 8192"},
      {"G,h,A1,d,,ENUM{ a(1) b(2)", "closing brace not found before end of ENUM string"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    TraceCapture trace("error");
    Made made = make("A1,C,4:", c.help.c_str());
    EXPECT_EQ(1, made.status);
    EXPECT_EQ(0, made.table().getNumberColumns());
    EXPECT_TRUE(trace.contains(c.message));
  }
}

// A record holds group, sample type, TTL and data-provider type. For SNMP the given letter N is
// replaced by K and the flag is set; for APIS the letter is kept as written.
TEST_F(LayoutTest, GroupRecords) {
  Made snmp = make("A1,C,4:", nullptr, "GRP,N,60,SNMP");
  EXPECT_EQ(0, snmp.status);
  EXPECT_EQ('K', snmp.entry->getSampleType());
  EXPECT_EQ(1, snmp.entry->getSnmpFlag());
  EXPECT_EQ(60, snmp.entry->getTTL());
  Made plain = make("A1,C,4:", nullptr, "GRP,E,0,APIS");
  EXPECT_EQ('E', plain.entry->getSampleType());
  EXPECT_EQ(0, plain.entry->getSnmpFlag());
  EXPECT_EQ("APP" + ZOXA_ComputeChecksumOnAttrGroup("GRP") + "01",
            std::string(plain.table().getTableName()));

  struct Case {
    const char* record;
    const char* message;
  } cases[] = {
      {"", "Error: attrGroup token missing for applName <APP01>"},
      {"GRP", "Error: sampleType token missing for applName <APP01>"},
      {"GRP,S", "Error: TTL token missing for applName <APP01>"},
      {"GRP,S,abc,APIS", "Error: TTL token missing for applName <APP01>"},
      {"GRP,S,300", "Error: DP type token missing for applName <APP01>"},
      {"G23456789012345678901234567890123,S,300,APIS", "longer than 32 characters"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.record);
    TraceCapture trace("error");
    Made made = make("A1,C,4:", nullptr, c.record);
    EXPECT_EQ(1, made.status);
    // A refused record still leaves a table object that can be queried, but it never counts as set
    // up, and addAttrInfo on it reports failure. The TTL "abc" is treated like a missing one, and
    // the last group name has 33 characters, one too many.
    EXPECT_FALSE(made.table().setUp());
    EXPECT_TRUE(trace.contains(c.message));
  }
}

// ---- with the table-manager registry and the framework ------------------------------------

// Adapters over the framework layer's table managers; the link keeps a counted reference.
class Adapters {
 public:
  Adapters() {
    TableAdapters adapters;
    adapters.createManager = [](const std::string& appl, const std::string& table,
                                int16_t) -> TableManager* {
      auto* manager = new TableManager(appl.c_str(), table.c_str());
      // A manager the framework refuses is deleted here, since nobody else holds it yet; the null
      // tells the caller that creation failed.
      if (TableManager::RegisterWithManager(manager) != 0) {
        delete manager;
        return nullptr;
      }
      return manager;
    };
    // Linking overwrites the previous entry, so a null definition serves as the unlink. The lambda
    // captures this object, so it must not be called after the object is gone.
    adapters.linkManager = [this](TableManager* manager,
                                  std::shared_ptr<userDataInfo> definition) {
      std::lock_guard<std::mutex> lock(mutex);
      links[manager] = std::move(definition);
      return 0;
    };
    setTableAdapters(adapters);
  }
  // Takes the functions out of global use before the mutex and the map they refer to are
  // destroyed.
  ~Adapters() { setTableAdapters({}); }
  // Returns a counted copy, so the definition stays readable after the lock is released, even if
  // its entry is destroyed meanwhile. Null means either an unknown manager or an unlinked one.
  std::shared_ptr<userDataInfo> linked(TableManager* manager) {
    std::lock_guard<std::mutex> lock(mutex);
    return links.count(manager) ? links[manager] : nullptr;
  }
  std::mutex mutex;
  std::map<TableManager*, std::shared_ptr<userDataInfo>> links;
};

class RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    settle("64", "Y");
    framework_ = zil::Framework::create(zil::FrameworkOptions{});
    ASSERT_NE(nullptr, framework_);
    // The process id keeps test processes that run at the same time out of each other's directory;
    // TearDown removes it, so the next test starts without a leftover registry file.
    dir_ = fs::temp_directory_path() / ("udl_test_" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    TableManagerListOptions options;
    options.path = (dir_ / "ZOXATBLS").string();
    options.productName = "dacoru";
    registry_ = std::make_unique<tableManagerList>(options);
    setTableManagerList(registry_.get());
  }
  void TearDown() override {
    // Undoes SetUp in reverse: the global pointer is cleared first so that nothing can reach the
    // registry while it is destroyed, and the directory goes last, after its user.
    setTableManagerList(nullptr);
    registry_.reset();
    framework_.reset();
    fs::remove_all(dir_);
  }
  zil::TableInfo tableInfo(const std::string& table) {
    for (const zil::TableInfo& info : framework_->control().tables()) {
      if (info.table == table) return info;
    }
    // The fatal assertions cannot be used in a function that returns a value, so a missing table
    // is recorded as a failure and the test goes on with an empty result.
    ADD_FAILURE() << "no table " << table;
    return {};
  }

  Adapters adapters_;
  std::unique_ptr<zil::Framework> framework_;
  fs::path dir_;
  std::unique_ptr<tableManagerList> registry_;
};

// The group is the same throughout, so both table names share the checksum and differ only in the
// last two digits. Only the arrival of the second release shuts the old table down; destroying its
// entry or defining the same release again does not.
TEST_F(RegistryTest, ReleaseChangeShutsThePreviousManagerDown) {
  const std::string checksum = ZOXA_ComputeChecksumOnAttrGroup("GRP");
  const std::string oldTable = "APP" + checksum + "01";
  const std::string newTable = "APP" + checksum + "02";
  {
    auto first = std::make_unique<userDataListEntry>(nullptr, "APP01", "GRP,S,300,APIS",
                                                     "06.01.00", "06.01.00");
    ASSERT_EQ(0, first->addAttrInfo("A1,C,4:", nullptr));
    TableManager* manager = registry_->getTblMgr("APP01", oldTable.c_str());
    ASSERT_NE(nullptr, manager);
    // Linked only once complete, and unlinked when the entry goes.
    std::shared_ptr<userDataInfo> held = adapters_.linked(manager);
    ASSERT_NE(nullptr, held);
    EXPECT_EQ(2, held->getNumberColumns());
    first.reset();
    EXPECT_EQ(nullptr, adapters_.linked(manager));
    // A reader that took the definition still reads it.
    EXPECT_EQ(oldTable, held->getTableName());
    EXPECT_FALSE(tableInfo(oldTable).shutDown);
  }
  // The same release again: no shutdown, the same manager.
  {
    userDataListEntry again(nullptr, "APP01", "GRP,S,300,APIS", "06.01.00", "06.01.00");
    ASSERT_EQ(0, again.addAttrInfo("A1,C,4:", nullptr));
    EXPECT_FALSE(tableInfo(oldTable).shutDown);
  }
  userDataListEntry second(nullptr, "APP02", "GRP,S,300,APIS", "06.02.00", "06.01.00");
  ASSERT_EQ(0, second.addAttrInfo("A1,C,4:", nullptr));
  // A copy of the framework's state at this moment, taken after the second definition is complete.
  zil::TableInfo old = tableInfo(oldTable);
  EXPECT_TRUE(old.shutDown);
  EXPECT_EQ(zil::kShutdownPreviousRelease, old.reason);
  EXPECT_EQ("APP01", old.application);
  zil::TableInfo current = tableInfo(newTable);
  EXPECT_FALSE(current.shutDown);
  EXPECT_EQ("APP02", current.application);
  EXPECT_NE(nullptr, registry_->getTblMgr("APP02", newTable.c_str()));
  // The list names the application without its release digits, so APP01 and APP02 appear as one
  // APP.
  EXPECT_EQ(std::optional<std::string>(";APP;"), registry_->getApplNameList());
}

// Tearing a definition down says its manager link is missing only when it was.
TEST_F(RegistryTest, TeardownNotesAMissingManagerLinkOnce) {
  TraceCapture trace("flow");
  {
    userDataListEntry linked(nullptr, "APP01", "GRP,S,300,APIS", "06.01.00", "06.01.00");
    ASSERT_EQ(0, linked.addAttrInfo("A1,C,4:", nullptr));
  }
  EXPECT_EQ(0u, trace.count("TableManager ptr for"));

  const TableAdapters working = getTableAdapters();
  TableAdapters refusing = working;
  // A nonzero result means the link was refused. The other adapter functions stay as they were, so
  // a manager is still created and only the link is missing at teardown.
  refusing.linkManager = [](TableManager*, std::shared_ptr<userDataInfo>) { return 1; };
  setTableAdapters(refusing);
  {
    userDataListEntry unlinked(nullptr, "APP01", "GRP,S,300,APIS", "06.01.00", "06.01.00");
    unlinked.addAttrInfo("A1,C,4:", nullptr);
  }
  setTableAdapters(working);
  // The capture covers both blocks, so 1 means that the refused link added exactly one note to the
  // 0 counted before.
  EXPECT_EQ(1u, trace.count("TableManager ptr for"));
}

TEST_F(RegistryTest, TwoGroupsWithOneTableNameAreRefused) {
  userDataListEntry first(nullptr, "APP01", "GRP,S,300,APIS", "06.01.00", "06.01.00");
  ASSERT_EQ(0, first.addAttrInfo("A1,C,4:", nullptr));
  TraceCapture trace("error");
  // The same group name gives the same checksum and so the same table name.
  userDataListEntry second(&first, "APP01", "GRP,K,300,APIS", "06.01.00", "06.01.00");
  EXPECT_EQ(1, second.addAttrInfo("A1,C,4:", nullptr));
  EXPECT_TRUE(trace.contains("already used by attribute group <GRP>"));
  // The refused group adds nothing to the registry, yet its entry is still in the ring behind the
  // first, as the next check shows. Ring membership therefore does not imply a usable table.
  EXPECT_EQ(1u, registry_->getNoOfElements());
  EXPECT_EQ(&second, first.getNext());
}

// ---- the data-arrival thread against a real DCH server ------------------------------------

struct ThreadLog {
  // The counters are atomic because data threads raise them while the test thread reads them.
  std::atomic<int> attached{0};
  std::atomic<int> cancelled{0};
  std::atomic<int> failed{0};
  std::atomic<int> refused{0};
  // Raised last on each path through waitOnDchData, so a test that sees it also sees the matching
  // cancelled, failed or refused count.
  std::atomic<int> ended{0};
};
ThreadLog threadLog;

// Body of the data thread: it opens a wait for the definition's group, attaches it so that the
// definition can cancel it, and reads until the wait ends. Each run ends in exactly one of
// cancelled, failed and refused, and discards the data it receives.
void waitOnDchData(userDataInfo& definition) {
  DchWait* wait =
      dc_waitOnDataInitialize(definition.applName().c_str(), definition.attrGroup().c_str());
  if (wait == nullptr) {
    ++threadLog.failed;
    ++threadLog.ended;
    return;
  }
  // A wait that was not attached cannot be cancelled through the definition, so the thread must
  // free it and leave at once instead of blocking on it.
  if (!definition.attachClientObject(wait)) {
    dc_waitOnDataDestroy(wait);
    ++threadLog.refused;
    ++threadLog.ended;
    return;
  }
  ++threadLog.attached;
  std::vector<uint8_t> buffer(65536);
  int rc;
  do {
    // A result of 0 means keep waiting, -1 means cancelled, and any other value is an error.
    rc = dc_waitOnData(wait, buffer.data(), buffer.size());
  } while (rc == 0);
  // Detaching comes before the destroy, so the definition never holds a wait that is already freed
  // when another thread tries to cancel it.
  definition.detachClientObject(rc == -1);
  dc_waitOnDataDestroy(wait);
  // The conditional yields the counter itself, not a copy, so the increment reaches the chosen
  // atomic.
  ++(rc == -1 ? threadLog.cancelled : threadLog.failed);
  ++threadLog.ended;
}

// Polls until the predicate holds or 20 seconds have passed. The predicate is tried first, so a
// condition already met returns at once, and the steady clock keeps changes of the system time out
// of the limit.
template <typename Predicate>
bool waitFor(Predicate predicate) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!predicate()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

class DataThreadTest : public livetest::LiveServerTest {
 protected:
  void SetUp() override {
    livetest::LiveServerTest::SetUp();
    settle("64", "Y");
    setTableManagerList(nullptr);
    TableAdapters adapters;
    adapters.waitOnDP = waitOnDchData;
    setTableAdapters(adapters);
    // The log outlives each test, so counts of the previous test would otherwise add to this one.
    threadLog.attached = threadLog.cancelled = threadLog.failed = threadLog.refused =
        threadLog.ended = 0;
  }
  void TearDown() override {
    setTableAdapters({});
    livetest::LiveServerTest::TearDown();
  }
  // Returns when the definition is complete, which says nothing about how far its thread has come.
  // Tests that need the thread in its wait must first wait for the attached count.
  std::unique_ptr<userDataListEntry> start() {
    auto entry = std::make_unique<userDataListEntry>(nullptr, "APP01", "GRP,S,300,APIS",
                                                     "06.01.00", "06.01.00");
    EXPECT_EQ(0, entry->addAttrInfo("A1,C,4:", nullptr));
    return entry;
  }
};

TEST_F(DataThreadTest, DestroyWhileTheThreadWaits) {
  auto entry = start();
  ASSERT_TRUE(waitFor([] { return threadLog.attached == 1; }));
  entry.reset();  // cancels the wait and joins
  // No polling is needed, because destroying the entry has joined the thread and its counts are
  // final.
  EXPECT_EQ(1, threadLog.cancelled);
  EXPECT_EQ(1, threadLog.ended);
}

TEST_F(DataThreadTest, DestroyAfterTheThreadEndedOnError) {
  auto entry = start();
  ASSERT_TRUE(waitFor([] { return threadLog.attached == 1; }));
  server_.reset();  // the wait's connection closes: the thread ends without a signal
  ASSERT_TRUE(waitFor([] { return threadLog.ended == 1; }));
  EXPECT_EQ(1, threadLog.failed);
  entry.reset();
  // Destroying an entry whose thread has already ended must neither hang nor count as a cancel.
  EXPECT_EQ(0, threadLog.cancelled);
}

// Destroys each entry without waiting for the attach, so the stop can meet the thread at different
// points of its start. Any of the three outcomes is accepted, but 20 rounds must give 20 ended
// threads, which shows that each destroy waited for its thread.
TEST_F(DataThreadTest, DestroyWhileTheThreadStarts) {
  for (int round = 0; round < 20; ++round) {
    auto entry = start();
    entry.reset();
  }
  EXPECT_EQ(20, threadLog.ended);
  EXPECT_EQ(20, threadLog.cancelled + threadLog.refused + threadLog.failed);
}

TEST_F(DataThreadTest, ManyDefinitionsStopTogether) {
  std::vector<std::unique_ptr<userDataListEntry>> entries;
  userDataListEntry* first = nullptr;
  for (int i = 0; i < 8; ++i) {
    std::string record = "GRP" + std::to_string(i) + ",S,300,APIS";
    entries.push_back(std::make_unique<userDataListEntry>(first, "APP01", record.c_str(),
                                                          "06.01.00", "06.01.00"));
    // Later entries join the ring through the first one. The pointer dangles once entry 0 is
    // destroyed below, so it is used only while the ring is built.
    if (first == nullptr) first = entries.front().get();
    ASSERT_EQ(0, entries.back()->addAttrInfo("A1,C,4:", nullptr));
  }
  // With all eight attached, each thread can end only as cancelled, which makes the final count
  // exact.
  ASSERT_TRUE(waitFor([] { return threadLog.attached == 8; }));
  // Entries leave the ring in any order.
  for (int i : {3, 0, 7, 1, 2, 6, 4, 5}) entries[i].reset();
  EXPECT_EQ(8, threadLog.cancelled);
}

}  // namespace
