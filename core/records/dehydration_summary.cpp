/*
 * Flattens a session summary into plain text and numbers for the provenance provider, and turns
 * that flat record into a JSON tree. build_dehydration_summary does the first step and calls
 * signature_witness for each attestation; federation_witness is left to the caller, who has to
 * append its results before to_json_value, because the tree is a copy that later changes to the
 * record do not reach. The helpers before to_json_value decide which keys appear at all.
 */
#include "core/records/dehydration_summary.hpp"

#include <cmath>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <fmt/format.h>

#include "core/model/forms/debug_text.hpp"
#include "core/base/hex.hpp"

namespace dravolumen::core {
namespace {

namespace js = boost::json;

// Tests whether the option is set, not whether the text is empty: a present empty string is still
// written as "".
void put_optional(js::object& o, std::string_view key, const std::optional<std::string>& text) {
  if (text) o[key] = *text;
}

js::value agent_summary_value(const AgentSummary& a) {
  js::object o;
  o["agent"] = a.agent;
  o["joined_at"] = a.joined_at;
  // Tested by hand because put_optional takes only optional text, and this is a number.
  if (a.left_at) o["left_at"] = *a.left_at;
  o["event_count"] = a.event_count;
  o["role"] = a.role;
  return o;
}

js::value witness_value(const WitnessRecord& w) {
  js::object o;
  o["agent"] = w.agent;
  o["kind"] = w.kind;
  o["evidence"] = w.evidence;
  o["witnessed_at"] = w.witnessed_at;
  o["encoding"] = w.encoding;
  put_optional(o, "algorithm", w.algorithm);
  put_optional(o, "tier", w.tier);
  put_optional(o, "context", w.context);
  return o;
}

js::value operation_value(const OperationRecord& op) {
  js::object o;
  o["op_type"] = op.op_type;
  o["content_hash"] = op.content_hash;
  o["agent"] = op.agent;
  o["timestamp"] = op.timestamp;
  put_optional(o, "description", op.description);
  return o;
}

// Lets put_list handle plain strings through the same callback parameter as the record types.
js::value text_value(const std::string& text) { return js::value(text); }

// Adds `key` only for a non-empty list.
template <class T, class F>
void put_list(js::object& o, std::string_view key, const std::vector<T>& items, F&& to_value) {
  // Returns before o[key] is touched, since indexing a JSON object with a new key would already
  // insert it with a null value.
  if (items.empty()) return;
  js::array out;
  out.reserve(items.size());
  for (const T& item : items) out.push_back(to_value(item));
  o[key] = std::move(out);
}

}  // namespace

// Each key is assigned once from its field, so a new field of the record reaches the provider only
// when a line is added here.
js::value DehydrationSummary::to_json_value() const {
  js::object o;
  o["source_tarvel"] = source_tarvel;
  o["session_id"] = session_id;
  o["merkle_root"] = merkle_root;
  o["vertex_count"] = vertex_count;
  o["branch_count"] = branch_count;
  o["payload_bytes"] = payload_bytes;
  // Built without put_list, which would drop the key for a session with no agents; this list has
  // to appear as [].
  js::array agent_list;
  agent_list.reserve(agents.size());
  for (const std::string& a : agents) agent_list.emplace_back(a);
  o["agents"] = std::move(agent_list);
  o["session_start"] = session_start;
  o["dehydrated_at"] = dehydrated_at;
  o["session_type"] = session_type;
  o["outcome"] = outcome;
  put_list(o, "agent_summaries", agent_summaries, agent_summary_value);
  put_list(o, "witnesses", witnesses, witness_value);
  put_list(o, "operations", operations, operation_value);
  put_list(o, "frontier", frontier, text_value);
  put_optional(o, "niche", niche);
  if (compression_ratio) {
    // JSON has no number for NaN or infinity. Writing null keeps the key, so a ratio that was set
    // but not finite can still be told from one that was never set.
    if (std::isfinite(*compression_ratio)) {
      o["compression_ratio"] = *compression_ratio;
    } else {
      o["compression_ratio"] = nullptr;
    }
  }
  return o;
}

WitnessRecord signature_witness(const Attestation& attestation) {
  return WitnessRecord{
      .agent = attestation.attester.str(),
      .kind = "signature",
      .evidence = to_hex(attestation.signature.bytes()),
      .witnessed_at = attestation.witnessed_at.nanos,
      .encoding = "hex",
      .algorithm = "ed25519",
      .tier = "local",
      .context = std::nullopt,
  };
}

WitnessRecord federation_witness(std::string gate, std::uint64_t vertex_count, Timestamp earliest) {
  // Must be built before gate is moved into .agent below; afterwards the text of gate is
  // unspecified. For gate "g1" and 3 vertices the record has agent "g1", evidence "3 vertices" and
  // context "federated:g1".
  std::string context = "federated:" + gate;
  return WitnessRecord{
      .agent = std::move(gate),
      .kind = "federation",
      .evidence = fmt::format("{} vertices", vertex_count),
      .witnessed_at = earliest.nanos,
      .encoding = "utf8",
      .algorithm = std::nullopt,
      .tier = "gateway",
      .context = std::move(context),
  };
}

DehydrationSummary build_dehydration_summary(const SessionSummary& summary) {
  DehydrationSummary out;
  out.source_tarvel = std::string(kSourceTarvel);
  out.session_id = summary.session_id.to_string();
  out.merkle_root = to_hex(summary.merkle_root);
  out.vertex_count = summary.vertex_count;
  out.branch_count = summary.results.size();
  out.payload_bytes = summary.payload_bytes;
  out.agents.reserve(summary.agents.size());
  out.agent_summaries.reserve(summary.agents.size());
  // Both lists grow in the same pass, so element i of agents and element i of agent_summaries
  // describe the same agent.
  for (const SummaryAgent& agent : summary.agents) {
    out.agents.push_back(agent.agent.str());
    out.agent_summaries.push_back(AgentSummary{
        .agent = agent.agent.str(),
        .joined_at = agent.joined_at.nanos,
        .left_at = agent.left_at ? std::optional(agent.left_at->nanos) : std::nullopt,
        .event_count = agent.event_count,
        .role = agent.role,
    });
  }
  out.session_start = summary.created_at.nanos;
  out.dehydrated_at = summary.resolved_at.nanos;
  out.session_type = summary.session_type;
  out.outcome = debug_text(summary.outcome);
  out.witnesses.reserve(summary.attestations.size());
  for (const Attestation& attestation : summary.attestations) {
    out.witnesses.push_back(signature_witness(attestation));
  }
  // The fields not set above keep their empty defaults, and to_json_value then leaves their keys
  // out.
  return out;
}

}  // namespace dravolumen::core
