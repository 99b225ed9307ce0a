// Helpers of the runtime for console tools: the banner and standard options, splitting and
// matching command words, the UUID text form read back, status printing and status codes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/rpc/rpc_types.h"

// Prints the banner and a newline. The runtime has no standard options of its own; the
// arguments are left to the program.
void ZOBL0_ProcessArgs(int argc, char** argv, const char* banner);
// Splits a line at blanks (space, tab, CR, LF, VT, FF) into its words.
void ZOBM0_ArgsGet(const std::string& line, int* count, std::vector<std::string>* words);
// True when `input` is a prefix of `keyword` of at least `minimum` characters (exact case).
bool ZOBM0_MatchCommand(const char* keyword, const char* input, int minimum);
// Reads the text form of uuid__encode (case-insensitive hex). Anything else, including trailing
// characters, leaves *uuid nil and sets kInvalidName.
void ZOBU0_FromName(const char* text, NcsUuid* uuid, uint32_t* status);
// The text form into `text` of `size` bytes (at least kUuidTextSize for the whole text).
void ZOBU0_ToName(const NcsUuid* uuid, char* text, uint32_t size);
// Prints "<unit>(<line>): <status text> (status 0x%08x)" on standard output.
void ZOBR0_StatusPrint(const char* unit, int line, uint32_t status);
// A runtime status code: 0x1C000000 | module << 16 | code (module 1: communication, 2: broker).
constexpr uint32_t ZOB0_Code(uint32_t module, uint32_t code) {
  return 0x1C000000u | (module & 0xFFu) << 16 | (code & 0xFFFFu);
}
