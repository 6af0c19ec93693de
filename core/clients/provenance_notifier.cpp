/*
 * Turns session commits, dehydrations and imported vertices into JSON-RPC requests for a
 * provenance provider and logs how each exchange ended. Each notify method takes a target from
 * connection_ before it builds its params, and returns silently when there is none. send() wraps
 * the params with provider_request(), runs the exchange and gives the result to log_outcome(), so
 * no transport error travels back to the caller. The target comes from connection_ alone; the
 * address given to the constructor is not used for sending.
 */
#include "core/clients/provenance_notifier.hpp"

#include <utility>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/unordered/unordered_flat_set.hpp>
#include <fmt/format.h>

#include "core/base/log.hpp"
#include "core/clients/transport/connect.hpp"
#include "core/codec/json.hpp"
#include "core/model/forms/vertex_json.hpp"

namespace dravolumen::core {
namespace {

namespace js = boost::json;

// The DehydrationSummary of a run with its gateway witnesses after the builder's own.
js::value provenance_dehydration_value(const SessionSummary& summary, std::span<const WitnessRecord> witnesses) {
  // The builder returns a record of its own, so appending witnesses leaves `summary` untouched.
  // Single and batch notices both go through here and so carry the same summary form.
  DehydrationSummary record = build_dehydration_summary(summary);
  record.witnesses.insert(record.witnesses.end(), witnesses.begin(), witnesses.end());
  return record.to_json_value();
}

}  // namespace

js::value ProvenanceVertexRecord::to_json_value() const {
  js::object o;
  o["session_id"] = session_id;
  o["vertex_id"] = hash_to_json_array(vertex_id.bytes);
  o["event_type"] = event_type;
  agent_to_json_field(o, agent);
  o["timestamp"] = timestamp.nanos;
  payload_ref_to_json_field(o, "payload_ref", payload_ref);
  return o;
}

// The result can be shorter than `vertices`, so callers must count records, not inputs: five
// vertices of which one has no hash give four records, still in input order.
std::vector<ProvenanceVertexRecord> vertex_provenance_records(const SessionId& session,
                                                              std::span<const Vertex> vertices) {
  std::vector<ProvenanceVertexRecord> records;
  records.reserve(vertices.size());
  const std::string session_text = session.to_string();
  for (const Vertex& vertex : vertices) {
    auto id = vertex.hash_canonical_bytes();
    if (!id) continue;
    records.push_back(ProvenanceVertexRecord{
        .session_id = session_text,
        .vertex_id = *id,
        .event_type = std::string(event_type_name(vertex.event_type)),
        .agent = vertex.agent,
        .timestamp = vertex.timestamp,
        .payload_ref = vertex.payload,
    });
  }
  return records;
}

// The returned view points into `line` and is valid only as long as the caller's text is.
std::optional<std::string_view> jsonrpc_error_reply(std::string_view line) {
  auto value = json::parse(line);
  // Text that is not JSON, or JSON that is no object, does not count as an error reply. The
  // presence of the key alone decides, whatever its value.
  if (!value || !value->is_object() || !value->as_object().contains("error")) return std::nullopt;
  if (line.ends_with('\n')) line.remove_suffix(1);
  return line;
}

js::value provider_request(std::string_view method, js::value params) {
  js::object request;
  request["id"] = 1;
  request["jsonrpc"] = "2.0";
  request["method"] = method;
  request["params"] = std::move(params);
  return request;
}

// An empty `env` is replaced by process_env, so env_ always starts with a lookup to call. `stop`
// is kept as a bare pointer and not owned: when given, it must outlive the notifier.
ProvenanceNotifier::ProvenanceNotifier(std::optional<std::string> address, std::uint64_t connect_timeout_ms,
                                       std::shared_ptr<const DiscoveryRegistry> registry, EnvLookup env,
                                       const StopSignal* stop)
    : address_(std::move(address)),
      connect_timeout_ms_(connect_timeout_ms),
      registry_(std::move(registry)),
      env_(env ? std::move(env) : EnvLookup(process_env)),
      stop_(stop) {}

// The caller waits for the exchange, because its outcome is needed for the log line before send()
// returns.
void ProvenanceNotifier::send(const TransportEndpoint& endpoint, std::string_view method, js::value params,
                              std::string_view label, std::string_view context) const {
  const js::value request = provider_request(method, std::move(params));
  log_outcome(label, context,
              connect_with_zelq(endpoint, request, std::chrono::milliseconds(connect_timeout_ms_), kReplyTimeout, env_,
                                stop_));
}

void ProvenanceNotifier::notify_session_commit(const SessionId& session) const {
  // One copy of the endpoint serves both the log line and the send, so they agree even if
  // connect() replaces the endpoint meanwhile.
  auto endpoint = connection_.target();
  if (!endpoint) return;
  const std::string id = session.to_string();
  log::debug("Notifying provenance provider of session commit",
             {{"session_id", id}, {"endpoint", endpoint_display(*endpoint)}});
  js::object params;
  params["session_id"] = id;
  params["source_tarvel"] = kSourceTarvel;
  send(*endpoint, "contribution.record_session", std::move(params), "session commit", id);
}

void ProvenanceNotifier::notify_dehydration(const SessionSummary& summary,
                                            std::span<const WitnessRecord> gateway_witnesses) const {
  auto endpoint = connection_.target();
  if (!endpoint) return;
  const std::string id = summary.session_id.to_string();
  log::debug("Notifying provenance provider of dehydration (enriched)",
             {{"session_id", id},
              {"agents", summary.agents.size()},
              {"gateway_witnesses", gateway_witnesses.size()},
              {"endpoint", endpoint_display(*endpoint)}});
  // Here the summary itself is the params value, with no outer object around it as in the batch
  // notice.
  send(*endpoint, "contribution.record_dehydration", provenance_dehydration_value(summary, gateway_witnesses),
       "dehydration (enriched)", id);
}

void ProvenanceNotifier::notify_dehydration_batch(std::span<const DehydrationRun> runs) const {
  if (runs.empty()) return;
  auto endpoint = connection_.target();
  if (!endpoint) return;
  log::debug("Notifying provenance provider of dehydration batch",
             {{"count", runs.size()}, {"endpoint", endpoint_display(*endpoint)}});
  js::array summaries;
  summaries.reserve(runs.size());
  for (const DehydrationRun& run : runs) {
    summaries.push_back(provenance_dehydration_value(run.summary, run.gateway_witnesses));
  }
  js::object params;
  params["source_tarvel"] = kSourceTarvel;
  params["summaries"] = std::move(summaries);
  send(*endpoint, "contribution.record_dehydration_batch", std::move(params), "dehydration batch",
       fmt::format("{} sessions", runs.size()));
}

void ProvenanceNotifier::notify_provenance_update(const SessionId& session, std::span<const Vertex> imported) const {
  // The connection is asked first: without a provider the records (a hash per vertex) would be
  // built for nothing, and either way nothing is sent or logged.
  auto endpoint = connection_.target();
  if (!endpoint) return;
  const std::vector<ProvenanceVertexRecord> records = vertex_provenance_records(session, imported);
  // Reached when nothing was imported or when no vertex could be hashed.
  if (records.empty()) return;
  // The set holds views into the agents of `records`, so `records` must stay alive and unchanged
  // while it is used. Records without an agent are not counted: agents a, a, b and none give an
  // agent_count of 2.
  boost::unordered_flat_set<std::string_view> agents;
  for (const ProvenanceVertexRecord& record : records) {
    if (record.agent) agents.insert(record.agent->view());
  }
  log::debug("Notifying provenance provider of provenance update",
             {{"vertices", records.size()}, {"endpoint", endpoint_display(*endpoint)}});
  js::array vertices;
  vertices.reserve(records.size());
  for (const ProvenanceVertexRecord& record : records) vertices.push_back(record.to_json_value());
  js::object params;
  params["agent_count"] = agents.size();
  params["source_tarvel"] = kSourceTarvel;
  params["vertices"] = std::move(vertices);
  send(*endpoint, "contribution.record_provenance", std::move(params), "provenance chain",
       fmt::format("{} vertices", records.size()));
}

// A transport failure is tested first because the reply may be read only when `outcome` holds one.
// The error text taken from a reply is a view into `outcome`, which outlives the log call.
void ProvenanceNotifier::log_outcome(std::string_view label, std::string_view context,
                                     const std::expected<std::string, TransportError>& outcome) {
  const std::string failed = fmt::format("Failed to notify provenance provider of {} (non-fatal)", label);
  if (!outcome) {
    log::warn(failed, {{"context", context}, {"error", outcome.error().message()}});
  } else if (auto error_reply = jsonrpc_error_reply(*outcome)) {
    log::warn(failed, {{"context", context}, {"error", *error_reply}});
  } else {
    log::info(fmt::format("Provenance provider notified of {}: {}", label, *outcome), {{"context", context}});
  }
}

}  // namespace dravolumen::core
