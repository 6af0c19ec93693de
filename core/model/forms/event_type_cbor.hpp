#pragma once

#include "core/codec/cbor_writer.hpp"
#include "core/model/event_type.hpp"
#include "core/model/metadata.hpp"
#include "core/model/metadata_value.hpp"

namespace dravolumen::core {

// Writes an event kind as it stands under "event_type" in a vertex's canonical bytes: a unit
// kind as its name; a struct kind as {name: {field: value, ...}} with the fields in declaration
// order. Nested enums follow the same rule, except that AgentRole's Custom carries its text
// directly ({"Custom": text}) and every EventSliceMode is a one-entry map.
void write_event_type_cbor(CborWriter& writer, const EventType& event);
void write_session_outcome_cbor(CborWriter& writer, const SessionOutcome& outcome);

// Writes one metadata value tagged by its variant name: "Null" as text, the others as
// {"Int": n}, {"Float": x}, ...; Object entries in ascending key byte order.
void write_metadata_value_cbor(CborWriter& writer, const MetadataValue& value);

// Writes the key "metadata" and the vertex's metadata map, entries in ascending key byte order.
void metadata_to_cbor_field(CborWriter& writer, const Metadata& metadata);

}  // namespace dravolumen::core
