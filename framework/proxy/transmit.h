// Transmit forms of the RPC interfaces' complex parameters, and the request-list record.
//
// Order of calls in a stub: a sending stub makes a form, marshals it and releases it before the
// call goes out; a receiving stub reads a form into a buffer of its own, turns it into the
// presented type, frees the buffer, calls the manager and afterwards releases the presented type.
// The routines keep no state.
#pragma once

#include <cstdint>
#include <memory>

#include "framework/proxy/predicate.h"

// ---- Predicate: transmitted as the predicate's own block; nothing is copied.
// `predicate` must hold a block (GetPredicateInfo not null): otherwise 0x21020002 is raised.
void AGX_NCS_Thresholds_to_xmit_rep(const ProxyPredicate* predicate, const PredicateInfo** form);
void AGX_NCS_Thresholds_free_xmit_rep(const PredicateInfo* form);

// ---- Instructions: NUL-terminated UTF-8 text, transmitted as {u16 lastByte; lastByte + 1 bytes}:
// the text, its NUL and one more 0 byte; lastByte is the text length + 1.
struct AGX_NCS_Instructions_xmit_t {
  uint16_t lastByte;
  uint8_t bytes[2];  // lastByte + 1 bytes in all (the allocation holds them)
};
// The longest text an instruction form carries (its length also travels as an i16).
constexpr size_t kMaxInstructionText = 32766;
// A null text (or a form that could not be allocated) gives the static empty form {0; 0}, which
// is never freed. A text over kMaxInstructionText bytes is refused: 0x21020009 is raised.
void AGX_NCS_Instructions_to_xmit_rep(const char* text, AGX_NCS_Instructions_xmit_t** form);
void AGX_NCS_Instructions_free_xmit_rep(AGX_NCS_Instructions_xmit_t* form);
// The static empty form (tests compare against it).
const AGX_NCS_Instructions_xmit_t* AGX_NCS_Instructions_empty_xmit_rep();

// ---- Work buffer of the proxy interface's last operation.
struct AGX_NCS_RegEx_WorkA_t {
  int16_t len;            // capacity of the work data in bytes
  int16_t workArray_len;  // bytes of work data in use, at most len
  uint8_t* workArray;     // owned; released by AGX_NCS_RegEx_WorkA_t_free
};
// Transmitted as {i16 len; i16 workArray_len; len + 2 data bytes}, one allocation of len + 6.
struct AGX_NCS_RegEx_WorkA_xmit_t {
  int16_t len;
  int16_t workArray_len;
  uint8_t data[2];  // len + 2 bytes in all
};
// Raises 0x21020002 when the form cannot be allocated, 0x21020000 for a buffer whose lengths
// disagree (negative, or more in use than its capacity).
void AGX_NCS_RegEx_WorkA_t_to_xmit_rep(const AGX_NCS_RegEx_WorkA_t* work,
                                       AGX_NCS_RegEx_WorkA_xmit_t** form);
void AGX_NCS_RegEx_WorkA_t_free_xmit_rep(AGX_NCS_RegEx_WorkA_xmit_t* form);
// `form` holds len and workArray_len in the local representation (the stub read them) and its
// data as the packet carried them in representation `drep`. Gives {0, 0, null} for an empty or
// inconsistent form or a failed allocation; else work data of len + 8 bytes, owned by *work.
void AGX_NCS_RegEx_WorkA_t_from_xmit_rep(uint32_t drep, const AGX_NCS_RegEx_WorkA_xmit_t* form,
                                         AGX_NCS_RegEx_WorkA_t* work);
void AGX_NCS_RegEx_WorkA_t_free(AGX_NCS_RegEx_WorkA_t* work);

// ---- One entry of a request list. Character fields are NUL-terminated; this system only copies
// and prints the words.
struct StoredRequest {
  uint32_t firstTimeWord;
  uint32_t secondTimeWord;
  uint32_t ST;
  uint32_t TYPE;
  uint32_t SNUPD;
  char APPL[12];
  char TABLE[12];
  char SIT[34];
  char LSTDATE[17];
  char RuleRoot[34];
  char RuleName[34];
};

// A new array of n entries copied from `list` (each string cut to its field), or null for n < 1,
// a null list or a failed allocation.
std::unique_ptr<StoredRequest[]> AGX_NcsToStoredRequest(const StoredRequest* list, int n);
// Writes the entries whatever the trace level; answers n, or 0 for a negative n or a null list.
int PrintRequestList(const StoredRequest* list, int n);
