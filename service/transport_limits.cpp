#include "service/transport_limits.hpp"

#include <algorithm>
#include <cstdint>
#include <string_view>

namespace dravolumen::service {
namespace {

// A day: far above any useful limit, and small enough that a deadline computed from the clock
// cannot overflow it.
constexpr std::uint64_t kTransportLimitMaxMs = 86'400'000;

std::chrono::milliseconds transport_limit(std::string_view name, std::chrono::milliseconds fallback,
                                          const core::EnvLookup& env) {
  const std::uint64_t ms = core::duration_millis_from_env(name, static_cast<std::uint64_t>(fallback.count()), env);
  return std::chrono::milliseconds(static_cast<std::int64_t>(std::min(ms, kTransportLimitMaxMs)));
}

}  // namespace

TransportLimits transport_limits_from_env(const core::EnvLookup& env) {
  const TransportLimits defaults;
  return TransportLimits{transport_limit("DRAVOLUMEN_STALL_TIMEOUT_MS", defaults.stall_timeout, env),
                         transport_limit("DRAVOLUMEN_MESSAGE_DEADLINE_MS", defaults.message_deadline, env)};
}

}  // namespace dravolumen::service
