#pragma once

// A concurrent hash map split into shards, each an open-addressing hash table
// (boost::unordered_flat_map: no allocation per entry, one probe for most lookups) behind its
// own mutex, which spins briefly before it sleeps: by default a shared one, or an exclusive one
// for a map that is written far more than it is read, whose writers then take one atomic
// exchange each way instead of the shared mutex's bookkeeping. A key lives in exactly one shard;
// operations on one key take that shard's lock only, so keys in different shards never
// contend. Walks (size, for_each, erase_if, values) lock one shard at a time and never two at
// once: they see no snapshot across shards.
//
// Callbacks run with the shard lock held: they must not call back into the same map, take
// another lock that may be held while this one is awaited, or block. Pointers they receive
// are valid only inside the callback (an insert may move entries).

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <random>
#include <shared_mutex>
#include <utility>
#include <vector>

#include <boost/unordered/unordered_flat_map.hpp>

#include "core/base/spinning_mutex.hpp"

namespace dravolumen::core {

template <typename Key, typename Value, typename Hash = std::hash<Key>, std::size_t kShards = 32,
          typename Mutex = SpinningMutex<std::shared_mutex>>
class ShardedMap {
  static_assert((kShards & (kShards - 1)) == 0, "shard count must be a power of two");
  // Readers share the shard where the mutex lets them, else they take it whole.
  using ReadLock = std::conditional_t<requires(Mutex& m) { m.lock_shared(); }, std::shared_lock<Mutex>,
                                      std::unique_lock<Mutex>>;

 public:
  using Map = boost::unordered_flat_map<Key, Value, Hash>;

  // Each map draws its own seed, which picks the shard of a key together with its hash.
  ShardedMap() : seed_(std::random_device{}() | (std::uint64_t{std::random_device{}()} << 32)) {}
  ShardedMap(const ShardedMap&) = delete;
  ShardedMap& operator=(const ShardedMap&) = delete;

  // Inserts or replaces; returns true when the key was new.
  bool insert_or_assign(const Key& key, Value value) {
    Shard& s = shard(key);
    std::unique_lock lock(s.mutex);
    return s.map.insert_or_assign(key, std::move(value)).second;
  }

  // A copy of the value under `key`, first inserting make() when the key is absent.
  template <typename Make>
  Value get_or_insert(const Key& key, Make&& make) {
    if (auto found = get(key)) return std::move(*found);
    Shard& s = shard(key);
    std::unique_lock lock(s.mutex);
    auto [it, added] = s.map.try_emplace(key);
    if (added) it->second = std::forward<Make>(make)();
    return it->second;
  }

  // A copy of the value, or none.
  std::optional<Value> get(const Key& key) const {
    const Shard& s = shard(key);
    ReadLock lock(s.mutex);
    auto it = s.map.find(key);
    if (it == s.map.end()) return std::nullopt;
    return it->second;
  }

  bool contains(const Key& key) const {
    const Shard& s = shard(key);
    ReadLock lock(s.mutex);
    return s.map.find(key) != s.map.end();
  }

  // Removes the key; returns the removed value, if any (it is destroyed outside the lock).
  std::optional<Value> erase(const Key& key) {
    std::optional<Value> removed;
    Shard& s = shard(key);
    std::unique_lock lock(s.mutex);
    auto it = s.map.find(key);
    if (it == s.map.end()) return removed;
    removed.emplace(std::move(it->second));
    s.map.erase(it);
    return removed;
  }

  // f(const Value*) under the shard's read lock; the pointer is null when the key is absent.
  template <typename F>
  decltype(auto) read(const Key& key, F&& f) const {
    const Shard& s = shard(key);
    ReadLock lock(s.mutex);
    auto it = s.map.find(key);
    return std::forward<F>(f)(it == s.map.end() ? nullptr : &it->second);
  }

  // f(Value*) under the shard's write lock; the pointer is null when the key is absent.
  template <typename F>
  decltype(auto) write(const Key& key, F&& f) {
    Shard& s = shard(key);
    std::unique_lock lock(s.mutex);
    auto it = s.map.find(key);
    return std::forward<F>(f)(it == s.map.end() ? nullptr : &it->second);
  }

  // f(Value&, bool added) under the shard's write lock on the value under `key`, a
  // default-constructed one put in first when the key is absent (added is then true); the entry
  // is removed when f returns false.
  template <typename F>
  void modify(const Key& key, F&& f) {
    Shard& s = shard(key);
    std::unique_lock lock(s.mutex);
    auto [it, added] = s.map.try_emplace(key);
    if (!std::forward<F>(f)(it->second, added)) s.map.erase(it);
  }

  // The number of entries, adding up one shard at a time.
  std::size_t size() const {
    std::size_t total = 0;
    for (const Shard& s : shards_) {
      ReadLock lock(s.mutex);
      total += s.map.size();
    }
    return total;
  }

  // f(const Key&, const Value&) for every entry, shard by shard under each read lock.
  template <typename F>
  void for_each(F&& f) const {
    for (const Shard& s : shards_) {
      ReadLock lock(s.mutex);
      for (const auto& [key, value] : s.map) f(key, value);
    }
  }

  // Copies of all values in walk order (shard order, then each shard's table order).
  std::vector<Value> values() const {
    std::vector<Value> out;
    for_each([&](const Key&, const Value& value) { out.push_back(value); });
    return out;
  }

  // Removes every entry for which pred(key, value) holds, shard by shard under each write
  // lock; returns how many were removed.
  template <typename Pred>
  std::size_t erase_if(Pred&& pred) {
    std::size_t removed = 0;
    for (Shard& s : shards_) {
      std::unique_lock lock(s.mutex);
      removed += boost::unordered::erase_if(s.map, [&](const auto& entry) { return pred(entry.first, entry.second); });
    }
    return removed;
  }

 private:
  // A cache line (or more) per shard: threads working in different shards share no line.
  struct alignas(64) Shard {
    mutable Mutex mutex;
    Map map;
  };

  std::size_t shard_index(const Key& key) const {
    // A multiplicative mix of the key's hash and the map's seed: the top bits pick the shard,
    // so shard choice does not correlate with the bucket choice inside the shard.
    const std::uint64_t h = (static_cast<std::uint64_t>(Hash{}(key)) ^ seed_) * 0x9e3779b97f4a7c15ULL;
    return static_cast<std::size_t>(h >> 40) & (kShards - 1);
  }
  Shard& shard(const Key& key) { return shards_[shard_index(key)]; }
  const Shard& shard(const Key& key) const { return shards_[shard_index(key)]; }

  std::uint64_t seed_;
  std::array<Shard, kShards> shards_;
};

}  // namespace dravolumen::core
