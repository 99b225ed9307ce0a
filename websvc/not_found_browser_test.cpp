// A headless Chromium loads the not-found page for a name that holds a script element: the page
// shows the text and the script never runs.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "websvc/served_directory.h"
#include "websvc/testsupport/headless_browser.h"
#include "websvc/testsupport/listening_hubs.h"

namespace fs = std::filesystem;

namespace {

// The page comes over a real listener and is judged by the DOM that Chromium built from it, so the
// checks cover what the browser parsed. The script would set both the title and the body id, which
// leaves two separate traces if it ran.
TEST(NotFoundPage, ScriptInTheNameIsShownAndNeverRuns) {
  if (!browser_testing::chromiumInstalled()) GTEST_SKIP() << "chromium is not installed (scripts/install-deps)";
  // The process id keeps test processes that run at the same time out of each other's directory.
  fs::path root = fs::temp_directory_path() / ("websvc_browser_" + std::to_string(::getpid()));
  fs::create_directories(root / "html");
  WSQL_Set_Directory((root / "html").c_str());
  ListeningHubs hubs({{"HUB1", "soap", "browserhub"}});
  std::string url = "http://127.0.0.1:" + std::to_string(hubs.port()) +
                    "/soap/%3Cscript%3Edocument.title=%27ran%27;document.body.id=%27ran%27%3C/script%3E.htm";
  std::string dom = browser_testing::dumpDom(url, root / "profile");
  hubs.stop();
  fs::remove_all(root);
  // This has to be an assert: the absence checks below would also pass on an empty dump.
  ASSERT_NE(dom.find("not found"), std::string::npos) << "Chromium gave no page: " << dom;
  EXPECT_NE(dom.find("&lt;script&gt;document.title='ran';document.body.id='ran'&lt;/script&gt;"),
            std::string::npos)
      << dom;
  EXPECT_EQ(dom.find("<title>ran</title>"), std::string::npos) << dom;
  EXPECT_EQ(dom.find("id=\"ran\""), std::string::npos) << dom;
  EXPECT_EQ(dom.find("<script"), std::string::npos) << dom;
}

}  // namespace
