/*
 * Answers from the handler context alone: the mode comes from its gate, the peer details from its
 * caller, and the check weighs both.
 */
#include "rpc/jsonrpc/handler/auth.hpp"

namespace dravolumen::rpc {

HandlerTask handle_auth_mode(const HandlerContext& context, boost::json::value) {
  co_return auth_mode(context.gate.mode());
}

HandlerTask handle_auth_check(const HandlerContext& context, boost::json::value) {
  co_return auth_check(context.gate.mode(), context.caller);
}

HandlerTask handle_auth_peer_info(const HandlerContext& context, boost::json::value) {
  co_return auth_peer_info(context.caller);
}

}  // namespace dravolumen::rpc
