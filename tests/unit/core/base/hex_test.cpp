#include "core/base/hex.hpp"

#include <array>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace dravolumen::core {
namespace hex_test {

std::string fmt_two_digits(int b) {
  constexpr char kLower[] = "0123456789abcdef";
  return {kLower[b >> 4], kLower[b & 0xf]};
}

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

// Digits are read many at a time and checked once per step or at the end: a byte that is no
// digit must be refused wherever it stands and whatever follows it, and each digit must land
// in its own nibble, in the steps of 8 bytes and in the bytes after the last of them.
TEST(FromHexInto, EveryByteAsEitherDigitOfEveryPairWhateverTheLength) {
  const std::string_view ascii_digits = "0123456789abcdefABCDEF";
  for (const std::size_t length : {1u, 7u, 8u, 9u, 16u, 32u, 33u}) {
    std::string text;
    for (std::size_t i = 0; i < length; ++i) text += "5a";
    for (std::size_t position = 0; position < text.size(); ++position) {
      for (int c = 0; c < 256; ++c) {
        std::string changed = text;
        changed[position] = static_cast<char>(c);
        Bytes out(length);
        const bool is_digit = ascii_digits.find(static_cast<char>(c)) != std::string_view::npos;
        ASSERT_EQ(from_hex_into(changed, out), is_digit) << "byte " << c << " at " << position << " of " << length;
        if (!is_digit) continue;
        const int value = hex_digit_value(static_cast<char>(c));
        Bytes expected(length, 0x5a);
        expected[position / 2] = static_cast<std::uint8_t>(position % 2 == 0 ? value << 4 | 0xa : 0x50 | value);
        ASSERT_EQ(out, expected) << "byte " << c << " at " << position << " of " << length;
      }
    }
  }
}

TEST(WriteHex, EveryByteValueAndLengthsAroundTheUnrolledSteps) {
  Bytes every(256);
  for (int b = 0; b < 256; ++b) every[b] = static_cast<std::uint8_t>(b);
  const std::string digits = to_hex(every);
  ASSERT_EQ(digits.size(), 512u);
  for (int b = 0; b < 256; ++b) {
    EXPECT_EQ(digits.substr(2 * b, 2), fmt_two_digits(b)) << b;
  }
  for (std::size_t length = 0; length <= 40; ++length) {
    const ByteView bytes(every.data() + 7, length);
    std::string written(2 * length + 1, '#');
    write_hex(bytes, written.data());
    EXPECT_EQ(written.back(), '#') << "nothing past the digits, length " << length;
    Bytes back(length);
    ASSERT_TRUE(from_hex_into(std::string_view(written.data(), 2 * length), back)) << length;
    EXPECT_EQ(back, Bytes(bytes.begin(), bytes.end())) << length;
  }
}

}  // namespace hex_test
}  // namespace dravolumen::core
