#pragma once

// The compact binary forms of the session records, commit references and dehydration status
// in the binary RPC protocol (layout rules: record_compact_codec.hpp).
//
//   SessionInfo        id (16, then 16 bytes), session_type, state, vertex_count,
//                      created_at, description (option text), agents (list of text),
//                      genesis and frontier (lists of 32-byte ids)
//   SessionType        index 0..4, then the one text except for General (3)
//   SessionState       index 0..5: Paused reason text; Resolving started_at; Committed the
//                      CommitRef then committed_at; Discarded the DiscardReason then
//                      discarded_at; Expired expired_at
//   DiscardReason      index 0..3, then the text except for Timeout (1)
//   CommitRef          spine_id text, entry_hash 32 bytes, index varint
//   DehydrationStatus  index 0..6: CollectingAttestations collected, required; Completed a
//                      CommitRef; Failed one text
//
// Writers cannot fail; each size function returns exactly what its writer appends. Readers
// stop at the first fault with the codec's error (an index out of range:
// "invalid value: integer `{}`, expected variant index 0 <= i < {count}"; above 32 bits
// "Invalid u32 {}: you may have a version disagreement?"), and return nothing partly read.

#include <cstddef>
#include <span>
#include <vector>

#include "core/records/commit_ref.hpp"
#include "core/codec/compact_codec.hpp"
#include "core/records/dehydration_status.hpp"
#include "core/records/session.hpp"

namespace dravolumen::core {

void encode_session_info(CompactWriter& writer, const SessionInfo& info);
std::size_t session_info_compact_size(const SessionInfo& info);
CompactResult<SessionInfo> decode_session_info(CompactReader& reader);

void encode_session_info_list(CompactWriter& writer, std::span<const SessionInfo> sessions);
std::size_t session_info_list_compact_size(std::span<const SessionInfo> sessions);
CompactResult<std::vector<SessionInfo>> decode_session_info_list(CompactReader& reader);

void encode_session_type(CompactWriter& writer, const SessionType& type);
std::size_t session_type_compact_size(const SessionType& type);
CompactResult<SessionType> decode_session_type(CompactReader& reader);

void encode_session_state(CompactWriter& writer, const SessionState& state);
std::size_t session_state_compact_size(const SessionState& state);
CompactResult<SessionState> decode_session_state(CompactReader& reader);

void encode_commit_ref(CompactWriter& writer, const CommitRef& ref);
std::size_t commit_ref_compact_size(const CommitRef& ref);
CompactResult<CommitRef> decode_commit_ref(CompactReader& reader);

void encode_dehydration_status(CompactWriter& writer, const DehydrationStatus& status);
std::size_t dehydration_status_compact_size(const DehydrationStatus& status);
CompactResult<DehydrationStatus> decode_dehydration_status(CompactReader& reader);

}  // namespace dravolumen::core
