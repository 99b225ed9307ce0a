// The messages carried in the payload of a pipe frame. Every integer is a 32-bit little-endian
// two's-complement word; a blob is a byte count and the bytes; a string is a blob of the text's
// bytes without a terminator. The first word is the message type:
//
//   0 AgentInfoMessage      product code, affinity, third text, fourth text (strings)
//   1 ColumnDefMessage      column type (1 integer, else characters), name, size, text
//   2 TableDefMessage       name, column count n, n blobs each one encoded ColumnDefMessage
//   3 SampleMessage         table name, origin node, row (blob), string count m, m strings
//   4/5 AgentControlMessage start/stop: one blob, an encoded AgentInfoMessage
//   6 CreateMessageRequest  severity, category, message text, fourth text
//
// Decoding is bounded: a string longer than 2047 bytes, a blob longer than 2048 bytes, a
// negative count and any field that would reach past the end fail, and a failed decoding
// leaves the message as it was. Each message object is used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace brokal {

enum MessageType : int32_t {
  kAgentInfoType = 0,
  kColumnDefType = 1,
  kTableDefType = 2,
  kSampleType = 3,
  kStartType = 4,
  kStopType = 5,
  kCreateMessageType = 6,
  kUnknownType = 7,  // a payload too short to hold a type word
};

constexpr size_t kMaxBlobBytes = 2048;
constexpr size_t kMaxStringBytes = 2047;

// Reads primitives from a payload; every read checks the end first.
class MessageReader {
 public:
  MessageReader(const uint8_t* bytes, size_t count) : next_(bytes), end_(bytes + count) {}
  bool getInt(int32_t* value);
  bool getBlob(std::vector<uint8_t>* bytes);
  // The text up to its first zero byte.
  bool getString(std::string* text);

 private:
  const uint8_t* next_;
  const uint8_t* end_;
};

class IpcMessage {
 public:
  virtual ~IpcMessage() = default;
  // Encodes the message into its own buffer (exactly encodedSize() bytes), valid until the next
  // serialize, deserialize or destruction.
  std::pair<const uint8_t*, size_t> serialize();
  // True on success; on failure the fields are as they were.
  bool deserialize(const uint8_t* bytes, size_t count);
  virtual size_t encodedSize() const = 0;
  virtual int32_t typeWord() const = 0;

 protected:
  static size_t put(std::vector<uint8_t>& out, size_t position, const void* bytes, size_t count);
  static size_t putInt(std::vector<uint8_t>& out, size_t position, int32_t value);
  static size_t putBlob(std::vector<uint8_t>& out, size_t position, const void* bytes, size_t count);
  static size_t putString(std::vector<uint8_t>& out, size_t position, const std::string& text);
  static size_t putStrings(std::vector<uint8_t>& out, size_t position,
                           std::initializer_list<const std::string*> texts);
  // Writes the fields after the type word.
  virtual size_t encodeFields(std::vector<uint8_t>& out, size_t position) const = 0;
  // Reads the fields after the type word into the message; false leaves it unchanged.
  virtual bool decodeFields(int32_t type, MessageReader& reader) = 0;
  // Largest payload the class accepts (exclusive); 0 for no bound besides the frame's.
  virtual size_t payloadLimit() const { return 0; }

 private:
  std::vector<uint8_t> buffer_;
};

class AgentInfoMessage : public IpcMessage {
 public:
  AgentInfoMessage() = default;
  AgentInfoMessage(const char* productCode, const char* affinity, const char* thirdText,
                   const char* fourthText);
  size_t encodedSize() const override;
  int32_t typeWord() const override { return kAgentInfoType; }

  std::string productCode;
  std::string affinity;
  std::string thirdText;
  std::string fourthText;

 protected:
  size_t encodeFields(std::vector<uint8_t>& out, size_t position) const override;
  bool decodeFields(int32_t type, MessageReader& reader) override;
  size_t payloadLimit() const override { return kMaxBlobBytes; }
};

class ColumnDefMessage : public IpcMessage {
 public:
  ColumnDefMessage() = default;
  ColumnDefMessage(int32_t type, std::string name, uint32_t size, std::string text)
      : type(type), name(std::move(name)), size(size), text(std::move(text)) {}
  size_t encodedSize() const override;
  int32_t typeWord() const override { return kColumnDefType; }
  bool isInteger() const { return type == 1; }

  int32_t type = 1;
  std::string name;
  uint32_t size = 0;
  std::string text;

 protected:
  size_t encodeFields(std::vector<uint8_t>& out, size_t position) const override;
  bool decodeFields(int32_t type, MessageReader& reader) override;
  size_t payloadLimit() const override { return kMaxBlobBytes; }
};

class TableDefMessage : public IpcMessage {
 public:
  TableDefMessage() = default;
  explicit TableDefMessage(const char* name) : name_(name ? name : "") {}
  size_t encodedSize() const override;
  int32_t typeWord() const override { return kTableDefType; }

  // Appends a copy unless a column of the same name (exact bytes) is present.
  bool addColumn(const ColumnDefMessage& column);
  std::unique_ptr<TableDefMessage> clone() const;
  const std::string& name() const { return name_; }
  uint32_t rowSize() const { return rowSize_; }
  // The sum of the column sizes without wrapping (rowSize() is 32 bits, as on the wire).
  uint64_t fullRowSize() const;
  const std::vector<ColumnDefMessage>& columns() const { return columns_; }

 protected:
  size_t encodeFields(std::vector<uint8_t>& out, size_t position) const override;
  bool decodeFields(int32_t type, MessageReader& reader) override;

 private:
  std::string name_;
  uint32_t rowSize_ = 0;
  std::vector<ColumnDefMessage> columns_;
};

class SampleMessage : public IpcMessage {
 public:
  SampleMessage() = default;
  explicit SampleMessage(const char* tableName) : tableName(tableName ? tableName : "") {}
  size_t encodedSize() const override;
  int32_t typeWord() const override { return kSampleType; }
  // Copies the bytes; none (or a count of 0) leaves no row.
  void setRow(const void* bytes, size_t count);

  std::string tableName;
  std::vector<std::string> strings;
  std::vector<uint8_t> row;
  std::string originNode;

 protected:
  size_t encodeFields(std::vector<uint8_t>& out, size_t position) const override;
  bool decodeFields(int32_t type, MessageReader& reader) override;
};

class AgentControlMessage : public IpcMessage {
 public:
  AgentControlMessage() = default;
  AgentControlMessage(int32_t kind, const AgentInfoMessage& info) : kind(kind), info(info) {}
  size_t encodedSize() const override;
  int32_t typeWord() const override { return kind; }

  int32_t kind = kUnknownType;  // 4 start, 5 stop
  AgentInfoMessage info;

 protected:
  size_t encodeFields(std::vector<uint8_t>& out, size_t position) const override;
  bool decodeFields(int32_t type, MessageReader& reader) override;
};

class CreateMessageRequest : public IpcMessage {
 public:
  CreateMessageRequest() = default;
  CreateMessageRequest(std::string severity, std::string category, std::string text,
                       std::string fourthText)
      : severity(std::move(severity)), category(std::move(category)), text(std::move(text)),
        fourthText(std::move(fourthText)) {}
  size_t encodedSize() const override;
  int32_t typeWord() const override { return kCreateMessageType; }

  std::string severity;
  std::string category;
  std::string text;
  std::string fourthText;

 protected:
  size_t encodeFields(std::vector<uint8_t>& out, size_t position) const override;
  bool decodeFields(int32_t type, MessageReader& reader) override;
};

// The type word of a payload, kUnknownType when it is shorter than 4 bytes.
int32_t payloadType(const uint8_t* bytes, size_t count);

}  // namespace brokal
