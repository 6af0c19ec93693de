#pragma once

// A hash set that iterates in insertion order, with O(1) insert, lookup and erase (amortized).
// Session indexes (agents, genesis, frontier, children) use it so that every walk over them,
// and with it every Merkle root, proof and summary, is the same on every call.
//
// Layout: the items sit side by side in insertion order, and an open-addressing table holds an
// 8-byte entry for each live item: its place and 32 bits of its hash. The table does not copy
// the items, so it stays small (a session's genesis and frontier of 32-byte ids take a fifth of
// the room a map from id to place took, and fewer of its lines miss the cache), and it moves its
// entries as it grows without reading an item; a lookup reads an item only where the 32 bits
// match. An erased item stays as a hole until the holes outnumber the live items; the live ones
// then move up in order, in place. So a session's frontier, which loses a parent and gains a
// child on every append, is rewritten without an allocation per item, where a node-based set
// allocates and frees one node each time. Neither part stops an insert to grow: the items sit
// in fixed blocks (a deque), which growth never copies, and the table grows a step at each
// insert (incremental_flat_table.hpp), as a session's genesis and frontier grow under its
// write lock.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <utility>
#include <vector>

#include <boost/unordered/unordered_flat_set.hpp>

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
  bool insert(const T& value) { return add(value); }
  bool insert(T&& value) { return add(std::move(value)); }
  // Removes `value` if present; returns whether it was there. Order of the rest is kept.
  bool erase(const T& value) {
    if (!places_.erase(probe(value), [this](const Entry& entry) { slots_[entry.place].live = false; })) return false;
    if (++holes_ > kKeptHoles && holes_ > places_.size()) close_holes();
    return true;
  }
  bool contains(const T& value) const { return places_.contains(probe(value)); }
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

  // A live item's entry; its place changes only where holes close. Places fit 32 bits: 2^32
  // items would take far more memory than a service has.
  using Entry = TaggedPlace;
  // What a lookup of `value` compares entries with.
  struct Probe {
    const T& value;
    std::uint32_t tag;
    const std::deque<Slot>& slots;
  };
  struct EntryHash {
    using is_transparent = void;
    std::size_t operator()(const Entry& entry) const noexcept { return entry.tag; }
    std::size_t operator()(const Probe& probe) const noexcept { return probe.tag; }
  };
  struct EntryEqual {
    using is_transparent = void;
    bool operator()(const Entry& a, const Entry& b) const noexcept { return a.place == b.place; }
    bool operator()(const Probe& probe, const Entry& entry) const {
      return probe.tag == entry.tag && Equal{}(probe.slots[entry.place].value, probe.value);
    }
    bool operator()(const Entry& entry, const Probe& probe) const { return (*this)(probe, entry); }
  };

  Probe probe(const T& value) const {
    return Probe{value, hash_tag(Hash{}(value)), slots_};
  }

  template <typename V>
  bool add(V&& value) {
    const Probe looked = probe(value);
    if (places_.find(looked)) return false;
    places_.insert_absent(Entry{looked.tag, static_cast<std::uint32_t>(slots_.size())});
    slots_.push_back(Slot{std::forward<V>(value)});
    return true;
  }

  // Moves the live items up over the holes, in order, and updates their places. An entry is
  // found while its item is still where it names, then follows it.
  void close_holes() {
    std::size_t to = 0;
    for (std::size_t from = 0; from < slots_.size(); ++from) {
      if (!slots_[from].live) continue;
      if (to != from) {
        places_.find(probe(slots_[from].value))->place = static_cast<std::uint32_t>(to);
        slots_[to] = std::move(slots_[from]);
      }
      ++to;
    }
    slots_.erase(slots_.begin() + static_cast<std::ptrdiff_t>(to), slots_.end());
    holes_ = 0;
  }

  std::deque<Slot> slots_;  // insertion order, with holes
  IncrementalFlatTable<boost::unordered_flat_set<Entry, EntryHash, EntryEqual>> places_;  // of the live items
  std::size_t holes_ = 0;
};

}  // namespace dravolumen::core
