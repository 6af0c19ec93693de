/*
 * Takes single tokens off the front of a JSON text without building a tree. Each read skips white
 * space, scans ahead with a local pointer and stores it in `at_` only on success, so a refusal
 * passes nothing but that white space. Returned views point into the caller's text, which must
 * outlive them.
 */
#include "core/codec/json_cursor.hpp"

#include <cstring>

namespace dravolumen::core::json {
namespace {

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

bool JsonCursor::take_literal(std::string_view word) {
  skip_space();
  if (static_cast<std::size_t>(end_ - at_) < word.size() || std::memcmp(at_, word.data(), word.size()) != 0) {
    return false;
  }
  // "nullx" is no literal: what follows must end the token.
  const char* after = at_ + word.size();
  const bool ends_token = after == end_ || json_cursor_detail::space(*after) || *after == ',' || *after == '}' ||
                          *after == ']';
  if (!ends_token) return false;
  at_ = after;
  return true;
}

std::optional<JsonCursor::Integer> JsonCursor::plain_integer() {
  skip_space();
  const char* p = at_;
  const bool negative = p < end_ && *p == '-';
  if (negative) ++p;
  const char* digits = p;
  while (p < end_ && cursor_digit(*p)) ++p;
  const auto count = static_cast<std::size_t>(p - digits);
  // The zero test also covers a lone `-` and makes `*digits` readable below; the upper limit keeps
  // the sum and its negation from overflowing.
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
    // Both bracket kinds share one count, so `[}` passes here and is left to the caller's parse.
    // The first byte is an opener, so the count is at least 1 before a closer lowers it.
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
    while (p < end_ && !json_cursor_detail::space(*p) && *p != ',' && *p != '}' && *p != ']') ++p;
  }
  // Nothing was scanned, as when a `,` or `]` stands where the value should be.
  if (p == begin) return std::nullopt;
  at_ = p;
  return std::string_view(begin, static_cast<std::size_t>(p - begin));
}

}  // namespace dravolumen::core::json
