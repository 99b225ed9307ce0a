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
#include "platform/service/testsupport/notify_socket.h"
#include "tests/e2e/testsupport/websvc_host.h"
#include "websvc/testsupport/headless_browser.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// A QV_Get in a SOAP envelope, as a SOAP client sends it.
std::string qvGetEnvelope(const std::string& user, const std::string& password,
                          const std::string& table, const std::string& sql) {
  return "<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\">"
         "<SOAP-ENV:Body><QV_Get><userid>" + user + "</userid><password>" + password +
         "</password><table>" + table + "</table><sql>" + sql +
         "</sql></QV_Get></SOAP-ENV:Body></SOAP-ENV:Envelope>";
}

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

TEST_F(ProductRun, LoginSubcommandsAndLogoutOverHttps) {
  startTestMode();
  ProgramRun refused = login(guardAddress(), "wrong-password");
  EXPECT_EQ(refused.exitCode, 2) << refused.output;
  EXPECT_NE(refused.output.find("006E"), std::string::npos) << refused.output;
  EXPECT_FALSE(fs::exists(token()));

  ProgramRun in = login(guardAddress(), hub_testing::kPassword);
  ASSERT_EQ(in.exitCode, 0) << in.output;
  EXPECT_NE(in.output.find("007I: User SYSADMIN is logged in to " + guardAddress()),
            std::string::npos) << in.output;
  EXPECT_EQ(in.output.find("008W"), std::string::npos) << "https is no clear-text login";
  EXPECT_TRUE(fs::exists(token()));

  ProgramRun nodes = telvic({"listNodes"});
  EXPECT_EQ(nodes.exitCode, 0) << nodes.output;
  for (const char* line : {"NODE\tY6ONLINE\n", "HUB_ALPHA\tY\n", "RHUB_BETA\tN\n",
                           "Primary:AGENT1:NT\tY\n", "Primary:AGENT2:NT\tY\n"}) {
    EXPECT_NE(nodes.output.find(line), std::string::npos) << line << nodes.output;
  }
  EXPECT_NE(nodes.output.find("001I: Nodes listed from " + guardAddress() + "."), std::string::npos)
      << nodes.output;
  ProgramRun one = telvic({"listNodes", "-n", "RHUB_BETA"});
  EXPECT_EQ(one.exitCode, 0) << one.output;
  EXPECT_NE(one.output.find("RHUB_BETA\tN\n"), std::string::npos) << one.output;
  EXPECT_EQ(one.output.find("HUB_ALPHA"), std::string::npos) << one.output;

  // Two requests in one send: both replies' rows, each under its own column names.
  ProgramRun situations = telvic({"listSituations"});
  EXPECT_EQ(situations.exitCode, 0) << situations.output;
  EXPECT_NE(situations.output.find("SITNAME\tORIGINNODE\tDELTASTAT\n"
                                   "Disk_Low\tPrimary:AGENT1:NT\tY\n"
                                   "Disk_Low\tPrimary:AGENT2:NT\tN\n"
                                   "Cpu_High\tPrimary:AGENT2:NT\tY\n"
                                   "SITNAME\tORIGINNODE\tLCLTMSTMP\n"
                                   "Disk_Low\tPrimary:AGENT1:NT\t1081218010000000\n"),
            std::string::npos) << situations.output;
  EXPECT_NE(situations.output.find("001I: Situations listed from "), std::string::npos);

  ProgramRun out = telvic({"logout"});
  EXPECT_EQ(out.exitCode, 0) << out.output;
  EXPECT_NE(out.output.find("002I: User SYSADMIN is logged out of " + guardAddress()),
            std::string::npos) << out.output;
  EXPECT_FALSE(fs::exists(token()));
  EXPECT_EQ(host->errors().find(hub_testing::kPassword), std::string::npos)
      << "a password never reaches the trace";
}

TEST_F(ProductRun, SubcommandWithoutLoginShowsTheServersFault) {
  startTestMode();
  // No login at all: nothing is sent, the subcommand ends with the status of the missing login.
  ProgramRun alone = telvic({"listNodes"});
  EXPECT_EQ(alone.exitCode, 2) << alone.output;
  EXPECT_NE(alone.output.find("002E: Listing the nodes failed with status 2."), std::string::npos)
      << alone.output;
  // A login the hub does not accept (the password is gone): the server's fault is shown.
  long now = static_cast<long>(time(nullptr));
  SecurityToken stale{"https://", "127.0.0.1", std::to_string(guard), hub_testing::kUser,
                      std::to_string(now), std::to_string(now + 600), "10", "", false};
  ASSERT_EQ(writeSecurityToken(stale), 0);
  ProgramRun refused = telvic({"listNodes"});
  EXPECT_EQ(refused.exitCode, 2) << refused.output;
  EXPECT_NE(refused.output.find("003E: The server answered: VHX logon validation failed."),
            std::string::npos) << refused.output;
  EXPECT_NE(refused.output.find("004E: The server refused the request."), std::string::npos);
  EXPECT_EQ(refused.output.find("HUB_ALPHA"), std::string::npos) << "no rows without a login";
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
  // The same service point asked for by name: a clear-text login, with the warning.
  ProgramRun plain = login("http://" + bare, hub_testing::kPassword);
  EXPECT_EQ(plain.exitCode, 0) << plain.output;
  EXPECT_NE(plain.output.find("008W"), std::string::npos) << plain.output;
}

// The closing run: the host as the service, the test playing systemd's notify socket.
TEST_F(ProductRun, TheServiceServesClientsAndBrowsersUntilSigterm) {
  NotifySocket notify;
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

  // A SOAP QV_Get answered with the rows.
  auto soap = client->Post("/guard/", qvGetEnvelope(hub_testing::kUser, hub_testing::kPassword,
                                                    "Y6HUB.INODESTS", ""),
                           "text/xml");
  ASSERT_TRUE(soap);
  EXPECT_EQ(soap->status, 200);
  EXPECT_NE(soap->body.find("SOAP-CHK:Success"), std::string::npos) << soap->body;
  EXPECT_EQ(count(soap->body, "<ROW>"), 4u) << soap->body;
  EXPECT_NE(soap->body.find("RHUB_BETA"), std::string::npos) << soap->body;

  // The administration client: login, a subcommand with rows, logout.
  ProgramRun in = login(guardAddress(), hub_testing::kPassword);
  EXPECT_EQ(in.exitCode, 0) << in.output;
  ProgramRun nodes = telvic({"listNodes"});
  EXPECT_EQ(nodes.exitCode, 0) << nodes.output;
  EXPECT_NE(nodes.output.find("NODE\tY6ONLINE\nHUB_ALPHA\tY\nRHUB_BETA\tN\n"), std::string::npos)
      << nodes.output;
  ProgramRun out = telvic({"logout"});
  EXPECT_EQ(out.exitCode, 0) << out.output;
  EXPECT_FALSE(fs::exists(token()));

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
