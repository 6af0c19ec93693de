#pragma once

// An open-addressing hash table (a boost::unordered_flat_set or _map) that grows without a
// pause: when it is full, a table of twice the room takes its place for every insert, and the
// elements of the full one move over a few at each insert that follows, so no single insert
// rehashes more than that. A session's tables grow under its write lock, where a rehash of
// 100,000 ids stopped every writer of the session for tens of milliseconds.
//
// Invariant: every element sits in exactly one of the two tables. The one being emptied takes
// no inserts, and it is empty before the other can fill: each insert moves kMovesPerInsert of
// its elements, and the new table has room for twice what the full one held. Lookups ask the
// newer table first and the older one only while it holds anything.
//
// Pointers to elements stay valid until the next insert (an element may move at any insert);
// an erase leaves the others where they are. Not thread-safe: the owner's lock guards it.

#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <utility>

namespace dravolumen::core {

// 32 bits of a 64-bit hash, kept in an element that stands for an item kept elsewhere, so
// that the table can hash its elements as it grows without reading the items.
constexpr std::uint32_t hash_tag(std::size_t hash) noexcept {
  return static_cast<std::uint32_t>(hash ^ (hash >> 32));
}

// Such an element: the item's hash_tag and where the item is kept, 8 bytes. Its table hashes
// it by the tag alone, and two elements are one when they name one place (no two items share
// one), so `place` may follow its item where it moves. A lookup by the item itself compares
// the item only where the tags agree (the table's own hash and key equality say how).
struct TaggedPlace {
  std::uint32_t tag;
  mutable std::uint32_t place;
};

template <typename Table>
class IncrementalFlatTable {
 public:
  using key_type = typename Table::key_type;
  using value_type = typename Table::value_type;
  // Const for a set, whose elements are their keys.
  using pointer = decltype(&*std::declval<typename Table::iterator>());
  using const_pointer = const value_type*;
  // Elements moved from the older table at each insert; with the new table's room doubled,
  // 2 is the least that empties the older one before the newer fills.
  static constexpr std::size_t kMovesPerInsert = 2;

  IncrementalFlatTable() : IncrementalFlatTable(Table()) {}
  // Takes the (empty) table's hash function and key equality, which may carry state.
  explicit IncrementalFlatTable(Table table)
      : live_(std::move(table)), draining_(empty_like(live_)), cursor_(draining_.end()) {}
  // A copy holds every element in one table.
  IncrementalFlatTable(const IncrementalFlatTable& other)
      : live_(other.live_), draining_(empty_like(live_)), cursor_(draining_.end()) {
    for (const value_type& value : other.draining_) live_.insert(value);
  }
  // The next element to move is the first the older table holds: those before it have moved.
  IncrementalFlatTable(IncrementalFlatTable&& other) noexcept
      : live_(std::move(other.live_)), draining_(std::move(other.draining_)), cursor_(draining_.begin()) {
    other.release_draining();
  }
  IncrementalFlatTable& operator=(IncrementalFlatTable other) noexcept {
    live_ = std::move(other.live_);
    draining_ = std::move(other.draining_);
    cursor_ = draining_.begin();
    other.release_draining();
    return *this;
  }

  // The element equal to `key`, or null.
  template <typename K>
  pointer find(const K& key) {
    if (auto it = live_.find(key); it != live_.end()) return &*it;
    if (draining_.empty()) return nullptr;
    auto it = draining_.find(key);
    return it == draining_.end() ? nullptr : &*it;
  }
  template <typename K>
  const_pointer find(const K& key) const {
    return const_cast<IncrementalFlatTable*>(this)->find(key);
  }
  template <typename K>
  bool contains(const K& key) const {
    return find(key) != nullptr;
  }

  // Inserts `value` unless an equal key is there; the element and whether it was inserted.
  // `key` is the key of `value`, for the lookup in the older table.
  template <typename K, typename V>
  std::pair<pointer, bool> insert(const K& key, V&& value) {
    if (pointer there = existing_or_room(key)) return {there, false};
    return settled(live_.insert(std::forward<V>(value)));
  }
  // For a set whose elements are their own keys.
  std::pair<pointer, bool> insert(const value_type& value)
    requires std::is_same_v<key_type, value_type>
  {
    return insert(value, value);
  }
  // For a map: inserts (key, mapped built of `args`) unless the key is there.
  template <typename K, typename... Args>
  std::pair<pointer, bool> try_emplace(const K& key, Args&&... args) {
    if (pointer there = existing_or_room(key)) return {there, false};
    return settled(live_.try_emplace(key, std::forward<Args>(args)...));
  }

  // Inserts `value`, whose key the caller has just looked for in both tables and not found: for
  // elements that cannot be told equal by their own fields (an entry naming where its item is
  // kept), whose inserts would otherwise not see a duplicate.
  template <typename V>
  pointer insert_absent(V&& value) {
    if (live_.size() >= live_.max_load()) grow();
    return settled(live_.insert(std::forward<V>(value))).first;
  }

  // Removes the element equal to `key`, handing it to `last_look` first; whether there was one.
  template <typename K, typename F>
  bool erase(const K& key, F&& last_look) {
    if (auto it = live_.find(key); it != live_.end()) {
      last_look(*it);
      live_.erase(it);
      return true;
    }
    if (draining_.empty()) return false;
    auto it = draining_.find(key);
    if (it == draining_.end()) return false;
    last_look(*it);
    if (it == cursor_) ++cursor_;
    draining_.erase(it);
    if (draining_.empty()) release_draining();
    return true;
  }
  template <typename K>
  bool erase(const K& key) {
    return erase(key, [](const auto&) {});
  }

  std::size_t size() const { return live_.size() + draining_.size(); }
  bool empty() const { return size() == 0; }
  void clear() {
    live_.clear();
    release_draining();
  }

  // f(element) for every element, in no order callers may rely on.
  template <typename F>
  void for_each(F&& f) const {
    for (const value_type& value : live_) f(value);
    for (const value_type& value : draining_) f(value);
  }

 private:
  static Table empty_like(const Table& table) { return Table(0, table.hash_function(), table.key_eq()); }

  // The element equal to `key` when there is one; otherwise null, with room in live_ for one
  // more element.
  template <typename K>
  pointer existing_or_room(const K& key) {
    if (!draining_.empty()) {
      if (auto it = draining_.find(key); it != draining_.end()) return &*it;
    }
    if (live_.size() >= live_.max_load()) {
      if (auto it = live_.find(key); it != live_.end()) return &*it;
      grow();
    }
    return nullptr;
  }

  // After an insert into live_: a few elements move over. They never rehash live_ (move_some
  // stops short of its fill), so the inserted element stays where it is.
  template <typename It>
  std::pair<pointer, bool> settled(std::pair<It, bool> inserted) {
    if (inserted.second && !draining_.empty()) move_some();
    return {&*inserted.first, inserted.second};
  }

  // The full table starts to drain into one of twice its room.
  void grow() {
    if (!draining_.empty()) {
      // Only when erases lowered the fill boost allows the newer table (they may, where a probe
      // sequence overflowed a group) before the older one emptied: the rest moves now, and the
      // newer table rehashes as boost sees fit.
      for (auto it = cursor_; it != draining_.end(); ++it) live_.insert(std::move(*it));
      release_draining();
      if (live_.size() < live_.max_load()) return;
    }
    Table next = empty_like(live_);
    next.reserve(2 * live_.size() + 1);
    draining_ = std::exchange(live_, std::move(next));
    cursor_ = draining_.begin();
  }

  // Moves up to kMovesPerInsert elements into live_, short of filling it.
  void move_some() {
    for (std::size_t n = 0; n < kMovesPerInsert && cursor_ != draining_.end() && live_.size() < live_.max_load(); ++n) {
      auto at = cursor_++;
      live_.insert(std::move(*at));
      draining_.erase(at);
    }
    if (cursor_ == draining_.end()) release_draining();
  }

  // Frees the older table's room, at once rather than with the table.
  void release_draining() {
    draining_ = empty_like(live_);
    cursor_ = draining_.end();
  }

  Table live_;      // takes every insert
  Table draining_;  // the table before the last growth, empty unless it is being emptied
  typename Table::iterator cursor_;  // draining_'s next element to move
};

}  // namespace dravolumen::core
