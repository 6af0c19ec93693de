#pragma once

// The start-up error of a listener that cannot bind, with the way out: the listener's own
// message (which says more than its errno's text), after "{path or address}: " unless it names
// the path itself, then "; " and what the user can change. The doctor shows the same text for
// a socket directory the server could not use.

#include <string>
#include <string_view>

#include "rpc/net/unix_listener.hpp"

namespace dravolumen::service {

enum class BindTarget : std::uint8_t { UnixSocket, BinaryRpcTcp, JsonRpcTcp };

// For a Unix socket that cannot be made for want of rights: "set XDG_RUNTIME_DIR or pass
// --unix PATH".
inline constexpr std::string_view kUdsDirectoryWayOut = "set XDG_RUNTIME_DIR or pass --unix PATH";

std::string bind_failure_text(BindTarget target, std::string_view where, const rpc::ListenError& error);

}  // namespace dravolumen::service
