#pragma once

// The engine's client of the gossip relay: announces dehydrated sessions, dehydrated batches
// and federations as one "gossip.spread" request each ({"domain":"dag","event":…,
// "source_tarvel":"dravoLumen"}, every object's members in key order) on a fresh connection,
// connect time-out 3 s, reply time-out 5 s. Fire-and-forget: until an engine start finds a
// relay `emit` returns at once without a trace; a failure costs one log line. Thread-safe.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/json/value.hpp>

#include "core/clients/discovery_registry.hpp"
#include "core/clients/provider_connection.hpp"
#include "core/clients/transport/stop_signal.hpp"
#include "core/config/env_config.hpp"

namespace dravolumen::core {

namespace gossip_event {
// Session ids as UUID text, Merkle roots as 64 hex digits; counts capped by the caller.
struct SessionDehydrated {
  std::string session_id;
  std::string merkle_root;
  std::uint64_t vertex_count = 0;
  friend bool operator==(const SessionDehydrated&, const SessionDehydrated&) = default;
};
struct BatchDehydrated {
  std::uint32_t session_count = 0;
  std::vector<std::string> session_ids;  // at most 64
  friend bool operator==(const BatchDehydrated&, const BatchDehydrated&) = default;
};
struct Federated {
  std::string session_id;
  std::uint32_t imported_count = 0;
  std::optional<std::string> source_gate;
  friend bool operator==(const Federated&, const Federated&) = default;
};
}  // namespace gossip_event

using GossipEvent = std::variant<gossip_event::SessionDehydrated, gossip_event::BatchDehydrated, gossip_event::Federated>;

// "session.dehydrated", "batch.dehydrated", "federated": names the event in log lines only.
std::string_view gossip_event_kind(const GossipEvent& event);

// {"kind": the variant's name ("SessionDehydrated"), then one member per field; an absent
// source_gate is null}.
boost::json::value gossip_event_to_json(const GossipEvent& event);

class GossipEmitter {
 public:
  static constexpr std::chrono::milliseconds kConnectTimeout{3'000};
  static constexpr std::chrono::milliseconds kReplyTimeout{5'000};

  // `env`: where the handshake mode is read at each emission; `stop`: ends an emission's
  // exchange at once (none: only its limits).
  explicit GossipEmitter(std::shared_ptr<const DiscoveryRegistry> registry, EnvLookup env = process_env,
                         const StopSignal* stop = nullptr);

  const std::shared_ptr<const DiscoveryRegistry>& registry() const { return registry_; }
  ProviderConnection& connection() { return connection_; }
  const ProviderConnection& connection() const { return connection_; }

  // DEBUG "Emitting gossip event" (kind, endpoint), then the request; INFO "Gossip emitted:
  // {reply}" (the reply as read, newline included) with `kind`, or WARN "Gossip emission
  // failed (non-fatal)" with `kind` and `error` for a transport failure or a JSON-RPC error
  // reply (then the reply without its newline).
  void emit(const GossipEvent& event) const;

 private:
  std::shared_ptr<const DiscoveryRegistry> registry_;
  EnvLookup env_;
  const StopSignal* stop_;
  ProviderConnection connection_;
};

}  // namespace dravolumen::core
