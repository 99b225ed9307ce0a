/*
 * Checks the fetch and checksum functions without a server, with a live one and with hand-written
 * texts. The live case registers a provider first, then takes the fetched texts through checksums,
 * version decision and work file, and fetches again to show when the version stays and when it
 * moves.
 */
#include "agent/core/definition_fetch.h"

#include <gtest/gtest.h>

#include "agent/dch/testsupport/dch_live_server_fixture.h"
#include "agent/dch/testsupport/ipc_test_support.h"

namespace udl {
namespace {

TEST(DefinitionFetch, UnreachableDchFailsTheActivation) {
  DCH_api_init(DchEndpoint{"127.0.0.1", ipctest::freePort(20000, 60000), 2});
  DefinitionTexts texts;
  // Filled beforehand so that the last check proves the old text is cleared even when the first
  // query fails.
  texts.appl = "stale";
  FetchResult r = fetchDefinitionTexts("APPX", texts);
  DCH_api_destroy();
  EXPECT_EQ(r.status, -1);
  EXPECT_EQ(r.message, "Error: dc_getApplications<APPX> failed");
  EXPECT_EQ(texts.appl, "");
}

class DefinitionFetchLive : public livetest::LiveServerTest {};

TEST_F(DefinitionFetchLive, FirstActivationFromARegisteredProvider) {
  DchClient provider(endpoint_);
  int status = -9;
  ASSERT_EQ(0, provider.dp_register(&status, {"APPX", "WHEN{Y}the application",
                                              {{"G1", "group one", 'S', 300, "APIS", 'N',
                                                "Host,D,16, , ,the host;Count,C,4, , ,a count"},
                                               {"G2", "group two", 'E', 0, "APIS", 'N',
                                                "Msg,D,64, , ,a message"}}}));
  DefinitionTexts texts;
  FetchResult r = fetchDefinitionTexts("APPX", texts);
  ASSERT_EQ(r.status, 0) << r.message;
  std::vector<checksumInfo> sums;
  ASSERT_EQ(computeChecksums(texts, 64, sums), "") << texts.appl;
  ASSERT_EQ(sums.size(), 2u);
  EXPECT_EQ(sums[0].attrGroup, "G1");
  // G1 was registered with 'S', yet its record must carry 'P'; G2 keeps its 'E'.
  EXPECT_EQ(sums[0].sampleType, 'P');
  EXPECT_EQ(sums[1].sampleType, 'E');
  HelpParameters help = readHelpParameters(texts.help, "APPX");
  EXPECT_EQ(help.error, "");
  EXPECT_EQ(help.whenValue, 'Y');

  VersionDecision first = decideVersion(sums, nullptr, texts.help, false, "APPX");
  EXPECT_EQ(first.cvrm, "06.00.00");
  EXPECT_TRUE(first.generate);

  // The work file of this activation makes the next one with the same texts keep the version.
  WorkFile wf;
  ASSERT_EQ(parseWorkFile(formatWorkFile(sums, first.cvrm, texts.help), "zoxawAPP", 64, wf), "");
  DefinitionTexts again;
  ASSERT_EQ(fetchDefinitionTexts("APPX", again).status, 0);
  std::vector<checksumInfo> sums2;
  ASSERT_EQ(computeChecksums(again, 64, sums2), "");
  VersionDecision second = decideVersion(sums2, &wf, again.help, false, "APPX");
  EXPECT_EQ(second.level, 0);
  EXPECT_EQ(second.cvrm, "06.00.00");

  // A changed length is a release change.
  std::string attrs = again.attrs;
  size_t at = attrs.find("16");
  ASSERT_NE(at, std::string::npos) << attrs;
  // Only this copy of the text changes. The work file still holds the first activation's
  // checksums, so the comparison must move 06.00.00 to 06.01.00.
  attrs.replace(at, 2, "24");
  std::vector<checksumInfo> changed;
  ASSERT_EQ(computeChecksums({again.appl, attrs, again.help}, 64, changed), "");
  EXPECT_EQ(decideVersion(changed, &wf, again.help, false, "APPX").cvrm, "06.01.00");
}

TEST(DefinitionFetch, GroupLimit) {
  std::vector<checksumInfo> sums;
  // The limit asked for is what fails here, although the text has just one group.
  EXPECT_EQ(computeChecksums({"A,G1,S,1:;", "G1,x,2,1:;", ""}, 257, sums), "Error: 257 > 256");
  // Two groups under a limit of 1 are no error: the first gets its record and the second is left
  // out.
  EXPECT_EQ(computeChecksums({"A,G1,S,1:G2,S,1:;", "G1,x,2,1:;G2,y,2,1:;", ""}, 1, sums), "");
  EXPECT_EQ(sums.size(), 1u);
}

}  // namespace
}  // namespace udl
