// SOAP requests: a POST whose body is a SOAP 1.1 envelope (or a bare method element) naming one of
// the 17 QV_ methods. WSQL_ParsePostRequest (dispatch.h) reads the body and hands it to
// WSQL_StartSoapRequest, which runs the stages in order, each only when the earlier ones passed:
// parse (WSQL_ParseSoapRequest), hub alias, first contact of the hub, method, user, method checks
// and completion (WSQL_SetupMethodDefaults, WSQL_SetupGetMethod), work (the request engine, or a
// meta request), reply. The first recorded error becomes the SOAP fault of the reply.
//
// Everything runs on the data-hub layer's request thread of the call; nothing here keeps state
// across calls. The parsed request owns copies of the client's texts; the XML tree and the work
// budget live for the call only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

class HttpResponse;
class WSQL_Hub;
class ZAF_XML;
struct ParsedRequest;

// One row of the method table: the element name (compared exactly), the default action and the
// method bit.
struct SoapMethod {
  const char* element;
  const char* action;
  uint32_t bit;
};
// The 17 methods in table order.
extern const SoapMethod kSoapMethods[17];

// Method word bits (besides those of ParsedRequest).
namespace soap_method {
constexpr uint32_t kEMail = 0x80000u;
constexpr uint32_t kExport = 0x40000u;
constexpr uint32_t kRedirect = 0x20000u;
constexpr uint32_t kExecute = 0x10000u;
constexpr uint32_t kMeta = 0xF0000u;
constexpr uint32_t kGet = 0x8000000u;
constexpr uint32_t kAlert = 0x80000000u;
constexpr uint32_t kAcknowledge = 0x40000000u;
constexpr uint32_t kReset = 0x20000000u;
constexpr uint32_t kResurface = 0x10000000u;
constexpr uint32_t kStatus = 0xF0000000u;
constexpr uint32_t kSql = 0x4000000u;
constexpr uint32_t kWto = 0x2000000u;
constexpr uint32_t kActivate = 0x800000u;
constexpr uint32_t kDeactivate = 0x400000u;
constexpr uint32_t kActivation = 0xC00000u;
constexpr uint32_t kThresholds = 0x200000u;
constexpr uint32_t kLogin = 0x100000u;
constexpr uint32_t kAction = 0x1000000u;  // an "action" element, or QV_Action
constexpr uint32_t kKeyMask = 0xFFEF0000u;
// Action bits.
constexpr uint32_t kStart = 0x8u;
constexpr uint32_t kInsert = 0x4u;
constexpr uint32_t kDelete = 0x2u;
constexpr uint32_t kUpdate = 0x1u;
constexpr uint32_t kEvents = 0x10u;
}  // namespace soap_method

// The size of the work budget that the method defaults draw their texts from.
constexpr size_t kSoapWorkBufferSize = 4096;

// The texts that the method defaults add, counted against a budget of bytes (each text with its
// terminating zero), as they would fill a fixed work buffer: take() answers false, and takes
// nothing, when a text does not fit.
class SoapWorkBudget {
 public:
  explicit SoapWorkBudget(size_t size = kSoapWorkBufferSize) : remaining_(size) {}
  bool fits(size_t bytes) const { return bytes <= remaining_; }
  bool take(const std::string& text) {
    if (!fits(text.size() + 1)) return false;
    remaining_ -= text.size() + 1;
    return true;
  }
  size_t remaining() const { return remaining_; }

 private:
  size_t remaining_;
};

// The client address of the request: the address part of getRequestClient ("host:port",
// "[v6]:port" or "v6:port"), at most 16 characters.
std::string soapClientAddress(HttpResponse* writer);

// Runs one SOAP request on `hub` from its body: the status of the request's work (0 when it ran
// or when a check failed with a recorded fault). `action` receives the action text.
int WSQL_StartSoapRequest(HttpResponse* writer, WSQL_Hub* hub, const char* body, size_t length,
                          ParsedRequest* parsed, std::string* action);

// Parses the body (null: `tree` is parsed already; no envelope check) into `parsed`: 0, 1 for a
// malformed request (a message recorded only for the XML, envelope and date-time faults), the
// status of the date-time check, or 8 for a fault inside. The method element is the tree's
// current node afterwards.
int WSQL_ParseSoapRequest(HttpResponse* writer, WSQL_Hub* hub, const char* body, size_t length,
                          ParsedRequest* parsed, std::string* action, ZAF_XML* tree);

// Completes a status, activation, WTO or thresholds request with its hub table, default columns,
// filters and source select. `methodKey` is the method word masked with kKeyMask. 0; 1 an error
// recorded; 7 the budget or a list is full (server fault "Unable to obtain memory."); 8 a fault;
// 400 a client error recorded; another value records "Method default values processing error".
int WSQL_SetupMethodDefaults(HttpResponse* writer, WSQL_Hub* hub, ParsedRequest* parsed,
                             SoapWorkBudget* budget, uint32_t methodKey);

// Completes a QV_Get: every hub without a target, the columns and filters checked against the
// catalogue. 0, 7, 8 or 400 (a client error recorded).
int WSQL_SetupGetMethod(HttpResponse* writer, ParsedRequest* parsed);

// The work of a parsed request (step 8), the one way a request names a kept request: with a
// handle of a kept request of the same user, not in use, that request resumes (taking the new
// values first when it binds parameters; without any, "Invalid or missing updates to resume
// request." and it stays kept); otherwise a new request runs on `hub`. A request still kept and
// successful stays for later calls; any other is ended and deleted. The status of the work.
int WSQL_RunParsedRequest(HttpResponse* writer, WSQL_Hub* hub, ParsedRequest* parsed,
                          const std::string& action);

// The meta requests (e-mail, export, route, execute) of a request whose user passed: the status of
// the request's work. `methodKey` tells which; `tree` is the parsed body with the method element
// current; `caller` holds the credentials the user passed with.
int WSQL_RunMetaRequest(HttpResponse* writer, WSQL_Hub* hub, ZAF_XML* tree, uint32_t methodKey,
                        const ParsedRequest& caller);
