/*
 * Runs SigningClient against an adapter that answers from memory, and pins both the request text
 * it sends and what it makes of the answer. A test sets the adapter's answer, calls sign or verify
 * on the rig's client, and then reads back the method and params the adapter kept. Those two
 * fields hold the latest call only, so they must be checked before the next one. Bad answers have
 * to come back as integration errors with exact messages, including the column where decoding
 * stopped.
 */
#include <mutex>

#include <gtest/gtest.h>

#include "core/base/base64.hpp"
#include "core/base/log.hpp"
#include "core/clients/signing_client.hpp"
#include "unit/core/clients/adapters/call_only_adapter.hpp"

namespace dravolumen::core {
namespace signing_client_test {

// Answers every call with a scripted result text or error and remembers what it was sent.
class SigningScriptedAdapter : public testing::CallOnlyAdapter {
 public:
  // Holds the JSON text null until a test sets it. It is returned by copy, so one setting serves
  // repeated calls.
  std::expected<std::string, CoreError> answer = std::string("null");
  std::string method;
  std::string params;
  // The views are copied into strings because the tests read them after the call has returned,
  // when the viewed text may be gone.
  std::expected<std::string, CoreError> call(std::string_view m, std::string_view p) override {
    method = m;
    params = p;
    return answer;
  }
};

// The adapter must stay declared before the client: members are initialised in declaration order,
// and the client's initialiser uses it. Sharing the pointer lets a test change the answer after
// the client is built.
struct SigningRig {
  std::shared_ptr<SigningScriptedAdapter> adapter = std::make_shared<SigningScriptedAdapter>();
  SigningClient client{"signer-svc", "unix:///tmp/s.sock", adapter};
};

// 64 bytes encode to 88 characters, the last two being padding. The columns and cut lengths in the
// error cases rest on that.
const std::string kSignature64 = encode_base64(Bytes(64, 7));

TEST(SigningClientSign, SendsMessageThenKeyIdAndReturnsTheDecodedSignature) {
  SigningRig rig;
  // The null algorithm and the unknown extra member must not get in the way of reading the
  // signature.
  rig.adapter->answer = R"({"algorithm":null,"signature":")" + kSignature64 + R"(","extra":1})";
  log::Capture capture;
  const Bytes data{'a', 'b', 'c'};
  auto signature = rig.client.sign(Did("did:key:alice"), data);
  ASSERT_TRUE(signature.has_value()) << signature.error().message();
  EXPECT_EQ(*signature, Bytes(64, 7));
  EXPECT_EQ(rig.adapter->method, "crypto.sign_ed25519");
  // The bytes abc encode to YWJj. Comparing text also fixes the member order, which is not
  // alphabetical here.
  EXPECT_EQ(rig.adapter->params, R"({"message":"YWJj","key_id":"did:key:alice"})");
  EXPECT_EQ(capture.text(), "DEBUG Requesting signature via crypto.sign_ed25519 signer=did:key:alice data_len=3\n");
}

TEST(SigningClientSign, UnusableAnswersAreIntegrationErrors) {
  // The rows follow the decoding steps: JSON shape first, then base64, then the length of 64. For
  // an integer of the wrong type the column is one past it: in {"signature":5} the 5 is character
  // 14 and the message says 15. An array is read by position, so [1] fails on its first element,
  // while a bare 7 is no struct at all. Replacing the first character with a dash keeps the length
  // at 88, so only the alphabet is at fault.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"key_id":"k"})", "integration error: Failed to deserialize response: missing field `signature` at line 1 column 14"},
      {R"({"signature":5})",
       "integration error: Failed to deserialize response: invalid type: integer `5`, expected a string at line 1 "
       "column 15"},
      {R"({"signature":")" + kSignature64 + R"(","key_id":3})",
       "integration error: Failed to deserialize response: invalid type: integer `3`, expected a string at line 1 "
       "column 115"},
      {"[1]", "integration error: Failed to deserialize response: invalid type: integer `1`, expected a string at "
              "line 1 column 3"},
      {"7", "integration error: Failed to deserialize response: invalid type: integer `7`, expected struct "
            "CryptoSignResponse at line 1 column 2"},
      {"{", "integration error: Failed to deserialize response: EOF while parsing an object at line 1 column 2"},
      {R"({"signature":"AA="})", "integration error: Invalid base64 signature from provider: invalid length 3"},
      // A 64-byte signature without its "==" padding, or with a character outside the alphabet.
      {R"({"signature":")" + kSignature64.substr(0, 86) + R"("})",
       "integration error: Invalid base64 signature from provider: invalid length 86"},
      {R"({"signature":"-)" + kSignature64.substr(1) + R"("})",
       "integration error: Invalid base64 signature from provider: invalid character '-' at position 0"},
      {R"({"signature":""})", "integration error: Invalid signature length from provider: 0 bytes (expected 64)"},
      {R"({"signature":")" + encode_base64(Bytes(63, 1)) + R"("})",
       "integration error: Invalid signature length from provider: 63 bytes (expected 64)"},
  };
  for (const auto& [answer, message] : cases) {
    SigningRig rig;
    rig.adapter->answer = answer;
    auto signature = rig.client.sign(Did("did:key:a"), Bytes{1});
    ASSERT_FALSE(signature.has_value()) << answer;
    EXPECT_EQ(signature.error().message(), message) << answer;
  }
  SigningRig rig;
  // An error from the adapter reaches the caller with its message unchanged, without a second
  // prefix.
  rig.adapter->answer = std::unexpected(CoreError{error::Integration{"provider down"}});
  EXPECT_EQ(rig.client.sign(Did("did:key:a"), Bytes{}).error().message(), "integration error: provider down");
  // Empty data is still sent, as an empty message string.
  EXPECT_EQ(rig.adapter->params, R"({"message":"","key_id":"did:key:a"})");
}

TEST(SigningClientVerify, SendsMessageSignatureAndPublicKeyAndReturnsTheVerdict) {
  SigningRig rig;
  log::Capture capture;
  // A false verdict is a successful result, not an error, so has_value() must hold in both rounds.
  for (bool valid : {true, false}) {
    rig.adapter->answer = valid ? R"({"valid":true,"algorithm":"ed25519"})" : R"({"valid":false})";
    auto verdict = rig.client.verify(Did("did:key:bob"), Bytes{'a', 'b'}, Bytes{0xff});
    ASSERT_TRUE(verdict.has_value());
    EXPECT_EQ(*verdict, valid);
  }
  EXPECT_EQ(rig.adapter->method, "crypto.verify_ed25519");
  // The single byte 0xff becomes /w==, which shows the standard alphabet with padding. A one-byte
  // signature is passed on as given, with no length check before the call.
  EXPECT_EQ(rig.adapter->params, R"({"message":"YWI=","signature":"/w==","public_key":"did:key:bob"})");
  EXPECT_TRUE(capture.contains("DEBUG Verifying signature via crypto.verify_ed25519 signer=did:key:bob data_len=2\n"));

  // An answer without a usable verdict must become an error and never pass for false.
  rig.adapter->answer = R"({"algorithm":"ed25519"})";
  EXPECT_EQ(rig.client.verify(Did("did:key:bob"), Bytes{}, Bytes{}).error().message(),
            "integration error: Failed to deserialize response: missing field `valid` at line 1 column 23");
  rig.adapter->answer = R"({"valid":"yes"})";
  EXPECT_EQ(rig.client.verify(Did("did:key:bob"), Bytes{}, Bytes{}).error().message(),
            "integration error: Failed to deserialize response: invalid type: string \"yes\", expected a boolean at "
            "line 1 column 14");
}

}  // namespace signing_client_test
}  // namespace dravolumen::core
