/*
 * Hands each session, commit reference or dehydration status to the shared record_compact
 * templates, chosen by the value's type, to be written, measured or read. A change to the layout
 * of a single record therefore belongs in those templates. The session list is the exception on
 * the writing side: its count and records are laid out here, first against a sizer and then
 * against the real writer.
 */
#include "core/records/forms/session_compact.hpp"

#include "core/records/forms/record_compact_codec.hpp"

namespace dravolumen::core {

namespace rc = record_compact;

void encode_session_info(CompactWriter& writer, const SessionInfo& info) { rc::encode(writer, info); }
std::size_t session_info_compact_size(const SessionInfo& info) { return rc::size_of(info); }
CompactResult<SessionInfo> decode_session_info(CompactReader& reader) { return rc::decode<SessionInfo>(reader); }

void encode_session_info_list(CompactWriter& writer, std::span<const SessionInfo> sessions) {
  // Measuring comes before the first write, so the list is walked twice.
  writer.reserve(session_info_list_compact_size(sessions));
  writer.write_count(sessions.size());
  for (const SessionInfo& info : sessions) rc::put(writer, info);
}
// Makes the same write_count and put calls as encode_session_info_list; a step added to one must
// be added to the other, or the size no longer matches the bytes.
std::size_t session_info_list_compact_size(std::span<const SessionInfo> sessions) {
  CompactSizer sizer;
  sizer.write_count(sessions.size());
  for (const SessionInfo& info : sessions) rc::put(sizer, info);
  return sizer.size();
}
// Reads through the codec's vector form, which must agree with the hand-written list above: count
// first, then the records in order.
CompactResult<std::vector<SessionInfo>> decode_session_info_list(CompactReader& reader) {
  return rc::decode<std::vector<SessionInfo>>(reader);
}

void encode_session_type(CompactWriter& writer, const SessionType& type) { rc::encode(writer, type); }
std::size_t session_type_compact_size(const SessionType& type) { return rc::size_of(type); }
CompactResult<SessionType> decode_session_type(CompactReader& reader) { return rc::decode<SessionType>(reader); }

void encode_session_state(CompactWriter& writer, const SessionState& state) { rc::encode(writer, state); }
std::size_t session_state_compact_size(const SessionState& state) { return rc::size_of(state); }
CompactResult<SessionState> decode_session_state(CompactReader& reader) {
  return rc::decode<SessionState>(reader);
}

void encode_commit_ref(CompactWriter& writer, const CommitRef& ref) { rc::encode(writer, ref); }
std::size_t commit_ref_compact_size(const CommitRef& ref) { return rc::size_of(ref); }
CompactResult<CommitRef> decode_commit_ref(CompactReader& reader) { return rc::decode<CommitRef>(reader); }

void encode_dehydration_status(CompactWriter& writer, const DehydrationStatus& status) {
  rc::encode(writer, status);
}
std::size_t dehydration_status_compact_size(const DehydrationStatus& status) { return rc::size_of(status); }
CompactResult<DehydrationStatus> decode_dehydration_status(CompactReader& reader) {
  return rc::decode<DehydrationStatus>(reader);
}

}  // namespace dravolumen::core
