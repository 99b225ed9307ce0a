// Any bytes as the query string of a data action: the parameters become a parsed request and a
// statement for the fixture hub (a temporary hub made once per process). A statement is never
// longer than 8095 characters, and a select built from client text runs on the hub without
// changing any row: client text cannot turn a select into something else.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "platform/hub/testsupport/fixture_hub.h"
#include "websvc/hub.h"
#include "websvc/parsed_request.h"
#include "websvc/query_requests.h"
#include "websvc/request.h"
#include "websvc/sql_request.h"
#include "websvc/testsupport/engine_fixture.h"
#include "websvc/testsupport/recording_response.h"

namespace {

struct Hub {
  hub_testing::FixtureHub fixture;
  WSQL_Hub hub{"HUB_ALPHA", "soap", "alpha"};
  Hub() { engine_testing::fixtureCatalog(); }
};

Hub& hub() {
  static Hub* instance = new Hub;  // kept for the process: the fuzzer never ends it cleanly
  return *instance;
}

// The rows of the sample table, as one text.
std::string sampleRows(WSQL_Hub& hub) {
  DS_SQLSelect query(&hub, "SELECT ORIGINNODE,DISKNAME,STATUS,PCTFREE FROM SMP.SMPDISK");
  query.setGlobalPath(true);
  std::string rows;
  if (query.login(0) != 0 || query.create(0, nullptr) != 0 || query.open() != 0) std::abort();
  while (query.fetch() == 0) {
    const SQL1_Descriptors* output = query.getOutput();
    for (int i = 0; i < output->count; ++i) rows += columnText(output->columns[i]) + "|";
    rows += "\n";
  }
  query.close();
  query.drop();
  return rows;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 16384) return 0;
  std::string query(reinterpret_cast<const char*>(data), size);
  query = query.substr(0, std::strlen(query.c_str()));
  Hub& h = hub();
  RecordingResponse writer("GET", query, "/");
  writer.parseQueryString();
  ParsedRequest parsed;
  if (WSQL_ParseQueryParameters(&writer, &parsed) != 0) return 0;
  const char* action = writer.getParameter("action");
  WSQL_Request request(&h.hub, &writer);
  int status = request.InitReq(&parsed, action ? action : "start");
  if (request.getSqlText().size() > WSQL_Request::kMaxSqlLength) std::abort();
  if (status != 0 || parsed.hasSqlText || (request.getRequestFlags() & WSQL_Request::kSelect) == 0) {
    request.Done(status);
    return 0;
  }
  static const std::string before = sampleRows(h.hub);
  if (request.Start() == 0) {
    DS_SQLSelect* statement = request.getHubRequest();
    if (statement->open() == 0) {
      while (statement->fetch() == 0) {
      }
      statement->close();
    }
  }
  request.Done(0);
  if (sampleRows(h.hub) != before) std::abort();
  return 0;
}
