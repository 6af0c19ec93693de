/*
 * Pins the byte format of the compact codec to fixed hex, so a change made alike in the writer and
 * the reader still fails here. A CompactWriter appends to a Bytes buffer owned by the test, and a
 * CompactReader walks forward over such a buffer, each read starting where the last one ended.
 * Reads return either a value or a CompactError with a kind and a message, and both parts are
 * compared exactly. The list and map helpers at the end build on those reads through callbacks
 * that decode one element, key or value at a time.
 */
#include "core/codec/compact_codec.hpp"

#include <bit>
#include <cstdint>
#include <map>
#include <optional>
#include <functional>
#include <limits>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "unit/core/test_support.hpp"

namespace dravolumen::core {
namespace compact_codec_test {

using testing::hex_bytes;

// The extremes of both integer widths, used where a varint, a zigzag value or a count of seconds
// has no room left to grow.
constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();
constexpr std::int64_t kI64Min = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kI64Max = std::numeric_limits<std::int64_t>::max();

// Gives `put` a writer over an empty buffer, so the returned hex holds the bytes of that one write
// and nothing before it. The writer refers to `out`, which is why the result is taken from the
// buffer and not from the writer.
template <class Put>
std::string written_hex(Put put) {
  Bytes out;
  CompactWriter writer(out);
  put(writer);
  return to_hex(out);
}

// Values up to 250 are a single byte. Above that a marker comes first: fb for two bytes, fc for
// four, fd for eight, low byte first. The cases sit on both sides of each limit; in 251, "fb fb
// 00", the first fb is the marker and the second is the low byte of the value.
TEST(CompactVarint, WritesShortestFormAndReadsItBack) {
  const std::pair<std::uint64_t, std::string_view> cases[] = {
      {0, "00"},
      {250, "fa"},
      {251, "fb fb 00"},
      {65535, "fb ff ff"},
      {65536, "fc 00 00 01 00"},
      {4294967295, "fc ff ff ff ff"},
      {4294967296, "fd 00 00 00 00 01 00 00 00"},
      {kU64Max, "fd ff ff ff ff ff ff ff ff"},
  };
  for (auto [value, hex] : cases) {
    const Bytes expected = hex_bytes(hex);
    EXPECT_EQ(written_hex([&](CompactWriter& w) { w.write_varint(value); }), to_hex(expected))
        << value;
    // The size is computed apart from the writing, so it has to follow the same limits: 1, 3, 5 or
    // 9 bytes, marker included.
    EXPECT_EQ(compact_varint_size(value), expected.size()) << value;
    CompactReader reader(expected);
    EXPECT_EQ(reader.read_varint(), value) << value;
    EXPECT_EQ(reader.remaining(), 0u) << value;
  }
}

// The reader takes a value in a wider form than the writer would pick, so reading and writing
// again need not give the same bytes: nine bytes starting with fd read as 250, which is written as
// the single byte fa.
TEST(CompactVarint, AcceptsLongerFormsThanNeeded) {
  const std::pair<std::string_view, std::uint64_t> cases[] = {
      {"fb 00 00", 0},
      {"fb 05 00", 5},
      {"fc 05 00 00 00", 5},
      {"fd fa 00 00 00 00 00 00 00", 250},
      {"fd ff ff 00 00 00 00 00 00", 65535},
  };
  for (auto [hex, value] : cases) {
    const Bytes input = hex_bytes(hex);
    CompactReader reader(input);
    EXPECT_EQ(reader.read_varint(), value) << hex;
    EXPECT_EQ(reader.remaining(), 0u) << hex;
  }
}

// Zigzag turns n into 2n when it is zero or positive and into -2n - 1 when negative, then writes
// that as a varint, so small negative numbers stay short. 125 becomes 250 and still fits one byte,
// while -126 becomes 251 and needs the fb form. The smallest int64 lands on the largest uint64, so
// no value is left out.
TEST(CompactZigzag, MapsSignedValuesBothWays) {
  const std::pair<std::int64_t, std::string_view> cases[] = {
      {0, "00"},       {-1, "01"},
      {1, "02"},       {-2, "03"},
      {63, "7e"},      {-64, "7f"},
      {125, "fa"},     {-126, "fb fb 00"},
      {kI64Max, "fd fe ff ff ff ff ff ff ff"},
      {kI64Min, "fd ff ff ff ff ff ff ff ff"},
  };
  for (auto [value, hex] : cases) {
    const Bytes expected = hex_bytes(hex);
    EXPECT_EQ(written_hex([&](CompactWriter& w) { w.write_zigzag(value); }), to_hex(expected))
        << value;
    CompactReader reader(expected);
    EXPECT_EQ(reader.read_zigzag(), value) << value;
    EXPECT_EQ(reader.remaining(), 0u) << value;
  }
}

TEST(CompactPrimitives, FixedLayouts) {
  Uuid uuid;
  // Multiples of 0x11 run from 00 to ff, so each byte differs and a swapped order shows up in both
  // the encoded bytes and the text form.
  for (int i = 0; i < 16; ++i) uuid.data[i] = static_cast<std::uint8_t>(i * 0x11);
  Hash32 hash;
  for (int i = 0; i < 32; ++i) hash[i] = static_cast<std::uint8_t>(i);

  // Texts, byte strings and UUIDs carry their length first, even though a UUID has 16 bytes each
  // time; the 32-byte hash and the f64 have no prefix. A u32 goes out as a varint, so 300 is "fb
  // 2c 01", and a duration is two varints, seconds and then nanoseconds. The lambdas that capture
  // refer to `uuid` and `hash` above.
  const std::pair<std::function<void(CompactWriter&)>, std::string_view> cases[] = {
      {[](CompactWriter& w) { w.write_u8(0xff); }, "ff"},
      {[](CompactWriter& w) { w.write_bool(true); }, "01"},
      {[](CompactWriter& w) { w.write_bool(false); }, "00"},
      {[](CompactWriter& w) { w.write_f64(1.5); }, "00 00 00 00 00 00 f8 3f"},
      {[](CompactWriter& w) { w.write_text("abc"); }, "03 61 62 63"},
      {[](CompactWriter& w) { w.write_text(""); }, "00"},
      {[](CompactWriter& w) { w.write_bytes(Bytes{0, 0xff}); }, "02 00 ff"},
      {[](CompactWriter& w) { w.write_u32(300); }, "fb 2c 01"},
      {[](CompactWriter& w) { w.write_enum_index(3); }, "03"},
      // The UUID's bytes in the order of its text form, "00112233-4455-...".
      {[&](CompactWriter& w) { w.write_uuid(uuid); },
       "10 00 11 22 33 44 55 66 77 88 99 aa bb cc dd ee ff"},
      {[&](CompactWriter& w) { w.write_hash32(hash); },
       "00 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f"
       "10 11 12 13 14 15 16 17 18 19 1a 1b 1c 1d 1e 1f"},
      {[](CompactWriter& w) { w.write_duration({1, 5}); }, "01 05"},
      {[](CompactWriter& w) { w.write_duration({300, 999'999'999}); }, "fb 2c 01 fc ff c9 9a 3b"},
      {[](CompactWriter& w) { w.write_optional_duration(std::nullopt); }, "00"},
      {[](CompactWriter& w) { w.write_optional_duration(CompactDuration{2, 0}); }, "01 02 00"},
  };
  for (const auto& [put, hex] : cases) {
    EXPECT_EQ(written_hex(put), to_hex(hex_bytes(hex)));
  }
  EXPECT_EQ(uuid_to_string(uuid), "00112233-4455-6677-8899-aabbccddeeff");
}

// Nothing in the stream tells which type comes next, so the reads below must follow the writes in
// the same order and with the same kinds.
TEST(CompactPrimitives, ReadsBackWhatIsWritten) {
  Uuid uuid;
  for (int i = 0; i < 16; ++i) uuid.data[i] = static_cast<std::uint8_t>(0xf0 - i);
  Hash32 hash;
  hash.fill(0xab);
  const Bytes blob{0, 1, 0xfe, 0xff};

  Bytes out;
  CompactWriter w(out);
  w.write_u8(0x80);
  w.write_bool(true);
  w.write_f64(-0.0);
  w.write_text("héllo");
  w.write_bytes(blob);
  w.write_option_tag(true);
  w.write_option_tag(false);
  w.write_uuid(uuid);
  w.write_hash32(hash);
  w.write_u32(std::numeric_limits<std::uint32_t>::max());
  // The largest duration there is: one more nanosecond would carry into seconds that are already
  // at their maximum.
  w.write_optional_duration(CompactDuration{kU64Max, 999'999'999});

  CompactReader r(out);
  EXPECT_EQ(r.read_u8(), 0x80);
  EXPECT_EQ(r.read_bool(), true);
  auto zero = r.read_f64();
  ASSERT_TRUE(zero);
  // -0.0 == 0.0 holds for doubles, so a plain comparison would miss a lost sign; comparing the
  // bits does not.
  EXPECT_EQ(std::bit_cast<std::uint64_t>(*zero), std::bit_cast<std::uint64_t>(-0.0));
  EXPECT_EQ(r.read_text(), "héllo");
  EXPECT_EQ(r.read_bytes(), blob);
  EXPECT_EQ(r.read_option_tag(), true);
  EXPECT_EQ(r.read_option_tag(), false);
  EXPECT_EQ(r.read_uuid(), uuid);
  EXPECT_EQ(r.read_hash32(), hash);
  EXPECT_EQ(r.read_u32(), std::numeric_limits<std::uint32_t>::max());
  // The outer parentheses keep the comma inside the braces from splitting the macro's arguments.
  EXPECT_EQ(r.read_optional_duration(), (CompactDuration{kU64Max, 999'999'999}));
  EXPECT_EQ(r.remaining(), 0u);
  EXPECT_EQ(r.position(), out.size());
}

// Nanoseconds may be any u32 on the wire, and the reader moves whole seconds out of them.
// 4294967295 ns becomes 4 s and 294967295 ns. The last case has seconds one below the maximum plus
// 1e9 ns, so the carry just fits; one second more is the overflow case among the failures below.
TEST(CompactDurationRead, CarriesWholeSecondsOutOfTheNanoseconds) {
  const std::pair<std::string_view, CompactDuration> cases[] = {
      {"01 fc 00 2f 68 59", {2, 500'000'000}},           // 1 s + 1.5e9 ns
      {"00 fc ff ff ff ff", {4, 294'967'295}},           // the largest u32 count
      {"fd fe ff ff ff ff ff ff ff fc 00 ca 9a 3b", {kU64Max, 0}},
  };
  for (auto [hex, duration] : cases) {
    const Bytes input = hex_bytes(hex);
    CompactReader reader(input);
    EXPECT_EQ(reader.read_duration(), duration) << hex;
  }
}

// One input that must be refused, with the error expected for it. `what` only labels a failed
// check.
struct FailureCase {
  std::string_view what;
  std::string_view hex;
  std::function<std::optional<CompactError>(CompactReader&)> read;  // nothing on success
  CompactErrorKind kind;
  std::string_view message;
};

// Reads return results of different value types; this drops the value and keeps the error, so they
// all fit the one function type in FailureCase. `read` is captured by copy because the returned
// function outlives the call.
template <class R>
std::function<std::optional<CompactError>(CompactReader&)> reading(R read) {
  return [read](CompactReader& r) -> std::optional<CompactError> {
    auto result = read(r);
    if (result) return std::nullopt;
    return result.error();
  };
}

TEST(CompactReaderFailure, RefusesWithTheSystemsTexts) {
  constexpr std::string_view kEof = "io error: unexpected end of file";
  auto varint = reading([](CompactReader& r) { return r.read_varint(); });
  auto u32 = reading([](CompactReader& r) { return r.read_u32(); });
  auto text = reading([](CompactReader& r) { return r.read_text(); });
  auto uuid = reading([](CompactReader& r) { return r.read_uuid(); });
  auto duration = reading([](CompactReader& r) { return r.read_duration(); });
  using K = CompactErrorKind;

  // Some rows fix which check comes first. A UUID of length 15 with its bytes present gives
  // UuidLength, but with only three bytes there it gives EndOfInput, so running out of input wins
  // over the wrong length. An enum index of 2^32 fails as a u32 before it is compared with the
  // number of variants. The duration row takes the maximum seconds plus 1e9 ns, whose carry has
  // nowhere to go.
  const FailureCase cases[] = {
      {"empty varint", "", varint, K::EndOfInput, kEof},
      {"short u16", "fb 01", varint, K::EndOfInput, kEof},
      {"short u64", "fd 01 02 03 04 05 06 07", varint, K::EndOfInput, kEof},
      {"marker 254", "fe 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00", varint, K::VarintU128,
       "Invalid value (u128 range): you may have a version or configuration disagreement?"},
      {"marker 255", "ff", varint, K::VarintReserved,
       "Byte 255 is treated as an extension point; it should not be encoding anything.\n"
       "Are the two sides using mismatched versions or configurations of the encoding?"},
      {"u32 range", "fd 00 00 00 00 01 00 00 00", u32, K::U32Range,
       "Invalid u32 4294967296: you may have a version disagreement?"},
      {"bool 2", "02", reading([](CompactReader& r) { return r.read_bool(); }), K::InvalidBool,
       "invalid u8 while decoding bool, expected 0 or 1, found 2"},
      {"bool 255", "ff", reading([](CompactReader& r) { return r.read_bool(); }), K::InvalidBool,
       "invalid u8 while decoding bool, expected 0 or 1, found 255"},
      {"empty bool", "", reading([](CompactReader& r) { return r.read_bool(); }), K::EndOfInput,
       kEof},
      {"option tag 2", "02", reading([](CompactReader& r) { return r.read_option_tag(); }),
       K::InvalidTag, "tag for enum is not valid, found 2"},
      {"optional duration tag 7", "07",
       reading([](CompactReader& r) { return r.read_optional_duration(); }), K::InvalidTag,
       "tag for enum is not valid, found 7"},
      {"text past the end", "04 61 62 63", text, K::EndOfInput, kEof},
      {"text length 2^40", "fd 00 00 00 00 00 01 00 00 61", text, K::EndOfInput, kEof},
      {"text not utf8", "03 61 ff 62", text, K::InvalidUtf8,
       "string is not valid utf8: first invalid byte at offset 1"},
      {"bytes past the end", "02 00", reading([](CompactReader& r) { return r.read_bytes(); }),
       K::EndOfInput, kEof},
      {"uuid length 15", "0f 00 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f 10", uuid,
       K::UuidLength, "UUID parsing failed: invalid length: expected 16 bytes, found 15"},
      {"uuid length 17", "11 00 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f 10", uuid,
       K::UuidLength, "UUID parsing failed: invalid length: expected 16 bytes, found 17"},
      {"uuid short", "10 00 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e", uuid, K::EndOfInput, kEof},
      {"uuid length 15, short", "0f 00 01 02", uuid, K::EndOfInput, kEof},
      {"hash32 short", "00 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f"
                       "10 11 12 13 14 15 16 17 18 19 1a 1b 1c 1d 1e",
       reading([](CompactReader& r) { return r.read_hash32(); }), K::EndOfInput, kEof},
      {"f64 short", "00 00 00 00 00 00 f8",
       reading([](CompactReader& r) { return r.read_f64(); }), K::EndOfInput, kEof},
      {"enum index 32 of 32", "20",
       reading([](CompactReader& r) { return r.read_enum_index(32); }), K::VariantIndex,
       "invalid value: integer `32`, expected variant index 0 <= i < 32"},
      {"enum index above u32", "fd 00 00 00 00 01 00 00 00",
       reading([](CompactReader& r) { return r.read_enum_index(32); }), K::U32Range,
       "Invalid u32 4294967296: you may have a version disagreement?"},
      {"duration overflow", "fd ff ff ff ff ff ff ff ff fc 00 ca 9a 3b", duration,
       K::DurationOverflow, "overflow deserializing Duration"},
      {"duration nanos above u32", "00 fd 00 00 00 00 01 00 00 00", duration, K::U32Range,
       "Invalid u32 4294967296: you may have a version disagreement?"},
      {"duration short", "05", duration, K::EndOfInput, kEof},
  };
  for (const FailureCase& c : cases) {
    const Bytes input = hex_bytes(c.hex);
    CompactReader reader(input);
    const std::optional<CompactError> error = c.read(reader);
    // Stops the test here, since the checks below dereference `error`, which is empty when the
    // read succeeded.
    ASSERT_TRUE(error) << c.what << ": read succeeded";
    EXPECT_EQ(error->kind, c.kind) << c.what;
    EXPECT_EQ(error->message, c.message) << c.what;
  }
}

// The expectation is free text placed after "expected", so callers can name their variants where
// the index reader would print a range; the kind is VariantIndex either way.
TEST(CompactReaderFailure, InvalidValueCarriesTheCallersExpectation) {
  const CompactError error = compact_invalid_value(2, "`Ok` or `Err`");
  EXPECT_EQ(error.kind, CompactErrorKind::VariantIndex);
  EXPECT_EQ(error.message, "invalid value: integer `2`, expected `Ok` or `Err`");
}

// The offset is that of the first byte of the bad sequence, not of the byte that spoils it: in "61
// 62 63 e2 28 a1" the 28 at 4 is wrong, but 3 is reported. It counts from the start of the text,
// without the length prefix. The longer ASCII runs put the bad byte past the first eight bytes.
TEST(CompactText, Utf8CheckNamesTheFirstInvalidByte) {
  const std::pair<std::string_view, std::optional<std::size_t>> cases[] = {
      {"", std::nullopt},
      {"61 62 63 64 65 66 67 68 69 6a 6b", std::nullopt},
      {"c3 a9", std::nullopt},                  // é
      {"e2 82 ac", std::nullopt},               // €
      {"ed 9f bf", std::nullopt},               // U+D7FF, just below the surrogates
      {"f0 9d 84 9e", std::nullopt},            // U+1D11E
      {"f4 8f bf bf", std::nullopt},            // U+10FFFF
      {"80", 0},                                // continuation without a lead
      {"c0 80", 0},                             // overlong NUL
      {"c1 bf", 0},                             // overlong
      {"e0 80 80", 0},                          // overlong
      {"ed a0 80", 0},                          // surrogate
      {"f0 80 80 80", 0},                       // overlong
      {"f4 90 80 80", 0},                       // above U+10FFFF
      {"f5 80 80 80", 0},
      {"61 62 63 e2 82", 3},                    // truncated at the end
      {"61 62 63 e2 28 a1", 3},                 // bad continuation
      {"61 62 63 64 65 66 67 68 c3 28", 8},     // just after an all-ASCII word
      {"61 62 63 64 65 66 67 68 69 6a ff", 10},
      {"c3 a9 61 62 63 64 65 66 67 68 fe", 10},
  };
  for (auto [hex, bad] : cases) {
    const Bytes text = hex_bytes(hex);
    Bytes input;
    // Written as a byte string because it has the same layout as a text, a length and then the
    // bytes, and the input here is often not valid UTF-8.
    CompactWriter(input).write_bytes(text);
    CompactReader reader(input);
    auto read = reader.read_text_view();
    if (!bad) {
      ASSERT_TRUE(read) << hex << ": " << read.error().message;
      EXPECT_EQ(read->size(), text.size()) << hex;
      EXPECT_EQ(reader.remaining(), 0u) << hex;
    } else {
      ASSERT_FALSE(read) << hex;
      EXPECT_EQ(read.error().kind, CompactErrorKind::InvalidUtf8) << hex;
      EXPECT_EQ(read.error().message,
                "string is not valid utf8: first invalid byte at offset " + std::to_string(*bad))
          << hex;
    }
  }
}

// The count in the input is only a claim, so the space reserved for it is limited to 1 MiB worth
// of elements: 1048576 / 32 = 32768 hashes. A smaller count is returned as it is.
TEST(CompactList, ReservationIsCappedAtOneMebibyte) {
  using Sibling = std::pair<std::uint8_t, Hash32>;
  // The 31775 below is 1048576 / 33 rounded down, which holds only while the pair has no padding.
  static_assert(sizeof(Sibling) == 33);
  EXPECT_EQ(compact_reserve_count<Hash32>(3), 3u);
  EXPECT_EQ(compact_reserve_count<Hash32>(1'000'000), 32768u);
  EXPECT_EQ(compact_reserve_count<Hash32>(std::uint64_t{1} << 40), 32768u);
  EXPECT_EQ(compact_reserve_count<Sibling>(kU64Max), 31775u);
  struct Huge { std::uint8_t bytes[2 << 20]; };
  // One element of 2 MiB is already over the cap and the division gives 0; the result is still 1.
  EXPECT_EQ(compact_reserve_count<Huge>(5), 1u);
}

// A count far too large is not refused up front: elements are read until the input runs out, and
// the error of the failing element becomes the error of the whole list.
TEST(CompactList, CountBeyondTheInputEndsWithEndOfInput) {
  auto read_hash = [](CompactReader& r) { return r.read_hash32(); };
  // Two 32-byte elements present; the count announces 1,000,000 or 2^40 of them.
  for (std::string_view count : {"fc 40 42 0f 00", "fd 00 00 00 00 00 01 00 00"}) {
    Bytes input = hex_bytes(count);
    input.insert(input.end(), 64, 0x5a);
    CompactReader reader(input);
    std::size_t elements_read = 0;
    auto list = read_compact_list<Hash32>(reader, [&](CompactReader& r) {
      auto element = read_hash(r);
      // Counts only elements that were read, so the third attempt, which finds no bytes left,
      // leaves the count at 2.
      if (element) ++elements_read;
      return element;
    });
    ASSERT_FALSE(list) << count;
    EXPECT_EQ(list.error().kind, CompactErrorKind::EndOfInput) << count;
    EXPECT_EQ(elements_read, 2u) << count;
  }
}

// The input holds three entries, a = 1, b = 2 and a = 3. The leading count is of entries, not of
// distinct keys, so all three are consumed though the map ends with two, and the last value for a
// key wins.
TEST(CompactMap, RepeatedKeyReplacesTheEarlierValue) {
  const Bytes input = hex_bytes("03 01 61 01 01 62 02 01 61 03");
  CompactReader reader(input);
  auto map = read_compact_map<std::map<std::string, std::uint8_t>>(
      reader, [](CompactReader& r) { return r.read_text(); },
      [](CompactReader& r) { return r.read_u8(); });
  ASSERT_TRUE(map);
  EXPECT_EQ(*map, (std::map<std::string, std::uint8_t>{{"a", 3}, {"b", 2}}));
  EXPECT_EQ(reader.remaining(), 0u);
}

}  // namespace compact_codec_test
}  // namespace dravolumen::core
