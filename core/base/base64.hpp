#pragma once

// Standard base64 (alphabet A-Z a-z 0-9 + /, "=" padding), as the signing provider speaks it.

#include <expected>
#include <string>
#include <string_view>

#include "core/base/bytes.hpp"

namespace dravolumen::core {

// Padded standard base64 of `bytes`; the empty text for no bytes.
std::string encode_base64(ByteView bytes);

// Reads only canonical padded text: a length that is a multiple of 4, alphabet characters,
// at most two "=" and only at the end, and zero bits after the last byte, so that every byte
// string has exactly one text. Failures: "invalid length {n}", "invalid character '{c}' at
// position {i}", "invalid padding", "non-canonical trailing bits".
std::expected<Bytes, std::string> decode_base64(std::string_view text);

}  // namespace dravolumen::core
