/*
 * Builds an XML, SOAP or HTML reply and hands its bytes to the transport methods of a subclass.
 * Body text gathers in buffer_ through the append methods, where admit holds it to the size bound,
 * and escapeInto is the one routine behind both buffered and returned escaping. Errors go into the
 * same object through setRequestError, and WriteSoapResponse at the end chooses between the
 * gathered body and a fault. Prolog lines, body and errors must therefore be in place before that
 * call, because the head and prolog go out first.
 */
#include "websvc/http_response.h"

#include <atomic>
#include <cctype>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <strings.h>

#include "platform/agentutil/setting_number.h"
#include "platform/trace/trace.h"
#include "websvc/query_string.h"

namespace {

constexpr char kXmlDeclaration[] = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
constexpr char kEnvelopeStart[] =
    "<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\"  "
    "SOAP-ENV:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"> <SOAP-ENV:Body>";
constexpr char kEnvelopeEnd[] = "</SOAP-ENV:Body></SOAP-ENV:Envelope>";
constexpr char kReplacement[] = "\xEF\xBF\xBD";  // U+FFFD

const ResponseHeader kNoCacheHeader{kHeaderCache, 5, "cache"};

bool continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// Length of the valid UTF-8 sequence at p (of `left` bytes), or 0 when it is none. The XML
// noncharacters U+FFFE and U+FFFF count as invalid.
size_t validSequence(const unsigned char* p, size_t left) {
  // Bytes that no branch takes give 0: a stray continuation byte, 0xC0 and 0xC1, which could only
  // start overlong forms, and 0xF5 upwards, which would pass U+10FFFF. ASCII also ends there, so
  // escapeInto handles it before calling.
  unsigned char c = p[0];
  if (c >= 0xC2 && c <= 0xDF) return left >= 2 && continuation(p[1]) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (left < 3 || !continuation(p[1]) || !continuation(p[2])) return 0;
    if (c == 0xE0 && p[1] < 0xA0) return 0;  // overlong
    if (c == 0xED && p[1] > 0x9F) return 0;  // surrogates
    if (c == 0xEF && p[1] == 0xBF && (p[2] == 0xBE || p[2] == 0xBF)) return 0;
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (left < 4 || !continuation(p[1]) || !continuation(p[2]) || !continuation(p[3])) return 0;
    if (c == 0xF0 && p[1] < 0x90) return 0;  // overlong
    if (c == 0xF4 && p[1] > 0x8F) return 0;  // beyond U+10FFFF
    return 4;
  }
  return 0;
}

// Calls out(bytes, n) with the escaped form of `text`, one character at a time (at most 6 bytes).
template <class Out>
bool escapeInto(std::string_view text, Out out) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const unsigned char* end = p + text.size();
  while (p < end) {
    unsigned char c = *p;
    bool ok;
    size_t used = 1;
    switch (c) {
      case '"': ok = out("&quot;", 6); break;
      case '&': ok = out("&amp;", 5); break;
      case '\'': ok = out("&apos;", 6); break;
      case '<': ok = out("&lt;", 4); break;
      case '>': ok = out("&gt;", 4); break;
      default:
        if (c < 0x20 && c != '\t' && c != '\n' && c != '\r') {
          ok = out(kReplacement, 3);
        } else if (c < 0x80) {
          ok = out(reinterpret_cast<const char*>(p), 1);
        } else if ((used = validSequence(p, static_cast<size_t>(end - p))) != 0) {
          ok = out(reinterpret_cast<const char*>(p), used);
        } else {
          // validSequence left 0 here, which would stall the loop. Skipping one byte lets the next
          // one be judged afresh: "\xC3(" becomes U+FFFD and "(", and the three bytes ED A0 80
          // become three U+FFFD.
          used = 1;
          ok = out(kReplacement, 3);
        }
    }
    if (!ok) return false;
    p += used;
  }
  return true;
}

// A fault's texts escaped, and with the colon of any "SOAP-CHK:" (any case) written as a
// character reference: a client that looks for the success element's name in the raw reply never
// finds it in a fault, whatever text a client put into the fault.
std::string escapeForFault(const std::string& text) {
  // Escaping comes first; done afterwards, it would turn the "&" of "&#58;" into "&amp;". None of
  // the characters of the prefix is changed by escaping, so it can still be found.
  std::string escaped = escapeForXml(text);
  static constexpr std::string_view kPrefix = "soap-chk:";
  std::string result;
  size_t i = 0;
  while (i < escaped.size()) {
    if (escaped.size() - i >= kPrefix.size() &&
        strncasecmp(escaped.c_str() + i, kPrefix.data(), kPrefix.size()) == 0) {
      // Eight characters are copied in their own case, so "Soap-Chk:x" becomes "Soap-Chk&#58;x",
      // which an XML parser reads back as the original text.
      result.append(escaped, i, kPrefix.size() - 1).append("&#58;");
      i += kPrefix.size();
    } else {
      result.push_back(escaped[i++]);
    }
  }
  return result;
}

}  // namespace

std::string escapeForXml(std::string_view text) {
  std::string escaped;
  escaped.reserve(text.size());
  escapeInto(text, [&escaped](const char* bytes, size_t n) {
    escaped.append(bytes, n);
    return true;
  });
  return escaped;
}

// Splits at each raw "&" before decoding, so an encoded one stays part of its name or value. Only
// the test uses the decoded lower-case name; the output keeps names as sent, so "pass%77ord=three"
// becomes "pass%77ord=x". A pair without "=" is copied whole.
std::string maskPasswordsInQuery(std::string_view query) {
  std::string masked;
  size_t start = 0;
  while (start <= query.size()) {
    size_t end = query.find('&', start);
    if (end == std::string_view::npos) end = query.size();
    std::string_view pair = query.substr(start, end - start);
    size_t equals = pair.find('=');
    std::string name(pair.substr(0, equals));
    decodeURLValue(name.data());
    // Decoding in place can shorten the text, and the old tail after the new terminator must not
    // take part in the search.
    name.resize(std::strlen(name.c_str()));
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (equals != std::string_view::npos && (name.find("password") != std::string::npos ||
                                             name.find("passwd") != std::string::npos)) {
      masked.append(pair.substr(0, equals + 1)).append("x");
    } else {
      masked.append(pair);
    }
    if (end == query.size()) break;
    masked.push_back('&');
    start = end + 1;
  }
  return masked;
}

HttpResponse::HttpResponse() = default;
HttpResponse::~HttpResponse() = default;

int HttpResponse::writeText(std::string_view text) {
  uint32_t length = static_cast<uint32_t>(text.size());
  return writeClient(text.data(), &length);
}

int HttpResponse::flushThrough(bool utf8) {
  if (!buffer_) return 1;
  uint32_t length = static_cast<uint32_t>(buffer_->length());
  int status = utf8 ? writeClientUTF8(buffer_->data(), &length)
                    : writeClient(buffer_->data(), &length);
  buffer_->clear();
  return status;
}

int HttpResponse::flushBuffer() { return flushThrough(false); }
int HttpResponse::flushBufferUTF8() { return flushThrough(true); }

void HttpResponse::dump() {
  LOQ1_TRACE(loq1::kDump, "Request Method = %s", getRequestMethod());
  LOQ1_TRACE(loq1::kDump, "Query String = %s", maskPasswordsInQuery(getQueryString()).c_str());
}

int HttpResponse::writeErrorPage(uint32_t code, const char* message, int status) {
  // 0x7C4C8019 shows as 25. The subtraction is signed and 64 bits wide, so a code below the base,
  // such as kHttpStatusOk, gives a negative number.
  int shown = static_cast<int>(static_cast<int64_t>(code) - 0x7C4C8000);
  std::string page =
      "<HTML><HEAD><TITLE>Request Failed</TITLE></HEAD><BODY><H2>Request Failed:</H2><TABLE><TR>"
      "<TH>Error Code</TH><TH>Status</TH><TH>Message</TH></TR><TD>" +
      std::to_string(shown) + "</TD><TD>" + std::to_string(status) + "</TD><TD>" +
      escapeForXml(message == nullptr ? "" : message) + "</TD></TABLE></BODY></HTML>";
  writeHeaders(kHttpStatusOk, kEntityHtml, 0, 0, nullptr);
  writeText(page);
  return 0;
}

int HttpResponse::writeXMLHeader(int headerCount, const ResponseHeader* headers) {
  // The order is fixed by XML: the declaration has to be the very first thing in the document, and
  // stylesheet lines have to precede the root element.
  int status = writeHeaders(kHttpStatusOk, kEntityXml, 0, headerCount, headers);
  writeText(kXmlDeclaration);
  for (const std::string& line : prolog_) writeText(line);
  return status;
}

void HttpResponse::createBuffer(size_t capacity) {
  buffer_.reset();
  auto buffer = std::make_unique<TextBuffer>(capacity);
  if (buffer->valid()) buffer_ = std::move(buffer);
}

namespace {

constexpr size_t kDefaultMaxReply = 16u << 20;
std::atomic<size_t> maxReplySet{0};

}  // namespace

// An override wins while it is set. The environment is read once, at the first call without one,
// so later changes of the variable have no effect in the process.
size_t WSQL_MaxReplySize() {
  size_t set = maxReplySet.load();
  if (set != 0) return set;
  static const size_t fromSetting =
      zox::readSettingNumberInRange(std::getenv("ZAF_MAX_REPLY"), 1 << 20, 1 << 30)
          .value_or(static_cast<int32_t>(kDefaultMaxReply));
  return fromSetting;
}

void WSQL_SetMaxReplySize(size_t bytes) { maxReplySet.store(bytes); }

// Callers check buffer_ first. With a bound of 1048576 and 1048570 bytes gathered, 6 more fit and
// 7 are refused. A shorter text can still fit after a refusal, but the recorded error already
// makes WriteSoapResponse send a fault.
bool HttpResponse::admit(size_t n) {
  size_t bound = WSQL_MaxReplySize();
  if (buffer_->length() + n <= bound) return true;
  if (replyTooLarge_) return false;
  replyTooLarge_ = true;
  char message[64];
  std::snprintf(message, sizeof message, "Reply larger than %zu bytes.", bound);
  LOQ1_TRACE(loq1::kError, "%s", message);
  setRequestError(0, message, nullptr, 0);
  return false;
}

int HttpResponse::appendText(const char* text) {
  if (!buffer_) return 1;
  size_t length = std::strlen(text);
  if (!admit(length)) return 1;
  return buffer_->append(text, length);
}

int HttpResponse::appendTextUTF8(const char* text) { return appendText(text); }

int HttpResponse::appendEscaped(const char* text) {
  if (!buffer_) return 1;
  TextBuffer* buffer = buffer_.get();
  // Each character is admitted on its own, so a refusal by admit can leave the front part of the
  // text in the body but does not split an entity or a UTF-8 sequence.
  bool ok = escapeInto(text, [this, buffer](const char* bytes, size_t n) {
    return admit(n) && buffer->append(bytes, n) == 0;
  });
  return ok ? 0 : 1;
}

int HttpResponse::appendEscapedUTF8(const char* text) { return appendEscaped(text); }

int HttpResponse::parseQueryString() {
  const char* query = getQueryString();
  if (query == nullptr) query = "";
  // The copy includes the terminator, and the parameters point into it, so parsing again makes
  // earlier name and value pointers invalid.
  queryCopy_.assign(query, query + std::strlen(query) + 1);
  parameterCount_ = splitQueryString(queryCopy_.data(), parameters_, kMaxParameters);
  return parameterCount_;
}

const char* HttpResponse::getParameter(const char* name) const {
  for (int i = 0; i < parameterCount_; ++i) {
    if (std::strcmp(parameters_[i].name, name) == 0) return parameters_[i].value;
  }
  return nullptr;
}

int HttpResponse::addXSLReference(const char* href) {
  return addPrologLine("<?xml-stylesheet type=\"text/xsl\" href=\"" +
                       escapeForXml(href == nullptr ? "" : href) + "\" ?>\n");
}

int HttpResponse::addPrologLine(std::string line) {
  prolog_.push_back(std::move(line));
  return 0;
}

uint32_t HttpResponse::setRequestError(int isClientError, const char* message,
                                       const char* detail, int32_t value) {
  if (hasError()) return errorFlags_ & (kClientErrorBit | kServerErrorBit);
  faultString_ = message ? std::make_unique<std::string>(message) : nullptr;
  faultDetail_ = detail ? std::make_unique<std::string>(detail) : nullptr;
  errorValue_ = value;
  // Only exactly 1 means a client error; any other value sets the server bit.
  errorFlags_ |= isClientError == 1 ? kClientErrorBit : kServerErrorBit;
  return errorFlags_;
}

uint32_t HttpResponse::setNoMemoryError() {
  return setRequestError(0, "Unable to obtain memory.", nullptr, 0);
}

int HttpResponse::startSoapResponse() {
  writeXMLHeader(1, &kNoCacheHeader);
  writeText(std::string(kEnvelopeStart) + "<SOAP-CHK:Success xmlns:SOAP-CHK = \"" +
            kSoapCheckNamespace + "\" xmlns=\"urn:brisk-soap:attributes\">");
  return 0;
}

int HttpResponse::finishSoapResponse() {
  writeText(std::string("</SOAP-CHK:Success>") + kEnvelopeEnd);
  return 0;
}

int HttpResponse::writeSoapErrorResponse() {
  writeXMLHeader(1, &kNoCacheHeader);
  std::string fault = std::string(kEnvelopeStart) + "<SOAP-ENV:Fault>";
  bool client = (errorFlags_ & kClientErrorBit) != 0;
  fault += client ? "\n<faultcode>SOAP-ENV:Client</faultcode>"
                  : "\n<faultcode>SOAP-ENV:Server</faultcode>";
  fault += "\n<faultstring>";
  if (faultString_) fault += escapeForFault(*faultString_);
  fault += "</faultstring>";
  // The detail of a server error stays out of the reply but can still be read through faultDetail.
  if (client && faultDetail_) fault += "\n<detail>" + escapeForFault(*faultDetail_) + "</detail>\n";
  fault += std::string("</SOAP-ENV:Fault>") + kEnvelopeEnd;
  writeText(fault);
  return 0;
}

int HttpResponse::WriteSoapResponse() {
  // Decided before anything is written, since a head already sent cannot be taken back. With an
  // error the buffered body is not sent, so rows gathered before the failure do not reach the
  // client.
  if (hasError()) {
    writeSoapErrorResponse();
    return 0;
  }
  startSoapResponse();
  // A missing buffer counts as a failed write too. By now the head and the opening tags have been
  // handed to the transport.
  if (flushBufferUTF8() != 0) return 6;
  finishSoapResponse();
  return 0;
}
