// The real telvic as a process: exit codes, the request loop with a scripted processor, login and
// logout against a loopback stub server (http and https), and the localized help.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>
#include <fstream>

#include "cli/telvic_login.h"
#include "cli/testsupport/run_program.h"
#include "cli/xml_dom.h"
#include "platform/soapclient/testsupport/stub_http_server.h"

namespace fs = std::filesystem;

namespace {

// The stub servers in these tests send this back for the login and for the SQL requests alike; a
// login that receives it ends with 0. HttpsAndServerReplies shows that a 200 reply without the
// Success element does not count as a login.
const char* kSuccess =
    "<SOAP-ENV:Envelope><SOAP-ENV:Body><SOAP-CHK:Success>1</SOAP-CHK:Success>"
    "</SOAP-ENV:Body></SOAP-ENV:Envelope>";

// Creates the parent directories first, so a test can add a file under a locale directory that the
// copied tree may lack. Old content is replaced. The stream is a temporary, so the file is flushed
// and closed before the next statement starts a process that reads it.
void writeFile(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// The message is pasted in unescaped, so callers can pass nested elements; its bytes must be
// UTF-8, as the XML declaration says.
std::string helpFile(const std::string& message) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><help><entry>" + message + "</entry></help>";
}

// Gives a test its own message and help tree (files_) and its own home for the token and key
// (home_). telvic runs as a child with the environment built in run(), while the test calls the
// token functions in its own process. Both use the same USERPROFILE, so a token written by one is
// found by the other.
class Telvic : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("telvic_e2e_" + std::to_string(getpid()) + "_" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Process ids come round again, so a directory left by an earlier run that was cut short may
    // have this name.
    fs::remove_all(root_);
    files_ = root_ / "files";
    home_ = root_ / "home";
    fs::create_directories(home_);
    // A copy, because tests add help files to the tree and LocalizedHelp deletes one from it.
    fs::copy(TELVIC_FILES_SOURCE, files_, fs::copy_options::recursive);
    // Replaces the command table in the copied tree. script makes -f mandatory, noLibrary names a
    // library that does not exist, and pathLibrary reaches a library through a directory, which
    // ExitCodes expects to fail with 018E just like the missing one.
    writeFile(files_ / "zewcmdTable.xml",
              "<commands>"
              "<command name=\"listNodes\" library=\"libzewsample.so\" entry=\"zewListNodes\" options=\"-n\"/>"
              "<command name=\"listSituations\" library=\"libzewsample.so\" "
              "entry=\"zewListSituations\" options=\"-n\"/>"
              "<command name=\"script\" library=\"libzewscripted.so\" entry=\"zewScripted\" "
              "options=\"-f,-o\" required=\"-f\"/>"
              "<command name=\"noLibrary\" library=\"libmissing.so\" entry=\"zewX\"/>"
              "<command name=\"pathLibrary\" library=\"../zewproc/libzewscripted.so\" entry=\"zewScripted\"/>"
              "</commands>");
    // This catalogue holds the single message 001I, so a script line that ends with another id,
    // such as 777I, exercises the unknown-message case.
    writeFile(files_ / "en_US" / "zewscriptErr.xml",
              "<catalogue><message id=\"001I\">Script done at %1 with %2.</message></catalogue>");
    // Scratch settings for the process; the test's own process keeps USERPROFILE in step so that
    // it can write and read tokens through the token module.
    setenv("USERPROFILE", home_.c_str(), 1);
  }
  void TearDown() override {
    // The variable belongs to the whole test process and would otherwise go on naming a directory
    // that is deleted here.
    unsetenv("USERPROFILE");
    fs::remove_all(root_);
  }

  // Runs telvic with an environment listed here rather than the caller's, so that a developer's
  // LANG or home does not change the results. A test that needs more, such as LANG or
  // ZAF_HTTP_CAFILE, passes it in `extra`.
  ProgramRun run(std::vector<std::string> args, const std::string& input = "",
                 std::vector<std::string> extra = {}) {
    std::vector<std::string> environment = {"ZEWFILEPATH=" + files_.string(),
                                            "USERPROFILE=" + home_.string(), "TELVIC_TIMEOUT=1",
                                            "PATH=/usr/bin:/bin"};
    // The list does not take over the test's own settings, so sanitizer options have to be handed
    // on by name.
    if (const char* asan = getenv("ASAN_OPTIONS")) environment.push_back(std::string("ASAN_OPTIONS=") + asan);
    for (auto& e : extra) environment.push_back(e);
    return runProgram(TELVIC_PATH, args, environment, input);
  }

  // Runs the scripted processor with these lines; its observations land in observations().
  ProgramRun script(const std::string& lines) {
    // A line of the script stands for one call of the processor. Its first field is the return
    // code, a Y in the third ends the loop, and the rest is the SQL to send or the closing
    // message. For example "5 N Y 001I@S@2@HP" ends telvic with 5 and prints 001I.
    writeFile(root_ / "script.txt", lines);
    return run({"script", "-f", (root_ / "script.txt").string(), "-o", (root_ / "seen.txt").string()});
  }
  // Gives an empty string if the processor wrote no file, so a comparison then fails rather than
  // the read.
  std::string observations() {
    std::ifstream in(root_ / "seen.txt");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // Must match the name the client builds. If it did not, the checks that no token exists would
  // pass without testing anything.
  fs::path token() { return home_ / (".telvic_" + std::string(getlogin_r_name()) + ".sec"); }
  static std::string getlogin_r_name() {
    // The same user name rule as the client: the process owner's name.
    return std::string(getpwuid(geteuid())->pw_name);
  }

  // Answers whatever is asked with success and records it. Tests index requests() from 0, which is
  // the login, so the first SQL request is number 1.
  std::unique_ptr<StubHttpServer> loginServer() {
    return std::make_unique<StubHttpServer>([](const StubRequest&) { return StubReply{200, kSuccess}; });
  }
  // An empty password is passed as an empty argument after -p, which differs from leaving the
  // value out: that makes telvic prompt.
  ProgramRun login(int port, const std::string& password = "pw") {
    return run({"login", "-s", "http://127.0.0.1:" + std::to_string(port), "-u", "admin", "-p", password});
  }

  fs::path root_, files_, home_;
};

TEST_F(Telvic, ExitCodes) {
  // Nobody is logged in for these rows. They separate 1 for wrong usage that is answered with
  // help, 9 for an unknown subcommand or missing help, and 8 for a library that cannot be loaded.
  struct Case {
    std::vector<std::string> args;
    int code;
    const char* shows;
  } cases[] = {
      {{}, 1, "016E"},
      {{"HELP"}, 1, "Usage: telvic subcommand"},
      {{"?"}, 1, "Usage: telvic subcommand"},
      {{"listNodes", "-n", "a@b"}, 1, "005E"},
      {{"listNodes", "-x", "1"}, 1, "001E: Option -x is not known here."},
      {{"bogus"}, 9, "003E: Subcommand bogus is not known."},
      {{"noLibrary"}, 8, "018E: The processor library libmissing.so cannot be loaded."},
      {{"pathLibrary"}, 8, "018E"},
      {{"script"}, 9, "002E: Option -f is missing"},  // and it has no help file
  };
  for (const Case& c : cases) {
    ProgramRun r = run(c.args);
    EXPECT_EQ(r.exitCode, c.code) << r.output;
    EXPECT_NE(r.output.find(c.shows), std::string::npos) << r.output;
  }
  // A refusal with 9 prints no help; one without prints the subcommand's help.
  EXPECT_EQ(run({"bogus"}).output.find("\t"), std::string::npos);
  EXPECT_NE(run({"listNodes", "-x", "1"}).output.find("listNodes: list the managed nodes"),
            std::string::npos);
  // The processor itself returns 0 here, but 777I is not in the catalogue, and that turns the exit
  // code into 8.
  EXPECT_EQ(script("0 N Y 777I\n").exitCode, 8);
  EXPECT_NE(script("0 N Y 777I\n").output.find("013E"), std::string::npos);
  // Calls runProgram directly because run() would set ZEWFILEPATH; without it telvic cannot find
  // its files.
  EXPECT_EQ(runProgram(TELVIC_PATH, {"help"}, {"USERPROFILE=/tmp"}).exitCode, 8);
}

TEST_F(Telvic, RequestLoopSendsEscapedRequests) {
  auto server = loginServer();
  // The password holds XML's special characters, so it has to survive being kept in the token as
  // well as being escaped in the later requests.
  ASSERT_EQ(login(server->port(), "p<&>").exitCode, 0);
  std::string sql = "SELECT A FROM T WHERE X < 5 & Y = \"q\"";
  // Three calls hand over a request and the fourth ends the loop with 5, so the processor is
  // called four times and the server sees three POSTs after the login.
  ProgramRun r = script("0 N N " + sql + "\n0 N N SELECT 2\n0 Y N SELECT 3\n5 N Y 001I@S@2@HP\n");
  EXPECT_EQ(r.exitCode, 5) << r.output;
  std::string where = "http://127.0.0.1:" + std::to_string(server->port());
  EXPECT_NE(r.output.find("001I: Script done at " + where + " with NULL."), std::string::npos)
      << r.output;
  auto seen = server->requests();
  ASSERT_EQ(seen.size(), 4u);  // the login, then one POST per request
  const char* expected[] = {sql.c_str(), "SELECT 2", "SELECT 3"};
  // The bodies are parsed rather than compared as text, so the test holds whichever form of escape
  // the client picks, as long as the original value comes back.
  for (size_t i = 0; i < 3; ++i) {
    ZAF_XML document;
    ASSERT_EQ(document.parseMessage(seen[i + 1].body.data(), seen[i + 1].body.size()), 0);
    EXPECT_STREQ(document.getRoot()->getTagName(), "request");
    const char* value = nullptr;
    size_t length = 0;
    ASSERT_EQ(document.getElementValue("sql", &value, &length, nullptr, ZAF_XML::kAnyParent), 0);
    EXPECT_EQ(std::string(value, length), expected[i]);
    ASSERT_EQ(document.getElementValue("password", &value, &length, nullptr, ZAF_XML::kAnyParent), 0);
    EXPECT_EQ(std::string(value, length), "p<&>");
  }
  // One line per call. The counter is 3 on the last call only, the one that follows the script
  // line with Y in its second field.
  EXPECT_EQ(observations(),
            "status=0 reply=0 counter=0 login=1\nstatus=0 reply=0 counter=0 login=1\n"
            "status=0 reply=0 counter=0 login=1\nstatus=0 reply=0 counter=3 login=1\n");
}

TEST_F(Telvic, DoneOnFirstCallAndRunsWithoutLogin) {
  auto server = loginServer();
  // Y on the first line ends the loop before anything is sent, and the 3 becomes the exit code.
  ProgramRun r = script("3 N Y\n");
  EXPECT_EQ(r.exitCode, 3) << r.output;
  EXPECT_EQ(observations(), "status=0 reply=0 counter=0 login=0\n");
  EXPECT_FALSE(fs::exists(token()));
  // Without a login a send reaches no server and refreshes nothing.
  fs::remove(root_ / "seen.txt");
  r = script("0 Y N SELECT 1\n0 N Y 001I@S@1@HP\n");
  EXPECT_EQ(r.exitCode, 0) << r.output;
  // The server's address is empty without a login, which leaves two spaces between "at" and
  // "with".
  EXPECT_NE(r.output.find("001I: Script done at  with"), std::string::npos) << r.output;
  // The file was removed before this run, so the lines of the first run are not in front. The
  // second line shows the failed send reported to the processor as status 2 and reply 2, while
  // telvic still ends with 0.
  EXPECT_EQ(observations(), "status=0 reply=0 counter=0 login=0\nstatus=2 reply=2 counter=0 login=0\n");
  EXPECT_FALSE(fs::exists(token()));
  EXPECT_EQ(server->requests().size(), 0u);
  // A megabyte of SQL is carried whole.
  auto big = loginServer();
  // This login makes the next script's send go to a server; the part above ran without one.
  ASSERT_EQ(login(big->port()).exitCode, 0);
  r = script("0 Y N " + std::string(1 << 20, 'x') + "\n0 N Y\n");
  EXPECT_EQ(r.exitCode, 0) << r.output.substr(0, 200);
  ASSERT_EQ(big->requests().size(), 2u);
  // The SQL alone is 1048576 bytes and the request elements come on top, so a body that is not
  // larger has been cut.
  EXPECT_GT(big->requests()[1].body.size(), size_t{1} << 20);
}

TEST_F(Telvic, SampleProcessorsAndAnEmptyPassword) {
  auto server = loginServer();
  ASSERT_EQ(login(server->port(), "").exitCode, 0);
  std::string at = "http://127.0.0.1:" + std::to_string(server->port());
  // The quote in the name must be doubled inside the SQL literal: O'Brien becomes 'O''Brien' in
  // the first query.
  ProgramRun r = run({"listSituations", "-n", "O'Brien"});
  EXPECT_EQ(r.exitCode, 0) << r.output;
  EXPECT_NE(r.output.find("001I: Situations listed from " + at + "."), std::string::npos)
      << r.output;
  auto seen = server->requests();
  // The login and the two queries of listSituations.
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_NE(seen[1].body.find("FROM Y6HUB.ISITSTSH WHERE ORIGINNODE = 'O''Brien'"),
            std::string::npos) << seen[1].body;
  EXPECT_NE(seen[2].body.find("FROM Y6HUB.TSITSTSH"), std::string::npos);
  EXPECT_NE(seen[2].body.find("<password></password>"), std::string::npos);
  // The login without a password stays valid.
  r = run({"listNodes"});
  EXPECT_EQ(r.exitCode, 0) << r.output;
  EXPECT_NE(r.output.find("001I: Nodes listed from " + at + "."), std::string::npos);
  // The count goes from three to four: listNodes sends one query and uses the kept login instead
  // of logging in again.
  ASSERT_EQ(server->requests().size(), 4u);
  EXPECT_NE(server->requests()[3].body.find("<sql>SELECT NODE, Y6ONLINE FROM Y6HUB.INODESTS</sql>"),
            std::string::npos);
}

// The first three rows count on no login server behind those ports of the loopback address. The
// failed attempt names the URL that was tried, which shows the defaults: no port gives https and
// 3661, 1920 gives http, and 4000 gives https.
TEST_F(Telvic, LoginOptions) {
  struct Case {
    std::vector<std::string> args;
    int code;
    std::vector<const char*> shows;
    // Texts that must be absent; they show that the other protocol was not tried as well.
    std::vector<const char*> lacks;
  } cases[] = {
      {{"-s", "127.0.0.1"}, 4, {"003E", "https://127.0.0.1:3661"}, {"http://"}},
      {{"-s", "127.0.0.1:1920"}, 4, {"http://127.0.0.1:1920"}, {"https://"}},
      {{"-s", "127.0.0.1:4000"}, 4, {"https://127.0.0.1:4000"}, {"http://"}},
      {{"-s", "HTTP://127.0.0.1"}, 1, {"002E: Protocol HTTP:// is not"}, {}},
      {{"-s", "127.0.0.1:0"}, 1, {"009E: Port 0 is not"}, {}},
      {{"-s", "127.0.0.1", "-t", "1441"}, 1, {"010E: Time-out 1441"}, {}},
      {{"-t"}, 1, {"002E", "001E: A server must be given"}, {}},
      {{"-s", "127.0.0.1", "-x"}, 1, {"001E: Option -x"}, {}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args{"login"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    // The rows expecting 4 must get as far as connecting, which takes a user and a password. The
    // others are refused for their options before that.
    if (c.code == 4) args.insert(args.end(), {"-u", "a", "-p", "b"});
    ProgramRun r = run(args);
    EXPECT_EQ(r.exitCode, c.code) << r.output;
    for (const char* s : c.shows) EXPECT_NE(r.output.find(s), std::string::npos) << r.output;
    for (const char* s : c.lacks) EXPECT_EQ(r.output.find(s), std::string::npos) << r.output;
    EXPECT_FALSE(fs::exists(token()));
  }
}

TEST_F(Telvic, LoginPromptsWritesTokenAndRefreshes) {
  auto server = loginServer();
  std::string at = "http://127.0.0.1:" + std::to_string(server->port());
  // With no value after -p the password is read from standard input.
  ProgramRun r = run({"login", "-s", at, "-u", "admin", "-p"}, "se<cret\n");
  EXPECT_EQ(r.exitCode, 0) << r.output;
  EXPECT_NE(r.output.find("007I: User admin is logged in to " + at), std::string::npos);
  EXPECT_NE(r.output.find("008W"), std::string::npos);
  EXPECT_EQ(r.output.find("se<cret"), std::string::npos);
  ASSERT_EQ(server->requests().size(), 1u);
  EXPECT_NE(server->requests()[0].body.find("<password>se&lt;cret</password>"), std::string::npos);
  // Here -p is followed by another option: telvic must prompt, not take "-u" as the password.
  r = run({"login", "-s", at, "-p", "-u", "named"}, "pw\n");
  EXPECT_EQ(r.exitCode, 0) << r.output;
  EXPECT_NE(server->requests()[1].body.find("<userid>named</userid><password>pw</password>"),
            std::string::npos);
  struct stat status{};
  ASSERT_EQ(stat(token().c_str(), &status), 0);
  // The mask drops the file type bits. The token and the key that decrypts it must both be
  // readable by their owner alone.
  EXPECT_EQ(status.st_mode & 0777, 0600u);
  fs::path key = token();
  key.replace_extension(".key");
  ASSERT_EQ(stat(key.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0600u);

  // The next subcommand moves the end: a token ending in 100 s is good for its time-out after.
  long now = static_cast<long>(time(nullptr));
  SecurityToken t{"http://", "127.0.0.1", std::to_string(server->port()), "named",
                  std::to_string(now), std::to_string(now + 100), "10", "pw", true};
  // Written through the token module in this process, replacing the token of the login above.
  ASSERT_EQ(writeSecurityToken(t), 0);
  EXPECT_EQ(script("0 N Y\n").exitCode, 0);
  EXPECT_EQ(observations(), "status=0 reply=0 counter=0 login=1\n");
  SecurityToken back;
  ASSERT_EQ(IsAuthorized(&back), 0);
  // The time-out of 10 is in minutes, so a refreshed end lies about 600 s ahead and passes, while
  // the untouched end at now + 100 fails.
  EXPECT_GE(std::stol(back.end), now + 590);

  // A 0x07 in the password would shift the token's fields: refused.
  EXPECT_EQ(run({"login", "-s", at, "-u", "a", "-p", "x\x07y"}).exitCode, 1);
}

TEST_F(Telvic, PastTokenIsDroppedAndLogout) {
  long now = static_cast<long>(time(nullptr));
  // Ended one second ago, so the next subcommand must treat it as no login and delete the file.
  SecurityToken past{"https://", "127.0.0.1", "3661", "admin", std::to_string(now - 700),
                     std::to_string(now - 1), "10", "", false};
  ASSERT_EQ(writeSecurityToken(past), 0);
  EXPECT_EQ(script("0 N Y\n").exitCode, 0);
  EXPECT_EQ(observations(), "status=0 reply=0 counter=0 login=0\n");
  EXPECT_FALSE(fs::exists(token()));

  // Written again because the script run has just removed it. Logging out of an expired login
  // still succeeds; the second logout finds no token and ends with 2.
  ASSERT_EQ(writeSecurityToken(past), 0);
  ProgramRun r = run({"logout"});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_NE(r.output.find("001I: The login of admin at https://127.0.0.1:3661 had already expired"),
            std::string::npos) << r.output;
  r = run({"logout"});
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_NE(r.output.find("012E"), std::string::npos);

  // Differs from the expired token in its end alone, so the other message can come only from that.
  SecurityToken good = past;
  good.end = std::to_string(now + 600);
  ASSERT_EQ(writeSecurityToken(good), 0);
  r = run({"logout"});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_NE(r.output.find("002I: User admin is logged out of https://127.0.0.1:3661"),
            std::string::npos);
  // Logout removes the token but leaves the key file in place.
  fs::path key = token();
  key.replace_extension(".key");
  EXPECT_TRUE(fs::exists(key));

  // Contents the token module did not write. They overwrite the file directly, so a row does not
  // depend on what the previous one left behind.
  struct Case {
    const char* what;
    std::string content;
    int code;
    const char* shows;
  } cases[] = {
      {"foreign", std::string(100, 'q'), 2, "013E"},
      {"truncated", "CRY2\x01\x01", 2, "013E"},
      {"empty", "", 8, "013E"},
  };
  // A token that decrypts but whose end is not a number.
  SecurityToken damaged = good;
  damaged.end = "12x";
  ASSERT_EQ(writeSecurityToken(damaged), 0);
  r = run({"logout"});
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_NE(r.output.find("019E"), std::string::npos) << r.output;
  // Although it ends with 2, logout has removed the damaged token, so the user is not stuck with
  // it.
  EXPECT_FALSE(fs::exists(token()));
  for (const Case& c : cases) {
    writeFile(token(), c.content);
    r = run({"logout"});
    EXPECT_EQ(r.exitCode, c.code) << c.what;
    EXPECT_NE(r.output.find(c.shows), std::string::npos) << c.what << r.output;
    // An empty token stays and every subcommand then ends with 8.
    if (c.code == 8) {
      EXPECT_EQ(script("0 N Y\n").exitCode, 8);
    }
  }
}

TEST_F(Telvic, HttpsAndServerReplies) {
  ASSERT_TRUE(makeTestCertificates(root_));
  StubHttpServer tls([](const StubRequest&) { return StubReply{200, kSuccess}; },
                     (root_ / "server.pem").string(), (root_ / "server.key").string());
  // The test certificates are made for this run, so telvic trusts them only when told of their CA
  // through this variable.
  std::string ca = "ZAF_HTTP_CAFILE=" + (root_ / "ca.pem").string();
  std::string at = "https://127.0.0.1:" + std::to_string(tls.port());
  ProgramRun r = run({"login", "-s", at, "-u", "a", "-p", "b"}, "", {ca});
  EXPECT_EQ(r.exitCode, 0) << r.output;
  // The 008W warning that a login over plain http prints must not appear over https.
  EXPECT_EQ(r.output.find("008W"), std::string::npos);
  // Without the CA the certificate is not trusted.
  EXPECT_EQ(run({"login", "-s", at, "-u", "a", "-p", "b"}).exitCode, 4);

  // An https failure does not fall back to plain http on its own.
  auto plain = loginServer();
  // No protocol is given, so the port decides and https is tried against a server that speaks
  // plain http. The CA is passed so that a missing one cannot be the cause of the failure.
  r = run({"login", "-s", "127.0.0.1:" + std::to_string(plain->port()), "-u", "a", "-p", "b"}, "", {ca});
  EXPECT_EQ(r.exitCode, 4) << r.output;
  EXPECT_EQ(plain->requests().size(), 0u);

  struct Case {
    int status;
    const char* body;
    int code;
    const char* shows;
  } cases[] = {
      {202, "", 4, "003E"},
      {200, "<Date>2025-01-01</Date>", 2, "006E"},
      {500, "<faultstring>Request Failure</faultstring>", 4, "003E"},
      {200, "", 4, "003E"},  // a body above the reply bound, made below
  };
  for (const Case& c : cases) {
    // A 200 reply with expected code 4 marks the oversized row, whose empty body is replaced by 5
    // MiB here.
    std::string body = c.status == 200 && c.code == 4 ? std::string(5 << 20, 'x') : c.body;
    // The handler refers to `body` and `c`, which must outlive the server. Declared after them,
    // the server is destroyed first.
    StubHttpServer server([&](const StubRequest&) { return StubReply{c.status, body}; });
    r = login(server.port());
    EXPECT_EQ(r.exitCode, c.code) << c.status << " " << r.output.substr(0, 200);
    EXPECT_NE(r.output.find(c.shows), std::string::npos) << r.output.substr(0, 200);
  }
}

// Returns the command's standard output, or an empty string if it cannot be started. For the
// polling callers that simply means the text is not there yet.
std::string commandOutput(const std::string& command) {
  std::string out;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof(buffer), pipe)) > 0) out.append(buffer, n);
    pclose(pipe);
  }
  return out;
}

// Polls `condition` until it holds or 20 seconds have passed.
template <typename Condition>
bool waitFor(Condition condition) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // The condition is tested before the deadline, so it runs at least once, and a slow check may
  // overrun the 20 seconds.
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

// Input through a pipe has no echo to suppress, so telvic runs inside a tmux pane and the test
// reads what the terminal shows.
TEST_F(Telvic, TypedPasswordIsNotEchoedOnATerminal) {
  auto server = loginServer();
  // A socket name of its own keeps this apart from a tmux server the user may be running, and
  // /dev/null keeps out the user's configuration.
  std::string tmux = "tmux -L telvic_e2e_" + std::to_string(getpid()) + " -f /dev/null ";
  // The settings go into the command line through env because tmux starts telvic, not run(). There
  // is no -p, so telvic prompts.
  std::string command = std::string("env ZEWFILEPATH=") + files_.string() + " USERPROFILE=" +
                        home_.string() + " TELVIC_TIMEOUT=1 " + TELVIC_PATH +
                        " login -s http://127.0.0.1:" + std::to_string(server->port()) +
                        " -u admin";
  // remain-on-exit keeps the pane after telvic ends; otherwise its last output would be gone
  // before it is captured. The escaped semicolon gets past the shell and separates two tmux
  // commands, so the option is set in the same call that starts the session.
  ASSERT_EQ(std::system((tmux + "new-session -d -x 120 -y 30 '" + command + "' \\; "
                         "set-option remain-on-exit on").c_str()),
            0);
  // The whole history: a line may have left the visible screen.
  std::string capture = tmux + "capture-pane -p -S -";
  // Keys sent before the prompt could be echoed by the terminal itself and fail the test wrongly.
  EXPECT_TRUE(waitFor([&] { return commandOutput(capture).find("Password:") != std::string::npos; }));
  std::system((tmux + "send-keys hunter2 Enter").c_str());
  EXPECT_TRUE(waitFor([&] { return commandOutput(capture).find("007I") != std::string::npos; }));
  std::string screen = commandOutput(capture);
  // Stops tmux before the checks below, since a failing ASSERT returns at once and would leave the
  // server running.
  std::system((tmux + "kill-server").c_str());
  EXPECT_EQ(screen.find("hunter2"), std::string::npos) << screen;
  ASSERT_EQ(server->requests().size(), 1u);
  // Shows that the keys did reach telvic; without this, a password that was never typed would pass
  // the echo check too.
  EXPECT_NE(server->requests()[0].body.find("<password>hunter2</password>"), std::string::npos);
}

TEST_F(Telvic, LocalizedHelp) {
  // Lies under "de" while the rows ask for de_DE, so finding it shows the fallback from the locale
  // to its language. The file name is in lower case, which lets listNodes and LISTNODES both find
  // it. The literal is split before "e" because e is a hex digit and would extend \x9f.
  writeFile(files_ / "de" / "zewlistnodesHlp.xml",
            helpFile("<Message>Knoten auflisten: Gr\xc3\xbc\xc3\x9f" "e</Message>"));
  writeFile(files_ / "de_DE" / "zewemptyHlp.xml", "");
  writeFile(files_ / "en_US" / "zewnomessageHlp.xml", helpFile("<Other>x</Other><More>y</More>"));
  // The line break and indentation inside the message must come out as one space, and the nested
  // elements on lines of their own.
  writeFile(files_ / "en_US" / "zewnestedHlp.xml",
            helpFile("<Title>t</Title><Message>Top\n   text<a>one</a><b>two</b></Message>"));
  std::string de = "LANG=de_DE.UTF-8";
  // The output is compared whole. The ISO-8859-1 row expects the UTF-8 bytes c3 bc and c3 9f
  // converted to the single bytes fc and df.
  struct Case {
    std::vector<std::string> args;
    std::string locale;
    int code;
    std::string output;
  } cases[] = {
      {{"help", "listNodes"}, de, 1, "\nKnoten auflisten: Gr\xc3\xbc\xc3\x9f" "e\n"},
      {{"help", "LISTNODES"}, "LANG=de_DE.ISO-8859-1", 1, "\nKnoten auflisten: Gr\xfc\xdf" "e\n"},
      {{"help", "logout"}, de, 1, "\nlogout: forget the kept login.\n"},
      {{"help", "logout"}, "LANG=en_US.UTF-8", 1, "\nlogout: forget the kept login.\n"},
      {{"help", "nested"}, "", 1, "\n\tTop text\none\ntwo\n"},
      {{"help", "nomessage"}, "", 1, ""},
      {{"help", "empty"}, de, 8, "021E: The help file for empty is empty.\n"},
      {{"help", "missing"}, de, 9, "004E: No help is available for missing.\n"},
  };
  for (const Case& c : cases) {
    // An empty locale passes no LANG at all, rather than an empty one; the help is then found
    // under en_US.
    ProgramRun r = run(c.args, "", c.locale.empty() ? std::vector<std::string>{}
                                                    : std::vector<std::string>{c.locale});
    EXPECT_EQ(r.exitCode, c.code) << c.args[1];
    EXPECT_EQ(r.output, c.output) << c.args[1];
  }
  // With the summary gone "?" ends with 9, where ExitCodes gets 1 and the usage text.
  fs::remove(files_ / "en_US" / "zewsummaryHlp.xml");
  ProgramRun r = run({"?"});
  EXPECT_EQ(r.exitCode, 9);
  EXPECT_NE(r.output.find("011E"), std::string::npos);
}

}  // namespace
