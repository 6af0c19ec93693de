/*
 * Decodes, checks and repairs UTF-8, with decode_utf8 as the single judge of what is well-formed.
 * The checker and the replacer hand it the rest of the text and advance by the length it returns,
 * which is at least 1 even for a fault, so their loops end. The backward search looks at bit
 * patterns alone and validates nothing.
 */
#include "core/base/utf8.hpp"

#include <cstdint>
#include <cstring>

namespace dravolumen::core {

Utf8Sequence decode_utf8(std::string_view text) {
  const auto lead = static_cast<std::uint8_t>(text[0]);
  if (lead < 0x80) return {1, lead, true};
  std::size_t continuations;
  char32_t code_point;
  std::uint8_t low = 0x80;  // bounds of the first continuation byte, narrower after some leads
  std::uint8_t high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    continuations = 1;
    code_point = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    continuations = 2;
    code_point = lead & 0x0F;
    if (lead == 0xE0) low = 0xA0;   // overlong
    if (lead == 0xED) high = 0x9F;  // surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    continuations = 3;
    code_point = lead & 0x07;
    if (lead == 0xF0) low = 0x90;   // overlong
    if (lead == 0xF4) high = 0x8F;  // above U+10FFFF
  } else {
    // The default length of 1 makes a caller step over just this byte.
    return {};  // a continuation byte, C0, C1 or F5 to FF: no sequence starts here
  }
  std::size_t i = 1;
  for (; i <= continuations && i < text.size(); ++i) {
    const auto b = static_cast<std::uint8_t>(text[i]);
    // The offending byte stays uncounted, since it may start the next sequence: E2 82 41 yields
    // length 2, and 41 is then decoded by itself.
    if (b < low || b > high) break;
    // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
    code_point = (code_point << 6) | (b & 0x3F);
    low = 0x80;
    high = 0xBF;
  }
  // Text that ends mid-sequence also lands here, with i equal to its size.
  if (i != continuations + 1) return {i, kReplacementCharacter, false};
  return {i, code_point, true};
}

std::optional<std::size_t> first_invalid_utf8(std::string_view text) {
  const char* p = text.data();
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    // Eight ASCII bytes at a time: the common case for ids, keys and names.
    if (i + 8 <= n) {
      // Copied because p + i may be unaligned; the mask tests every byte's top bit, so byte order
      // does not matter.
      std::uint64_t word;
      std::memcpy(&word, p + i, 8);
      if ((word & 0x8080808080808080ULL) == 0) {
        i += 8;
        continue;
      }
    }
    if (static_cast<std::uint8_t>(p[i]) < 0x80) {
      ++i;
      continue;
    }
    const Utf8Sequence sequence = decode_utf8(text.substr(i));
    if (!sequence.valid) return i;
    i += sequence.length;
  }
  return std::nullopt;
}

std::optional<std::size_t> first_invalid_utf8(ByteView bytes) {
  return first_invalid_utf8(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

bool is_valid_utf8(std::string_view text) { return !first_invalid_utf8(text); }

bool is_valid_utf8(ByteView bytes) { return !first_invalid_utf8(bytes); }

std::string replace_invalid_utf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const Utf8Sequence sequence = decode_utf8(text.substr(i));
    if (sequence.valid) {
      out.append(text.substr(i, sequence.length));
    } else {
      out.append(kReplacementCharacterUtf8);
    }
    i += sequence.length;
  }
  return out;
}

std::size_t utf8_sequence_start_before(std::string_view text, std::size_t end) {
  // An `end` of 0 would wrap around here, hence the precondition.
  std::size_t pos = end - 1;
  while (pos > 0 && (static_cast<std::uint8_t>(text[pos]) & 0xC0) == 0x80) --pos;
  return pos;
}

}  // namespace dravolumen::core
