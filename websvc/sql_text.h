// Pieces of SQL text built from values that come from outside (clients, the hub's own tables):
// a quoted literal, an identifier check and a number check. Anything that is neither a checked
// identifier nor a checked number goes into a statement only as a literal made here, or as a
// parameter marker bound later.
//
// Every function keeps no state and may be called from any thread.
#pragma once

#include <string>
#include <string_view>

// The text as a literal of the hub's dialect: the quote character, the text with every quote
// character inside it doubled, the quote character again; with `unicode`, an "N" goes in front
// (the dialect's form for Unicode text). `quote` is '"' or '\''.
// A zero byte in the text would end the statement early in the data-server client, so the
// literal answers false and leaves `out` empty for such a text.
bool sqlLiteral(std::string_view text, char quote, bool unicode, std::string& out);
// Convenience: the literal, or an empty text when the text cannot be one (see above).
std::string sqlLiteral(std::string_view text, char quote = '"', bool unicode = false);

// True for a non-empty text of letters, digits and "_" only; with `qualified`, also for two such
// texts joined by one "." (APPL.TABLE).
bool isSqlIdentifier(std::string_view text, bool qualified = false);

// True for a decimal number: an optional sign, digits with an optional fraction (".5", "5." and
// "5.5" all count), an optional exponent ("e" or "E", optional sign, digits). No blanks, no
// hexadecimal, nothing else.
bool isNumberText(std::string_view text);
