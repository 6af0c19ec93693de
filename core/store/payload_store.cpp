/*
 * A hash table of byte buffers in which writers hold the lock exclusively and readers share it.
 */
#include "core/store/payload_store.hpp"

#include <mutex>

namespace dravolumen::core {

void PayloadStore::put(const Hash32& hash, Bytes bytes) {
  std::unique_lock lock(mutex_);
  buffers_.insert_or_assign(hash, std::move(bytes));
}

std::optional<Bytes> PayloadStore::get(const Hash32& hash) const {
  std::shared_lock lock(mutex_);
  auto it = buffers_.find(hash);
  if (it == buffers_.end()) return std::nullopt;
  // The copy is made before the lock is released, so a later put cannot alter it.
  return it->second;
}

std::uint64_t PayloadStore::total_bytes() const {
  std::shared_lock lock(mutex_);
  std::uint64_t total = 0;
  // Visits each buffer under one shared lock.
  for (const auto& [hash, bytes] : buffers_) total += bytes.size();
  return total;
}

}  // namespace dravolumen::core
