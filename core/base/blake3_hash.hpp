#pragma once

#include <array>
#include <cstdint>

#include "core/base/bytes.hpp"

namespace dravolumen::core {

using Hash32 = std::array<std::uint8_t, 32>;

// Plain BLAKE3-256: no key, no context string, 32 bytes of output.
Hash32 blake3(ByteView bytes);

// BLAKE3 over the 64 bytes left ‖ right, the parent step of the Merkle tree.
Hash32 blake3_pair(const Hash32& left, const Hash32& right);

}  // namespace dravolumen::core
