// The action table and the take-action handlers: the buffer, the table's entries, the names of
// the log's columns, the routing of actions to parked providers and of results to their waiters.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <optional>
#include <future>
#include <mutex>
#include <set>
#include <tuple>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "agent/dch/server/dch_action_requests.h"
#include "agent/dch/server/dch_action_table.h"
#include "agent/dch/server/dch_agent_services.h"
#include "agent/dch/server/dch_handlers.h"
#include "platform/dchshared/dch_protocol.h"
#include "agent/dch/testsupport/dch_server_test_support.h"
#include "platform/agentutil/dch_codec.h"
#include "platform/dchclient/dch_client.h"
#include "agent/dch/server/dch_server.h"
#include "agent/dch/testsupport/action_log_rows.h"
#include "agent/dch/testsupport/dch_live_server_fixture.h"
#include "agent/dch/testsupport/ipc_test_support.h"
#include "platform/trace/trace_capture.h"

namespace {

using namespace std::chrono_literals;
using servertest::Bytes;
using servertest::decode;
using servertest::find;

// A zero wait makes updateActionTable return 3 at once on an empty buffer. The tests that use it
// have no second thread that could put a record while they wait.
constexpr auto kNoWait = std::chrono::milliseconds(0);

// ---- names and texts ---------------------------------------------------------------------------

TEST(ActionNames, StatusAndTypeNames) {
  // 0, 8 and 16 have names of their own, while 17 falls back to UNKNOWN. Status 1 also reads
  // UNKNOWN, which is why the row of a freshly added action shows that text. INT32_MIN is the edge
  // case for negative values: its magnitude 2147483648 does not fit in int32_t, so it cannot be
  // formed by negating the 32-bit value.
  struct {
    int32_t status;
    const char* name;
  } statuses[] = {{0, "SUCCESS"},           {1, "UNKNOWN"},
                  {8, "SOURCE_OFFLINE"},    {16, "NODENAME_NOTFOUND"},
                  {17, "UNKNOWN"},          {-3, "EXECUTED - RETURN STATUS 3"},
                  {INT32_MIN, "EXECUTED - RETURN STATUS 2147483648"}};
  for (const auto& c : statuses) EXPECT_EQ(c.name, dch::getActionStatusName(c.status)) << c.status;
  // Type 5 is a valid action type (kActionTypeReport) and still reads UNKNOWN, because the names
  // end at 4.
  struct {
    int32_t type;
    const char* name;
  } types[] = {{0, "UNKNOWN"}, {1, "AUTOMATION"}, {2, "RULE"}, {4, "WBEM"}, {5, "UNKNOWN"}, {-1, "UNKNOWN"}};
  // Both sides are C strings here, so the comparison must be by content; EXPECT_EQ would compare
  // the two pointers.
  for (const auto& c : types) EXPECT_STREQ(c.name, dch::getActionTypeName(c.type)) << c.type;
}

TEST(ActionNames, ParametersAsTheLogShowsThem) {
  // The search for the logon suffix skips the first character, so a text that begins with "
  // LOGONID=" is kept whole. In "run PASSWORD=secret LOGONID=u" the suffix goes first, leaving
  // "run PASSWORD=secret", and the mask then cuts after the equals sign.
  struct {
    const char* parms;
    const char* shown;
  } cases[] = {
      {"cmd -x LOGONID=user\x01", "cmd -x"},
      {" LOGONID=user", " LOGONID=user"},  // at the first character: kept whole
      {"run PASSWORD=secret more", "run PASSWORD="},
      {"run PASSWORD=secret LOGONID=u", "run PASSWORD="},
      {"plain", "plain"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(c.shown, dch::actionParmsForLog(c.parms)) << c.parms;
}

TEST(ActionNames, SourceNameFromTheHostName) {
  // An address keeps its dots because it is taken whole, and a name that begins with a dot has no
  // first label to take, so it is kept whole too. In the last case 40 letters plus "ACT" make 43
  // characters; the last 32 of them are 29 letters and the suffix.
  struct {
    std::string host;
    std::string source;
  } cases[] = {
      {"box1.example.com", "box1ACT"},
      {"10.1.2.3", "10.1.2.3ACT"},
      {"plainhost", "plainhostACT"},
      {"", "ACT"},
      {".odd", ".oddACT"},
      // A long label keeps its last 32 characters, as the server keeps of every source name.
      {std::string(40, 'h'), std::string(29, 'h') + "ACT"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.source, dch::actionLogSourceName(c.host)) << c.host;
}

// ---- the table without threads -----------------------------------------------------------------

class ActionTableTest : public ::testing::Test {
 protected:
  // Builds a table whose buffer and entries the test drives from its own thread: add and
  // recordActionResults put records in, and updateActionTable takes them out, so every step is
  // deterministic.
  ActionTableTest() {
    dch::ActionTableOptions options;
    options.endpoint = DchEndpoint{"127.0.0.1", 1, 1};  // never contacted: no thread is started
    options.clock = &clock_;
    options.entryLifetimeSeconds = 3600;
    table_ = std::make_unique<dch::actionTable>(options);
  }
  // Owner, node and name are fixed because these tests tell actions apart by identifier. The
  // return value is addEntry's: 0 also for a type that is not queued, 1 for a dropped record.
  int add(int32_t id, uint16_t type = dch::DCH_ACTION_AUTO, const char* parms = nullptr) {
    return table_->addEntry(type, "sit1", "node1:XX", "cmd", id, parms);
  }
  // Declared before table_ so that it is destroyed after it; the table keeps a pointer to this
  // clock, and the options require the clock to outlive the table.
  zox::ManualClock clock_{1000};
  std::unique_ptr<dch::actionTable> table_;
};

// Nothing takes records until updateActionTable is called, so nine adds fill the buffer. The tenth
// add and the results that follow are both dropped, which gives a drop count of 2 while the queue
// stays at 9.
TEST_F(ActionTableTest, FullBufferDropsAndCountsInsteadOfWaiting) {
  for (int id = 1; id <= dch::kActionMaxQueued; ++id) ASSERT_EQ(0, add(id)) << id;
  EXPECT_EQ(1, add(10));
  // Results share the buffer with adds, so a full buffer loses them as well, even though the add
  // of action 1 is still queued.
  EXPECT_EQ(1, table_->recordActionResults(1, 0, "ok"));
  EXPECT_EQ(2, table_->droppedRecords());
  EXPECT_EQ(dch::kActionMaxQueued, table_->queuedRecords());
  // Taking one makes room for one.
  EXPECT_EQ(0, table_->updateActionTable(kNoWait));
  EXPECT_EQ(0, add(11));
}

TEST_F(ActionTableTest, OnlyAutomationActionsAreQueued) {
  // The 0 returned for these types does not mean that a record was stored, so the queue length is
  // checked separately. The 9 stands for a value outside the defined types.
  for (uint16_t type : {2, 3, 4, 5, 9}) EXPECT_EQ(0, add(7, type)) << type;
  EXPECT_EQ(0, table_->queuedRecords());
}

TEST_F(ActionTableTest, EntriesFollowAddAndResults) {
  EXPECT_EQ(3, table_->updateActionTable(kNoWait));  // nothing taken: nothing changes
  EXPECT_EQ(0, table_->noOfElements());

  ASSERT_EQ(0, add(21, dch::DCH_ACTION_AUTO, "a PASSWORD=secret"));
  ASSERT_EQ(0, table_->updateActionTable(kNoWait));
  // The count is needed besides the status check: getActionStatus returns 1 both for a pending
  // entry and for an identifier the table does not hold.
  EXPECT_EQ(1, table_->noOfElements());
  EXPECT_EQ(1, table_->getActionStatus(21));

  ASSERT_EQ(0, table_->recordActionResults(21, -3, "done"));
  ASSERT_EQ(0, table_->updateActionTable(kNoWait));
  // A status of -3 shows that the entry is still there after its results were applied.
  // updateActionTable only stores them; an entry leaves through removeEntry or by expiry.
  EXPECT_EQ(-3, table_->getActionStatus(21));
  EXPECT_EQ(1, table_->getActionStatus(22));  // not in the table

  // A null results text is accepted and queued like any other. The record is rejected later, when
  // it is taken and no entry with identifier 99 is found, and the entry for 21 stays as it was.
  ASSERT_EQ(0, table_->recordActionResults(99, 0, nullptr));
  EXPECT_EQ(1, table_->updateActionTable(kNoWait));  // results without an entry
  EXPECT_EQ(1, table_->noOfElements());
}

// Checks the boundary of the lifetime. Entry 31 is added at 1000; at 4600 it is exactly 3600
// seconds old and stays, and at 4601 it is older than the lifetime and goes.
TEST_F(ActionTableTest, EntriesWithoutResultsExpire) {
  ASSERT_EQ(0, add(31));
  ASSERT_EQ(0, table_->updateActionTable(kNoWait));
  clock_.advance(std::chrono::seconds(3600));
  EXPECT_EQ(0, table_->expireEntries());
  ASSERT_EQ(0, add(32));
  clock_.advance(std::chrono::seconds(1));
  ASSERT_EQ(0, table_->updateActionTable(kNoWait));  // 31 expires here, 32 is new
  EXPECT_EQ(1, table_->noOfElements());
  // The 1 here means that 31 is no longer held, since the single remaining entry is 32.
  EXPECT_EQ(1, table_->getActionStatus(31));
  clock_.advance(std::chrono::seconds(3601));
  EXPECT_EQ(3, table_->updateActionTable(kNoWait));  // an empty take still expires
  EXPECT_EQ(0, table_->noOfElements());
}

// ---- the handlers over a recording context ------------------------------------------------------

struct Recorder {
  // One message that the context's send function accepted, with the receiver's port in host byte
  // order. Sends made to fail are not recorded.
  struct Send {
    Bytes bytes;
    uint16_t port;
    int32_t connection;
  };
  std::vector<Send> sends;
  // The number counts down with each failed send. A port that is not listed, or whose count has
  // reached 0, succeeds, so a test can model both a provider that stays dead and one that
  // recovers.
  std::map<uint16_t, int> failingPorts;  // port -> sends to fail
};

// Stands in for the sampling side and remembers which situations still have an event list, so a
// test can see afterwards whether a handler asked for one to be dropped.
class SamplingDouble : public dch::DchSamplingServices {
 public:
  int32_t getNoOfAtomicSituations() override { return static_cast<int32_t>(situations.size()); }
  // Succeeds once per situation: the flag turns false but the name stays in the map, so
  // getNoOfAtomicSituations does not change. An unknown name or a second call returns false.
  bool removeAtomicEventList(const std::string& name) override {
    auto it = situations.find(name);
    if (it == situations.end() || !it->second) return false;
    it->second = false;
    return true;
  }
  std::map<std::string, bool> situations;  // name -> has an event list
};

// Calls the handlers directly, without a server or sockets. Parked waiters live in waitList_,
// outgoing messages end up in recorder_, and the log's records stay in the buffer of table_
// because no data thread is started.
class ActionHandlers : public ::testing::Test {
 protected:
  ActionHandlers() {
    dch::ActionTableOptions options;
    options.endpoint = DchEndpoint{"127.0.0.1", 1, 1};
    table_ = std::make_unique<dch::actionTable>(options);
  }
  // Builds the request context for one call from the given port. The instance name and the trap
  // switch are taken from the fixture here, so a test must set them before it calls park or
  // provide.
  dch::DchRequestContext context(uint16_t port, int32_t connection = 0) {
    address_ = servertest::address("127.0.0.1", port);
    dch::DchRequestContext c{waitList_, services_, sampling_};
    c.actions = table_.get();
    // Replaces the socket send. Its `connection` parameter and the `port` read below are the
    // receiver's and hide the outer ones, which belong to the sender of the request.
    c.send = [this](const void* data, size_t length, const void* addr, int32_t addrLen,
                    int32_t connection) {
      sockaddr_in in{};
      // Copies at most the size of sockaddr_in, and less if the caller's address is shorter, so
      // neither buffer is overrun. The copy also avoids reading the untyped pointer through a
      // cast.
      std::memcpy(&in, addr, std::min<size_t>(sizeof in, static_cast<size_t>(addrLen)));
      uint16_t port = ntohs(in.sin_port);
      auto failing = recorder_.failingPorts.find(port);
      if (failing != recorder_.failingPorts.end() && failing->second > 0) {
        --failing->second;
        // -1 is what a failed send returns; the handlers count it against the waiter. On success
        // the full length is returned, as for a complete send.
        return -1;
      }
      const uint8_t* bytes = static_cast<const uint8_t*>(data);
      recorder_.sends.push_back({Bytes(bytes, bytes + length), port, connection});
      return static_cast<int>(length);
    };
    // The context points into the fixture, and the next call of context() overwrites the address.
    // A context should therefore be used before another one is made.
    c.clientAddr = &address_;
    c.clientAddrLen = sizeof address_;
    c.connectedSockFD = connection;
    c.instanceName = instance_;
    c.trapEmit = trapEmit_;
    return c;
  }
  // Sends the provider's request for actions of one type and source, and returns the handler's
  // result: 0 when parked, -1 for a type outside 1 to 5.
  int park(uint16_t port, uint16_t type, const std::string& source, int32_t connection = 0) {
    auto m = DchMessageBuilder::request(dch::dp_waitForAction, 256);
    m.addInt16(dch::DCH_actionType, static_cast<int16_t>(type));
    m.addText(dch::DCH_sourceName, source);
    auto c = context(port, connection);
    return dch::handler::dp_waitForAction(c, m.data(), m.size()).result;
  }
  // Builds the consumer's message. Node and subnode travel under the same tag, so only their order
  // tells them apart: the node must come first. Null parameters leave the field out altogether.
  static Bytes action(uint16_t type, const std::string& owner, const std::string& node,
                      const std::string& name, int32_t id, const char* parms = nullptr) {
    auto m = DchMessageBuilder::request(dch::dc_provideAction, 4096);
    m.addInt16(dch::DCH_actionType, static_cast<int16_t>(type));
    m.addText(dch::DCH_actionOwner, owner);
    m.addText(dch::DCH_sourceName, node);
    m.addText(dch::DCH_sourceName, "subnode1");
    m.addText(dch::DCH_actionName, name);
    m.addInt32(dch::DCH_actionID, id);
    m.addInt16(dch::DCH_actionUTF8, 0);
    if (parms != nullptr) m.addText(dch::DCH_actionParms, parms);
    return m.bytes();
  }
  // The default port belongs to the consumer and differs from the ports that tests park providers
  // on, so it cannot be mistaken for a receiver.
  int provide(const Bytes& message, uint16_t port = 50000) {
    auto c = context(port);
    return dch::handler::dc_provideAction(c, message.data(), message.size()).result;
  }
  // Ports in the order of the sends, so comparing with an expected list also checks the order in
  // which waiters were served.
  std::vector<uint16_t> receivers() const {
    std::vector<uint16_t> ports;
    for (const auto& s : recorder_.sends) ports.push_back(s.port);
    return ports;
  }

  DCwaitingList waitList_;
  dch::DefaultDchAgentServices services_;
  SamplingDouble sampling_;
  std::unique_ptr<dch::actionTable> table_;
  Recorder recorder_;
  sockaddr_in address_{};
  std::string instance_;
  bool trapEmit_ = false;
};

// The second call repeats connection, type and source and adds nothing, yet still returns 0. A new
// connection or a new type makes a new waiter, which gives three in all.
TEST_F(ActionHandlers, ParkingAddsOneWaiterPerConnectionTypeAndSource) {
  EXPECT_EQ(0, park(41001, 1, "host1", 7));
  EXPECT_EQ(0, park(41001, 1, "host1", 7));
  EXPECT_EQ(0, park(41002, 1, "host1", 8));
  EXPECT_EQ(0, park(41001, 2, "host1", 7));
  EXPECT_EQ(3, waitList_.getNoOfElements());
  EXPECT_EQ(-1, park(41001, 0, "host1"));
  EXPECT_EQ(-1, park(41001, 6, "host1"));
  // A request with a type but no source name gives 1, unlike the -1 for a type out of range, and
  // parks nothing that could be matched.
  auto m = DchMessageBuilder::request(dch::dp_waitForAction, 256);
  m.addInt16(dch::DCH_actionType, 1);
  auto c = context(41001);
  EXPECT_EQ(1, dch::handler::dp_waitForAction(c, m.data(), m.size()).result);
}

TEST_F(ActionHandlers, ActionsReachTheProvidersOfTheirHost) {
  // Six characters plus 26 make exactly 32, the length at which matching changes. A node that long
  // may have been cut, so its host part is compared less strictly than that of a shorter one.
  const std::string node32 = "host1:" + std::string(26, 'x');
  ASSERT_EQ(32u, node32.size());
  // With "host1:NT" the source must equal host1, so inst1_host1 gets nothing. With the
  // 32-character node a source ending in host1 is enough: myhost1 matches and host1x does not. In
  // the last case "inst_db1:" and 23 letters again make 32, and inst counts as the cut form of
  // instance1, so the action goes to instance1_db1 and not to the source spelled inst_db1.
  struct Case {
    const char* label;
    std::string instance;
    std::vector<std::pair<uint16_t, std::string>> waiters;  // port, parked source
    std::string node;
    std::vector<uint16_t> expected;
  } cases[] = {
      {"short node: exact source only", "",
       {{42001, "host1"}, {42002, "host2"}, {42003, "inst1_host1"}}, "host1:NT", {42001}},
      {"32-character node without instance: sources ending with the host", "",
       {{42001, "host1"}, {42002, "inst1_host1"}, {42003, "host1x"}, {42004, "myhost1"}},
       node32, {42001, 42002, 42004}},
      {"instance prefix: parked source carries the prefix", "inst1",
       {{42001, "host1"}, {42002, "db1"}}, "inst1_db1:XX", {42002}},
      {"32-character node cut inside the instance name", "instance1",
       {{42001, "instance1_db1"}, {42002, "inst_db1"}}, "inst_db1:" + std::string(23, 'y'),
       {42001}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    waitList_.cleanupEntries(0);
    // Empties the list completely, since a waiter left over from one case could receive the action
    // of the next. The cast is needed because entries() is read-only while removeEntry1 takes a
    // pointer to a modifiable entry.
    while (waitList_.getNoOfElements() > 0) {
      waitList_.removeEntry1(const_cast<DCwaitingListEntry*>(&waitList_.entries().front()));
      waitList_.endWalk();
    }
    recorder_.sends.clear();
    instance_ = c.instance;
    // The port doubles as the connection number, which gives each waiter a connection of its own.
    // The instance name is already set, so parking and providing see the same one.
    for (const auto& [port, source] : c.waiters) ASSERT_EQ(0, park(port, 1, source, port));
    int status = provide(action(1, "sit1", c.node, "cmd", 5));
    EXPECT_EQ(c.expected.empty() ? -1 : 0, status);
    EXPECT_EQ(c.expected, receivers());
  }
}

TEST_F(ActionHandlers, ActionMessageCarriesTheFields) {
  ASSERT_EQ(0, park(43001, 1, "host1"));
  ASSERT_EQ(0, provide(action(1, "sit1", "host1:NT", "cmd", 77, "a b")));
  ASSERT_EQ(1u, recorder_.sends.size());
  DchAction parsed;
  // Parsing with the client library's own function checks the layout a real provider reads, not
  // just the presence of the values.
  ASSERT_TRUE(dcParseActionMessage(recorder_.sends[0].bytes, &parsed));
  EXPECT_EQ(1, parsed.actionType);
  EXPECT_EQ("sit1", parsed.owner);
  EXPECT_EQ("host1:NT", parsed.node);  // the node, not the subnode
  EXPECT_EQ("cmd", parsed.name);
  EXPECT_EQ(77, parsed.actionID);
  EXPECT_EQ("a b", parsed.parameters);
}

// One failed send makes the whole request return -1, although the living provider received the
// action in the same round. After the third failure the dead waiter is removed and the result
// becomes 0.
TEST_F(ActionHandlers, DeadProviderDoesNotBlockTheOthers) {
  ASSERT_EQ(0, park(44001, 1, "host1", 1));
  ASSERT_EQ(0, park(44002, 1, "host1", 2));
  // Far more failures than the test uses up: if round four succeeds, it is because the waiter is
  // gone and not because the port works again.
  recorder_.failingPorts[44001] = 100;
  for (int round = 1; round <= 3; ++round) {
    recorder_.sends.clear();
    EXPECT_EQ(-1, provide(action(1, "sit1", "host1:NT", "cmd", round)));
    EXPECT_EQ(std::vector<uint16_t>{44002}, receivers()) << round;
  }
  // After repeated failures the dead waiter is gone; the action now goes through cleanly.
  EXPECT_EQ(1, waitList_.getNoOfElements());
  recorder_.sends.clear();
  EXPECT_EQ(0, provide(action(1, "sit1", "host1:NT", "cmd", 4)));
  EXPECT_EQ(std::vector<uint16_t>{44002}, receivers());
}

// Report waiters (type 5) differ from the automation waiters above: after three failures the list
// still holds one waiter, with its failure count back at 0. The port's three failures are then
// used up, so the fourth action arrives without the provider parking again.
TEST_F(ActionHandlers, ReportWaiterIsRecreatedAfterThreeFailures) {
  ASSERT_EQ(0, park(44101, 5, "host1", 3));
  recorder_.failingPorts[44101] = 3;
  for (int round = 1; round <= 3; ++round) EXPECT_EQ(-1, provide(action(5, "o", "host1:NT", "r", round)));
  ASSERT_EQ(1, waitList_.getNoOfElements());
  EXPECT_EQ(0, waitList_.entries().front().sendFailedCount);
  EXPECT_EQ(0, provide(action(5, "o", "host1:NT", "r", 4)));
  EXPECT_EQ(std::vector<uint16_t>{44101}, receivers());
}

TEST_F(ActionHandlers, StatusesWithoutAProvider) {
  // Nobody is parked, so the result depends on the request alone. Starting or stopping a rule
  // gives 9, or 8 when the demand-report switch is 'Y'. Another command gives 8 without an owner
  // and -1 with one.
  struct {
    const char* name;
    const char* owner;
    char demandReport;
    int status;
  } cases[] = {{"RULESTART", "sit1", 'N', 9}, {"RULESTOP", "sit1", 'N', 9},
               {"RULESTART", "sit1", 'Y', 8}, {"RULESTOP", "sit1", 'Y', 8},
               {"cmd", "", 'N', 8},           {"cmd", "sit1", 'N', -1}};
  for (const auto& c : cases) {
    // Set for each case, because the services object lives through the whole loop and would keep
    // the previous value.
    services_.setDemandReport(c.demandReport);
    EXPECT_EQ(c.status, provide(action(2, c.owner, "host1:NT", c.name, 1)))
        << c.name << " " << c.owner << " " << c.demandReport;
  }
}

TEST_F(ActionHandlers, FieldErrors) {
  // The texts are one character over the limits of 64, 256 and 1024, and the rejected node is 71
  // characters long. A message without any fields gives 1 instead of -1. The node without a colon
  // passes the length checks and fails only when its host is looked for, after the action was
  // queued for the log.
  struct {
    const char* label;
    Bytes message;
    int status;
  } cases[] = {
      {"type 0", action(0, "o", "h:x", "n", 1), -1},
      {"type 6", action(6, "o", "h:x", "n", 1), -1},
      {"owner 65", action(1, std::string(65, 'o'), "h:x", "n", 1), -1},
      {"node 71", action(1, "o", "h:" + std::string(69, 'x'), "n", 1), -1},
      {"name 257", action(1, "o", "h:x", std::string(257, 'n'), 1), -1},
      {"parms 1025", action(1, "o", "h:x", "n", 1, std::string(1025, 'p').c_str()), -1},
      {"node without colon", action(1, "o", "hostonly", "n", 1), -1},
      {"nothing", DchMessageBuilder::request(dch::dc_provideAction, 64).bytes(), 1},
  };
  for (const auto& c : cases) EXPECT_EQ(c.status, provide(c.message)) << c.label;
  // Only the action with valid fields was entered into the log (before its node was resolved).
  EXPECT_EQ(1, table_->queuedRecords());
}

// Only RULESTOP drops the event list of the situation named as owner; RULESTART leaves it alone.
// The results of provide are ignored because no provider is parked, and the list is dropped
// regardless.
TEST_F(ActionHandlers, RuleStopDropsTheSituationsAtomicValues) {
  sampling_.situations = {{"sit1", true}, {"sit2", true}};
  provide(action(2, "sit1", "host1:NT", "RULESTOP", 1));
  provide(action(2, "sit2", "host1:NT", "RULESTART", 2));
  EXPECT_FALSE(sampling_.situations["sit1"]);
  EXPECT_TRUE(sampling_.situations["sit2"]);
}

TEST_F(ActionHandlers, TrapEmitIsLoggedOnlyWhenSwitchedOn) {
  ASSERT_EQ(0, park(45001, 1, "host1"));
  // Off must come before on: nothing takes records here, so a record queued in the first round
  // would still be counted in the second.
  for (bool on : {false, true}) {
    trapEmit_ = on;
    recorder_.sends.clear();
    EXPECT_EQ(0, provide(action(1, "o", "host1:NT", "TRAPEMIT", on ? 2 : 1)));
    EXPECT_EQ(1u, recorder_.sends.size()) << on;  // relayed either way
    EXPECT_EQ(on ? 1 : 0, table_->queuedRecords()) << on;
  }
}

TEST_F(ActionHandlers, PasswordIsNeitherTracedNorQueued) {
  // Created before the first request, so that the trace lines of the handler, of addEntry and of
  // updateActionTable are captured too.
  TraceCapture trace;
  ASSERT_EQ(0, park(45101, 1, "host1"));
  ASSERT_EQ(0, provide(action(1, "o", "host1:NT", "run PASSWORD=topsecret", 3,
                              "x PASSWORD=secret LOGONID=u")));
  // Moves the record from the buffer into the table; without it printList would have no entry to
  // show.
  ASSERT_EQ(0, table_->updateActionTable(kNoWait));
  for (const auto& line : trace.lines()) {
    // "topsecret" contains "secret", so one search covers both the action name and the parameters.
    EXPECT_EQ(std::string::npos, line.text.find("secret")) << line.text;
  }
  table_->printList();
  EXPECT_FALSE(trace.contains("secret"));
  // Shows that the action was traced in masked form; otherwise the checks above would also pass
  // with no output at all.
  EXPECT_TRUE(trace.contains("run PASSWORD="));
  // The provider still gets the command whole.
  DchAction parsed;
  ASSERT_TRUE(dcParseActionMessage(recorder_.sends.at(0).bytes, &parsed));
  EXPECT_EQ("x PASSWORD=secret LOGONID=u", parsed.parameters);
}

TEST_F(ActionHandlers, ResultsReachOnlyTheWaitersOfTheirAction) {
  // Parks a consumer for the results of one action and returns the status of the answer, where 1
  // means still pending. The port serves as the connection number, so each consumer is a separate
  // waiter.
  auto waitFor = [&](uint16_t port, int32_t id) {
    auto m = DchMessageBuilder::request(dch::dc_waitForActionResults, 64);
    m.addInt32(dch::DCH_actionID, id);
    auto c = context(port, port);
    dch::DchAnswer answer = dch::handler::dc_waitForActionResults(c, m.data(), m.size());
    EXPECT_EQ(0, answer.result);
    return answer.status;
  };
  // Plays the provider that reports results. A null text leaves the field out, which is different
  // from an empty text.
  auto results = [&](int32_t id, int32_t status, const char* text) {
    auto m = DchMessageBuilder::request(dch::dp_provideActionResults, 512);
    m.addInt32(dch::DCH_actionID, id);
    m.addInt32(dch::DCH_status, status);
    if (text != nullptr) m.addText(dch::DCH_actionResult, text);
    auto c = context(46000);
    return dch::handler::dp_provideActionResults(c, m.data(), m.size()).result;
  };
  EXPECT_EQ(1, waitFor(46001, 101));
  EXPECT_EQ(1, waitFor(46002, 102));
  EXPECT_EQ(2, waitList_.getNoOfElements());

  // The second waiter is served first, so code that simply answered the oldest waiter would fail
  // here.
  EXPECT_EQ(0, results(102, 0, "second"));
  ASSERT_EQ(1u, recorder_.sends.size());
  EXPECT_EQ(46002, recorder_.sends[0].port);
  auto fields = decode(recorder_.sends[0].bytes);
  ASSERT_EQ(2u, fields.size());
  EXPECT_EQ(dch::DCH_status, fields[0].tag);
  // The results text travels under the status tag in a field of fixed size: 256 characters and a
  // terminator. Reading it through c_str() stops at the terminator and leaves out the padding.
  EXPECT_EQ(257u, fields[0].bytes.size());
  EXPECT_EQ("second", std::string(fields[0].bytes.c_str()));
  EXPECT_EQ(dch::DCH_actionID, fields[1].tag);
  EXPECT_EQ(102, fields[1].number);
  EXPECT_EQ(1, waitList_.getNoOfElements());  // the served waiter left

  recorder_.sends.clear();
  // Results that nobody waits for are still accepted with 0. Their sender cannot tell from the
  // result whether a consumer received them.
  EXPECT_EQ(0, results(102, 0, "again"));  // nobody waits for 102 any more
  EXPECT_TRUE(recorder_.sends.empty());

  // Without a status nothing is recorded or sent.
  auto m = DchMessageBuilder::request(dch::dp_provideActionResults, 64);
  m.addInt32(dch::DCH_actionID, 101);
  auto c = context(46000);
  EXPECT_EQ(1, dch::handler::dp_provideActionResults(c, m.data(), m.size()).result);
  EXPECT_TRUE(recorder_.sends.empty());
  // The waiter for 101 survived both the results of 102 and the request without a status, and it
  // is also served when the results carry no text.
  EXPECT_EQ(0, results(101, 4, nullptr));
  ASSERT_EQ(1u, recorder_.sends.size());
  EXPECT_EQ(46001, recorder_.sends[0].port);
}

}  // namespace

// ---- the log's threads against a real server ----------------------------------------------------

namespace {

using livetest::ownApplication;
using livetest::WaitPtr;
using livetest::readRow;
using livetest::Row;

}  // namespace

// Runs the table's own threads against a live server. The fixture is also the consumer:
// statusWait_ receives the online and offline events, and rows_ receives the rows the data thread
// sends.
class ActionLogThreads : public livetest::LiveServerTest {
 protected:
  void SetUp() override {
    LiveServerTest::SetUp();
    // A fatal assertion in the base class only leaves the base class's SetUp, so the failure has
    // to be checked here before the endpoint is used.
    if (HasFatalFailure()) return;
    DchClient agent(endpoint_);
    int status = -9;
    ASSERT_EQ(0, agent.dp_register(&status, ownApplication()));
    // Both waits are opened before any table thread can start, so the first online event and the
    // first row cannot be missed.
    statusWait_.reset(dc_waitForDPStatusInitialize());
    rows_.reset(dc_waitOnDataInitialize("DUDIVE", "ACTION"));
    ASSERT_TRUE(statusWait_ && rows_);

    dch::ActionTableOptions tableOptions;
    tableOptions.endpoint = endpoint_;
    tableOptions.clock = &tableClock_;
    // A fixed host name makes the source name predictable on any machine: box1ACT.
    tableOptions.localHostName = [] { return std::string("box1.example.com"); };
    table_ = std::make_unique<dch::actionTable>(tableOptions);
  }
  void TearDown() override {
    table_.reset();  // its threads end while the server still answers
    rows_.reset();
    statusWait_.reset();
    LiveServerTest::TearDown();
  }
  // The next provider-status event of group ACTION.
  DchDPStatus nextActionEvent() {
    DchDPStatus event;
    // Skips events of other groups. The 10 seconds apply to each wait, not to the whole loop, and
    // a time-out yields a default event that the caller's comparisons then reject.
    do {
      if (dcWaitForDPStatusEvent(statusWait_.get(), &event, 10000) != 0) return {};
    } while (event.attrGroup != "ACTION");
    return event;
  }
  // The next row; an empty one (id -1) when none came in time.
  Row nextRow() {
    Row row;
    // Set before anything can fail, so a missing row cannot match an expected identifier.
    row.id = -1;
    std::vector<uint8_t> message;
    if (rows_->next(message, 10000) != 0) {
      ADD_FAILURE() << "no row";
      return row;
    }
    EXPECT_TRUE(readRow(message, &row));
    return row;
  }
  // A failed assertion here ends this helper but not the test that called it, so the error then
  // shows up again as a missing row.
  void add(int32_t id, const char* parms = nullptr) {
    ASSERT_EQ(0, table_->addEntry(1, "sit1", "sub1", "cmd", id, parms));
  }

  // The clocks are declared before table_ so that they outlive it. This one moves only when a test
  // advances it, so waiting in real time does not expire entries or affect the rate control.
  zox::ManualClock tableClock_{100000};
  std::unique_ptr<zox::Clock> otherClock_;
  WaitPtr statusWait_;
  WaitPtr rows_;
  std::unique_ptr<dch::actionTable> table_;
};

TEST_F(ActionLogThreads, RowsFollowOnlineAndPrecedeOffline) {
  // Records queued before the log runs are sent once the source is online.
  add(11, "x PASSWORD=secret LOGONID=u");
  ASSERT_EQ(0, table_->recordActionResults(11, 0, "all done"));
  ASSERT_EQ(0, table_->doActionOnline());
  ASSERT_EQ(0, table_->doActionData());
  DchDPStatus online = nextActionEvent();
  EXPECT_EQ("box1ACT", online.sourceName);
  EXPECT_EQ(static_cast<int>(dch::dp_online), online.requestType);

  Row added = nextRow();
  EXPECT_EQ("box1ACT", added.source);
  // The texts are type, owner, node, command, parameters, status name and results. A new action
  // has status 1, which reads UNKNOWN, and empty texts arrive as one blank.
  EXPECT_EQ((std::vector<std::string>{"AUTOMATION", "sit1", "sub1", "cmd", "x PASSWORD=", "UNKNOWN",
                                      " "}),
            added.texts);
  EXPECT_EQ(11, added.id);
  Row results = nextRow();
  EXPECT_EQ("SUCCESS", results.texts[5]);
  EXPECT_EQ("all done", results.texts[6]);
  EXPECT_EQ(11, results.id);

  add(12);
  ASSERT_EQ(0, table_->recordActionResults(12, -3, nullptr));
  // Started while the records of action 12 may still be queued. The offline thread must let both
  // rows go out first, which the two reads before the offline event confirm.
  ASSERT_EQ(0, table_->doActionOffline());
  Row second = nextRow();
  EXPECT_EQ(" ", second.texts[4]);  // no parameters
  second = nextRow();
  EXPECT_EQ("EXECUTED - RETURN STATUS 3", second.texts[5]);
  EXPECT_EQ(" ", second.texts[6]);
  DchDPStatus offline = nextActionEvent();
  EXPECT_EQ(static_cast<int>(dch::dp_offline), offline.requestType);
  // Two actions with an add row and a results row each.
  EXPECT_EQ(4, table_->rowsSent());
  EXPECT_EQ(0, table_->noOfElements());  // every entry left with its results row
}

// The data thread may have taken the last record from the buffer and not yet sent its row when
// the offline thread looks: the row still belongs to the online period and goes first.
TEST_F(ActionLogThreads, OfflineWaitsForARecordAlreadyTakenFromTheBuffer) {
  // A clock that holds the data thread at its first look after it took a record.
  struct Gate {
    // The lock guards the three flags, and the condition signals in both directions. The test sets
    // armed, the data thread answers with held, and the test lets it go with released.
    std::mutex lock;
    std::condition_variable changed;
    bool armed = false, held = false, released = false;
  };
  auto gate = std::make_shared<Gate>();
  dch::ActionTableOptions options;
  options.endpoint = endpoint_;
  options.localHostName = [] { return std::string("box1"); };
  // Passes everything on to the inner clock, except that wallSeconds blocks once after the gate
  // was armed.
  struct GateClock final : zox::Clock {
    GateClock(std::shared_ptr<Gate> gate, zox::Clock& inner) : gate(std::move(gate)), inner(inner) {}
    TimePoint now() override { return inner.now(); }
    int64_t wallSeconds() override {
      std::unique_lock<std::mutex> lock(gate->lock);
      if (gate->armed) {
        // Cleared before the wait so that later reads of the clock pass straight through; the data
        // thread is held a single time.
        gate->armed = false;
        gate->held = true;
        gate->changed.notify_all();
        // Limited to 10 seconds so that a test that fails before it releases the gate does not
        // leave TearDown joining a blocked thread forever. The wait gives up the lock, which lets
        // the test set released.
        gate->changed.wait_for(lock, 10s, [&] { return gate->released; });
      }
      return inner.wallSeconds();
    }
    void sleepFor(std::chrono::milliseconds duration) override { inner.sleepFor(duration); }
    std::shared_ptr<Gate> gate;
    zox::Clock& inner;
  };
  // Kept by the fixture: the table's threads read it until TearDown ends them.
  otherClock_ = std::make_unique<GateClock>(gate, tableClock_);
  options.clock = otherClock_.get();
  // Replaces the table made by SetUp, which can be destroyed at once because none of its threads
  // was started.
  table_ = std::make_unique<dch::actionTable>(options);
  ASSERT_EQ(0, table_->doActionOnline());
  ASSERT_EQ(0, table_->doActionData());
  // The gate is armed only after the source is online, so the hold falls on record 31 and not on
  // the start of the threads.
  ASSERT_EQ(static_cast<int>(dch::dp_online), nextActionEvent().requestType);

  {
    std::lock_guard<std::mutex> lock(gate->lock);
    gate->armed = true;
  }
  add(31);
  {
    std::unique_lock<std::mutex> lock(gate->lock);
    // Once held is set, record 31 has left the buffer but its row is not sent. An offline thread
    // that looked at the queue alone would see nothing to wait for.
    ASSERT_TRUE(gate->changed.wait_for(lock, 10s, [&] { return gate->held; }));
  }
  ASSERT_EQ(0, table_->doActionOffline());
  // The offline thread must not finish while the row is still to be sent: it either waits for
  // the row (right) or finishes at once (wrong); the row is held until one of them is seen.
  ASSERT_TRUE(servertest::waitUntil(
      [&] { return table_->offlineDrainWaits() > 0 || table_->controlTasksDone() >= 2; }));
  EXPECT_EQ(1, table_->offlineDrainWaits());
  // The one finished task is the online one; the offline task is counted only once it has ended.
  EXPECT_EQ(1, table_->controlTasksDone());
  {
    std::lock_guard<std::mutex> lock(gate->lock);
    gate->released = true;
  }
  gate->changed.notify_all();
  Row row = nextRow();
  EXPECT_EQ(31, row.id);
  EXPECT_EQ(static_cast<int>(dch::dp_offline), nextActionEvent().requestType);
  EXPECT_EQ(1, table_->rowsSent());
}

TEST_F(ActionLogThreads, BurstsSwitchLoggingOffUntilTheyCalmDown) {
  ASSERT_EQ(0, table_->doActionOnline());
  ASSERT_EQ(0, table_->doActionData());
  ASSERT_EQ(static_cast<int>(dch::dp_online), nextActionEvent().requestType);
  // The data thread reads the clock when it takes a record: move it only once a row shows that
  // the records before have been taken.
  // The first check compares with the table's creation time.
  tableClock_.advance(std::chrono::seconds(25));
  add(10);
  EXPECT_EQ(10, nextRow().id);
  tableClock_.advance(std::chrono::seconds(5));
  add(20);  // a check 5 seconds after the previous one: logging goes off, this add is not logged
  // Whether results are logged is decided by the entry, not by the current state: 10 was added
  // while logging was on, and 20 while it was off.
  ASSERT_EQ(0, table_->recordActionResults(10, 0, "r10"));  // added while on: still logged
  Row results = nextRow();
  EXPECT_EQ(10, results.id);
  EXPECT_EQ("r10", results.texts[6]);
  add(21);  // off: no row
  ASSERT_EQ(0, table_->recordActionResults(20, 0, "r20"));  // no row either
  // Both records are handled (20 left with its results, 21 waits for its own) before the clock
  // moves on.
  ASSERT_TRUE(servertest::waitUntil(
      [&] { return table_->queuedRecords() == 0 && table_->noOfElements() == 1; }));
  ASSERT_EQ(1, table_->noOfElements());
  ASSERT_EQ(1, table_->getActionStatus(21));
  // Moves the clock from 100030, the time of the previous add, to 100091; the gap of 61 seconds is
  // just over the limit.
  tableClock_.advance(std::chrono::seconds(61));
  add(22);  // more than 60 seconds after the previous add: on again
  // This being the next row also proves that 20 and 21 sent none, since rows arrive in order.
  EXPECT_EQ(22, nextRow().id);
}

// ---- the server with its handlers, over its port with the client library ---------------------------


class ActionServer : public livetest::LiveServerTest {
 protected:
  // Gives the live server this fixture's services, so its handlers run with them in place of the
  // defaults.
  dch::DchAgentServices* agentServices() override { return &services_; }


  // The next row on `wait`; id -1 when none came in time.
  static Row nextRow(DchWait* wait) {
    Row row;
    row.id = -1;
    std::vector<uint8_t> message;
    if (wait->next(message, 10000) != 0) {
      ADD_FAILURE() << "no row";
      return row;
    }
    EXPECT_TRUE(readRow(message, &row));
    return row;
  }

  livetest::ServicesWithSamples services_;
};


TEST_F(ActionServer, ActionsReachOnlyTheProvidersOfTheirSource) {
  int status = -9;
  // Both providers are parked before the consumer sends anything. An action is matched against the
  // waiters present when it arrives.
  WaitPtr host1(dp_waitForActionInitialize(1, "host1", &status));
  ASSERT_TRUE(host1);
  WaitPtr host2(dp_waitForActionInitialize(1, "host2", &status));
  ASSERT_TRUE(host2);
  DchClient consumer(endpoint_);
  ASSERT_EQ(0, consumer.dc_provideAction(1, "sit1", "host1:NT", "sub1", "cmd1", 5, 0, "p1"));
  ASSERT_EQ(0, consumer.dc_provideAction(1, "sit1", "host2:NT", "sub1", "cmd2", 6, 0, nullptr));
  DchAction action;
  ASSERT_EQ(0, dp_waitForAction(host1.get(), &action, 10000));
  EXPECT_EQ(5, action.actionID);
  EXPECT_EQ("cmd1", action.name);
  EXPECT_EQ("p1", action.parameters);
  // host2's first action is its own: the one for host1 never reached it.
  ASSERT_EQ(0, dp_waitForAction(host2.get(), &action, 10000));
  EXPECT_EQ(6, action.actionID);
}

TEST_F(ActionServer, TwoConsumersEachGetTheResultsOfTheirOwnAction) {
  servertest::Client first(server_->getPort(), true);
  servertest::Client second(server_->getPort(), true);
  auto waitFor = [](int32_t id) {
    auto m = DchMessageBuilder::request(dch::dc_waitForActionResults, 64);
    m.addInt32(dch::DCH_actionID, id);
    return m.bytes();
  };
  // The answer with status 1 leaves the connection open, and the results later arrive on that same
  // connection as a second message.
  ASSERT_EQ(1, first.call(waitFor(101)).first);  // pending: parked
  ASSERT_EQ(1, second.call(waitFor(102)).first);
  DchClient provider(endpoint_);
  int status = -9;
  // Reported in the opposite order of parking, so a server that ignored the identifier would hand
  // each consumer the other one's text.
  ASSERT_EQ(0, provider.dp_provideActionResults(&status, 102, 0, "result of 102"));
  ASSERT_EQ(0, provider.dp_provideActionResults(&status, 101, 2, "result of 101"));
  for (auto [client, id] : {std::pair<servertest::Client*, int32_t>{&first, 101}, {&second, 102}}) {
    auto message = client->receive();
    ASSERT_TRUE(message) << id;
    auto fields = decode(*message);
    ASSERT_EQ(2u, fields.size());
    EXPECT_EQ("result of " + std::to_string(id), std::string(fields[0].bytes.c_str()));
    EXPECT_EQ(id, fields[1].number);
  }
}

TEST_F(ActionServer, ManyAutomationActionsWithoutALogKeepTheServerAnswering) {
  int status = -9;
  WaitPtr provider(dp_waitForActionInitialize(1, "host1", &status));
  ASSERT_TRUE(provider);
  DchClient consumer(endpoint_);
  // No data thread empties the log's buffer here. A request thread that waited for a free slot
  // would stop at the tenth action, and the later calls would run into their time-out.
  for (int id = 1; id <= 50; ++id) {
    ASSERT_EQ(0, consumer.dc_provideAction(1, "sit1", "host1:NT", "sub1", "cmd", id, 0, nullptr));
  }
  for (int id = 1; id <= 50; ++id) {
    DchAction action;
    ASSERT_EQ(0, dp_waitForAction(provider.get(), &action, 10000)) << id;
    // The provider starts reading after all 50 were sent and still gets them complete and in
    // order: a dropped log record does not affect the relay.
    EXPECT_EQ(id, action.actionID);
  }
  DchClient other(endpoint_);
  EXPECT_EQ(0, other.dp_register(&status, {"APPX", "help", {{"G1", "g", 'S', 300, "APIS", 'N', "A,D,8, , ,a"}}}));
  EXPECT_EQ(0, status);
  ASSERT_NE(nullptr, dch::DCHserverTestAccess::actionList(*server_));
  // Nine records stay queued, so 41 of the 50 are dropped.
  EXPECT_EQ(50 - dch::kActionMaxQueued, dch::DCHserverTestAccess::actionList(*server_)->droppedRecords());
}

TEST_F(ActionServer, AutomationActionsAndResultsBecomeRows) {
  // Every trace class but the raw byte dumps of the wire, which show messages as they are sent
  // (the provider must receive the parameters whole).
  TraceCapture trace("0xFB");
  livetest::RunningActionLog log;
  DchDPStatus event;
  // Returns with the online event already received, so rows can be expected for the actions that
  // follow.
  ASSERT_TRUE(log.start(endpoint_, &event));
  DchWait* rows = log.rows.get();
  int status = -9;
  EXPECT_EQ("box1ACT", event.sourceName);
  EXPECT_EQ(static_cast<int>(dch::dp_online), event.requestType);

  WaitPtr provider(dp_waitForActionInitialize(1, "host1", &status));
  ASSERT_TRUE(provider);
  DchClient consumer(endpoint_);
  ASSERT_EQ(0, consumer.dc_provideAction(1, "sit1", "host1:NT", "sub1", "cmd", 11, 0,
                                         "x PASSWORD=secret LOGONID=u"));
  Row added = nextRow(rows);
  EXPECT_EQ("box1ACT", added.source);
  // The node column shows sub1, the subnode of the request, while host1:NT serves to find the
  // provider.
  EXPECT_EQ((std::vector<std::string>{"AUTOMATION", "sit1", "sub1", "cmd", "x PASSWORD=", "UNKNOWN", " "}),
            added.texts);
  EXPECT_EQ(11, added.id);

  DchAction action;
  ASSERT_EQ(0, dp_waitForAction(provider.get(), &action, 10000));
  EXPECT_EQ("x PASSWORD=secret LOGONID=u", action.parameters);  // the provider needs it whole
  DchClient worker(endpoint_);
  ASSERT_EQ(0, worker.dp_provideActionResults(&status, 11, 0, "all done"));
  Row results = nextRow(rows);
  EXPECT_EQ("SUCCESS", results.texts[5]);
  EXPECT_EQ("all done", results.texts[6]);

  ASSERT_EQ(0, consumer.dc_provideAction(1, "sit1", "host1:NT", "sub1", "cmd2", 12, 0, nullptr));
  // Each row is read before the next request is sent, so an add row and a results row cannot be
  // confused.
  Row second = nextRow(rows);
  EXPECT_EQ(" ", second.texts[4]);
  ASSERT_EQ(0, worker.dp_provideActionResults(&status, 12, -3, ""));
  second = nextRow(rows);
  EXPECT_EQ("EXECUTED - RETURN STATUS 3", second.texts[5]);
  EXPECT_EQ(12, second.id);

  // Confirms that the server did trace the action; without this the search below could pass on an
  // empty trace.
  EXPECT_TRUE(trace.contains("Inserting actionType 1 actionName <cmd>"));
  for (const auto& line : trace.lines()) {
    EXPECT_EQ(std::string::npos, line.text.find("secret")) << line.text;
  }
}
