#pragma once

// The JSON forms of the session records.
//
// Value forms (trees, so keys reach text sorted), as JSON-RPC results carry them:
//   SessionType    "General", {"Gaming": {"game_id": t}}, {"Experiment": {"protocol_id": t}},
//                  {"Collaboration": {"workspace_id": t}}, {"Custom": {"domain": t}}
//   SessionState   "Active", {"Paused": {"reason": t}}, {"Resolving": {"started_at": n}},
//                  {"Committed": {"commit_ref": {...}, "committed_at": n}},
//                  {"Discarded": {"discarded_at": n, "reason": DiscardReason}},
//                  {"Expired": {"expired_at": n}}
//   DiscardReason  {"Manual": {"reason": t}}, "Timeout", {"LimitExceeded": {"limit": t}},
//                  {"Error": {"message": t}}
//   SessionInfo    agents (texts), created_at, description (text or null), frontier and
//                  genesis (vertex ids as arrays of 32 numbers, never hex), id (UUID text),
//                  session_type, state, vertex_count
//
// The declaration-order text (the command-line client's output) carries the same members with
// the same encodings, every object's members in declaration order.

#include <expected>
#include <span>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "core/codec/json_read_error.hpp"
#include "core/records/session.hpp"

namespace dravolumen::core {

boost::json::value session_type_to_json_value(const SessionType& type);
boost::json::value session_state_to_json_value(const SessionState& state);
boost::json::value discard_reason_to_json_value(const DiscardReason& reason);
boost::json::value session_info_to_json_value(const SessionInfo& info);
// An array of the sessions' value forms, in the given order.
boost::json::value session_info_list_to_json_value(std::span<const SessionInfo> sessions);

// Compact JSON text with members in declaration order: the one object, or an array of them.
std::string session_info_json_text(const SessionInfo& info);
std::string session_info_list_json_text(std::span<const SessionInfo> sessions);

// Reads a session type from a node lent by its owner: a text names a variant without content,
// an object of exactly one member a variant with content (other shapes: "invalid value: map,
// expected map with a single key" or "invalid type: {found}, expected string or map").
std::expected<SessionType, JsonReadError> deserialize_session_type_entry(const boost::json::value& value);

// Builds the variant `name` from its content (null when the name stood alone). Names match
// exactly ("unknown variant `{}`, expected one of `Gaming`, `Experiment`, `Collaboration`,
// `General`, `Custom`"). General takes no content or null ("invalid type: {found}, expected
// unit" otherwise); the others need an object ("invalid type: unit variant, expected struct
// variant" without content) whose one field must be a text ("expected a string"; other keys
// ignored; "missing field `{}`" without it).
std::expected<SessionType, JsonReadError> deserialize_session_type(std::string_view name,
                                                                   const boost::json::value* content);

}  // namespace dravolumen::core
