#include "core/model/duration.hpp"

#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <fmt/format.h>

#include "core/codec/json.hpp"

namespace dravolumen::core {
namespace {

namespace bj = boost::json;

constexpr std::uint32_t kNanos = 1'000'000'000;

using DurationRead = std::expected<Duration, JsonReadError>;

// A JSON integer within [0, max]; a fraction or exponent number, or any other node, is a type
// error, a negative or too large integer a value error.
template <class T>
std::expected<T, JsonReadError> read_unsigned(const bj::value& value, std::string_view expected) {
  constexpr std::uint64_t max = std::numeric_limits<T>::max();
  if (const std::int64_t* i = value.if_int64()) {
    if (*i >= 0 && static_cast<std::uint64_t>(*i) <= max) return static_cast<T>(*i);
    return std::unexpected(invalid_value(describe_json_value(value), expected));
  }
  if (const std::uint64_t* u = value.if_uint64()) {
    if (*u <= max) return static_cast<T>(*u);
    return std::unexpected(invalid_value(describe_json_value(value), expected));
  }
  return std::unexpected(invalid_type(describe_json_value(value), expected));
}

// Carries whole seconds out of the nanoseconds.
DurationRead normalised(std::uint64_t secs, std::uint32_t nanos) {
  const std::uint64_t carry = nanos / kNanos;
  if (secs > std::numeric_limits<std::uint64_t>::max() - carry) {
    return std::unexpected(JsonReadError{"overflow deserializing Duration"});
  }
  return Duration{secs + carry, nanos % kNanos};
}

DurationRead read_object(const bj::object& object) {
  std::optional<std::uint64_t> secs;
  std::optional<std::uint32_t> nanos;
  for (const bj::key_value_pair* member : json::sorted_members(object)) {
    const std::string_view key(member->key().data(), member->key().size());
    if (key == "secs") {
      auto read = read_unsigned<std::uint64_t>(member->value(), "u64");
      if (!read) return std::unexpected(std::move(read.error()));
      secs = *read;
    } else if (key == "nanos") {
      auto read = read_unsigned<std::uint32_t>(member->value(), "u32");
      if (!read) return std::unexpected(std::move(read.error()));
      nanos = *read;
    } else {
      return std::unexpected(
          JsonReadError{fmt::format("unknown field `{}`, expected `secs` or `nanos`", key)});
    }
  }
  if (!secs) return std::unexpected(missing_field("secs"));
  if (!nanos) return std::unexpected(missing_field("nanos"));
  return normalised(*secs, *nanos);
}

DurationRead read_array(const bj::array& array) {
  std::uint64_t secs = 0;
  std::uint32_t nanos = 0;
  if (!array.empty()) {
    auto read = read_unsigned<std::uint64_t>(array[0], "u64");
    if (!read) return std::unexpected(std::move(read.error()));
    secs = *read;
  }
  if (array.size() >= 2) {
    auto read = read_unsigned<std::uint32_t>(array[1], "u32");
    if (!read) return std::unexpected(std::move(read.error()));
    nanos = *read;
  }
  if (array.size() < 2) return std::unexpected(invalid_length(array.size(), "struct Duration"));
  if (array.size() > 2) return std::unexpected(invalid_length(array.size(), "fewer elements in array"));
  return normalised(secs, nanos);
}

// The fraction of `nanos` in `unit`-sized parts, with trailing zeros dropped: ".5", ".000001".
void append_fraction(std::string& out, std::uint32_t remainder, std::uint32_t unit) {
  if (remainder == 0) return;
  int digits = 0;
  for (std::uint32_t u = unit; u > 1; u /= 10) ++digits;
  std::string fraction = fmt::format("{:0{}}", remainder, digits);
  while (!fraction.empty() && fraction.back() == '0') fraction.pop_back();
  out += '.';
  out += fraction;
}

}  // namespace

boost::json::value duration_to_json(const Duration& duration) {
  bj::object object;
  object.emplace("secs", duration.secs);
  object.emplace("nanos", static_cast<std::int64_t>(duration.nanos));
  return object;
}

boost::json::value optional_duration_to_json(const std::optional<Duration>& duration) {
  return duration ? duration_to_json(*duration) : bj::value(nullptr);
}

std::expected<Duration, JsonReadError> duration_from_json(const boost::json::value& value) {
  if (const bj::object* object = value.if_object()) return read_object(*object);
  if (const bj::array* array = value.if_array()) return read_array(*array);
  return std::unexpected(invalid_type(describe_json_value(value), "struct Duration"));
}

std::string duration_debug_text(const Duration& duration) {
  std::string out;
  if (duration.secs > 0) {
    out = fmt::format("{}", duration.secs);
    append_fraction(out, duration.nanos, kNanos);
    out += 's';
  } else if (duration.nanos >= 1'000'000) {
    out = fmt::format("{}", duration.nanos / 1'000'000);
    append_fraction(out, duration.nanos % 1'000'000, 1'000'000);
    out += "ms";
  } else if (duration.nanos >= 1'000) {
    out = fmt::format("{}", duration.nanos / 1'000);
    append_fraction(out, duration.nanos % 1'000, 1'000);
    out += "µs";
  } else {
    out = fmt::format("{}ns", duration.nanos);
  }
  return out;
}

}  // namespace dravolumen::core
