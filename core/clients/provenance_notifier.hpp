#pragma once

// The engine's client of the provenance provider: tells it that a session was committed, that
// a session or a batch of sessions was dehydrated, and which vertices a federation imported.
// Each notice is one JSON-RPC request ("id" 1, every object's members in key order) on a fresh
// connection, with a connect time-out of PROVENANCE_TIMEOUT_MS (default 5 s) and a reply
// time-out of 10 s. A notice never fails its caller: until an engine start finds a provider it
// returns at once without a trace, and a missing, failing or erring provider costs one log
// line. Thread-safe; notices sent at once use connections of their own.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "core/clients/discovery_registry.hpp"
#include "core/clients/provider_connection.hpp"
#include "core/clients/transport/stop_signal.hpp"
#include "core/clients/transport_error.hpp"
#include "core/config/env_config.hpp"
#include "core/model/ids.hpp"
#include "core/model/vertex.hpp"
#include "core/records/dehydration_run.hpp"

namespace dravolumen::core {

// One imported vertex as the provenance provider receives it. JSON members (in key order):
// "agent" (text or null), "event_type" (event_type_name), "payload_ref" (null or
// {"hash": [32 numbers], "size": n}), "session_id" (UUID text), "timestamp", "vertex_id"
// (32 numbers).
struct ProvenanceVertexRecord {
  std::string session_id;
  VertexId vertex_id;
  std::string event_type;
  std::optional<Did> agent;
  Timestamp timestamp;
  std::optional<PayloadRef> payload_ref;

  boost::json::value to_json_value() const;
  friend bool operator==(const ProvenanceVertexRecord&, const ProvenanceVertexRecord&) = default;
};

// One record per vertex, in order, its id the digest of its canonical bytes (the held ones,
// else a fresh encoding); a vertex that cannot be encoded is left out.
std::vector<ProvenanceVertexRecord> vertex_provenance_records(const SessionId& session,
                                                              std::span<const Vertex> vertices);

// When a reply line is a JSON-RPC error object ({"error": …} at the top level): the line
// without its newline, as the push clients log it; none for any other line.
std::optional<std::string_view> jsonrpc_error_reply(std::string_view line);

class ProvenanceNotifier {
 public:
  static constexpr std::chrono::milliseconds kReplyTimeout{10'000};

  // `address`: the provider address read from the environment at engine construction (absent
  // when none is set); `connect_timeout_ms`: PROVENANCE_TIMEOUT_MS; `env`: where the handshake
  // mode is read at each notice; `stop`: ends a notice's exchange at once (none: only its limits).
  ProvenanceNotifier(std::optional<std::string> address, std::uint64_t connect_timeout_ms,
                     std::shared_ptr<const DiscoveryRegistry> registry, EnvLookup env = process_env,
                     const StopSignal* stop = nullptr);

  const std::optional<std::string>& address() const { return address_; }
  std::uint64_t timeout_ms() const { return connect_timeout_ms_; }
  const std::shared_ptr<const DiscoveryRegistry>& registry() const { return registry_; }
  ProviderConnection& connection() { return connection_; }
  const ProviderConnection& connection() const { return connection_; }

  // "contribution.record_session" {"session_id", "source_tarvel"}; label "session commit".
  void notify_session_commit(const SessionId& session) const;
  // "contribution.record_dehydration" with the DehydrationSummary of `summary`, the gateway
  // witnesses appended to its witnesses; label "dehydration (enriched)".
  void notify_dehydration(const SessionSummary& summary, std::span<const WitnessRecord> gateway_witnesses) const;
  // "contribution.record_dehydration_batch" {"source_tarvel", "summaries": one DehydrationSummary
  // per run, in order}; label "dehydration batch", context "{n} sessions". An empty list sends
  // nothing and logs nothing.
  void notify_dehydration_batch(std::span<const DehydrationRun> runs) const;
  // "contribution.record_provenance" {"agent_count" (distinct agents), "source_tarvel",
  // "vertices"}; label "provenance chain", context "{n} vertices". Nothing when no record is left.
  void notify_provenance_update(const SessionId& session, std::span<const Vertex> imported) const;

  // The one log line of a notice: INFO "Provenance provider notified of {label}: {reply}" (the
  // reply as read, newline included) with `context`; for a transport failure, or a reply that
  // is a JSON-RPC error object, WARN "Failed to notify provenance provider of {label}
  // (non-fatal)" with `context` and `error` (the failure's text, or the reply line without its
  // newline).
  static void log_outcome(std::string_view label, std::string_view context,
                          const std::expected<std::string, TransportError>& outcome);

 private:
  void send(const TransportEndpoint& endpoint, std::string_view method, boost::json::value params,
            std::string_view label, std::string_view context) const;

  std::optional<std::string> address_;
  std::uint64_t connect_timeout_ms_;
  std::shared_ptr<const DiscoveryRegistry> registry_;
  EnvLookup env_;
  const StopSignal* stop_;
  ProviderConnection connection_;
};

// The JSON-RPC request every push client sends: {"id":1,"jsonrpc":"2.0","method","params"}.
boost::json::value provider_request(std::string_view method, boost::json::value params);

}  // namespace dravolumen::core
