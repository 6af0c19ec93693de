#include "core/clients/transport/zelq_strict_mode.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace dravolumen::core {
namespace {

// ASCII white space: space, tab, line feed, vertical tab, form feed, carriage return.
bool zelq_strict_is_space(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

std::string_view zelq_strict_trimmed(std::string_view text) {
  while (!text.empty() && zelq_strict_is_space(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && zelq_strict_is_space(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  return text;
}

}  // namespace

bool zelq_strict_mode_enabled(const EnvLookup& env) {
  for (std::string_view name : {"OSTRUNE_UDS_REQUIRE_ZELQ", "ZELQ_STRICT_MODE"}) {
    if (std::optional<std::string> value = env(name)) return zelq_strict_trimmed(*value) == "1";
  }
  return false;
}

}  // namespace dravolumen::core
