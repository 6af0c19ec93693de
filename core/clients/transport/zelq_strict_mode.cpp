/*
 * Derives the strict-mode switch from two environment names tried in order.
 */
#include "core/clients/transport/zelq_strict_mode.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace dravolumen::core {

bool zelq_strict_mode_enabled(const EnvLookup& env) {
  for (std::string_view name : {"OSTRUNE_UDS_REQUIRE_ZELQ", "ZELQ_STRICT_MODE"}) {
    // The first name that yields a value decides, even against strictness: "0" in the first hides
    // "1" in the second.
    if (std::optional<std::string> value = env(name)) return trim_white_space(*value) == "1";
  }
  return false;
}

}  // namespace dravolumen::core
