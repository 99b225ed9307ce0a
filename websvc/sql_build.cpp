// The statement builders of WSQL_Request: a parsed request becomes one statement of the hub's
// dialect. Client text enters a statement only as a checked name (a catalogue column, or a word of
// letters, digits and "_"), a checked number, or a literal made by sqlLiteral; anything else
// refuses the request with 6. The text is built whole and refused with 7 when it is longer than
// the statement field holds (8095 characters).
#include <cstdio>
#include <string>
#include <string_view>

#include "platform/trace/trace.h"
#include "websvc/anchor.h"
#include "websvc/catalog.h"
#include "websvc/http_response.h"
#include "websvc/hub.h"
#include "websvc/request.h"
#include "websvc/sql_request.h"
#include "websvc/sql_text.h"
#include "websvc/utility.h"

namespace {

// The dialect's name for the hub that runs a statement.
constexpr const char* kHubSelf = "*HUB";

// The dialect's operator for a client's operator word, or an empty text for an unknown one.
std::string_view mapOperator(std::string_view word) {
  // Matching ignores case, so "ge" and "GE" both give ">=". The returned views point at string
  // literals, so they stay valid after the call.
  static const std::pair<std::string_view, std::string_view> kOperators[] = {
      {"EQ", "="},   {"NE", "<>"},  {"GE", ">="}, {"LE", "<="},     {"LT", "<"},
      {"GT", ">"},   {"AND", "AND"}, {"OR", "OR"}, {"LIKE", "LIKE"}};
  for (const auto& [name, sql] : kOperators) {
    if (equalIgnoringCase(word, name)) return sql;
  }
  return {};
}

// Expects a type already reduced by sqlBaseType. A listed type is not enough for a bare value:
// formatValue also requires the text to be a number.
bool unquotedType(int type) {
  switch (type) {
    case 2: case 480: case 484: case 496: case 500: case 1000: case 1006: case 1008:
      return true;
    default:
      return false;
  }
}

bool unicodeType(int type) { return type == 1018 || type == 1022; }

}  // namespace

// The AT word for the hub's own node in a list of every hub: "*HUB", or the node's own name when
// the server was started with the host's description of its local hub.
std::string WSQL_Request::hubWord(const std::string& ownNodeName) const {
  WSQL_Anchor* anchor = WSQL_GetCurrentAnchor();
  // An empty node name falls back to "*HUB", so the AT list never receives an empty literal from
  // here.
  if (anchor != nullptr && anchor->hosted() && !ownNodeName.empty()) return ownNodeName;
  return kHubSelf;
}

// The request names a managing node other than the hub's own.
bool WSQL_Request::routedThrunode(const ParsedRequest& parsed) const {
  // An empty thrunode counts as not routed. When this is false, SELECT and UPDATE leave out the AT
  // clause, while DELETE and INSERT write AT with "*HUB".
  return !parsed.thrunode.empty() && parsed.thrunode != hub_->getNodeName();
}

// Gives back 6 so that a builder can refuse and return in one statement. Without a writer the
// refusal is just traced. sqlText_ is left as it was, so callers must go by the return code.
int WSQL_Request::refuse(const char* message, const std::string& detail) {
  LOQ1_TRACE(loq1::kError, "%s: %s", message, detail.c_str());
  if (writer_) writer_->setRequestError(1, message, detail.c_str(), 0);
  return 6;
}

int WSQL_Request::finishStatement(std::string sql) {
  // A text of exactly kMaxSqlLength characters still passes. A longer one clears sqlText_, so a
  // statement from an earlier build cannot be mistaken for this one.
  if (sql.size() > kMaxSqlLength) {
    LOQ1_TRACE(loq1::kError, "Error: SQL length (%zu chars) exceeds maximum of %zu", sql.size(),
               kMaxSqlLength);
    sqlText_.clear();
    return 7;
  }
  sqlText_ = std::move(sql);
  LOQ1_TRACE(loq1::kDetail, "Using SQL: %s", sqlText_.c_str());
  return 0;
}

// prefix, quote, value, quote of an insert or update value: numbers of the numeric types bare,
// "0" bare whatever the type, everything else as one literal ("N" form for Unicode columns).
std::string WSQL_Request::formatValue(int type, const std::string& value) const {
  // This test comes before the type is looked at, so a character column also gets a bare 0. For a
  // type whose base is 496, "12" becomes "  12 ", while "12a" fails the number test and goes out
  // as a literal.
  if (value == "0") return "  0 ";
  type = sqlBaseType(type);
  if (unquotedType(type) && isNumberText(value)) return "  " + value + " ";
  if (unicodeType(type)) return sqlLiteral(value, '"', true);
  return " " + sqlLiteral(value, '"');
}

// The column a filter names, its type (0 when the table lacks it) and the dialect's operator: 0,
// or 6 when the name is neither a catalogue column nor a plain name, or the operator is unknown.
int WSQL_Request::resolveFilter(const ParsedRequest& parsed, const ParsedFilter& filter,
                                std::string* name, int* type, std::string_view* op) {
  // An attribute filter is tried as an attribute first and then as a column name, so a client may
  // use either spelling.
  const WSQL_Column* column = nullptr;
  if (filter.isAfilter) column = table_->GetColumnByAttribute(filter.column);
  if (column == nullptr) column = table_->GetColumn(filter.column);
  // Without a client column list, an unknown but well-formed name is added to table_ as a
  // character column, which changes the table for later look-ups too. buildSQL has already written
  // its select list by then, so the new column is not in it. With a column list nothing is added
  // and the type stays 0.
  if (column == nullptr && parsed.columns.empty() && isSqlIdentifier(filter.column)) {
    LOQ1_TRACE(loq1::kError, "Warning: Filter column %s not found in atr files.",
               filter.column.c_str());
    auto added = std::make_unique<WSQL_Column>(filter.column, filter.column.c_str(), false);
    added->SetType(kSqlTypeChar);
    table_->AddColumn(std::move(added));
    LOQ1_TRACE(loq1::kDetail, "Dynamically added column %s to table %s : type %d",
               filter.column.c_str(), table_->GetName().c_str(), kSqlTypeChar);
    // Ownership went to the table with the move, so the pointer has to be fetched from there
    // again.
    column = table_->GetColumn(filter.column);
  }
  // The catalogue's name replaces the client's word just when the attribute look-up matches;
  // otherwise the client's own spelling is kept.
  if (column != nullptr && filter.isAfilter && table_->GetColumnByAttribute(filter.column)) {
    *name = column->GetName();
  } else {
    *name = filter.column;
  }
  // The name stands unquoted in the statement, so it is checked whichever source it came from.
  if (!isSqlIdentifier(*name)) return refuse("Invalid column name", filter.column);
  *type = column ? sqlBaseType(column->GetType()) : 0;
  *op = mapOperator(filter.op);
  if (op->empty()) return refuse("Invalid filter operator", filter.op);
  return 0;
}

// Writes the select list, then the FROM clause with its routing, then the parameters and filters.
// Returns 0 with sqlText_ set, 5 when the managing system is offline, 6 for a refused name or
// operator and 7 for an overlong text. table_ must be set, and parsed.thrunode may be changed on
// the way.
int WSQL_Request::buildSQL(ParsedRequest& parsed) {
  // Flags accumulate in the member, so those of an earlier build stay set. buildInput reads them
  // from there as well.
  requestFlags_ |= parsed.requestFlags;
  if (parsed.hasSqlText) {
    // This path returns without reaching finishStatement, so it needs its own length test.
    if (parsed.sqlText.size() > kMaxSqlLength) {
      LOQ1_TRACE(loq1::kError, "Error: Pre-built SQL length (%d chars) exceeds maximum of %d",
                 static_cast<int>(parsed.sqlText.size()), static_cast<int>(kMaxSqlLength + 1));
      return 7;
    }
    sqlText_ = parsed.sqlText;
    table_->SetDynamic(true);
    LOQ1_TRACE(loq1::kDetail, "Using pre-built SQL: %s", sqlText_.c_str());
    return 0;
  }
  // The choice of quote applies to SELECT alone; the other builders write double quotes.
  const char q = (requestFlags_ & ParsedRequest::kApostropheQuote) != 0 ? '\'' : '"';
  std::string sql = "SELECT ";
  int written = 0;
  // Counts the names really written, so a skipped attribute leaves no stray comma: a known, an
  // unknown and a known attribute give two names with one comma.
  auto addName = [&](const std::string& name) {
    if (written++ > 0) sql += ',';
    sql += name;
  };
  if (!parsed.columns.empty()) {
    for (const std::string& name : parsed.columns) {
      // Attributes must be translated through the catalogue, and one that is missing there is
      // skipped. Plain names need not be in the catalogue, but a malformed one refuses the whole
      // request.
      if (parsed.columnsAreAttributes) {
        const WSQL_Column* column = table_->GetColumnByAttribute(name);
        if (column == nullptr) {
          LOQ1_TRACE(loq1::kFlow, "attribute '%s' not found excluded from select for table '%s'",
                     name.c_str(), table_->GetName().c_str());
          continue;
        }
        addName(column->GetName());
      } else {
        if (!isSqlIdentifier(name)) return refuse("Invalid column name", name);
        addName(name);
      }
    }
  } else {
    for (const auto& column : table_->GetColumns()) {
      if (!column->IsHidden()) addName(column->GetName());
    }
  }
  if (written == 0 && writer_) {
    writer_->setRequestError(1, "No valid attributes found for object",
                             table_->GetObjectName().c_str(), 0);
  }
  const std::string& T = parsed.shortName ? parsed.table : table_->GetName();
  if (!isSqlIdentifier(T, true)) return refuse("Invalid object name", T);
  bool conditions = !parsed.parameters.empty() || !parsed.filters.empty();
  std::string W = conditions ? "WHERE " : "";
  std::string X = parsed.history ? "HISTORY()" : "";
  int status = 0;
  // Captures by reference and must be called after routing is settled, because the last branch
  // below may still fill parsed.thrunode. For table AP.T, thrunode N1 and one filter it adds FROM
  // AP.T AT ("N1") WHERE.
  auto fromClause = [&]() {
    if (routedThrunode(parsed)) {
      sql += " FROM " + T + " AT (" + sqlLiteral(parsed.thrunode, q) + ") " + X + " " + W;
    } else {
      sql += " FROM " + T + (parsed.history ? " HISTORY()" : "") + (conditions ? " WHERE" : "") +
             " ";
    }
  };
  // A prefix test on the catalogue name. These tables bypass both the all-hubs list and the target
  // look-up, so just a thrunode given in the request can route them.
  if (table_->GetName().rfind("Y6HUB.", 0) == 0) {
    fromClause();
  } else if ((requestFlags_ & ParsedRequest::kAllHubs) != 0) {
    sql += " FROM " + T;
    std::shared_ptr<Node> all = hub_->lookupCachedNode("*ALL_VHX");
    // Read after the look-up, whose login tells the hub its node name.
    std::string nodeName = hub_->getNodeName();
    if (all != nullptr && !all->getMembers().empty()) {
      // Done before the loop because getOnline decides there which members are kept.
      hub_->refreshCachedNodeStatus("*ALL_VHX");
      const std::string& qualified = table_->GetName();
      size_t point = qualified.find('.');
      // "APP.TABLE" gives "APP". A name without a point gives an empty text, which excludes every
      // member and leaves the statement without an AT clause.
      std::string application = point == std::string::npos ? "" : qualified.substr(0, point);
      int joined = 0;
      for (Node* member : all->getMembers()) {
        bool own = member->getName() == nodeName;
        // The hub's own node qualifies whatever its online flag says; the others need 'Y'.
        // getNodeAppls is called for its effect on the member, ahead of the lookupAppl test that
        // follows.
        if ((own || member->getOnline() == 'Y') && !application.empty()) {
          member->getNodeAppls(*hub_);
        }
        if ((own || member->getOnline() == 'Y') && !application.empty() &&
            member->lookupAppl(application) != nullptr) {
          // The first accepted member opens the list and later ones add a comma, giving AT
          // ("N1","N2"). The bracket is closed after the loop under the same count, so no accepted
          // member means no AT at all.
          sql += joined++ == 0 ? " AT (" : ",";
          sql += sqlLiteral(own ? hubWord(nodeName) : member->getName(), q);
          LOQ1_TRACE(loq1::kDetail, "target=*all vhx node %s added to AT for table %s",
                     member->getName().c_str(), qualified.c_str());
        } else if (!own && member->getOnline() != 'Y') {
          // A zero flag would end the traced string early, so a blank stands in for it.
          char online[2] = {member->getOnline() == 0 ? ' ' : member->getOnline(), 0};
          LOQ1_TRACE(loq1::kFlow, "target=*all vhx node %s offline=%s-excluded from AT for table %s",
                     member->getName().c_str(), online, qualified.c_str());
        } else {
          LOQ1_TRACE(loq1::kFlow,
                     "target=*all vhx node %s Appl %s not available-excluded from AT for table %s",
                     member->getName().c_str(), application.c_str(), qualified.c_str());
        }
      }
      if (joined > 0) sql += ") ";
    }
    sql += " " + X + " " + W;
  } else {
    std::shared_ptr<Node> taken;
    // A thrunode given by the client takes precedence, and the target is then not looked up.
    if (!parsed.target.empty() && parsed.thrunode.empty()) {
      taken = hub_->lookupCachedNode(parsed.target);
      // When another node manages the target, that node takes its place for the online test and
      // the routing. Say target A has thrunode R1, and R1 has thrunode H1: R1 is tested and H1
      // becomes the thrunode. The step is made once, not repeated up the chain. If R1 is not
      // found, A is kept and R1 is used.
      if (taken != nullptr && !taken->getThrunode().empty() &&
          taken->getThrunode() != taken->getName()) {
        hub_->refreshCachedNodeStatus("*ALL_VHX");
        std::shared_ptr<Node> through = hub_->lookupCachedNode(taken->getThrunode());
        if (through != nullptr) taken = through;
      }
      if (taken != nullptr && !taken->getThrunode().empty()) {
        parsed.thrunode = taken->getThrunode();
        LOQ1_TRACE(loq1::kFlow, "thrunode set to %s", parsed.thrunode.c_str());
      }
    }
    // Only an explicit 'N' stops the request here; an unset or other flag lets it through, whereas
    // the all-hubs branch demands 'Y' of other nodes.
    if (taken != nullptr && taken->getOnline() == 'N') {
      if (writer_) {
        writer_->setRequestError(0, "Managing system not online", parsed.thrunode.c_str(), 0);
      }
      status = 5;
    } else {
      fromClause();
    }
  }
  if (status != 0) return status;
  int pairs = 0;
  // The third argument is the size of the raw value, taken before sqlLiteral quotes it: "abc" is
  // passed with 3.
  for (const ParsedParameter& parameter : parsed.parameters) {
    sql += pairs++ == 0 ? "" : " AND";
    sql += " SYSTEM.PARMA(" + sqlLiteral(parameter.name, q) + ", " +
           sqlLiteral(parameter.value, q) + ", " + std::to_string(parameter.value.size()) + ")";
  }
  // With markers each filter value becomes "?", and buildInput takes the filter values in the same
  // order when there are no column values. Parameters are still written as literals.
  bool markers = (requestFlags_ & ParsedRequest::kParameterMarkers) != 0;
  int filters = 0;
  for (const ParsedFilter& filter : parsed.filters) {
    std::string column;
    int type = 0;
    std::string_view op;
    if (int refused = resolveFilter(parsed, filter, &column, &type, &op)) return refused;
    // The first filter is joined to the parameters with AND even when orFlag is set; the flag
    // governs the joins between filters.
    if (filters == 0 && pairs > 0) sql += " AND ";
    std::string conjunction = filters++ == 0 ? "" : parsed.orFlag ? " OR" : " AND";
    sql += conjunction + " " + column + " " + std::string(op) + " ";
    if (markers) {
      sql += "?";
      continue;
    }
    // Integer columns take bare numbers and character columns take literals. For other types the
    // value is quoted when the request has a column list and is an action, and may go bare
    // otherwise. An integer filter of "12x" still ends up as a literal.
    bool quoted;
    if (type == kSqlTypeUnicode) {
      sql += " " + sqlLiteral(filter.value, q, true);
      continue;
    } else if (type == kSqlTypeInteger) {
      quoted = false;
    } else if (type == kSqlTypeChar) {
      quoted = true;
    } else {
      quoted = !parsed.columns.empty() && (parsed.methods & ParsedRequest::kMethodAction) != 0;
    }
    // A value that goes in bare must be a number; any other text is one literal.
    sql += !quoted && isNumberText(filter.value) ? filter.value : sqlLiteral(filter.value, q);
  }
  return finishStatement(std::move(sql));
}

// Names a node in AT even when the request is not routed. Filters are joined with AND whatever
// orFlag says, and their values are literals whatever the column type. Without filters there is no
// WHERE clause, so nothing narrows the rows.
int WSQL_Request::buildDeleteSQL(ParsedRequest& parsed) {
  requestFlags_ |= parsed.requestFlags;
  if (!isSqlIdentifier(parsed.table, true)) return refuse("Invalid object name", parsed.table);
  std::string at = routedThrunode(parsed) ? parsed.thrunode : kHubSelf;
  std::string sql = "DELETE FROM " + parsed.table + " AT (" + sqlLiteral(at, '"') + ") " +
                    (parsed.filters.empty() ? "" : "WHERE ");
  int count = 0;
  for (const ParsedFilter& filter : parsed.filters) {
    std::string column;
    int type = 0;
    std::string_view op;
    if (int refused = resolveFilter(parsed, filter, &column, &type, &op)) return refused;
    sql += (count++ == 0 ? "" : " AND ") + std::string(" ") + column + " " + std::string(op) + " " +
           sqlLiteral(filter.value, '"');
  }
  return finishStatement(std::move(sql));
}

int WSQL_Request::buildInsertSQL(ParsedRequest& parsed) {
  requestFlags_ |= parsed.requestFlags;
  std::vector<ParsedColumnValue> pairs = parsed.columnValues;
  if (pairs.empty()) {
    // Filters stand in for missing column values; their operators are ignored.
    for (const ParsedFilter& filter : parsed.filters) pairs.push_back({filter.column, filter.value});
  }
  if (pairs.empty()) return 5;
  if (!isSqlIdentifier(parsed.table, true)) return refuse("Invalid object name", parsed.table);
  std::string at = routedThrunode(parsed) ? parsed.thrunode : kHubSelf;
  std::string sql = "INSERT INTO " + parsed.table + " AT (" + sqlLiteral(at, '"') + ") (";
  // This loop and the one for the values walk the same pairs in the same order, which keeps each
  // value under its column.
  for (size_t i = 0; i < pairs.size(); ++i) {
    if (!isSqlIdentifier(pairs[i].column)) return refuse("Invalid column name", pairs[i].column);
    sql += (i == 0 ? ' ' : ',') + pairs[i].column;
  }
  sql += ") VALUES(";
  bool markers = (requestFlags_ & ParsedRequest::kParameterMarkers) != 0;
  for (size_t i = 0; i < pairs.size(); ++i) {
    // The separator follows its value, with a blank after the last: two markers give VALUES( ?, ?
    // ).
    const char* separator = i + 1 < pairs.size() ? "," : " ";
    if (markers) {
      sql += std::string(" ?") + separator;
      continue;
    }
    // table_ may be null here. An unknown column passes type 0 on to formatValue.
    const WSQL_Column* column = table_ ? table_->GetColumn(pairs[i].column) : nullptr;
    if (column == nullptr) {
      LOQ1_TRACE(loq1::kDetail, "Table %s Column %d: %s not found.  using default datatype.",
                 table_ ? table_->GetName().c_str() : "", static_cast<int>(i),
                 pairs[i].column.c_str());
    }
    sql += formatValue(column ? column->GetType() : 0, pairs[i].value) + separator;
  }
  sql += ")";
  return finishStatement(std::move(sql));
}

// Values are written into the text even when the marker flag is set. AT appears just for a routed
// request, and leaving out the filters leaves out WHERE. With filters table_ must be set, since
// resolveFilter uses it untested.
int WSQL_Request::buildUpdateSQL(ParsedRequest& parsed) {
  requestFlags_ |= parsed.requestFlags;
  if (parsed.columnValues.empty()) return 5;
  if (!isSqlIdentifier(parsed.table, true)) return refuse("Invalid object name", parsed.table);
  std::string sql = "UPDATE " + parsed.table + " ";
  if (routedThrunode(parsed)) {
    sql += "AT (" + sqlLiteral(parsed.thrunode, '"') + ") ";
  }
  sql += "SET ";
  for (size_t i = 0; i < parsed.columnValues.size(); ++i) {
    const ParsedColumnValue& pair = parsed.columnValues[i];
    if (!isSqlIdentifier(pair.column)) return refuse("Invalid column name", pair.column);
    const WSQL_Column* column = table_ ? table_->GetColumn(pair.column) : nullptr;
    sql += pair.column + " = " + formatValue(column ? column->GetType() : 0, pair.value) +
           (i + 1 < parsed.columnValues.size() ? "," : " ");
  }
  if (!parsed.filters.empty()) {
    sql += "WHERE ";
    for (size_t i = 0; i < parsed.filters.size(); ++i) {
      const ParsedFilter& filter = parsed.filters[i];
      std::string name;
      int type = 0;
      std::string_view op;
      if (int refused = resolveFilter(parsed, filter, &name, &type, &op)) return refused;
      sql += name + " " + std::string(op) + " " + formatValue(type, filter.value) +
             (i + 1 < parsed.filters.size() ? " AND " : " ");
    }
  }
  return finishStatement(std::move(sql));
}

// Hands the values to hubRequest_ by position, starting at 0, and stops at the first failure.
int WSQL_Request::buildInput(const ParsedRequest& parsed) {
  std::vector<std::string> values;
  for (const ParsedColumnValue& pair : parsed.columnValues) values.push_back(pair.value);
  if (values.empty()) {
    // Without column values, filter values are bound for a select or a GET; for other requests
    // there is nothing to bind and the call succeeds.
    if ((requestFlags_ & kSelect) == 0 && (parsed.methods & ParsedRequest::kMethodGet) == 0) {
      return 0;
    }
    for (const ParsedFilter& filter : parsed.filters) values.push_back(filter.value);
  }
  // For an insert fed by a select, an empty value is filled from the source row's column at the
  // same position. Values {"", "x"} take the first from the row and keep "x" for the second.
  const SQL1_Descriptors* sourceRow = insertsFromSelect() ? sourceRequest_->getOutput() : nullptr;
  int status = 0;
  for (size_t i = 0; i < values.size() && status == 0; ++i) {
    int index = static_cast<int>(i);
    if (sourceRow == nullptr || !values[i].empty()) {
      LOQ1_TRACE(loq1::kDetail, "Input [%d/%zu] value: %s", index, values.size(),
                 values[i].c_str());
      status = hubRequest_->setInputValue(index, values[i].c_str(), -1);
    } else if (index < sourceRow->count) {
      const SQL1_Column& column = sourceRow->columns[index];
      // The reported length may exceed what the buffer holds, so it is cut to maxLength: 300 with
      // a maximum of 254 passes 254 bytes.
      size_t length = column.length > column.maxLength ? column.maxLength : column.length;
      status = hubRequest_->setInputValue(index, static_cast<const void*>(column.data), length);
    }
    if (status != 0) {
      LOQ1_TRACE(loq1::kError, "Error %d Input [%d/%zu] value: %s", status, index, values.size(),
                 values[i].c_str());
      // A -1 from the hub request is reported as 1; other codes pass through unchanged.
      if (status == -1) status = 1;
    }
  }
  return status;
}

// Works on a copy, so the given table keeps its columns, and the caller owns the result. The type
// is set before the move, after which the local pointer is empty.
std::unique_ptr<WSQL_Table> WSQL_Request::CreateHistoricalTable(const WSQL_Table& table) {
  auto copy = std::make_unique<WSQL_Table>(table);
  auto column = std::make_unique<WSQL_Column>("WRITETIME", "Write_Time", false);
  column->SetType(kSqlTypeChar);
  copy->InsertColumn(std::move(column));
  return copy;
}
