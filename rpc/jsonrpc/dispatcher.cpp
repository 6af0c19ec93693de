#include "rpc/jsonrpc/dispatcher.hpp"

#include <algorithm>
#include <array>
#include <exception>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <utility>

#include "core/base/log.hpp"
#include "core/base/log_targets.hpp"
#include "core/base/name_index.hpp"
#include "core/engine/lifecycle.hpp"
#include "rpc/jsonrpc/handler/auth.hpp"
#include "rpc/jsonrpc/handler/branch.hpp"
#include "rpc/jsonrpc/handler/capabilities.hpp"
#include "rpc/jsonrpc/handler/dehydration.hpp"
#include "rpc/jsonrpc/handler/events.hpp"
#include "rpc/jsonrpc/handler/health.hpp"
#include "rpc/jsonrpc/handler/merkle.hpp"
#include "rpc/jsonrpc/handler/mesh.hpp"
#include "rpc/jsonrpc/handler/pipeline.hpp"
#include "rpc/jsonrpc/handler/session.hpp"
#include "rpc/jsonrpc/handler/slice.hpp"
#include "rpc/jsonrpc/handler/tools.hpp"
#include "rpc/jsonrpc/handler/vantacord.hpp"
#include "rpc/jsonrpc/handler/vertex.hpp"
#include "rpc/method_table.hpp"

namespace dravolumen::rpc {

namespace bj = boost::json;

namespace {

// The one method whose line may reach the dispatcher already read (append_at_once).
constexpr std::string_view kDirectAppendMethod = "dag.event.append";

struct DispatchRoute {
  std::string_view name;
  HandlerFn handler;
  AtOnceFn at_once = nullptr;  // tried before the handler is awaited
};

constexpr std::array<DispatchRoute, 51> kDispatchRoutes{{
    {"dag.session.create", &handle_session_create},
    {"dag.session.get", &handle_session_get},
    {"dag.session.list", &handle_session_list},
    {"dag.session.discard", &handle_session_discard},
    {"dag.session.tree_hash", &handle_tree_hash},
    {"dag.event.append", &handle_event_append, &handle_event_append_at_once},
    {"dag.event.append_batch", &handle_event_append_batch},
    {"dag.vertex.get", &handle_vertex_get},
    {"dag.vertex.query", &handle_vertex_query},
    {"dag.vertex.children", &handle_vertex_children},
    {"dag.frontier.get", &handle_frontier_get},
    {"dag.genesis.get", &handle_genesis_get},
    {"dag.merkle.root", &handle_merkle_root},
    {"dag.merkle.proof", &handle_merkle_proof},
    {"dag.merkle.verify", &handle_merkle_verify},
    {"dag.slice.checkout", &handle_slice_checkout},
    {"dag.slice.get", &handle_slice_get},
    {"dag.slice.list", &handle_slice_list},
    {"dag.slice.resolve", &handle_slice_resolve},
    {"dag.branch", &handle_branch},
    {"dag.diff", &handle_diff},
    {"dag.merge", &handle_merge},
    {"dag.federate", &handle_federate},
    {"dag.dehydrate", &handle_dehydration_trigger},
    {"dag.dehydration.trigger", &handle_dehydration_trigger},
    {"dag.dehydration.status", &handle_dehydration_status},
    {"dag.dehydration.trigger_batch", &handle_dehydration_trigger_batch},
    {"dag.partial_dehydrate", &handle_partial_dehydrate},
    {"dag.pipeline.ingest", &handle_pipeline_ingest},
    {"vantacord.record_build", &handle_record_build},
    {"vantacord.dehydrate_state", &handle_dehydrate_state},
    {"health.check", &handle_health_check},
    {"check", &handle_health_check},
    {"status", &handle_health_check},
    {"health.liveness", &handle_liveness},
    {"health", &handle_liveness},
    {"ping", &handle_liveness},
    {"health.readiness", &handle_readiness},
    {"health.metrics", &handle_health_metrics},
    {"identity.get", &handle_identity_get},
    {"tools.list", &handle_tools_list},
    {"mcp.tools.list", &handle_tools_list},
    {"tools.call", &handle_tools_call},
    {"mcp.tools.call", &handle_tools_call},
    {"capabilities.list", &handle_capabilities_list},
    {"capability.list", &handle_capabilities_list},
    {"tarvel.capabilities", &handle_capabilities_list},
    {"mesh.events.record", &handle_mesh_events_record},
    {"auth.mode", &handle_auth_mode},
    {"auth.check", &handle_auth_check},
    {"auth.peer_info", &handle_auth_peer_info},
}};

constexpr std::array<std::string_view, 51> kRoutedNames = [] {
  std::array<std::string_view, 51> names{};
  for (std::size_t i = 0; i < names.size(); ++i) names[i] = kDispatchRoutes[i].name;
  return names;
}();

constexpr core::NameIndex<51> kRouteIndex{std::span<const std::string_view, 51>(kRoutedNames)};

// What the dispatcher knows of a route by its name alone, worked out once: whether its name
// is its canonical form (the dispatcher then skips normalizing it) and whether it is gated.
struct DispatchSlot {
  const DispatchRoute* route = nullptr;
  bool canonical = false;
  bool gated = false;
};

const std::array<DispatchSlot, 51>& dispatch_slots() {
  static const std::array<DispatchSlot, 51> slots = [] {
    std::array<DispatchSlot, 51> table{};
    for (std::size_t i = 0; i < table.size(); ++i) {
      const DispatchRoute& route = kDispatchRoutes[i];
      table[i] = DispatchSlot{&route, core::canonical_method_name(route.name) == route.name,
                              is_protected_method(route.name)};
    }
    return table;
  }();
  return slots;
}

const DispatchSlot* dispatch_find_route(std::string_view name) {
  const std::optional<std::size_t> position = kRouteIndex.find(name);
  return position ? &dispatch_slots()[*position] : nullptr;
}

// A call the gates let through: its route and the name it was routed by (a view of the name
// as sent or of a canonical name).
struct RoutedCall {
  const DispatchRoute* route;
  std::string_view name;
};

// The front of every call, on the calling thread: the route by name, then the readiness gate
// and the method gate (with their WARN lines), then MethodNotFound.
std::expected<RoutedCall, HandlerError> dispatch_front(std::string_view method, const DravoLumenRpcServer& server,
                                                       const MethodGate& gate, const CallerContext& caller) {
  // Most requests name a route by its canonical name: one look-up finds it, and only a name
  // that is an alias, prefixed or unknown is normalized and looked up again.
  const DispatchSlot* route = dispatch_find_route(method);
  std::string_view name = method;
  if (route == nullptr || !route->canonical) {
    name = core::canonical_method_name(method);
    route = dispatch_find_route(name);
  }
  if (core::log::enabled(core::log::Level::Debug)) core::log::kJsonRpc.debug("JSON-RPC request", {{"method", name}});
  if (route != nullptr ? route->gated : is_protected_method(name)) {
    const core::LifecycleState state = server.engine()->state();
    if (state != core::LifecycleState::Running) {
      core::log::kJsonRpc.warn("rejected: tarvel not ready", {{"method", name}, {"state", core::lifecycle_state_text(state)}});
      return std::unexpected(HandlerError(handler_error::NotReady{}));
    }
    if (auto refused = check_protected_method_access(gate.mode(), name, caller)) {
      return std::unexpected(HandlerError(handler_error::PermissionDenied{std::move(*refused)}));
    }
  }
  if (route == nullptr) return std::unexpected(HandlerError(handler_error::MethodNotFound{std::string(method)}));
  return RoutedCall{route->route, name};
}

// A handler that threw: RpcError Internal with the exception's text, logged.
HandlerError dispatch_failure(std::string_view name, std::string failure) {
  core::log::kJsonRpc.error("JSON-RPC handler failed", {{"method", name}, {"error", failure}});
  return HandlerError(handler_error::Rpc{RpcError{RpcErrorKind::Internal, std::move(failure)}});
}

HandlerResult dispatch_failed(std::string_view name, std::string failure) {
  return std::unexpected(dispatch_failure(name, std::move(failure)));
}

// The awaited rest of a call: its handler. Every parameter is a named value of the caller's
// (GCC 12 destroys a temporary handed to a coroutine's by-value parameter twice).
boost::asio::awaitable<HandlerResult> dispatch_handler(HandlerFn handler, std::string_view name,
                                                       std::shared_ptr<DravoLumenRpcServer> server, CallPools pools,
                                                       const MethodGate& gate, const CallerContext& caller,
                                                       bj::value params) {
  const HandlerContext context{std::move(server), pools, gate, caller};
  std::string failure;
  try {
    co_return co_await handler(context, std::move(params));
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "unknown exception";
  }
  co_return dispatch_failed(name, std::move(failure));
}

}  // namespace

std::span<const std::string_view> routed_method_names() { return kRoutedNames; }

MethodDispatcher::Begun begin_dispatch_method(std::string_view method, bj::value params,
                                              const std::shared_ptr<DravoLumenRpcServer>& server,
                                              const MethodGate& gate, const CallerContext& caller, CallPools pools) {
  auto routed = dispatch_front(method, *server, gate, caller);
  if (!routed) return HandlerResult(std::unexpect, std::move(routed.error()));
  // A hot route answers without a coroutine frame when its facade call runs at once.
  if (routed->route->at_once != nullptr) {
    try {
      if (std::optional<HandlerResult> done = routed->route->at_once(*server, params)) return std::move(*done);
    } catch (const std::exception& e) {
      return dispatch_failed(routed->name, e.what());
    } catch (...) {
      return dispatch_failed(routed->name, "unknown exception");
    }
  }
  return dispatch_handler(routed->route->handler, routed->name, server, pools, gate, caller, std::move(params));
}

boost::asio::awaitable<HandlerResult> dispatch_method(std::string_view method, bj::value params,
                                                      std::shared_ptr<DravoLumenRpcServer> server,
                                                      const MethodGate& gate, const CallerContext& caller,
                                                      CallPools pools) {
  MethodDispatcher::Begun begun = begin_dispatch_method(method, std::move(params), server, gate, caller, pools);
  if (HandlerResult* done = std::get_if<HandlerResult>(&begun)) co_return std::move(*done);
  co_return co_await std::move(std::get<boost::asio::awaitable<HandlerResult>>(begun));
}

std::optional<MethodDispatcher::AppendOutcome> HandlerDispatcher::append_at_once(
    AppendEventRequest& request, const std::shared_ptr<DravoLumenRpcServer>& server, const MethodGate& gate,
    const CallerContext& caller) {
  // Asked before the gates, so a call that must wait elsewhere has met none of them yet.
  if (!event_append_runs_at_once(*server)) return std::nullopt;
  auto routed = dispatch_front(kDirectAppendMethod, *server, gate, caller);
  if (!routed) return std::unexpected(std::move(routed.error()));
  try {
    return append_event_now(*server, std::move(request));
  } catch (const std::exception& e) {
    return std::unexpected(dispatch_failure(routed->name, e.what()));
  } catch (...) {
    return std::unexpected(dispatch_failure(routed->name, "unknown exception"));
  }
}

boost::asio::awaitable<HandlerResult> HandlerDispatcher::dispatch(
    std::string_view method, bj::value params, const std::shared_ptr<DravoLumenRpcServer>& server,
    const MethodGate& gate, const CallerContext& caller) {
  return dispatch_method(method, std::move(params), server, gate, caller, pools_);
}

MethodDispatcher::Begun HandlerDispatcher::begin_dispatch(std::string_view method, bj::value params,
                                                          const std::shared_ptr<DravoLumenRpcServer>& server,
                                                          const MethodGate& gate, const CallerContext& caller) {
  return begin_dispatch_method(method, std::move(params), server, gate, caller, pools_);
}

}  // namespace dravolumen::rpc
