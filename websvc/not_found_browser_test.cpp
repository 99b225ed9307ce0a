// A headless Chromium loads the not-found page for a name that holds a script element: the page
// shows the text and the script never runs. Chromium is kept to loopback: every other host
// resolves to nothing and every other request goes to a closed loopback proxy port.
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <string>

#include "websvc/served_directory.h"
#include "websvc/testsupport/listening_hubs.h"

namespace fs = std::filesystem;

namespace {

constexpr char kChromium[] = "/usr/bin/chromium";

// The DOM after load, as Chromium prints it; empty when Chromium failed.
std::string dumpDom(const std::string& url, const fs::path& profile) {
  std::string command = std::string("timeout 90 ") + kChromium +
                        " --headless --no-sandbox --disable-gpu --disable-quic --no-first-run"
                        " --disable-background-networking --disable-component-update"
                        " --disable-sync --disable-extensions --disable-default-apps"
                        " --host-resolver-rules='MAP * ~NOTFOUND, EXCLUDE 127.0.0.1'"
                        " --proxy-server=http://127.0.0.1:9 --proxy-bypass-list='127.0.0.1'"
                        " --virtual-time-budget=3000"
                        " --user-data-dir='" + profile.string() + "'"
                        " --dump-dom '" + url + "' 2>/dev/null";
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  std::array<char, 4096> buffer;
  size_t n;
  while ((n = fread(buffer.data(), 1, buffer.size(), pipe)) > 0) out.append(buffer.data(), n);
  pclose(pipe);
  return out;
}

TEST(NotFoundPage, ScriptInTheNameIsShownAndNeverRuns) {
  if (access(kChromium, X_OK) != 0) GTEST_SKIP() << "chromium is not installed (scripts/install-deps)";
  fs::path root = fs::temp_directory_path() / ("websvc_browser_" + std::to_string(::getpid()));
  fs::create_directories(root / "html");
  WSQL_Set_Directory((root / "html").c_str());
  ListeningHubs hubs({{"HUB1", "soap", "browserhub"}});
  std::string url = "http://127.0.0.1:" + std::to_string(hubs.port()) +
                    "/soap/%3Cscript%3Edocument.title=%27ran%27;document.body.id=%27ran%27%3C/script%3E.htm";
  std::string dom = dumpDom(url, root / "profile");
  hubs.stop();
  fs::remove_all(root);
  ASSERT_NE(dom.find("not found"), std::string::npos) << "Chromium gave no page: " << dom;
  EXPECT_NE(dom.find("&lt;script&gt;document.title='ran';document.body.id='ran'&lt;/script&gt;"),
            std::string::npos)
      << dom;
  EXPECT_EQ(dom.find("<title>ran</title>"), std::string::npos) << dom;
  EXPECT_EQ(dom.find("id=\"ran\""), std::string::npos) << dom;
  EXPECT_EQ(dom.find("<script"), std::string::npos) << dom;
}

}  // namespace
