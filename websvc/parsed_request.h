// ParsedRequest: the flat description of one client request that the request engine consumes
// (WSQL_Request::InitReq). The SOAP parser and the query-string requests fill it.
//
// The record owns its texts (copies of the client's), so a request that outlives its HTTP call
// (a persisted one) never points into a writer that is gone. The counts of the lists are bounded
// by whoever fills the record (10 parameter settings, 20 filters, 200 columns, 200 values).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct ParsedParameter {
  std::string name;
  std::string value;
};

struct ParsedFilter {
  std::string column;
  std::string op;      // the client's operator word ("EQ", "NE", ...)
  std::string value;
  bool isAfilter = false;  // the column is named by its attribute name
};

// One named value of an insert or update: the column and its value.
struct ParsedColumnValue {
  std::string column;
  std::string value;
};

struct ParsedRequest {
  static constexpr size_t kMaxParameters = 10;
  static constexpr size_t kMaxFilters = 20;
  static constexpr size_t kMaxColumns = 200;

  // Request flag bits.
  static constexpr uint32_t kSoapMethod = 0x80000000u;
  static constexpr uint32_t kAllHubs = 0x20000000u;
  static constexpr uint32_t kSourceSelect = 0x10000000u;
  static constexpr uint32_t kParameterMarkers = 0x800000u;
  static constexpr uint32_t kApostropheQuote = 0x400000u;
  // Method bits read by the engine.
  static constexpr uint32_t kMethodGet = 0x8000000u;
  static constexpr uint32_t kMethodSql = 0x4000000u;
  static constexpr uint32_t kMethodAction = 0x1000000u;
  static constexpr uint32_t kMethodsThatUpdate = 0xf0e00000u;
  static constexpr uint32_t kThresholdOverrides = 0x800u;
  // Option bits: which elements of a SOAP request were seen (with a non-empty value unless said).
  static constexpr uint32_t kOptionUserId = 0x1u;
  static constexpr uint32_t kOptionPassword = 0x2u;
  static constexpr uint32_t kOptionTimestamp = 0x8u;
  static constexpr uint32_t kOptionRow = 0x10u;           // present, even empty
  static constexpr uint32_t kOptionData = 0x20u;
  static constexpr uint32_t kOptionResults = 0x40u;
  static constexpr uint32_t kOptionType = 0x80u;
  static constexpr uint32_t kOptionItem = 0x100u;
  static constexpr uint32_t kOptionSeverity = 0x200u;
  static constexpr uint32_t kOptionCategory = 0x400u;
  static constexpr uint32_t kOptionTarget = 0x1000u;
  static constexpr uint32_t kOptionByObject = 0x2000u;
  static constexpr uint32_t kOptionSource = 0x4000u;
  static constexpr uint32_t kOptionName = 0x8000u;
  static constexpr uint32_t kOptionPersist = 0x10000u;
  static constexpr uint32_t kOptionThresholdDefault = 0x20000u;
  static constexpr uint32_t kOptionThresholdValue = 0x40000u;
  static constexpr uint32_t kOptionThresholdName = 0x80000u;
  static constexpr uint32_t kOptionKeyValue = 0x200000u;
  static constexpr uint32_t kOptionKeyName = 0x400000u;
  static constexpr uint32_t kOptionOverrides = 0x800000u;
  static constexpr size_t kMaxDataPairs = 10;
  static constexpr size_t kMaxUserField = 16;  // user id, password and client address

  std::string table;                 // table or object name as requested
  int32_t interval = 0;
  std::string target;
  uint32_t orFlag = 0;               // filters joined with OR
  std::vector<ParsedParameter> parameters;
  std::vector<ParsedFilter> filters;
  bool expandResults = false;
  bool history = false;
  uint32_t requestFlags = 0;
  uint32_t methods = 0;
  uint32_t options = 0;
  std::vector<std::string> columns;  // selected columns
  bool columnsAreAttributes = false; // the columns are attribute names
  std::vector<ParsedColumnValue> columnValues;
  std::string userId;                // at most 16 characters each
  std::string password;
  std::string clientAddress;
  bool hasSqlText = false;
  std::string sqlText;               // a pre-built statement ("sql")
  bool shortName = false;            // set by the engine: found under the short name
  std::string thrunode;              // empty: none
  std::string sourceSelect;
  // SOAP requests only.
  std::vector<ParsedColumnValue> dataPairs;  // named values of a status method's "data"
  int rowCount = 0;                          // 1 once a "row" element was taken
  std::string handle;                        // of a persisted request to resume; empty: none
  std::string hubAlias;                      // "hub"; empty: the receiving hub
  std::string situationName;                 // status methods: the "name" value
  std::string expire;                        // "expire"

  // Columns named so far, with and without values (together at most kMaxColumns).
  size_t columnCount() const { return columns.size() + columnValues.size(); }
  // Room for one more column with its value.
  bool hasColumnRoom() const {
    return columnCount() < kMaxColumns && columnValues.size() < kMaxColumns;
  }
};
