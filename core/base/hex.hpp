#pragma once

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/base/bytes.hpp"

namespace dravolumen::core {

// Lower-case hexadecimal, two digits per byte.
std::string to_hex(ByteView bytes);
void append_hex(std::string& out, ByteView bytes);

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
