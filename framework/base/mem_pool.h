// MemPool: a pool of small fixed-size elements that grows by whole blocks and never shrinks while
// it lives. The framework draws its list elements, locks, timer elements and thread tasks from
// such pools instead of allocating them one by one.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <memory>
#include <vector>

#include "platform/base/base.h"

class MemPool {
 public:
  // Every element is aligned to this (pointers, doubles, 64-bit integers). A type that needs more
  // alignment does not belong in a pool.
  static constexpr size_t kAlignment =
      std::max({alignof(void*), alignof(double), alignof(long long)});

  // The size of the elements a pool made for `requested` bytes hands out: at least one pointer
  // (which a free element holds), raised to a multiple of kAlignment.
  static constexpr unsigned long elementSizeFor(unsigned long requested) {
    unsigned long size = std::max<unsigned long>(requested, sizeof(void*));
    return (size + kAlignment - 1) / kAlignment * kAlignment;
  }

  // Elements of elementSizeFor(elementSize) bytes; each growth adds `elementsPerBlock` elements.
  MemPool(unsigned long elementSize, unsigned long elementsPerBlock);
  // Releases every block. Elements still handed out become invalid: the process-wide pools are
  // never destroyed.
  ~MemPool();
  MemPool(const MemPool&) = delete;
  MemPool& operator=(const MemPool&) = delete;

  // An element, or null when a new block was needed and could not be had. Thread-safe.
  void* alloc();
  // Gives an element back; it is the next one alloc hands out. It must come from this pool.
  void unalloc(void* element);

  unsigned long elementSize() const { return elementSize_; }
  unsigned long elementsPerBlock() const { return elementsPerBlock_; }
  // Blocks allocated so far (for tests and diagnostics).
  size_t blockCount();

 private:
  bool grow();  // called with the pool lock held
  void* allocFromNewBlock();  // called with the pool lock held and the free list empty

  unsigned long elementSize_;
  unsigned long elementsPerBlock_;
  void* freeList_ = nullptr;  // a free element holds the address of the next in its first bytes
  VEN1_Lock lock_;            // guards freeList_ and blocks_
  std::vector<std::unique_ptr<unsigned char[]>> blocks_;
};

// alloc and unalloc are inline: every list element, lock and task passes through them, and beside
// the lock itself a call costs as much as the work done under it.
inline void* MemPool::alloc() {
  VEN1_GetLock(&lock_);
  void* element = freeList_;
  if (element != nullptr) {
    freeList_ = *static_cast<void**>(element);
  } else {
    element = allocFromNewBlock();
  }
  VEN1_ReleaseLock(&lock_);
  return element;
}

inline void MemPool::unalloc(void* element) {
  if (element == nullptr) return;
  VEN1_GetLock(&lock_);
  *static_cast<void**>(element) = freeList_;
  freeList_ = element;
  VEN1_ReleaseLock(&lock_);
}

// The pool a class's operator new and delete use when the pool is made by an initialisation
// (the framework's, or the class's own) that may raise and that an object can be asked for
// before. Objects are never made from a null pool: when there is no pool yet, the initialisation
// runs first, inside a fault frame. After that one atomic load finds the pool.
class ClassPool {
 public:
  // `made` answers the pool once `initialise` has run (null before); `initialise` runs at most
  // once per process by its own once-word and may raise.
  constexpr ClassPool(MemPool* (*made)(), void (*initialise)()) : made_(made), initialise_(initialise) {}
  ClassPool(const ClassPool&) = delete;
  ClassPool& operator=(const ClassPool&) = delete;

  // An element for an object of `size` bytes; null when the initialisation raised or made no
  // pool, `size` does not fit one element, or the pool cannot grow.
  void* alloc(size_t size) noexcept;
  // Gives back an element of alloc (null does nothing).
  void unalloc(void* element) noexcept;

 private:
  MemPool* (*made_)();
  void (*initialise_)();
  std::atomic<MemPool*> pool_{nullptr};
};
