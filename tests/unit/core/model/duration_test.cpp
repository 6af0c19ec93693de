/*
 * Checks the short text of durations and how whole seconds and milliseconds split into seconds and
 * nanoseconds.
 */
#include "core/model/duration.hpp"

#include <string>

#include <gtest/gtest.h>

namespace dravolumen::core {
namespace duration_test {

// The largest unit with a nonzero whole part is used, without trailing zeros: 1500000 ns gives
// 1.5ms.
TEST(DurationDebug, ShortHumanForm) {
  const std::pair<Duration, std::string_view> cases[] = {
      {{30, 0}, "30s"},     {{5, 500000000}, "5.5s"},   {{1, 1}, "1.000000001s"}, {{0, 0}, "0ns"},
      {{0, 250000000}, "250ms"}, {{0, 1500000}, "1.5ms"}, {{0, 7000}, "7µs"},     {{0, 3}, "3ns"},
  };
  for (const auto& [duration, text] : cases) EXPECT_EQ(duration_debug_text(duration), text);
  EXPECT_EQ(Duration::from_secs(3600), (Duration{3600, 0}));
  EXPECT_EQ(Duration::from_millis(1500), (Duration{1, 500000000}));
}

}  // namespace duration_test
}  // namespace dravolumen::core
