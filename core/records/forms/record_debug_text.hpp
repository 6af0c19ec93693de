#pragma once

// The debug texts of the session, slice, mode, commit and dehydration records, in the
// structural form of debug_writer.hpp, compact or multi-line as the writer was made:
//   SessionInfo { id: SessionId(…), session_type: General, state: Paused { reason: "r" },
//                 vertex_count: 0, created_at: Timestamp(5ns), description: None,
//                 agents: [Did(did:key:a)], genesis: [VertexId(…)], frontier: [] }
//   CommitRef { spine_id: "s", entry_hash: [0, 17, 255, …], index: 3 }
// A unit variant is its bare name, a variant holding one unnamed value the tuple form
// (External("t"), Timeout(5.5s)), the others the struct form. Texts are quoted; Dids, ids and
// timestamps take their own debug texts; hashes are lists of decimal bytes; durations the short
// form of duration_debug_text ("90s"). debug_text(value, alternate) of debug_text.hpp gives the
// text of a whole value.

#include <span>

#include "core/records/commit_ref.hpp"
#include "core/model/forms/debug_text.hpp"
#include "core/codec/debug_writer.hpp"
#include "core/records/dehydration_status.hpp"
#include "core/model/duration.hpp"
#include "core/records/session.hpp"
#include "core/records/slice.hpp"
#include "core/records/slice_mode.hpp"

namespace dravolumen::core {

void write_debug(DebugWriter& w, const Duration& duration);

void write_debug(DebugWriter& w, const SessionType& type);
void write_debug(DebugWriter& w, const SessionState& state);
void write_debug(DebugWriter& w, const DiscardReason& reason);
void write_debug(DebugWriter& w, const SessionInfo& info);
// "[" the records separated by ", " "]"; an empty list is "[]".
void write_debug(DebugWriter& w, std::span<const SessionInfo> sessions);
void write_debug(DebugWriter& w, const SessionConfig& config);

void write_debug(DebugWriter& w, const CommitRef& ref);
void write_debug(DebugWriter& w, const CommitResponse& response);
void write_debug(DebugWriter& w, const DehydrationStatus& status);

void write_debug(DebugWriter& w, const SliceMode& mode);
void write_debug(DebugWriter& w, const LoanTerms& terms);
void write_debug(DebugWriter& w, const ResolutionTrigger& trigger);

void write_debug(DebugWriter& w, const Slice& slice);
void write_debug(DebugWriter& w, std::span<const Slice> slices);
void write_debug(DebugWriter& w, const SliceOrigin& origin);
void write_debug(DebugWriter& w, const SliceConstraints& constraints);
void write_debug(DebugWriter& w, const SliceState& state);
void write_debug(DebugWriter& w, const ResolutionOutcome& outcome);
void write_debug(DebugWriter& w, const ResolutionRoute& route);
void write_debug(DebugWriter& w, const RouteCondition& condition);

}  // namespace dravolumen::core
