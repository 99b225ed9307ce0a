/*
 * Exercises the registry of applications, attribute groups and sources through its public calls,
 * with a clock fixed at kStartTime so that handles can be predicted. The fixture's registerAppl
 * plays a registration request, which leaves one template per group under a default source name;
 * online then copies the template's definition into a new source and marks it online. Two counters
 * in the registry tie the expectations together: handles count up from a base taken from the start
 * time, and default source names end in a number shared by all applications. Expected names and
 * handles therefore depend on the order of the calls in a test.
 */
#include "agent/dch/registry/appl_space.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/dchshared/dch_protocol.h"
#include "platform/agentutil/dch_codec.h"
#include "platform/agentutil/testsupport/manual_clock.h"
#include "platform/trace/trace_capture.h"

namespace {

using dch::applSpaceEntry;
using dch::applSpaceList;
using dch::attrInfoList;

constexpr int64_t kStartTime = 0x5E5A1234;  // low 16 bits 0x1234
constexpr uint32_t kBase = 0x12340000u;
// Two attributes separated by a semicolon: A of type C with 4 bytes and B of type D with 8. The
// sixth field, h, is the help text that getAttributeHelp gives back.
constexpr char kDefinition[] = "A,C,4,e,f,h;B,D,8,e,f,h";

class RegistryTest : public ::testing::Test {
 protected:
  // Registers `groups` of `applName` as one registration request would.
  std::vector<int> registerAppl(const std::string& applName, const std::vector<std::string>& groups,
                                int32_t connectedDP = 0, const char* definition = kDefinition) {
    std::vector<int> results;
    for (size_t i = 0; i < groups.size(); ++i) {
      // Only the first group of the list passes 1; that call is the one that reports an
      // application already present, and the rest pass 0 and join it.
      results.push_back(registry_.allocApplicationSpace(applName, groups[i], 'P', 300, definition,
                                                        i == 0 ? 1 : 0, 'N', connectedDP));
    }
    return results;
  }

  // Brings a new source of a registered group online as the provider-online handler does.
  uint32_t online(const std::string& applName, const std::string& group,
                  const std::string& source, int32_t connectedDP) {
    // The definition comes from the first group of that name, so a group must be registered before
    // a source can come online. Returns 0 when the group is unknown or the allocation gives no
    // handle.
    dch::GroupDefinition definition;
    applSpaceEntry* application =
        registry_.searchApplNameAttrGroup(applName, group, &definition);
    if (application == nullptr) return 0;
    uint32_t handle = application->allocateAttrInfoList(
        group, source, definition.attrType, definition.TTL, definition.attrRegister,
        definition.clearValues, definition.connectedDP, dch::kStatusTemplate);
    // The allocation was given the template's connection; the one that counts from here on is
    // connectedDP, so a group registered with connection 0 can end up belonging to connection 7.
    if (handle != 0) registry_.markOnline(handle, connectedDP);
    return handle;
  }

  std::vector<std::string> sources(const std::string& applName) {
    std::vector<std::string> names;
    applSpaceEntry* application = registry_.searchApplSpaceNames(applName);
    if (application == nullptr) return names;
    for (const auto& group : application->groups()) {
      names.push_back(group->getAttrGroup() + "/" + group->getSourceName());
    }
    return names;
  }

  std::vector<std::string> applicationNames() {
    std::vector<std::string> names;
    for (const auto& application : registry_.applications()) {
      names.push_back(application->getApplName());
    }
    return names;
  }

  // Must stay declared before registry_: members are constructed in declaration order and the
  // registry is built from this clock. GoogleTest makes a new fixture for each test, so both
  // counters start afresh.
  zox::ManualClock clock_{kStartTime};
  applSpaceList registry_{dch::RegistryOptions{}, clock_};
};

// ---- handles -------------------------------------------------------------------------------

TEST(HandleBase, IsTheLow16BitsOfTheStartTimeShiftedAndMadePositive) {
  // Worked through for 0xFFFF: shifted it is 0xFFFF0000, negative as a signed 32-bit number, and
  // negated it becomes 0x10000. For -1 the low 16 bits are 0xFFFF too, hence the same base.
  struct Case {
    int64_t seconds;
    uint32_t base;
  } cases[] = {
      {0, 0},
      {1, 0x10000u},
      {0x7FFF, 0x7FFF0000u},
      {0x8000, 0x80000000u},  // no positive counterpart: stays
      {0x8001, 0x7FFF0000u},  // 0x80010000 negated
      {0xFFFF, 0x10000u},
      {0x10000, 0},
      {0x5E5A1234, 0x12340000u},
      {-1, 0x10000u},
      {0x100000003LL, 0x30000u},  // beyond 32 bits: only the low 16 matter
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.seconds);
    EXPECT_EQ(dch::handleBaseFromTime(c.seconds), c.base);
  }
}

TEST_F(RegistryTest, FirstHandleIsBasePlusOneAndTheNextFollowAcrossApplications) {
  EXPECT_EQ(registry_.handleBase(), kBase);
  registerAppl("APP", {"G1", "G2"});
  registerAppl("OTHER", {"G1"});
  EXPECT_EQ(registry_.getHandle("APP", "G1", "APP_0"), kBase + 1);
  EXPECT_EQ(registry_.getHandle("APP", "G2", "APP_1"), kBase + 2);
  EXPECT_EQ(registry_.getHandle("OTHER", "G1", "OTHER_2"), kBase + 3);
  EXPECT_EQ(registry_.getHandle("APP", "G1", "APP_1"), 0u);
  // A rejected definition uses up its handle; handles are never handed out twice.
  TraceCapture trace("error");
  // This refused call takes handle base + 4 and source number 3, so THIRD gets base + 5 and the
  // name THIRD_4.
  EXPECT_EQ(registry_.allocApplicationSpace("APP", "BAD", 'X', 0, "", 0, 'N', 0), -1);
  registerAppl("THIRD", {"G1"});
  EXPECT_EQ(registry_.getHandle("THIRD", "G1", "THIRD_4"), kBase + 5);
}

// ---- registration --------------------------------------------------------------------------

TEST_F(RegistryTest, DefaultSourceNamesCountEveryCall) {
  EXPECT_EQ(registerAppl("APP", {"G1", "G2"}), (std::vector<int>{0, 0}));
  EXPECT_EQ(sources("APP"), (std::vector<std::string>{"G1/APP_0", "G2/APP_1"}));
  TraceCapture trace("error");
  EXPECT_EQ(registry_.allocApplicationSpace("NEW", "G1", 'P', 0, "A,X,4,e,f,h", 1, 'N', 0), -1);
  EXPECT_TRUE(trace.contains("Error: allocateAttrInfoList failed."));
  // The application whose first group failed stays, without groups.
  ASSERT_NE(registry_.searchApplSpaceNames("NEW"), nullptr);
  EXPECT_EQ(registry_.searchApplSpaceNames("NEW")->getNoOfElements(), 0);
  // The result is 1 although no group of NEW was stored before, because the application entry left
  // by the failed call counts as existing.
  EXPECT_EQ(registerAppl("NEW", {"G1"}), (std::vector<int>{1}));
  EXPECT_EQ(sources("NEW"), (std::vector<std::string>{"G1/NEW_3"}));
  EXPECT_EQ(registry_.defaultSourceCounter(), 4u);
}

TEST_F(RegistryTest, ReRegistrationReplacesTemplatesInsteadOfAddingThem) {
  registerAppl("APP", {"G1", "G2"});
  uint32_t oldG1 = registry_.getHandle("APP", "G1", "APP_0");
  uint32_t online = this->online("APP", "G1", "host1", 7);
  ASSERT_NE(online, 0u);

  TraceCapture trace("error");
  // The new definition adds a third attribute, so the attribute count below shows which definition
  // the template carries. Result 1 comes from G1, which opens the request and finds the
  // application there.
  EXPECT_EQ(registerAppl("APP", {"G1", "G2"}, 0, "A,C,4,e,f,h;B,D,8,e,f,h;C,G,4,e,f,h"),
            (std::vector<int>{1, 0}));
  EXPECT_TRUE(trace.contains("Warning: applSpaceEntry <APP> already exists."));
  // The templates are replaced, the source that came online stays, the order is kept.
  EXPECT_EQ(sources("APP"), (std::vector<std::string>{"G1/APP_2", "G2/APP_3", "G1/host1"}));
  EXPECT_EQ(registry_.searchHandle(oldG1), 0);
  EXPECT_EQ(registry_.searchHandle(online), 1);
  uint32_t newG1 = registry_.getHandle("APP", "G1", "APP_2");
  // A replaced template gets a fresh handle, here base + 4 after base + 3 for host1, so a handle
  // held from before finds nothing.
  EXPECT_GT(newG1, online);
  EXPECT_EQ(registry_.findAttrInfoList(newG1)->getNoOfElements(), 3);

  // And again: still one template per group.
  registerAppl("APP", {"G1", "G2"});
  EXPECT_EQ(sources("APP"), (std::vector<std::string>{"G1/APP_4", "G2/APP_5", "G1/host1"}));
}

TEST_F(RegistryTest, RejectedReRegistrationKeepsTheOldTemplate) {
  registerAppl("APP", {"G1"});
  TraceCapture trace("error");
  // Q is not an accepted type letter. The old template has to survive the failure, or the
  // application would be left without G1 after a bad request.
  EXPECT_EQ(registry_.allocApplicationSpace("APP", "G1", 'P', 0, "A,Q,4,e,f,h", 1, 'N', 0), -1);
  EXPECT_EQ(sources("APP"), (std::vector<std::string>{"G1/APP_0"}));
}

TEST_F(RegistryTest, AgentApplicationReRegistersWithoutWarning) {
  registerAppl(dch::kAgentApplName, {"DPLOG"});
  TraceCapture trace("error");
  // The result still says that the application existed; only the warning is left out for the
  // agent's own name.
  EXPECT_EQ(registerAppl(dch::kAgentApplName, {"DPLOG"}), (std::vector<int>{1}));
  EXPECT_FALSE(trace.contains("already exists"));
}

TEST_F(RegistryTest, GroupWithTheDefaultSourceNameAlreadyThereFails) {
  registerAppl("APP", {"G1"});
  ASSERT_NE(online("APP", "G1", "APP_1", 3), 0u);  // a source that happens to look like a default
  TraceCapture trace("error");
  // Registering took number 0, so the default name built for this call is APP_1, which the online
  // source already has in this group. The pair of group and source must be unique.
  EXPECT_EQ(registry_.allocApplicationSpace("APP", "G1", 'P', 0, kDefinition, 0, 'N', 0), -1);
  EXPECT_TRUE(trace.contains("Error: attrInfoList[APP/G1] already exists."));
}

// ---- searches ------------------------------------------------------------------------------

TEST_F(RegistryTest, PrefixSearchVersusExactRename) {
  registerAppl("APP", {"G1", "G2"});
  registerAppl("APP", {"G1", "G2"});
  // A source name equal to the application name is matched as a prefix, which finds the template
  // whatever its number.
  attrInfoList* found = registry_.searchAttrInfoList("APP", "G1", "APP");
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->getSourceName(), "APP_2");
  EXPECT_EQ(registry_.searchAttrInfoList("APP", "G1", "APP_"), nullptr);  // exact otherwise
  EXPECT_EQ(registry_.searchAttrInfoList("APP", "G1", "APP_2"), found);
  EXPECT_EQ(registry_.searchAttrInfoList("APP", "G9", "APP"), nullptr);
  EXPECT_EQ(registry_.searchAttrInfoList("NOPE", "G1", "NOPE"), nullptr);

  // Renaming looks for the source named exactly like the application, without the prefix rule.
  // Code 5 means no such source, 4 an unknown application.
  EXPECT_EQ(registry_.setSourceName("APP", "G1", "host1"), 5);  // no source is exactly "APP"
  EXPECT_EQ(registry_.setSourceName("NOPE", "G1", "host1"), 4);
  // Gives the template the bare name so that the rename has something to find. After the rename to
  // host1 that name is gone again, and the next call returns 5.
  found->setSourceName("APP");
  EXPECT_EQ(registry_.setSourceName("APP", "G1", "host1"), 0);
  EXPECT_EQ(found->getSourceName(), "host1");
  EXPECT_EQ(registry_.setSourceName("APP", "G1", std::string(40, 's')), 5);
  found->setSourceName("APP");
  EXPECT_EQ(registry_.setSourceName("APP", "G1", std::string(40, 's')), 0);
  EXPECT_EQ(found->getSourceName(), std::string(dch::kSourceNameMax, 's'));  // its field's size
}

TEST_F(RegistryTest, SearchApplNameAttrGroupCopiesTheFirstGroupsDefinition) {
  // Lower-case letters for the type and the clear flag come back in upper case, while the negative
  // TTL is kept as given.
  registry_.allocApplicationSpace("APP", "G1", 'k', -5, kDefinition, 1, 'y', 9);
  dch::GroupDefinition definition;
  applSpaceEntry* application = registry_.searchApplNameAttrGroup("APP", "G1", &definition);
  ASSERT_NE(application, nullptr);
  EXPECT_EQ(application->getApplName(), "APP");
  EXPECT_EQ(definition.attrType, 'K');
  EXPECT_EQ(definition.TTL, -5);
  EXPECT_EQ(definition.attrRegister, kDefinition);
  EXPECT_EQ(definition.clearValues, 'Y');
  EXPECT_EQ(definition.connectedDP, 9);
  EXPECT_EQ(registry_.searchApplNameAttrGroup("APP", "G2", &definition), nullptr);
  EXPECT_EQ(registry_.searchApplNameAttrGroup("NOPE", "G1", &definition), nullptr);
}

TEST_F(RegistryTest, ApplicationSearchByGroupAndSource) {
  registerAppl("APP", {"G1", "G2"});
  applSpaceEntry* application = registry_.searchApplSpaceNames("APP");
  ASSERT_NE(application, nullptr);
  // A null argument leaves that part out of the comparison, but with both null there is nothing to
  // look for and the result is null.
  EXPECT_EQ(application->searchAttrInfoList(nullptr, nullptr), nullptr);
  EXPECT_EQ(application->searchAttrInfoList(nullptr, "G2")->getSourceName(), "APP_1");
  EXPECT_EQ(application->searchAttrInfoList("APP_0", nullptr)->getAttrGroup(), "G1");
  EXPECT_EQ(application->searchAttrInfoList("APP_0", "G2"), nullptr);
  EXPECT_EQ(registry_.searchApplSpaceNames("app"), nullptr);  // exact names
}

// ---- removal and walk order ----------------------------------------------------------------

TEST_F(RegistryTest, FreeIsRefusedWhileOnline) {
  registerAppl("APP", {"G1"});
  uint32_t handle = registry_.getHandle("APP", "G1", "APP_0");
  ASSERT_EQ(registry_.markOnline(handle, 4), 0);
  TraceCapture trace("error");
  EXPECT_EQ(registry_.freeApplicationSpace("APP"), 3);
  EXPECT_TRUE(trace.contains("Warning: Cannot remove applSpaceEntry[APP]. DP is still online"));
  EXPECT_EQ(registry_.searchHandle(handle), 1);
  // Going offline keeps the group and its handle; the removal then succeeds, and a second one
  // finds no application and returns -1.
  ASSERT_EQ(registry_.markOffline(handle), 0);
  EXPECT_EQ(registry_.findAttrInfoList(handle)->getStatus(), dch::kStatusOffline);
  EXPECT_EQ(registry_.freeApplicationSpace("APP"), 0);
  EXPECT_EQ(registry_.searchHandle(handle), 0);
  EXPECT_EQ(registry_.freeApplicationSpace("APP"), -1);
  EXPECT_TRUE(trace.contains("Warning: No applSpaceEntry[APP] found"));
}

TEST_F(RegistryTest, GetApplInfoFollowsTheWalkOrderAfterRemovals) {
  // With null the texts of the applications are joined, so an empty registry gives an empty
  // string. The answer nullopt is for a named application that is unknown or has no text yet.
  EXPECT_EQ(registry_.getApplInfo(nullptr), std::optional<std::string>(""));
  std::string stored;
  for (const char* name : {"AAA", "BBB", "CCC"}) {
    registerAppl(name, {"G1"});
    EXPECT_EQ(registry_.getApplInfo(name), std::nullopt);  // texts not stored yet
    // Every application is answered with the texts there are.
    EXPECT_EQ(registry_.getApplInfo(nullptr), std::optional<std::string>(stored));
    ASSERT_EQ(registry_.setApplInfo(name, std::string(name) + ";", "attr", "help"), 0);
    stored += std::string(name) + ";";
  }
  EXPECT_EQ(registry_.getApplInfo(nullptr), std::optional<std::string>("AAA;BBB;CCC;"));
  EXPECT_EQ(registry_.getApplInfo("BBB"), std::optional<std::string>("BBB;"));
  EXPECT_EQ(registry_.getApplInfo("ZZZ"), std::nullopt);

  ASSERT_EQ(registry_.freeApplicationSpace("AAA"), 0);
  // Freeing the head AAA puts the newest entry, CCC, in its place, so the walk no longer follows
  // the order of registration.
  EXPECT_EQ(applicationNames(), (std::vector<std::string>{"CCC", "BBB"}));
  EXPECT_EQ(registry_.getApplInfo(nullptr), std::optional<std::string>("CCC;BBB;"));
  registerAppl("DDD", {"G1"});
  registry_.setApplInfo("DDD", "DDD;", "", "");
  EXPECT_EQ(registry_.getApplInfo(nullptr), std::optional<std::string>("CCC;BBB;DDD;"));
  ASSERT_EQ(registry_.freeApplicationSpace("BBB"), 0);  // not the head: order kept
  EXPECT_EQ(applicationNames(), (std::vector<std::string>{"CCC", "DDD"}));
  EXPECT_EQ(registry_.setApplInfo("BBB", "", "", ""), -1);
}

TEST_F(RegistryTest, FreeingTheFirstGroupMakesTheNewestFirst) {
  registerAppl("APP", {"G1", "G2", "G3"});
  applSpaceEntry* application = registry_.searchApplSpaceNames("APP");
  uint32_t first = application->getHead()->getHandle();
  application->freeAttrInfoList(application->getHead());
  // Groups follow the same rule as applications: the last one, G3, takes the place of the freed
  // head and G2 stays behind it.
  EXPECT_EQ(sources("APP"), (std::vector<std::string>{"G3/APP_2", "G2/APP_1"}));
  EXPECT_EQ(registry_.searchHandle(first), 0);
  EXPECT_EQ(application->getNoOfElements(), 2);
}

TEST_F(RegistryTest, DefinitionTextsAndAttributeHelp) {
  registerAppl("APP", {"G1"});
  TraceCapture trace("error");
  // A null result has two causes that the trace tells apart: the application has no stored text,
  // or it does not exist.
  EXPECT_EQ(registry_.getAttrInfo("APP"), nullptr);
  EXPECT_TRUE(trace.contains("Error:  getAttrInfo<APP> was NULL"));
  EXPECT_EQ(registry_.getApplHelp("APP"), nullptr);
  EXPECT_TRUE(trace.contains("Error:  getApplHelp<APP> was NULL"));
  EXPECT_EQ(registry_.getAttrInfo("NOPE"), nullptr);
  EXPECT_TRUE(trace.contains("Error:  applSpaceEntry<NOPE> not found"));
  registry_.setApplInfo("APP", "info", "attrs", "help");
  ASSERT_NE(registry_.getAttrInfo("APP"), nullptr);
  EXPECT_EQ(*registry_.getAttrInfo("APP"), "attrs");
  EXPECT_EQ(*registry_.getApplHelp("APP"), "help");

  std::string text;
  EXPECT_EQ(registry_.getAttributeHelp("APP", "G1", &text), 0);
  // Each attribute gives its name, its help and two blank fields, and the last comma is replaced
  // by a colon.
  EXPECT_EQ(text, "A,h, , ,B,h, , :");
  EXPECT_EQ(registry_.getAttributeHelp("APP", "G9", &text), 1);
  EXPECT_TRUE(trace.contains("Error: could not find attrInfoList<G9>"));
  EXPECT_EQ(registry_.getAttributeHelp("NOPE", "G1", &text), 1);
}

// ---- by handle -----------------------------------------------------------------------------

TEST_F(RegistryTest, ByHandleLookupsGiveIndependentAnswers) {
  registerAppl("APPL1", {"GROUP1"});
  uint32_t handle = online("APPL1", "GROUP1", "source1", 5);
  // Held together, as the data handler holds them.
  auto applName = registry_.getApplNameByHandle(handle);
  auto attrGroup = registry_.getAttrGroupByHandle(handle);
  auto sourceName = registry_.getSourceName(handle);
  // The three answers are fetched before the first is checked, so one that a later lookup
  // overwrote would show up.
  EXPECT_EQ(applName, std::optional<std::string>("APPL1"));
  EXPECT_EQ(attrGroup, std::optional<std::string>("GROUP1"));
  EXPECT_EQ(sourceName, std::optional<std::string>("source1"));
  EXPECT_EQ(registry_.getAttrTypeByHandle(handle, "B"), 'D');
  EXPECT_EQ(registry_.getClearValuesByHandle(handle), 'N');
}

TEST_F(RegistryTest, UnknownHandleGivesEachOperationsFailureValue) {
  registerAppl("APP", {"G1"});
  const uint32_t unknown = kBase + 99;
  TraceCapture trace("error");
  std::vector<uint8_t> buffer(256);
  EXPECT_EQ(registry_.findAttrInfoList(unknown), nullptr);
  EXPECT_EQ(registry_.searchHandle(unknown), 0);
  EXPECT_EQ(registry_.getApplNameByHandle(unknown), std::nullopt);
  EXPECT_EQ(registry_.getAttrGroupByHandle(unknown), std::nullopt);
  EXPECT_EQ(registry_.getAttrTypeByHandle(unknown, "A"), '?');
  EXPECT_EQ(registry_.getClearValuesByHandle(unknown), 'Y');
  EXPECT_EQ(registry_.setAttrValueByHandle(unknown, 0x11, "A", "abcd", 4), 2);
  EXPECT_EQ(registry_.clearAttrValuesByHandle(unknown), -1);
  EXPECT_EQ(registry_.getData(buffer.data(), buffer.size(), unknown, 1), -1);
  EXPECT_EQ(registry_.getData(buffer, unknown, 1), -1);
  EXPECT_EQ(trace.count("not found"), 0u);  // these only return their failure value

  EXPECT_EQ(registry_.getSourceName(unknown), std::nullopt);
  EXPECT_EQ(registry_.markOnline(unknown, 1), 1);
  EXPECT_EQ(registry_.markOffline(unknown), 1);
  // Exactly three: getSourceName, markOnline and markOffline trace the handle, while the calls
  // further up stay silent.
  EXPECT_EQ(trace.count("Error: attrInfoList with handle " + std::to_string(unknown) +
                        " not found."),
            3u);
  EXPECT_EQ(registry_.getAttrTypeByHandle(kBase + 1, "NOPE"), '?');
}

TEST_F(RegistryTest, ValuesByHandleReachTheDataMessage) {
  registerAppl("APP", {"G1"});
  uint32_t handle = online("APP", "G1", "src", 2);
  int32_t count = 42;
  ASSERT_EQ(registry_.setAttrValueByHandle(handle, 0x11, "A", &count, 4), 0);
  ASSERT_EQ(registry_.setAttrValueByHandle(handle, 0x11, "B", "text", 4), 0);
  // An attribute unknown to the group gives 1, while an unknown handle gives 2.
  EXPECT_EQ(registry_.setAttrValueByHandle(handle, 0x11, "Z", "text", 4), 1);
  std::vector<uint8_t> buffer(256);
  // The last argument 1 asks for the source name in front of the control field; with 0 the message
  // starts at the control field.
  int32_t length = registry_.getData(buffer.data(), buffer.size(), handle, 1);
  ASSERT_GT(length, 0);
  DchMessageReader reader(buffer.data(), static_cast<size_t>(length), 4);
  DchField field;
  ASSERT_EQ(reader.next(&field), dch::DCH_sourceName);
  EXPECT_EQ(field.text(dch::kSourceNameMax), "src");
  ASSERT_EQ(reader.next(&field), dch::DCH_controlField);
  // Values follow in definition order. The type letter is passed with each read, C for the number
  // and D for the text.
  ASSERT_EQ(reader.next(&field, 'C'), dch::DCH_value);
  EXPECT_EQ(field.asInt32(), 42);
  ASSERT_EQ(reader.next(&field, 'D'), dch::DCH_value);
  // Four bytes were stored in an attribute declared with 8, and those four come back without
  // padding.
  EXPECT_EQ(std::string(field.bytes()), "text");
  EXPECT_EQ(reader.next(&field), 0);

  // Without the source name.
  length = registry_.getData(buffer.data(), buffer.size(), handle, 0);
  DchMessageReader plain(buffer.data(), static_cast<size_t>(length), 4);
  EXPECT_EQ(plain.next(&field), dch::DCH_controlField);
  EXPECT_EQ(registry_.clearAttrValuesByHandle(handle), 0);
}

TEST_F(RegistryTest, NumberOnlineCountsTheGroupsOfThatNameOnline) {
  registerAppl("APP", {"G1", "G2"});
  uint32_t a = online("APP", "G1", "s1", 1);
  online("APP", "G1", "s2", 1);
  online("APP", "G2", "s3", 1);
  // Counts s1 and s2. The template of G1 was not brought online, and s3 belongs to G2.
  EXPECT_EQ(registry_.numberOnline("APP", "G1"), 2);
  registry_.markOffline(a);
  EXPECT_EQ(registry_.numberOnline("APP", "G1"), 1);
  EXPECT_EQ(registry_.numberOnline("NOPE", "G1"), 0);
}

// ---- messages to the server ----------------------------------------------------------------

TEST_F(RegistryTest, CurrentStatusReportsOnlyGroupsThatWereOnline) {
  registerAppl("APP", {"G1", "G2"});
  EXPECT_TRUE(registry_.currentStatus().empty());

  uint32_t up = online("APP", "G1", "up", 3);
  uint32_t down = online("APP", "G2", "down", 3);
  ASSERT_NE(up, 0u);
  registry_.markOffline(down);
  std::vector<dch::SourceStatus> statuses = registry_.currentStatus();
  // The two templates are in the list as well and are skipped; the source named down is still
  // reported, as offline, because it was online before.
  ASSERT_EQ(statuses.size(), 2u);
  EXPECT_EQ(statuses[0].sourceName, "up");
  EXPECT_EQ(statuses[0].requestType, dch::dp_online);
  EXPECT_EQ(statuses[1].applName, "APP");
  EXPECT_EQ(statuses[1].attrGroup, "G2");
  EXPECT_EQ(statuses[1].sourceName, "down");
  EXPECT_EQ(statuses[1].requestType, dch::dp_offline);
}

TEST_F(RegistryTest, OnlineSourcesOfAConnectionAreItsOnlineGroupsOnly) {
  registerAppl("APP", {"G1", "G2"});
  uint32_t mine1 = online("APP", "G1", "s1", 7);
  online("APP", "G1", "s2", 8);
  uint32_t mine2 = online("APP", "G2", "s3", 7);
  uint32_t mineOffline = online("APP", "G2", "s4", 7);
  registry_.markOffline(mineOffline);
  std::vector<dch::ConnectionSource> sources = registry_.onlineSourcesOf(7);
  // Connection 7 has s1 and s3 left: s2 belongs to 8 and s4 is offline.
  ASSERT_EQ(sources.size(), 2u);
  EXPECT_EQ(sources[0].handle, mine1);
  EXPECT_EQ(sources[1].handle, mine2);
  EXPECT_EQ(sources[0].applName, "APP");
  EXPECT_EQ(sources[0].attrGroup, "G1");
  EXPECT_EQ(sources[0].sourceName, "s1");
  EXPECT_EQ(sources[1].sourceName, "s3");
}

TEST_F(RegistryTest, ApplicationsOfAConnectionLastRegisteredFirstWithoutTheAgentsOwn) {
  registerAppl("AAA", {"G1", "G2"}, 7);
  registerAppl(dch::kAgentApplName, {"DPLOG"}, 7);
  registerAppl("BBB", {"G1"}, 8);
  // Registered with connection 0; the two sources that come online below are what ties CCC to
  // connection 7.
  registerAppl("CCC", {"G1"}, 0);
  online("CCC", "G1", "c1", 7);
  online("CCC", "G1", "c2", 7);
  // Each application once, however many of its groups the connection has.
  EXPECT_EQ(registry_.applicationsOf(7), (std::vector<std::string>{"CCC", "AAA"}));
  EXPECT_EQ(registry_.applicationsOf(8), (std::vector<std::string>{"BBB"}));
}

// Registration does not stop at the server's application limit (at most 128), so the list must
// hold every name.
TEST_F(RegistryTest, ApplicationsOfAConnectionWithMoreApplicationsThanTheLimit) {
  // Two more than the limit of 128, so a list sized by that limit would be too short.
  const int count = 130;
  std::vector<std::string> expected;
  for (int i = 0; i < count; ++i) {
    std::string name = "APP" + std::to_string(i);
    registerAppl(name, {"G1"}, 9);
    expected.insert(expected.begin(), name);
  }
  EXPECT_EQ(registry_.applicationsOf(9), expected);
}

TEST_F(RegistryTest, EmptyListReleasesEverything) {
  registerAppl("AAA", {"G1"});
  registerAppl("BBB", {"G1"});
  // The name is BBB_1 and not BBB_0, because AAA took source number 0.
  uint32_t handle = registry_.getHandle("BBB", "G1", "BBB_1");
  registry_.emptyList();
  EXPECT_EQ(registry_.getNoOfElements(), 0);
  // The lookup by handle must forget the groups too, or it would refer to released entries.
  EXPECT_EQ(registry_.searchHandle(handle), 0);
  // printList writes to the flow trace, so the capture is set to that and not to error.
  TraceCapture trace("flow");
  registry_.printList();
  EXPECT_TRUE(trace.contains("applSpaceList noOfElements<0>"));
}

}  // namespace
