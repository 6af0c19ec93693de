#pragma once

#include <expected>

#include "core/base/bytes.hpp"
#include "core/codec/cbor_reader.hpp"
#include "core/model/core_error.hpp"
#include "core/model/forms/canonical_vertex_reader.hpp"
#include "core/model/metadata.hpp"
#include "core/model/metadata_value.hpp"
#include "core/model/vertex.hpp"

// Reading a vertex back from its canonical bytes, as a store does for every vertex it hands
// back. The reader takes the canonical form and the ordinary freedoms of CBOR: entries in any
// order, indefinite lengths, tags (skipped), byte-string keys, unknown keys (skipped whole) and a
// "signature" entry that the canonical form never holds. It neither checks that the input is
// canonical nor computes the id: the vertex comes back with both caches empty.
//
// The vertex is a map whose keys (by the key rule: text or byte string, definite, at most 4096
// bytes) name the fields, each at most once ("duplicate field `{}`" before the value is read):
//   "parents"    required; an array of ids
//   "timestamp"  required; an unsigned integer of at most 64 bits
//   "agent"      null or undefined (none), or a text
//   "signature"  null or undefined (none), a byte string, or an array of integers 0 to 255
//   "event_type" required; the event kind (event_type_cbor_decode.hpp)
//   "payload"    null or undefined (none), or a map of "hash" (an id) and "size" (u64)
//   "metadata"   a map from text keys to metadata values; a repeated key keeps its last value
// A missing required field fails with "missing field `{}`", checked in the order parents,
// timestamp, event_type. An id is an array of exactly 32 integers 0 to 255, or a byte string of
// exactly 32 bytes, either of definite or indefinite length; anything else "invalid type: {},
// expected array". Another length fails with "invalid length {n}, expected an array of length
// 32": without an offset when it is short, at the head of the id (after its tags) when it is
// long, since such an id was once cut to 32 and read on.
//
// Arrays, maps and enum entries take levels of a nesting budget of 256, the vertex map the
// first, so the recursion of the readers is bounded whatever the input; room reserved ahead
// for lists is capped at what the input could hold and about 1 MiB over the whole decoding
// (CborDecoder::reserve_ahead).
namespace dravolumen::core {

// Reads the one vertex that `bytes` holds. Bytes after its map fail with Semantic(Some(offset
// of the first of them), "trailing bytes after vertex"). A failure is CoreError Internal
// "Failed to deserialize vertex: {}" with the rendered CborDecodeError.
std::expected<Vertex, CoreError> vertex_from_canonical_bytes(ByteView bytes);

// As vertex_from_canonical_bytes, into `vertex` (a fresh one, or one read before: each of the
// seven fields is overwritten, the caches left as they are). With `agents`, an agent text it
// holds shares that Did instead of a fresh copy, and a new one is kept in it: a reader of many
// vertices of one session keeps one copy of each of its recent agents.
// With `held` (see HeldVertexParts), parts repeated from the vertex read before into `vertex`
// are kept as they are.
std::expected<void, CoreError> read_vertex_from_canonical_bytes(ByteView bytes, Vertex& vertex, RecentDids* agents,
                                                                HeldVertexParts* held = nullptr);

// The vertex at the decoder's position: tags skipped, then a map (else "invalid type: {},
// expected map") read as above.
CborResult<Vertex> decode_vertex_cbor(CborDecoder& decoder);

// One metadata value as the canonical writer tags it, tags skipped: the text "Null", or a
// definite one-entry map from the variant name to the content (else "invalid type: {},
// expected enum"); an unknown name "unknown variant `{}`, expected one of `Null`, `Bool`,
// `Int`, `Float`, `String`, `Bytes`, `Array`, `Object`". Content: Bool false or true
// ("expected bool"); Int an integer fitting i64; Float a float of any width ("invalid type:
// {}, expected float" for anything else, integers included); String a text; Bytes a byte
// string or an array of integers 0 to 255; Array an array of values ("a sequence"); Object a
// map from text keys to values ("a map"), a repeated key keeping its last value. The entry and
// each array or object take a nesting level. As with the event kinds, Null must be bare (a map
// form fails with "invalid type: map, expected unit") and the others must be maps (a bare name
// fails with "invalid type: unit variant, expected newtype variant"), both at the entry's head.
CborResult<MetadataValue> decode_metadata_value_cbor(CborDecoder& decoder);

}  // namespace dravolumen::core
