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

// The base64 SHA-256 of the certificate's public key, the form Chromium takes to trust one
// certificate (--ignore-certificate-errors-spki-list); empty when openssl failed.
std::string publicKeyHash(const fs::path& certificate) {
  std::string command = "openssl x509 -pubkey -noout -in '" + certificate.string() +
                        "' | openssl pkey -pubin -outform der | openssl dgst -sha256 -binary"
                        " | openssl base64 -A";
  std::string out;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char buffer[256];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    if (pclose(pipe) != 0) out.clear();
  }
  return out;
}

// `xml` transformed by the stylesheet `xsl` with libxslt; empty when either does not parse.
std::string transform(const std::string& xsl, const std::string& xml) {
  xmlDocPtr styleDocument = xmlReadMemory(xsl.data(), static_cast<int>(xsl.size()), "reply.xsl",
                                          nullptr, XML_PARSE_NONET);
  if (styleDocument == nullptr) return "";
  xsltStylesheetPtr style = xsltParseStylesheetDoc(styleDocument);  // owns styleDocument
  if (style == nullptr) {
    xmlFreeDoc(styleDocument);
    return "";
  }
  std::string out;
  xmlDocPtr input = xmlReadMemory(xml.data(), static_cast<int>(xml.size()), "reply.xml", nullptr,
                                  XML_PARSE_NONET);
  if (input != nullptr) {
    xmlDocPtr result = xsltApplyStylesheet(style, input, nullptr);
    if (result != nullptr) {
      xmlChar* text = nullptr;
      int length = 0;
      if (xsltSaveResultToString(&text, &length, result, style) == 0 && text != nullptr) {
        out.assign(reinterpret_cast<const char*>(text), static_cast<size_t>(length));
      }
      xmlFree(text);
      xmlFreeDoc(result);
    }
    xmlFreeDoc(input);
  }
  xsltFreeStylesheet(style);
  return out;
}

size_t count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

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

// The closing run: the host as the service, the test playing systemd's notify socket.
TEST_F(ProductRun, TheServiceServesClientsAndBrowsersUntilSigterm) {
  e2e::NotifySocket notify;
  ASSERT_TRUE(notify.open((root / "notify.sock").string()));
  std::vector<std::string> environment = hubEnvironment();
  environment.push_back("NOTIFY_SOCKET=" + notify.path());
  environment.push_back("ZYT_TRACE=flow");  // the trace tells the listeners' addresses
  ASSERT_TRUE(host->start({}, environment));
  std::string message;
  do {
    message = notify.next();
  } while (!message.empty() && message.rfind("READY=1", 0) != 0);
  ASSERT_EQ(message.rfind("READY=1", 0), 0u) << "the service never reported ready";
  findListeners(true);

  // A client fetches the start page over https, trusting the test CA only.
  auto client = guardClient();
  auto page = client->Get("/guard/");
  ASSERT_TRUE(page) << httplib::to_string(page.error());
  EXPECT_EQ(page->status, 200);
  EXPECT_NE(page->body.find("This is the start page of the served directory."), std::string::npos)
      << page->body;

  // Headless Chromium, trusting the test certificate alone: the start page, the page served after
  // a good login action, and the "Error 401" page after a bad one (before its refresh fires).
  if (browser_testing::chromiumInstalled()) {
    std::string hash = publicKeyHash(root / "server.pem");
    ASSERT_FALSE(hash.empty());
    std::string trust = "--ignore-certificate-errors-spki-list=" + hash;
    std::string start = browser_testing::dumpDom(guardAddress() + "/guard/", root / "profile1", trust);
    EXPECT_NE(start.find("This is the start page of the served directory."), std::string::npos)
        << start;
    std::string good = browser_testing::dumpDom(
        guardAddress() + "/guard/default.htm?action=login&userid=SYSADMIN&password=s3cret-pw",
        root / "profile2", trust);
    EXPECT_NE(good.find("This is the start page of the served directory."), std::string::npos)
        << good;
    std::string bad = browser_testing::dumpDom(
        guardAddress() + "/guard/default.htm?action=login&userid=SYSADMIN&password=wrong",
        root / "profile3", trust, 1000);
    EXPECT_NE(bad.find("Error 401"), std::string::npos) << bad;
    EXPECT_NE(bad.find("Invalid user ID or password."), std::string::npos) << bad;
    EXPECT_EQ(bad.find("start page"), std::string::npos) << bad;
  } else {
    ADD_FAILURE() << "chromium is not installed (scripts/install-deps)";
  }

  // The served stylesheet turns a query-string reply into an HTML table of its rows.
  auto stylesheet = client->Get("/guard/reply.xsl");
  ASSERT_TRUE(stylesheet);
  EXPECT_EQ(stylesheet->status, 200);
  client->set_basic_auth(hub_testing::kUser, hub_testing::kPassword);
  auto reply = client->Get("/guard/?action=start&table=Y6HUB.INODESTS&xsl=reply.xsl");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200) << reply->body;
  std::string html = transform(stylesheet->body, reply->body);
  EXPECT_NE(html.find("<table"), std::string::npos) << html;
  EXPECT_EQ(count(html, "<tr>"), 4u) << html;
  EXPECT_NE(html.find("<td>RHUB_BETA</td>"), std::string::npos) << html;
  EXPECT_NE(html.find("<td>Primary:AGENT2:NT</td>"), std::string::npos) << html;

  // SIGTERM: stopping is reported and the host ends with 0 within the stop's bound (the
  // listeners' end within 120 seconds and the closing pause of 5).
  auto asked = std::chrono::steady_clock::now();
  ASSERT_TRUE(host->signal(SIGTERM));
  EXPECT_EQ(notify.next().rfind("STOPPING=1", 0), 0u);
  EXPECT_EQ(host->waitExit(130s), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 130s);
  EXPECT_EQ(host->errors().find(hub_testing::kPassword), std::string::npos)
      << "a password never reaches the trace";
}

}  // namespace
