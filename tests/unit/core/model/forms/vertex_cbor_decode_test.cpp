/*
 * Pins the reading of vertices from their stored CBOR bytes, and of the event kinds and nested
 * enums inside them. Inputs are either canonical encodings of real vertices or byte strings put
 * together by hand from small builders, and results are compared by value, by exact error text or
 * by byte offset. vertex_from_canonical_bytes demands that the input ends with the vertex and puts
 * a fixed prefix before each failure; the decode functions below it work on a CborDecoder, leave
 * it just after the item they read and report failures without the prefix. Further tests cover
 * truncation, the nesting budget, oversized counts and randomly mutated input.
 */
#include "core/model/forms/vertex_cbor_decode.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <set>

#include "core/codec/cbor_writer.hpp"
#include "core/model/forms/event_type_cbor_decode.hpp"
#include "core/model/forms/vertex_compact.hpp"
#include "unit/core/test_support.hpp"

namespace dravolumen::core {
namespace vertex_cbor_decode_test {

using testing::hex_bytes;

// Small builders for hand-made CBOR: raw hex, text and byte strings, concatenation.
Bytes H(std::string_view hex) { return hex_bytes(hex); }
// Writes one definite-length text string, head included: T("ab") is 62 61 62. Names shorter than
// 24 bytes have a one-byte head, which the hand-counted offsets in the tests rely on.
Bytes T(std::string_view text) {
  CborWriter w;
  w.text(text);
  return w.to_bytes();
}
// The same characters as T but as a byte string, so only the head differs: B("gate") is 44 67 61
// 74 65. Names of fields and variants may be given in this form, while string values may not.
Bytes B(std::string_view text) {
  CborWriter w;
  w.bytes(ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  return w.to_bytes();
}
// Parts are joined as they are. Nothing checks that the count in a head such as a3 matches the
// entries that follow, so a case has to get it right by hand, or wrong on purpose.
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
// The hex is decoded once and then appended n times. repeat("81", 300) is 300 heads that each open
// a one-element array, and so a nest 300 deep.
Bytes repeat(std::string_view hex, std::size_t n) {
  const Bytes one = H(hex);
  Bytes out;
  for (std::size_t i = 0; i < n; ++i) out.insert(out.end(), one.begin(), one.end());
  return out;
}
// The one-entry map {name: content}, as an event kind or nested enum is written.
Bytes entry(std::string_view name, const Bytes& content) { return cat({H("a1"), T(name), content}); }
// Head 50 announces a byte string of 16 bytes. The digits must stay the same as in slice_id(), or
// the decoded events no longer equal the expected ones.
Bytes slice_id_bytes() { return H("50 00112233445566778899aabbccddeeff"); }
SliceId slice_id() {
  SliceId id;
  const Bytes b = H("00112233445566778899aabbccddeeff");
  // Copies exactly 16 bytes, the size of a UUID, over the whole of the id.
  std::copy(b.begin(), b.end(), id.uuid.data);
  return id;
}

// A vertex map holding the required entries around a raw "event_type" value.
Bytes vertex_with_event(const Bytes& event) {
  // The event comes last and is inserted raw, so it may be malformed, and the end of the event is
  // the end of the whole input. The event starts at offset 32: 1 for the head, 8 + 1 for parents,
  // 10 + 1 for timestamp and 11 for the key.
  return cat({H("a3"), T("parents"), H("80"), T("timestamp"), H("00"), T("event_type"), event});
}

// Decodes the event alone, so an offset in a rendered error counts from the first byte of the
// event and not from the start of a vertex. A success gives "decoded", which no expected text
// equals.
std::string render_event_failure(const Bytes& bytes) {
  CborDecoder decoder(bytes);
  CborResult<EventType> event = decode_event_type_cbor(decoder);
  return event ? "decoded" : event.error().render();
}

// The rendered form of an error that carries no offset. The message is inserted as given, while
// real rendering escapes quotes, so a case whose message contains quotes must already write them
// as \".
std::string semantic(std::string_view message) { return "Semantic(None, \"" + std::string(message) + "\")"; }

// Builds the list from the names of the variant type itself, so the expected text for an unknown
// event kind follows the type when a kind is added.
std::string name_list(std::span<const std::string_view> names) {
  std::string out = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    out += "`" + std::string(names[i]) + "`";
  }
  return out;
}

using testing::child_example;
using testing::genesis_example;

// Every kind with every nested variant, and both values of the optional schema.
std::vector<EventType> every_event_kind() {
  using namespace event;
  // A new event kind must be added here: the round-trip test compares the kinds found in this list
  // with the size of the variant. Nested variants have no such count, so a missing one goes
  // unnoticed. DataCreate appears with no schema, an empty one and a filled one, because absent
  // and empty must stay apart. The list also supplies the seeds for the mutation test.
  std::vector<EventType> all = {
      SessionStart{},
      SessionEnd{outcome::Success{}},
      SessionEnd{outcome::Failure{"disk \"full\"\n"}},
      SessionEnd{outcome::Timeout{}},
      SessionEnd{outcome::Cancelled{}},
      SessionEnd{outcome::Rollback{}},
      AgentJoin{role::Owner{}},
      AgentJoin{role::Participant{}},
      AgentJoin{role::Observer{}},
      AgentJoin{role::Custom{"auditor"}},
      AgentLeave{leave::Normal{}},
      AgentLeave{leave::Kicked{}},
      AgentLeave{leave::Disconnected{}},
      AgentLeave{leave::Timeout{}},
      AgentAction{"move"},
      DataCreate{std::nullopt},
      DataCreate{std::string("")},
      DataCreate{std::string("schema/v1")},
      DataModify{"patch"},
      DataDelete{},
      DataTransfer{Did("did:key:z6Mk")},
      SliceCheckout{slice_id(), slice_mode::Copy{true}},
      SliceCheckout{slice_id(), slice_mode::Loan{false}},
      SliceCheckout{slice_id(), slice_mode::Consignment{Did("did:key:c")}},
      SliceCheckout{slice_id(), slice_mode::Escrow{4294967295u}},
      SliceCheckout{slice_id(), slice_mode::Waypoint{"spine-7"}},
      SliceCheckout{slice_id(), slice_mode::Transfer{Did("")}},
      SliceOperation{slice_id(), "append"},
      SliceResolve{slice_id(), resolution::ReturnToOrigin{}},
      SliceResolve{slice_id(), resolution::CommitToOrigin{}},
      SliceResolve{slice_id(), resolution::RouteToSpine{"main"}},
      SliceResolve{slice_id(), resolution::Consumed{}},
      GameEvent{"chess", "checkmate"},
      ItemLoot{"sword"},
      ItemDrop{},
      ItemTransfer{Did("did:key:to")},
      Combat{Did("did:key:anonymous"), "won"},
      Extraction{true},
      Extraction{false},
      ExperimentStart{"protocol-9"},
      Observation{"microscope"},
      Analysis{"regression"},
      Result{255},
      Result{0},
      DocumentEdit{"insert"},
      CommentAdd{},
      ApprovalGrant{},
      ApprovalRevoke{},
      TrustIssuerRegistered{"fp", "gate-a"},
      KeyExchangeCompleted{"local", "remote", "x25519"},
      FamilyEnrollment{"family", "gate", 7},
      MeshJoin{"gate", "mesh"},
      MeshLeave{"gate", "mesh", mesh_leave::Graceful{}},
      MeshLeave{"gate", "mesh", mesh_leave::Disconnected{}},
      MeshLeave{"gate", "mesh", mesh_leave::Evicted{}},
      MeshLeave{"gate", "mesh", mesh_leave::TrustRevoked{}},
      Custom{"domain", "event"},
  };
  return all;
}

Metadata every_metadata_value() {
  // The keys are out of order and one is empty, which tests both the sorting of names and a
  // zero-length key.
  MetadataObject nested{{"z", MetadataValue(true)},
                        {"", MetadataValue(MetadataNull{})},
                        {"n", MetadataValue(MetadataArray{MetadataValue(std::int64_t{-1}), MetadataValue("x")})}};
  Metadata metadata;
  metadata.emplace("null", MetadataNull{});
  metadata.emplace("bool", false);
  metadata.emplace("int_min", std::numeric_limits<std::int64_t>::min());
  metadata.emplace("int_max", std::numeric_limits<std::int64_t>::max());
  // The next three numbers differ in the narrowest float that holds them without loss: 1.5 fits 16
  // bits, 100000.0 is above the 16-bit maximum of 65504 but fits 32, and 0.1 needs the full 64.
  metadata.emplace("half", 1.5);
  metadata.emplace("single", 100000.0);
  metadata.emplace("double", 0.1);
  metadata.emplace("neg_zero", -0.0);
  metadata.emplace("inf", -std::numeric_limits<double>::infinity());
  // Vertices with this metadata are compared with EXPECT_EQ, which works only as long as the
  // comparison of metadata values holds two NaNs equal.
  metadata.emplace("nan", std::numeric_limits<double>::quiet_NaN());
  metadata.emplace("text", "\xe2\x82\xac uro");
  metadata.emplace("bytes", Bytes{0, 1, 0xff});
  metadata.emplace("empty_array", MetadataArray{});
  metadata.emplace("object", nested);
  return metadata;
}

// ---------------------------------------------------------------------------------------------

TEST(VertexFromCanonicalBytes, ListedExamplesDecodeToEqualVerticesWithTheSameIds) {
  Vertex genesis = genesis_example();
  // Computing the id also leaves the canonical bytes in the vertex's cache, which the size checks
  // below read. The genesis vertex goes first because the child names its id as parent.
  const VertexId genesis_id = *genesis.compute_id();
  Vertex child = child_example(genesis_id);
  const VertexId child_id = *child.compute_id();
  // The 96 bytes add up as 1 for the map head, 9 for parents, 19 for timestamp, 24 for agent, 24
  // for event_type, 9 for a null payload and 10 for empty metadata.
  ASSERT_EQ(genesis.cached_canonical_bytes()->size(), 96u);
  ASSERT_EQ(child.cached_canonical_bytes()->size(), 235u);

  for (Vertex* original : {&genesis, &child}) {
    auto decoded = vertex_from_canonical_bytes(*original->cached_canonical_bytes());
    ASSERT_TRUE(decoded.has_value()) << decoded.error().message();
    EXPECT_EQ(*decoded, *original);
    // Decoding fills in neither the id nor the bytes, so a caller who needs them has to have them
    // computed. The signature is empty because the canonical bytes do not contain it.
    EXPECT_FALSE(decoded->cached_id());
    EXPECT_FALSE(decoded->cached_canonical_bytes());
    EXPECT_FALSE(decoded->signature);
    // Encoding the decoded vertex again must give the same bytes, since the id is derived from
    // them.
    EXPECT_EQ(**decoded->to_canonical_bytes(), *original->cached_canonical_bytes());
  }
  // The ids are written out as fixed text, so a change to the encoding that still round-trips is
  // caught here, where comparing encoder with decoder would not show it.
  EXPECT_EQ(vertex_from_canonical_bytes(*genesis.cached_canonical_bytes())->compute_id()->to_hex(),
            "ef18b971f3b53de6b3bd149d9341571f4fb3aaf21e6cf98c642e23db5ee42853");
  EXPECT_EQ(*vertex_from_canonical_bytes(*child.cached_canonical_bytes())->compute_id(), child_id);
  EXPECT_EQ(child_id.to_hex(), "36d23b0a64f8796f7b58466ff08c14e86706282242c832f75ed966171d5de009");
}

TEST(VertexFromCanonicalBytes, EveryKindAndNestedVariantRoundTrips) {
  // Collects the index of each kind that was tried, so that the last check can tell whether the
  // list covers the whole variant.
  std::set<std::size_t> kinds;
  const Metadata metadata = every_metadata_value();
  for (const EventType& event : every_event_kind()) {
    kinds.insert(event.index());
    // One parent id appears twice, which checks that parents keep their order and their
    // duplicates. The payload size and the timestamp are both 2^64 - 1, the top of the unsigned
    // range.
    Vertex v = Vertex::make(event, {testing::id_filled(0), testing::id_filled(0xff), testing::id_filled(0)},
                            Did("did:key:agent"), PayloadRef{testing::id_filled(24).bytes, ~0ULL}, metadata,
                            Timestamp{std::numeric_limits<std::uint64_t>::max()});
    const SharedBytes bytes = *v.to_canonical_bytes();
    auto decoded = vertex_from_canonical_bytes(*bytes);
    ASSERT_TRUE(decoded.has_value()) << event_type_variant_name(event) << ": " << decoded.error().message();
    EXPECT_EQ(*decoded, v) << event_type_variant_name(event);
    EXPECT_EQ(**decoded->to_canonical_bytes(), *bytes) << event_type_variant_name(event);
  }
  // Fails when a kind is added to EventType without an example in every_event_kind().
  EXPECT_EQ(kinds.size(), std::variant_size_v<EventType>);
}

TEST(VertexFromCanonicalBytes, AcceptsTheFreedomsOfCborBeyondTheCanonicalForm) {
  const Vertex expected = genesis_example();
  // The six entries of the genesis vertex in another order, with the map head still giving their
  // exact count.
  const Bytes reordered = cat({H("a6"), T("metadata"), H("a0"), T("payload"), H("f6"), T("event_type"),
                               T("SessionStart"), T("agent"), T("did:key:anonymous"), T("timestamp"),
                               H("1b 17979cfe362a0000"), T("parents"), H("80")});
  // The same vertex in loose spelling: a tag before the map, a map and an empty array of
  // indefinite length, a key as a byte string, a tagged key, the timestamp as a bignum (c2 48 and
  // eight bytes), the agent in chunks of 8 and 9 characters, and undefined for the payload. "hash"
  // is not a vertex field, so its value, a map with an array as key, is skipped whole. The
  // metadata entry is left out and reads as empty.
  const Bytes loose = cat({H("d9d9f7 bf"), B("parents"), H("9f ff"), H("d8 20"), T("timestamp"),
                           H("c2 48 17979cfe362a0000"), T("agent"), H("7f 68"), Bytes{'d', 'i', 'd', ':', 'k', 'e', 'y', ':'},
                           H("69"), Bytes{'a', 'n', 'o', 'n', 'y', 'm', 'o', 'u', 's'}, H("ff"), T("hash"),
                           H("a1 80 9f bf ff ff"), T("event_type"), H("c6"), T("SessionStart"), T("payload"), H("f7"),
                           H("ff")});
  for (const Bytes& bytes : {reordered, loose}) {
    auto decoded = vertex_from_canonical_bytes(bytes);
    ASSERT_TRUE(decoded.has_value()) << decoded.error().message();
    EXPECT_EQ(*decoded, expected);
  }

  // Optional fields left out take their defaults; a signature entry is read.
  Bytes signature(64, 0xab);
  // Only parents, timestamp and event_type are required; agent and payload come out absent and
  // metadata empty.
  auto minimal = vertex_from_canonical_bytes(
      cat({H("a4"), T("timestamp"), H("05"), T("event_type"), T("DataDelete"), T("parents"),
           H("81 5820"), Bytes(32, 7), T("signature"), H("5840"), signature}));
  ASSERT_TRUE(minimal.has_value()) << minimal.error().message();
  EXPECT_EQ(minimal->parents, std::vector<VertexId>{testing::id_filled(7)});
  EXPECT_EQ(minimal->timestamp.nanos, 5u);
  EXPECT_FALSE(minimal->agent);
  EXPECT_FALSE(minimal->payload);
  EXPECT_TRUE(minimal->metadata.empty());
  ASSERT_TRUE(minimal->signature);
  EXPECT_EQ(minimal->signature->bytes(), signature);

  // A signature as an array of integers; a payload map with its keys in any order; ids of
  // indefinite length holding exactly 32 bytes, their closing break consumed.
  auto other_forms = vertex_from_canonical_bytes(
      cat({H("a5"), T("parents"), H("82 9f"), Bytes(32, 9), H("ff 5f 50"), Bytes(16, 8), H("50"), Bytes(16, 8),
           H("ff"), T("timestamp"), H("00"), T("event_type"), T("ItemDrop"), T("signature"), H("83 01 18ff 00"),
           T("payload"), H("a3"), T("size"), H("19 0400"), T("x"), H("f6"), T("hash"), H("58 20"), Bytes(32, 9)}));
  ASSERT_TRUE(other_forms.has_value()) << other_forms.error().message();
  // The first id is an array of 32 items: each byte 09 is by itself the CBOR integer 9. The second
  // is a byte string in two chunks of 16. Both count as 32 bytes.
  EXPECT_EQ(other_forms->parents, (std::vector<VertexId>{testing::id_filled(9), testing::id_filled(8)}));
  // 83 01 18ff 00 is an array of the integers 1, 255 and 0. Three bytes are accepted, so the
  // reader does not hold a signature to a fixed length.
  EXPECT_EQ(other_forms->signature->bytes(), (Bytes{1, 0xff, 0}));
  // 19 0400 is 1024. The unknown key "x" between size and hash is skipped.
  EXPECT_EQ(other_forms->payload, (PayloadRef{testing::id_filled(9).bytes, 1024}));
}

TEST(VertexFromCanonicalBytes, MetadataReadsEveryVariantAndKeepsTheLastOfRepeatedKeys) {
  // A repeated key keeps its last value, even when the second key is spelled in chunks: k is first
  // 1 and then 24 hex, which is -1 - 4 = -5. The same holds for x inside the Object. For `i`, tag
  // c3 means -1 - n with n = 2^63 - 1, which gives -2^63, the lowest Int.
  const Bytes bytes = cat(
      {H("a4"), T("parents"), H("80"), T("timestamp"), H("00"), T("event_type"), T("SessionStart"),
       T("metadata"), H("bf"),
       T("k"), entry("Int", H("01")),
       H("7f 61 6b ff"), entry("Int", H("24")),  // the same key in chunks, read last
       T("f"), entry("Float", H("fa 47c35000")),
       T("b"), entry("Bytes", H("5f 41 01 41 02 ff")),
       T("a"), entry("Bytes", H("82 01 02")),
       T("o"), entry("Object", cat({H("bf"), T("x"), T("Null"), T("x"), entry("Bool", H("f5")), H("ff")})),
       T("l"), entry("Array", cat({H("9f"), entry("String", H("7f 61 61 61 62 ff")), H("d8 20"), T("Null"), H("ff")})),
       T("n"), H("d8 20"), T("Null"),
       T("i"), entry("Int", H("c3 48 7fffffffffffffff")),
       H("ff")});
  auto decoded = vertex_from_canonical_bytes(bytes);
  ASSERT_TRUE(decoded.has_value()) << decoded.error().message();
  const Metadata expected = {
      {"k", MetadataValue(std::int64_t{-5})},
      {"f", MetadataValue(100000.0)},
      {"b", MetadataValue(Bytes{1, 2})},
      {"a", MetadataValue(Bytes{1, 2})},
      {"o", MetadataValue(MetadataObject{{"x", MetadataValue(true)}})},
      {"l", MetadataValue(MetadataArray{MetadataValue("ab"), MetadataValue(MetadataNull{})})},
      {"n", MetadataValue(MetadataNull{})},
      {"i", MetadataValue(std::numeric_limits<std::int64_t>::min())},
  };
  EXPECT_EQ(decoded->metadata, expected);
}

TEST(VertexFromCanonicalBytes, FailuresOfTheVertexMapHaveTheirTexts) {
  // Head 98 1f opens an array of 31 items, and each byte 01 is one integer. The id is one element
  // short, with no bad element in it.
  const Bytes id31 = cat({H("98 1f"), Bytes(31, 1)});
  // 98 20 announces 32 items: first 19 0100, which is 256, and then 31 ones. The length is right,
  // so only the value can be refused.
  const Bytes id256 = cat({H("98 20 19 0100"), Bytes(31, 1)});
  // Each repeat is a one-entry map with the key "Array" and a one-element array, so two levels;
  // 300 of them need 600, far past the budget.
  const Bytes metadata_300 = cat({repeat("a1 65 4172726179 81", 300), T("Null")});
  // Most inputs stop right after the faulty item, since reading ends there. The second "size" in
  // the payload is not followed by a value, yet the duplicate is reported and not the end of
  // input: a key is checked before its value is read. Missing fields are reported only after the
  // whole map is read, with parents named first when the map is empty. Syntax(1) gives the offset
  // of the string's head, not of the bad byte within it.
  const std::pair<Bytes, std::string> cases[] = {
      {H("a0"), semantic("missing field `parents`")},
      {cat({H("a2"), T("parents"), H("80"), T("timestamp"), H("00")}), semantic("missing field `event_type`")},
      {cat({H("a2"), T("timestamp"), H("00"), T("event_type"), T("SessionStart")}), semantic("missing field `parents`")},
      {cat({H("a3"), T("timestamp"), H("00"), T("timestamp"), H("00"), T("event_type")}), semantic("duplicate field `timestamp`")},
      {cat({H("a1"), T("parents"), H("81"), id31}), semantic("invalid length 31, expected an array of length 32")},
      {cat({H("a1"), T("parents"), H("81 58 1f"), Bytes(31, 1)}), semantic("invalid length 31, expected an array of length 32")},
      {cat({H("a1"), T("parents"), H("81"), id256}), semantic("invalid value: integer `256`, expected u8")},
      {cat({H("a1"), T("parents"), H("81"), T("id")}), semantic("invalid type: string, expected array")},
      {cat({H("a1"), T("parents"), H("58 20"), Bytes(32, 0)}), semantic("invalid type: bytes, expected a sequence")},
      {cat({H("a1"), T("timestamp"), H("20")}), semantic("unexpected negative integer")},
      {cat({H("a1"), T("timestamp"), H("c2 49 01 0000000000000000")}), semantic("integer too large")},
      {cat({H("a1"), T("timestamp"), H("f9 3c00")}), semantic("invalid type: floating point `1.0`, expected integer")},
      {cat({H("a1"), T("agent"), H("05")}), semantic("invalid type: integer `5`, expected string")},
      {cat({H("a1"), T("signature"), T("sig")}), semantic("invalid type: string, expected byte buffer")},
      {cat({H("a1"), T("payload"), H("80")}), semantic("invalid type: sequence, expected map")},
      {cat({H("a1"), T("payload"), H("a1"), T("size"), H("00")}), semantic("missing field `hash`")},
      {cat({H("a1"), T("payload"), H("a1"), T("hash"), H("5820"), Bytes(32, 0)}), semantic("missing field `size`")},
      {cat({H("a1"), T("payload"), H("a2"), T("size"), H("00"), T("size")}), semantic("duplicate field `size`")},
      {cat({H("a1"), T("metadata"), H("f6")}), semantic("invalid type: null, expected map")},
      {cat({H("a1"), T("metadata"), H("a1 01"), T("Null")}), semantic("invalid type: integer `1`, expected string")},
      {cat({H("a1"), T("metadata"), H("a1"), T("k"), entry("Float", H("01"))}), semantic("invalid type: integer `1`, expected float")},
      {cat({H("a1"), T("metadata"), H("a1"), T("k"), entry("Int", H("1b 8000000000000000"))}),
       semantic("invalid value: integer `9223372036854775808`, expected i64")},
      {cat({H("a1"), T("metadata"), H("a1"), T("k"), T("Nil")}),
       semantic("unknown variant `Nil`, expected one of `Null`, `Bool`, `Int`, `Float`, `String`, `Bytes`, `Array`, `Object`")},
      {cat({H("a1"), T("metadata"), H("a1"), T("k"), H("a2"), T("Int"), H("00"), T("Int"), H("00")}),
       semantic("invalid type: map, expected enum")},
      {cat({H("a1"), T("metadata"), H("a1"), T("k"), entry("Array", H("40"))}), semantic("invalid type: bytes, expected a sequence")},
      {cat({H("a1"), T("metadata"), H("a1"), T("k"), metadata_300}), "RecursionLimitExceeded"},
      {cat({H("a1"), T("event_type"), H("a2"), T("SessionStart"), H("f6"), T("DataDelete"), H("f6")}),
       semantic("invalid type: map, expected enum")},
      {H("8700"), semantic("invalid type: sequence, expected map")},
      {H("a1 00 00"), semantic("invalid type: integer `0`, expected str or bytes")},
      {H("a1 62 c328 00"), "Syntax(1)"},
      {cat({H("a1"), T("hash"), repeat("81", 300), H("00")}), "RecursionLimitExceeded"},
      {H("a1 7c"), "Syntax(1)"},
      {H("a6 67 706172"), "Io(Error { kind: UnexpectedEof, message: \"failed to fill whole buffer\" })"},
  };
  for (const auto& [bytes, rendered] : cases) {
    auto decoded = vertex_from_canonical_bytes(bytes);
    ASSERT_FALSE(decoded.has_value()) << to_hex(bytes);
    // Each failure, whatever its kind, carries the same prefix before the rendered CBOR error.
    EXPECT_EQ(decoded.error().message(), "internal error: Failed to deserialize vertex: " + rendered) << to_hex(bytes);
  }
  EXPECT_EQ(vertex_from_canonical_bytes(H("a0")).error().message(),
            "internal error: Failed to deserialize vertex: Semantic(None, \"missing field `parents`\")");
}

// Forms that a lenient reading would half-read (leaving elements or a map's value behind, or
// taking the next item as a variant's content) are refused at the head of the refused item,
// after any tags in front of it. Each case lists the parts of a whole vertex and the index of
// the part that starts with that head.
struct PointedRefusal {
  // Joined in order to form the input. The refused item must start a part of its own, so tags in
  // front of it belong to the part before.
  std::vector<Bytes> parts;
  // Index into `parts`, not a byte offset; the loop turns it into one while joining.
  std::size_t at;
  // A view without a copy, which is fine for the string literals used in the table but would
  // dangle if built from a temporary string.
  std::string_view message;
};

TEST(VertexFromCanonicalBytes, HalfReadFormsAreRefusedAtTheRefusedItem) {
  // A vertex map whose last entry is "event_type", its value to follow.
  const Bytes event = cat({H("a3"), T("parents"), H("80"), T("timestamp"), H("00"), T("event_type")});
  // Ends after the key "k", so the next part supplies the metadata value itself.
  const Bytes metadata = cat({H("a4"), T("parents"), H("80"), T("timestamp"), H("00"), T("event_type"),
                              T("SessionStart"), T("metadata"), H("a1"), T("k")});
  // Ends inside a one-element parents array, so the next part is the id.
  const Bytes parents = cat({H("a1"), T("parents"), H("81")});
  const Bytes two = T("ab");
  // entry(name, {}) writes only the map head and the name, and the content follows as a separate
  // part. In the first row the event prefix takes 32 bytes and the SessionEnd head 12, so the
  // array must be refused at offset 44. Surplus elements are counted to the end before the
  // refusal, nested ones as one each: "Success", {0: []} and "x" make 3.
  const PointedRefusal cases[] = {
      // Surplus elements of an array form, counted whole, with the expectation of a short one.
      {{event, entry("SessionEnd", {}), cat({H("82"), T("Success"), T("Success")})}, 2,
       "invalid length 2, expected struct variant EventType::SessionEnd with 1 element"},
      {{event, entry("SessionEnd", {}), cat({H("9f"), T("Success"), H("a1 00 80"), T("x"), H("ff")})}, 2,
       "invalid length 3, expected struct variant EventType::SessionEnd with 1 element"},
      {{event, entry("FamilyEnrollment", {}), cat({H("84"), T("f"), T("g"), H("07 07")})}, 2,
       "invalid length 4, expected struct variant EventType::FamilyEnrollment with 3 elements"},
      {{event, entry("SessionEnd", {}), cat({H("a1"), T("outcome"), H("a1"), T("Failure")}), cat({H("82"), two, two})}, 3,
       "invalid length 2, expected struct variant SessionOutcome::Failure with 1 element"},
      {{event, entry("SliceResolve", {}), cat({H("82"), slice_id_bytes(), H("a1"), T("RouteToSpine")}),
        cat({H("9f"), two, two, H("ff")})},
       3, "invalid length 2, expected struct variant ResolutionType::RouteToSpine with 1 element"},
      {{event, entry("SliceCheckout", {}), cat({H("82"), slice_id_bytes(), H("a1"), T("Copy")}), H("82 f5 f5")}, 3,
       "invalid length 2, expected struct variant SliceMode::Copy with 1 element"},
      // A variant with content given as a bare name.
      {{event, T("SessionEnd")}, 1, "invalid type: unit variant, expected struct variant"},
      {{cat({event, H("d9d9f7")}), T("AgentAction"), H("a1"), T("action"), T("x")}, 1,
       "invalid type: unit variant, expected struct variant"},
      {{event, entry("SessionEnd", {}), cat({H("a1"), T("outcome")}), T("Failure")}, 3,
       "invalid type: unit variant, expected struct variant"},
      {{event, entry("SliceCheckout", {}), cat({H("a2"), T("slice_id"), slice_id_bytes(), T("mode")}), T("Escrow"),
        cat({H("a1"), T("required_confirmations"), H("03")})},
       3, "invalid type: unit variant, expected struct variant"},
      {{event, entry("SliceResolve", {}), cat({H("82"), slice_id_bytes()}), T("RouteToSpine")}, 3,
       "invalid type: unit variant, expected struct variant"},
      {{event, entry("AgentJoin", {}), H("81"), T("Custom"), two}, 3, "invalid type: unit variant, expected newtype variant"},
      {{metadata, T("Int"), H("05")}, 1, "invalid type: unit variant, expected newtype variant"},
      {{metadata, entry("Array", {}), H("81 c6"), T("Bool")}, 3, "invalid type: unit variant, expected newtype variant"},
      // A unit variant given as a one-entry map, whatever its value.
      {{event, entry("SessionStart", H("f6"))}, 1, "invalid type: map, expected unit"},
      {{cat({event, H("d9d9f7")}), entry("DataDelete", H("a0"))}, 1, "invalid type: map, expected unit"},
      {{event, entry("SessionEnd", {}), cat({H("a1"), T("outcome")}), entry("Success", H("f6"))}, 3,
       "invalid type: map, expected unit"},
      {{event, entry("AgentLeave", {}), H("81"), entry("Kicked", H("f7"))}, 3, "invalid type: map, expected unit"},
      {{event, entry("SliceResolve", {}), cat({H("82"), slice_id_bytes()}), entry("Consumed", H("80"))}, 3,
       "invalid type: map, expected unit"},
      {{event, entry("MeshLeave", {}), cat({H("83"), two, two}), entry("Evicted", H("f6"))}, 3,
       "invalid type: map, expected unit"},
      {{metadata, entry("Null", H("f6"))}, 1, "invalid type: map, expected unit"},
      // Ids of another length than 32.
      {{parents, cat({H("98 21"), Bytes(33, 1)})}, 1, "invalid length 33, expected an array of length 32"},
      {{parents, cat({H("9f"), Bytes(33, 1), H("ff")})}, 1, "invalid length 33, expected an array of length 32"},
      {{parents, cat({H("9f"), Bytes(32, 1), H("a1 00 00 ff")})}, 1, "invalid length 33, expected an array of length 32"},
      {{parents, cat({H("58 21"), Bytes(33, 1)})}, 1, "invalid length 33, expected an array of length 32"},
      {{cat({parents, H("d8 20")}), cat({H("5f 50"), Bytes(16, 1), H("51"), Bytes(17, 1), H("ff")})}, 1,
       "invalid length 33, expected an array of length 32"},
      {{cat({H("a1"), T("payload"), H("a2"), T("size"), H("00"), T("hash")}), cat({H("59 1000"), Bytes(4096, 0)})}, 1,
       "invalid length 4096, expected an array of length 32"},
  };
  for (const auto& [parts, at, message] : cases) {
    Bytes bytes;
    std::size_t offset = 0;
    for (std::size_t i = 0; i < parts.size(); ++i) {
      // Taken before the part is appended, so it is the position of the part's first byte.
      if (i == at) offset = bytes.size();
      bytes.insert(bytes.end(), parts[i].begin(), parts[i].end());
    }
    auto decoded = vertex_from_canonical_bytes(bytes);
    ASSERT_FALSE(decoded.has_value()) << to_hex(bytes);
    // These refusals carry their offset as Some(n), unlike the ones built with `semantic`, which
    // have None.
    EXPECT_EQ(decoded.error().message(), "internal error: Failed to deserialize vertex: Semantic(Some(" +
                                             std::to_string(offset) + "), \"" + std::string(message) + "\")")
        << to_hex(bytes);
  }
}

TEST(VertexFromCanonicalBytes, BytesAfterTheVertexAreRefusedWhereTheyStart) {
  // The example vertex is a temporary. Copying its bytes into a Bytes value of its own keeps them
  // usable after this statement.
  const Bytes canonical = **genesis_example().to_canonical_bytes();
  // The final ff closes the indefinite map. Another ff after it belongs to nothing and has to
  // count as a trailing byte.
  const Bytes indefinite = cat({H("bf"), T("parents"), H("80"), T("timestamp"), H("00"), T("event_type"),
                                T("SessionStart"), H("ff")});
  // The extra bytes need not form valid CBOR: a lone break and the cut-off head 1b get the same
  // refusal as a complete item or a second vertex, so they are not decoded.
  const std::pair<Bytes, Bytes> cases[] = {
      {canonical, H("00")},      {canonical, H("ff")},         {canonical, canonical},
      {canonical, H("f6 f6")},   {indefinite, H("ff")},        {indefinite, H("1b")},
  };
  for (const auto& [vertex, extra] : cases) {
    const Bytes bytes = cat({vertex, extra});
    auto decoded = vertex_from_canonical_bytes(bytes);
    ASSERT_FALSE(decoded.has_value()) << to_hex(bytes);
    // The offset is the length of the vertex, which is the position of the first extra byte.
    EXPECT_EQ(decoded.error().message(), "internal error: Failed to deserialize vertex: Semantic(Some(" +
                                             std::to_string(vertex.size()) + "), \"trailing bytes after vertex\")")
        << to_hex(bytes);
  }
  // Only the stored record is held to its end; the map reader stops after the map.
  const Bytes followed = cat({canonical, H("00")});
  // The decoder must end exactly after the vertex and leave the extra 00 unread, so that several
  // items can be read one after another.
  CborDecoder decoder(followed);
  ASSERT_TRUE(decode_vertex_cbor(decoder).has_value());
  EXPECT_EQ(decoder.position(), canonical.size());
}

// The vertex map, the "event_type" entry, SessionEnd's field map, the outcome's entry and
// Failure's field map hold five levels, so a value skipped inside Failure may nest 251 deep.
TEST(VertexFromCanonicalBytes, LevelsHeldAboveAFieldCountAgainstTheBudget) {
  // The unknown field "note" comes before "reason" and holds `depth` nested arrays around an
  // integer. The reader has to skip it while the five outer levels are still open.
  const auto with_skipped_depth = [](std::size_t depth) {
    return vertex_with_event(entry("SessionEnd", cat({H("a1"), T("outcome"), entry("Failure", cat({H("a2"), T("note"),
                                                     repeat("81", depth), H("00"), T("reason"), T("r")}))})));
  };
  // 5 + 251 = 256 levels fit exactly, and "reason" is still read after the skipped value.
  auto fits = vertex_from_canonical_bytes(with_skipped_depth(251));
  ASSERT_TRUE(fits.has_value()) << fits.error().message();
  EXPECT_EQ(fits->event_type, EventType(event::SessionEnd{outcome::Failure{"r"}}));
  // One array more makes 257, and the whole vertex is refused although the value would only have
  // been skipped.
  EXPECT_EQ(vertex_from_canonical_bytes(with_skipped_depth(252)).error().message(),
            "internal error: Failed to deserialize vertex: RecursionLimitExceeded");
}

TEST(VertexFromCanonicalBytes, EveryTruncationFailsWithTheReadError) {
  // Uses an event with a nested enum, a parent, an agent, a payload and all metadata variants, so
  // that the cuts fall inside as many kinds of item as possible.
  Vertex v = Vertex::make(event::SliceCheckout{slice_id(), slice_mode::Escrow{70000}}, {testing::id_filled(200)},
                          Did("did:key:agent"), PayloadRef{testing::id_filled(3).bytes, 1u << 20},
                          every_metadata_value(), Timestamp{1700000000000000000ULL});
  const SharedBytes bytes = *v.to_canonical_bytes();
  // Tries each proper prefix, from no bytes at all up to one byte short. None of them may be taken
  // as a complete vertex or be reported as anything but an early end of input.
  for (std::size_t n = 0; n < bytes->size(); ++n) {
    auto decoded = vertex_from_canonical_bytes(ByteView(bytes->data(), n));
    ASSERT_FALSE(decoded.has_value()) << n;
    EXPECT_NE(decoded.error().message().find("Io(") , std::string::npos) << n << ": " << decoded.error().message();
    EXPECT_NE(decoded.error().message().find("failed to fill whole buffer"), std::string::npos) << n;
  }
}

TEST(VertexFromCanonicalBytes, HostileCountsAndDepthsAreRefusedWithoutLargeAllocationsOrDeepStacks) {
  // Announced counts far beyond the input; reservations are capped, reading ends at the input.
  const Bytes huge_parents = cat({H("a1"), T("parents"), H("9b ffffffffffffffff 5820"), Bytes(32, 0)});
  // Head 9b with eight ff bytes announces 2^64 - 1 elements, while a single one follows. Reserving
  // memory for the announced count would fail before the missing input was noticed.
  const Bytes huge_signature = cat({H("a1"), T("signature"), H("9b ffffffffffffffff 01")});
  const Bytes huge_array = cat({H("a1"), T("metadata"), H("a1"), T("k"), entry("Array", H("9b ffffffffffffffff"))});
  // A text string that announces 2^64 - 1 bytes and holds one.
  const Bytes huge_text = cat({H("a1"), T("agent"), H("7b ffffffffffffffff 61")});
  // Depths far beyond the budget, in every construct that nests.
  const Bytes deep_arrays = cat({H("a1"), T("x"), repeat("9f", 200000)});
  // Tags count against the nesting budget just as arrays do, so a long run of them is refused in
  // the same way.
  const Bytes deep_tags = cat({H("a1"), T("x"), repeat("c6", 200000), H("00")});
  const Bytes deep_chunks = cat({H("a1"), T("agent"), repeat("7f", 200000)});
  const Bytes deep_metadata = cat({H("a1"), T("metadata"), H("a1"), T("k"), repeat("a1 65 4172726179 9f", 100000)});
  // The second member is a piece of text that the error must contain. Text chunks opened inside
  // each other are not charged to the budget, so 200000 of them end with the read error and not
  // with the recursion error.
  const std::pair<Bytes, std::string_view> cases[] = {
      {huge_parents, "Io("}, {huge_signature, "Io("},         {huge_array, "Io("},
      {huge_text, "Io("},    {deep_arrays, "RecursionLimit"}, {deep_tags, "RecursionLimit"},
      {deep_chunks, "Io("},  {deep_metadata, "RecursionLimit"},
  };
  for (const auto& [bytes, kind] : cases) {
    auto decoded = vertex_from_canonical_bytes(bytes);
    ASSERT_FALSE(decoded.has_value());
    EXPECT_NE(decoded.error().message().find(kind), std::string::npos) << decoded.error().message();
  }
  // The vertex map and the metadata map take two levels; 127 nested Arrays (an entry and an
  // array each) take the other 254, so one more value no longer fits.
  const Bytes wrap = cat({H("a4"), T("parents"), H("80"), T("timestamp"), H("00"), T("event_type"),
                          T("SessionStart"), T("metadata"), H("a1"), T("k"), repeat("a1 65 4172726179 81", 126)});
  // 126 Arrays in `wrap` and this empty one make 127, so 2 + 127 * 2 = 256 levels, the whole
  // budget. `over` differs only in the single Null inside the last Array.
  const Bytes fits = cat({wrap, H("a1 65 4172726179 80")});
  const Bytes over = cat({wrap, H("a1 65 4172726179 81"), T("Null")});
  EXPECT_TRUE(vertex_from_canonical_bytes(fits).has_value());
  EXPECT_EQ(vertex_from_canonical_bytes(over).error().message(),
            "internal error: Failed to deserialize vertex: RecursionLimitExceeded");
}

TEST(VertexFromCanonicalBytes, MutatedAndRandomBytesFailCleanlyOrReadBackStably) {
  std::vector<Bytes> seeds;
  for (const EventType& event : every_event_kind()) {
    Vertex v = Vertex::make(event, {testing::id_filled(30)}, Did("a"), PayloadRef{testing::id_filled(1).bytes, 9},
                            every_metadata_value(), Timestamp{42});
    // Copies the bytes out, since the vertex that holds them ends with this pass of the loop.
    seeds.push_back(**v.to_canonical_bytes());
  }
  // The seed is fixed and the standard defines the output of this engine exactly, so a failing
  // round fails again on the next run.
  std::mt19937_64 random(20240611);
  std::size_t decoded_count = 0;
  for (int round = 0; round < 20000; ++round) {
    Bytes bytes = seeds[random() % seeds.size()];
    // One round in ten, 2000 in all, uses up to 63 entirely random bytes, possibly none. These
    // mostly exercise the first heads, while the mutated encodings reach deep into the reader.
    if (round % 10 == 0) {
      bytes.resize(random() % 64);
      for (std::uint8_t& b : bytes) b = static_cast<std::uint8_t>(random());
    } else {
      // Between one and four edits. No edit removes a byte and the seeds are not empty, so the
      // remainder by bytes.size() below never divides by zero.
      const int edits = 1 + static_cast<int>(random() % 4);
      for (int e = 0; e < edits; ++e) {
        const std::size_t at = random() % bytes.size();
        // Overwrites a byte, flips a single bit or inserts a byte. An insertion shifts everything
        // after it, so lengths announced earlier no longer match their content.
        switch (random() % 3) {
          case 0: bytes[at] = static_cast<std::uint8_t>(random()); break;
          case 1: bytes[at] ^= static_cast<std::uint8_t>(1u << (random() % 8)); break;
          default: bytes.insert(bytes.begin() + static_cast<std::ptrdiff_t>(at), static_cast<std::uint8_t>(random()));
        }
      }
    }
    auto decoded = vertex_from_canonical_bytes(bytes);
    if (!decoded) {
      // rfind with start position 0 can only match at the front, which makes this a test of the
      // prefix. Any failure is accepted as long as it is reported in the usual form.
      EXPECT_EQ(decoded.error().message().rfind("internal error: Failed to deserialize vertex: ", 0), 0u);
      continue;
    }
    // Whatever was accepted reads back unchanged from its own canonical encoding.
    ++decoded_count;
    // The mutated input may be a loose spelling, so it is not compared with the new encoding. Only
    // this second encoding has to be stable: reading it and writing it again gives the same bytes.
    const SharedBytes again = *decoded->to_canonical_bytes();
    auto second = vertex_from_canonical_bytes(*again);
    ASSERT_TRUE(second.has_value()) << to_hex(bytes);
    Vertex expected = *decoded;
    expected.signature.reset();  // the canonical bytes leave it out
    EXPECT_EQ(*second, expected);
    EXPECT_EQ(**second->to_canonical_bytes(), *again);
  }
  // Without a single accepted input, the stability checks above would never have run and the test
  // would pass without having checked them.
  EXPECT_GT(decoded_count, 0u);
}

// ---------------------------------------------------------------------------------------------
// Event kinds

TEST(EventTypeCborDecode, AcceptedFormsReadToTheCanonicalValue) {
  using namespace event;
  const Bytes success = T("Success");
  // Each row is a different spelling of the event beside it. Struct content may be a map or an
  // array in field order, and unknown fields are skipped. Names are matched by exact bytes:
  // "Schema" is an unknown field, so schema stays absent. A missing, null or undefined schema is
  // absent, but c6 60, a tagged empty string, is present and empty. Integers may use wider heads
  // than needed, such as eight bytes for 5, and f8 14 is the two-byte spelling of false.
  const std::pair<Bytes, EventType> cases[] = {
      {T("SessionStart"), SessionStart{}},
      {cat({H("d9d9f7"), T("ApprovalGrant")}), ApprovalGrant{}},
      {entry("SessionEnd", cat({H("a1"), T("outcome"), success})), SessionEnd{outcome::Success{}}},
      {entry("SessionEnd", cat({H("bf"), T("outcome"), success, H("ff")})), SessionEnd{outcome::Success{}}},
      {entry("SessionEnd", cat({H("a1"), B("outcome"), success})), SessionEnd{outcome::Success{}}},
      {entry("SessionEnd", cat({H("81"), success})), SessionEnd{outcome::Success{}}},
      {entry("SessionEnd", cat({H("9f"), success, H("ff")})), SessionEnd{outcome::Success{}}},
      {entry("SessionEnd", cat({H("a1 d8 20"), T("outcome"), success})), SessionEnd{outcome::Success{}}},
      {entry("SessionEnd", cat({H("a2"), T("note"), H("81 a1 00 00"), T("outcome"), success})), SessionEnd{outcome::Success{}}},
      {cat({H("a1"), B("SessionEnd"), H("a1"), T("outcome"), H("d9d9f7 a1 d9d9f7"), T("Failure"), H("81"), T("ok")}),
       SessionEnd{outcome::Failure{"ok"}}},
      {entry("SessionEnd", cat({H("a1"), T("outcome"), entry("Failure", cat({H("a2"), T("code"), H("05"), T("reason"), T("ok")}))})),
       SessionEnd{outcome::Failure{"ok"}}},
      {entry("AgentJoin", cat({H("81"), entry("Custom", T("auditor"))})), AgentJoin{role::Custom{"auditor"}}},
      {entry("AgentJoin", cat({H("a1"), T("role"), H("a1"), B("Custom"), T("abc")})), AgentJoin{role::Custom{"abc"}}},
      {entry("AgentLeave", cat({H("a1"), T("reason"), T("Timeout")})), AgentLeave{leave::Timeout{}}},
      {entry("AgentAction", cat({H("a1"), T("action"), H("7f 62 6162 7f 62 6364 ff ff")})), AgentAction{"abcd"}},
      {entry("AgentAction", cat({H("81 60")})), AgentAction{""}},
      {entry("DataCreate", H("a0")), DataCreate{std::nullopt}},
      {entry("DataCreate", cat({H("a1"), T("schema"), H("f7")})), DataCreate{std::nullopt}},
      {entry("DataCreate", cat({H("a1"), T("Schema"), T("x")})), DataCreate{std::nullopt}},
      {entry("DataCreate", cat({H("81 f6")})), DataCreate{std::nullopt}},
      {entry("DataCreate", cat({H("a1"), B("schema"), H("c6 60")})), DataCreate{std::string("")}},
      {entry("DataModify", cat({H("81 7f 61 61 61 62 ff")})), DataModify{"ab"}},
      {entry("DataTransfer", cat({H("a1"), T("to"), H("60")})), DataTransfer{Did("")}},
      {entry("SliceCheckout", cat({H("a2"), T("mode"), entry("Copy", cat({H("a1"), T("allow_recopy"), H("f5")})),
                                   T("slice_id"), H("d8 25"), slice_id_bytes()})),
       SliceCheckout{slice_id(), slice_mode::Copy{true}}},
      {entry("SliceCheckout", cat({H("82"), slice_id_bytes(), H("a1"), B("Loan"), H("bf"), B("allow_subloan"), H("f8 14 ff")})),
       SliceCheckout{slice_id(), slice_mode::Loan{false}}},
      {entry("SliceCheckout", cat({H("82"), slice_id_bytes(), entry("Escrow", cat({H("81 c2 42 0003")}))})),
       SliceCheckout{slice_id(), slice_mode::Escrow{3}}},
      {entry("SliceOperation", cat({H("82"), slice_id_bytes(), H("60")})), SliceOperation{slice_id(), ""}},
      {entry("SliceResolve", cat({H("a2"), T("slice_id"), slice_id_bytes(), T("resolution"),
                                  entry("RouteToSpine", cat({H("a1"), T("target_spine"), T("s")}))})),
       SliceResolve{slice_id(), resolution::RouteToSpine{"s"}}},
      {entry("GameEvent", cat({H("a2"), T("event_name"), T("e"), T("game_type"), T("g")})), GameEvent{"g", "e"}},
      {entry("Combat", cat({H("82"), T("did:key:anonymous"), T("won")})), Combat{Did("did:key:anonymous"), "won"}},
      {entry("Extraction", cat({H("a1"), B("success"), H("d8 20 d8 20 f5")})), Extraction{true}},
      {entry("Extraction", cat({H("81 f4")})), Extraction{false}},
      {entry("Result", cat({H("a1"), T("confidence_percent"), H("18 5f")})), Result{95}},
      {entry("Result", cat({H("bf"), T("confidence_percent"), H("18 5f ff")})), Result{95}},
      {entry("Result", cat({H("a1"), B("confidence_percent"), H("18 5f")})), Result{95}},
      {entry("Result", H("81 18 5f")), Result{95}},
      {entry("FamilyEnrollment", cat({H("a3"), T("tarvel_count"), H("1b 0000000000000005"), T("gate"), T("g"), T("family_id"), T("f")})),
       FamilyEnrollment{"f", "g", 5}},
      {entry("FamilyEnrollment", cat({H("83"), T("f"), T("g"), H("07")})), FamilyEnrollment{"f", "g", 7}},
      {entry("FamilyEnrollment", cat({H("9f"), T("f"), T("g"), H("07 ff")})), FamilyEnrollment{"f", "g", 7}},
      {entry("SliceCheckout", cat({H("9f"), slice_id_bytes(), entry("Copy", H("9f f5 ff")), H("ff")})),
       SliceCheckout{slice_id(), slice_mode::Copy{true}}},
      {entry("MeshLeave", cat({H("83"), T("g"), T("m"), T("Evicted")})), MeshLeave{"g", "m", mesh_leave::Evicted{}}},
      {entry("Custom", cat({H("82"), T("d"), T("e")})), Custom{"d", "e"}},
  };
  for (const auto& [bytes, expected] : cases) {
    CborDecoder decoder(bytes);
    CborResult<EventType> event = decode_event_type_cbor(decoder);
    ASSERT_TRUE(event.has_value()) << to_hex(bytes) << ": " << event.error().render();
    EXPECT_EQ(*event, expected) << to_hex(bytes);
    // The reader must consume the whole item, including the closing breaks of indefinite forms, or
    // the next vertex field would be read from the wrong place.
    EXPECT_EQ(decoder.position(), bytes.size()) << to_hex(bytes);
    // Each level that was entered must be given back, otherwise later fields of the same vertex
    // would run out of budget too early.
    EXPECT_EQ(decoder.nesting_left(), CborDecoder::kNestingBudget);
  }
}

// The failures are rendered from the event alone and without the vertex prefix, so the numbers in
// Syntax(...) count from the first byte of each input.
TEST(EventTypeCborDecode, RefusedFormsFailWithTheirMessages) {
  const auto& kinds = reflect::VariantNames<EventType>::names;
  // Head 79 1000 announces 4096 bytes, the longest name that is still read. It counts as an
  // unknown field and is skipped, so that row goes on to fail at the outcome. With 4097 bytes the
  // key itself is refused.
  const Bytes key4096 = cat({H("79 1000"), Bytes(4096, 'k')});
  const Bytes key4097 = cat({H("79 1001"), Bytes(4097, 'k')});
  const Bytes success = T("Success");
  // The offsets can be counted. In the SessionEnd row with Syntax(13), the entry takes 1 + 11
  // bytes and the field map 1, so the bad key starts at 13. Each chunk of a text string must be
  // valid by itself: c3 and a9 split over two chunks fail at 22, the first chunk. After a
  // duplicate key stands 1c, which is no valid head, but it is never reached. -1 - 2^127 is one
  // below the lowest 128-bit integer and so "too large".
  const std::pair<Bytes, std::string> cases[] = {
      // The entry and the kind's name.
      {T("sessionstart"), semantic("unknown variant `sessionstart`, expected " + name_list(kinds))},
      {H("a2 00 00 00 00"), semantic("invalid type: map, expected enum")},
      {H("bf ff"), semantic("invalid type: map, expected enum")},
      {H("a0"), semantic("invalid type: map, expected enum")},
      {H("80"), semantic("invalid type: sequence, expected enum")},
      {B(""), semantic("invalid type: bytes, expected enum")},
      {H("a1 01 00"), semantic("invalid type: integer `1`, expected str or bytes")},
      {H("7f 60 ff"), semantic("invalid type: string, expected str or bytes")},
      // The fields of a kind.
      {entry("SessionEnd", cat({H("a1"), T("Outcome"), success})), semantic("missing field `outcome`")},
      {entry("SessionEnd", cat({H("a1"), T("outcome "), success})), semantic("missing field `outcome`")},
      {entry("SessionEnd", H("a0")), semantic("missing field `outcome`")},
      {entry("SessionEnd", cat({H("a2"), T("outcome"), success, T("outcome"), H("1c")})), semantic("duplicate field `outcome`")},
      {entry("SessionEnd", cat({H("a2"), T("outcome"), success, B("outcome")})), semantic("duplicate field `outcome`")},
      {entry("SessionEnd", H("a1 00 00")), semantic("invalid type: integer `0`, expected str or bytes")},
      {entry("SessionEnd", H("a1 80 00")), semantic("invalid type: sequence, expected str or bytes")},
      {entry("SessionEnd", H("a1 f6 00")), semantic("invalid type: null, expected str or bytes")},
      {entry("SessionEnd", H("a1 ff")), semantic("invalid type: break, expected str or bytes")},
      {entry("SessionEnd", cat({H("a2"), key4096, H("00"), T("outcome"), T("Nope")})),
       semantic("unknown variant `Nope`, expected one of `Success`, `Failure`, `Timeout`, `Cancelled`, `Rollback`")},
      {entry("SessionEnd", cat({H("a1"), key4097, H("00")})), semantic("invalid type: string, expected str or bytes")},
      {entry("SessionEnd", cat({H("a1 7f 61 61 ff 00")})), semantic("invalid type: string, expected str or bytes")},
      {entry("SessionEnd", H("a1 62 c328 00")), "Syntax(13)"},
      {entry("SessionEnd", cat({H("c6 a1"), T("outcome"), success})), semantic("invalid type: enum, expected struct variant EventType::SessionEnd")},
      {entry("SessionEnd", H("80")), semantic("invalid length 0, expected struct variant EventType::SessionEnd with 1 element")},
      {entry("SessionEnd", H("9f ff")), semantic("invalid length 0, expected struct variant EventType::SessionEnd with 1 element")},
      {entry("SessionEnd", success), semantic(R"(invalid type: string \"Success\", expected struct variant EventType::SessionEnd)")},
      {entry("AgentJoin", H("f6")), semantic("invalid type: Option value, expected struct variant EventType::AgentJoin")},
      {entry("AgentJoin", H("f5")), semantic("invalid type: boolean `true`, expected struct variant EventType::AgentJoin")},
      {entry("AgentJoin", H("07")), semantic("invalid type: integer `7`, expected struct variant EventType::AgentJoin")},
      {entry("AgentJoin", H("38 63")), semantic("invalid type: integer `-100`, expected struct variant EventType::AgentJoin")},
      {entry("AgentJoin", H("3b ffffffffffffffff")),
       semantic("invalid type: integer `-18446744073709551616` as i128, expected struct variant EventType::AgentJoin")},
      {entry("AgentJoin", H("c2 42 0100")), semantic("invalid type: integer `256` as u128, expected struct variant EventType::AgentJoin")},
      {entry("AgentJoin", H("c3 41 00")), semantic("invalid type: integer `-1` as i128, expected struct variant EventType::AgentJoin")},
      {entry("AgentJoin", H("c3 50 80000000000000000000000000000000")), semantic("integer too large")},
      {entry("AgentJoin", H("f9 3e00")), semantic("invalid type: floating point `1.5`, expected struct variant EventType::AgentJoin")},
      {entry("AgentJoin", H("43 010203")), semantic("invalid type: byte array, expected struct variant EventType::AgentJoin")},
      {entry("AgentJoin", H("f0")), semantic("invalid type: simple, expected known simple value")},
      {entry("AgentJoin", H("ff")), semantic("invalid type: break, expected non-break")},
      {entry("AgentJoin", H("62 c328")), "Syntax(11)"},
      {entry("AgentJoin", cat({H("a1"), T("role"), B("Owner")})), semantic("invalid type: bytes, expected enum")},
      {entry("AgentAction", cat({H("a1"), T("action"), B("act")})), semantic("invalid type: bytes, expected string")},
      {entry("AgentAction", cat({H("a1"), T("action"), H("05")})), semantic("invalid type: integer `5`, expected string")},
      {entry("AgentAction", cat({H("a1"), T("action"), H("f6")})), semantic("invalid type: null, expected string")},
      {entry("AgentAction", cat({H("a1"), T("action"), H("7f 61 c3 61 a9 ff")})), "Syntax(22)"},
      {entry("AgentAction", cat({H("a1"), T("action"), H("7f 41 61 ff")})), "Syntax(22)"},
      {entry("AgentLeave", cat({H("a1"), T("reason"), T("kicked")})),
       semantic("unknown variant `kicked`, expected one of `Normal`, `Kicked`, `Disconnected`, `Timeout`")},
      {entry("AgentLeave", cat({H("a1"), T("note"), repeat("81", 300), H("00")})), "RecursionLimitExceeded"},
      {entry("AgentLeave", cat({H("a1"), T("note"), H("a1 00 f0")})), semantic("invalid type: simple, expected known simple value")},
      {entry("AgentLeave", cat({H("a1"), T("note"), H("bf 00 ff")})), semantic("invalid type: break, expected non-break")},
      {entry("DataCreate", H("80")), semantic("invalid length 0, expected struct variant EventType::DataCreate with 1 element")},
      {entry("DataCreate", cat({H("a2"), T("schema"), H("f6"), T("schema")})), semantic("duplicate field `schema`")},
      {entry("DataCreate", cat({H("a1"), T("schema"), H("05")})), semantic("invalid type: integer `5`, expected string")},
      {entry("DataCreate", cat({H("a1"), T("schema"), H("c6 f6")})), semantic("invalid type: null, expected string")},
      {entry("DataModify", H("a0")), semantic("missing field `delta_type`")},
      {entry("DataTransfer", H("a0")), semantic("missing field `to`")},
      // Slice kinds.
      {entry("SliceCheckout", cat({H("a1"), T("other"), T("x")})), semantic("missing field `slice_id`")},
      {entry("SliceOperation", cat({H("a1"), T("slice_id"), slice_id_bytes()})), semantic("missing field `operation`")},
      {entry("SliceOperation", cat({H("a2"), T("slice_id"), slice_id_bytes(), T("slice_id"), H("1c")})), semantic("duplicate field `slice_id`")},
      {entry("SliceOperation", cat({H("a1"), T("slice_id"), H("4f"), Bytes(15, 0)})),
       semantic("UUID parsing failed: invalid length: expected 16 bytes, found 15")},
      {entry("SliceOperation", cat({H("a1"), T("slice_id"), H("51"), Bytes(17, 0)})),
       semantic("UUID parsing failed: invalid length: expected 16 bytes, found 17")},
      {entry("SliceOperation", cat({H("a1"), T("slice_id"), T("00112233-4455-6677-8899-aabbccddeeff")})),
       semantic("invalid type: string, expected bytes")},
      {entry("SliceOperation", cat({H("a1"), T("slice_id"), H("90"), Bytes(16, 0)})), semantic("invalid type: sequence, expected a 16 byte array")},
      {entry("SliceOperation", cat({H("a1"), T("slice_id"), H("5f 41 00 ff")})), semantic("invalid type: bytes, expected bytes")},
      {entry("SliceOperation", cat({H("81"), slice_id_bytes()})),
       semantic("invalid length 1, expected struct variant EventType::SliceOperation with 2 elements")},
      {entry("SliceCheckout", cat({H("a1"), T("mode"), H("a2"), T("Copy"), H("f6"), T("Loan"), H("f6")})), semantic("invalid type: map, expected enum")},
      {entry("SliceResolve", cat({H("82"), slice_id_bytes(), entry("RouteToSpine", cat({H("a2"), T("target_spine"), T("a"), T("target_spine"), T("b")}))})),
       semantic("duplicate field `target_spine`")},
      // Gaming, science and mesh kinds.
      {entry("GameEvent", cat({H("a1"), T("game_type"), T("g")})), semantic("missing field `event_name`")},
      {entry("GameEvent", cat({H("81"), T("g")})), semantic("invalid length 1, expected struct variant EventType::GameEvent with 2 elements")},
      {entry("Combat", cat({H("a2"), T("target"), T("t"), T("target")})), semantic("duplicate field `target`")},
      {entry("Combat", cat({H("82"), T("t"), H("05")})), semantic("invalid type: integer `5`, expected string")},
      {entry("Extraction", H("f4")), semantic("invalid type: boolean `false`, expected struct variant EventType::Extraction")},
      {entry("ItemLoot", T("sword")), semantic(R"(invalid type: string \"sword\", expected struct variant EventType::ItemLoot)")},
      {entry("Result", H("18 5f")), semantic("invalid type: integer `95`, expected struct variant EventType::Result")},
      {entry("Result", cat({H("a1"), T("confidence_percent"), H("19 012c")})), semantic("invalid value: integer `300`, expected u8")},
      {entry("Result", cat({H("a1"), T("confidence_percent"), H("20")})), semantic("unexpected negative integer")},
      {entry("Result", cat({H("a2"), T("confidence_percent"), H("00"), T("confidence_percent"), H("19 012c")})),
       semantic("duplicate field `confidence_percent`")},
      {entry("ExperimentStart", H("a0")), semantic("missing field `protocol`")},
      {entry("Observation", H("a0")), semantic("missing field `instrument`")},
      {entry("Analysis", H("a0")), semantic("missing field `method`")},
      {entry("Result", H("a0")), semantic("missing field `confidence_percent`")},
      {entry("DocumentEdit", H("a0")), semantic("missing field `operation`")},
      {entry("TrustIssuerRegistered", H("a0")), semantic("missing field `issuer_fingerprint`")},
      {entry("KeyExchangeCompleted", H("a0")), semantic("missing field `local_gate`")},
      {entry("FamilyEnrollment", H("a0")), semantic("missing field `family_id`")},
      {entry("MeshJoin", cat({H("a2"), T("Gate"), H("a0"), T("mesh_id"), T("m")})), semantic("missing field `gate`")},
      {entry("MeshLeave", cat({H("a2"), T("gate"), T("g"), T("mesh_id"), T("m")})), semantic("missing field `reason`")},
      {entry("Custom", H("a0")), semantic("missing field `domain`")},
      {entry("FamilyEnrollment", cat({H("82"), T("f"), T("g")})),
       semantic("invalid length 2, expected struct variant EventType::FamilyEnrollment with 3 elements")},
      {entry("FamilyEnrollment", cat({H("a1"), T("tarvel_count"), H("1b 0000000100000000")})),
       semantic("invalid value: integer `4294967296`, expected u32")},
      {entry("FamilyEnrollment", cat({H("a1"), T("tarvel_count"), H("f9 3c00")})),
       semantic("invalid type: floating point `1.0`, expected integer")},
      {entry("MeshJoin", cat({H("a2"), T("gate"), T("g"), H("44 67617465")})), semantic("duplicate field `gate`")},
      {entry("Custom", H("c6 a0")), semantic("invalid type: enum, expected struct variant EventType::Custom")},
      {entry("Custom", H("f6")), semantic("invalid type: Option value, expected struct variant EventType::Custom")},
      {H("a1 67 6f7574"), "Io(Error { kind: UnexpectedEof, message: \"failed to fill whole buffer\" })"},
  };
  // All rows go through the event reader alone; the hex of the input labels a failing row.
  for (const auto& [bytes, rendered] : cases) EXPECT_EQ(render_event_failure(bytes), rendered) << to_hex(bytes);
}

TEST(EventTypeCborDecode, BoolFailureCarriesTheOffsetOfTheItemInTheVertex) {
  // The tag d8 20 stands before the integer 1. The error must point at the integer, past the tag,
  // which is the last byte of the input.
  const Bytes bytes = vertex_with_event(entry("Extraction", cat({H("a1"), T("success"), H("d8 20 01")})));
  auto decoded = vertex_from_canonical_bytes(bytes);
  ASSERT_FALSE(decoded.has_value());
  EXPECT_EQ(decoded.error().message(),
            "internal error: Failed to deserialize vertex: Semantic(Some(" + std::to_string(bytes.size() - 1) +
                "), \"expected bool\")");
  // 32 bytes up to the event, 1 + 11 for the Extraction entry, 1 + 8 for the field map and
  // "success", and 2 for the tag make 55.
  EXPECT_EQ(bytes.size() - 1, 55u);
}

TEST(EventTypeCborDecode, NestedEnumsKnowOnlyTheirOwnNames) {
  // The same bytes go to three readers. The name is known to two enums with separate types and
  // unknown to the third, so the result depends on the reader and not on the name alone.
  const Bytes timeout = T("Timeout");
  {
    // Reading advances the decoder, so each reader gets a fresh one over the same bytes.
    CborDecoder d(timeout);
    EXPECT_EQ(*decode_session_outcome_cbor(d), SessionOutcome(outcome::Timeout{}));
  }
  {
    CborDecoder d(timeout);
    EXPECT_EQ(*decode_leave_reason_cbor(d), LeaveReason(leave::Timeout{}));
  }
  {
    CborDecoder d(timeout);
    // The bare message is compared here, without the Semantic(...) wrapping that render() adds.
    EXPECT_EQ(decode_mesh_leave_reason_cbor(d).error().message,
              "unknown variant `Timeout`, expected one of `Graceful`, `Disconnected`, `Evicted`, `TrustRevoked`");
  }
  // Spelled out byte by byte: a map with "Failure" (67 and seven letters), inside it a map with
  // "reason" (66 and six letters), and the text "ok".
  const Bytes worked = H("A1 67 4661696C757265 A1 66 726561736F6E 62 6F6B");
  CborDecoder d(worked);
  EXPECT_EQ(*decode_session_outcome_cbor(d), SessionOutcome(outcome::Failure{"ok"}));

  // The name 52 6f 6c ff is not valid UTF-8, and its last byte is shown as the replacement
  // character ef bf bd. A name of 4096 bytes is repeated whole in the message, while one of 4097
  // is refused before it is compared. Quotes are not escaped here, because the bare message is
  // checked and not its rendering.
  const std::pair<Bytes, std::string> refused[] = {
      {T("rollback"), "unknown variant `rollback`, expected one of `Success`, `Failure`, `Timeout`, `Cancelled`, `Rollback`"},
      {H("a1 44 526f6cff f6"), "unknown variant `Rol\xef\xbf\xbd`, expected one of `Success`, `Failure`, `Timeout`, `Cancelled`, `Rollback`"},
      {cat({H("79 1000"), Bytes(4096, 'x')}), "unknown variant `" + std::string(4096, 'x') +
                                                   "`, expected one of `Success`, `Failure`, `Timeout`, `Cancelled`, `Rollback`"},
      {cat({H("79 1001"), Bytes(4097, 'x')}), "invalid type: string, expected str or bytes"},
      {entry("Failure", H("a0")), "missing field `reason`"},
      {entry("Failure", H("80")), "invalid length 0, expected struct variant SessionOutcome::Failure with 1 element"},
      {entry("Failure", T("x")), "invalid type: string \"x\", expected struct variant SessionOutcome::Failure"},
      {entry("Failure", cat({H("a1"), T("reason"), H("05")})), "invalid type: integer `5`, expected string"},
  };
  for (const auto& [bytes, message] : refused) {
    CborDecoder decoder(bytes);
    CborResult<SessionOutcome> outcome = decode_session_outcome_cbor(decoder);
    ASSERT_FALSE(outcome.has_value()) << to_hex(bytes);
    EXPECT_EQ(outcome.error().message, message) << to_hex(bytes);
  }
}

TEST(EventTypeCborDecode, SliceModeReadsItsSixVariantsAndRefusesWithItsOwnName) {
  // 1a ffffffff is 4294967295, the highest 32-bit count. Fields may be maps or arrays, keys may be
  // byte strings, and unknown fields are skipped even when they hold nested items.
  const std::pair<Bytes, EventSliceMode> accepted[] = {
      {entry("Escrow", cat({H("a1"), T("required_confirmations"), H("03")})), slice_mode::Escrow{3}},
      {entry("Escrow", cat({H("a1"), T("required_confirmations"), H("1a ffffffff")})), slice_mode::Escrow{4294967295u}},
      {entry("Consignment", cat({H("a1"), T("consignee"), T("did:key:anonymous")})), slice_mode::Consignment{Did("did:key:anonymous")}},
      {entry("Copy", H("81 f5")), slice_mode::Copy{true}},
      {entry("Copy", cat({H("a1"), T("allow_recopy"), H("c6 f5")})), slice_mode::Copy{true}},
      {cat({H("a1"), B("Loan"), H("a2"), T("other"), H("a1 00 81 00"), B("allow_subloan"), H("f4")}), slice_mode::Loan{false}},
      {entry("Waypoint", cat({H("bf"), T("waypoint_spine"), H("7f 61 61 61 62 ff ff")})), slice_mode::Waypoint{"ab"}},
      {cat({H("c6"), entry("Transfer", cat({H("a1"), T("new_owner"), T("")}))}), slice_mode::Transfer{Did("")}},
  };
  for (const auto& [bytes, expected] : accepted) {
    CborDecoder decoder(bytes);
    CborResult<EventSliceMode> mode = decode_event_slice_mode_cbor(decoder);
    ASSERT_TRUE(mode.has_value()) << to_hex(bytes) << ": " << mode.error().render();
    EXPECT_EQ(*mode, expected);
  }
  // 1b 0000000100000000 is 4294967296, one more than the 32-bit field can hold. The map that names
  // the variant must have a definite length, so bf is refused there, although the field map inside
  // it may be indefinite. A repeated allow_subloan is reported before its second value, which has
  // the wrong type, is read.
  const std::pair<Bytes, std::string> refused[] = {
      {entry("Copy", H("80")), "invalid length 0, expected struct variant SliceMode::Copy with 1 element"},
      {H("a1 01 f6"), "invalid type: integer `1`, expected str or bytes"},
      {entry("Copy", H("a1 00 f5")), "invalid type: integer `0`, expected str or bytes"},
      {entry("copy", H("a0")), "unknown variant `copy`, expected one of `Copy`, `Loan`, `Consignment`, `Escrow`, `Waypoint`, `Transfer`"},
      {entry("Loan", cat({H("a2"), T("allow_subloan"), H("f5"), T("allow_subloan"), T("x")})), "duplicate field `allow_subloan`"},
      {entry("Waypoint", cat({H("bf"), T("x"), H("00 ff")})), "missing field `waypoint_spine`"},
      {entry("Escrow", cat({H("a1"), T("required_confirmations"), H("1b 0000000100000000")})),
       "invalid value: integer `4294967296`, expected u32"},
      {entry("Escrow", cat({H("a1"), T("required_confirmations"), H("20")})), "unexpected negative integer"},
      {entry("Copy", cat({H("a1"), T("allow_recopy"), H("01")})), "expected bool"},
      {entry("Consignment", cat({H("a1"), T("consignee"), B("x")})), "invalid type: bytes, expected string"},
      {cat({H("bf"), T("Copy"), H("a0 ff")}), "invalid type: map, expected enum"},
      {H("80"), "invalid type: sequence, expected enum"},
      {entry("Escrow", H("c6 a0")), "invalid type: enum, expected struct variant SliceMode::Escrow"},
      {entry("Escrow", H("03")), "invalid type: integer `3`, expected struct variant SliceMode::Escrow"},
      {T("Copy"), "invalid type: unit variant, expected struct variant"},
  };
  for (const auto& [bytes, message] : refused) {
    CborDecoder decoder(bytes);
    CborResult<EventSliceMode> mode = decode_event_slice_mode_cbor(decoder);
    ASSERT_FALSE(mode.has_value()) << to_hex(bytes);
    EXPECT_EQ(mode.error().message, message) << to_hex(bytes);
  }
}

TEST(EventTypeCborDecode, PerKindReaderReadsTheContentAfterTheName) {
  // Only the fields, as they stand after the kind's name; the caller has already read the name and
  // passes the kind as an index.
  const Bytes content = cat({H("a1"), T("outcome"), T("Rollback")});
  CborDecoder decoder(content);
  // The index is the position in the variant, counted from 0: SessionStart is 0 and SessionEnd is
  // 1.
  EXPECT_EQ(*decode_event_kind_fields_cbor(decoder, 1), EventType(event::SessionEnd{outcome::Rollback{}}));
  CborDecoder unit(content);
  // Kind 7, DataDelete, has no fields, so the reader leaves the input alone and the position stays
  // at 0, even though a map is waiting there.
  EXPECT_EQ(*decode_event_kind_fields_cbor(unit, 7), EventType(event::DataDelete{}));
  EXPECT_EQ(unit.position(), 0u);
  // The 32 kinds have the indices 0 to 31, so 32 is the first one past the end and must give an
  // error.
  EXPECT_FALSE(decode_event_kind_fields_cbor(unit, 32).has_value());
}

}  // namespace vertex_cbor_decode_test
}  // namespace dravolumen::core

namespace dravolumen::core {
namespace vertex_cbor_decode_test {

// Whatever the binary RPC reader admits must read back from the stored bytes: a vertex whose
// metadata nests as deep as the compact form allows round-trips through its canonical bytes,
// with the same id.
TEST(VertexCborDecode, DeepestCompactMetadataReadsBackFromStoredBytes) {
  // Arrays and objects take separate paths in both encodings, so each is taken to the limit by
  // itself.
  for (const bool use_object : {false, true}) {
    MetadataValue value(std::int64_t{1});
    // Wraps the integer from the inside out until it has kMaxMetadataDepth containers around it,
    // the deepest nest this test expects the compact reader to admit. If that limit is raised, the
    // CBOR budget must still have room for two levels per container.
    for (std::size_t level = 0; level < kMaxMetadataDepth; ++level) {
      if (use_object) {
        value = MetadataValue(MetadataObject{{"k", std::move(value)}});
      } else {
        value = MetadataValue(MetadataArray{std::move(value)});
      }
    }
    Vertex v = testing::genesis_example();
    // The entry is added before the id or the canonical bytes are asked for. A vertex caches its
    // bytes, so a change made after that could leave them out of date.
    v.metadata.emplace("deep", std::move(value));

    Bytes compact;
    CompactWriter writer(compact);
    encode_vertex_compact(writer, v);
    // The reader is built only once the writer has filled `compact` completely.
    CompactReader reader(compact);
    auto received = decode_vertex_compact(reader);
    ASSERT_TRUE(received) << received.error().message;

    // Taken from the received vertex and not from `v`, so the bytes are those a node would store
    // after receiving it in compact form.
    auto stored = received->to_canonical_bytes();
    ASSERT_TRUE(stored);
    auto restored = vertex_from_canonical_bytes(**stored);
    ASSERT_TRUE(restored) << restored.error().message();
    EXPECT_EQ(*restored, v);
    // Equal ids show that neither the compact form nor the stored form changed anything that the
    // id is computed from.
    EXPECT_EQ(*restored->id(), *v.id());
  }
}

}  // namespace vertex_cbor_decode_test
}  // namespace dravolumen::core
