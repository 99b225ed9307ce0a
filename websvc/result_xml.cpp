// Result output of WSQL_Request: the catalogue columns of a result, one ROW element per row, the
// nested tables of a RESULTS value and the situation events of the "events" action.
//
// Element names come from the catalogue's attribute names, the hub's column names and clients'
// filter columns, so each is reduced to an XML name (toIdentifier); every value goes through the
// writer's escaping, which also replaces control characters, so no value needs a CDATA section.
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "platform/trace/trace.h"
#include "websvc/catalog.h"
#include "websvc/http_response.h"
#include "websvc/hub.h"
#include "websvc/request.h"
#include "websvc/sql_request.h"
#include "websvc/utility.h"

namespace {

// Works on its own copy, as toIdentifier changes the string in place. If no usable character is
// left, COLUMN is used, so that a tag is never empty.
std::string elementName(std::string name) {
  toIdentifier(name);
  return name.empty() ? std::string("COLUMN") : name;
}

// A signed integer of 1, 2 or 4 bytes in the machine's order; 0 for other lengths.
int64_t readInteger(const unsigned char* data, size_t length) {
  if (data == nullptr) return 0;
  switch (length) {
    case 1: return static_cast<int8_t>(data[0]);
    // Copied with memcpy because the bytes of a row need not be aligned for the integer type.
    case 2: { int16_t v; std::memcpy(&v, data, 2); return v; }
    case 4: { int32_t v; std::memcpy(&v, data, 4); return v; }
    default: return 0;
  }
}

// Removes blanks at the end only: "AB  " gives "AB", leading blanks stay, and a value of nothing
// but blanks becomes empty.
void assignWithoutTrailingBlanks(std::string& out, const unsigned char* data, size_t length) {
  const char* text = reinterpret_cast<const char*>(data);
  while (length > 0 && text[length - 1] == ' ') --length;
  out.assign(text == nullptr ? "" : text, text == nullptr ? 0 : length);
}

}  // namespace

// Fills the list so that entry i belongs to column i of the result, then prepares the tags for
// writeRow. The entries point into the request's table, which must live as long as the list is
// used.
void WSQL_Request::cacheAttributes(std::vector<const WSQL_Column*>& list,
                                   const SQL1_Descriptors& descriptors) {
  list.clear();
  for (int i = 0; i < descriptors.count; ++i) {
    const SQL1_Column& result = descriptors.columns[i];
    std::string name = columnName(result);
    WSQL_Column* column = table_ ? table_->GetColumn(name) : nullptr;
    if (column != nullptr) {
      column->SetType(result.type);  // the request's copy learns the hub's types
    } else if (table_ && table_->IsDynamic()) {
      auto added = std::make_unique<WSQL_Column>(name, name.c_str(), false);
      added->SetType(result.type);
      table_->AddColumn(std::move(added));
      LOQ1_TRACE(loq1::kDetail, "Dynamically added column %s to table %s : type %d", name.c_str(),
                 table_->GetName().c_str(), result.type);
      // The pointer is fetched again from the table because ownership of the new column has moved
      // into it.
      column = table_->GetColumn(name);
    } else {
      LOQ1_TRACE(loq1::kError, "Unable to find attr: %s", name.c_str());
    }
    // A column that was not found is stored as null rather than left out, since a gap would shift
    // the entries after it. writeRow then falls back to the hub's name and type.
    list.push_back(column);
  }
  layoutRow(descriptors, list);
}

// Builds the tags once per result, so that writeRow does not have to derive them for each row. The
// element is named after the catalogue attribute, or after the hub's column if there is none.
void WSQL_Request::layoutRow(const SQL1_Descriptors& descriptors,
                             const std::vector<const WSQL_Column*>& list) {
  rowLayout_.clear();
  for (int i = 0; i < descriptors.count; ++i) {
    const SQL1_Column& result = descriptors.columns[i];
    const WSQL_Column* column = static_cast<size_t>(i) < list.size() ? list[i] : nullptr;
    int type = sqlBaseType(column ? column->GetType() : result.type);
    RowColumn layout;
    layout.name = columnName(result);
    std::string element =
        elementName(column && column->GetAttribute() ? column->GetAttribute() : layout.name);
    layout.startTag = "<" + element;
    // These types get a dt attribute of number in the start tag; the end tag stays plain.
    if (type == 2 || type == 496 || type == 500 || type == 1006) layout.startTag += " dt=\"number\"";
    layout.startTag += ">";
    layout.endTag = "</" + element + ">\n";
    rowLayout_.push_back(std::move(layout));
  }
  // Kept so that writeRow can tell whether the layout still fits the list it is given.
  rowLayoutList_ = list;
}

// Writes one row, taking the tags from the layout and choosing the text of each value by column
// type. Title and node handling depend on values met in earlier columns of the same row.
int WSQL_Request::writeRow(const SQL1_Descriptors& descriptors,
                           const std::vector<const WSQL_Column*>& list) {
  writer_->appendText("<ROW>\n");
  const std::string tableName = table_ ? table_->GetName() : std::string();
  const bool systables = tableName == "SYSTEM.SYSTABLES";
  const bool nodeStatus = table_ && table_->IsDynamic() &&
                          equalIgnoringCase(tableName, "Y6HUB.INODESTS");
  std::string title;
  bool titleFound = false;
  std::string node;
  std::string value;
  char number[64];
  // The count alone is not enough: another result can have the same number of columns but
  // different ones, and would then be written under the wrong tags.
  if (rowLayout_.size() != static_cast<size_t>(descriptors.count) || rowLayoutList_ != list) {
    layoutRow(descriptors, list);
  }
  for (int i = 0; i < descriptors.count; ++i) {
    const SQL1_Column& result = descriptors.columns[i];
    const WSQL_Column* column = static_cast<size_t>(i) < list.size() ? list[i] : nullptr;
    int type = sqlBaseType(column ? column->GetType() : result.type);
    const RowColumn& layout = rowLayout_[i];
    const std::string& name = layout.name;
    writer_->appendText(layout.startTag.c_str());
    size_t length = result.length;
    const unsigned char* data = result.data;
    if (expandResults_ && name == "RESULTS") {
      // A value that is missing or longer than its column is skipped, which leaves the element
      // empty.
      if (length <= result.maxLength && data != nullptr) {
        writeResultColumn(reinterpret_cast<const char*>(data), length);
      }
    } else {
      // For these two types the length comes with the value, so one beyond the maximum is not
      // trusted at all. With a maximum of 32 and a length of 40 the value becomes empty, while
      // other types are cut to 32 bytes below.
      if ((type == 448 || type == 1018) && length > result.maxLength) {
        LOQ1_TRACE(loq1::kDetail, "Invalid Length - %zu  Max Length - %u  New Length - 0", length,
                   result.maxLength);
        length = 0;
      }
      if (length > result.maxLength) length = result.maxLength;
      switch (type) {
        case 1008:
          if (length <= 4) {
            // The lookup key is lower case hex without leading zeros: a byte of 0x1F gives 1f. The
            // integer is signed, so a byte of 0xFF is widened first and gives ffffffff.
            std::snprintf(number, sizeof number, "%x",
                          static_cast<unsigned>(readInteger(data, length)));
            value = column ? column->GetEnumeration(number) : std::string(number);
          } else {
            value.assign(reinterpret_cast<const char*>(data), length);
          }
          break;
        case 496:
        case 500: {
          int64_t integer = readInteger(data, length);
          int scale = column ? column->GetScale() : 0;
          if (scale > 0) {
            // An integer of 4250 with scale 2 becomes 42.50. At most 20 decimals are printed,
            // which keeps the text within the buffer, while the divisor uses the full scale.
            // Scaled values are not looked up as enumerations.
            std::snprintf(number, sizeof number, "%.*lf", scale > 20 ? 20 : scale,
                          static_cast<double>(integer) / std::pow(10.0, scale));
            value = number;
          } else {
            std::snprintf(number, sizeof number, "%lld", static_cast<long long>(integer));
            // Enumerations of unscaled integers are looked up by their decimal text.
            value = column ? column->GetEnumeration(number) : std::string(number);
          }
          break;
        }
        case 480:
          // A floating value: its digits, not its bytes.
          value = columnText(result);
          break;
        case 1018:
        case 1022:
          // These types are written as they are, without the enumeration, title and thrunode steps
          // of the default case.
          assignWithoutTrailingBlanks(value, data, length);
          break;
        case 448:  // VARCHAR is character data like CHAR: enumerations, titles, thrunodes
        default: {
          assignWithoutTrailingBlanks(value, data, length);
          // The blanks are already gone here, so a padded "1   " is looked up as "1".
          if (column && !column->GetEnumerations().empty()) value = column->GetEnumeration(value);
          if (systables) {
            // The title grows over two columns, so APPL_NAME has to come before TABL_NAME: SMP
            // gives "SMP." and SMPDISK then completes "SMP.SMPDISK" for the lookup.
            if (name == "APPL_NAME") {
              title = value + ".";
            } else if (name == "TABL_NAME") {
              title += value;
              const WSQL_Table* named = WSQL_GetCatalog().GetTable(title);
              if (named != nullptr) {
                title = named->GetObjectName();
                titleFound = true;
              }
            }
          } else if (nodeStatus) {
            if (name == "NODE") {
              node = value;
            } else if (name == "THRUNODE" && value != hub_->getNodeName()) {
              // If the node named as thrunode is cached and has a different thrunode itself, that
              // one is written. With R1 in the row and H1 as the thrunode of R1, the row shows H1.
              // Only one step is taken, and the hub's own node name is left as it is.
              std::shared_ptr<Node> cached = hub_->lookupCachedNode(value);
              if (cached != nullptr && !cached->getThrunode().empty() &&
                  cached->getThrunode() != cached->getName()) {
                LOQ1_TRACE(loq1::kDetail, "Changing thrunode of %s from %s to %s", node.c_str(),
                           value.c_str(), cached->getThrunode().c_str());
                value = cached->getThrunode();
              }
            }
          }
          break;
        }
      }
      writer_->appendEscapedUTF8(value.c_str());
    }
    writer_->appendText(layout.endTag.c_str());
  }
  // Written after the last column, and only if the catalogue knew the table; a name that was
  // merely put together is not shown.
  if (titleFound) {
    writer_->appendText("<Title>");
    writer_->appendEscaped(title.c_str());
    writer_->appendText("</Title>");
  }
  writer_->appendText("</ROW>\n");
  return 0;
}

// Reads an optional *PREDICATE item, then rows separated by ~ whose items have the form
// TABLE.COLUMN=value; and writes them as nested tables.
// "SMPDISK.DISKNAME=C:;~SMPDISK.DISKNAME=D:;" gives one table with two rows. A malformed item ends
// the reading with status 6, but what was written before it stays.
int WSQL_Request::writeResultColumn(const char* value, size_t length) {
  if (length < 2) return 0;
  // The last character ends the text.
  std::string text(value, length - 1);
  size_t position = 0;
  if (text.rfind("*PREDICATE", 0) == 0) {
    // The first semicolon ends the predicate, so its text cannot contain one.
    size_t end = text.find(';');
    if (end == std::string::npos) {
      LOQ1_TRACE(loq1::kError, "*PREDICATE missing \";\", unknown predicate format. status %d", 6);
      return 6;
    }
    std::string item = text.substr(0, end);
    size_t equals = item.find('=');
    if (equals != std::string::npos) {
      writer_->appendText("<PREDICATE>");
      writer_->appendEscapedUTF8(item.substr(equals + 1).c_str());
      writer_->appendText("</PREDICATE>\n");
    }
    position = end + 1;
  }
  const WSQL_Catalog& catalog = WSQL_GetCatalog();
  const WSQL_Table* open = nullptr;
  int status = 0;
  std::string rest = text.substr(position);
  size_t rowStart = 0;
  while (status == 0 && rowStart <= rest.size()) {
    size_t rowEnd = rest.find('~', rowStart);
    std::string row = rest.substr(rowStart, rowEnd == std::string::npos ? std::string::npos
                                                                        : rowEnd - rowStart);
    // Moving one past the end stops the loop after the last row, which has no ~ behind it.
    rowStart = rowEnd == std::string::npos ? rest.size() + 1 : rowEnd + 1;
    // Two separators in a row, or one at the very end, do not produce an empty row.
    if (row.empty()) continue;
    // Only for a table that is already open; the head written for a new table brings its own first
    // ROW tag.
    if (open != nullptr) writer_->appendText("<ROW>\n");
    size_t itemStart = 0;
    while (itemStart < row.size()) {
      size_t itemEnd = row.find(';', itemStart);
      if (itemEnd == std::string::npos) {
        LOQ1_TRACE(loq1::kError, "Column missing \";\". status %d", 6);
        status = 6;
        break;
      }
      std::string item = row.substr(itemStart, itemEnd - itemStart);
      itemStart = itemEnd + 1;
      // The first equals sign separates name and value, so the value may contain more of them.
      size_t equals = item.find('=');
      if (equals == std::string::npos) {
        LOQ1_TRACE(loq1::kError, "Unknown column found missing \"=\": %s status %d", item.c_str(), 6);
        status = 6;
        break;
      }
      std::string qualified = item.substr(0, equals);
      size_t point = qualified.find('.');
      if (point == std::string::npos) {
        LOQ1_TRACE(loq1::kError, "Unqualified column name %s in result. status %d",
                   qualified.c_str(), 6);
        status = 6;
        break;
      }
      std::string tableName = qualified.substr(0, point);
      std::string columnPart = qualified.substr(point + 1);
      // A change of table closes the current row and table before the next one is opened, so
      // tables follow each other and are not nested.
      if (open == nullptr || tableName != open->GetUnqualifiedName()) {
        if (open != nullptr) writer_->appendText("</ROW>\n</DATA>\n</TABLE>\n");
        open = catalog.GetUnqualifiedTable(tableName);
        if (open == nullptr) {
          LOQ1_TRACE(loq1::kError, "No table %s found in attr files.", tableName.c_str());
          // No table is open now, so further items of the unknown table are looked up and skipped
          // as well, and the end of the row writes no closing tag.
          continue;
        }
        std::string head = "<TABLE name=\"" + escapeForXml(open->GetName()) + "\">\n<OBJECT>" +
                           escapeForXml(open->GetObjectName()) + "</OBJECT>\n<DATA>\n<ROW>\n";
        writer_->appendText(head.c_str());
      }
      const WSQL_Column* column = open->GetColumn(columnPart);
      // A column that the catalogue does not know is left out without changing the status.
      if (column != nullptr) {
        std::string element = elementName(column->GetAttribute() ? column->GetAttribute()
                                                                 : column->GetName());
        writer_->appendText(("<" + element + ">").c_str());
        writer_->appendEscapedUTF8(item.substr(equals + 1).c_str());
        writer_->appendText(("</" + element + ">").c_str());
      }
    }
    // Also reached after a malformed item, so the tags are closed in that case too.
    if (open != nullptr) writer_->appendText("</ROW>\n");
  }
  if (open != nullptr) writer_->appendText("</DATA>\n</TABLE>\n");
  return status;
}

// Writes a Situation element for each result row whose situation has a template with a managed
// object on the origin node, and one MO in it per matching object. Other rows leave no trace in
// the output.
int WSQL_Request::buildEventsXML() {
  // The order is the index used by field() below: 0 is SITNAME, 1 ORIGINNODE and 6 DELTASTAT.
  static const char* const kNames[] = {"SITNAME", "ORIGINNODE", "NODE", "ATOMIZE",
                                       "LCLTMSTMP", "GBLTMSTMP", "DELTASTAT"};
  int positions[7];
  bool first = true;
  int rows = 0;
  // The size is checked before the fetch, so no row is taken from the hub once the reply is full.
  while (!writer_->replyTooLarge() && hubRequest_->fetch() == 0) {
    const SQL1_Descriptors* output = hubRequest_->getOutput();
    if (output == nullptr) break;
    ++rows;
    // The positions are worked out on the first row and used for the rest. DATA is opened here
    // even if that row is skipped afterwards, which matches the rows > 0 test at the end.
    if (first) {
      first = false;
      writer_->appendText("<DATA>\n");
      for (int k = 0; k < 7; ++k) {
        positions[k] = -1;
        for (int i = 0; i < output->count; ++i) {
          if (columnName(output->columns[i]) == kNames[k]) positions[k] = i;
        }
      }
    }
    auto field = [&](int k) {
      // A column missing from the result reads as empty text, so the attributes are still written.
      return positions[k] < 0 ? std::string() : trimTrailingBlanks(columnText(output->columns[positions[k]]));
    };
    std::string delta = field(6);
    // Rows whose DELTASTAT starts with N are left out; an empty value does not exclude the row.
    if (!delta.empty() && delta[0] == 'N') continue;
    // Holding the shared pointer keeps this list alive during the loop, even if the hub's cache
    // drops it meanwhile.
    std::shared_ptr<const std::vector<SitTemplate*>> templates =
        hub_->getCachedTempsForSit(field(0));
    if (templates == nullptr) continue;
    std::string origin = field(1);
    bool wrote = false;
    for (SitTemplate* sitTemplate : *templates) {
      for (const auto& object : sitTemplate->getManagedObjects()) {
        bool onNode = false;
        for (Node* system : object->getManagedSystems()) {
          if (system->getName() == origin) onNode = true;
        }
        if (!onNode) continue;
        // The head waits for the first matching object, so a situation without one leaves no empty
        // element. Later matches add their MO to the same element.
        if (!wrote) {
          wrote = true;
          std::string head = "<Situation name='" + escapeForXml(field(0)) + "' atom='" +
                             escapeForXml(field(3)) + "' gbltime='" + escapeForXml(field(5)) +
                             "' lcltime='" + escapeForXml(field(4)) + "' origin='" +
                             escapeForXml(origin) + "' node='" + escapeForXml(field(2)) +
                             "' deltastat='" + escapeForXml(delta.substr(0, 1)) + "'>";
          writer_->appendText(head.c_str());
        }
        std::string mo = "<MO name='" + escapeForXml(object->getName()) + "' state='" +
                         escapeForXml(sitTemplate->getState()) + "' />";
        writer_->appendText(mo.c_str());
      }
    }
    if (wrote) writer_->appendText("</Situation>");
  }
  // Needed after an early stop as well, when the size limit ended the loop with rows still to
  // come.
  hubRequest_->close();
  if (rows > 0) writer_->appendText("</DATA>");
  return 0;
}
