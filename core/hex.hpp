#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/bytes.hpp"

namespace dravolumen::core {

// Lower-case hexadecimal, two digits per byte.
std::string to_hex(ByteView bytes);
void append_hex(std::string& out, ByteView bytes);

// Reads hexadecimal digits of either case; nothing on an odd length or a non-digit.
std::optional<Bytes> from_hex(std::string_view text);

}  // namespace dravolumen::core
