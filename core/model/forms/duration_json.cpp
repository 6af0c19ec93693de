/*
 * Converts durations to and from Boost.JSON values. Reading picks a path by the value's kind,
 * object or array, collects whole seconds and nanoseconds, and sends both paths through one step
 * that carries surplus nanoseconds into the seconds. Failures return at once, so the order of the
 * checks decides which error a caller sees when the input has several.
 */
#include "core/model/forms/duration_json.hpp"

#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <fmt/format.h>

#include "core/codec/json.hpp"
#include "core/model/forms/record_json_reader.hpp"

namespace dravolumen::core {
namespace {

namespace bj = boost::json;

constexpr std::uint32_t kDurationNanosPerSec = 1'000'000'000;

using DurationRead = std::expected<Duration, JsonReadError>;

// Carries whole seconds out of the nanoseconds.
DurationRead normalised(std::uint64_t secs, std::uint32_t nanos) {
  // A 32-bit count holds at most 4,294,967,295 nanoseconds, so the carry is at most 4. For
  // example, 1 second and 2,500,000,000 nanoseconds carry 2 and give 3 seconds and 500,000,000
  // nanoseconds.
  const std::uint64_t carry = nanos / kDurationNanosPerSec;
  // Compares against the room left, since computing secs + carry first could wrap. The largest
  // secs still passes when nanos is below one second, because the carry is then 0.
  if (secs > std::numeric_limits<std::uint64_t>::max() - carry) {
    return std::unexpected(JsonReadError{"overflow deserializing Duration"});
  }
  return Duration{secs + carry, nanos % kDurationNanosPerSec};
}

DurationRead read_object(const bj::object& object) {
  std::optional<std::uint64_t> secs;
  std::optional<std::uint32_t> nanos;
  // Sorted order fixes which error wins: with both members malformed, nanos is reported because it
  // comes before secs.
  for (const bj::key_value_pair* member : json::sorted_members(object)) {
    const std::string_view key(member->key().data(), member->key().size());
    if (key == "secs") {
      auto read = record_json::read_unsigned<std::uint64_t>(member->value(), "u64");
      if (!read) return std::unexpected(std::move(read.error()));
      secs = *read;
    } else if (key == "nanos") {
      auto read = record_json::read_unsigned<std::uint32_t>(member->value(), "u32");
      if (!read) return std::unexpected(std::move(read.error()));
      nanos = *read;
    } else {
      return std::unexpected(
          JsonReadError{fmt::format("unknown field `{}`, expected `secs` or `nanos`", key)});
    }
  }
  // An empty object reports secs as missing, since this check comes first.
  if (!secs) return std::unexpected(missing_field("secs"));
  if (!nanos) return std::unexpected(missing_field("nanos"));
  return normalised(*secs, *nanos);
}

DurationRead read_array(const bj::array& array) {
  std::uint64_t secs = 0;
  std::uint32_t nanos = 0;
  // Elements are read before the length is judged, so a malformed first element is reported ahead
  // of a wrong length.
  if (!array.empty()) {
    auto read = record_json::read_unsigned<std::uint64_t>(array[0], "u64");
    if (!read) return std::unexpected(std::move(read.error()));
    secs = *read;
  }
  if (array.size() >= 2) {
    auto read = record_json::read_unsigned<std::uint32_t>(array[1], "u32");
    if (!read) return std::unexpected(std::move(read.error()));
    nanos = *read;
  }
  if (array.size() < 2) return std::unexpected(invalid_length(array.size(), "struct Duration"));
  // A third element is counted but not read, whatever its type.
  if (array.size() > 2) return std::unexpected(invalid_length(array.size(), "fewer elements in array"));
  return normalised(secs, nanos);
}

}  // namespace

boost::json::value duration_to_json(const Duration& duration) {
  bj::object object;
  object.emplace("secs", duration.secs);
  // The cast makes Boost.JSON hold the number as its int64 kind; an unsigned value would be held
  // as uint64.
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

}  // namespace dravolumen::core
