/*
 * Encodes and decodes the messages of the pipe payload. The base class owns the buffer and the
 * type word and leaves the fields to each class: serialize sizes the buffer by encodedSize and
 * encodeFields fills it, while deserialize copies the payload and passes a MessageReader to
 * decodeFields. The reader checks bounds but the put functions do not, so a class's size, encoder
 * and decoder must change together. Decoders fill temporaries first and move them into the message
 * only once everything has been read.
 */
#include "adapter/messages.h"

#include <cstring>

namespace brokal {
namespace {

// The caller guarantees 4 bytes. Widening to unsigned before the shift keeps a high top byte from
// overflowing a signed int; FF FF FF FF gives -1.
int32_t readWord(const uint8_t* in) {
  return static_cast<int32_t>(static_cast<uint32_t>(in[0]) | static_cast<uint32_t>(in[1]) << 8 |
                              static_cast<uint32_t>(in[2]) << 16 |
                              static_cast<uint32_t>(in[3]) << 24);
}

// Each string costs a 4-byte count plus its bytes: "ab" and "" take 6 + 4 = 10.
size_t stringsSize(std::initializer_list<const std::string*> texts) {
  size_t total = 0;
  for (const std::string* text : texts) total += 4 + text->size();
  return total;
}

// Reads four strings into the four texts; on failure none of them changes.
bool getFourStrings(MessageReader& reader, std::string* first, std::string* second,
                    std::string* third, std::string* fourth) {
  std::string texts[4];
  for (std::string& text : texts) {
    if (!reader.getString(&text)) return false;
  }
  *first = std::move(texts[0]);
  *second = std::move(texts[1]);
  *third = std::move(texts[2]);
  *fourth = std::move(texts[3]);
  return true;
}

}  // namespace

// ---- MessageReader ----

bool MessageReader::getInt(int32_t* value) {
  // Comparing the distance left avoids forming a pointer beyond the end.
  if (end_ - next_ < 4) return false;
  *value = readWord(next_);
  next_ += 4;
  return true;
}

// A failure after the count was read does not move the reader back, so callers give up at the
// first false.
bool MessageReader::getBlob(std::vector<uint8_t>* bytes) {
  int32_t count;
  if (!getInt(&count)) return false;
  if (count < 0 || static_cast<size_t>(count) > kMaxBlobBytes) return false;
  if (end_ - next_ < count) return false;
  bytes->assign(next_, next_ + count);
  next_ += count;
  return true;
}

bool MessageReader::getString(std::string* text) {
  int32_t count;
  if (!getInt(&count)) return false;
  if (count < 0 || static_cast<size_t>(count) > kMaxStringBytes) return false;
  if (end_ - next_ < count) return false;
  const auto* first = reinterpret_cast<const char*>(next_);
  // The bytes have no terminator, so the search for a zero is bounded by the count. The reader
  // still skips the whole field: a count of 5 over "ab", a zero and "cd" gives "ab" and moves on
  // by 5.
  text->assign(first, strnlen(first, static_cast<size_t>(count)));
  next_ += count;
  return true;
}

// ---- IpcMessage ----

std::pair<const uint8_t*, size_t> IpcMessage::serialize() {
  // The size is fixed before any field is written; an encodedSize that is too small would let put
  // write past the buffer.
  buffer_.assign(encodedSize(), 0);
  size_t position = putInt(buffer_, 0, typeWord());
  encodeFields(buffer_, position);
  return {buffer_.data(), buffer_.size()};
}

bool IpcMessage::deserialize(const uint8_t* bytes, size_t count) {
  // A type word alone is not a message, so exactly 4 bytes fail here although payloadType accepts
  // them.
  if (bytes == nullptr || count <= 4) return false;
  // The limit itself is already too long: with 2048, a payload of 2047 bytes passes and one of
  // 2048 fails.
  if (payloadLimit() != 0 && count >= payloadLimit()) return false;
  buffer_.assign(bytes, bytes + count);
  MessageReader reader(buffer_.data(), buffer_.size());
  int32_t type = kUnknownType;
  reader.getInt(&type);  // count > 4: the word is there
  // Bytes left over after the last field are ignored.
  return decodeFields(type, reader);
}

size_t IpcMessage::put(std::vector<uint8_t>& out, size_t position, const void* bytes, size_t count) {
  // An empty vector may give a null pointer, which memcpy must not receive even for 0 bytes.
  if (count > 0) std::memcpy(out.data() + position, bytes, count);
  return position + count;
}

size_t IpcMessage::putInt(std::vector<uint8_t>& out, size_t position, int32_t value) {
  auto word = static_cast<uint32_t>(value);
  // Shifting fixes the order whatever the host's byte order: 258 becomes 02 01 00 00.
  uint8_t bytes[4] = {static_cast<uint8_t>(word), static_cast<uint8_t>(word >> 8),
                      static_cast<uint8_t>(word >> 16), static_cast<uint8_t>(word >> 24)};
  return put(out, position, bytes, 4);
}

size_t IpcMessage::putBlob(std::vector<uint8_t>& out, size_t position, const void* bytes,
                           size_t count) {
  position = putInt(out, position, static_cast<int32_t>(count));
  return put(out, position, bytes, count);
}

size_t IpcMessage::putString(std::vector<uint8_t>& out, size_t position, const std::string& text) {
  return putBlob(out, position, text.data(), text.size());
}

size_t IpcMessage::putStrings(std::vector<uint8_t>& out, size_t position,
                              std::initializer_list<const std::string*> texts) {
  for (const std::string* text : texts) position = putString(out, position, *text);
  return position;
}

int32_t payloadType(const uint8_t* bytes, size_t count) {
  if (bytes == nullptr || count < 4) return kUnknownType;
  return readWord(bytes);
}

// ---- AgentInfoMessage ----

AgentInfoMessage::AgentInfoMessage(const char* productCode, const char* affinity,
                                   const char* thirdText, const char* fourthText)
    : productCode(productCode ? productCode : ""),
      affinity(affinity ? affinity : ""),
      thirdText(thirdText ? thirdText : ""),
      fourthText(fourthText ? fourthText : "") {}

size_t AgentInfoMessage::encodedSize() const {
  return 4 + stringsSize({&productCode, &affinity, &thirdText, &fourthText});
}

size_t AgentInfoMessage::encodeFields(std::vector<uint8_t>& out, size_t position) const {
  return putStrings(out, position, {&productCode, &affinity, &thirdText, &fourthText});
}

bool AgentInfoMessage::decodeFields(int32_t type, MessageReader& reader) {
  if (type != kAgentInfoType) return false;
  return getFourStrings(reader, &productCode, &affinity, &thirdText, &fourthText);
}

// ---- ColumnDefMessage ----

size_t ColumnDefMessage::encodedSize() const { return 4 + 4 + 4 + stringsSize({&name, &text}); }

size_t ColumnDefMessage::encodeFields(std::vector<uint8_t>& out, size_t position) const {
  // The order here must match decodeFields. The unsigned size travels as a signed word and is cast
  // back there, so 4294967295 goes out as -1 and returns unchanged.
  position = putInt(out, position, type);
  position = putString(out, position, name);
  position = putInt(out, position, static_cast<int32_t>(size));
  return putString(out, position, text);
}

bool ColumnDefMessage::decodeFields(int32_t typeWord, MessageReader& reader) {
  if (typeWord != kColumnDefType) return false;
  ColumnDefMessage column;
  int32_t columnSize;
  if (!reader.getInt(&column.type) || !reader.getString(&column.name) ||
      !reader.getInt(&columnSize) || !reader.getString(&column.text)) {
    return false;
  }
  type = column.type;
  name = std::move(column.name);
  size = static_cast<uint32_t>(columnSize);
  text = std::move(column.text);
  return true;
}

// ---- TableDefMessage ----

size_t TableDefMessage::encodedSize() const {
  // The 12 covers the type word, the name's count and the column count. Each column then adds a
  // blob count and its full encoding, which includes a type word of its own.
  size_t total = 12 + name_.size();
  for (const ColumnDefMessage& column : columns_) total += 4 + column.encodedSize();
  return total;
}

size_t TableDefMessage::encodeFields(std::vector<uint8_t>& out, size_t position) const {
  position = putString(out, position, name_);
  position = putInt(out, position, static_cast<int32_t>(columns_.size()));
  for (const ColumnDefMessage& column : columns_) {
    // serialize writes into the message's buffer and so cannot run on a const column. The bytes
    // belong to the copy and must be used before it goes out of scope.
    ColumnDefMessage copy = column;
    auto [bytes, count] = copy.serialize();
    position = putBlob(out, position, bytes, count);
  }
  return position;
}

bool TableDefMessage::decodeFields(int32_t type, MessageReader& reader) {
  if (type != kTableDefType) return false;
  TableDefMessage table;
  int32_t count;
  if (!reader.getString(&table.name_) || !reader.getInt(&count)) return false;
  std::vector<uint8_t> blob;
  // The count is not trusted for allocation: zero or less reads no column, and one that is too
  // large fails at the first missing blob.
  for (int32_t i = 0; i < count; ++i) {
    ColumnDefMessage column;
    if (!reader.getBlob(&blob) || !column.deserialize(blob.data(), blob.size())) return false;
    // addColumn skips a repeated name, so the table can end up with fewer columns than the count
    // said; it also rebuilds the row size.
    table.addColumn(column);
  }
  name_ = std::move(table.name_);
  rowSize_ = table.rowSize_;
  columns_ = std::move(table.columns_);
  return true;
}

bool TableDefMessage::addColumn(const ColumnDefMessage& column) {
  for (const ColumnDefMessage& present : columns_) {
    if (present.name == column.name) return false;
  }
  columns_.push_back(column);
  // This sum wraps at 32 bits: two columns of 2147483648 give 0 here, while fullRowSize gives
  // 4294967296.
  rowSize_ += column.size;
  return true;
}

uint64_t TableDefMessage::fullRowSize() const {
  uint64_t total = 0;
  for (const ColumnDefMessage& column : columns_) total += column.size;
  return total;
}

std::unique_ptr<TableDefMessage> TableDefMessage::clone() const {
  TableDefMessage source = *this;
  auto [bytes, count] = source.serialize();
  auto copy = std::make_unique<TableDefMessage>();
  // A column takes 20 bytes besides its name and text and must stay below 2048, so the decoding
  // fails once those two exceed 2027 bytes together.
  if (!copy->deserialize(bytes, count)) {
    // Texts too long to decode again: copy the fields directly.
    *copy = *this;
  }
  return copy;
}

// ---- SampleMessage ----

size_t SampleMessage::encodedSize() const {
  // The 20 is five words: the type, the counts of table name, origin node and row, and the number
  // of strings.
  size_t total = 20 + tableName.size() + originNode.size() + row.size();
  for (const std::string& text : strings) total += 4 + text.size();
  return total;
}

void SampleMessage::setRow(const void* bytes, size_t count) {
  if (bytes == nullptr || count == 0) {
    row.clear();
    // clear alone keeps the capacity; this asks for the memory of an earlier row to be released.
    row.shrink_to_fit();
    return;
  }
  const auto* first = static_cast<const uint8_t*>(bytes);
  // The source must not lie inside `row` itself, since assign may overwrite or free it while
  // copying.
  row.assign(first, first + count);
}

size_t SampleMessage::encodeFields(std::vector<uint8_t>& out, size_t position) const {
  position = putString(out, position, tableName);
  position = putString(out, position, originNode);
  position = putBlob(out, position, row.data(), row.size());
  position = putInt(out, position, static_cast<int32_t>(strings.size()));
  for (const std::string& text : strings) position = putString(out, position, text);
  return position;
}

bool SampleMessage::decodeFields(int32_t type, MessageReader& reader) {
  if (type != kSampleType) return false;
  SampleMessage sample;
  int32_t count;
  if (!reader.getString(&sample.tableName) || !reader.getString(&sample.originNode) ||
      !reader.getBlob(&sample.row) || !reader.getInt(&count)) {
    return false;
  }
  for (int32_t i = 0; i < count; ++i) {  // none for a count of 0 or below
    std::string text;
    // Each string needs at least its 4-byte count, so the payload's length bounds this loop
    // whatever count was sent.
    if (!reader.getString(&text)) return false;
    sample.strings.push_back(std::move(text));
  }
  tableName = std::move(sample.tableName);
  originNode = std::move(sample.originNode);
  row = std::move(sample.row);
  strings = std::move(sample.strings);
  return true;
}

// ---- AgentControlMessage ----

size_t AgentControlMessage::encodedSize() const { return 8 + info.encodedSize(); }

size_t AgentControlMessage::encodeFields(std::vector<uint8_t>& out, size_t position) const {
  // A copy for the same reason as in TableDefMessage: info is const here. Its encoding starts with
  // its own type word 0, and together with the outer type word and the blob count that makes the 8
  // extra bytes of encodedSize.
  AgentInfoMessage copy = info;
  auto [bytes, count] = copy.serialize();
  return putBlob(out, position, bytes, count);
}

bool AgentControlMessage::decodeFields(int32_t type, MessageReader& reader) {
  std::vector<uint8_t> blob;
  if (!reader.getBlob(&blob)) return false;
  AgentInfoMessage inner;
  if (!inner.deserialize(blob.data(), blob.size())) return false;
  // The type word becomes the kind instead of being compared with one value, so a single class
  // serves start and stop. Choosing the right payloads is up to the caller; onRequest decodes this
  // class only for 4 and 5.
  kind = type;
  info = std::move(inner);
  return true;
}

// ---- CreateMessageRequest ----

size_t CreateMessageRequest::encodedSize() const {
  return 4 + stringsSize({&severity, &category, &text, &fourthText});
}

size_t CreateMessageRequest::encodeFields(std::vector<uint8_t>& out, size_t position) const {
  return putStrings(out, position, {&severity, &category, &text, &fourthText});
}

bool CreateMessageRequest::decodeFields(int32_t type, MessageReader& reader) {
  // The four strings are laid out as in AgentInfoMessage, so only the type word tells the two
  // apart. There is no payload limit here, so each text may use its full 2047 bytes.
  if (type != kCreateMessageType) return false;
  return getFourStrings(reader, &severity, &category, &text, &fourthText);
}

}  // namespace brokal
