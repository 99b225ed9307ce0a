// The attribute catalogue: the hub's tables (application.table) with their columns, joined to the
// object and attribute names that clients use, read once per process from the ATR attribute
// files (attribute_file_parser.h).
//
// Ownership: the catalogue owns its tables, a table owns its columns, a column owns its
// enumerations. Pointers handed out by the look-ups stay valid while the object that owns them
// lives and is not changed.
//
// Threads: the process catalogue (WSQL_GetCatalog) is built exactly once and is read-only from
// then on, so request threads read it at the same time without a lock. Nothing changes it after
// the build: a request that needs a table of its own, or more columns or another type for a
// table, works on its own copy (the WSQL_Table copy constructor) and never on the catalogue's
// table. The changing members below are for building a catalogue (the reader, tests) before it
// is shared.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Data-type codes of the hub's SQL interface that the catalogue records.
constexpr int32_t kSqlTypeInteger = 496;
constexpr int32_t kSqlTypeChar = 452;
constexpr int32_t kSqlTypeUnicode = 1022;

// The source file of tables that a request creates at run time.
constexpr const char* kDynamicObjectSource = "DynamicObject";

// One enumeration of a column: the text shown ("vale") for the value stored in the hub ("vali").
// An enumeration being read may have only one of its two texts (an empty text counts as absent).
class WSQL_Enum {
 public:
  // Takes the name when it is non-empty, else the value when it is non-empty, else neither (with a
  // detail trace); null stands for absent.
  WSQL_Enum(const char* name, const char* value);
  virtual ~WSQL_Enum() = default;
  WSQL_Enum(const WSQL_Enum&) = default;
  WSQL_Enum& operator=(const WSQL_Enum&) = default;

  const std::string& GetName() const { return name_; }
  const std::string& GetValue() const { return value_; }
  bool complete() const { return !name_.empty() && !value_.empty(); }

  // Complete a pending enumeration with the other text: 0 when both texts are now present, 5 when
  // the other one is still missing (the text given replaces one of the same kind).
  int addVale(const std::string& text);
  int addVali(const std::string& text);

 private:
  std::string name_;
  std::string value_;
};

class WSQL_Column {
 public:
  // `attribute` null: the column has no attribute name. The type is 2 until SetType.
  WSQL_Column(std::string name, const char* attribute, bool hidden);
  virtual ~WSQL_Column() = default;
  WSQL_Column(const WSQL_Column&) = default;
  WSQL_Column& operator=(const WSQL_Column&) = default;

  const std::string& GetName() const { return name_; }
  // The attribute name, or null.
  const char* GetAttribute() const { return attribute_ ? attribute_->c_str() : nullptr; }
  int32_t GetType() const { return type_; }
  void SetType(int32_t code) { type_ = code; }
  int32_t GetScale() const { return scale_; }
  void SetScale(int32_t scale) { scale_ = scale; }
  bool IsHidden() const { return hidden_; }
  // Enumerations in file order; empty when the column has none.
  const std::vector<WSQL_Enum>& GetEnumerations() const { return enumerations_; }
  void SetEnumerations(std::vector<WSQL_Enum> enumerations) { enumerations_ = std::move(enumerations); }

  // The name of the first enumeration whose value equals `value` ignoring case; `value` itself
  // when none does.
  std::string GetEnumeration(std::string_view value) const;

  // Trace line "--> NAME[attribute]", whatever the trace level (error bit, always on but at "none").
  void Dump() const;

 private:
  std::string name_;
  std::optional<std::string> attribute_;
  int32_t type_ = 2;
  bool hidden_;
  int32_t scale_ = 0;
  std::vector<WSQL_Enum> enumerations_;
};

class WSQL_Table {
 public:
  // An empty object name makes the qualified name the object name.
  WSQL_Table(std::string qualifiedName, std::string objectName, std::string sourceFile);
  virtual ~WSQL_Table() = default;
  // Copies names, the dynamic flag and every column; the copy's source file is empty.
  WSQL_Table(const WSQL_Table& other);
  WSQL_Table& operator=(const WSQL_Table&) = delete;

  const std::string& GetName() const { return name_; }
  const std::string& GetObjectName() const { return objectName_; }
  const std::string& GetFileName() const { return sourceFile_; }
  // The qualified name after its first point (all of it when it has none).
  std::string_view GetUnqualifiedName() const;

  // Append / put in front; the table takes the column over. 0.
  int AddColumn(std::unique_ptr<WSQL_Column> column);
  int InsertColumn(std::unique_ptr<WSQL_Column> column);

  // First column whose column name (or attribute name) equals `name` ignoring case, or null.
  const WSQL_Column* GetColumn(std::string_view name) const;
  WSQL_Column* GetColumn(std::string_view name);
  const WSQL_Column* GetColumnByAttribute(std::string_view name) const;
  WSQL_Column* GetColumnByAttribute(std::string_view name);
  const std::vector<std::unique_ptr<WSQL_Column>>& GetColumns() const { return columns_; }

  bool IsDynamic() const { return dynamic_; }
  void SetDynamic(bool dynamic) { dynamic_ = dynamic; }

  // Trace line "Table: NAME[object]" whatever the trace level (as above); with a non-zero flag each
  // column's line.
  void Dump(int flag) const;

 private:
  std::string name_;
  std::string objectName_;
  std::string sourceFile_;
  std::vector<std::unique_ptr<WSQL_Column>> columns_;
  bool dynamic_ = false;
};

// The tables, keyed by qualified name (compared exactly). Scans (unqualified name, object name,
// attribute file, Dump) run in the order of the qualified names, so their first match does not
// depend on the order in which files were read.
class WSQL_Catalog {
 public:
  WSQL_Catalog() = default;
  virtual ~WSQL_Catalog() = default;
  WSQL_Catalog(const WSQL_Catalog&) = delete;
  WSQL_Catalog& operator=(const WSQL_Catalog&) = delete;

  const WSQL_Table* GetTable(std::string_view qualifiedName) const;
  WSQL_Table* GetTable(std::string_view qualifiedName);
  // Takes the table over: 0; 6 when a table of that name is already there (the new one is
  // dropped).
  int AddTable(std::unique_ptr<WSQL_Table> table);
  // First table whose name after its first point equals `name` exactly, or null.
  const WSQL_Table* GetUnqualifiedTable(std::string_view name) const;
  // First table whose object name equals `name` ignoring case, or null.
  const WSQL_Table* GetTableByObject(std::string_view name) const;
  // Deletes the table: 0, or 5 when there is none of that name.
  int RemoveTable(std::string_view qualifiedName);
  // Deletes every table read from `fileName` (compared ignoring case with the file name as the
  // directory listed it): the status of the last removal, 0 when none was removed.
  int RemoveAttributeFile(std::string_view fileName);
  // Every table's Dump with the flag.
  void Dump(int flag) const;

  size_t size() const { return tables_.size(); }
  // Every table, in the order of the qualified names.
  std::vector<const WSQL_Table*> tables() const;

 private:
  std::map<std::string, std::unique_ptr<WSQL_Table>, std::less<>> tables_;
};

// The process catalogue. The first call reads every ATR file of the attribute directory
// (QV_ATTRLIB, else ATTRLIB, else the working directory; see attribute_file_parser.h) exactly
// once, even when several threads call at the same time; every call returns the same catalogue,
// which lives until the process ends and never changes (see above). A missing directory gives an
// empty catalogue.
const WSQL_Catalog& WSQL_GetCatalog();
