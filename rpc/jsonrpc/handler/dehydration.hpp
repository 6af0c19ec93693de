#pragma once

// "dag.dehydrate" / "dag.dehydration.trigger" (the root as hex text), "dag.dehydration.status"
// (the status form), "dag.dehydration.trigger_batch" (one entry per session) and
// "dag.partial_dehydrate" (a root over chosen vertices). Asio: include from handler sources only.

#include "rpc/jsonrpc/handler/handler_context.hpp"

namespace dravolumen::rpc {

HandlerTask handle_dehydration_trigger(const HandlerContext& context, boost::json::value params);
HandlerTask handle_dehydration_status(const HandlerContext& context, boost::json::value params);
// Every element of "session_ids" is checked before the first dehydration starts.
HandlerTask handle_dehydration_trigger_batch(const HandlerContext& context, boost::json::value params);
HandlerTask handle_partial_dehydrate(const HandlerContext& context, boost::json::value params);

}  // namespace dravolumen::rpc
