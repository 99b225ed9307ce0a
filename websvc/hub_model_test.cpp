// The hub entry without a hub behind it: names, user access, server paths and the rule that only
// communication failures drop the path.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/trace/trace_capture.h"
#include "websvc/anchor.h"
#include "websvc/hub.h"

namespace {

using Users = std::optional<std::vector<std::string>>;

// The second constructor argument comes back in lower case, so "SoAp" gives "soap", while the name
// and alias keep theirs. An optional fourth argument is appended to the name in brackets: "ip:hub"
// with "1920" becomes "ip:hub[1920]".
TEST(HubNamesTest, ExtraTextServiceNameAndAlias) {
  WSQL_Hub plain("HUB_ALPHA", "SoAp", "Alpha");
  EXPECT_EQ(plain.getName(), "HUB_ALPHA");
  EXPECT_EQ(plain.getServiceName(), "soap");
  EXPECT_EQ(plain.getAlias(), "Alpha");
  EXPECT_EQ(plain.listenerHandle().load(), 0u);
  WSQL_Hub withPort("ip:hub", "WebSQL", "websql", "1920");
  EXPECT_EQ(withPort.getName(), "ip:hub[1920]");
  EXPECT_EQ(withPort.getServiceName(), "websql");
}

// An absent list differs from an empty one. With both absent, everyone gets 2, even a null user.
// Once either is set, a name in the update list gets 2, a name only in the query list gets 1, and
// the rest get 3.
TEST(HubUsersTest, AccessFromTheTwoLists) {
  struct Case {
    Users query;
    Users update;
    const char* user;
    int expected;
  };
  const Users none;
  const Case cases[] = {
      {none, none, "anyone", 2},
      {none, none, nullptr, 2},
      {Users{{"ann", "bob"}}, Users{{"bob"}}, "bob", 2},    // in both lists
      {Users{{"ann", "bob"}}, Users{{"bob"}}, "ann", 1},    // query list only
      {Users{{"ann"}}, Users{{"bob"}}, "carl", 3},
      {none, Users{{"bob"}}, "ann", 3},                    // only an update list
      {none, Users{{"bob"}}, nullptr, 3},                  // a request without user
      {none, Users{{"bob"}}, "bob", 2},
      {Users{{"ann"}}, none, "ann", 1},
      {Users{{"ann"}}, none, "ANN", 3},                    // names compare exactly
      {Users{std::vector<std::string>{}}, none, "ann", 3}, // an empty list is still a list
  };
  // A new hub for each row keeps one row's lists out of the next.
  for (const Case& c : cases) {
    WSQL_Hub hub("H", "s", "a");
    hub.setQueryUsers(c.query);
    hub.setUpdateUsers(c.update);
    EXPECT_EQ(hub.verifyUser(c.user), c.expected) << (c.user ? c.user : "(no user)");
  }
}

class ServerPathTest : public ::testing::Test {
 protected:
  // The anchor set by a test is a local of its body, so the global pointer must be cleared before
  // the next test could follow it.
  void TearDown() override { WSQL_SetCurrentAnchor(nullptr); }
};

TEST_F(ServerPathTest, OtherHubsGetTheSocketPath) {
  TraceCapture trace("flow");
  WSQL_Hub hub("HUB_BETA", "soap", "Beta");
  std::string expected =
      "NCS:{SOCKET=ip.pipe:#127.0.0.1[1918]} QV/DS:{SERVER=SRVR01 USER=ZAF TERMPATH=INVOWNER "
      "OWNER=ZAF}";
  // The return value is the length of the path built, not a status.
  EXPECT_EQ(hub.setServerPath("ip.pipe:#127.0.0.1[1918]", "BETA_NODE"), expected.size());
  EXPECT_EQ(hub.getServerPath(), expected);
  EXPECT_EQ(hub.getNodeName(), "BETA_NODE");
  EXPECT_EQ(hub.getValidate(), 0);
  EXPECT_TRUE(trace.contains("Path to VHX HUB_BETA(BETA_NODE) set to NCS:{SOCKET="));
}

TEST_F(ServerPathTest, TheLocalHubTakesItsValuesFromTheStartRecord) {
  WSQL_LocalHubDescription local;
  local.alias = "LOCAL_HUB";
  local.name = "HUB_LOCAL";
  local.version = 610;
  local.secondVersion = 7;
  // Two bits are set, 0x100 and 0x010; the second half of the test clears 0x010 and the hub stops
  // being compatible.
  local.flags = 0x110;
  WSQL_Anchor anchor;
  anchor.flags = WSQL_Anchor::kHosted | WSQL_Anchor::kValidate;
  anchor.localHub = &local;
  WSQL_SetCurrentAnchor(&anchor);

  WSQL_Hub hub("HUB_LOCAL", "soap", "LOCAL_HUB");
  hub.setServerPath("HUB_LOCAL", "LOCAL_HUB");
  EXPECT_EQ(hub.getServerPath(), "QV/DS:{SERVER=SRVR01 USER=ZAF}");
  EXPECT_EQ(hub.getValidate(), 3);
  EXPECT_EQ(hub.getVersion(), 610);
  EXPECT_EQ(hub.getSecondVersion(), 7);
  EXPECT_TRUE(hub.isVersionCompatible());

  // Without the validate flag 1; without both flag bits not compatible; another name (a prefix of
  // the alias included) is another hub.
  anchor.flags = WSQL_Anchor::kHosted;
  local.flags = 0x100;
  WSQL_Hub second("HUB_LOCAL", "soap", "LOCAL_HUB");
  second.setServerPath("HUB_LOCAL", "LOCAL_HUB");
  EXPECT_EQ(second.getValidate(), 1);
  EXPECT_FALSE(second.isVersionCompatible());
  WSQL_Hub third("HUB_LOCAL", "soap", "LOCAL_HUB");
  // The hub's own name and alias still match the start record, so it is the arguments given here
  // that make the path a socket path.
  third.setServerPath("sock", "LOCAL_HU");
  EXPECT_NE(third.getServerPath()->find("NCS:{SOCKET=sock}"), std::string::npos);
  EXPECT_EQ(third.getValidate(), 0);
}

// The rows sit on both edges of the range: 149 and 200 keep the path, 150 and 199 drop it. The
// call itself returns 0 either way.
TEST_F(ServerPathTest, OnlyCommunicationFailuresDropThePath) {
  struct Case {
    int status;
    bool drops;
  };
  const Case cases[] = {{0, false}, {2, false},  {149, false}, {150, true},
                        {175, true}, {199, true}, {200, false}, {514, false}};
  for (const Case& c : cases) {
    WSQL_Hub hub("H", "s", "a");
    // The path has to exist first, or its absence afterwards would prove nothing.
    hub.setServerPath("sock", "node");
    EXPECT_EQ(hub.setGlobalPathStatus(c.status), 0);
    EXPECT_EQ(hub.getServerPath().has_value(), !c.drops) << c.status;
  }
}

}  // namespace
