#pragma once

// The in-memory store of payload content beside the vertex store: buffers keyed by their
// 32-byte digest. The engine installs an empty one at start; dehydration reads its total size.
// Thread-safe; one reader-writer lock over the whole table.

#include <cstdint>
#include <optional>
#include <shared_mutex>
#include <unordered_map>

#include "core/base/blake3_hash.hpp"
#include "core/base/bytes.hpp"
#include "core/model/id_hash.hpp"

namespace dravolumen::core {

class PayloadStore {
 public:
  // Stores `bytes` under `hash`, replacing an earlier buffer under the same key.
  void put(const Hash32& hash, Bytes bytes);
  // A copy of the buffer, or none.
  std::optional<Bytes> get(const Hash32& hash) const;
  // The sum of the lengths of all stored buffers; 0 when empty.
  std::uint64_t total_bytes() const;

 private:
  mutable std::shared_mutex mutex_;
  std::unordered_map<Hash32, Bytes, Hash32Hash> buffers_;
};

}  // namespace dravolumen::core
