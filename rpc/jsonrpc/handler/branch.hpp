#pragma once

// "dag.branch", "dag.diff", "dag.merge" and "dag.federate". Results are objects whose vertex
// ids are arrays of 32 integers; the merge answers the new id as hex text. Asio: include from
// handler sources only.

#include "rpc/jsonrpc/handler/handler_context.hpp"

namespace dravolumen::rpc {

// Branches at "checkout_vertex" (the key slices use; its texts name vertex_id); "name" and
// "description" are optional texts.
HandlerTask handle_branch(const HandlerContext& context, boost::json::value params);
HandlerTask handle_diff(const HandlerContext& context, boost::json::value params);
HandlerTask handle_merge(const HandlerContext& context, boost::json::value params);
// "rejected" is written only when some vertex was refused; only the JSON value true in
// "verify_signatures" turns verification on.
HandlerTask handle_federate(const HandlerContext& context, boost::json::value params);

}  // namespace dravolumen::rpc
