#pragma once

#include <concepts>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <type_traits>

#include "core/model/core_error.hpp"
#include "core/codec/debug_writer.hpp"
#include "core/model/event_type.hpp"
#include "core/model/ids.hpp"
#include "core/model/metadata.hpp"
#include "core/model/metadata_value.hpp"
#include "core/model/vertex.hpp"

// The debug texts of the data model, as log lines show them: "get_vertex result: {}" carries
// the compact text of a lookup's outcome. Each `write_debug` writes one value into a writer and
// inherits its form, so nested values compose; `debug_text` returns the text of a whole value.
//
// Variant names and field names print as the data model declares them, with no type prefix:
//   SessionEnd { outcome: Failure { reason: "timed out" } }
//   AgentJoin { role: Custom("alpha") }
//   Vertex { id: None, canonical_bytes: None, parents: [], timestamp: Timestamp(0ns), ... }
// Texts are quoted (append_quoted_debug); identifiers are not.
namespace dravolumen::core {

// One line in both forms: "VertexId({first 16 hex digits})", "Timestamp({n}ns)",
// "PayloadRef({first 16 hex digits of the hash}..., {size} bytes)", "Did({text})" with the text
// neither quoted nor escaped, "Signature({n} bytes)", "SessionId({uuid})", "SliceId({uuid})".
void write_debug(DebugWriter& w, const VertexId& id);
void write_debug(DebugWriter& w, const Timestamp& timestamp);
void write_debug(DebugWriter& w, const PayloadRef& payload);
void write_debug(DebugWriter& w, const Did& did);
void write_debug(DebugWriter& w, const Signature& signature);
void write_debug(DebugWriter& w, const SessionId& id);
void write_debug(DebugWriter& w, const SliceId& id);

// Event kinds and their nested enums: a unit variant by its name, a variant with named fields
// in the struct form (one field included), the custom agent role in the tuple form.
void write_debug(DebugWriter& w, const EventType& event);
void write_debug(DebugWriter& w, const SessionOutcome& outcome);
void write_debug(DebugWriter& w, const AgentRole& role);
void write_debug(DebugWriter& w, const LeaveReason& reason);
void write_debug(DebugWriter& w, const MeshLeaveReason& reason);
void write_debug(DebugWriter& w, const EventSliceMode& mode);
void write_debug(DebugWriter& w, const ResolutionType& resolution);

// Null by name; Bool(true), Int(-5), Float(1.5e-5), String("a"), Bytes(b"\0A"), Array([...]),
// Object({"k": ...}) in the tuple form.
void write_debug(DebugWriter& w, const MetadataValue& value);
// The map form: quoted keys, metadata value texts, in the map's order.
void write_debug(DebugWriter& w, const Metadata& metadata);

// The struct form "Vertex" with id, canonical_bytes, parents, timestamp, agent, signature,
// event_type, payload and metadata. The caches print as they stand ("None" while empty); the
// canonical bytes in full as a byte string. Writing fills no cache.
void write_debug(DebugWriter& w, const Vertex& vertex);
// The outcome of a vertex lookup: Ok(vertex) or Err(error).
void write_debug(DebugWriter& w, const std::expected<Vertex, CoreError>& result);

// A unit variant by its name (Cancelled), a one-value variant in the tuple form (Timeout(5000),
// VertexNotFound(VertexId(...))), a variant with named members in the struct form
// (Ipc { phase: JsonRpcError(-32601), message: "..." }).
void write_debug(DebugWriter& w, const CoreError& error);
void write_debug(DebugWriter& w, const IpcPhase& phase);

// The list form of Did texts, as a session's agents show: [Did(did:key:a), Did(did:key:b)].
void write_debug(DebugWriter& w, std::span<const Did> agents);

// "None", or the tuple form "Some" around the value's text.
template <class T>
void write_debug(DebugWriter& w, const std::optional<T>& value) {
  if (!value) {
    w.write("None");
    return;
  }
  w.tuple("Some", [&](DebugWriter& inner) { write_debug(inner, *value); });
}

// A bare text, number or boolean has no debug text of its own here; without this it would
// convert silently to a MetadataValue and print as String(...), Int(...) or Bool(...).
template <class T>
  requires(!std::same_as<T, MetadataValue> && !std::same_as<T, Metadata> &&
           std::is_convertible_v<const T&, MetadataValue>)
void write_debug(DebugWriter& w, const T& value) = delete;

// The whole debug text of `value`: compact, or multi-line when `alternate` is true.
template <class T>
  requires requires(DebugWriter& w, const T& value) { write_debug(w, value); }
std::string debug_text(const T& value, bool alternate = false) {
  std::string out;
  DebugWriter w{out, alternate};
  write_debug(w, value);
  return out;
}

}  // namespace dravolumen::core
