#pragma once

#include <string>
#include <utility>
#include <string_view>

#include <boost/json/value.hpp>
#include <gtest/gtest.h>

#include "core/bytes.hpp"
#include "core/hex.hpp"
#include "core/ids.hpp"
#include "core/json.hpp"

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

// The value tree of a JSON text that the test knows to be valid; a parse failure fails the test.
inline boost::json::value parsed(std::string_view text) {
  auto result = json::parse(text);
  EXPECT_TRUE(result.has_value()) << text << ": " << result.error().text();
  return result ? std::move(*result) : boost::json::value{};
}

// A JSON array of `n` copies of `element`.
inline std::string repeated(std::size_t n, std::string_view element) {
  std::string out = "[";
  for (std::size_t i = 0; i < n; ++i) {
    if (i > 0) out += ',';
    out += element;
  }
  return out + "]";
}

}  // namespace dravolumen::core::testing
