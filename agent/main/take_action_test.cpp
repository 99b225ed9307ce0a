// The take-action callback: the split of commands and Corvan_Message parameters, and XO_Action
// through the framework layer's capsule, with a real DCH server on 127.0.0.1 and a provider wait
// that receives what is handed on.
#include "agent/main/take_action.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <map>
#include <string>
#include <vector>

#include "agent/core/settings.h"
#include "agent/dch/testsupport/dch_live_server_fixture.h"
#include "agent/main/testsupport/agent_main_rig.h"
#include "agent/tables/testsupport/agent_settings_for_test.h"
#include "platform/agentutil/testsupport/manual_clock.h"
#include "platform/dchclient/dch_client.h"
#include "platform/framework/zil.h"
#include "platform/trace/trace_capture.h"

namespace {

using namespace std::chrono_literals;
using maintest::SituationTable;

// ---------------------------------------------------------------------------------------------
// Splitting

TEST(ActionCommandSplit, NamesAndParameters) {
  // An absent parameter part and an empty one are different results, hence the optional. After a
  // quoted name, one trailing blank gives an empty string and no blank gives nullopt; after an
  // unquoted name, "DO " and "DO" both give nullopt.
  struct Case {
    std::string command;
    std::string name;
    std::optional<std::string> parameters;
    std::string error;
  };
  const std::string noClose = "Error: Invalid action command string. No closing single quote was found.";
  const std::string empty = "Error: Action command string is empty.";
  // Single quotes around a name come back as double quotes that belong to the name. So '' yields a
  // name of two double-quote characters next to its error, not an empty name.
  const Case cases[] = {
      {"'Restart Service' now", "\"Restart Service\"", "now", ""},
      {"'Restart Service'", "\"Restart Service\"", std::nullopt, ""},
      {"'Restart Service' ", "\"Restart Service\"", "", ""},
      // The name ends at its closing quote; quotes in the parameters stay as they are.
      {"'run' 'a b' \"c\" 'd'", "\"run\"", "'a b' \"c\" 'd'", ""},
      {"'unclosed name", "", std::nullopt, noClose},
      {"''", "\"\"", std::nullopt, empty},
      {"''''", "\"\"", "''", empty},
      {"DO a b", "DO", "a b", ""},
      {"DO", "DO", std::nullopt, ""},
      {"DO ", "DO", std::nullopt, ""},
      {"  DO  x", "DO", " x", ""},
      {"", "", std::nullopt, "Error: cannot determine actionName from command string: "},
      {"   ", "", std::nullopt, "Error: cannot determine actionName from command string:    "},
  };
  for (const Case& c : cases) {
    ActionCommand split = splitActionCommand(c.command);
    EXPECT_EQ(c.error, split.error) << c.command;
    // Rows that expect an error and no name end here, which leaves the other fields of such a
    // split unspecified. The rows for '' go on, because their name is the two double quotes and
    // their parameters are checked too.
    if (!c.error.empty() && c.name.empty()) continue;
    EXPECT_EQ(c.name, split.actionName) << c.command;
    EXPECT_EQ(c.parameters, split.parameters) << c.command;
  }
}

// The cut falls at whichever marker comes first. PASSWORD= itself stays in the traced text and its
// value goes, while LOGONID= is dropped together with the blank before it, so "DO x
// LOGONID=jo<e*n*d> PASSWORD=s" leaves just "DO x".
TEST(ActionCommandSplit, TracedPartEndsAtThePasswordOrTheLogonId) {
  const std::pair<std::string, std::string> cases[] = {
      {"DO x PASSWORD=secret y", "DO x PASSWORD="},
      {"DO x LOGONID=jo<e*n*d>", "DO x"},
      {"DO x PASSWORD=s LOGONID=jo<e*n*d>", "DO x PASSWORD="},
      {"DO x LOGONID=jo<e*n*d> PASSWORD=s", "DO x"},
      {"DO x", "DO x"},
  };
  for (const auto& [command, traced] : cases) EXPECT_EQ(traced, traceableCommand(command));
}

// A key with nothing behind it counts as missing: "CAT= SEV=x" gives no category, and "SEV=MSG=b"
// gives no severity but the text "b". The text loses its outer blanks, and a doubled quote in it
// becomes a single one.
TEST(MessageParameters, KeysInAnyCaseValuesAsWritten) {
  struct Case {
    std::string parameters;
    std::optional<std::string> category, severity, text;
  };
  // Keys may follow the text. In the third row SEV= ends the text, yet CAT=c is both read as the
  // category and left standing in it. In the sixth row the first CAT= wins, and the text, which
  // would start with a second CAT=, is missing.
  const Case cases[] = {
      {"CAT=Disk SEV=Warning MSG=Disk is full", "Disk", "Warning", "Disk is full"},
      {"cat=DiskSpace sev=CritiCal msg=The \"\"big\"\" disk ", "DiskSpace", "CritiCal",
       "The \"big\" disk"},
      {"msg=  spaced  CAT=c SEV=s", "c", "s", "spaced  CAT=c"},
      {"SEV=x MSG=hi", std::nullopt, "x", "hi"},
      {"CAT= SEV=x MSG=y", std::nullopt, "x", "y"},
      {"CAT=a SEV=MSG=b", "a", std::nullopt, "b"},
      {"CAT=a SEV=b MSG=CAT=c", "a", "b", std::nullopt},
      {"CAT=a SEV=b", "a", "b", std::nullopt},
      {"", std::nullopt, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    MessageFields fields = parseMessageParameters(c.parameters);
    EXPECT_EQ(c.category, fields.category) << c.parameters;
    EXPECT_EQ(c.severity, fields.severity) << c.parameters;
    EXPECT_EQ(c.text, fields.text) << c.parameters;
  }
}

// ---------------------------------------------------------------------------------------------
// Through the framework

constexpr const char* kTable = "TSTAB12300";
// This is the name onlineEntry builds in SetUp from source "src1", application "TSTA" and "00".
// SetUp asserts the match, so a change here must go together with the arguments of that call.
constexpr const char* kSubnode = "src1:TSTA00";
// Planted in commands so that a test can search traces and refusal messages for it; a count of 0
// shows that the cut before the value was made on each traced path of that test.
constexpr const char* kSecret = "hunter2";

// Sends commands through a running framework into XO_Action and reads at the other end what a
// provider of src1 would get. situation() and policy() are the two ways in, nextAction() is the
// way out, and nothingMore() shows that a refused command left nothing behind.
class TakeActionTest : public livetest::LiveServerTest {
 protected:
  // The order matters: the settings and the working directory come before the framework, the
  // tables need the framework to register with, and the wait for src1 comes last, once its subnode
  // is registered and before a test can send an action.
  void SetUp() override {
    LiveServerTest::SetUp();
    settle({});
    directory_ = std::make_unique<maintest::AgentDirectory>("take_action_test");
    framework_ = std::make_unique<maintest::TestFramework>(true);
    for (const char* table : {kTable, "LOCALTIME", "TSTAOTHER0"}) {
      // Registration hands the table to the framework, so the map keeps a borrowed pointer for
      // setRows and must not delete it.
      auto* manager = new SituationTable(table);
      ASSERT_EQ(0, TableManager::RegisterWithManager(manager));
      tables_[table] = manager;
    }
    AGX_RegisterCommandCallback("*", XO_Action);
    setTakeActionClock(&clock_);
    lists_ = std::make_unique<maintest::AgentLists>();
    // The source src1 of application TSTA is online, its subnode registered.
    ASSERT_EQ(kSubnode, lists_->samples.onlineEntry("TSTA", kTable, "G1", "00", "src1", nullptr));
    // Being online is not enough to receive actions. Without this mark src1 would be refused like
    // src2 in the test of unregistered subnodes.
    ASSERT_EQ(1, lists_->samples.markSubnodeRegistered(kSubnode));
    int status = 0;
    wait_ = dp_waitForActionInitialize(1, "src1", &status);
    ASSERT_NE(nullptr, wait_) << status;
  }
  // GoogleTest calls this also after a failed assertion in SetUp, so the wait may still be null.
  // It is cancelled before it is destroyed, and both happen while the server still runs.
  void TearDown() override {
    if (wait_ != nullptr) {
      dchWaitCancel(wait_);
      dchWaitDestroy(wait_);
    }
    // The lists go first: their destructor ends the probes and withdraws the published pointers.
    // Resetting the framework then shuts its main loop down and waits for that thread, after which
    // the clock and the directory can go.
    lists_.reset();
    framework_.reset();
    setTakeActionClock(nullptr);
    directory_.reset();
    LiveServerTest::TearDown();
  }
  // Passing an empty map also withdraws what an earlier call set; the Corvan_Message test relies
  // on that to return to plain dispatching.
  void settle(std::map<std::string, std::string> settings) { tablestest::settleSettings(settings); }

  // A situation command on the first row of `table` (origin node, value).
  zil::ActionResult situation(const std::string& command, const std::string& origin = kSubnode,
                              const std::string& value = "v1", const char* table = kTable,
                              const std::string& situationName = "SIT1",
                              const std::string& user = "admin other", bool utf8 = false) {
    // One row is set, so row index 0 in the action below is the row with this origin and value.
    // The sample has to be taken first, because the action refers to a row of it.
    tables_[table]->setRows({{origin, value}});
    zil::OpenSpec spec;
    spec.application = "TSTA";
    spec.table = table;
    spec.situation = situationName;
    spec.intervalSeconds = 60;
    spec.sampleType = IntfSampleType_demand;
    uint32_t handle = 0;
    // The callback answers 0 or 1 in these tests, so -99 marks a result that was never filled in.
    zil::ActionResult result{-99, ""};
    EXPECT_TRUE(control().open(spec, &handle).ok());
    zil::SampleResult sample;
    EXPECT_TRUE(control().sample(handle, 10s, &sample).ok());
    zil::Status status = control().action(handle, 0, command, user, utf8, 30s, &result);
    EXPECT_TRUE(status.ok()) << status.text;
    control().close(handle);
    return result;
  }
  // There is no table row here: the target nodes come from the list itself. An empty list is
  // allowed, and the test of policy actions uses it to provoke the refusal.
  zil::ActionResult policy(const std::string& command, std::vector<std::string> subnodes = {kSubnode},
                           const std::string& user = "admin other") {
    zil::ActionResult result{-99, ""};
    zil::Status status = control().policy(command, subnodes, user, false, 30s, &result);
    EXPECT_TRUE(status.ok()) << status.text;
    return result;
  }
  // The next action the provider of src1 receives; none within 10 s.
  std::optional<DchAction> nextAction() {
    DchAction action;
    // A nonzero return covers both a timeout and a failed wait; the callers treat either as no
    // action.
    if (dp_waitForAction(wait_, &action, 10000) != 0) return std::nullopt;
    return action;
  }
  // The provider received nothing since the last action it took: a marker action sent now is
  // the next one it gets.
  bool nothingMore() {
    // A marker avoids sitting out the 10-second timeout to prove a negative. If a refused "DO x"
    // had been passed on after all, it would arrive first and its name would not match. The marker
    // is consumed here, so the check can be repeated.
    zil::ActionResult marker = policy("MARKER");
    std::optional<DchAction> next = nextAction();
    return marker.result == 0 && next && next->name == "MARKER";
  }
  zil::Control& control() { return framework_->control(); }
  samplesList& samples() { return lists_->samples; }

  // Lent by address to the take-action code in SetUp and taken back in TearDown, before this
  // member is destroyed. No test here advances it.
  zox::ManualClock clock_;
  std::unique_ptr<maintest::AgentDirectory> directory_;
  std::unique_ptr<maintest::TestFramework> framework_;
  std::map<std::string, SituationTable*> tables_;
  std::unique_ptr<maintest::AgentLists> lists_;
  // Owned by the fixture and released in TearDown; it stays null when SetUp ends early.
  DchWait* wait_ = nullptr;
};

TEST_F(TakeActionTest, SituationActionReachesTheProviderOfItsNode) {
  // The capture has to exist before the command is sent, or the lines of its processing would be
  // missed.
  TraceCapture trace;
  zil::ActionResult result = situation("'Restart Service' now PASSWORD=" + std::string(kSecret));
  EXPECT_EQ(0, result.result);
  EXPECT_EQ("Command was submitted.", result.message);
  std::optional<DchAction> action = nextAction();
  ASSERT_TRUE(action.has_value());
  EXPECT_EQ(1, action->actionType);
  EXPECT_EQ("SIT1", action->owner);
  EXPECT_EQ(kSubnode, action->node);
  EXPECT_EQ("\"Restart Service\"", action->name);
  // The provider gets the parameters whole, password included. The cut applies to the trace line
  // checked below, which ends right after PASSWORD=.
  EXPECT_EQ("now PASSWORD=hunter2", action->parameters);
  EXPECT_EQ(0, action->utf8);
  EXPECT_GT(action->actionID, 0);
  EXPECT_TRUE(trace.contains("Received action command string <'Restart Service' now PASSWORD=>"));
  EXPECT_EQ(0u, trace.count(kSecret));
}

// A policy has no situation name to act as owner, so a fixed one takes its place. The word SNMP
// switches it to "SNMP Control" and the rest of the command travels as parameters.
TEST_F(TakeActionTest, PolicyActionsAndTheSnmpOwner) {
  EXPECT_EQ(0, policy("DP_CONFIG x").result);
  std::optional<DchAction> action = nextAction();
  ASSERT_TRUE(action.has_value());
  EXPECT_EQ("_POLNAME_", action->owner);
  EXPECT_EQ(kSubnode, action->node);
  EXPECT_EQ("DP_CONFIG", action->name);
  EXPECT_EQ(0, policy("SNMP trap now").result);
  action = nextAction();
  ASSERT_TRUE(action.has_value());
  EXPECT_EQ("SNMP Control", action->owner);
  EXPECT_EQ("trap now", action->parameters);

  zil::ActionResult none = policy("DO x", {});
  EXPECT_EQ(1, none.result);
  EXPECT_EQ("Error: No subnodes in the action request.", none.message);
}

TEST_F(TakeActionTest, UnregisteredSubnodeIsRefusedWithoutChangingItsState) {
  ASSERT_TRUE(samples().onlineEntry("TSTA", kTable, "G1", "00", "src2", nullptr).has_value());
  const std::string generic =
      "Error occurred while performing action. Check agent log file for details.";
  // src2 is online but not registered, and the second name is unknown. Comparing the status before
  // and after shows that the refusal neither registers the one nor alters what is reported for the
  // other.
  for (const char* origin : {"src2:TSTA00", "nowhere:TSTA00"}) {
    uint16_t before = samples().getSubnodeStatus(origin);
    zil::ActionResult result = situation("DO x", origin);
    EXPECT_EQ(1, result.result) << origin;
    EXPECT_EQ(generic, result.message);
    EXPECT_EQ(before, samples().getSubnodeStatus(origin)) << origin;
  }
  EXPECT_TRUE(nothingMore());
}

// SetUp put src1 online for kTable alone, so neither table used here has an entry of its own for
// it. LOCALTIME falls back to the subnode name as the node; TSTAOTHER0 in the same position is
// refused.
TEST_F(TakeActionTest, LocaltimeUsesTheSubnodeAsActionNode) {
  TraceCapture trace;
  EXPECT_EQ(0, situation("DO x", kSubnode, "v1", "LOCALTIME").result);
  std::optional<DchAction> action = nextAction();
  ASSERT_TRUE(action.has_value());
  EXPECT_EQ(kSubnode, action->node);
  EXPECT_TRUE(trace.contains("Action for LOCALTIME or UTCTIME. Using actionNode <src1:TSTA00>"));
  // Another table without the source's full name is refused.
  EXPECT_EQ(1, situation("DO x", kSubnode, "v1", "TSTAOTHER0").result);
  EXPECT_TRUE(trace.contains("Error: getOriginalSubnodeName(src1:TSTA00) returned NULL"));
  EXPECT_TRUE(nothingMore());
}

TEST_F(TakeActionTest, AtomicSituationActsOncePerValue) {
  // The calls below vary the VALUE column, whose index in SituationTable is 1. "v1" passes once
  // and is refused the second time, although a new request was opened for it, so the memory
  // outlives the request; "v2" passes again.
  ASSERT_TRUE(lists_->atomics.addEntry("ATOM1", 1));
  EXPECT_EQ(0, situation("DO x", kSubnode, "v1", kTable, "ATOM1").result);
  ASSERT_TRUE(nextAction().has_value());
  zil::ActionResult again = situation("DO x", kSubnode, "v1", kTable, "ATOM1");
  EXPECT_EQ(1, again.result);
  EXPECT_EQ(0, situation("DO x", kSubnode, "v2", kTable, "ATOM1").result);
  std::optional<DchAction> second = nextAction();
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ("ATOM1", second->owner);
  // An empty atomic value cannot be told apart: refused.
  EXPECT_EQ(1, situation("DO x", kSubnode, "", kTable, "ATOM1").result);
  // Another situation is not atomic.
  EXPECT_EQ(0, situation("DO x", kSubnode, "v1", kTable, "SIT1").result);
  ASSERT_TRUE(nextAction().has_value());
  EXPECT_TRUE(nothingMore());
}

TEST_F(TakeActionTest, ConcurrentIdenticalAtomicActionsDispatchOnce) {
  ASSERT_TRUE(lists_->atomics.addEntry("ATOM1", 1));
  // The steps of situation() are spelled out because the calls must share one handle and one
  // sampled row; that helper would reset the row and open a new request for each call.
  tables_[kTable]->setRows({{kSubnode, "same"}});
  zil::OpenSpec spec;
  spec.application = "TSTA";
  spec.table = kTable;
  spec.situation = "ATOM1";
  spec.intervalSeconds = 60;
  uint32_t handle = 0;
  ASSERT_TRUE(control().open(spec, &handle).ok());
  zil::SampleResult sample;
  ASSERT_TRUE(control().sample(handle, 10s, &sample).ok());
  std::vector<std::future<zil::ActionResult>> actions;
  for (int i = 0; i < 100; ++i) {
    // Capturing by reference holds here because the handle is declared before the futures, and a
    // future from std::async waits for its task when it is destroyed, even if an assertion leaves
    // the test early.
    actions.push_back(std::async(std::launch::async, [&] {
      zil::ActionResult result{-99, ""};
      control().action(handle, 0, "DO x", "u", false, 60s, &result);
      return result;
    }));
  }
  int submitted = 0, refused = 0;
  for (auto& action : actions) {
    zil::ActionResult result = action.get();
    submitted += result.result == 0;
    refused += result.result == 1;
  }
  // 1 and 99 add up to the 100 calls, so no call kept its initial -99 or came back with another
  // code. A check and a mark made in two separate steps would let more than one through.
  EXPECT_EQ(1, submitted);
  EXPECT_EQ(99, refused);
  ASSERT_TRUE(nextAction().has_value());
  EXPECT_TRUE(nothingMore());
}

TEST_F(TakeActionTest, CorvanMessageForms) {
  // With this setting the agent turns the command into a log entry itself instead of handing it to
  // a provider.
  settle({{"ZOXA_PYR_COMMAND", "Y"}});
  TraceCapture trace;
  zil::ActionResult result =
      policy("Corvan_Message cat=DiskSpace sev=CritiCal msg=The \"\"big\"\" disk ");
  EXPECT_EQ(0, result.result);
  std::vector<zil::LogEntry> log = control().log(1);
  ASSERT_EQ(1u, log.size());
  EXPECT_EQ("CritiCal", log[0].severity);
  EXPECT_EQ("DiskSpace", log[0].category);
  EXPECT_EQ("The \"big\" disk", log[0].text);

  // Taken after the one accepted message, so that the comparison below shows that the four
  // refusals added no entry.
  const size_t emitted = control().log(1000).size();
  const std::pair<std::string, std::string> missing[] = {
      {"Corvan_Message SEV=x MSG=y", "CAT="},
      {"Corvan_Message CAT=x MSG=y", "SEV="},
      {"Corvan_Message CAT=x SEV=y", "MSG="},
      {"Corvan_Message", "CAT="},
  };
  for (const auto& [command, key] : missing) {
    // The password is appended to the bare command as well, which then carries parameters but none
    // of the three keys; CAT= is the first one reported.
    zil::ActionResult refused = policy(command + " PASSWORD=" + kSecret);
    EXPECT_EQ(1, refused.result) << command;
    EXPECT_NE(std::string::npos, refused.message.find("No " + key + " value supplied")) << command;
    // The refusal text goes back to whoever sent the command, so it must not carry the value
    // either.
    EXPECT_EQ(std::string::npos, refused.message.find(kSecret));
  }
  EXPECT_EQ(emitted, control().log(1000).size());  // nothing emitted since
  EXPECT_EQ(0u, trace.count(kSecret));

  // Without ZOXA_PYR_COMMAND the message goes to the providers like any action.
  settle({});
  EXPECT_EQ(0, policy("Corvan_Message CAT=a SEV=b MSG=c").result);
  std::optional<DchAction> action = nextAction();
  ASSERT_TRUE(action.has_value());
  EXPECT_EQ("Corvan_Message", action->name);
}

// Only the first word of the user counts: "jdoe second" becomes LOGONID=jdoe. The blank before
// LOGONID= is added even without other parameters, hence the leading blank in the second case.
TEST_F(TakeActionTest, LogonIdAndUrlAdd) {
  settle({{"ZOXA_TAKE_ACTION_LOGONID", "Y"}});
  EXPECT_EQ(0, policy("DO one", {kSubnode}, "jdoe second").result);
  std::optional<DchAction> action = nextAction();
  ASSERT_TRUE(action.has_value());
  EXPECT_EQ("one LOGONID=jdoe<e*n*d>", action->parameters);
  EXPECT_EQ(0, policy("DO", {kSubnode}, "jdoe second").result);
  action = nextAction();
  ASSERT_TRUE(action.has_value());
  EXPECT_EQ(" LOGONID=jdoe<e*n*d>", action->parameters);

  settle({});
  TraceCapture trace;
  // The user ID reaches from USER= to CACHE=, here "john smith", and the blank inside it causes
  // the refusal.
  zil::ActionResult blank = policy(std::string("DP_CONFIG URLADD URL=http://h USER=john smith CACHE=1 PASSWORD=") +
                                   kSecret);
  EXPECT_EQ(1, blank.result);
  EXPECT_EQ("Error: embedded blank not allowed in User ID parameter for URL Add.", blank.message);
  EXPECT_TRUE(trace.contains("Error: embedded blank not allowed in User ID parameter for URL Add <"));
  EXPECT_EQ(0u, trace.count(kSecret));
  EXPECT_EQ(0, policy("DP_CONFIG URLADD URL=http://h USER=john CACHE=1", {kSubnode}, "admin pw").result);
  action = nextAction();
  ASSERT_TRUE(action.has_value());
  // For an accepted URLADD the owner is the first word of the sending user, "admin", not _POLNAME_
  // and not the john of the USER= parameter.
  EXPECT_EQ("admin", action->owner);
  EXPECT_TRUE(nothingMore());
}

TEST_F(TakeActionTest, LocalActionRunsTheCommandAndReportsItsEnd) {
  const std::filesystem::path marker = directory_->path() / "ran";
  zil::ActionResult ran = policy("Local_Action echo done > '" + marker.string() + "'");
  EXPECT_EQ(0, ran.result);
  EXPECT_EQ("Command was submitted.", ran.message);
  // Checked without any waiting, which holds because the callback returns only after the command
  // has ended. The file lies in the test's directory and is removed with it.
  EXPECT_TRUE(std::filesystem::exists(marker));

  TraceCapture trace;
  // The shell takes everything from # on as a comment, so the command just exits with 3 while the
  // traced text still has a password to cut.
  zil::ActionResult failed = policy(std::string("Local_Action exit 3 # PASSWORD=") + kSecret);
  EXPECT_EQ(1, failed.result);
  EXPECT_EQ("Error: Local_Action command ended with exit status 3.", failed.message);
  EXPECT_TRUE(trace.contains("Received rc 3 from Local_Action <exit 3 # PASSWORD=>"));
  EXPECT_EQ(0u, trace.count(kSecret));

  // A Local_Action without a command is accepted as having nothing to run, and it does not go to
  // the provider either.
  EXPECT_EQ(0, policy("Local_Action").result);
  EXPECT_TRUE(nothingMore());
}

// Commands the framework's control channel would not carry, straight into the callback.
class DirectActionTest : public TakeActionTest {
 protected:
  // Builds the request and the capsule by hand and calls XO_Action on this thread. The detail and
  // the context are declared before the request that points at them, so they outlive it. Each call
  // must finish its capsule and return the same code that it stored there.
  zil::ActionResult direct(const std::string& command, int utf8 = 0) {
    RequestDetail detail;
    detail.table = "CLACTRMT";
    detail.subnodes = {kSubnode};
    ContextInfo context{"admin other"};
    qvagx request(&detail, &context, nullptr);
    QvagxAutomationCapsule capsule(command, "admin other", utf8, 0, &request);
    int32_t returned = XO_Action(&capsule);
    EXPECT_TRUE(capsule.Finished());
    EXPECT_EQ(returned, capsule.Results());
    return {capsule.Results(), capsule.Message()};
  }
};

TEST_F(DirectActionTest, BadCommandsGetAClearRefusalAndNoPassword) {
  const std::string password = std::string(" PASSWORD=") + kSecret;
  struct Case {
    std::string command;
    std::string message;
  };
  // The second row needs the explicit length 3, as a plain literal would end at the first NUL. The
  // last row has 1024 characters plus 17 for the password, 1041 in total: over the general limit
  // of 1024 as well, yet the message of Local_Action's own limit is expected.
  const Case cases[] = {
      {"", "Error: cannot determine actionName from command string: "},
      {std::string("\0\0\0", 3), "Error: cannot determine actionName from command string: "},
      {"''''" + password, "Error: Action command string is empty."},
      {"'unclosed" + password, "Error: Invalid action command string. No closing single quote was found."},
      {std::string(10000, 'X') + password, "Error: action name is longer than 256 characters."},
      {"DO " + std::string(10000, 'p') + password, "Error: action parameters are longer than 1024 characters."},
      {"Local_Action " + std::string(1024, 'e') + password, "Error: Local_Action command is longer than 1023 characters."},
  };
  TraceCapture trace;
  for (const Case& c : cases) {
    zil::ActionResult result = direct(c.command);
    // Some commands are over 10000 characters long, so the failure output shows just their start.
    EXPECT_EQ(1, result.result) << c.command.substr(0, 40);
    EXPECT_EQ(c.message, result.message) << c.command.substr(0, 40);
    EXPECT_EQ(std::string::npos, result.message.find(kSecret));
  }
  settle({{"ZOXA_PYR_COMMAND", "Y"}});
  // The parameters are 4 + 1100 = 1104 characters, over the limit of 1024. The length is refused
  // before the missing CAT= and SEV= are.
  zil::ActionResult message = direct("Corvan_Message MSG=" + std::string(1100, 'm'));
  EXPECT_EQ(1, message.result);
  EXPECT_EQ("Error: Corvan_Message parameters are longer than 1024 characters.", message.message);
  EXPECT_EQ(0u, trace.count(kSecret));
  EXPECT_TRUE(nothingMore());
}

// The bytes FF and FE cannot occur in UTF-8. The callback neither refuses nor converts them: the
// provider gets the same bytes with the mark still set and has to cope with them.
TEST_F(DirectActionTest, NotUtf8WithTheUtf8MarkGoesOnMarked) {
  EXPECT_EQ(0, direct("DO \xff\xfe", 1).result);
  std::optional<DchAction> action = nextAction();
  ASSERT_TRUE(action.has_value());
  EXPECT_EQ(1, action->utf8);
  EXPECT_EQ("\xff\xfe", action->parameters);
}

}  // namespace
