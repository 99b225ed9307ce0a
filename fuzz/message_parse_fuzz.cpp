// Any bytes as a message text that an agent received: the parse fills only the 388 bytes of its
// row, changes nothing when the text sets nothing, and the row can be stored in a small history.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "framework/base/message_history.h"
#include "platform/trace/trace.h"

namespace {

struct Guarded {
  char before[32];
  MsgDataRow row;
  char after[32];
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  LOQ1_Configure("none");
  static MessageHistoryList* history = new MessageHistoryList();  // lives as long as the process
  std::vector<char> text(data, data + size);
  text.push_back('\0');
  Guarded guarded;
  std::memset(&guarded, 0x5a, sizeof guarded);
  if (history->ParseMessage(text.data(), &guarded.row) != 0) std::abort();
  for (char c : guarded.before) {
    if (c != 0x5a) std::abort();
  }
  for (char c : guarded.after) {
    if (c != 0x5a) std::abort();
  }
  if (history->StoreMessage(&guarded.row) != 0) std::abort();
  if (history->size() > static_cast<size_t>(history->Capacity())) std::abort();
  history->CheckForPYRSitname(text.data());
  return 0;
}
