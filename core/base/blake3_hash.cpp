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

namespace {

// BLAKE3 detects the CPU's SIMD features on its first hash and caches them in a plain global
// of its own, so the first hashes of two threads at once both write it: a data race (harmless
// on x86, still undefined, and reported by ThreadSanitizer). One hash during static
// initialisation, before main can start a thread, leaves every later hash a reader of it.
[[maybe_unused]] const bool kBlake3CpuFeaturesDetected = [] {
  (void)blake3(ByteView{});
  return true;
}();

}  // namespace

}  // namespace dravolumen::core
