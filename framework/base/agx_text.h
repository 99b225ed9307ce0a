// Text functions of the framework base: trailing-blank removal, three tokenizers, case conversion
// and case-blind comparison, and the affinity feature-bit test.
//
// The tokenizers write into a destination of `destinationSize` bytes and never past it: a token
// that does not fit (with its terminating zero) fails the call, leaves an empty text and answers
// null. A null source, too, leaves an empty text and answers null.
#pragma once

#include <cstddef>

// `source` without trailing blanks (spaces only). `length` 0 means the whole source. With a
// destination (room for the result and a zero) the characters are copied there and it is returned;
// with a null destination the source itself is cut and returned.
char* AGX_CopyUnpad(char* destination, char* source, size_t length);

// Copies the text up to the first delimiter to `destination` and answers the position after the
// run of delimiters that follows (the terminating zero when the source ends with delimiters).
// Without a delimiter in the source the whole source is copied and null answered. An empty or
// null delimiter set has no delimiter.
const char* AGX_NextToken(char* destination, size_t destinationSize, const char* source,
                          const char* delimiters);

// Copies the text before `pattern` and answers the position just after it; without the pattern
// (or with an empty one) the whole source is copied and null answered.
const char* AGX_SplitAtPattern(char* destination, size_t destinationSize, const char* source,
                               const char* pattern);

// Reads the next token of an option's argument list, which ends with ")": answers the position of
// the token after it, or null after the last one (the ")" reached) and on errors: no ")" to end
// the list (error trace "Invalid option string, no closing parenthesis found."), or a delimiter set
// of more than 18 characters (refused; nothing written).
const char* AGX_NextTokenFromOption(char* destination, size_t destinationSize, const char* option,
                                    const char* delimiters);
constexpr size_t kMaxOptionDelimiters = 18;

// Case conversion in place with the C library's tolower / toupper; answer `text`.
char* AGX_ConvertToLower(char* text);
char* AGX_ConvertToUpper(char* text);

// Compares with a to z folded to upper case; other bytes compare as signed 8-bit values. Answers
// the first non-zero difference, or 0 when both texts end together.
int AGX_CaseCompare(const char* first, const char* second);

// 1 when the affinity has every feature bit that the feature names, else 0. Both are texts over
// the alphabet "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz*#" (six bits per
// symbol). The position tested is the feature's first symbol that is not "0" (its last when all
// are). A symbol outside the alphabet carries no bits in the affinity and answers 0 when it stands
// at the tested position of the feature.
int AGX_CheckForFeatureBit(const char* affinity, const char* feature);
