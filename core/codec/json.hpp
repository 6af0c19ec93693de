#pragma once

// The project's JSON reader and writer, over Boost.JSON value trees.
//
// Reading: `parse` builds a `boost::json::value` whose doubles are exactly those a correctly
// rounded decimal conversion gives (every double text is re-read with std::from_chars), whose
// objects hold each key once (the last of repeated keys wins), with at most `max_depth` nested
// arrays and objects. Integers keep Boost's classes: an integer that fits int64 is int64, a
// non-negative one above that range but within uint64 is uint64, any larger integer is a double;
// readers that want an unsigned value must therefore accept both integer kinds.
//
// Writing: every writer here lists object members in ascending order of their keys' bytes
// (unsigned comparison; a key that is a prefix of another comes first), whatever order the
// object holds them in, so equal trees give equal text. Doubles take the shortest form that
// reads back as the same double (see `append_double`). The one exception to sorted output is
// `ObjectWriter`, which writes the members of its records in the order the caller adds them.
//
// All functions are pure and may run on any number of threads at once. The writers recurse
// once per nesting level of the value; trees from `parse` are at most `max_depth` deep.

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <span>
#include <string_view>
#include <type_traits>
#include <vector>

#include <boost/container/small_vector.hpp>
#include <boost/json/value.hpp>

namespace dravolumen::core::json {

// Nesting limit of `parse`: each array or object entered is one level, so 128 nested arrays
// parse and 129 fail with "recursion limit exceeded". A scalar at the top is level 0.
inline constexpr std::size_t kMaxDepth = 128;

// Why a text is not one JSON value. `line` and `column` are 1-based and count bytes: the column
// is the byte offset from the start of the line plus one, pointing at the byte where reading
// stopped (one past the last byte when the text ended too early). Line 0 means no position
// (the only such failure is running out of memory).
//
// Messages: "EOF while parsing a value" (also for an empty text), "EOF while parsing a string",
// "EOF while parsing a list", "EOF while parsing an object", "trailing characters",
// "trailing comma", "recursion limit exceeded", "number out of range", "invalid number",
// "expected value", "key must be a string", "expected `:`", "expected `,` or `]`",
// "expected `,` or `}`", "control character in string", "invalid escape",
// "invalid unicode code point", "invalid UTF-8 in string", "out of memory" and, for sizes
// beyond Boost.JSON's limits, "string too large", "array too large", "object too large".
struct ParseError {
  std::string message;
  std::size_t line = 0;
  std::size_t column = 0;

  // "{message} at line {line} column {column}".
  std::string text() const;
};

// Reads `text` as exactly one JSON value, white space (space, tab, line feed, carriage return)
// allowed around it; anything else after the value fails with "trailing characters".
// Strings must be valid UTF-8; comments and trailing commas are refused.
// A number whose magnitude is too large for a double fails with "number out of range", followed
// by " in member `{name}`" when it stands under a key; it never becomes an infinity. One too
// small for the smallest subnormal reads as a zero of its sign.
std::expected<boost::json::value, ParseError> parse(std::string_view text,
                                                    std::size_t max_depth = kMaxDepth);

// `parse` building every container and text of the tree with `storage` (for example one
// monotonic arena per request, released as a whole with its last value).
std::expected<boost::json::value, ParseError> parse(std::string_view text, boost::json::storage_ptr storage,
                                                    std::size_t max_depth = kMaxDepth);

// Repeats of chosen member names in the objects that frame messages: the object that is the
// whole text, or each object standing directly in an array that is the whole text. Everywhere
// else, and for every other name, the last of repeated keys wins as usual.
struct RepeatedKeys {
  static constexpr std::size_t kWholeText = static_cast<std::size_t>(-1);
  std::size_t element = kWholeText;  // index in the top-level array, or kWholeText
  std::uint32_t keys = 0;            // bit i set: the watched name i occurs more than once
};

struct RepeatedKeyWatch {
  std::span<const std::string_view> names;  // at most 32
  std::vector<RepeatedKeys> found;          // filled by `parse`, in element order; only objects with repeats
};

// `parse`, and the repeats of `watch.names` in the framing objects recorded in `watch.found`.
std::expected<boost::json::value, ParseError> parse(std::string_view text, RepeatedKeyWatch& watch,
                                                    std::size_t max_depth = kMaxDepth);
std::expected<boost::json::value, ParseError> parse(std::string_view text, RepeatedKeyWatch& watch,
                                                    boost::json::storage_ptr storage,
                                                    std::size_t max_depth = kMaxDepth);

// Compact JSON, no white space, members sorted by key bytes. Call it qualified
// (`json::serialize`): unqualified, argument-dependent lookup also finds boost::json::serialize.
std::string serialize(const boost::json::value& value);
void append(std::string& out, const boost::json::value& value);

// Indented by two spaces per level, one member or element per line, "key": value with one blank
// after the colon, members sorted by key bytes; empty containers as [] and {}. No final newline.
std::string pretty(const boost::json::value& value);

// A double as JSON: the shortest digits that read back as the same double (std::to_chars).
// A magnitude of at least 1e16, or below 1e-4 and not zero, is written in exponent form: one
// digit, a point and the other digits if there are any, "e" and the exponent with "-" when
// negative and no "+" (1e300, 1.5e-5). Any other number is written as a decimal with at least
// one digit after the point (2.0, 50.0, 0.1, 0.0001, 1000000000000000.0, -0.0).
// NaN and the infinities have no JSON form and are written as null.
void append_double(std::string& out, double value);

// `text` as a quoted JSON string: '"' and '\' escaped with a backslash, the control characters
// below 0x20 as \b \t \n \f \r or \u00xx with lower-case hex digits, every other byte (non-ASCII
// UTF-8 and '/' included) as it stands. The bytes are not checked for valid UTF-8.
void append_string(std::string& out, std::string_view text);

// The text `append_double` writes for a finite double ("1.5", "2.0", "1e300"), for use in
// messages; NaN, +inf and -inf give "NaN", "inf" and "-inf".
std::string format_double(double value);

// The members of `object` in ascending byte order of their keys. The pointers stay valid as
// long as the object is not changed. Records have few members: up to 8 take no allocation.
using SortedMembers = boost::container::small_vector<const boost::json::key_value_pair*, 8>;
SortedMembers sorted_members(const boost::json::object& object);

// Streams one JSON object into `out` with members in the order they are added, for records
// written field by field in declaration order. Embedded `boost::json::value` trees are written
// sorted, like `append`. Nested objects and arrays are opened and closed explicitly; commas
// are written as needed.
//
//   ObjectWriter w{out};                 // writes {
//   w.field("id", id).key("parents").begin_array();
//   for (auto& p : parents) w.value(p);
//   w.end_array().field("size", size).finish();   // writes }
//
// Preconditions (checked by assertions): inside an object every value follows a `key`; `key`
// is used only inside an object; closings match openings; `finish` comes last, once, with
// every nested container closed. The text is complete only after `finish`.
class ObjectWriter {
 public:
  explicit ObjectWriter(std::string& out);

  ObjectWriter& key(std::string_view name);

  ObjectWriter& value(const boost::json::value& v);
  ObjectWriter& value(const boost::json::object& v);
  ObjectWriter& value(const boost::json::array& v);
  ObjectWriter& value(const boost::json::string& v);
  ObjectWriter& value(std::string_view text);
  ObjectWriter& value(const char* text);  // keeps string literals from converting to bool
  ObjectWriter& value(bool v);
  ObjectWriter& value(std::int64_t v);
  ObjectWriter& value(std::uint64_t v);
  ObjectWriter& value(double v);
  ObjectWriter& value(std::nullptr_t);
  // Other integer types (int, unsigned, long long ...) by their signedness.
  template <std::integral T>
    requires(!std::same_as<T, bool>)
  ObjectWriter& value(T v) {
    if constexpr (std::is_signed_v<T>) {
      return value(static_cast<std::int64_t>(v));
    } else {
      return value(static_cast<std::uint64_t>(v));
    }
  }
  // `json` must already be one complete JSON value; it is copied as it stands.
  ObjectWriter& raw(std::string_view json);

  // key(name) followed by value(v).
  template <class T>
  ObjectWriter& field(std::string_view name, const T& v) {
    return key(name).value(v);
  }
  ObjectWriter& field(std::string_view name, const char* text) { return key(name).value(text); }

  ObjectWriter& begin_object();
  ObjectWriter& end_object();
  ObjectWriter& begin_array();
  ObjectWriter& end_array();

  // Closes the outer object.
  void finish();

 private:
  struct Scope {
    bool object;
    bool empty;
  };

  // Writes the comma an array element needs and consumes the key an object member needs.
  void before_value();

  std::string& out_;
  boost::container::small_vector<Scope, 8> scopes_;
  bool key_pending_ = false;
};

}  // namespace dravolumen::core::json
