#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string_view>

#include <boost/json/value.hpp>

#include "core/model/event_type.hpp"
#include "core/model/ids.hpp"
#include "core/codec/json_cursor.hpp"
#include "core/codec/json_read_error.hpp"

// The JSON form of event kinds, externally tagged: a unit kind is its name as a string; a
// struct kind is {"Name": {fields...}} with the fields under their names (objects sort their
// members by key bytes when written). Nested enums follow the same rule; AgentRole's Custom is
// {"Custom": text}.
namespace dravolumen::core {

boost::json::value event_type_to_json_value(const EventType& event);
boost::json::value session_outcome_to_json_value(const SessionOutcome& outcome);
boost::json::value mesh_leave_reason_to_json_value(const MeshLeaveReason& reason);

// Reads an event kind from a node lent by its owner; every text is copied out. Accepts what
// event_type_to_json_value writes, plus the few extra forms the readers document.
//
// The checks run in this order and the first failure is the result, one message, no position:
//  1. the node: a string is a kind name without data; an object of exactly one member is the
//     name (its key) with data (its value, null included); any other object fails with
//     "invalid value: map, expected map with a single key", any other node with
//     "invalid type: {found}, expected string or map";
//  2. the name, byte for byte: "unknown variant `{name}`, expected one of `SessionStart`, ..."
//     (all 32 in declaration order); the data is then not looked at;
//  3. a unit kind takes no data or null, else "invalid type: {found}, expected unit";
//  4. a struct kind needs data ("invalid type: unit variant, expected struct variant") that is
//     an object ("invalid type: {found}, expected struct variant");
//  5. its members in byte order of their names: a field's value is read at once and the first
//     refusal ends the reading; other members are skipped unread; then the first field in
//     declaration order that had no member fails with "missing field `{name}`", except
//     DataCreate's schema, which is then absent.
// Field values: texts and Dids want "a string"; schema a string or null ("a string"); bool
// "a boolean"; u8 and u32 an integer in range ("invalid value: integer `{n}`, expected u8"
// when out of it, "invalid type: ..., expected u8" for anything else, whole doubles included);
// a slice id a string ("a formatted UUID string") that parse_uuid reads, else
// "UUID parsing failed: {fault}"; a nested enum by steps 1 to 5 with its own names, where
// AgentRole's Custom needs a string as data ("invalid type: unit variant, expected newtype
// variant" without data, "expected a string" for other data).
std::expected<EventType, JsonReadError> event_type_from_json_value(const boost::json::value& value);

// The same reading into `out`, whatever kind it held: the kind is built in place and its fields
// filled where they stay (a request being read takes its kind so). The same checks in the same
// order and the same messages; on a refusal `out` holds some kind, unspecified.
std::optional<JsonReadError> event_type_from_json_value_into(const boost::json::value& value, EventType& out);

// The same reading straight from the text at `cursor`, without a tree, for the plain form of a
// kind: the name of a unit kind as a string; or {"Name": content} with null for a unit kind, an
// object naming each field once and nothing else for a struct kind, a string for AgentRole's
// Custom. Field values are plain strings (json::JsonCursor), null for an absent schema, true or
// false, plain integers in range and nested enums of the same form. True when the text is such a kind, with
// the kind in `out` and the cursor past it: what event_type_from_json_value_into would read
// from the parsed text. False for any other text, with the cursor somewhere inside it and `out`
// holding some kind: the caller then reads the text by the tree reader, whose answer stands.
bool event_type_from_plain_json(json::JsonCursor& cursor, EventType& out);

// The same for a node handed over (a vertex being read gives up its "event_type" member):
// the same checks in the same order and the same messages. The node is released on return.
std::expected<EventType, JsonReadError> event_type_from_json_value(boost::json::value&& value);

std::expected<SessionOutcome, JsonReadError> session_outcome_from_json_value(const boost::json::value& value);

// The index of a kind or variant name in declaration order, by exact byte comparison; any other
// name fails with "unknown variant `{name}`, expected one of `A`, `B`, ...". They look at the
// name only.
std::expected<std::size_t, JsonReadError> event_type_variant_index(std::string_view name);
std::expected<std::size_t, JsonReadError> session_outcome_variant_index(std::string_view name);
std::expected<std::size_t, JsonReadError> agent_role_variant_index(std::string_view name);
std::expected<std::size_t, JsonReadError> leave_reason_variant_index(std::string_view name);
std::expected<std::size_t, JsonReadError> mesh_leave_reason_variant_index(std::string_view name);
std::expected<std::size_t, JsonReadError> slice_mode_variant_index(std::string_view name);
std::expected<std::size_t, JsonReadError> resolution_type_variant_index(std::string_view name);

// The position of a field of a three-field kind in declaration order, or 3 for any other
// member name (a member to skip). They never fail.
std::size_t key_exchange_completed_field_index(std::string_view name);
std::size_t family_enrollment_field_index(std::string_view name);
std::size_t mesh_leave_field_index(std::string_view name);

// The nested enums from a variant name and its content, as taken from a member's value by
// step 1 above; `content` is null when the member was a bare string. Steps 2 to 5 apply.
std::expected<SessionOutcome, JsonReadError> deserialize_session_outcome_json(
    std::string_view name, const boost::json::value* content);
std::expected<AgentRole, JsonReadError> deserialize_agent_role_json(std::string_view name,
                                                                    const boost::json::value* content);
std::expected<LeaveReason, JsonReadError> deserialize_leave_reason_json(std::string_view name,
                                                                        const boost::json::value* content);
std::expected<MeshLeaveReason, JsonReadError> deserialize_mesh_leave_reason_json(
    std::string_view name, const boost::json::value* content);
std::expected<EventSliceMode, JsonReadError> deserialize_event_slice_mode_json(
    std::string_view name, const boost::json::value* content);
std::expected<ResolutionType, JsonReadError> deserialize_resolution_type_json(
    std::string_view name, const boost::json::value* content);

// MeshLeave's "reason" from the whole member value (step 1 included); the mesh trust event
// reader uses it for its own MeshLeave.
std::expected<MeshLeaveReason, JsonReadError> deserialize_mesh_leave_reason_field(const boost::json::value& value);

// A "slice_id" member value: a string in one of the forms parse_uuid reads.
std::expected<SliceId, JsonReadError> deserialize_slice_id_field(const boost::json::value& value);

}  // namespace dravolumen::core
