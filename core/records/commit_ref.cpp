/*
 * Builds the reference for a session kept locally, and passes commit records to the shared record
 * writer and flat reader for their JSON forms.
 */
#include "core/records/commit_ref.hpp"

#include <fmt/format.h>

#include "core/codec/flat_record_reader.hpp"
#include "core/model/forms/record_json_writer.hpp"

namespace dravolumen::core {

// The index is 0 on each call, so only the spine text and the root tell two local references
// apart.
CommitRef CommitRef::local_only(const SessionId& session, const Hash32& merkle_root) {
  return CommitRef{fmt::format("local-{}", session.to_string()), merkle_root, 0};
}

boost::json::value commit_ref_to_json(const CommitRef& ref) { return record_json::to_json(ref); }

std::expected<CommitRef, CommitReadError> read_commit_ref(std::string_view text) {
  return read_flat_record<CommitRef>(text);
}

std::expected<CommitResponse, CommitReadError> read_commit_response(std::string_view text) {
  return read_flat_record<CommitResponse>(text);
}

}  // namespace dravolumen::core
