#pragma once

#include <string>
#include <utility>
#include <string_view>

#include <boost/json/value.hpp>
#include <gtest/gtest.h>

#include "core/base/bytes.hpp"
#include "core/base/hex.hpp"
#include "core/model/ids.hpp"
#include "core/codec/json.hpp"
#include "core/model/vertex.hpp"

namespace dravolumen::core::testing {

// Metadata of maps nested `levels` deep around `inner`: {"k": Object {"k": ... inner}}.
inline Metadata nested_metadata(std::size_t levels, MetadataValue inner = MetadataNull{}) {
  MetadataValue value = std::move(inner);
  for (std::size_t i = 1; i < levels; ++i) {
    MetadataObject map;
    map.emplace("k", std::move(value));
    value = MetadataValue(std::move(map));
  }
  Metadata top;
  top.emplace("k", std::move(value));
  return top;
}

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

// The genesis vertex whose canonical bytes and id are the reference example: no parents,
// timestamp 1700000000000000000, the anonymous agent, SessionStart, no payload or metadata.
inline Vertex genesis_example() {
  return Vertex::make(event::SessionStart{}, {}, Did(std::string(kAnonymousAgent)), std::nullopt, {},
                      Timestamp{1700000000000000000ULL});
}

// Its reference child: one parent, no agent, SessionEnd Success, payload hash 0..31 of size
// 1024, metadata b → Float 1.5 then a → Int -2 (added out of key order on purpose).
inline Vertex child_example(const VertexId& parent) {
  PayloadRef payload;
  for (int i = 0; i < 32; ++i) payload.hash[i] = static_cast<std::uint8_t>(i);
  payload.size = 1024;
  Metadata metadata;
  metadata.emplace("b", 1.5);
  metadata.emplace("a", std::int64_t{-2});
  return Vertex::make(event::SessionEnd{outcome::Success{}}, {parent}, std::nullopt, payload,
                      std::move(metadata), Timestamp{1700000000000000001ULL});
}

}  // namespace dravolumen::core::testing
