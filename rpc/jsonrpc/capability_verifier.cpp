/*
 * Turns a capability token into claims by asking a signing provider over JSON-RPC. The
 * asynchronous entry waits for a place in the provider share, works out how much of its time limit
 * is left, and moves to the blocking executor, where the provider is looked up, called and its
 * answer read. The looked-up provider is the state that concurrent verifications share, guarded by
 * a shared mutex. Failures on this path become a result without claims plus a log entry, while a
 * requested stop is reported separately so that it is not mistaken for a verdict on the token.
 */
#include "rpc/jsonrpc/capability_verifier.hpp"

#include <limits>
#include <algorithm>
#include <mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/object.hpp>
#include <fmt/format.h>

#include "core/base/log.hpp"
#include "core/base/log_targets.hpp"
#include "core/clients/transport/connect.hpp"
#include "core/codec/debug_writer.hpp"
#include "core/codec/json.hpp"
#include "core/model/duration.hpp"

namespace dravolumen::rpc {
namespace {

namespace bj = boost::json;

// The returned function keeps the bare `stop` pointer, so the signal must outlive every copy of
// it. Transport errors are flattened to their text, which is all the caller needs for its log
// entry.
VerifierSeams::ProviderCall verifier_exchange(const core::StopSignal* stop) {
  return [stop](const core::TransportEndpoint& endpoint, std::string_view request, std::chrono::milliseconds connect,
                std::chrono::milliseconds answer) -> std::expected<std::string, std::string> {
    auto line = core::connect_with_zelq_line(endpoint, std::string(request), connect, answer, core::process_env, stop);
    if (!line) return std::unexpected(line.error().message());
    return std::move(*line);
  };
}

// Reads the system clock because "exp" is compared with Unix time; the age of the cached provider
// uses the steady clock instead, so setting the wall clock does not change it.
std::int64_t verifier_wall_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// A JSON array holding at least one string qualifies; its strings are the scopes.
std::optional<std::vector<std::string>> verifier_scopes_of(const bj::value* value) {
  if (value == nullptr || !value->is_array()) return std::nullopt;
  std::vector<std::string> scopes;
  // Elements that are not strings are skipped rather than failing the array: [1, "read"] gives
  // just "read", while [1] and [] both give none, which lets the caller try the next place.
  for (const bj::value& element : value->get_array()) {
    if (const bj::string* text = element.if_string()) scopes.emplace_back(text->data(), text->size());
  }
  if (scopes.empty()) return std::nullopt;
  return scopes;
}

}  // namespace

std::string CapabilityVerifier::debug_text(bool alternate) const {
  // The entry is copied under the lock and formatted after it is released, so slow formatting does
  // not hold up a thread storing a new provider.
  std::optional<CachedSigningProvider> cached;
  {
    std::shared_lock lock(cache_mutex_);
    cached = cached_provider_;
  }
  std::string out;
  core::DebugWriter w(out, alternate);
  w.debug_struct("CapabilityVerifier")
      .field("registry",
             [&](core::DebugWriter& d) {
               if (registry_ == nullptr) return d.write("None");
               registry_->write_debug(d);
             })
      .field("cached_provider",
             [&](core::DebugWriter& d) {
               if (!cached) return d.write("None");
               d.tuple("Some", [&](core::DebugWriter& inner) {
                 inner.debug_struct("CachedSigningProvider")
                     .field("endpoint", [&](core::DebugWriter& e) { cached->endpoint.write_debug(e); })
                     .field("fetched_at",
                            [&](core::DebugWriter& f) {
                              f.write(core::duration_debug_text(cached->fetched_at.time_since_epoch()));
                            })
                     .finish();
               });
             })
      .field("presence_fallback", [](core::DebugWriter& d) { d.write("PresenceVerifier"); })
      .field("fail_open", [&](core::DebugWriter& d) { d.write_bool(fail_open_); })
      .finish();
  return out;
}

std::string verify_request_text(std::string_view token) {
  bj::object params;
  params["token"] = token;
  bj::object request;
  request["jsonrpc"] = "2.0";
  request["method"] = "auth.verify_tessal";
  request["params"] = std::move(params);
  // A constant id is enough, since each call sends one request and takes one answer line.
  request["id"] = 1;
  return core::json::serialize(request);
}

// Checks run from the outside in, and the first that fails names the reason. Each lookup yields a
// null pointer when its parent is absent or not an object, so one test per level covers both
// cases; a "result" that is not an object, for instance, ends as "token marked invalid by
// provider".
std::expected<TokenClaims, std::string> read_verify_answer(std::string_view line, std::int64_t now_unix_seconds) {
  auto parsed = core::json::parse(line);
  if (!parsed) return std::unexpected(fmt::format("not valid JSON: {}", parsed.error().text()));
  const bj::object* answer = parsed->if_object();
  // Tested before "result", so an answer carrying both is a failure. The mere presence of the
  // member counts, even with a null value.
  if (answer != nullptr && answer->contains("error")) return std::unexpected(std::string{"JSON-RPC error response"});
  const bj::value* result_value = answer != nullptr ? answer->if_contains("result") : nullptr;
  if (result_value == nullptr) return std::unexpected(std::string{"missing result field"});
  const bj::object* result = result_value->if_object();
  const bj::value* valid = result != nullptr ? result->if_contains("valid") : nullptr;
  // Only the JSON boolean true passes; 1 or "true" is refused. Passing also proves `result`
  // non-null, which the lookups below rely on.
  if (valid == nullptr || !valid->is_bool() || !valid->get_bool()) {
    return std::unexpected(std::string{"token marked invalid by provider"});
  }
  const bj::value* claims_value = result->if_contains("claims");
  if (claims_value == nullptr) return std::unexpected(std::string{"missing claims"});
  const bj::object* claims = claims_value->if_object();
  const bj::value* sub = claims != nullptr ? claims->if_contains("sub") : nullptr;
  // Past this test `claims` is known to be non-null too, so the scope and "exp" lookups can
  // dereference it.
  if (sub == nullptr || !sub->is_string()) return std::unexpected(std::string{"missing subject (sub)"});

  TokenClaims out;
  out.subject.assign(sub->get_string().data(), sub->get_string().size());
  // Scopes beside the claims win over those inside them, and the first usable array is taken
  // whole, never merged with another. Inside the claims, a "scope" member that is present settles
  // the matter: "scopes" is read only when "scope" is absent.
  std::optional<std::vector<std::string>> scopes = verifier_scopes_of(result->if_contains("scopes"));
  if (!scopes) scopes = verifier_scopes_of(result->if_contains("scope"));
  if (!scopes) {
    if (const bj::value* scope = claims->if_contains("scope")) {
      scopes = verifier_scopes_of(scope);
    } else {
      scopes = verifier_scopes_of(claims->if_contains("scopes"));
    }
  }
  if (!scopes) return std::unexpected(std::string{"missing scopes"});
  out.scopes = std::move(*scopes);

  // "exp" is optional: without it the claims are accepted and `expires_in` is not set here.
  if (const bj::value* exp = claims->if_contains("exp")) {
    // An expired token is refused: its claims no longer hold. Every JSON number form of the
    // time (integer, fraction, exponent) is compared by its value; any other "exp" cannot be
    // read as a time, so the claims cannot be trusted to still hold either.
    if (exp->is_int64()) {
      // The second of expiry itself still counts as valid: with now at 1000, an "exp" of 999 is
      // refused, 1000 leaves 0 and 1060 leaves 60.
      if (exp->get_int64() < now_unix_seconds) return std::unexpected(std::string{"token expired"});
      out.expires_in = static_cast<std::uint64_t>(exp->get_int64() - now_unix_seconds);
    } else if (exp->is_uint64()) {
      // Boost.JSON's parser uses the unsigned form only for integers above the int64 range, so
      // such a time lies after any `now` and the subtraction cannot wrap. A clock before 1970 is
      // held at 0, since casting a negative value would give a huge one.
      out.expires_in = exp->get_uint64() - static_cast<std::uint64_t>(std::max<std::int64_t>(now_unix_seconds, 0));
    } else if (exp->is_double()) {
      const double left = exp->get_double() - static_cast<double>(now_unix_seconds);
      if (left < 0) return std::unexpected(std::string{"token expired"});
      // Whole seconds left, held at the largest unsigned value for a time past its range.
      constexpr double kLargest = 18446744073709549568.0;  // the largest double below 2^64
      // Converting a double of 2^64 or more to uint64 is undefined behaviour, hence the test
      // before the cast. The cast drops fractions: 0.5 seconds left becomes 0.
      out.expires_in = left >= kLargest ? std::numeric_limits<std::uint64_t>::max()
                                        : static_cast<std::uint64_t>(left);
    } else {
      return std::unexpected(std::string{"exp is not a number"});
    }
  }
  return out;
}

CapabilityVerifier::CapabilityVerifier(std::shared_ptr<const core::DiscoveryRegistry> registry, bool fail_open,
                                       boost::asio::any_io_executor blocking, VerifierSeams seams,
                                       VerifierBounds bounds)
    : registry_(std::move(registry)),
      fail_open_(fail_open),
      blocking_(std::move(blocking)),
      seams_(std::move(seams)),
      bounds_(bounds) {
  // Empty seams are filled in here, so the other methods can call all three without testing them;
  // calling an empty std::function would throw.
  if (!seams_.call_provider) seams_.call_provider = verifier_exchange(bounds_.stop);
  if (!seams_.now) seams_.now = [] { return std::chrono::steady_clock::now(); };
  if (!seams_.unix_seconds) seams_.unix_seconds = verifier_wall_seconds;
}

// `place` is a local of this coroutine, so the lease lasts until the work on the blocking executor
// has finished, not merely until it has started. The coroutine refers to the verifier through
// `this`, so the verifier must stay alive until it completes.
boost::asio::awaitable<TokenVerification> CapabilityVerifier::verify(std::string token) {
  if (token.empty()) co_return TokenVerification{};
  using std::chrono::milliseconds;
  const milliseconds limit = bounds_.connect_limit + bounds_.answer_limit;
  const auto began = std::chrono::steady_clock::now();
  std::optional<ProviderShare::Lease> place;
  if (bounds_.share != nullptr) {
    // The wait may use up the whole limit, 15 s with the default bounds, and what it uses is taken
    // off the provider call below.
    auto acquiring = bounds_.share->acquire(began + limit);
    place = co_await std::move(acquiring);
  }
  const milliseconds waited = bounds_.share == nullptr ? milliseconds{0}
                                                      : std::chrono::duration_cast<milliseconds>(
                                                            std::chrono::steady_clock::now() - began);
  // Checked after the wait, because a stop may have been requested while this call was queued; it
  // would otherwise be logged as a full share.
  if (stop_requested()) co_return TokenVerification{.stopping = true};
  // Connecting is served first and the answer gets the rest. With the defaults, a wait of 8 s
  // leaves 7 s: 5 s to connect and 2 s to answer. After 10 s or more nothing remains for the
  // answer, and the call is given up below.
  const milliseconds connect_limit = std::min(bounds_.connect_limit, limit - waited);
  const milliseconds answer_limit = std::min(bounds_.answer_limit, limit - waited - connect_limit);
  if ((bounds_.share != nullptr && !place) || answer_limit <= milliseconds{0}) {
    // The provider could not have been asked within the verification's limits: the same
    // failure as a provider that did not answer within them.
    core::log::kMethodGateVerifier.warn("method gate: capability token verification failed",
                    {{"error", fmt::format("transport error: the verification share of the provider pool stayed full "
                                           "for {} s",
                                           std::chrono::duration_cast<std::chrono::seconds>(limit).count())}});
    co_return TokenVerification{};
  }
  co_return co_await boost::asio::co_spawn(blocking_, verify_on_pool(std::move(token), connect_limit, answer_limit),
                                           boost::asio::use_awaitable);
}

// Takes the token by value so that the coroutine frame owns the text `verify_now` views, even
// though the body starts later on another thread.
boost::asio::awaitable<TokenVerification> CapabilityVerifier::verify_on_pool(std::string token,
                                                                             std::chrono::milliseconds connect_limit,
                                                                             std::chrono::milliseconds answer_limit) {
  co_return verify_now(token, connect_limit, answer_limit);
}

std::optional<core::ServiceEndpoint> CapabilityVerifier::find_provider() {
  // Read before the lock is taken, so another thread can store an entry with a later `fetched_at`
  // in between; the test below accepts that entry as fresh.
  const auto now = seams_.now();
  {
    std::shared_lock lock{cache_mutex_};
    // A clock reading earlier than fetched_at counts as no time passed.
    if (cached_provider_ && (now < cached_provider_->fetched_at ||
                             now - cached_provider_->fetched_at < kSigningProviderCacheLife)) {
      return cached_provider_->endpoint;
    }
  }
  if (registry_ == nullptr) return std::nullopt;
  // Runs with no lock held, as discovery blocks. Several threads that miss together may each
  // discover, and the last to finish sets the entry. A failed or empty outcome is not remembered,
  // so the next verification tries again.
  core::DiscoveryOutcome outcome = registry_->discover(core::KnownCapability::Signing);
  if (const auto* failed = std::get_if<core::discovery::Failed>(&outcome)) {
    core::log::kMethodGateVerifier.debug("signing provider discovery failed", {{"error", failed->error}});
    return std::nullopt;
  }
  const auto* found = std::get_if<core::discovery::Found>(&outcome);
  if (found == nullptr || found->endpoints.empty()) return std::nullopt;
  std::unique_lock lock{cache_mutex_};
  // The clock is read again so that the entry's life starts when discovery ended, not when it
  // began.
  cached_provider_ = CachedSigningProvider{found->endpoints.back(), seams_.now()};
  return found->endpoints.back();
}

bool CapabilityVerifier::stop_requested() const { return bounds_.stop != nullptr && bounds_.stop->requested(); }

TokenVerification CapabilityVerifier::verify_now(std::string_view token) {
  return verify_now(token, bounds_.connect_limit, bounds_.answer_limit);
}

// Blocks the calling thread for discovery and the provider call; the two limits bound only the
// latter. An answer that has arrived is still read even if a stop was requested meanwhile.
TokenVerification CapabilityVerifier::verify_now(std::string_view token, std::chrono::milliseconds connect_limit,
                                                 std::chrono::milliseconds answer_limit) {
  if (token.empty()) return {};
  if (stop_requested()) return {.stopping = true};
  std::optional<core::ServiceEndpoint> provider = find_provider();
  if (!provider) {
    if (fail_open_) {
      // No presence claims: the gate treats the call as tokenless in the permissive mode.
      core::log::kMethodGateVerifier.warn("method gate: no crypto:signing provider — falling back to presence-only verification (permissive)",
                      {{"capability", kSigningCapability}});
      return {std::nullopt, true};
    }
    core::log::kMethodGateVerifier.error("method gate: no crypto:signing provider — token unverified (fail-closed)",
                     {{"capability", kSigningCapability}});
    return {};
  }
  auto answer = seams_.call_provider(provider->endpoint, verify_request_text(token), connect_limit, answer_limit);
  if (!answer) {
    // A call the stop ended says nothing about the token.
    if (stop_requested()) return {.stopping = true};
    core::log::kMethodGateVerifier.warn("method gate: capability token verification failed",
                    {{"error", fmt::format("transport error: {}", answer.error())}});
    return {};
  }
  auto claims = read_verify_answer(*answer, seams_.unix_seconds());
  if (!claims) {
    core::log::kMethodGateVerifier.warn("method gate: capability token verification failed",
                    {{"error", fmt::format("invalid verify response: {}", claims.error())}});
    return {};
  }
  return {std::move(*claims), false};
}

// `pools.providers` must be set, while a null `shares` just means no bound. The verifier keeps
// plain pointers to the share and the stop signal, so both must outlive the gate and its copies.
MethodGate build_method_gate(AuthMode mode, std::shared_ptr<const core::DiscoveryRegistry> registry,
                             const CallPools& pools, VerifierSeams seams) {
  auto verifier = std::make_shared<CapabilityVerifier>(
      std::move(registry), mode == AuthMode::Permissive, pools.providers->context().get_executor(), std::move(seams),
      VerifierBounds{pools.shares != nullptr ? &pools.shares->of(ProviderKind::Verification) : nullptr,
                     pools.outbound_stop});
  return MethodGate{std::move(verifier), mode};
}

}  // namespace dravolumen::rpc
