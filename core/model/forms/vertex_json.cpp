/*
 * Converts a vertex to a Boost.JSON value and back. Input may be an object with named members or
 * an array with the same members by position; output is the object form. Both input forms send
 * their members through read_member into a VertexFields, and parse_vertex_json builds the Vertex
 * only once the required ones are present. The first problem met ends the parse with a
 * JsonReadError. The helpers for hashes, payload references and unsigned numbers lie outside the
 * anonymous namespace, so other code can use them too.
 */
#include "core/model/forms/vertex_json.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "core/model/forms/event_type_json.hpp"
#include "core/codec/json.hpp"
#include "core/model/forms/metadata_json.hpp"

namespace dravolumen::core {
namespace {

namespace bj = boost::json;

// Room reserved ahead for parents: about 1 MiB of ids, whatever the input announces.
constexpr std::size_t kMaxReservedParents = (std::size_t{1} << 20) / sizeof(VertexId);

// Nesting level of the metadata object: one below the vertex object or array.
constexpr std::size_t kMetadataLevel = 2;

// The members in declaration order, which is also the element order of the array form.
enum class Member { Parents, Timestamp, Agent, Signature, EventType, Payload, Metadata };
// Serves both input forms: read_object looks up the name and read_array takes the row number as
// the element's position. Moving a row therefore changes the array form, and metadata has to stay
// last because read_array lets only the last element be left off.
constexpr std::array<std::pair<std::string_view, Member>, 7> kMembers = {{
    {"parents", Member::Parents},
    {"timestamp", Member::Timestamp},
    {"agent", Member::Agent},
    {"signature", Member::Signature},
    {"event_type", Member::EventType},
    {"payload", Member::Payload},
    {"metadata", Member::Metadata},
}};

// Holds the members while they are read. For parents, timestamp and event_type an empty optional
// means "not seen yet" and is an error at the end; for agent, signature and payload it is a valid
// result, meaning null or left out.
struct VertexFields {
  std::optional<std::vector<VertexId>> parents;
  std::optional<Timestamp> timestamp;
  std::optional<Did> agent;
  std::optional<Signature> signature;
  std::optional<EventType> event_type;
  std::optional<PayloadRef> payload;
  Metadata metadata;
};

using Step = std::expected<void, JsonReadError>;

std::expected<std::vector<VertexId>, JsonReadError> read_parents(const bj::value& value) {
  if (!value.is_array())
    return std::unexpected(invalid_type(describe_json_value(value), "a sequence"));
  const bj::array& elements = value.get_array();
  std::vector<VertexId> out;
  // The cap limits only the advance reservation. With 32-byte ids it comes to 32768 entries, and a
  // longer list is still read in full while the vector grows.
  out.reserve(std::min(elements.size(), kMaxReservedParents));
  for (const bj::value& element : elements) {
    auto id = hash_from_json_value(element);
    if (!id) return std::unexpected(std::move(id.error()));
    out.push_back(VertexId{*id});
  }
  return out;
}

// `value` is handed over: the event kind reader may take it apart.
Step read_member(Member member, bj::value& value, VertexFields& fields) {
  switch (member) {
    case Member::Parents: {
      auto parents = read_parents(value);
      if (!parents) return std::unexpected(std::move(parents.error()));
      fields.parents = std::move(*parents);
      return {};
    }
    case Member::Timestamp: {
      auto nanos = u64_from_json_value(value);
      if (!nanos) return std::unexpected(std::move(nanos.error()));
      fields.timestamp = Timestamp{*nanos};
      return {};
    }
    case Member::Agent:
      // Null and a missing member give the same result, a vertex without an agent.
      if (value.is_null()) {
        fields.agent.reset();
      } else if (value.is_string()) {
        fields.agent = Did(std::string(value.get_string()));
      } else {
        return std::unexpected(invalid_type(describe_json_value(value), "a string"));
      }
      return {};
    case Member::Signature: {
      if (value.is_null()) {
        fields.signature.reset();
        return {};
      }
      auto bytes = byte_string_from_json_value(value);
      if (!bytes) return std::unexpected(std::move(bytes.error()));
      fields.signature = Signature(std::move(*bytes));
      return {};
    }
    case Member::EventType: {
      auto event = event_type_from_json_value(std::move(value));
      if (!event) return std::unexpected(std::move(event.error()));
      fields.event_type = std::move(*event);
      return {};
    }
    case Member::Payload: {
      auto payload = payload_ref_from_json_value(value);
      if (!payload) return std::unexpected(std::move(payload.error()));
      fields.payload = std::move(*payload);
      return {};
    }
    case Member::Metadata: {
      // Null is refused here, unlike for agent, signature and payload; a vertex without metadata
      // leaves the member out or gives an empty map.
      if (!value.is_object())
        return std::unexpected(invalid_type(describe_json_value(value), "a map"));
      auto metadata = metadata_from_json_value(value.get_object(), kMetadataLevel);
      if (!metadata) return std::unexpected(std::move(metadata.error()));
      fields.metadata = std::move(*metadata);
      return {};
    }
  }
  // Each enumerator returns from its own case, so this line only gives the function a result for a
  // value outside the enum.
  return {};
}

// Visits the members in the order sorted_members gives, which decides the error reported when
// several are wrong. Required members are checked after the loop, so an agent of 5 in an object
// without parents is reported as a wrong type, not as a missing field.
Step read_object(bj::object& object, VertexFields& fields) {
  for (const bj::key_value_pair* member : json::sorted_members(object)) {
    const auto known = std::find_if(kMembers.begin(), kMembers.end(),
                                    [&](const auto& m) { return m.first == member->key(); });
    // Unknown names are skipped without an error.
    if (known == kMembers.end()) continue;
    // The sorted view is read-only; the value is ours to hand over, so look it up mutably.
    auto read = read_member(known->second, *object.if_contains(member->key()), fields);
    if (!read) return read;
  }
  if (!fields.parents) return std::unexpected(missing_field("parents"));
  if (!fields.timestamp) return std::unexpected(missing_field("timestamp"));
  if (!fields.event_type) return std::unexpected(missing_field("event_type"));
  return {};
}

Step read_array(bj::array& elements, VertexFields& fields) {
  for (std::size_t i = 0; i < kMembers.size(); ++i) {
    // Elements are read before the length is judged, so a bad element is reported ahead of a short
    // array. Six elements stop at i = 6 and pass with empty metadata; five stop at i = 5 and fail
    // with length 5.
    if (i == elements.size()) {
      // Metadata, the last element, may be left off.
      if (i == kMembers.size() - 1) break;
      return std::unexpected(invalid_length(i, "struct Vertex with 7 elements"));
    }
    auto read = read_member(kMembers[i].second, elements[i], fields);
    if (!read) return read;
  }
  if (elements.size() > kMembers.size()) {
    return std::unexpected(invalid_length(elements.size(), "fewer elements in array"));
  }
  return {};
}

}  // namespace

bj::array hash_to_json_array(const Hash32& hash) { return bytes_to_json_array(hash); }

void payload_ref_to_json_field(bj::object& object, std::string_view name,
                               const std::optional<PayloadRef>& payload) {
  // Indexing creates the member if it isn't there. The reference points into the object's storage,
  // so it must be filled before another member is added to `object`.
  bj::value& slot = object[name];
  if (!payload) {
    // An absent payload is written as null, not left out; payload_ref_from_json_value reads that
    // back as no payload.
    slot = nullptr;
    return;
  }
  bj::object& out = slot.emplace_object();
  out["hash"] = hash_to_json_array(payload->hash);
  out["size"] = payload->size;
}

void agent_to_json_field(bj::object& object, const std::optional<Did>& agent) {
  bj::value& slot = object["agent"];
  if (agent) {
    slot = agent->view();
  } else {
    slot = nullptr;
  }
}

bj::value vertex_to_json_value(const Vertex& vertex) {
  bj::object out;
  // Makes room for the seven members at once. `parents` below refers into `out` and is used only
  // before the next member is added.
  out.reserve(kMembers.size());
  bj::array& parents = out["parents"].emplace_array();
  parents.reserve(vertex.parents.size());
  for (const VertexId& parent : vertex.parents)
    parents.emplace_back(hash_to_json_array(parent.bytes));
  out["timestamp"] = vertex.timestamp.nanos;
  agent_to_json_field(out, vertex.agent);
  if (vertex.signature) {
    out["signature"] = bytes_to_json_array(vertex.signature->bytes());
  } else {
    out["signature"] = nullptr;
  }
  out["event_type"] = event_type_to_json_value(vertex.event_type);
  payload_ref_to_json_field(out, "payload", vertex.payload);
  metadata_to_json_field(out, vertex.metadata);
  return out;
}

std::expected<Vertex, JsonReadError> parse_vertex_json(bj::value&& given) {
  // Taken over here, so the whole value is released on return, whatever the outcome.
  bj::value value = std::move(given);
  VertexFields fields;
  // Starts as success and is overwritten by either branch. An empty object then fails for the
  // missing "parents", an empty array for its length of 0.
  Step read;
  if (value.is_object()) {
    read = read_object(value.get_object(), fields);
  } else if (value.is_array()) {
    read = read_array(value.get_array(), fields);
  } else {
    return std::unexpected(invalid_type(describe_json_value(value), "struct Vertex"));
  }
  if (!read) return std::unexpected(std::move(read.error()));

  Vertex vertex;
  // The optionals dereferenced here can't be empty: read_object has checked all three, and
  // read_array succeeds only after reading at least the first six elements.
  vertex.parents = std::move(*fields.parents);
  vertex.timestamp = *fields.timestamp;
  vertex.agent = std::move(fields.agent);
  vertex.signature = std::move(fields.signature);
  vertex.event_type = std::move(*fields.event_type);
  vertex.payload = fields.payload;
  vertex.metadata = std::move(fields.metadata);
  return vertex;
}

std::expected<Hash32, JsonReadError> hash_from_json_value(const bj::value& value) {
  constexpr std::string_view kExpected = "an array of length 32";
  if (!value.is_array())
    return std::unexpected(invalid_type(describe_json_value(value), kExpected));
  const bj::array& elements = value.get_array();
  Hash32 out{};
  // Bounds the loop by both the input and the 32 bytes of `out`. A bad byte among these is
  // reported before a wrong length: 31 good bytes fail with length 31, and 33 fail as too many.
  const std::size_t present = std::min(elements.size(), out.size());
  for (std::size_t i = 0; i < present; ++i) {
    auto byte = byte_from_json_value(elements[i]);
    if (!byte) return std::unexpected(std::move(byte.error()));
    out[i] = *byte;
  }
  if (elements.size() < out.size())
    return std::unexpected(invalid_length(elements.size(), kExpected));
  if (elements.size() > out.size()) {
    return std::unexpected(invalid_length(elements.size(), "fewer elements in array"));
  }
  return out;
}

// Both integer kinds must be handled, because Boost.JSON's parser stores a number as int64 when it
// fits and as uint64 only above that. So 5 arrives as int64; -1 is an invalid value, while 1.0 is
// a double and so an invalid type.
std::expected<std::uint64_t, JsonReadError> u64_from_json_value(const bj::value& value) {
  if (value.is_uint64()) return value.get_uint64();
  if (value.is_int64()) {
    if (value.get_int64() >= 0) return static_cast<std::uint64_t>(value.get_int64());
    return std::unexpected(invalid_value(describe_json_value(value), "u64"));
  }
  return std::unexpected(invalid_type(describe_json_value(value), "u64"));
}

std::expected<std::optional<PayloadRef>, JsonReadError> payload_ref_from_json_value(
    const bj::value& value) {
  // Null is a success that holds an empty optional, which the caller must tell apart from an
  // error.
  if (value.is_null()) return std::optional<PayloadRef>{};
  std::optional<Hash32> hash;
  std::optional<std::uint64_t> size;
  if (value.is_object()) {
    for (const bj::key_value_pair* member : json::sorted_members(value.get_object())) {
      if (member->key() == "hash") {
        auto read = hash_from_json_value(member->value());
        if (!read) return std::unexpected(std::move(read.error()));
        hash = *read;
      } else if (member->key() == "size") {
        auto read = u64_from_json_value(member->value());
        if (!read) return std::unexpected(std::move(read.error()));
        size = *read;
      }
    }
    if (!hash) return std::unexpected(missing_field("hash"));
    if (!size) return std::unexpected(missing_field("size"));
    return PayloadRef{*hash, *size};
  }
  if (value.is_array()) {
    constexpr std::string_view kExpected = "struct PayloadRef with 2 elements";
    const bj::array& elements = value.get_array();
    // Length checks alternate with the reads, so the earliest problem is the one reported: a lone
    // bad hash fails as a hash, a lone good one as length 1, and a third element is noticed only
    // after the size has been read.
    if (elements.empty()) return std::unexpected(invalid_length(0, kExpected));
    auto read_hash = hash_from_json_value(elements[0]);
    if (!read_hash) return std::unexpected(std::move(read_hash.error()));
    if (elements.size() == 1) return std::unexpected(invalid_length(1, kExpected));
    auto read_size = u64_from_json_value(elements[1]);
    if (!read_size) return std::unexpected(std::move(read_size.error()));
    if (elements.size() > 2) {
      return std::unexpected(invalid_length(elements.size(), "fewer elements in array"));
    }
    return PayloadRef{*read_hash, *read_size};
  }
  return std::unexpected(invalid_type(describe_json_value(value), "struct PayloadRef"));
}

}  // namespace dravolumen::core
