#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "core/codec/cbor_reader.hpp"
#include "core/model/event_type.hpp"

// Reading the event vocabulary back from canonical vertex bytes. One generic reader, driven by
// the field lists of event_type.hpp, serves all 32 kinds and the six nested enums; it accepts
// the canonical form and the ordinary freedoms of CBOR listed below, and every accepted form of
// a value reads to the same value, so encoding it again gives the canonical bytes.
//
// An enum entry (EventType and every nested enum), tags in front skipped: a text string naming
// a variant, or a definite-length map of one entry from the name to the content; anything else
// fails with "invalid type: {}, expected enum". The entry takes one nesting level. The name is
// a text or byte string of definite length of at most 4096 bytes ("str or bytes" otherwise),
// compared byte for byte; an unknown name fails with "unknown variant `{}`, expected one of
// ...". A unit variant must be given as its bare name: as a one-entry map it fails with
// Semantic(Some(offset of the map), "invalid type: map, expected unit"). A variant with content
// must be the map form: a bare name fails with Semantic(Some(offset of the name), "invalid type:
// unit variant, expected struct variant") ("... newtype variant" for AgentRole's Custom).
//
// The content of a variant with named fields (untagged) is a map keyed by field name (definite
// or indefinite; text or byte-string keys with tags skipped; unknown keys skipped whole; a
// repeated field "duplicate field `{}`" before its value is read; a missing one, in declaration
// order, "missing field `{}`", except the optional `schema`) or an array of exactly the fields
// in declaration order; any other item "invalid type: {}, expected struct variant T::V". An
// array that ends before field i fails with "invalid length {i}, expected struct variant T::V
// with N element(s)"; one holding more elements fails with the same message filled with its
// whole length, as Semantic(Some(offset of the array), ...); the closing break of an indefinite
// array of exactly N elements is consumed. The content takes one more level. T is the enum's
// name ("EventType", "SessionOutcome", "ResolutionType", and "SliceMode" for EventSliceMode).
//
// Every failure is returned as it arose; no partial value survives.
namespace dravolumen::core {

// The "event_type" entry of a vertex.
CborResult<EventType> decode_event_type_cbor(CborDecoder& decoder);

// The content of the kind with the given index (0 to 31), the decoder standing at the item
// after the kind's name: the per-kind readers of all 26 kinds with fields in one. A unit kind
// reads nothing. An index of 32 or more fails with "invalid value".
CborResult<EventType> decode_event_kind_fields_cbor(CborDecoder& decoder, std::size_t kind_index);

// The nested enums, each at the first byte of the field's value (before any tag).
CborResult<SessionOutcome> decode_session_outcome_cbor(CborDecoder& decoder);
CborResult<AgentRole> decode_agent_role_cbor(CborDecoder& decoder);
CborResult<LeaveReason> decode_leave_reason_cbor(CborDecoder& decoder);
CborResult<MeshLeaveReason> decode_mesh_leave_reason_cbor(CborDecoder& decoder);
CborResult<ResolutionType> decode_resolution_type_cbor(CborDecoder& decoder);
CborResult<EventSliceMode> decode_event_slice_mode_cbor(CborDecoder& decoder);

// Field readers, each reading exactly one item.

// A text string, definite or indefinite (chunks joined, each valid UTF-8), tags skipped, any
// length; anything else "invalid type: {}, expected string" (a byte string is "bytes").
CborResult<std::string> decode_text_cbor(CborDecoder& decoder);
// Null or undefined (untagged) is absent; otherwise decode_text_cbor.
CborResult<std::optional<std::string>> read_optional_text_cbor(CborDecoder& decoder);
// decode_text_cbor, shared as an identifier's text.
CborResult<Did> read_did_cbor(CborDecoder& decoder);
// A definite byte string of exactly 16 bytes, tags skipped. Another length (up to 4096)
// "UUID parsing failed: invalid length: expected 16 bytes, found {}"; an indefinite or longer
// one "invalid type: bytes, expected bytes"; an array "invalid type: sequence, expected a 16
// byte array" (after taking a level); anything else "invalid type: {}, expected bytes".
CborResult<SliceId> read_slice_id_cbor(CborDecoder& decoder);
// The simple values 20 and 21 in either width, tags skipped; anything else "expected bool"
// with the offset of the item's head.
CborResult<bool> read_bool_cbor(CborDecoder& decoder);
// Unsigned integers of any head width or tag 2 big numbers (read_cbor_unsigned), with "u8" and
// "u32" as the range expectations.
CborResult<std::uint8_t> read_u8_cbor(CborDecoder& decoder);
CborResult<std::uint32_t> read_u32_cbor(CborDecoder& decoder);

}  // namespace dravolumen::core
