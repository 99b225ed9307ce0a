// LinkedList: a circular, doubly linked list of untyped values (pointers), guarded by its own
// lock, a borrowed one or none, with an optional deleter for its values. While iterators are open
// on a list no element is unlinked: a removed element stays in the ring, marked, until the last
// iterator closes, so a walk never steps onto a freed element and can tell that its current value
// was removed meanwhile.
//
// Values belong to the caller: a list frees a value only through the deleter it was given.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "framework/base/framework.h"
#include "framework/base/locks.h"
#include "framework/base/mem_pool.h"

class LinkedListIter;

// One element of a ring. Elements made with new come from the list-element pool; new answers null
// when the pool has no element to give.
class LinkedListElem {
 public:
  // A ring of one.
  explicit LinkedListElem(void* value) : prev_(this), next_(this), value_(value) {}
  // Linked into `neighbour`'s ring immediately in front of it.
  LinkedListElem(void* value, LinkedListElem* neighbour);
  // Unlinks the element from its ring.
  ~LinkedListElem();
  LinkedListElem(const LinkedListElem&) = delete;
  LinkedListElem& operator=(const LinkedListElem&) = delete;

  void* Value() const { return value_; }
  void SetValue(void* value) { value_ = value; }
  LinkedListElem* Next() const { return next_; }
  void SetNext(LinkedListElem* next) { next_ = next; }
  LinkedListElem* Prev() const { return prev_; }
  void SetPrev(LinkedListElem* prev) { prev_ = prev; }
  void Remove() { removed_ |= kRemoved; }
  int Removed() const { return (removed_ & kRemoved) != 0 ? 1 : 0; }

  static void* operator new(size_t size) noexcept;
  static void operator delete(void* element) noexcept;

 private:
  friend class LinkedList;
  static constexpr uint32_t kRemoved = 1;
  // The value went to a caller (RemoveFirst): the deleter never sees it.
  static constexpr uint32_t kHandedOut = 2;

  LinkedListElem* prev_;
  LinkedListElem* next_;
  void* value_;
  uint32_t removed_ = 0;
};

static_assert(sizeof(LinkedListElem) <= MemPool::elementSizeFor(kListElementSize),
              "a LinkedListElem must fit in an element of the list-element pool");

// Status results: 0 success, 1 no element could be had, 2 value not on the list.
class LinkedList {
 public:
  using Deleter = void (*)(void* value);

  // A list with its own lock (from the lock pool). When the pool has no lock to give, the list
  // still works, guarded by a lock kept inside the list object (never by none: a list with its
  // own lock is shared by threads that rely on it).
  // The deleter, when not null, is called with the value of every element the list unlinks,
  // with the list lock held; it must not use the list.
  explicit LinkedList(Deleter deleter = nullptr);
  // A list that uses `lock`, which outlives it. With a null lock the list takes no lock at all and
  // its owner serialises every access.
  LinkedList(QVAGX_Lock* lock, Deleter deleter);
  // Iterators still open are traced and let go: afterwards they answer null and close without
  // touching the list. Every element still in the ring goes to the deleter.
  virtual ~LinkedList();
  LinkedList(const LinkedList&) = delete;
  LinkedList& operator=(const LinkedList&) = delete;

  // Puts the value first (AddEntry) or last (AppendEntry). 0, or 1 when no element was to be had
  // (the list is then unchanged).
  int AddEntry(void* value);
  int AppendEntry(void* value);
  // Removes the first live element from the head that holds this pointer. 0, or 2.
  int RemoveEntry(void* value);
  // The first live element from the head that holds `value` holds `newValue` instead; the old
  // value is not handed to the deleter. 0, or 2 when no live element holds it.
  int ReplaceEntry(void* value, void* newValue);
  // Takes the first live value off the list and hands it to the caller, who now owns it: the
  // deleter is never called for it. Null when the list holds no live value.
  void* RemoveFirst();
  // The first live value, or null; it stays on the list.
  void* First();
  // 1 when a live element holds the value, else 0.
  int OnList(void* value);
  // Removes every element; with iterators open they are marked and unlinked by the last close.
  void Clear();
  // Live values, clamped to 65535.
  unsigned short NumEntries();
  // Live values, full width.
  size_t size();

 protected:
  // The list lock; nothing when the list has none. The operations below expect it held.
  void Lock();
  void Unlock();
  LinkedListElem* getHead() const { return head_; }
  void setHead(LinkedListElem* head) { head_ = head; }
  void newIterator(LinkedListIter* iterator);
  // Closes an iterator; the last one to close unlinks the marked elements.
  void iteratorFinished(LinkedListIter* iterator);
  // Removes an element: marked while iterators are open, otherwise unlinked at once.
  void removeEntry(LinkedListElem* element);
  // The first unmarked element from the head that holds the value, or null.
  LinkedListElem* findEntry(void* value) const;

 private:
  friend class LinkedListIter;

  int insert(void* value, bool first);
  LinkedListElem* firstLive() const;
  void remove(LinkedListElem* element, bool toDeleter);
  // Unlinks the element and gives it back to the pool.
  void unlink(LinkedListElem* element);
  // Unlinks the element (deleter called, counts kept) and destroys it; the caller gives its
  // storage back to the pool.
  void detach(LinkedListElem* element);
  void clearLocked();

  // Full width inside, so that very long queues neither wrap nor stop the sweep early.
  size_t sweepCount_ = 0;    // marked elements not yet unlinked
  size_t openIterators_ = 0;
  bool ownsLock_;
  size_t entries_ = 0;       // live (unmarked) elements
  LinkedListElem* head_ = nullptr;
  QVAGX_Lock* lock_;
  std::optional<QVAGX_Lock> unpooledLock_;  // the own lock when the pool had none
  Deleter deleter_;
  LinkedListIter* iterators_ = nullptr;  // the open iterators, so that the destructor can let go
};

// A walk over a list that holds no lock between calls. Each call takes the list lock for its own
// duration. Elements removed meanwhile are passed over; the one an iterator stands on stays
// reachable until the iterator closes.
class LinkedListIter {
 public:
  explicit LinkedListIter(LinkedList* list);
  virtual ~LinkedListIter();
  LinkedListIter(const LinkedListIter&) = delete;
  LinkedListIter& operator=(const LinkedListIter&) = delete;

  // The next live value; null at the end of the walk. The call after the end starts over at the
  // head.
  void* Next();
  // The value of the current element (it may have been removed since Next), or null.
  void* Current();
  // 1 when the current element was removed, 0 when not or when there is none.
  int Removed();
  // The next Next starts from the head.
  void Reset();
  // Removes the current element from the list; 0, or 2 without a current element.
  int Remove();

 private:
  friend class LinkedList;
  void step();

  LinkedList* list_;  // null once the list let go of this iterator
  LinkedListElem* current_ = nullptr;
  LinkedListElem* start_ = nullptr;
  LinkedListIter* previousOpen_ = nullptr;
  LinkedListIter* nextOpen_ = nullptr;
};
