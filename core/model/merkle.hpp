#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/base/blake3_hash.hpp"
#include "core/model/core_error.hpp"
#include "core/model/ids.hpp"
#include "core/model/vertex.hpp"

// Merkle commitment over an ordered list of vertex ids. Leaves are the ids themselves (not
// hashed again), the list is padded with 32 zero bytes to a power of two, and a parent is the
// plain BLAKE3 of left ‖ right. The list order is the caller's: the same vertices in another
// order give another root.
namespace dravolumen::core {

using MerkleHash = Hash32;

// The side on which a proof sibling lies: Right means the sibling is the right-hand input of
// the parent hash and the path node the left-hand one.
enum class ProofSide : std::uint8_t { Left = 0, Right = 1 };

inline const char* proof_side_name(ProofSide side) { return side == ProofSide::Left ? "Left" : "Right"; }

struct MerkleProof {
  VertexId vertex_id;
  std::uint64_t position = 0;
  std::uint64_t total_vertices = 0;
  // One entry per level, from the leaf level up to the level just below the root.
  std::vector<std::pair<ProofSide, MerkleHash>> siblings;
  MerkleHash root{};

  friend bool operator==(const MerkleProof&, const MerkleProof&) = default;
};

// Root of the vertices' ids in list order: 32 zero bytes for none, the id itself for one.
// Uses each vertex's cached id or bytes where present and fills no cache. Fails with the
// encoder's error of the first vertex that cannot be encoded.
std::expected<MerkleHash, CoreError> compute_merkle_root(std::span<const Vertex> vertices);

// The same over ids already known.
MerkleHash compute_merkle_root_of_ids(std::span<const VertexId> ids);

// Proof for the vertex at `position`. `root` is the caller's root over the same list and is
// copied into the proof unchanged. position >= size fails with CoreError InvalidProof
// "position {} out of bounds (len: {})".
std::expected<MerkleProof, CoreError> generate_merkle_proof(std::span<const Vertex> vertices,
                                                            std::uint64_t position,
                                                            const MerkleHash& root);

// The proof for the id at `position` together with the root over the same ids, from one pass
// over the levels; the root is compute_merkle_root_of_ids(ids). position >= size fails as
// generate_merkle_proof does.
std::expected<MerkleProof, CoreError> merkle_proof_of_ids(std::span<const VertexId> ids, std::uint64_t position);

// Folds the siblings over `leaf` (Left: H(sibling ‖ h), Right: H(h ‖ sibling)) and returns the
// hash reached. Position and total count take no part: the sibling list alone fixes the path.
MerkleHash fold_merkle_path(const VertexId& leaf,
                            std::span<const std::pair<ProofSide, MerkleHash>> siblings);

// True exactly when the path from `leaf` through the proof's siblings reaches both proof.root
// and `expected_root`, and the leaf is the proof's vertex_id.
bool verify_merkle_proof(const VertexId& leaf, const MerkleProof& proof,
                         const MerkleHash& expected_root);

// The first 16 lower-case hex digits of the hash, as roots appear in log lines.
std::string fmt_merkle_hash(const MerkleHash& hash);

}  // namespace dravolumen::core
