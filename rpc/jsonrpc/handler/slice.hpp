#pragma once

// "dag.slice.checkout" (the new slice id as UUID text), "dag.slice.get", "dag.slice.list"
// (slice objects) and "dag.slice.resolve" (null). Asio: include from handler sources only.

#include "rpc/jsonrpc/handler/handler_context.hpp"

namespace dravolumen::rpc {

// Reads, in order: spine_id, entry_hash (texts; the facade decodes the hash), entry_index (a
// non-negative integer, else "missing entry_index"), mode, owner, holder, session_id,
// checkout_vertex ("missing 'checkout_vertex'", then the hash texts named vertex_id),
// certificate_id and duration_seconds (optional, lenient). A "mode" object or text that does
// not read is "mode: {reader text}" (never silently a Copy); absent, null or another type is
// Copy without re-copy.
HandlerTask handle_slice_checkout(const HandlerContext& context, boost::json::value params);
HandlerTask handle_slice_get(const HandlerContext& context, boost::json::value params);
HandlerTask handle_slice_list(const HandlerContext& context, boost::json::value params);
// Needs "slice_id" and a valid "session_id"; resolves as returned unchanged.
HandlerTask handle_slice_resolve(const HandlerContext& context, boost::json::value params);

}  // namespace dravolumen::rpc
