// Translation of the hub's SQL dialect into SQLite's, aware of string literals.
//
//   "text", N"text", N'text'  ->  'text' (a doubled quote inside stands for one; "'" doubled out)
//   APPL.TABLE AT ("a","b")   ->  APPL.TABLE      (targets recorded)
//   APPL.TABLE HISTORY()      ->  APPL.TABLE_HIST when the hub has that table, else APPL.TABLE
//   SYSTEM.PARMA(            ->  SYSTEM_PARMA(   (a function of the hub's connections)
//
// Anything else outside literals passes unchanged, but only from a small set: words, numbers,
// blanks, "?" markers and the operators and punctuation ( ) , . = < > ! * + - / % | ;. A comment,
// another character, an unterminated literal, a malformed AT or HISTORY clause, a statement that
// is not a SELECT, INSERT, UPDATE or DELETE, or text after a ";" make the text untranslatable.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace hub {

// The name of the function that SYSTEM.PARMA becomes.
inline constexpr const char* kParmaFunction = "SYSTEM_PARMA";

struct Translation {
  bool ok = false;
  std::string error;                      // why the text was refused
  std::string text;                       // the SQLite statement
  std::vector<std::string> atTargets;     // AT (...) targets in order
  std::string table;                      // the statement's first table (after FROM, INTO or
                                          // UPDATE), as written, after HISTORY() was applied
  std::vector<std::string> markerColumns; // per "?" in order: the column it is compared with or
                                          // assigned to, or empty
};

// `tableExists(qualifiedName)` answers whether the hub has a table ("APPL.TABLE_HIST").
using TableExists = std::function<bool(const std::string& qualifiedName)>;

Translation translateDialect(const std::string& text, const TableExists& tableExists);

}  // namespace hub
