// The parsers that the request dispatch hands requests to: a POST to the SOAP request parsing, any
// other request whose query string begins "action" to the query-string requests. Each answers the
// request through `writer` and returns its status.
//
// Until those parsers exist, dispatch_pending.cpp answers: every action with the "Error 400" page,
// every POST with the client fault "Invalid or missing QV method in string.".
#pragma once

class HttpResponse;
class WSQL_Hub;

int WSQL_ParsePostRequest(HttpResponse* writer, WSQL_Hub* hub);
int WSQL_ParseRequest(HttpResponse* writer, WSQL_Hub* hub);
