#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/json/value.hpp>

#include "core/base/blake3_hash.hpp"
#include "core/model/event_type.hpp"
#include "core/model/ids.hpp"
#include "core/codec/json.hpp"

// A session collapsed for permanent storage: identity and type, when it began and was
// resolved, how it ended, the Merkle root over its vertices, its counts, one result per
// summarised vertex, one record per agent and the attestations gathered for it.
//
// Two JSON renderings carry the same data:
//  - the writer form (`write_json`), streamed member by member in declaration order; it is the
//    "summary" member of the "commit.session" params;
//  - the value form (`to_json_value`), a value tree whose objects are written with their keys
//    sorted; rendered compact it is the terms signed by "crypto.sign_contract".
// Parsed back, the two are equal JSON values; their texts differ in member order (and in the
// "summary" wrapper of the params), so anything that hashes or compares texts sees two
// different byte strings. Hashes and signatures are arrays of byte values in both, never hex;
// absent options are null, never left out; empty lists are [].
namespace dravolumen::core {

// What an attestation vouches for. Declaration order is the variant's tag.
namespace attestation_statement {
struct SessionSummary {
  Hash32 summary_hash{};
  friend bool operator==(const SessionSummary&, const SessionSummary&) = default;
};
struct MerkleRoot {
  Hash32 root{};
  friend bool operator==(const MerkleRoot&, const MerkleRoot&) = default;
};
struct Result {
  std::string key;
  Hash32 value_hash{};
  friend bool operator==(const Result&, const Result&) = default;
};
struct Custom {
  std::string statement_type;
  Hash32 data{};
  friend bool operator==(const Custom&, const Custom&) = default;
};
}  // namespace attestation_statement
using AttestationStatement =
    std::variant<attestation_statement::SessionSummary, attestation_statement::MerkleRoot,
                 attestation_statement::Result, attestation_statement::Custom>;

// One summarised vertex.
struct SummaryResult {
  std::string result_type;  // snake_case name of the vertex's event kind ("agent_join")
  std::string key;          // the vertex id's short hex form, 16 characters
  boost::json::value value;  // the event's JSON value form; null when it could not be built
  VertexId source_vertex;
  std::optional<PayloadRef> payload_ref;

  friend bool operator==(const SummaryResult&, const SummaryResult&) = default;
};

// One agent of the session.
struct SummaryAgent {
  Did agent;
  Timestamp joined_at;
  std::optional<Timestamp> left_at;  // absent while the agent has not left
  std::uint64_t event_count = 0;
  std::string role;  // agent_role_name of the agent's role

  friend bool operator==(const SummaryAgent&, const SummaryAgent&) = default;
};

struct Attestation {
  Did attester;
  AttestationStatement statement;
  Signature signature;  // any length, as the signing provider returned it
  Timestamp witnessed_at;
  bool verified = false;

  friend bool operator==(const Attestation&, const Attestation&) = default;
};

struct SessionSummary {
  SessionId session_id;
  std::string session_type;  // the compact JSON text of the session's type, e.g. "\"General\""
  Timestamp created_at;
  Timestamp resolved_at;
  SessionOutcome outcome;
  Hash32 merkle_root{};
  std::uint64_t vertex_count = 0;
  std::uint64_t payload_bytes = 0;
  std::vector<SummaryResult> results;
  std::vector<SummaryAgent> agents;
  std::vector<Attestation> attestations;

  // Writes the writer form as the next value of `w` (after a key, or as an array element):
  // members in declaration order; inside results, agents, attestations and statements the
  // fields in declaration order too. Cannot fail.
  void write_json(json::ObjectWriter& w) const;

  // The value form: the same members and values as a value tree.
  boost::json::value to_json_value() const;

  friend bool operator==(const SessionSummary&, const SessionSummary&) = default;
};

// The params text of "commit.session": {"summary": writer form}, compact.
std::string commit_session_params(const SessionSummary& summary);

boost::json::value attestation_statement_to_json_value(const AttestationStatement& statement);

// The text standing for a role in a SummaryAgent: "owner", "participant", "observer", or a
// custom role's own text unchanged. The view lives as long as `role`.
std::string_view agent_role_name(const AgentRole& role);

// What the dehydration counted for one agent while walking the session.
struct AgentTally {
  std::optional<Timestamp> joined_at;
  std::optional<Timestamp> left_at;
  std::uint64_t event_count = 0;
  AgentRole role;
};

// The summary record of one tallied agent; an agent never seen joining counts as joined when
// the session was created.
SummaryAgent summarize_agent(const Did& agent, const AgentTally& tally, Timestamp session_created_at);

}  // namespace dravolumen::core
