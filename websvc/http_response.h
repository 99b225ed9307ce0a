// The response writer: one per HTTP request. It writes the head of an XML or HTML reply, splits
// the query string into parameters, collects a body in a TextBuffer, escapes text for XML, and
// wraps the body into a SOAP 1.1 success envelope or replaces it by a SOAP fault. The transport
// (reading the request, writing bytes) is left to a subclass bound to one request.
//
// One thread owns a writer from its creation to its deletion; nothing here is locked.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "websvc/text_buffer.h"

// One name and value pair of the query string, both pointing into the writer's copy of it.
struct QueryParameter {
  char* name = nullptr;
  char* value = nullptr;
};

// One reply header: the data-hub library's header code, the length of the value, the value.
struct ResponseHeader {
  uint32_t code;
  uint32_t length;
  const char* value;
};

// Status words of the data-hub library that pass through writeHeaders and writeErrorPage.
constexpr uint32_t kHttpStatusOk = 0;
constexpr uint32_t kHttpStatusBadRequest = 0x7C4C8016;    // the "Error 400" page
constexpr uint32_t kHttpStatusUnauthorized = 0x7C4C8017;  // the "Error 401" page
constexpr uint32_t kHttpStatusCannotStart = 0x7C4C8019;   // "Unable to start request."
constexpr uint32_t kEntityHtml = 6;
constexpr uint32_t kEntityCss = 16;
constexpr uint32_t kEntityXml = 17;
constexpr uint32_t kHeaderLastModified = 18;
constexpr uint32_t kHeaderCache = 59;
constexpr uint32_t kHeaderAuthenticate = 60;  // the WWW-Authenticate challenge
constexpr uint32_t kHeaderContentTypeOptions = 61;    // value "nosniff"
constexpr uint32_t kHeaderContentSecurityPolicy = 62;

// The namespace of the success wrapper's element "SOAP-CHK:Success"; the same in every reply.
inline constexpr const char* kSoapCheckNamespace = "urn:brisk-soap:check";

// The most bytes a reply body may gather between two flushes: ZAF_MAX_REPLY at the first use
// (bytes, 1 MiB to 1 GiB), 16 MiB by default. An append beyond it appends nothing and records the
// server error "Reply larger than N bytes.", so that a reply ends with that fault instead of
// growing with what a client asked for.
size_t WSQL_MaxReplySize();
// For tests: the bound of every later append (0: back to the setting).
void WSQL_SetMaxReplySize(size_t bytes);

// Error flag bits of a writer.
constexpr uint32_t kClientErrorBit = 0x80000000u;
constexpr uint32_t kServerErrorBit = 0x40000000u;

class HttpResponse {
 public:
  static constexpr int kMaxParameters = 20;

  HttpResponse();
  virtual ~HttpResponse();
  HttpResponse(const HttpResponse&) = delete;
  HttpResponse& operator=(const HttpResponse&) = delete;

  // What the transport gives. The texts stay valid for the writer's life.
  virtual const char* getRequestMethod() = 0;
  virtual const char* getQueryString() = 0;
  virtual const char* getPathInfo() = 0;
  virtual const char* getPathTranslated() = 0;
  virtual const char* getRequestClient() = 0;  // "host:port"
  // A request header as sent, or null when the request has none (or the transport keeps none).
  enum RequestHeader { kAuthorization, kOrigin, kReferer, kHost, kSecFetchSite };
  virtual const char* getRequestHeader(RequestHeader) { return nullptr; }
  virtual int writeHeaders(uint32_t status, uint32_t entityType, uint32_t entityArg,
                           int headerCount, const ResponseHeader* headers) = 0;
  // Writes the body and clears it (also when the write failed); 1 without a buffer.
  virtual int flushBuffer();
  // Writes *length bytes; *length may be updated to the count written.
  virtual int writeClient(const char* bytes, uint32_t* length) = 0;
  // The request body, read whole, as a zero-terminated text the caller owns.
  virtual int readClient(std::unique_ptr<char[]>* body, uint32_t* length) = 0;
  virtual int writeClientUTF8(const char* bytes, uint32_t* length) = 0;
  virtual int flushBufferUTF8();
  // Traces the request method and the query string (password values masked).
  virtual void dump();
  // The "Request Failed" page, written directly (not through the buffer); 0.
  virtual int writeErrorPage(uint32_t code, const char* message, int status);
  // XML reply head: headers with entity type 17, the declaration, the prolog lines. Answers the
  // status of writeHeaders.
  virtual int writeXMLHeader(int headerCount, const ResponseHeader* headers);
  // Replaces the body buffer (capacity 0 = default); without memory the writer has none.
  virtual void createBuffer(size_t capacity);
  // Appends a text to the body: 0, or 1 without a buffer or memory.
  virtual int appendText(const char* text);
  virtual int appendTextUTF8(const char* text);
  // Appends a text escaped for XML element content and attribute values: the five markup
  // characters become entity references; control characters other than tab, line feed and
  // carriage return, and bytes that are no valid UTF-8, become U+FFFD. 0, or 1 as appendText.
  virtual int appendEscaped(const char* text);
  virtual int appendEscapedUTF8(const char* text);

  // Splits a copy of the query string into at most 20 parameters; the count.
  int parseQueryString();
  // The value of the first parameter named exactly `name` (case-sensitive), or null.
  const char* getParameter(const char* name) const;
  QueryParameter* getParameters() { return parameters_; }
  int getParameterCount() const { return parameterCount_; }
  TextBuffer* getBuffer() { return buffer_.get(); }

  int addXSLReference(const char* href);
  int addPrologLine(std::string line);

  // Records the request's error; the first one wins. Answers the error bits.
  uint32_t setRequestError(int isClientError, const char* message, const char* detail,
                           int32_t value);
  uint32_t setNoMemoryError();
  bool hasError() const { return (errorFlags_ & (kClientErrorBit | kServerErrorBit)) != 0; }
  // An append was refused because the body would have passed WSQL_MaxReplySize().
  bool replyTooLarge() const { return replyTooLarge_; }
  uint32_t errorFlags() const { return errorFlags_; }
  const char* faultString() const { return faultString_ ? faultString_->c_str() : nullptr; }
  const char* faultDetail() const { return faultDetail_ ? faultDetail_->c_str() : nullptr; }
  int32_t errorValue() const { return errorValue_; }

  int startSoapResponse();
  int finishSoapResponse();
  int writeSoapErrorResponse();
  // The reply of a SOAP request: the fault when an error is recorded, else the success envelope
  // around the body. 0, or 6 when the body could not be written.
  int WriteSoapResponse();

 protected:
  int writeText(std::string_view text);

 private:
  // Writes the body through writeClient (or writeClientUTF8) and clears it.
  int flushThrough(bool utf8);
  // Whether n more bytes fit the reply's bound; records the error once when they do not.
  bool admit(size_t n);

  std::unique_ptr<TextBuffer> buffer_;
  QueryParameter parameters_[kMaxParameters];
  std::vector<char> queryCopy_;
  std::vector<std::string> prolog_;
  int parameterCount_ = 0;
  uint32_t errorFlags_ = 0;
  std::unique_ptr<std::string> faultString_;
  std::unique_ptr<std::string> faultDetail_;
  int32_t errorValue_ = 0;
  bool replyTooLarge_ = false;
};

// `text` escaped as appendEscaped escapes it.
std::string escapeForXml(std::string_view text);

// `query` with the value of every parameter whose name holds "password" or "passwd" (any case,
// name URL-decoded for the test) replaced by "x", for traces.
std::string maskPasswordsInQuery(std::string_view query);
