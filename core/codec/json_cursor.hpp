#pragma once

// A forward reader over the bytes of one JSON text that reads only its plain forms, for a
// caller that takes a narrow, common shape of a message without building its tree. It never
// judges a text malformed: each read either takes exactly what `parse` would read there and
// moves past it, or refuses (none / false) and moves nothing, and the caller then hands the
// whole text to `parse`, whose answer — success or error — stands.
//
// Plain forms: a string of ASCII bytes from 0x20 up with no backslash (its bytes are then its
// value), and an integer of at most 18 digits with no fraction or exponent (so within int64,
// and not "-0", which a parser may read as a double). White space is the four bytes `parse`
// allows around tokens.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>

namespace dravolumen::core::json {

namespace json_cursor_detail {
inline bool space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
}  // namespace json_cursor_detail

// The reads a message's every member makes are inline: a request line calls them dozens of times.
class JsonCursor {
 public:
  explicit JsonCursor(std::string_view text) : at_(text.data()), end_(text.data() + text.size()) {}

  // Moves past white space; true when nothing is left.
  bool at_end() {
    skip_space();
    return at_ == end_;
  }
  // After white space: byte `c`, taken.
  bool take(char c) {
    if (!at(c)) return false;
    ++at_;
    return true;
  }
  // After white space: whether byte `c` comes next (nothing taken).
  bool at(char c) {
    skip_space();
    return at_ != end_ && *at_ == c;
  }
  // After white space: the literal `word` ("null", "true" or "false") as a whole token, taken.
  bool take_literal(std::string_view word);
  bool take_null() { return take_literal("null"); }
  // After white space: a plain string, its bytes between the quotes.
  std::optional<std::string_view> plain_string() {
    if (!at('"')) return std::nullopt;
    const char* begin = at_ + 1;
    const char* p = begin;
    // Eight bytes at a time: each mask flags the bytes of one kind (a quote, a backslash, one
    // below 0x20, one from 0x80) and may flag bytes above a true one by its borrow, never below,
    // so the lowest flag is the first byte that ends the string or makes it not plain.
    static_assert(std::endian::native == std::endian::little);
    constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
    constexpr std::uint64_t kHighs = 0x8080808080808080ULL;
    const auto has_zero = [](std::uint64_t v) { return (v - kOnes) & ~v & kHighs; };
    while (end_ - p >= 8) {
      std::uint64_t word;
      std::memcpy(&word, p, 8);
      const std::uint64_t special = has_zero(word ^ (kOnes * '"')) | has_zero(word ^ (kOnes * '\\')) |
                                    ((word - kOnes * 0x20) & ~word & kHighs) | (word & kHighs);
      if (special != 0) {
        p += std::countr_zero(special) / 8;
        if (*p != '"') return std::nullopt;
        at_ = p + 1;
        return std::string_view(begin, static_cast<std::size_t>(p - begin));
      }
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
  // After white space: a plain integer, as its value and its text (the same digits `append`
  // writes for that value).
  struct Integer {
    std::int64_t value;
    std::string_view text;
  };
  std::optional<Integer> plain_integer();
  // After white space: the bytes of one value of any form, found by matching brackets outside
  // strings, with at most `max_depth` nested arrays and objects. Not checked beyond that: the
  // caller parses the bytes, which refuses whatever is no single value.
  std::optional<std::string_view> value_text(std::size_t max_depth);

 private:
  void skip_space() {
    while (at_ < end_ && json_cursor_detail::space(*at_)) ++at_;
  }

  const char* at_;
  const char* end_;
};

}  // namespace dravolumen::core::json
