/*
 * Turns Merkle inclusion proofs and their sides into Boost.JSON trees and reads them back. Both
 * accepted shapes of a proof, object and array, feed the same per-field reader, which fills a set
 * of optional slots; the proof is put together once all five are filled. The sibling list goes
 * down through a list reader and a pair reader to the side and hash readers. The first refusal
 * travels up unchanged as the result, so the order of the checks decides which message a caller
 * sees. Nothing is kept between calls.
 */
#include "core/model/forms/merkle_json.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstddef>
#include <optional>
#include <string_view>

#include "core/codec/json.hpp"
#include "core/model/forms/vertex_json.hpp"

namespace dravolumen::core {
namespace {

namespace bj = boost::json;

// Room reserved ahead for siblings: 1 MiB over the 33 bytes of one entry (side and hash).
constexpr std::size_t kMaxReservedSiblings = 31775;

constexpr std::string_view kPairExpected = "a tuple of size 2";

// Exact, case-sensitive match: "left" gives nullopt. The caller builds the error, since the name
// may come from a string or from an object's key.
std::optional<ProofSide> side_named(std::string_view name) {
  if (name == "Left") return ProofSide::Left;
  if (name == "Right") return ProofSide::Right;
  return std::nullopt;
}

// Two names are listed as "`A` or `B`", not with the "one of" of longer lists.
JsonReadError unknown_side(std::string_view name) {
  return JsonReadError{fmt::format("unknown variant `{}`, expected `Left` or `Right`", name)};
}

// Reads one [side, hash] entry in element order, with the length checks placed between the
// elements. So ["Up"] is refused for its unknown side, while ["Left"] gets as far as the check for
// a lone side and fails with length 1.
std::expected<MerkleSiblings::value_type, JsonReadError> read_sibling(const bj::value& value) {
  if (!value.is_array())
    return std::unexpected(invalid_type(describe_json_value(value), kPairExpected));
  const bj::array& pair = value.get_array();
  if (pair.empty()) return std::unexpected(invalid_length(0, kPairExpected));
  auto side = proof_side_from_json_value(pair[0]);
  if (!side) return std::unexpected(std::move(side.error()));
  if (pair.size() == 1) return std::unexpected(invalid_length(1, kPairExpected));
  auto hash = hash_from_json_value(pair[1]);
  if (!hash) return std::unexpected(std::move(hash.error()));
  // Surplus elements are looked at last: a three-element entry with a bad hash reports the hash,
  // and one with a good side and hash reports length 3.
  if (pair.size() > 2)
    return std::unexpected(invalid_length(pair.size(), "fewer elements in array"));
  return MerkleSiblings::value_type{*side, *hash};
}

enum class Field { VertexId, Position, TotalVertices, Siblings, Root };

// Slots for the fields read so far. Being optional, they tell a member that was absent from one
// that holds zero, as position 0 is a value like any other.
struct ProofFields {
  std::optional<MerkleHash> vertex_id;
  std::optional<std::uint64_t> position;
  std::optional<std::uint64_t> total_vertices;
  std::optional<MerkleSiblings> siblings;
  std::optional<MerkleHash> root;
};

// Reads one value into the slot that the field selects. A slot is written after its value has been
// accepted, so a refusal leaves it as it was.
std::expected<void, JsonReadError> read_field(Field field, const bj::value& value, ProofFields& fields) {
  switch (field) {
    case Field::VertexId:
    case Field::Root: {
      auto hash = hash_from_json_value(value);
      if (!hash) return std::unexpected(std::move(hash.error()));
      (field == Field::Root ? fields.root : fields.vertex_id) = *hash;
      return {};
    }
    case Field::Position:
    case Field::TotalVertices: {
      auto n = u64_from_json_value(value);
      if (!n) return std::unexpected(std::move(n.error()));
      (field == Field::Position ? fields.position : fields.total_vertices) = *n;
      return {};
    }
    case Field::Siblings: {
      auto siblings = deserialize_merkle_siblings_json(value);
      if (!siblings) return std::unexpected(std::move(siblings.error()));
      fields.siblings = std::move(*siblings);
      return {};
    }
  }
  // Each enumerator returns inside the switch; this return gives the function a result on the path
  // after it.
  return {};
}

}  // namespace

bj::value proof_side_to_json_value(ProofSide side) { return bj::value(proof_side_name(side)); }

bj::value merkle_proof_to_json_value(const MerkleProof& proof) {
  bj::object out;
  out.reserve(5);
  out["vertex_id"] = hash_to_json_array(proof.vertex_id.bytes);
  out["position"] = proof.position;
  out["total_vertices"] = proof.total_vertices;
  // This reference points into the storage of `out`. The list is filled completely before "root"
  // is added, and the reference is not used after that insertion.
  bj::array& siblings = out["siblings"].emplace_array();
  siblings.reserve(proof.siblings.size());
  for (const auto& [side, hash] : proof.siblings) {
    // The empty array is stored first and then filled in place, which avoids building the pair
    // elsewhere and moving it in. The reference is used up before the next entry is appended.
    bj::array& pair = siblings.emplace_back(bj::array{}).get_array();
    pair.reserve(2);
    pair.emplace_back(proof_side_to_json_value(side));
    pair.emplace_back(hash_to_json_array(hash));
  }
  out["root"] = hash_to_json_array(proof.root);
  return out;
}

std::expected<ProofSide, JsonReadError> proof_side_from_json_value(const bj::value& value) {
  if (value.is_string()) {
    auto side = side_named(value.get_string());
    if (!side) return std::unexpected(unknown_side(value.get_string()));
    return *side;
  }
  if (value.is_object()) {
    const bj::object& object = value.get_object();
    if (object.size() != 1) {
      return std::unexpected(invalid_value(describe_json_value(value), "map with a single key"));
    }
    const bj::key_value_pair& member = *object.begin();
    // The name is checked before the content, so {"Up": 5} reports the unknown variant and
    // {"Left": 5} the content that is not null.
    auto side = side_named(member.key());
    if (!side) return std::unexpected(unknown_side(member.key()));
    if (!member.value().is_null()) {
      return std::unexpected(invalid_type(describe_json_value(member.value()), "unit"));
    }
    return *side;
  }
  return std::unexpected(invalid_type(describe_json_value(value), "string or map"));
}

std::expected<MerkleSiblings, JsonReadError> deserialize_merkle_siblings_json(
    const bj::value& value) {
  if (!value.is_array())
    return std::unexpected(invalid_type(describe_json_value(value), "a sequence"));
  const bj::array& entries = value.get_array();
  MerkleSiblings out;
  // The capacity taken ahead is capped because the count comes from the input. A list of 100000
  // entries reserves 31775 and grows as further entries pass their checks.
  out.reserve(std::min(entries.size(), kMaxReservedSiblings));
  for (const bj::value& entry : entries) {
    auto sibling = read_sibling(entry);
    if (!sibling) return std::unexpected(std::move(sibling.error()));
    out.push_back(*sibling);
  }
  return out;
}

std::expected<MerkleProof, JsonReadError> merkle_proof_from_json_value(const bj::value& value) {
  // Declaration order: the element order of the array form and the order of missing-field checks.
  static constexpr std::pair<std::string_view, Field> kFields[] = {
      {"vertex_id", Field::VertexId},
      {"position", Field::Position},
      {"total_vertices", Field::TotalVertices},
      {"siblings", Field::Siblings},
      {"root", Field::Root},
  };
  ProofFields fields;
  if (value.is_object()) {
    // Members are visited in byte order of their names: position, root, siblings, total_vertices,
    // vertex_id. When several values are bad, this order picks the error, whatever order the input
    // had.
    for (const bj::key_value_pair* member : json::sorted_members(value.get_object())) {
      const auto known = std::find_if(std::begin(kFields), std::end(kFields),
                                      [&](const auto& f) { return f.first == member->key(); });
      if (known == std::end(kFields)) continue;
      auto read = read_field(known->second, member->value(), fields);
      if (!read) return std::unexpected(std::move(read.error()));
    }
    // Reached after every known member has been read, so a bad value is reported ahead of a
    // missing field.
    if (!fields.vertex_id) return std::unexpected(missing_field("vertex_id"));
    if (!fields.position) return std::unexpected(missing_field("position"));
    if (!fields.total_vertices) return std::unexpected(missing_field("total_vertices"));
    if (!fields.siblings) return std::unexpected(missing_field("siblings"));
    if (!fields.root) return std::unexpected(missing_field("root"));
  } else if (value.is_array()) {
    const bj::array& elements = value.get_array();
    // The exact count keeps the index below within kFields and ensures that each slot gets a
    // value, so this form needs no missing-field checks.
    if (elements.size() != std::size(kFields)) {
      return std::unexpected(invalid_length(elements.size(), "struct MerkleProof with 5 elements"));
    }
    for (std::size_t i = 0; i < elements.size(); ++i) {
      auto read = read_field(kFields[i].second, elements[i], fields);
      if (!read) return std::unexpected(std::move(read.error()));
    }
  } else {
    return std::unexpected(invalid_type(describe_json_value(value), "struct MerkleProof"));
  }
  // All five slots are set on either path that leads here, which the dereferences rely on.
  return MerkleProof{VertexId{*fields.vertex_id}, *fields.position, *fields.total_vertices,
                     std::move(*fields.siblings), *fields.root};
}

}  // namespace dravolumen::core
