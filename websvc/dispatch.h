// The parsers that the request dispatch hands requests to: a POST to the SOAP request parsing, any
// other request whose query string begins "action" to the query-string requests. Each answers the
// request through `writer` and returns its status.
//
// WSQL_ParsePostRequest (soap_request.cpp) reads the whole body, runs it as a SOAP request
// (soap_request.h) and always answers with a SOAP envelope: the success envelope or the fault of
// the first recorded error.
#pragma once

class HttpResponse;
class WSQL_Hub;

int WSQL_ParsePostRequest(HttpResponse* writer, WSQL_Hub* hub);
int WSQL_ParseRequest(HttpResponse* writer, WSQL_Hub* hub);
