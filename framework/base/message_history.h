// Message rows and the message history of an agent.
//
// An agent receives free-form message texts, pairs of a keyword, "=" and a value joined by ";"
// (or, without any "=" in the first part, "[severity;[category;]]message"), and keeps the last
// ones as 388-byte rows of a small table.
#pragma once

#include <cstdint>
#include <mutex>

#include "framework/base/linked_list.h"

// Fixed-width character fields with no terminators and no padding between them.
struct MsgDataRow {
  char originnode[32];
  char sitname[32];
  char table[20];
  char severity[16];
  char category[16];
  char timestamp[16];  // "CYYMMDDHHMMSSmmm"
  char message[256];
};
static_assert(sizeof(MsgDataRow) == 388, "the message row is 388 bytes");

// The last messages, oldest first, each a MsgDataRow copy owned by the list (which has no element
// deleter of its own: the destructor frees the rows). Every list operation takes the list's lock;
// StoreMessage is one step for concurrent callers.
class MessageHistoryList : public LinkedList {
 public:
  // The capacity is QVAGX_MAX_MESG_HIST, read once here as a decimal number; unset, not a
  // number, or below 1 gives 25.
  MessageHistoryList();
  ~MessageHistoryList() override;

  // Fills `row` from `text` and answers 0 (1 for a null argument). Fields the text does not set
  // keep their contents. The text is cut into tokens in place. Keyword form: each "keyword=value"
  // token sets its field (keyword case-blind) to the value cut at the field's width and padded
  // with blanks; a token without "=" after a "message=" token continues the message with ";" and
  // the token; other such tokens and unknown keywords are traced and skipped. Positional form:
  // the fields take the first characters of their parts, not padded.
  int ParseMessage(char* text, MsgDataRow* row);

  // Appends a copy of the row, reusing the oldest one once the history is full. 0; 1 when no list
  // element was to be had (the row is not kept); 0x21020002 when no row could be allocated.
  int StoreMessage(const MsgDataRow* row);

  // 1 when the name ends in 16 decimal digits (the situation names the console generates), else
  // 0; 0 for a null name.
  int CheckForPYRSitname(const char* sitname);

  int Capacity() const { return capacity_; }

 private:
  int32_t capacity_;
  std::mutex storeMutex_;  // makes a store's count, reuse and append one step
};
