/*
 * Feeds literal JSON texts to the two crypto response readers and compares either the struct read
 * or the exact error text. The signing test runs a table of accepted texts and one of refused
 * texts through one loop each, while the verify test reads two good texts one by one before its
 * refusal loop. The error strings include line and column, so a change in how the readers track
 * position shows up here.
 */
#include "core/clients/crypto_messages.hpp"

#include <string>

#include <gtest/gtest.h>

namespace dravolumen::core {
namespace crypto_messages_test {

TEST(CryptoSignResponseRead, Forms) {
  // Fields match by name in an object and by position in an array. An unknown key is skipped with
  // its whole value, so the `signature` inside `extra` is no duplicate. A null, an absent key and
  // a short array leave the optional fields empty.
  const std::pair<std::string, CryptoSignResponse> accepted[] = {
      {R"({"signature":"c2ln"})", {"c2ln", std::nullopt, std::nullopt}},
      {R"({"key_id":null,"algorithm":"ed25519","signature":"c2ln","extra":{"signature":1}})",
       {"c2ln", std::nullopt, "ed25519"}},
      {R"(["c2ln","k","a"])", {"c2ln", "k", "a"}},
      {R"(["c2ln"])", {"c2ln", std::nullopt, std::nullopt}},
  };
  for (const auto& [text, expected] : accepted) {
    auto read = read_crypto_sign_response(text);
    // The streamed part runs just when the assertion fails, so `error()` is not called on a result
    // that holds a value.
    ASSERT_TRUE(read) << text << ": " << read.error().text();
    EXPECT_EQ(*read, expected) << text;
  }
  // A repeated key is refused as soon as its name ends: in the first text the second `signature`
  // closes at column 28, before its value is read.
  const std::pair<std::string, std::string> refused[] = {
      {R"({"signature":"a","signature":"b"})", "duplicate field `signature` at line 1 column 28"},
      {R"({"key_id":7,"signature":"a"})", "invalid type: integer `7`, expected a string at line 1 column 12"},
      {"{\n\"key_id\":\"k\"}", "missing field `signature` at line 2 column 13"},
      {"[]", "invalid length 0, expected struct CryptoSignResponse with 3 elements at line 1 column 2"},
      {R"(["s","k","a","x"])", "trailing characters at line 1 column 16"},
      {"null", "invalid type: null, expected struct CryptoSignResponse at line 1 column 1"},
  };
  for (const auto& [text, message] : refused) {
    auto read = read_crypto_sign_response(text);
    ASSERT_FALSE(read) << text;
    EXPECT_EQ(read.error().text(), message) << text;
  }
}

TEST(CryptoVerifyResponseRead, Forms) {
  auto read = read_crypto_verify_response(R"({"algorithm":"x","valid":false})");
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, (CryptoVerifyResponse{false, "x"}));
  read = read_crypto_verify_response("[true]");
  ASSERT_TRUE(read);
  EXPECT_TRUE(read->valid);
  // `valid` has no default and takes no string in place of a boolean.
  const std::pair<std::string, std::string> refused[] = {
      {R"({"algorithm":"x"})", "missing field `valid` at line 1 column 17"},
      {R"({"valid":"true"})", "invalid type: string \"true\", expected a boolean at line 1 column 15"},
      {"[]", "invalid length 0, expected struct CryptoVerifyResponse with 2 elements at line 1 column 2"},
  };
  for (const auto& [text, message] : refused) {
    auto failed = read_crypto_verify_response(text);
    ASSERT_FALSE(failed) << text;
    EXPECT_EQ(failed.error().text(), message) << text;
  }
}

}  // namespace crypto_messages_test
}  // namespace dravolumen::core
