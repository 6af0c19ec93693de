#include "core/base/hex.hpp"

#include <cstring>

#include <fmt/format.h>

namespace dravolumen::core {
namespace {

// The two digits of every byte value, one copy per byte written.
constexpr std::array<char, 512> kHexPairs = [] {
  constexpr char kDigits[] = "0123456789abcdef";
  std::array<char, 512> pairs{};
  for (int b = 0; b < 256; ++b) {
    pairs[2 * b] = kDigits[b >> 4];
    pairs[2 * b + 1] = kDigits[b & 0x0f];
  }
  return pairs;
}();

}  // namespace

void write_hex(ByteView bytes, char* out) {
  // Ids and hashes, 16 or 32 bytes, are most of what is written: unrolled, the loop's own
  // steps stop costing as much as the copies.
#pragma GCC unroll 8
  for (std::uint8_t b : bytes) {
    std::memcpy(out, &kHexPairs[2 * b], 2);
    out += 2;
  }
}

void append_hex(std::string& out, ByteView bytes) {
  const std::size_t at = out.size();
  out.resize(at + bytes.size() * 2);
  write_hex(bytes, out.data() + at);
}

std::string to_hex(ByteView bytes) {
  std::string out;
  append_hex(out, bytes);
  return out;
}

std::optional<Bytes> from_hex(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  Bytes out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int hi = hex_digit_value(text[i]);
    const int lo = hex_digit_value(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
  }
  return out;
}

bool from_hex_into(std::string_view text, std::span<std::uint8_t> out) {
  if (text.size() != 2 * out.size()) return false;
  // Well-formed digits are the common case: every pair is read, and a fault is looked for
  // once, at the end.
  unsigned faults = 0;
#pragma GCC unroll 8
  for (std::size_t i = 0; i < out.size(); ++i) {
    const unsigned pair = hex_pair_value(text[2 * i], text[2 * i + 1]);
    faults |= pair;
    out[i] = static_cast<std::uint8_t>(pair);
  }
  return faults <= 0xFF;
}

std::expected<Bytes, std::string> decode_hex(std::string_view text) {
  if (text.size() % 2 != 0) return std::unexpected(std::string("Odd number of digits"));
  Bytes out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    for (std::size_t j = i; j < i + 2; ++j) {
      if (hex_digit_value(text[j]) >= 0) continue;
      const auto byte = static_cast<unsigned char>(text[j]);
      std::string shown;
      if (byte < 0x80) {
        shown.push_back(static_cast<char>(byte));
      } else {
        shown.push_back(static_cast<char>(0xC0 | byte >> 6));
        shown.push_back(static_cast<char>(0x80 | (byte & 0x3F)));
      }
      return std::unexpected(fmt::format("Invalid character '{}' at position {}", shown, j));
    }
    out.push_back(static_cast<std::uint8_t>(hex_digit_value(text[i]) << 4 | hex_digit_value(text[i + 1])));
  }
  return out;
}

}  // namespace dravolumen::core
