/*
 * Checks `parse_uuid` on accepted and refused texts. The accepting tests look at the sixteen bytes
 * through `to_hex` and, in the first of them, also print the value back with `uuid_to_string`. The
 * refusing tests compare the whole error text, so they fix the wording, the reported position and
 * the order in which faults are looked for. `kHyphenated` is the lower-case form that the printer
 * must give; the failing inputs are largely made from it by changing one byte or adding to its
 * ends.
 */
#include "core/base/uuid.hpp"

#include <string>

#include <gtest/gtest.h>

#include "core/base/hex.hpp"

namespace dravolumen::core {
namespace uuid_test {

constexpr std::string_view kHyphenated = "0190f3a2-7c41-7d2e-9a61-3b5c0e8f1d24";

// Bare digits, hyphenated, braced and `urn:uuid:` forms must all agree, and digits may mix cases
// within one text. The prefix itself is matched in lower case: `URN:UUID:` is among the faults
// further down.
TEST(UuidParse, FourFormsEitherCaseGiveTheSameBytes) {
  const std::string_view texts[] = {
      "0190f3a2-7c41-7d2e-9a61-3b5c0e8f1d24",
      "0190F3A2-7C41-7D2E-9A61-3B5C0E8F1D24",
      "0190f3A2-7c41-7D2e-9a61-3B5c0e8F1d24",
      "0190f3a27c417d2e9a613b5c0e8f1d24",
      "0190F3A27C417D2E9A613B5C0E8F1D24",
      "{0190f3a2-7c41-7d2e-9a61-3b5c0e8f1d24}",
      "{0190F3A2-7C41-7D2E-9A61-3B5C0E8F1D24}",
      "urn:uuid:0190f3a2-7c41-7d2e-9a61-3b5c0e8f1d24",
      "urn:uuid:0190F3A2-7C41-7D2E-9A61-3B5C0E8F1D24",
  };
  for (std::string_view text : texts) {
    const auto uuid = parse_uuid(text);
    ASSERT_TRUE(uuid) << text << ": " << uuid.error();
    // The bytes are compared apart from the printed text, so a parser and a printer that were
    // wrong in matching ways could not hide each other's mistake.
    EXPECT_EQ(to_hex(ByteView(uuid->data, 16)), "0190f3a27c417d2e9a613b5c0e8f1d24") << text;
    EXPECT_EQ(uuid_to_string(*uuid), kHyphenated) << text;
  }
}

// Version and variant digits are not checked: 123e4567-e89b-02d3-0456-426614174000 has 0 in both
// places and still parses, as do the all-zero and all-f values.
TEST(UuidParse, DigitsSpellTheBytesInOrderAnyVersion) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"0190a8c2-7b3e-7c00-8000-00000000abcd", "0190a8c27b3e7c00800000000000abcd"},
      {"00000000-0000-0000-0000-000000000000", "00000000000000000000000000000000"},
      {"ffffffff-ffff-ffff-ffff-ffffffffffff", "ffffffffffffffffffffffffffffffff"},
      {"123e4567-e89b-02d3-0456-426614174000", "123e4567e89b02d30456426614174000"},
  };
  for (auto [text, hex] : cases) {
    const auto uuid = parse_uuid(text);
    ASSERT_TRUE(uuid) << text;
    EXPECT_EQ(to_hex(ByteView(uuid->data, 16)), hex) << text;
  }
}

// The hyphenated form is read a pair at a time and checked at its end: a foreign byte at any
// digit leaves it to the checks that name the fault; a hyphen out of place too.
TEST(UuidParse, AForeignByteAtAnyDigitOfTheHyphenatedForm) {
  for (std::size_t position = 0; position < kHyphenated.size(); ++position) {
    if (kHyphenated[position] == '-') continue;
    for (const char foreign : {'g', 'G', ' ', '-', '\0', '/', ':', '@', '`'}) {
      std::string text(kHyphenated);
      text[position] = foreign;
      const auto uuid = parse_uuid(text);
      ASSERT_FALSE(uuid) << text;
      // A hyphen put in place of a digit is a separator, not a foreign character. At position 0 it
      // cuts an extra, empty group, so the fault is about groups; here it is enough that parsing
      // fails.
      if (foreign != '-') {
        // The count-and-character constructor keeps the NUL case as a one-byte string; a C string
        // made from it would be empty and the expected text would lose that byte.
        EXPECT_EQ(uuid.error(), "invalid character: found `" + std::string(1, foreign) + "` at " +
                                    std::to_string(position))
            << position;
      }
    }
  }
}

TEST(UuidParse, FaultsAreDescribedInOrderOfChecks) {
  const std::string too_long = std::string(kHyphenated) + "0123456789";  // 46
  // The texts are owned strings because some are joined at run time, and a view of such a
  // temporary would dangle. The faults are literals, so views suffice. Offsets include any
  // wrapper: the `x` that is character 35 inside the braces is reported at 36.
  const std::pair<std::string, std::string_view> cases[] = {
      // Length first: empty, beyond 45, or bare digits that are not 32.
      {"", "invalid length: found 0"},
      {too_long, "invalid length: found 46"},
      {"urn:uuid:" + std::string(kHyphenated) + "0", "invalid length: found 46"},
      {"0190f3a27c417d2e9a613b5c0e8f1d2", "invalid length: found 31"},
      {"0190f3a27c417d2e9a613b5c0e8f1d245", "invalid length: found 33"},
      {"a", "invalid length: found 1"},
      // A foreign character wins over any count; its position is its offset in the whole text.
      {"0190f3a2-7c41-7d2e-9a61-3b5c0e8f1d2g", "invalid character: found `g` at 35"},
      {"0190f3a27c417d2e9a613b5c0e8f1d2g", "invalid character: found `g` at 31"},
      {"zz", "invalid character: found `z` at 0"},
      {" 0190f3a2-7c41-7d2e-9a61-3b5c0e8f1d24", "invalid character: found ` ` at 0"},
      {"0190f3a2_7c41-7d2e-9a61-3b5c0e8f1d24", "invalid character: found `_` at 8"},
      {"0190f3a2-7c41-7d2\xc3\xa9-9a61-3b5c0e8f1d24", "invalid character: found `\xc3\xa9` at 17"},
      {"{0190f3a2-7c41-7d2e-9a61-3b5c0e8f1d24", "invalid character: found `{` at 0"},
      {"0190f3a2-7c41-7d2e-9a61-3b5c0e8f1d24}", "invalid character: found `}` at 36"},
      {"{0190f3a2-7c41-7d2e-9a61-3b5c0e8f1d2x}", "invalid character: found `x` at 36"},
      {"URN:UUID:0190f3a2-7c41-7d2e-9a61-3b5c0e8f1d24", "invalid character: found `U` at 0"},
      {"urn:uuid:{0190f3a2-7c41-7d2e-9a61-3b5c0e8f1d}", "invalid character: found `{` at 9"},
      // Then the number of groups that the hyphens cut.
      {"0190f3a27c41-7d2e-9a61-3b5c0e8f1d24", "invalid group count: expected 5, found 4"},
      {"0190f3a2-7c41-7d2e-9a61-3b5c-0e8f1d24", "invalid group count: expected 5, found 6"},
      {"-", "invalid group count: expected 5, found 2"},
      {"{0190f3a27c417d2e9a613b5c0e8f1d24}", "invalid group count: expected 5, found 1"},
      {"urn:uuid:0190f3a27c417d2e9a613b5c0e8f1d24", "invalid group count: expected 5, found 1"},
      {"{}", "invalid group count: expected 5, found 1"},
      {"urn:uuid:", "invalid group count: expected 5, found 1"},
      {"0190f3a2-7c41-7d2e-9a61-3b5c0e8f1d24-", "invalid group count: expected 5, found 6"},
      // Then the first group of the wrong length, numbered from 0.
      {"0190f3a-27c41-7d2e-9a61-3b5c0e8f1d24", "invalid group length in group 0: expected 8, found 7"},
      {"0190f3a2-7c4-17d2e-9a61-3b5c0e8f1d24", "invalid group length in group 1: expected 4, found 3"},
      {"0190f3a2-7c41-7d2e-9a61-3b5c0e8f1d2", "invalid group length in group 4: expected 12, found 11"},
      {"----", "invalid group length in group 0: expected 8, found 0"},
      {"urn:uuid:0190f3a2-7c41-7d2e-9a61-3b5c0e8f1d2", "invalid group length in group 4: expected 12, found 11"},
      {"{0190f3a2-7c41-7d2e-9a61-3b5c0e8f1d2}", "invalid group length in group 4: expected 12, found 11"},
  };
  for (const auto& [text, fault] : cases) {
    const auto uuid = parse_uuid(text);
    ASSERT_FALSE(uuid) << text;
    EXPECT_EQ(uuid.error(), fault) << text;
  }
}

// The bad byte stands at offset 8, after eight good digits. The message must itself be valid
// UTF-8, so it shows U+FFFD, the three bytes EF BF BD, in place of the raw FF.
TEST(UuidParse, InvalidUtf8IsShownAsReplacementCharacter) {
  const auto uuid = parse_uuid("0190f3a2\xff");
  ASSERT_FALSE(uuid);
  EXPECT_EQ(uuid.error(), "invalid character: found `\xef\xbf\xbd` at 8");
}

}  // namespace uuid_test
}  // namespace dravolumen::core
