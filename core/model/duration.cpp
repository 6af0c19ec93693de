/*
 * Renders a duration in the largest unit, from seconds down to nanoseconds, in which its whole
 * part is not zero. The chrono overload splits its count into seconds and nanoseconds and passes
 * them to the other one.
 */
#include "core/model/duration.hpp"

#include <algorithm>
#include <cstdint>
#include <string>

#include <fmt/format.h>

namespace dravolumen::core {
namespace {

constexpr std::uint32_t kNanos = 1'000'000'000;

// The fraction of `nanos` in `unit`-sized parts, with trailing zeros dropped: ".5", ".000001".
void append_fraction(std::string& out, std::uint32_t remainder, std::uint32_t unit) {
  if (remainder == 0) return;
  int digits = 0;
  for (std::uint32_t u = unit; u > 1; u /= 10) ++digits;
  // Zero-padding keeps the place value: remainder 5'000 with unit 1'000'000 becomes "005000" and,
  // once trimmed, ".005"; without it the result would be ".5".
  std::string fraction = fmt::format("{:0{}}", remainder, digits);
  while (!fraction.empty() && fraction.back() == '0') fraction.pop_back();
  out += '.';
  out += fraction;
}

}  // namespace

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

std::string duration_debug_text(std::chrono::nanoseconds span) {
  // Clamped before the cast, since a negative count would turn into a huge unsigned one.
  const auto nanos = static_cast<std::uint64_t>(std::max<std::chrono::nanoseconds::rep>(span.count(), 0));
  return duration_debug_text(Duration{nanos / 1'000'000'000, static_cast<std::uint32_t>(nanos % 1'000'000'000)});
}

}  // namespace dravolumen::core
