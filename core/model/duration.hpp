#pragma once

// A span of time as whole seconds and the nanoseconds below one second, as slices, loan terms,
// triggers and session time-to-live carry it. JSON form: {"nanos": n, "secs": n}.

#include <compare>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include <boost/json/value.hpp>

#include "core/codec/json_read_error.hpp"

namespace dravolumen::core {

struct Duration {
  std::uint64_t secs = 0;
  std::uint32_t nanos = 0;  // below 1'000'000'000 in every value built by this module

  static constexpr Duration from_secs(std::uint64_t seconds) { return {seconds, 0}; }
  static constexpr Duration from_millis(std::uint64_t millis) {
    return {millis / 1000, static_cast<std::uint32_t>((millis % 1000) * 1'000'000)};
  }

  friend bool operator==(const Duration&, const Duration&) = default;
  friend auto operator<=>(const Duration&, const Duration&) = default;
};

// {"nanos": n, "secs": n} (a value tree, so the keys are sorted).
boost::json::value duration_to_json(const Duration& duration);
// An optional duration: null when absent.
boost::json::value optional_duration_to_json(const std::optional<Duration>& duration);

// Reads a duration from an object {"secs", "nanos"} (any other member is refused with
// "unknown field `{}`, expected `secs` or `nanos`") or a two-element array [secs, nanos].
// Nanoseconds of a second or more carry into the seconds; a carry beyond 2^64 - 1 seconds is
// "overflow deserializing Duration". Other shapes: invalid type expecting "struct Duration".
std::expected<Duration, JsonReadError> duration_from_json(const boost::json::value& value);

// The short human form used inside debug texts and messages: "30s", "5.5s", "1.000000001s",
// "0ns" for zero, "250ms" / "7µs" / "3ns" below one second (trailing zeros of the fraction
// dropped).
std::string duration_debug_text(const Duration& duration);

}  // namespace dravolumen::core
