/*
 * Keeps untyped values in a circular ring of pooled elements. Insertions, lookups and removals
 * take the list lock for their own duration, and iterators enter the list through the same lock.
 * Removal has two paths: with no iterator open an element is detached and freed at once, otherwise
 * it is only marked, and the close of the last iterator sweeps the marked ones out. entries_ and
 * sweepCount_ together give the number of elements in the ring, which bounds that sweep.
 */
#include "framework/base/linked_list.h"

#include <algorithm>
#include <atomic>
#include <limits>
#include <new>

#include "framework/base/failure_injection.h"
#include "framework/base/locks.h"
#include "platform/base/fault.h"
#include "platform/trace/trace.h"

// The old predecessor is read in the initialiser list, before the body overwrites
// neighbour->prev_. In a ring of one, neighbour is its own predecessor, so both assignments land
// on it and the result is a ring of two.
LinkedListElem::LinkedListElem(void* value, LinkedListElem* neighbour)
    : prev_(neighbour->prev_), next_(neighbour), value_(value) {
  prev_->next_ = this;
  neighbour->prev_ = this;
}

LinkedListElem::~LinkedListElem() {
  prev_->next_ = next_;
  next_->prev_ = prev_;
}

namespace {
// constinit has the pool initialised before any dynamic initialiser runs, so a list built by a
// global constructor finds it ready.
constinit ClassPool elementPool(AGX_ListElementPool, [] { AGX_INITIALIZE_FRAMEWORK(); });
}  // namespace

void* LinkedListElem::operator new(size_t size) noexcept {
  // To insert a refusal looks like an empty pool: it answers 1 before it has touched the list.
  if (agx::resourceRefused(agx::Resource::kListElement)) return nullptr;
  return elementPool.alloc(size);
}

void LinkedListElem::operator delete(void* element) noexcept { elementPool.unalloc(element); }

LinkedList::LinkedList(Deleter deleter) : ownsLock_(true), lock_(nullptr), deleter_(deleter) {
  AGX_INITIALIZE_FRAMEWORK();
  lock_ = new QVAGX_Lock();
  if (lock_ == nullptr) {
    LOQ1_TRACE(loq1::kDetail, "No pooled lock for linked list %p; it uses a lock of its own.",
               static_cast<void*>(this));
    lock_ = &unpooledLock_.emplace();
  }
}

LinkedList::LinkedList(QVAGX_Lock* lock, Deleter deleter)
    : ownsLock_(false), lock_(lock), deleter_(deleter) {
  AGX_INITIALIZE_FRAMEWORK();
}

LinkedList::~LinkedList() {
  Lock();
  if (openIterators_ != 0) {
    LOQ1_TRACE(loq1::kDetail, "Deleting linked list %p with %d iterators still using it.",
               static_cast<void*>(this), static_cast<int>(openIterators_));
    for (LinkedListIter* it = iterators_; it != nullptr;) {
      LinkedListIter* next = it->nextOpen_;
      it->list_ = nullptr;
      it->current_ = it->start_ = nullptr;
      it->previousOpen_ = it->nextOpen_ = nullptr;
      it = next;
    }
    iterators_ = nullptr;
    // With the count at zero clearLocked unlinks the elements; otherwise it would only mark them
    // and no iterator would be left to sweep them.
    openIterators_ = 0;
  }
  clearLocked();
  Unlock();
  // Only a pooled lock is deleted: one held in unpooledLock_ ends with the list object, and a
  // borrowed one belongs to its owner.
  if (ownsLock_ && !unpooledLock_) delete lock_;
}

void LinkedList::Lock() {
  if (lock_ != nullptr) lock_->Lock();
}

void LinkedList::Unlock() {
  if (lock_ != nullptr) lock_->Unlock();
}

int LinkedList::insert(void* value, bool first) {
  // The element is taken from its pool before the list lock, so that the list is not held while
  // the pool's lock is waited for.
  void* storage = LinkedListElem::operator new(sizeof(LinkedListElem));
  if (storage == nullptr) return 1;
  Lock();
  // In front of the head is also behind the last element, so only moving head_ makes the new
  // element the first. With 1, 2, 3 in the ring and a new 4, append reads 1, 2, 3, 4 and add reads
  // 4, 1, 2, 3. The global placement form is spelled out because the class's own operator new
  // hides it.
  LinkedListElem* element = head_ != nullptr ? ::new (storage) LinkedListElem(value, head_)
                                             : ::new (storage) LinkedListElem(value);
  if (first || head_ == nullptr) head_ = element;
  ++entries_;
  Unlock();
  return 0;
}

int LinkedList::AddEntry(void* value) { return insert(value, true); }
int LinkedList::AppendEntry(void* value) { return insert(value, false); }

int LinkedList::RemoveEntry(void* value) {
  Lock();
  LinkedListElem* element = findEntry(value);
  if (element != nullptr) remove(element, true);
  Unlock();
  // The pointer is only compared with null here; after the unlock the element may already be back
  // in its pool.
  return element != nullptr ? 0 : 2;
}

int LinkedList::ReplaceEntry(void* value, void* newValue) {
  Lock();
  LinkedListElem* element = findEntry(value);
  if (element != nullptr) element->SetValue(newValue);
  Unlock();
  return element != nullptr ? 0 : 2;
}

void* LinkedList::RemoveFirst() {
  Lock();
  LinkedListElem* element = firstLive();
  if (element == nullptr) {
    Unlock();
    return nullptr;
  }
  void* value = element->Value();
  LinkedListElem* spent = nullptr;  // unlinked here, back to its pool once the list is free
  if (openIterators_ != 0) {
    remove(element, false);
  } else {
    // Must be set before detach, which would otherwise pass the caller's value to the deleter.
    element->removed_ |= LinkedListElem::kHandedOut;
    detach(element);
    spent = element;
  }
  Unlock();
  if (spent != nullptr) LinkedListElem::operator delete(spent);
  return value;
}

void* LinkedList::First() {
  Lock();
  LinkedListElem* element = firstLive();
  void* value = element != nullptr ? element->Value() : nullptr;
  Unlock();
  return value;
}

int LinkedList::OnList(void* value) {
  Lock();
  int found = findEntry(value) != nullptr ? 1 : 0;
  Unlock();
  return found;
}

void LinkedList::Clear() {
  Lock();
  clearLocked();
  Unlock();
}

unsigned short LinkedList::NumEntries() {
  // Without the clamp the cast would wrap: 70000 entries would read as 4464.
  return static_cast<unsigned short>(
      std::min<size_t>(size(), std::numeric_limits<unsigned short>::max()));
}

size_t LinkedList::size() {
  Lock();
  size_t n = entries_;
  Unlock();
  return n;
}

LinkedListElem* LinkedList::firstLive() const {
  if (head_ == nullptr) return nullptr;
  LinkedListElem* element = head_;
  // The ring has no null end, so the walk tests the head first and stops when it comes round to it
  // again.
  do {
    if (!element->Removed()) return element;
    element = element->Next();
  } while (element != head_);
  return nullptr;
}

LinkedListElem* LinkedList::findEntry(void* value) const {
  if (head_ == nullptr) return nullptr;
  LinkedListElem* element = head_;
  do {
    if (!element->Removed() && element->Value() == value) return element;
    element = element->Next();
  } while (element != head_);
  return nullptr;
}

void LinkedList::removeEntry(LinkedListElem* element) { remove(element, true); }

void LinkedList::remove(LinkedListElem* element, bool toDeleter) {
  if (openIterators_ != 0) {
    // An element is counted out only once, so a second removal or a Clear over marked elements
    // leaves both counts right.
    if (element->Removed()) return;
    --entries_;
    element->removed_ |= LinkedListElem::kRemoved | (toDeleter ? 0 : LinkedListElem::kHandedOut);
    ++sweepCount_;
    return;
  }
  if (!toDeleter) element->removed_ |= LinkedListElem::kHandedOut;
  unlink(element);
}

void LinkedList::unlink(LinkedListElem* element) {
  detach(element);
  LinkedListElem::operator delete(element);
}

void LinkedList::detach(LinkedListElem* element) {
  // A marked element already left entries_ when it was marked, so exactly one of the two counts
  // drops here.
  if (element->Removed()) {
    --sweepCount_;
  } else {
    --entries_;
  }
  if (element->Next() == element) {
    head_ = nullptr;
  } else if (element == head_) {
    head_ = element->Next();
  }
  if (deleter_ != nullptr && (element->removed_ & LinkedListElem::kHandedOut) == 0) {
    deleter_(element->Value());
  }
  // The destructor closes the ring around the element, so its links and value have to be used
  // before this.
  element->~LinkedListElem();
}

void LinkedList::clearLocked() {
  if (head_ == nullptr) return;
  if (openIterators_ != 0) {
    // Marking leaves the links alone, so following Next after remove is valid on this path.
    LinkedListElem* element = head_;
    do {
      remove(element, true);
      element = element->Next();
    } while (element != head_);
    return;
  }
  LinkedListElem* element = head_;
  for (;;) {
    // Both facts are taken before unlink frees the element. For a ring of 1 and 2, the first turn
    // moves head_ to 2, and the second sees 2 pointing to itself, empties the list and stops.
    LinkedListElem* next = element->Next();
    bool last = next == element;
    unlink(element);
    if (last) break;
    element = next;
  }
}

void LinkedList::newIterator(LinkedListIter* iterator) {
  ++openIterators_;
  iterator->previousOpen_ = nullptr;
  iterator->nextOpen_ = iterators_;
  if (iterators_ != nullptr) iterators_->previousOpen_ = iterator;
  iterators_ = iterator;
}

void LinkedList::iteratorFinished(LinkedListIter* iterator) {
  if (iterator->previousOpen_ != nullptr) {
    iterator->previousOpen_->nextOpen_ = iterator->nextOpen_;
  } else {
    iterators_ = iterator->nextOpen_;
  }
  if (iterator->nextOpen_ != nullptr) iterator->nextOpen_->previousOpen_ = iterator->previousOpen_;
  iterator->previousOpen_ = iterator->nextOpen_ = nullptr;

  if (--openIterators_ != 0 || sweepCount_ == 0 || head_ == nullptr) return;
  // Unlink the marked elements. Each step either unlinks one or passes a live one, so one turn
  // of the ring is enough.
  LinkedListElem* element = head_;
  // The length of the ring, fixed before unlinking changes the counts. With 1 and 3 live and 2
  // marked it is 3; the loop passes 1, unlinks 2 and ends there because nothing marked remains.
  size_t steps = entries_ + sweepCount_;
  while (sweepCount_ != 0 && steps-- != 0) {
    LinkedListElem* next = element->Next();
    if (element->Removed()) {
      bool last = next == element;
      unlink(element);
      if (last) break;
    }
    element = next;
  }
}

LinkedListIter::LinkedListIter(LinkedList* list) : list_(list) {
  if (list_ == nullptr) return;
  list_->Lock();
  list_->newIterator(this);
  list_->Unlock();
}

LinkedListIter::~LinkedListIter() {
  if (list_ == nullptr) return;
  list_->Lock();
  list_->iteratorFinished(this);
  list_->Unlock();
}

// The walk ends at the element it started from, not at head_, so a value added at the front
// meanwhile is met last.
void LinkedListIter::step() {
  current_ = current_->Next();
  if (current_ == start_) current_ = nullptr;
}

void* LinkedListIter::Next() {
  if (list_ == nullptr) return nullptr;
  list_->Lock();
  if (current_ == nullptr) {
    current_ = start_ = list_->head_;
  } else {
    step();
  }
  while (current_ != nullptr && current_->Removed()) step();
  void* value = current_ != nullptr ? current_->Value() : nullptr;
  list_->Unlock();
  return value;
}

void* LinkedListIter::Current() {
  if (list_ == nullptr) return nullptr;
  list_->Lock();
  void* value = current_ != nullptr ? current_->Value() : nullptr;
  list_->Unlock();
  return value;
}

int LinkedListIter::Removed() {
  if (list_ == nullptr) return 0;
  list_->Lock();
  int removed = current_ != nullptr ? current_->Removed() : 0;
  list_->Unlock();
  return removed;
}

void LinkedListIter::Reset() {
  if (list_ == nullptr) return;
  list_->Lock();
  current_ = start_ = nullptr;
  list_->Unlock();
}

int LinkedListIter::Remove() {
  if (list_ == nullptr) return 2;
  list_->Lock();
  int result = 2;
  if (current_ != nullptr) {
    // This iterator is itself open, so the element is only marked and current_ stays valid for the
    // following Next.
    list_->removeEntry(current_);
    result = 0;
  }
  list_->Unlock();
  return result;
}
