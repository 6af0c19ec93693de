/*
 * These tests pin down the canonical CBOR form of a vertex and the id hashed from it with BLAKE3.
 * Whole vertices are compared with bytes written out by hand, and the number and array forms
 * inside them are then checked one at a time through the writer. A second group covers the caches:
 * computing an id fills them, copies carry them along, and a later change to a field does not
 * clear them. The last tests cover timestamp limits and the search for vertices by a set of ids.
 */
#include "core/model/vertex.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/base/blake3_hash.hpp"
#include "core/codec/cbor_writer.hpp"
#include "core/model/forms/canonical_vertex_reader.hpp"
#include "core/model/forms/event_type_cbor.hpp"
#include "unit/core/test_support.hpp"

namespace dravolumen::core {
namespace vertex_test {

using testing::hex_bytes;

using testing::child_example;
using testing::genesis_example;

TEST(Blake3, KnownDigest) {
  // The view's size leaves out the terminating zero, so exactly three bytes are hashed.
  const std::string_view abc = "abc";
  EXPECT_EQ(to_hex(blake3(ByteView(reinterpret_cast<const std::uint8_t*>(abc.data()), abc.size()))),
            "6437b3ac38465133ffb63b75273a8db548c558465d79db03fd359c6cd5bd9d85");
}

// The six members come in a fixed order that is not sorted by key: parents, timestamp, agent,
// event_type, payload, metadata. Absent or empty parts are still written: no parents as 80, no
// payload as f6 and no metadata as a0. Leaving one out would change the head a6 and with it the
// id.
TEST(CanonicalBytes, GenesisExampleGivesListedBytesAndId) {
  Vertex v = genesis_example();
  const Bytes expected = hex_bytes(
      "a6"
      "67 70 61 72 65 6e 74 73 80"
      "69 74 69 6d 65 73 74 61 6d 70 1b 17 97 9c fe 36 2a 00 00"
      "65 61 67 65 6e 74 71 64 69 64 3a 6b 65 79 3a 61 6e 6f 6e 79 6d 6f 75 73"
      "6a 65 76 65 6e 74 5f 74 79 70 65 6c 53 65 73 73 69 6f 6e 53 74 61 72 74"
      "67 70 61 79 6c 6f 61 64 f6"
      "68 6d 65 74 61 64 61 74 61 a0");
  ASSERT_EQ(expected.size(), 96u);
  EXPECT_EQ(to_hex(**v.to_canonical_bytes()), to_hex(expected));
  EXPECT_EQ(v.compute_id()->to_hex(), "ef18b971f3b53de6b3bd149d9341571f4fb3aaf21e6cf98c642e23db5ee42853");
}

// The parent id is an array of 32 integers, so a byte from 24 up takes the prefix 18 while the
// digest's byte 14 stands alone. An event with fields becomes a map under its name, where
// SessionStart was plain text. Metadata values carry their kind: 21 is the integer -2 and f93e00
// is 1.5.
TEST(CanonicalBytes, ChildExampleGivesListedBytesAndId) {
  Vertex genesis = genesis_example();
  Vertex v = child_example(*genesis.compute_id());
  const Bytes expected = hex_bytes(
      "a6"
      "67 70 61 72 65 6e 74 73 81 98 20 18 ef 18 18 18 b9 18 71 18 f3 18 b5 18 3d 18 e6 18 b3 18 bd"
      " 14 18 9d 18 93 18 41 18 57 18 1f 18 4f 18 b3 18 aa 18 f2 18 1e 18 6c 18 f9 18 8c 18 64 18 2e"
      " 18 23 18 db 18 5e 18 e4 18 28 18 53"
      "69 74 69 6d 65 73 74 61 6d 70 1b 17 97 9c fe 36 2a 00 01"
      "65 61 67 65 6e 74 f6"
      "6a 65 76 65 6e 74 5f 74 79 70 65 a1 6a 53 65 73 73 69 6f 6e 45 6e 64 a1 67 6f 75 74 63 6f 6d"
      " 65 67 53 75 63 63 65 73 73"
      "67 70 61 79 6c 6f 61 64 a2 64 68 61 73 68 98 20 00 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e"
      " 0f 10 11 12 13 14 15 16 17 18 18 18 19 18 1a 18 1b 18 1c 18 1d 18 1e 18 1f 64 73 69 7a 65 19"
      " 04 00"
      "68 6d 65 74 61 64 61 74 61 a2 61 61 a1 63 49 6e 74 21 61 62 a1 65 46 6c 6f 61 74 f9 3e 00");
  ASSERT_EQ(expected.size(), 235u);
  EXPECT_EQ(to_hex(**v.to_canonical_bytes()), to_hex(expected));
  EXPECT_EQ(v.compute_id()->to_hex(), "36d23b0a64f8796f7b58466ff08c14e86706282242c832f75ed966171d5de009");
}

// A narrower width is taken only if it gives back the same value. 65504 is the largest finite
// binary16 number, so 65505 moves up to binary32, and 0.1 is exact in neither and keeps all eight
// bytes.
TEST(CanonicalBytes, FloatTakesShortestExactWidth) {
  const std::pair<double, std::string_view> cases[] = {
      {1.5, "f93e00"},
      {65504.0, "f97bff"},
      {65505.0, "fa477fe100"},
      {100000.0, "fa47c35000"},
      {0.1, "fb3fb999999999999a"},
      {-0.0, "f98000"},
      {0.0, "f90000"},
      {std::numeric_limits<double>::infinity(), "f97c00"},
      {-std::numeric_limits<double>::infinity(), "f9fc00"},
      {std::numeric_limits<double>::quiet_NaN(), "f97e00"},
      {5.960464477539063e-08, "f90001"},  // smallest binary16 subnormal
      {6.103515625e-05, "f90400"},        // smallest binary16 normal
      {1e-300, "fb01a56e1fc2f8f359"},
  };
  for (auto [value, hex] : cases) {
    CborWriter w;
    w.float64(value);
    // Comparing the hex text rather than the numbers tells -0.0 from 0.0, which are equal as
    // doubles, and lets NaN be checked although it never equals itself.
    EXPECT_EQ(to_hex(w.view()), hex) << value;
  }
}

// A negative n is stored as -1 - n, so -24 becomes 23 and fits the first byte (37), while -25
// becomes 24 and needs one more (3818). The smallest int64 becomes 2^63 - 1, which avoids negating
// it.
TEST(CanonicalBytes, IntegersTakeShortestHead) {
  const std::pair<std::int64_t, std::string_view> cases[] = {
      {-1, "20"},          {-24, "37"},           {-25, "3818"},
      {23, "17"},          {24, "1818"},          {1000, "1903e8"},
      {65536, "1a00010000"}, {4294967296LL, "1b0000000100000000"},
      {std::numeric_limits<std::int64_t>::min(), "3b7fffffffffffffff"},
  };
  for (auto [value, hex] : cases) {
    CborWriter w;
    w.int64(value);
    EXPECT_EQ(to_hex(w.view()), hex) << value;
  }
}

TEST(CanonicalBytes, IdArraysAreIntegerArraysNeverByteStrings) {
  // The views read from the writers' own buffers, so both writers have to outlive them.
  CborWriter zeros_writer, ones_writer;
  zeros_writer.id_array(testing::id_filled(0x00).bytes);
  ones_writer.id_array(testing::id_filled(0xff).bytes);
  const ByteView zeros = zeros_writer.view(), ones = ones_writer.view();
  // The head 98 20 takes two bytes, since 32 is too large for the first one. Zeros then add 32
  // single bytes, 34 in all; each ff becomes 18 ff, giving 2 + 64 = 66. An id's encoded length
  // therefore depends on its bytes.
  EXPECT_EQ(zeros.size(), 34u);
  EXPECT_EQ(to_hex(zeros), "9820" + std::string(64, '0'));
  EXPECT_EQ(ones.size(), 66u);
  std::string pairs;
  for (int i = 0; i < 32; ++i) pairs += "18ff";
  EXPECT_EQ(to_hex(ones), "9820" + pairs);
}

TEST(CanonicalBytes, MetadataOrderDoesNotDependOnInsertion) {
  Vertex a = genesis_example();
  Vertex b = genesis_example();
  const char* keys[] = {"ba", "a", "b", "ab"};
  for (const char* k : keys) a.metadata.emplace(k, MetadataValue(std::string(k)));
  // The same keys go in backwards, so equal bytes at the end can only come from the order the
  // metadata keeps.
  for (int i = 3; i >= 0; --i) b.metadata.emplace(keys[i], MetadataValue(std::string(keys[i])));
  MetadataObject nested{{"z", MetadataValue(true)}, {"y", MetadataValue(MetadataNull{})}};
  a.metadata.emplace("obj", nested);
  b.metadata.emplace("obj", nested);
  EXPECT_EQ(**a.to_canonical_bytes(), **b.to_canonical_bytes());
  // Keys in byte order a, ab, b, ba, obj; nested y before z.
  const std::string hex = to_hex(**a.to_canonical_bytes());
  // a5 counts the five entries. Each value is a map of one entry from its kind to its content,
  // here String, except that null is the bare text Null, as the nested object shows.
  EXPECT_NE(hex.find("a56161a166537472696e676161" "6261" "62a166537472696e67626162"), std::string::npos);
  EXPECT_NE(hex.find("a1664f626a656374a26179" "644e756c6c" "617a" "a164426f6f6cf5"), std::string::npos);
}

// The signature stays outside the canonical bytes, so signing a vertex after its id is known
// leaves that id valid.
TEST(CanonicalBytes, SignatureChangesNeitherBytesNorId) {
  Vertex unsigned_vertex = genesis_example();
  Vertex signed_vertex = genesis_example();
  signed_vertex.signature = Signature(Bytes{1, 2, 3});
  EXPECT_EQ(**unsigned_vertex.to_canonical_bytes(), **signed_vertex.to_canonical_bytes());
  EXPECT_EQ(*unsigned_vertex.compute_id(), *signed_vertex.compute_id());
}

// A zero timestamp given by the caller is a real value and is not replaced by the current time.
TEST(VertexCaches, NewVertexHasNoCachesAndKeepsExplicitZeroTimestamp) {
  Vertex v = Vertex::make(event::SessionStart{}, {}, std::nullopt, std::nullopt, {}, Timestamp{0});
  EXPECT_EQ(v.timestamp.nanos, 0u);
  EXPECT_FALSE(v.cached_id());
  EXPECT_FALSE(v.cached_canonical_bytes());
  EXPECT_FALSE(v.signature);
}

TEST(VertexCaches, CopySharesCanonicalBytesAndKeepsId) {
  Vertex v = genesis_example();
  const VertexId id = *v.compute_id();
  Vertex copy = v;
  ASSERT_TRUE(copy.cached_id());
  EXPECT_EQ(*copy.cached_id(), id);
  // Equal pointers show that the copy shares one buffer with the original instead of duplicating
  // the bytes.
  EXPECT_EQ(copy.cached_canonical_bytes().get(), v.cached_canonical_bytes().get());

  Vertex fresh = genesis_example();
  Vertex fresh_copy = fresh;
  EXPECT_FALSE(fresh_copy.cached_id());
}

// After compute_id, code that changes a field keeps getting the old id from compute_id, id and
// hash_canonical_bytes. Only to_canonical_bytes encodes the fields as they now stand, so its
// result differs from the cached bytes.
TEST(VertexCaches, CachesAreTrustedOnceFilled) {
  Vertex v = genesis_example();
  const VertexId id = *v.compute_id();
  v.timestamp = Timestamp{42};  // fields no longer match the caches
  EXPECT_EQ(*v.compute_id(), id);
  EXPECT_EQ(*v.id(), id);
  EXPECT_EQ(*v.hash_canonical_bytes(), id);  // hashes the cached bytes
  EXPECT_NE(**v.to_canonical_bytes(), *v.cached_canonical_bytes());

  Vertex stored = genesis_example();
  // A stored id is taken as given, without being compared with the content. Hashing the canonical
  // bytes is what reveals a mismatch.
  stored.set_stored_id(testing::id_filled(7));
  EXPECT_EQ(*stored.id(), testing::id_filled(7));
  EXPECT_EQ(*stored.hash_canonical_bytes(), id);  // never the id cache
}

// The store files a vertex's cached bytes with the offset noted as they were written, and reads
// partially from there: it must be where the reader of the bytes finds the parents' end.
TEST(VertexCaches, ParentsEndIsWhereTheReaderFindsIt) {
  for (std::size_t parents : {0, 1, 3, 12}) {
    std::vector<VertexId> ids;
    // The fill values are 0, 11, 22, 33 and so on. Ids filled with less than 24 take 34 bytes and
    // the others 66, so twelve parents mix both lengths (3 * 34 + 9 * 66 = 696) and the end cannot
    // be had from the count alone.
    for (std::size_t i = 0; i < parents; ++i) ids.push_back(testing::id_filled(static_cast<std::uint8_t>(i * 11)));
    Vertex v = Vertex::make(event::SessionStart{}, ids, std::nullopt, std::nullopt, {}, Timestamp{1});
    // Zero means that no offset has been noted, because nothing has been encoded yet.
    EXPECT_EQ(v.cached_parents_end(), 0u) << parents;
    ASSERT_TRUE(v.compute_id());
    EXPECT_EQ(v.cached_parents_end(), canonical_parents_end(*v.cached_canonical_bytes())) << parents;
    v.parents.push_back(testing::id_filled(0x17));  // one more, of the one-byte form
    // derive_id is used here because compute_id would return the id cached before the parent was
    // added.
    ASSERT_TRUE(v.derive_id());
    EXPECT_EQ(v.cached_parents_end(), canonical_parents_end(*v.cached_canonical_bytes())) << parents;
  }
}

TEST(VertexCaches, RepeatedParentsAreKept) {
  const VertexId p = testing::id_filled(1);
  Vertex v = Vertex::make(event::SessionStart{}, {p, p}, std::nullopt, std::nullopt, {}, Timestamp{1});
  EXPECT_EQ(v.parents.size(), 2u);
  // Index 9 follows the map head (1 byte), the key's head (1) and the seven letters of "parents".
  // 0x82 is an array of two.
  EXPECT_EQ((**v.to_canonical_bytes())[9], 0x82);  // parents array head counts both
}

// Times before the epoch become 0 and times too large become the maximum, so neither wraps around.
// 18446744073 s and 709551615 ns make exactly 2^64 - 1; the next whole second no longer fits.
TEST(Timestamp, SaturatesAndClampsBeforeEpoch) {
  EXPECT_EQ(Timestamp::from_clock(-1, 0).nanos, 0u);
  EXPECT_EQ(Timestamp::from_clock(1, 5).nanos, 1'000'000'005u);
  EXPECT_EQ(Timestamp::from_clock(18446744073LL, 709551615).nanos, std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(Timestamp::from_clock(18446744074LL, 0).nanos, std::numeric_limits<std::uint64_t>::max());
  // This lower bound fails if now() counts in a coarser unit than nanoseconds, and also on a
  // machine whose clock is set far back.
  EXPECT_GT(Timestamp::now().nanos, 1700000000000000000ULL);
}

// Each call moves the span past the vertex it returns, so repeated calls walk the matches in the
// order of the vertices, not of the set. The result points into the vector, which must not
// reallocate while it is in use.
TEST(NextVertexInIdSet, FiltersByDigestInOrder) {
  std::vector<Vertex> vertices;
  for (std::uint64_t t = 1; t <= 4; ++t) {
    // Different timestamps are all that give these vertices different ids.
    vertices.push_back(Vertex::make(event::SessionStart{}, {}, std::nullopt, std::nullopt, {}, Timestamp{t}));
  }
  VertexIdSet wanted{*vertices[1].id(), *vertices[3].id()};
  std::span<const Vertex> rest(vertices);
  EXPECT_EQ(next_vertex_in_id_set(rest, wanted), &vertices[1]);
  EXPECT_EQ(next_vertex_in_id_set(rest, wanted), &vertices[3]);
  EXPECT_EQ(next_vertex_in_id_set(rest, wanted), nullptr);

  std::span<const Vertex> all(vertices);
  EXPECT_EQ(next_vertex_in_id_set(all, VertexIdSet{}), nullptr);
  std::span<const Vertex> again(vertices);
  EXPECT_EQ(next_vertex_in_id_set(again, VertexIdSet{testing::id_filled(9)}), nullptr);
}

}  // namespace vertex_test
}  // namespace dravolumen::core
