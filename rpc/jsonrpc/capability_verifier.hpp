#pragma once

// The token verifier the service uses: it asks the signing provider (the sibling service with
// the capability "crypto:signing", found through the engine's discovery registry and
// remembered for 30 seconds) to verify each token with "auth.verify_tessal". With no provider
// known it yields no claims: the gate then refuses the token in the enforced mode and treats
// the call as tokenless in the permissive mode. A failed call or an unusable answer yields no
// claims either, in both modes, and keeps the remembered provider.
//
// Discovery and the provider call block, so they run on the blocking executor given at
// construction (the provider pool), never on the calling coroutine's thread; with slots given,
// a verification first takes one, waiting suspended while none is free. The token is a
// secret: it goes only into the request line to the provider, and neither it nor the
// provider's answer is ever logged.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>

#include "core/clients/discovery_registry.hpp"
#include "core/clients/transport/stop_signal.hpp"
#include "rpc/jsonrpc/method_gate.hpp"
#include "rpc/net/call_pools.hpp"
#include "rpc/net/provider_share.hpp"
#include "rpc/jsonrpc/token_verifier.hpp"

namespace dravolumen::rpc {

inline constexpr std::string_view kSigningCapability = "crypto:signing";
inline constexpr std::chrono::seconds kSigningProviderCacheLife{30};
inline constexpr std::chrono::milliseconds kVerifyConnectLimit{5000};
inline constexpr std::chrono::milliseconds kVerifyAnswerLimit{10000};

struct VerifierSeams {
  // Sends one JSON-RPC request (`request`, one JSON text without its line feed) to the
  // endpoint and returns the one answer line, or the failure's text. Blocking; bounded by the
  // two limits (to connect, to answer).
  using ProviderCall = std::function<std::expected<std::string, std::string>(
      const core::TransportEndpoint& endpoint, std::string_view request, std::chrono::milliseconds connect_limit,
      std::chrono::milliseconds answer_limit)>;

  // Empty: one exchange on a fresh connection (connect_with_zelq_line, the family handshake
  // first in strict mode on a Unix socket), ended early by the verifier's stop signal.
  ProviderCall call_provider;
  std::function<std::chrono::steady_clock::time_point()> now = [] { return std::chrono::steady_clock::now(); };
  // Whole seconds since the Unix epoch, for the tokens' "exp".
  std::function<std::int64_t()> unix_seconds;
};

// The provider's answer line as claims, or the text of why it is not usable ("not valid JSON:
// {}", "JSON-RPC error response", "missing result field", "token marked invalid by provider",
// "missing claims", "missing subject (sub)", "missing scopes", "token expired").
std::expected<TokenClaims, std::string> read_verify_answer(std::string_view line, std::int64_t now_unix_seconds);

// {"id":1,"jsonrpc":"2.0","method":"auth.verify_tessal","params":{"token":…}}
std::string verify_request_text(std::string_view token);

// What bounds the verifications of a verifier: the share of the provider pool they take before
// they leave for the blocking executor (none: no bound), the stop signal that ends the default
// provider call (none: only its limits), and the provider call's limits. A verification's wait
// for its share counts inside those limits: it is answered within connect_limit + answer_limit
// of its start whatever the queue, the provider given what is left of them.
struct VerifierBounds {
  ProviderShare* share = nullptr;
  const core::StopSignal* stop = nullptr;
  std::chrono::milliseconds connect_limit = kVerifyConnectLimit;
  std::chrono::milliseconds answer_limit = kVerifyAnswerLimit;
};

class CapabilityVerifier final : public TokenVerifier {
 public:
  CapabilityVerifier(std::shared_ptr<const core::DiscoveryRegistry> registry, bool fail_open,
                     boost::asio::any_io_executor blocking, VerifierSeams seams = {}, VerifierBounds bounds = {});

  // `CapabilityVerifier { registry: DiscoveryRegistry { … }, cached_provider: None,
  // presence_fallback: PresenceVerifier, fail_open: true }`; a held provider is
  // `Some(CachedSigningProvider { endpoint: ServiceEndpoint { … }, fetched_at: 812.5s })`, the
  // monotonic clock's reading when it was cached. The permissive answer when no provider is
  // found is the presence fallback.
  std::string debug_text(bool alternate = false) const override;
  boost::asio::awaitable<TokenVerification> verify(std::string token) override;

  // The verification itself, blocking: find the provider (cached or discovered), call it, read
  // its answer. An empty token yields no claims at once, and contacts no one. Once the stop
  // signal is requested, a verification not yet answered yields `stopping`.
  TokenVerification verify_now(std::string_view token);
  // The same with the provider call's limits given.
  TokenVerification verify_now(std::string_view token, std::chrono::milliseconds connect_limit,
                               std::chrono::milliseconds answer_limit);

 private:
  struct CachedSigningProvider {
    core::ServiceEndpoint endpoint;
    std::chrono::steady_clock::time_point fetched_at;
  };

  std::optional<core::ServiceEndpoint> find_provider();
  bool stop_requested() const;
  // Started on the blocking executor by `verify`.
  boost::asio::awaitable<TokenVerification> verify_on_pool(std::string token, std::chrono::milliseconds connect_limit,
                                                           std::chrono::milliseconds answer_limit);

  std::shared_ptr<const core::DiscoveryRegistry> registry_;
  bool fail_open_;
  boost::asio::any_io_executor blocking_;
  VerifierSeams seams_;
  VerifierBounds bounds_;
  mutable std::shared_mutex cache_mutex_;  // held only to copy or store the entry, never across a call
  std::optional<CachedSigningProvider> cached_provider_;
};

// The gate of one connection (or HTTP router): the mode and a fresh CapabilityVerifier, fail-open
// exactly in the permissive mode, verifying on the provider pool within the pools' bounds.
MethodGate build_method_gate(AuthMode mode, std::shared_ptr<const core::DiscoveryRegistry> registry,
                             const CallPools& pools, VerifierSeams seams = {});

}  // namespace dravolumen::rpc
