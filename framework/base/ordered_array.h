// OrderedArray: key/value entries kept sorted by a compare function, searched by halving, grown
// by a fixed increment. Keys and values belong to the caller; the array never frees them.
//
// The public operations take no lock: the classes built on it hold the reader lock around
// searches and the writer lock around changes (ReaderLock ... WriterUnlock).
#pragma once

#include <cstdint>

#include "framework/base/locks.h"

struct ArrayEntry {
  const void* key;
  void* value;
};

// strcmp of two keys that are C strings: the compare function of arrays keyed by name.
int QVAGX_strcmp(const void* key1, const void* key2);

// Status results: 0 success, 2 key not found, 3 duplicate key, 4 no memory.
class OrderedArray {
 public:
  // compare(key sought, entry key) answers negative, 0 or positive like strcmp. The increment
  // must be at least 1.
  using Compare = int (*)(const void* sought, const void* entryKey);
  OrderedArray(Compare compare, int increment);
  virtual ~OrderedArray();
  OrderedArray(const OrderedArray&) = delete;
  OrderedArray& operator=(const OrderedArray&) = delete;

  // 3 when an entry with an equal key exists; 4 when the array was full and could not grow (it is
  // then unchanged); else inserts in order and answers 0.
  int AddEntry(const void* key, void* value);
  // 2 when no entry has an equal key; else removes it and answers 0.
  int RemoveEntry(const void* key);
  // The value of the entry with an equal key, or null.
  void* FindEntry(const void* key) const;
  void* operator[](const void* key) const { return FindEntry(key); }
  // The value of entry `index`; the caller keeps 0 <= index < Count().
  void* operator[](int index) const { return entries_[index].value; }
  // The key of entry `index`, under the same condition.
  const void* KeyAt(int index) const { return entries_[index].key; }

  long Count() const { return count_; }
  long Capacity() const { return capacity_; }
  // Grows by one with every insertion and removal, so that a caller can tell that the array
  // changed between two reads.
  unsigned long Mark() const { return mark_; }

 protected:
  // The index of the entry with an equal key, or -1; when not found and `insertAt` is not null,
  // the position where the key belongs goes there.
  long match(const void* key, long* insertAt) const;
  unsigned long NewMark() { return ++mark_; }
  void IncrementCount();
  void DecrementCount();
  // Frees the entry array; the array is then empty, with no room.
  void ClearArray();
  // Adds `increment` entries of room: 0, or 4 when the storage could not be had (traced; the
  // array is unchanged).
  int GrowArray();
  void Grow() { GrowArray(); }

  void ReaderLock() { lock_.GetReaderLock(); }
  void ReaderUnlock() { lock_.ReleaseReaderLock(); }
  void WriterLock() { lock_.GetWriterLock(); }
  void WriterUnlock() { lock_.ReleaseWriterLock(); }

 private:
  ArrayEntry* entries_ = nullptr;
  int32_t increment_;
  int32_t count_ = 0;
  int32_t capacity_ = 0;
  uint32_t mark_ = 0;
  QVAGX_RWLock lock_;
  Compare compare_;
};
