/*
 * Turns vertices, event kinds, metadata values, payload references and Merkle proofs into compact
 * bytes and back. The put_ templates take the sink as a parameter, so one body serves both
 * encoding and the exact size pass, and the two can't drift apart in field order. Reading is
 * written separately as a mirror: the get_ and decode_ functions take the same items in the same
 * order from a CompactReader. The bytes carry no field names, so a change of order or type on one
 * side must be made on the other too. The first failed read ends the decoding and its error is
 * handed up through pass_on, so a half-filled record isn't returned.
 */
#include "core/model/forms/vertex_compact.hpp"

#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "core/base/reflect.hpp"

namespace dravolumen::core {
namespace {

// Carries an error from a result of one value type into a function that returns another. Call it
// only on a result that has failed; the error is moved out, so `failed` should not be read
// afterwards.
template <class T>
std::unexpected<CompactError> pass_on(CompactResult<T>& failed) {
  return std::unexpected(std::move(failed.error()));
}

// ---- writing, once over CompactWriter (bytes) and CompactSizer (exact size pass) ----

template <class W, class V>
void put_enum(W& w, const V& value);

// One field of the event vocabulary by its type; the list of types is closed, so a new field
// type fails to compile here instead of being written some guessed way.
template <class W, class T>
void put_field(W& w, const T& value) {
  if constexpr (std::is_same_v<T, std::string>) {
    w.write_text(value);
  } else if constexpr (std::is_same_v<T, Did>) {
    w.write_text(value.view());
  } else if constexpr (std::is_same_v<T, std::optional<std::string>>) {
    // The tag is written for an absent text too, since the reader has no other way to know whether
    // a text follows.
    w.write_option_tag(value.has_value());
    if (value) w.write_text(*value);
  } else if constexpr (std::is_same_v<T, bool>) {
    w.write_bool(value);
  } else if constexpr (std::is_same_v<T, std::uint8_t>) {
    w.write_u8(value);
  } else if constexpr (std::is_same_v<T, std::uint32_t>) {
    w.write_u32(value);
  } else if constexpr (std::is_same_v<T, SliceId>) {
    w.write_uuid(value.uuid);
  } else if constexpr (reflect::is_variant_v<T>) {
    // A nested enum goes back through put_enum, so its index and its own fields stand where the
    // field stands.
    put_enum(w, value);
  } else {
    // The condition depends on T, so it is judged only when this branch is instantiated; the
    // listed types never reach it.
    static_assert(sizeof(T) == 0, "no compact form for this field type");
  }
}

template <class W, class V>
void put_enum(W& w, const V& value) {
  // The index is the alternative's position in the variant, so inserting or reordering
  // alternatives changes the meaning of bytes already written.
  w.write_enum_index(static_cast<std::uint32_t>(value.index()));
  std::visit(
      [&](const auto& alternative) {
        using A = std::decay_t<decltype(alternative)>;
        // An alternative without fields adds nothing here, and its index is the whole encoding.
        reflect::for_each_field<A>([&](const auto& f) { put_field(w, alternative.*(f.member)); });
      },
      value);
}

template <class W>
void put_metadata_value(W& w, const MetadataValue& value);

// A vertex's metadata (Metadata) or a nested object's entries (MetadataObject).
template <class W, class Map>
void put_metadata_map(W& w, const Map& map) {
  // The count has to come first, because no end mark follows the entries. A map holding only "a"
  // with the value true becomes count 1, the text "a", variant index 1 and the bool.
  w.write_count(map.size());
  for (const auto& [key, element] : map) {
    w.write_text(key);
    put_metadata_value(w, element);
  }
}

// Writes the variant index and then the content, calling itself for array elements and, through
// put_metadata_map, for object entries. The indices must agree with the case numbers in
// get_metadata_value.
template <class W>
void put_metadata_value(W& w, const MetadataValue& value) {
  w.write_enum_index(static_cast<std::uint32_t>(value.index()));
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        // Null has no content beyond its index. The empty branch is still needed, or Null would
        // fall through to the static_assert.
        if constexpr (std::is_same_v<T, MetadataNull>) {
        } else if constexpr (std::is_same_v<T, bool>) {
          w.write_bool(v);
        } else if constexpr (std::is_same_v<T, std::int64_t>) {
          // Zigzag moves the sign to the lowest bit, so numbers near zero stay small on either
          // side of it: -1 becomes 1 and 1 becomes 2.
          w.write_zigzag(v);
        } else if constexpr (std::is_same_v<T, double>) {
          w.write_f64(v);
        } else if constexpr (std::is_same_v<T, std::string>) {
          w.write_text(v);
        } else if constexpr (std::is_same_v<T, Bytes>) {
          w.write_bytes(v);
        } else if constexpr (std::is_same_v<T, MetadataArray>) {
          w.write_count(v.size());
          // Each element brings its own variant index, so one array can mix types.
          for (const MetadataValue& element : v) put_metadata_value(w, element);
        } else if constexpr (std::is_same_v<T, MetadataObject>) {
          put_metadata_map(w, v);
        } else {
          static_assert(sizeof(T) == 0, "no compact form for this metadata variant");
        }
      },
      value.value);
}

template <class W>
void put_payload_ref(W& w, const PayloadRef& payload) {
  w.write_hash32(payload.hash);
  w.write_varint(payload.size);
}

// An absent agent, signature or payload still leaves its option tag, which keeps the reader in
// step with the fields behind it. The event type has no tag because a vertex always has one.
template <class W>
void put_vertex(W& w, const Vertex& vertex) {
  w.write_count(vertex.parents.size());
  for (const VertexId& parent : vertex.parents) w.write_hash32(parent.bytes);
  w.write_varint(vertex.timestamp.nanos);
  w.write_option_tag(vertex.agent.has_value());
  if (vertex.agent) w.write_text(vertex.agent->view());
  w.write_option_tag(vertex.signature.has_value());
  if (vertex.signature) w.write_bytes(vertex.signature->bytes());
  put_enum(w, vertex.event_type);
  w.write_option_tag(vertex.payload.has_value());
  if (vertex.payload) put_payload_ref(w, *vertex.payload);
  put_metadata_map(w, vertex.metadata);
}

template <class W>
void put_vertex_list(W& w, std::span<const Vertex> vertices) {
  w.write_count(vertices.size());
  // Vertices follow one another without a length in front, so a reader finds the start of the next
  // one only by decoding the current one to its end.
  for (const Vertex& vertex : vertices) put_vertex(w, vertex);
}

template <class W>
void put_merkle_proof(W& w, const MerkleProof& proof) {
  w.write_hash32(proof.vertex_id.bytes);
  w.write_varint(proof.position);
  w.write_varint(proof.total_vertices);
  w.write_count(proof.siblings.size());
  for (const auto& [side, hash] : proof.siblings) {
    w.write_enum_index(static_cast<std::uint32_t>(side));
    w.write_hash32(hash);
  }
  w.write_hash32(proof.root);
}

// Runs a put function over a fresh sizer, so asking for a size walks the whole value. Callers wrap
// the put template in a lambda because a template's name alone can't be passed as an argument.
template <class Put, class T>
std::size_t size_of(Put put, const T& value) {
  CompactSizer sizer;
  put(sizer, value);
  return sizer.size();
}

// ---- reading ----

template <class V>
CompactResult<V> get_enum(CompactReader& r);

// The counterpart of put_field, with one branch for each type there. `out` is assigned only after
// the read has succeeded, so a failed field keeps the value it had.
template <class T>
CompactResult<void> get_field(CompactReader& r, T& out) {
  if constexpr (std::is_same_v<T, std::string>) {
    auto text = r.read_text();
    if (!text) return pass_on(text);
    out = std::move(*text);
  } else if constexpr (std::is_same_v<T, Did>) {
    auto text = r.read_text();
    if (!text) return pass_on(text);
    out = Did(std::move(*text));
  } else if constexpr (std::is_same_v<T, std::optional<std::string>>) {
    auto present = r.read_option_tag();
    if (!present) return pass_on(present);
    if (*present) {
      auto text = r.read_text();
      if (!text) return pass_on(text);
      out = std::move(*text);
    } else {
      out.reset();
    }
  } else if constexpr (std::is_same_v<T, bool>) {
    auto value = r.read_bool();
    if (!value) return pass_on(value);
    out = *value;
  } else if constexpr (std::is_same_v<T, std::uint8_t>) {
    auto value = r.read_u8();
    if (!value) return pass_on(value);
    out = *value;
  } else if constexpr (std::is_same_v<T, std::uint32_t>) {
    auto value = r.read_u32();
    if (!value) return pass_on(value);
    out = *value;
  } else if constexpr (std::is_same_v<T, SliceId>) {
    auto uuid = r.read_uuid();
    if (!uuid) return pass_on(uuid);
    out.uuid = *uuid;
  } else if constexpr (reflect::is_variant_v<T>) {
    auto nested = get_enum<T>(r);
    if (!nested) return pass_on(nested);
    out = std::move(*nested);
  } else {
    static_assert(sizeof(T) == 0, "no compact form for this field type");
  }
  return {};
}

// Reads the index, makes that alternative the active one and fills its fields in place. V and its
// alternatives must be default constructible, since the object exists before its fields are read.
template <class V>
CompactResult<V> get_enum(CompactReader& r) {
  // Passing the number of alternatives lets the reader refuse an unknown index before
  // with_alternative uses it. EventType has indices 0 to 31, so 32 fails here.
  auto index = r.read_enum_index(static_cast<std::uint32_t>(std::variant_size_v<V>));
  if (!index) return pass_on(index);
  V result;
  // Declared outside both lambdas because the inner one returns only a bool; the error itself has
  // to leave by this variable.
  std::optional<CompactError> failure;
  reflect::with_alternative<V>(*index, [&]<std::size_t I>(std::in_place_index_t<I>) {
    // The reference stays good while the fields are read, because `result` isn't given another
    // alternative in the meantime.
    auto& alternative = result.template emplace<I>();
    using A = std::variant_alternative_t<I, V>;
    reflect::all_fields<A>([&](const auto& f) {
      auto status = get_field(r, alternative.*(f.member));
      if (!status) failure = std::move(status.error());
      return status.has_value();
    });
  });
  if (failure) return std::unexpected(std::move(*failure));
  return result;
}

CompactResult<MetadataValue> get_metadata_value(CompactReader& r, std::size_t enclosing);

// `enclosing` counts the Arrays and Objects around the map's entries' values.
template <class Map>
CompactResult<Map> get_metadata_map(CompactReader& r, std::size_t enclosing) {
  // `enclosing` is passed on unchanged: an Object has already been counted by get_metadata_value,
  // and a vertex's own metadata map doesn't count.
  return read_compact_map<Map>(
      r, [](CompactReader& in) { return in.read_text(); },
      [enclosing](CompactReader& in) { return get_metadata_value(in, enclosing); });
}

CompactResult<MetadataValue> get_metadata_value(CompactReader& r, std::size_t enclosing) {
  constexpr std::uint32_t kVariants = std::variant_size_v<MetadataValue::Variant>;
  auto index = r.read_enum_index(kVariants);
  if (!index) return pass_on(index);
  // Indices 6 and 7 are Array and Object, the two that recurse, and the check comes before their
  // content is read. With the limit at 126, a container at `enclosing` 125 is accepted and its
  // elements are read at 126; there a number or text still passes, but another container fails.
  if ((*index == 6 || *index == 7) && enclosing >= kMaxMetadataDepth) {
    return std::unexpected(CompactError{
        CompactErrorKind::DepthLimit,
        "recursion limit exceeded"});
  }
  // The case numbers are positions in MetadataValue::Variant, the same ones put_metadata_value
  // writes through index(). A change to the variant's order needs the same change here, and the
  // compiler won't point it out.
  switch (*index) {
    case 0:
      return MetadataValue(MetadataNull{});
    case 1: {
      auto v = r.read_bool();
      if (!v) return pass_on(v);
      return MetadataValue(*v);
    }
    case 2: {
      auto v = r.read_zigzag();
      if (!v) return pass_on(v);
      return MetadataValue(*v);
    }
    case 3: {
      auto v = r.read_f64();
      if (!v) return pass_on(v);
      return MetadataValue(*v);
    }
    case 4: {
      auto v = r.read_text();
      if (!v) return pass_on(v);
      return MetadataValue(std::move(*v));
    }
    case 5: {
      auto v = r.read_bytes();
      if (!v) return pass_on(v);
      return MetadataValue(std::move(*v));
    }
    case 6: {
      auto v = read_compact_list<MetadataValue>(
          r, [enclosing](CompactReader& in) { return get_metadata_value(in, enclosing + 1); });
      if (!v) return pass_on(v);
      return MetadataValue(std::move(*v));
    }
    // Only index 7, Object, gets here: read_enum_index has bounded the index by kVariants and the
    // cases above take 0 to 6.
    default: {
      auto v = get_metadata_map<MetadataObject>(r, enclosing + 1);
      if (!v) return pass_on(v);
      return MetadataValue(std::move(*v));
    }
  }
}

CompactResult<VertexId> get_vertex_id(CompactReader& r) {
  auto hash = r.read_hash32();
  if (!hash) return pass_on(hash);
  return VertexId{*hash};
}

CompactResult<std::pair<ProofSide, MerkleHash>> get_proof_sibling(CompactReader& r) {
  // The bound of 2 admits only sides 0 and 1, so the cast to ProofSide below gets no other number.
  auto side = r.read_enum_index(2);
  if (!side) return pass_on(side);
  auto hash = r.read_hash32();
  if (!hash) return pass_on(hash);
  return std::pair{static_cast<ProofSide>(*side), *hash};
}

}  // namespace

// ---- event kinds ----

void encode_event_type(CompactWriter& writer, const EventType& event) { put_enum(writer, event); }

std::size_t event_type_compact_size(const EventType& event) {
  return size_of([](CompactSizer& s, const EventType& e) { put_enum(s, e); }, event);
}

CompactResult<EventType> decode_event_type(CompactReader& reader) {
  return get_enum<EventType>(reader);
}

// ---- metadata ----

void encode_metadata_value(CompactWriter& writer, const MetadataValue& value) {
  put_metadata_value(writer, value);
}

std::size_t metadata_value_compact_size(const MetadataValue& value) {
  return size_of([](CompactSizer& s, const MetadataValue& v) { put_metadata_value(s, v); }, value);
}

CompactResult<MetadataValue> decode_metadata_value(CompactReader& reader) {
  // Counting starts at 0, as it does for the values in a vertex's metadata, so a value sent alone
  // may nest as deeply as one inside a vertex.
  return get_metadata_value(reader, 0);
}

// ---- payload references ----

void encode_payload_ref(CompactWriter& writer, const PayloadRef& payload) {
  put_payload_ref(writer, payload);
}

// Reads the bare record. Whether a payload is there at all is decided by the option tag, which
// decode_vertex_compact reads before calling this.
CompactResult<PayloadRef> decode_payload_ref(CompactReader& reader) {
  auto hash = reader.read_hash32();
  if (!hash) return pass_on(hash);
  auto size = reader.read_varint();
  if (!size) return pass_on(size);
  return PayloadRef{*hash, *size};
}

// ---- vertices ----

void encode_vertex_compact(CompactWriter& writer, const Vertex& vertex) { put_vertex(writer, vertex); }

std::size_t vertex_compact_size(const Vertex& vertex) {
  return size_of([](CompactSizer& s, const Vertex& v) { put_vertex(s, v); }, vertex);
}

CompactResult<Vertex> decode_vertex_compact(CompactReader& reader) {
  Vertex vertex;

  auto parents = read_compact_list<VertexId>(reader, get_vertex_id);
  if (!parents) return pass_on(parents);
  vertex.parents = std::move(*parents);

  auto timestamp = reader.read_varint();
  if (!timestamp) return pass_on(timestamp);
  vertex.timestamp = Timestamp{*timestamp};

  auto has_agent = reader.read_option_tag();
  if (!has_agent) return pass_on(has_agent);
  // When the tag says absent, nothing is read and the member stays as the fresh Vertex has it. The
  // signature and payload below work the same way.
  if (*has_agent) {
    auto agent = reader.read_text();
    if (!agent) return pass_on(agent);
    vertex.agent = Did(std::move(*agent));
  }

  auto has_signature = reader.read_option_tag();
  if (!has_signature) return pass_on(has_signature);
  if (*has_signature) {
    auto signature = reader.read_bytes();
    if (!signature) return pass_on(signature);
    vertex.signature = Signature(std::move(*signature));
  }

  auto event = decode_event_type(reader);
  if (!event) return pass_on(event);
  vertex.event_type = std::move(*event);

  auto has_payload = reader.read_option_tag();
  if (!has_payload) return pass_on(has_payload);
  if (*has_payload) {
    auto payload = decode_payload_ref(reader);
    if (!payload) return pass_on(payload);
    vertex.payload = *payload;
  }

  // The entries are collected in a Gathered first, and the vertex's Metadata is then made from all
  // of them by one from_entries call.
  auto metadata = get_metadata_map<Metadata::Gathered>(reader, 0);
  if (!metadata) return pass_on(metadata);
  vertex.metadata = Metadata::from_entries(std::move(metadata->entries));

  return vertex;
}

void encode_vertex_list_compact(CompactWriter& writer, std::span<const Vertex> vertices) {
  put_vertex_list(writer, vertices);
}

std::size_t vertex_list_compact_size(std::span<const Vertex> vertices) {
  return size_of([](CompactSizer& s, std::span<const Vertex> v) { put_vertex_list(s, v); },
                 vertices);
}

CompactResult<std::vector<Vertex>> decode_vertex_list_compact(CompactReader& reader) {
  return read_compact_list<Vertex>(reader, decode_vertex_compact);
}

// ---- Merkle proofs ----

void encode_merkle_proof(CompactWriter& writer, const MerkleProof& proof) {
  put_merkle_proof(writer, proof);
}

std::size_t merkle_proof_compact_size(const MerkleProof& proof) {
  return size_of([](CompactSizer& s, const MerkleProof& p) { put_merkle_proof(s, p); }, proof);
}

// Restores the record only: whether the siblings lead from vertex_id to root is not computed here,
// so a successful result says that the layout was readable, not that the proof holds.
CompactResult<MerkleProof> decode_merkle_proof(CompactReader& reader) {
  MerkleProof proof;
  auto vertex_id = get_vertex_id(reader);
  if (!vertex_id) return pass_on(vertex_id);
  proof.vertex_id = *vertex_id;
  auto position = reader.read_varint();
  if (!position) return pass_on(position);
  proof.position = *position;
  auto total = reader.read_varint();
  if (!total) return pass_on(total);
  proof.total_vertices = *total;
  auto siblings =
      read_compact_list<std::pair<ProofSide, MerkleHash>>(reader, get_proof_sibling);
  if (!siblings) return pass_on(siblings);
  proof.siblings = std::move(*siblings);
  auto root = reader.read_hash32();
  if (!root) return pass_on(root);
  proof.root = *root;
  return proof;
}

}  // namespace dravolumen::core
