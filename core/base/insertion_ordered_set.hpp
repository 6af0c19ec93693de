#pragma once

// A hash set that iterates in insertion order, with O(1) insert, lookup and erase (amortized).
// Session indexes (agents, genesis, frontier, children) use it so that every walk over them,
// and with it every Merkle root, proof and summary, is the same on every call.
//
// Layout: the items sit side by side in insertion order, and an open-addressing table maps each
// live item to its place. An erased item stays as a hole until the holes outnumber the live
// items; the live ones then move up in order, in place. So a session's frontier, which loses a
// parent and gains a child on every append, is rewritten without an allocation per item, where
// a node-based set allocates and frees one node each time. Neither part stops an insert to
// grow: the items sit in fixed blocks (a deque), which growth never copies, and the table grows
// a step at each insert (incremental_flat_table.hpp), as a session's genesis and frontier grow
// under its write lock.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <utility>
#include <vector>

#include <boost/unordered/unordered_flat_map.hpp>

#include "core/base/incremental_flat_table.hpp"
#include "core/base/prefetch.hpp"

namespace dravolumen::core {

template <typename T, typename Hash = std::hash<T>, typename Equal = std::equal_to<T>>
class InsertionOrderedSet {
  struct Slot {
    T value;
    bool live = true;
  };

 public:
  using value_type = T;

  // Walks the live items in insertion order; invalidated by an insert or an erase.
  class const_iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = T;
    using difference_type = std::ptrdiff_t;
    using pointer = const T*;
    using reference = const T&;

    const_iterator() = default;
    reference operator*() const { return (*slots_)[at_].value; }
    pointer operator->() const { return &(*slots_)[at_].value; }
    const_iterator& operator++() {
      ++at_;
      skip_holes();
      return *this;
    }
    const_iterator operator++(int) {
      const_iterator before = *this;
      ++*this;
      return before;
    }
    friend bool operator==(const const_iterator& a, const const_iterator& b) { return a.at_ == b.at_; }

   private:
    friend class InsertionOrderedSet;
    const_iterator(const std::deque<Slot>* slots, std::size_t at) : slots_(slots), at_(at) { skip_holes(); }
    void skip_holes() {
      while (at_ < slots_->size() && !(*slots_)[at_].live) ++at_;
    }

    const std::deque<Slot>* slots_ = nullptr;
    std::size_t at_ = 0;
  };

  InsertionOrderedSet() = default;
  InsertionOrderedSet(std::initializer_list<T> items) {
    for (const T& item : items) insert(item);
  }

  // Appends `value` unless present; returns whether it was added.
  bool insert(const T& value) {
    const bool added = places_.try_emplace(value, slots_.size()).second;
    if (added) slots_.push_back(Slot{value});
    return added;
  }
  bool insert(T&& value) {
    const bool added = places_.try_emplace(value, slots_.size()).second;
    if (added) slots_.push_back(Slot{std::move(value)});
    return added;
  }
  // Removes `value` if present; returns whether it was there. Order of the rest is kept.
  bool erase(const T& value) {
    if (!places_.erase(value, [this](const auto& place) { slots_[place.second].live = false; })) return false;
    if (++holes_ > kKeptHoles && holes_ > places_.size()) close_holes();
    return true;
  }
  bool contains(const T& value) const { return places_.contains(value); }
  // Asks for the lines an insert writes at the end of the items (prefetch.hpp).
  void prefetch_tail() const {
    if (!slots_.empty()) prefetch_past_for_write(slots_.back());
  }
  std::size_t size() const { return places_.size(); }
  bool empty() const { return places_.empty(); }
  void clear() {
    slots_.clear();
    places_.clear();
    holes_ = 0;
  }

  const_iterator begin() const { return const_iterator(&slots_, 0); }
  const_iterator end() const { return const_iterator(&slots_, slots_.size()); }
  std::vector<T> to_vector() const { return {begin(), end()}; }

  friend bool operator==(const InsertionOrderedSet& a, const InsertionOrderedSet& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
  }

 private:
  // Holes left before any are closed: a small set is not compacted on every other erase.
  static constexpr std::size_t kKeptHoles = 16;

  // Moves the live items up over the holes, in order, and updates their places.
  void close_holes() {
    std::size_t to = 0;
    for (std::size_t from = 0; from < slots_.size(); ++from) {
      if (!slots_[from].live) continue;
      if (to != from) {
        slots_[to] = std::move(slots_[from]);
        places_.find(slots_[to].value)->second = to;
      }
      ++to;
    }
    slots_.erase(slots_.begin() + static_cast<std::ptrdiff_t>(to), slots_.end());
    holes_ = 0;
  }

  std::deque<Slot> slots_;  // insertion order, with holes
  IncrementalFlatTable<boost::unordered_flat_map<T, std::size_t, Hash, Equal>> places_;  // live item -> its slot
  std::size_t holes_ = 0;
};

}  // namespace dravolumen::core
