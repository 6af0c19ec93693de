#include "core/base/utf8.hpp"

#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace dravolumen::core {
namespace utf8_test {

using namespace std::string_literals;

// The boundaries of well-formed UTF-8: the shortest form of every code point up to U+10FFFF
// except the surrogates, and nothing else.
TEST(Utf8, DecodesTheFirstSequenceOrItsMaximalIllFormedPrefix) {
  struct Case {
    std::string_view text;
    Utf8Sequence expected;
  };
  const Case cases[] = {
      {"A", {1, U'A', true}},
      {"\x7F", {1, 0x7F, true}},
      {"\xC2\x80", {2, 0x80, true}},
      {"\xDF\xBF", {2, 0x7FF, true}},
      {"\xE0\xA0\x80", {3, 0x800, true}},
      {"\xED\x9F\xBF", {3, 0xD7FF, true}},          // last before the surrogates
      {"\xEE\x80\x80", {3, 0xE000, true}},          // first after them
      {"\xEF\xBF\xBD", {3, 0xFFFD, true}},
      {"\xF0\x90\x80\x80", {4, 0x10000, true}},
      {"\xF4\x8F\xBF\xBF", {4, 0x10FFFF, true}},
      {"\xE2\x82\xAC rest", {3, 0x20AC, true}},     // only the first sequence
      {"\x80", {1, kReplacementCharacter, false}},  // a lone continuation byte
      {"\xC0\x80", {1, kReplacementCharacter, false}},  // overlong NUL: C0 starts nothing
      {"\xC1\xBF", {1, kReplacementCharacter, false}},
      {"\xE0\x9F\xBF", {1, kReplacementCharacter, false}},      // overlong three-byte form
      {"\xF0\x8F\xBF\xBF", {1, kReplacementCharacter, false}},  // overlong four-byte form
      {"\xED\xA0\x80", {1, kReplacementCharacter, false}},      // a surrogate
      {"\xF4\x90\x80\x80", {1, kReplacementCharacter, false}},  // above U+10FFFF
      {"\xF5\x80\x80\x80", {1, kReplacementCharacter, false}},
      {"\xFF", {1, kReplacementCharacter, false}},
      {"\xC3", {1, kReplacementCharacter, false}},              // cut short by the end
      {"\xE2\x82", {2, kReplacementCharacter, false}},          // the prefix that stands there
      {"\xF0\x9F\x98", {3, kReplacementCharacter, false}},
      {"\xE2\x82Z", {2, kReplacementCharacter, false}},         // cut short by an ASCII byte
      {"\xF0\x9F\x98\xC3\xA9", {3, kReplacementCharacter, false}},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(decode_utf8(text), expected) << ::testing::PrintToString(text);
}

TEST(Utf8, FindsTheFirstIllFormedSequence) {
  const std::pair<std::string, std::optional<std::size_t>> cases[] = {
      {"", std::nullopt},
      {"plain ascii, longer than one word", std::nullopt},
      {"caf\xC3\xA9 \xF0\x9F\x98\x80 \xE2\x82\xAC", std::nullopt},
      {"\0nul is ASCII"s, std::nullopt},
      {"\xC3", 0},
      {"abcdefgh\xFF", 8},               // just past a whole ASCII word
      {"abcdefghijklmno\x80", 15},
      {"ab\xC3\xA9\xED\xA0\x80", 4},      // the surrogate's lead, after a good sequence
      {"\xE2\x82\xAC\xE2\x82", 3},        // a sequence the end cuts short
      {"ok\xC0\x80tail", 2},
  };
  for (const auto& [text, offset] : cases) {
    EXPECT_EQ(first_invalid_utf8(text), offset) << ::testing::PrintToString(text);
    EXPECT_EQ(is_valid_utf8(text), !offset.has_value()) << ::testing::PrintToString(text);
    const ByteView bytes(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
    EXPECT_EQ(first_invalid_utf8(bytes), offset) << ::testing::PrintToString(text);
  }
}

TEST(Utf8, ReplacesEachMaximalIllFormedPrefixByOneReplacementCharacter) {
  const std::string r(kReplacementCharacterUtf8);
  const std::pair<std::string_view, std::string> cases[] = {
      {"", ""},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"a\xFF" "b", "a" + r + "b"},
      {"\xE2\x82Z", r + "Z"},                  // two bytes, one replacement
      {"\xF0\x9F\x98", r},
      {"\xC0\x80", r + r},                     // neither byte starts a sequence
      {"\xED\xA0\x80", r + r + r},             // a surrogate: three lone bytes
      {"\xF0\x9F\x98\xC3\xA9", r + "\xC3\xA9"},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(replace_invalid_utf8(text), expected) << ::testing::PrintToString(text);
  }
}

TEST(Utf8, StepsBackToTheStartOfTheLastSequence) {
  const std::string_view text = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";  // a é € 😀
  const std::pair<std::size_t, std::size_t> cases[] = {{1, 0}, {3, 1}, {6, 3}, {10, 6}};
  for (auto [end, start] : cases) EXPECT_EQ(utf8_sequence_start_before(text, end), start) << end;
  EXPECT_EQ(utf8_sequence_start_before("\x80\x80", 2), 0u);  // no lead at all: the text's start
}

}  // namespace utf8_test
}  // namespace dravolumen::core
