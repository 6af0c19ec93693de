#pragma once

// Turns a request's bearer token into verified claims. Verification never fails towards its
// caller: a token that cannot be verified yields no claims, and the method gate refuses it for
// every protected method.

#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "rpc/jsonrpc/method_gate.hpp"

namespace dravolumen::rpc {

struct TokenVerification {
  std::optional<TokenClaims> claims;
  // No provider could be asked and the gate is permissive: the call counts as carrying no
  // token (allowed with the permissive warning), though "auth.check" still shows the token.
  bool unchecked = false;
  // The service's stop ended the verification before it had an answer: the token was neither
  // accepted nor refused, and the request is answered as one the stopping service cannot serve.
  bool stopping = false;
};

class TokenVerifier {
 public:
  virtual ~TokenVerifier() = default;
  // Suspends the calling coroutine while the token is checked; never blocks its thread.
  virtual boost::asio::awaitable<TokenVerification> verify(std::string token) = 0;
};

}  // namespace dravolumen::rpc
