// The product run whole, with real processes: the web-services host (tests/tools/websvc_host)
// serving the fixture hub's HUB_GUARD (validates users) over https with a certificate made at
// test time and HUB_ALPHA over plain http, and the administration client telvic against it:
// login, the sample subcommands, logout. Then the host as the service under a test that plays
// systemd's notify socket, with a client, headless Chromium and the served stylesheet applied
// with libxslt.
#include <gtest/gtest.h>
#include <httplib.h>
#include <libxml/parser.h>
#include <libxslt/transform.h>
#include <libxslt/xsltInternals.h>
#include <libxslt/xsltutils.h>
#include <pwd.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "cli/telvic_login.h"
#include "cli/testsupport/run_program.h"
#include "platform/hub/testsupport/fixture_hub.h"
#include "platform/soapclient/testsupport/stub_http_server.h"
#include "tests/e2e/testsupport/e2e_process.h"
#include "tests/e2e/testsupport/notify_socket.h"
#include "tests/e2e/testsupport/websvc_host.h"
#include "websvc/testsupport/headless_browser.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

class ProductRun : public ::testing::Test {
 protected:
  void SetUp() override {
    ::signal(SIGPIPE, SIG_IGN);
    char pattern[] = "/tmp/websvc_telvic_e2e_XXXXXX";
    root = ::mkdtemp(pattern);
    home = root / "home";
    fs::create_directories(home);
    ASSERT_TRUE(makeTestCertificates(root)) << "openssl could not make the test certificates";
    // The token module of this process reads the same profile directory as the client.
    ::setenv("USERPROFILE", home.c_str(), 1);
    host = std::make_unique<e2e::WebServiceHost>(WEBSVC_HOST_PATH, root / "host");
    for (const auto& file : fs::directory_iterator(WEBSVC_HTML_SOURCE)) {
      fs::copy_file(file.path(), host->html() / file.path().filename());
    }
    std::ofstream hubs(host->html() / "zafxhubs.xml");
    hubs << "<?xml version=\"1.0\"?>\n<ENTERPRISE>\n"
         << "<HUB>\n<VHX_Name>HUB_GUARD</VHX_Name>\n<Service_Name>guard</Service_Name>\n"
         << "<Alias>G</Alias>\n</HUB>\n"
         << "<HUB>\n<VHX_Name>HUB_ALPHA</VHX_Name>\n<Service_Name>alpha</Service_Name>\n"
         << "<Alias>A</Alias>\n</HUB>\n</ENTERPRISE>\n";
  }
  void TearDown() override {
    host->kill();
    if (HasFailure()) {
      std::cerr << "---- host output\n" << host->output() << "---- host errors\n"
                << host->errors().substr(0, 20000) << "----\n";
    }
    host.reset();
    ::unsetenv("USERPROFILE");
    fs::remove_all(root);
  }

  // The fixture hub and the listeners: HUB_GUARD over https, HUB_ALPHA over http.
  std::vector<std::string> hubEnvironment() const {
    return {"ZIV_HUB_REGISTRY=" + fixture.registry().string(),
            "QV_ATTRLIB=" + hub_testing::fixtureDirectory().string(),
            "ZAQ_LISTEN=guard=127.0.0.1:0,cert=" + (root / "server.pem").string() +
                ",key=" + (root / "server.key").string() + ";alpha=127.0.0.1:0"};
  }
  // The host in "test" mode; the listeners' ports in guard and alpha.
  void startTestMode() {
    ASSERT_TRUE(host->start({"test"}, hubEnvironment()));
    findListeners(false);
  }
  void findListeners(bool fromTrace) {
    std::vector<e2e::Listener> found = host->listeners({"guard", "alpha"}, fromTrace);
    ASSERT_EQ(found.size(), 2u);
    ASSERT_EQ(found[0].scheme, "https");
    ASSERT_EQ(found[1].scheme, "http");
    guard = found[0].port;
    alpha = found[1].port;
  }
  std::string guardAddress() const { return "https://127.0.0.1:" + std::to_string(guard); }

  // telvic from the build tree, with its files tree and processors beside it, trusting the
  // test CA.
  ProgramRun telvic(std::vector<std::string> args) const {
    std::vector<std::string> environment = {
        "ZEWFILEPATH=" + (fs::path(TELVIC_PATH).parent_path() / "zewfiles").string(),
        "USERPROFILE=" + home.string(), "ZAF_HTTP_CAFILE=" + (root / "ca.pem").string(),
        "PATH=/usr/bin:/bin"};
    if (const char* asan = getenv("ASAN_OPTIONS")) environment.push_back(std::string("ASAN_OPTIONS=") + asan);
    return runProgram(TELVIC_PATH, args, environment);
  }
  ProgramRun login(const std::string& server, const std::string& password) const {
    return telvic({"login", "-s", server, "-u", hub_testing::kUser, "-p", password});
  }
  fs::path token() const {
    return home / (".telvic_" + std::string(getpwuid(geteuid())->pw_name) + ".sec");
  }

  // An https client of the guard listener that trusts the test CA only.
  std::unique_ptr<httplib::SSLClient> guardClient() const {
    auto client = std::make_unique<httplib::SSLClient>("127.0.0.1", guard);
    client->set_ca_cert_path((root / "ca.pem").c_str());
    client->enable_server_certificate_verification(true);
    client->set_connection_timeout(30);
    client->set_read_timeout(30);
    return client;
  }

  fs::path root, home;
  hub_testing::FixtureHub fixture;
  std::unique_ptr<e2e::WebServiceHost> host;
  int guard = 0, alpha = 0;
};

TEST_F(ProductRun, WrongPasswordIsRefusedWithoutAToken) {
  startTestMode();
  ProgramRun refused = login(guardAddress(), "wrong-password");
  EXPECT_EQ(refused.exitCode, 2) << refused.output;
  EXPECT_NE(refused.output.find("006E"), std::string::npos) << refused.output;
  EXPECT_FALSE(fs::exists(token()));
}

TEST_F(ProductRun, LoginToAnHttpOnlyServicePointNeedsHttpAndNeverFallsBack) {
  startTestMode();
  std::string bare = "127.0.0.1:" + std::to_string(alpha);
  ProgramRun tried = login(bare, hub_testing::kPassword);
  EXPECT_EQ(tried.exitCode, 4) << tried.output;
  EXPECT_NE(tried.output.find("003E"), std::string::npos) << tried.output;
  EXPECT_NE(tried.output.find("https://" + bare), std::string::npos) << tried.output;
  EXPECT_EQ(tried.output.find("http://" + bare), std::string::npos) << "no fall-back to http";
  EXPECT_FALSE(fs::exists(token()));
}

}  // namespace
