#include "core/base/hex.hpp"

#include <fmt/format.h>

namespace dravolumen::core {
namespace {

constexpr char kDigits[] = "0123456789abcdef";

int digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

void append_hex(std::string& out, ByteView bytes) {
  const std::size_t at = out.size();
  out.resize(at + bytes.size() * 2);
  char* digit = out.data() + at;
  for (std::uint8_t b : bytes) {
    *digit++ = kDigits[b >> 4];
    *digit++ = kDigits[b & 0x0f];
  }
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
    const int hi = digit_value(text[i]);
    const int lo = digit_value(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
  }
  return out;
}

bool from_hex_into(std::string_view text, std::span<std::uint8_t> out) {
  if (text.size() != 2 * out.size()) return false;
  for (std::size_t i = 0; i < out.size(); ++i) {
    const int hi = digit_value(text[2 * i]);
    const int lo = digit_value(text[2 * i + 1]);
    if ((hi | lo) < 0) return false;
    out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return true;
}

std::expected<Bytes, std::string> decode_hex(std::string_view text) {
  if (text.size() % 2 != 0) return std::unexpected(std::string("Odd number of digits"));
  Bytes out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    for (std::size_t j = i; j < i + 2; ++j) {
      if (digit_value(text[j]) >= 0) continue;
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
    out.push_back(static_cast<std::uint8_t>(digit_value(text[i]) << 4 | digit_value(text[i + 1])));
  }
  return out;
}

}  // namespace dravolumen::core
