#pragma once

// A span of time as whole seconds and the nanoseconds below one second, as slices, loan terms,
// triggers and session time-to-live carry it. Its JSON forms are in forms/duration_json.hpp.

#include <chrono>
#include <compare>
#include <cstdint>
#include <string>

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

// The short human form used inside debug texts and messages: "30s", "5.5s", "1.000000001s",
// "0ns" for zero, "250ms" / "7µs" / "3ns" below one second (trailing zeros of the fraction
// dropped).
std::string duration_debug_text(const Duration& duration);
// A span of a std::chrono clock in the same form; a negative span reads as "0ns".
std::string duration_debug_text(std::chrono::nanoseconds span);

}  // namespace dravolumen::core
