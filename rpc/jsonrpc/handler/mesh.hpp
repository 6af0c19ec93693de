#pragma once

// "mesh.events.record": a caller pushes one mesh trust event into the engine's mesh listener,
// whose buffer the mesh task turns into vertices of the "mesh-trust-events" session.
// Asio: include from handler sources only.

#include "rpc/jsonrpc/handler/handler_context.hpp"

namespace dravolumen::rpc {

// Only a known caller may record, in either gate mode: one that passed the family handshake,
// one with verified claims (the gate has checked they cover the method), or a Unix-socket peer
// running as the service's own effective user. Others get PermissionDenied and WARN "method
// gate: mesh event from unidentified caller refused". The params object is the event;
// "invalid mesh event: {reader text}" when it does not read. A full buffer is RpcError
// Internal "mesh event buffer full (10000 events)". Answers {"event_count", "event_type"
// (snake case), "recorded": true, "source_gate"}.
HandlerTask handle_mesh_events_record(const HandlerContext& context, boost::json::value params);

// Whether `caller` may record mesh events when the service runs as `service_uid`.
bool mesh_caller_is_known(const CallerContext& caller, std::uint32_t service_uid);

}  // namespace dravolumen::rpc
