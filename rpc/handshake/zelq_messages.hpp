#pragma once

// The handshake's messages as the server reads and writes them, in both forms:
//   JSON-line  byte strings as padded standard Base64, the session id as 32 lower-case hex digits
//   framed     byte strings as arrays of numbers 0-255, no session id in ServerHello
// Written compactly with the keys in the order listed. Read from one text, object or array
// form, keys in any order, undeclared keys skipped, a key twice refused; failures carry the
// reader's text and position ("missing field `version` at line 1 column 2").

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/bytes.hpp"
#include "core/base/reflect.hpp"
#include "rpc/handshake/zelq_error.hpp"

namespace dravolumen::rpc {

using ZelqKey = std::array<std::uint8_t, 32>;
using ZelqSessionId = std::array<std::uint8_t, 16>;

struct ZelqClientHelloWire {
  std::string protocol;  // read, never compared: the router chose the form by it
  std::uint32_t version = 0;
  std::string client_ephemeral_pub;

  static constexpr std::string_view kName = "ClientHelloWire";
  static constexpr auto fields() {
    return std::tuple{core::reflect::field("protocol", &ZelqClientHelloWire::protocol),
                      core::reflect::field("version", &ZelqClientHelloWire::version),
                      core::reflect::field("client_ephemeral_pub", &ZelqClientHelloWire::client_ephemeral_pub)};
  }
};

struct ZelqClientHello {
  std::uint32_t version = 0;
  ZelqKey client_ephemeral_pub{};

  static constexpr std::string_view kName = "ClientHello";
  static constexpr auto fields() {
    return std::tuple{core::reflect::field("version", &ZelqClientHello::version),
                      core::reflect::field("client_ephemeral_pub", &ZelqClientHello::client_ephemeral_pub)};
  }
};

struct ZelqChallengeResponseWire {
  std::string response;
  std::string preferred_cipher;  // any text; other than the two names counts as "null"

  static constexpr std::string_view kName = "ChallengeResponseWire";
  static constexpr auto fields() {
    return std::tuple{core::reflect::field("response", &ZelqChallengeResponseWire::response),
                      core::reflect::field("preferred_cipher", &ZelqChallengeResponseWire::preferred_cipher)};
  }
};

struct ZelqChallengeResponse {
  ZelqKey response{};
  ZelqCipher preferred_cipher = ZelqCipher::Null;
};

// The client's failure object, in place of its ChallengeResponse (JSON-line form only).
struct ZelqHandshakeErrorWire {
  std::string error;
  std::optional<std::string> reason;

  static constexpr std::string_view kName = "HandshakeErrorWire";
  static constexpr auto fields() {
    return std::tuple{core::reflect::field("error", &ZelqHandshakeErrorWire::error),
                      core::reflect::field("reason", &ZelqHandshakeErrorWire::reason)};
  }
};

std::expected<ZelqClientHelloWire, std::string> read_zelq_client_hello_wire(std::string_view text);
std::expected<ZelqClientHello, std::string> read_zelq_client_hello(std::string_view text);
std::expected<ZelqChallengeResponseWire, std::string> read_zelq_challenge_response_wire(std::string_view text);
// The cipher must be one of the three names, else "unknown variant `{}`, expected one of
// `chacha20_poly1305`, `hmac_plain`, `null`".
std::expected<ZelqChallengeResponse, std::string> read_zelq_challenge_response(std::string_view text);
std::expected<ZelqHandshakeErrorWire, std::string> read_zelq_handshake_error_wire(std::string_view text);

// The cipher a JSON-line "preferred_cipher" names: the two names exactly, else Null.
ZelqCipher zelq_wire_cipher(std::string_view name);

// The 16 session-id bytes as 32 lower-case hex digits.
std::string zelq_session_id_text(const ZelqSessionId& id);

std::string zelq_server_hello_line(const ZelqKey& server_public, const ZelqKey& challenge, std::string_view session_id);
std::string zelq_server_hello_frame(const ZelqKey& server_public, const ZelqKey& challenge);
std::string zelq_handshake_complete_line(ZelqCipher cipher, std::string_view session_id);
std::string zelq_handshake_complete_frame(ZelqCipher cipher, const ZelqSessionId& session_id);

// {"error":"handshake_failed","reason":"…"}: the JSON-line form carries the error's text, the
// framed form always "family_verification".
std::string zelq_failure_object(std::string_view reason);
inline constexpr std::string_view kZelqFramedFailureReason = "family_verification";

}  // namespace dravolumen::rpc
