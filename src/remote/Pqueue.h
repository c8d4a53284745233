// Pqueue: the priority queue that holds the event loop's timers.
//
// Contract:
// - A Queue<T, Less> keeps its elements ordered by Less; find_min is the least
//   element. Elements that compare equal come out in no particular order, so callers
//   that need a stable order make their keys unique (the timers do).
// - find_min and remove_min on an empty queue throw Util::NotFound.
// - add and remove_min cost O(log n); union_ costs O(n + m). The queue is a mutable
//   binary heap: a copy is an independent queue.
#pragma once

#include <algorithm>
#include <functional>
#include <utility>
#include <vector>

#include "startup/Util.h"

namespace Pqueue {

template <class T, class Less = std::less<T>>
class Queue {
 public:
  explicit Queue(Less less = Less()) : less_(std::move(less)) {}

  bool is_empty() const noexcept { return heap_.empty(); }
  size_t size() const noexcept { return heap_.size(); }

  void add(T x) {
    heap_.push_back(std::move(x));
    std::push_heap(heap_.begin(), heap_.end(), greater());
  }

  // Moves every element of other into this queue; other is left empty.
  void union_(Queue&& other) {
    if (other.heap_.size() > heap_.size()) std::swap(heap_, other.heap_);
    for (T& x : other.heap_) heap_.push_back(std::move(x));
    other.heap_.clear();
    std::make_heap(heap_.begin(), heap_.end(), greater());
  }

  const T& find_min() const {
    if (heap_.empty()) throw Util::NotFound();
    return heap_.front();
  }

  void remove_min() { (void)take_min(); }

  // remove_min that hands back the element it removed.
  T take_min() {
    if (heap_.empty()) throw Util::NotFound();
    std::pop_heap(heap_.begin(), heap_.end(), greater());
    T x = std::move(heap_.back());
    heap_.pop_back();
    return x;
  }

 private:
  // The standard heap algorithms keep the greatest element in front.
  auto greater() const {
    return [this](const T& a, const T& b) { return less_(b, a); };
  }

  std::vector<T> heap_;
  Less less_;
};

template <class T, class Less = std::less<T>>
Queue<T, Less> empty(Less less = Less()) {
  return Queue<T, Less>(std::move(less));
}

}  // namespace Pqueue
