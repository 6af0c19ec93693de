/*
 * Reduces an ordered list of vertex ids to one root hash, and builds and checks the sibling paths
 * that tie a single id to such a root. The entry points that fold a list copy the ids into a
 * scratch vector, which the folding helpers pad and overwrite, so the caller's ids stay as they
 * were. Proof builders record siblings from the leaf upward, and verification replays them in that
 * same order.
 */
#include "core/model/merkle.hpp"

#include <bit>

#include <fmt/format.h>

#include "core/base/hex.hpp"

namespace dravolumen::core {
namespace {

// Pads to the next power of two, then hashes pairs level by level in place: level i+1 is
// written over the front of level i, so one buffer of leaves is all the memory used.
MerkleHash fold_levels(std::vector<MerkleHash>& nodes) {
  // Three leaves become four, the last one 32 zero bytes. Callers reserve this same capacity, so
  // the resize does not reallocate.
  nodes.resize(std::bit_ceil(nodes.size()), MerkleHash{});
  for (std::size_t width = nodes.size(); width > 1; width /= 2) {
    // Ascending i matters: slot i is written after its pair 2i and 2i+1 has been read, and the
    // pairs still to come start at 2i+2, beyond every slot written so far.
    for (std::size_t i = 0; i < width / 2; ++i) nodes[i] = blake3_pair(nodes[2 * i], nodes[2 * i + 1]);
  }
  return nodes.front();
}

// fold_levels, noting at each level the sibling of the node on the path from leaf `position`.
MerkleHash fold_levels_along(std::vector<MerkleHash>& nodes, std::uint64_t position,
                             std::vector<std::pair<ProofSide, MerkleHash>>& siblings) {
  nodes.resize(std::bit_ceil(nodes.size()), MerkleHash{});
  // The size is a power of two here, so its trailing zero bits count the levels: 8 leaves give 3
  // siblings.
  siblings.reserve(std::countr_zero(nodes.size()));
  std::size_t k = position;
  for (std::size_t width = nodes.size(); width > 1; width /= 2) {
    // An even index is the left input of its pair, so its sibling lies to the right. Position 5 of
    // 8 leaves records node 4 as Left, then node 3 as Right, then node 0 as Left.
    const ProofSide side = (k % 2 == 0) ? ProofSide::Right : ProofSide::Left;
    // Has to be read before the loop below, which overwrites the front of this level with the
    // parents.
    siblings.emplace_back(side, nodes[k ^ 1]);
    for (std::size_t i = 0; i < width / 2; ++i) nodes[i] = blake3_pair(nodes[2 * i], nodes[2 * i + 1]);
    k /= 2;
  }
  return nodes.front();
}

std::expected<std::vector<MerkleHash>, CoreError> leaves_of(std::span<const Vertex> vertices) {
  std::vector<MerkleHash> leaves;
  leaves.reserve(std::bit_ceil(vertices.size()));
  for (const Vertex& v : vertices) {
    auto id = v.id();
    if (!id) return std::unexpected(std::move(id.error()));
    leaves.push_back(id->bytes);
  }
  return leaves;
}

}  // namespace

std::expected<MerkleHash, CoreError> compute_merkle_root(std::span<const Vertex> vertices) {
  if (vertices.empty()) return MerkleHash{};
  auto leaves = leaves_of(vertices);
  if (!leaves) return std::unexpected(std::move(leaves.error()));
  if (leaves->size() == 1) return leaves->front();
  return fold_levels(*leaves);
}

MerkleHash compute_merkle_root_of_ids(std::span<const VertexId> ids) {
  if (ids.empty()) return MerkleHash{};
  if (ids.size() == 1) return ids.front().bytes;
  std::vector<MerkleHash> nodes;
  nodes.reserve(std::bit_ceil(ids.size()));
  for (const VertexId& id : ids) nodes.push_back(id.bytes);
  return fold_levels(nodes);
}

std::expected<MerkleProof, CoreError> generate_merkle_proof(std::span<const Vertex> vertices,
                                                            std::uint64_t position,
                                                            const MerkleHash& root) {
  const std::uint64_t n = vertices.size();
  if (position >= n) {
    return std::unexpected(
        CoreError(error::InvalidProof{fmt::format("position {} out of bounds (len: {})", position, n)}));
  }
  // The proven vertex is visited first, so its encoding error wins over any other's.
  auto proven = vertices[position].id();
  if (!proven) return std::unexpected(std::move(proven.error()));
  auto leaves = leaves_of(vertices);
  if (!leaves) return std::unexpected(std::move(leaves.error()));

  MerkleProof proof;
  proof.vertex_id = *proven;
  proof.position = position;
  proof.total_vertices = n;
  proof.root = root;

  // The root reached here is dropped in favour of the caller's, so a root taken from a different
  // list shows up only when the proof is verified.
  fold_levels_along(*leaves, position, proof.siblings);
  return proof;
}

std::expected<MerkleProof, CoreError> merkle_proof_of_ids(std::span<const VertexId> ids, std::uint64_t position) {
  const std::uint64_t n = ids.size();
  if (position >= n) {
    return std::unexpected(
        CoreError(error::InvalidProof{fmt::format("position {} out of bounds (len: {})", position, n)}));
  }
  MerkleProof proof;
  proof.vertex_id = ids[position];
  proof.position = position;
  proof.total_vertices = n;
  std::vector<MerkleHash> nodes;
  nodes.reserve(std::bit_ceil(ids.size()));
  for (const VertexId& id : ids) nodes.push_back(id.bytes);
  proof.root = fold_levels_along(nodes, position, proof.siblings);
  return proof;
}

MerkleHash fold_merkle_path(const VertexId& leaf,
                            std::span<const std::pair<ProofSide, MerkleHash>> siblings) {
  // With no siblings the leaf itself is the result, which matches the root of a one-id list.
  MerkleHash h = leaf.bytes;
  for (const auto& [side, sibling] : siblings) {
    // The two inputs are not interchangeable: swapping them gives another parent hash, so the
    // recorded side decides the order.
    h = side == ProofSide::Left ? blake3_pair(sibling, h) : blake3_pair(h, sibling);
  }
  return h;
}

bool verify_merkle_proof(const VertexId& leaf, const MerkleProof& proof,
                         const MerkleHash& expected_root) {
  if (leaf != proof.vertex_id) return false;
  const MerkleHash reached = fold_merkle_path(leaf, proof.siblings);
  // proof.root travels inside the proof, so matching it shows only that the proof agrees with
  // itself; expected_root ties the result to the root the caller holds.
  return reached == proof.root && reached == expected_root;
}

std::string fmt_merkle_hash(const MerkleHash& hash) { return to_hex(ByteView(hash).first(8)); }

}  // namespace dravolumen::core
