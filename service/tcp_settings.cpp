/*
 * Works out from the environment and the given options whether TCP is on and where the two TCP
 * servers listen. The binary RPC port has to be settled first, because jsonrpc_tcp_port derives
 * its own port from it.
 */
#include "service/tcp_settings.hpp"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

namespace dravolumen::service {

bool tcp_opt_in_from_env(const core::EnvLookup& env) {
  return env("DRAVOLUMEN_PORT").has_value() || env("DRAVOLUMEN_RPC_PORT").has_value() ||
         env("DRAVOLUMEN_JSONRPC_PORT").has_value();
}

bool development_env(const core::EnvLookup& env) {
  auto value = env("DRAVOLUMEN_ENV");
  if (!value) return false;
  std::string lower = *value;
  // Taking the character as unsigned keeps std::tolower defined for bytes above 127, which a
  // signed char would pass as negative numbers.
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  return lower == "development";
}

std::uint16_t binrpc_tcp_port(std::optional<std::uint16_t> option, const core::EnvLookup& env) {
  // Read whenever TCP is on, also when the option decides the port.
  const std::uint16_t fallback = development_env(env) ? 0 : kDefaultRpcPort;
  if (option) return *option;
  if (auto port = core::port_from_env_var("DRAVOLUMEN_RPC_PORT", env)) return *port;
  if (auto port = core::port_from_env_var("DRAVOLUMEN_PORT", env)) return *port;
  return fallback;
}

std::string binrpc_tcp_address_text(std::optional<std::uint16_t> port, const std::optional<std::string>& host,
                                    const core::EnvLookup& env) {
  return fmt::format("{}:{}", core::resolve_bind_host(host, env), binrpc_tcp_port(port, env));
}

std::optional<std::uint16_t> jsonrpc_tcp_port(std::uint16_t binrpc_port, const core::EnvLookup& env) {
  if (auto port = core::port_from_env_var("DRAVOLUMEN_JSONRPC_PORT", env)) return *port;
  if (binrpc_port == 0) return 0;
  if (binrpc_port == 65535) return std::nullopt;
  // Port 9400 gives 9401; 65535 has already returned above, where adding one would wrap to 0.
  return static_cast<std::uint16_t>(binrpc_port + 1);
}

}  // namespace dravolumen::service
