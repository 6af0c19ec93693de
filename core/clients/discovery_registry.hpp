#pragma once

// Capability resolution for the engine's clients of sibling services (signing provider,
// permanent storage, provenance provider, mesh listener, gossip relay, token verifier).
//
// The registry keeps the providers it learnt of for a minute (twice their 30 s health
// interval) and, when it holds nothing fresh for a capability, asks the discovery service at
// its discovery source with one "discovery.resolve" call carried as an HTTP/1.1 POST "/rpc".
// The start-up sets the source and enters the peers the discovery service reported at
// registration; until then (and for good in standalone mode) every capability not cached is
// NotFound at once, without any I/O.
//
// Each provider is one shared, immutable record, reached from the list of every capability it
// names: a provider listing N capabilities costs one record and N pointers, not N copies. The
// record keeps the first `DiscoveryCacheLimits::max_capabilities_per_provider` capabilities the
// provider names, and the cache at most `max_keys` capability lists.
//
// Blocking and thread-safe. The cache and the source each have their own lock; neither is held
// across I/O. One exchange per capability runs at a time: callers that find the same
// capability stale meanwhile wait for it and share its outcome.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "core/config/rpc_config.hpp"
#include "core/clients/capability.hpp"
#include "core/clients/discovery/discovery_response.hpp"
#include "core/clients/transport/stop_signal.hpp"
#include "core/clients/transport/transport_endpoint.hpp"

namespace dravolumen::core {

inline constexpr std::chrono::seconds kDiscoveryHealthInterval{30};
// A capability's list keeps at most this many entries, the newest.
inline constexpr std::size_t kMaxCachedPerCapability = 64;

// One resolved provider.
struct ServiceEndpoint {
  std::string service_id;
  TransportEndpoint endpoint;
  std::vector<Capability> capabilities;  // as reported, in order
  std::chrono::steady_clock::time_point last_healthy{};
  std::chrono::nanoseconds health_interval = kDiscoveryHealthInterval;

  // While the time since last_healthy (zero when it lies ahead) is below twice the interval.
  bool fresh_at(std::chrono::steady_clock::time_point now) const;

  // `ServiceEndpoint { service_id: "…", endpoint: Tcp { … }, capabilities: [Signing],
  // last_healthy: 812.5s, health_interval: 30s }`: last_healthy is the monotonic clock's
  // reading, as the time since that clock's start.
  std::string debug_text(bool alternate = false) const;
  void write_debug(DebugWriter& w) const;

  friend bool operator==(const ServiceEndpoint&, const ServiceEndpoint&) = default;
};

// `[ServiceEndpoint { … }, ServiceEndpoint { … }]`.
std::string service_endpoints_debug_text(const std::vector<ServiceEndpoint>& endpoints, bool alternate = false);

namespace discovery {
struct Found { std::vector<ServiceEndpoint> endpoints; };  // never empty from the registry
struct Pending {};                                         // never returned by the registry
struct NotFound {};
struct Failed { std::string error; };  // the DiscoverySourceError's text
}  // namespace discovery

using DiscoveryOutcome = std::variant<discovery::Found, discovery::Pending, discovery::NotFound, discovery::Failed>;

// Why one exchange with the discovery service failed.
enum class DiscoverySourceErrorKind : std::uint8_t {
  Serialize,       // "serialize discovery request: {}"
  ConnectTimeout,  // "discovery source connection timed out"
  Connect,         // "discovery source connection failed: {}"
  Write,           // "discovery source write failed: {}"
  ReadTimeout,     // "discovery source read timed out"
  Read,            // "discovery source read failed: {}"
  Parse,           // "failed to parse discovery response: {}"
};

struct DiscoverySourceError {
  DiscoverySourceErrorKind kind;
  std::string detail;  // the carried error's own text; empty for the two time-outs
  std::string message() const;
  friend bool operator==(const DiscoverySourceError&, const DiscoverySourceError&) = default;
};

// The request: {"id":1,"jsonrpc":"2.0","method":"discovery.resolve","params":{"capability":
// "{canonical text}","requester":"{requester}"}} behind "POST /rpc HTTP/1.1", Host (host:port
// for Tcp, the path for Uds, "mesh-relay" for MeshRelay), Content-Type application/json,
// Content-Length and Connection close.
std::string discovery_resolve_body(const Capability& capability, std::string_view requester);
std::string discovery_resolve_request(const TransportEndpoint& source, std::string_view body);

struct DiscoveryExchangeLimits {
  std::chrono::milliseconds connect{5000};
  // The whole write and the whole read: each must end within this much from its start.
  std::chrono::milliseconds read{5000};
  std::size_t max_reply_bytes = std::size_t{1} << 20;
  // Ends the connect, the write and the read at once ("the service is stopping"); none: only
  // the limits.
  const StopSignal* stop = nullptr;
};

// One exchange on a fresh connection, closed before returning: connect, write the request,
// read until the peer closes (the reply's framing is not applied), take the body after the
// first CR LF CR LF (everything when there is none; the status is not looked at), read it.
std::expected<DiscoveryResponse, DiscoverySourceError> resolve_through_source(
    const TransportEndpoint& source, const Capability& capability, std::string_view requester,
    const DiscoveryExchangeLimits& limits = {});

class DiscoveryRegistry {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  // One exchange with the source (resolve_through_source unless a test gives another).
  using Exchange = std::function<std::expected<DiscoveryResponse, DiscoverySourceError>(
      const TransportEndpoint& source, const Capability& capability, std::string_view requester)>;

  // `local_tarvel` is this service's own name ("dravoLumen"), sent as "requester".
  explicit DiscoveryRegistry(std::string local_tarvel, Exchange exchange = {}, Clock clock = {},
                             DiscoveryCacheLimits limits = {});

  const std::string& local_tarvel() const { return local_tarvel_; }
  std::chrono::steady_clock::time_point now() const { return clock_(); }

  // Replaces the source; an exchange under way keeps the one it copied.
  void set_discovery_source(TransportEndpoint source);
  bool has_source() const;
  std::optional<TransportEndpoint> discovery_source() const;

  // Keeps one record of the endpoint (its first max_capabilities_per_provider capabilities)
  // under each of those capabilities (none: stored nowhere), after dropping every entry no
  // longer fresh; a list keeps its kMaxCachedPerCapability newest entries, and a capability
  // with no list yet gets one only while fewer than max_keys exist.
  void register_endpoint(const ServiceEndpoint& endpoint);

  // The fresh cached entries in list order, without I/O; else NotFound without a source;
  // else the exchange: Failed with its error (DEBUG "Discovery query failed" with error and
  // capability), NotFound when no provider of the reply has an address that parses (DEBUG
  // "Skipping invalid discovery address" per skipped one), else every converted provider,
  // cached under its own capabilities (the asked one first, so a full cache still keeps it)
  // and returned in reply order. An exchange that throws is Failed with its text for the
  // caller and every caller that waited for it.
  DiscoveryOutcome discover(const Capability& capability) const;
  // The last endpoint of a Found outcome; none for every other outcome, silently.
  std::optional<ServiceEndpoint> discover_one(const Capability& capability) const;

  // Whether discover() could name a provider of `capability` now: a source is set or a fresh
  // entry is cached. When false, discover() answers NotFound at once.
  bool may_find(const Capability& capability) const;

  // The cached entries of a capability, fresh or not, in list order (for tests and doctor).
  std::vector<ServiceEndpoint> cached(const Capability& capability) const;

  // `DiscoveryRegistry { endpoints: {Signing: [ServiceEndpoint { … }]}, discovery_source:
  // Some(Tcp { … }), local_tarvel: "dravoLumen" }`: the cache by capability in the order of
  // their texts, stale entries included; the source None until it is set. Each lock is held
  // only to copy what it guards.
  std::string debug_text(bool alternate = false) const;
  void write_debug(DebugWriter& w) const;

 private:
  struct InFlight;
  using Record = std::shared_ptr<const ServiceEndpoint>;
  using Cache = std::unordered_map<std::string, std::vector<Record>>;

  std::vector<ServiceEndpoint> fresh_entries(const std::string& key) const;
  DiscoveryOutcome resolve(const Capability& capability, const TransportEndpoint& source) const;
  DiscoveryOutcome lead(const Capability& capability, const std::string& key, const TransportEndpoint& source) const;
  // The endpoint as the cache keeps it: its capabilities cut to the bound.
  ServiceEndpoint bounded(ServiceEndpoint endpoint) const;
  // Under cache_mutex_ held for writing; `first` (when set) is entered before the record's own.
  void append_locked(const Record& record, const std::string* first) const;

  std::string local_tarvel_;
  Exchange exchange_;
  Clock clock_;
  DiscoveryCacheLimits limits_;

  // The cache, keyed by the capability's canonical text (one text per capability).
  mutable std::shared_mutex cache_mutex_;
  mutable Cache cache_;

  mutable std::shared_mutex source_mutex_;
  std::optional<TransportEndpoint> source_;
  // Whether source_ is set, read without the lock: every append asks (it decides where the
  // append runs), from every loop, and a shared lock's count is a line all of them write.
  // Set once under the lock, never cleared.
  std::atomic<bool> source_set_{false};

  mutable std::mutex in_flight_mutex_;
  mutable std::unordered_map<std::string, std::shared_ptr<InFlight>> in_flight_;
};

}  // namespace dravolumen::core
