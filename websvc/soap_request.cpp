// SOAP requests: the POST handler, the stages of one request and the parse of its body.
#include "websvc/soap_request.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "cli/xml_dom.h"
#include "framework/base/agx_text.h"
#include "platform/trace/trace.h"
#include "websvc/dispatch.h"
#include "websvc/http_response.h"
#include "websvc/hub.h"
#include "websvc/hub_file.h"
#include "websvc/parsed_request.h"
#include "websvc/request.h"
#include "websvc/sql_request.h"
#include "websvc/utility.h"

namespace sm = soap_method;

// The method elements, each with its default action and its bit. findMethod compares names with
// case and takes the first match, so both spellings of the mail method need a row. An "action"
// element replaces the default action later in the parse; QV_Action has an empty default, so an
// ordinary request of that method is refused unless the element supplies one.
const SoapMethod kSoapMethods[17] = {
    {"QV_EMail", "start", sm::kEMail},
    {"QV_Email", "start", sm::kEMail},
    {"QV_Export", "start", sm::kExport},
    {"QV_Redirect", "start", sm::kRedirect},
    {"QV_Execute", "start", sm::kExecute},
    {"QV_Get", "start", sm::kGet},
    {"QV_Alert", "insert", sm::kAlert},
    {"QV_Acknowledge", "insert", sm::kAcknowledge},
    {"QV_Reset", "insert", sm::kReset},
    {"QV_Resurface", "insert", sm::kResurface},
    {"QV_SQL", "sql", sm::kSql},
    {"QV_WTO", "start", sm::kWto},
    {"QV_Activate", "insert", sm::kActivate},
    {"QV_Deactivate", "insert", sm::kDeactivate},
    {"QV_Thresholds", "start", sm::kThresholds},
    {"QV_Login", "login", sm::kLogin},
    {"QV_Action", "", sm::kAction},
};

namespace {

// First argument of setRequestError: kClient for a mistake in the request, kServer for a failure
// on this side.
constexpr int kClient = 1;
constexpr int kServer = 0;

// The text of the first element of that tag in the tree; false when there is none or it is empty.
bool elementText(ZAF_XML* tree, const char* tag, std::string* text) {
  // The look-up covers the whole tree, whatever the parent, and a hit moves the tree's cursor to
  // the element found. Some callers use that cursor next, others have to put it back. On false,
  // *text keeps its old content.
  const char* value = nullptr;
  size_t length = 0;
  if (tree->getElementValue(tag, &value, &length, nullptr, ZAF_XML::kAnyParent) != 0 ||
      value == nullptr || length == 0) {
    return false;
  }
  text->assign(value, length);
  return true;
}

// Unlike elementText this also accepts an element without a text. A hit makes the element current,
// which parseData and parseRow rely on when they ask for the current node.
bool present(ZAF_XML* tree, const char* tag) { return tree->hasElement(tag) == 0; }

// The texts of the first element of that tag and of its siblings of that name, in order (empty
// texts included, as "").
std::vector<std::string> arrayTexts(ZAF_XML* tree, const char* tag) {
  std::vector<std::string> texts;
  size_t count = 0;
  if (tree->getArray(tag, &count) != 0) return texts;
  // getArray has already placed the cursor on the first element, so the body runs before the first
  // nextNode. Empty texts are kept because the callers differ: parseColumns and the parma loop
  // skip them, while parseFilters rejects them as malformed.
  do {
    const char* value = nullptr;
    size_t length = 0;
    if (tree->getNodeValue(nullptr, &value, &length) == 0 && value != nullptr) {
      texts.emplace_back(value, length);
    } else {
      texts.emplace_back();
    }
  } while (tree->nextNode() == 0);
  return texts;
}

// For trace messages only. The name may still be empty, and the pointer holds only until the table
// is changed.
const char* tableName(const ParsedRequest& parsed) { return parsed.table.c_str(); }

// The parse of the elements after the method element; `result` becomes 1 at every failure.
class ElementParse {
 public:
  // Keeps references to the caller's objects and fills them in place, so after a failed run they
  // hold whatever was read up to then.
  ElementParse(HttpResponse* writer, ParsedRequest* parsed, std::string* action, ZAF_XML* tree)
      : writer_(writer), p_(*parsed), action_(*action), tree_(tree) {}

  int run();

 private:
  bool status() const { return (p_.methods & sm::kStatus) != 0; }
  bool activation() const { return (p_.methods & sm::kActivation) != 0; }
  // In run(), "name" and "source" are read before "action", so at those two steps the bit can come
  // from the method element but not from an "action" element in the same body.
  bool actionBit() const { return (p_.methods & sm::kAction) != 0; }
  bool text(const char* tag, std::string* out) { return elementText(tree_, tag, out); }
  // Keeps the first non-zero result and does not stop the parse; callers that must stop return by
  // themselves.
  void fail() { result_ = result_ == 0 ? 1 : result_; }
  // A column with its value, when there is room; false (nothing added) otherwise.
  bool addColumn(const char* column, const std::string& value) {
    // A full list is reported only through the return value. Whether the lost column is an error
    // is up to the caller, and addColumnOrFail makes it one.
    if (!p_.hasColumnRoom()) return false;
    p_.columnValues.push_back({column, value});
    return true;
  }
  void addColumnOrFail(const char* column, const std::string& value) {
    if (!addColumn(column, value)) {
      LOQ1_TRACE(loq1::kError, "Request %s has too many column values.", tableName(p_));
      fail();
    }
  }
  bool addSetting(const std::string& name, const std::string& value) {
    // A full list fails the whole parse. The false result also lets run() skip steps that assume
    // the setting was stored.
    if (p_.parameters.size() >= ParsedRequest::kMaxParameters) {
      LOQ1_TRACE(loq1::kError, "Request %s has too many parma settings.", tableName(p_));
      fail();
      return false;
    }
    p_.parameters.push_back({name, value});
    return true;
  }
  bool addTagFilter(const char* column, const std::string& value) {
    if (p_.filters.size() >= ParsedRequest::kMaxFilters) return false;
    // A tag filter has the tag's name in place of a column, an empty middle part and no afilter
    // mark, so it shares the list and the limit of the ordinary filters.
    p_.filters.push_back({column, "", value, false});
    return true;
  }

  void parseFilters();
  void parseColumns();
  void parseData();
  void parseRow();
  void parseType(const std::string& type);
  void parseThresholds();

  HttpResponse* writer_;
  ParsedRequest& p_;
  std::string& action_;
  ZAF_XML* tree_;
  int result_ = 0;
};

// Reads the "filter" elements, and the "afilter" ones only when there is no "filter" at all. A
// text is cut at its first two semicolons, so the value may contain more: "NODE;EQ;a;b" has them
// at 4 and 7 and gives "NODE", "EQ" and "a;b". The first bad filter ends the reading, with the
// earlier ones kept.
void ElementParse::parseFilters() {
  bool afilter = false;
  std::vector<std::string> filters = arrayTexts(tree_, "filter");
  if (filters.empty()) {
    filters = arrayTexts(tree_, "afilter");
    afilter = true;
  }
  for (const std::string& value : filters) {
    size_t first = value.find(';');
    // With no first semicolon the second is npos as well, so one test below covers both being
    // absent.
    size_t second = first == std::string::npos ? first : value.find(';', first + 1);
    if (second == std::string::npos || p_.filters.size() >= ParsedRequest::kMaxFilters) {
      LOQ1_TRACE(loq1::kError, "Malformed filter: %s", value.c_str());
      fail();
      return;
    }
    ParsedFilter filter{value.substr(0, first), value.substr(first + 1, second - first - 1),
                        value.substr(second + 1), afilter};
    DateTimeVariable variable;
    int checked = parseDateTimeVariable(filter.value, variable);
    // Codes 0 and 5 both let the filter through. Another code is recorded for the client and
    // replaces the parse result, even if an earlier step had already failed.
    if (checked != 0 && checked != 5) {
      writer_->setRequestError(kClient, "Invalid afilter date/time stamp variable.",
                               filter.value.c_str(), 0);
      LOQ1_TRACE(loq1::kError, "Malformed filter: %s", value.c_str());
      result_ = checked;
      return;
    }
    p_.filters.push_back(std::move(filter));
  }
}

// Reads the "column" elements or, when there are none, the "attribute" ones, whose names may carry
// a table: with no table known yet, "T1.C1" sets the table to "T1", marks the request as by object
// and adds column "C1". Once a table is known, a prefix is only cut off. For this reason the table
// and object elements must be read first.
void ElementParse::parseColumns() {
  std::vector<std::string> columns = arrayTexts(tree_, "column");
  p_.columnsAreAttributes = false;
  if (columns.empty()) {
    columns = arrayTexts(tree_, "attribute");
    p_.columnsAreAttributes = !columns.empty();
  }
  for (std::string& column : columns) {
    if (column.empty()) continue;
    if (p_.columnCount() >= ParsedRequest::kMaxColumns) {
      LOQ1_TRACE(loq1::kError, "Request %s has too many column values.", tableName(p_));
      fail();
      return;
    }
    if (p_.columnsAreAttributes) {
      size_t point = column.find('.');
      if (point != std::string::npos) {
        if (p_.table.empty()) {
          p_.table = column.substr(0, point);
          p_.options |= ParsedRequest::kOptionByObject;
        }
        column.erase(0, point + 1);
      }
    }
    p_.columns.push_back(column);
  }
}

// What the "data" element means depends on the method. For a status method, children become name
// and value pairs, and a plain text becomes the RESULTS column. For QV_WTO the text becomes a tag
// filter. For other methods the element is ignored.
void ElementParse::parseData() {
  if (!present(tree_, "data")) return;
  ZAF_DOMNode* data = tree_->getCurrentNode();
  if (status()) {
    if (data->getNumChildren() > 0) {
      p_.options |= ParsedRequest::kOptionData;
      // The position of the walk is kept in the parent node, so nothing inside the loop may start
      // another walk over the same parent.
      for (ZAF_DOMNode* child = data->getFirstChild(); child != nullptr;
           child = data->getNextChild()) {
        if (p_.dataPairs.size() >= ParsedRequest::kMaxDataPairs) continue;  // later ones dropped
        const char* value = child->getValue();
        p_.dataPairs.push_back({child->getTagName(), value ? value : ""});
      }
    } else if (data->getValue() != nullptr && data->getValueLength() > 0) {
      p_.options |= ParsedRequest::kOptionData;
      addColumn("RESULTS", data->getValue());
    }
  } else if ((p_.methods & sm::kWto) != 0 && data->getValue() != nullptr &&
             data->getValueLength() > 0 && p_.filters.size() < ParsedRequest::kMaxFilters) {
    // The option is set only when there is room for the filter. checkMethod demands it for QV_WTO,
    // so a text that found no room is answered as missing data.
    p_.options |= ParsedRequest::kOptionData;
    addTagFilter("data", data->getValue());
  }
}

// Takes the values of the first "row" element only. A child counts when it is a "column" with a
// "name" attribute and a text; others are skipped without an error. The option is set even if no
// child counts.
void ElementParse::parseRow() {
  if (!present(tree_, "row")) return;
  p_.options |= ParsedRequest::kOptionRow;
  if (p_.rowCount != 0) return;
  p_.rowCount = 1;
  ZAF_DOMNode* row = tree_->getCurrentNode();
  for (ZAF_DOMNode* child = row->getFirstChild(); child != nullptr; child = row->getNextChild()) {
    if (std::strcmp(child->getTagName(), "column") != 0) continue;
    const char* name = nullptr;
    if (child->getAttribute("name", &name) != 0 || name == nullptr) continue;
    const char* value = child->getValue();
    if (value == nullptr || child->getValueLength() == 0) continue;
    // Two limits apply: the total that columnCount gives, and the number of columns that carry a
    // value.
    if (p_.columnCount() >= ParsedRequest::kMaxColumns ||
        p_.columnValues.size() >= ParsedRequest::kMaxColumns) {
      LOQ1_TRACE(loq1::kError, "Request %s has too many column values.", tableName(p_));
      fail();
      return;
    }
    p_.columnValues.push_back({name, value});
  }
}

// Turns the type's text into a column that depends on the method. For the activation methods
// "policy" in any case gives OBJCLASS 5130, and anything else 5140. For QV_Alert, "pure" or "1"
// gives TYPE 1, "meta" or "2" gives 2, and any other text gives 0.
void ElementParse::parseType(const std::string& type) {
  p_.options |= ParsedRequest::kOptionType;
  if (activation()) {
    addColumn("OBJCLASS", equalIgnoringCase(type, "policy") ? "5130" : "5140");
  } else if (status()) {
    if ((p_.methods & sm::kAlert) != 0) {
      const char* value = "0";
      if (equalIgnoringCase(type, "pure") || type == "1") {
        value = "1";
      } else if (equalIgnoringCase(type, "meta") || type == "2") {
        value = "2";
      }
      addColumn("TYPE", value);
    } else {
      // The option is taken back so that later steps see a request without a type.
      p_.options &= ~ParsedRequest::kOptionType;
      LOQ1_TRACE(loq1::kFlow, "Ignoring Type tag. Not applicable for update status history. value=%s",
                 type.c_str());
    }
  }
}

// Reads either one "overrides" element or the single threshold elements, never both: the return
// after the overrides leaves the others unread. checkMethod relies on the option bits set here to
// tell the two forms apart.
void ElementParse::parseThresholds() {
  std::string overridesText;
  if (text("overrides", &overridesText)) {  // the element, with a text, is now current
    p_.options |= ParsedRequest::kOptionOverrides;
    p_.requestFlags |= ParsedRequest::kThresholdOverrides;
    const char* serialised = nullptr;
    size_t length = 0;
    // Works on the current element, so no other look-up may come between the text() call above and
    // this one. The child is kept in serialised form, as the value of one tag filter.
    if (p_.filters.size() < ParsedRequest::kMaxFilters &&
        tree_->extractFirstChild(&serialised, &length) == 0 && serialised != nullptr) {
      addTagFilter("overrides", std::string(serialised, length));
    }
    return;
  }
  static const struct {
    const char* tag;
    uint32_t option;
    bool splitsTable;
  } kElements[] = {
      {"keyname", ParsedRequest::kOptionKeyName, true},
      {"keyvalue", ParsedRequest::kOptionKeyValue, false},
      {"thresholdname", ParsedRequest::kOptionThresholdName, true},
      {"thresholdvalue", ParsedRequest::kOptionThresholdValue, false},
      {"thresholddefault", ParsedRequest::kOptionThresholdDefault, false},
  };
  for (const auto& element : kElements) {
    if (p_.filters.size() >= ParsedRequest::kMaxFilters) return;
    std::string value;
    if (!text(element.tag, &value)) continue;
    p_.options |= element.option;
    if (element.splitsTable) {
      // Name elements may carry their table: "T1.K1" becomes the filter value "K1", and "T1"
      // becomes the table if none is known yet.
      size_t point = value.find('.');
      if (point != std::string::npos) {
        if (p_.table.empty()) p_.table = value.substr(0, point);
        value.erase(0, point + 1);
      }
    }
    addTagFilter(element.tag, value);
  }
}

// Looks the elements up in a fixed order, whatever their order in the body, and later steps build
// on earlier ones: the table before the columns and thresholds, the method bits of the action
// before the columns. Most failures are only noted and the reading goes on, so the outcome is
// known at the end alone.
int ElementParse::run() {
  std::string value;
  if (text("table", &value)) {
    p_.table = value;
    p_.options &= ~ParsedRequest::kOptionByObject;
  }
  // Read after "table", so when both are given the object wins and the request counts as by
  // object.
  if (text("object", &value)) {
    p_.table = value;
    p_.options |= ParsedRequest::kOptionByObject;
  }
  if (text("results", &value)) {
    p_.options |= ParsedRequest::kOptionResults;
    if (status()) {
      addColumn("RESULTS", value);
    } else {
      // Without a status method "results" is a switch instead of a value: only "parse", in any
      // case, turns the expansion on.
      p_.expandResults = equalIgnoringCase(value, "parse");
    }
  }
  if (text("timestamp", &value)) {
    p_.options |= ParsedRequest::kOptionTimestamp;
    if (status()) addColumn("LCLTMSTMP", value);
  }
  // A text that does not start with a number gives 0.
  if (text("intv", &value)) p_.interval = std::atoi(value.c_str());
  // "target" is looked up only when "targets" is absent or empty.
  if (text("targets", &value) || text("target", &value)) {
    LOQ1_TRACE(loq1::kDetail, "target = %s", value.c_str());
    p_.options |= ParsedRequest::kOptionTarget;
    p_.target = value;
    // addSetting stands first because the node list is stored for each method, not for QV_Get
    // alone. The all-hubs flag follows only if the setting was stored and its text is exactly
    // "*ALL".
    if (addSetting("NODELIST", value) && (p_.methods & sm::kGet) != 0 && value == "*ALL") {
      p_.requestFlags |= ParsedRequest::kAllHubs;
    }
  }
  for (const std::string& parma : arrayTexts(tree_, "parma")) {
    if (parma.empty()) continue;
    // Only the first semicolon separates: "A;b;c" is the setting "A" with the value "b;c". A text
    // without one fails the parse, but the remaining ones are still read.
    size_t split = parma.find(';');
    if (split == std::string::npos) {
      LOQ1_TRACE(loq1::kError, "Request %s has incorrectly formatted parma.", tableName(p_));
      fail();
      continue;
    }
    addSetting(parma.substr(0, split), parma.substr(split + 1));
  }
  parseFilters();
  if (text("hub", &value)) p_.hubAlias = value;
  if (text("name", &value)) {
    p_.options |= ParsedRequest::kOptionName;
    // The first matching group decides where the name goes: a setting for QV_Action, the SITNAME
    // column for status methods, OBJNAME for activation methods and a tag filter for thresholds.
    // For other methods only the option bit remains.
    if (actionBit()) {
      addSetting("SITNAME", value);
    } else if (status()) {
      if (p_.hasColumnRoom()) {
        p_.situationName = value;
        p_.columnValues.push_back({"SITNAME", value});
      } else {
        LOQ1_TRACE(loq1::kError, "Request %s has too many column values.", tableName(p_));
        fail();
      }
    } else if (activation()) {
      addColumnOrFail("OBJNAME", value);
    } else if ((p_.methods & sm::kThresholds) != 0 && !addTagFilter("name", value)) {
      LOQ1_TRACE(loq1::kError, "Request %s QV_Threhold has too many tag values.", tableName(p_));
      fail();
    }
  }
  if (text("source", &value)) {
    p_.options |= ParsedRequest::kOptionSource;
    // For QV_Action the source is only noted in the options; no column is added.
    if (!actionBit()) {
      if (status()) {
        addColumnOrFail("ORIGINNODE", value);
      } else if (activation()) {
        addColumnOrFail("NODEL", value);
      }
    }
  }
  if (text("xsl", &value)) writer_->addXSLReference(value.c_str());
  // text() succeeds only for a text that is not empty, so the first character exists.
  if (text("history", &value)) p_.history = value[0] == 'Y' || value[0] == 'y';
  if (text("action", &value)) {
    action_ = value;
    // The names are compared with case. An unknown action still sets kAction, which is what makes
    // WSQL_StartSoapRequest hold an ordinary request against isRunnableAction.
    p_.methods |= sm::kAction;
    if (value == "start") p_.methods |= sm::kStart;
    else if (value == "insert") p_.methods |= sm::kInsert;
    else if (value == "delete") p_.methods |= sm::kDelete;
    else if (value == "update") p_.methods |= sm::kUpdate;
    else if (value == "events") p_.methods |= sm::kEvents;
  } else if ((p_.methods & sm::kGet) != 0) {
    // A QV_Get without an action counts as a start. It gets the kStart bit, so its columns are
    // read below, but not kAction.
    action_ = "start";
    p_.methods |= sm::kStart;
  }
  // Has to follow the action step, since an action of "start" can add the very bit tested here.
  if ((p_.methods & sm::kStart) != 0) parseColumns();
  if (text("sql", &value)) {
    p_.hasSqlText = true;
    p_.sqlText = value;
  }
  if (text("thrunode", &value)) p_.thrunode = value;
  parseData();
  if (text("expire", &value)) p_.expire = value;
  parseRow();
  if ((p_.methods & sm::kWto) != 0) {
    // These two count only for QV_WTO. Each takes one place in the shared filter list.
    if (text("severity", &value)) {
      p_.options |= ParsedRequest::kOptionSeverity;
      addTagFilter("severity", value);
    }
    if (text("category", &value)) {
      p_.options |= ParsedRequest::kOptionCategory;
      addTagFilter("category", value);
    }
  }
  if (text("item", &value)) {
    p_.options |= ParsedRequest::kOptionItem;
    if (status()) addColumn("ATOMIZE", value);
  }
  if (text("type", &value)) parseType(value);
  if (text("userid", &value)) {
    p_.options |= ParsedRequest::kOptionUserId;
    // A user id that is too long fails the parse instead of being shortened, because a shortened
    // one could name a different user.
    if (value.size() > ParsedRequest::kMaxUserField) {
      LOQ1_TRACE(loq1::kError, "Request %s Userid '%s' Length exceeds %d.", tableName(p_),
                 value.c_str(), static_cast<int>(ParsedRequest::kMaxUserField));
      fail();
    } else {
      p_.userId = value;
    }
  }
  if (text("password", &value)) {
    p_.options |= ParsedRequest::kOptionPassword;
    if (value.size() > ParsedRequest::kMaxUserField) {
      // Only the length is traced, so the password itself does not reach the trace.
      LOQ1_TRACE(loq1::kError, "Request %s Password Length %d exceeds %d.", tableName(p_),
                 static_cast<int>(value.size()), static_cast<int>(ParsedRequest::kMaxUserField));
      fail();
    } else {
      p_.password = value;
    }
  }
  // Presence is enough, so an empty element counts here, unlike the elements read through text().
  if (present(tree_, "PersistRequest")) p_.options |= ParsedRequest::kOptionPersist;
  if (text("handle", &value)) {
    LOQ1_TRACE(loq1::kDetail, "requestHandle:  \"%s\"", value.c_str());
    p_.handle = value;
  }
  if ((p_.methods & sm::kThresholds) != 0) parseThresholds();
  return result_;
}

// The method walk: along first children, from below the current node (the body of an envelope)
// or from the root. True when a method element was found. The element the walk ended on (the
// method, or the first element without children) is then the current node.
bool findMethod(ZAF_XML* tree, ParsedRequest* parsed, std::string* action) {
  // Each getFirstChild call moves the tree's cursor one level down, so only the first child of
  // each level is looked at; a method element that follows a sibling is not found.
  for (ZAF_DOMNode* node = tree->getFirstChild(); node != nullptr; node = tree->getFirstChild()) {
    for (const SoapMethod& method : kSoapMethods) {
      if (std::strcmp(node->getTagName(), method.element) != 0) continue;
      *action = method.action;
      // The bit is added to what the caller has already set in `methods`, not put in its place.
      parsed->methods |= method.bit;
      parsed->requestFlags |= ParsedRequest::kSoapMethod;
      return true;
    }
    if (node->getNumChildren() == 0) return false;
  }
  return false;
}

// Reads the attributes of the current node, so it must run directly after findMethod, before a
// look-up moves the cursor. The name "persist" is compared with case and its "yes" without. A
// "handle" element, read later, replaces the attribute.
void readMethodAttributes(ZAF_XML* tree, ParsedRequest* parsed) {
  if (tree->getAttributeList() != 0) return;
  const char* name = nullptr;
  const char* value = nullptr;
  while (tree->getNextAttribute(&name, &value) == 0) {
    if (name == nullptr || value == nullptr) continue;
    if (std::strcmp(name, "persist") == 0 && AGX_CaseCompare(value, "yes") == 0) {
      parsed->options |= ParsedRequest::kOptionPersist;
    } else if (std::strcmp(name, "handle") == 0) {
      parsed->handle = value;
    }
  }
}

}  // namespace

// Parses the body into the tree and the tree into `parsed`. Returns 0 on success, 1 for malformed
// XML, an envelope without a body or most element failures, the checker's code for a bad date-time
// variable in a filter, and 8 after an exception. Not every failure records an error in the
// writer, so callers must look at the result too.
int WSQL_ParseSoapRequest(HttpResponse* writer, WSQL_Hub*, const char* body, size_t length,
                          ParsedRequest* parsed, std::string* action, ZAF_XML* tree) {
  if (tree == nullptr) return 0;
  try {
    // A null body means that the tree already holds the request, and only its elements are read.
    if (body != nullptr) {
      int parseStatus = tree->parseMessage(body, length);
      if (parseStatus != 0) {
        LOQ1_TRACE(loq1::kError, "xmlParserStatus:  %d", parseStatus);
        writer->setRequestError(kClient, "XML parse error", tree->getErrorText(), 0);
        return 1;
      }
      ZAF_DOMNode* root = tree->getRoot();
      if (root != nullptr && std::strcmp(root->getTagName(), "SOAP-ENV:Envelope") == 0 &&
          tree->hasChild("SOAP-ENV:Body") != 0) {
        writer->setRequestError(kClient, "Invalid SOAP message", nullptr, 0);
        return 1;
      }
    }
    // A missing method is not an error at this point; WSQL_StartSoapRequest refuses the request
    // later if no method bit of the key was set.
    bool method = findMethod(tree, parsed, action);
    // The element the walk ended on gives the attributes, whether it is a method or not (the
    // elements may still name an action and a table).
    readMethodAttributes(tree, parsed);
    // The elements of a meta method stay unread because WSQL_RunMetaRequest is given the tree
    // itself. `parsed` therefore lacks their user id and password, and verifyMetaUser has to look
    // for them in the tree.
    if (method && (parsed->methods & sm::kMeta) != 0) return 0;
    ElementParse elements(writer, parsed, action, tree);
    return elements.run();
  } catch (const std::exception&) {
    LOQ1_TRACE(loq1::kError, "Abend detected parsing Client Data");
    writer->setRequestError(kServer, "Internal error parsing client XML request.", nullptr, 0);
    return 8;
  }
}

// Strips the port from the client's text: "host:4000" gives "host", and the bracketed form
// "[abc]:4000" gives "abc", which keeps colons inside the brackets intact. A null client or a
// missing closing bracket gives an empty address. The result is cut to the length of a user field.
std::string soapClientAddress(HttpResponse* writer) {
  const char* client = writer->getRequestClient();
  std::string_view text = client ? client : "";
  std::string_view address;
  if (!text.empty() && text.front() == '[') {
    size_t close = text.find(']');
    address = close == std::string_view::npos ? std::string_view() : text.substr(1, close - 1);
  } else {
    size_t colon = text.rfind(':');
    address = colon == std::string_view::npos ? text : text.substr(0, colon);
  }
  return std::string(address.substr(0, ParsedRequest::kMaxUserField));
}

namespace {

// The user check of the meta methods: they read and write files, call other endpoints and send
// mail, so they need credentials that the hub accepts and update rights. 0, or 6 after an error
// was recorded.
int verifyMetaUser(HttpResponse* writer, WSQL_Hub* hub, ZAF_XML* tree, ParsedRequest* parsed) {
  std::string user;
  std::string password;
  bool named = true;
  if ((parsed->options & ParsedRequest::kOptionUserId) != 0) {
    user = parsed->userId;  // given by the caller of the stored request
    password = parsed->password;
  } else {
    // Both texts are needed, and an empty element counts as missing.
    named = elementText(tree, "userid", &user) && elementText(tree, "password", &password);
  }
  if (!named) {
    writer->setRequestError(kClient, "Missing Userid or Password for VHX validation.", nullptr, 0);
    return 6;
  }
  // Starts out as refused, so credentials that are too long end in the refusal below without a
  // login being tried.
  int status = 6;
  if (user.size() <= ParsedRequest::kMaxUserField &&
      password.size() <= ParsedRequest::kMaxUserField) {
    // Stored before the login because `parsed` goes on to the meta request, which then carries the
    // checked user.
    parsed->userId = user;
    parsed->password = password;
    DS_SQLRequest login(hub, "");
    status = login.loginWithCredentials(user, password, parsed->clientAddress);
    // A successful login is not enough: the hub's access list must also grant update rights.
    if (status == 0 && hub->verifyUser(user.c_str()) != WSQL_Hub::kAccessUpdate) status = 6;
  }
  if (status != 0) {
    // The real code goes to the trace only. The client gets one message for a failed login and for
    // missing rights alike, and the caller gets 6 for both.
    LOQ1_TRACE(loq1::kError, "Meta request refused for user %.16s (%d)", user.c_str(), status);
    writer->setRequestError(kClient, "Hub User Access List Validation Failed.", nullptr, 0);
    return 6;
  }
  return 0;
}

// The actions an ordinary request may run when its kAction bit is set. The parse also recognises
// "update" and gives it a bit, but it is not accepted here.
bool isRunnableAction(const std::string& action) {
  return action == "start" || action == "insert" || action == "delete" || action == "events";
}

// The method checks of step 7: 0, or non-zero after an error was recorded.
int checkMethod(HttpResponse* writer, WSQL_Hub* hub, ParsedRequest* parsed,
                SoapWorkBudget* budget, uint32_t key) {
  auto has = [&](uint32_t option) { return (parsed->options & option) != 0; };
  // Records the error and returns 1, so that a failed check is a single return statement.
  auto refuse = [&](const char* message) {
    writer->setRequestError(kClient, message, nullptr, 0);
    return 1;
  };
  // The whole key is compared, so a label matches only when exactly those bits are set, and a
  // combination needs a label of its own, as QV_Get with an action has.
  switch (key) {
    case sm::kAlert:
    case sm::kAcknowledge:
    case sm::kReset:
    case sm::kResurface:
    case sm::kActivate:
    case sm::kDeactivate:
      if (key == sm::kAlert && !has(ParsedRequest::kOptionSource)) {
        return refuse("Invalid or missing source name for QV_Alert.");
      }
      if ((key & sm::kStatus) != 0) {
        // Results need the time they belong to. Without a status method the same element is only a
        // switch, so the rule is limited to this group.
        if (has(ParsedRequest::kOptionResults) && !has(ParsedRequest::kOptionTimestamp)) {
          return refuse("Missing timestamp for results in QV status method.");
        }
        if (has(ParsedRequest::kOptionResults) && has(ParsedRequest::kOptionData)) {
          return refuse("Results and data cannot both be specified in QV status method.");
        }
        // No expire element is accepted. A given one must start with a number of at least 1: "0",
        // "-5" and "abc", which atoi reads as 0, are all refused.
        if (key == sm::kAcknowledge && !parsed->expire.empty() &&
            std::atoi(parsed->expire.c_str()) < 1) {
          return refuse("Invalid QV_Alert expire value.");
        }
      }
      if (!has(ParsedRequest::kOptionName)) return refuse("Invalid or missing object name.");
      if ((key & sm::kActivation) != 0 && !has(ParsedRequest::kOptionType)) {
        return refuse("Invalid or missing object name.");
      }
      return WSQL_SetupMethodDefaults(writer, hub, parsed, budget, key);
    case sm::kThresholds: {
      const char* message = nullptr;
      // Overrides bring their own names and values and need only a target. The single form needs a
      // target, a situation name and a threshold name and value, while key name and key value must
      // come as a pair or not at all.
      if (has(ParsedRequest::kOptionOverrides)) {
        if (!has(ParsedRequest::kOptionTarget)) {
          message = "Must specify a target with QV Thresholds method";
        }
      } else if (!has(ParsedRequest::kOptionTarget)) {
        message = "Must specify a target with QV Thresholds method";
      } else if (!has(ParsedRequest::kOptionName)) {
        message = "Must specify a situation name with QV Thresholds method";
      } else if (!has(ParsedRequest::kOptionThresholdName) ||
                 !has(ParsedRequest::kOptionThresholdValue)) {
        message = "Must specify Threshold Name/Value with QV Thresholds method.";
      } else if (has(ParsedRequest::kOptionKeyName) && !has(ParsedRequest::kOptionKeyValue)) {
        message = "Must specify a key value with key name for QV Thresholds method";
      } else if (has(ParsedRequest::kOptionKeyValue) && !has(ParsedRequest::kOptionKeyName)) {
        message = "Must specify a key name with key value for QV Thresholds method";
      }
      if (message != nullptr) {
        LOQ1_TRACE(loq1::kError, "QV Thresholds method Error Http Status %d: '%s'", 400, message);
        return refuse(message);
      }
      return WSQL_SetupMethodDefaults(writer, hub, parsed, budget, key);
    }
    case sm::kWto:
      if (!has(ParsedRequest::kOptionData)) return refuse("Must specify data for QV WTO method");
      return WSQL_SetupMethodDefaults(writer, hub, parsed, budget, key);
    case sm::kGet:
    case sm::kGet | sm::kAction:
      return WSQL_SetupGetMethod(writer, parsed);
    // The remaining keys have no checks here; their requests go on to the tests in
    // WSQL_StartSoapRequest.
    default:
      return 0;
  }
}

}  // namespace

// Continues a stored request when a handle leads to one, and otherwise runs a new one. Both ways
// go through Fetch and then Process, and Process runs only after a Fetch that gave 0.
int WSQL_RunParsedRequest(HttpResponse* writer, WSQL_Hub* hub, ParsedRequest* parsed,
                          const std::string& action) {
  int status = 0;
  if (!parsed->handle.empty()) {
    // A handle that is not a number becomes 0 and is looked up like any other.
    uint32_t handle = static_cast<uint32_t>(std::strtoul(parsed->handle.c_str(), nullptr, 10));
    // A request in use by another thread, or of another user, answers as no request.
    WSQL_Request* located = WSQL_Request::locateRequest(handle, writer, parsed->userId.c_str(),
                                                        parsed->password.c_str());
    if (located != nullptr) {
      // The located request is now in use by this thread, so each way out of this block has to
      // give it up: two do so with endUse, the one without new input with clearActive.
      status = located->checkResume();
      if (status != 0) {
        WSQL_Request::endUse(located, status);
        return status;
      }
      // A request with parameter markers needs fresh values to go on, taken from the columns or
      // filters of the new request.
      if ((located->getRequestFlags() & ParsedRequest::kParameterMarkers) != 0) {
        if (!parsed->columnValues.empty() || !parsed->filters.empty()) {
          status = located->buildInput(*parsed);
        } else {
          writer->setRequestError(kClient, "Invalid or missing updates to resume request.",
                                  nullptr, 0);
          located->clearActive();
          // 0 is enough because the error is already in the writer, which the caller checks before
          // adding a message of its own.
          return 0;
        }
      }
      if (status == 0) status = located->Fetch(action.c_str(), 1);
      if (status == 0) status = located->Process(action.c_str());
      WSQL_Request::endUse(located, status);
      return status;
    }
    LOQ1_TRACE(loq1::kFlow, "No request of handle %s; starting a new one", parsed->handle.c_str());
  }
  // The callback holds the action by reference, so it must not be kept beyond this call.
  return WSQL_Request::runNew(hub, writer, parsed, action.c_str(), [&action](WSQL_Request& request) {
    int fetched = request.Fetch(action.c_str(), 1);
    return fetched != 0 ? fetched : request.Process(action.c_str());
  });
}

// Takes a request through its stages: parse, credentials, hub alias, contact with the hub, user
// check, method check and run. Once `failed` is set the later stages are skipped. Many refusals, a
// failed parse among them, still return 0, so the writer and not the return value tells whether
// the request succeeded.
int WSQL_StartSoapRequest(HttpResponse* writer, WSQL_Hub* hub, const char* body, size_t length,
                          ParsedRequest* parsed, std::string* action) {
  SoapWorkBudget budget;
  auto tree = std::make_unique<ZAF_XML>();
  int status = 0;
  parsed->clientAddress = soapClientAddress(writer);
  // Credentials in `parsed` are the caller's (QV_Execute's, for the stored request it runs):
  // they stand only for a request that names neither a user id nor a password of its own.
  std::string givenUser = std::move(parsed->userId);
  std::string givenPassword = std::move(parsed->password);
  // A moved-from string has no guaranteed content, so both fields are cleared explicitly before
  // the parse fills them.
  parsed->userId.clear();
  parsed->password.clear();
  int parseStatus =
      WSQL_ParseSoapRequest(writer, hub, body, length, parsed, action, tree.get());
  bool failed = parseStatus != 0;
  if (!failed && !givenUser.empty()) {
    bool named = (parsed->options & (ParsedRequest::kOptionUserId |
                                     ParsedRequest::kOptionPassword)) != 0;
    // The parse stops early for a meta method and leaves its option bits unset, so the tree has to
    // be asked directly.
    if ((parsed->methods & sm::kMeta) != 0) {
      // A meta request's own elements are read by its user check; its cursor is put back.
      ZAF_DOMNode* methodElement = tree->getCurrentNode();
      std::string text;
      // One element of its own is enough to shut out the caller's credentials; a user id from one
      // source is not combined with a password from the other.
      named = elementText(tree.get(), "userid", &text) || elementText(tree.get(), "password", &text);
      if (methodElement != nullptr) {
        // Called only to move the cursor, hence the null outputs.
        tree->getElementValue(methodElement->getTagName(), nullptr, nullptr, nullptr,
                              ZAF_XML::kAnyParent);
      }
    }
    if (!named) {
      parsed->userId = givenUser;
      parsed->password = givenPassword;
      parsed->options |= ParsedRequest::kOptionUserId | ParsedRequest::kOptionPassword;
    }
  }
  if (!failed && !parsed->hubAlias.empty()) {
    // The alias replaces the hub for all later stages, so contact, user check and run concern the
    // aliased hub and not the one that received the request.
    WSQL_Hub* aliased = startServerThread(parsed->hubAlias.c_str());
    if (aliased == nullptr) {
      writer->setRequestError(kClient, "Invalid Hub Alias.", nullptr, 0);
      failed = true;
    } else {
      hub = aliased;
    }
  }
  // A hub without a server path has to be contacted first; the login is made for the global path,
  // and a hub that already has one skips this step.
  if (!failed && !hub->getServerPath()) {
    DS_SQLRequest contact(hub, "");
    contact.setGlobalPath(true);
    status = contact.login(0);
    if (status != 0) {
      // The version message needs both the login's code and the hub's own finding; another failure
      // is reported as no contact.
      if (status == DS_SQLRequest::kIncompatible && !hub->isVersionCompatible()) {
        writer->setRequestError(kClient, "HUB Version is incompatible.", hub->getName().c_str(), 0);
      } else {
        writer->setRequestError(kClient, "Unable to contact VHX server.", nullptr, 0);
      }
      failed = true;
    }
  }
  uint32_t key = parsed->methods & sm::kKeyMask;
  bool meta = (parsed->methods & sm::kMeta) != 0;
  // Tested before the user check, so a request without a method is refused without a login for it.
  if (!failed && key == 0) {
    writer->setRequestError(kClient, "Invalid or missing QV method in string.", nullptr, 0);
    failed = true;
  }
  if (!failed && meta) {
    // The look-ups of the user check move the tree's cursor: the method element is made current
    // again for the meta request.
    ZAF_DOMNode* methodElement = tree->getCurrentNode();
    failed = verifyMetaUser(writer, hub, tree.get(), parsed) != 0;
    if (methodElement != nullptr) {
      tree->getElementValue(methodElement->getTagName(), nullptr, nullptr, nullptr,
                            ZAF_XML::kAnyParent);
    }
  } else if (!failed && hub->getValidate() == 3 &&
             (parsed->options & (ParsedRequest::kOptionUserId | ParsedRequest::kOptionPassword)) ==
                 0) {
    // Caller credentials adopted above have set both option bits, so a stored request run with
    // them passes this test.
    writer->setRequestError(kClient, "Missing Userid or Password for VHX validation.", nullptr, 0);
    failed = true;
  }
  // Runs after the credential checks, so a refused user gets no setup work done through the method
  // defaults.
  if (!failed && checkMethod(writer, hub, parsed, &budget, key) != 0) failed = true;
  if (!failed) {
    if (meta) {
      status = WSQL_RunMetaRequest(writer, hub, tree.get(), key, *parsed);
    } else if (parsed->table.empty() && (parsed->methods & sm::kSql) == 0) {
      // Only requests without the kSql bit need a table, since SQL requests can bring a text of
      // their own. The error leaves `status` at 0.
      writer->setRequestError(kClient, "Invalid or missing object or table in request string.",
                              nullptr, 0);
    } else if (action->empty() ||
               ((parsed->methods & sm::kAction) != 0 && !isRunnableAction(*action))) {
      writer->setRequestError(kClient, "Invalid or missing action in query string.", nullptr, 0);
    } else {
      status = WSQL_RunParsedRequest(writer, hub, parsed, *action);
    }
  }
  // Gives failures that were only traced an answer: a filter without semicolons makes the parse
  // return 1 with nothing in the writer, so the client gets "Unable to start request (1)". An
  // error that is already recorded is not overwritten.
  int reported = status != 0 ? status : parseStatus;
  if (!writer->hasError() && reported != 0) {
    char message[64];
    std::snprintf(message, sizeof message, "Unable to start request (%d)", reported);
    LOQ1_TRACE(loq1::kError, "%s", message);
    writer->setRequestError(kServer, message, nullptr, 0);
  }
  return status;
}

int WSQL_ParsePostRequest(HttpResponse* writer, WSQL_Hub* hub) {
  writer->dump();
  std::unique_ptr<char[]> body;
  uint32_t length = 0;
  // A status of 0 can come with a null body. That must not be passed on as it is, because a null
  // body tells WSQL_ParseSoapRequest that the tree is already filled.
  int status = writer->readClient(&body, &length);
  if (status == 0 && body == nullptr) {
    // An empty body: parsed as an empty text, it answers "XML parse error".
    body = std::make_unique<char[]>(1);
    length = 0;
  }
  if (status != 0) {
    LOQ1_TRACE(loq1::kError, "Unable to read client data. status %d.", status);
    writer->setRequestError(kServer, "Unable to extract client data from posted request.", nullptr,
                            0);
  } else {
    ParsedRequest parsed;
    std::string action;
    // The body buffer, `parsed` and `action` are owned here and live until the request has run.
    status = WSQL_StartSoapRequest(writer, hub, body.get(), length, &parsed, &action);
  }
  // The one place in this path that sends the reply: the stages before it only fill the writer,
  // and this call is reached after a failed read too.
  writer->WriteSoapResponse();
  return status;
}
