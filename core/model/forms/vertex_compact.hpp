#pragma once

#include <cstddef>
#include <expected>
#include <span>
#include <vector>

#include "core/codec/compact_codec.hpp"
#include "core/model/event_type.hpp"
#include "core/model/ids.hpp"
#include "core/model/merkle.hpp"
#include "core/model/metadata_value.hpp"
#include "core/model/vertex.hpp"

// The compact binary layouts of the data model's records, as the binary RPC protocol carries
// them in both directions. Variants travel by index only (declaration order); names never
// appear on this wire.
//
//   Vertex       parents (list of 32-byte ids), timestamp (varint nanoseconds), agent (option
//                text), signature (option byte string), event_type, payload (option
//                PayloadRef), metadata (map of text to MetadataValue). The id and canonical
//                bytes are not sent; a decoded vertex has both caches empty.
//   PayloadRef   hash (32 bytes), size (varint)
//   EventType    index 0..31, then the kind's fields in declaration order; nested enums are
//                their index and their own fields
//   MetadataValue index 0..7 (Null, Bool, Int zigzag, Float f64, String, Bytes, Array, Object)
//   MerkleProof  vertex_id, position, total_vertices, siblings (list of ProofSide index and
//                32-byte hash, leaf upward), root
//
// Maps are written in the in-memory map's order (byte order of the keys); readers give the
// order no meaning and let a repeated key replace the earlier value.
namespace dravolumen::core {

// At most this many Arrays and Objects may enclose one another in a decoded value (a vertex's
// metadata map itself does not count). A level costs two bytes on the wire, so a frame could
// otherwise announce millions of levels and exhaust the decoder's stack; a deeper value fails
// with CompactErrorKind::DepthLimit, "recursion limit exceeded". Counted with the vertex record
// and its metadata map as the first two of 128 levels, as every recursive reader of the binary
// protocol counts them.
// The bound is also what keeps a vertex accepted here readable from its canonical bytes, whose
// decoder allows 256 levels: the vertex map and the metadata map take one each, every Array or
// Object two (its one-entry variant map and the container), the innermost value one more;
// 2 + 2 * 126 + 1 = 255, while 127 levels would need 257.
inline constexpr std::size_t kMaxMetadataDepth = 126;

void encode_event_type(CompactWriter& writer, const EventType& event);
std::size_t event_type_compact_size(const EventType& event);
// Reads one event kind; an index out of range, here or in a nested enum, fails with
// "invalid value: integer `{}`, expected variant index 0 <= i < {}" naming that enum's count.
CompactResult<EventType> decode_event_type(CompactReader& reader);

void encode_metadata_value(CompactWriter& writer, const MetadataValue& value);
std::size_t metadata_value_compact_size(const MetadataValue& value);
// Reads one value, recursing for Array and Object down to kMaxMetadataDepth levels.
CompactResult<MetadataValue> decode_metadata_value(CompactReader& reader);

void encode_payload_ref(CompactWriter& writer, const PayloadRef& payload);
CompactResult<PayloadRef> decode_payload_ref(CompactReader& reader);

// Writes the seven fields in order. Never fails.
void encode_vertex_compact(CompactWriter& writer, const Vertex& vertex);
std::size_t vertex_compact_size(const Vertex& vertex);
// Reads the seven fields in order; the result has empty id and canonical-bytes caches.
CompactResult<Vertex> decode_vertex_compact(CompactReader& reader);

// A count, then the vertices.
void encode_vertex_list_compact(CompactWriter& writer, std::span<const Vertex> vertices);
std::size_t vertex_list_compact_size(std::span<const Vertex> vertices);
// Fails with the first vertex's error; reserves at most 1 MiB worth of vertices up front.
CompactResult<std::vector<Vertex>> decode_vertex_list_compact(CompactReader& reader);

void encode_merkle_proof(CompactWriter& writer, const MerkleProof& proof);
std::size_t merkle_proof_compact_size(const MerkleProof& proof);
CompactResult<MerkleProof> decode_merkle_proof(CompactReader& reader);

}  // namespace dravolumen::core
