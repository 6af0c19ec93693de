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

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace dravolumen::core::json {

class JsonCursor {
 public:
  explicit JsonCursor(std::string_view text) : at_(text.data()), end_(text.data() + text.size()) {}

  // Moves past white space; true when nothing is left.
  bool at_end();
  // After white space: byte `c`, taken.
  bool take(char c);
  // After white space: whether byte `c` comes next (nothing taken).
  bool at(char c);
  // After white space: the literal `word` ("null", "true" or "false") as a whole token, taken.
  bool take_literal(std::string_view word);
  bool take_null() { return take_literal("null"); }
  // After white space: a plain string, its bytes between the quotes.
  std::optional<std::string_view> plain_string();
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
  void skip_space();

  const char* at_;
  const char* end_;
};

}  // namespace dravolumen::core::json
