// A response writer for tests: the request is given as texts, and what the writer sends (head and
// bytes) is recorded.
#pragma once

#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "websvc/http_response.h"

// Plays the connection to a client: the request side answers from the texts given at construction
// and from requestHeaders, which a test fills beforehand, and the reply side gathers what it is
// given in heads, sent and writes. headStatus and failWrites let a test choose what the writer
// reports back, so that failure paths can be run too.
class RecordingResponse : public HttpResponse {
 public:
  struct Head {
    uint32_t status, entityType, entityArg;
    std::vector<std::pair<uint32_t, std::string>> headers;
  };

  RecordingResponse(std::string method = "GET", std::string query = "", std::string path = "/")
      : method_(std::move(method)), query_(std::move(query)), path_(std::move(path)) {
    createBuffer(0);
  }

  const char* getRequestMethod() override { return method_.c_str(); }
  const char* getQueryString() override { return query_.c_str(); }
  const char* getPathInfo() override { return path_.c_str(); }
  const char* getPathTranslated() override { return path_.c_str(); }
  const char* getRequestClient() override { return "127.0.0.1:1"; }
  const char* getRequestHeader(RequestHeader which) override {
    auto found = requestHeaders.find(which);
    // An absent header gives nullptr, a header stored with an empty text gives a pointer to "".
    // The pointer is into the map's string and lasts only until that entry changes.
    return found == requestHeaders.end() ? nullptr : found->second.c_str();
  }
  int writeHeaders(uint32_t status, uint32_t entityType, uint32_t entityArg, int headerCount,
                   const ResponseHeader* headers) override {
    Head head{status, entityType, entityArg, {}};
    for (int i = 0; i < headerCount; ++i) {
      // Copied by length rather than up to a zero byte, so the record outlives the caller's array.
      head.headers.emplace_back(headers[i].code,
                                std::string(headers[i].value, headers[i].length));
    }
    // Recorded even when headStatus makes the call report a failure.
    heads.push_back(head);
    return headStatus;
  }
  int writeClient(const char* bytes, uint32_t* length) override {
    // A refused write leaves sent and writes as they were.
    if (failWrites) return 8;
    sent.append(bytes, *length);
    ++writes;
    return 0;
  }
  int writeClientUTF8(const char* bytes, uint32_t* length) override {
    return writeClient(bytes, length);
  }
  int readClient(std::unique_ptr<char[]>*, uint32_t*) override { return 0; }

  std::map<RequestHeader, std::string> requestHeaders;
  std::vector<Head> heads;
  std::string sent;
  int writes = 0;
  int headStatus = 0;
  bool failWrites = false;

 private:
  std::string method_, query_, path_;
};
