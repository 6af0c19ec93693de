#pragma once

// "auth.mode", "auth.check", "auth.peer_info": how the gate sees the caller. Synchronous
// answers of the gate's own operations; params are not read. Asio: include from handler
// sources only.

#include "rpc/jsonrpc/handler/handler_context.hpp"

namespace dravolumen::rpc {

HandlerTask handle_auth_mode(const HandlerContext& context, boost::json::value params);
HandlerTask handle_auth_check(const HandlerContext& context, boost::json::value params);
HandlerTask handle_auth_peer_info(const HandlerContext& context, boost::json::value params);

}  // namespace dravolumen::rpc
