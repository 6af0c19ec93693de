/*
 * Pins the JSON form of Merkle proofs and sibling lists in both directions: the exact text
 * written, the forms accepted and the exact message for each refused form. Input text goes through
 * `parsed` into a JSON tree and from there into the reader under test. Many refused inputs hold
 * several faults at once, so the expected message also fixes which check runs first. Messages are
 * compared as whole strings, so rewording one or reordering the checks in a reader fails here.
 */
#include "core/model/forms/merkle_json.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <string>
#include <string_view>

#include "core/codec/json.hpp"
#include "unit/core/test_support.hpp"

namespace dravolumen::core {
namespace merkle_json_test {

namespace bj = boost::json;
using testing::parsed;
using testing::repeated;

// A hash in JSON is an array of 32 numbers. The string includes its brackets, "[0,0,...,0]", so it
// can be spliced into a larger text as a complete value.
const std::string kZeros = repeated(32, "0");
const std::string kNines = repeated(32, "9");

MerkleHash filled(std::uint8_t byte) { return testing::id_filled(byte).bytes; }

// Success yields "(read)", which matches no expected message, so a text that is wrongly accepted
// shows up as an ordinary mismatch and the error of a successful result is never touched.
std::string siblings_error(std::string_view text) {
  auto read = deserialize_merkle_siblings_json(parsed(text));
  return read ? "(read)" : read.error().message;
}

std::string proof_error(std::string_view text) {
  auto read = merkle_proof_from_json_value(parsed(text));
  return read ? "(read)" : read.error().message;
}

TEST(MerkleProofJson, WrittenWithSortedMembersAndSidesAsNames) {
  // The two siblings differ in side and in bytes, so swapping the entries or pairing a side with
  // the wrong hash would change the text.
  const MerkleProof proof{testing::id_filled(9),
                          2,
                          3,
                          {{ProofSide::Right, filled(0)}, {ProofSide::Left, filled(9)}},
                          filled(0)};
  // Members come out sorted by name, not in the order of the struct, and each sibling is a
  // two-element array with the side first.
  EXPECT_EQ(json::serialize(merkle_proof_to_json_value(proof)),
            R"({"position":2,"root":)" + kZeros + R"(,"siblings":[["Right",)" + kZeros +
                R"(],["Left",)" + kNines + R"(]],"total_vertices":3,"vertex_id":)" + kNines + "}");
}

TEST(MerkleProofJson, GeneratedProofComesBackEqual) {
  std::vector<Vertex> vertices;
  for (std::uint64_t i = 0; i < 5; ++i) {
    // Only the timestamp differs between the five vertices, which is enough to give them different
    // content.
    vertices.push_back(Vertex::make(event::SessionStart{}, {}, std::nullopt, std::nullopt, {},
                                    Timestamp{1700000000000000000 + i}));
  }
  const MerkleHash root = *compute_merkle_root(vertices);
  const MerkleProof proof = *generate_merkle_proof(vertices, 4, root);
  // Five leaves shrink to 3, then 2, then 1 node, and the proof carries one sibling for each of
  // these three steps, even for index 4, the last leaf, which has no right neighbour.
  ASSERT_EQ(proof.siblings.size(), 3u);
  auto back =
      merkle_proof_from_json_value(parsed(json::serialize(merkle_proof_to_json_value(proof))));
  ASSERT_TRUE(back.has_value()) << back.error().message;
  EXPECT_EQ(*back, proof);
}

TEST(MerkleProofJson, ArrayFormOfExactlyFiveValues) {
  // The array form lists the values in the order of the struct: vertex_id, position,
  // total_vertices, siblings, root.
  auto five = merkle_proof_from_json_value(parsed("[" + kNines + ",0,1,[]," + kZeros + "]"));
  ASSERT_TRUE(five.has_value()) << five.error().message;
  EXPECT_EQ(five->vertex_id, testing::id_filled(9));
  EXPECT_EQ(five->total_vertices, 1u);
  EXPECT_TRUE(five->siblings.empty());

  // The count is reported as found, both for one element too few (4) and one too many (6). The -1
  // row has the right length, so there the element itself is refused.
  const std::pair<std::string, std::string> cases[] = {
      {"[]", "invalid length 0, expected struct MerkleProof with 5 elements"},
      {"[" + kNines + ",0,1,[]]", "invalid length 4, expected struct MerkleProof with 5 elements"},
      {"[" + kNines + ",0,1,[]," + kZeros + ",0]",
       "invalid length 6, expected struct MerkleProof with 5 elements"},
      {"[" + kNines + ",-1,1,[]," + kZeros + "]", "invalid value: integer `-1`, expected u64"},
      {R"("proof")", "invalid type: string \"proof\", expected struct MerkleProof"},
      {"null", "invalid type: null, expected struct MerkleProof"},
  };
  for (const auto& [text, message] : cases) EXPECT_EQ(proof_error(text), message) << text;
}

TEST(MerkleProofJson, ObjectFormChecksMembersByNameThenMissingInDeclarationOrder) {
  // The members are not in sorted order and `extra` is unknown; the first is allowed and the
  // second is ignored.
  const std::string full = R"({"vertex_id":)" + kNines + R"(,"position":0,"total_vertices":1,)" +
                           R"("siblings":[],"root":)" + kNines + R"(,"extra":[1,2]})";
  auto read = merkle_proof_from_json_value(parsed(full));
  ASSERT_TRUE(read.has_value()) << read.error().message;
  EXPECT_EQ(read->root, filled(9));

  // The first five rows each add one member and so name the next one missing. In the row with
  // `vertex_id` and `siblings` both wrong, `siblings` is reported: members are read by sorted
  // name, whatever their order in the text.
  const std::pair<std::string, std::string> cases[] = {
      {"{}", "missing field `vertex_id`"},
      {R"({"vertex_id":)" + kNines + "}", "missing field `position`"},
      {R"({"vertex_id":)" + kNines + R"(,"position":0})", "missing field `total_vertices`"},
      {R"({"vertex_id":)" + kNines + R"(,"position":0,"total_vertices":1})",
       "missing field `siblings`"},
      {R"({"vertex_id":)" + kNines + R"(,"position":0,"total_vertices":1,"siblings":[]})",
       "missing field `root`"},
      // A refused value is reported before any missing member; position is read before root.
      {R"({"root":5,"position":1.5})", "invalid type: floating point `1.5`, expected u64"},
      {R"({"vertex_id":"ab","siblings":{}})", "invalid type: map, expected a sequence"},
      {R"({"vertex_id":)" + repeated(31, "1") + "}",
       "invalid length 31, expected an array of length 32"},
  };
  for (const auto& [text, message] : cases) EXPECT_EQ(proof_error(text), message) << text;
}

TEST(MerkleSiblingsJson, AcceptedForms) {
  auto empty = deserialize_merkle_siblings_json(parsed("[]"));
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());

  // A side may be a bare name or a one-key map holding null, and both forms may be mixed within
  // one list.
  auto read = deserialize_merkle_siblings_json(
      parsed(R"([["Right",)" + kZeros + R"(],[{"Right":null},)" + kNines + R"(],[{"Left":null},)" +
             kZeros + R"(],["Left",)" + kNines + "]]"));
  ASSERT_TRUE(read.has_value()) << read.error().message;
  const MerkleSiblings expected{{ProofSide::Right, filled(0)},
                                {ProofSide::Right, filled(9)},
                                {ProofSide::Left, filled(0)},
                                {ProofSide::Left, filled(9)}};
  EXPECT_EQ(*read, expected);
}

TEST(MerkleSiblingsJson, RefusedEntriesInTheOrderOfTheChecks) {
  // Several rows need a trace. `["Up"]` is also too short, yet its side is reported.
  // `["Right",[0],9]` has three elements, but the short hash is reported first. In `[0,-1]` the
  // bad element comes before the short length. Inserting "1.0," at index 1, just after the
  // bracket, turns 31 elements into 32, so only the type of the first element is wrong there.
  const std::pair<std::string, std::string> cases[] = {
      {"{}", "invalid type: map, expected a sequence"},
      {"null", "invalid type: null, expected a sequence"},
      // The entry itself.
      {R"(["Right"])", "invalid type: string \"Right\", expected a tuple of size 2"},
      {"[5]", "invalid type: integer `5`, expected a tuple of size 2"},
      {"[[]]", "invalid length 0, expected a tuple of size 2"},
      // The side, checked before anything after it.
      {R"([["Up",)" + kZeros + "]]", "unknown variant `Up`, expected `Left` or `Right`"},
      {R"([["left",)" + kZeros + "]]", "unknown variant `left`, expected `Left` or `Right`"},
      {R"([["Up"]])", "unknown variant `Up`, expected `Left` or `Right`"},
      {R"([["Up",1,2]])", "unknown variant `Up`, expected `Left` or `Right`"},
      {R"([[{"Up":null},)" + kZeros + "]]", "unknown variant `Up`, expected `Left` or `Right`"},
      {R"([[{"Up":5},)" + kZeros + "]]", "unknown variant `Up`, expected `Left` or `Right`"},
      {R"([[{},)" + kZeros + "]]", "invalid value: map, expected map with a single key"},
      {R"([[{"Left":null,"Right":null},)" + kZeros + "]]",
       "invalid value: map, expected map with a single key"},
      {R"([[{"Right":0},)" + kZeros + "]]", "invalid type: integer `0`, expected unit"},
      {R"([[{"Right":"Right"},)" + kZeros + "]]", "invalid type: string \"Right\", expected unit"},
      {"[[1," + kZeros + "]]", "invalid type: integer `1`, expected string or map"},
      {"[[null," + kZeros + "]]", "invalid type: null, expected string or map"},
      {"[[[]," + kZeros + "]]", "invalid type: sequence, expected string or map"},
      // Side only.
      {R"([["Right"]])", "invalid length 1, expected a tuple of size 2"},
      // The hash, read before the entry's length is judged.
      {R"([["Right",)" + repeated(31, "0") + "]]",
       "invalid length 31, expected an array of length 32"},
      {R"([["Right",)" + repeated(33, "0") + "]]",
       "invalid length 33, expected fewer elements in array"},
      {R"([["Right",[256]]])", "invalid value: integer `256`, expected u8"},
      {R"([["Right",[0,-1]]])", "invalid value: integer `-1`, expected u8"},
      {R"([["Right",)" + repeated(31, "0").insert(1, "1.0,") + "]]",
       "invalid type: floating point `1.0`, expected u8"},
      {R"([["Right","00"]])", "invalid type: string \"00\", expected an array of length 32"},
      {R"([["Right",[0],9]])", "invalid length 1, expected an array of length 32"},
      // A third element.
      {R"([["Right",)" + kZeros + ",null]]", "invalid length 3, expected fewer elements in array"},
      // The first bad entry decides.
      {R"([["Left",)" + kZeros + R"(],["Down",)" + kZeros + R"(],[]])",
       "unknown variant `Down`, expected `Left` or `Right`"},
  };
  for (const auto& [text, message] : cases) EXPECT_EQ(siblings_error(text), message) << text;
}

}  // namespace merkle_json_test
}  // namespace dravolumen::core
