#pragma once

#include <string>
#include <string_view>

#include "core/bytes.hpp"
#include "core/hex.hpp"
#include "core/ids.hpp"

namespace dravolumen::core::testing {

// Hex with any spacing or "·" separators removed, as byte listings are easiest to read.
inline Bytes hex_bytes(std::string_view spaced) {
  std::string digits;
  for (char c : spaced) {
    if (std::isxdigit(static_cast<unsigned char>(c))) digits.push_back(c);
  }
  return *from_hex(digits);
}

inline VertexId vertex_id_from_hex(std::string_view hex) {
  VertexId id;
  const Bytes b = *from_hex(hex);
  std::copy(b.begin(), b.end(), id.bytes.begin());
  return id;
}

inline VertexId id_filled(std::uint8_t byte) {
  VertexId id;
  id.bytes.fill(byte);
  return id;
}

}  // namespace dravolumen::core::testing
