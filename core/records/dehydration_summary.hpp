#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

#include "core/model/ids.hpp"
#include "core/records/session_summary.hpp"

// What the provenance provider is told about a dehydrated session: the whole params of
// "contribution.record_dehydration", or one element of the "summaries" of
// "contribution.record_dehydration_batch". Only ever written, never read back.
//
// Its one form is a JSON value tree, so the written text carries the keys sorted. Lists marked
// "omitted when empty" and absent options are left out altogether (no key, no null); the one
// exception is a compression ratio that is NaN or infinite, written as null.
namespace dravolumen::core {

struct AgentSummary {
  std::string agent;  // the agent's DID text
  std::uint64_t joined_at = 0;  // nanoseconds since the Unix epoch
  std::optional<std::uint64_t> left_at;  // omitted when absent
  std::uint64_t event_count = 0;
  std::string role;

  friend bool operator==(const AgentSummary&, const AgentSummary&) = default;
};

// One piece of evidence about the session: a signature of an attester, or the vertices that
// came in through one federated gate.
struct WitnessRecord {
  std::string agent;
  std::string kind;
  std::string evidence;
  std::uint64_t witnessed_at = 0;
  std::string encoding;  // how `evidence` is to be read: "hex", "utf8"
  std::optional<std::string> algorithm;
  std::optional<std::string> tier;
  std::optional<std::string> context;

  friend bool operator==(const WitnessRecord&, const WitnessRecord&) = default;
};

struct OperationRecord {
  std::string op_type;
  std::string content_hash;
  std::string agent;
  std::uint64_t timestamp = 0;
  std::optional<std::string> description;

  friend bool operator==(const OperationRecord&, const OperationRecord&) = default;
};

struct DehydrationSummary {
  std::string source_tarvel;
  std::string session_id;
  std::string merkle_root;  // 64 lower-case hex digits
  std::uint64_t vertex_count = 0;
  std::uint64_t branch_count = 0;
  std::uint64_t payload_bytes = 0;
  std::vector<std::string> agents;  // always written, [] when empty
  std::uint64_t session_start = 0;
  std::uint64_t dehydrated_at = 0;
  std::string session_type;
  std::string outcome;
  // Omitted from the JSON object when empty or absent:
  std::vector<AgentSummary> agent_summaries;
  std::vector<WitnessRecord> witnesses;
  std::vector<OperationRecord> operations;
  std::vector<std::string> frontier;
  std::optional<std::string> niche;
  std::optional<double> compression_ratio;

  // The JSON object. Cannot fail.
  boost::json::value to_json_value() const;

  friend bool operator==(const DehydrationSummary&, const DehydrationSummary&) = default;
};

inline constexpr std::string_view kSourceTarvel = "dravoLumen";

// The summary of a finished dehydration as the provenance provider receives it: source
// "dravoLumen", the session id as UUID text, the Merkle root as hex, one branch per result,
// the agents' DIDs and one AgentSummary each (in the summary's order), session start and
// dehydration time, the session type text, the outcome's debug text
// (Failure { reason: "disk full" }), and one "signature" witness per attestation. Operations,
// frontier, niche and compression ratio stay empty. The caller appends the gateway witnesses.
DehydrationSummary build_dehydration_summary(const SessionSummary& summary);

// The witness of an attestation: the attester, kind "signature", the signature bytes as hex,
// encoding "hex", algorithm "ed25519", tier "local", no context.
WitnessRecord signature_witness(const Attestation& attestation);

// The witness of the vertices that came in through one federated gate: agent the gate, kind
// "federation", evidence "{n} vertices", the earliest of their timestamps, encoding "utf8",
// tier "gateway", context "federated:{gate}", no algorithm.
WitnessRecord federation_witness(std::string gate, std::uint64_t vertex_count, Timestamp earliest);

}  // namespace dravolumen::core
