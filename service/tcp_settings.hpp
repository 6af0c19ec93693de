#pragma once

// The TCP settings of the server: whether TCP is on, and where the binary RPC and JSON-RPC TCP
// servers listen. The doctor reads the same rules to show what a server would use.

#include <cstdint>
#include <optional>
#include <string>

#include "core/config/env_config.hpp"

namespace dravolumen::service {

inline constexpr std::uint16_t kDefaultRpcPort = 9400;

// True when DRAVOLUMEN_PORT, DRAVOLUMEN_RPC_PORT or DRAVOLUMEN_JSONRPC_PORT is set, whatever
// its value (empty and non-numeric values count).
bool tcp_opt_in_from_env(const core::EnvLookup& env = core::process_env);

// DRAVOLUMEN_ENV in lower case is exactly "development".
bool development_env(const core::EnvLookup& env = core::process_env);

// The binary RPC port: the option when given, else DRAVOLUMEN_RPC_PORT, else DRAVOLUMEN_PORT
// (values that are no port are skipped), else 0 in development and 9400 otherwise.
std::uint16_t binrpc_tcp_port(std::optional<std::uint16_t> option, const core::EnvLookup& env = core::process_env);

// "{host}:{port}" with the host option when given (even empty), else the environment's bind
// host, and binrpc_tcp_port.
std::string binrpc_tcp_address_text(std::optional<std::uint16_t> port, const std::optional<std::string>& host,
                                    const core::EnvLookup& env = core::process_env);

// The JSON-RPC TCP port: DRAVOLUMEN_JSONRPC_PORT when it holds a port, else the binary RPC port
// plus one (0 stays 0: the system picks). None for binary RPC port 65535 without the variable:
// there is no port above it.
std::optional<std::uint16_t> jsonrpc_tcp_port(std::uint16_t binrpc_port, const core::EnvLookup& env = core::process_env);

// The Config text for that case.
inline constexpr std::string_view kNoJsonRpcPortText =
    "binary RPC port 65535 leaves no port for JSON-RPC (port + 1); set DRAVOLUMEN_JSONRPC_PORT or use a lower "
    "port";

}  // namespace dravolumen::service
