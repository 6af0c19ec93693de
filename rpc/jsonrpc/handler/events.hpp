#pragma once

// "dag.event.append" and "dag.event.append_batch", and the event reader that the pipeline and
// the merge share. Asio: include from the dispatcher and handler sources only.

#include <expected>
#include <optional>

#include <boost/json/object.hpp>

#include "rpc/jsonrpc/handler/handler_context.hpp"

namespace dravolumen::rpc {

// "event_type" (null when absent) in the CamelCase JSON form of EventType; a refusal is
// "event_type: {reader text}".
ParamResult<core::EventType> parse_event_type_param(const boost::json::object& event);

// The (key, value) texts of "metadata" in array order; entries that are no object or whose
// "key" or "value" is no text are skipped, and a "metadata" that is no array is none.
MetadataPairs parse_metadata_param(const boost::json::object& event);

// The fields of one event after its session id, in reading order: event_type, agent (a text),
// parents (parse_vertex_id_list), metadata, payload_ref (a text). Only the first and the
// parents can fail.
ParamResult<AppendEventRequest> read_event_fields(const boost::json::object& event, core::SessionId session_id);

// One event: its required "session_id", then read_event_fields.
ParamResult<AppendEventRequest> read_append_event(const boost::json::object& event);

// The same two readings into a request of the caller's (its fields then read as above); the
// failure, if any.
std::optional<HandlerError> read_event_fields_into(const boost::json::object& event, AppendEventRequest& request);
std::optional<HandlerError> read_append_event_into(const boost::json::object& event, AppendEventRequest& request);

// Whether the facade's append runs on the calling loop now (it asks no signer, writes no file).
bool event_append_runs_at_once(const DravoLumenRpcServer& server);
// The facade's append of a request read: the new vertex's id, or its error as RpcError. The
// fields are taken out of `append`; its containers keep their room for the caller.
ParamResult<core::VertexId> append_event_now(DravoLumenRpcServer& server, AppendEventRequest&& append);

// The new vertex id as 64 lower-case hex digits; at once where the facade appends inline-safe.
HandlerTask handle_event_append(const HandlerContext& context, boost::json::value params);
std::optional<HandlerResult> handle_event_append_at_once(DravoLumenRpcServer& server, boost::json::value& params);
// The ids of "requests", in order; no element is appended when any of them does not read.
HandlerTask handle_event_append_batch(const HandlerContext& context, boost::json::value params);

}  // namespace dravolumen::rpc
