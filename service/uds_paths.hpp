#pragma once

// Where the JSON-RPC Unix socket of the server lives by default (the binary RPC socket sits
// beside it: rpc::binrpc_uds_path).

#include <filesystem>

#include "core/config/env_config.hpp"

namespace dravolumen::service {

// runtime_socket_dir() / "dravolumen.sock", or "dravolumen-{family id}.sock" when the family id
// is set. Reads the environment on every call.
std::filesystem::path default_uds_path(const core::EnvLookup& env = core::process_env);

}  // namespace dravolumen::service
