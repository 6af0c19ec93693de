/*
 * Pins the JSON texts of the handshake messages, read and written. The reader test feeds literal
 * lines to the readers, and outcome flattens a result so that success and the exact error text
 * compare as strings; the writer test compares whole outputs byte for byte. The line forms carry
 * keys as base64 text, the framed forms as arrays of 32 numbers, which numbers builds. The tests
 * share no state.
 */
#include "rpc/handshake/zelq_messages.hpp"

#include <string>

#include <gtest/gtest.h>

namespace dravolumen::rpc {
namespace zelq_messages_test {

// Writes no spaces, so columns can be worked out: numbers(3, 7) gives [7,7,7], a count of 0 gives
// [], and 32 ones take 65 characters.
std::string numbers(std::size_t count, int value = 1) {
  std::string out = "[";
  for (std::size_t i = 0; i < count; ++i) out += (i ? "," : "") + std::to_string(value);
  return out + "]";
}

// Drops the value of a successful read, so a case checked this way proves acceptance only.
template <class Read>
std::string outcome(Read read) {
  return read ? std::string("ok") : read.error();
}

TEST(ZelqMessages, ReadersTakeEitherFormAndNameTheFaultWithItsPosition) {
  const std::string key = "\"AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQE=\"";
  const std::pair<std::string, std::string> hellos[] = {
      {"{\"client_ephemeral_pub\":" + key + ",\"x\":[1],\"version\":1,\"protocol\":\"zelq\"}", "ok"},
      {"[\"zelq\",1," + key + "]", "ok"},
      {"{\"protocol\":\"zelq\",\"version\":1}", "missing field `client_ephemeral_pub` at line 1 column 31"},
      {"{\"protocol\":\"zelq\",\"version\":1,\"version\":1,\"client_ephemeral_pub\":\"\"}",
       "duplicate field `version` at line 1 column 40"},
      {"{\"protocol\":\"zelq\",\"version\":1.0,\"client_ephemeral_pub\":\"\"}",
       "invalid type: floating point `1.0`, expected u32 at line 1 column 33"},
      {"{\"protocol\":\"zelq\",\"version\":\"1\",\"client_ephemeral_pub\":\"\"}",
       "invalid type: string \"1\", expected u32 at line 1 column 32"},
      {"[\"zelq\",1]", "invalid length 2, expected struct ClientHelloWire with 3 elements at line 1 column 10"},
      {"{\"protocol\":\"zelq\",\"version\":1,\"client_ephemeral_pub\":\"\"} x", "trailing characters at line 1 column 59"},
  };
  // Columns count from 1. The text without client_ephemeral_pub is refused at its closing brace,
  // column 31, and a repeated version where the second key ends, column 40.
  for (const auto& [text, expected] : hellos) EXPECT_EQ(outcome(read_zelq_client_hello_wire(text)), expected) << text;

  const std::pair<std::string, std::string> frames[] = {
      {"{\"version\":1,\"client_ephemeral_pub\":" + numbers(32) + "}", "ok"},
      {"[1," + numbers(32) + "]", "ok"},
      {"{\"version\":1,\"client_ephemeral_pub\":" + numbers(31) + "}",
       "invalid length 31, expected an array of length 32 at line 1 column 99"},
      {"{\"version\":1,\"client_ephemeral_pub\":" + numbers(33) + "}", "trailing characters at line 1 column 103"},
      {"{\"version\":1,\"client_ephemeral_pub\":[256," + numbers(31).substr(1) + "}",
       "invalid value: integer `256`, expected u8 at line 1 column 41"},
      {"[1]", "invalid length 1, expected struct ClientHello with 2 elements at line 1 column 3"},
  };
  // The text before the array takes 36 characters and 31 ones take 63, so the short array is
  // refused at its closing bracket, column 99. A bad number is reported one column past its last
  // digit: 256 fills columns 38 to 40 and the text says 41.
  for (const auto& [text, expected] : frames) EXPECT_EQ(outcome(read_zelq_client_hello(text)), expected) << text;

  // An unknown cipher name is an error here, and its text has no position, unlike the length
  // errors below.
  EXPECT_EQ(outcome(read_zelq_challenge_response("{\"response\":" + numbers(32) + ",\"preferred_cipher\":\"aes\"}")),
            "unknown variant `aes`, expected one of `chacha20_poly1305`, `hmac_plain`, `null`");
  auto framed = read_zelq_challenge_response("[" + numbers(32, 7) + ",\"hmac_plain\"]");
  ASSERT_TRUE(framed);
  EXPECT_EQ(framed->preferred_cipher, ZelqCipher::HmacPlain);
  EXPECT_EQ(framed->response[31], 7);
  EXPECT_EQ(outcome(read_zelq_challenge_response_wire("[\"x\"]")),
            "invalid length 1, expected struct ChallengeResponseWire with 2 elements at line 1 column 5");
  EXPECT_EQ(outcome(read_zelq_challenge_response("[" + numbers(32) + "]")),
            "invalid length 1, expected struct ChallengeResponse with 2 elements at line 1 column 67");

  // The client's failure object: "reason" may be left out.
  auto client_error = read_zelq_handshake_error_wire("{\"error\":\"bad\"}");
  ASSERT_TRUE(client_error);
  EXPECT_EQ(client_error->reason, std::nullopt);
  // Only the object form may leave out reason: the positional form needs both elements.
  EXPECT_EQ(outcome(read_zelq_handshake_error_wire("[]")),
            "invalid length 0, expected struct HandshakeErrorWire with 2 elements at line 1 column 2");

  EXPECT_EQ(zelq_wire_cipher("chacha20_poly1305"), ZelqCipher::ChaChaPoly);
  EXPECT_EQ(zelq_wire_cipher("hmac_plain"), ZelqCipher::HmacPlain);
  // The match is exact. A hyphen in place of the underscore gives Null just as an unknown name
  // does, with no error to tell them apart.
  EXPECT_EQ(zelq_wire_cipher("chacha20-poly1305"), ZelqCipher::Null);
  EXPECT_EQ(zelq_wire_cipher("aes"), ZelqCipher::Null);
}

TEST(ZelqMessages, WritersKeepTheDeclaredOrderInBothForms) {
  ZelqKey server{};
  server.fill(1);
  ZelqKey challenge{};
  challenge.fill(2);
  ZelqSessionId id{};
  // Marked bytes at both ends would show a reversed id, and 0x01 shows that a byte keeps its
  // leading zero.
  id[0] = 0xab;
  id[15] = 0x01;
  const std::string id_text = zelq_session_id_text(id);
  EXPECT_EQ(id_text, "ab000000000000000000000000000001");
  EXPECT_EQ(zelq_server_hello_line(server, challenge, id_text),
            "{\"version\":1,\"server_ephemeral_pub\":\"AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQE=\","
            "\"challenge\":\"AgICAgICAgICAgICAgICAgICAgICAgICAgICAgICAgI=\",\"session_id\":\"ab000000000000000000000000000001\"}");
  EXPECT_EQ(zelq_server_hello_frame(server, challenge),
            "{\"version\":1,\"server_ephemeral_pub\":" + numbers(32, 1) + ",\"challenge\":" + numbers(32, 2) + "}");
  EXPECT_EQ(zelq_handshake_complete_line(ZelqCipher::Null, id_text),
            "{\"cipher\":\"null\",\"session_id\":\"ab000000000000000000000000000001\"}");
  // The frame takes the id as raw bytes rather than text, so 0xab is written as 171.
  EXPECT_EQ(zelq_handshake_complete_frame(ZelqCipher::HmacPlain, id),
            "{\"cipher\":\"hmac_plain\",\"session_id\":[171,0,0,0,0,0,0,0,0,0,0,0,0,0,0,1]}");
  EXPECT_EQ(zelq_failure_object(kZelqFramedFailureReason), "{\"error\":\"handshake_failed\",\"reason\":\"family_verification\"}");
  EXPECT_EQ(zelq_failure_object(kZelqFramedFailureReason).size(), 59u);
}

}  // namespace zelq_messages_test
}  // namespace dravolumen::rpc
