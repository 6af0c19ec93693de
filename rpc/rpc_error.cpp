/*
 * Translates engine errors into the RPC layer's kinds and renders both RPC error types as text. An
 * engine error passes through RpcError::from once, which fixes its kind and detail; message()
 * later puts the kind's prefix before that detail. HandlerError::message() builds on this by
 * embedding the whole RpcError text for its Rpc kind, so prefixes nest from the outside in.
 */
#include "rpc/rpc_error.hpp"

#include <fmt/format.h>

#include "core/base/overloaded.hpp"

namespace dravolumen::rpc {

RpcError RpcError::from(const core::CoreError& error) {
  using namespace core::error;
  // An exact overload wins over the generic lambda, so only the alternatives not named here become
  // Core. An alternative added to the engine's variant also lands there without a compile error,
  // until it gets a line of its own.
  const auto kind = std::visit(
      core::Overloaded{
          [](const Config&) { return RpcErrorKind::InvalidRequest; },
          [](const InvalidConfig&) { return RpcErrorKind::InvalidRequest; },
          [](const SessionNotFound&) { return RpcErrorKind::SessionNotFound; },
          [](const SessionNotActive&) { return RpcErrorKind::SessionNotFound; },
          [](const VertexNotFound&) { return RpcErrorKind::VertexNotFound; },
          [](const ParentNotFound&) { return RpcErrorKind::VertexNotFound; },
          [](const Serialization&) { return RpcErrorKind::Serialization; },
          [](const Deserialization&) { return RpcErrorKind::Serialization; },
          [](const SliceNotFound&) { return RpcErrorKind::SliceNotFound; },
          [](const InvalidSliceOperation&) { return RpcErrorKind::SliceNotFound; },
          [](const SliceAlreadyResolved&) { return RpcErrorKind::SliceNotFound; },
          [](const SliceExpired&) { return RpcErrorKind::SliceNotFound; },
          [](const SliceModeNotAllowed&) { return RpcErrorKind::SliceNotFound; },
          [](const ResliceNotAllowed&) { return RpcErrorKind::SliceNotFound; },
          [](const Timeout&) { return RpcErrorKind::Timeout; },
          [](const auto&) { return RpcErrorKind::Core; },
      },
      error.value);
  // Only the number goes into the detail, since message() adds the prefix: 250 millis gives
  // "250ms" here and "timeout: 250ms" on display.
  if (const auto* timeout = std::get_if<Timeout>(&error.value)) {
    return {kind, fmt::format("{}ms", timeout->millis)};
  }
  return {kind, error.message()};
}

// ServerNotRunning ignores the detail. The return after the switch serves a kind whose value
// matches no enumerator, which a cast from a number can produce.
std::string RpcError::message() const {
  switch (kind) {
    case RpcErrorKind::Core: return fmt::format("core error: {}", detail);
    case RpcErrorKind::Transport: return fmt::format("transport error: {}", detail);
    case RpcErrorKind::Serialization: return fmt::format("serialization error: {}", detail);
    case RpcErrorKind::Connection: return fmt::format("connection error: {}", detail);
    case RpcErrorKind::Timeout: return fmt::format("timeout: {}", detail);
    case RpcErrorKind::ServerNotRunning: return "server not running";
    case RpcErrorKind::InvalidRequest: return fmt::format("invalid request: {}", detail);
    case RpcErrorKind::SessionNotFound: return fmt::format("session not found: {}", detail);
    case RpcErrorKind::VertexNotFound: return fmt::format("vertex not found: {}", detail);
    case RpcErrorKind::SliceNotFound: return fmt::format("slice not found: {}", detail);
    case RpcErrorKind::Internal: return fmt::format("internal error: {}", detail);
  }
  return fmt::format("internal error: {}", detail);
}

std::string HandlerError::message() const {
  using namespace handler_error;
  // std::visit needs one return type from all the lambdas, hence the explicit std::string for
  // NotReady beside the formatted ones. A wrapped timeout of 250 ms reads "rpc error: timeout:
  // 250ms".
  return std::visit(
      core::Overloaded{
          [](const InvalidParams& e) { return fmt::format("invalid params: {}", e.text); },
          [](const MethodNotFound& e) { return fmt::format("method not found: {}", e.method); },
          [](const Rpc& e) { return fmt::format("rpc error: {}", e.error.message()); },
          [](const NotReady&) { return std::string("not ready"); },
          [](const PermissionDenied& e) {
            return fmt::format("permission denied: method '{}' requires a capability token", e.method);
          },
      },
      value);
}

}  // namespace dravolumen::rpc
