#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/base/bytes.hpp"

namespace dravolumen::core {

namespace hex_detail {
// The value of every byte read as a hexadecimal digit of either case, -1 for the others.
inline constexpr std::array<std::int8_t, 256> kDigitValues = [] {
  std::array<std::int8_t, 256> values{};
  for (int c = 0; c < 256; ++c) {
    values[c] = c >= '0' && c <= '9'   ? static_cast<std::int8_t>(c - '0')
                : c >= 'a' && c <= 'f' ? static_cast<std::int8_t>(c - 'a' + 10)
                : c >= 'A' && c <= 'F' ? static_cast<std::int8_t>(c - 'A' + 10)
                                       : std::int8_t{-1};
  }
  return values;
}();

// Every byte as the first and as the second digit of a pair: its value where the pair's byte
// takes it, or 0x100 for a byte that is no digit, so that a pair is one OR and a fault one bit
// whatever the pairs around it.
inline constexpr std::array<std::uint16_t, 256> kHighDigits = [] {
  std::array<std::uint16_t, 256> values{};
  for (int c = 0; c < 256; ++c) {
    values[c] = kDigitValues[c] < 0 ? std::uint16_t{0x100} : static_cast<std::uint16_t>(kDigitValues[c] << 4);
  }
  return values;
}();
inline constexpr std::array<std::uint16_t, 256> kLowDigits = [] {
  std::array<std::uint16_t, 256> values{};
  for (int c = 0; c < 256; ++c) {
    values[c] = kDigitValues[c] < 0 ? std::uint16_t{0x100} : static_cast<std::uint16_t>(kDigitValues[c]);
  }
  return values;
}();
}  // namespace hex_detail

// The byte that the digits `high` and `low` (either case) write, or a value above 0xFF when
// either is no digit: ids are read a pair at a time and checked once at their end.
inline unsigned hex_pair_value(char high, char low) {
  return hex_detail::kHighDigits[static_cast<unsigned char>(high)] |
         hex_detail::kLowDigits[static_cast<unsigned char>(low)];
}

// The value of `c` as a hexadecimal digit of either case, or -1: one table look-up, for the
// id and hash readers on hot paths.
inline int hex_digit_value(char c) { return hex_detail::kDigitValues[static_cast<unsigned char>(c)]; }

// Lower-case hexadecimal, two digits per byte.
std::string to_hex(ByteView bytes);
void append_hex(std::string& out, ByteView bytes);
// The same digits written to `out`, which has room for 2 * bytes.size() characters.
void write_hex(ByteView bytes, char* out);

// Reads hexadecimal digits of either case; nothing on an odd length or a non-digit.
std::optional<Bytes> from_hex(std::string_view text);

// Reads exactly 2 * out.size() hexadecimal digits of either case into `out`, allocating
// nothing (ids and hashes on hot paths). False on any other length or a non-digit; `out` is
// then unspecified.
bool from_hex_into(std::string_view text, std::span<std::uint8_t> out);

// Reads hexadecimal digits of either case, failing with the text callers show: "Odd number of
// digits" for an odd length (checked first), else "Invalid character '{c}' at position {i}" for
// the first byte that is no digit, i its byte offset and c that byte read as the code point of
// the same number (so a non-ASCII byte shows as one Latin-1 character).
std::expected<Bytes, std::string> decode_hex(std::string_view text);

}  // namespace dravolumen::core
