#pragma once

#include <boost/json/value.hpp>
#include <expected>
#include <utility>
#include <vector>

#include "core/codec/json_read_error.hpp"
#include "core/model/merkle.hpp"

// The JSON form of a Merkle inclusion proof: {"vertex_id": id, "position": n,
// "total_vertices": n, "siblings": [[side, hash], ...], "root": hash}, ids and hashes as arrays
// of 32 byte values, sides as "Left" or "Right", counts as exact unsigned integers.
namespace dravolumen::core {

using MerkleSiblings = std::vector<std::pair<ProofSide, MerkleHash>>;

// --- Writers (they do not fail) ---

boost::json::value proof_side_to_json_value(ProofSide side);
boost::json::value merkle_proof_to_json_value(const MerkleProof& proof);

// --- Readers ---

// "Left" or "Right" (exact), or a one-member object of either name holding null. Another name
// fails with "unknown variant `{}`, expected `Left` or `Right`"; an object of another size
// with "invalid value: map, expected map with a single key"; a non-null member value with
// invalid type expecting "unit"; any other value with invalid type expecting "string or map".
std::expected<ProofSide, JsonReadError> proof_side_from_json_value(const boost::json::value& value);

// The "siblings" member: an array of [side, hash] pairs, checked entry by entry: not an
// array, or empty, fails expecting "a tuple of size 2"; then the side; then a lone side fails
// with "invalid length 1, expected a tuple of size 2"; then the hash (the id form); then more
// than two elements fail with "invalid length {n}, expected fewer elements in array".
// A non-array fails expecting "a sequence". The first failure discards the whole list.
std::expected<MerkleSiblings, JsonReadError> deserialize_merkle_siblings_json(
    const boost::json::value& value);

// The object form, read by member name (unknown members skipped, then "missing field `{}`" in
// declaration order), or an array of exactly the five values in declaration order (any other
// count fails with "invalid length {n}, expected struct MerkleProof with 5 elements" before an
// element is read). Anything else fails expecting "struct MerkleProof".
std::expected<MerkleProof, JsonReadError> merkle_proof_from_json_value(
    const boost::json::value& value);

}  // namespace dravolumen::core
