/*
 * Builds a session's summary and gateway witnesses in one forward pass over its vertices.
 * summarize_session first gathers the ids named as parents, then feeds the vertices in order to a
 * SessionSummaryBuilder; a streaming reader can drive the same builder itself. Both add overloads
 * reduce their vertex to the fields add_fields needs, and add_fields updates the running counts,
 * results, agent tallies and gate entries in State. finish adds the session's own fields and the
 * agents not yet seen, then moves the collected parts out, so it is called once, after the last
 * add.
 */
#include "core/engine/session_summarizer.hpp"

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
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
  // Testing b against the room left above a avoids a sum that wraps: with a five below the
  // maximum, b = 5 gives exactly the maximum and b = 10 is capped there.
  return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

}  // namespace

// The builder's parts; named (not file-local) because the builder's state, a class with
// linkage, holds them.
namespace session_summarizer_parts {

// One agent's tally, kept in the order the agent first appears.
struct SessionSummarizerAgent {
  Did agent;
  AgentTally tally;
};

// Keeps one tally per agent. The index holds positions, not pointers, so it stays right when
// entries_ grows; the reference at() returns may not, so use it before the next at() call.
class SessionSummarizerAgents {
 public:
  AgentTally& at(const Did& agent) {
    // Copies of one Did share its text, and the vertices of a walk share their agents' Dids, so
    // the text's address finds a recent agent without hashing it. The entries keep every text
    // they were found by alive, so an address seen here never comes to hold another text.
    const char* text = agent.view().data();
    for (const RecentAgent& recent : recent_) {
      if (recent.text == text) return entries_[recent.entry].tally;
    }
    // The position is taken before the push, so a new agent is indexed where its entry lands: the
    // third agent gets 2.
    auto [it, inserted] = index_.try_emplace(agent, entries_.size());
    if (inserted) entries_.push_back({agent, AgentTally{.role = role::Participant{}}});
    // An equal Did with a text buffer of its own is not the one the entry keeps alive, so its
    // address could later belong to another agent; storing null keeps this slot from matching it.
    recent_[next_recent_] = {agent.view().data() == entries_[it->second].agent.view().data() ? text : nullptr,
                             it->second};
    next_recent_ = (next_recent_ + 1) % recent_.size();
    return entries_[it->second].tally;
  }
  std::vector<SessionSummarizerAgent>& entries() { return entries_; }

 private:
  struct RecentAgent {
    const char* text = nullptr;
    std::size_t entry = 0;
  };
  boost::unordered_flat_map<Did, std::size_t, DidHash> index_;
  std::vector<SessionSummarizerAgent> entries_;
  std::array<RecentAgent, 4> recent_{};
  std::size_t next_recent_ = 0;
};

// Per gate: its vertex count and earliest timestamp, gates in the order of their first vertex.
struct SessionSummarizerGate {
  std::string gate;
  std::uint64_t count = 0;
  Timestamp earliest;
};

// Gates are looked up by the text in the vertex at hand, kept as their own copy.
struct SessionSummarizerTextHash {
  using is_transparent = void;
  // Hashing through string_view lets find() take a view without building a string, and a stored
  // key hashes the same as an equal view, which the lookup depends on.
  std::size_t operator()(std::string_view text) const noexcept { return std::hash<std::string_view>{}(text); }
};
using SessionSummarizerGateIndex =
    boost::unordered_flat_map<std::string, std::size_t, SessionSummarizerTextHash, std::equal_to<>>;

}  // namespace session_summarizer_parts

namespace {

// The gate entry of `metadata`. Most vertices hold a few short entries: comparing their lengths
// first settles them without a byte compare, where the map's own search compares bytes.
Metadata::const_iterator session_summarizer_find_gate(const Metadata& metadata, const std::string& key) {
  constexpr std::size_t kScanned = 8;
  if (metadata.size() > kScanned) return metadata.find(key);
  for (auto it = metadata.begin(); it != metadata.end(); ++it) {
    if (it->first.size() == key.size() && it->first == key) return it;
  }
  return metadata.end();
}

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
    // The first failure drops the ids gathered so far, so a returned list has exactly one id per
    // vertex, at the vertex's own index, as summarize_session needs it.
    if (!id) return std::unexpected(std::move(id.error()));
    ids.push_back(*id);
  }
  return ids;
}

}  // namespace

std::expected<std::vector<VertexId>, CoreError> walked_vertex_ids(std::span<const Vertex> walked) {
  return session_summarizer_ids(walked);
}

std::expected<std::vector<VertexId>, CoreError> walked_vertex_ids(std::span<const Vertex* const> walked) {
  return session_summarizer_ids(walked);
}

namespace {

// Needs one id per walked vertex at the same index. The parents are collected in a full pass of
// their own, so a child may come later in the walk than its parent: for A, then B and C both
// naming A, the set is {A} and only B and C become results.
template <class Walk>
DehydrationRun session_summarizer_run(const Session& session, Walk walked, std::span<const VertexId> ids,
                                      const MerkleHash& root, Timestamp resolved_at) {
  boost::unordered_flat_set<VertexId, VertexIdHash> named_as_parent;
  named_as_parent.reserve(walked.size());
  for (std::size_t i = 0; i < walked.size(); ++i) {
    const Vertex& vertex = session_summarizer_at(walked, i);
    named_as_parent.insert(vertex.parents.begin(), vertex.parents.end());
  }
  SessionSummaryBuilder builder(session);
  for (std::size_t i = 0; i < walked.size(); ++i) {
    builder.add(session_summarizer_at(walked, i), ids[i], named_as_parent.contains(ids[i]));
  }
  return builder.finish(root, resolved_at);
}

}  // namespace

DehydrationRun summarize_session(const Session& session, std::span<const Vertex> walked,
                                 std::span<const VertexId> ids, const MerkleHash& root, Timestamp resolved_at) {
  return session_summarizer_run(session, walked, ids, root, resolved_at);
}

DehydrationRun summarize_session(const Session& session, std::span<const Vertex* const> walked,
                                 std::span<const VertexId> ids, const MerkleHash& root, Timestamp resolved_at) {
  return session_summarizer_run(session, walked, ids, root, resolved_at);
}

// What the walk has gathered so far. The session is held by reference, and finish still reads its
// id, type, creation time and agents, so it must outlive the builder.
struct SessionSummaryBuilder::State {
  explicit State(const Session& of) : session(of) {}

  const Session& session;
  DehydrationRun run;
  session_summarizer_parts::SessionSummarizerAgents agents;
  std::vector<session_summarizer_parts::SessionSummarizerGate> gates;
  session_summarizer_parts::SessionSummarizerGateIndex gate_index;
  std::optional<SessionOutcome> last_outcome;
  std::uint64_t payload_bytes = 0;
  std::uint64_t vertex_count = 0;
  const std::string gate_key{kSourceGateKey};  // the metadata key, made once per summary
};

SessionSummaryBuilder::SessionSummaryBuilder(const Session& session)
    : state_(std::make_unique<State>(session)) {}

// Defined here because destroying the unique_ptr needs the full State, which the header only
// declares.
SessionSummaryBuilder::~SessionSummaryBuilder() = default;

void SessionSummaryBuilder::add(const Vertex& vertex, const VertexId& id, bool named_as_parent) {
  std::optional<std::string_view> gate;
  if (!vertex.metadata.empty()) {
    if (auto entry = session_summarizer_find_gate(vertex.metadata, state_->gate_key); entry != vertex.metadata.end()) {
      // A value of another type leaves gate unset, so the vertex adds to no witness. The view
      // points into the vertex's metadata, so add_fields copies the text it keeps.
      if (const auto* text = std::get_if<std::string>(&entry->second.value)) gate = *text;
    }
  }
  add_fields(vertex.timestamp, vertex.agent, vertex.event_type, vertex.payload, gate, id, named_as_parent);
}

void SessionSummaryBuilder::add(const PartialVertex& vertex, const VertexId& id, bool named_as_parent) {
  add_fields(vertex.timestamp, vertex.agent, vertex.event_type, vertex.payload, vertex.metadata_text, id,
             named_as_parent);
}

// The shared step of both add overloads. The vertex count grows for every vertex and the payload
// size for every one with a payload, whether or not it is a parent, has an agent or came through a
// gate.
void SessionSummaryBuilder::add_fields(Timestamp timestamp, const std::optional<Did>& agent,
                                       const EventType& event_type, const std::optional<PayloadRef>& payload,
                                       std::optional<std::string_view> gate, const VertexId& id,
                                       bool named_as_parent) {
  State& s = *state_;
  ++s.vertex_count;
  if (payload) s.payload_bytes = session_summarizer_saturating_add(s.payload_bytes, payload->size);
  if (const auto* end = std::get_if<event::SessionEnd>(&event_type)) s.last_outcome = end->outcome;
  if (!named_as_parent) {
    s.run.summary.results.push_back(SummaryResult{
        .result_type = std::string(event_type_name(event_type)),
        .key = id.short_hex(),
        .value = event_type_to_json_value(event_type),
        .source_vertex = id,
        .payload_ref = payload,
    });
  }
  if (agent) {
    AgentTally& tally = s.agents.at(*agent);
    ++tally.event_count;
    if (const auto* join = std::get_if<event::AgentJoin>(&event_type)) {
      // Only the first join sets joined_at, while later ones still change the role. An agent that
      // joins as Observer at 10, leaves at 20 and joins as Owner at 30 ends with joined_at 10,
      // left_at 20, role Owner and three events.
      if (!tally.joined_at) tally.joined_at = timestamp;
      tally.role = join->role;
    } else if (std::holds_alternative<event::AgentLeave>(event_type)) {
      tally.left_at = timestamp;
    }
  }
  if (!gate) return;
  if (auto it = s.gate_index.find(*gate); it != s.gate_index.end()) {
    session_summarizer_parts::SessionSummarizerGate& entry = s.gates[it->second];
    ++entry.count;
    // The minimum is kept, not the first one seen: timestamps 50, 30, 40 give a count of 3 and an
    // earliest of 30.
    if (timestamp.nanos < entry.earliest.nanos) entry.earliest = timestamp;
    return;
  }
  // The index entry is made first, while gates.size() is still the position the new gate will
  // take; after the push it would be one too high.
  s.gate_index.emplace(std::string(*gate), s.gates.size());
  s.gates.push_back({std::string(*gate), 1, timestamp});
}

DehydrationRun SessionSummaryBuilder::finish(const MerkleHash& root, Timestamp resolved_at) {
  State& s = *state_;
  DehydrationRun run = std::move(s.run);
  run.root = root;
  SessionSummary& summary = run.summary;
  summary.session_id = s.session.id;
  summary.session_type = session_type_text(s.session.config.session_type);
  summary.created_at = s.session.created_at;
  summary.resolved_at = resolved_at;
  summary.outcome = s.last_outcome ? *s.last_outcome : SessionOutcome(outcome::Success{});
  summary.merkle_root = root;
  summary.vertex_count = s.vertex_count;
  summary.payload_bytes = s.payload_bytes;

  // Called for its side effect: an agent the walk never met gets an entry with no events and the
  // Participant role, while a known one stays as it is. It has to run before the loop below reads
  // the entries.
  for (const Did& agent : s.session.agents) s.agents.at(agent);
  summary.agents.reserve(s.agents.entries().size());
  for (const session_summarizer_parts::SessionSummarizerAgent& entry : s.agents.entries()) {
    summary.agents.push_back(summarize_agent(entry.agent, entry.tally, s.session.created_at));
  }

  run.gateway_witnesses.reserve(s.gates.size());
  for (session_summarizer_parts::SessionSummarizerGate& gate : s.gates) {
    run.gateway_witnesses.push_back(federation_witness(std::move(gate.gate), gate.count, gate.earliest));
  }
  return run;
}

}  // namespace dravolumen::core
