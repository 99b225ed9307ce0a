// The answer to a POST until the SOAP parser exists (see dispatch.h).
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
