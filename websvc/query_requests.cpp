// Query-string requests: "?action=..." of a request that is no POST. The data actions run a
// WSQL_Request as the client named in the request's Basic credentials; "login" checks a user id
// and password against the hub; "addhub" and "delhub" change the hub list.
#include "websvc/query_requests.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "platform/hub/sql1.h"
#include "platform/trace/trace.h"
#include "websvc/dispatch.h"
#include "websvc/file_serving.h"
#include "websvc/http_response.h"
#include "framework/base/linked_list.h"
#include "websvc/hub.h"
#include "websvc/hub_file.h"
#include "websvc/hub_list.h"
#include "websvc/sql_text.h"
#include "websvc/parsed_request.h"
#include "websvc/request.h"
#include "websvc/soap_request.h"
#include "websvc/sql_request.h"
#include "websvc/utility.h"

namespace {

// Pairs an action word with the function that answers it. WSQL_ParseRequest parses the query
// string before it calls a handler, so handlers read the parameters straight from the writer. A
// handler writes its own response, error pages included, and returns a status in which 0 does not
// prove that a request ran: a 401 challenge returns 0 too.
struct Action {
  const char* word;
  int (*handler)(HttpResponse*, WSQL_Hub*);
};

// Words are matched with their case, so "Login" gets the 400 page. The data words share one
// handler, which reads the action again and passes it on to the request. A new word that changes
// something must also be added to WSQL_ChangesState, or the check for other sites will not cover
// it.
constexpr Action kActions[] = {
    {"start", WSQL_StartRequest},  {"login", WSQL_VHX_Login},     {"insert", WSQL_StartRequest},
    {"delete", WSQL_StartRequest}, {"update", WSQL_StartRequest}, {"events", WSQL_StartRequest},
    {"addhub", WSQL_AddHub},       {"delhub", WSQL_DelHub},
};

bool startsWithIgnoringCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && equalIgnoringCase(text.substr(0, prefix.size()), prefix);
}

// Gives the six-bit value of a character, or -1 for one outside the alphabet, which includes "="
// and blanks.
int base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Each character adds six bits, and as soon as eight are waiting the oldest eight become a byte.
// For "QTpi", Q (16) and T (19) give 1043 with 12 bits waiting; 1043 >> 4 is 65, "A", and 4 bits
// stay. The remaining two characters complete ":" and "b". After false, the output may hold a part
// of the text.
bool decodeBase64(std::string_view text, std::string* out) {
  out->clear();
  // Unsigned, because bytes already written are shifted out at the top; at most 12 bits are
  // waiting at a time.
  uint32_t bits = 0;
  int count = 0;
  size_t i = 0;
  for (; i < text.size() && text[i] != '='; ++i) {
    int value = base64Value(text[i]);
    if (value < 0) return false;
    bits = (bits << 6) | static_cast<uint32_t>(value);
    count += 6;
    if (count >= 8) {
      count -= 8;
      out->push_back(static_cast<char>((bits >> count) & 0xff));
    }
  }
  // After the first "=" nothing but "=" may follow. Padding is optional: "QQ" and "QQ==" both give
  // "A".
  for (; i < text.size(); ++i) {
    if (text[i] != '=') return false;
  }
  return true;
}

// The 401 page with the Basic challenge.
int writeChallenge(HttpResponse* writer, WSQL_Hub* hub) {
  std::string challenge = "Basic realm=\"" + (hub ? hub->getName() : std::string("hub")) + "\"";
  // The header record points into the challenge text, so that string must live until writeHeaders
  // has returned.
  ResponseHeader header{kHeaderAuthenticate, static_cast<uint32_t>(challenge.size()),
                        challenge.c_str()};
  writer->writeHeaders(kHttpStatusUnauthorized, kEntityHtml, 0, 1, &header);
  writer->appendText(
      "<HTML><TITLE>Error</TITLE><BODY><H1>Error 401</H1><P>User ID and password required."
      "</P></BODY></HTML>");
  writer->flushBuffer();
  return 0;
}

// The host part of an Origin or Referer value ("scheme://host[:port]/..."), lower-cased.
std::string hostOf(std::string_view url) {
  size_t scheme = url.find("://");
  if (scheme != std::string_view::npos) url.remove_prefix(scheme + 3);
  size_t end = url.find_first_of("/?#");
  if (end != std::string_view::npos) url = url.substr(0, end);
  size_t at = url.rfind('@');
  if (at != std::string_view::npos) url.remove_prefix(at + 1);
  std::string host(url);
  // The cast matters because tolower is undefined for negative char values.
  for (char& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return host;
}

}  // namespace

// The two outputs are filled before the last length check, so callers may use them only when the
// result is true. A missing header, another scheme and malformed base64 all give false.
bool WSQL_BasicCredentials(HttpResponse* writer, std::string* user, std::string* password) {
  const char* header = writer->getRequestHeader(HttpResponse::kAuthorization);
  if (header == nullptr) return false;
  std::string_view value = header;
  while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
  if (!startsWithIgnoringCase(value, "Basic ")) return false;
  value.remove_prefix(6);
  while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
  while (!value.empty() && value.back() == ' ') value.remove_suffix(1);
  std::string decoded;
  // 256 characters decode to at most 192 bytes, far more than two 16-character fields and a colon
  // need, so the limit turns away no usable value and bounds the decoding.
  if (value.size() > 256 || !decodeBase64(value, &decoded)) return false;
  size_t colon = decoded.find(':');
  // The first colon splits, so a password may hold colons itself: "bob:a:b" is user "bob" with
  // password "a:b". An empty user is refused, an empty password is not.
  if (colon == std::string::npos || colon == 0) return false;
  *user = decoded.substr(0, colon);
  *password = decoded.substr(colon + 1);
  // The hub's login fields hold 16 characters; longer texts are refused, never cut.
  return user->size() <= 16 && password->size() <= 16 && user->find('\0') == std::string::npos &&
         password->find('\0') == std::string::npos;
}

// Each of the three headers that is present must agree with this host; an absent one has no say,
// so a request with none of them passes. Ports take part in the comparison, as hostOf keeps them.
bool WSQL_SameOrigin(HttpResponse* writer) {
  const char* host = writer->getRequestHeader(HttpResponse::kHost);
  std::string own = host ? hostOf(host) : std::string();
  for (auto which : {HttpResponse::kOrigin, HttpResponse::kReferer}) {
    const char* value = writer->getRequestHeader(which);
    if (value == nullptr || *value == '\0') continue;
    // Without a Host header there is nothing to compare with, so an Origin or Referer then fails
    // the request.
    if (own.empty() || hostOf(value) != own) return false;
  }
  const char* site = writer->getRequestHeader(HttpResponse::kSecFetchSite);
  if (site != nullptr) {
    std::string_view word = site;
    while (!word.empty() && word.front() == ' ') word.remove_prefix(1);
    while (!word.empty() && word.back() == ' ') word.remove_suffix(1);
    // Browsers send "none" for a navigation the user started, such as a typed address. "same-site"
    // and "cross-site" are refused.
    if (!equalIgnoringCase(word, "same-origin") && !equalIgnoringCase(word, "none")) return false;
  }
  return true;
}

bool WSQL_ChangesState(HttpResponse* writer) {
  const char* action = writer->getParameter("action");
  // A string_view must not be built from a null pointer, so a missing action becomes an empty
  // word.
  std::string_view word = action ? action : "";
  if (word == "insert" || word == "delete" || word == "update" || word == "addhub" ||
      word == "delhub") {
    return true;
  }
  QueryParameter* parameters = writer->getParameters();
  for (int i = 0; i < writer->getParameterCount(); ++i) {
    // A "sql" parameter counts as a change whatever the action and its value, because the
    // statement is not examined here. Its name is compared without case, just as
    // WSQL_ParseQueryParameters accepts it.
    if (parameters[i].name != nullptr && equalIgnoringCase(parameters[i].name, "sql")) return true;
  }
  return false;
}

namespace {

// Refuses a request that changes state and comes from another site: true after the answer was
// written.
bool refusedFromAnotherSite(HttpResponse* writer) {
  // The origin is looked at only for requests that change state; plain reads from other sites go
  // on.
  if (!WSQL_ChangesState(writer) || WSQL_SameOrigin(writer)) return false;
  LOQ1_TRACE(loq1::kError, "Request refused: a change from another site");
  writer->writeErrorPage(kHttpStatusCannotStart, "Unable to start request.", 6);
  return true;
}

}  // namespace

int WSQL_ParseRequest(HttpResponse* writer, WSQL_Hub* hub) {
  writer->dump();
  // Must come before the action is read, since the parameters are looked up in the parsed query
  // string.
  writer->parseQueryString();
  const char* action = writer->getParameter("action");
  if (action != nullptr) {
    for (const Action& row : kActions) {
      if (std::strcmp(row.word, action) == 0) return row.handler(writer, hub);
    }
  }
  // A missing action and an unknown one both end here, and the caller gets 0 because the answer is
  // complete.
  writer->writeHeaders(kHttpStatusBadRequest, kEntityHtml, 0, 0, nullptr);
  writer->appendText(
      "<HTML><TITLE>Error</TITLE><BODY><H1>Error 400</H1><P>Invalid or missing action in query "
      "string.</P></BODY></HTML>");
  writer->flushBuffer();
  return 0;
}

// Fills the parsed request from the query parameters: 0, or 1 with a trace for a malformed one.
int WSQL_ParseQueryParameters(HttpResponse* writer, ParsedRequest* parsed) {
  QueryParameter* parameters = writer->getParameters();
  for (int i = 0; i < writer->getParameterCount(); ++i) {
    std::string_view name = parameters[i].name ? parameters[i].name : "";
    std::string value = parameters[i].value ? parameters[i].value : "";
    // Fetched again on each pass, because assigning the table name can move its text. A trace
    // shows an empty name when "table" comes later in the query.
    const char* table = parsed->table.c_str();
    if (equalIgnoringCase(name, "table")) {
      parsed->table = value;
    } else if (equalIgnoringCase(name, "results")) {
      if (equalIgnoringCase(value, "parse")) parsed->expandResults = true;
    } else if (equalIgnoringCase(name, "intv")) {
      parsed->interval = std::atoi(value.c_str());
    } else if (equalIgnoringCase(name, "targets") || equalIgnoringCase(name, "name") ||
               equalIgnoringCase(name, "parma")) {
      // The three parameter names share this one limit of 10 settings.
      if (parsed->parameters.size() >= ParsedRequest::kMaxParameters) {
        LOQ1_TRACE(loq1::kError, "Request %s has too many parma settings.", table);
        return 1;
      }
      if (equalIgnoringCase(name, "targets")) {
        parsed->parameters.push_back({"NODELIST", value});
      } else if (equalIgnoringCase(name, "name")) {
        parsed->parameters.push_back({"SITNAME", value});
      } else {
        // Only the first semicolon splits: "A;b;c" sets A to "b;c".
        size_t split = value.find(';');
        if (split == std::string::npos) {
          LOQ1_TRACE(loq1::kError, "Request %s has incorrectly formatted parma.", table);
          return 1;
        }
        parsed->parameters.push_back({value.substr(0, split), value.substr(split + 1)});
      }
    } else if (startsWithIgnoringCase(name, "filter") || startsWithIgnoringCase(name, "afilter")) {
      // The name is matched by its prefix, so a query can number its filters ("filter1",
      // "filter2"). "DISKNAME;EQ;C:" has its semicolons at 8 and 11 and gives column DISKNAME,
      // operator EQ and value "C:". Further semicolons stay in the value. The first letter of the
      // name tells "afilter" from "filter".
      size_t first = value.find(';');
      size_t second = first == std::string::npos ? first : value.find(';', first + 1);
      if (parsed->filters.size() >= ParsedRequest::kMaxFilters || second == std::string::npos) {
        LOQ1_TRACE(loq1::kError, "Malformed filter: %s", value.c_str());
        return 1;
      }
      parsed->filters.push_back({value.substr(0, first), value.substr(first + 1, second - first - 1),
                                 value.substr(second + 1), name[0] == 'a' || name[0] == 'A'});
    } else if (equalIgnoringCase(name, "xsl")) {
      // Goes straight to the writer, so it stays in effect even when a later parameter fails the
      // parse.
      writer->addXSLReference(value.c_str());
    } else if (equalIgnoringCase(name, "history")) {
      parsed->history = !value.empty() && (value[0] == 'Y' || value[0] == 'y');
    } else if (equalIgnoringCase(name, "column")) {
      // Columns beyond the limit are dropped without an error, while too many filters or settings
      // fail the request.
      if (parsed->columns.size() < ParsedRequest::kMaxColumns) parsed->columns.push_back(value);
    } else if (equalIgnoringCase(name, "sql")) {
      parsed->hasSqlText = true;
      parsed->sqlText = value;
    } else if (equalIgnoringCase(name, "thrunode")) {
      parsed->thrunode = value;
    }
  }
  // Checked after the loop because the parameters may come in any order. A table is required even
  // when "sql" gives the statement.
  if (parsed->table.empty()) {
    LOQ1_TRACE(loq1::kError, "Must specify a table with request.");
    return 1;
  }
  return 0;
}

// The origin check comes first, so a refused change gets status 6 and no password prompt. Missing
// or malformed credentials get the challenge before any parameter is parsed.
int WSQL_StartRequest(HttpResponse* writer, WSQL_Hub* hub) {
  if (refusedFromAnotherSite(writer)) return 6;
  std::string user;
  std::string password;
  if (!WSQL_BasicCredentials(writer, &user, &password)) return writeChallenge(writer, hub);
  ParsedRequest parsed;
  int status = WSQL_ParseQueryParameters(writer, &parsed);
  if (status == 0) {
    // User and password come from the Authorization header alone; the parser ignores query
    // parameters of those names.
    parsed.userId = user;
    parsed.password = password;
    parsed.clientAddress = soapClientAddress(writer);
    // Never persisted: no query parameter asks for it.
    status = WSQL_Request::runNew(hub, writer, &parsed, writer->getParameter("action"),
                                  [](WSQL_Request& request) { return request.WriteResponse(); });
  }
  // Serves both a failed parse (1) and a non-zero status from the run.
  if (status != 0) writer->writeErrorPage(kHttpStatusCannotStart, "Unable to start request.", status);
  return status;
}

int WSQL_VHX_Login(HttpResponse* writer, WSQL_Hub* hub) {
  const char* user = nullptr;
  const char* password = nullptr;
  bool refused = false;
  QueryParameter* parameters = writer->getParameters();
  for (int i = 0; i < writer->getParameterCount(); ++i) {
    std::string_view name = parameters[i].name ? parameters[i].name : "";
    if (equalIgnoringCase(name, "action")) continue;
    if (equalIgnoringCase(name, "userid")) {
      user = parameters[i].value;
    } else if (equalIgnoringCase(name, "password")) {
      password = parameters[i].value;
    } else {
      // Any parameter other than the action, the user id and the password refuses the whole login.
      refused = true;
    }
  }
  // The null tests must stand before strlen. Values over 16 characters are refused, not cut.
  if (refused || user == nullptr || password == nullptr || std::strlen(user) > 16 ||
      std::strlen(password) > 16) {
    // An incomplete or malformed login gets an answer, not silence.
    writer->writeHeaders(kHttpStatusBadRequest, kEntityHtml, 0, 0, nullptr);
    writer->appendText(
        "<HTML><TITLE>Error</TITLE><BODY><H1>Error 400</H1><P>Invalid or missing login "
        "parameters.</P></BODY></HTML>");
    writer->flushBuffer();
    return 1;
  }
  DS_SQLRequest login(hub, "");
  int status = login.loginWithCredentials(user, password, soapClientAddress(writer));
  // Runs only once the hub has accepted the password. A user without access gets the same 401 page
  // as one with a wrong password.
  if (status == 0 && hub->verifyUser(user) == WSQL_Hub::kAccessNone) status = 6;
  if (status != 0) {
    writer->writeHeaders(kHttpStatusUnauthorized, kEntityHtml, 0, 0, nullptr);
    writer->appendText(
        "<HTML><HEAD><META HTTP-EQUIV='Refresh' CONTENT='2; URL=login.htm'></META><TITLE>Error"
        "</TITLE></HEAD><BODY><H1>Error 401</H1> <P>Invalid user ID or password.</P></BODY>"
        "</HTML>");
    writer->flushBuffer();
  } else {
    serveFile(writer, hub);
  }
  return status;
}

namespace {

// The rights of "addhub" and "delhub": Basic credentials that the hub accepts, of a user in the
// hub's update list, from a page of this host. 0, or 1 after the answer was written.
int checkHubListRights(HttpResponse* writer, WSQL_Hub* hub) {
  if (refusedFromAnotherSite(writer)) return 1;
  std::string user;
  std::string password;
  if (!WSQL_BasicCredentials(writer, &user, &password)) {
    writeChallenge(writer, hub);
    return 1;
  }
  // Without an update list nobody is listed, and each change is refused with 6. Names are compared
  // with their case.
  const auto& updateUsers = hub->getUpdateUsers();
  bool listed = false;
  if (updateUsers) {
    for (const std::string& name : *updateUsers) listed = listed || name == user;
  }
  // The list is checked before the login, so an unlisted user causes no login at the hub.
  int status = listed ? 0 : 6;
  if (status == 0) {
    DS_SQLRequest login(hub, "");
    status = login.loginWithCredentials(user, password, soapClientAddress(writer));
  }
  if (status != 0) {
    LOQ1_TRACE(loq1::kError, "Hub list change refused for user %s (%d)", user.c_str(), status);
    // The page shows 6 whatever went wrong; the real status is in the trace.
    writer->writeErrorPage(kHttpStatusCannotStart, "Unable to start request.", 6);
    return 1;
  }
  return 0;
}

}  // namespace

// The environment is read on each call. Trailing text and values outside 1 to 1024 give the
// default: "12x", "0" and "1025" do, while "64" is taken.
int WSQL_MaxHubs() {
  const char* value = std::getenv("ZAF_MAX_HUBS");
  if (value == nullptr || *value == '\0') return kDefaultMaxHubs;
  char* end = nullptr;
  long parsed = std::strtol(value, &end, 10);
  if (*end != '\0' || parsed < 1 || parsed > 1024) return kDefaultMaxHubs;
  return static_cast<int>(parsed);
}

namespace {

// A hub, service or alias name: 1 to 32 letters, digits, "_", "-" and ".".
bool isHubListName(const char* text) {
  size_t length = std::strlen(text);
  if (length == 0 || length > 32) return false;
  for (size_t i = 0; i < length; ++i) {
    char c = text[i];
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '-' && c != '.') {
      return false;
    }
  }
  return true;
}

// Checking for digits first keeps out the signs and blanks that strtol would accept, and five
// digits cannot overflow a long. "65536" is refused, "00080" passes as 80.
bool isPortText(const char* text) {
  size_t length = std::strlen(text);
  if (length == 0 || length > 5) return false;
  for (size_t i = 0; i < length; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
  }
  long port = std::strtol(text, nullptr, 10);
  return port >= 1 && port <= 65535;
}

}  // namespace

int WSQL_AddHub(HttpResponse* writer, WSQL_Hub* hub) {
  if (checkHubListRights(writer, hub) != 0) return 1;
  const char* name = nullptr;
  const char* service = nullptr;
  const char* alias = nullptr;
  const char* port = nullptr;
  QueryParameter* parameters = writer->getParameters();
  for (int i = 0; i < writer->getParameterCount(); ++i) {
    std::string_view parameter = parameters[i].name ? parameters[i].name : "";
    const char* value = parameters[i].value;
    // A repeated parameter replaces the earlier value. An empty "portno" is skipped, so it counts
    // as not given and does not fail the port check.
    if (equalIgnoringCase(parameter, "vhxname")) name = value;
    else if (equalIgnoringCase(parameter, "servicename")) service = value;
    else if (equalIgnoringCase(parameter, "aliasname")) alias = value;
    else if (equalIgnoringCase(parameter, "portno") && value && *value) port = value;
  }
  // Stays 1 when a name is missing or malformed, and the error page then shows it.
  int status = 1;
  // The pointers are tested first because the name checks call strlen on them.
  if (name && service && alias && isHubListName(name) && isHubListName(service) &&
      isHubListName(alias) && (port == nullptr || isPortText(port))) {
    LinkedList* list = WSQL_Get_Hub_List();
    // The bound is tested before adding: with a bound of 3 and 3 hubs held, the next one gets
    // status 7.
    if (list != nullptr && list->size() >= static_cast<size_t>(WSQL_MaxHubs())) {
      LOQ1_TRACE(loq1::kError, "Hub %s not added: the hub list holds %d hubs already", name,
                 WSQL_MaxHubs());
      status = 7;
    } else {
      status = WSQL_Add_New_Hub(name, service, alias, port);
    }
  } else {
    LOQ1_TRACE(loq1::kError, "Hub not added: missing or malformed names");
  }
  if (status != 0) {
    writer->writeErrorPage(kHttpStatusCannotStart, "Unable to start request.", status);
    return 1;
  }
  serveFile(writer, hub);
  return 0;
}

int WSQL_DelHub(HttpResponse* writer, WSQL_Hub* hub) {
  if (checkHubListRights(writer, hub) != 0) return 1;
  QueryParameter* parameters = writer->getParameters();
  for (int i = 0; i < writer->getParameterCount(); ++i) {
    std::string_view parameter = parameters[i].name ? parameters[i].name : "";
    const char* value = parameters[i].value;
    // Takes the first "DelHubList" value that starts with "#" and a digit, and passes it on whole,
    // "#" included. Other values are skipped without an error. Reading the second character is
    // valid because the first is known to be "#".
    if (!equalIgnoringCase(parameter, "DelHubList") || value == nullptr || value[0] != '#' ||
        value[1] < '0' || value[1] > '9') {
      continue;
    }
    int status = WSQL_Remove_Hubs(value);
    if (status != 0) {
      writer->writeErrorPage(kHttpStatusCannotStart, "Unable to start request.", status);
      return 1;
    }
    serveFile(writer, hub);
    // Returns after one removal call, so a later "DelHubList" in the same query is not looked at.
    return 0;
  }
  // Reached when no parameter held a usable list.
  writer->writeErrorPage(kHttpStatusCannotStart, "Unable to start request.", 1);
  return 1;
}
