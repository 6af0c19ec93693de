#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

// Failures of the readers that build data-model values from JSON value trees. Each is one
// message built from a fixed template; messages read from value trees carry no position.
namespace dravolumen::core {

struct JsonReadError {
  std::string message;
  friend bool operator==(const JsonReadError&, const JsonReadError&) = default;
};

// How a node found is described inside messages: "null", "boolean `true`", "integer `-3`",
// "floating point `2.5`", "string \"text\"" (quoted and escaped), "sequence", "map".
std::string describe_json_value(const boost::json::value& value);

// "invalid type: {found}, expected {expected}"
JsonReadError invalid_type(std::string_view found, std::string_view expected);
// "invalid value: {found}, expected {expected}"
JsonReadError invalid_value(std::string_view found, std::string_view expected);
// "invalid length {length}, expected {expected}"
JsonReadError invalid_length(std::size_t length, std::string_view expected);
// "unknown variant `{name}`, expected one of `A`, `B`, ..." ("expected nothing" for none)
JsonReadError unknown_variant(std::string_view name, std::span<const std::string_view> names);
// "missing field `{name}`"
JsonReadError missing_field(std::string_view name);
// "duplicate field `{name}`"
JsonReadError duplicate_field(std::string_view name);

}  // namespace dravolumen::core
