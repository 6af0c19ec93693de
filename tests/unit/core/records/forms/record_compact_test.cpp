/*
 * Fixes the compact binary layout of session and slice records byte by byte, and the errors their
 * readers give on bad input. The encoding helper runs a writer and its matching size function
 * together, the round-trip helper decodes those bytes again and then tries each shorter prefix,
 * and the refusal helper feeds handwritten hex to a decoder. Variants are written as an index
 * followed by their fields, strings and lists as a length followed by their content, and optionals
 * as a 0 or 1 tag. Expected hex is split into literals that roughly follow the fields.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/base/hex.hpp"
#include "core/records/forms/session_compact.hpp"
#include "core/records/forms/slice_compact.hpp"
#include "core/base/uuid.hpp"
#include "unit/core/test_support.hpp"

namespace dravolumen::core {
namespace record_compact_test {

using testing::hex_bytes;
using testing::id_filled;

Hash32 filled(std::uint8_t byte) {
  Hash32 hash;
  hash.fill(byte);
  return hash;
}

// Takes one byte as two hex digits, so repeat_hex("05", 32) is the 64 digits of a hash filled with
// 5.
std::string repeat_hex(std::string_view byte, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += byte;
  return out;
}

SessionId session_id() { return SessionId{*parse_uuid("01234567-89ab-7def-8123-456789abcdef")}; }
SliceId slice_id() { return SliceId{*parse_uuid("0190f3a2-7c41-7d2e-9a61-3b5c0e8f1d24")}; }

// Holds a present description and one entry in each list, so the layout test sees every tag and
// count as 01. Other tests take a copy and empty some of these fields.
SessionInfo example_info() {
  return SessionInfo{session_id(), session_type::Gaming{"g1"}, session_state::Paused{"lunch"}, 3, Timestamp{5}, "d",
                     {Did("did:key:a")}, {id_filled(1)}, {id_filled(2)}};
}

// Encodes with a size pass first, as the protocol does, and checks that the pass was exact.
template <class T, class Encode, class Size>
Bytes encoded(const T& value, Encode encode, Size size) {
  Bytes out = {0xEE};  // writers append; what was there stays
  // The writer works on out itself, so the bytes show up there without a separate finishing step.
  CompactWriter writer{out};
  encode(writer, value);
  // The marker byte in front is not part of the encoding, hence the minus one. A size function
  // that disagrees with its writer fails here for whichever value is being tested.
  EXPECT_EQ(out.size() - 1, size(value));
  EXPECT_EQ(out.front(), 0xEE);
  return Bytes(out.begin() + 1, out.end());
}

// Every proper prefix of a valid encoding must end in the end-of-input error, never in a value.
template <class Decode>
void expect_prefixes_fail(const Bytes& bytes, Decode decode) {
  // Starts at n = 0, so empty input is covered, and stops one short of the full length, which
  // would decode.
  for (std::size_t n = 0; n < bytes.size(); ++n) {
    CompactReader reader{ByteView(bytes.data(), n)};
    auto result = decode(reader);
    // The assertion must come before the error is read, since a successful result holds none. On
    // failure it leaves this helper only, and the calling test goes on.
    ASSERT_FALSE(result) << "prefix of " << n << " bytes";
    EXPECT_EQ(result.error().kind, CompactErrorKind::EndOfInput) << n << ": " << result.error().message;
  }
}

// The value type needs operator== for the comparison after decoding. Size, writer, reader and
// truncation are all checked by one call, so a new variant is covered by adding it to a table that
// is passed through here.
template <class T, class Encode, class Size, class Decode>
void expect_round_trip(const T& value, Encode encode, Size size, Decode decode) {
  const Bytes bytes = encoded(value, encode, size);
  CompactReader reader{bytes};
  auto back = decode(reader);
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(*back, value);
  // A reader that stops early could still return an equal value; leftover bytes would give that
  // away.
  EXPECT_EQ(reader.remaining(), 0u);
  expect_prefixes_fail(bytes, decode);
}

TEST(SessionCompact, SessionInfoLayout) {
  const Bytes bytes = encoded(example_info(), encode_session_info, session_info_compact_size);
  // The session id has a length byte, 10 hex for 16 bytes, whereas the 32-byte ids at the end
  // follow their list count directly. In between, 00 02 6731 is Gaming with "g1", 01 05 starts
  // Paused with "lunch", 03 and 05 are the two numbers, and 01 01 64 is a present one-letter
  // description.
  EXPECT_EQ(to_hex(bytes), "10" "0123456789ab7def8123456789abcdef"
                           "00" "02" "6731"
                           "01" "05" "6c756e6368"
                           "03" "05"
                           "01" "01" "64"
                           "01" "09" "6469643a6b65793a61"
                           "01" + repeat_hex("01", 32) +
                           "01" + repeat_hex("02", 32));
}

TEST(SessionCompact, TypesStatesReasonsAndStatusLayouts) {
  // The leading byte is the position of the alternative, so reordering the alternatives would
  // change existing encodings. General has no fields and is the index alone.
  const std::pair<SessionType, std::string_view> types[] = {
      {session_type::Gaming{"a"}, "000161"},     {session_type::Experiment{"a"}, "010161"},
      {session_type::Collaboration{"a"}, "020161"}, {session_type::General{}, "03"},
      {session_type::Custom{"x"}, "040178"}};
  for (const auto& [type, hex] : types) {
    EXPECT_EQ(to_hex(encoded(type, encode_session_type, session_type_compact_size)), hex);
  }
  // Small integers take one byte. From 251 on, a marker comes first and the value follows in
  // little-endian order: 251 is fb fb00, 300 is fb 2c01, 1000 is fb e803, and 2^32 is fd with
  // eight bytes. A discarded state nests a second index, so 04 02 016c fbe803 is Discarded,
  // LimitExceeded "l", time 1000.
  const std::pair<SessionState, std::string> states[] = {
      {session_state::Active{}, "00"},
      {session_state::Paused{"r"}, "010172"},
      {session_state::Resolving{Timestamp{251}}, "02fbfb00"},
      {session_state::Committed{CommitRef{"s", filled(0), 300}, Timestamp{7}},
       "030173" + repeat_hex("00", 32) + "fb2c0107"},
      {session_state::Discarded{discard_reason::Manual{"m"}, Timestamp{1}}, "040001" "6d" "01"},
      {session_state::Discarded{discard_reason::Timeout{}, Timestamp{1}}, "040101"},
      {session_state::Discarded{discard_reason::LimitExceeded{"l"}, Timestamp{1000}}, "0402016cfbe803"},
      {session_state::Discarded{discard_reason::Error{"e"}, Timestamp{0}}, "0403016500"},
      {session_state::Expired{Timestamp{1ULL << 32}}, "05fd0000000001000000"},
  };
  for (const auto& [state, hex] : states) {
    EXPECT_EQ(to_hex(encoded(state, encode_session_state, session_state_compact_size)), hex);
  }
  // Completed embeds a commit reference: the string with its length, the raw 32 hash bytes without
  // one, then the index.
  const std::pair<DehydrationStatus, std::string> statuses[] = {
      {dehydration_status::Pending{}, "00"},
      {dehydration_status::ComputingRoot{}, "01"},
      {dehydration_status::GeneratingSummary{}, "02"},
      {dehydration_status::CollectingAttestations{1, 2}, "030102"},
      {dehydration_status::Committing{}, "04"},
      {dehydration_status::Completed{CommitRef{"s", filled(9), 0}}, "050173" + repeat_hex("09", 32) + "00"},
      {dehydration_status::Failed{"e"}, "060165"},
  };
  for (const auto& [status, hex] : statuses) {
    EXPECT_EQ(to_hex(encoded(status, encode_dehydration_status, dehydration_status_compact_size)), hex);
    // A status is not part of SessionInfo, so it needs its own round trip; types and states are
    // decoded as part of the session info tests.
    expect_round_trip(status, encode_dehydration_status, dehydration_status_compact_size,
                      decode_dehydration_status);
  }
}

TEST(SessionCompact, RoundTripsAndTruncations) {
  expect_round_trip(example_info(), encode_session_info, session_info_compact_size, decode_session_info);
  // Complements the full example with an absent description, no agents and a type without fields.
  // The index 2^40 and the largest 64-bit time both need the eight-byte integer form.
  SessionInfo other = example_info();
  other.description.reset();
  other.agents.clear();
  other.state = session_state::Committed{CommitRef{"spine", filled(3), 1ULL << 40}, Timestamp{~0ULL}};
  other.session_type = session_type::General{};
  expect_round_trip(other, encode_session_info, session_info_compact_size, decode_session_info);

  const std::vector<SessionInfo> list = {example_info(), other};
  const Bytes bytes = encoded(std::span<const SessionInfo>(list), encode_session_info_list,
                              session_info_list_compact_size);
  // A list opens with its element count, and the two sessions follow without any separator.
  EXPECT_EQ(bytes.front(), 2);
  CompactReader reader{bytes};
  // Compares the whole result with the list, so a decoding error fails this line as well.
  EXPECT_EQ(decode_session_info_list(reader), list);
  expect_prefixes_fail(bytes, decode_session_info_list);

  const CommitRef ref{"s", filled(4), 9};
  expect_round_trip(ref, encode_commit_ref, commit_ref_compact_size, decode_commit_ref);
}

// Pairs an input with the exact message its decoder must give; a reworded message therefore breaks
// these tests.
struct Refusal {
  std::string hex;
  std::string message;
};

template <class Decode>
void expect_refusals(std::span<const Refusal> cases, Decode decode) {
  for (const Refusal& c : cases) {
    const Bytes bytes = hex_bytes(c.hex);
    // Each case gets a fresh reader, so no position carries over from the refusal before it.
    CompactReader reader{bytes};
    auto result = decode(reader);
    ASSERT_FALSE(result) << c.hex;
    EXPECT_EQ(result.error().message, c.message) << c.hex;
  }
}

TEST(SessionCompact, ReaderRefusals) {
  // A valid id that later cases put first, so that the reader gets past it and fails on the field
  // under test.
  const std::string id = "10" "0123456789ab7def8123456789abcdef";
  // The bytes before the bad one are valid in each case. For example, after the id, 03 00 00 00 02
  // reads as General, Active, two zero numbers and then an optional tag of 2, which is neither 0
  // nor 1. In the last case c3 opens a two-byte UTF-8 sequence that 28 cannot continue; the
  // reported offset counts from the start of the string, not of the input.
  const Refusal infos[] = {
      {"0f" + repeat_hex("00", 15), "UUID parsing failed: invalid length: expected 16 bytes, found 15"},
      {id + "05", "invalid value: integer `5`, expected variant index 0 <= i < 5"},
      {id + "fd0000000001000000", "Invalid u32 4294967296: you may have a version disagreement?"},
      {id + "03" "06", "invalid value: integer `6`, expected variant index 0 <= i < 6"},
      {id + "03" "04" "04", "invalid value: integer `4`, expected variant index 0 <= i < 4"},
      {id + "03" "00" "00" "00" "02", "tag for enum is not valid, found 2"},
      {id + "00" "01" "ff", "string is not valid utf8: first invalid byte at offset 0"},
      {id + "03" "00" "00" "00" "00" "01" "02" "c328", "string is not valid utf8: first invalid byte at offset 0"},
  };
  expect_refusals(infos, decode_session_info);
  // There are seven statuses, with indexes 0 to 6, so 7 is the first one refused.
  const Refusal statuses[] = {
      {"07", "invalid value: integer `7`, expected variant index 0 <= i < 7"},
  };
  expect_refusals(statuses, decode_dehydration_status);
}

// Sets every optional field and nests variants inside variants, which makes it the widest input
// for the round trip. The expiry lies before the checkout time, and decoding is still expected to
// succeed, so the codec does not compare the two.
Slice rich_slice() {
  Slice slice;
  slice.id = slice_id();
  slice.origin = SliceOrigin{"spine", filled(5), 300, "cert", Did("did:key:o")};
  slice.holder = Did("did:key:h");
  slice.owner = slice.origin.owner;
  slice.mode = slice_mode_kind::Consignment{
      Did("c"), {resolution_trigger::Timeout{Duration{5, 500000000}}, resolution_trigger::External{"x"},
                 resolution_trigger::EventType{"E"}}};
  // A conditional route is a list of condition and route pairs plus a default route. The second
  // pair leads to another conditional with an empty list, so only its default remains.
  slice.resolution_route = resolution_route::Conditional{
      {ConditionalRoute{route_condition::EventOccurred{"e"}, resolution_route::CommitToOrigin{true}},
       ConditionalRoute{route_condition::OwnerRecall{},
                        resolution_route::Conditional{{}, resolution_route::WaypointReturn{"w"}}}},
      resolution_route::RouteToSpine{"s"}};
  slice.checked_out_at = Timestamp{1700000000000000000ULL};
  slice.expires_at = Timestamp{1};
  slice.constraints = SliceConstraints{Duration{60, 0}, true, 3, {"x"}};
  slice.state = slice_state::Resolved{resolution_outcome::Transferred{"n", filled(6), Did("did:key:n")}, Timestamp{2}};
  slice.session_id = session_id();
  slice.checkout_vertex = id_filled(7);
  return slice;
}

TEST(SliceCompact, NestedLayouts) {
  // The loan 01 015a00 00 01 00 reads as index 1, a present duration of 90 seconds and 0
  // nanoseconds, an absent optional, true, false. In the consignment, 500000000 nanoseconds need
  // four bytes after the marker fc.
  const std::pair<SliceMode, std::string_view> modes[] = {
      {slice_mode_kind::Copy{true}, "0001"},
      {slice_mode_kind::Loan{LoanTerms{Duration{90, 0}, std::nullopt, true}, false}, "01015a00000100"},
      {slice_mode_kind::Consignment{Did("c"), {resolution_trigger::Timeout{Duration{5, 500000000}},
                                               resolution_trigger::External{"x"}}},
       "02016302" "0105fc0065cd1d" "020178"},
      {slice_mode_kind::Escrow{{Did("a")}, 2, {}}, "0301016102" "00"},
      {slice_mode_kind::Waypoint{"w"}, "040177"},
      {slice_mode_kind::Transfer{Did("n")}, "05016e"},
  };
  for (const auto& [mode, hex] : modes) {
    EXPECT_EQ(to_hex(encoded(mode, encode_slice_mode, slice_mode_compact_size)), hex);
    expect_round_trip(mode, encode_slice_mode, slice_mode_compact_size, decode_slice_mode);
  }
  // In the last case 04 02 announces two pairs. The first is 03 0165 for the event "e" with route
  // 01 01, the second is 06 with route 00, and the default 020173 closes it. The literals do not
  // split exactly at these borders.
  const std::pair<ResolutionRoute, std::string_view> routes[] = {
      {resolution_route::ReturnToOrigin{}, "00"},
      {resolution_route::CommitToOrigin{true}, "0101"},
      {resolution_route::RouteToSpine{"s"}, "020173"},
      {resolution_route::WaypointReturn{"w"}, "030177"},
      {resolution_route::Conditional{{}, resolution_route::ReturnToOrigin{}}, "040000"},
      {resolution_route::Conditional{
           {ConditionalRoute{route_condition::EventOccurred{"e"}, resolution_route::CommitToOrigin{true}},
            ConditionalRoute{route_condition::LoanExpired{}, resolution_route::ReturnToOrigin{}}},
           resolution_route::RouteToSpine{"s"}},
       "0402" "03016501" "01" "0600" "020173"},
  };
  for (const auto& [route, hex] : routes) {
    EXPECT_EQ(to_hex(encoded(route, encode_resolution_route, resolution_route_compact_size)), hex);
    expect_round_trip(route, encode_resolution_route, resolution_route_compact_size, decode_resolution_route);
  }
  const SliceConstraints constraints{Duration{60, 0}, true, 3, {"x"}};
  // Reads as a present duration (60 seconds, 0 nanoseconds), true, a present 3, and a list holding
  // "x". The default value below needs four zero bytes: absent, false, absent, empty list.
  EXPECT_EQ(to_hex(encoded(constraints, encode_slice_constraints, slice_constraints_compact_size)),
            "013c00" "01" "0103" "010178");
  EXPECT_EQ(to_hex(encoded(SliceConstraints{}, encode_slice_constraints, slice_constraints_compact_size)),
            "00000000");
  // A resolved state puts the outcome's index and fields before the time, so 03 04 09 is Resolved,
  // Consumed, time 9.
  const std::pair<SliceState, std::string> states[] = {
      {slice_state::Active{}, "00"},
      {slice_state::Anchored{"w", filled(1)}, "010177" + repeat_hex("01", 32)},
      {slice_state::Resolving{Timestamp{3}}, "0203"},
      {slice_state::Resolved{resolution_outcome::Consumed{}, Timestamp{9}}, "030409"},
      {slice_state::Resolved{resolution_outcome::ReturnedUnchanged{}, Timestamp{9}}, "030009"},
      {slice_state::Resolved{resolution_outcome::Committed{filled(2)}, Timestamp{9}}, "0301" + repeat_hex("02", 32) + "09"},
      {slice_state::Resolved{resolution_outcome::Anchored{"w", filled(3)}, Timestamp{9}},
       "03030177" + repeat_hex("03", 32) + "09"},
  };
  for (const auto& [state, hex] : states) {
    EXPECT_EQ(to_hex(encoded(state, encode_slice_state, slice_state_compact_size)), hex);
    expect_round_trip(state, encode_slice_state, slice_state_compact_size, decode_slice_state);
  }
}

TEST(SliceCompact, SliceLayoutAndRoundTrip) {
  // Cuts the rich slice down to short variants and absent optionals, which keeps the expected hex
  // readable.
  Slice slice = rich_slice();
  slice.mode = slice_mode_kind::Copy{false};
  slice.resolution_route = resolution_route::ReturnToOrigin{};
  slice.expires_at.reset();
  slice.origin.certificate_id.reset();
  slice.constraints = {};
  slice.state = slice_state::Resolved{resolution_outcome::Consumed{}, Timestamp{4}};
  slice.checked_out_at = Timestamp{8};
  // The DID ending in 6f appears twice, once as the owner inside the origin and again as the
  // slice's owner, after the holder ending in 68. Like the session id, the slice id has a length
  // byte, while the final vertex id has none.
  EXPECT_EQ(to_hex(encoded(slice, encode_slice, slice_compact_size)),
            "10" "0190f3a27c417d2e9a613b5c0e8f1d24"
            "057370696e65" + repeat_hex("05", 32) + "fb2c01" "00" "096469643a6b65793a6f"
            "096469643a6b65793a68" "096469643a6b65793a6f"
            "0000" "00" "08" "00" "00000000" "030404"
            "10" "0123456789ab7def8123456789abcdef" + repeat_hex("07", 32));

  expect_round_trip(rich_slice(), encode_slice, slice_compact_size, decode_slice);
  const std::vector<Slice> slices = {rich_slice(), slice};
  const Bytes bytes = encoded(std::span<const Slice>(slices), encode_slice_list, slice_list_compact_size);
  CompactReader reader{bytes};
  EXPECT_EQ(decode_slice_list(reader), slices);
}

TEST(SliceCompact, ReaderRefusals) {
  // The last case gives the largest 64-bit number of seconds with 1000000000 nanoseconds. Those
  // nanoseconds make one more second, and the carry overflows.
  const Refusal modes[] = {
      {"06", "invalid value: integer `6`, expected variant index 0 <= i < 6"},
      {"0002", "invalid u8 while decoding bool, expected 0 or 1, found 2"},
      {"010200", "tag for enum is not valid, found 2"},
      {"02016301" "03", "invalid value: integer `3`, expected variant index 0 <= i < 3"},
      {"0300" "fd0000000001000000", "Invalid u32 4294967296: you may have a version disagreement?"},
      {"0101fdffffffffffffffff" "fc00ca9a3b", "overflow deserializing Duration"},
  };
  expect_refusals(modes, decode_slice_mode);
  const Refusal routes[] = {
      {"05", "invalid value: integer `5`, expected variant index 0 <= i < 5"},
      {"040108", "invalid value: integer `8`, expected variant index 0 <= i < 8"},
  };
  expect_refusals(routes, decode_resolution_route);
  const Refusal states[] = {
      {"04", "invalid value: integer `4`, expected variant index 0 <= i < 4"},
      {"0305", "invalid value: integer `5`, expected variant index 0 <= i < 5"},
  };
  expect_refusals(states, decode_slice_state);
  // 00 and 01 pass the absent duration and the boolean, and the next 01 marks the optional number
  // as present, so the failure comes from its value, 2^32.
  const Refusal constraints[] = {
      {"0001" "01fd0000000001000000", "Invalid u32 4294967296: you may have a version disagreement?"},
  };
  expect_refusals(constraints, decode_slice_constraints);
}

// The reader bounds how deep routes may nest, so a short hostile-looking chain of bytes ends in an
// error and not in unbounded recursion.
TEST(SliceCompact, RouteNestingStopsAt128Levels) {
  // n Conditional routes, each the default of the one before, around a ReturnToOrigin leaf:
  // n + 1 route levels.
  const auto chain = [](int n) {
    Bytes bytes;
    for (int i = 0; i < n; ++i) {
      // Index 4 is Conditional and the 0 after it is an empty pair list, so the next bytes are
      // read as its default route.
      bytes.push_back(4);
      bytes.push_back(0);
    }
    bytes.push_back(0);
    return bytes;
  };
  // 127 conditionals and the leaf make exactly 128 levels, the deepest accepted route, in 2 * 127
  // + 1 = 255 bytes.
  const Bytes deepest = chain(127);
  CompactReader ok{deepest};
  auto route = decode_resolution_route(ok);
  ASSERT_TRUE(route) << route.error().message;
  EXPECT_EQ(resolution_route_compact_size(*route), deepest.size());

  // One more conditional makes 129 levels. The bytes are otherwise well formed, so depth is the
  // sole reason to refuse them.
  const Bytes too_deep = chain(128);
  CompactReader refused{too_deep};
  auto failed = decode_resolution_route(refused);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, CompactErrorKind::DepthLimit);
  EXPECT_EQ(failed.error().message, "recursion limit exceeded");

  // The same bound holds for a route nested through a condition.
  Bytes through_conditions;
  // Each conditional has one pair whose route is the next conditional. No default routes follow
  // the leaf, but the reader goes down through the pairs first and hits the limit at level 129
  // before it would look for them.
  for (int i = 0; i < 128; ++i) {
    for (std::uint8_t b : {4, 1, 0}) through_conditions.push_back(b);  // one SessionSuccess condition
  }
  through_conditions.push_back(0);
  CompactReader nested{through_conditions};
  EXPECT_EQ(decode_resolution_route(nested).error().message, "recursion limit exceeded");
}

}  // namespace record_compact_test
}  // namespace dravolumen::core
