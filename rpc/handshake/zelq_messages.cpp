/*
 * Reads the client's handshake messages from JSON and writes the server's, as text without
 * framing. Readers return either the filled record or the reader's error text. Each server message
 * that carries bytes has two forms: the line form gives them as text, base64 for keys and a
 * ready-made string for the session id, while the frame form gives arrays of numbers. Both forms
 * take the cipher's name from zelq_cipher_name, so the two agree.
 */
#include "rpc/handshake/zelq_messages.hpp"

#include "core/base/hex.hpp"
#include "core/base/base64.hpp"
#include "core/codec/flat_record_reader.hpp"
#include "core/codec/json.hpp"
#include "core/codec/json_read_error.hpp"

namespace dravolumen::rpc {
namespace {

template <class T>
std::expected<T, std::string> zelq_messages_read(std::string_view text) {
  auto read = core::read_flat_record<T>(text);
  if (!read) return std::unexpected(read.error().text());
  return std::move(*read);
}

// Holds the cipher as plain text, so that read_zelq_challenge_response can match the name itself
// and word the error for an unknown one.
struct ZelqChallengeResponseText {
  ZelqKey response{};
  std::string preferred_cipher;

  static constexpr std::string_view kName = "ChallengeResponse";
  static constexpr auto fields() {
    return std::tuple{core::reflect::field("response", &ZelqChallengeResponseText::response),
                      core::reflect::field("preferred_cipher", &ZelqChallengeResponseText::preferred_cipher)};
  }
};

// Each byte becomes a decimal number, so the bytes 0x01 0xFF are written as [1,255]. The widening
// cast makes the writer see a number rather than a character type.
void zelq_messages_bytes(core::json::ObjectWriter& writer, std::string_view key, std::span<const std::uint8_t> bytes) {
  writer.key(key).begin_array();
  for (std::uint8_t b : bytes) writer.value(static_cast<std::uint64_t>(b));
  writer.end_array();
}

}  // namespace

std::expected<ZelqClientHelloWire, std::string> read_zelq_client_hello_wire(std::string_view text) {
  return zelq_messages_read<ZelqClientHelloWire>(text);
}

std::expected<ZelqClientHello, std::string> read_zelq_client_hello(std::string_view text) {
  return zelq_messages_read<ZelqClientHello>(text);
}

std::expected<ZelqChallengeResponseWire, std::string> read_zelq_challenge_response_wire(std::string_view text) {
  return zelq_messages_read<ZelqChallengeResponseWire>(text);
}

std::expected<ZelqChallengeResponse, std::string> read_zelq_challenge_response(std::string_view text) {
  auto read = core::read_flat_record<ZelqChallengeResponseText>(text);
  if (!read) return std::unexpected(read.error().text());
  // The order must match the enumerators of ZelqCipher, because the index found is cast to it:
  // "hmac_plain" at index 1 becomes HmacPlain. The spelling must match zelq_cipher_name, which
  // writes the same names back.
  static constexpr std::string_view kNames[] = {"chacha20_poly1305", "hmac_plain", "null"};
  for (std::size_t i = 0; i < std::size(kNames); ++i) {
    if (read->preferred_cipher == kNames[i]) return ZelqChallengeResponse{read->response, static_cast<ZelqCipher>(i)};
  }
  // The match is exact, so a different case or an empty name ends here too, and the whole message
  // is refused.
  return std::unexpected(core::unknown_variant(read->preferred_cipher, kNames).message);
}

std::expected<ZelqHandshakeErrorWire, std::string> read_zelq_handshake_error_wire(std::string_view text) {
  return zelq_messages_read<ZelqHandshakeErrorWire>(text);
}

// Lenient where read_zelq_challenge_response is strict: a name it does not know gives Null instead
// of an error, so a caller cannot tell an unknown name from "null".
ZelqCipher zelq_wire_cipher(std::string_view name) {
  if (name == "chacha20_poly1305") return ZelqCipher::ChaChaPoly;
  if (name == "hmac_plain") return ZelqCipher::HmacPlain;
  return ZelqCipher::Null;
}

std::string zelq_session_id_text(const ZelqSessionId& id) { return core::to_hex(id); }

// The session id goes in as the caller's text, unencoded; zelq_session_id_text gives the hex form.
std::string zelq_server_hello_line(const ZelqKey& server_public, const ZelqKey& challenge, std::string_view session_id) {
  std::string out;
  core::json::ObjectWriter(out)
      .field("version", 1)
      .field("server_ephemeral_pub", core::encode_base64(server_public))
      .field("challenge", core::encode_base64(challenge))
      .field("session_id", session_id)
      .finish();
  return out;
}

// Carries no session id, unlike the line form: a framed client first gets it in
// zelq_handshake_complete_frame.
std::string zelq_server_hello_frame(const ZelqKey& server_public, const ZelqKey& challenge) {
  std::string out;
  core::json::ObjectWriter writer(out);
  writer.field("version", 1);
  zelq_messages_bytes(writer, "server_ephemeral_pub", server_public);
  zelq_messages_bytes(writer, "challenge", challenge);
  writer.finish();
  return out;
}

std::string zelq_handshake_complete_line(ZelqCipher cipher, std::string_view session_id) {
  std::string out;
  core::json::ObjectWriter(out).field("cipher", zelq_cipher_name(cipher)).field("session_id", session_id).finish();
  return out;
}

std::string zelq_handshake_complete_frame(ZelqCipher cipher, const ZelqSessionId& session_id) {
  std::string out;
  core::json::ObjectWriter writer(out);
  writer.field("cipher", zelq_cipher_name(cipher));
  zelq_messages_bytes(writer, "session_id", session_id);
  writer.finish();
  return out;
}

// The value of "error" is fixed; only the reason varies, and it reaches the client word for word,
// so it must hold nothing secret.
std::string zelq_failure_object(std::string_view reason) {
  std::string out;
  core::json::ObjectWriter(out).field("error", "handshake_failed").field("reason", reason).finish();
  return out;
}

}  // namespace dravolumen::rpc
