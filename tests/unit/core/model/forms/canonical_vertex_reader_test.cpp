/*
 * Checks that canonical vertex bytes read the same through two paths: the quick reader,
 * read_canonical_vertex_layout, which returns false for a layout it does not take, and the general
 * CBOR decoder, which serves as the reference. Helpers build a table of vertices that crosses
 * event kinds with metadata shapes, and the tests encode them with to_canonical_bytes and read
 * them back. Where the quick reader declines, vertex_from_canonical_bytes and
 * read_vertex_from_canonical_bytes must still give the general decoder's value or its exact error
 * text. One test carries a vertex and its two caches through a long run of reads, so there the
 * order of inputs matters.
 */
#include "core/model/forms/canonical_vertex_reader.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <random>

#include "core/codec/cbor_writer.hpp"
#include "core/model/forms/vertex_cbor_decode.hpp"
#include "unit/core/test_support.hpp"

namespace dravolumen::core {
namespace canonical_vertex_reader_test {

// The general reader alone, with the message vertex_from_canonical_bytes gives for its failures.
std::expected<Vertex, std::string> general_reading(ByteView bytes) {
  CborDecoder decoder(bytes);
  CborResult<Vertex> vertex = decode_vertex_cbor(decoder);
  // Leftover input becomes an error in the same result object, so that it takes the same route to
  // a message as a decoding failure. The position is where the vertex ended, not the end of the
  // input.
  if (vertex && !decoder.at_end()) {
    vertex = std::unexpected(CborDecodeError::semantic("trailing bytes after vertex", decoder.position()));
  }
  if (!vertex) {
    // The text passes through CoreError because the tests compare whole messages, including
    // whatever error::Internal adds around it.
    const CoreError error(error::Internal{"Failed to deserialize vertex: " + vertex.error().render()});
    return std::unexpected(error.message());
  }
  return std::move(*vertex);
}

// The two overloads reduce both result types to one comparable string. A success becomes just
// "decoded", so equal texts say nothing about equal vertices; the tests compare the values
// separately.
std::string reading_text(const std::expected<Vertex, CoreError>& read) {
  return read ? "decoded" : read.error().message();
}
std::string reading_text(const std::expected<Vertex, std::string>& read) { return read ? "decoded" : read.error(); }

SliceId reader_slice_id() {
  SliceId id;
  // Sixteen different bytes, 0x00, 0x11, 0x22 up to 15 * 17 = 255, so a swapped or shifted byte
  // changes the id.
  for (std::uint8_t i = 0; i < 16; ++i) id.uuid.data[i] = static_cast<std::uint8_t>(i * 17);
  return id;
}

// Every kind with every nested variant, the optional schema both ways, numbers at their bounds.
std::vector<EventType> reader_event_kinds() {
  using namespace event;
  const SliceId slice = reader_slice_id();
  // An absent schema and an empty one are separate entries because they must stay distinct after
  // reading. The two long Custom texts pass the 23 bytes whose length fits into CBOR's initial
  // byte, so their heads need a further length byte. A new event kind or nested variant has to be
  // added here by hand to be tested.
  return {
      SessionStart{}, SessionEnd{outcome::Success{}}, SessionEnd{outcome::Failure{"disk full"}},
      SessionEnd{outcome::Timeout{}}, SessionEnd{outcome::Cancelled{}}, SessionEnd{outcome::Rollback{}},
      AgentJoin{role::Owner{}}, AgentJoin{role::Participant{}}, AgentJoin{role::Observer{}},
      AgentJoin{role::Custom{"auditor"}}, AgentLeave{leave::Normal{}}, AgentLeave{leave::Kicked{}},
      AgentLeave{leave::Disconnected{}}, AgentLeave{leave::Timeout{}}, AgentAction{"move"},
      DataCreate{std::nullopt}, DataCreate{std::string("")}, DataCreate{std::string("schema/v1")},
      DataModify{"patch"}, DataDelete{}, DataTransfer{Did("did:key:z6Mk")},
      SliceCheckout{slice, slice_mode::Copy{true}}, SliceCheckout{slice, slice_mode::Loan{false}},
      SliceCheckout{slice, slice_mode::Consignment{Did("did:key:c")}},
      SliceCheckout{slice, slice_mode::Escrow{std::numeric_limits<std::uint32_t>::max()}},
      SliceCheckout{slice, slice_mode::Waypoint{"spine-7"}}, SliceCheckout{slice, slice_mode::Transfer{Did("")}},
      SliceOperation{slice, "append"}, SliceResolve{slice, resolution::ReturnToOrigin{}},
      SliceResolve{slice, resolution::CommitToOrigin{}}, SliceResolve{slice, resolution::RouteToSpine{"main"}},
      SliceResolve{slice, resolution::Consumed{}}, GameEvent{"arena", "round_won"}, GameEvent{"", ""},
      ItemLoot{"sword"}, ItemDrop{}, ItemTransfer{Did("did:key:to")}, Combat{Did("did:key:anonymous"), "won"},
      Extraction{true}, Extraction{false}, ExperimentStart{"protocol-9"}, Observation{"microscope"},
      Analysis{"regression"}, Result{255}, Result{0}, DocumentEdit{"insert \xe2\x82\xac"}, CommentAdd{},
      ApprovalGrant{}, ApprovalRevoke{}, TrustIssuerRegistered{"fp", "gate-a"},
      KeyExchangeCompleted{"local", "remote", "x25519"}, FamilyEnrollment{"family", "gate", 7},
      MeshJoin{"gate", "mesh"}, MeshLeave{"gate", "mesh", mesh_leave::Graceful{}},
      MeshLeave{"gate", "mesh", mesh_leave::Disconnected{}}, MeshLeave{"gate", "mesh", mesh_leave::Evicted{}},
      MeshLeave{"gate", "mesh", mesh_leave::TrustRevoked{}},
      Custom{"a domain name longer than twenty-three bytes", "an event name longer than twenty-three bytes"},
  };
}

// A value nested `depth` arrays deep.
MetadataValue nested_arrays(int depth) {
  MetadataValue value(std::int64_t{1});
  // Each turn wraps the value so far in a one-element array: depth 0 gives 1, depth 2 gives [[1]].
  for (int i = 0; i < depth; ++i) value = MetadataValue(MetadataArray{std::move(value)});
  return value;
}

// The metadata shapes: none, the typical two entries, every variant at its bounds, nesting.
std::vector<Metadata> reader_metadata_shapes() {
  Metadata typical{{"score", MetadataValue(std::int64_t{7})}, {"zone", MetadataValue("north")}};
  Metadata every;
  every.emplace("null", MetadataNull{});
  every.emplace("bool", true);
  every.emplace("int_min", std::numeric_limits<std::int64_t>::min());
  every.emplace("int_max", std::numeric_limits<std::int64_t>::max());
  // CBOR stores a negative number as -1 - n, so -24 has n = 23, the last value that fits into the
  // initial byte.
  every.emplace("int_small", std::int64_t{-24});
  // The next three values differ in the precision they need: 1.5 is exact in half precision,
  // 100000.0 is beyond half's largest 65504 but exact in single, and 0.1 is exact in neither.
  every.emplace("half", 1.5);
  every.emplace("single", 100000.0);
  every.emplace("double", 0.1);
  every.emplace("neg_zero", -0.0);
  // The tests compare vertices holding this value with ==, so they rely on a vertex equality that
  // takes NaN as equal to NaN, unlike the built-in comparison of doubles.
  every.emplace("nan", std::numeric_limits<double>::quiet_NaN());
  every.emplace("text", "\xe2\x82\xac uro");
  every.emplace("bytes", Bytes{0, 1, 0xff});
  every.emplace("empty_array", MetadataArray{});
  every.emplace("object", MetadataObject{{"", MetadataValue(MetadataNull{})},
                                         {"n", MetadataValue(MetadataArray{MetadataValue("x"), MetadataValue(false)})},
                                         {"z", MetadataValue(MetadataObject{})}});
  every.emplace(std::string("key longer than twenty-three bytes \xc3\xa9"), MetadataValue(std::int64_t{300}));
  Metadata gate{{"source_gate", MetadataValue("gate-a")}};
  // Depth decides the path: the quick reader takes 60 levels, declines 100 that the general reader
  // still reads, and at 200 both refuse. The three depths in these tests belong together if a
  // nesting limit changes.
  Metadata deep{{"deep", nested_arrays(60)}};
  return {Metadata{}, typical, every, gate, deep};
}

// Vertices of every kind and metadata shape, with and without agent, payload and parents (ids
// with small and large bytes), as the canonical writer encodes them.
std::vector<Vertex> reader_vertices() {
  std::vector<Vertex> out;
  const std::vector<Metadata> shapes = reader_metadata_shapes();
  // One counter drives the optional parts through different moduli, so their combinations shift
  // from vertex to vertex. For n = 1 there is one parent filled with byte 37, the odd agent, a
  // payload of size 1000003 and the timestamp 1000000007; n = 0 has no parent, agent or payload
  // and the largest timestamp.
  std::size_t n = 0;
  for (const EventType& event : reader_event_kinds()) {
    for (const Metadata& metadata : shapes) {
      std::vector<VertexId> parents;
      for (std::size_t p = 0; p < n % 3; ++p) {
        // The cast wraps modulo 256, which brings small bytes back: n = 7 gives 259, stored as 3.
        parents.push_back(testing::id_filled(static_cast<std::uint8_t>(n * 37 + p)));
      }
      std::optional<Did> agent;
      if (n % 4 != 0) agent = Did(n % 2 ? "did:key:odd" : "did:key:even");
      std::optional<PayloadRef> payload;
      // With five metadata shapes, n % 5 is also the index of the shape, so the vertices without a
      // payload are those with empty metadata. Adding a shape changes that pairing.
      if (n % 5 != 0) payload = PayloadRef{testing::id_filled(static_cast<std::uint8_t>(n)).bytes, n * 1'000'003};
      const Timestamp at{n % 7 == 0 ? std::numeric_limits<std::uint64_t>::max() : n * 1'000'000'007};
      out.push_back(Vertex::make(event, std::move(parents), std::move(agent), payload, metadata, at));
      ++n;
    }
  }
  return out;
}

TEST(CanonicalVertexReader, ReadsEveryKindAndMetadataShapeAsTheGeneralReaderDoes) {
  for (const Vertex& original : reader_vertices()) {
    const SharedBytes bytes = *original.to_canonical_bytes();
    const std::string what = std::string(event_type_variant_name(original.event_type)) + " with " +
                             std::to_string(original.metadata.size()) + " metadata entries";
    Vertex fast;
    // An assertion rather than an expectation, since the comparisons below need a filled vertex.
    ASSERT_TRUE(read_canonical_vertex_layout(*bytes, fast, nullptr)) << what;
    auto general = general_reading(*bytes);
    ASSERT_TRUE(general.has_value()) << what << ": " << general.error();
    EXPECT_EQ(fast, *general) << what;
    // Comparing with the original as well catches a mistake that both readers share.
    EXPECT_EQ(fast, original) << what;
    EXPECT_FALSE(fast.cached_id()) << what;
  }
}

TEST(CanonicalVertexReader, OneReusedVertexTakesEachVertexWholeAndSharesRecentAgents) {
  // Read in turn into one vertex, so that every field of one kind or shape is overwritten by
  // the next: the table's order changes kind, metadata, agent, payload and parents each time,
  // and each vertex is followed by one repeating its event and metadata bytes, and by one the
  // quick reader declines.
  std::vector<Vertex> vertices;
  for (const Vertex& v : reader_vertices()) {
    vertices.push_back(v);
    Vertex repeat = v;
    // Flipping the lowest bit gives a different timestamp without overflow, even for the largest
    // value in the table.
    repeat.timestamp.nanos ^= 1;
    // 24 is the smallest unsigned integer that CBOR cannot hold in the initial byte.
    repeat.parents.push_back(testing::id_filled(24));
    vertices.push_back(repeat);
    if (vertices.size() % 10 == 2) {
      vertices.push_back(Vertex::make(event::SessionStart{}, {}, std::nullopt, std::nullopt,
                                      Metadata{{"deep", nested_arrays(100)}}, Timestamp{3}));
    }
  }
  // Key sets that interleave with the one read before them: held keys below, between and past
  // the new ones, a map shrinking to one key past all it held, and a large map read over a small
  // one and back.
  auto keyed = [](const std::vector<std::string>& keys) {
    Metadata metadata;
    // Each value is derived from its key, so a value left under the wrong key breaks the
    // comparison.
    for (const std::string& key : keys) metadata.insert_or_assign(key, MetadataValue(key + "-value"));
    return Vertex::make(event::SessionStart{}, {}, std::nullopt, std::nullopt, std::move(metadata), Timestamp{5});
  };
  for (const auto& keys : std::vector<std::vector<std::string>>{
           {"a", "c", "e"}, {"b", "c", "d", "f"}, {"a", "b", "c", "d", "e", "f"}, {"c"}, {"z"}, {"a", "z"}, {"b"}}) {
    vertices.push_back(keyed(keys));
  }
  Metadata many;
  // The 300 entries need a two-byte count in the map head. Reading {"k150", "zz"} next must drop
  // 299 of them, turn k150 from a number into a text and add a key past the rest.
  for (int i = 0; i < 300; ++i) many.insert_or_assign("k" + std::to_string(i), MetadataValue(std::int64_t{i}));
  vertices.push_back(Vertex::make(event::SessionStart{}, {}, std::nullopt, std::nullopt, many, Timestamp{6}));
  vertices.push_back(keyed({"k150", "zz"}));
  vertices.push_back(Vertex::make(event::SessionStart{}, {}, std::nullopt, std::nullopt, many, Timestamp{7}));
  std::vector<SharedBytes> kept;  // the inputs stay alive while their parts are held
  Vertex reused;
  // Put in before the first read, so that the run starts from a vertex already in use rather than
  // a fresh one.
  reused.signature = Signature(Bytes{1, 2, 3});
  // Both caches live outside the loop, since sharing between reads is what is tested. They and the
  // vertex are declared after the inputs and so are destroyed before them.
  RecentDids agents;
  HeldVertexParts held;
  const char* odd_text = nullptr;
  for (const Vertex& original : vertices) {
    const SharedBytes bytes = kept.emplace_back(*original.to_canonical_bytes());
    ASSERT_TRUE(read_vertex_from_canonical_bytes(*bytes, reused, &agents, &held).has_value());
    // The run stops at the first mismatch because later reads build on the state this one left.
    ASSERT_EQ(reused, original) << event_type_variant_name(original.event_type);
    if (reused.agent && reused.agent->view() == "did:key:odd") {
      if (odd_text == nullptr) odd_text = reused.agent->view().data();
      // EXPECT_EQ on two character pointers compares addresses, not characters. The address must
      // hold although vertices with another agent or none come in between.
      EXPECT_EQ(reused.agent->view().data(), odd_text) << "one text for the agent's every vertex";
    }
  }
  // Guards against the address check never having run.
  EXPECT_NE(odd_text, nullptr);
}

TEST(CanonicalVertexReader, DeclinesWhatTheWriterDoesNotWriteAndTheGeneralReaderStillReads) {
  Bytes unordered;
  {
    CborWriter w;
    // The six keys stand in the canonical order with shortest heads, so the swapped metadata keys
    // are the one departure from the layout.
    w.map_head(6);
    w.text("parents");
    w.array_head(0);
    w.text("timestamp");
    w.uint(5);
    w.text("agent");
    w.null();
    w.text("event_type");
    w.text("SessionStart");
    w.text("payload");
    w.null();
    w.text("metadata");
    w.map_head(2);
    w.text("b");
    w.text("Null");
    w.text("a");  // out of order: the general reader's rule applies
    w.text("Null");
    unordered = w.to_bytes();
  }
  const Vertex deep = Vertex::make(event::SessionStart{}, {}, std::nullopt, std::nullopt,
                                   Metadata{{"deep", nested_arrays(100)}}, Timestamp{1});
  // The first star opens the result and the second the shared bytes, giving a separate copy that
  // can be edited.
  Bytes non_shortest = **Vertex::make(event::Result{7}, {}, std::nullopt, std::nullopt, {}, Timestamp{1})
                             .to_canonical_bytes();
  // The timestamp 1 written as 0x1b and eight bytes instead of one byte.
  const Bytes one = {0x69, 't', 'i', 'm', 'e', 's', 't', 'a', 'm', 'p', 0x01};
  auto at = std::search(non_shortest.begin(), non_shortest.end(), one.begin(), one.end());
  ASSERT_NE(at, non_shortest.end());
  const Bytes wide = {0x1b, 0, 0, 0, 0, 0, 0, 0, 1};
  // The pattern is one head byte, nine letters and the value, so the value is at offset 10. One
  // byte is replaced by nine; the enclosing map needs no change because its head counts entries,
  // not bytes. The iterator is reassigned because erase invalidates the old one.
  at = non_shortest.erase(at + 10);
  non_shortest.insert(at, wide.begin(), wide.end());

  for (const Bytes& bytes : {unordered, **deep.to_canonical_bytes()}) {
    Vertex fast;
    EXPECT_FALSE(read_canonical_vertex_layout(bytes, fast, nullptr));
    auto general = general_reading(bytes);
    auto read = vertex_from_canonical_bytes(bytes);
    ASSERT_TRUE(general.has_value()) << general.error();
    ASSERT_TRUE(read.has_value()) << read.error().message();
    EXPECT_EQ(*read, *general);
  }
  // A form the writer does not use but that reads to the same value may be taken by either.
  auto read = vertex_from_canonical_bytes(non_shortest);
  ASSERT_TRUE(read.has_value()) << read.error().message();
  EXPECT_EQ(read->timestamp.nanos, 1u);
  EXPECT_EQ(*read, *general_reading(non_shortest));
}

TEST(CanonicalVertexReader, BrokenBytesFailWithTheGeneralReadersText) {
  // Texts the writer copies as they are but no reader takes, and every cut and byte change of
  // canonical vertices: the quick reader declines each, so the failure is the general reader's.
  const Vertex typical = Vertex::make(event::GameEvent{"arena", "round_won"}, {testing::id_filled(200)},
                                      Did("did:key:z6Mkexample"), PayloadRef{testing::id_filled(3).bytes, 9},
                                      Metadata{{"score", MetadataValue(std::int64_t{7})}, {"zone", MetadataValue("n")}},
                                      Timestamp{1'700'000'000'000'000'000ULL});
  std::vector<Bytes> broken;
  // In order: a byte that never occurs in UTF-8, a lead byte without its continuation, an encoded
  // surrogate as a key, a lone continuation byte, and nesting too deep for either reader.
  for (const Vertex& bad : {
           Vertex::make(event::SessionStart{}, {}, Did("did:\xff"), std::nullopt, {}, Timestamp{1}),
           Vertex::make(event::GameEvent{"g", "\xc3"}, {}, std::nullopt, std::nullopt, {}, Timestamp{1}),
           Vertex::make(event::SessionStart{}, {}, std::nullopt, std::nullopt,
                        Metadata{{"\xed\xa0\x80", MetadataValue(true)}}, Timestamp{1}),
           Vertex::make(event::SessionStart{}, {}, std::nullopt, std::nullopt,
                        Metadata{{"k", MetadataValue(std::string("\x80"))}}, Timestamp{1}),
           Vertex::make(event::SessionStart{}, {}, std::nullopt, std::nullopt,
                        Metadata{{"deep", nested_arrays(200)}}, Timestamp{1}),
       }) {
    broken.push_back(**bad.to_canonical_bytes());
  }
  const Bytes whole = **typical.to_canonical_bytes();
  // Starts at 0, so the empty input is included, and stops before the full length, which would
  // decode.
  for (std::size_t cut = 0; cut < whole.size(); ++cut) broken.emplace_back(whole.begin(), whole.begin() + cut);
  Bytes trailing = whole;
  // 0xf6 is CBOR's null, a complete item of its own, so the vertex decodes and only the
  // end-of-input check can object.
  trailing.push_back(0xf6);
  broken.push_back(trailing);
  // A fixed seed repeats the same changes on each run, so a failure can be reproduced.
  std::mt19937 random(14);
  for (int i = 0; i < 2000; ++i) {
    Bytes mutated = whole;
    // The right side of an assignment is evaluated first, so the new byte is drawn before its
    // position. It may equal the old byte or still be valid, so some of these inputs decode.
    mutated[random() % mutated.size()] = static_cast<std::uint8_t>(random());
    broken.push_back(mutated);
  }

  std::size_t failures = 0;
  for (const Bytes& bytes : broken) {
    const std::string general = reading_text(general_reading(bytes));
    EXPECT_EQ(reading_text(vertex_from_canonical_bytes(bytes)), general);
    // Starts out filled with another vertex, so the comparison in the success branch would show
    // fields left over from it.
    Vertex reused = typical;
    auto read = read_vertex_from_canonical_bytes(bytes, reused, nullptr);
    EXPECT_EQ(read ? "decoded" : read.error().message(), general);
    // The quick reader has to be at least as strict as the general one: if it accepted such bytes,
    // the failure and its text would be lost.
    if (general != "decoded") {
      ++failures;
      Vertex fast;
      EXPECT_FALSE(read_canonical_vertex_layout(bytes, fast, nullptr)) << general;
    } else {
      EXPECT_EQ(reused, *general_reading(bytes));
    }
  }
  EXPECT_GT(failures, whole.size());  // every cut fails, and most changes do
}

}  // namespace canonical_vertex_reader_test
}  // namespace dravolumen::core
