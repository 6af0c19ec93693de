#pragma once

// The endpoint a discovery address text names.

#include <optional>
#include <string_view>

#include "core/clients/discovery_registry.hpp"

namespace dravolumen::core {

// A text that begins with "/" or ends with ".sock" (any ASCII letter case) is a Unix socket
// path, whole. Otherwise the text splits at its last ":" into a host, which must not be empty,
// and a port (decimal digits 0-65535, one optional leading "+"). Anything else, the empty text
// included, names no endpoint.
std::optional<TransportEndpoint> parse_discovery_address(std::string_view text);

}  // namespace dravolumen::core
