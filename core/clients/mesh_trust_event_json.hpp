#pragma once

// Reading mesh trust events from JSON value trees (the events of a poll reply and the params of
// "mesh.events.record"), and the debug text of a kind. Neither record has a JSON writer.
//
// An event is an object {"kind", "source_gate", "timestamp"} (other members ignored) or an
// array [kind, source_gate, timestamp]. A kind is an object {"type", "payload"} (other members
// ignored) or an array [type, payload]; "type" is the variant name, or in the object form also
// a one-member object {name: null}. The payload is an object of the variant's fields (unknown
// members skipped, then the first field missing in declaration order is reported).
//
// Members are judged in byte order of their keys, so the error of the smallest key wins; the
// tag is always judged before the payload. Failures are the reader texts of
// core/codec/json_read_error.hpp, e.g. "missing field `timestamp`",
// "unknown variant `x`, expected one of `TrustIssuerRegistered`, `KeyExchangeCompleted`,
// `FamilyEnrollment`, `MeshJoin`, `MeshLeave`",
// "invalid type: sequence, expected struct variant MeshTrustEventKind::MeshJoin".

#include <expected>
#include <string>

#include <boost/json/value.hpp>

#include "core/clients/mesh_trust_event.hpp"
#include "core/codec/json_read_error.hpp"

namespace dravolumen::core {

std::expected<MeshTrustEvent, JsonReadError> mesh_trust_event_from_json_value(const boost::json::value& value);
std::expected<MeshTrustEventKind, JsonReadError> mesh_trust_event_kind_from_json_value(
    const boost::json::value& value);

// "MeshJoin { mesh_id: \"m1\" }"; the alternate form puts each field on its own line.
std::string mesh_trust_event_kind_debug_text(const MeshTrustEventKind& kind, bool alternate = false);

}  // namespace dravolumen::core
