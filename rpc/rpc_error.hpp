#pragma once

// The two error types of the RPC layer.
//
// RpcError is what every service operation fails with, whichever protocol carries it. Its 11
// kinds are in their fixed order: the order is the variant index on the binary RPC wire.
// Every kind but ServerNotRunning carries one detail text, which its display text shows.
//
// HandlerError is what a JSON-RPC method handler fails with; its Rpc kind wraps a whole
// RpcError (kind and detail), not only its text.

#include <cstdint>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "core/model/core_error.hpp"

namespace dravolumen::rpc {

enum class RpcErrorKind : std::uint8_t {
  Core = 0,              // "core error: {}"
  Transport = 1,         // "transport error: {}"
  Serialization = 2,     // "serialization error: {}"
  Connection = 3,        // "connection error: {}"
  Timeout = 4,           // "timeout: {}"
  ServerNotRunning = 5,  // "server not running"
  InvalidRequest = 6,    // "invalid request: {}"
  SessionNotFound = 7,   // "session not found: {}"
  VertexNotFound = 8,    // "vertex not found: {}"
  SliceNotFound = 9,     // "slice not found: {}"
  Internal = 10,         // "internal error: {}"
};

inline constexpr std::uint32_t kRpcErrorKindCount = 11;

struct RpcError {
  RpcErrorKind kind = RpcErrorKind::Internal;
  std::string detail;  // always empty for ServerNotRunning

  // The conversion every operation applies to an engine error. The kind follows the engine
  // error's variant; the detail is the engine error's own display text, prefix included, except
  // for Timeout, whose detail is "{millis}ms". Never yields Transport, Connection,
  // ServerNotRunning or Internal: the engine's "not running" failure arrives as Core with
  // "internal error: tarvel not running".
  static RpcError from(const core::CoreError& error);

  static RpcError server_not_running() { return {RpcErrorKind::ServerNotRunning, {}}; }

  // The display text from the table above, e.g. "timeout: 250ms".
  std::string message() const;

  // Whether the kind carries a detail on the wire (all but ServerNotRunning).
  static constexpr bool has_detail(RpcErrorKind kind) { return kind != RpcErrorKind::ServerNotRunning; }

  friend bool operator==(const RpcError&, const RpcError&) = default;
};

namespace handler_error {
struct InvalidParams {
  std::string text;
  friend bool operator==(const InvalidParams&, const InvalidParams&) = default;
};
struct MethodNotFound {
  std::string method;
  friend bool operator==(const MethodNotFound&, const MethodNotFound&) = default;
};
struct Rpc {
  RpcError error;
  friend bool operator==(const Rpc&, const Rpc&) = default;
};
struct NotReady {
  friend bool operator==(const NotReady&, const NotReady&) = default;
};
struct PermissionDenied {
  std::string method;
  friend bool operator==(const PermissionDenied&, const PermissionDenied&) = default;
};
}  // namespace handler_error

struct HandlerError {
  using Variant = std::variant<handler_error::InvalidParams, handler_error::MethodNotFound,
                               handler_error::Rpc, handler_error::NotReady,
                               handler_error::PermissionDenied>;
  Variant value;

  template <class E>
    requires std::is_constructible_v<Variant, E&&>
  HandlerError(E&& e) : value(std::forward<E>(e)) {}  // NOLINT: each variant is a HandlerError

  // "invalid params: {}", "method not found: {}", "rpc error: {RpcError::message()}",
  // "not ready", "permission denied: method '{}' requires a capability token".
  std::string message() const;

  template <class E>
  bool is() const { return std::holds_alternative<E>(value); }

  friend bool operator==(const HandlerError&, const HandlerError&) = default;
};

}  // namespace dravolumen::rpc
