#pragma once

// Where the Unix sockets of the server live by default, and how the binary RPC socket's path
// follows from the JSON-RPC one.

#include <filesystem>

#include "core/config/env_config.hpp"

namespace dravolumen::service {

// runtime_socket_dir() / "dravolumen.sock", or "dravolumen-{family id}.sock" when the family id
// is set. Reads the environment on every call.
std::filesystem::path default_uds_path(const core::EnvLookup& env = core::process_env);

// The JSON-RPC path with its file name replaced by "{stem}.binrpc.sock": the stem is the file
// name up to its last "." (a leading dot does not count), or "dravolumen" when the path has no
// file name ("/", a trailing "/" or ".."). /run/quaddex/dravolumen.sock gives
// /run/quaddex/dravolumen.binrpc.sock, x.sock gives x.binrpc.sock, /tmp/sock gives
// /tmp/sock.binrpc.sock.
std::filesystem::path binrpc_uds_path(const std::filesystem::path& json_path);

}  // namespace dravolumen::service
