/*
 * Checks the compact binary form of event kinds, metadata values, vertices, vertex lists and
 * Merkle proofs in both directions. Tables pair values with literal hex, so that the encoder, the
 * size function and the decoder are held against the same bytes; tables of bad input pin the error
 * kind and the full message. The last part cuts, randomises and mutates input and feeds it to the
 * decoders. The tests share helpers and constants but no mutable state. A reader advances through
 * its input, so a decode starts with a new reader, and a remaining() of zero afterwards shows that
 * the value used up the whole input.
 */
#include "core/model/forms/vertex_compact.hpp"

#include <bit>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <utility>
#include <variant>

#include <gtest/gtest.h>

#include "core/base/reflect.hpp"
#include "unit/core/test_support.hpp"

namespace dravolumen::core {
namespace vertex_compact_test {

using testing::hex_bytes;
using testing::id_filled;

// Message expected wherever input runs out, whichever field is being read, so the tables and the
// truncation helper share it.
constexpr std::string_view kEof = "io error: unexpected end of file";

// Sixteen different bytes, 00, 11, 22 up to ff (15 * 0x11 = 255), so a swapped or dropped byte
// shows in the hex. Must stay in step with kSlice0011Hex.
SliceId slice_0011() {
  SliceId id;
  for (int i = 0; i < 16; ++i) id.uuid.data[i] = static_cast<std::uint8_t>(i * 0x11);
  return id;
}
// The leading 10 is the length, 16, written before the id bytes. Vertex ids and hashes carry no
// such prefix.
constexpr std::string_view kSlice0011Hex = "10 00 11 22 33 44 55 66 77 88 99 aa bb cc dd ee ff";

Hash32 hash_filled(std::uint8_t byte) {
  Hash32 hash;
  hash.fill(byte);
  return hash;
}

// A space follows each copy, the last one too, so more hex can be appended directly: repeat("06
// 01", 2) gives "06 01 06 01 ". Zero times gives an empty string.
std::string repeat(std::string_view hex, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out.append(hex).push_back(' ');
  return out;
}

// The writer appends to `out` by reference, so the bytes are complete once `encode` returns.
// Taking the encoder as a parameter lets one helper serve events, metadata, vertices, lists and
// proofs.
template <class T, class Encode>
Bytes encoded(const T& value, Encode encode) {
  Bytes out;
  CompactWriter writer(out);
  encode(writer, value);
  return out;
}

// Every field of the vocabulary filled from `choice`, nested enums taking the alternative
// choice % count, so that a few choices reach every alternative of every nested enum.
template <class V>
V make_alternative(std::size_t index, std::size_t choice);

// Picks a value by the static type of the field. A type without a branch keeps its default value,
// so a new field type needs a branch here before the round trips exercise it with other values.
template <class T>
void fill(T& out, std::size_t choice) {
  if constexpr (std::is_same_v<T, std::string>) {
    // The accented letter takes more than one byte in UTF-8, so a length counted in characters
    // instead of bytes would break the round trip.
    out = "text é " + std::to_string(choice);
  } else if constexpr (std::is_same_v<T, Did>) {
    out = Did("did:key:z" + std::to_string(choice));
  } else if constexpr (std::is_same_v<T, std::optional<std::string>>) {
    if (choice % 2 == 1) out = std::string(300, 's');  // long enough for a 3-byte length
  } else if constexpr (std::is_same_v<T, bool>) {
    out = choice % 2 == 1;
  } else if constexpr (std::is_same_v<T, std::uint8_t>) {
    // Choices 0 to 5 give 250 to 255, which crosses 251, where the integer encoding starts using
    // marker bytes. A plain byte field is written as it is, so 251 must still take one byte.
    out = static_cast<std::uint8_t>(250 + choice);
  } else if constexpr (std::is_same_v<T, std::uint32_t>) {
    // Choice 0 gives the one-byte form and the other choices give values near the top of the
    // range, which take the marker fc and four bytes.
    out = choice == 0 ? 0 : std::numeric_limits<std::uint32_t>::max() - choice;
  } else if constexpr (std::is_same_v<T, SliceId>) {
    out.uuid.data[0] = static_cast<std::uint8_t>(choice);
    out.uuid.data[15] = 0xee;
  } else if constexpr (reflect::is_variant_v<T>) {
    // Recurses into nested enums. make_alternative is declared ahead of this template because the
    // two call each other and the std::size_t arguments give the compiler no other way to find it.
    out = make_alternative<T>(choice % std::variant_size_v<T>, choice);
  }
}

// Turns the runtime index into a compile-time one, constructs that alternative and then fills its
// reflected fields in place. `index` must be below the number of alternatives; fill keeps to that
// by taking the remainder.
template <class V>
V make_alternative(std::size_t index, std::size_t choice) {
  V value;
  reflect::with_alternative<V>(index, [&]<std::size_t I>(std::in_place_index_t<I>) {
    // emplace comes first because the member pointers below apply only to the alternative of type
    // I, and the reference it returns stays valid while the fields are filled.
    auto& alternative = value.template emplace<I>();
    reflect::for_each_field<std::variant_alternative_t<I, V>>(
        [&](const auto& f) { fill(alternative.*(f.member), choice); });
  });
  return value;
}

// ---- event kinds ----

TEST(EventTypeCompact, ByteLayouts) {
  // A kind index comes first, then the fields in order. Escrow{300} in a checkout reads: 09 the
  // kind, 10 and sixteen id bytes, 03 the mode, then fb 2c 01, where fb announces two
  // little-endian bytes and 0x012c is 300. 70000 needs four bytes and so gets the marker fc. An
  // optional field starts with a tag, 00 for absent or 01 for present.
  const std::pair<EventType, std::string> cases[] = {
      {event::SessionStart{}, "00"},
      {event::CommentAdd{}, "17"},
      {event::DataCreate{std::nullopt}, "05 00"},
      {event::DataCreate{"s"}, "05 01 01 73"},
      {event::SessionEnd{outcome::Failure{"x"}}, "01 01 01 78"},
      {event::SessionEnd{outcome::Rollback{}}, "01 04"},
      {event::AgentJoin{role::Custom{"r"}}, "02 03 01 72"},
      {event::AgentLeave{leave::Timeout{}}, "03 03"},
      {event::DataTransfer{Did("d")}, "08 01 64"},
      {event::Custom{"a", "b"}, "1f 01 61 01 62"},
      {event::Result{255}, "15 ff"},
      {event::Extraction{true}, "11 01"},
      {event::SliceCheckout{slice_0011(), slice_mode::Escrow{300}},
       "09 " + std::string(kSlice0011Hex) + " 03 fb 2c 01"},
      {event::SliceCheckout{slice_0011(), slice_mode::Transfer{Did("o")}},
       "09 " + std::string(kSlice0011Hex) + " 05 01 6f"},
      {event::SliceResolve{slice_0011(), resolution::RouteToSpine{"t"}},
       "0b " + std::string(kSlice0011Hex) + " 02 01 74"},
      {event::FamilyEnrollment{"f", "g", 70000}, "1c 01 66 01 67 fc 70 11 01 00"},
      {event::MeshLeave{"g", "m", mesh_leave::TrustRevoked{}}, "1e 01 67 01 6d 03"},
  };
  for (const auto& [event, hex] : cases) {
    const Bytes expected = hex_bytes(hex);
    const Bytes bytes = encoded(event, encode_event_type);
    EXPECT_EQ(to_hex(bytes), to_hex(expected)) << event_type_variant_name(event);
    EXPECT_EQ(event_type_compact_size(event), expected.size()) << event_type_variant_name(event);
    // Decodes the literal bytes and not the encoder's output, so a mistake made the same way in
    // both directions can't cancel out.
    CompactReader reader(expected);
    auto decoded = decode_event_type(reader);
    ASSERT_TRUE(decoded) << event_type_variant_name(event) << ": " << decoded.error().message;
    EXPECT_EQ(*decoded, event);
    EXPECT_EQ(reader.remaining(), 0u) << event_type_variant_name(event);
  }
}

TEST(EventTypeCompact, EveryKindAndNestedAlternativeRoundTrips) {
  for (std::size_t index = 0; index < std::variant_size_v<EventType>; ++index) {
    // Six choices are enough because the largest nested enum, the slice mode, has six
    // alternatives. An enum that grows past six needs a higher bound here and in the truncation
    // test.
    for (std::size_t choice = 0; choice < 6; ++choice) {
      const EventType event = make_alternative<EventType>(index, choice);
      const Bytes bytes = encoded(event, encode_event_type);
      // Stops the test before bytes[0] is read from an empty buffer.
      ASSERT_FALSE(bytes.empty());
      EXPECT_EQ(bytes[0], index) << "the index is one byte";
      EXPECT_EQ(event_type_compact_size(event), bytes.size()) << index << "/" << choice;
      CompactReader reader(bytes);
      auto decoded = decode_event_type(reader);
      ASSERT_TRUE(decoded) << index << "/" << choice << ": " << decoded.error().message;
      EXPECT_EQ(*decoded, event) << index << "/" << choice;
      EXPECT_EQ(reader.remaining(), 0u) << index << "/" << choice;
    }
  }
}

// One row of a refusal table, shared by the event, metadata, vertex and proof tests. `hex` owns
// its text because some rows are put together at run time; `what` and `message` are views and must
// point at literals or other storage that outlives the table.
struct DecodeFailure {
  std::string_view what;
  std::string hex;
  CompactErrorKind kind;
  std::string_view message;
};

TEST(EventTypeCompact, RefusesBadInput) {
  using K = CompactErrorKind;
  const std::string slice(kSlice0011Hex);
  // Index rows use the first value past the end, such as 5 for the five outcomes, so an off-by-one
  // in the range check fails here. The slice id of length 15 is followed by sixteen bytes, which
  // shows that the length itself is refused and not a shortage of input. The bytes fd 00 00 00 00
  // 01 00 00 00 hold 2^32, one more than a u32 can take.
  const DecodeFailure cases[] = {
      {"kind 32", "20", K::VariantIndex,
       "invalid value: integer `32`, expected variant index 0 <= i < 32"},
      {"kind 200", "c8", K::VariantIndex,
       "invalid value: integer `200`, expected variant index 0 <= i < 32"},
      {"kind above u32", "fd 00 00 00 00 01 00 00 00", K::U32Range,
       "Invalid u32 4294967296: you may have a version disagreement?"},
      {"outcome 5", "01 05", K::VariantIndex,
       "invalid value: integer `5`, expected variant index 0 <= i < 5"},
      {"role 4", "02 04", K::VariantIndex,
       "invalid value: integer `4`, expected variant index 0 <= i < 4"},
      {"leave reason 4", "03 04", K::VariantIndex,
       "invalid value: integer `4`, expected variant index 0 <= i < 4"},
      {"slice mode 6", "09 " + slice + " 06", K::VariantIndex,
       "invalid value: integer `6`, expected variant index 0 <= i < 6"},
      {"resolution 4", "0b " + slice + " 04", K::VariantIndex,
       "invalid value: integer `4`, expected variant index 0 <= i < 4"},
      {"mesh leave reason 4", "1e 01 67 01 6d 04", K::VariantIndex,
       "invalid value: integer `4`, expected variant index 0 <= i < 4"},
      {"schema tag 2", "05 02", K::InvalidTag, "tag for enum is not valid, found 2"},
      {"success byte 2", "11 02", K::InvalidBool,
       "invalid u8 while decoding bool, expected 0 or 1, found 2"},
      {"copy flag 2", "09 " + slice + " 00 02", K::InvalidBool,
       "invalid u8 while decoding bool, expected 0 or 1, found 2"},
      {"slice id length 15", "0a 0f 00 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 00", K::UuidLength,
       "UUID parsing failed: invalid length: expected 16 bytes, found 15"},
      {"escrow count above u32", "09 " + slice + " 03 fd 00 00 00 00 01 00 00 00", K::U32Range,
       "Invalid u32 4294967296: you may have a version disagreement?"},
      {"action not utf8", "04 02 c3 28", K::InvalidUtf8,
       "string is not valid utf8: first invalid byte at offset 0"},
      {"empty", "", K::EndOfInput, kEof},
      {"field missing", "04", K::EndOfInput, kEof},
      {"second field missing", "0c 01 61", K::EndOfInput, kEof},
      {"nested field missing", "01 01", K::EndOfInput, kEof},
      {"result byte missing", "15", K::EndOfInput, kEof},
  };
  for (const DecodeFailure& c : cases) {
    const Bytes input = hex_bytes(c.hex);
    CompactReader reader(input);
    auto decoded = decode_event_type(reader);
    ASSERT_FALSE(decoded) << c.what;
    EXPECT_EQ(decoded.error().kind, c.kind) << c.what;
    // Compares the whole text, so rewording a decoder message means changing these tables too.
    EXPECT_EQ(decoded.error().message, c.message) << c.what;
  }
}

// ---- metadata ----

TEST(MetadataValueCompact, ByteLayouts) {
  // Signed integers are zigzag coded before the variable-length step: 0, -1 and 1 become 0, 1 and
  // 2, and the minimum becomes 2^64 - 1, hence fd and eight ff bytes. Floats skip that step and
  // take eight little-endian bytes: 1.5 is 0x3ff8000000000000, written 00 00 00 00 00 00 f8 3f.
  const std::pair<MetadataValue, std::string_view> cases[] = {
      {MetadataNull{}, "00"},
      {true, "01 01"},
      {false, "01 00"},
      {std::int64_t{0}, "02 00"},
      {std::int64_t{-1}, "02 01"},
      {std::int64_t{1}, "02 02"},
      {std::numeric_limits<std::int64_t>::min(), "02 fd ff ff ff ff ff ff ff ff"},
      {1.5, "03 00 00 00 00 00 00 f8 3f"},
      {"ab", "04 02 61 62"},
      {Bytes{1, 2}, "05 02 01 02"},
      {MetadataArray{}, "06 00"},
      {MetadataArray{MetadataNull{}, std::int64_t{1}}, "06 02 00 02 02"},
      {MetadataObject{{"a", MetadataNull{}}, {"b", MetadataArray{true}}},
       "07 02 01 61 00 01 62 06 01 01 01"},
  };
  for (const auto& [value, hex] : cases) {
    const Bytes expected = hex_bytes(hex);
    EXPECT_EQ(to_hex(encoded(value, encode_metadata_value)), to_hex(expected)) << hex;
    EXPECT_EQ(metadata_value_compact_size(value), expected.size()) << hex;
    CompactReader reader(expected);
    auto decoded = decode_metadata_value(reader);
    ASSERT_TRUE(decoded) << hex << ": " << decoded.error().message;
    EXPECT_EQ(*decoded, value) << hex;
    EXPECT_EQ(reader.remaining(), 0u) << hex;
  }
}

TEST(MetadataValueCompact, FloatKeepsEveryBitPattern) {
  const std::uint64_t patterns[] = {
      0x7ff8000000000001,  // quiet NaN with a payload
      0xfff0000000000abc,  // negative NaN with a payload
      0x7ff0000000000001,  // signalling NaN
      0x8000000000000000,  // -0.0
      0x0000000000000001,  // smallest subnormal
      0x7ff0000000000000,  // infinity
  };
  // Works on bit patterns throughout, since comparing doubles can't do the job: a NaN is unequal
  // to itself and -0.0 equals 0.0.
  for (std::uint64_t bits : patterns) {
    const MetadataValue value(std::bit_cast<double>(bits));
    const Bytes bytes = encoded(value, encode_metadata_value);
    // One index byte and eight value bytes. Asserted, because the loop below reads up to bytes[8].
    ASSERT_EQ(bytes.size(), 9u);
    std::uint64_t written = 0;
    // Rebuilds the number with the lowest byte first, independently of the decoder. The byte is
    // widened to 64 bits before the shift, which goes up to 56.
    for (int i = 0; i < 8; ++i) written |= std::uint64_t{bytes[1 + i]} << (8 * i);
    EXPECT_EQ(written, bits);
    CompactReader reader(bytes);
    auto decoded = decode_metadata_value(reader);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(std::bit_cast<std::uint64_t>(std::get<double>(decoded->value)), bits);
  }
}

TEST(MetadataValueCompact, ObjectEntriesInAnyOrderAndRepeatedKeys) {
  const MetadataValue expected =
      MetadataObject{{"a", std::int64_t{1}}, {"b", MetadataNull{}}};
  // The third row claims three entries: "a" is "x", "b" is null, then "a" is 1 (zigzag 02). The
  // later "a" wins, so the decoded object holds two entries although the count said three.
  for (std::string_view hex : {
           "07 02 01 61 02 02 01 62 00",           // key order
           "07 02 01 62 00 01 61 02 02",           // reversed
           "07 03 01 61 04 01 78 01 62 00 01 61 02 02",  // "a" again replaces "x"
       }) {
    const Bytes input = hex_bytes(hex);
    CompactReader reader(input);
    auto decoded = decode_metadata_value(reader);
    ASSERT_TRUE(decoded) << hex;
    EXPECT_EQ(*decoded, expected) << hex;
    EXPECT_EQ(reader.remaining(), 0u) << hex;
  }
}

TEST(MetadataValueCompact, NestingIsBoundedAt126Levels) {
  // The rows below spell out 125, 126 and 127 levels. Changing the limit stops the build here
  // until they are adjusted.
  static_assert(kMaxMetadataDepth == 126);
  const std::string_view kDeeper = "recursion limit exceeded";
  Bytes bomb(2'000'000, 0x01);  // a million levels of "06 01", two bytes each
  for (std::size_t i = 0; i < bomb.size(); i += 2) bomb[i] = 0x06;
  // Arrays and objects count alike towards the depth and scalars don't: 63 objects around 63
  // arrays make 126 levels, and the integer inside is still accepted. The second value is nullopt
  // where decoding must succeed. The bomb has no innermost value, so a depth check made only after
  // reading the children would end with the end of input or an exhausted stack instead of this
  // error.
  const std::pair<Bytes, std::optional<std::string_view>> cases[] = {
      {hex_bytes(repeat("06 01", 126) + "00"), std::nullopt},
      {hex_bytes(repeat("07 01 01 6b", 63) + repeat("06 01", 63) + "02 02"), std::nullopt},
      {hex_bytes(repeat("06 01", 125) + "07 00"), std::nullopt},
      {hex_bytes(repeat("06 01", 127) + "00"), kDeeper},
      {hex_bytes(repeat("07 01 01 6b", 127) + "00"), kDeeper},
      {hex_bytes(repeat("06 01", 126) + "06 00"), kDeeper},  // even an empty 127th level
      {bomb, kDeeper},
  };
  for (const auto& [input, failure] : cases) {
    CompactReader reader(input);
    auto decoded = decode_metadata_value(reader);
    if (!failure) {
      ASSERT_TRUE(decoded) << decoded.error().message;
      EXPECT_EQ(encoded(*decoded, encode_metadata_value), input);
    } else {
      // Prints only the size, as the bomb is two million bytes long.
      ASSERT_FALSE(decoded) << input.size();
      EXPECT_EQ(decoded.error().kind, CompactErrorKind::DepthLimit);
      EXPECT_EQ(decoded.error().message, *failure);
    }
  }
}

TEST(MetadataValueCompact, RefusesBadInput) {
  using K = CompactErrorKind;
  // Offsets in the UTF-8 messages count from the start of the string, so the key 61 80 fails at 1.
  // The large counts are followed by one or two complete elements: fc 40 42 0f 00 is 1,000,000 and
  // the two nulls after it decode, then the third element finds nothing left.
  const DecodeFailure cases[] = {
      {"index 8", "08", K::VariantIndex,
       "invalid value: integer `8`, expected variant index 0 <= i < 8"},
      {"bool 2", "01 02", K::InvalidBool, "invalid u8 while decoding bool, expected 0 or 1, found 2"},
      {"float short", "03 00 00 00", K::EndOfInput, kEof},
      {"string not utf8", "04 01 ff", K::InvalidUtf8,
       "string is not valid utf8: first invalid byte at offset 0"},
      {"key not utf8", "07 01 02 61 80 00", K::InvalidUtf8,
       "string is not valid utf8: first invalid byte at offset 1"},
      {"nested index 9", "06 02 00 09", K::VariantIndex,
       "invalid value: integer `9`, expected variant index 0 <= i < 8"},
      {"array count 1,000,000", "06 fc 40 42 0f 00 00 00", K::EndOfInput, kEof},
      {"array count 2^40", "06 fd 00 00 00 00 00 01 00 00 00 00", K::EndOfInput, kEof},
      {"object count 2^40", "07 fd 00 00 00 00 00 01 00 00 01 61 00", K::EndOfInput, kEof},
  };
  for (const DecodeFailure& c : cases) {
    const Bytes input = hex_bytes(c.hex);
    CompactReader reader(input);
    auto decoded = decode_metadata_value(reader);
    ASSERT_FALSE(decoded) << c.what;
    EXPECT_EQ(decoded.error().kind, c.kind) << c.what;
    EXPECT_EQ(decoded.error().message, c.message) << c.what;
  }
}

// ---- vertices ----

Vertex genesis() {
  // Parents, signature, payload and metadata stay at their defaults, which makes this the short
  // vertex that the list tests append. kGenesisHex spells out its bytes.
  Vertex v;
  v.timestamp = Timestamp{1700000000000000000};
  v.agent = Did(std::string(kAnonymousAgent));
  v.event_type = event::SessionStart{};
  return v;
}

// One line per field, in encoding order: parent count, timestamp, agent, signature, event kind,
// payload, metadata count. The timestamp is above 32 bits and so takes fd and eight bytes; the
// agent is tag 01, length 0x11 (17) and the text. That gives 1 + 9 + 19 + 4 = 33 bytes, the size
// checked at the end of the layout test.
constexpr std::string_view kGenesisHex =
    "00"
    "fd 00 00 2a 36 fe 9c 97 17"
    "01 11 64 69 64 3a 6b 65 79 3a 61 6e 6f 6e 79 6d 6f 75 73"
    "00"
    "00"
    "00"
    "00";

Vertex every_field_set() {
  Vertex v;
  // The first id appears again at the end, so a decoder that sorted parents or dropped repeats
  // would fail the comparison.
  v.parents = {id_filled(0x01), id_filled(0x02), id_filled(0x01)};
  v.timestamp = Timestamp{std::numeric_limits<std::uint64_t>::max()};
  v.agent = Did("did:key:z6MkAgent");
  v.signature = Signature(Bytes(64, 0x5e));
  v.event_type = event::SliceCheckout{slice_0011(), slice_mode::Consignment{Did("did:key:c")}};
  // 2^33 doesn't fit in 32 bits, so a payload size cut down to a u32 would come back as 0.
  v.payload = PayloadRef{hash_filled(0x77), std::uint64_t{1} << 33};
  // Together the entries hold all eight kinds of metadata value, including an empty object inside
  // an array.
  v.metadata = {
      {"count", std::int64_t{-5}},
      {"name", "x"},
      {"nested", MetadataObject{{"list", MetadataArray{MetadataNull{}, true, 2.5, "s", Bytes{1},
                                                       MetadataObject{}}}}},
  };
  return v;
}

TEST(VertexCompact, ByteLayouts) {
  // Sets all the fields to short values so the row can be read by hand. After the payload tag and
  // hash, fb 2c 01 is the size 300, then 01 is the metadata count, 01 6b the key "k", and 01 00
  // the bool false.
  Vertex small;
  small.parents = {id_filled(0x01)};
  small.timestamp = Timestamp{5};
  small.agent = Did("a");
  small.signature = Signature(Bytes{0xee});
  small.event_type = event::Extraction{true};
  small.payload = PayloadRef{hash_filled(0x02), 300};
  small.metadata = {{"k", false}};

  // Leaves the agent unset, which is written as the single tag 00. genesis() sets the anonymous
  // agent explicitly and gets tag 01 with the text, so the two must not be merged.
  Vertex bare;
  bare.timestamp = Timestamp{7};
  bare.event_type = event::SessionStart{};

  const std::pair<Vertex, std::string> cases[] = {
      {genesis(), std::string(kGenesisHex)},
      {bare, "00 07 00 00 00 00 00"},
      {small, "01 " + repeat("01", 32) + "05 01 01 61 01 01 ee 11 01 01 " + repeat("02", 32) +
                  "fb 2c 01 01 01 6b 01 00"},
  };
  for (const auto& [vertex, hex] : cases) {
    const Bytes expected = hex_bytes(hex);
    EXPECT_EQ(to_hex(encoded(vertex, encode_vertex_compact)), to_hex(expected));
    EXPECT_EQ(vertex_compact_size(vertex), expected.size());
    CompactReader reader(expected);
    auto decoded = decode_vertex_compact(reader);
    ASSERT_TRUE(decoded) << decoded.error().message;
    EXPECT_EQ(*decoded, vertex);
    EXPECT_EQ(reader.remaining(), 0u);
  }
  EXPECT_EQ(hex_bytes(kGenesisHex).size(), 33u);
}

TEST(VertexCompact, EveryFieldRoundTripsWithoutTheCaches) {
  Vertex original = every_field_set();
  // Runs before encoding, so that the id is known from the original and any cached state has had
  // its chance to leak into the bytes.
  auto id = original.compute_id();
  ASSERT_TRUE(id);

  const Bytes bytes = encoded(original, encode_vertex_compact);
  EXPECT_EQ(vertex_compact_size(original), bytes.size());
  CompactReader reader(bytes);
  auto decoded = decode_vertex_compact(reader);
  ASSERT_TRUE(decoded) << decoded.error().message;
  EXPECT_EQ(reader.remaining(), 0u);
  EXPECT_EQ(*decoded, original);
  // The cache queries come before id() is called, so they see the vertex just as the decoder left
  // it.
  EXPECT_FALSE(decoded->cached_id());
  EXPECT_FALSE(decoded->cached_canonical_bytes());
  EXPECT_EQ(decoded->id(), *id) << "the decoded content hashes to the same id";
}

TEST(VertexCompact, RepeatedMetadataKeyKeepsTheLaterValue) {
  // Reads as no parents, timestamp 7, four zero bytes for agent, signature, event and payload,
  // then two entries for "k" with the zigzag values 02 and 04, which are 1 and 2.
  Bytes input = hex_bytes("00 07 00 00 00 00 02 01 6b 02 02 01 6b 02 04");
  CompactReader reader(input);
  auto decoded = decode_vertex_compact(reader);
  ASSERT_TRUE(decoded) << decoded.error().message;
  EXPECT_EQ(decoded->metadata, (Metadata{{"k", std::int64_t{2}}}));
}

TEST(VertexCompact, RefusesBadInput) {
  using K = CompactErrorKind;
  const std::string ts = "07 ";
  // Rows start with no parents and the one-byte timestamp 7 unless they test those fields, so the
  // zeros after `ts` step over agent, signature, event kind and payload in that order. The
  // "parents 2^40" row supplies two whole ids before the input ends, and the deep metadata row
  // shows that the nesting limit also holds inside a vertex.
  const DecodeFailure cases[] = {
      {"agent tag 2", "00 " + ts + "02", K::InvalidTag, "tag for enum is not valid, found 2"},
      {"signature tag 2", "00 " + ts + "00 02", K::InvalidTag, "tag for enum is not valid, found 2"},
      {"payload tag 3", "00 " + ts + "00 00 00 03", K::InvalidTag,
       "tag for enum is not valid, found 3"},
      {"agent not utf8", "00 " + ts + "01 02 c3 28", K::InvalidUtf8,
       "string is not valid utf8: first invalid byte at offset 0"},
      {"metadata key not utf8", "00 " + ts + "00 00 00 00 01 01 ff 00", K::InvalidUtf8,
       "string is not valid utf8: first invalid byte at offset 0"},
      {"event kind 32", "00 " + ts + "00 00 20", K::VariantIndex,
       "invalid value: integer `32`, expected variant index 0 <= i < 32"},
      {"metadata value index 8", "00 " + ts + "00 00 00 00 01 01 6b 08", K::VariantIndex,
       "invalid value: integer `8`, expected variant index 0 <= i < 8"},
      {"metadata too deep", "00 " + ts + "00 00 00 00 01 01 6b " + repeat("06 01", 200) + "00",
       K::DepthLimit, "recursion limit exceeded"},
      {"timestamp marker 254", "00 fe", K::VarintU128,
       "Invalid value (u128 range): you may have a version or configuration disagreement?"},
      {"parent cut short", "01 " + repeat("aa", 31), K::EndOfInput, kEof},
      {"parents 2^40", "fd 00 00 00 00 00 01 00 00 " + repeat("aa", 64), K::EndOfInput, kEof},
      {"signature cut short", "00 " + ts + "00 01 05 01 02", K::EndOfInput, kEof},
      {"payload size missing", "00 " + ts + "00 00 00 01 " + repeat("aa", 32), K::EndOfInput, kEof},
      {"metadata missing", "00 " + ts + "00 00 00 00", K::EndOfInput, kEof},
      {"metadata count 1,000,000", "00 " + ts + "00 00 00 00 fc 40 42 0f 00 01 6b 00", K::EndOfInput,
       kEof},
  };
  for (const DecodeFailure& c : cases) {
    const Bytes input = hex_bytes(c.hex);
    CompactReader reader(input);
    auto decoded = decode_vertex_compact(reader);
    ASSERT_FALSE(decoded) << c.what;
    EXPECT_EQ(decoded.error().kind, c.kind) << c.what;
    EXPECT_EQ(decoded.error().message, c.message) << c.what;
  }
}

TEST(VertexListCompact, RoundTripsInOrder) {
  // The first and last vertices are equal with a different one between them, so a list that lost
  // repeats or order would not compare equal.
  const std::vector<Vertex> vertices = {every_field_set(), genesis(), every_field_set()};
  const Bytes bytes = encoded(std::span<const Vertex>(vertices), encode_vertex_list_compact);
  EXPECT_EQ(vertex_list_compact_size(vertices), bytes.size());
  // The list starts with its count, and 3 fits in one byte.
  EXPECT_EQ(bytes[0], 3);
  CompactReader reader(bytes);
  auto decoded = decode_vertex_list_compact(reader);
  ASSERT_TRUE(decoded) << decoded.error().message;
  EXPECT_EQ(*decoded, vertices);
  EXPECT_EQ(reader.remaining(), 0u);
}

TEST(VertexListCompact, CountBeyondTheVerticesPresentEndsWithEndOfInput) {
  const Bytes one = encoded(genesis(), encode_vertex_compact);
  // Two vertices follow a count of 1,000,000, or of 2^40: no room is reserved for that many,
  // and the third vertex finds the input ended.
  for (std::string_view count : {"fc 40 42 0f 00", "fd 00 00 00 00 00 01 00 00"}) {
    Bytes input = hex_bytes(count);
    // Both copies are complete vertices, so the error can only come from looking for the third.
    input.insert(input.end(), one.begin(), one.end());
    input.insert(input.end(), one.begin(), one.end());
    CompactReader reader(input);
    auto decoded = decode_vertex_list_compact(reader);
    ASSERT_FALSE(decoded) << count;
    EXPECT_EQ(decoded.error().kind, CompactErrorKind::EndOfInput) << count;
    EXPECT_EQ(decoded.error().message, kEof) << count;
  }
  // The number of elements to reserve for a claimed count is limited by bytes: times
  // sizeof(Vertex) it must stay within the cap, however large the count read from the input.
  EXPECT_LE(compact_reserve_count<Vertex>(1'000'000) * sizeof(Vertex), kCompactReserveCapBytes);
}

TEST(VertexListCompact, StopsAtTheFirstBadVertex) {
  Bytes input = hex_bytes("02");
  const Bytes one = encoded(genesis(), encode_vertex_compact);
  input.insert(input.end(), one.begin(), one.end());
  // No parents, timestamp 7, no agent, no signature, then event kind 0x21, which is 33. The good
  // vertex before it doesn't save the list: the decode as a whole returns the error.
  const Bytes bad = hex_bytes("00 07 00 00 21");
  input.insert(input.end(), bad.begin(), bad.end());
  CompactReader reader(input);
  auto decoded = decode_vertex_list_compact(reader);
  ASSERT_FALSE(decoded);
  EXPECT_EQ(decoded.error().message,
            "invalid value: integer `33`, expected variant index 0 <= i < 32");
}

// ---- Merkle proofs ----

TEST(MerkleProofCompact, ByteLayoutAndRoundTrip) {
  MerkleProof proof;
  proof.vertex_id = id_filled(0x11);
  proof.position = 1;
  proof.total_vertices = 300;
  proof.siblings = {{ProofSide::Right, hash_filled(0x22)}, {ProofSide::Left, hash_filled(0x33)}};
  proof.root = hash_filled(0x44);

  // Position 1 takes one byte and the total of 300 takes three. A sibling is its side, 01 for
  // right or 00 for left, followed by a bare 32-byte hash, and the root comes last.
  const Bytes expected = hex_bytes(repeat("11", 32) + "01 fb 2c 01 02 01 " + repeat("22", 32) +
                                   "00 " + repeat("33", 32) + repeat("44", 32));
  EXPECT_EQ(to_hex(encoded(proof, encode_merkle_proof)), to_hex(expected));
  EXPECT_EQ(merkle_proof_compact_size(proof), expected.size());
  // Id, position, total, sibling count, two siblings of 33 bytes and the root: 135 bytes.
  // Position, total and count vary in width with their values, so this sum holds for this proof
  // only.
  EXPECT_EQ(expected.size(), 32 + 1 + 3 + 1 + 33 * 2 + 32);
  CompactReader reader(expected);
  auto decoded = decode_merkle_proof(reader);
  ASSERT_TRUE(decoded) << decoded.error().message;
  EXPECT_EQ(*decoded, proof);
  EXPECT_EQ(reader.remaining(), 0u);
}

TEST(MerkleProofCompact, RefusesBadInput) {
  using K = CompactErrorKind;
  // Id, position 0 and total 1, so a row goes on at the sibling count.
  const std::string head = repeat("11", 32) + "00 01 ";
  const DecodeFailure cases[] = {
      {"side 2", head + "01 02 " + repeat("22", 32) + repeat("44", 32), K::VariantIndex,
       "invalid value: integer `2`, expected variant index 0 <= i < 2"},
      {"root cut short", head + "00 " + repeat("44", 31), K::EndOfInput, kEof},
      {"siblings 2^40", head + "fd 00 00 00 00 00 01 00 00 00 " + repeat("22", 32), K::EndOfInput,
       kEof},
      {"vertex id cut short", repeat("11", 20), K::EndOfInput, kEof},
  };
  for (const DecodeFailure& c : cases) {
    const Bytes input = hex_bytes(c.hex);
    CompactReader reader(input);
    auto decoded = decode_merkle_proof(reader);
    ASSERT_FALSE(decoded) << c.what;
    EXPECT_EQ(decoded.error().kind, c.kind) << c.what;
    EXPECT_EQ(decoded.error().message, c.message) << c.what;
  }
}

// ---- truncated and arbitrary input ----

// Every proper prefix of a valid encoding ends inside a value, so each one must fail with the
// end of input, whatever field the cut falls in, and must not read past the prefix.
template <class Decode>
void expect_every_prefix_ends_early(const Bytes& full, Decode decode, std::string_view what) {
  for (std::size_t cut = 0; cut < full.size(); ++cut) {
    const ByteView prefix(full.data(), cut);
    CompactReader reader(prefix);
    auto decoded = decode(reader);
    ASSERT_FALSE(decoded) << what << " cut at " << cut;
    EXPECT_EQ(decoded.error().kind, CompactErrorKind::EndOfInput) << what << " cut at " << cut;
    EXPECT_EQ(decoded.error().message, kEof) << what << " cut at " << cut;
  }
  CompactReader reader(full);
  auto decoded = decode(reader);
  ASSERT_TRUE(decoded) << what << ": " << decoded.error().message;
  EXPECT_EQ(reader.remaining(), 0u) << what;
}

TEST(CompactTruncation, EveryPrefixFailsWithEndOfInput) {
  Vertex deep = every_field_set();
  // The accented letter is two bytes in UTF-8, so one cut falls inside it. That must still report
  // the end of input and not bad UTF-8, which requires checking the declared length before the
  // text.
  deep.event_type = event::SessionEnd{outcome::Failure{"r\u00e9"}};
  // Adds empty containers at the deepest level, a NaN and the minimum integer, so cuts also fall
  // inside nested counts and nine-byte integers.
  deep.metadata.emplace("deep", MetadataArray{MetadataObject{
                                    {"a", MetadataArray{MetadataArray{}, MetadataObject{}}},
                                    {"f", std::bit_cast<double>(std::uint64_t{0x7ff8000000000001})},
                                    {"i", std::numeric_limits<std::int64_t>::min()}}});
  for (const Vertex& vertex : {every_field_set(), deep, genesis()}) {
    expect_every_prefix_ends_early(encoded(vertex, encode_vertex_compact), decode_vertex_compact,
                                   "vertex");
  }

  const std::vector<Vertex> list = {genesis(), every_field_set()};
  expect_every_prefix_ends_early(encoded(std::span<const Vertex>(list), encode_vertex_list_compact),
                                 decode_vertex_list_compact, "vertex list");

  for (std::size_t index = 0; index < std::variant_size_v<EventType>; ++index) {
    for (std::size_t choice = 0; choice < 6; ++choice) {
      expect_every_prefix_ends_early(
          encoded(make_alternative<EventType>(index, choice), encode_event_type),
          decode_event_type, event_type_variant_name(make_alternative<EventType>(index, choice)));
    }
  }

  MerkleProof proof;
  // Large enough for the marker fc and four bytes, so some cuts land in the middle of an integer.
  proof.total_vertices = 70000;
  proof.siblings = {{ProofSide::Left, hash_filled(1)}, {ProofSide::Right, hash_filled(2)}};
  expect_every_prefix_ends_early(encoded(proof, encode_merkle_proof), decode_merkle_proof,
                                 "proof");
}

// Whatever a decoder accepts, written again, reads back as the same value; whatever it refuses,
// it refuses with one of its own errors. Run under the sanitizers this also shows that no
// input reads out of bounds. The seed is fixed, so a failure repeats.
template <class Decode, class Encode>
void decode_arbitrary(ByteView input, Decode decode, Encode encode) {
  CompactReader reader(input);
  auto decoded = decode(reader);
  if (!decoded) {
    EXPECT_FALSE(decoded.error().message.empty());
    return;
  }
  EXPECT_LE(reader.position(), input.size());
  const Bytes again = encoded(*decoded, encode);
  CompactReader second(again);
  auto redecoded = decode(second);
  ASSERT_TRUE(redecoded) << redecoded.error().message;
  EXPECT_EQ(*redecoded, *decoded);
  EXPECT_EQ(second.remaining(), 0u);
}

// Gives the same bytes to all five decoders, since input that one of them refuses at once may take
// another deep into its layout.
void decode_with_every_reader(ByteView input) {
  decode_arbitrary(input, decode_vertex_compact, encode_vertex_compact);
  decode_arbitrary(input, decode_event_type, encode_event_type);
  decode_arbitrary(input, decode_metadata_value, encode_metadata_value);
  decode_arbitrary(input, decode_merkle_proof, encode_merkle_proof);
  decode_arbitrary(
      input, decode_vertex_list_compact, [](CompactWriter& w, const std::vector<Vertex>& v) {
        encode_vertex_list_compact(w, v);
      });
}

TEST(CompactArbitraryInput, RandomBytesNeverMisbehave) {
  // The engine's sequence is fixed by the standard but the distributions' algorithms are not, so
  // the same seed can give other inputs with another standard library.
  std::mt19937_64 random(20240611);
  // Small byte values make counts, tags and indexes that are valid more often than not, so
  // decoding gets deep into the layouts instead of failing at the first byte.
  std::uniform_int_distribution<int> small(0, 40);
  // The distributions use int because the standard does not allow 8-bit types here; the cast below
  // brings the result back to a byte.
  std::uniform_int_distribution<int> any_byte(0, 255);
  std::uniform_int_distribution<std::size_t> length(0, 96);
  for (int round = 0; round < 4000; ++round) {
    // Lengths run from 0 to 96, so empty input is covered too.
    Bytes input(length(random));
    const bool mostly_small = round % 2 == 0;
    for (auto& b : input) {
      // In even rounds about three bytes in four come from the small range and the rest from all
      // 256 values; odd rounds use all values throughout, and there the extra random() call is
      // skipped.
      b = static_cast<std::uint8_t>(mostly_small && random() % 4 != 0 ? small(random)
                                                                      : any_byte(random));
    }
    decode_with_every_reader(input);
  }
}

TEST(CompactArbitraryInput, MutatedVerticesNeverMisbehave) {
  std::mt19937_64 random(7);
  Vertex base = every_field_set();
  base.metadata.emplace("m", MetadataArray{MetadataObject{{"x", MetadataArray{1.0, "t"}}}});
  const Bytes valid = encoded(base, encode_vertex_compact);
  // Ends at size - 1, so a drawn position is a valid index for an edit and, used as a new length,
  // always makes the input shorter, possibly empty.
  std::uniform_int_distribution<std::size_t> position(0, valid.size() - 1);
  std::uniform_int_distribution<int> any_byte(0, 255);
  for (int round = 0; round < 3000; ++round) {
    Bytes input = valid;
    const int edits = 1 + round % 3;
    // One to three edits, made before any shortening because the positions are drawn for the full
    // length and could lie past the end of a cut buffer.
    for (int e = 0; e < edits; ++e) input[position(random)] = static_cast<std::uint8_t>(any_byte(random));
    if (round % 5 == 0) input.resize(position(random));
    decode_with_every_reader(input);
  }
}

}  // namespace vertex_compact_test
}  // namespace dravolumen::core
