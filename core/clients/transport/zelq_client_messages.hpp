#pragma once

// The server's replies as the handshake client reads them (JSON-line form): every reader takes
// one trimmed line, object or array form, and fails with the reader's text and its position
// ("missing field `session_id` at line 1 column 80"). Keys not listed are skipped; a key given
// twice fails.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "core/base/reflect.hpp"

namespace dravolumen::core {

struct ZelqServerHello {
  std::uint8_t version = 0;
  std::string server_ephemeral_pub;
  std::string challenge;  // Base64, any decoded length
  std::string session_id;

  static constexpr std::string_view kName = "ServerHello";
  static constexpr auto fields() {
    return std::tuple{reflect::field("version", &ZelqServerHello::version),
                      reflect::field("server_ephemeral_pub", &ZelqServerHello::server_ephemeral_pub),
                      reflect::field("challenge", &ZelqServerHello::challenge),
                      reflect::field("session_id", &ZelqServerHello::session_id)};
  }
};

// The failure object, both members required on this side.
struct ZelqHandshakeError {
  std::string error;
  std::string reason;

  static constexpr std::string_view kName = "HandshakeError";
  static constexpr auto fields() {
    return std::tuple{reflect::field("error", &ZelqHandshakeError::error),
                      reflect::field("reason", &ZelqHandshakeError::reason)};
  }
};

struct ZelqHandshakeComplete {
  std::string cipher;
  std::string session_id;

  static constexpr std::string_view kName = "HandshakeComplete";
  static constexpr auto fields() {
    return std::tuple{reflect::field("cipher", &ZelqHandshakeComplete::cipher),
                      reflect::field("session_id", &ZelqHandshakeComplete::session_id)};
  }
};

std::expected<ZelqServerHello, std::string> read_zelq_server_hello(std::string_view text);
std::expected<ZelqHandshakeError, std::string> read_zelq_handshake_error(std::string_view text);
std::expected<ZelqHandshakeComplete, std::string> read_zelq_handshake_complete(std::string_view text);

}  // namespace dravolumen::core
