#pragma once

// The time limits every listener puts on a client, from the environment:
//   DRAVOLUMEN_STALL_TIMEOUT_MS      a begun request or an answer being written that makes no
//                                    progress for this long closes the connection (30000)
//   DRAVOLUMEN_MESSAGE_DEADLINE_MS   a begun request (a JSON-RPC line, an HTTP request, a binary
//                                    RPC frame) not received whole this long after its first
//                                    byte closes the connection (60000)
// Unset or unreadable values give the defaults; zero is refused with a warning (see
// core::duration_millis_from_env); values above a day are taken as a day. Waiting between
// requests stays unlimited.

#include <chrono>

#include "core/config/env_config.hpp"

namespace dravolumen::service {

struct TransportLimits {
  std::chrono::milliseconds stall_timeout{30'000};
  std::chrono::milliseconds message_deadline{60'000};
};

TransportLimits transport_limits_from_env(const core::EnvLookup& env = core::process_env);

}  // namespace dravolumen::service
