#pragma once

// Whether Unix-socket providers must be spoken to through the family handshake first.

#include "core/config/env_config.hpp"

namespace dravolumen::core {

// Read anew on every call: OSTRUNE_UDS_REQUIRE_ZELQ when it is set (to valid UTF-8), else
// ZELQ_STRICT_MODE; strict exactly when that value, with surrounding Unicode white space removed, is
// "1" ("0", "", "true" and "01" are not). Neither set: not strict.
bool zelq_strict_mode_enabled(const EnvLookup& env = process_env);

}  // namespace dravolumen::core
