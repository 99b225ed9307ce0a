// Feeds arbitrary bytes to the DCH field reader: every field it accepts lies inside the input,
// and writing the accepted fields again gives back the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "platform/agentutil/dch_codec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const char kTypes[] = {0, 'A', 'C', 'G', 'S', 'D', 'T', 'U', 'x'};
  for (char type : kTypes) {
    DchMessageReader reader(data, size, 4);
    DchMessageBuilder rebuilt(size + 16);
    DchField field;
    int tag;
    size_t consumed = 4;
    while ((tag = reader.next(&field, type)) > 0) {
      bool inScratch = field.value == field.scratch;
      if (!inScratch && (field.value < data || field.value + field.length > data + size)) abort();
      if (!rebuilt.addValue(field.tag, field.value, field.length, inScratch ? 'S' : 0)) abort();
      consumed += kDchFieldHeaderSize + field.length;
    }
    if (tag == 0 && size >= 4) {
      // A message read to its end re-encodes to exactly the same bytes.
      if (consumed != size || rebuilt.size() != size) abort();
      if (std::memcmp(rebuilt.data(), data, size) != 0) abort();
    }
  }
  (void)dchRequestType(data, size);
  (void)dchMessageIsWhole(data, size);
  return 0;
}
