/*
 * Builds the message texts of JSON read failures. A value is turned into words by its kind, and
 * each builder sets the words, names or length it is given into a fixed template and returns the
 * finished record; no state is kept between calls.
 */
#include "core/codec/json_read_error.hpp"

#include <fmt/format.h>

#include "core/codec/debug_writer.hpp"
#include "core/codec/json.hpp"

namespace dravolumen::core {

std::string describe_json_value(const boost::json::value& value) {
  switch (value.kind()) {
    case boost::json::kind::null:
      return "null";
    case boost::json::kind::bool_:
      return value.get_bool() ? "boolean `true`" : "boolean `false`";
    case boost::json::kind::int64:
      return fmt::format("integer `{}`", value.get_int64());
    // Signed and unsigned integers read the same in a message, which doesn't show how the number
    // was held.
    case boost::json::kind::uint64:
      return fmt::format("integer `{}`", value.get_uint64());
    case boost::json::kind::double_:
      return fmt::format("floating point `{}`", json::format_double(value.get_double()));
    case boost::json::kind::string: {
      const boost::json::string& text = value.get_string();
      std::string out = "string ";
      // The length goes along with the pointer, so a zero byte inside the string doesn't cut it
      // short.
      append_quoted_debug(out, std::string_view(text.data(), text.size()));
      return out;
    }
    case boost::json::kind::array:
      return "sequence";
    case boost::json::kind::object:
      return "map";
  }
  return "map";  // unreachable: every kind is handled above
}

JsonReadError invalid_type(std::string_view found, std::string_view expected) {
  return {fmt::format("invalid type: {}, expected {}", found, expected)};
}

JsonReadError invalid_value(std::string_view found, std::string_view expected) {
  return {fmt::format("invalid value: {}, expected {}", found, expected)};
}

JsonReadError invalid_length(std::size_t length, std::string_view expected) {
  return {fmt::format("invalid length {}, expected {}", length, expected)};
}

// Names are listed in the order given, each in backquotes: `x` against A and B ends in "expected
// one of `A`, `B`", and a single name still follows "one of".
JsonReadError unknown_variant(std::string_view name, std::span<const std::string_view> names) {
  std::string message = fmt::format("unknown variant `{}`, expected ", name);
  if (names.empty()) {
    message += "nothing";
    return {std::move(message)};
  }
  message += "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) message += ", ";
    message += '`';
    message += names[i];
    message += '`';
  }
  return {std::move(message)};
}

JsonReadError missing_field(std::string_view name) { return {fmt::format("missing field `{}`", name)}; }

JsonReadError duplicate_field(std::string_view name) {
  return {fmt::format("duplicate field `{}`", name)};
}

}  // namespace dravolumen::core
