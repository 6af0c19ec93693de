#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace dravolumen::core {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

// Immutable buffer shared by every copy that holds it (canonical bytes, signatures).
// Never changed after creation, so copies may be read on any thread without a lock.
using SharedBytes = std::shared_ptr<const Bytes>;

inline SharedBytes share_bytes(Bytes bytes) {
  return std::make_shared<const Bytes>(std::move(bytes));
}

}  // namespace dravolumen::core
