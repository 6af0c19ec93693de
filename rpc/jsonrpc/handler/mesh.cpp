/*
 * Records one mesh trust event: it identifies the caller, reads the event, appends it to the
 * engine's listener and answers with the count the listener returned. The caller is checked before
 * the params, so a refused caller gets the same answer whatever it sent. The append does not go
 * through call_facade but runs on the calling thread.
 */
#include "rpc/jsonrpc/handler/mesh.hpp"

#include <unistd.h>

#include <array>

#include <fmt/format.h>

#include "core/base/log.hpp"
#include "core/base/log_targets.hpp"
#include "core/clients/mesh_trust_event_json.hpp"

namespace dravolumen::rpc {

namespace bj = boost::json;

namespace {

// The snake-case names of the event types the five kinds become, in kind order.
constexpr std::array<std::string_view, 5> kMeshEventTypeNames{"trust_issuer_registered", "key_exchange_completed",
                                                              "family_enrollment", "mesh_join", "mesh_leave"};
// Only the number is checked. The table is read at the variant's index, so reordered kinds would
// still compile and answer with each other's names.
static_assert(std::variant_size_v<core::MeshTrustEventKind> == kMeshEventTypeNames.size());

constexpr std::string_view kMeshMethod = "mesh.events.record";

}  // namespace

// With service uid 1000 and no claims, a Unix peer of uid 1000 is known and one of uid 0 is not;
// claims suffice from any origin.
bool mesh_caller_is_known(const CallerContext& caller, std::uint32_t service_uid) {
  if (caller.origin == CallerOrigin::ZelqAuthenticated || caller.claims) return true;
  return caller.origin == CallerOrigin::Unix && caller.peer && caller.peer->uid == service_uid;
}

HandlerTask handle_mesh_events_record(const HandlerContext& context, bj::value params) {
  if (!mesh_caller_is_known(context.caller, static_cast<std::uint32_t>(::geteuid()))) {
    core::log::kJsonRpcHandler.warn("method gate: mesh event from unidentified caller refused",
                    {{"method", kMeshMethod}, {"origin", caller_origin_text(context.caller.origin)}});
    co_return std::unexpected(HandlerError(handler_error::PermissionDenied{std::string(kMeshMethod)}));
  }
  auto object = require_params_object(params);
  if (!object) co_return std::unexpected(std::move(object.error()));
  auto event = core::mesh_trust_event_from_json_value(params);
  if (!event) co_return std::unexpected(invalid_params(fmt::format("invalid mesh event: {}", event.error().message)));
  // The name and the copy of source_gate are taken before the event is moved into the listener;
  // the name views static text, so it stays valid.
  const std::string_view event_type = kMeshEventTypeNames[event->kind.index()];
  std::string source_gate = event->source_gate;
  // The buffer's lock is held only for the append: no need to leave the I/O thread.
  const std::optional<std::size_t> count = context.server->engine()->mesh_listener().record(std::move(*event));
  if (!count) {
    co_return std::unexpected(HandlerError(handler_error::Rpc{RpcError{
        RpcErrorKind::Internal,
        fmt::format("mesh event buffer full ({} events)", core::MeshEventListener::kMaxBufferedEvents)}}));
  }
  co_return bj::object{{"event_count", *count},
                       {"event_type", event_type},
                       {"recorded", true},
                       {"source_gate", std::move(source_gate)}};
}

}  // namespace dravolumen::rpc
