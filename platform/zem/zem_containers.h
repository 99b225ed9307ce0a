// The configuration library's small containers: ZEM::Array (a list with checked access) and
// ZEM::StrStrMap (text to text).
#pragma once

#include <map>
#include <utility>
#include <vector>

#include "platform/zem/zem_string.h"

namespace ZEM {

// Traces "index %d past the end of an array of %d" at the error level.
void reportIndexPastEnd(int index, int size);

// A list of values. Access past the end never ends the process: operator[] reports the error to
// the trace and gives an empty value that belongs to the array (emptied again at the next bad
// access); get() tells the caller instead.
template <typename T>
class Array {
 public:
  Array() = default;
  explicit Array(std::vector<T> items) : items_(std::move(items)) {}

  int getSize() const { return static_cast<int>(items_.size()); }
  T& operator[](int index) {
    if (index >= 0 && index < getSize()) return items_[static_cast<size_t>(index)];
    reportIndexPastEnd(index, getSize());
    outside_ = T();
    return outside_;
  }
  const T& operator[](int index) const { return const_cast<Array&>(*this)[index]; }
  // False (and *value untouched) for an index outside the array.
  bool get(int index, T* value) const {
    if (index < 0 || index >= getSize()) return false;
    *value = items_[static_cast<size_t>(index)];
    return true;
  }
  void add(T value) { items_.push_back(std::move(value)); }

  typename std::vector<T>::const_iterator begin() const { return items_.begin(); }
  typename std::vector<T>::const_iterator end() const { return items_.end(); }

 private:
  std::vector<T> items_;
  mutable T outside_{};
};

// Text to text, keys compared exactly; iteration in key order.
class StrStrMap {
 public:
  // False (value untouched) when the key is absent.
  bool get(const String& key, String& value) const {
    auto found = map_.find(key);
    if (found == map_.end()) return false;
    value = found->second;
    return true;
  }
  void put(const String& key, const String& value) { map_[key] = value; }
  bool remove(const String& key) { return map_.erase(key) > 0; }
  int getSize() const { return static_cast<int>(map_.size()); }
  void clear() { map_.clear(); }

  std::map<String, String>::const_iterator begin() const { return map_.begin(); }
  std::map<String, String>::const_iterator end() const { return map_.end(); }

 private:
  std::map<String, String> map_;
};

}  // namespace ZEM
