#pragma once

// "dag.pipeline.ingest": a new session, its events appended in one batch and, on request, its
// dehydration, in one call. Asio: include from handler sources only.

#include "rpc/jsonrpc/handler/handler_context.hpp"

namespace dravolumen::rpc {

// Reads "session_type" (required: "session_type: {reader text}"), "description", "dehydrate"
// (only true dehydrates), then "events" ("missing 'events' array"), each element an object
// ("each event must be an object") read like a batch request except that its "session_id" is
// optional (a text must still be a UUID) and unused. Nothing is created on a refusal.
// Answers {"appended", "merkle_root" (after a successful dehydration), "session_id",
// "vertex_ids" (arrays of 32 integers, in event order)}.
HandlerTask handle_pipeline_ingest(const HandlerContext& context, boost::json::value params);

}  // namespace dravolumen::rpc
