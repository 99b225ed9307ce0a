// The base library's tokenizer: splits a text in place at single delimiter characters.
#pragma once

// Answers the token that starts at *cursor and moves *cursor past it. The token ends at the first
// character of `delimiters` (which is overwritten with a zero) or at the end of the text. Every
// delimiter ends a token, so two delimiters in a row give an empty token and a delimiter at the
// end gives a last, empty token. After the last token *cursor is null and the next call answers
// null. A null *cursor, or a null `cursor`, answers null; a null or empty delimiter set makes the
// rest of the text one token. Reentrant: the position lives in the caller's cursor only.
char* VEN1_Tokenize(char** cursor, const char* delimiters);
