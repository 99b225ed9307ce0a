// Answers for the requests whose parsers come later (see dispatch.h).
#include <memory>

#include "websvc/dispatch.h"
#include "websvc/http_response.h"

int WSQL_ParsePostRequest(HttpResponse* writer, WSQL_Hub*) {
  std::unique_ptr<char[]> body;
  uint32_t length = 0;
  writer->readClient(&body, &length);
  writer->setRequestError(1, "Invalid or missing QV method in string.", nullptr, 0);
  return writer->WriteSoapResponse();
}

int WSQL_ParseRequest(HttpResponse* writer, WSQL_Hub*) {
  writer->writeHeaders(kHttpStatusBadRequest, kEntityHtml, 0, 0, nullptr);
  writer->appendText(
      "<HTML><TITLE>Error</TITLE><BODY><H1>Error 400</H1><P>Invalid or missing action in query "
      "string.</P></BODY></HTML>");
  writer->flushBuffer();
  return 0;
}
