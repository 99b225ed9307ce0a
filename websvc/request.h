// WSQL_Request: one web-services request against one hub. This part holds what the hub model runs
// its own queries through (an auxiliary request: no response writer, no user check):
//   constructor (hub, no writer) -> InitializeAuxReq(sql) -> Start -> GetResults -> Done(0) -> delete
// The request engine completes the class (parsed requests, SQL building, persisted requests).
//
// Every live request is listed in the process-wide request list under a handle: a number unique
// while its request lives, by which a client names the request again.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

class HttpResponse;
class WSQL_Hub;
class DS_SQLSelect;
class SitTemplate;
class ManagedObj;
class Node;

// What GetResults reads: one vector filled by the kind asked for. The caller owns the objects.
struct WSQL_ResultList {
  std::vector<std::unique_ptr<SitTemplate>> templates;        // kind 0
  std::vector<std::unique_ptr<ManagedObj>> managedObjects;    // kind 1
  std::vector<std::unique_ptr<Node>> nodes;                   // kind 2
  WSQL_ResultList();
  ~WSQL_ResultList();
  bool empty() const { return templates.empty() && managedObjects.empty() && nodes.empty(); }
};

class WSQL_Request {
 public:
  // Kinds of GetResults.
  static constexpr int kTemplates = 0;
  static constexpr int kManagedObjects = 1;
  static constexpr int kNodes = 2;

  // The hub outlives the request; the writer (null for an auxiliary request) outlives its use.
  // Reserves the request's handle and lists the request.
  WSQL_Request(WSQL_Hub* hub, HttpResponse* writer);
  // Releases the handle, unlists the request and deletes its hub statement.
  virtual ~WSQL_Request();
  WSQL_Request(const WSQL_Request&) = delete;
  WSQL_Request& operator=(const WSQL_Request&) = delete;

  // The hub request becomes a select of this text (copied); `inputs` are bound, in order, to its
  // parameter markers once it is created. Answers 0.
  int InitializeAuxReq(const std::string& sqlText, std::vector<std::string> inputs = {});
  // Logs in on the hub's global path and creates the statement (binding the inputs): 0, 5
  // without a hub request, 6 for a protocol error (-1), 8 for a fault, or the failing status.
  int Start();
  // Runs the statement and reads its rows as model objects of the kind: 0 templates (columns
  // TEMPLATE and STATE), 1 managed objects (NAME and NODE), 2 the member nodes of a node list
  // (NODE and NODETYPE; the list's thrunode, at most `size` characters, goes into *thrunode when
  // given). Null when the open failed or no row was taken.
  std::unique_ptr<WSQL_ResultList> GetResults(int kind, std::string* thrunode, size_t size);
  // Ends the hub work: under the hub request's lock, close when open (unless the status is 1009,
  // a cancel), then drop. Answers 0.
  int Done(int status);

  uint32_t getHandle() const { return handle_; }
  WSQL_Hub* getHub() const { return hub_; }
  HttpResponse* getWriter() const { return writer_; }
  DS_SQLSelect* getHubRequest() const { return hubRequest_.get(); }
  const std::string& getSqlText() const { return sqlText_; }

  // The live request of a handle, or null (the engine adds its locking on top of this).
  static WSQL_Request* findByHandle(uint32_t handle);
  static size_t liveRequests();

 private:
  WSQL_Hub* hub_;
  HttpResponse* writer_;
  uint32_t handle_ = 0;
  std::string sqlText_;
  std::vector<std::string> inputs_;
  std::unique_ptr<DS_SQLSelect> hubRequest_;
};

// The text of a result column of the current row: character data as stored (at most its maximum
// length), numbers in decimal; empty for a column that holds nothing readable.
struct SQL1_Column;
std::string columnText(const SQL1_Column& column);
// The name of a result column after its first point.
std::string columnName(const SQL1_Column& column);
// The text without its trailing blanks (hub character columns come blank-padded).
std::string trimTrailingBlanks(std::string_view text);
