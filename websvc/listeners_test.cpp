// Listeners, dispatch and file serving over real HTTP on 127.0.0.1: hubs made here, their
// listeners started in this process on free ports.
#include "websvc/listeners.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "platform/base/fault.h"
#include "platform/datahub/testsupport/raw_http.h"
#include "platform/trace/trace.h"
#include "websvc/served_directory.h"
#include "websvc/testsupport/listening_hubs.h"

namespace fs = std::filesystem;

namespace {

// Compared with the whole reply body, so a changed blank or tag in the page fails the test.
// RoutingTable expects this page for the query "actionable", which begins with "action" but has no
// "=" after it.
const char kErrorPage400[] =
    "<HTML><TITLE>Error</TITLE><BODY><H1>Error 400</H1><P>Invalid or missing action in query "
    "string.</P></BODY></HTML>";
const char kErrorPage401[] =
    "<HTML><TITLE>Error</TITLE><BODY><H1>Error 401</H1><P>User ID and password required.</P>"
    "</BODY></HTML>";

// Without a line end, find answers npos and the whole reply comes back, so an error text from
// rawExchange shows up in the failed comparison.
std::string status(const std::string& reply) { return reply.substr(0, reply.find("\r\n")); }
// The 4 skips the blank line that ends the headers. A reply without one gives an empty body, the
// same as a reply whose body is empty.
std::string body(const std::string& reply) {
  size_t end = reply.find("\r\n\r\n");
  return end == std::string::npos ? "" : reply.substr(end + 4);
}

// A served directory of its own for each test.
class ServedDirectory {
 public:
  // The process id and the counter keep parallel runs and successive tests apart; remove_all
  // clears what an earlier process with the same id left. The served directory is "html", one
  // level below root_, so that a test can put files beside it that must not be reachable.
  // Construct this before the hubs: they then stop before the destructor deletes the files.
  ServedDirectory() {
    root_ = fs::temp_directory_path() /
            ("websvc_served_" + std::to_string(::getpid()) + "_" + std::to_string(counter_++));
    fs::remove_all(root_);
    fs::create_directories(root_ / "html");
    WSQL_Set_Directory((root_ / "html").c_str());
  }
  ~ServedDirectory() { fs::remove_all(root_); }
  fs::path html() const { return root_ / "html"; }
  fs::path outside() const { return root_; }
  // Hands the content back so that a test can keep it as the expected reply. An empty `where`
  // means the served directory, and a name such as "sub/page.html" gets its directory made first.
  std::string write(const std::string& name, const std::string& content,
                    const fs::path& where = {}) {
    fs::path path = (where.empty() ? html() : where) / name;
    fs::create_directories(path.parent_path());
    // The stream is a temporary: it is flushed and closed at the end of this statement, so the
    // file is complete before a request can ask for it.
    std::ofstream(path, std::ios::binary) << content;
    return content;
  }

 private:
  static inline int counter_ = 0;
  fs::path root_;
};

// Bytes in which a lost, repeated or shifted block shows. With i * 7 alone the text would repeat
// after 256 bytes; i / 251 breaks that: index 0 gives 0, index 256 gives (1792 + 1) & 0xFF = 1.
// Zero bytes occur too, so code that treats the text as a C string is caught.
std::string patterned(size_t size) {
  std::string text(size, '\0');
  for (size_t i = 0; i < size; ++i) text[i] = static_cast<char>((i * 7 + i / 251) & 0xFF);
  return text;
}

TEST(Listeners, RoutingTable) {
  ServedDirectory served;
  served.write("index.htm", "<p>index</p>");
  // The layer keeps a connection whose request line it refused until it has been idle a while.
  ZAQ1_Settings settings = ZAQ1_CurrentSettings();
  settings.idleTimeoutSeconds = 1;
  ZAQ1_SetSettings(settings);
  // The hub is named "Route" and the requests say "/route": the match must ignore case.
  ListeningHubs hubs({{"HUB1", "Route", "routehub"}});
  ZAQ1_ClearSettings();
  // The rows pin what selects a data action: the query has to begin with "action=" in lower case.
  // "x=action" and "Action=start" are served as plain files, while "actionable" is an error. The
  // method counts too: lower-case "post" is refused, and DELETE and OPTIONS get the file as GET
  // does.
  struct Case {
    const char* request;
    const char* status;
    const char* body;  // null: not compared
    bool soapFault;
  } cases[] = {
      {"POST /route/x HTTP/1.1\r\nContent-Type: text/xml\r\nContent-Length: 9\r\n\r\n<a>b</a>\n",
       "HTTP/1.1 200 OK", nullptr, true},
      {"post /route/x HTTP/1.1\r\nContent-Length: 0\r\n\r\n", "HTTP/1.1 400 Bad Request", "",
       false},
      // A data action without credentials is challenged.
      {"GET /route/index.htm?action=start&table=T HTTP/1.1\r\n\r\n", "HTTP/1.1 401 Unauthorized",
       kErrorPage401, false},
      {"GET /route/index.htm?actionable HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request",
       kErrorPage400, false},
      {"PUT /route/index.htm?action=insert HTTP/1.1\r\nContent-Length: 0\r\n\r\n",
       "HTTP/1.1 401 Unauthorized", kErrorPage401, false},
      {"HEAD /route/index.htm?action=start HTTP/1.1\r\n\r\n", "HTTP/1.1 401 Unauthorized", "",
       false},
      {"GET /route/index.htm?x=action HTTP/1.1\r\n\r\n", "HTTP/1.1 200 OK", "<p>index</p>", false},
      {"GET /route/index.htm?Action=start HTTP/1.1\r\n\r\n", "HTTP/1.1 200 OK", "<p>index</p>",
       false},
      {"DELETE /route/index.htm HTTP/1.1\r\n\r\n", "HTTP/1.1 200 OK", "<p>index</p>", false},
      {"OPTIONS /route/index.htm HTTP/1.1\r\n\r\n", "HTTP/1.1 200 OK", "<p>index</p>", false},
  };
  for (const Case& c : cases) {
    std::string request = c.request;
    // Puts the two headers right after the request line, before the row's own headers. HTTP/1.1
    // requires Host, and "Connection: close" asks the server to end the connection after its
    // reply.
    request.insert(request.find("\r\n") + 2, "Host: t\r\nConnection: close\r\n");
    std::string reply = rawExchange(hubs.port(), request);
    EXPECT_EQ(status(reply), c.status) << c.request;
    if (c.body != nullptr) {
      EXPECT_EQ(body(reply), c.body) << c.request;
    }
    if (c.soapFault) {
      // The hub is in no registry: the SOAP request stops at its first contact.
      EXPECT_NE(body(reply).find("<faultcode>SOAP-ENV:Client</faultcode>\n<faultstring>Unable to "
                                 "contact VHX server.</faultstring>"),
                std::string::npos)
          << reply;
      EXPECT_NE(reply.find("Content-Type: text/xml"), std::string::npos);
      EXPECT_NE(reply.find("Cache-Control: no-cache"), std::string::npos);
    }
  }
}

TEST(Listeners, FilesTable) {
  ServedDirectory served;
  // Set before the listeners start and unset after they stop, so that the environment doesn't
  // change while a worker may read it. The request for "zafxhubs.xml" must then be answered from
  // "real-hubs.xml".
  ASSERT_EQ(setenv("ZAF_HUB_FILE", "real-hubs.xml", 1), 0);
  std::string index = served.write("index.htm", "<p>index</p>");
  // Three start pages with different texts tell the cases apart: "/soap/" gets default.htm, while
  // "/" and the unknown "/other" get zafhsoap.htm.
  std::string byDefault = served.write("default.htm", "<p>default</p>");
  std::string home = served.write("zafhsoap.htm", "<p>home</p>");
  std::string hubList = served.write("real-hubs.xml", "<ENTERPRISE/>");
  // Two dots in the name: the expected type is application/octet-stream, not the text/xml that a
  // look at the last suffix would give.
  std::string dotted = served.write("a.b.xml", "ab");
  std::string empty = served.write("empty.txt", "");
  // 10239, 10240 and 20478 bytes: a copy loop working in pieces of 10239 ends here on an exactly
  // full piece, on a piece of one byte, and on a second full piece.
  std::string one = served.write("one.zav", patterned(10239));
  std::string onePlus = served.write("oneplus.bin", patterned(10240));
  std::string two = served.write("two.pdf", patterned(2 * 10239));
  served.write("secret.htm", "secret", served.outside());
  // The link has a harmless name inside the served directory but leads outside it, so a check of
  // the name's text alone would let it through.
  fs::create_symlink(served.outside() / "secret.htm", served.html() / "link.htm");
  fs::create_directories(served.html() / "sub");
  std::string nested = served.write("sub/page.html", "<p>nested</p>");
  std::string noDot = served.write("readme", "plain");
  std::string styles = served.write("s.css", "p{}");
  std::string data = served.write("d.xsl", "<x/>");
  std::string wsdl = served.write("w.wsdl", "<w/>");
  std::string xul = served.write("u.xul", "<u/>");
  std::string text = served.write("t.txt", "t");
  std::string picture = served.write("p.jpg", "jpg");
  // This file exists, so its row shows that the leading dot refuses it, not a failed lookup.
  served.write("sub/.secret", "secret");

  ListeningHubs hubs({{"HUB1", "SOAP", "soaphub"}});
  httplib::Client client("127.0.0.1", hubs.port());
  struct Case {
    const char* path;
    // 200 in all rows, error pages included: the status can't tell a served file from a refusal,
    // the page text does.
    int status;
    const char* contentType;
    const std::string* content;  // null: an error page
    const char* pageText;
  } cases[] = {
      {"/soap/Index.HTM", 200, "text/html", &index, nullptr},
      {"/soap/", 200, "text/html", &byDefault, nullptr},
      {"/other/index.htm", 200, "text/html", &home, nullptr},
      {"/", 200, "text/html", &home, nullptr},
      {"/soap/zafxhubs.xml", 200, "text/xml", &hubList, nullptr},
      {"/soap/a.b.xml", 200, "application/octet-stream", &dotted, nullptr},
      {"/soap/empty.txt", 200, "text/plain", &empty, nullptr},
      {"/soap/one.zav", 200, "text/plain", &one, nullptr},
      {"/soap/oneplus.bin", 200, "application/octet-stream", &onePlus, nullptr},
      {"/soap/two.pdf", 200, "application/pdf", &two, nullptr},
      {"/soap/sub/page.html", 200, "text/html", &nested, nullptr},
      {"/soap/readme", 200, "text/plain", &noDot, nullptr},
      {"/soap/s.css", 200, "text/css", &styles, nullptr},
      {"/soap/d.xsl", 200, "text/xml", &data, nullptr},
      {"/soap/w.wsdl", 200, "text/xml", &wsdl, nullptr},
      {"/soap/u.xul", 200, "text/xml", &xul, nullptr},
      {"/soap/t.txt", 200, "text/plain", &text, nullptr},
      {"/soap/p.jpg", 200, "application/octet-stream", &picture, nullptr},
      {"/soap/.hidden", 200, "text/html", nullptr, "Illegal filename specified"},
      {"/soap/sub/.secret", 200, "text/html", nullptr, "Illegal filename specified"},
      {"/soap/../secret.htm", 200, "text/html", nullptr, "Illegal filename specified"},
      {"/soap/%2e%2e/secret.htm", 200, "text/html", nullptr, "Illegal filename specified"},
      {"/soap/sub/..%2F..%2Fsecret.htm", 200, "text/html", nullptr, "Illegal filename specified"},
      {"/soap/link.htm", 200, "text/html", nullptr, "Illegal filename specified"},
      {"/soap/sub", 200, "text/html", nullptr, "<H3>File <EM>sub</EM> not found</H3>"},
      {"/soap/missing.htm", 200, "text/html", nullptr,
       "<HTML><HEAD><TITLE>File missing.htm not found</TITLE></HEAD><BODY><H3>File "
       "<EM>missing.htm</EM> not found</H3> </BODY></HTML>"},
      {"/soap/<b>x&y.htm", 200, "text/html", nullptr,
       "<TITLE>File &lt;b&gt;x&amp;y.htm not found</TITLE>"},
  };
  for (const Case& c : cases) {
    auto reply = client.Get(c.path);
    ASSERT_TRUE(reply) << c.path;
    EXPECT_EQ(reply->status, c.status) << c.path;
    EXPECT_EQ(reply->get_header_value("Content-Type"), c.contentType) << c.path;
    if (c.content != nullptr) {
      // A plain comparison with the sizes in the message, as EXPECT_EQ would print thousands of
      // binary bytes on a failure.
      EXPECT_TRUE(reply->body == *c.content) << c.path << " differs: " << reply->body.size()
                                             << " bytes against " << c.content->size();
      EXPECT_NE(reply->get_header_value("Last-Modified").find(" GMT"), std::string::npos)
          << c.path;
    } else {
      EXPECT_NE(reply->body.find(c.pageText), std::string::npos) << c.path << ": " << reply->body;
      // Several refused paths contain "secret" themselves, so this fails both when the file leaks
      // and when the page repeats the refused name.
      EXPECT_EQ(reply->body.find("secret"), std::string::npos) << c.path;
    }
  }
  hubs.stop();
  unsetenv("ZAF_HUB_FILE");
}

TEST(Listeners, NotFoundXmlWithStylesheetIsEscaped) {
  ServedDirectory served;
  ListeningHubs hubs({{"HUB1", "soap", "soaphub"}});
  httplib::Client client("127.0.0.1", hubs.port());
  // The value decodes to "><script>x</script>, which would close the href attribute if copied as
  // it is. With an "xsl" parameter the missing file is reported as XML instead of the HTML page.
  auto reply = client.Get("/soap/nothing.htm?xsl=%22%3E%3Cscript%3Ex%3C/script%3E");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->get_header_value("Content-Type"), "text/xml");
  EXPECT_EQ(reply->body,
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<?xml-stylesheet type=\"text/xsl\" href=\"&quot;&gt;&lt;script&gt;x&lt;/script&gt;\" "
            "?>\n<REQUEST>\n<PARMS>\n<error>Not found</error>\n</PARMS>\n</REQUEST>");
}

// One trailing "_ms" is dropped before "_" and the id are added: "a_ms_ms" becomes "a_ms_vhx",
// while "my_ms_host" and "myhost_msx" stay whole. A setting goes before the host and is cut the
// same way; with neither, the id stands alone.
TEST(Listeners, ServicePointNames) {
  struct Case {
    const char* setting;
    const char* id;
    const char* host;
    std::string name;
  } cases[] = {
      {nullptr, "vhx", "myhost", "myhost_vhx"},
      {nullptr, "vhx", "myhost_ms", "myhost_vhx"},
      {nullptr, "vhx", "my_ms_host", "my_ms_host_vhx"},
      {nullptr, "vhx", "myhost_msx", "myhost_msx_vhx"},
      {nullptr, "vhx", "a_ms_ms", "a_ms_vhx"},
      {nullptr, "vhx", nullptr, "vhx"},
      {nullptr, "vhx", "", "vhx"},
      {"point_ms", "vhx", "myhost", "point_vhx"},
      {"point", "id", "myhost", "point_id"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(servicePointName(c.setting, c.id, c.host), c.name)
        << (c.setting ? c.setting : "-") << " " << (c.host ? c.host : "-");
  }
  // The setting is used while shorter than 253 less the id's length, else the host text.
  std::string fits(249, 'p'), tooLong(250, 'p');
  // For "vhx" the limit is 253 - 3 = 250: 249 characters are used and give 249 + 1 + 3 = 253 in
  // all, 250 are passed over for the host.
  EXPECT_EQ(servicePointName(fits.c_str(), "vhx", "host"), fits + "_vhx");
  EXPECT_EQ(servicePointName(tooLong.c_str(), "vhx", "host"), "host_vhx");
  std::string longHost(400, 'h');
  // Just the upper bound is fixed here, not how an overlong host is shortened.
  EXPECT_LE(servicePointName(nullptr, "vhx", longHost.c_str()).size(), 253u);
}

TEST(Listeners, PublishedWithTheServicePointAndHubOrder) {
  ServedDirectory served;
  ASSERT_EQ(setenv("ZAQ_SERVICEPOINT", "webpoint_ms", 1), 0);
  ListeningHubs hubs({{"HUB1", "one", "a1"}, {"HUB2", "two", "a2"}});
  // Unset before the name is looked at, so the expected "webpoint_vhx" has to come from the start
  // of the listeners.
  unsetenv("ZAQ_SERVICEPOINT");
  EXPECT_EQ(hubs.address(0).servicePointName, "webpoint_vhx");
  EXPECT_NE(hubs.port(0), hubs.port(1));
  // A nonzero handle marks a running listener; the stop must put it back to 0 for both hubs.
  EXPECT_NE(hubs.hub(0).listenerHandle().load(), 0u);
  EXPECT_EQ(hubs.stop(), 0);
  EXPECT_EQ(hubs.hub(0).listenerHandle().load(), 0u);
  EXPECT_EQ(hubs.hub(1).listenerHandle().load(), 0u);
}

TEST(Listeners, EmptyHubListStartsNothingAndStopAnswers2) {
  LinkedList empty;
  WSQL_Set_Hub_List(&empty);
  EXPECT_EQ(WSQL_ZAQ_StartServers(), 0);
  EXPECT_EQ(WSQL_ZAQ_StopServer(), 2);
  // The list is a local of this test and must not stay registered after it. A null list has to
  // give the same answer as an empty one.
  WSQL_Set_Hub_List(nullptr);
  EXPECT_EQ(WSQL_ZAQ_StopServer(), 2);
}

TEST(Listeners, ThrowingHandlerAnswers8AndTheListenerGoesOn) {
  ServedDirectory served;
  served.write("index.htm", "ok");
  std::vector<std::string> lines;
  std::mutex linesMutex;
  // The sink can be called from worker threads while the test runs, hence the mutex around
  // `lines`.
  LOQ1_SetSink([&](unsigned, const std::string& line) {
    std::lock_guard<std::mutex> lock(linesMutex);
    lines.push_back(line);
  });
  LOQ1_Configure("error");
  // Fails inside the dispatch in two ways, by a raised condition and by a C++ exception, since
  // both must be stopped before they leave it.
  WSQL_SetRequestProbe([](HttpResponse& writer) {
    if (std::string(writer.getPathInfo()).find("fault") != std::string::npos) HOP1__Raise(0x1234);
    if (std::string(writer.getPathInfo()).find("throw") != std::string::npos) {
      throw std::runtime_error("broken");
    }
  });
  {
    // The inner block ends the hubs before the probe and the sink are taken away and the lines are
    // counted.
    ListeningHubs hubs({{"HUB1", "soap", "faulthub"}});
    httplib::Client client("127.0.0.1", hubs.port());
    for (const char* path : {"/soap/fault", "/soap/throw"}) {
      auto failed = client.Get(path);
      ASSERT_TRUE(failed);
      EXPECT_EQ(failed->status, 400);  // the request was left unanswered
      auto after = client.Get("/soap/index.htm");
      ASSERT_TRUE(after);
      EXPECT_EQ(after->body, "ok");
    }
    // The status the dispatch answers to the layer, seen directly.
    ZAQ1_HeaderTable table{};
    table.values[kZaq1HeaderPathInfo] = "/soap/fault";
    ZAQ1_Request request{};
    request.headers = &table;
    request.context = &hubs.hub();
    EXPECT_EQ(default_service(&request), 8);
  }
  WSQL_SetRequestProbe({});
  LOQ1_Configure(nullptr);
  // The sink refers to locals of this test, so it has to be replaced before they go.
  LOQ1_SetSink({});
  std::lock_guard<std::mutex> lock(linesMutex);
  int systemErrors = 0;
  for (auto& line : lines) {
    if (line.find("System Error Request /soap/") != std::string::npos &&
        line.find(" for faulthub") != std::string::npos) {
      ++systemErrors;
    }
  }
  // Two failures over HTTP and one from the direct call; the good requests for index.htm must add
  // none.
  EXPECT_EQ(systemErrors, 3);
}

TEST(Listeners, StopWithRequestsInFlight) {
  ServedDirectory served;
  served.write("slow.htm", "slow page");
  std::mutex mutex;
  std::condition_variable changed;
  int inside = 0;
  bool release = false;
  // Holds a request for slow.htm inside the dispatch until `release` is set. Waiting gives up the
  // mutex, so all three requests can get in and be counted.
  WSQL_SetRequestProbe([&](HttpResponse& writer) {
    if (std::string(writer.getPathInfo()) != "/soap/slow.htm") return;
    std::unique_lock<std::mutex> lock(mutex);
    ++inside;
    changed.notify_all();
    changed.wait(lock, [&] { return release; });
  });
  ListeningHubs hubs({{"HUB1", "soap", "slowhub"}});
  int port = hubs.port();
  // One element for each caller thread, written without a lock and read after the joins.
  std::vector<std::string> bodies(3);
  std::vector<std::thread> callers;
  for (size_t i = 0; i < bodies.size(); ++i) {
    callers.emplace_back([&, i] {
      httplib::Client client("127.0.0.1", port);
      auto reply = client.Get("/soap/slow.htm");
      if (reply) bodies[i] = reply->body;
    });
  }
  {
    std::unique_lock<std::mutex> lock(mutex);
    // Stopping before all three are inside would test refused connections instead of requests in
    // flight. The time limit turns a request that never arrives into a failure instead of a hang.
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(20), [&] { return inside == 3; }));
  }
  // The stop returns once the listening socket is gone; the requests inside keep their workers
  // and are answered after it.
  EXPECT_EQ(WSQL_ZAQ_StopServer(), 0);
  EXPECT_EQ(rawExchange(port, "GET /soap/slow.htm HTTP/1.0\r\n\r\n", 5), "connect failed");
  {
    std::lock_guard<std::mutex> lock(mutex);
    // Set under the mutex: otherwise a worker could test the flag, miss the notification and then
    // sleep for good.
    release = true;
  }
  changed.notify_all();
  for (auto& caller : callers) caller.join();
  hubs.stop();
  // The probe refers to the mutex and flags of this test; by now the callers are joined, so none
  // of their requests is still waiting in it.
  WSQL_SetRequestProbe({});
  for (const std::string& b : bodies) EXPECT_EQ(b, "slow page");
  EXPECT_EQ(hubs.hub().listenerHandle().load(), 0u);
}

TEST(Listeners, HundredStartAndStopCycles) {
  ServedDirectory served;
  served.write("index.htm", "cycle");
  for (int cycle = 0; cycle < 100; ++cycle) {
    ListeningHubs hubs({{"HUB1", "cycle", "cyclehub"}});
    // Requests go out in cycles 0, 25, 50 and 75; the other 96 stop a listener to which this test
    // sent nothing.
    if (cycle % 25 == 0) {
      httplib::Client client("127.0.0.1", hubs.port());
      auto reply = client.Get("/cycle/index.htm");
      ASSERT_TRUE(reply) << cycle;
      EXPECT_EQ(reply->body, "cycle");
    }
    // ASSERT ends the test at the first failed stop, as later cycles would say little after it.
    ASSERT_EQ(hubs.stop(), 0) << cycle;
  }
}

TEST(Listeners, PostBodyIsReadWholeAndBadInputLeavesTheListenerServing) {
  ServedDirectory served;
  served.write("index.htm", "still here");
  // Filled on the worker thread, read under the mutex.
  std::mutex mutex;
  std::string seen;
  uint32_t seenLength = 0;
  int readStatus = -1;
  WSQL_SetRequestProbe([&](HttpResponse& writer) {
    if (std::string(writer.getRequestMethod()) != "POST") return;
    std::unique_ptr<char[]> body;
    uint32_t length = 0;
    int status = writer.readClient(&body, &length);
    std::lock_guard<std::mutex> lock(mutex);
    readStatus = status;
    seenLength = length;
    // Copied by length, because the posted pattern contains zero bytes.
    if (body) seen.assign(body.get(), length);
  });
  ListeningHubs hubs({{"HUB1", "soap", "bodyhub"}});
  httplib::Client client("127.0.0.1", hubs.port());
  std::string posted = patterned(100000);
  auto reply = client.Post("/soap", posted, "text/xml");
  ASSERT_TRUE(reply);
  {
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_EQ(readStatus, 0);
    EXPECT_EQ(seenLength, posted.size());
    EXPECT_TRUE(seen == posted);
  }
  // What the probe read is gone for the handler, which says so.
  EXPECT_NE(reply->body.find("<faultstring>Unable to extract client data from posted "
                             "request.</faultstring>"),
            std::string::npos)
      << reply->body;
  WSQL_SetRequestProbe({});

  // 25 parameters, "p0=%00&" to "p24=%00&", whose values are an encoded zero byte, with an "&"
  // left over at the end.
  std::string query = "/soap/index.htm?";
  for (int i = 0; i < 25; ++i) query += "p" + std::to_string(i) + "=%00&";
  // An encoded zero in the path, a name of 10240 characters, and the long query. Any status will
  // do as long as a reply arrives; the request after the loop shows that the listener still
  // serves.
  for (const std::string& path : {std::string("/soap/a%00b"), std::string("/soap/") +
                                  std::string(10 * 1024, 'x'), query}) {
    auto bad = client.Get(path.c_str());
    ASSERT_TRUE(bad);
    EXPECT_GT(bad->status, 0);
  }
  auto after = client.Get("/soap/index.htm");
  ASSERT_TRUE(after);
  EXPECT_EQ(after->body, "still here");
}

}  // namespace
