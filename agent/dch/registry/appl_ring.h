// The walk order of the registry's lists (applications of the registry, groups of an
// application).
//
// Consumers see this order (the application texts are concatenated in it, searches take the first
// match in it), so it is kept exactly: a walk starts at the head and visits the elements in the
// order in which they were added; a new element is visited last. Removing an element other than
// the head keeps the order of the others; removing the head makes the most recently added element
// the new head, with the rest following in their order (A, B, C without A walks C, B).
//
// Owns its elements. Not thread-safe: the registry is used by the server's request thread only.
#pragma once

#include <algorithm>
#include <cstddef>
#include <memory>
#include <vector>

namespace dch {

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
    std::unique_ptr<T> doomed;
    if (found == elements_.begin() && elements_.size() > 1) {
      // The most recently added element becomes the head.
      doomed = std::move(elements_.front());
      elements_.front() = std::move(elements_.back());
      elements_.pop_back();
    } else {
      doomed = std::move(*found);
      elements_.erase(found);
    }
    // `doomed` is destroyed after the list is consistent again, so an element's destructor may
    // look at the list.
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
    std::vector<std::unique_ptr<T>> doomed;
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
  std::vector<std::unique_ptr<T>> elements_;
};

}  // namespace dch
