/*
 * Holds the attribute catalogue in memory: tables keyed by qualified name, each owning its
 * columns, and each column its enumerations. Building runs from the inside out: enumerations go to
 * a column, columns to a table, and the table to the catalogue through AddTable, which takes it
 * over. The look-ups return plain pointers into that tree, or null when nothing matches. The
 * members that change something report by number: 0 for done, 5 for something missing, 6 for a
 * table not taken.
 */
#include "websvc/catalog.h"

#include <utility>

#include "platform/trace/trace.h"
#include "websvc/utility.h"

WSQL_Enum::WSQL_Enum(const char* name, const char* value) {
  // The name wins when both texts are given. WSQL_Enum("Up", "1") keeps "Up", leaves the value
  // empty and so is not complete until addVali supplies the "1".
  if (name != nullptr && *name != '\0') {
    name_ = name;
  } else if (value != nullptr && *value != '\0') {
    value_ = value;
  } else {
    LOQ1_TRACE(loq1::kDetail, "Error: null or empty parms passed to constructor");
  }
}

int WSQL_Enum::addVale(const std::string& text) {
  name_ = text;
  // An empty text erases the name held before, so the result is then 5 even if the value is
  // present.
  return complete() ? 0 : 5;
}

int WSQL_Enum::addVali(const std::string& text) {
  value_ = text;
  return complete() ? 0 : 5;
}

WSQL_Column::WSQL_Column(std::string name, const char* attribute, bool hidden)
    : name_(std::move(name)), hidden_(hidden) {
  // Null leaves the optional unset, so GetAttribute returns null, while an empty string sets it
  // and GetAttribute returns "".
  if (attribute != nullptr) attribute_ = attribute;
}

std::string WSQL_Column::GetEnumeration(std::string_view value) const {
  // The first match wins, so when two enumerations share a value the earlier one in the list gives
  // the name.
  for (const WSQL_Enum& e : enumerations_) {
    if (equalIgnoringCase(e.GetValue(), value)) return e.GetName();
  }
  return std::string(value);
}

void WSQL_Column::Dump() const {
  // A column without an attribute prints as empty brackets, because a null must not reach the %s.
  LOQ1_Printf(loq1::kError, "--> %s[%s]", name_.c_str(), attribute_ ? attribute_->c_str() : "");
}

// The object name falls back on name_, not on the parameter, which has been moved from by then.
// This relies on name_ being declared before objectName_ in the class.
WSQL_Table::WSQL_Table(std::string qualifiedName, std::string objectName, std::string sourceFile)
    : name_(std::move(qualifiedName)),
      objectName_(objectName.empty() ? name_ : std::move(objectName)),
      sourceFile_(std::move(sourceFile)) {}

// Columns are held by unique_ptr, so each one is cloned, and changing a column of the copy cannot
// reach the original. sourceFile_ is left out on purpose of the copy: it stays empty, which marks
// a table that belongs to no file.
WSQL_Table::WSQL_Table(const WSQL_Table& other)
    : name_(other.name_), objectName_(other.objectName_), dynamic_(other.dynamic_) {
  columns_.reserve(other.columns_.size());
  for (const auto& column : other.columns_) {
    columns_.push_back(std::make_unique<WSQL_Column>(*column));
  }
}

// The result is a view into name_ and lives no longer than the table. Only the first point counts:
// "A.B.C" gives "B.C".
std::string_view WSQL_Table::GetUnqualifiedName() const {
  std::string_view name = name_;
  const size_t point = name.find('.');
  return point == std::string_view::npos ? name : name.substr(point + 1);
}

// The column must not be null, since the look-ups, Dump and the copy constructor dereference each
// entry.
int WSQL_Table::AddColumn(std::unique_ptr<WSQL_Column> column) {
  columns_.push_back(std::move(column));
  return 0;
}

int WSQL_Table::InsertColumn(std::unique_ptr<WSQL_Column> column) {
  // Moves only the owning pointers along, so column pointers handed out earlier stay valid.
  columns_.insert(columns_.begin(), std::move(column));
  return 0;
}

const WSQL_Column* WSQL_Table::GetColumn(std::string_view name) const {
  for (const auto& column : columns_) {
    if (equalIgnoringCase(column->GetName(), name)) return column.get();
  }
  return nullptr;
}

WSQL_Column* WSQL_Table::GetColumn(std::string_view name) {
  // as_const picks the const overload; without it this would call itself. Casting const away is
  // allowed because this table is itself not const.
  return const_cast<WSQL_Column*>(std::as_const(*this).GetColumn(name));
}

const WSQL_Column* WSQL_Table::GetColumnByAttribute(std::string_view name) const {
  for (const auto& column : columns_) {
    const char* attribute = column->GetAttribute();
    if (attribute != nullptr && equalIgnoringCase(attribute, name)) return column.get();
  }
  return nullptr;
}

WSQL_Column* WSQL_Table::GetColumnByAttribute(std::string_view name) {
  return const_cast<WSQL_Column*>(std::as_const(*this).GetColumnByAttribute(name));
}

void WSQL_Table::Dump(int flag) const {
  LOQ1_Printf(loq1::kError, "Table: %s[%s]", name_.c_str(), objectName_.c_str());
  if (flag == 0) return;
  for (const auto& column : columns_) column->Dump();
}

const WSQL_Table* WSQL_Catalog::GetTable(std::string_view qualifiedName) const {
  // The map's std::less<> lets find take the string_view as it is, without building a std::string.
  auto found = tables_.find(qualifiedName);
  return found == tables_.end() ? nullptr : found->second.get();
}

WSQL_Table* WSQL_Catalog::GetTable(std::string_view qualifiedName) {
  auto found = tables_.find(qualifiedName);
  return found == tables_.end() ? nullptr : found->second.get();
}

int WSQL_Catalog::AddTable(std::unique_ptr<WSQL_Table> table) {
  if (table == nullptr) return 6;
  // The name is copied before the table is moved, so key and table name agree. When the key is
  // already there, try_emplace leaves the pointer unmoved, and the rejected table is destroyed on
  // return.
  std::string key = table->GetName();
  return tables_.try_emplace(std::move(key), std::move(table)).second ? 0 : 6;
}

const WSQL_Table* WSQL_Catalog::GetUnqualifiedTable(std::string_view name) const {
  for (const auto& [key, table] : tables_) {
    if (table->GetUnqualifiedName() == name) return table.get();
  }
  return nullptr;
}

const WSQL_Table* WSQL_Catalog::GetTableByObject(std::string_view name) const {
  for (const auto& [key, table] : tables_) {
    if (equalIgnoringCase(table->GetObjectName(), name)) return table.get();
  }
  return nullptr;
}

int WSQL_Catalog::RemoveTable(std::string_view qualifiedName) {
  auto found = tables_.find(qualifiedName);
  if (found == tables_.end()) return 5;
  // Destroys the table with its columns, so pointers to them obtained earlier are dead from here
  // on.
  tables_.erase(found);
  return 0;
}

int WSQL_Catalog::RemoveAttributeFile(std::string_view fileName) {
  if (fileName.empty()) return 0;  // tables of no file (copies) are never in the catalogue
  // The view is compared again after tables have been destroyed, so fileName must not point into
  // the text of a table of this catalogue, such as its GetFileName().
  std::erase_if(tables_, [fileName](const auto& entry) {
    return equalIgnoringCase(entry.second->GetFileName(), fileName);
  });
  return 0;  // each removal of a listed table succeeds
}

void WSQL_Catalog::Dump(int flag) const {
  for (const auto& [key, table] : tables_) table->Dump(flag);
}

std::vector<const WSQL_Table*> WSQL_Catalog::tables() const {
  std::vector<const WSQL_Table*> all;
  all.reserve(tables_.size());
  for (const auto& [key, table] : tables_) all.push_back(table.get());
  return all;
}
