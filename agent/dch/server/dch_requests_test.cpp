// The provider and consumer handlers, driven through the request loop's own step on a server
// without transport: every answer is recorded with the connection it was sent on.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "agent/dch/testsupport/dch_server_test_support.h"
#include "agent/dch/server/dch_peer_host.h"
#include "agent/dch/server/dch_source_names.h"
#include "platform/agentutil/productspec.h"
#include "platform/trace/trace_capture.h"

namespace {

using namespace servertest;
using dch::DCHserver;

// Turns a field that was not found into the text "<missing>", so a comparison on an absent field
// fails with a readable value instead of dereferencing a null pointer. A field that is present but
// empty still yields "", which keeps the two cases apart.
std::string text(const Field* f) { return f ? f->bytes : std::string("<missing>"); }

// GoogleTest builds this fixture anew for each test, so each one starts with its own server, an
// empty registry and an empty waiting list. Both accessors return references into the server that
// h owns, so what they return must not be used after h is gone.
class DchRequests : public ::testing::Test {
 protected:
  Harness h;
  dch::applSpaceList& registry() { return dch::DCHserverTestAccess::registry(*h.server); }
  DCwaitingList& waiting() { return dch::DCHserverTestAccess::waitingList(*h.server); }
};

// ---- registration -----------------------------------------------------------------------------

TEST_F(DchRequests, RegistrationWithoutGroupsHandsEmptyTexts) {
  // No group created the application, so the registry has nothing to store the texts with.
  TraceCapture trace("all");
  EXPECT_EQ(h.call(registerRequest("APP", {})), -1);
  EXPECT_TRUE(trace.contains("could indicate no more attrGroups. attrGroups processed <0>"));
  EXPECT_EQ(registry().searchApplSpaceNames("APP"), nullptr);
  // Once the application exists, a registration without groups replaces its texts.
  ASSERT_EQ(h.call(registerRequest("APP", {GroupSpec{"G1"}})), 0);
  EXPECT_EQ(h.call(registerRequest("APP", {})), 0);
  // With no groups even the application name is missing from the information text: it shrinks to
  // the closing ";". The attribute text becomes wholly empty, because its semicolons belong to the
  // single groups and there are none.
  EXPECT_EQ(registry().getApplInfo("APP").value_or("<none>"), ";");
  ASSERT_NE(registry().getAttrInfo("APP"), nullptr);
  EXPECT_EQ(*registry().getAttrInfo("APP"), "");
  EXPECT_EQ(*registry().getApplHelp("APP"), ";");
}

// The names go in as "abc" and "g2" and are looked up and expected as "ABC" and "G2", so the
// registry folds them to upper case. The empty help given for the application and for g2 must show
// up as the two default help phrases.
TEST_F(DchRequests, RegistrationBuildsTheThreeTexts) {
  GroupSpec g1{"G1"};
  g1.type = 'K';
  g1.attrRegister = "A,C,4,e,f,x;B,D,8,e,f,y";
  GroupSpec g2{"g2"};
  g2.help = "";
  EXPECT_EQ(h.call(registerRequest("abc", {g1, g2}, "")), 0);
  EXPECT_EQ(registry().getApplInfo("ABC").value_or(""), "ABC,G1,K,300,SNMP:G2,P,300,SNMP:;");
  // Of each definition the first three parts are kept: "A,C,4,e,f,x" becomes "A,C,4". A ":" closes
  // each attribute and a ";" each group, so G1 gives "G1,A,C,4:B,D,8:;". ALPHA and COUNT are the
  // attributes a GroupSpec has when none are set.
  EXPECT_EQ(*registry().getAttrInfo("ABC"), "G1,A,C,4:B,D,8:;G2,ALPHA,D,32:COUNT,C,4:;");
  const std::string& help = *registry().getApplHelp("ABC");
  // rfind with start position 0 can match at the beginning only, so a result of 0 means "starts
  // with" and anything else is npos. The same idiom is used for the other prefix checks below.
  EXPECT_EQ(help.rfind("No Application Help Defined,G1,group help,", 0), 0u) << help;
  EXPECT_NE(help.find("G2,No attribute group Help Defined,"), std::string::npos) << help;
  EXPECT_EQ(help.back(), ';');
}

// Status 1 is no refusal: the request was carried out on an application that was already known.
// That is why G9, which appears in the second request alone, must be in the stored text.
TEST_F(DchRequests, DuplicateRegistrationAnswersOneAndReplacesTheTexts) {
  ASSERT_EQ(h.call(registerRequest("APP", {GroupSpec{"G1"}})), 0);
  EXPECT_EQ(h.call(registerRequest("APP", {GroupSpec{"G1"}, GroupSpec{"G9"}})), 1);
  EXPECT_NE(registry().getApplInfo("APP").value_or("").find("G9,"), std::string::npos);
}

// "G1" and "g1" are the same group once case is folded. The first of the two is valid by itself,
// so the lookup for a null result shows that it did not leave an application behind when the
// second one was rejected.
TEST_F(DchRequests, SameGroupTwiceAnswersSixAndRegistersNothing) {
  EXPECT_EQ(h.call(registerRequest("APP", {GroupSpec{"G1"}, GroupSpec{"g1"}})), 6);
  EXPECT_EQ(registry().searchApplSpaceNames("APP"), nullptr);
}

// A definition the registry refuses: more attributes than a group may hold.
GroupSpec refusedGroup(const std::string& name) {
  GroupSpec group{name};
  // The default definitions of a GroupSpec have to go first, or the group would hold them in
  // addition to the generated ones.
  group.attrRegister.clear();
  // The loop includes 64, so it writes 65 definitions, A0 to A64. Each one is well formed, which
  // leaves their number as the reason for the refusal.
  for (int i = 0; i <= 64; ++i) group.attrRegister += "A" + std::to_string(i) + ",C,4,e,f,help;";
  return group;
}

TEST_F(DchRequests, AFailedRegistrationLeavesNothingHalfBuilt) {
  // A new application refused at its first or a later group is not there afterwards.
  for (const auto& groups : {std::vector<GroupSpec>{refusedGroup("G1")},
                             std::vector<GroupSpec>{GroupSpec{"G1"}, refusedGroup("G2")}}) {
    // Both rounds use the same server and the same name. In the second round G1 is valid and G2 is
    // refused, so an application built up group by group without being taken back would be found
    // by the lookup that follows.
    EXPECT_EQ(h.call(registerRequest("NEWAPP", groups), "192.0.2.20", 5000), -1);
    EXPECT_EQ(registry().searchApplSpaceNames("NEWAPP"), nullptr);
  }
  // A registered application refused on re-registration stays as it was (not "registered
  // already": nothing of the request was taken).
  GroupSpec first{"G1"};
  ASSERT_EQ(h.call(registerRequest("APP", {first})), 0);
  // Both texts are copied before the second registration. getAttrInfo hands out a pointer, and
  // comparing through it afterwards could compare the stored text with itself and hide a change.
  const std::string applInfo = registry().getApplInfo("APP").value_or("");
  const std::string attrInfo = *registry().getAttrInfo("APP");
  GroupSpec changed{"G1"};
  changed.attrRegister = "OTHER,C,4,e,f,other help";
  // The order matters: the changed G1 is valid and stands before the refused G2. If groups were
  // stored as they are read, G1 would already hold OTHER when G2 fails, and the comparison with
  // first.attrRegister would catch it.
  EXPECT_EQ(h.call(registerRequest("APP", {changed, refusedGroup("G2")})), -1);
  dch::GroupDefinition definition;
  ASSERT_NE(registry().searchApplNameAttrGroup("APP", "G1", &definition), nullptr);
  EXPECT_EQ(definition.attrRegister, first.attrRegister);
  EXPECT_EQ(registry().searchApplNameAttrGroup("APP", "G2", &definition), nullptr);
  EXPECT_EQ(registry().getApplInfo("APP").value_or(""), applInfo);
  EXPECT_EQ(*registry().getAttrInfo("APP"), attrInfo);
}

// The 200 rounds are more than the highest application limit the settings allow, 128 as
// MaxApplicationsAndIgnoreSwitch expects. If a refused registration kept its place, GOOD would be
// turned away; if it left an entry behind, the list text would hold more than GOOD.
TEST_F(DchRequests, RefusedRegistrationsNeitherFillTheLimitNorSilenceTheApplicationList) {
  for (int i = 0; i < 200; ++i) {
    ASSERT_EQ(h.call(registerRequest("BAD" + std::to_string(i), {refusedGroup("G1")}),
                     "192.0.2.21", 5000),
              -1);
  }
  EXPECT_EQ(registry().getNoOfElements(), 0);
  ASSERT_EQ(h.call(registerRequest("GOOD", {GroupSpec{"G1"}})), 0);
  h.sent.clear();
  h.request(applRequest(dch::dc_getApplications, std::nullopt));
  ASSERT_EQ(h.sent.size(), 1u);
  auto fields = decode(h.sent[0].bytes);
  const Field* infoText = find(fields, dch::DCH_infoText);
  ASSERT_NE(infoText, nullptr);
  EXPECT_EQ(infoText->bytes, "GOOD,G1,P,300,SNMP:;");
}

TEST_F(DchRequests, HelpTextsAreCutAt245) {
  GroupSpec g{"G1"};
  g.help = std::string(300, 'h');
  ASSERT_EQ(h.call(registerRequest("APP", {g}, std::string(260, 'a'))), 0);
  const std::string& help = *registry().getApplHelp("APP");
  // The comma directly after each run pins the cut to exactly 245 characters: with 246 an 'a' or
  // 'h' would stand where the comma is expected, and with 244 the comma would come too early.
  EXPECT_EQ(help.rfind(std::string(245, 'a') + ",G1," + std::string(245, 'h') + ",", 0), 0u);
}

TEST_F(DchRequests, WorkTextsGrowPastTheirFirstSize) {
  // Forty attributes with long help make the help text of one group far larger than 4096.
  std::string definitions;
  for (int i = 0; i < 40; ++i) {
    definitions += "ATTR" + std::to_string(i) + ",D,16,e,f," + std::string(200, 'x') + ";";
  }
  GroupSpec g{"G1"};
  g.attrRegister = definitions;
  ASSERT_EQ(h.call(registerRequest("APP", {g})), 0);
  const std::string& help = *registry().getApplHelp("APP");
  // The attribute help alone is 40 times 200, so 8000 characters. A text longer than that, with
  // the last attribute ATTR39 in it and ";" at its end, shows that nothing was cut off while the
  // text grew.
  EXPECT_GT(help.size(), 8000u);
  EXPECT_NE(help.find("ATTR39"), std::string::npos);
  EXPECT_EQ(help.back(), ';');
}

TEST_F(DchRequests, RegistrationRefusals) {
  struct Case {
    const char* what;
    Bytes message;
    int32_t status;
  };
  // The constructor call with parentheses inside the braces repeats 'G' 33 times. A group name of
  // this length is refused for registration, for going online and for data waits alike.
  GroupSpec tooLong{std::string(33, 'G')};
  auto noHelp = DchMessageBuilder::request(dch::dp_register, 256);
  noHelp.addText(dch::DCH_applName, "APP");
  // Holds the fields of a valid group in their expected order and stops just before the TTL, so
  // the missing TTL is the one thing wrong with it.
  auto missingTtl = DchMessageBuilder::request(dch::dp_register, 256);
  missingTtl.addText(dch::DCH_applName, "APP");
  missingTtl.addText(dch::DCH_helpText, "h");
  missingTtl.addText(dch::DCH_attrGroup, "G1");
  missingTtl.addText(dch::DCH_helpText, "h");
  missingTtl.addText(dch::DCH_attributesType, "P");
  missingTtl.addText(dch::DCH_dpType, "SNMP");
  std::vector<GroupSpec> many;
  // Runs up to and including the limit, which gives one group more than an application may have.
  // The names all differ, so the refusal cannot come from the duplicate check, which would answer
  // 6 instead of -1.
  for (int i = 0; i <= dch::DefaultDchAgentServices::kMaxAttrGroupsPerAppl; ++i) {
    many.push_back(GroupSpec{"G" + std::to_string(i)});
  }
  std::vector<Case> cases = {
      {"name too short", registerRequest("AB", {}), -1},
      {"name too long", registerRequest(std::string(21, 'A'), {}), -1},
      {"no application help", noHelp.bytes(), -1},
      {"group name too long", registerRequest("APP", {tooLong}), -1},
      {"group without TTL", missingTtl.bytes(), -1},
      {"more groups than allowed", registerRequest("MANY", many), -1},
  };
  // All cases go to one server. Since each is refused, none registers an application that could
  // change the answer to a later one.
  for (const auto& c : cases) EXPECT_EQ(h.call(c.message), c.status) << c.what;
}

// ---- source names -------------------------------------------------------------------------------

TEST(DchSourceNames, Rules) {
  // A name is cut at its first dot unless it is a dotted address, then gets the prefix and an
  // underscore unless it already starts with them. An empty prefix counts as none: "host" stays
  // "host" and does not become "_host".
  struct Case {
    std::string name;
    std::optional<std::string> prefix;
    std::string expected;
  };
  // Names are limited to their last 32 characters. This one has 40, so substr(8) is what remains.
  // With the prefix, "inst_" plus those 32 makes 37, and cutting to the last 32 again removes the
  // five characters just added: the result is the same as without a prefix.
  const std::string long40 = "abcdefghij0123456789abcdefghij0123456789";
  std::vector<Case> cases = {
      {"host.example.com", std::nullopt, "host"},
      {"10.1.2.3", std::nullopt, "10.1.2.3"},
      {"plainhost", std::nullopt, "plainhost"},
      {long40, std::nullopt, long40.substr(8)},
      {"host.example.com", std::string("inst"), "inst_host"},
      {"inst_host.example.com", std::string("inst"), "inst_host"},
      {"inst_10.1.2.3", std::string("inst"), "inst_10.1.2.3"},
      {"10.1.2.3", std::string("inst"), "inst_10.1.2.3"},
      {long40, std::string("inst"), ("inst_" + long40.substr(8)).substr(5)},
      {"host", std::string(""), "host"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(dch::applySourceNameRules(c.name, c.prefix), c.expected)
        << c.name << " prefix " << c.prefix.value_or("(none)");
  }
}

TEST(DchSourceNames, InstancePrefixComesFromTheProductSpecification) {
  // The process id in the directory name keeps test processes that run at the same time from
  // sharing, and then deleting, each other's directory.
  auto dir = std::filesystem::temp_directory_path() /
             ("dch_requests_prodspec_" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  ZOX0_SetProductSpecDirectory(dir.string());
  ASSERT_NE(ZOX0_InitializeProductSpec("", 0), 0);
  ASSERT_NE(ZOX0_UpdateProductSpec(33, "inst"), 0);
  {
    // The inner block makes the server live entirely within the time the prefix is set: it is
    // created after the value is stored and destroyed before the value is taken back.
    Harness h;
    ASSERT_EQ(h.call(registerRequest("APP", {GroupSpec{"G1"}})), 0);
    EXPECT_NE(h.online("APP", "G1", "host.example.com"), 0u);
    // The source went online as "host.example.com" but has to be found as "inst_host". This shows
    // that the online handler applies both the cut at the dot and the prefix before it stores the
    // name.
    EXPECT_NE(dch::DCHserverTestAccess::registry(*h.server).getHandle("APP", "G1", "inst_host"), 0u);
  }
  // The product specification is reached through free functions and not through the server, so it
  // outlasts the harness. Without this reset, later tests in the same process could find their
  // sources stored under "inst_" names.
  ZOX0_UpdateProductSpec(33, nullptr);
  ZOX0_SetProductSpecDirectory("");
  std::filesystem::remove_all(dir);
}

// ---- online -------------------------------------------------------------------------------------

TEST_F(DchRequests, OnlineAnswers) {
  // One registered application serves all cases. Status 4 tells an unknown application from status
  // 5, an unknown group of a known one; names of a wrong length are refused with -1 before such a
  // distinction is made. Lower-case "app" and "g1" reach the same registration.
  ASSERT_EQ(h.call(registerRequest("APP", {GroupSpec{"G1"}})), 0);
  struct Case {
    const char* what;
    Bytes message;
    int32_t status;
    bool handle;
  };
  std::vector<Case> cases = {
      {"registered group", onlineRequest("app", "g1", std::string("src1")), 0, true},
      {"group never registered", onlineRequest("APP", "NOPE", std::string("src1")), 5, false},
      {"application never registered", onlineRequest("NOAPP", "G1", std::string("s")), 4, false},
      {"application name too short", onlineRequest("AP", "G1", std::string("s")), -1, false},
      {"group name too long", onlineRequest("APP", std::string(33, 'G'), std::string("s")), -1, false},
  };
  for (const auto& c : cases) {
    // request() adds to the record and does not empty it, so the messages of the previous case
    // must go first for the answer to belong to this one.
    h.sent.clear();
    h.request(c.message);
    auto [status, handle] = h.lastStatus();
    EXPECT_EQ(status, c.status) << c.what;
    // A handle goes out with status 0 and with no other status in these cases; a refused provider
    // gets 0, which is therefore not usable as a handle.
    EXPECT_EQ(handle != 0, c.handle) << c.what;
  }
}

TEST_F(DchRequests, OnlineWithoutSourceTakesTheRequesterAddress) {
  ASSERT_EQ(h.call(registerRequest("APP", {GroupSpec{"G1"}})), 0);
  TraceCapture trace("all");
  h.sent.clear();
  h.request(onlineRequest("APP", "G1", std::nullopt, std::string("ip:#given[5]"),
                          std::string("Info~1")),
            "127.0.0.9");
  // The fields that were taken for something else do not fail the request: the source goes online
  // with status 0, under the address the request came from.
  EXPECT_EQ(h.lastStatus().first, 0);
  EXPECT_NE(registry().getHandle("APP", "G1", "127.0.0.9"), 0u);
  // The host address field stood where the source name was expected and was taken; the host
  // information that followed was read as a missing host address.
  EXPECT_TRUE(trace.contains("Error: DCH_hostAddr missing, dataType: 41"));
}

TEST_F(DchRequests, OnlineDefaultsTheHostAddressForStatusWaiters) {
  ASSERT_EQ(h.call(registerRequest("APP", {GroupSpec{"G1"}})), 0);
  // The status waiter has to be parked before the source goes online, since the host address is
  // checked in the message sent to it. Clearing the record afterwards leaves the two messages of
  // the online request.
  h.request(waitForDPStatusRequest(1), "127.0.0.1", 41000);
  h.sent.clear();
  h.request(onlineRequest("APP", "G1", std::string("src"), std::nullopt, std::nullopt),
            "127.0.0.5", 4242);
  ASSERT_EQ(h.sent.size(), 2u);  // the status message, then the reply
  auto fields = decode(h.sent[0].bytes);
  std::string hostAddr = text(find(fields, dch::DCH_hostAddr));
  EXPECT_EQ(hostAddr.rfind("ip:#127.0.0.5[4242]<NM>", 0), 0u) << hostAddr;
  EXPECT_NE(hostAddr.find("</NM>"), std::string::npos);
  std::string hostInfo = text(find(fields, dch::DCH_hostInfo));
  EXPECT_FALSE(hostInfo.empty());
  EXPECT_LE(hostInfo.size(), 17u);
}

// ---- data -----------------------------------------------------------------------------------------

class DchDataRequests : public DchRequests {
 protected:
  // Leaves each data test with a registered group, a source online and one data waiter from port
  // 42000 already on the waiting list. Tests that count entries, add waiters or cancel this one
  // have to reckon with it.
  void SetUp() override {
    GroupSpec g{"G1"};
    g.attrRegister = "NAME,D,16,e,f,h;COUNT,C,4,e,f,h";
    ASSERT_EQ(h.call(registerRequest("APP", {g})), 0);
    handle = h.online("APP", "G1", "src");
    ASSERT_NE(handle, 0u);
    h.request(waitOnDataRequest("APP", "G1", 1), "127.0.0.1", 42000);
  }
  // Fields of the data message the waiter got with the last request, if any.
  std::optional<std::vector<Field>> dataMessage() {
    // Data messages are recognised by their control field, which status replies lack. The first
    // match is returned, so the result belongs to the last request only as long as h.sent holds
    // nothing older; h.call leaves just the messages of its own request there.
    for (const auto& s : h.sent) {
      auto fields = decode(s.bytes);
      if (find(fields, dch::DCH_controlField) != nullptr) return fields;
    }
    return std::nullopt;
  }
  // Collects the values in message order, which is the order in which the attributes were
  // registered: NAME comes first and COUNT second in this fixture.
  std::vector<std::string> values(const std::vector<Field>& fields) {
    std::vector<std::string> out;
    for (const auto& f : fields) {
      if (f.tag == dch::DCH_value) out.push_back(f.bytes);
    }
    return out;
  }
  uint32_t handle = 0;
};

TEST_F(DchDataRequests, DataWithoutControlFieldIsStoredAndSent) {
  // The request names no control field, yet the consumer must receive kControlData: leaving it out
  // means ordinary data.
  EXPECT_EQ(h.call(dataRequest(handle, std::nullopt, {{"NAME", "hello", {}}, {"COUNT", "", 42}})), 0);
  auto fields = dataMessage();
  ASSERT_TRUE(fields);
  EXPECT_EQ(text(find(*fields, dch::DCH_sourceName)), "src");
  EXPECT_EQ(find(*fields, dch::DCH_controlField)->number, dch::kControlData);
  auto v = values(*fields);
  ASSERT_EQ(v.size(), 2u);
  // Only the first five bytes are compared, because NAME is registered with size 16 and its value
  // may be longer than the text sent.
  EXPECT_EQ(v[0].substr(0, 5), "hello");
  int32_t count = 0;
  ASSERT_EQ(v[1].size(), 4u);
  // Numbers travel as four bytes in network order, so ntohl is needed to get 42 back. The size
  // check just before it must stay ahead of this read, which takes four bytes whatever the string
  // holds.
  count = static_cast<int32_t>(ntohl(*reinterpret_cast<const uint32_t*>(v[1].data())));
  EXPECT_EQ(count, 42);
}

TEST_F(DchDataRequests, ClearControlFieldSendsTheClearedMarker) {
  ASSERT_EQ(h.call(dataRequest(handle, dch::kControlData, {{"NAME", "hello", {}}})), 0);
  // An empty attribute list is accepted here because the control field asks for clearing; the same
  // empty list with kControlData is refused with -1 in the Refusals test. The waiter still gets a
  // message with values in it, but the earlier "hello" must be gone from them.
  EXPECT_EQ(h.call(dataRequest(handle, dch::kControlClear, {})), 0);
  auto fields = dataMessage();
  ASSERT_TRUE(fields);
  EXPECT_EQ(find(*fields, dch::DCH_controlField)->number, dch::kControlCleared);
  auto v = values(*fields);
  ASSERT_FALSE(v.empty());
  EXPECT_EQ(v[0].find("hello"), std::string::npos);
}

TEST_F(DchDataRequests, UnknownAttributeAnswersTwoAndKeepsEarlierValues) {
  // Attributes are taken in message order and processing fails at NOSUCH. NAME stands before it
  // and is stored although the request as a whole answers 2.
  EXPECT_EQ(h.call(dataRequest(handle, dch::kControlData,
                               {{"NAME", "kept", {}}, {"NOSUCH", "x", {}}, {"COUNT", "", 7}})),
            2);
  // Nothing went to the waiter for a failed request; the stored value shows in the next one.
  EXPECT_FALSE(dataMessage());
  ASSERT_EQ(h.call(dataRequest(handle, dch::kControlData, {{"COUNT", "", 8}})), 0);
  auto fields = dataMessage();
  ASSERT_TRUE(fields);
  // The second request sent COUNT alone, yet the message has NAME as its first value. Consumers
  // are thus sent the stored row, not just the attributes of the latest request.
  EXPECT_EQ(values(*fields)[0].substr(0, 4), "kept");
}

TEST_F(DchDataRequests, Refusals) {
  struct Case {
    const char* what;
    Bytes message;
    int32_t status;
  };
  auto noHandle = DchMessageBuilder::request(dch::dp_data, 256);
  // Apart from the missing handle the message is well formed, so the refusal comes from the
  // handler and not from the check of the framing.
  noHandle.addInt16(dch::DCH_controlField, 0x11);
  std::vector<Case> cases = {
      {"no handle", noHandle.bytes(), -1},
      {"unknown handle", dataRequest(handle + 1000, dch::kControlData, {{"NAME", "x", {}}}), -1},
      {"no attributes and not clearing", dataRequest(handle, dch::kControlData, {}), -1},
  };
  for (const auto& c : cases) EXPECT_EQ(h.call(c.message), c.status) << c.what;
}

// Expects a waiter that is found far down the list to be put at its front when data arrives. With
// 19 entries ahead it stays where it is, with 24 ahead it moves, which fits the first threshold of
// 20 seen in the next test.
TEST_F(DchDataRequests, WaiterDeepInTheListMovesToTheHead) {
  struct Case {
    int fillers;  // entries ahead of the data waiter
    bool moved;
  };
  for (Case c : {Case{19, false}, Case{24, true}}) {
    // A server of its own for each case starts with an empty list and the initial threshold. The
    // fixture's server would not do, because its data waiter is already parked ahead of the
    // fillers.
    Harness local;
    ASSERT_EQ(local.call(registerRequest("APP", {GroupSpec{"G1"}})), 0);
    uint32_t hd = local.online("APP", "G1", "src");
    for (int i = 0; i < c.fillers; ++i) {
      // Each filler waits for a different group. That keeps them from being merged as duplicates
      // and from receiving the row, so they do nothing but take up places.
      local.request(waitOnDataRequest("APP", "OTHER" + std::to_string(i), 1), "127.0.0.1",
                    static_cast<uint16_t>(43000 + i), 100 + i);
    }
    local.request(waitOnDataRequest("APP", "G1", 1), "127.0.0.1", 44000, 99);
    ASSERT_EQ(local.call(dataRequest(hd, std::nullopt, {{"ALPHA", "v", {}}})), 0);
    const auto& front = dch::DCHserverTestAccess::waitingList(*local.server).entries().front();
    EXPECT_EQ(front.attrGroup == "G1", c.moved) << c.fillers << " entries ahead";
    // A last waiter must be recorded whether or not the entry was moved. The waiter parked last is
    // also the one that moves, so relinking it must not lose that record.
    EXPECT_EQ(dch::DCHserverTestAccess::waitingList(*local.server).getLastWaiter() != nullptr, true);
  }
}

// Moving an entry is counted, and too many moves raise the threshold so that the list is not
// reordered for each row. With 24 fillers the waiter always starts at place 25: beyond 20, but
// within 40.
TEST_F(DchDataRequests, ThresholdRisesAfter101Moves) {
  for (int i = 0; i < 24; ++i) {
    h.request(waitOnDataRequest("APP", "OTHER" + std::to_string(i), 1), "127.0.0.1",
              static_cast<uint16_t>(43000 + i), 100 + i);
  }
  auto moveOnce = [&] {
    // Re-parking puts the waiter last, behind every filler.
    h.request(waitOnDataRequest("APP", "G1", 0), "127.0.0.1", 42000);
    // The cancel before it is needed because a repeated wait from the same address and port is
    // merged with the existing one. Without it the waiter would stay at the front after the first
    // round, and no further move would take place.
    h.request(waitOnDataRequest("APP", "G1", 1), "127.0.0.1", 42000);
    ASSERT_EQ(h.call(dataRequest(handle, std::nullopt, {{"NAME", "v", {}}})), 0);
    ASSERT_EQ(waiting().entries().front().attrGroup, "G1");
  };
  // The first 100 moves leave the threshold at 20. The 101st is still made under the old value, as
  // the check inside moveOnce requires, and then raises it to 40. A 102nd call would fail that
  // check, since 24 entries ahead no longer reach the threshold.
  for (int i = 0; i < 100; ++i) moveOnce();
  EXPECT_EQ(waiting().getSetHeadOfListThreshold(), 20);
  moveOnce();
  EXPECT_EQ(waiting().getSetHeadOfListThreshold(), 40);
}

// ---- offline and unregister ------------------------------------------------------------------------

TEST_F(DchDataRequests, OfflineTellsStatusWaitersAndUnregisterWaitsForIt) {
  h.request(waitForDPStatusRequest(1), "127.0.0.1", 41000, 0);
  // While a source is online the unregister is turned down with 3 and the application stays. This
  // has to come before the offline request below, after which the same request succeeds with 0; a
  // third one answers -1, because the application is then unknown.
  EXPECT_EQ(h.call(applRequest(dch::dp_unregister, std::string("APP"))), 3);
  h.sent.clear();
  h.request(handleRequest(dch::dp_offline, handle));
  ASSERT_EQ(h.sent.size(), 2u);
  auto fields = decode(h.sent[0].bytes);
  EXPECT_EQ(find(fields, dch::DCH_requestType)->number, dch::dp_offline);
  EXPECT_EQ(text(find(fields, dch::DCH_sourceName)), "src");
  // The offline message does carry a host information field, holding the word "NULL". Had the
  // field been left out, text() would give "<missing>".
  EXPECT_EQ(text(find(fields, dch::DCH_hostInfo)), "NULL");
  EXPECT_EQ(h.lastStatus().first, 0);
  EXPECT_EQ(h.call(handleRequest(dch::dp_offline, handle + 1000)), -1);
  EXPECT_EQ(h.call(applRequest(dch::dp_unregister, std::string("app"))), 0);
  EXPECT_EQ(h.call(applRequest(dch::dp_unregister, std::string("APP"))), -1);
  // The record of the last waiter must be empty once the application has been unregistered. The
  // move test expects the same record to be set after a data message, so this one must not outlive
  // the application.
  EXPECT_EQ(waiting().getLastWaiter(), nullptr);
}

// ---- consumer requests ------------------------------------------------------------------------------

TEST_F(DchRequests, AttributeWaiterIsAnsweredOnItsConnectionWhenTheApplicationComesOnline) {
  // The application does not exist yet, so the request is parked with its connection number and
  // nothing is sent. The later steps check that going online finds it again.
  h.request(applRequest(dch::dc_getApplAttributes, std::string("APP")), "127.0.0.1", 45000, 17);
  EXPECT_TRUE(h.sent.empty());
  ASSERT_EQ(waiting().getNoOfElements(), 1);
  ASSERT_EQ(h.call(registerRequest("APP", {GroupSpec{"G1"}})), 0);
  h.sent.clear();
  h.request(onlineRequest("APP", "G1", std::string("src")));
  ASSERT_EQ(h.sent.size(), 2u);
  // The answer goes out on connection 17, where the request came from, and precedes the status
  // reply to the provider. Such a wait is served once: the list has to be empty afterwards, unlike
  // a data wait, which remains parked after each row.
  EXPECT_EQ(h.sent[0].connection, 17);
  EXPECT_EQ(text(find(decode(h.sent[0].bytes), dch::DCH_infoText)), *registry().getAttrInfo("APP"));
  EXPECT_EQ(waiting().getNoOfElements(), 0);
}

TEST_F(DchRequests, RequestFormsAnswerOnTheRequestersConnection) {
  ASSERT_EQ(h.call(registerRequest("APP", {GroupSpec{"G1"}})), 0);
  // No source has gone online here, so registration alone is enough for all three request types to
  // be answered at once instead of being parked.
  for (uint16_t type : {dch::dc_getApplications, dch::dc_getApplAttributes, dch::dc_getApplHelp}) {
    h.sent.clear();
    h.request(applRequest(type, std::string("APP")), "127.0.0.1", 45000, 23);
    ASSERT_EQ(h.sent.size(), 1u) << std::hex << type;
    EXPECT_EQ(h.sent[0].connection, 23) << std::hex << type;
    EXPECT_NE(find(decode(h.sent[0].bytes), dch::DCH_infoText), nullptr);
  }
}

TEST_F(DchRequests, InformationReplyIsSizedFromTheText) {
  std::vector<GroupSpec> groups;
  // Each entry, such as "GROUP_WITH_A_LONG_NAME_0,P,300,SNMP:", has 36 characters, or 37 with a
  // two-digit number. Sixty groups for five applications come to over 11000, well beyond the 8192
  // asserted below.
  for (int i = 0; i < 60; ++i) groups.push_back(GroupSpec{"GROUP_WITH_A_LONG_NAME_" + std::to_string(i)});
  for (const char* appl : {"APPONE", "APPTWO", "APPTHREE", "APPFOUR", "APPFIVE"}) {
    ASSERT_EQ(h.call(registerRequest(appl, groups)), 0);
  }
  // A null name selects all applications. The comparison at the end is with this whole text, so a
  // reply cut anywhere fails even if it is still well formed.
  std::string all = registry().getApplInfo(nullptr).value_or("");
  ASSERT_GT(all.size(), 8192u);
  h.sent.clear();
  h.request(applRequest(dch::dc_getApplications, std::nullopt));
  ASSERT_EQ(h.sent.size(), 1u);
  EXPECT_EQ(text(find(decode(h.sent[0].bytes), dch::DCH_infoText)), all);
}

TEST_F(DchRequests, NeverServedRequestsAreNotParked) {
  // A help request for an unknown application is dropped without an answer, where an attribute
  // request in the same position is parked. The later registration and online request check that
  // nothing comes back to it.
  h.request(applRequest(dch::dc_getApplHelp, std::string("LATER")));
  EXPECT_TRUE(h.sent.empty());
  EXPECT_EQ(waiting().getNoOfElements(), 0);
  ASSERT_EQ(h.call(registerRequest("LATER", {GroupSpec{"G1"}})), 0);
  h.sent.clear();
  h.request(onlineRequest("LATER", "G1", std::string("s")));
  EXPECT_EQ(h.sent.size(), 1u);  // only the status reply
}

// An entry is identified by what it waits for and by the address and port of its consumer. Port
// 46000 asking twice takes one place, while port 46001 on the same host gets its own, so a cancel
// from one must not remove the other's.
TEST_F(DchRequests, WaitOnDataIsDeduplicatedAndUdpConsumersToldApartByPort) {
  h.request(waitOnDataRequest("APP", "G1", 1), "127.0.0.1", 46000);
  h.request(waitOnDataRequest("APP", "G1", 1), "127.0.0.1", 46000);
  EXPECT_EQ(waiting().getNoOfElements(), 1);
  // A second consumer on the same host waits beside the first.
  h.request(waitOnDataRequest("APP", "G1", 1), "127.0.0.1", 46001);
  ASSERT_EQ(waiting().getNoOfElements(), 2);
  // Status 2 is not understood and changes nothing; 0 removes the canceller's own wait.
  h.request(waitOnDataRequest("APP", "G1", 2), "127.0.0.1", 46001);
  EXPECT_EQ(waiting().getNoOfElements(), 2);
  h.request(waitOnDataRequest("APP", "G1", 0), "127.0.0.1", 46001);
  ASSERT_EQ(waiting().getNoOfElements(), 1);
  sockaddr_in kept;
  // The address is kept as raw bytes, and copying them into a sockaddr_in avoids reading them
  // through a pointer of another type or alignment. The remaining port shows which of the two
  // waits was cancelled.
  std::memcpy(&kept, waiting().entries().front().clientAddr.data(), sizeof(kept));
  EXPECT_EQ(ntohs(kept.sin_port), 46000);
  EXPECT_TRUE(h.sent.empty());
}

// These requests carry no DCH_objectPtr number and are dropped without an answer; the numbered
// waits in the next test are refused by a message instead. A name is optional for
// dc_getApplications, but one that is given must still have a valid length.
TEST_F(DchRequests, MalformedConsumerRequestsChangeNothing) {
  auto noStatus = DchMessageBuilder::request(dch::dc_waitOnData, 256);
  noStatus.addText(dch::DCH_applName, "APP");
  noStatus.addText(dch::DCH_attrGroup, "G1");
  std::vector<Bytes> cases = {
      noStatus.bytes(),
      waitOnDataRequest("AP", "G1", 1),
      waitOnDataRequest("APP", std::string(33, 'G'), 1),
      applRequest(dch::dc_getApplAttributes, std::nullopt),
      applRequest(dch::dc_getApplAttributes, std::string(300, 'A')),
      applRequest(dch::dc_getApplications, std::string("AB")),
      DchMessageBuilder::request(dch::dc_waitForDPStatus, 64).bytes(),
  };
  for (const auto& message : cases) h.request(message);
  EXPECT_TRUE(h.sent.empty());
  EXPECT_EQ(waiting().getNoOfElements(), 0);
}

// A numbered data wait (several on one connection) that cannot be taken is refused by its
// number, whatever made it wrong, so that its consumer's wait ends; it parks nothing.
TEST_F(DchRequests, NumberedDataWaitsThatCannotBeTakenAreRefusedByTheirNumber) {
  auto numbered = [](const std::string& applName, const std::string& group,
                     std::optional<int32_t> status) {
    auto wait = DchMessageBuilder::request(dch::dc_waitOnData, 256);
    wait.addText(dch::DCH_applName, applName);
    wait.addText(dch::DCH_attrGroup, group);
    // The status field is left out altogether when none is given. That is a different fault from
    // status 2, which is present but not understood; both have to be refused in the same way.
    if (status) wait.addInt32(dch::DCH_status, *status);
    wait.addInt32(dch::DCH_objectPtr, 41);
    return wait.bytes();
  };
  const std::vector<Bytes> cases = {
      numbered("AP", "G1", 1),
      numbered(std::string(21, 'A'), "G1", 1),
      numbered("APP", std::string(33, 'G'), 1),
      numbered("APP", "G1", std::nullopt),
      numbered("APP", "G1", 2),
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    h.sent.clear();
    h.request(cases[i], "127.0.0.1", 40000, 9);
    ASSERT_EQ(h.sent.size(), 1u) << "case " << i;
    const auto fields = decode(h.sent[0].bytes);
    ASSERT_NE(find(fields, dch::DCH_status), nullptr) << "case " << i;
    EXPECT_EQ(find(fields, dch::DCH_status)->number, -1) << "case " << i;
    ASSERT_NE(find(fields, dch::DCH_objectPtr), nullptr) << "case " << i;
    // The consumer may have several waits on one connection, so the status -1 alone would not tell
    // it which one ended. The 41 from the request must come back with it, on the same connection.
    EXPECT_EQ(find(fields, dch::DCH_objectPtr)->number, 41) << "case " << i;
    EXPECT_EQ(h.sent[0].connection, 9) << "case " << i;
  }
  EXPECT_EQ(waiting().getNoOfElements(), 0);
}

// A waiter that arrives late is brought up to date at once: one message for each source with its
// present state. s1 has gone offline and is still reported, so a source is remembered after it
// leaves.
TEST_F(DchRequests, NewStatusWaiterGetsOneMessagePerSourceEverOnline) {
  ASSERT_EQ(h.call(registerRequest("APP", {GroupSpec{"G1"}, GroupSpec{"G2"}})), 0);
  uint32_t a = h.online("APP", "G1", "s1");
  ASSERT_NE(h.online("APP", "G2", "s2"), 0u);
  ASSERT_EQ(h.call(handleRequest(dch::dp_offline, a)), 0);
  h.sent.clear();
  h.request(waitForDPStatusRequest(1), "127.0.0.1", 47000, 31);
  ASSERT_EQ(h.sent.size(), 2u);
  std::map<std::string, int32_t> seen;
  for (const auto& s : h.sent) {
    EXPECT_EQ(s.connection, 31);
    auto f = decode(s.bytes);
    EXPECT_EQ(text(find(f, dch::DCH_hostInfo)), "NULL");
    // Keyed by source name, so the check does not depend on the order in which the server goes
    // through its groups.
    seen[text(find(f, dch::DCH_sourceName))] = find(f, dch::DCH_requestType)->number;
  }
  EXPECT_EQ(seen["s1"], dch::dp_offline);
  EXPECT_EQ(seen["s2"], dch::dp_online);
}

// ---- a provider's connection goes away ------------------------------------------------------

class DchDisconnect : public DchRequests {
 protected:
  // The address and port are the same for all clients in these tests, which leaves the connection
  // number as the one thing that tells them apart.
  void on(int32_t connection, const Bytes& message) {
    h.request(message, "127.0.0.1", 40000, connection);
  }
  void disconnect(int32_t connection) {
    // The disconnect notice is a plain text and not a framed message; it is passed as exactly
    // kDisconnectLength bytes on the connection that went away.
    h.request(Bytes(dch::kDisconnectText, dch::kDisconnectText + dch::kDisconnectLength),
              "127.0.0.1", 40000, connection);
  }
  std::vector<std::string> applicationNames() {
    std::vector<std::string> names;
    for (const auto& application : registry().applications()) {
      names.push_back(application->getApplName());
    }
    return names;
  }
};

TEST_F(DchDisconnect, SourcesGoOfflineAndEachApplicationOfTheConnectionIsUnregisteredOnce) {
  on(7, registerRequest("AAA", {GroupSpec{"G1"}, GroupSpec{"G2"}}));
  on(7, registerRequest(dch::kAgentApplName, {GroupSpec{"DPLOG"}}));
  on(8, registerRequest("BBB", {GroupSpec{"G1"}}));
  on(0, registerRequest("CCC", {GroupSpec{"G1"}}));
  // CCC was registered on connection 0, but both its sources are brought online on 7. That makes
  // it one of the applications to unregister when 7 goes away, and its two sources must not lead
  // to two attempts.
  on(7, onlineRequest("CCC", "G1", std::string("c1")));
  on(7, onlineRequest("CCC", "G1", std::string("c2")));
  h.request(waitForDPStatusRequest(1), "127.0.0.1", 47000, 31);
  h.sent.clear();
  TraceCapture trace("flow");
  disconnect(7);
  // Both sources of the connection went offline (the status waiter is told), then the
  // applications were unregistered, last registered first; the agent's own stays.
  ASSERT_EQ(h.sent.size(), 2u);
  for (const auto& sent : h.sent) {
    EXPECT_EQ(find(decode(sent.bytes), dch::DCH_requestType)->number, dch::dp_offline);
  }
  // BBB was registered on connection 8 and is untouched. The names come newest first: the agent's
  // own application was registered before BBB and is listed after it.
  EXPECT_EQ(applicationNames(), (std::vector<std::string>{"BBB", dch::kAgentApplName}));
  EXPECT_TRUE(trace.contains("DP unregister for <CCC> was successful."));
  EXPECT_TRUE(trace.contains("DP unregister for <AAA> was successful."));
}

// Connection 7 registered the application, but the source on connection 8 keeps it in use. The
// unregister is attempted and fails with a warning, as it does for a provider that asks for it
// while a source is online.
TEST_F(DchDisconnect, LeavesAnApplicationAnotherConnectionHasOnline) {
  on(7, registerRequest("APP", {GroupSpec{"G1"}}));
  on(8, onlineRequest("APP", "G1", std::string("theirs")));
  TraceCapture trace("error");
  disconnect(7);
  EXPECT_TRUE(trace.contains("Warning: DP unregister for <APP> failed."));
  EXPECT_NE(registry().searchApplSpaceNames("APP"), nullptr);
}

// Connection 0 is every UDP requester: a "DP-DISCONNECT" for it takes no source offline and
// unregisters no application registered over UDP.
TEST_F(DchDisconnect, ConnectionZeroIsNoClientThatCouldGo) {
  on(0, registerRequest("UDPAPP", {GroupSpec{"G1"}}));
  on(0, onlineRequest("UDPAPP", "G1", std::string("s1")));
  h.request(waitForDPStatusRequest(1), "127.0.0.1", 47000, 31);
  h.sent.clear();
  disconnect(0);
  EXPECT_TRUE(h.sent.empty()) << "a status waiter was told of an offline";
  EXPECT_EQ(applicationNames(), (std::vector<std::string>{"UDPAPP"}));
  EXPECT_EQ(h.call(onlineRequest("UDPAPP", "G1", std::string("s1"))), 0);
}

// ---- who may ask what -------------------------------------------------------------------------------

TEST(DchConsumerRule, Decision) {
  // Blanks around an entry are dropped, and so are entries that are empty or not an address. Of
  // the four parts the two addresses remain, and a bad entry does not spoil the ones after it.
  auto hosts = dch::parseConsumerHosts(" 192.0.2.7 ,bogus,,10.0.0.1");
  ASSERT_EQ(hosts.size(), 2u);
  struct Case {
    const char* address;
    bool allowed;
  };
  for (Case c : {Case{"127.0.0.1", true}, Case{"127.1.2.3", true}, Case{"192.0.2.7", true},
                 Case{"10.0.0.1", true}, Case{"192.0.2.8", false}, Case{"128.0.0.1", false}}) {
    sockaddr_in a = address(c.address, 1);
    EXPECT_EQ(dch::consumerAllowed(&a, sizeof(a), hosts), c.allowed) << c.address;
  }
  sockaddr_in a = address("127.0.0.1", 1);
  // The address is a loopback one that would pass, but the length says that just 4 bytes of it are
  // there. A length too short for an IPv4 address must be refused, as must a null pointer.
  EXPECT_FALSE(dch::consumerAllowed(&a, 4, hosts));
  EXPECT_FALSE(dch::consumerAllowed(nullptr, 0, hosts));
  EXPECT_TRUE(dch::isConsumerRequest(dch::dc_waitOnData));
  EXPECT_TRUE(dch::isConsumerRequest(dch::dc_cancel));
  EXPECT_TRUE(dch::isConsumerRequest(dch::dc_deferReportRequest));
  EXPECT_FALSE(dch::isConsumerRequest(dch::dp_online));
  EXPECT_FALSE(dch::isConsumerRequest(dch::dp_getApplNameList));
}

TEST(DchConsumerRule, RemoteConsumerIsRefusedWithAFailureStatus) {
  for (bool listed : {false, true}) {
    dch::DCHserverOptions options;
    options.consumerHosts = listed ? std::string("192.0.2.50") : std::string("");
    Harness h(std::move(options));
    TraceCapture trace("error");
    // Registering works in both rounds, listed or not: the host list governs consumer requests and
    // not those of providers.
    ASSERT_EQ(h.call(registerRequest("APP", {GroupSpec{"G1"}}), "192.0.2.50"), 0)
        << "providers may register from anywhere";
    h.sent.clear();
    h.request(waitOnDataRequest("APP", "G1", 1), "192.0.2.50", 5000);
    h.request(waitForDPStatusRequest(1), "192.0.2.50", 5000);
    if (listed) {
      EXPECT_EQ(dch::DCHserverTestAccess::waitingList(*h.server).getNoOfElements(), 2);
      EXPECT_FALSE(trace.contains("refused"));
    } else {
      EXPECT_EQ(dch::DCHserverTestAccess::waitingList(*h.server).getNoOfElements(), 0);
      ASSERT_EQ(h.sent.size(), 2u);
      EXPECT_EQ(h.lastStatus().first, -1);
      // One trace line for each of the two requests, and an answer of -1 for each, so a refused
      // consumer does not wait for data that will not come.
      EXPECT_EQ(trace.count("refused"), 2u);
    }
  }
}

// ---- request loop step -------------------------------------------------------------------------------

TEST(DchRequestLoop, ControlTextsAndUnknownTypes) {
  Harness h;
  TraceCapture trace("all");
  std::string resend = "RESEND_MESSAGE";
  // This text has no message frame, so it is handed to the loop step directly, without an address
  // and with connection 0. The step has to recognise it before it tries to read a length from it.
  dch::DCHserverTestAccess::handleQueuedRequest(*h.server, reinterpret_cast<const uint8_t*>(resend.data()),
                                static_cast<int>(resend.size()), nullptr, 0, "127.0.0.1", 0);
  auto [status, handle] = h.lastStatus();
  EXPECT_EQ(status, 7);
  EXPECT_EQ(handle, 0u);
  // Right after the resend a message without request type is a warning; it is dropped, counted
  // for the trace only.
  auto noType = DchMessageBuilder(64);
  noType.addInt32(dch::DCH_status, 1);
  h.request(noType.bytes());
  EXPECT_TRUE(trace.contains("Warning: Buffer expansion stage. Message ignored."));
  EXPECT_EQ(dch::DCHserverTestAccess::errorCount(*h.server), 0);
  EXPECT_EQ(dch::DCHserverTestAccess::droppedMessages(*h.server), 1);
  h.sent.clear();
  h.request(DchMessageBuilder::request(0x1011, 64).bytes());
  // The trace shows the type in decimal: 0x1011 is 4113. A request of an unknown type gets no
  // reply and is not added to the error count either.
  EXPECT_TRUE(trace.contains("Error: Invalid DCHserver requestType 4113"));
  EXPECT_TRUE(h.sent.empty());
  EXPECT_EQ(dch::DCHserverTestAccess::errorCount(*h.server), 0);
}

TEST(DchRequestLoop, MalformedMessagesAreDroppedWithoutCounting) {
  Harness h;
  TraceCapture trace("error");
  Bytes valid = applRequest(dch::dp_unregister, std::string("APP"));
  Bytes wrongLength = valid;
  // The length stands in the first four bytes, high byte first, so adding one to the last of them
  // makes the message claim one byte more than it has. The first field follows, with its tag in
  // bytes 4 and 5.
  wrongLength[3] = static_cast<uint8_t>(wrongLength[3] + 1);
  Bytes badField = valid;
  badField[6] = 0;  // DCH_requestType's value length runs past the end
  badField[7] = 0xFF;
  Bytes zeroTag = valid;
  zeroTag[4] = 0;
  zeroTag[5] = 0;
  Bytes wideType = valid;
  wideType[9] = 4;  // a 4-byte request type cannot be one
  std::vector<Bytes> cases = {Bytes{}, Bytes{0, 0, 0}, wrongLength, badField, zeroTag, wideType};
  for (const auto& m : cases) h.request(m);
  EXPECT_EQ(dch::DCHserverTestAccess::errorCount(*h.server), 0);
  EXPECT_TRUE(h.sent.empty());
  // At least five trace lines are required for the six messages, which leaves room for one that is
  // dropped without a line.
  EXPECT_GE(trace.count("malformed DCH message"), cases.size() - 1);
  EXPECT_EQ(h.call(valid), -1);  // still answering
}

TEST(DchRequestLoop, MessagesWithoutRequestTypeNeverCountAsErrors) {
  // A well-framed message whose first field is not the request type, from a foreign host and
  // from loopback (which may send consumer requests): dropped with a trace line, never counted
  // towards the error limit that ends the agent.
  DchMessageBuilder noType(64);
  noType.addText(dch::DCH_applName, "APP");
  Bytes message = noType.bytes();
  for (const char* host : {"192.0.2.50", "127.0.0.1"}) {
    SCOPED_TRACE(host);
    dch::DCHserverOptions options;
    // With the ignore switch off, counted errors would matter. Setting it here makes sure that the
    // zero count comes from these messages not being errors, and not from errors being ignored.
    options.ignoreDchErrors = std::string("N");
    Harness h(std::move(options));
    TraceCapture trace("error");
    for (int i = 0; i < 150; ++i) h.request(message, host, 5000);
    EXPECT_EQ(dch::DCHserverTestAccess::errorCount(*h.server), 0);
    EXPECT_EQ(dch::DCHserverTestAccess::droppedMessages(*h.server), 150);
    EXPECT_EQ(trace.count("DCH_requestType missing"), 150u);
    EXPECT_TRUE(h.sent.empty());
    // After 150 such messages the server still handles a proper request. The -1 is its normal
    // answer for an application that is not registered.
    EXPECT_EQ(h.call(applRequest(dch::dp_unregister, std::string("APP"))), -1);
  }
}

TEST(DchRequestLoop, TakeActionAndReportRequestsAnswerAsTheirTypesSay) {
  // A request without its fields: the status its handler gives, or no reply at all for the
  // requests that are never answered.
  struct Case {
    uint16_t type;
    // No value means that nothing at all may be sent, which is a different outcome from a failure
    // status: a consumer or provider of these types does not expect a reply.
    std::optional<int32_t> reply;
  } cases[] = {{dch::dp_waitForAction, 1},         {dch::dp_provideActionResults, 1},
               {dch::dp_redriveReportRequest, -1}, {dch::dp_setDemandReportOption, 1},
               {dch::dp_clearPriorData, -1},       {dch::dp_getApplNameList, std::nullopt},
               {dch::dc_cancel, std::nullopt},     {dch::dc_provideAction, std::nullopt},
               {dch::dc_waitForActionResults, 1},  {dch::dc_deferReportRequest, std::nullopt}};
  Harness h;
  for (const Case& c : cases) {
    h.sent.clear();
    h.request(DchMessageBuilder::request(c.type, 64).bytes());
    if (c.reply) {
      EXPECT_EQ(h.lastStatus().first, *c.reply) << std::hex << c.type;
    } else {
      EXPECT_TRUE(h.sent.empty()) << std::hex << c.type;
    }
  }
}

TEST(DchRequestLoop, ActionLogFollowsTheAgentsOwnLogGroup) {
  int online = 0, data = 0, offline = 0;
  dch::DCHserverOptions options;
  // The comma operator counts the call and then returns 0 as the result of the action.
  options.actionLog.doActionOnline = [&] { return ++online, 0; };
  options.actionLog.doActionData = [&] { return ++data, 0; };
  options.actionLog.doActionOffline = [&] { return ++offline, 0; };
  Harness h(std::move(options));
  ASSERT_EQ(h.call(registerRequest("DUDIVE", {GroupSpec{"DPLOG"}, GroupSpec{"OTHER"}})), 0);
  ASSERT_NE(h.online("DUDIVE", "OTHER", "s"), 0u);
  EXPECT_EQ(online, 0);
  uint32_t a = h.online("DUDIVE", "DPLOG", "s1");
  uint32_t b = h.online("DUDIVE", "DPLOG", "s2");
  // The start is tied to the group's first source, so the second one, s2, adds no call. A source
  // in OTHER, a different group of the same application, does not count at all.
  EXPECT_EQ(online, 1);
  EXPECT_EQ(data, 1);
  ASSERT_EQ(h.call(handleRequest(dch::dp_offline, a)), 0);
  // One of the two sources is still online, so the log must go on; the stop follows when b leaves.
  // Going online once more then starts the log a second time, but not the data thread.
  EXPECT_EQ(offline, 0);
  ASSERT_EQ(h.call(handleRequest(dch::dp_offline, b)), 0);
  EXPECT_EQ(offline, 1);
  ASSERT_NE(h.online("DUDIVE", "DPLOG", "s1"), 0u);
  EXPECT_EQ(online, 2);
  EXPECT_EQ(data, 1) << "the data thread starts once per server";
}

// The cases run in this order on one server. APP4 finds the three places taken, and neither APP2
// nor DUDIVE, which come after it, may be caught by the full limit.
TEST(DchServerSettings, RegistrationStopsAtTheApplicationLimit) {
  dch::DCHserverOptions options;
  options.maxApplications = std::string("3");
  Harness h(std::move(options));
  TraceCapture trace("error");
  struct Case {
    const char* applName;
    int32_t status;
  } cases[] = {
      {"APP1", 0}, {"APP2", 0}, {"APP3", 0},
      {"APP4", -1},    // a fourth application is refused
      {"APP2", 1},     // registering a known one again is not a new application
      {"DUDIVE", 0},   // the agent's own application is always admitted
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.applName);
    EXPECT_EQ(h.call(registerRequest(c.applName, {GroupSpec{"G1"}})), c.status);
  }
  EXPECT_EQ(trace.count("Maximum of 3 applications reached"), 1u);
}

TEST(DchServerSettings, SourcesStopAtTheGroupLimitOfTheApplication) {
  dch::DCHserverOptions options;
  options.maxGroupsPerApplication = 4;
  Harness h(std::move(options));
  TraceCapture trace("error");
  ASSERT_EQ(h.call(registerRequest("APP", {GroupSpec{"G1"}, GroupSpec{"G2"}})), 0);
  // Two templates, and each new source is a group of its own: four in all after two sources.
  for (const char* source : {"src1", "src2"}) {
    SCOPED_TRACE(source);
    EXPECT_EQ(h.call(onlineRequest("APP", "G1", std::string(source))), 0);
  }
  // The limit of 4 is already used up by G1, G2, src1 and src2. It applies to the application as a
  // whole, so a first source for G2 is refused although that group has none yet.
  EXPECT_EQ(h.call(onlineRequest("APP", "G2", std::string("src3"))), -1);
  EXPECT_TRUE(trace.contains("srcName<src3> refused"));
  // A source that exists already is still served.
  EXPECT_EQ(h.call(onlineRequest("APP", "G1", std::string("src2"))), 0);
}

TEST(DchServerSettings, MaxApplicationsAndIgnoreSwitch) {
  struct Case {
    const char* text;
    int expected;
  };
  // A number above the range is lowered to 128, whereas zero, a negative number, other text or no
  // setting at all gives the default of 64.
  for (Case c : {Case{nullptr, 64}, Case{"500", 128}, Case{"0", 64}, Case{"-3", 64},
                 Case{"100", 100}, Case{"abc", 64}}) {
    EXPECT_EQ(dch::settleMaxApplications(c.text), c.expected) << (c.text ? c.text : "unset");
  }
  // The switch accepts "y" and "Yes", so neither the case nor the letters after the first decide.
  // An unset value means off.
  EXPECT_TRUE(dch::ignoreSwitchOn("y"));
  EXPECT_TRUE(dch::ignoreSwitchOn("Yes"));
  EXPECT_FALSE(dch::ignoreSwitchOn("N"));
  EXPECT_FALSE(dch::ignoreSwitchOn(nullptr));
}

}  // namespace

// ---- bounds on what peers may park -------------------------------------------------------------

namespace {

Bytes waitForActionRequest(uint16_t actionType, const std::string& source) {
  auto m = DchMessageBuilder::request(dch::dp_waitForAction, 256);
  m.addInt16(dch::DCH_actionType, static_cast<int16_t>(actionType));
  m.addText(dch::DCH_sourceName, source);
  return m.bytes();
}

}  // namespace

TEST(DchParkingBounds, TwentyThousandActionWaitsFromOneHostAreRefusedBeyondItsBound) {
  TraceCapture trace("error");
  Harness h;
  DCwaitingList& list = dch::DCHserverTestAccess::waitingList(*h.server);
  // The bound is read from the server's own list, so the test follows the default if it is
  // changed. With a bound of 2048, for instance, 2048 requests are parked and 17952 refused.
  const int32_t perHost = list.limits().maxEntriesPerHost;
  int refused = 0;
  for (int i = 0; i < 20000; ++i) {
    // Each request names another source and is therefore a wait of its own; repeats of one source
    // might be merged and would not fill the list.
    int32_t status = h.call(waitForActionRequest(1, "SRC" + std::to_string(i)), "192.0.2.10", 7000);
    if (i < perHost) {
      ASSERT_EQ(status, 0) << i;
    } else {
      ASSERT_EQ(status, -1) << i;
      ++refused;
    }
  }
  EXPECT_EQ(refused, 20000 - perHost);
  EXPECT_EQ(list.getNoOfElements(), perHost);
  EXPECT_TRUE(trace.contains("entries on the waiting list; request <1040> refused"));
  // Another host, and the local consumers, are still served.
  EXPECT_EQ(h.call(waitForActionRequest(1, "OTHER"), "192.0.2.11", 7000), 0);
  h.sent.clear();
  h.request(waitOnDataRequest("APP", "G1", 1));
  EXPECT_TRUE(h.sent.empty());  // parked, no answer
  EXPECT_EQ(list.getNoOfElements(), perHost + 2);
}

TEST(DchParkingBounds, ConsumerWaitsBeyondABoundAreAnsweredMinusOne) {
  dch::DCHserverOptions options;
  DCwaitingListLimits limits;
  limits.maxEntries = 16;
  limits.maxEntriesPerHost = 2;
  options.waitingListLimits = limits;
  Harness h(std::move(options));
  TraceCapture trace("error");
  h.request(waitOnDataRequest("APP", "G1", 1), "127.0.0.1", 41000);
  h.request(waitForDPStatusRequest(1), "127.0.0.1", 41001);
  EXPECT_TRUE(h.sent.empty());
  struct Case {
    const char* name;
    Bytes request;
  } cases[] = {
      {"data", waitOnDataRequest("APP", "G2", 1)},
      {"provider status", waitForDPStatusRequest(1)},
      {"attributes", applRequest(dch::dc_getApplAttributes, std::string("LATER"))},
      {"applications", applRequest(dch::dc_getApplications, std::string("LATER"))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(h.call(c.request, "127.0.0.2", 41002), -1);
    EXPECT_EQ(h.sent.size(), 1u);  // the refusal only (no current status for a refused waiter)
  }
  EXPECT_EQ(dch::DCHserverTestAccess::waitingList(*h.server).getNoOfElements(), 2);
  EXPECT_TRUE(trace.contains("host <127.0.0.1> has 2 entries on the waiting list"));
}

TEST(DchServerSettings, ParkingLimitsAndTheirRanges) {
  struct Case {
    // The five texts stand for the three waiting list limits and then the two demand report
    // limits, in the order of the expected values. In the third row blanks around a number and a
    // leading plus are accepted; "50 entries" and "2x" are not read as 50 and 2. Each setting
    // falls back to its own default.
    dch::ParkingSettingTexts texts;
    DCwaitingListLimits waiting;
    dch::DemandReportLimits demand;
  } cases[] = {
      {{}, {8192, 2048, 300}, {1024, 256}},
      {{"100", "10", "60", "5", "2"}, {100, 10, 60}, {5, 2}},
      {{" 1000000 ", "+1", "86400", "100000", "1"}, {1000000, 1, 86400}, {100000, 1}},
      // Out of range, not whole, not a number: the default.
      {{"15", "0", "9", "0", "100001"}, {8192, 2048, 300}, {1024, 256}},
      {{"50 entries", "abc", "", "-3", "2x"}, {8192, 2048, 300}, {1024, 256}},
  };
  for (const auto& c : cases) {
    DCwaitingListLimits waiting;
    dch::DemandReportLimits demand;
    dch::settleParkingLimits(c.texts, &waiting, &demand);
    EXPECT_EQ(waiting.maxEntries, c.waiting.maxEntries);
    EXPECT_EQ(waiting.maxEntriesPerHost, c.waiting.maxEntriesPerHost);
    EXPECT_EQ(waiting.udpWaitLifetimeSeconds, c.waiting.udpWaitLifetimeSeconds);
    EXPECT_EQ(demand.maxPending, c.demand.maxPending);
    EXPECT_EQ(demand.maxPendingPerHost, c.demand.maxPendingPerHost);
  }
}

// ---- handles answer only to their provider's host ----------------------------------------------

TEST_F(DchRequests, AHandleAnswersOnlyToTheHostThatBroughtItsSourceOnline) {
  TraceCapture trace("error");
  const char* provider = "192.0.2.30";
  ASSERT_EQ(h.call(registerRequest("APP", {GroupSpec{"G1"}}), provider, 5000), 0);
  h.sent.clear();
  h.request(onlineRequest("APP", "G1", std::string("SRC")), provider, 5000);
  auto [status, handle] = h.lastStatus();
  ASSERT_EQ(status, 0);
  // The consumer is parked on purpose: if a refused dp_data or dp_offline got through, a second
  // message would appear beside the refusal and the size check would fail.
  h.request(waitOnDataRequest("APP", "G1", 1), "127.0.0.1", 41000, 7);
  Bytes row = dataRequest(handle, std::nullopt, {{"COUNT", "", 5}});

  struct Case {
    const char* request;
    Bytes message;
  } cases[] = {
      {"dp_data", row},
      {"dp_offline", handleRequest(dch::dp_offline, handle)},
      {"dp_redriveReportRequest",
       [&] {
         auto m = DchMessageBuilder::request(dch::dp_redriveReportRequest, 256);
         m.addInt32(dch::DCH_handle, static_cast<int32_t>(handle));
         m.addInt32(dch::DCH_actionID, 3);
         return m.bytes();
       }()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    // The sender differs from the provider in its host alone and knows the correct handle. Knowing
    // the number must not be enough to write to the source, take it offline or redrive its
    // reports.
    EXPECT_EQ(h.call(c.message, "192.0.2.31", 5000), -1);
    EXPECT_EQ(h.sent.size(), 1u);  // the refusal only: nothing reached the consumer
    EXPECT_TRUE(trace.contains(std::string(c.request) + " for handle " + std::to_string(handle) +
                               " from <192.0.2.31> refused: its source was brought online from "
                               "<192.0.2.30>"));
  }
  auto clear = DchMessageBuilder::request(dch::dp_clearPriorData, 256);
  clear.addText(dch::DCH_applName, "APP");
  clear.addText(dch::DCH_attrGroup, "G1");
  clear.addText(dch::DCH_sourceName, "SRC");
  EXPECT_EQ(h.call(clear.bytes(), "192.0.2.31", 5000), -1);
  EXPECT_TRUE(trace.contains("dp_clearPriorData for <APP/G1/SRC> from <192.0.2.31> refused"));
  // After all the refusals the source must still be online, so none of them did part of its work
  // before the host was checked.
  EXPECT_EQ(registry().numberOnline("APP", "G1"), 1);

  // The provider's own host, from any port or connection, is served.
  EXPECT_EQ(h.call(row, provider, 6000), 0);
  EXPECT_EQ(h.sent.size(), 2u);  // the row to the consumer, the status to the provider
  // The port and the connection differ from those of the online request. The handle is bound to
  // the host, so a provider can reconnect and go on using it.
  EXPECT_EQ(h.call(row, provider, 6001, 12), 0);
  EXPECT_EQ(h.call(handleRequest(dch::dp_offline, handle), provider, 6002), 0);
}

TEST_F(DchRequests, EveryLoopbackAddressIsTheLocalHost) {
  ASSERT_EQ(h.call(registerRequest("DUDIVE", {GroupSpec{"G1"}})), 0);
  h.sent.clear();
  h.request(onlineRequest("DUDIVE", "G1", std::string("SRC")), "127.0.0.1", 5000);
  uint32_t handle = h.lastStatus().second;
  ASSERT_NE(handle, 0u);
  EXPECT_EQ(h.call(dataRequest(handle, std::nullopt, {{"COUNT", "", 5}}), "127.0.1.1", 5001), 0);
  EXPECT_EQ(h.call(dataRequest(handle, std::nullopt, {{"COUNT", "", 5}}), "192.0.2.40", 5001), -1);
}

TEST(DchPeerHost, Decision) {
  auto at = [](const char* host) { return address(host, 1234); };
  struct Case {
    const char* owner;
    const char* requester;
    bool allowed;
  } cases[] = {
      {"192.0.2.1", "192.0.2.1", true},   {"192.0.2.1", "192.0.2.2", false},
      {"127.0.0.1", "127.5.6.7", true},   {"127.0.0.1", "192.0.2.1", false},
      {"192.0.2.1", "127.0.0.1", false},  {nullptr, "192.0.2.9", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.owner ? c.owner : "unknown") + " / " + c.requester);
    uint32_t owner = 0;
    if (c.owner != nullptr) {
      sockaddr_in o = at(c.owner);
      owner = dch::peerHostKey(&o, sizeof o);
    }
    sockaddr_in r = at(c.requester);
    EXPECT_EQ(dch::handleAnswersTo(owner, &r, sizeof r), c.allowed);
  }
  // An address that is not IPv4 never matches a known owner.
  sockaddr_in owner = at("192.0.2.1");
  EXPECT_FALSE(dch::handleAnswersTo(dch::peerHostKey(&owner, sizeof owner), nullptr, 0));
}

// ---- the lifetime of UDP waits -----------------------------------------------------------------

TEST(DchUdpWaits, ADepartedUdpConsumerNeverKeepsRowsFromALiveOne) {
  // The server keeps a pointer to this clock, so it is declared before the harness and is
  // destroyed after it. Time moves by advance() alone, which lets the test reach the end of a
  // lifetime without waiting.
  zox::ManualClock clock;
  dch::DCHserverOptions options;
  options.clock = &clock;
  Harness h(std::move(options));
  GroupSpec group{"G1"};
  ASSERT_EQ(h.call(registerRequest("APP", {group})), 0);
  uint32_t handle = h.online("APP", "G1", "src");
  ASSERT_NE(handle, 0u);
  // A UDP consumer waits, then goes away without cancelling; a TCP consumer waits after it, and a
  // second UDP consumer keeps renewing its own wait.
  h.request(waitOnDataRequest("APP", "G1", 1), "127.0.0.1", 43000);
  h.request(waitOnDataRequest("APP", "G2", 1), "127.0.0.1", 43001);
  h.request(waitOnDataRequest("APP", "G1", 1), "127.0.0.1", 43002, 21);
  Bytes row = dataRequest(handle, std::nullopt, {{"COUNT", "", 1}});
  // Gives the connection on which the row reached its consumer, 0 for UDP, or -1 if there were not
  // exactly two messages, as when no waiter was left to take the row.
  auto rowWentTo = [&]() -> int32_t {
    h.sent.clear();
    h.request(row);
    // The data message first, then the provider's status.
    return h.sent.size() == 2 ? h.sent[0].connection : -1;
  };
  EXPECT_EQ(rowWentTo(), 0);  // the first waiter, by UDP
  const int64_t lifetime =
      dch::DCHserverTestAccess::waitingList(*h.server).limits().udpWaitLifetimeSeconds;
  clock.advance(std::chrono::seconds(lifetime / 2));
  h.request(waitOnDataRequest("APP", "G2", 1), "127.0.0.1", 43001);  // renewed
  // The second step is the remainder and not another half, so both add up to the whole lifetime
  // even if it is odd. With 300 seconds, the wait from port 43000 is 300 old and ends, while the
  // one renewed after 150 is just 150 old.
  clock.advance(std::chrono::seconds(lifetime - lifetime / 2));
  EXPECT_EQ(rowWentTo(), 21);  // the departed one's wait is over: the live TCP consumer
  // A second row goes to the same consumer, so its wait stays parked after being served. It is as
  // old as the one that ended: waits on a connection are not subject to the UDP lifetime.
  EXPECT_EQ(rowWentTo(), 21);
  // What remains is the wait on connection 21 and the renewed one for G2; the expired entry has
  // been taken off the list and not merely passed over.
  EXPECT_EQ(dch::DCHserverTestAccess::waitingList(*h.server).getNoOfElements(), 2);
}
