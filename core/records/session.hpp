#pragma once

// The plain records that describe a session outside the engine's tables: what it is created
// with (SessionConfig), its kind (SessionType), where it stands (SessionState, DiscardReason),
// the engine's own record (Session) and the public view handed to clients (SessionInfo).
// All are values: each owns its texts and lists, and copies share only immutable Did texts.
// Variant order is fixed: it is the tag of the compact binary form. Every variant and record
// names itself (kName) and lists its fields (fields()), so each form is written generically.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

#include "core/records/commit_ref.hpp"
#include "core/model/duration.hpp"
#include "core/model/ids.hpp"
#include "core/base/insertion_ordered_set.hpp"
#include "core/base/record_macros.hpp"
#include "core/base/reflect.hpp"

namespace dravolumen::core {

// Id sets that keep insertion order: genesis, frontier and agents are reported in that order.
using VertexIdOrderedSet = InsertionOrderedSet<VertexId, VertexIdHash>;
using DidOrderedSet = InsertionOrderedSet<Did, DidHash>;

namespace session_type {
DRAVOLUMEN_RECORD_1(Gaming, std::string, game_id);
DRAVOLUMEN_RECORD_1(Experiment, std::string, protocol_id);
DRAVOLUMEN_RECORD_1(Collaboration, std::string, workspace_id);
DRAVOLUMEN_RECORD_UNIT(General);
DRAVOLUMEN_RECORD_1(Custom, std::string, domain);
}  // namespace session_type
using SessionType = std::variant<session_type::Gaming, session_type::Experiment,
                                 session_type::Collaboration, session_type::General,
                                 session_type::Custom>;

namespace discard_reason {
DRAVOLUMEN_RECORD_1(Manual, std::string, reason);
DRAVOLUMEN_RECORD_UNIT(Timeout);
DRAVOLUMEN_RECORD_1(LimitExceeded, std::string, limit);
DRAVOLUMEN_RECORD_1(Error, std::string, message);
}  // namespace discard_reason
using DiscardReason = std::variant<discard_reason::Manual, discard_reason::Timeout,
                                   discard_reason::LimitExceeded, discard_reason::Error>;

namespace session_state {
DRAVOLUMEN_RECORD_UNIT(Active);
DRAVOLUMEN_RECORD_1(Paused, std::string, reason);
DRAVOLUMEN_RECORD_1(Resolving, Timestamp, started_at);
DRAVOLUMEN_RECORD_2(Committed, CommitRef, commit_ref, Timestamp, committed_at);
DRAVOLUMEN_RECORD_2(Discarded, DiscardReason, reason, Timestamp, discarded_at);
DRAVOLUMEN_RECORD_1(Expired, Timestamp, expired_at);
}  // namespace session_state
using SessionState = std::variant<session_state::Active, session_state::Paused,
                                  session_state::Resolving, session_state::Committed,
                                  session_state::Discarded, session_state::Expired>;

// The variant name of each ("Gaming", "Active", "Manual", ...).
inline std::string_view session_type_name(const SessionType& type) { return reflect::variant_name(type); }
inline std::string_view session_state_name(const SessionState& state) { return reflect::variant_name(state); }
inline std::string_view discard_reason_name(const DiscardReason& reason) { return reflect::variant_name(reason); }

// What a session is created with. The engine copies it whole into its session record. Only
// session_type, description, ttl, max_vertices and max_payload_bytes have a use; the records
// merely carry `tags`, `owner`, `allowed_agents` and the two flags, which stay two separate
// booleans (false, true as made).
struct SessionConfig {
  SessionType session_type;
  std::optional<std::string> description;
  Duration ttl = Duration::from_secs(3600);
  std::uint64_t max_vertices = 100'000;
  std::uint64_t max_payload_bytes = 1'073'741'824;  // 1 GiB
  std::vector<std::string> tags;
  Did owner = default_agent();
  std::optional<std::vector<Did>> allowed_agents;
  bool require_signatures = false;
  bool track_provenance = true;

  // The defaults above around `type`.
  static SessionConfig make(SessionType type);
  // The one "did:key:anonymous" text, made once per process and shared by every copy.
  static const Did& default_agent();

  friend bool operator==(const SessionConfig&, const SessionConfig&) = default;
};

// The engine's record of one session. Sets keep insertion order (insertion_ordered_set.hpp).
struct Session {
  SessionId id;
  SessionConfig config;
  Timestamp created_at;
  SessionState state;
  DidOrderedSet agents;
  VertexIdOrderedSet genesis;
  VertexIdOrderedSet frontier;
  std::uint64_t vertex_count = 0;
  std::uint64_t payload_bytes = 0;

  // A fresh version-7 id, created now, Active, empty sets and zero counts.
  static Session make(SessionConfig config);
};

// The public view of one session, nine members in this order (the order of the compact form,
// of the debug form and of the declaration-order JSON text).
struct SessionInfo {
  static constexpr std::string_view kName = "SessionInfo";

  SessionId id;
  SessionType session_type;
  SessionState state;
  std::uint64_t vertex_count = 0;
  Timestamp created_at;
  std::optional<std::string> description;
  std::vector<Did> agents;
  std::vector<VertexId> genesis;
  std::vector<VertexId> frontier;

  static constexpr auto fields() {
    using reflect::field;
    return std::tuple{field("id", &SessionInfo::id),
                      field("session_type", &SessionInfo::session_type),
                      field("state", &SessionInfo::state),
                      field("vertex_count", &SessionInfo::vertex_count),
                      field("created_at", &SessionInfo::created_at),
                      field("description", &SessionInfo::description),
                      field("agents", &SessionInfo::agents),
                      field("genesis", &SessionInfo::genesis),
                      field("frontier", &SessionInfo::frontier)};
  }

  // Copies what the view shows; the sets become lists in their iteration order.
  static SessionInfo from_session(const Session& session);
  // The same with the frontier left empty, for a reader that copies it apart.
  static SessionInfo without_frontier(const Session& session);

  friend bool operator==(const SessionInfo&, const SessionInfo&) = default;
};

}  // namespace dravolumen::core
