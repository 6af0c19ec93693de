#pragma once

// The sealed phase after the handshake ("Phase 3" in logs and errors): the negotiation that
// opens it, its two session keys, and one sealed message per frame. Asio: include from server
// sources only.
//
// Keys: PRK = HKDF-Extract(salt = client nonce ‖ 32-byte server nonce, ikm = handshake_key);
// c2s = Expand(PRK, "zelq-v1 c2s phase-3", 32), s2c = Expand(PRK, "zelq-v1 s2c phase-3", 32).
// A sealed message is nonce (12) ‖ ChaCha20-Poly1305 ciphertext ‖ tag (16), no associated data.
// The server's n-th message on a connection carries n (from 0) as a 12-byte big-endian nonce:
// under keys made fresh per connection by the random server nonce, a counter never repeats.
// Peers open with the nonce they find, so they need not know the rule; client messages are
// opened with their own nonce. Replays within a connection are not detected (the format has no
// sequence), and nothing covers the negotiation against a downgrade: both are the wire's.

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include "core/base/crypto.hpp"
#include "rpc/handshake/zelq_error.hpp"
#include "rpc/handshake/zelq_framing.hpp"

namespace dravolumen::rpc {

inline constexpr std::string_view kZelqC2sLabel = "zelq-v1 c2s phase-3";
inline constexpr std::string_view kZelqS2cLabel = "zelq-v1 s2c phase-3";
inline constexpr std::string_view kZelqNegotiateMethod = "zelq.negotiate";
inline constexpr std::string_view kPhase3CipherName = "chacha20-poly1305";
inline constexpr std::size_t kPhase3Overhead = core::crypto::kChaChaNonceBytes + core::crypto::kChaChaTagBytes;

struct Phase3Keys {
  core::crypto::Key32 s2c_key;  // the server seals with it
  core::crypto::Key32 c2s_key;  // the server opens with it
};

struct NegotiateParams {
  std::string session_id;
  std::vector<std::string> ciphers;
  std::string client_nonce;  // Base64, any decoded length (none included)
};

struct NegotiateResult {
  std::string cipher;        // "chacha20-poly1305", or "null" when declined
  std::string server_nonce;  // Base64 of 32 bytes; empty when declined
};

// The "params" of a negotiation request line, read by the flat record reader's rules
// (core/codec/flat_record_reader.hpp), so every failure carries its place in the line: an
// object by name (undeclared keys skipped, "duplicate field `{}`" for a key given twice) or an
// array of the three in order ("invalid length 2, expected struct NegotiateParams with 3
// elements"); "params" absent reads as null ("invalid type: null, expected struct
// NegotiateParams"); "invalid type: integer `5`, expected a string".
std::expected<NegotiateParams, std::string> read_negotiate_params(std::string_view request_line);

// {"cipher":…,"server_nonce":…}
boost::json::value negotiate_result_to_value(const NegotiateResult& result);

std::expected<Phase3Keys, ZelqError> derive_phase3_session_keys(const core::crypto::Key32& handshake_key,
                                                                core::ByteView client_nonce,
                                                                const std::array<std::uint8_t, 32>& server_nonce);

// Seals `plaintext` under s2c with the nonce `sequence` into `out` (replaced): plaintext + 28
// bytes. Fails (KeyDerivation "Phase 3 encrypt: {}") only beyond the cipher's length limit.
std::expected<void, ZelqError> phase3_encrypt_frame(const Phase3Keys& keys, std::uint64_t sequence,
                                                    std::string_view plaintext, std::string& out);

// Opens one frame's payload under c2s into `out` (replaced). Fails with KeyDerivation "Phase 3
// frame too short: {n} bytes (need >= 28)" or "Phase 3 decrypt: authentication failed"; no
// plaintext is released then.
std::expected<void, ZelqError> phase3_decrypt_frame(const Phase3Keys& keys, std::string_view payload,
                                                    std::string& out);

// The negotiation's outcome: sealed from now on, declined (plain, a reply was written), or
// failed (plain; no reply unless writing it was what failed).
struct Phase3Active {
  Phase3Keys keys;
};
struct Phase3Declined {};
using NegotiateOutcome = std::variant<Phase3Active, Phase3Declined, ZelqError>;

// Decides on the request `request` (an object whose "method" is "zelq.negotiate", parsed from
// `line`, whose params are read again from the line itself) and writes
// its reply line: a params failure is Serialization, no reply; a session id other than
// `expected_session_id` (exact text) gets -32602 "session_id mismatch"; no exact
// "chacha20-poly1305" among the ciphers gets {"cipher":"null","server_nonce":""}; an unreadable
// client nonce is KeyDerivation "client_nonce base64: {}", no reply; otherwise a 32-byte random
// server nonce, the keys, and the accepted reply, then DEBUG "ZELQ Phase 3: ChaCha20-Poly1305
// negotiated". Replies carry the request's "id" unchanged (null when absent).
boost::asio::awaitable<NegotiateOutcome> negotiate_phase3(std::string_view line, const boost::json::object& request,
                                                          std::string_view expected_session_id,
                                                          const core::crypto::Key32& handshake_key,
                                                          ZelqStream& stream, const ZelqWait& wait);

}  // namespace dravolumen::rpc
