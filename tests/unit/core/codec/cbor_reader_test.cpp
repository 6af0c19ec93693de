/*
 * Tests the CBOR decoder from single heads up to whole fields, with inputs written as hex. Most
 * tests are tables: a fresh decoder reads each input, and the value or the rendered error is
 * compared as text. A decoder carries its position, a nesting budget and an allowance for
 * reserving memory, and separate tests check that these are kept across calls and given back where
 * they should be. The field readers at the end build on the head, string and tag reading checked
 * before them.
 */
#include "core/codec/cbor_reader.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>

#include "core/model/forms/event_type_cbor_decode.hpp"
#include "unit/core/test_support.hpp"

namespace dravolumen::core {
namespace cbor_reader_test {

using testing::hex_bytes;

// Success becomes "ok", so one comparison covers both outcomes. This overload takes results
// without a value, the template below takes the others.
std::string failure_of(const CborResult<void>& result) { return result ? "ok" : result.error().render(); }

template <class T>
std::string failure_of(const CborResult<T>& result) {
  return result ? "ok" : result.error().render();
}

// The rendered form of an error without an offset. The message is inserted without escaping, so it
// suits only texts free of quotes and backslashes.
std::string semantic(std::string_view message) { return "Semantic(None, \"" + std::string(message) + "\")"; }

TEST(CborDecoder, ReadsHeadsOfEveryWidthWithTheirOffsets) {
  // One item of each width in a row: the offsets expected below are the running sum of head sizes,
  // 1, 2, 3, 5, 9 and 9 bytes for the integers, which puts the first indefinite head at 29.
  const Bytes bytes = hex_bytes("17 18ff 190100 1a00010000 1b0000000100000000 3b7fffffffffffffff 5f 9f bf d9d9f7 f8 20 ff");
  CborDecoder d(bytes);
  // For a negative integer the argument is the raw n of -1 - n, so 0x7fffffffffffffff stands for
  // the lowest int64. Indefinite heads report an argument of 0.
  const std::tuple<std::size_t, CborMajor, std::uint64_t, bool> expected[] = {
      {0, CborMajor::Unsigned, 23, false},          {1, CborMajor::Unsigned, 255, false},
      {3, CborMajor::Unsigned, 256, false},         {6, CborMajor::Unsigned, 65536, false},
      {11, CborMajor::Unsigned, 4294967296, false}, {20, CborMajor::Negative, 0x7fffffffffffffff, false},
      {29, CborMajor::Bytes, 0, true},              {30, CborMajor::Array, 0, true},
      {31, CborMajor::Map, 0, true},                {32, CborMajor::Tag, 55799, false},
      {35, CborMajor::Simple, 32, false},
  };
  for (const auto& [offset, major, argument, indefinite] : expected) {
    CborResult<CborHead> head = d.read_head();
    ASSERT_TRUE(head.has_value()) << offset;
    EXPECT_EQ(head->offset, offset);
    EXPECT_EQ(head->major, major) << offset;
    EXPECT_EQ(head->argument, argument) << offset;
    EXPECT_EQ(head->indefinite(), indefinite) << offset;
  }
  CborResult<CborHead> last = d.peek_head();
  ASSERT_TRUE(last.has_value());
  EXPECT_TRUE(last->is_break());
  EXPECT_EQ(d.position(), bytes.size());  // a peeked head counts as read
  // The peeked head is handed out again here; the read after it meets the end of the input.
  EXPECT_TRUE(d.read_head()->is_break());
  EXPECT_EQ(failure_of(d.read_head()), "Io(Error { kind: UnexpectedEof, message: \"failed to fill whole buffer\" })");
}

TEST(CborDecoder, MalformedHeadsAreSyntaxErrorsAtTheirOffset) {
  // The low five bits of the first byte are 28, 29 or 30 in the first three cases, which are
  // reserved. In 1f, 3f and df they are 31, the indefinite form, which integers and tags do not
  // have. The last two inputs are well formed but stop inside the argument, which is an end of
  // input and not a syntax error.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"1c", "Syntax(0)"}, {"5d", "Syntax(0)"}, {"fe", "Syntax(0)"}, {"1f", "Syntax(0)"},
      {"3f", "Syntax(0)"}, {"df", "Syntax(0)"}, {"19 01", "Io("},    {"fb 0000", "Io("},
  };
  for (auto [hex, rendered] : cases) {
    const Bytes bytes = hex_bytes(hex);
    CborDecoder d(bytes);
    // Only as much as the expected text is compared, so "Io(" matches whatever follows it.
    EXPECT_EQ(failure_of(d.read_head()).substr(0, rendered.size()), rendered) << hex;
  }
  // Offsets count from the first byte of the input, after the tags that were skipped.
  const Bytes tagged = hex_bytes("c6 d8 20 7e");
  CborDecoder d(tagged);
  // The tag c6 takes one byte and d8 20 two, so the faulty head 7e stands at offset 3.
  EXPECT_EQ(failure_of(d.read_head_skipping_tags()), "Syntax(3)");
}

TEST(CborDecoder, FloatsOfEveryWidthWidenExactly) {
  // The half-precision cases include the largest finite value, 65504, the smallest subnormal and
  // the sign of zero.
  const std::pair<std::string_view, double> cases[] = {
      {"f93e00", 1.5},
      {"f97bff", 65504.0},
      {"f90001", 5.960464477539063e-08},
      {"f98000", -0.0},
      {"f9fc00", -std::numeric_limits<double>::infinity()},
      {"fa477fe100", 65505.0},
      {"fb3fb999999999999a", 0.1},
  };
  for (auto [hex, value] : cases) {
    const Bytes bytes = hex_bytes(hex);
    CborDecoder d(bytes);
    CborResult<CborHead> head = d.read_head();
    ASSERT_TRUE(head && head->is_float()) << hex;
    // Bits are compared because -0.0 == 0.0 would hide a lost sign.
    EXPECT_EQ(std::bit_cast<std::uint64_t>(head->float_value()), std::bit_cast<std::uint64_t>(value)) << hex;
  }
  const Bytes nan = hex_bytes("f97e01");
  CborDecoder d(nan);
  // The payload of a NaN survives the widening: the ten mantissa bits 0x201 move up by 42 places,
  // which gives 0x8040000000000 below the exponent.
  EXPECT_EQ(std::bit_cast<std::uint64_t>(d.read_head()->float_value()), 0x7ff8040000000000ULL);
}

TEST(CborDecoder, StringsInChunksAreJoinedAndEachChunkIsChecked) {
  // The offset in an error is that of the head whose content failed: 0 for a string in one piece,
  // 1 for the first chunk after 7f. Each chunk must be valid UTF-8 by itself, even if the joined
  // bytes would be. Empty chunks are accepted.
  const std::pair<std::string_view, std::string> texts[] = {
      {"63 616263", "abc"},
      {"7f 61 61 7f 61 62 60 ff 61 63 ff", "abc"},
      {"7f ff", ""},
      {"62 c3a9", "\xc3\xa9"},
      {"7f 62 c3a9 ff", "\xc3\xa9"},
      {"7f 61 c3 61 a9 ff", "Syntax(1)"},  // a character split between chunks
      {"7f 41 61 ff", "Syntax(1)"},        // a byte string inside a text
      {"7f 01 ff", "Syntax(1)"},
      {"62 c080", "Syntax(0)"},            // overlong
      {"63 eda080", "Syntax(0)"},          // surrogate
      {"64 f4908080", "Syntax(0)"},        // beyond U+10FFFF
      {"62 e282", "Syntax(0)"},            // cut short
      {"7f 61 61", "Io(Error { kind: UnexpectedEof, message: \"failed to fill whole buffer\" })"},
  };
  for (const auto& [hex, expected] : texts) {
    const Bytes bytes = hex_bytes(hex);
    CborDecoder d(bytes);
    CborResult<std::string> text = decode_text_cbor(d);
    EXPECT_EQ(text ? *text : text.error().render(), expected) << hex;
  }
  // A byte string in chunks may itself hold a byte string in chunks; the inner bytes join the
  // outer ones in order.
  const Bytes chunked = hex_bytes("5f 42 0102 5f 41 03 ff ff");
  CborDecoder d(chunked);
  CborResult<CborHead> head = d.read_head();
  EXPECT_EQ(*d.read_bytes(*head), (Bytes{1, 2, 3}));
}

TEST(CborDecoder, NamesTakeAtMostTheScratchSizeAndShowInvalidBytesAsReplacements) {
  // The head 59 1000 announces 0x1000 = 4096 bytes, the largest name this test reads.
  const Bytes long_ok = [] {
    Bytes b = hex_bytes("59 1000");
    b.resize(b.size() + 4096, 'n');
    return b;
  }();
  CborDecoder d(long_ok);
  CborResult<CborName> name = d.read_name();
  ASSERT_TRUE(name.has_value());
  EXPECT_EQ(name->bytes.size(), 4096u);
  // `text` follows the type of the item, not its content: these bytes are plain ASCII but came as
  // a byte string.
  EXPECT_FALSE(name->text);

  // Here e2 82 is the start of a possible character and gives one replacement, while ed may not be
  // followed by a0, so ed a0 80 gives three. The "A" is a separate literal because the hex escape
  // before it would otherwise take it as another digit.
  const std::pair<std::string_view, std::string_view> displays[] = {
      {"44 526f6cff", "Rol\xef\xbf\xbd"},
      {"43 e282 41", "\xef\xbf\xbd" "A"},          // a cut sequence is one replacement
      {"44 f0 9f 98 80", "\xf0\x9f\x98\x80"},
      {"42 c0 80", "\xef\xbf\xbd\xef\xbf\xbd"},    // no valid prefix: one per byte
      {"43 ed a0 80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
  };
  for (auto [hex, shown] : displays) {
    const Bytes bytes = hex_bytes(hex);
    CborDecoder decoder(bytes);
    EXPECT_EQ(decoder.read_name()->display(), shown) << hex;
  }
}

TEST(CborDecoder, NestingBudgetIsTakenAndGivenBack) {
  const Bytes none;
  CborDecoder d(none);
  {
    // Each level is held by an object that gives it back when destroyed. The vector keeps them
    // alive, and moving them into it must not give anything back early.
    std::vector<CborNestingLevel> levels;
    for (std::size_t i = 0; i < CborDecoder::kNestingBudget; ++i) {
      CborResult<CborNestingLevel> level = d.enter();
      ASSERT_TRUE(level.has_value()) << i;
      levels.push_back(std::move(*level));
    }
    EXPECT_EQ(d.nesting_left(), 0u);
    // The refused attempt must not take a level either, or the full budget would not be back after
    // the block.
    EXPECT_EQ(failure_of(d.enter()), "RecursionLimitExceeded");
  }
  EXPECT_EQ(d.nesting_left(), CborDecoder::kNestingBudget);
}

TEST(CborDecoder, RoomReservedAheadIsCappedByTheInputAndByOneMebibyteInAll) {
  // A count as an input might claim it; the room reserved must not follow it blindly.
  const std::uint64_t lie = std::numeric_limits<std::uint64_t>::max();
  const Bytes small(100, 0);
  CborDecoder short_input(small);
  // The input has 100 bytes, so at most 100 elements can follow, whatever the head claims.
  EXPECT_EQ(short_input.reserve_ahead(lie, 32), 100u);  // an element takes at least one byte
  EXPECT_EQ(short_input.reserve_ahead(7, 32), 7u);

  const Bytes large(3 << 20, 0);
  CborDecoder d(large);
  // Here the memory cap decides, not the 3 MiB of input: 1048576 / 32 = 32768 elements.
  EXPECT_EQ(d.reserve_ahead(lie, 32), 32768u);  // 1 MiB of ids
  EXPECT_EQ(d.reserve_ahead(lie, 1), 0u);       // nothing is left for a nested or later list
  CborDecoder bytes_first(large);
  EXPECT_EQ(bytes_first.reserve_ahead(1000, 1), 1000u);
  // The allowance is shared by all calls on one decoder: after 1000 bytes, 1047576 are left.
  EXPECT_EQ(bytes_first.reserve_ahead(lie, 1), (1u << 20) - 1000);
}

TEST(CborDecoder, SkipsWholeItemsAndRefusesWhatCanStandNowhere) {
  // In the first case the map's first value is an array holding a chunked byte string, a chunked
  // text and a tagged true. Simple value 23 passes in its two-byte form, but 19 and 24 are
  // refused. A break is refused both alone and where a map value is due. Skipped text is still
  // checked as UTF-8, hence Syntax(1).
  const std::pair<std::string_view, std::string> cases[] = {
      {"a2 01 9f 5f 41 00 ff 7f 60 ff c6 f5 ff 80 bf ff", "ok"},
      {"d8 20 d8 20 a1 f9 3c00 fb 0000000000000000", "ok"},
      {"82 f4 f8 17", "ok"},
      {"82 f4 f3", semantic("invalid type: simple, expected known simple value")},
      {"82 f4 f8 18", semantic("invalid type: simple, expected known simple value")},
      {"ff", semantic("invalid type: break, expected non-break")},
      {"bf 00 ff", semantic("invalid type: break, expected non-break")},
      {"81 62 c328", "Syntax(1)"},
      {"83 01 02", "Io(Error { kind: UnexpectedEof, message: \"failed to fill whole buffer\" })"},
  };
  for (const auto& [hex, expected] : cases) {
    const Bytes bytes = hex_bytes(hex);
    CborDecoder d(bytes);
    CborResult<void> skipped = d.skip_item();
    EXPECT_EQ(failure_of(skipped), expected) << hex;
    if (skipped) {
      EXPECT_EQ(d.position(), bytes.size()) << hex;
    }
    // The nesting levels must be back after a failure as well as after success.
    EXPECT_EQ(d.nesting_left(), CborDecoder::kNestingBudget) << hex;
  }
  // Every 81 opens an array of one element, so the depth equals their number: 255 and 256 pass,
  // 257 is refused.
  Bytes deep(255, 0x81);
  deep.push_back(0x00);
  CborDecoder fits(deep);
  EXPECT_EQ(failure_of(fits.skip_item()), "ok");
  deep.insert(deep.begin(), 0x81);
  CborDecoder at_limit(deep);
  EXPECT_EQ(failure_of(at_limit.skip_item()), "ok");
  deep.insert(deep.begin(), 0x81);
  CborDecoder beyond(deep);
  EXPECT_EQ(failure_of(beyond.skip_item()), "RecursionLimitExceeded");
}

TEST(CborDecoder, DescribesItemsFoundWhereANameOrTextWasExpected) {
  // The largest negative argument gives -1 - 18446744073709551615, which needs more than 64 bits
  // to print. Floats with a whole value keep their ".0". Only the head is read, so strings, arrays
  // and tags are named without their content.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"05", "integer `5`"},         {"20", "integer `-1`"},
      {"3b ffffffffffffffff", "integer `-18446744073709551616`"},
      {"f9 3c00", "floating point `1.0`"}, {"fa 3fc00000", "floating point `1.5`"},
      {"fb 7e37e43c8800759c", "floating point `1e300`"},
      {"f4", "boolean `false`"},     {"f5", "boolean `true`"},
      {"f6", "null"},                {"f7", "undefined"},
      {"f0", "simple"},              {"f8 ff", "simple"},
      {"40", "bytes"},               {"60", "string"},
      {"80", "sequence"},            {"a0", "map"},
      {"c2", "tag"},                 {"ff", "break"},
  };
  for (auto [hex, description] : cases) {
    const Bytes bytes = hex_bytes(hex);
    CborDecoder d(bytes);
    EXPECT_EQ(describe_cbor_head(*d.read_head()), description) << hex;
  }
}

TEST(CborDecodeError, RendersEachKind) {
  EXPECT_EQ(CborDecodeError::end_of_input().render(),
            "Io(Error { kind: UnexpectedEof, message: \"failed to fill whole buffer\" })");
  EXPECT_EQ(CborDecodeError::syntax(17).render(), "Syntax(17)");
  EXPECT_EQ(CborDecodeError::recursion_limit().render(), "RecursionLimitExceeded");
  EXPECT_EQ(CborDecodeError::semantic("expected bool", 53).render(), "Semantic(Some(53), \"expected bool\")");
  // Rendering escapes quotes, backslashes, newlines and tabs; the expected text is a raw string
  // that shows the escapes.
  EXPECT_EQ(CborDecodeError::semantic("a \"q\" \\ b\n\t").render(), R"(Semantic(None, "a \"q\" \\ b\n\t"))");
  EXPECT_EQ(CborDecodeError::invalid_type("string \"x\"", "enum").render(),
            R"(Semantic(None, "invalid type: string \"x\", expected enum"))");
}

TEST(CborFieldReaders, SmallUnsignedIntegersInEveryForm) {
  // Integers may use a wider form than they need, may carry tags, and may come as a bignum, whose
  // leading zeros do not count and whose empty form is 0. Nine bytes, 01 and eight zeros, are 2^64
  // and too large for an integer. Seventeen bytes are refused as a bigint, unless the first is
  // zero and leaves sixteen. A bignum tag must be followed directly by bytes, so a further tag
  // between them is refused. In the last case the text chunk stands at offset 4.
  const std::pair<std::string_view, std::string> u8_cases[] = {
      {"00", "0"}, {"17", "23"}, {"18 18", "24"}, {"18 64", "100"}, {"18 65", "101"}, {"18 ff", "255"},
      {"19 0005", "5"}, {"1a 00000005", "5"}, {"1b 0000000000000005", "5"},
      {"d8 20 05", "5"}, {"c2 41 05", "5"}, {"c2 43 000005", "5"}, {"d8 20 c2 41 05", "5"},
      {"c2 5f 41 00 41 05 ff", "5"}, {"c2 40", "0"},
      {"19 0100", semantic("invalid value: integer `256`, expected u8")},
      {"1b ffffffffffffffff", semantic("invalid value: integer `18446744073709551615`, expected u8")},
      {"c2 42 0100", semantic("invalid value: integer `256`, expected u8")},
      {"c2 49 01 0000000000000000", semantic("integer too large")},
      {"c2 51 01010101010101010101010101010101 01", semantic("bigint too large")},
      {"c2 51 00 01010101010101010101010101010101", semantic("integer too large")},
      {"20", semantic("unexpected negative integer")},
      {"38 63", semantic("unexpected negative integer")},
      {"c3 41 00", semantic("unexpected negative integer")},
      {"c2 05", semantic("invalid type: integer `5`, expected bytes")},
      {"c2 d8 20 41 05", semantic("invalid type: tag, expected bytes")},
      {"fb 4049400000000000", semantic("invalid type: floating point `50.5`, expected integer")},
      {"62 3130", semantic("invalid type: string, expected integer")},
      {"f5", semantic("invalid type: boolean `true`, expected integer")},
      {"f6", semantic("invalid type: null, expected integer")},
      {"41 05", semantic("invalid type: bytes, expected integer")},
      {"81 05", semantic("invalid type: sequence, expected integer")},
      {"c2 5f 41 00 61 05 ff", "Syntax(4)"},
  };
  for (const auto& [hex, expected] : u8_cases) {
    const Bytes bytes = hex_bytes(hex);
    CborDecoder d(bytes);
    CborResult<std::uint8_t> value = read_u8_cbor(d);
    EXPECT_EQ(value ? std::to_string(*value) : value.error().render(), expected) << hex;
    // A successful read must consume the whole item, including the closing break of a chunked
    // bignum.
    if (value) {
      EXPECT_EQ(d.position(), bytes.size()) << hex;
    }
  }
  // The same forms with the wider limit: 4294967295 fits and one more does not.
  const std::pair<std::string_view, std::string> u32_cases[] = {
      {"1a ffffffff", "4294967295"},
      {"00", "0"},
      {"c2 42 0005", "5"},
      {"1b 0000000100000000", semantic("invalid value: integer `4294967296`, expected u32")},
      {"c3 41 05", semantic("unexpected negative integer")},
      {"f9 3c00", semantic("invalid type: floating point `1.0`, expected integer")},
  };
  for (const auto& [hex, expected] : u32_cases) {
    const Bytes bytes = hex_bytes(hex);
    CborDecoder d(bytes);
    CborResult<std::uint32_t> value = read_u32_cbor(d);
    EXPECT_EQ(value ? std::to_string(*value) : value.error().render(), expected) << hex;
  }
}

TEST(CborFieldReaders, SignedIntegersFitInt64) {
  // Negative values are -1 - n, so 24 and c3 41 04 both carry 4 and give -5. The range is checked
  // at both ends: 3b 7fffffffffffffff is the lowest int64, and the next argument is one below it.
  const std::pair<std::string_view, std::string> cases[] = {
      {"24", "-5"},
      {"3b 7fffffffffffffff", "-9223372036854775808"},
      {"1b 7fffffffffffffff", "9223372036854775807"},
      {"c3 41 04", "-5"},
      {"c2 41 04", "4"},
      {"3b 8000000000000000", semantic("invalid value: integer `-9223372036854775809`, expected i64")},
      {"c3 49 01 0000000000000000", semantic("integer too large")},
      {"f9 3c00", semantic("invalid type: floating point `1.0`, expected integer")},
  };
  for (const auto& [hex, expected] : cases) {
    const Bytes bytes = hex_bytes(hex);
    CborDecoder d(bytes);
    CborResult<std::int64_t> value = read_cbor_int64(d);
    EXPECT_EQ(value ? std::to_string(*value) : value.error().render(), expected) << hex;
  }
}

TEST(CborFieldReaders, BooleansAndOptionalTexts) {
  // Two-byte simple values 20 and 21 (f8 14 and f8 15) are accepted as false and true. The offset
  // in an error is that of the item after its tags: d8 20 f6 fails at 2, not 0.
  const std::pair<std::string_view, std::string> bools[] = {
      {"f4", "false"}, {"f5", "true"}, {"f8 14", "false"}, {"f8 15", "true"}, {"c6 d8 20 f5", "true"},
      {"01", "Semantic(Some(0), \"expected bool\")"},
      {"d8 20 f6", "Semantic(Some(2), \"expected bool\")"},
      {"f7", "Semantic(Some(0), \"expected bool\")"},
      {"64 74727565", "Semantic(Some(0), \"expected bool\")"},
      {"ff", "Semantic(Some(0), \"expected bool\")"},
  };
  for (const auto& [hex, expected] : bools) {
    const Bytes bytes = hex_bytes(hex);
    CborDecoder d(bytes);
    CborResult<bool> value = read_bool_cbor(d);
    EXPECT_EQ(value ? (*value ? "true" : "false") : value.error().render(), expected) << hex;
  }
  // An empty text is a present value and differs from none. Null counts as none only without a
  // tag: after c6 a string is required, so null is refused.
  const std::pair<std::string_view, std::string> optional_texts[] = {
      {"f6", "<none>"}, {"f7", "<none>"}, {"60", ""}, {"c6 61 78", "x"},
      {"c6 f6", semantic("invalid type: null, expected string")},
      {"05", semantic("invalid type: integer `5`, expected string")},
  };
  for (const auto& [hex, expected] : optional_texts) {
    const Bytes bytes = hex_bytes(hex);
    CborDecoder d(bytes);
    CborResult<std::optional<std::string>> value = read_optional_text_cbor(d);
    EXPECT_EQ(value ? value->value_or("<none>") : value.error().render(), expected) << hex;
  }
}

TEST(CborFieldReaders, SliceIdIsSixteenRawBytes) {
  // Tag 37 (d8 25) is skipped, and 50 announces the 16 bytes of the id.
  const Bytes bytes = hex_bytes("d8 25 50 0190f3a27c417d2e9a613b5c0e8f1d24");
  CborDecoder d(bytes);
  CborResult<SliceId> id = read_slice_id_cbor(d);
  ASSERT_TRUE(id.has_value());
  EXPECT_EQ(id->to_string(), "0190f3a2-7c41-7d2e-9a61-3b5c0e8f1d24");

  // With 0x1001 = 4097 bytes this is one more than the longest name read above. The error names
  // bytes as both found and expected, because the type is right and the length is not.
  Bytes long_bytes = hex_bytes("59 1001");
  long_bytes.resize(long_bytes.size() + 4097);
  CborDecoder too_long(long_bytes);
  EXPECT_EQ(failure_of(read_slice_id_cbor(too_long)), semantic("invalid type: bytes, expected bytes"));

  // An array takes a level before it is refused.
  const Bytes array = hex_bytes("80");
  CborDecoder d2(array);
  // The levels must stay alive until the read below. With none left, the array fails on the
  // nesting limit before its type is looked at.
  std::vector<CborNestingLevel> levels;
  while (d2.nesting_left() > 0) levels.push_back(std::move(*d2.enter()));
  EXPECT_EQ(failure_of(read_slice_id_cbor(d2)), "RecursionLimitExceeded");
}

}  // namespace cbor_reader_test
}  // namespace dravolumen::core
