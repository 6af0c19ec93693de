/*
 * Checks how two environment variables become the stall timeout and the message deadline, both in
 * milliseconds. Each table row fills a map that stands in for the environment, so the real one is
 * never read.
 */
#include "service/transport_limits.hpp"

#include <map>
#include <string>

#include <gtest/gtest.h>

namespace dravolumen::service {
namespace transport_limits_test {

using std::chrono::milliseconds;

TEST(TransportLimitsFromEnv, ReadsBothLimitsAndFallsBackOnWhatIsNoLimit) {
  // Unset, zero, negative or non-numeric text gives the defaults of 30 s and 60 s. Larger numbers
  // are capped at 86'400'000 ms: 86400001 loses one millisecond, and the largest 64-bit value is
  // capped too instead of overflowing.
  const struct {
    const char* stall;    // nullptr: unset
    const char* deadline;
    milliseconds want_stall;
    milliseconds want_deadline;
  } cases[] = {
      {nullptr, nullptr, milliseconds(30'000), milliseconds(60'000)},
      {"2000", "5000", milliseconds(2'000), milliseconds(5'000)},
      {"0", "0", milliseconds(30'000), milliseconds(60'000)},
      {"soon", "-1", milliseconds(30'000), milliseconds(60'000)},
      {"18446744073709551615", "86400001", milliseconds(86'400'000), milliseconds(86'400'000)},
  };
  for (const auto& c : cases) {
    std::map<std::string, std::string> env;
    // A null entry leaves the variable out of the map, so the lookup reports it as unset rather
    // than empty.
    if (c.stall != nullptr) env["DRAVOLUMEN_STALL_TIMEOUT_MS"] = c.stall;
    if (c.deadline != nullptr) env["DRAVOLUMEN_MESSAGE_DEADLINE_MS"] = c.deadline;
    const auto limits = transport_limits_from_env([&](std::string_view name) -> std::optional<std::string> {
      auto found = env.find(std::string(name));
      if (found == env.end()) return std::nullopt;
      return found->second;
    });
    EXPECT_EQ(limits.stall_timeout, c.want_stall) << (c.stall ? c.stall : "unset");
    EXPECT_EQ(limits.message_deadline, c.want_deadline) << (c.deadline ? c.deadline : "unset");
  }
}

}  // namespace transport_limits_test
}  // namespace dravolumen::service
