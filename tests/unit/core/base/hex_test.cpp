#include "core/base/hex.hpp"

#include <array>

#include <gtest/gtest.h>

namespace dravolumen::core {
namespace hex_test {

TEST(DecodeHex, ReadsEitherCaseAndNamesTheFirstBadByte) {
  EXPECT_EQ(to_hex(*decode_hex("00aBfF")), "00abff");
  EXPECT_EQ(decode_hex("")->size(), 0u);

  const std::pair<std::string_view, std::string_view> failures[] = {
      {"abc", "Odd number of digits"},
      {"zz", "Invalid character 'z' at position 0"},
      {"0g", "Invalid character 'g' at position 1"},
      {"00 1", "Invalid character ' ' at position 2"},
      {"zzz", "Odd number of digits"},           // the length is checked before the digits
      {"0\xC3", "Invalid character '\xC3\x83' at position 1"},  // a byte shown as its code point
  };
  for (auto [text, message] : failures) {
    auto decoded = decode_hex(text);
    ASSERT_FALSE(decoded.has_value()) << text;
    EXPECT_EQ(decoded.error(), message) << text;
  }
}

TEST(FromHexInto, FillsExactlyItsSpanOrRefuses) {
  std::array<std::uint8_t, 3> out{};
  ASSERT_TRUE(from_hex_into("00aBfF", out));
  EXPECT_EQ(to_hex(out), "00abff");
  for (std::string_view refused : {"00aBf", "00aBfF00", "", "00aBfg", "0 aBfF"}) {
    EXPECT_FALSE(from_hex_into(refused, out)) << refused;
  }
  std::array<std::uint8_t, 0> none{};
  EXPECT_TRUE(from_hex_into("", none));
}

}  // namespace hex_test
}  // namespace dravolumen::core
