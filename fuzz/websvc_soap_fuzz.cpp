// Any bytes as the body of a SOAP request, without a hub: the parse, the method defaults and the
// QV_Get completion keep every list within its bound, a source select is one statement of the hub's
// dialect whose conditions are only the four it is built from (client text stays in literals), and
// a thresholds document is well-formed XML.
#include <expat.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "cli/xml_dom.h"
#include "platform/hub/dialect.h"
#include "websvc/parsed_request.h"
#include "websvc/soap_request.h"
#include "websvc/testsupport/engine_fixture.h"
#include "websvc/testsupport/recording_response.h"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

// " AND " outside the single-quoted literals of a translated statement.
int conditionsOutsideLiterals(const std::string& text) {
  int count = 0;
  bool inLiteral = false;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\'') {
      inLiteral = !inLiteral;  // a doubled quote leaves and enters again
    } else if (!inLiteral && text.compare(i, 5, " AND ") == 0) {
      ++count;
    }
  }
  return count;
}

bool wellFormed(const std::string& document) {
  XML_Parser parser = XML_ParserCreate(nullptr);
  bool ok = XML_Parse(parser, document.data(), static_cast<int>(document.size()), 1) == XML_STATUS_OK;
  XML_ParserFree(parser);
  return ok;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool catalogue = [] {
    engine_testing::fixtureCatalog();
    return true;
  }();
  (void)catalogue;
  if (size > 65536) return 0;
  RecordingResponse writer("POST");
  ParsedRequest parsed;
  parsed.clientAddress = soapClientAddress(&writer);
  std::string action;
  ZAF_XML tree;
  int status = WSQL_ParseSoapRequest(&writer, nullptr, reinterpret_cast<const char*>(data), size,
                                     &parsed, &action, &tree);
  uint32_t key = parsed.methods & soap_method::kKeyMask;
  if (status == 0 && key != 0 && (parsed.methods & soap_method::kMeta) == 0) {
    SoapWorkBudget budget;
    if ((key & ~soap_method::kAction) == soap_method::kGet) {
      status = WSQL_SetupGetMethod(&writer, &parsed);
    } else if ((key & soap_method::kAction) == 0) {
      status = WSQL_SetupMethodDefaults(&writer, nullptr, &parsed, &budget, key);
    }
  }
  check(parsed.parameters.size() <= ParsedRequest::kMaxParameters);
  check(parsed.filters.size() <= ParsedRequest::kMaxFilters);
  check(parsed.columnCount() <= ParsedRequest::kMaxColumns);
  check(parsed.dataPairs.size() <= ParsedRequest::kMaxDataPairs);
  check(parsed.userId.size() <= ParsedRequest::kMaxUserField);
  check(parsed.password.size() <= ParsedRequest::kMaxUserField);
  check(parsed.rowCount <= 1);
  if (status != 0) return 0;
  if (!parsed.sourceSelect.empty()) {
    hub::Translation translation =
        hub::translateDialect(parsed.sourceSelect, [](const std::string&) { return false; });
    check(translation.ok);
    check(translation.table == "Y6HUB.ISITSTSH");
    check(conditionsOutsideLiterals(translation.text) <= 3);
  }
  if (key == soap_method::kThresholds) {
    check(parsed.filters.size() == 2);
    const std::string& command = parsed.filters[1].value;
    check(command.rfind("thresh:", 0) == 0);
    check(wellFormed(command.substr(7)));
  }
  return 0;
}
