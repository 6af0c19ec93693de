/*
 * Checks that encoding pads to whole groups of four characters, and that decoding takes back just
 * that form and names what is wrong with other text.
 */
#include <gtest/gtest.h>

#include "core/base/base64.hpp"

namespace dravolumen::core {
namespace base64_test {

TEST(Base64, EncodesWithPaddingAndReadsBackOnlyCanonicalText) {
  // The last pair reaches the symbols past the letters and digits: FB FF splits into 62, 63 and
  // 60, written "+/8".
  const std::pair<std::string_view, std::string_view> round_trips[] = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"\xfb\xff", "+/8="}};
  for (auto [plain, text] : round_trips) {
    const Bytes bytes(plain.begin(), plain.end());
    EXPECT_EQ(encode_base64(bytes), text);
    EXPECT_EQ(decode_base64(text), bytes) << text;
  }
  // Unused low bits must be zero: "Zg==" and "Zh==" would both give "f", so only the first is
  // accepted.
  const std::pair<std::string_view, std::string_view> refusals[] = {
      {"Zg", "invalid length 2"},
      {"Zg=", "invalid length 3"},
      {"Z===", "invalid padding"},
      {"Zg=a", "invalid padding"},
      {"====", "invalid padding"},
      {"Zm9-", "invalid character '-' at position 3"},
      {"Zh==", "non-canonical trailing bits"},
      {"Zm9=", "non-canonical trailing bits"},
  };
  for (auto [text, message] : refusals) EXPECT_EQ(decode_base64(text).error(), message) << text;
}

}  // namespace base64_test
}  // namespace dravolumen::core
