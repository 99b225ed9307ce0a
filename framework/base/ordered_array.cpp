#include "framework/base/ordered_array.h"

#include <cstring>
#include <new>

#include "framework/base/failure_injection.h"
#include "platform/trace/trace.h"

int QVAGX_strcmp(const void* key1, const void* key2) {
  return std::strcmp(static_cast<const char*>(key1), static_cast<const char*>(key2));
}

OrderedArray::OrderedArray(Compare compare, int increment)
    : increment_(increment), compare_(compare) {}

OrderedArray::~OrderedArray() { ClearArray(); }

int OrderedArray::AddEntry(const void* key, void* value) {
  long insertAt = 0;
  if (match(key, &insertAt) >= 0) return 3;
  if (count_ == capacity_ && GrowArray() != 0) return 4;
  std::memmove(&entries_[insertAt + 1], &entries_[insertAt],
               static_cast<size_t>(count_ - insertAt) * sizeof(ArrayEntry));
  entries_[insertAt] = ArrayEntry{key, value};
  IncrementCount();
  return 0;
}

int OrderedArray::RemoveEntry(const void* key) {
  long index = match(key, nullptr);
  if (index < 0) return 2;
  std::memmove(&entries_[index], &entries_[index + 1],
               static_cast<size_t>(count_ - index - 1) * sizeof(ArrayEntry));
  DecrementCount();
  return 0;
}

void* OrderedArray::FindEntry(const void* key) const {
  long index = match(key, nullptr);
  return index >= 0 ? entries_[index].value : nullptr;
}

long OrderedArray::match(const void* key, long* insertAt) const {
  long lo = 0;
  long hi = static_cast<long>(count_) - 1;
  while (hi >= lo) {
    long mid = lo + (hi - lo) / 2;
    int r = compare_(key, entries_[mid].key);
    if (r == 0) return mid;
    if (r < 0) {
      hi = mid - 1;
    } else {
      lo = mid + 1;
    }
  }
  if (insertAt != nullptr) *insertAt = lo;
  return -1;
}

void OrderedArray::IncrementCount() {
  ++count_;
  NewMark();
}

void OrderedArray::DecrementCount() {
  --count_;
  NewMark();
}

void OrderedArray::ClearArray() {
  delete[] entries_;
  entries_ = nullptr;
  count_ = 0;
  capacity_ = 0;
}

int OrderedArray::GrowArray() {
  int64_t newCapacity = static_cast<int64_t>(capacity_) + increment_;
  ArrayEntry* grown = nullptr;
  if (increment_ >= 1 && newCapacity <= INT32_MAX &&
      !agx::resourceRefused(agx::Resource::kArrayEntries)) {
    grown = new (std::nothrow) ArrayEntry[static_cast<size_t>(newCapacity)];
  }
  if (grown == nullptr) {
    LOQ1_TRACE(loq1::kError, "Unable to allocate ArrayEntry object!");
    return 4;
  }
  if (count_ > 0) std::memcpy(grown, entries_, static_cast<size_t>(count_) * sizeof(ArrayEntry));
  delete[] entries_;
  entries_ = grown;
  capacity_ = static_cast<int32_t>(newCapacity);
  return 0;
}
