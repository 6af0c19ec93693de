#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/bytes.hpp"

// UTF-8 as every reader and writer of the system checks and walks it. Well-formed means the
// shortest form of a code point up to U+10FFFF that is not a surrogate (U+D800 to U+DFFF):
// overlong forms, surrogates and anything above U+10FFFF are ill-formed. Own code because the
// callers need what no library of the stack reports: the offset of the first fault and the
// maximal ill-formed prefix that one U+FFFD replaces.
namespace dravolumen::core {

inline constexpr char32_t kReplacementCharacter = 0xFFFD;
inline constexpr std::string_view kReplacementCharacterUtf8 = "\xEF\xBF\xBD";

// One sequence at the start of a text.
struct Utf8Sequence {
  // Well-formed: the sequence's bytes, 1 to 4. Ill-formed: the maximal prefix of a sequence
  // that stands there (at least 1 byte), the unit that one U+FFFD replaces.
  std::size_t length = 1;
  char32_t code_point = kReplacementCharacter;  // U+FFFD when ill-formed
  bool valid = false;

  friend bool operator==(const Utf8Sequence&, const Utf8Sequence&) = default;
};

// The sequence at the start of `text`, which must not be empty.
Utf8Sequence decode_utf8(std::string_view text);

// The offset of the first byte at which well-formed UTF-8 stops (the start of the ill-formed
// sequence), or none when all of it is well-formed.
std::optional<std::size_t> first_invalid_utf8(std::string_view text);
std::optional<std::size_t> first_invalid_utf8(ByteView bytes);

bool is_valid_utf8(std::string_view text);
bool is_valid_utf8(ByteView bytes);

// `text` with each maximal ill-formed prefix replaced by U+FFFD; well-formed text unchanged.
std::string replace_invalid_utf8(std::string_view text);

// The start of the last sequence of text[0, end), 0 < end <= text.size(): the last byte before
// `end` that is not a continuation byte (10xxxxxx), or 0.
std::size_t utf8_sequence_start_before(std::string_view text, std::size_t end);

}  // namespace dravolumen::core
