#include "framework/base/message_history.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "framework/base/agx_text.h"
#include "framework/base/condition_codes.h"
#include "framework/base/ffdc.h"
#include "platform/base/tokenize.h"
#include "platform/trace/trace.h"

namespace {

const char kUnit[] = "zilbumsg";
constexpr int32_t kDefaultCapacity = 25;
constexpr size_t kRowSize = sizeof(MsgDataRow);
constexpr size_t kPYRDigits = 16;

struct Keyword {
  const char* name;
  size_t offset;
};
// The field names in row order and an end entry: a field's width is the next offset minus its own.
constexpr Keyword kKeywords[] = {
    {"originnode", offsetof(MsgDataRow, originnode)},
    {"sitname", offsetof(MsgDataRow, sitname)},
    {"table", offsetof(MsgDataRow, table)},
    {"severity", offsetof(MsgDataRow, severity)},
    {"category", offsetof(MsgDataRow, category)},
    {"timestamp", offsetof(MsgDataRow, timestamp)},
    {"message", offsetof(MsgDataRow, message)},
    {nullptr, kRowSize},
};

int32_t readCapacity() {
  const char* setting = VEN1_GetEnv("QVAGX_MAX_MESG_HIST", "25");
  errno = 0;
  long long value = std::strtoll(setting, nullptr, 10);
  if (value < 1) {
    LOQ1_TRACE(loq1::kError, "QVAGX_MAX_MESG_HIST=<%.32s> is not a count of at least 1; using %d.",
               setting, kDefaultCapacity);
    return kDefaultCapacity;
  }
  return value > INT32_MAX ? INT32_MAX : static_cast<int32_t>(value);
}

// Copies the first min(length, width) characters; the rest of the field stays as it was.
void copyInto(char* field, size_t width, const char* value, size_t length) {
  std::memcpy(field, value, length < width ? length : width);
}

void parsePositional(const std::string& text, MsgDataRow* row) {
  size_t first = text.find(';');
  if (first == std::string::npos) {
    copyInto(row->message, sizeof row->message, text.data(), text.size());
    return;
  }
  copyInto(row->severity, sizeof row->severity, text.data(), first);
  size_t second = text.find(';', first + 1);
  if (second == std::string::npos) {
    copyInto(row->message, sizeof row->message, text.data() + first + 1, text.size() - first - 1);
    return;
  }
  copyInto(row->category, sizeof row->category, text.data() + first + 1, second - first - 1);
  copyInto(row->message, sizeof row->message, text.data() + second + 1, text.size() - second - 1);
}

// Writes ";" and the token after the message's last non-blank character, cut at its end.
void continueMessage(MsgDataRow* row, const char* token) {
  char* message = row->message;
  size_t end = sizeof row->message;
  while (end > 0 && message[end - 1] == ' ') --end;
  std::string piece = std::string(";") + token;
  copyInto(message + end, sizeof row->message - end, piece.data(), piece.size());
}

}  // namespace

MessageHistoryList::MessageHistoryList() : LinkedList(nullptr), capacity_(readCapacity()) {}

MessageHistoryList::~MessageHistoryList() {
  while (void* row = RemoveFirst()) delete static_cast<MsgDataRow*>(row);
}

int MessageHistoryList::ParseMessage(char* text, MsgDataRow* row) {
  if (text == nullptr || row == nullptr) return 1;
  // Tokenizing cuts the text; the positional form needs it as it came.
  const std::string original(text);
  char* cursor = text;
  char* token = VEN1_Tokenize(&cursor, ";");
  if (std::strchr(token, '=') == nullptr) {
    parsePositional(original, row);
    return 0;
  }
  auto* bytes = reinterpret_cast<char*>(row);
  bool lastWasMessage = false;
  for (; token != nullptr; token = VEN1_Tokenize(&cursor, ";")) {
    char* equals = std::strchr(token, '=');
    if (equals == nullptr) {
      if (lastWasMessage) {
        continueMessage(row, token);
      } else {
        LOQ1_TRACE(loq1::kError, "Invalid format in token %.256s, ignoring...", token);
      }
      continue;
    }
    *equals = '\0';
    const char* value = equals + 1;
    const Keyword* found = nullptr;
    for (const Keyword* k = kKeywords; k->name != nullptr; ++k) {
      if (AGX_CaseCompare(token, k->name) == 0) {
        found = k;
        break;
      }
    }
    if (found == nullptr) {
      LOQ1_TRACE(loq1::kError, "Unknown keyword %.256s, continuing...", token);
      continue;
    }
    size_t width = found[1].offset - found->offset;
    char* field = bytes + found->offset;
    size_t length = std::strlen(value);
    if (length > width) length = width;
    std::memcpy(field, value, length);
    std::memset(field + length, ' ', width - length);
    lastWasMessage = found->offset == offsetof(MsgDataRow, message);
  }
  return 0;
}

int MessageHistoryList::StoreMessage(const MsgDataRow* row) {
  if (row == nullptr) return 1;
  std::lock_guard<std::mutex> guard(storeMutex_);
  MsgDataRow* kept = nullptr;
  if (size() >= static_cast<size_t>(capacity_)) kept = static_cast<MsgDataRow*>(RemoveFirst());
  if (kept == nullptr) {
    kept = new (std::nothrow) MsgDataRow;
    if (kept == nullptr) {
      qvagx_ras_no_throw_sa(static_cast<int>(agx::kNotAvailable), kUnit, __LINE__);
      return static_cast<int>(agx::kNotAvailable);
    }
  }
  std::memcpy(kept, row, kRowSize);
  int result = AppendEntry(kept);
  if (result != 0) delete kept;
  return result;
}

int MessageHistoryList::CheckForPYRSitname(const char* sitname) {
  if (sitname == nullptr) {
    LOQ1_TRACE(loq1::kFlow, "Input sitname is null.");
    return 0;
  }
  // Checked where it lies: a copy into a situation-name buffer would cut long names.
  size_t length = std::strlen(sitname);
  if (length < kPYRDigits) return 0;
  for (size_t i = length - kPYRDigits; i < length; ++i) {
    if (sitname[i] < '0' || sitname[i] > '9') return 0;
  }
  return 1;
}
