// Tests only: a catalogue as text, one line per table and per column, for comparing a catalogue
// with what a test expects:
//   ABC01.ABCG1T01[ABCAPPG101] file=ABCATR01
//     XO3[State] type=496 scale=0 enums=Up:1,Down:2
#pragma once

#include <string>

#include "websvc/catalog.h"

inline std::string columnText(const WSQL_Column& column) {
  std::string text = "  " + column.GetName() + "[" +
                     (column.GetAttribute() ? column.GetAttribute() : "(none)") +
                     "] type=" + std::to_string(column.GetType()) +
                     " scale=" + std::to_string(column.GetScale());
  const char* separator = " enums=";
  for (const WSQL_Enum& e : column.GetEnumerations()) {
    text += separator + e.GetName() + ":" + e.GetValue();
    separator = ",";
  }
  return text + "\n";
}

inline std::string tableText(const WSQL_Table& table) {
  std::string text = table.GetName() + "[" + table.GetObjectName() + "] file=" +
                     table.GetFileName() + (table.IsDynamic() ? " dynamic" : "") + "\n";
  for (const auto& column : table.GetColumns()) text += columnText(*column);
  return text;
}

inline std::string catalogText(const WSQL_Catalog& catalog) {
  std::string text;
  for (const WSQL_Table* table : catalog.tables()) text += tableText(*table);
  return text;
}
