#pragma once

// The server side of the family handshake, in its two forms. The client proves the family seed:
//   K1  handshake_key = HKDF-SHA256(salt "zelq-v1", the seed bytes as loaded, info "handshake")
//   K2  an X25519 key pair of 32 random bytes, made per handshake
//   K3  expected = HMAC-SHA256(handshake_key, challenge ‖ client public ‖ server public)
//   K4  the client's 32-byte response compared with it in constant time
// The seed, handshake key, private value, challenge and MACs never reach a log line, an error
// text or a reply, and are wiped when released. Asio: include from server sources only.
//
// Neither form closes the stream, logs or sends the failure object: the connection does.

#include <array>
#include <expected>

#include <boost/asio/awaitable.hpp>

#include "core/base/bytes.hpp"
#include "core/base/crypto.hpp"
#include "rpc/handshake/zelq_error.hpp"
#include "rpc/handshake/zelq_framing.hpp"
#include "rpc/handshake/zelq_messages.hpp"

namespace dravolumen::rpc {

inline constexpr std::string_view kZelqHandshakeSalt = "zelq-v1";
inline constexpr std::string_view kZelqHandshakeInfo = "handshake";

struct HandshakeOutcome {
  ZelqCipher cipher = ZelqCipher::Null;
  ZelqSessionId session_id{};  // public: it travels in clear
  core::crypto::Key32 handshake_key;
};

// K1; fails only when the library does (KeyDerivation).
std::expected<core::crypto::Key32, ZelqError> derive_handshake_key(core::ByteView seed);

// K3.
std::expected<core::crypto::Sha256, ZelqError> zelq_expected_response(const core::crypto::Key32& handshake_key,
                                                                      const ZelqKey& challenge,
                                                                      const ZelqKey& client_public,
                                                                      const ZelqKey& server_public);

// JSON-line form. `hello` is the ClientHello line the connection has read (it must stay valid
// until the first read of this handshake). In order: K1; ClientHelloWire (Serialization);
// version 1 (VersionMismatch); the client key from Base64 (KeyDerivation "base64 decode: {}",
// "expected 32 bytes, got {}"); K2, challenge and session id (KeyDerivation "random generator
// failed"); ServerHello line; the next line: a client failure object with a non-empty "error"
// is KeyDerivation "client sent error: {reason}", else ChallengeResponseWire (Serialization),
// its response decoded as the key was, K3 and K4 (FamilyVerification); HandshakeComplete line
// naming the preferred cipher (other names: "null").
boost::asio::awaitable<std::expected<HandshakeOutcome, ZelqError>> zelq_server_handshake_json_line(
    ZelqStream& stream, core::ByteView seed, std::string_view hello, const ZelqWait& wait);

// Framed form: K1; a ClientHello frame; version 1; K2 and challenge; ServerHello frame (no
// session id); a ChallengeResponse frame (a cipher outside the three is Serialization); K3 and
// K4; the session id, made only now; HandshakeComplete frame. Frames over
// kZelqMaxHandshakeMessageBytes fail as Io before anything of them is read.
boost::asio::awaitable<std::expected<HandshakeOutcome, ZelqError>> zelq_server_handshake_framed(
    ZelqStream& stream, core::ByteView seed, const ZelqWait& wait);

// The framed failure object, reason "family_verification" whatever the failure, as one frame.
boost::asio::awaitable<std::expected<void, ZelqIoError>> send_handshake_failure_frame(ZelqStream& stream,
                                                                                     const ZelqWait& wait);

}  // namespace dravolumen::rpc
