#include "core/base/blake3_hash.hpp"

#include <blake3.h>

namespace dravolumen::core {

Hash32 blake3(ByteView bytes) {
  blake3_hasher hasher;
  blake3_hasher_init(&hasher);
  blake3_hasher_update(&hasher, bytes.data(), bytes.size());
  Hash32 out;
  blake3_hasher_finalize(&hasher, out.data(), out.size());
  return out;
}

Hash32 blake3_pair(const Hash32& left, const Hash32& right) {
  std::array<std::uint8_t, 64> block;
  std::copy(left.begin(), left.end(), block.begin());
  std::copy(right.begin(), right.end(), block.begin() + 32);
  return blake3(block);
}

}  // namespace dravolumen::core
