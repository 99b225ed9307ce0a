/*
 * Rewrites one SQL statement from the hub's dialect into text for SQLite, in two passes. lex first
 * cuts the text into tokens that carry the blanks before them; translateDialect then copies the
 * tokens into a second list, dropping or rewriting the dialect's clauses on the way, and joins
 * that list into the result. Literals are held decoded and quoted again at the end, so nothing
 * inside one is taken for syntax. The first problem ends the work with the error set.
 */
#include "platform/hub/dialect.h"

#include <cctype>
#include <cstring>

namespace hub {
namespace {

enum class Kind { Word, Number, Literal, Punct, Marker };

struct Token {
  Kind kind;
  std::string text;   // a literal's decoded value; otherwise the text as written
  std::string space;  // the blanks before the token
};

bool isWordStart(unsigned char c) { return std::isalpha(c) || c == '_'; }
// The dot counts as part of a word, so APPL.TABLE is one token and the clause checks can look one
// token back.
bool isWordChar(unsigned char c) { return std::isalnum(c) || c == '_' || c == '.'; }
bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// word has to be in upper case, as only the token is folded. A quoted "FROM" is a Literal and
// never matches.
bool isWord(const Token& t, const char* word) {
  return t.kind == Kind::Word && upper(t.text) == word;
}
bool isPunct(const Token& t, const char* p) { return t.kind == Kind::Punct && t.text == p; }

// Reads the literal whose opening quote is at s[*i]; a doubled quote inside stands for one.
// False when it is not closed.
bool readLiteral(const std::string& s, size_t* i, std::string* value) {
  const char quote = s[*i];
  size_t j = *i + 1;
  while (j < s.size()) {
    if (s[j] == quote) {
      // In 'it''s' the middle pair adds one quote and the scan goes on; the last quote has no twin
      // and closes the literal.
      if (j + 1 < s.size() && s[j + 1] == quote) {
        *value += quote;
        j += 2;
        continue;
      }
      *i = j + 1;
      return true;
    }
    *value += s[j++];
  }
  return false;
}

// Splits the text into tokens; false with *error for anything outside the accepted set.
bool lex(const std::string& s, std::vector<Token>* out, std::string* error) {
  size_t i = 0;
  const size_t n = s.size();
  while (i < n) {
    std::string space;
    while (i < n && isBlank(s[i])) space += s[i++];
    if (i >= n) break;
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '"' || c == '\'') {
      std::string value;
      if (!readLiteral(s, &i, &value)) {
        *error = "unterminated literal";
        return false;
      }
      out->push_back({Kind::Literal, value, space});
      continue;
    }
    if (isWordStart(c)) {
      size_t start = i;
      while (i < n && isWordChar(static_cast<unsigned char>(s[i]))) ++i;
      // The quote must follow the N at once: in N 'x' the N stays a word and the literal is a
      // token of its own.
      std::string word = s.substr(start, i - start);
      // N"..." and N'...': a Unicode literal, which SQLite reads as any other text.
      if ((word == "N" || word == "n") && i < n && (s[i] == '"' || s[i] == '\'')) {
        std::string value;
        if (!readLiteral(s, &i, &value)) {
          *error = "unterminated literal";
          return false;
        }
        out->push_back({Kind::Literal, value, space});
        continue;
      }
      out->push_back({Kind::Word, word, space});
      continue;
    }
    if (std::isdigit(c)) {
      size_t start = i;
      while (i < n && isWordChar(static_cast<unsigned char>(s[i]))) ++i;
      out->push_back({Kind::Number, s.substr(start, i - start), space});
      continue;
    }
    if (c == '?') {
      if (i + 1 < n && std::isdigit(static_cast<unsigned char>(s[i + 1]))) {
        *error = "numbered parameter marker";
        return false;
      }
      ++i;
      out->push_back({Kind::Marker, "?", space});
      continue;
    }
    // This has to come before the single characters below, which would let -- through as two minus
    // signs and so start a comment in the output.
    if (c == '-' && i + 1 < n && s[i + 1] == '-') {
      *error = "comment";
      return false;
    }
    if (c == '/' && i + 1 < n && s[i + 1] == '*') {
      *error = "comment";
      return false;
    }
    static const char* const kTwo[] = {"<=", ">=", "<>", "!=", "==", "||"};
    bool two = false;
    // Pairs are tried before single characters so that <= is one token; the marker code looks just
    // one token back for the comparison.
    for (const char* p : kTwo) {
      if (i + 1 < n && s[i] == p[0] && s[i + 1] == p[1]) {
        out->push_back({Kind::Punct, std::string(p), space});
        i += 2;
        two = true;
        break;
      }
    }
    if (two) continue;
    // strchr also finds the string's closing zero, so without the second test a zero byte would be
    // accepted.
    if (std::strchr("(),.=<>!*+-/%|;", c) != nullptr && c != '\0') {
      out->push_back({Kind::Punct, std::string(1, static_cast<char>(c)), space});
      ++i;
      continue;
    }
    *error = "character not accepted outside a literal";
    return false;
  }
  return true;
}

bool isComparison(const Token& t) {
  if (t.kind == Kind::Punct) {
    return t.text == "=" || t.text == "==" || t.text == "<>" || t.text == "!=" || t.text == "<" ||
           t.text == ">" || t.text == "<=" || t.text == ">=";
  }
  return isWord(t, "LIKE");
}

std::string lastPart(const std::string& name) {
  size_t dot = name.rfind('.');
  return dot == std::string::npos ? name : name.substr(dot + 1);
}

// Double quotes would not do here, since SQLite reads a double-quoted text as an identifier.
std::string quoteLiteral(const std::string& value) {
  std::string out = "'";
  for (char c : value) {
    out += c;
    if (c == '\'') out += '\'';
  }
  out += '\'';
  return out;
}

}  // namespace

// text is filled only after the last token, so a refusal leaves it empty, while targets or marker
// columns met before the problem may remain.
Translation translateDialect(const std::string& text, const TableExists& tableExists) {
  Translation result;
  std::vector<Token> tokens;
  if (!lex(text, &tokens, &result.error)) return result;
  if (tokens.empty()) {
    result.error = "empty statement";
    return result;
  }
  // One statement: a ";" may only end it.
  for (size_t i = 0; i < tokens.size(); ++i) {
    if (isPunct(tokens[i], ";")) {
      if (i + 1 != tokens.size()) {
        result.error = "text after the end of the statement";
        return result;
      }
      tokens.pop_back();
    }
  }
  if (tokens.empty()) {
    result.error = "empty statement";
    return result;
  }
  const bool isInsert = isWord(tokens[0], "INSERT");
  if (!isWord(tokens[0], "SELECT") && !isInsert && !isWord(tokens[0], "UPDATE") &&
      !isWord(tokens[0], "DELETE")) {
    result.error = "only SELECT, INSERT, UPDATE and DELETE are run";
    return result;
  }

  std::vector<Token> out;
  // Index in `out` of the latest table word (a word right after FROM, INTO, UPDATE or ","
  // inside a FROM list), for AT and HISTORY.
  long tableIndex = -1;
  // Kept apart from tableIndex so that HISTORY() on a later table leaves result.table alone.
  long firstTableIndex = -1;
  // Set when a clause was dropped, so that T AT("A")WHERE gives T WHERE and not TWHERE.
  bool needSpace = false;
  // INSERT column list and VALUES item tracking.
  enum class InsertState { None, AfterTable, Columns, AfterColumns, Values, Done };
  // For INSERT INTO T (A, B) VALUES (?, ?) the state goes through AfterTable, Columns,
  // AfterColumns, Values and Done.
  InsertState insertState = InsertState::None;
  std::vector<std::string> insertColumns;
  size_t valueItem = 0;
  int depth = 0;

  auto emit = [&](Token t) {
    if (needSpace && t.space.empty()) t.space = " ";
    needSpace = false;
    out.push_back(std::move(t));
  };

  for (size_t i = 0; i < tokens.size(); ++i) {
    const Token& t = tokens[i];
    const bool followedByParen = i + 1 < tokens.size() && isPunct(tokens[i + 1], "(");
    // AT is a clause only straight after a table word; elsewhere it is copied like any function
    // name. Dropped clauses add nothing to out, so AT and HISTORY may follow a table in either
    // order.
    if (t.kind == Kind::Word && isWord(t, "AT") && followedByParen && !out.empty() &&
        static_cast<long>(out.size()) - 1 == tableIndex) {
      size_t j = i + 2;
      // Literals and commas have to alternate, and ) is accepted only after a literal, so AT ()
      // and AT ("a",) are refused.
      bool expectLiteral = true;
      bool closed = false;
      std::vector<std::string> targets;
      for (; j < tokens.size(); ++j) {
        if (expectLiteral) {
          if (tokens[j].kind != Kind::Literal) break;
          targets.push_back(tokens[j].text);
          expectLiteral = false;
        } else if (isPunct(tokens[j], ",")) {
          expectLiteral = true;
        } else if (isPunct(tokens[j], ")")) {
          closed = true;
          break;
        } else {
          break;
        }
      }
      if (!closed) {
        result.error = "malformed AT clause";
        return result;
      }
      result.atTargets.insert(result.atTargets.end(), targets.begin(), targets.end());
      i = j;
      needSpace = true;
      continue;
    }
    if (t.kind == Kind::Word && isWord(t, "HISTORY") && followedByParen) {
      // HISTORY( away from a table is refused, not copied as AT would be.
      if (i + 2 >= tokens.size() || !isPunct(tokens[i + 2], ")") || out.empty() ||
          static_cast<long>(out.size()) - 1 != tableIndex) {
        result.error = "malformed HISTORY clause";
        return result;
      }
      Token& table = out[static_cast<size_t>(tableIndex)];
      const std::string history = table.text + "_HIST";
      // An empty tableExists counts as no history table, and the table keeps its name.
      if (tableExists && tableExists(history)) {
        table.text = history;
        if (tableIndex == firstTableIndex) result.table = history;
      }
      i += 2;
      needSpace = true;
      continue;
    }
    if (t.kind == Kind::Word && isWord(t, "SYSTEM.PARMA") && followedByParen) {
      emit({Kind::Word, kParmaFunction, t.space});
      continue;
    }

    // Parameter markers: the column they are compared with or assigned to.
    if (t.kind == Kind::Marker) {
      std::string column;
      // The marker is not yet in out, so for B = ? the last token is = and the one before it is B.
      // In 1 = ? that one is a Number and the column stays empty.
      if (out.size() >= 2 && isComparison(out.back()) && out[out.size() - 2].kind == Kind::Word) {
        column = lastPart(out[out.size() - 2].text);
      } else if (insertState == InsertState::Values && depth == 1 && !out.empty() &&
                 (isPunct(out.back(), "(") || isPunct(out.back(), ",")) &&
                 valueItem < insertColumns.size()) {
        column = insertColumns[valueItem];
      }
      // An empty name is pushed too, so that entry n belongs to marker n.
      result.markerColumns.push_back(column);
    }

    // Track the first table and the INSERT lists.
    const bool previousIntroducesTable =
        !out.empty() && (isWord(out.back(), "FROM") || isWord(out.back(), "INTO") ||
                         isWord(out.back(), "UPDATE") || isWord(out.back(), "JOIN") ||
                         (isPunct(out.back(), ",") && depth == 0 && tableIndex >= 0 &&
                          static_cast<long>(out.size()) - 2 == tableIndex));
    // A comma introduces a table only when the token before it is the latest table word: in FROM
    // A, B it makes B a table, while in SELECT A, B no table was seen yet.
    if (t.kind == Kind::Word && previousIntroducesTable) {
      emit(t);
      tableIndex = static_cast<long>(out.size()) - 1;
      if (firstTableIndex < 0) {
        result.table = t.text;
        firstTableIndex = tableIndex;
        if (isInsert) insertState = InsertState::AfterTable;
      }
      continue;
    }
    if (isPunct(t, "(")) {
      ++depth;
      if (insertState == InsertState::AfterTable && depth == 1) insertState = InsertState::Columns;
      else if (insertState == InsertState::AfterColumns && depth == 1) {
        insertState = InsertState::Values;
        valueItem = 0;
      }
    } else if (isPunct(t, ")")) {
      if (depth > 0) --depth;
      if (depth == 0) {
        if (insertState == InsertState::Columns) insertState = InsertState::AfterColumns;
        else if (insertState == InsertState::Values) insertState = InsertState::Done;
      }
    } else if (isPunct(t, ",") && depth == 1 && insertState == InsertState::Values) {
      // Only commas at depth 1 separate items: in VALUES(F(1, 2), ?) the comma inside F is at
      // depth 2, so the marker is item 1 and takes the second column.
      ++valueItem;
    } else if (t.kind == Kind::Word && insertState == InsertState::Columns && depth == 1) {
      insertColumns.push_back(upper(lastPart(t.text)));
    } else if (insertState == InsertState::AfterTable) {
      insertState = InsertState::Done;  // INSERT ... SELECT or DEFAULT VALUES: no column list
    }
    emit(t);
  }

  for (const Token& t : out) {
    result.text += t.space;
    result.text += t.kind == Kind::Literal ? quoteLiteral(t.text) : t.text;
  }
  result.ok = true;
  return result;
}

}  // namespace hub
