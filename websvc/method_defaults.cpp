// The method defaults of the SOAP methods that write to the hub (status, activation, WTO,
// thresholds) and the completion of QV_Get.
//
// Client texts reach SQL only as values bound to parameter markers or as literals made by
// sqlLiteral (the source select); the thresholds document escapes every client text.
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "platform/trace/trace.h"
#include "websvc/catalog.h"
#include "websvc/http_response.h"
#include "websvc/hub.h"
#include "websvc/parsed_request.h"
#include "websvc/soap_request.h"
#include "websvc/sql_text.h"
#include "websvc/utility.h"

namespace sm = soap_method;

namespace {

// Completes a parsed request before it is run. WSQL_SetupMethodDefaults makes one Defaults object,
// which picks the target table and adds the columns or filters that the client left out. Its
// helpers share one status: the first failure sticks, later additions do nothing, and the entry
// function turns the result into an error reply. Texts are charged to the work budget before they
// are stored in the request. WSQL_SetupGetMethod works without that object: it extends a query to
// all hubs when no target was given and checks column and filter names against the catalog.
constexpr int kClient = 1;
// Marks an error whose message is already in the writer, so the entry functions return it without
// reporting anything more. kNoRoom becomes the no-memory error, and kRefused ends in the general
// processing error.
constexpr int kClientError = 400;
constexpr int kNoRoom = 7;
constexpr int kRefused = 6;
// The fixed room of the RESULTS pieces, terminating zero included.
constexpr size_t kResultsPrefixRoom = 256;
// Both limits are tested with "greater or equal", which leaves the place for the zero: the longest
// texts that pass have 255 and 131 characters.
constexpr size_t kResultsPieceRoom = 132;

// The first `count` bytes of the text, not cutting a UTF-8 character.
std::string utf8Prefix(const std::string& text, size_t count) {
  // Past this line the text is longer than `count`, so text[count] exists. The loop moves the cut
  // back while it falls on a continuation byte: with a two-byte character at bytes 31 and 32, a
  // cut at 32 becomes 31 and the character is dropped whole.
  if (text.size() <= count) return text;
  while (count > 0 && (static_cast<unsigned char>(text[count]) & 0xC0) == 0x80) --count;
  return text.substr(0, count);
}

// The user text: the user id when the request gave one, else the client address; at most
// `count` characters.
std::string userText(const ParsedRequest& p, size_t count) {
  // The option bit decides, not whether userId is empty. The reference avoids copying the full
  // text before it is cut.
  const std::string& text =
      (p.options & ParsedRequest::kOptionUserId) != 0 ? p.userId : p.clientAddress;
  return text.substr(0, count);
}

// One status method: its key bit, the DELTASTAT value it writes, and the DELTASTAT a history row
// must have to be taken as the source.
struct StatusRow {
  uint32_t key;
  const char* written;
  const char* selected;  // null: no select
};
// The pairs describe the transitions: acknowledge and reset start from a row in state Y, resurface
// from one in state A. The alert never reads history, so it has no state to select.
constexpr StatusRow kStatusRows[] = {
    {sm::kAlert, "Y", nullptr},
    {sm::kAcknowledge, "A", "Y"},
    {sm::kReset, "N", "Y"},
    {sm::kResurface, "E", "A"},
};

// Keys are compared as bits, and the first matching row wins. statusMethod uses the result
// directly, so each key that gets there needs a row in the table.
const StatusRow* statusRow(uint32_t key) {
  for (const StatusRow& row : kStatusRows) {
    if ((key & row.key) != 0) return &row;
  }
  return nullptr;
}

// One pass of the defaults over one parsed request; `status` stays at its first non-zero value.
class Defaults {
 public:
  // Keeps references to the request and the budget, so both must outlive the object; the changes
  // go straight into the caller's request.
  Defaults(HttpResponse* writer, WSQL_Hub* hub, ParsedRequest* parsed, SoapWorkBudget* budget,
           uint32_t key)
      : writer_(writer), hub_(hub), p_(*parsed), budget_(*budget), key_(key) {}

  int status() const { return status_; }
  void statusMethod();
  void activationMethod();
  void wtoMethod();
  void thresholdsMethod();

 private:
  bool ok() const { return status_ == 0; }
  void stop(int status) {
    if (status_ == 0) status_ = status;
  }
  // Writes the message to the reply at once and then records the status. The default status tells
  // the entry function that the client has been answered.
  void clientError(const char* message, const char* detail = nullptr, int status = kClientError) {
    writer_->setRequestError(kClient, message, detail, 0);
    stop(status);
  }
  bool has(uint32_t option) const { return (p_.options & option) != 0; }
  // A text copied into the budget; false (and status 7) when it does not fit.
  bool take(const std::string& text) {
    if (!ok()) return false;
    if (!budget_.take(text)) {
      stop(kNoRoom);
      return false;
    }
    return true;
  }
  // Overwrites the table of the request, so a method that still needs the client's own table name
  // has to read it before this call.
  bool setTable(const char* table) {
    if (!take(table)) return false;
    p_.table = table;
    return true;
  }
  // A column with its value, when there is room.
  bool addColumn(const std::string& column, const std::string& value) {
    // The room for a column is tested before its texts are charged. Duplicates are not looked for:
    // callers check the option bits to see whether the client already gave the column.
    if (!ok()) return false;
    if (!p_.hasColumnRoom()) {
      stop(kNoRoom);
      return false;
    }
    if (!take(column) || !take(value)) return false;
    p_.columnValues.push_back({column, value});
    return true;
  }
  // The result points into columnValues and is valid only until the next column is added or the
  // vector is reordered.
  ParsedColumnValue* findColumn(std::string_view name) {
    for (ParsedColumnValue& pair : p_.columnValues) {
      if (equalIgnoringCase(pair.column, name)) return &pair;
    }
    return nullptr;
  }
  // The first match wins. The pointer refers to the request's filters, so values must be copied
  // out before replaceFilters puts new ones in place.
  const ParsedFilter* findFilter(std::string_view column) const {
    for (const ParsedFilter& filter : p_.filters) {
      if (equalIgnoringCase(filter.column, column)) return &filter;
    }
    return nullptr;
  }
  // The two filters that replace the request's own: ACTSECURE with the user text, CLCMD with the
  // command.
  void replaceFilters(const std::string& command, const char* trace);
  std::string resultsText(bool acknowledge, const std::string& timestamp);
  std::string predicateText();

  HttpResponse* writer_;
  // May be null, in which case the NODE and NODEL columns are stored as empty text.
  WSQL_Hub* hub_;
  ParsedRequest& p_;
  SoapWorkBudget& budget_;
  uint32_t key_;
  int status_ = 0;
};

// RESULTS of a status method without data pairs; empty with a status set when it cannot be made.
std::string Defaults::resultsText(bool acknowledge, const std::string& timestamp) {
  std::string user = userText(p_, ParsedRequest::kMaxUserField);
  std::string text = "USR=" + user;
  // An acknowledgement with an expiry repeats the user and gives one timestamp for all three time
  // fields. Without an expiry the text so far is just USR= and the user.
  if (acknowledge && !p_.expire.empty()) {
    text += ";IUS=" + user + ";GTM=" + timestamp + ";LTM=" + timestamp + ";ATM=" + timestamp +
            ";EXP=" + p_.expire;
  }
  // Limits only the part made here; client data appended below is charged to the budget instead.
  if (text.size() >= kResultsPrefixRoom) {
    LOQ1_TRACE(loq1::kError, "Request %s RESULTS text of %zu characters has no room",
               p_.table.c_str(), text.size());
    stop(kRefused);
    return {};
  }
  // A results column sent by the client is completed in place. For user U and value abc it becomes
  // USR=U;DATA=abc~ or, for an acknowledgement, USR=U;TXT=abc;~. The empty return then keeps
  // statusMethod from adding a second RESULTS column.
  ParsedColumnValue* results = has(ParsedRequest::kOptionData) ? findColumn("results") : nullptr;
  if (results != nullptr) {
    text += (acknowledge ? ";TXT=" : ";DATA=") + results->value + (acknowledge ? ";~" : "~");
    if (take(text)) results->value = text;
    return {};
  }
  // Reached when there is no results column, so the request no longer counts as carrying data. An
  // alert says so in the text; the other methods just close it with the tilde.
  p_.options &= ~ParsedRequest::kOptionData;
  text += (key_ & sm::kAlert) != 0 ? ";DATA=No data was provided~" : "~";
  return text;
}

// RESULTS of a status method with data pairs: the situation predicate and each pair as
// table.column=value. Empty with a status set when it cannot be made.
std::string Defaults::predicateText() {
  char piece[kResultsPieceRoom];
  // snprintf returns the length the full text would need, so a value at or above the buffer size
  // reveals a cut text. For a situation named CPU the piece ends in "SITNAME", "CPU", 3).
  int written = std::snprintf(piece, sizeof piece, "*PREDICATE=SYSTEM.PARMA(\"SITNAME\", \"%s\", %d)",
                              p_.situationName.c_str(), static_cast<int>(p_.situationName.size()));
  if (written < 0 || static_cast<size_t>(written) >= sizeof piece) {
    LOQ1_TRACE(loq1::kError, "Request %s situation name of %zu characters has no room",
               p_.table.c_str(), p_.situationName.size());
    stop(kRefused);
    return {};
  }
  std::string text = piece;
  const WSQL_Catalog& catalog = WSQL_GetCatalog();
  for (const ParsedColumnValue& pair : p_.dataPairs) {
    // Splits at the first point only: Disk.Free.Space gives the object Disk and the attribute
    // Free.Space. A name without a point is the client's error.
    size_t point = pair.column.find('.');
    if (point == std::string::npos) {
      clientError("Invalid alert attribute.  Must be of form object.attribute.",
                  pair.column.c_str(), 1);
      return {};
    }
    std::string object = pair.column.substr(0, point);
    std::string attribute = pair.column.substr(point + 1);
    const WSQL_Table* table = catalog.GetTableByObject(object);
    if (table == nullptr) {
      clientError("Invalid alert attribute.  Object name not found.", object.c_str(), 1);
      return {};
    }
    const WSQL_Column* column = table->GetColumnByAttribute(attribute);
    if (column == nullptr) {
      clientError("Invalid alert attribute.  Attribute name not found.", attribute.c_str(), 1);
      return {};
    }
    // The client's object and attribute names are replaced by the catalog's table and column
    // names. The size limit below holds for each entry with its leading semicolon, not for the sum
    // of them.
    std::string entry = ";" + std::string(table->GetUnqualifiedName()) + "." + column->GetName() +
                        "=" + pair.value;
    if (entry.size() >= kResultsPieceRoom) {
      LOQ1_TRACE(loq1::kError, "Request %s data value of %zu characters has no room",
                 p_.table.c_str(), pair.value.size());
      stop(kRefused);
      return {};
    }
    text += entry;
  }
  return text + "~";
}

void Defaults::statusMethod() {
  const StatusRow* row = statusRow(key_);
  bool alert = (key_ & sm::kAlert) != 0;
  bool acknowledge = (key_ & sm::kAcknowledge) != 0;
  if (!setTable("Y6HUB.TSITSTSH")) return;
  p_.requestFlags |= ParsedRequest::kParameterMarkers;
  // For the methods other than alert, a single missing source, item or type is enough to switch to
  // the history select. The column is still added, because the insert needs it in the list.
  auto addDefault = [&](const char* column, const char* value) {
    if (addColumn(column, value) && !alert) p_.requestFlags |= ParsedRequest::kSourceSelect;
  };
  if (!has(ParsedRequest::kOptionSource)) addDefault("ORIGINNODE", "");
  if (!has(ParsedRequest::kOptionItem)) addDefault("ATOMIZE", "");
  if (!has(ParsedRequest::kOptionType)) addDefault("TYPE", alert ? "0" : "");
  if (!ok()) return;

  bool fromHistory = (p_.requestFlags & ParsedRequest::kSourceSelect) != 0;
  static const char* const kLeading[] = {"SITNAME", "ORIGINNODE", "ATOMIZE", "TYPE"};
  std::string leading[4];
  if (fromHistory) {
    // The insert takes the leading columns from the history row in select order.
    for (size_t place = 0; place < 4; ++place) {
      for (size_t i = 0; i < p_.columnValues.size(); ++i) {
        if (!equalIgnoringCase(p_.columnValues[i].column, kLeading[place])) continue;
        if (place < p_.columnValues.size()) std::swap(p_.columnValues[i], p_.columnValues[place]);
        break;
      }
      // The value is kept only when the expected column really stands here; otherwise the entry in
      // `leading` remains empty.
      if (place < p_.columnValues.size() &&
          equalIgnoringCase(p_.columnValues[place].column, kLeading[place])) {
        leading[place] = p_.columnValues[place].value;
      }
    }
  }
  // Added after the swaps so that it comes behind the leading columns, as DELTASTAT does in the
  // select below.
  addColumn("DELTASTAT", row->written);

  // Taken once, so that the time fields in RESULTS and the timestamp columns agree.
  std::string timestamp = genTimeStamp();
  // Data pairs without a situation name produce no RESULTS column at all. An empty text means that
  // the value was completed in place or that a status is set.
  if (!has(ParsedRequest::kOptionResults) && ok()) {
    std::string results;
    if (p_.dataPairs.empty()) {
      results = resultsText(acknowledge, timestamp);
    } else if (!p_.situationName.empty()) {
      results = predicateText();
    }
    if (!results.empty()) addColumn("RESULTS", results);
  }
  if (!ok()) return;

  // Checks the room for all closing columns together: GBLTMSTMP, LOCFLAG and NODE, plus LCLTMSTMP
  // when the client gave no timestamp. A request that cannot take them all stops before the first
  // is added.
  size_t needed = has(ParsedRequest::kOptionTimestamp) ? 3 : 4;
  if (p_.columnCount() + needed > ParsedRequest::kMaxColumns ||
      p_.columnValues.size() + needed > ParsedRequest::kMaxColumns) {
    stop(kNoRoom);
    return;
  }
  if (!has(ParsedRequest::kOptionTimestamp)) addColumn("LCLTMSTMP", timestamp);
  // For an acknowledgement with an expiry this column carries the expiry time and not the current
  // one.
  addColumn("GBLTMSTMP", acknowledge && !p_.expire.empty() ? p_.expire : timestamp);
  addColumn("LOCFLAG", "  ");
  addColumn("NODE", hub_ ? hub_->getNodeName() : "");
  if (!ok() || !fromHistory) return;

  std::string select = "SELECT SITNAME, ORIGINNODE, ATOMIZE, TYPE, DELTASTAT FROM Y6HUB.ISITSTSH "
                       "AT (\"*HUB\") WHERE SITNAME = " + sqlLiteral(leading[0]);
  if (row->selected != nullptr) select += " AND DELTASTAT = " + sqlLiteral(row->selected);
  // The option bits decide here because a defaulted ORIGINNODE or ATOMIZE is empty text; as a
  // condition it would restrict the select to rows with an empty value.
  if (has(ParsedRequest::kOptionSource)) select += " AND ORIGINNODE = " + sqlLiteral(leading[1]);
  if (has(ParsedRequest::kOptionItem)) {
    select += " AND ATOMIZE = " + sqlLiteral(leading[2], '"', true);
  }
  LOQ1_TRACE(loq1::kDetail, "Status History subSql %s", select.c_str());
  if (take(select)) p_.sourceSelect = select;
}

void Defaults::activationMethod() {
  if (!setTable("Y6HUB.TOBJACCL")) return;
  // The client's source takes precedence; otherwise the object is addressed at this hub's own
  // node.
  if (!has(ParsedRequest::kOptionSource)) addColumn("NODEL", hub_ ? hub_->getNodeName() : "");
  addColumn("LSTUSRPRF", userText(p_, 10));
  if (!ok()) return;
  // Three fixed columns follow. Testing for all of them first means that none is added when they
  // do not fit together.
  if (p_.columnCount() + 3 > ParsedRequest::kMaxColumns ||
      p_.columnValues.size() + 3 > ParsedRequest::kMaxColumns) {
    stop(kNoRoom);
    return;
  }
  addColumn("OPERATION", (key_ & sm::kActivate) != 0 ? "R" : "T");
  addColumn("QIBCLASSID", "5625");
  addColumn("LSTDATE", " ");
}

void Defaults::replaceFilters(const std::string& command, const char* trace) {
  if (!ok()) return;
  if (p_.filters.size() >= ParsedRequest::kMaxFilters) {
    stop(kNoRoom);
    return;
  }
  std::string user = userText(p_, 10);
  // All six texts are charged before the filters are replaced, so running out of budget leaves the
  // client's filters as they were.
  if (!take("ACTSECURE") || !take("EQ") || !take(user) || !take("CLCMD") || !take("EQ") ||
      !take(command)) {
    return;
  }
  p_.filters = {{"ACTSECURE", "EQ", user, false}, {"CLCMD", "EQ", command, false}};
  // `trace` is used as a format string and must take an int and two strings, in that order. A null
  // pointer turns the tracing off.
  if (trace != nullptr) {
    for (size_t i = 0; i < p_.filters.size(); ++i) {
      LOQ1_TRACE(loq1::kDetail, trace, static_cast<int>(i), p_.filters[i].column.c_str(),
                 p_.filters[i].value.c_str());
    }
  }
}

void Defaults::wtoMethod() {
  if (!setTable("Y6HUB.CLACTLCL")) return;
  // A missing filter leaves a single blank in the command, whereas a filter sent with an empty
  // value replaces the blank by nothing.
  std::string data = " ";
  std::string severity = " ";
  std::string category = " ";
  int count = static_cast<int>(p_.filters.size());
  for (int i = 0; i < count; ++i) {
    const ParsedFilter& filter = p_.filters[i];
    LOQ1_TRACE(loq1::kDetail, "filter [%d/%d] Name '%s' Value '%s'", i, count,
               filter.column.c_str(), filter.value.c_str());
  }
  if (const ParsedFilter* f = findFilter("data")) data = f->value;
  if (const ParsedFilter* f = findFilter("severity")) severity = f->value;
  if (const ParsedFilter* f = findFilter("category")) category = f->value;
  // With severity 2, category 3 and data hi, the command is
  // message:severity=2;Category=3;message=hi. It is built from copies, so replacing the filters
  // does not affect it.
  replaceFilters("message:severity=" + severity + ";Category=" + category + ";message=" + data,
                 nullptr);
}

void Defaults::thresholdsMethod() {
  const WSQL_Catalog& catalog = WSQL_GetCatalog();
  // Here the request's table still holds the object name from the client. The lookup must come
  // before setTable, which overwrites it.
  const WSQL_Table* object = catalog.GetTableByObject(p_.table);
  bool overrides = has(ParsedRequest::kOptionOverrides);
  // A ready overrides document does not need the object, so only the variant built from single
  // filters insists on it.
  if (object == nullptr && !overrides) {
    clientError("Missing or Invalid Object for key, threshold Name for QV_Thresholds method.");
    return;
  }
  if (!setTable("Y6HUB.CLACTRMT")) return;
  p_.requestFlags |= ParsedRequest::kParameterMarkers;
  std::string situation, keyColumn, keyValue, thresholdColumn, thresholdValue, thresholdDefault,
      overridesText;
  // When a name occurs twice the last value wins, because each match overwrites the variable;
  // findFilter, used for WTO, takes the first.
  for (const ParsedFilter& filter : p_.filters) {
    if (equalIgnoringCase(filter.column, "name")) {
      situation = filter.value;
    } else if (equalIgnoringCase(filter.column, "keyname") ||
               equalIgnoringCase(filter.column, "thresholdname")) {
      bool key = equalIgnoringCase(filter.column, "keyname");
      std::string attribute = filter.value;
      // The catalog is searched by identifier, so a copy of the name is converted and the filter
      // keeps the client's spelling for the trace. Without a known object a keyname or
      // thresholdname is refused, even when overrides are given.
      toIdentifier(attribute);
      const WSQL_Column* column = object ? object->GetColumnByAttribute(attribute) : nullptr;
      if (column == nullptr) {
        clientError(key ? "Invalid keyname for QV_Thresholds method."
                        : "Invalid thresholdname for QV_Thresholds method.");
        LOQ1_TRACE(loq1::kError, "QV Thresholds method error Http Status %d: '%s'", kClientError,
                   filter.value.c_str());
        return;
      }
      (key ? keyColumn : thresholdColumn) = column->GetName();
    } else if (equalIgnoringCase(filter.column, "keyvalue")) {
      keyValue = filter.value;
    } else if (equalIgnoringCase(filter.column, "thresholdvalue")) {
      thresholdValue = filter.value;
    } else if (equalIgnoringCase(filter.column, "thresholddefault")) {
      thresholdDefault = filter.value;
    } else if (equalIgnoringCase(filter.column, "overrides")) {
      overridesText = filter.value;
    }
  }
  // Client texts are escaped; the overrides text is already the document's own serialisation.
  auto esc = [](const std::string& text) { return escapeForXml(text); };
  // The cut comes before the escaping. The other way round, it could fall inside an entity and
  // leave the document malformed.
  std::string name = esc(utf8Prefix(situation, 32));
  std::string keyTag = esc(keyColumn.substr(0, 10));
  std::string thresholdTag = esc(thresholdColumn.substr(0, 10));
  std::string head = "thresh:<?xml version=\"1.0\"?><overrides>";
  std::string value;
  bool withKey = has(ParsedRequest::kOptionKeyName);
  bool withDefault = has(ParsedRequest::kOptionThresholdDefault);
  std::string threshold =
      "<threshold column=\"" + thresholdTag + "\">" + esc(thresholdValue) + "</threshold>";
  std::string fallback = "<default><threshold column=\"" + thresholdTag + "\">" +
                         esc(thresholdDefault) + "</threshold></default>";
  if (overrides) {
    value = head + overridesText + "</overrides>";
  } else {
    // With a key name the threshold sits inside the key element, otherwise directly under the
    // situation. The default, if given, follows as the last child of the situation in both cases.
    value = head + "<situation name=\"" + name + "\">";
    if (withKey) {
      value += "<key column=\"" + keyTag + "\" value=\"" + esc(keyValue) + "\">" + threshold +
               "</key>";
    } else {
      value += threshold;
    }
    if (withDefault) value += fallback;
    value += "</situation></overrides>";
  }
  replaceFilters(value, "New Filter [%d] Name '%s' Value '%s'");
}

}  // namespace

int WSQL_SetupMethodDefaults(HttpResponse* writer, WSQL_Hub* hub, ParsedRequest* parsed,
                             SoapWorkBudget* budget, uint32_t methodKey) {
  int status = 0;
  try {
    Defaults defaults(writer, hub, parsed, budget, methodKey);
    // A status method is completed only when a situation name was given. Status and activation
    // keys are tested as bits, the other two for equality, and a key that matches nothing leaves
    // the request as it is with status 0.
    if ((methodKey & sm::kStatus) != 0 && (parsed->options & ParsedRequest::kOptionName) != 0) {
      defaults.statusMethod();
    } else if ((methodKey & sm::kActivation) != 0) {
      defaults.activationMethod();
    } else if (methodKey == sm::kWto) {
      defaults.wtoMethod();
    } else if (methodKey == sm::kThresholds) {
      defaults.thresholdsMethod();
    }
    status = defaults.status();
  } catch (const std::exception&) {
    // The request may be partly completed at this point. Returning 8 directly skips the checks
    // below, so the error is reported once.
    LOQ1_TRACE(loq1::kError, "Abend detected processing Method default values");
    writer->setRequestError(kClient, "Method default values abnormal end", nullptr, 0);
    return 8;
  }
  // The status is translated into a reply here, in one place: the helpers that run out of room
  // only record it.
  if (status == kNoRoom) {
    LOQ1_TRACE(loq1::kError, "Request %s Insufficient storage for Method default values",
               parsed->table.c_str());
    writer->setNoMemoryError();
  } else if (status != 0 && status != kClientError) {
    LOQ1_TRACE(loq1::kError, "Request %s Processing error %d", parsed->table.c_str(), status);
    writer->setRequestError(kClient, "Method default values processing error", nullptr, 0);
  }
  return status;
}

int WSQL_SetupGetMethod(HttpResponse* writer, ParsedRequest* parsed) {
  int status = 0;
  try {
    ParsedRequest& p = *parsed;
    // A plain query that names no target is sent to all hubs; an action without a target is left
    // alone.
    if ((p.methods & sm::kAction) == 0 && (p.options & ParsedRequest::kOptionTarget) == 0) {
      if (p.parameters.size() >= ParsedRequest::kMaxParameters) {
        status = kNoRoom;
      } else {
        p.parameters.push_back({"NODELIST", "*ALL"});
        p.requestFlags |= ParsedRequest::kAllHubs;
      }
    }
    bool byObject = (p.options & ParsedRequest::kOptionByObject) != 0;
    // A request with neither columns nor filters skips the lookup, so an unknown table is not
    // reported here in that case.
    if (status == 0 && (!p.columns.empty() || !p.filters.empty())) {
      const WSQL_Catalog& catalog = WSQL_GetCatalog();
      const WSQL_Table* table = byObject ? catalog.GetTableByObject(p.table) : catalog.GetTable(p.table);
      // Names are cut to 79 characters, so even the longest message, with 37 characters of fixed
      // text, needs only 116.
      char message[160];
      message[0] = '\0';
      // A name given as an attribute is looked up as an identifier (and kept so for the engine).
      auto missing = [&](std::string& name, bool attribute, const char* attributeForm,
                         const char* columnForm) {
        if (attribute) {
          // Copied before toIdentifier changes the name, so the message shows what the client
          // wrote.
          std::string shown = name.substr(0, 79);
          // For history requests the write time is accepted without asking the catalog: as an
          // attribute in any letter case, as a column only in the exact form WRITETIME.
          if (p.history && equalIgnoringCase(name, "Write_Time")) return false;
          // Works on the request's own text, so the converted name remains there for the later
          // steps.
          toIdentifier(name);
          if (table->GetColumnByAttribute(name) != nullptr) return false;
          std::snprintf(message, sizeof message, attributeForm, shown.c_str());
          return true;
        }
        if (p.history && name == "WRITETIME") return false;
        if (table->GetColumn(name) != nullptr) return false;
        std::snprintf(message, sizeof message, columnForm, name.substr(0, 79).c_str());
        return true;
      };
      if (table != nullptr) {
        bool refused = false;
        for (std::string& column : p.columns) {
          refused = missing(column, p.columnsAreAttributes, "QV_Get attribute \"%s\" Not Found.",
                            "QV_Get column \"%s\" Not Found.");
          if (refused) break;
        }
        // Filters are checked only if the columns passed, and the loop ends at the first unknown
        // name, which is the one reported.
        for (size_t i = 0; !refused && i < p.filters.size(); ++i) {
          refused = missing(p.filters[i].column, p.filters[i].isAfilter,
                            "QV_Get filter attribute \"%s\" Not Found.",
                            "QV_Get filter column \"%s\" Not Found.");
        }
        if (refused) {
          LOQ1_TRACE(loq1::kError, "%s Request %s %.16s", message, p.clientAddress.c_str(),
                     p.userId.c_str());
          writer->setRequestError(kClient, message, nullptr, 0);
          status = kClientError;
        }
      } else if ((p.methods & sm::kAction) == 0) {
        std::snprintf(message, sizeof message,
                      byObject ? "QV_Get object \"%s\" Not Found." : "QV_Get table \"%s\" Not Found.",
                      p.table.substr(0, 79).c_str());
        writer->setRequestError(kClient, message, nullptr, 0);
        status = kClientError;
      }
    }
  } catch (const std::exception&) {
    LOQ1_TRACE(loq1::kError, "Abend detected processing QV_Get Method values");
    writer->setRequestError(kClient, "QV_Get Method values abnormal end", nullptr, 0);
    return 8;
  }
  if (status == kNoRoom) {
    LOQ1_TRACE(loq1::kError, "Insufficient resources for QV_Get default values");
    writer->setNoMemoryError();
  } else if (status != 0 && status != kClientError) {
    char message[64];
    std::snprintf(message, sizeof message, "QV_Get method setup processing error. %d", status);
    writer->setRequestError(kClient, message, nullptr, 0);
  }
  return status;
}
