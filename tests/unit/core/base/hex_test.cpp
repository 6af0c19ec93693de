#include "core/base/hex.hpp"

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

}  // namespace hex_test
}  // namespace dravolumen::core
