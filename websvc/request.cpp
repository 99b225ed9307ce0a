#include "websvc/request.h"

#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <new>

#include "platform/trace/trace.h"
#include "websvc/hub.h"
#include "websvc/sql_request.h"

namespace {

// The request list: every live request by its handle. Handles count up from 1 and skip those in
// use when the counter wraps.
struct RequestList {
  std::mutex mutex;
  std::map<uint32_t, WSQL_Request*> requests;
  uint32_t next = 1;
};

RequestList& requestList() {
  static RequestList* list = new RequestList;  // never destroyed: requests may outlive main
  return *list;
}

uint32_t reserveHandle(WSQL_Request* request) {
  RequestList& list = requestList();
  std::lock_guard<std::mutex> guard(list.mutex);
  while (list.next == 0 || list.requests.count(list.next) != 0) ++list.next;
  uint32_t handle = list.next++;
  list.requests.emplace(handle, request);
  return handle;
}

void releaseHandle(uint32_t handle) {
  RequestList& list = requestList();
  std::lock_guard<std::mutex> guard(list.mutex);
  list.requests.erase(handle);
}

int findColumn(const SQL1_Descriptors& output, const char* name) {
  for (int i = 0; i < output.count; ++i) {
    if (columnName(output.columns[i]) == name) return i;
  }
  return -1;
}

}  // namespace

std::string trimTrailingBlanks(std::string_view text) {
  size_t end = text.find_last_not_of(' ');
  return std::string(end == std::string_view::npos ? std::string_view() : text.substr(0, end + 1));
}

WSQL_ResultList::WSQL_ResultList() = default;
WSQL_ResultList::~WSQL_ResultList() = default;

std::string columnName(const SQL1_Column& column) {
  if (column.name == nullptr) return std::string();
  std::string name(column.name, column.nameLength);
  size_t point = name.find('.');
  return point == std::string::npos ? name : name.substr(point + 1);
}

std::string columnText(const SQL1_Column& column) {
  if (column.data == nullptr) return std::string();
  size_t length = column.length <= column.maxLength ? column.length : column.maxLength;
  char number[32];
  switch (sqlBaseType(column.type)) {
    case 496:
      if (length != 4) return std::string();
      int32_t value32;
      std::memcpy(&value32, column.data, 4);
      std::snprintf(number, sizeof number, "%d", value32);
      return number;
    case 500:
      if (length != 2) return std::string();
      int16_t value16;
      std::memcpy(&value16, column.data, 2);
      std::snprintf(number, sizeof number, "%d", value16);
      return number;
    case 480:
      if (length != 8) return std::string();
      double real;
      std::memcpy(&real, column.data, 8);
      std::snprintf(number, sizeof number, "%.15g", real);
      return number;
    default:
      return std::string(reinterpret_cast<const char*>(column.data), length);
  }
}

WSQL_Request::WSQL_Request(WSQL_Hub* hub, HttpResponse* writer) : hub_(hub), writer_(writer) {
  handle_ = reserveHandle(this);
}

WSQL_Request::~WSQL_Request() {
  releaseHandle(handle_);
  hubRequest_.reset();
}

WSQL_Request* WSQL_Request::findByHandle(uint32_t handle) {
  RequestList& list = requestList();
  std::lock_guard<std::mutex> guard(list.mutex);
  auto found = list.requests.find(handle);
  return found == list.requests.end() ? nullptr : found->second;
}

size_t WSQL_Request::liveRequests() {
  RequestList& list = requestList();
  std::lock_guard<std::mutex> guard(list.mutex);
  return list.requests.size();
}

int WSQL_Request::InitializeAuxReq(const std::string& sqlText, std::vector<std::string> inputs) {
  hubRequest_.reset();
  sqlText_ = sqlText;
  inputs_ = std::move(inputs);
  hubRequest_ = std::make_unique<DS_SQLSelect>(hub_, sqlText_.c_str());
  return 0;
}

int WSQL_Request::Start() {
  try {
    if (!hubRequest_) return 5;
    hubRequest_->setGlobalPath(true);
    int status = hubRequest_->login(0);
    if (status != 0) return status;
    status = hubRequest_->create(0, nullptr);
    for (size_t i = 0; status == 0 && i < inputs_.size(); ++i) {
      status = hubRequest_->getState() == DS_SQLRequest::kCreated
                   ? hubRequest_->setInputValue(static_cast<int>(i), inputs_[i].c_str(), -1)
                   : 6;
    }
    if (status == -1) {
      LOQ1_TRACE(loq1::kError, "Request Protocol Error (-1) %d.", status);
      status = 6;
    } else if (status != 0) {
      LOQ1_TRACE(loq1::kError, "Request Error %d.", status);
    }
    return status;
  } catch (const std::exception&) {
    LOQ1_TRACE(loq1::kError, "Abend detected starting Client Request");
    return 8;
  }
}

std::unique_ptr<WSQL_ResultList> WSQL_Request::GetResults(int kind, std::string* thrunode,
                                                          size_t size) {
  if (!hubRequest_) return nullptr;
  if (hubRequest_->getState() != DS_SQLRequest::kOpen && hubRequest_->open() != 0) return nullptr;
  auto results = std::make_unique<WSQL_ResultList>();
  static const char* const kFirst[] = {"TEMPLATE", "NAME", "NODE"};
  static const char* const kSecond[] = {"STATE", "NODE", "NODETYPE"};
  static const char* const kMissing[] = {"Error: Can't find TEMPLATE or STATE",
                                         "Error: Can't find NODE or NAME",
                                         "Error: Can't find NODE or NODETYPE"};
  if (kind < kTemplates || kind > kNodes) kind = kTemplates;
  int first = -1;
  int second = -1;
  bool firstRow = true;
  while (hubRequest_->fetch() == 0) {
    const SQL1_Descriptors* output = hubRequest_->getOutput();
    if (firstRow) {
      firstRow = false;
      if (output != nullptr) {
        first = findColumn(*output, kFirst[kind]);
        second = findColumn(*output, kSecond[kind]);
      }
      if (first < 0 || second < 0) {
        LOQ1_TRACE(loq1::kError, "%s", kMissing[kind]);
        break;
      }
    }
    std::string a = columnText(output->columns[first]);
    std::string b = columnText(output->columns[second]);
    if (kind == kTemplates) {
      results->templates.push_back(
          std::make_unique<SitTemplate>(a.data(), a.size(), b.data(), b.size()));
    } else if (kind == kManagedObjects) {
      if (b.empty() || b[0] == ' ' || b[0] == '\t') continue;
      results->managedObjects.push_back(
          std::make_unique<ManagedObj>(a.data(), a.size(), b.data(), b.size()));
    } else {
      char type = b.empty() ? ' ' : b[0];
      if (type != 'M' && type != ' ') {
        // The row that names the list's thrunode; rows of other types are no members.
        if (type == 'V' && thrunode != nullptr) {
          *thrunode = trimTrailingBlanks(a.substr(0, size));
        }
        continue;
      }
      std::string name = trimTrailingBlanks(a.substr(0, Node::kNameLength));
      if (name.empty()) continue;
      bool duplicate = false;
      for (const auto& node : results->nodes) {
        if (node->getName() == name) duplicate = true;
      }
      if (duplicate) {
        LOQ1_TRACE(loq1::kDetail, "Duplicate node name skipped \"%s\"", name.c_str());
        continue;
      }
      results->nodes.push_back(std::make_unique<Node>(name));
    }
  }
  hubRequest_->close();
  if (results->empty()) return nullptr;
  return results;
}

int WSQL_Request::Done(int status) {
  if (!hubRequest_) return 0;
  std::lock_guard<DS_SQLSelect> guard(*hubRequest_);
  if (hubRequest_->getState() == DS_SQLRequest::kOpen && status != 1009) hubRequest_->close();
  hubRequest_->drop();
  return 0;
}
