/*
 * Decides whether a caller may run a JSON-RPC method and builds the replies that describe the
 * caller and the mode. bearer_token_from_params lifts the token out of the params;
 * check_method_access lets exempt names through and passes the rest to
 * check_protected_method_access, which weighs origin, claims, token and mode in that order. A
 * refusal is the method name, and nullopt means the call may proceed. The mode and the
 * CallerContext come in as arguments, so the functions hold no state of their own.
 */
#include "rpc/jsonrpc/method_gate.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <string>

#include "core/base/log.hpp"
#include "core/base/log_targets.hpp"

namespace dravolumen::rpc {
namespace {

// Keep the size equal to the number of names: a larger size would fill the rest with empty views,
// and is_protected_method would then treat an empty method name as exempt.
constexpr std::array<std::string_view, 13> kMethodGateExempt = {
    "ping",          "check",           "health",         "status",
    "auth.mode",     "auth.check",      "tools.list",     "identity.get",
    "auth.peer_info", "mcp.tools.list", "capability.list", "capabilities.list",
    "tarvel.capabilities"};

// The dot is part of the prefix: "health.live" is open and "healthy" stays protected, while plain
// "health" is open through the list above.
constexpr std::string_view kMethodGateHealthPrefix = "health.";

}  // namespace

std::string_view auth_mode_text(AuthMode mode) {
  return mode == AuthMode::Enforced ? "enforced" : "permissive";
}

AuthMode auth_mode_from_env(const core::EnvLookup& env) {
  std::optional<std::string> value = env("DRAVOLUMEN_AUTH_MODE");
  if (!value) return AuthMode::Permissive;
  // ASCII lower-casing gives the same verdict as full Unicode lower-casing here: no non-ASCII
  // character lower-cases to a letter of the three accepted words.
  std::string lowered = std::move(*value);
  std::transform(lowered.begin(), lowered.end(), lowered.begin(), [](char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  });
  if (lowered == "strict" || lowered == "enforce" || lowered == "enforced") return AuthMode::Enforced;
  return AuthMode::Permissive;
}

std::string_view caller_origin_text(CallerOrigin origin) {
  switch (origin) {
    case CallerOrigin::Unix:
      return "Unix";
    case CallerOrigin::ZelqAuthenticated:
      return "ZelqAuthenticated";
    case CallerOrigin::Loopback:
      return "Loopback";
    case CallerOrigin::Remote:
      return "Remote";
  }
  // Reached only by a value outside the enumerators.
  return "Unix";
}

bool is_protected_method(std::string_view method) {
  if (method.starts_with(kMethodGateHealthPrefix)) return false;
  return std::find(kMethodGateExempt.begin(), kMethodGateExempt.end(), method) == kMethodGateExempt.end();
}

bool scope_covers(std::string_view scope, std::string_view method) {
  if (scope == "*") return true;
  if (scope.ends_with(".*")) {
    const std::string_view prefix = scope.substr(0, scope.size() - 2);
    // For scope "dag.*" the prefix is "dag": "dag.vertex.get" is longer and has "." at index 3, so
    // it is covered; "dagger.get" has "g" there and is not. The length test refuses "dag" itself
    // and also keeps the index in range.
    return method.size() > prefix.size() && method.starts_with(prefix) && method[prefix.size()] == '.';
  }
  return scope == method;
}

std::optional<std::string> check_method_access(AuthMode mode, std::string_view method,
                                               const CallerContext& context) {
  if (!is_protected_method(method)) return std::nullopt;
  return check_protected_method_access(mode, method, context);
}

std::optional<std::string> check_protected_method_access(AuthMode mode, std::string_view method,
                                                         const CallerContext& context) {
  namespace log = core::log;
  // Tested first, so for such a caller neither the claims nor the token nor the mode is looked at.
  if (context.origin == CallerOrigin::ZelqAuthenticated) {
    log::kMethodGate.trace("method gate: ZELQ-authenticated caller — family-trusted", {{"method", method}});
    return std::nullopt;
  }
  const std::string_view origin = caller_origin_text(context.origin);
  if (context.claims) {
    const auto& scopes = context.claims->scopes;
    // An empty scope list makes any_of false, so a verified token without scopes is refused even
    // in Permissive mode.
    if (std::any_of(scopes.begin(), scopes.end(), [&](const std::string& s) { return scope_covers(s, method); })) {
      return std::nullopt;
    }
    log::kMethodGate.warn("method gate: token scope does not cover method",
              {{"method", method}, {"subject", context.claims->subject}});
    return std::string{method};
  }
  // There are no claims from here on, so a token that was checked did not verify and is refused in
  // either mode; an unchecked one falls through to the mode test.
  if (context.bearer_token && !context.token_unchecked) {
    log::kMethodGate.warn("method gate: token present but verification failed", {{"method", method}, {"origin", origin}});
    return std::string{method};
  }
  if (mode == AuthMode::Enforced) {
    log::kMethodGate.warn("method gate: REJECTED unauthenticated call to protected method",
              {{"method", method}, {"origin", origin}});
    return std::string{method};
  }
  // Every unauthenticated call of a permissive service passes here, mostly of one method from
  // one origin over and over on a loop: the line is made again only when they change.
  log::write_repeated(log::Level::Warn, log::kMethodGate,
                      "method gate: unauthenticated call to protected method (permissive — allowing)",
                      {{"method", method}, {"origin", origin}});
  return std::nullopt;
}

std::optional<std::string> bearer_token_from_params(boost::json::value& params) {
  boost::json::object* object = params.if_object();
  if (object == nullptr) return std::nullopt;
  auto it = object->find("_bearer_token");
  if (it == object->end()) return std::nullopt;
  std::optional<std::string> token;
  if (const boost::json::string* text = it->value().if_string()) token.emplace(text->data(), text->size());
  // Erased only after the copy, because text points into this member. A value that is not a
  // string, such as 5, is removed too but returns none.
  object->erase(it);
  return token;
}

boost::json::object auth_mode(AuthMode mode) {
  boost::json::object result;
  result["mode"] = auth_mode_text(mode);
  return result;
}

boost::json::object auth_check(AuthMode mode, const CallerContext& context) {
  boost::json::object result;
  // Says only that a token came along: one that failed to verify gives authenticated true and
  // verified false.
  result["authenticated"] = context.bearer_token.has_value();
  result["verified"] = context.claims.has_value();
  result["enforcement"] = auth_mode_text(mode);
  if (context.claims) {
    boost::json::array scopes;
    for (const std::string& scope : context.claims->scopes) scopes.emplace_back(scope);
    result["scopes"] = std::move(scopes);
    result["subject"] = context.claims->subject;
    if (context.claims->expires_in) result["expires_in"] = *context.claims->expires_in;
  }
  return result;
}

boost::json::object auth_peer_info(const CallerContext& context) {
  boost::json::object result;
  result["origin"] = caller_origin_text(context.origin);
  result["has_token"] = context.bearer_token.has_value();
  if (context.peer) {
    result["peer_uid"] = context.peer->uid;
    result["peer_gid"] = context.peer->gid;
    // The pid can be unknown while uid and gid are known; the member is then left out rather than
    // sent as null.
    if (context.peer->pid) result["peer_pid"] = *context.peer->pid;
  }
  return result;
}

}  // namespace dravolumen::rpc
