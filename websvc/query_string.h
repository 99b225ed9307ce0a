// Splitting of a query string into name and value pairs, in place, and URL decoding of values.
#pragma once

struct QueryParameter;

// Splits `text` in place into at most `max` pairs: pairs end at "&", name and value part at the
// pair's first "=", values are URL-decoded, names are not; a pair without "=" has an empty value.
// Answers the number of pairs stored in `parameters`; pairs beyond `max` stay unsplit.
int splitQueryString(char* text, QueryParameter* parameters, int max);

// Decodes a value in place: "+" becomes a blank and "%" with two hexadecimal digits the byte they
// give. A "%" not followed by two hexadecimal digits, and the escape "%00", stay as written, so
// the result never holds an embedded zero byte and never reads past the text.
void decodeURLValue(char* text);

// The byte two hexadecimal characters give; callers check that both are hexadecimal digits.
unsigned char hexPairToChar(const char* twoCharacters);
