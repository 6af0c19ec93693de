/*
 * Compares metadata values by content; different alternatives are unequal, so Int 1 does not equal
 * Float 1.0.
 */
#include "core/model/metadata_value.hpp"

#include <bit>

namespace dravolumen::core {

bool operator==(const MetadataValue& a, const MetadataValue& b) {
  if (a.value.index() != b.value.index()) return false;
  if (const double* x = std::get_if<double>(&a.value)) {
    // By bits, 0.0 and -0.0 differ although == on doubles calls them equal.
    return std::bit_cast<std::uint64_t>(*x) == std::bit_cast<std::uint64_t>(std::get<double>(b.value));
  }
  return a.value == b.value;
}

}  // namespace dravolumen::core
