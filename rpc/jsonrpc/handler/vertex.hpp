#pragma once

// "dag.vertex.get", "dag.vertex.query", "dag.vertex.children", "dag.frontier.get",
// "dag.genesis.get". Vertices are answered in their record form (ids as arrays of 32
// integers); the id lists as 64-digit hex texts. Asio: include from handler sources only.

#include "rpc/jsonrpc/handler/handler_context.hpp"

namespace dravolumen::rpc {

HandlerTask handle_vertex_get(const HandlerContext& context, boost::json::value params);
// Filters: "event_types" (an array of EventType forms; an element that does not read is
// "event_types[{i}]: {reader text}", a non-array counts as absent), "agent" (a text),
// "start_time" and "end_time" (inclusive bounds on the vertex timestamp, nanoseconds), "limit"
// (an integer below 2^32, applied after every other filter).
HandlerTask handle_vertex_query(const HandlerContext& context, boost::json::value params);
HandlerTask handle_vertex_children(const HandlerContext& context, boost::json::value params);
HandlerTask handle_frontier_get(const HandlerContext& context, boost::json::value params);
HandlerTask handle_genesis_get(const HandlerContext& context, boost::json::value params);

}  // namespace dravolumen::rpc
