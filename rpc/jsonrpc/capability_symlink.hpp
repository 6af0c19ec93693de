#pragma once

// The capability-domain link beside the Unix JSON-RPC socket: "dag.sock" in the socket's
// directory, a symbolic link whose target is the socket path exactly as the server was given
// it, so clients that look services up by domain find this one.

#include <filesystem>
#include <optional>

namespace dravolumen::rpc {

// The link's path; none when the socket itself is named "dag.sock" (the link would replace
// the socket) or the path has no file name.
std::optional<std::filesystem::path> capability_symlink_path(const std::filesystem::path& socket_path);

// Replaces a symbolic link at the link path (only a link: a file or socket there is left, and
// creating the link then fails) with one to `socket_path`. Failures are logged at DEBUG and
// otherwise ignored.
void create_capability_symlink(const std::filesystem::path& socket_path);

// Removes the link only while it is a symbolic link whose target equals `socket_path`; one that
// another server has taken over is left.
void remove_capability_symlink(const std::filesystem::path& socket_path);

}  // namespace dravolumen::rpc
