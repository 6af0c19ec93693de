#pragma once

#include <expected>
#include <optional>
#include <span>
#include <unordered_set>
#include <vector>

#include "core/base/bytes.hpp"
#include "core/model/core_error.hpp"
#include "core/model/event_type.hpp"
#include "core/model/ids.hpp"
#include "core/model/metadata.hpp"
#include "core/model/metadata_value.hpp"

namespace dravolumen::core {

// One event of a session. Its id is the BLAKE3 digest of its canonical bytes, which cover
// parents, timestamp, agent, event_type, payload and metadata, and leave the signature out,
// so a signature can be added without changing the id.
//
// Cache rule: compute_id() fills the id and canonical-bytes caches together (with where the
// parents end in those bytes); from then on they are trusted without a check, so a vertex is
// built completely before its id is first computed; derive_id() replaces them from the fields
// of an edited vertex.
// Copies carry the id and share the canonical bytes, the signature and the agent text.
class Vertex {
 public:
  std::vector<VertexId> parents;  // caller's order; repeats and unknown ids are kept
  Timestamp timestamp;
  std::optional<Did> agent;
  std::optional<Signature> signature;
  EventType event_type;
  std::optional<PayloadRef> payload;
  Metadata metadata;

  Vertex() = default;

  // A new vertex without signature and with empty caches; timestamp now() when absent.
  static Vertex make(EventType event_type, std::vector<VertexId> parents,
                     std::optional<Did> agent, std::optional<PayloadRef> payload,
                     Metadata metadata, std::optional<Timestamp> timestamp);

  // Encodes afresh from the fields; neither reads nor fills the caches. Fails only when the
  // buffer cannot grow: CoreError Internal "vertex CBOR serialization: {}".
  std::expected<SharedBytes, CoreError> to_canonical_bytes() const;

  // The cached id if any; else hashes the cached bytes (or a fresh encoding) and fills both
  // caches. Needs the vertex exclusively. A failure leaves the caches as they were.
  std::expected<VertexId, CoreError> compute_id();

  // Encodes afresh from the fields, hashes, and replaces both caches with the result: the id of
  // what the vertex holds now, whatever was cached before. For code handed vertices that may
  // have been edited after their id was cached (the engine does this for every append).
  std::expected<VertexId, CoreError> derive_id();

  // As compute_id() but stores nothing.
  std::expected<VertexId, CoreError> id() const;

  // The digest of the canonical bytes (cached bytes when present), never the cached id.
  std::expected<VertexId, CoreError> hash_canonical_bytes() const;

  const std::optional<VertexId>& cached_id() const { return id_; }
  const SharedBytes& cached_canonical_bytes() const { return canonical_bytes_; }
  // Where the parents entry ends in the cached canonical bytes, as canonical_parents_end reads
  // it, noted as they were written; 0 when none are cached.
  std::uint32_t cached_parents_end() const { return canonical_bytes_ ? canonical_parents_end_ : 0; }

  // For a store that hands back the id under which it filed the vertex.
  void set_stored_id(const VertexId& id) { id_ = id; }

  // Compares the seven content fields (signature included), not the caches.
  friend bool operator==(const Vertex& a, const Vertex& b);

 private:
  // Encodes, hashes, and replaces the three caches; a failure leaves them as they were.
  std::expected<void, CoreError> fill_canonical_caches();

  std::optional<VertexId> id_;
  SharedBytes canonical_bytes_;
  std::uint32_t canonical_parents_end_ = 0;  // in canonical_bytes_, filled with it
};

using VertexIdSet = std::unordered_set<VertexId, VertexIdHash>;

// One step of a filter over a sequence of vertices: returns the next vertex whose digest (as
// hash_canonical_bytes computes it) is in `ids`, leaving `remaining` just after it; nullptr
// when the sequence is used up. A vertex that cannot be encoded is skipped.
const Vertex* next_vertex_in_id_set(std::span<const Vertex>& remaining, const VertexIdSet& ids);

}  // namespace dravolumen::core
