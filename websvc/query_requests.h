// The query-string requests: the action table and its handlers (data actions, login, addhub and
// delhub). WSQL_ParseRequest (dispatch.h) hands each request to the row of its "action" value.
//
// Who may do what:
//   - a data action ("start", "insert", "delete", "update", "events") needs HTTP Basic credentials
//     (else the "Error 401" page with a Basic challenge) and runs on a path of its own logged in
//     with them; the engine's user check asks update rights for inserts, deletes, updates and
//     pre-built SQL texts, query rights for the rest;
//   - "addhub" and "delhub" need the same credentials, accepted by the hub, of a user named in the
//     hub's update list (without lists nobody changes the hub list over HTTP), and no Origin or
//     Referer naming another host than the request's Host;
//   - "login" keeps its query-string form (the browser's login page) and opens no session.
#pragma once

#include <string>

class HttpResponse;
class WSQL_Hub;
struct ParsedRequest;

int WSQL_StartRequest(HttpResponse* writer, WSQL_Hub* hub);
int WSQL_VHX_Login(HttpResponse* writer, WSQL_Hub* hub);
int WSQL_AddHub(HttpResponse* writer, WSQL_Hub* hub);
int WSQL_DelHub(HttpResponse* writer, WSQL_Hub* hub);

// The most hubs the list may hold for "addhub" to add one more: ZAF_MAX_HUBS (1 to 1024),
// kDefaultMaxHubs when unset or malformed.
constexpr int kDefaultMaxHubs = 32;
int WSQL_MaxHubs();

// The query parameters of a data action into `parsed`: 0, or 1 when one is malformed or the
// table is missing.
int WSQL_ParseQueryParameters(HttpResponse* writer, ParsedRequest* parsed);
// The user and password of the request's Basic credentials; false without them, for a malformed
// header, and for a user or password longer than 16 characters.
bool WSQL_BasicCredentials(HttpResponse* writer, std::string* user, std::string* password);
// False when the request says it comes from another site: an Origin or Referer header that names
// another host than the Host header (or an opaque origin, "null"), or a Sec-Fetch-Site other than
// "same-origin" and "none" (a browser sends it with every request). A request with none of these
// headers (scripts, telvic) passes: a browser that hides them still sends Sec-Fetch-Site.
bool WSQL_SameOrigin(HttpResponse* writer);
// Whether the query-string request changes the hub or the hub list: the actions "insert",
// "delete", "update", "addhub" and "delhub", and a data action with a pre-built "sql" text.
bool WSQL_ChangesState(HttpResponse* writer);
