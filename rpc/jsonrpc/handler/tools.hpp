#pragma once

// "identity.get" (the self-description), "tools.list" (nine tool descriptors) and "tools.call"
// (one operation run by tool name). Asio: include from handler sources only.

#include "rpc/jsonrpc/handler/handler_context.hpp"

namespace dravolumen::rpc {

HandlerTask handle_identity_get(const HandlerContext& context, boost::json::value params);
HandlerTask handle_tools_list(const HandlerContext& context, boost::json::value params);

// {"name": tool (required text), "arguments": any value, {} when absent}. The name is
// normalized like a method name and must be one of "status", "health.check",
// "dag.session.create", "dag.event.append", "dag.merkle.root", "dag.session.tree_hash",
// "dag.dehydrate", "dag.dehydration.trigger", "capabilities.list" (else MethodNotFound
// "tool not found: {name as sent}"); the method gate then decides on the tool's method as for
// a direct call, and the tool's handler runs on the arguments. Its answer is returned as is.
HandlerTask handle_tools_call(const HandlerContext& context, boost::json::value params);

}  // namespace dravolumen::rpc
