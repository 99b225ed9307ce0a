// Report requests, the demand-reporting option, clearing prior data and the application name
// list, over a recording context and a double of the sampling services.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <chrono>
#include <map>
#include <optional>
#include <set>
#include <future>
#include <mutex>
#include <thread>
#include <memory>
#include <atomic>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "agent/dch/server/dch_action_requests.h"
#include "agent/dch/server/dch_agent_services.h"
#include "agent/dch/server/dch_handlers.h"
#include "platform/dchshared/dch_protocol.h"
#include "agent/dch/testsupport/dch_server_test_support.h"
#include "platform/agentutil/dch_codec.h"
#include "platform/trace/trace_capture.h"
#include "platform/dchclient/dch_client.h"
#include "agent/dch/testsupport/ipc_test_support.h"
#include "agent/dch/server/dch_server.h"
#include "agent/dch/testsupport/dch_live_server_fixture.h"

namespace {

using namespace std::chrono_literals;
using servertest::Bytes;
using servertest::decode;
using servertest::find;

// Calls the report, clear-prior-data, name-list and demand-option handlers directly, then runs
// some of the same requests through a live server. The sampling double turns its changing calls
// into text lines, so a test compares content and order in one vector. A context from the fixture
// records what the handler sends instead of using a socket. Waiting list, recorded sends and
// double live as long as one test, so a waiter parked by one request is there for the next. The
// demand-option tests add a hand-moved clock, since a request may wait and be answered on a later
// recheck.
class SamplesDouble : public dch::DchSamplingServices {
 public:
  bool hasSamplesList() override { return present; }
  int addDeferredReportRequest(const std::string& applKey, const std::string& tableName,
                               const std::string& sourceName, int32_t actionID,
                               uint32_t requestObject, int32_t time) override {
    // The line shows key, table, source, action ID, object and time in that order; the expected
    // strings in the tests must match it exactly.
    calls.push_back("defer " + applKey + "/" + tableName + "/" + sourceName + " " +
                    std::to_string(actionID) + " " + std::to_string(requestObject) + " " +
                    std::to_string(time));
    return 0;
  }
  int redriveDeferredReportRequest(const std::string& applKey, const std::string& attrGroup,
                                   const std::string& sourceName, int32_t actionID) override {
    calls.push_back("redrive " + applKey + "/" + attrGroup + "/" + sourceName + " " +
                    std::to_string(actionID));
    return 0;
  }
  bool hasSamplesListEntry(const std::string& applKey, const std::string& attrGroup,
                           const std::string& sourceName) override {
    // Counts misses as well as hits, which lets the waiting tests prove how many looks a parked
    // request has used.
    ++looks;
    // The match is exact, so a key seeded as "APP/GROUP1/src1" is found only if the handler has
    // already shortened the application name and upper-cased the group.
    return entries.count(applKey + "/" + attrGroup + "/" + sourceName) != 0;
  }
  void setDemandReportingOption(const std::string& applKey, const std::string& attrGroup,
                                const std::string& sourceName, int option) override {
    calls.push_back("option " + applKey + "/" + attrGroup + "/" + sourceName + " " +
                    std::to_string(option));
  }
  void initializeDemandReporting(const std::string& applKey, const std::string& attrGroup,
                                 const std::string& sourceName) override {
    calls.push_back("initialize " + applKey + "/" + attrGroup + "/" + sourceName);
  }
  void removeDeferredReportRequests(const std::string& applKey, const std::string& attrGroup,
                                    const std::string& sourceName) override {
    calls.push_back("remove " + applKey + "/" + attrGroup + "/" + sourceName);
  }
  std::optional<std::string> getTableName(const std::string& applKey, const std::string& attrGroup,
                                          const std::string& sourceName) override {
    // A missing entry yields no table name; a present one yields TABLE01 whatever its group, which
    // is why clearing GROUP1 is expected as "empty APP/TABLE01/src1".
    if (entries.count(applKey + "/" + attrGroup + "/" + sourceName) == 0) return std::nullopt;
    return std::string("TABLE01");
  }
  bool emptyDataList(const std::string& applKey, const std::string& tableName,
                     const std::string& sourceName) override {
    // Recorded before the result is chosen, so the call shows up even when dataLists is false and
    // the handler is told of a failure.
    calls.push_back("empty " + applKey + "/" + tableName + "/" + sourceName);
    return dataLists;
  }
  std::optional<std::string> getApplNameList() override { return names; }
  // Object 0 is not in liveObjects, yet a deferral with object 0 is expected to go through, so the
  // handler must not depend on this lookup for 0.
  bool requestObjectKnown(uint32_t id) override { return liveObjects.count(id) != 0; }

  // Set to false, it plays an agent without a samples list.
  bool present = true;
  bool dataLists = true;
  std::set<std::string> entries;
  std::set<uint32_t> liveObjects;
  // No value stands for a list that could not be obtained, which is different from a list that is
  // too long to send.
  std::optional<std::string> names;
  std::vector<std::string> calls;
  int looks = 0;
};

// Replaces one setting and inherits the rest, so the demand-report flag read by the option tests
// is the default implementation's own.
class ServicesDouble : public dch::DefaultDchAgentServices {
 public:
  char getIgnoreClearPriorData() override { return ignoreClear; }
  char ignoreClear = 'N';
};

class ReportRequests : public ::testing::Test {
 protected:
  struct Send {
    // An own copy of the message, because the sender's buffer need not outlive the send call.
    Bytes bytes;
    uint16_t port;
    int32_t connection;
  };

  // The context points at address_ rather than holding a copy, so a second call redirects contexts
  // built earlier. Use a context before asking for the next one, and set instance_ beforehand
  // because its text is copied here.
  dch::DchRequestContext context(uint16_t port, int32_t connection = 0) {
    address_ = servertest::address("127.0.0.1", port);
    dch::DchRequestContext c{waitList_, services_, samples_};
    c.send = [this](const void* data, size_t length, const void* addr, int32_t addrLen,
                    int32_t connection) {
      sockaddr_in in{};
      // Copies at most the smaller of the two sizes into a zeroed local structure, which avoids
      // both an overrun and an alignment problem with the untyped address.
      std::memcpy(&in, addr, std::min<size_t>(sizeof in, static_cast<size_t>(addrLen)));
      uint16_t port = ntohs(in.sin_port);
      // A refused send returns before it is recorded, so sends_ holds the successful ones and
      // receivers() leaves dead ports out.
      if (failing_.count(port) != 0) return -1;
      const uint8_t* bytes = static_cast<const uint8_t*>(data);
      sends_.push_back({Bytes(bytes, bytes + length), port, connection});
      return static_cast<int>(length);
    };
    c.clientAddr = &address_;
    c.clientAddrLen = sizeof address_;
    c.connectedSockFD = connection;
    c.instanceName = instance_;
    return c;
  }
  // Ports appear in sending order and repeats are kept, so comparing the vector also catches a
  // double send or a changed order.
  std::vector<uint16_t> receivers() const {
    std::vector<uint16_t> ports;
    for (const auto& s : sends_) ports.push_back(s.port);
    return ports;
  }

  DCwaitingList waitList_;
  ServicesDouble services_;
  SamplesDouble samples_;
  std::vector<Send> sends_;
  std::set<uint16_t> failing_;
  sockaddr_in address_{};
  std::string instance_;
};

// ---- deferred report requests ------------------------------------------------------------------

Bytes deferRequest(std::optional<int32_t> actionID, uint32_t object, const std::string& key,
                   const std::string& table, const std::string& source) {
  // Request fields are read one after another and checked by tag, so their order here matters.
  // Without an action ID, the object field stands where the action ID is expected.
  auto m = DchMessageBuilder::request(dch::dc_deferReportRequest, 512);
  if (actionID) m.addInt32(dch::DCH_actionID, *actionID);
  // The codec carries signed 32-bit values, so 0xDEADBEEF travels as -559038737 and is turned back
  // into an unsigned ID on the other side.
  m.addInt32(dch::DCH_objectPtr, static_cast<int32_t>(object));
  m.addInt32(dch::DCH_time, 1234);
  m.addText(dch::DCH_applKey, key);
  m.addText(dch::DCH_tableName, table);
  m.addText(dch::DCH_sourceName, source);
  return m.bytes();
}

// Three outcomes must stay apart: 0 for a request that was stored or deliberately ignored, -1 for
// a name that is too long, and 1 for a missing field. An ignored object is therefore visible in
// the empty call list, not in the status.
TEST_F(ReportRequests, DeferredRequestsReachTheSourcesList) {
  samples_.liveObjects = {5};
  struct {
    const char* label;
    Bytes message;
    int status;
    std::vector<std::string> calls;
  } cases[] = {
      {"live object", deferRequest(7, 5, "ABC", "TABLE0001", "src1"), 0,
       {"defer ABC/TABLE0001/src1 7 5 1234"}},
      {"no object", deferRequest(8, 0, "ABC", "T", "src1"), 0, {"defer ABC/T/src1 8 0 1234"}},
      {"unknown object is ignored", deferRequest(9, 0xDEADBEEF, "ABC", "T", "src1"), 0, {}},
      {"table name of 11", deferRequest(7, 5, "ABC", std::string(11, 't'), "src1"), -1, {}},
      {"key of 4", deferRequest(7, 5, "ABCD", "T", "src1"), -1, {}},
      {"source of 33", deferRequest(7, 5, "ABC", "T", std::string(33, 's')), -1, {}},
      {"action ID missing", deferRequest(std::nullopt, 5, "ABC", "T", "src1"), 1, {}},
  };
  for (const auto& c : cases) {
    samples_.calls.clear();
    auto ctx = context(47000);
    EXPECT_EQ(c.status, dch::handler::dc_deferReportRequest(ctx, c.message.data(), c.message.size()).result)
        << c.label;
    EXPECT_EQ(c.calls, samples_.calls) << c.label;
  }
  // The same kind of request with live object 5 was stored above; without a samples list it still
  // answers 0 but leaves no call.
  samples_.present = false;
  samples_.calls.clear();
  Bytes m = deferRequest(7, 5, "ABC", "T", "src1");
  auto ctx = context(47000);
  EXPECT_EQ(0, dch::handler::dc_deferReportRequest(ctx, m.data(), m.size()).result);
  EXPECT_TRUE(samples_.calls.empty());
}

// ---- clearing prior data ----------------------------------------------------------------------

Bytes threeNames(uint16_t type, const std::string& appl, const std::string& group,
                 const std::string& source) {
  auto m = DchMessageBuilder::request(type, 512);
  m.addText(dch::DCH_applName, appl);
  m.addText(dch::DCH_attrGroup, group);
  m.addText(dch::DCH_sourceName, source);
  return m.bytes();
}

// The handler reduces "app1" to the key APP and "group1" to GROUP1, looks up the table name and
// empties that table's data. A two-character name is too short to give a key and fails with -1.
TEST_F(ReportRequests, ClearPriorData) {
  samples_.entries = {"APP/GROUP1/src1"};
  struct {
    const char* label;
    char ignore;
    Bytes message;
    int status;
    std::vector<std::string> calls;
  } cases[] = {
      {"entry found, group upper-cased", 'N', threeNames(dch::dp_clearPriorData, "app1", "group1", "src1"),
       0, {"empty APP/TABLE01/src1"}},
      {"ignored by setting", 'Y', threeNames(dch::dp_clearPriorData, "app1", "group1", "src1"), 0, {}},
      {"no entry", 'N', threeNames(dch::dp_clearPriorData, "app1", "group1", "src2"), -1, {}},
      {"source of 33", 'N', threeNames(dch::dp_clearPriorData, "app1", "group1", std::string(33, 's')),
       -1, {}},
      {"name of 2", 'N', threeNames(dch::dp_clearPriorData, "ap", "group1", "src1"), -1, {}},
  };
  for (const auto& c : cases) {
    samples_.calls.clear();
    // With 'Y' the request succeeds without touching the samples, although the entry for it
    // exists.
    services_.ignoreClear = c.ignore;
    auto ctx = context(47000);
    EXPECT_EQ(c.status, dch::handler::dp_clearPriorData(ctx, c.message.data(), c.message.size()).result)
        << c.label;
    EXPECT_EQ(c.calls, samples_.calls) << c.label;
  }
  services_.ignoreClear = 'N';
  // The entry is still found here; the -1 comes from the failed emptying, so a failure at that
  // last step must reach the requester.
  samples_.dataLists = false;
  Bytes m = threeNames(dch::dp_clearPriorData, "app1", "group1", "src1");
  auto ctx = context(47000);
  EXPECT_EQ(-1, dch::handler::dp_clearPriorData(ctx, m.data(), m.size()).result);
}

// ---- the application name list ----------------------------------------------------------------

Bytes nameListRequest(const std::string& source) {
  auto m = DchMessageBuilder::request(dch::dp_getApplNameList, 256);
  m.addText(dch::DCH_sourceName, source);
  return m.bytes();
}

TEST_F(ReportRequests, NameListGoesToProviderTypeWaitersOnly) {
  samples_.names = "APP1,APP2";
  // The source name decides who gets later lists: FILE and SNMP do, MYDP and NODP do not, though
  // all four are answered and parked at first.
  const std::pair<uint16_t, const char*> waiters[] = {
      {48001, "FILE"}, {48002, "MYDP"}, {48003, "SNMP"}, {48004, "NODP"}};
  for (const auto& [port, source] : waiters) {
    Bytes m = nameListRequest(source);
    // The port also serves as the connection number, which gives each waiter its own identity.
    auto ctx = context(port, port);
    EXPECT_EQ(0, dch::handler::dp_getApplNameList(ctx, m.data(), m.size()).result) << source;
  }
  EXPECT_EQ(4, waitList_.getNoOfElements());
  // Each request answered its own requester.
  EXPECT_EQ((std::vector<uint16_t>{48001, 48002, 48003, 48004}), receivers());
  // The reply starts with the type dc_getApplNameList, not the dp_ type that was asked for,
  // followed by the list as one text field.
  auto fields = decode(sends_[0].bytes);
  ASSERT_EQ(2u, fields.size());
  EXPECT_EQ(static_cast<int32_t>(dch::dc_getApplNameList), fields[0].number);
  EXPECT_EQ("APP1,APP2", fields[1].bytes);

  sends_.clear();
  Bytes all = nameListRequest("");
  auto ctx = context(48100);
  EXPECT_EQ(0, dch::handler::dp_getApplNameList(ctx, all.data(), all.size()).result);
  // The request from 48100 passes the list on to parked waiters and gets no copy itself.
  EXPECT_EQ((std::vector<uint16_t>{48001, 48003}), receivers());
}

// A provider that asks again from a new address and connection replaces its earlier waiter instead
// of adding one. The list must then go to port 48202 on connection 12, since the old connection
// may be gone.
TEST_F(ReportRequests, NameListAskedAgainFollowsTheProvider) {
  samples_.names = "APP1";
  Bytes m = nameListRequest("FILE");
  auto first = context(48201, 11);
  ASSERT_EQ(0, dch::handler::dp_getApplNameList(first, m.data(), m.size()).result);
  auto second = context(48202, 12);
  ASSERT_EQ(0, dch::handler::dp_getApplNameList(second, m.data(), m.size()).result);
  EXPECT_EQ(1, waitList_.getNoOfElements());
  // Drops the two direct answers, so that what follows counts the passed-on list alone.
  sends_.clear();
  Bytes all = nameListRequest("");
  auto ctx = context(48100);
  ASSERT_EQ(0, dch::handler::dp_getApplNameList(ctx, all.data(), all.size()).result);
  ASSERT_EQ(1u, sends_.size());
  EXPECT_EQ(48202, sends_[0].port);
  EXPECT_EQ(12, sends_[0].connection);
}

TEST_F(ReportRequests, DeadNameListWaiterDoesNotStopTheOthers) {
  samples_.names = "APP1";
  for (auto [port, source] : {std::pair<uint16_t, const char*>{48301, "FILE"}, {48302, "SNMP"}}) {
    Bytes m = nameListRequest(source);
    auto ctx = context(port, port);
    ASSERT_EQ(0, dch::handler::dp_getApplNameList(ctx, m.data(), m.size()).result);
  }
  // Set after both waiters were parked and answered, so the failure hits a waiter that once
  // worked.
  failing_ = {48301};
  Bytes all = nameListRequest("");
  for (int round = 1; round <= 3; ++round) {
    sends_.clear();
    auto ctx = context(48100);
    // The result is -1 while one waiter fails, even though the other was served. Still -1 in round
    // three, it shows the dead waiter survived two failures before being dropped.
    EXPECT_EQ(-1, dch::handler::dp_getApplNameList(ctx, all.data(), all.size()).result);
    EXPECT_EQ(std::vector<uint16_t>{48302}, receivers()) << round;
  }
  EXPECT_EQ(1, waitList_.getNoOfElements());  // dropped after repeated failures
}

TEST_F(ReportRequests, NameListEdgeCases) {
  Bytes m = nameListRequest("FILE");
  auto ctx = context(48401);
  samples_.names = std::nullopt;
  // Having no list gives 9, distinct from the 1 for a list that does not fit; the waiter is parked
  // before the list is fetched.
  EXPECT_EQ(9, dch::handler::dp_getApplNameList(ctx, m.data(), m.size()).result);
  EXPECT_TRUE(sends_.empty());
  EXPECT_EQ(1, waitList_.getNoOfElements());  // parked all the same
  // The boundary lies between these two lengths: 4091 characters are refused and nothing is sent,
  // while 4090 go out in one message.
  samples_.names = std::string(4091, 'A');
  EXPECT_EQ(1, dch::handler::dp_getApplNameList(ctx, m.data(), m.size()).result);
  EXPECT_TRUE(sends_.empty());
  samples_.names = std::string(4090, 'A');
  EXPECT_EQ(0, dch::handler::dp_getApplNameList(ctx, m.data(), m.size()).result);
  EXPECT_EQ(1u, sends_.size());
  // A request without its source name field fails with 1, like other missing fields.
  auto empty = DchMessageBuilder::request(dch::dp_getApplNameList, 64);
  EXPECT_EQ(1, dch::handler::dp_getApplNameList(ctx, empty.data(), empty.size()).result);
}

// ---- the demand-reporting option --------------------------------------------------------------

class DemandOption : public ReportRequests {
 protected:
  DemandOption() : waits_(&clock_) {}
  Bytes request(std::optional<uint16_t> value, const std::string& appl, const std::string& source) {
    auto m = DchMessageBuilder::request(dch::dp_setDemandReportOption, 512);
    // Leaving the value out drops the field altogether, which is a different case from sending 0,
    // the value that turns the option off.
    if (value) m.addInt16(dch::DCH_controlField, static_cast<int16_t>(*value));
    m.addText(dch::DCH_applName, appl);
    m.addText(dch::DCH_attrGroup, "group1");
    m.addText(dch::DCH_sourceName, source);
    return m.bytes();
  }
  // No value means the request was parked and is answered later through recheck(); a value is the
  // immediate status. The context ends with this call, so a parked request has to keep its own
  // copy of what the later answer needs.
  std::optional<int> send(const Bytes& m, uint16_t port = 49001) {
    auto ctx = context(port, port);
    return waits_.request(ctx, m.data(), m.size());
  }
  void recheck() {
    // Port 49999 belongs to no requester here, so an answer that reaches 49001 must have used the
    // address saved with the request.
    auto ctx = context(49999);
    waits_.recheck(ctx, [this](int32_t status, const dch::PendingDemandReport& r) {
      replies_.push_back({status, r.connectedSockFD});
    });
  }
  // The 0x1090 message of the last send: (status, expiration, source).
  std::tuple<int32_t, int32_t, std::string> reportResult(size_t index) const {
    // `index` counts sends from the first; at() throws on a missing one, so the test fails instead
    // of reading past the end.
    auto fields = decode(sends_.at(index).bytes);
    EXPECT_EQ(static_cast<int32_t>(dch::dp_reportResult), fields.at(0).number);
    return {find(fields, dch::DCH_status)->number, find(fields, dch::DCH_time)->number,
            find(fields, dch::DCH_sourceName)->bytes};
  }

  // Declared before waits_, which gets its address in the constructor: members are destroyed in
  // reverse order, so the clock outlives its user.
  zox::ManualClock clock_;
  dch::DemandReportWaits waits_;
  std::vector<std::pair<int32_t, int32_t>> replies_;
};

TEST_F(DemandOption, ExistingEntryIsAnsweredAtOnce) {
  instance_ = "INST1";
  samples_.entries = {"APP/GROUP1/INST1_DISK"};
  // The instance name is put before the source, so "DISK" becomes "INST1_DISK" for the lookup, the
  // calls and the report message alike.
  EXPECT_EQ(std::optional<int>(0), send(request(1, "app1", "DISK")));
  EXPECT_EQ((std::vector<std::string>{"option APP/GROUP1/INST1_DISK 1",
                                      "initialize APP/GROUP1/INST1_DISK"}),
            samples_.calls);
  EXPECT_EQ('Y', services_.getDemandReport());
  ASSERT_EQ(1u, sends_.size());
  // Success carries status 0 and expiration 15; a failed wait reports -1 and 0 instead.
  EXPECT_EQ(std::make_tuple(0, 15, std::string("INST1_DISK")), reportResult(0));
  EXPECT_EQ(0, waitList_.getNoOfElements());  // the report waiter was served and left

  samples_.calls.clear();
  samples_.entries.insert("APP/GROUP1/INST1_X");
  // "INST1_X" already begins with the instance name and is not prefixed again. Turning the option
  // off removes deferred requests before setting it to 0, and nothing is initialized.
  EXPECT_EQ(std::optional<int>(0), send(request(0, "app1", "INST1_X")));
  EXPECT_EQ((std::vector<std::string>{"remove APP/GROUP1/INST1_X", "option APP/GROUP1/INST1_X 0"}),
            samples_.calls);
  EXPECT_EQ('Y', services_.getDemandReport());  // never turned off
}

TEST_F(DemandOption, LateEntryIsFoundOnALaterLookWithoutHoldingTheCaller) {
  EXPECT_EQ(std::nullopt, send(request(1, "app1", "late")));
  EXPECT_EQ(1u, waits_.size());
  EXPECT_TRUE(sends_.empty());
  // The first look happened when the request arrived, and the clock has not moved since, so this
  // recheck must not look again.
  recheck();  // not yet time
  EXPECT_EQ(1, samples_.looks);
  for (int look = 2; look <= 3; ++look) {
    // Looks fall due 3 seconds apart: the second at 3 s, the third at 6 s, and the successful
    // fourth at 9 s.
    clock_.advance(3s);
    recheck();
    EXPECT_EQ(look, samples_.looks);
    EXPECT_TRUE(replies_.empty());
  }
  samples_.entries = {"APP/GROUP1/late"};  // created 7 seconds after the request
  clock_.advance(3s);
  recheck();
  EXPECT_EQ(4, samples_.looks);
  ASSERT_EQ(1u, replies_.size());
  // The reply goes to the connection of the original request, with the report message sent to the
  // same client.
  EXPECT_EQ(std::make_pair(0, 49001), replies_[0]);
  ASSERT_EQ(1u, sends_.size());
  EXPECT_EQ(49001, sends_[0].port);
  EXPECT_EQ(0, std::get<0>(reportResult(0)));
  EXPECT_TRUE(waits_.empty());
}

TEST_F(DemandOption, MissingEntryFailsAfterTheFullWait) {
  EXPECT_EQ(std::nullopt, send(request(1, "app1", "never")));
  // The look on arrival plus nine steps of 3 s make ten looks by 27 s, and the request is still
  // waiting.
  for (int step = 1; step <= 9; ++step) {
    clock_.advance(3s);
    recheck();
  }
  EXPECT_EQ(10, samples_.looks);
  EXPECT_TRUE(replies_.empty());  // 27 seconds
  clock_.advance(3s);
  recheck();
  // At 30 s the wait ends without an eleventh look, and both the reply and the report message say
  // -1.
  EXPECT_EQ(10, samples_.looks);
  ASSERT_EQ(1u, replies_.size());
  EXPECT_EQ(-1, replies_[0].first);
  EXPECT_EQ(std::make_tuple(-1, 0, std::string("never")), reportResult(0));
}

TEST_F(DemandOption, WaitingRequestsAreBoundedInTotalAndPerHost) {
  // A thousand requests for sources that never come, from one host: only the per-host bound
  // waits, each one beyond it is refused at once with -1 and a trace line.
  TraceCapture trace("error");
  for (int i = 0; i < 1000; ++i) {
    // Source and port differ each time while the host stays the same, so the refusals cannot come
    // from duplicates and must come from the per-host bound.
    auto answer = send(request(1, "app1", "never" + std::to_string(i)),
                       static_cast<uint16_t>(20000 + i));
    if (i < waits_.limits().maxPendingPerHost) {
      EXPECT_EQ(std::nullopt, answer) << i;
    } else {
      EXPECT_EQ(std::optional<int>(-1), answer) << i;
    }
  }
  EXPECT_EQ(static_cast<size_t>(waits_.limits().maxPendingPerHost), waits_.size());
  EXPECT_TRUE(trace.contains("demand-report requests waiting; request for"));
  // A refused request must not leave a report waiter behind; otherwise the waiting list would grow
  // past the bound although the pending requests do not.
  EXPECT_EQ(waits_.limits().maxPendingPerHost, waitList_.getNoOfElements());

  // The total bound holds across hosts.
  dch::DemandReportWaits small(&clock_, dch::DemandReportLimits{3, 2});
  auto from = [&](const char* host, uint16_t port, const std::string& source) {
    auto ctx = context(port, port);
    // Works after context() because the context points at address_; overwriting it changes the
    // host the request seems to come from.
    address_ = servertest::address(host, port);
    Bytes m = request(1, "app1", source);
    return small.request(ctx, m.data(), m.size());
  };
  EXPECT_EQ(std::nullopt, from("192.0.2.1", 30001, "a"));
  EXPECT_EQ(std::nullopt, from("192.0.2.1", 30002, "b"));
  // Two requests from this host are waiting and the total is 2 of 3, so the per-host bound is what
  // refuses "c".
  EXPECT_EQ(std::optional<int>(-1), from("192.0.2.1", 30003, "c"));
  EXPECT_EQ(std::nullopt, from("192.0.2.2", 30004, "d"));
  // This host has nothing waiting, but "a", "b" and "d" fill the total of 3, so "e" is refused by
  // the total bound.
  EXPECT_EQ(std::optional<int>(-1), from("192.0.2.3", 30005, "e"));
  EXPECT_TRUE(trace.contains("demand-report requests wait already"));
  EXPECT_EQ(3u, small.size());
}

TEST_F(DemandOption, FieldFailuresAnswerAtOnce) {
  EXPECT_EQ(std::optional<int>(-1), send(request(1, "ap", "src")));
  EXPECT_TRUE(sends_.empty());  // no waiter was parked
  EXPECT_EQ(std::optional<int>(1), send(request(std::nullopt, "app1", "src")));
  samples_.present = false;
  // Here the fields are good, so the report waiter is parked before the missing samples list is
  // noticed, and it receives a report with -1. The two earlier failures came before that point and
  // sent none.
  EXPECT_EQ(std::optional<int>(-1), send(request(1, "app1", "src")));
  ASSERT_EQ(1u, sends_.size());
  EXPECT_EQ(-1, std::get<0>(reportResult(0)));
  EXPECT_TRUE(waits_.empty());
}


// ---- the server with its handlers, over its port with the client library ---------------------------

struct WaitCloser {
  // With this deleter a wait is destroyed even when a failed ASSERT leaves the test early;
  // unique_ptr skips the call for a null pointer.
  void operator()(DchWait* wait) const { dchWaitDestroy(wait); }
};
using WaitPtr = std::unique_ptr<DchWait, WaitCloser>;


class ReportServer : public livetest::LiveServerTest {
 protected:
  // Hands the server the fixture's own object, so a test can add entries and read calls while the
  // server runs. Both sides may reach it at once, hence the locking of services_.mutex in the
  // tests.
  dch::DchAgentServices* agentServices() override { return &services_; }

  livetest::ServicesWithSamples services_;
};


TEST_F(ReportServer, ReportRequestsReachTheSourcesList) {
  DchClient agent(endpoint_);
  ASSERT_EQ(0, agent.dc_deferReportRequest(7, 5, 1234, "ABC", "TABLE01", "src1"));
  // The client call returns 0 here too, though the object is unknown; that the request was ignored
  // shows only in the recorded calls.
  ASSERT_EQ(0, agent.dc_deferReportRequest(8, 0xBADF00D, 1234, "ABC", "TABLE01", "src1"));
  // Starts at a value the tests do not expect from the server, so an output left unwritten is
  // noticed.
  int status = -9;
  // An answered request on the same connection: the two before it have been handled.
  ASSERT_EQ(1, agent.dp_unregister(&status, "NOAPP"));
  std::lock_guard<std::mutex> lock(services_.mutex);
  EXPECT_EQ(std::vector<std::string>{"ABC/TABLE01/src1 7 5 1234"}, services_.calls);
}

TEST_F(ReportServer, DemandOptionWaitsWithoutStallingOtherClients) {
  std::promise<std::tuple<int, int, int, int>> answer;
  // The client call blocks until the option is answered, so it needs its own thread and
  // connection; the promise carries its results back.
  std::thread requester([&] {
    DchClient client(endpoint_);
    int status = -9, reportStatus = -9, expiration = -9;
    int result = client.dp_setDemandReportOption(&status, 1, "app1", "group1", "late", &reportStatus,
                                                 &expiration);
    answer.set_value({result, status, reportStatus, expiration});
  });
  std::future<std::tuple<int, int, int, int>> done = answer.get_future();
  // Other clients are served while the request waits for its entry.
  DchClient other(endpoint_);
  int status = -9;
  for (int i = 0; i < 3; ++i) {
    // Each round trip needs the server's attention, so a request thread sleeping on the missing
    // entry would hold these calls up.
    EXPECT_EQ(1, other.dp_unregister(&status, "NOAPP"));
    EXPECT_EQ(dch::DCH_FAILED, status);
  }
  EXPECT_EQ(std::future_status::timeout, done.wait_for(0ms));
  {
    std::lock_guard<std::mutex> lock(services_.mutex);
    // The entry goes in before the clock moves, so the look that falls due at 3 s finds it.
    services_.entries.insert("APP/GROUP1/late");
  }
  advanceClock(3s);
  // Ten seconds of real time, separate from the server's clock, bound how long a broken server can
  // hold the test.
  ASSERT_EQ(std::future_status::ready, done.wait_for(10s));
  requester.join();
  EXPECT_EQ(std::make_tuple(0, 0, 0, 15), done.get());
  EXPECT_EQ('Y', services_.getDemandReport());
}

TEST_F(ReportServer, NameListReachesProviderTypeWaiters) {
  WaitPtr file(dp_getApplNameListInitialize("FILE"));
  WaitPtr snmp(dp_getApplNameListInitialize("SNMP"));
  ASSERT_TRUE(file && snmp);
  std::string list;
  // The answers to the waiters' own requests are read first; left unread, they could be mistaken
  // for the list passed on below.
  ASSERT_EQ(0, dp_getApplNameList(file.get(), &list, 10000));  // the answer to its own request
  ASSERT_EQ(0, dp_getApplNameList(snmp.get(), &list, 10000));
  ASSERT_EQ(0, dc_sendApplNameList());
  for (DchWait* wait : {file.get(), snmp.get()}) {
    // Cleared so that text from an earlier read cannot satisfy the comparison.
    list.clear();
    ASSERT_EQ(0, dp_getApplNameList(wait, &list, 10000));
    EXPECT_EQ("APP1,APP2", list);
  }
}

}  // namespace
