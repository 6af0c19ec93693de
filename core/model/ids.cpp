/*
 * Renders vertex ids as hex text and turns clock readings into nanosecond timestamps that clamp at
 * both ends instead of wrapping.
 */
#include "core/model/ids.hpp"

#include <time.h>

#include <limits>

#include "core/base/hex.hpp"

namespace dravolumen::core {

std::string VertexId::to_hex() const { return core::to_hex(bytes); }

std::string VertexId::short_hex() const { return core::to_hex(ByteView(bytes).first(8)); }

Timestamp Timestamp::now() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return from_clock(ts.tv_sec, ts.tv_nsec);
}

Timestamp Timestamp::from_clock(std::int64_t seconds, std::int64_t nanoseconds) {
  if (seconds < 0 || nanoseconds < 0) return {0};
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  constexpr std::uint64_t kPerSecond = 1'000'000'000;
  const auto secs = static_cast<std::uint64_t>(seconds);
  const auto nanos = static_cast<std::uint64_t>(nanoseconds);
  // Dividing first keeps the test itself from overflowing. With nanos 0, a reading of 18446744073
  // seconds still fits and 18446744074 saturates.
  if (secs > (kMax - nanos) / kPerSecond) return {kMax};
  return {secs * kPerSecond + nanos};
}

}  // namespace dravolumen::core
