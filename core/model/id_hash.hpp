#pragma once

// Hashers for the keys of the engine's tables and stores. UUID keys are hashed through
// Boost's hash of the 16 bytes; the engine mixes a per-table random seed on top (see
// sharded_map.hpp), so no table's layout can be steered by chosen ids.

#include <cstddef>
#include <cstring>

#include <boost/container_hash/hash.hpp>
#include <boost/uuid/uuid_hash.hpp>

#include "core/base/blake3_hash.hpp"
#include "core/model/ids.hpp"

namespace dravolumen::core {

struct SessionIdHash {
  std::size_t operator()(const SessionId& id) const noexcept { return boost::hash<Uuid>{}(id.uuid); }
};

struct SliceIdHash {
  std::size_t operator()(const SliceId& id) const noexcept { return boost::hash<Uuid>{}(id.uuid); }
};

// A 32-byte digest: its first word is already uniform.
struct Hash32Hash {
  std::size_t operator()(const Hash32& hash) const noexcept {
    std::size_t h;
    std::memcpy(&h, hash.data(), sizeof h);
    return h;
  }
};

}  // namespace dravolumen::core
