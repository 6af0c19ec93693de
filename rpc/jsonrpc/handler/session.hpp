#pragma once

// "dag.session.create", "dag.session.get", "dag.session.list", "dag.session.discard".
// Asio: include from the dispatcher and handler sources only.

#include "rpc/jsonrpc/handler/handler_context.hpp"

namespace dravolumen::rpc {

// The id of the new session as a hyphenated lower-case UUID text. Every member is optional and
// read leniently (a session_type that does not read gives General: clients of the old tool
// schema send "Ephemeral"); only a "parent_session" text that is no UUID fails.
HandlerTask handle_session_create(const HandlerContext& context, boost::json::value params);
// The session's SessionInfo object.
HandlerTask handle_session_get(const HandlerContext& context, boost::json::value params);
// Every session's SessionInfo; params are not read.
HandlerTask handle_session_list(const HandlerContext& context, boost::json::value params);
// null.
HandlerTask handle_session_discard(const HandlerContext& context, boost::json::value params);

}  // namespace dravolumen::rpc
