#pragma once

// Who may call which JSON-RPC method. A few exempt methods (liveness, status, discovery of
// tools and capabilities, the gate's own self-description) are always open. Every other name,
// including names no handler knows, is protected: it is open to a caller that passed the
// family handshake, to a verified token whose scopes cover it, and, in the permissive mode
// only, to a caller without any token (with a warning). A token that did not verify is refused
// in both modes.
//
// Each JSON-RPC connection owns one MethodGate, each HTTP router one for all its requests; the
// mode is read from DRAVOLUMEN_AUTH_MODE when the gate is built and never again.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "core/config/env_config.hpp"
#include "rpc/net/peer_origin.hpp"  // PeerCredentials

namespace dravolumen::rpc {

enum class AuthMode : std::uint8_t { Enforced, Permissive };

// "enforced", "permissive".
std::string_view auth_mode_text(AuthMode mode);

// DRAVOLUMEN_AUTH_MODE, lower-cased (not trimmed): "strict", "enforce" or "enforced" give
// Enforced; anything else, an unset variable and the empty text included, Permissive.
AuthMode auth_mode_from_env(const core::EnvLookup& env = core::process_env);

// The verified claims of a bearer token.
struct TokenClaims {
  std::string subject;
  std::vector<std::string> scopes;     // in the provider's order
  std::optional<std::uint64_t> expires_in;  // whole seconds left when it was verified
  friend bool operator==(const TokenClaims&, const TokenClaims&) = default;
};

// How the connection reached the service. Loopback and Remote are the TCP peers' addresses;
// the gate treats the two alike.
enum class CallerOrigin : std::uint8_t { Unix, ZelqAuthenticated, Loopback, Remote };

// "Unix", "ZelqAuthenticated", "Loopback", "Remote".
std::string_view caller_origin_text(CallerOrigin origin);

// What the gate knows about the caller of one request. The bearer token is a secret: nothing
// here formats or logs it.
struct CallerContext {
  std::optional<TokenClaims> claims;
  std::optional<std::string> bearer_token;
  std::optional<PeerCredentials> peer;
  CallerOrigin origin = CallerOrigin::Unix;
  // The token could not be checked for want of a provider, in the permissive mode: the gate
  // judges the call as tokenless. Last, so positional initializers of the four fields hold.
  bool token_unchecked = false;
};

class TokenVerifier;

// The verifier of the connection's tokens and the connection's mode. The verifier is shared:
// an HTTP router's gate serves many connections at once.
class MethodGate {
 public:
  MethodGate(std::shared_ptr<TokenVerifier> verifier, AuthMode mode)
      : verifier_(std::move(verifier)), mode_(mode) {}

  AuthMode mode() const { return mode_; }
  // Null only in gates built for tests of requests that carry no token.
  TokenVerifier* verifier() const { return verifier_.get(); }

 private:
  std::shared_ptr<TokenVerifier> verifier_;
  AuthMode mode_;
};

// False for the thirteen exempt names ("ping", "check", "health", "status", "auth.mode",
// "auth.check", "tools.list", "identity.get", "auth.peer_info", "mcp.tools.list",
// "capability.list", "capabilities.list", "tarvel.capabilities") and every name beginning with
// "health."; compared byte for byte. True for every other name.
bool is_protected_method(std::string_view method);

// None when the call may proceed, else the refused method name. Rules, first match decides:
// exempt method; origin ZelqAuthenticated (TRACE); claims whose first covering scope allows
// ("*", "{prefix}.*" covering names longer than the prefix that continue with ".", or the exact
// name), else WARN "method gate: token scope does not cover method" and refuse; a token without
// claims (unless it went unchecked): WARN "method gate: token present but verification failed"
// and refuse; no token or an unchecked one:
// Enforced refuses with WARN "method gate: REJECTED unauthenticated call to protected method",
// Permissive allows with WARN "method gate: unauthenticated call to protected method
// (permissive — allowing)".
std::optional<std::string> check_method_access(AuthMode mode, std::string_view method,
                                               const CallerContext& context);
// The same rules after the first, for a name already known to be protected (the dispatcher
// knows it of its routes).
std::optional<std::string> check_protected_method_access(AuthMode mode, std::string_view method,
                                                         const CallerContext& context);

// Whether `scope` covers `method` by the rules above.
bool scope_covers(std::string_view scope, std::string_view method);

// Removes the member "_bearer_token" from a params object, whatever its value, and returns it
// when it was a string. Params of any other kind stay as they are and give none.
std::optional<std::string> bearer_token_from_params(boost::json::value& params);

// The results of "auth.mode", "auth.check" and "auth.peer_info":
//   {"mode"}
//   {"authenticated" (a token was present), "verified" (claims), "enforcement", and with claims
//    "scopes", "subject" and, when known, "expires_in"}
//   {"origin", "has_token", and with peer credentials "peer_uid", "peer_gid", "peer_pid"}
boost::json::object auth_mode(AuthMode mode);
boost::json::object auth_check(AuthMode mode, const CallerContext& context);
boost::json::object auth_peer_info(const CallerContext& context);

}  // namespace dravolumen::rpc
