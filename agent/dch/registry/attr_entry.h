// One attribute of an attribute group (attrInfoEntry): its definition, its current value and its
// running averages (attrAverageEntry per combination of key values).
//
// Attributes are created and owned by their group (attrInfoList, attr_info.h) and used by the
// server's request thread only; nothing here is locked.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace dch {

class attrInfoList;
class attrInfoEntry;

// Time text of the agent (16 characters), as stored in time attributes.
std::string currentTimeText();

// A running average: every sample since the start, restarted from the previous average when the
// sum would turn negative. Sums are 64-bit, so a long series of large samples does not overflow.
struct RunningAverage {
  int64_t runningSum = 0;
  int64_t numberOfSamples = 0;

  // Adds the sample `v` (a 16-bit value for length 2, 32-bit for length 4) and returns the new
  // average, cut to 16 bits for length 2. Any other length only counts the sample and returns 0.
  int32_t add(int32_t v, uint32_t length);
};

// The running average of one average attribute for one combination of key values.
class attrAverageEntry {
 public:
  // At most this many key values are kept (further keys of the group are ignored).
  static constexpr size_t kMaxKeys = 5;

  attrAverageEntry(const attrInfoEntry* attr, std::vector<std::string> keys);

  const attrInfoEntry* getAttr() const { return attr_; }
  // _key1 to _key5: the key values when the record was created (1-based; null when absent).
  const std::string* getKey(size_t number) const {
    return number >= 1 && number <= keys_.size() ? &keys_[number - 1] : nullptr;
  }
  const std::vector<std::string>& keys() const { return keys_; }
  int64_t getRunningSum() const { return average_.runningSum; }
  int64_t getNumberOfSamples() const { return average_.numberOfSamples; }

  int32_t getNewAverage(int32_t v, uint32_t length) { return average_.add(v, length); }

 private:
  const attrInfoEntry* attr_;
  std::vector<std::string> keys_;
  RunningAverage average_;
};

class attrInfoEntry {
 public:
  // Records kept per average attribute. A keyed group whose key values keep changing (a table
  // whose rows come and go) would otherwise grow without end; the oldest record is dropped first
  // when a new combination arrives at the bound. 1024 covers the rows of any table the agent
  // samples. A record is about 200 bytes plus its key values (at most five, each at most its
  // attribute's declared length), so long text keys make a full chain correspondingly larger.
  static constexpr size_t kMaxAverageRecords = 1024;

  // `type` is the registered type letter (replaced by 'U' when `unicode` is set); `length` is the
  // declared length, already checked by the group (1 to 32767).
  attrInfoEntry(std::string name, std::string help, char type, int16_t length, std::string ENUM,
                bool keyed, bool atomic, bool unicode, std::string format);
  attrInfoEntry(const attrInfoEntry&) = delete;
  attrInfoEntry& operator=(const attrInfoEntry&) = delete;

  // Stores a value by the attribute's type:
  //   A, C, G: 4 bytes into a 4-byte storage, 2 bytes into a 2- or 4-byte storage (_dataLength 2);
  //   S: 2 bytes;
  //   D, O, U, T: the first min(length, _attrLength) bytes, the rest of the storage zeroed.
  // An integer value longer than its storage is not stored (warning trace); integer values of
  // other lengths, and values for an attribute without storage, are dropped silently. A stored
  // value makes the value present again (valueIgnore 0). Returns true when the value was stored.
  bool setValue(const void* value, uint32_t length);

  // For an average attribute, right after setValue stored a sample of `length` bytes: replaces
  // the stored value by the new average of the record for the group's current key values (groups
  // of type K and N) or of the attribute's own series (other types).
  int setAverageValue(attrInfoList& group, uint32_t length);

  // Resets the value as a clearing data request does: zero for integers, blanks for D, O and U,
  // the current time for T. _dataLength is left as it is.
  void resetValue();

  // The value as a key: its bytes up to the first zero byte, never beyond the storage.
  std::string keyText() const;

  // The per-key record for `keys` (at most kMaxKeys values; an empty list is the one record
  // without keys), created when there is none. Records are kept in creation order.
  attrAverageEntry* averageEntryFor(const std::vector<std::string>& keys);

  const std::string& getName() const { return name_; }
  const std::string& getHelp() const { return help_; }
  const std::string& getENUM() const { return enum_; }
  const std::string& getFormat() const { return format_; }
  char getType() const { return type_; }
  // The storage, or null when the type has none; storageSize() bytes.
  const uint8_t* getValue() const { return value_.empty() ? nullptr : value_.data(); }
  size_t storageSize() const { return value_.size(); }
  bool hasStorage() const { return !value_.empty(); }
  int16_t getAttrLength() const { return attrLength_; }
  int16_t getDataLength() const { return dataLength_; }
  bool getValueIgnore() const { return valueIgnore_; }
  void setValueIgnore() { valueIgnore_ = true; }
  bool isKeyed() const { return keyed_; }
  bool isAtomic() const { return atomic_; }
  const RunningAverage& ownAverage() const { return ownAverage_; }
  // The chain of per-key records, oldest first (the first is the chain's head).
  const std::list<attrAverageEntry>& averageRecords() const { return records_; }

  void printSelf() const;

 private:
  static std::string recordKey(const std::vector<std::string>& keys);
  int32_t storedInteger(uint32_t length) const;
  void storeInteger(int32_t value, uint32_t length);

  std::string name_;
  std::string help_;
  std::string enum_;
  std::string format_;
  char type_;
  std::vector<uint8_t> value_;
  RunningAverage ownAverage_;
  std::list<attrAverageEntry> records_;
  std::unordered_map<std::string, std::list<attrAverageEntry>::iterator> recordIndex_;
  int16_t attrLength_;
  int16_t dataLength_;
  bool valueIgnore_ = false;
  bool keyed_;
  bool atomic_;
};

}  // namespace dch
