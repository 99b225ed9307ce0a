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
  // Option bits.
  static constexpr uint32_t kOptionPersist = 0x10000u;
  static constexpr uint32_t kOptionByObject = 0x2000u;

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
};
