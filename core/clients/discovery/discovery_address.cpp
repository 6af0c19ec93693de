/*
 * Sorts a discovery address into a Unix socket path or a TCP host and port, testing for the path
 * first so that a colon inside a path is never taken for a port separator.
 */
#include "core/clients/discovery/discovery_address.hpp"

#include <algorithm>
#include <cctype>
#include <string>

#include "core/config/env_config.hpp"

namespace dravolumen::core {

std::optional<TransportEndpoint> parse_discovery_address(std::string_view text) {
  constexpr std::string_view kSocketSuffix = ".sock";
  const bool socket_suffix =
      text.size() >= kSocketSuffix.size() &&
      std::equal(kSocketSuffix.begin(), kSocketSuffix.end(), text.end() - kSocketSuffix.size(),
                 [](char a, char b) { return a == std::tolower(static_cast<unsigned char>(b)); });
  if (text.starts_with('/') || socket_suffix) return endpoint::Uds{std::string(text)};
  // The last colon splits, so "[::1]:8080" gives host "[::1]", brackets kept, and port 8080.
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  auto port = parse_unsigned_decimal(text.substr(colon + 1), 65535);
  if (!port) return std::nullopt;
  return endpoint::Tcp{std::string(text.substr(0, colon)), static_cast<std::uint16_t>(*port)};
}

}  // namespace dravolumen::core
