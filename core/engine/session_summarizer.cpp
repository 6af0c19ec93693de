#include "core/engine/session_summarizer.hpp"

#include <cstdint>
#include <limits>
#include <utility>

#include <boost/unordered/unordered_flat_map.hpp>
#include <boost/unordered/unordered_flat_set.hpp>

#include "core/codec/json.hpp"
#include "core/model/forms/event_type_json.hpp"
#include "core/records/forms/session_json.hpp"

namespace dravolumen::core {
namespace {

std::uint64_t session_summarizer_saturating_add(std::uint64_t a, std::uint64_t b) {
  return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// One agent's tally, kept in the order the agent first appears.
struct SessionSummarizerAgent {
  Did agent;
  AgentTally tally;
};

class SessionSummarizerAgents {
 public:
  AgentTally& at(const Did& agent) {
    auto [it, inserted] = index_.try_emplace(agent, entries_.size());
    if (inserted) entries_.push_back({agent, AgentTally{.role = role::Participant{}}});
    return entries_[it->second].tally;
  }
  std::vector<SessionSummarizerAgent>& entries() { return entries_; }

 private:
  boost::unordered_flat_map<Did, std::size_t, DidHash> index_;
  std::vector<SessionSummarizerAgent> entries_;
};

// Per gate: its vertex count and earliest timestamp, gates in the order of their first vertex.
struct SessionSummarizerGate {
  std::string gate;
  std::uint64_t count = 0;
  Timestamp earliest;
};

}  // namespace

std::string session_type_text(const SessionType& type) { return json::serialize(session_type_to_json_value(type)); }

namespace {

// Both forms of a walk, a list of vertices or of pointers to them, read through one accessor.
const Vertex& session_summarizer_at(std::span<const Vertex> walked, std::size_t i) { return walked[i]; }
const Vertex& session_summarizer_at(std::span<const Vertex* const> walked, std::size_t i) { return *walked[i]; }

template <class Walk>
std::expected<std::vector<VertexId>, CoreError> session_summarizer_ids(Walk walked) {
  std::vector<VertexId> ids;
  ids.reserve(walked.size());
  for (std::size_t i = 0; i < walked.size(); ++i) {
    const Vertex& vertex = session_summarizer_at(walked, i);
    if (vertex.cached_id()) {
      ids.push_back(*vertex.cached_id());
      continue;
    }
    auto id = vertex.id();
    if (!id) return std::unexpected(std::move(id.error()));
    ids.push_back(*id);
  }
  return ids;
}

template <class Walk>
DehydrationRun session_summarizer_run(const Session& session, Walk walked, std::span<const VertexId> ids,
                                      const MerkleHash& root, Timestamp resolved_at);

}  // namespace

std::expected<std::vector<VertexId>, CoreError> walked_vertex_ids(std::span<const Vertex> walked) {
  return session_summarizer_ids(walked);
}

std::expected<std::vector<VertexId>, CoreError> walked_vertex_ids(std::span<const Vertex* const> walked) {
  return session_summarizer_ids(walked);
}

DehydrationRun summarize_session(const Session& session, std::span<const Vertex> walked,
                                 std::span<const VertexId> ids, const MerkleHash& root, Timestamp resolved_at) {
  return session_summarizer_run(session, walked, ids, root, resolved_at);
}

DehydrationRun summarize_session(const Session& session, std::span<const Vertex* const> walked,
                                 std::span<const VertexId> ids, const MerkleHash& root, Timestamp resolved_at) {
  return session_summarizer_run(session, walked, ids, root, resolved_at);
}

namespace {

template <class Walk>
DehydrationRun session_summarizer_run(const Session& session, Walk walked, std::span<const VertexId> ids,
                                      const MerkleHash& root, Timestamp resolved_at) {
  boost::unordered_flat_set<VertexId, VertexIdHash> named_as_parent;
  named_as_parent.reserve(walked.size());
  for (std::size_t i = 0; i < walked.size(); ++i) {
    const Vertex& vertex = session_summarizer_at(walked, i);
    named_as_parent.insert(vertex.parents.begin(), vertex.parents.end());
  }

  DehydrationRun run;
  run.root = root;
  SessionSummary& summary = run.summary;
  summary.session_id = session.id;
  summary.session_type = session_type_text(session.config.session_type);
  summary.created_at = session.created_at;
  summary.resolved_at = resolved_at;
  summary.outcome = outcome::Success{};
  summary.merkle_root = run.root;
  summary.vertex_count = walked.size();

  SessionSummarizerAgents agents;
  std::vector<SessionSummarizerGate> gates;
  boost::unordered_flat_map<std::string_view, std::size_t> gate_index;
  const SessionOutcome* last_outcome = nullptr;
  std::uint64_t payload_bytes = 0;

  for (std::size_t i = 0; i < walked.size(); ++i) {
    const Vertex& vertex = session_summarizer_at(walked, i);
    if (vertex.payload) payload_bytes = session_summarizer_saturating_add(payload_bytes, vertex.payload->size);
    if (const auto* end = std::get_if<event::SessionEnd>(&vertex.event_type)) last_outcome = &end->outcome;
    if (!named_as_parent.contains(ids[i])) {
      summary.results.push_back(SummaryResult{
          .result_type = std::string(event_type_name(vertex.event_type)),
          .key = ids[i].short_hex(),
          .value = event_type_to_json_value(vertex.event_type),
          .source_vertex = ids[i],
          .payload_ref = vertex.payload,
      });
    }
    if (vertex.agent) {
      AgentTally& tally = agents.at(*vertex.agent);
      ++tally.event_count;
      if (const auto* join = std::get_if<event::AgentJoin>(&vertex.event_type)) {
        if (!tally.joined_at) tally.joined_at = vertex.timestamp;
        tally.role = join->role;
      } else if (std::holds_alternative<event::AgentLeave>(vertex.event_type)) {
        tally.left_at = vertex.timestamp;
      }
    }
    auto gate = vertex.metadata.find(std::string(kSourceGateKey));
    if (gate != vertex.metadata.end()) {
      if (const auto* text = std::get_if<std::string>(&gate->second.value)) {
        auto [it, inserted] = gate_index.try_emplace(*text, gates.size());
        if (inserted) {
          gates.push_back({*text, 1, vertex.timestamp});
        } else {
          SessionSummarizerGate& entry = gates[it->second];
          ++entry.count;
          if (vertex.timestamp.nanos < entry.earliest.nanos) entry.earliest = vertex.timestamp;
        }
      }
    }
  }
  if (last_outcome) summary.outcome = *last_outcome;
  summary.payload_bytes = payload_bytes;

  for (const Did& agent : session.agents) agents.at(agent);
  summary.agents.reserve(agents.entries().size());
  for (const SessionSummarizerAgent& entry : agents.entries()) {
    summary.agents.push_back(summarize_agent(entry.agent, entry.tally, session.created_at));
  }

  run.gateway_witnesses.reserve(gates.size());
  for (SessionSummarizerGate& gate : gates) {
    run.gateway_witnesses.push_back(federation_witness(std::move(gate.gate), gate.count, gate.earliest));
  }
  return run;
}

}  // namespace

}  // namespace dravolumen::core
