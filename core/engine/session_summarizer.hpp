#pragma once

// The records a dehydration makes of one session, built from a single walk of it: the
// session's summary (root, counts, results, agents, outcome, payload size) and the gateway
// witnesses of its federated vertices. Because every part comes from the same list of walked
// vertices, the summary describes exactly the vertices under its root, also while appends race
// the dehydration.
//
// Orders are stable, so two dehydrations of an unchanged session give equal records except
// for resolved_at: results in walk order; agents by their first vertex in the walk, then the
// session's remaining agents in the order of its agent set; witnesses by each gate's first
// vertex.

#include <expected>
#include <memory>
#include <string_view>
#include <span>
#include <string>
#include <vector>

#include "core/model/core_error.hpp"
#include "core/model/forms/canonical_vertex_reader.hpp"
#include "core/model/merkle.hpp"
#include "core/model/vertex.hpp"
#include "core/records/dehydration_run.hpp"
#include "core/records/session.hpp"
#include "core/records/session_summary.hpp"

namespace dravolumen::core {

// The metadata key that names the gate a federated vertex came through; only a String value
// counts.
inline constexpr std::string_view kSourceGateKey = "source_gate";

// The session's type as compact JSON text in its externally tagged form: "\"General\"" (9
// characters), {"Gaming":{"game_id":"g1"}} and likewise for the other kinds.
std::string session_type_text(const SessionType& type);

// The ids of walked vertices, in order: the cached ids, else the digests of their canonical
// bytes. Fails only when a vertex without id cannot be encoded.
std::expected<std::vector<VertexId>, CoreError> walked_vertex_ids(std::span<const Vertex> walked);
// The same over the stored vertices themselves, as a store's read of its walk hands them over.
std::expected<std::vector<VertexId>, CoreError> walked_vertex_ids(std::span<const Vertex* const> walked);

// The summary of `session` (the engine's copy) over `walked`, the session's vertices in walk
// order with their `ids` and the Merkle `root` over those ids, and the gateway witnesses among
// them:
//  - merkle_root the root, vertex_count the number walked;
//  - results: the walked vertices no walked vertex names as parent;
//  - agents: per agent, the first AgentJoin's timestamp (else the session's created_at), the
//    last AgentLeave's, the number of its vertices and the role of its last AgentJoin
//    ("participant" when it never joined); agents of the session's set without vertices count 0;
//  - outcome: that of the last SessionEnd vertex, Success when there is none;
//  - payload_bytes: the sum of the walked vertices' payload reference sizes, saturating;
//  - no attestations.
DehydrationRun summarize_session(const Session& session, std::span<const Vertex> walked,
                                 std::span<const VertexId> ids, const MerkleHash& root, Timestamp resolved_at);
DehydrationRun summarize_session(const Session& session, std::span<const Vertex* const> walked,
                                 std::span<const VertexId> ids, const MerkleHash& root, Timestamp resolved_at);

// The same summary built as the walk goes, for a reader that holds one walked vertex at a time
// and knows by itself which of them a walked vertex names as parent: add() takes the vertices
// in walk order, each only for the call; finish() gives what summarize_session gives over the
// same vertices.
class SessionSummaryBuilder {
 public:
  explicit SessionSummaryBuilder(const Session& session);
  ~SessionSummaryBuilder();
  SessionSummaryBuilder(const SessionSummaryBuilder&) = delete;
  SessionSummaryBuilder& operator=(const SessionSummaryBuilder&) = delete;

  void add(const Vertex& vertex, const VertexId& id, bool named_as_parent);
  // The same from a partial read that asked for the kSourceGateKey entry; the payload hash is
  // read only where it is not named as parent.
  void add(const PartialVertex& vertex, const VertexId& id, bool named_as_parent);
  DehydrationRun finish(const MerkleHash& root, Timestamp resolved_at);

 private:
  struct State;
  void add_fields(Timestamp timestamp, const std::optional<Did>& agent, const EventType& event_type,
                  const std::optional<PayloadRef>& payload, std::optional<std::string_view> gate, const VertexId& id,
                  bool named_as_parent);

  std::unique_ptr<State> state_;
};

}  // namespace dravolumen::core
