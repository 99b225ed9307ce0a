#include "platform/xmlparser/xml1_parser.h"

// The amplification settings are declared only for a library built with DTD support, which
// the system's expat is (its expat_config.h defines XML_DTD).
#ifndef XML_DTD
#define XML_DTD 1
#endif
#include <expat.h>

#include <new>
#include <type_traits>

static_assert(std::is_same_v<XML_Char, XML1_Char>, "expat must be built with UTF-8 characters");
static_assert(std::is_same_v<XML_StartElementHandler, XML1_StartElementHandler>);
static_assert(std::is_same_v<XML_EndElementHandler, XML1_EndElementHandler>);
static_assert(std::is_same_v<XML_CharacterDataHandler, XML1_CharacterDataHandler>);

struct XML1_ParserStruct {
  XML_Parser expat;
};

XML1_Parser XML1_ParserCreate(const XML1_Char* encoding) {
  XML_Parser expat = XML_ParserCreate(encoding);
  if (expat == nullptr) return nullptr;
  // The defaults already say so; set them here so that no later default change opens a door:
  // parameter entities (and with them the external DTD subset) are never parsed, and no handler
  // for external entities is registered, so a reference to one is skipped without reading it.
  XML_SetParamEntityParsing(expat, XML_PARAM_ENTITY_PARSING_NEVER);
  XML_SetExternalEntityRefHandler(expat, nullptr);
  auto* parser = new (std::nothrow) XML1_ParserStruct{expat};
  if (parser == nullptr) XML_ParserFree(expat);
  return parser;
}

void XML1_ParserFree(XML1_Parser parser) {
  if (parser == nullptr) return;
  XML_ParserFree(parser->expat);
  delete parser;
}

void XML1_SetUserData(XML1_Parser parser, void* userData) { XML_SetUserData(parser->expat, userData); }

void XML1_SetElementHandler(XML1_Parser parser, XML1_StartElementHandler start,
                            XML1_EndElementHandler end) {
  XML_SetElementHandler(parser->expat, start, end);
}

void XML1_SetCharacterDataHandler(XML1_Parser parser, XML1_CharacterDataHandler handler) {
  XML_SetCharacterDataHandler(parser->expat, handler);
}

void* XML1_GetBuffer(XML1_Parser parser, int length) {
  if (length < 0) return nullptr;
  return XML_GetBuffer(parser->expat, length);
}

int XML1_ParseBuffer(XML1_Parser parser, int length, int isFinal) {
  return XML_ParseBuffer(parser->expat, length, isFinal) == XML_STATUS_OK ? XML1_STATUS_OK
                                                                           : XML1_STATUS_ERROR;
}

int XML1_Parse(XML1_Parser parser, const char* text, int length, int isFinal) {
  return XML_Parse(parser->expat, text, length, isFinal) == XML_STATUS_OK ? XML1_STATUS_OK
                                                                           : XML1_STATUS_ERROR;
}

bool XML1_SetAmplificationLimit(XML1_Parser parser, float maximumFactor,
                                unsigned long long activationBytes) {
  return XML_SetBillionLaughsAttackProtectionMaximumAmplification(parser->expat, maximumFactor) ==
             XML_TRUE &&
         XML_SetBillionLaughsAttackProtectionActivationThreshold(parser->expat, activationBytes) ==
             XML_TRUE;
}

int XML1_StopParser(XML1_Parser parser, int resumable) {
  return XML_StopParser(parser->expat, resumable ? XML_TRUE : XML_FALSE) == XML_STATUS_OK
             ? XML1_STATUS_OK
             : XML1_STATUS_ERROR;
}

int XML1_GetErrorCode(XML1_Parser parser) { return XML_GetErrorCode(parser->expat); }

const XML1_Char* XML1_ErrorString(int code) {
  return XML_ErrorString(static_cast<XML_Error>(code));
}

unsigned long XML1_GetCurrentLineNumber(XML1_Parser parser) {
  return XML_GetCurrentLineNumber(parser->expat);
}

unsigned long XML1_GetCurrentColumnNumber(XML1_Parser parser) {
  return XML_GetCurrentColumnNumber(parser->expat);
}

int XML1_AbortedErrorCode() { return XML_ERROR_ABORTED; }
