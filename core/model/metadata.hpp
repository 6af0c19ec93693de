#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/model/metadata_value.hpp"

namespace dravolumen::core {

// A vertex's free-form annotations: unique text keys, each with its value, kept in ascending
// byte order of the keys (std::string's order, the order canonical bytes write them in), as a
// sorted array: a vertex's few entries take one allocation, not a node each.
//
// The interface is the part of std::map's that the code base uses, with the same results:
// iteration in key order, insert/emplace/try_emplace keeping an entry already there,
// insert_or_assign and operator[] replacing it, emplace_hint placing an entry by its key
// whatever the hint. A key is never to be changed through an iterator: the order would break.
// An insertion before the end moves the entries after it, so a reader of entries in any order
// builds the whole map at once (from_entries) rather than inserting one by one.
class Metadata {
 public:
  using key_type = std::string;
  using mapped_type = MetadataValue;
  using value_type = std::pair<std::string, MetadataValue>;
  using Entries = std::vector<value_type>;
  using iterator = Entries::iterator;
  using const_iterator = Entries::const_iterator;
  using size_type = std::size_t;

  Metadata() = default;
  // Of entries with equal keys the first stays, as std::map's list constructor keeps it. The
  // list holds std::map's entry type, so a list written for a map reads the same here.
  Metadata(std::initializer_list<std::pair<const std::string, MetadataValue>> entries);

  // The entries in any order; of equal keys the last stays, as a run of insert_or_assign over
  // them would leave it.
  static Metadata from_entries(Entries entries);

  // The same from `pairs` (a vector of key and value pairs, moved from), each value made by
  // `make(std::move(value))`. The order is found over the keys first, so each entry is moved
  // into place once, and the one allocation is the entries' own (for a few of them).
  template <class Pair, class Make>
  static Metadata from_pairs(std::vector<Pair>& pairs, Make&& make) {
    const std::size_t n = pairs.size();
    std::uint32_t few[kFewEntries];
    std::vector<std::uint32_t> many;
    if (n > kFewEntries) many.resize(n);
    const std::span<std::uint32_t> order(n > kFewEntries ? many.data() : few, n);
    sort_positions(order, [&](std::uint32_t i) -> std::string_view { return pairs[i].first; });
    Metadata out;
    out.entries_.reserve(n);
    for (std::size_t k = 0; k < n; ++k) {
      Pair& pair = pairs[order[k]];
      if (k + 1 < n && pairs[order[k + 1]].first == pair.first) continue;  // a later one of the key
      out.entries_.emplace_back(std::move(pair.first), make(std::move(pair.second)));
    }
    return out;
  }

  // What a reader of a map form fills where it would call insert_or_assign, entry by entry in
  // the order read, for from_entries to sort at once: a map sent in reverse order then costs
  // n log n, not a move of the entries after each one.
  struct Gathered {
    Entries entries;
    void insert_or_assign(std::string key, MetadataValue value) { entries.emplace_back(std::move(key), std::move(value)); }
  };

  iterator begin() { return entries_.begin(); }
  iterator end() { return entries_.end(); }
  const_iterator begin() const { return entries_.begin(); }
  const_iterator end() const { return entries_.end(); }
  const_iterator cbegin() const { return entries_.cbegin(); }
  const_iterator cend() const { return entries_.cend(); }
  size_type size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  void reserve(size_type count) { entries_.reserve(count); }
  void clear() { entries_.clear(); }

  iterator find(std::string_view key);
  const_iterator find(std::string_view key) const;
  bool contains(std::string_view key) const { return find(key) != end(); }
  size_type count(std::string_view key) const { return contains(key) ? 1 : 0; }
  // Throws std::out_of_range when the key is absent, as std::map::at does.
  MetadataValue& at(std::string_view key);
  const MetadataValue& at(std::string_view key) const;
  MetadataValue& operator[](std::string_view key) { return try_emplace(std::string(key)).first->second; }

  std::pair<iterator, bool> insert(value_type entry) {
    return try_emplace(std::move(entry.first), std::move(entry.second));
  }
  template <class... Args>
  std::pair<iterator, bool> try_emplace(std::string key, Args&&... args) {
    const iterator at = lower_bound(key);
    if (at != end() && at->first == key) return {at, false};
    return {entries_.emplace(at, std::piecewise_construct, std::forward_as_tuple(std::move(key)),
                             std::forward_as_tuple(std::forward<Args>(args)...)),
            true};
  }
  template <class Key, class Value>
  std::pair<iterator, bool> emplace(Key&& key, Value&& value) {
    return try_emplace(std::string(std::forward<Key>(key)), std::forward<Value>(value));
  }
  // At the hint when the key belongs there (no search), else where it belongs; an entry with
  // the key already there stays. Like any insertion, it invalidates the iterators after it.
  template <class Key, class Value>
  iterator emplace_hint(const_iterator hint, Key&& key, Value&& value) {
    std::string text(std::forward<Key>(key));
    const bool fits = (hint == begin() || std::prev(hint)->first < text) && (hint == end() || text < hint->first);
    if (!fits) return try_emplace(std::move(text), std::forward<Value>(value)).first;
    return entries_.emplace(hint, std::move(text), std::forward<Value>(value));
  }
  std::pair<iterator, bool> insert_or_assign(std::string key, MetadataValue value);

  iterator erase(const_iterator at) { return entries_.erase(at); }
  iterator erase(const_iterator first, const_iterator last) { return entries_.erase(first, last); }
  size_type erase(std::string_view key);

  friend bool operator==(const Metadata& a, const Metadata& b) { return a.entries_ == b.entries_; }

 private:
  // Up to this many entries are ordered by insertion, which needs no buffer; more by
  // std::stable_sort, whose buffer costs an allocation but whose time grows as n log n.
  static constexpr std::size_t kFewEntries = 16;

  // Fills `order` with 0..n-1 in ascending order of key(i), equal keys in ascending i.
  template <class Key>
  static void sort_positions(std::span<std::uint32_t> order, Key&& key) {
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = static_cast<std::uint32_t>(i);
    const auto below = [&](std::uint32_t a, std::uint32_t b) { return key(a) < key(b); };
    if (std::is_sorted(order.begin(), order.end(), below)) return;
    if (order.size() > kFewEntries) {
      std::stable_sort(order.begin(), order.end(), below);
      return;
    }
    for (std::size_t i = 1; i < order.size(); ++i) {
      const std::uint32_t moving = order[i];
      std::size_t at = i;
      for (; at > 0 && below(moving, order[at - 1]); --at) order[at] = order[at - 1];
      order[at] = moving;
    }
  }

  // The first entry whose key is not below `key`; the end when every key is.
  iterator lower_bound(std::string_view key);

  Entries entries_;
};

}  // namespace dravolumen::core
