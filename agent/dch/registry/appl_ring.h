// The walk order of the DCH server's lists: the registry's (applications, groups of an
// application) and the waiting list's (server/dc_waiting_list.h).
//
// Consumers see this order (the application texts are concatenated in it, searches take the first
// match in it, the first of several equal waiters is served), so it is kept exactly: a walk
// starts at the head and visits the elements in the order in which they were added; a new element
// is visited last. Removing an element other than the head keeps the order of the others;
// removing the head makes the last element the new head, with the rest following in their order
// (A, B, C without A walks C, B). eraseInWalkOrder is that rule, for both lists.
//
// Not thread-safe: the lists are used by the server's request thread only.
#pragma once

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <list>
#include <memory>

namespace dch {

// Removes `position` from `list` by the rule above; the other elements stay where they are in
// memory. Returns the removed element, so that it is destroyed only once the list is consistent
// again.
template <class T>
T eraseInWalkOrder(std::list<T>& list, typename std::list<T>::iterator position) {
  if (position == list.begin() && list.size() > 2) {
    // The last element takes the place of the removed head.
    list.splice(std::next(list.begin()), list, std::prev(list.end()));
  }
  T removed = std::move(*position);
  list.erase(position);
  return removed;
}

// Owns its elements.
template <class T>
class RingList {
 public:
  // Takes ownership and returns the element, now visited last.
  T* add(std::unique_ptr<T> element) {
    elements_.push_back(std::move(element));
    return elements_.back().get();
  }

  // Removes and destroys `element`; false when it is not in the list.
  bool remove(const T* element) {
    auto found = std::find_if(elements_.begin(), elements_.end(),
                              [element](const std::unique_ptr<T>& e) { return e.get() == element; });
    if (found == elements_.end()) return false;
    // Destroyed after the list is consistent again, so an element's destructor may look at it.
    std::unique_ptr<T> doomed = eraseInWalkOrder(elements_, found);
    return true;
  }

  // Puts `replacement` where `element` stands and destroys `element`; false (and `replacement`
  // dropped) when `element` is not in the list.
  bool replace(const T* element, std::unique_ptr<T> replacement) {
    auto found = std::find_if(elements_.begin(), elements_.end(),
                              [element](const std::unique_ptr<T>& e) { return e.get() == element; });
    if (found == elements_.end()) return false;
    std::unique_ptr<T> doomed = std::move(*found);
    *found = std::move(replacement);
    return true;
  }

  void clear() {
    std::list<std::unique_ptr<T>> doomed;
    doomed.swap(elements_);
  }

  // The head (first of a walk), or null when empty.
  T* head() const { return elements_.empty() ? nullptr : elements_.front().get(); }
  size_t size() const { return elements_.size(); }
  bool empty() const { return elements_.empty(); }

  // Walk order. Iterators are invalidated by add and remove.
  auto begin() const { return elements_.begin(); }
  auto end() const { return elements_.end(); }

 private:
  std::list<std::unique_ptr<T>> elements_;
};

}  // namespace dch
