// QV_Get requests per second through the web-services server against a bare cpp-httplib server
// in the same run.
//
// The server side is the whole road of a SOAP request in this process: the data-hub layer's
// listener (cpp-httplib, 8 workers), the dispatch, the SOAP parse, the method completion, the
// request engine with the catalogue of the fixture hub's ATR files, the SQL on the embedded
// fixture hub (SQLite) and the result XML in a SOAP envelope. The request is what telvic's
// listNodes subcommand sends: a QV_Get on Y6HUB.UTCTIME carrying
// "SELECT NODE, Y6ONLINE FROM Y6HUB.INODESTS" (4 rows), for the user SYSADMIN of HUB_ALPHA
// (a hub that does not validate users).
//
// The baseline is a bare cpp-httplib server (the same library, the same 8 workers, the same
// keep-alive and TCP_NODELAY settings) whose handler answers the reply bytes that the real server gave to the
// first request. Both are driven by the same clients: N threads, each with one kept-alive
// cpp-httplib client posting the request again and again for --seconds S (default 2); every
// reply is checked (status 200, the expected length).
//
// Output, one line per thread count (1 and 8):
//   websvc_bench QV_Get threads=<n> server=<rate>/s bare=<rate>/s ratio=<server/bare>
// Options: --seconds S, --threads N (only that count). Exit 1 when a reply was wrong.
//
// Then the memory that hostile requests of no known user take: five bodies of 4 MiB posted at
// once, in three rounds: one with a 280-character entity referenced over a million times in an
// element's text, one with it referenced as often in an attribute value, one of a million empty
// elements, and two of one start tag with some 550,000 empty attributes. Each must be answered
// with the fault "XML parse error". The line gives the resident set before, its peak while they
// are served, and after each round (the heap trimmed, so that the clients' freed buffers do not
// count):
//   websvc_bench hostile bodies=5x4MiB rounds=3 rss_before=<MB> peak=<MB> after=<MB>,<MB>,<MB>
// Exit 1 when the peak reaches 256 MB or a reply is no parse fault.
#include <httplib.h>
#include <malloc.h>
#include <stdlib.h>

#include <fstream>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "framework/base/linked_list.h"
#include "platform/datahub/datahub.h"
#include "platform/hub/testsupport/fixture_hub.h"
#include "platform/trace/trace.h"
#include "websvc/catalog.h"
#include "websvc/hub.h"
#include "websvc/hub_list.h"
#include "websvc/listeners.h"
#include "websvc/request.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kWorkers = 8;

const std::string kRequest =
    "<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\">"
    "<SOAP-ENV:Body><request><QV_Get><userid>SYSADMIN</userid><password>s3cret-pw</password>"
    "<table>Y6HUB.UTCTIME</table><sql>SELECT NODE, Y6ONLINE FROM Y6HUB.INODESTS</sql></QV_Get>"
    "</request></SOAP-ENV:Body></SOAP-ENV:Envelope>";

struct Outcome {
  double rate = 0;
  bool good = true;
};

// `threads` clients, each with one kept-alive connection, post kRequest for `seconds`.
Outcome drive(int port, int threads, double seconds, size_t replyLength) {
  std::atomic<long> done{0};
  std::atomic<bool> good{true};
  std::atomic<bool> stop{false};
  std::vector<std::thread> clients;
  auto started = Clock::now();
  for (int t = 0; t < threads; ++t) {
    clients.emplace_back([&] {
      httplib::Client client("127.0.0.1", port);
      client.set_keep_alive(true);
      client.set_tcp_nodelay(true);  // as curl and browsers do
      client.set_read_timeout(30, 0);
      long mine = 0;
      while (!stop.load(std::memory_order_relaxed)) {
        auto reply = client.Post("//vhx/soap", kRequest, "text/xml");
        if (!reply || reply->status != 200 || reply->body.size() != replyLength) {
          good = false;
          break;
        }
        ++mine;
      }
      done += mine;
    });
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop = true;
  for (auto& client : clients) client.join();
  double elapsed = std::chrono::duration<double>(Clock::now() - started).count();
  return {static_cast<double>(done.load()) / elapsed, good.load()};
}

// A line "<key>: <n> kB" of /proc/self/status, in MB; -1 when not there.
double statusMegabytes(const char* key) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(key, 0) == 0) return std::atof(line.c_str() + std::strlen(key) + 1) / 1024.0;
  }
  return -1;
}

// The bodies of about 4 MiB that no request of a client would hold.
enum class Hostile { kEntityInText, kEntityInAttribute, kEmptyElements, kEmptyAttributes };

// The n-th of the names "a", "b", ..., "Z", "aa", "ba", ...: a name of letters only, short.
std::string shortName(size_t n) {
  static const char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
  std::string name;
  do {
    name += kLetters[n % 52];
    n /= 52;
  } while (n-- > 0);
  return name;
}

std::string hostileBody(Hostile kind) {
  const size_t size = 4170364;
  std::string body;
  body.reserve(size + 256);
  bool entity = kind == Hostile::kEntityInText || kind == Hostile::kEntityInAttribute;
  if (entity) body = "<!DOCTYPE t [<!ENTITY e \"" + std::string(280, 'e') + "\">]>";
  body += "<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\">"
          "<SOAP-ENV:Body><QV_Get><table";
  std::string tail = "</table></QV_Get></SOAP-ENV:Body></SOAP-ENV:Envelope>";
  switch (kind) {
    case Hostile::kEntityInText:
      body += ">";
      break;
    case Hostile::kEntityInAttribute:
      body += " name=\"";
      tail = "\">" + tail;
      break;
    case Hostile::kEmptyElements:
      body += ">";
      break;
    case Hostile::kEmptyAttributes:
      tail = ">" + tail;
      break;
  }
  size_t count = 0;
  while (body.size() + 16 + tail.size() <= size) {
    switch (kind) {
      case Hostile::kEntityInText:
      case Hostile::kEntityInAttribute:
        body += "&e;";
        break;
      case Hostile::kEmptyElements:
        body += "<a/>";
        break;
      case Hostile::kEmptyAttributes:
        body += " " + shortName(count++) + "=\"\"";
        break;
    }
  }
  return body + tail;
}

// Posts the five hostile bodies at once, three rounds, and prints the resident set before, its peak,
// and after each round; false when the peak reaches 256 MB or a reply is no parse fault.
bool hostileBodies(int port) {
  double before = statusMegabytes("VmRSS:");
  { std::ofstream("/proc/self/clear_refs") << "5"; }  // restarts the peak (VmHWM) from now
  std::atomic<bool> good{true};
  std::string afterRounds;
  for (int round = 0; round < 3; ++round) {
    std::vector<std::thread> clients;
    for (Hostile kind : {Hostile::kEntityInText, Hostile::kEntityInAttribute,
                         Hostile::kEmptyElements, Hostile::kEmptyAttributes,
                         Hostile::kEmptyAttributes}) {
      clients.emplace_back([&good, port, kind] {
        httplib::Client client("127.0.0.1", port);
        client.set_read_timeout(60, 0);
        auto reply = client.Post("//vhx/soap", hostileBody(kind), "text/xml");
        if (!reply || reply->body.find("XML parse error") == std::string::npos) good = false;
      });
    }
    for (auto& client : clients) client.join();
    // The clients' own buffers of this process go back too: what stays is what is still held.
    ::malloc_trim(0);
    char after[32];
    std::snprintf(after, sizeof after, "%s%.0fMB", round == 0 ? "" : ",",
                  statusMegabytes("VmRSS:"));
    afterRounds += after;
  }
  double peak = statusMegabytes("VmHWM:");
  std::printf("websvc_bench hostile bodies=5x4MiB rounds=3 rss_before=%.0fMB peak=%.0fMB "
              "after=%s\n",
              before, peak, afterRounds.c_str());
  std::fflush(stdout);
  if (!good) std::fprintf(stderr, "websvc_bench: a hostile body got no parse fault\n");
  if (peak >= 256) std::fprintf(stderr, "websvc_bench: hostile bodies took 256 MB or more\n");
  return good && peak < 256;
}

// The bare baseline: the same library and worker count, one handler answering `reply`.
class BareServer {
 public:
  explicit BareServer(std::string reply) : reply_(std::move(reply)) {
    server_.new_task_queue = [] { return new httplib::ThreadPool(kWorkers); };
    server_.set_keep_alive_timeout(5);
    server_.set_tcp_nodelay(true);
    server_.Post(".*", [this](const httplib::Request&, httplib::Response& response) {
      response.set_header("Cache-Control", "no-cache");
      response.set_content(reply_, "text/xml");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // httplib's stop() does nothing until the listening loop has begun.
    for (int waited = 0; port_ > 0 && !server_.is_running() && waited < 10000; ++waited) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  ~BareServer() {
    server_.stop();
    thread_.join();
  }
  int port() const { return port_; }

 private:
  std::string reply_;
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};

}  // namespace

int main(int argc, char** argv) {
  double seconds = 2;
  int only = 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--seconds") == 0) seconds = std::atof(argv[i + 1]);
    if (std::strcmp(argv[i], "--threads") == 0) only = std::atoi(argv[i + 1]);
  }
  if (seconds <= 0 || seconds > 600) seconds = 2;
  LOQ1_Configure("error");

  // The fixture hub and its catalogue; the request engine; one listener for HUB_ALPHA.
  setenv("QV_ATTRLIB", hub_testing::fixtureDirectory().c_str(), 1);
  hub_testing::FixtureHub fixture;
  ZAQ1_Settings settings;
  settings.workers = kWorkers;
  ZAQ1_SetSettings(settings);
  WSQL_GetCatalog();
  WSQL_Request::initialize();
  WSQL_Hub hub("HUB_ALPHA", "bench", "A");
  LinkedList hubs;
  hubs.AppendEntry(&hub);
  WSQL_Set_Hub_List(&hubs);
  WSQL_ZAQ_StartServers();
  ZAQ1_Address address;
  if (!ZAQ1_WaitPublished("bench", std::chrono::seconds(20), &address)) {
    std::fprintf(stderr, "websvc_bench: the listener did not start\n");
    return 1;
  }

  int status = 0;
  std::string reply;
  {
    httplib::Client client("127.0.0.1", address.port);
    auto first = client.Post("//vhx/soap", kRequest, "text/xml");
    if (first) reply = first->body;
    if (!first || first->status != 200 || reply.find("SOAP-CHK:Success") == std::string::npos ||
        reply.find("<Y6ONLINE>N</Y6ONLINE>") == std::string::npos) {
      std::fprintf(stderr, "websvc_bench: the server's reply is no result of 4 rows:\n%s\n",
                   reply.c_str());
      status = 1;
    }
  }
  if (status == 0) {
    BareServer bare(reply);
    for (int threads : {1, 8}) {
      if (only != 0 && threads != only) continue;
      Outcome server = drive(address.port, threads, seconds, reply.size());
      Outcome baseline = drive(bare.port(), threads, seconds, reply.size());
      std::printf("websvc_bench QV_Get threads=%d server=%.0f/s bare=%.0f/s ratio=%.3f\n", threads,
                  server.rate, baseline.rate, baseline.rate > 0 ? server.rate / baseline.rate : 0);
      std::fflush(stdout);
      if (!server.good || !baseline.good) {
        std::fprintf(stderr, "websvc_bench: a reply was wrong\n");
        status = 1;
      }
    }
  }

  if (status == 0 && !hostileBodies(address.port)) status = 1;

  WSQL_ZAQ_StopServer();
  if (hub.listenerThread().joinable()) hub.listenerThread().join();
  WSQL_Set_Hub_List(nullptr);
  hubs.Clear();
  WSQL_Request::terminate();
  return status;
}
