/*
 * Carves blocks of raw bytes into equal elements and chains the free ones through their own first
 * bytes, so the free list needs no memory of its own. blocks_ owns the memory, while freeList_
 * only points into it. ClassPool finds its pool on first use by running the initialisation, then
 * remembers the address.
 */
#include "framework/base/mem_pool.h"

#include <limits>
#include <new>

#include "platform/base/fault.h"

MemPool::MemPool(unsigned long elementSize, unsigned long elementsPerBlock)
    : elementSize_(elementSizeFor(elementSize)), elementsPerBlock_(elementsPerBlock) {
  VEN1_InitializeLock(&lock_);
}

MemPool::~MemPool() { VEN1_DestroyLock(&lock_); }

void* MemPool::allocFromNewBlock() {
  if (!grow()) return nullptr;
  void* element = freeList_;
  freeList_ = *static_cast<void**>(element);
  return element;
}

size_t MemPool::blockCount() {
  VEN1_GetLock(&lock_);
  size_t n = blocks_.size();
  VEN1_ReleaseLock(&lock_);
  return n;
}

bool MemPool::grow() {
  // Dividing the maximum tests the product for overflow without computing it.
  if (elementsPerBlock_ == 0 ||
      elementsPerBlock_ > std::numeric_limits<size_t>::max() / elementSize_) {
    return false;
  }
  size_t bytes = elementsPerBlock_ * elementSize_;
  // new[] of bytes is aligned for any fundamental type, so every element is kAlignment-aligned.
  std::unique_ptr<unsigned char[]> block(new (std::nothrow) unsigned char[bytes]);
  if (!block) return false;
  try {
    // Room is made first so that the push_back below cannot throw once freeList_ points into the
    // block, which would leave the list pointing at freed memory.
    blocks_.reserve(blocks_.size() + 1);
  } catch (const std::bad_alloc&) {
    return false;
  }
  unsigned char* base = block.get();
  for (unsigned long i = 0; i < elementsPerBlock_; ++i) {
    // Three elements of 16 bytes link base to base + 16, then base + 32, then null.
    void* next = i + 1 < elementsPerBlock_ ? base + (i + 1) * elementSize_ : nullptr;
    *reinterpret_cast<void**>(base + i * elementSize_) = next;
  }
  freeList_ = base;
  blocks_.push_back(std::move(block));
  return true;
}

void* ClassPool::alloc(size_t size) noexcept {
  MemPool* pool = pool_.load(std::memory_order_acquire);
  if (pool == nullptr) {
    // Threads that arrive together may each get here; the initialisation's own once-word keeps it
    // to one run.
    if (HOP1_RunInFrame(initialise_) != 0) return nullptr;
    pool = made_();
    if (pool == nullptr) return nullptr;
    pool_.store(pool, std::memory_order_release);
  }
  if (size > pool->elementSize()) return nullptr;
  return pool->alloc();
}

void ClassPool::unalloc(void* element) noexcept {
  // An element came from the pool, so the pool is known by now.
  if (element != nullptr) pool_.load(std::memory_order_acquire)->unalloc(element);
}
