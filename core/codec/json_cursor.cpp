#include "core/codec/json_cursor.hpp"

#include <cstring>

namespace dravolumen::core::json {
namespace {

bool cursor_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

bool cursor_digit(char c) { return c >= '0' && c <= '9'; }

// Past the string that starts at `at` (its opening quote), escapes stepped over whole; null when
// the text ends inside it.
const char* cursor_past_string(const char* at, const char* end) {
  for (++at; at < end; ++at) {
    if (*at == '\\') {
      if (++at == end) return nullptr;
    } else if (*at == '"') {
      return at + 1;
    }
  }
  return nullptr;
}

// The digits an int64 always holds.
constexpr std::size_t kCursorMaxDigits = 18;

}  // namespace

void JsonCursor::skip_space() {
  while (at_ < end_ && cursor_space(*at_)) ++at_;
}

bool JsonCursor::at_end() {
  skip_space();
  return at_ == end_;
}

bool JsonCursor::take(char c) {
  skip_space();
  if (at_ == end_ || *at_ != c) return false;
  ++at_;
  return true;
}

bool JsonCursor::at(char c) {
  skip_space();
  return at_ != end_ && *at_ == c;
}

bool JsonCursor::take_literal(std::string_view word) {
  skip_space();
  if (static_cast<std::size_t>(end_ - at_) < word.size() || std::memcmp(at_, word.data(), word.size()) != 0) {
    return false;
  }
  // "nullx" is no literal: what follows must end the token.
  const char* after = at_ + word.size();
  if (after < end_ && !cursor_space(*after) && *after != ',' && *after != '}' && *after != ']') return false;
  at_ = after;
  return true;
}

std::optional<std::string_view> JsonCursor::plain_string() {
  skip_space();
  if (at_ == end_ || *at_ != '"') return std::nullopt;
  const char* begin = at_ + 1;
  const char* p = begin;
  // Eight bytes at a time while none of them can end the string or make it not plain; a word
  // that may hold one is looked at byte by byte.
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHighs = 0x8080808080808080ULL;
  const auto has_zero = [](std::uint64_t v) { return (v - kOnes) & ~v & kHighs; };
  while (end_ - p >= 8) {
    std::uint64_t word;
    std::memcpy(&word, p, 8);
    const std::uint64_t special = has_zero(word ^ (kOnes * '"')) | has_zero(word ^ (kOnes * '\\')) |
                                  ((word - kOnes * 0x20) & ~word & kHighs) | (word & kHighs);
    if (special != 0) break;
    p += 8;
  }
  for (; p < end_; ++p) {
    const auto c = static_cast<unsigned char>(*p);
    if (c == '"') {
      at_ = p + 1;
      return std::string_view(begin, static_cast<std::size_t>(p - begin));
    }
    if (c == '\\' || c < 0x20 || c >= 0x80) return std::nullopt;
  }
  return std::nullopt;
}

std::optional<JsonCursor::Integer> JsonCursor::plain_integer() {
  skip_space();
  const char* p = at_;
  const bool negative = p < end_ && *p == '-';
  if (negative) ++p;
  const char* digits = p;
  while (p < end_ && cursor_digit(*p)) ++p;
  const auto count = static_cast<std::size_t>(p - digits);
  if (count == 0 || count > kCursorMaxDigits) return std::nullopt;
  // Leading zeros are malformed, and "-0" may not read as an integer.
  if (*digits == '0' && (count > 1 || negative)) return std::nullopt;
  if (p < end_ && (*p == '.' || *p == 'e' || *p == 'E')) return std::nullopt;
  std::int64_t value = 0;
  for (const char* d = digits; d < p; ++d) value = value * 10 + (*d - '0');
  Integer read{negative ? -value : value, std::string_view(at_, static_cast<std::size_t>(p - at_))};
  at_ = p;
  return read;
}

std::optional<std::string_view> JsonCursor::value_text(std::size_t max_depth) {
  skip_space();
  const char* begin = at_;
  const char* p = at_;
  if (p == end_) return std::nullopt;
  if (*p == '"') {
    p = cursor_past_string(p, end_);
    if (p == nullptr) return std::nullopt;
  } else if (*p == '{' || *p == '[') {
    std::size_t depth = 0;
    while (p < end_) {
      const char c = *p;
      if (c == '"') {
        p = cursor_past_string(p, end_);
        if (p == nullptr) return std::nullopt;
        continue;
      }
      ++p;
      if (c == '{' || c == '[') {
        if (++depth > max_depth) return std::nullopt;
      } else if (c == '}' || c == ']') {
        if (--depth == 0) break;
      }
    }
    if (depth != 0) return std::nullopt;
  } else {
    while (p < end_ && !cursor_space(*p) && *p != ',' && *p != '}' && *p != ']') ++p;
  }
  if (p == begin) return std::nullopt;
  at_ = p;
  return std::string_view(begin, static_cast<std::size_t>(p - begin));
}

}  // namespace dravolumen::core::json
