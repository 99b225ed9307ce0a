// Text services of the agent utility library: the tokenizer, in-place conversions of names and
// fields, plain-ASCII and UTF-8 checks, the pointer check, the trace dump and the trimming of
// blanks.
//
// Every function accepts a null text and then reports failure (or does nothing) instead of
// crashing. Texts are zero-terminated unless a length is passed; no function reads past the
// terminator or past a length it is given.
#pragma once

#include <cstddef>
#include <string_view>

// Tokenizer. ZOX0_strtok(text, delimiters) starts a scan at `text`; ZOX0_strtok(nullptr,
// delimiters) continues the last scan of the calling thread (the scan state is per thread, so
// callers on different threads never disturb each other). The result is the next token, its
// delimiter overwritten by a zero, or nullptr when nothing is left of the text.
// - An empty delimiter set (or nullptr) gives the whole rest of the text as one token.
// - Two delimiters in a row give an empty token, and a leading delimiter an empty first token,
//   so fields keep their positions ("a,,c" gives "a", "", "c"); a delimiter at the very end of
//   the text gives no further token ("a," gives "a" and then nullptr).
// - The text of a scan must stay alive and unmoved until the scan is finished.
char* ZOX0_strtok(char* text, const char* delimiters);

// 3 when `text` is a dotted IPv4 address: four decimal numbers of 1 to 3 digits, each at most
// 255, separated by single dots, nothing else. 0 otherwise (also for nullptr).
int ZOX0_IsThisAddressString(const char* text);

// Upper-cases the ASCII letters of `text` in place; other bytes (UTF-8 sequences included) are
// left as they are. `reserved` is not used. Returns 0 on failure (text nullptr), 1 otherwise.
int ZOX0_ConvertStringToUpper(char* text, int reserved);

// Keeps the last `n` characters of the first `length` characters of `text` (fewer when the text
// ends earlier), moved to the start and terminated. Nothing changes when the text is not longer
// than `n`. Returns 0 for a null text, 1 otherwise.
int ZOX0_TruncateFromLeft(char* text, size_t length, size_t n);

// Replaces in place every character that is not valid in a name by '_'. Valid: A-Z, a-z, 0-9
// and '_'. Each byte of a multi-byte UTF-8 character counts as one invalid character. Returns
// the number of characters replaced (0 for nullptr).
int ZOX0_SubValidNameCharacter(char* text);

// Removes the carriage returns and line feeds at the end of `line` (a line as read from a file).
// `reserved` is not used. Returns 0 for a null line, 1 otherwise.
int ZOX0_RemoveCRandLF(char* line, int reserved);

// Makes a padded fixed-width field into a terminated text: `field` is a buffer of `length` bytes
// whose first `length` - 1 bytes hold the field; the text ends at the first zero byte or at
// `length` - 1, and the `pad` characters at its end are cut. Writes zeros only inside the buffer.
// Returns the length of the resulting text (0 for a null field or a length of 0).
size_t ZOX0_terminateString(char* field, char pad, size_t length);

// Non-zero when every one of the `length` bytes of `text` is below 0x80. 0 for nullptr.
int ZOX0_IsSourceASCII(const char* text, size_t length);

// Converts a command from UTF-8 to the local code page, which on this system is UTF-8 itself:
// the first `length` bytes of `text` (up to a zero byte, if one comes first) are checked to be
// well-formed UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF) and copied into
// `buffer` of `bufferSize` bytes, terminated. Non-zero on success; 0 when the text is not
// well-formed, does not fit with its terminator, or an argument is null. On failure the buffer
// holds the empty text (when it has room for it).
int ZOX0_ConvertUTF8CommandToDOS(const char* text, size_t length, char* buffer, size_t bufferSize);

// Non-zero when `pointer` may be released, which on this system means only that it is not null
// (the sanitizers catch the rest in tests).
int ZOX0_IsValidPointer(const void* pointer);

// Hex dump of `length` bytes at `data` to the trace at the dump level. `reserved` is not used.
void ZOX0_PrintDump(const void* data, int reserved, size_t length);

namespace zox {

// `text` without the blanks and tabs at its start and end.
std::string_view trimBlanks(std::string_view text);

}  // namespace zox
