#pragma once

// The JSON forms of a duration: {"nanos": n, "secs": n}.

#include <expected>
#include <optional>

#include <boost/json/value.hpp>

#include "core/codec/json_read_error.hpp"
#include "core/model/duration.hpp"

namespace dravolumen::core {

// {"nanos": n, "secs": n} (a value tree, so the keys are sorted).
boost::json::value duration_to_json(const Duration& duration);
// An optional duration: null when absent.
boost::json::value optional_duration_to_json(const std::optional<Duration>& duration);

// Reads a duration from an object {"secs", "nanos"} (any other member is refused with
// "unknown field `{}`, expected `secs` or `nanos`") or a two-element array [secs, nanos].
// Nanoseconds of a second or more carry into the seconds; a carry beyond 2^64 - 1 seconds is
// "overflow deserializing Duration". Other shapes: invalid type expecting "struct Duration".
std::expected<Duration, JsonReadError> duration_from_json(const boost::json::value& value);

}  // namespace dravolumen::core
