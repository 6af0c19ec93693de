/*
 * Builds vertices, encodes their content as canonical CBOR and derives ids as the BLAKE3 hash of
 * those bytes. One encoding routine feeds every path: the const methods return bytes or a digest
 * and store nothing, while compute_id and derive_id fill the caches inside the vertex. Cached
 * values are used without being compared with the current fields; derive_id encodes afresh and
 * overwrites them.
 */
#include "core/model/vertex.hpp"

#include <new>
#include <stdexcept>

#include "core/base/blake3_hash.hpp"
#include "core/codec/cbor_writer.hpp"
#include "core/model/forms/event_type_cbor.hpp"

namespace dravolumen::core {

Vertex Vertex::make(EventType event_type, std::vector<VertexId> parents, std::optional<Did> agent,
                    std::optional<PayloadRef> payload, Metadata metadata,
                    std::optional<Timestamp> timestamp) {
  Vertex v;
  v.parents = std::move(parents);
  // Tests presence, not value: an explicit timestamp of 0 is kept.
  v.timestamp = timestamp ? *timestamp : Timestamp::now();
  v.agent = std::move(agent);
  v.event_type = std::move(event_type);
  v.payload = payload;
  v.metadata = std::move(metadata);
  return v;
}

namespace {

// Returns the offset just after the parents entry.
std::size_t write_canonical_vertex(CborWriter& w, const Vertex& v) {
  // The head count has to match the entries written below. The signature is not among them, so
  // adding one leaves the id unchanged; altering a name or the order here would change the ids.
  w.map_head(6);
  w.text("parents");
  w.array_head(v.parents.size());
  for (const VertexId& parent : v.parents) w.id_array(parent.bytes);
  const std::size_t parents_end = w.view().size();
  w.text("timestamp");
  w.uint(v.timestamp.nanos);
  w.text("agent");
  if (v.agent) {
    w.text(v.agent->view());
  } else {
    // An absent agent is written as null rather than left out, which keeps the entry count at six.
    w.null();
  }
  w.text("event_type");
  write_event_type_cbor(w, v.event_type);
  w.text("payload");
  if (v.payload) {
    w.map_head(2);
    w.text("hash");
    w.id_array(v.payload->hash);
    w.text("size");
    w.uint(v.payload->size);
  } else {
    w.null();
  }
  metadata_to_cbor_field(w, v.metadata);
  return parents_end;
}

// The canonical bytes of `v` and where its parents end in them, handed to `use` while the
// writer holds them; what `use` returns. A buffer that cannot grow gives CoreError Internal
// "vertex CBOR serialization: {}".
template <class Use>
auto with_canonical_bytes(const Vertex& v, Use use)
    -> std::expected<decltype(use(ByteView{}, std::size_t{})), CoreError> {
  try {
    CborWriter w;
    const std::size_t parents_end = write_canonical_vertex(w, v);
    // The view points into w, which is destroyed on return, so `use` has to copy or hash the bytes
    // before it returns. Its own allocations fall under the same try.
    return use(w.view(), parents_end);
  } catch (const std::bad_alloc&) {
    return std::unexpected(CoreError(error::Internal{"vertex CBOR serialization: out of memory"}));
  } catch (const std::length_error& e) {
    return std::unexpected(CoreError(error::Internal{std::string("vertex CBOR serialization: ") + e.what()}));
  }
}

}  // namespace

std::expected<SharedBytes, CoreError> Vertex::to_canonical_bytes() const {
  return with_canonical_bytes(*this,
                              [](ByteView bytes, std::size_t) { return share_bytes(Bytes(bytes.begin(), bytes.end())); });
}

std::expected<VertexId, CoreError> Vertex::hash_canonical_bytes() const {
  // Consults the cached bytes but not a cached id, so the digest is computed on each call.
  if (canonical_bytes_) return VertexId{blake3(*canonical_bytes_)};
  // Hashed where they were written: no buffer of their own to allocate.
  return with_canonical_bytes(*this, [](ByteView bytes, std::size_t) { return VertexId{blake3(bytes)}; });
}

std::expected<void, CoreError> Vertex::fill_canonical_caches() {
  auto filled = with_canonical_bytes(*this, [this](ByteView bytes, std::size_t parents_end) {
    // The copy is made before any member is assigned, so running out of memory there leaves the
    // earlier caches as they were.
    canonical_bytes_ = share_bytes(Bytes(bytes.begin(), bytes.end()));
    canonical_parents_end_ = static_cast<std::uint32_t>(parents_end);
    id_ = VertexId{blake3(bytes)};
    // A placeholder: with_canonical_bytes passes on what the lambda returns, so it needs a value.
    return true;
  });
  if (!filled) return std::unexpected(std::move(filled.error()));
  return {};
}

std::expected<VertexId, CoreError> Vertex::id() const {
  if (id_) return *id_;
  return hash_canonical_bytes();
}

std::expected<VertexId, CoreError> Vertex::compute_id() {
  if (id_) return *id_;
  if (canonical_bytes_) {
    // Bytes already cached are hashed as they are, without encoding the fields again.
    id_ = VertexId{blake3(*canonical_bytes_)};
    return *id_;
  }
  if (auto filled = fill_canonical_caches(); !filled) return std::unexpected(std::move(filled.error()));
  return *id_;
}

std::expected<VertexId, CoreError> Vertex::derive_id() {
  if (auto filled = fill_canonical_caches(); !filled) return std::unexpected(std::move(filled.error()));
  return *id_;
}

bool operator==(const Vertex& a, const Vertex& b) {
  // The caches take no part, but the signature does: two vertices with the same id can still
  // compare unequal.
  return a.parents == b.parents && a.timestamp == b.timestamp && a.agent == b.agent &&
         a.signature == b.signature && a.event_type == b.event_type && a.payload == b.payload &&
         a.metadata == b.metadata;
}

const Vertex* next_vertex_in_id_set(std::span<const Vertex>& remaining, const VertexIdSet& ids) {
  while (!remaining.empty()) {
    const Vertex& candidate = remaining.front();
    // Dropped before it is tested, so a further call with the same span resumes after the vertex
    // returned.
    remaining = remaining.subspan(1);
    // With no ids to look for, the span is used up without hashing anything.
    if (ids.empty()) continue;
    auto digest = candidate.hash_canonical_bytes();
    // A vertex that cannot be encoded counts as no match, and its error is not reported. The
    // pointer returned refers to the caller's own storage.
    if (digest && ids.contains(*digest)) return &candidate;
  }
  return nullptr;
}

}  // namespace dravolumen::core
