// The entry of the meta requests (e-mail, export, route, execute). Until they exist, every meta
// method whose user passed answers 5, which the SOAP request reports as the server fault
// "Unable to start request (5)".
#include "websvc/soap_request.h"

int WSQL_RunMetaRequest(HttpResponse*, WSQL_Hub*, ZAF_XML*, uint32_t) { return 5; }
