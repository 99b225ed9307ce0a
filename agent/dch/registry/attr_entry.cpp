/*
 * Keeps an attribute's value in a byte buffer whose size follows from its type letter, and turns
 * samples into running averages. The constructor sizes the buffer, setValue overwrites it and
 * resetValue puts back a neutral content. For an average attribute setAverageValue must run after
 * setValue, because it reads the sample from that buffer and writes the average back over it. The
 * average comes from a record per combination of key values, which the group looks up, or from the
 * attribute's own series.
 */
#include "agent/dch/registry/attr_entry.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "agent/dch/registry/attr_info.h"
#include "platform/agentutil/brisktime.h"
#include "platform/trace/trace.h"

namespace dch {

std::string currentTimeText() {
  BriskTimeText text(ZOX0_GetBriskTime(0));
  return text ? std::string(text.get()) : std::string();
}

// For the samples 10, -4 and -9 the sum is 6 after two and would be -3 after three. The sum is
// then set to the old average 6 / 2 = 3 and the count to 2, and adding -9 gives -6 and the average
// -3. A negative first sample is simply taken: there is no previous average yet, and the divisor
// would be zero.
int32_t RunningAverage::add(int32_t v, uint32_t length) {
  ++numberOfSamples;
  if (length != 2 && length != 4) return 0;
  int64_t sum;
  // The restart fires when the sum turns negative (and, were the 64-bit sum ever to overflow,
  // then too): the average starts again from the previous average.
  if ((__builtin_add_overflow(runningSum, static_cast<int64_t>(v), &sum) || sum < 0) &&
      numberOfSamples > 1) {
    runningSum /= numberOfSamples - 1;
    if (length == 2) runningSum = static_cast<int16_t>(runningSum);
    numberOfSamples = 2;
  }
  runningSum += v;
  int64_t average = runningSum / numberOfSamples;
  return length == 2 ? static_cast<int16_t>(average) : static_cast<int32_t>(average);
}

attrAverageEntry::attrAverageEntry(const attrInfoEntry* attr, std::vector<std::string> keys)
    : attr_(attr), keys_(std::move(keys)) {
  if (keys_.size() > kMaxKeys) keys_.resize(kMaxKeys);
}

attrInfoEntry::attrInfoEntry(std::string name, std::string help, char type, int16_t length,
                             std::string ENUM, bool keyed, bool atomic, bool unicode,
                             std::string format)
    : name_(std::move(name)),
      help_(std::move(help)),
      enum_(std::move(ENUM)),
      format_(std::move(format)),
      type_(unicode ? 'U' : type),
      attrLength_(length),
      dataLength_(length),
      keyed_(keyed),
      atomic_(atomic) {
  size_t textSize = length > 0 ? static_cast<size_t>(length) : 0;
  switch (type_) {
    case 'A':
    case 'C':
    case 'G':
      // Other lengths get no storage, and setValue then refuses the values.
      if (length == 2 || length == 4) value_.assign(static_cast<size_t>(length), 0);
      break;
    case 'S':
      value_.assign(2, 0);
      // A switch declared longer than its storage is sent with the bytes it has.
      dataLength_ = std::min<int16_t>(length, 2);
      break;
    case 'D':
    case 'O':
    case 'U':
      // One byte more than the declared length, so that a zero still follows a text of full
      // length.
      value_.assign(textSize + 1, 0);
      std::fill_n(value_.begin(), textSize, ' ');
      break;
    case 'T': {
      value_.assign(textSize + 1, 0);
      std::string now = currentTimeText();
      std::copy_n(now.begin(), std::min(now.size(), textSize), value_.begin());
      break;
    }
    default:
      break;
  }
}

bool attrInfoEntry::setValue(const void* value, uint32_t length) {
  if (value == nullptr) return false;
  switch (type_) {
    case 'A':
    case 'C':
    case 'G':
    case 'S':
      if (value_.empty() || (length != 2 && length != 4)) return false;
      if (length > value_.size()) {
        LOQ1_TRACE(loq1::kError,
                   "Warning: value length=%u > storage length=%zu for attribute <%s> -> value "
                   "ignored\n",
                   length, value_.size(), name_.c_str());
        return false;
      }
      // Without this, 2 bytes stored after a 4-byte value would leave half of the old number
      // behind them.
      std::fill(value_.begin(), value_.end(), 0);
      std::memcpy(value_.data(), value, length);
      dataLength_ = static_cast<int16_t>(length);
      break;
    case 'D':
    case 'O':
    case 'U':
    case 'T': {
      // With a declared length of 8, a value of 20 bytes keeps 8, and the ninth byte of the
      // storage stays zero, where keyText stops.
      uint32_t keep = std::min<uint32_t>(length, static_cast<uint32_t>(attrLength_));
      std::fill(value_.begin(), value_.end(), 0);
      std::memcpy(value_.data(), value, keep);
      dataLength_ = static_cast<int16_t>(keep);
      break;
    }
    default:
      return false;
  }
  valueIgnore_ = false;
  return true;
}

// Copying with memcpy avoids reading the byte buffer through an integer pointer. A 2-byte value is
// widened with its sign.
int32_t attrInfoEntry::storedInteger(uint32_t length) const {
  if (length == 2 && value_.size() >= 2) {
    int16_t number;
    std::memcpy(&number, value_.data(), sizeof number);
    return number;
  }
  if (length == 4 && value_.size() >= 4) {
    int32_t number;
    std::memcpy(&number, value_.data(), sizeof number);
    return number;
  }
  return 0;
}

void attrInfoEntry::storeInteger(int32_t value, uint32_t length) {
  if (length == 2 && value_.size() >= 2) {
    int16_t number = static_cast<int16_t>(value);
    std::memcpy(value_.data(), &number, sizeof number);
  } else if (length == 4 && value_.size() >= 4) {
    std::memcpy(value_.data(), &value, sizeof value);
  }
}

// After the samples 10 and 20 the storage holds 15, not 20. The sum lives in the running average,
// so overwriting the sample loses nothing.
int attrInfoEntry::setAverageValue(attrInfoList& group, uint32_t length) {
  int32_t sample = storedInteger(length);
  attrAverageEntry* record = nullptr;
  char groupType = group.getAttrGroupType();
  if (groupType == 'K' || groupType == 'N') record = group.findAverageEntry(*this);
  int32_t average =
      record != nullptr ? record->getNewAverage(sample, length) : ownAverage_.add(sample, length);
  if (length == 2 || length == 4) storeInteger(average, length);
  return 0;
}

void attrInfoEntry::resetValue() {
  // The text and time cases below step back one byte from the end, which needs a storage that is
  // not empty.
  if (value_.empty()) return;
  switch (type_) {
    case 'A':
    case 'C':
    case 'G':
    case 'S':
      std::fill(value_.begin(), value_.end(), 0);
      break;
    case 'D':
    case 'O':
    case 'U':
      std::fill(value_.begin(), value_.end() - 1, ' ');
      value_.back() = 0;
      break;
    case 'T': {
      std::fill(value_.begin(), value_.end(), 0);
      std::string now = currentTimeText();
      std::copy_n(now.begin(), std::min(now.size(), value_.size() - 1), value_.begin());
      break;
    }
    default:
      break;
  }
}

std::string attrInfoEntry::keyText() const {
  const char* begin = reinterpret_cast<const char*>(value_.data());
  const void* zero = std::memchr(begin, 0, value_.size());
  size_t n = zero != nullptr ? static_cast<size_t>(static_cast<const char*>(zero) - begin)
                             : value_.size();
  return std::string(begin, n);
}

std::string attrInfoEntry::recordKey(const std::vector<std::string>& keys) {
  // Length-prefixed, so that no two different key lists give the same text.
  std::string joined;
  // The keys ab and c give 2:ab1:c, while a and bc give 1:a2:bc; joined plainly, both would be
  // abc.
  for (const std::string& key : keys) {
    joined += std::to_string(key.size());
    joined += ':';
    joined += key;
  }
  return joined;
}

attrAverageEntry* attrInfoEntry::averageEntryFor(const std::vector<std::string>& keys) {
  // Lists that differ only after the fifth key share a record.
  std::vector<std::string> kept(keys.begin(),
                                keys.begin() + std::min(keys.size(), attrAverageEntry::kMaxKeys));
  std::string index = recordKey(kept);
  auto found = recordIndex_.find(index);
  if (found != recordIndex_.end()) return &*found->second;
  if (records_.size() >= kMaxAverageRecords) {
    // The index entry goes first, because its key is computed from the front record and its
    // iterator points there. The front is the oldest by creation; being found again does not renew
    // a record.
    recordIndex_.erase(recordKey(records_.front().keys()));
    records_.pop_front();
  }
  if (kept.empty()) {
    LOQ1_TRACE(loq1::kError, "No key attributes to check for average attribute <%s>\n",
               name_.c_str());
  }
  records_.emplace_back(this, std::move(kept));
  // A std::list keeps its iterators valid when other records come or go, so the index can hold
  // them. The returned pointer is good until this record is dropped.
  recordIndex_.emplace(std::move(index), std::prev(records_.end()));
  return &records_.back();
}

void attrInfoEntry::printSelf() const {
  if (!LOQ1_On(loq1::kFlow)) return;
  LOQ1_Printf(loq1::kFlow,
              "    attrInfoEntry _name<%s> _type<%c> _keyed<%d> _atomic<%d> _attrLength<%d> "
              "_dataLength<%d> _attrHelp<%s> _ENUM<%s>\n",
              name_.c_str(), type_, keyed_, atomic_, attrLength_, dataLength_, help_.c_str(),
              enum_.c_str());
  if (!value_.empty()) LOQ1_Dump("    value", value_.data(), value_.size());
}

}  // namespace dch
