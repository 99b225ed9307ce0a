// The hub model against the fixture hub of the hub stand-in: caches read once, node lists, the
// node-status refresh on an injected clock, applications per node, what the hub and clients may
// put into names, and many threads at once while communication failures come and go.
#include "websvc/hub.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "platform/agentutil/testsupport/manual_clock.h"
#include "platform/hub/testsupport/fixture_hub.h"
#include "platform/trace/trace_capture.h"
#include "websvc/request.h"
#include "websvc/sql_request.h"
#include "websvc/testsupport/model_hub.h"

namespace {

using hub_testing::FixtureHub;
using model_testing::countStatements;

std::vector<std::string> names(const std::vector<Node*>& nodes) {
  std::vector<std::string> out;
  for (const Node* node : nodes) out.push_back(node->getName());
  return out;
}

// A hub of its own data for the cases the fixture does not hold.
constexpr const char* kOddData = R"(application Y6HUB
CREATE TABLE TTMPLSIT (NAME CHAR(32), TEMPLATE CHAR(32), STATE CHAR(34));
INSERT INTO TTMPLSIT VALUES ('Sit"q''s', 'Tmpl_Lists', 'Critical');
INSERT INTO TTMPLSIT VALUES ('Sit"q''s', 'Tmpl_Twice', 'Warning');
INSERT INTO TTMPLSIT VALUES ('Sit_Empty', 'Tmpl_None', 'Warning');
CREATE TABLE TMANOBJS (TEMPLATE CHAR(32), NAME CHAR(51), NODE VARCHAR(2000));
INSERT INTO TMANOBJS VALUES ('Tmpl_Lists', 'Lists', 'LIST_A,LIST_B');
INSERT INTO TMANOBJS VALUES ('Tmpl_Lists', 'Gaps', 'N1,,N3,');
INSERT INTO TMANOBJS VALUES ('Tmpl_Lists', 'Blank', '  N1');
INSERT INTO TMANOBJS VALUES ('Tmpl_Twice', 'Twice', 'N1,N1,NO_SUCH_NODE');
CREATE TABLE TNODELST (NODELIST CHAR(32), NODE CHAR(32), NODETYPE CHAR(1));
INSERT INTO TNODELST VALUES ('*ALL_VHX', 'HUB_ODD', 'M');
INSERT INTO TNODELST VALUES ('*ALL_VHX', 'N"q''x', 'M');
INSERT INTO TNODELST VALUES ('*ALL_VHX', 'LONG_NODE', 'M');
INSERT INTO TNODELST VALUES ('LIST_A', 'N1', 'M');
INSERT INTO TNODELST VALUES ('LIST_A', 'N2', ' ');
INSERT INTO TNODELST VALUES ('LIST_A', 'N2', 'M');
INSERT INTO TNODELST VALUES ('LIST_A', 'REMOTE_HUB', 'V');
INSERT INTO TNODELST VALUES ('LIST_B', 'N2', 'M');
INSERT INTO TNODELST VALUES ('LIST_B', 'N3', 'M');
INSERT INTO TNODELST VALUES ('LIST_B', 12345, 'M');
INSERT INTO TNODELST VALUES ('LIST_B', 'N4', 'X');
CREATE TABLE INODESTS (NODE CHAR(32), Y6ONLINE CHAR(1), ORIGINNODE VARCHAR(64), PRODUCT CHAR(2));
INSERT INTO INODESTS VALUES ('HUB_ODD', 'Y', 'HUB_ODD', 'HV');
INSERT INTO INODESTS VALUES ('N"q''x', 'Y', 'N"q''x', 'RV');
INSERT INTO INODESTS VALUES ('LONG', 'Y', 'A_NODE_NAME_OF_FORTY_CHARACTERS_1234567', 'RV');
application SYSTEM
CREATE TABLE SYSAPPLS (APPL_NAME CHAR(8), VERSION CHAR(10), LEVEL CHAR(2), TIMESTAMP CHAR(16));
INSERT INTO SYSAPPLS VALUES ('Y6HUB', '06.10.00', '00', '1081218000000000');
INSERT INTO SYSAPPLS VALUES ('KNT NT', '06.10.00', '01', '1081218000000000');
)";

class HubTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SQL1_ClearStatementLog("HUB_ALPHA");
    SQL1_ClearStatementLog("HUB_ODD");
  }
  void TearDown() override {
    SQL1_InjectFault("HUB_ALPHA", 0, 0);
    if (HasFailure()) {
      for (const auto& line : trace_.lines()) std::printf("trace: %s\n", line.text.c_str());
    }
  }

  int runStatement(WSQL_Hub& hub, const char* sql) {
    DS_SQLTransaction statement(&hub, sql);
    statement.setGlobalPath(true);
    int status = statement.login(0);
    if (status == 0) status = statement.create(0, nullptr);
    if (status == 0) status = statement.executeTransaction();
    return status;
  }

  FixtureHub fixture_;
  TraceCapture trace_{"detail"};
  zox::ManualClock clock_;
};

// Situation names come from the rows a client's events read: the cache of them is bounded, and
// what a caller holds stays valid when the cache forgets it.
TEST_F(HubTest, TheSituationCacheIsBounded) {
  WSQL_Hub hub("HUB_ALPHA", "soap", "alpha", nullptr, clock_);
  auto disk = hub.getCachedTempsForSit("Disk_Low");
  ASSERT_NE(disk, nullptr);
  size_t most = 0;
  for (size_t i = 0; i < WSQL_Hub::kMaxCachedSituations + 8; ++i) {
    EXPECT_EQ(hub.getCachedTempsForSit("Made_Up_" + std::to_string(i)), nullptr);
    most = std::max(most, hub.cachedSituationCount());
  }
  EXPECT_LE(most, WSQL_Hub::kMaxCachedSituations);
  EXPECT_LT(hub.cachedSituationCount(), WSQL_Hub::kMaxCachedSituations);
  ASSERT_EQ(disk->size(), 1u);
  EXPECT_EQ((*disk)[0]->getName(), "Windows_Disks");
  // Read again once forgotten, the same cached template.
  auto again = hub.getCachedTempsForSit("Disk_Low");
  ASSERT_NE(again, nullptr);
  EXPECT_EQ((*again)[0], (*disk)[0]);
}

TEST_F(HubTest, SituationsAndTemplatesAreReadOncePerHub) {
  WSQL_Hub hub("HUB_ALPHA", "soap", "alpha", nullptr, clock_);
  auto disk = hub.getCachedTempsForSit("Disk_Low");
  ASSERT_NE(disk, nullptr);
  ASSERT_EQ(disk->size(), 1u);
  SitTemplate* windowsDisks = (*disk)[0];
  EXPECT_EQ(windowsDisks->getName(), "Windows_Disks");
  EXPECT_EQ(windowsDisks->getState(), "Critical");
  ASSERT_EQ(windowsDisks->getManagedObjects().size(), 1u);
  const ManagedObj& disks = *windowsDisks->getManagedObjects()[0];
  EXPECT_EQ(disks.getName(), "Disks");
  EXPECT_EQ(disks.getNodeText(), "Primary:AGENT1:NT,Primary:AGENT2:NT");
  EXPECT_EQ(names(disks.getManagedSystems()),
            (std::vector<std::string>{"Primary:AGENT1:NT", "Primary:AGENT2:NT"}));

  EXPECT_EQ(hub.getCachedTempsForSit("Disk_Low"), disk);
  EXPECT_EQ(countStatements("HUB_ALPHA", "Y6HUB.TTMPLSIT"), 1);
  EXPECT_EQ(countStatements("HUB_ALPHA", "Y6HUB.TMANOBJS"), 1);

  // A node list managed object contributes the list's members, found in the node cache.
  auto cpu = hub.getCachedTempsForSit("Cpu_High");
  ASSERT_NE(cpu, nullptr);
  const ManagedObj& systems = *(*cpu)[0]->getManagedObjects()[0];
  EXPECT_EQ(names(systems.getManagedSystems()),
            (std::vector<std::string>{"Primary:AGENT1:NT", "Primary:AGENT2:NT"}));
  EXPECT_EQ(systems.getManagedSystems()[0], disks.getManagedSystems()[0]);

  // getTempsForSit reads the situation again but keeps the cached templates.
  std::optional<std::vector<SitTemplate*>> again = hub.getTempsForSit("Disk_Low");
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ((*again)[0], windowsDisks);
  EXPECT_EQ(countStatements("HUB_ALPHA", "Y6HUB.TTMPLSIT"), 3);
  EXPECT_EQ(countStatements("HUB_ALPHA", "Y6HUB.TMANOBJS"), 2);

  // An unknown situation is cached without templates and not read again.
  EXPECT_EQ(hub.getCachedTempsForSit("No_Such_Sit"), nullptr);
  EXPECT_EQ(hub.getCachedTempsForSit("No_Such_Sit"), nullptr);
  EXPECT_EQ(countStatements("HUB_ALPHA", "Y6HUB.TTMPLSIT"), 4);
  // Every value went in as a parameter marker.
  EXPECT_EQ(countStatements("HUB_ALPHA", "= ?"), countStatements("HUB_ALPHA", "Y6HUB.TTMPLSIT") +
                                                    countStatements("HUB_ALPHA", "Y6HUB.TMANOBJS") +
                                                    countStatements("HUB_ALPHA", "NODELIST = ?"));
}

TEST_F(HubTest, NodeListsHaveMembersAndThrunodes) {
  WSQL_Hub hub("HUB_ALPHA", "soap", "alpha", nullptr, clock_);
  std::shared_ptr<Node> all = hub.lookupCachedNode("*ALL_VHX");
  ASSERT_NE(all, nullptr);
  EXPECT_EQ(names(all->getMembers()), (std::vector<std::string>{"HUB_ALPHA", "RHUB_BETA"}));
  EXPECT_EQ(all->getThrunode(), "HUB_ALPHA");
  for (Node* member : all->getMembers()) EXPECT_EQ(member->getThrunode(), member->getName());

  std::shared_ptr<Node> nt = hub.lookupCachedNode("*NT_SYSTEM");
  ASSERT_NE(nt, nullptr);
  EXPECT_EQ(names(nt->getMembers()),
            (std::vector<std::string>{"Primary:AGENT1:NT", "Primary:AGENT2:NT"}));
  EXPECT_EQ(nt->getThrunode(), "HUB_ALPHA");
  EXPECT_EQ(hub.lookupCachedNode("*NT_SYSTEM"), nt);
  EXPECT_EQ(hub.lookupCachedNode("HUB_ALPHA").get(), all->getMembers()[0]);
  EXPECT_EQ(countStatements("HUB_ALPHA", "Y6HUB.TNODELST"), 2);

  // A name that no list holds is still a node (of no members), cached from then on.
  std::shared_ptr<Node> plain = hub.lookupCachedNode("Primary:AGENT9:NT");
  ASSERT_NE(plain, nullptr);
  EXPECT_TRUE(plain->getMembers().empty());
  EXPECT_EQ(plain->getThrunode(), "Primary:AGENT9:NT");
  EXPECT_EQ(hub.lookupCachedNode("Primary:AGENT9:NT"), plain);
  EXPECT_EQ(countStatements("HUB_ALPHA", "Y6HUB.TNODELST"), 3);

  // A statement that cannot start gives no node and caches nothing.
  SQL1_InjectFault("HUB_ALPHA", 1, 1101);
  EXPECT_EQ(hub.lookupCachedNode("*UNIX_SYSTEM"), nullptr);
  EXPECT_NE(hub.lookupCachedNode("*UNIX_SYSTEM"), nullptr);
  // lookupNode reads again every time; the cached node stays the one found.
  std::shared_ptr<Node> fresh = hub.lookupNode("*NT_SYSTEM");
  ASSERT_NE(fresh, nullptr);
  EXPECT_NE(fresh, nt);
  EXPECT_EQ(names(fresh->getMembers()), names(nt->getMembers()));
  EXPECT_EQ(hub.lookupCachedNode("*NT_SYSTEM"), nt);
  SQL1_InjectFault("HUB_ALPHA", 1, 1101);
  EXPECT_EQ(hub.lookupNode("*NT_SYSTEM"), nullptr);
}

// The cache keeps names in the form a node keeps its own (32 characters, no trailing blanks), so
// a name that is longer, or ends in blanks, is found again without another read.
TEST_F(HubTest, TheNodeCacheFindsWhatItStoredUnderOneKeyForm) {
  WSQL_Hub hub("HUB_ALPHA", "soap", "alpha", nullptr, clock_);
  const std::string longName = "Primary:A_HOST_NAME_OF_SOME_LENGTH:NT";  // 37 characters
  std::shared_ptr<Node> first = hub.lookupCachedNode(longName);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->getName(), longName.substr(0, Node::kNameLength));
  const int reads = countStatements("HUB_ALPHA", "Y6HUB.TNODELST");
  for (const std::string& again : {longName, longName.substr(0, 32), longName + "_MORE",
                                   longName.substr(0, 32) + "   "}) {
    EXPECT_EQ(hub.lookupCachedNode(again), first) << again;
  }
  std::shared_ptr<Node> blanks = hub.lookupCachedNode("*NT_SYSTEM  ");
  ASSERT_NE(blanks, nullptr);
  EXPECT_EQ(hub.lookupCachedNode("*NT_SYSTEM"), blanks);
  EXPECT_EQ(countStatements("HUB_ALPHA", "Y6HUB.TNODELST"), reads + 1);
}

// Names that requests look up and that are no lists are forgotten once kMaxLooseNodes of them are
// held; what lists refer to stays, and a node a caller still holds stays valid.
TEST_F(HubTest, TheNodeCacheIsBounded) {
  WSQL_Hub hub("HUB_ALPHA", "soap", "alpha", nullptr, clock_);
  std::shared_ptr<Node> all = hub.lookupCachedNode("*ALL_VHX");
  ASSERT_NE(all, nullptr);
  std::shared_ptr<Node> nt = hub.lookupCachedNode("*NT_SYSTEM");
  ASSERT_NE(nt, nullptr);
  std::shared_ptr<Node> held = hub.lookupCachedNode("Primary:LOOSE_0:NT");
  ASSERT_NE(held, nullptr);
  for (size_t i = 1; i < WSQL_Hub::kMaxLooseNodes + 50; ++i) {
    ASSERT_NE(hub.lookupCachedNode("Primary:LOOSE_" + std::to_string(i) + ":NT"), nullptr) << i;
    ASSERT_LE(hub.cachedNodeCount(), WSQL_Hub::kMaxLooseNodes + 16) << i;
  }
  EXPECT_EQ(held->getName(), "Primary:LOOSE_0:NT");
  EXPECT_EQ(hub.lookupCachedNode("*ALL_VHX"), all);
  EXPECT_EQ(hub.lookupCachedNode("*NT_SYSTEM"), nt);
  EXPECT_EQ(hub.lookupCachedNode("HUB_ALPHA").get(), all->getMembers()[0]);
  EXPECT_EQ(hub.lookupCachedNode("Primary:AGENT1:NT").get(), nt->getMembers()[0]);
}

// A read that waits for the hub holds no lock that a look-up of what is cached needs: here the
// hub's databases are held locked by another connection, so that the other read's statement
// waits for them until the test lets them go.
TEST_F(HubTest, ACachedNodeIsFoundWhileAnotherReadWaitsForTheHub) {
  WSQL_Hub hub("HUB_ALPHA", "soap", "alpha", nullptr, clock_);
  std::shared_ptr<Node> nt = hub.lookupCachedNode("*NT_SYSTEM");
  ASSERT_NE(nt, nullptr);
  std::vector<sqlite3*> lockers;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(fixture_.directory())) {
    if (entry.path().extension() != ".db") continue;
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(entry.path().c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
    lockers.push_back(db);
  }
  ASSERT_FALSE(lockers.empty());
  SQL1_ClearStatementLog("HUB_ALPHA");
  auto slow =
      std::async(std::launch::async, [&hub] { return hub.lookupCachedNode("Primary:WAITING:NT"); });
  // The slow read has reached the hub once its statement is logged; it then waits for the locks.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (SQL1_StatementLog("HUB_ALPHA").empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  const bool reached = !SQL1_StatementLog("HUB_ALPHA").empty();
  const bool held = slow.wait_for(std::chrono::milliseconds(200)) != std::future_status::ready;
  auto cached =
      std::async(std::launch::async, [&hub] { return hub.lookupCachedNode("*NT_SYSTEM"); });
  // Well within the hub's wait for a locked database.
  const bool answered = cached.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
  for (sqlite3* db : lockers) {
    sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(db);
  }
  slow.wait();
  ASSERT_TRUE(reached) << "the read never reached the hub";
  ASSERT_TRUE(held) << "the read did not wait for the hub";
  EXPECT_TRUE(answered) << "the cached look-up waited for the other read's hub statement";
  EXPECT_EQ(cached.get(), nt);
}

TEST_F(HubTest, ManagedSystemsExpandListsAndKeepPlainDuplicates) {
  model_testing::loadData(fixture_, "odd", kOddData);
  model_testing::addHub(fixture_, "HUB_ODD", {}, "odd");
  WSQL_Hub hub("HUB_ODD", "soap", "odd", nullptr, clock_);
  auto found = hub.getCachedTempsForSit("Sit\"q's");
  ASSERT_NE(found, nullptr);
  ASSERT_EQ(found->size(), 2u);
  const SitTemplate& lists = *(*found)[0];
  ASSERT_EQ(lists.getManagedObjects().size(), 2u);  // the row whose node begins blank is no object
  EXPECT_EQ(names(lists.getManagedObjects()[0]->getManagedSystems()),
            (std::vector<std::string>{"N1", "N2", "N3", "12345"}));
  EXPECT_EQ(names(lists.getManagedObjects()[1]->getManagedSystems()),
            (std::vector<std::string>{"N1", "N3"}));
  const SitTemplate& twice = *(*found)[1];
  EXPECT_EQ(names(twice.getManagedObjects()[0]->getManagedSystems()),
            (std::vector<std::string>{"N1", "N1", "NO_SUCH_NODE"}));

  std::shared_ptr<Node> listA = hub.lookupCachedNode("LIST_A");
  ASSERT_NE(listA, nullptr);
  EXPECT_EQ(names(listA->getMembers()), (std::vector<std::string>{"N1", "N2"}));  // N2 once
  EXPECT_EQ(listA->getThrunode(), "REMOTE_HUB");
  EXPECT_TRUE(trace_.contains("Duplicate node name skipped \"N2\""));
  std::shared_ptr<Node> listB = hub.lookupCachedNode("LIST_B");
  ASSERT_NE(listB, nullptr);
  EXPECT_EQ(listB->getMembers()[0], listA->getMembers()[1]);  // one N2 in the cache

  // A situation whose templates have no managed objects is cached without templates.
  EXPECT_EQ(hub.getCachedTempsForSit("Sit_Empty"), nullptr);
  EXPECT_EQ(hub.getCachedTempsForSit("Sit_Empty"), nullptr);
  EXPECT_EQ(countStatements("HUB_ODD", "Y6HUB.TTMPLSIT"), 2);
}

TEST_F(HubTest, TwoRefreshesWithinTwoMinutesReadTheHubOnce) {
  WSQL_Hub hub("HUB_ALPHA", "soap", "alpha", nullptr, clock_);
  clock_.advance(std::chrono::hours(1));
  ASSERT_EQ(hub.refreshCachedNodeStatus("*ALL_VHX"), 0);
  std::shared_ptr<Node> all = hub.lookupCachedNode("*ALL_VHX");
  Node* alpha = all->getMembers()[0];
  Node* beta = all->getMembers()[1];
  EXPECT_EQ(alpha->getOnline(), 'Y');
  EXPECT_EQ(beta->getOnline(), 'N');
  EXPECT_TRUE(trace_.contains("Node HUB_ALPHA Online=Y"));

  // Applications are read for members online only.
  ASSERT_NE(alpha->lookupAppl("SMP"), nullptr);
  EXPECT_EQ(alpha->lookupAppl("SMP")->getVersion(), "01.00.00  ");
  EXPECT_EQ(alpha->lookupAppl("NOPE"), nullptr);
  EXPECT_EQ(beta->lookupAppl("SMP"), nullptr);
  EXPECT_TRUE(trace_.contains("Appl list not initialized yet from Node: RHUB_BETA Appl SMP Not Found"));
  ASSERT_EQ(beta->getNodeAppls(hub), 0);
  EXPECT_NE(beta->lookupAppl("Y6HUB"), nullptr);
  std::vector<std::string> targets;
  for (const SQL1_LogEntry& entry : SQL1_StatementLog("HUB_ALPHA")) {
    if (entry.text.find("SYSTEM.SYSAPPLS") != std::string::npos) {
      targets.insert(targets.end(), entry.atTargets.begin(), entry.atTargets.end());
    }
  }
  EXPECT_EQ(targets, (std::vector<std::string>{"HUB_ALPHA", "RHUB_BETA"}));

  ASSERT_EQ(runStatement(hub, "UPDATE Y6HUB.INODESTS SET Y6ONLINE = \"N\" WHERE ORIGINNODE = \"HUB_ALPHA\""), 0);
  clock_.advance(std::chrono::seconds(120));
  ASSERT_EQ(hub.refreshCachedNodeStatus("*ALL_VHX"), 0);
  EXPECT_EQ(alpha->getOnline(), 'Y');  // not read again
  clock_.advance(std::chrono::seconds(1));
  ASSERT_EQ(hub.refreshCachedNodeStatus("*ALL_VHX"), 0);
  EXPECT_EQ(alpha->getOnline(), 'N');
  EXPECT_EQ(hub.nodeStatusQueriesCreated(), 1);  // the query is kept between refreshes
  EXPECT_EQ(countStatements("HUB_ALPHA", "Y6HUB.INODESTS WHERE PRODUCT = ? OR  PRODUCT = ?"), 1);

  // A list the hub does not know refreshes nothing and answers 0.
  EXPECT_EQ(hub.refreshCachedNodeStatus("NO_SUCH_LIST"), 0);
}

TEST_F(HubTest, AFailedRefreshBuildsItsQueryAgain) {
  WSQL_Hub hub("HUB_ALPHA", "soap", "alpha", nullptr, clock_);
  ASSERT_EQ(hub.refreshCachedNodeStatus("*ALL_VHX"), 0);
  // A failure that is no communication failure leaves the path, and the next refresh works.
  clock_.advance(std::chrono::seconds(121));
  SQL1_InjectFault("HUB_ALPHA", 1, 1101);
  EXPECT_EQ(hub.refreshCachedNodeStatus("*ALL_VHX"), 1101);
  EXPECT_TRUE(trace_.contains("NodeStatus query Open Error. 1101 node *ALL_VHX"));
  clock_.advance(std::chrono::seconds(121));
  EXPECT_EQ(hub.refreshCachedNodeStatus("*ALL_VHX"), 0);
  // A communication failure drops the query with the path; the next refresh makes both again.
  clock_.advance(std::chrono::seconds(121));
  SQL1_InjectFault("HUB_ALPHA", 1, 151);
  EXPECT_EQ(hub.refreshCachedNodeStatus("*ALL_VHX"), 151);
  EXPECT_FALSE(hub.isGlobalPathCreated());
  clock_.advance(std::chrono::seconds(121));
  EXPECT_EQ(hub.refreshCachedNodeStatus("*ALL_VHX"), 0);
  EXPECT_TRUE(hub.isGlobalPathCreated());
  EXPECT_EQ(hub.nodeStatusQueriesCreated(), 3);
}

TEST_F(HubTest, WhatTheHubAndClientsPutInNamesStaysData) {
  model_testing::loadData(fixture_, "odd", kOddData);
  model_testing::addHub(fixture_, "HUB_ODD", {}, "odd");
  WSQL_Hub hub("HUB_ODD", "soap", "odd", nullptr, clock_);

  // A node name with quotes reaches the hub as one literal of the AT clause.
  std::shared_ptr<Node> quoted = hub.lookupCachedNode("N\"q'x");
  ASSERT_NE(quoted, nullptr);
  ASSERT_EQ(quoted->getNodeAppls(hub), 0);
  ASSERT_NE(quoted->lookupAppl("KNT"), nullptr);  // cut at its first blank
  bool seen = false;
  for (const SQL1_LogEntry& entry : SQL1_StatementLog("HUB_ODD")) {
    if (entry.text.find("SYSTEM.SYSAPPLS") == std::string::npos) continue;
    seen = true;
    EXPECT_NE(entry.text.find("AT (\"N\"\"q'x\")"), std::string::npos) << entry.text;
    EXPECT_EQ(entry.atTargets, (std::vector<std::string>{"N\"q'x"}));
  }
  EXPECT_TRUE(seen);

  // Client targets with quotes, semicolons and comment markers are only names.
  const char* hostile[] = {"x\" OR \"1\"=\"1", "x'; DELETE FROM Y6HUB.TNODELST; --",
                           "*/ /* --", "LIST_A\" --"};
  for (const char* name : hostile) {
    std::shared_ptr<Node> node = hub.lookupCachedNode(name);
    ASSERT_NE(node, nullptr) << name;
    EXPECT_TRUE(node->getMembers().empty()) << name;
  }
  std::shared_ptr<Node> listA = hub.lookupCachedNode("LIST_A");
  ASSERT_NE(listA, nullptr);
  EXPECT_EQ(listA->getMembers().size(), 2u);  // the table is untouched

  // An ORIGINNODE longer than 32 characters ends the refresh with 5.
  EXPECT_EQ(hub.refreshCachedNodeStatus("*ALL_VHX"), 5);
  EXPECT_TRUE(trace_.contains("NodeStatus Node Name incorrect length=39 s/b 32. status=5"));
}

TEST_F(HubTest, ResultsWithoutTheirColumnsGiveNothing) {
  WSQL_Hub hub("HUB_ALPHA", "soap", "alpha", nullptr, clock_);
  struct Case {
    int kind;
    const char* sql;
    const char* trace;
  };
  const Case cases[] = {
      {WSQL_Request::kTemplates, "SELECT NAME, STATE FROM Y6HUB.TTMPLSIT",
       "Error: Can't find TEMPLATE or STATE"},
      {WSQL_Request::kManagedObjects, "SELECT NAME, TEMPLATE FROM Y6HUB.TMANOBJS",
       "Error: Can't find NODE or NAME"},
      {WSQL_Request::kNodes, "SELECT NODE FROM Y6HUB.TNODELST",
       "Error: Can't find NODE or NODETYPE"},
  };
  for (const Case& c : cases) {
    WSQL_Request request(&hub, nullptr);
    request.InitializeAuxReq(c.sql);
    ASSERT_EQ(request.Start(), 0);
    EXPECT_EQ(request.GetResults(c.kind, nullptr, 0), nullptr) << c.sql;
    EXPECT_TRUE(trace_.contains(c.trace)) << c.trace;
    EXPECT_EQ(request.Done(0), 0);
  }
}

TEST_F(HubTest, AuxiliaryRequestsHaveHandlesWhileTheyLive) {
  WSQL_Hub hub("HUB_ALPHA", "soap", "alpha", nullptr, clock_);
  size_t before = WSQL_Request::liveRequests();
  auto first = std::make_unique<WSQL_Request>(&hub, nullptr);
  auto second = std::make_unique<WSQL_Request>(&hub, nullptr);
  EXPECT_NE(first->getHandle(), 0u);
  EXPECT_NE(first->getHandle(), second->getHandle());
  EXPECT_EQ(WSQL_Request::findByHandle(second->getHandle()), second.get());
  EXPECT_EQ(WSQL_Request::liveRequests(), before + 2);
  EXPECT_EQ(first->Start(), 5);  // no hub request yet
  first->InitializeAuxReq("SELECT TEMPLATE, STATE FROM Y6HUB.TTMPLSIT WHERE NAME = ?", {"Cpu_High"});
  ASSERT_EQ(first->Start(), 0);
  std::unique_ptr<WSQL_ResultList> results = first->GetResults(WSQL_Request::kTemplates, nullptr, 0);
  ASSERT_NE(results, nullptr);
  ASSERT_EQ(results->templates.size(), 1u);
  EXPECT_EQ(results->templates[0]->getName(), "Windows_Systems");
  EXPECT_EQ(first->Done(0), 0);
  EXPECT_EQ(first->getHubRequest()->getState(), DS_SQLRequest::kPathReady);
  uint32_t gone = second->getHandle();
  second.reset();
  EXPECT_EQ(WSQL_Request::findByHandle(gone), nullptr);
  first.reset();
  EXPECT_EQ(WSQL_Request::liveRequests(), before);
}

TEST_F(HubTest, SixteenThreadsShareTheCachesWhileTheConnectionFails) {
  WSQL_Hub hub("HUB_ALPHA", "soap", "alpha", nullptr, clock_);
  constexpr int kThreads = 16;
  constexpr int kRounds = 12;
  std::atomic<int> ready{0};
  std::vector<std::shared_ptr<const std::vector<SitTemplate*>>> disks(kThreads);
  std::vector<std::shared_ptr<Node>> lists(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      ++ready;
      while (ready.load() < kThreads) std::this_thread::yield();
      for (int round = 0; round < kRounds; ++round) {
        if (t == 0 && round % 3 == 1) SQL1_InjectFault("HUB_ALPHA", 1, 150 + round);
        if (t == 1) clock_.advance(std::chrono::seconds(61));
        auto disk = hub.getCachedTempsForSit("Disk_Low");
        if (disk != nullptr) disks[t] = disk;
        std::shared_ptr<Node> list = hub.lookupCachedNode("*NT_SYSTEM");
        if (list != nullptr) lists[t] = list;
        hub.refreshCachedNodeStatus("*ALL_VHX");
        if (std::shared_ptr<Node> all = hub.lookupCachedNode("*ALL_VHX")) {
          for (Node* member : all->getMembers()) {
            member->lookupAppl("SMP");
            (void)member->getOnline();
          }
        }
        hub.setGlobalPathStatus(t == 2 && round % 4 == 0 ? 175 : 0);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  SQL1_InjectFault("HUB_ALPHA", 0, 0);

  // Whatever a thread got, it got the one cached object.
  for (int t = 1; t < kThreads; ++t) {
    if (disks[t] != nullptr && disks[0] != nullptr) {
      EXPECT_EQ(disks[t], disks[0]);
    }
    if (lists[t] != nullptr && lists[0] != nullptr) {
      EXPECT_EQ(lists[t], lists[0]);
    }
  }
  EXPECT_TRUE(trace_.contains("Dropping Global Path to VHX HUB_ALPHA"));
  // The hub recovers.
  clock_.advance(std::chrono::seconds(121));
  EXPECT_EQ(hub.refreshCachedNodeStatus("*ALL_VHX"), 0);
  std::shared_ptr<Node> all = hub.lookupCachedNode("*ALL_VHX");
  ASSERT_NE(all, nullptr);
  EXPECT_EQ(all->getMembers()[0]->getOnline(), 'Y');
}

}  // namespace
