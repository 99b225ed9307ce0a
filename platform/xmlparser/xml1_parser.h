// The SAX parser of the base library (the XML1_ calls): a streaming XML parser that calls a start
// element, an end element and a character-data handler in document order, parses text from a
// buffer it hands out, and reports an error code with its text and the current line and column.
//
// Safety: no external entity and no external DTD is ever read (parameter entities are never
// parsed and no external-entity handler exists); internal entities are expanded within the
// parser's amplification limits, so an exponentially nested entity document is refused with an
// error instead of being expanded.
//
// A parser is used by one thread at a time. Texts handed to the handlers are UTF-8 and valid only
// for the duration of the call; they are not zero-terminated for character data.
#pragma once

#include <cstddef>

struct XML1_ParserStruct;
using XML1_Parser = XML1_ParserStruct*;
using XML1_Char = char;

// `attributes` is a null-terminated array of name, value, name, value, ...
using XML1_StartElementHandler = void (*)(void* userData, const XML1_Char* name,
                                          const XML1_Char** attributes);
using XML1_EndElementHandler = void (*)(void* userData, const XML1_Char* name);
using XML1_CharacterDataHandler = void (*)(void* userData, const XML1_Char* data, int length);

enum XML1_Status { XML1_STATUS_ERROR = 0, XML1_STATUS_OK = 1, XML1_STATUS_SUSPENDED = 2 };

// A new parser; `encoding` names the document's encoding when it does not say so itself (null:
// UTF-8, or what its declaration or byte-order mark says). Null when no memory.
XML1_Parser XML1_ParserCreate(const XML1_Char* encoding);
void XML1_ParserFree(XML1_Parser parser);

void XML1_SetUserData(XML1_Parser parser, void* userData);
void XML1_SetElementHandler(XML1_Parser parser, XML1_StartElementHandler start,
                            XML1_EndElementHandler end);
void XML1_SetCharacterDataHandler(XML1_Parser parser, XML1_CharacterDataHandler handler);

// A buffer of at least `length` bytes, owned by the parser, to fill and hand to XML1_ParseBuffer;
// null when it cannot be had (no memory, negative length, or the parser is stopped).
void* XML1_GetBuffer(XML1_Parser parser, int length);
// Parses `length` bytes of the buffer from XML1_GetBuffer. `isFinal` says that no text follows.
// XML1_STATUS_OK or XML1_STATUS_ERROR.
int XML1_ParseBuffer(XML1_Parser parser, int length, int isFinal);
// Parses `length` bytes of `text` (copied as needed).
int XML1_Parse(XML1_Parser parser, const char* text, int length, int isFinal);
// Bounds the expansion of entity references: once the parser has handed out `activationBytes` in
// all, what it hands out may be at most `maximumFactor` times the bytes of the document read so
// far; beyond that the parse fails (expat's amplification error) before the expansion is built.
// False when the values are refused (a factor below 1).
bool XML1_SetAmplificationLimit(XML1_Parser parser, float maximumFactor,
                                unsigned long long activationBytes);
// Called from a handler: ends the parse; the running parse call answers XML1_STATUS_ERROR with
// the error code of an aborted parse. XML1_STATUS_OK, or XML1_STATUS_ERROR when not parsing.
int XML1_StopParser(XML1_Parser parser, int resumable);

// The code of the last error (0 none), its text (null for a code the parser does not know), and
// the position reached: line from 1, column from 0 in characters.
int XML1_GetErrorCode(XML1_Parser parser);
const XML1_Char* XML1_ErrorString(int code);
unsigned long XML1_GetCurrentLineNumber(XML1_Parser parser);
unsigned long XML1_GetCurrentColumnNumber(XML1_Parser parser);

// The error code that XML1_StopParser leaves.
int XML1_AbortedErrorCode();
