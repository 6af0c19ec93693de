#pragma once

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

#include "core/base/blake3_hash.hpp"
#include "core/model/ids.hpp"
#include "core/codec/json_read_error.hpp"
#include "core/model/vertex.hpp"

// The JSON form of a vertex: an object with the seven members parents, timestamp, agent,
// signature, event_type, payload and metadata. Ids and hashes are arrays of 32 byte values,
// never hex text; timestamps and sizes are exact unsigned integers, never doubles. The form
// carries no id: a vertex read from it has empty caches and its id comes from its content.
namespace dravolumen::core {

// --- Writers (they do not fail) ---

// All seven members; absent agent, signature and payload are null, empty metadata is {}.
boost::json::value vertex_to_json_value(const Vertex& vertex);

// Adds `name`: null, or {"hash": id form, "size": unsigned integer}.
void payload_ref_to_json_field(boost::json::object& object, std::string_view name,
                               const std::optional<PayloadRef>& payload);

// Adds "agent": the agent text, or null.
void agent_to_json_field(boost::json::object& object, const std::optional<Did>& agent);

// The id form: 32 unsigned integers, the bytes in order.
boost::json::array hash_to_json_array(const Hash32& hash);

// --- Readers ---

// One vertex from an object (members read in byte order of their names, unknown ones skipped,
// then "missing field `{}`" for parents, timestamp, event_type in that order) or from an array
// of the member values in the order parents, timestamp, agent, signature, event_type, payload
// and optionally metadata. Returns the bare reason on failure; callers that report a vertex
// put their own "invalid vertex: " in front. The value is consumed: it is released on return,
// and its "event_type" member is handed over to the event kind reader.
std::expected<Vertex, JsonReadError> parse_vertex_json(boost::json::value&& value);

// The id form. Elements are read in order before the length is judged: fewer than 32 fail with
// "invalid length {n}, expected an array of length 32", more with
// "invalid length {n}, expected fewer elements in array".
std::expected<Hash32, JsonReadError> hash_from_json_value(const boost::json::value& value);

// An unsigned 64-bit integer: a negative integer fails with invalid value, a float or
// non-number with invalid type, both expecting "u64".
std::expected<std::uint64_t, JsonReadError> u64_from_json_value(const boost::json::value& value);

// null (none), a payload object {"hash", "size"} (other members ignored) or a payload array
// [hash, size]; anything else fails expecting "struct PayloadRef".
std::expected<std::optional<PayloadRef>, JsonReadError> payload_ref_from_json_value(
    const boost::json::value& value);

}  // namespace dravolumen::core
