/*
 * Checks the Merkle root, proofs and proof verification over lists of vertices or their ids.
 * Expected hashes are put together by hand from leaves and pair hashes, following a tree whose
 * leaf row is filled up with all-zero hashes to the next power of two. Proof cases compute the
 * root first and pass it to generate_merkle_proof, then inspect the siblings or hand the proof to
 * verify_merkle_proof. The variants that take ids must agree with those that take vertices.
 */
#include "core/model/merkle.hpp"

#include <gtest/gtest.h>

#include "unit/core/test_support.hpp"

namespace dravolumen::core {
namespace merkle_test {

using Siblings = std::vector<std::pair<ProofSide, MerkleHash>>;

// The timestamps 1000, 1001 and so on are the only difference between the vertices. They give each
// one its own id, without which swapped or misplaced leaves would go unnoticed.
std::vector<Vertex> vertices_with_timestamps(std::size_t n) {
  std::vector<Vertex> out;
  for (std::size_t i = 0; i < n; ++i) {
    out.push_back(Vertex::make(event::SessionStart{}, {}, std::nullopt, std::nullopt, {},
                               Timestamp{1000 + i}));
  }
  return out;
}

// The left child comes first; swapping the arguments gives another hash.
MerkleHash H(const MerkleHash& a, const MerkleHash& b) { return blake3_pair(a, b); }
// A leaf is the id's bytes as they are, with no further hashing.
MerkleHash leaf(const Vertex& v) { return v.id()->bytes; }

TEST(MerkleRoot, SmallListsFollowThePaddedTree) {
  // An empty list has the all-zero hash as its root, and a single vertex is its own root with
  // nothing hashed.
  EXPECT_EQ(*compute_merkle_root({}), MerkleHash{});

  auto one = vertices_with_timestamps(1);
  EXPECT_EQ(*compute_merkle_root(one), leaf(one[0]));

  auto two = vertices_with_timestamps(2);
  EXPECT_EQ(*compute_merkle_root(two), H(leaf(two[0]), leaf(two[1])));

  auto three = vertices_with_timestamps(3);
  // Three leaves are padded to four, so the third is paired with zero. It is neither paired with
  // itself nor carried up alone.
  const MerkleHash zero{};
  EXPECT_EQ(*compute_merkle_root(three),
            H(H(leaf(three[0]), leaf(three[1])), H(leaf(three[2]), zero)));
}

TEST(MerkleRoot, OrderMatters) {
  auto v = vertices_with_timestamps(2);
  const MerkleHash forward = *compute_merkle_root(v);
  std::swap(v[0], v[1]);
  EXPECT_NE(*compute_merkle_root(v), forward);
}

TEST(MerkleRoot, CachedIdIsTheLeafAndNoCacheIsFilled) {
  auto v = vertices_with_timestamps(2);
  // The stored id 0xaa... is not the one the vertex would compute, so a root built on it proves
  // that the cached id is used as it stands.
  v[0].set_stored_id(testing::id_filled(0xaa));
  EXPECT_EQ(*compute_merkle_root(v), H(testing::id_filled(0xaa).bytes, leaf(v[1])));
  // The second vertex had no cached id. Computing the root works its id out but must not store it.
  EXPECT_FALSE(v[1].cached_id());
  EXPECT_FALSE(v[1].cached_canonical_bytes());
}

TEST(MerkleRoot, RootOfIdsMatchesRootOfVertices) {
  // The sizes cover the empty list, a single leaf, exact powers of two (2 and 8) and padded rows,
  // such as 13 filled up to 16.
  for (std::size_t n : {0u, 1u, 2u, 3u, 5u, 8u, 13u}) {
    auto v = vertices_with_timestamps(n);
    std::vector<VertexId> ids;
    for (const Vertex& x : v) ids.push_back(*x.id());
    EXPECT_EQ(compute_merkle_root_of_ids(ids), *compute_merkle_root(v)) << n;
  }
}

TEST(MerkleProof, ThreeLeafProofOfPositionTwo) {
  auto v = vertices_with_timestamps(3);
  const MerkleHash root = *compute_merkle_root(v);
  const MerkleProof proof = *generate_merkle_proof(v, 2, root);
  EXPECT_EQ(proof.vertex_id, *v[2].id());
  EXPECT_EQ(proof.position, 2u);
  EXPECT_EQ(proof.total_vertices, 3u);
  EXPECT_EQ(proof.root, root);
  // Siblings run from the leaf row upwards. Position 2 first meets the padding at position 3 on
  // its right, then the hash of leaves 0 and 1 on its left.
  const Siblings expected = {{ProofSide::Right, MerkleHash{}},
                             {ProofSide::Left, H(leaf(v[0]), leaf(v[1]))}};
  EXPECT_EQ(proof.siblings, expected);
}

TEST(MerkleProof, SiblingCountIsLogOfPaddedSize) {
  // Pairs of list size and sibling count, the base-2 logarithm of the padded size: 5 pads to 8 and
  // needs 3, 9 pads to 16 and needs 4.
  const std::pair<std::size_t, std::size_t> cases[] = {{1, 0}, {2, 1}, {3, 2}, {4, 2}, {5, 3}, {8, 3}, {9, 4}};
  for (auto [n, levels] : cases) {
    auto v = vertices_with_timestamps(n);
    const MerkleHash root = *compute_merkle_root(v);
    for (std::size_t p = 0; p < n; ++p) {
      EXPECT_EQ(generate_merkle_proof(v, p, root)->siblings.size(), levels) << n << " at " << p;
    }
  }
}

TEST(MerkleProof, EveryProofChecksAndAChangedByteDoesNot) {
  for (std::size_t n : {1u, 2u, 3u, 100u}) {
    auto v = vertices_with_timestamps(n);
    const MerkleHash root = *compute_merkle_root(v);
    for (std::size_t p = 0; p < n; ++p) {
      MerkleProof proof = *generate_merkle_proof(v, p, root);
      ASSERT_TRUE(verify_merkle_proof(*v[p].id(), proof, root)) << n << " at " << p;
      EXPECT_FALSE(verify_merkle_proof(*v[p].id(), proof, testing::id_filled(1).bytes));
      // A single leaf has no siblings, so there is nothing to alter.
      if (proof.siblings.empty()) continue;
      MerkleProof tampered = proof;
      // The position picks both the level and the byte, which spreads the changes around. With 100
      // leaves there are 7 siblings, so position 33 alters byte 1 of sibling 5.
      tampered.siblings[p % tampered.siblings.size()].second[p % 32] ^= 0x01;
      EXPECT_FALSE(verify_merkle_proof(*v[p].id(), tampered, root)) << n << " at " << p;
      MerkleProof flipped = proof;
      // The last sibling is the one next to the root. Changing its side reverses the order of the
      // final pair hash, which shows that sides count as well as hashes.
      auto& side = flipped.siblings.back().first;
      side = side == ProofSide::Left ? ProofSide::Right : ProofSide::Left;
      EXPECT_FALSE(verify_merkle_proof(*v[p].id(), flipped, root)) << n << " at " << p;
    }
  }
}

TEST(MerkleProof, ProofOfIdsIsTheProofOverTheVerticesWithTheirRoot) {
  for (std::size_t n : {1u, 2u, 3u, 8u, 13u}) {
    auto v = vertices_with_timestamps(n);
    std::vector<VertexId> ids;
    for (const Vertex& vertex : v) ids.push_back(*vertex.id());
    const MerkleHash root = *compute_merkle_root(v);
    for (std::size_t p = 0; p < n; ++p) {
      // merkle_proof_of_ids is given no root and has to compute it. The comparison covers the root
      // member too.
      EXPECT_EQ(*merkle_proof_of_ids(ids, p), *generate_merkle_proof(v, p, root)) << n << " at " << p;
    }
  }
  auto beyond = merkle_proof_of_ids({}, 0);
  ASSERT_FALSE(beyond);
  EXPECT_EQ(beyond.error().message(), "invalid Merkle proof: position 0 out of bounds (len: 0)");
}

TEST(MerkleProof, RootIsCopiedUncheckedAndPositionBoundsAreEnforced) {
  auto v = vertices_with_timestamps(3);
  const MerkleHash bogus = testing::id_filled(0x55).bytes;
  // The given root goes into the proof unchecked, so passing the right one is up to the caller. A
  // wrong root comes to light only on verification.
  EXPECT_EQ(generate_merkle_proof(v, 0, bogus)->root, bogus);

  // List size, requested position and message. The reported length is the real count, so three
  // vertices give 3, not the padded 4.
  const std::tuple<std::size_t, std::uint64_t, std::string_view> cases[] = {
      {3, 7, "invalid Merkle proof: position 7 out of bounds (len: 3)"},
      {3, 3, "invalid Merkle proof: position 3 out of bounds (len: 3)"},  // padding slot
      {0, 0, "invalid Merkle proof: position 0 out of bounds (len: 0)"},
  };
  for (auto [n, position, text] : cases) {
    auto list = vertices_with_timestamps(n);
    // The zero root plays no part in the failure, since roots are not checked here; the position
    // alone causes it.
    auto proof = generate_merkle_proof(list, position, MerkleHash{});
    ASSERT_FALSE(proof);
    EXPECT_TRUE(proof.error().is<error::InvalidProof>());
    EXPECT_EQ(proof.error().message(), text);
  }
}

TEST(MerkleProof, VerifyWithoutSiblingsComparesTheLeafWithBothRoots) {
  auto v = vertices_with_timestamps(1);
  const VertexId id = *v[0].id();
  // With no siblings the leaf itself is the computed root, so id.bytes is right for both the
  // proof's root and the expected one. The checks below then spoil one of them at a time.
  MerkleProof proof{id, 0, 1, {}, id.bytes};
  EXPECT_TRUE(verify_merkle_proof(id, proof, id.bytes));
  EXPECT_FALSE(verify_merkle_proof(id, proof, MerkleHash{}));
  proof.root = MerkleHash{};
  EXPECT_FALSE(verify_merkle_proof(id, proof, id.bytes));
  // Both roots match here, but the id asked about is not the one in the proof, and that alone must
  // fail.
  EXPECT_FALSE(verify_merkle_proof(testing::id_filled(3), MerkleProof{id, 0, 1, {}, id.bytes}, id.bytes));
}

TEST(MerkleHashText, ShowsFirstEightBytes) {
  MerkleHash h{};
  EXPECT_EQ(fmt_merkle_hash(h), "0000000000000000");
  // 0x0a and 0x00 show that each byte takes two lower-case digits, leading zeros included.
  const std::uint8_t head[] = {0x0a, 0xff, 0x00, 0x12, 0x34, 0x56, 0x78, 0x9a};
  std::copy(std::begin(head), std::end(head), h.begin());
  // The ninth byte is set to a non-zero value so that printing too many bytes would show.
  h[8] = 0xee;
  EXPECT_EQ(fmt_merkle_hash(h), "0aff00123456789a");
}

}  // namespace merkle_test
}  // namespace dravolumen::core
