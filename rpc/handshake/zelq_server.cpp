/*
 * Runs the server's half of a challenge-response handshake over a stream, once with text lines and
 * once with length-limited frames. Both forms share the same steps: derive a key from the seed,
 * check the client's version, send a fresh public key and challenge, verify the MAC that comes
 * back, and confirm with a cipher and session id. The helpers return errors as values, and the
 * first one ends the coroutine before any later message is sent. The secrets stay in the
 * coroutine's frame, and only the handshake key leaves it, in the outcome.
 */
#include "rpc/handshake/zelq_server.hpp"

#include <utility>

#include <fmt/format.h>

#include "core/base/base64.hpp"

namespace dravolumen::rpc {

namespace crypto = core::crypto;

// Named, not anonymous: coroutine frames of the exported functions hold these.
namespace zelq_server_detail {

core::ByteView zelq_server_label(std::string_view label) {
  return core::ByteView(reinterpret_cast<const std::uint8_t*>(label.data()), label.size());
}

// A 32-byte value from Base64, as the JSON-line form carries keys and MACs.
std::expected<ZelqKey, ZelqError> zelq_server_decode_key(std::string_view text) {
  // Serves both the client's public key and its MAC, so the decoded bytes are treated as secret in
  // either case and wiped on both paths that follow a successful decode.
  auto decoded = core::decode_base64(text);
  if (!decoded) return std::unexpected(ZelqError::key_derivation(fmt::format("base64 decode: {}", decoded.error())));
  if (decoded->size() != 32) {
    // Taken before the wipe, so the message does not depend on what wiping does to the buffer.
    const std::size_t got = decoded->size();
    crypto::cleanse(*decoded);
    return std::unexpected(ZelqError::key_derivation(fmt::format("expected 32 bytes, got {}", got)));
  }
  ZelqKey key{};
  std::copy(decoded->begin(), decoded->end(), key.begin());
  crypto::cleanse(*decoded);
  return key;
}

// What one handshake makes before its ServerHello: K1, K2 and the challenge. Wiped when dropped.
struct ZelqServerSecrets {
  crypto::Key32 handshake_key;
  crypto::X25519KeyPair ephemeral;
  crypto::Secret<32> challenge;
};

// Gives back either a complete set or an error. A failed draw ends the handshake before a
// ServerHello could carry a zeroed challenge.
std::expected<ZelqServerSecrets, ZelqError> zelq_server_secrets(crypto::Key32 handshake_key) {
  ZelqServerSecrets secrets;
  secrets.handshake_key = handshake_key;
  auto pair = crypto::x25519_key_pair();
  if (!pair) return std::unexpected(ZelqError::key_derivation("random generator failed"));
  secrets.ephemeral = std::move(*pair);
  if (!crypto::random_bytes(secrets.challenge.bytes)) {
    return std::unexpected(ZelqError::key_derivation("random generator failed"));
  }
  return secrets;
}

// K3 and K4 on the client's response.
std::expected<void, ZelqError> zelq_server_verify(const ZelqServerSecrets& secrets, const ZelqKey& client_public,
                                                  const ZelqKey& response) {
  // Recomputes the MAC with this handshake's own challenge and public key, so a response recorded
  // from an earlier handshake does not match.
  auto expected = zelq_expected_response(secrets.handshake_key, secrets.challenge.bytes, client_public,
                                         secrets.ephemeral.public_key);
  if (!expected) return std::unexpected(std::move(expected.error()));
  // An ordinary comparison could stop at the first differing byte, and its timing would tell how
  // much of a guess was right.
  if (!crypto::constant_time_equal(expected->view(), response)) {
    return std::unexpected(ZelqError::family_verification());
  }
  return {};
}

std::expected<ZelqSessionId, ZelqError> zelq_server_session_id() {
  ZelqSessionId id{};
  if (!crypto::random_bytes(id)) return std::unexpected(ZelqError::key_derivation("random generator failed"));
  return id;
}

// Copies out what must outlive the handshake. The ephemeral pair and the challenge are left behind
// and go with the caller's secrets.
HandshakeOutcome zelq_server_outcome(ZelqCipher cipher, const ZelqSessionId& id, const ZelqServerSecrets& secrets) {
  HandshakeOutcome outcome;
  outcome.cipher = cipher;
  outcome.session_id = id;
  outcome.handshake_key = secrets.handshake_key;
  return outcome;
}

}  // namespace zelq_server_detail

using namespace zelq_server_detail;

std::expected<crypto::Key32, ZelqError> derive_handshake_key(core::ByteView seed) {
  crypto::Key32 key;
  // The seed is the input keying material, with the fixed labels as salt and info. Both peers must
  // use the same three values, or every MAC check between them fails.
  if (auto derived = crypto::hkdf_sha256(zelq_server_label(kZelqHandshakeSalt), seed,
                                         zelq_server_label(kZelqHandshakeInfo), key.bytes);
      !derived) {
    return std::unexpected(ZelqError::key_derivation(std::move(derived.error())));
  }
  return key;
}

std::expected<crypto::Sha256, ZelqError> zelq_expected_response(const crypto::Key32& handshake_key,
                                                                const ZelqKey& challenge,
                                                                const ZelqKey& client_public,
                                                                const ZelqKey& server_public) {
  // Order is part of the protocol: the client must feed the same sequence. With three pieces of 32
  // bytes each, the MAC covers 96 bytes and needs no separators to keep their boundaries clear.
  const core::ByteView pieces[] = {challenge, client_public, server_public};
  auto mac = crypto::hmac_sha256(handshake_key.view(), pieces);
  if (!mac) return std::unexpected(ZelqError::key_derivation(std::move(mac.error())));
  return std::move(*mac);
}

boost::asio::awaitable<std::expected<HandshakeOutcome, ZelqError>> zelq_server_handshake_json_line(
    ZelqStream& stream, core::ByteView seed, std::string_view hello, const ZelqWait& wait) {
  // The seed is read here and not again, before the first suspension; the stream and `wait` are
  // references and must live until the handshake ends.
  auto handshake_key = derive_handshake_key(seed);
  if (!handshake_key) co_return std::unexpected(std::move(handshake_key.error()));
  auto client_hello = read_zelq_client_hello_wire(hello);
  if (!client_hello) co_return std::unexpected(ZelqError::serialization(std::move(client_hello.error())));
  // Checked before the key is decoded or any random value drawn. A client sending version 2 gets a
  // mismatch error that carries the 2.
  if (client_hello->version != 1) co_return std::unexpected(ZelqError::version_mismatch(client_hello->version));
  auto client_public = zelq_server_decode_key(client_hello->client_ephemeral_pub);
  if (!client_public) co_return std::unexpected(std::move(client_public.error()));

  auto secrets = zelq_server_secrets(*handshake_key);
  if (!secrets) co_return std::unexpected(std::move(secrets.error()));
  // Drawn before the client is verified, because in this form the ServerHello already carries it.
  // The same text is repeated in HandshakeComplete.
  auto session_id = zelq_server_session_id();
  if (!session_id) co_return std::unexpected(std::move(session_id.error()));
  const std::string session_text = zelq_session_id_text(*session_id);
  {
    std::string line = zelq_server_hello_line(secrets->ephemeral.public_key, secrets->challenge.bytes, session_text);
    auto sent = co_await stream.write_line(line, wait);
    // The line holds the challenge, so it is wiped before the result is looked at, which covers a
    // failed write too.
    crypto::cleanse(std::span(reinterpret_cast<std::uint8_t*>(line.data()), line.size()));
    if (!sent) co_return std::unexpected(ZelqError::io(std::move(sent.error())));
  }

  auto answer = co_await stream.read_line(kZelqMaxHandshakeMessageBytes, wait);
  if (!answer) co_return std::unexpected(ZelqError::io(std::move(answer.error())));
  // Tried first, and a failed read here is not an error: a normal answer has no "error" member and
  // falls through to the ChallengeResponse reader. So does an object whose "error" is empty. When
  // the reason is left out, the text ends after "client sent error: ".
  if (auto client_error = read_zelq_handshake_error_wire(*answer); client_error && !client_error->error.empty()) {
    co_return std::unexpected(
        ZelqError::key_derivation(fmt::format("client sent error: {}", client_error->reason.value_or(""))));
  }
  auto challenge_response = read_zelq_challenge_response_wire(*answer);
  if (!challenge_response) co_return std::unexpected(ZelqError::serialization(std::move(challenge_response.error())));
  auto response = zelq_server_decode_key(challenge_response->response);
  // The MAC's text is as secret as the MAC: wiped once decoded, whatever came of it.
  std::string& response_text = challenge_response->response;
  crypto::cleanse(std::span(reinterpret_cast<std::uint8_t*>(response_text.data()), response_text.size()));
  if (!response) co_return std::unexpected(std::move(response.error()));
  auto verified = zelq_server_verify(*secrets, *client_public, *response);
  // Wiped between the check and the test of its result, so the accepted and the refused response
  // are both cleared.
  crypto::cleanse(*response);
  if (!verified) co_return std::unexpected(std::move(verified.error()));
  // A name that is not recognised does not fail the handshake: it gives Null, and that choice is
  // what the client is told and what the outcome records.
  const ZelqCipher cipher = zelq_wire_cipher(challenge_response->preferred_cipher);

  // Messages are made before the co_await: GCC 12 mishandles temporaries inside one.
  const std::string complete = zelq_handshake_complete_line(cipher, session_text);
  // If this write fails, the caller gets an Io error and no outcome, even though the client has
  // already proved itself.
  if (auto sent = co_await stream.write_line(complete, wait); !sent) {
    co_return std::unexpected(ZelqError::io(std::move(sent.error())));
  }
  co_return zelq_server_outcome(cipher, *session_id, *secrets);
}

boost::asio::awaitable<std::expected<HandshakeOutcome, ZelqError>> zelq_server_handshake_framed(
    ZelqStream& stream, core::ByteView seed, const ZelqWait& wait) {
  auto handshake_key = derive_handshake_key(seed);
  if (!handshake_key) co_return std::unexpected(std::move(handshake_key.error()));
  // Here the handshake reads the hello itself, whereas the JSON-line form is handed one already
  // read.
  auto hello_frame = co_await stream.read_frame(kZelqMaxHandshakeMessageBytes, wait);
  if (!hello_frame) co_return std::unexpected(ZelqError::io(std::move(hello_frame.error())));
  // Keys and MACs come as arrays of numbers in this form, so there is no Base64 step and the
  // struct's key is used directly.
  auto client_hello = read_zelq_client_hello(*hello_frame);
  if (!client_hello) co_return std::unexpected(ZelqError::serialization(std::move(client_hello.error())));
  if (client_hello->version != 1) co_return std::unexpected(ZelqError::version_mismatch(client_hello->version));

  auto secrets = zelq_server_secrets(*handshake_key);
  if (!secrets) co_return std::unexpected(std::move(secrets.error()));
  {
    std::string frame = zelq_server_hello_frame(secrets->ephemeral.public_key, secrets->challenge.bytes);
    auto sent = co_await stream.write_frame(frame, wait);
    // Same rule as in the line form: the challenge's serialized copy is cleared whether or not it
    // was sent.
    crypto::cleanse(std::span(reinterpret_cast<std::uint8_t*>(frame.data()), frame.size()));
    if (!sent) co_return std::unexpected(ZelqError::io(std::move(sent.error())));
  }

  auto answer = co_await stream.read_frame(kZelqMaxHandshakeMessageBytes, wait);
  if (!answer) co_return std::unexpected(ZelqError::io(std::move(answer.error())));
  // No client failure object is looked for here; an answer that is not a ChallengeResponse ends as
  // Serialization.
  auto challenge_response = read_zelq_challenge_response(*answer);
  if (!challenge_response) co_return std::unexpected(ZelqError::serialization(std::move(challenge_response.error())));
  auto verified = zelq_server_verify(*secrets, client_hello->client_ephemeral_pub, challenge_response->response);
  crypto::cleanse(challenge_response->response);
  if (!verified) co_return std::unexpected(std::move(verified.error()));

  // The framed ServerHello has no session id, so one is made only for a client that has passed
  // verification.
  auto session_id = zelq_server_session_id();
  if (!session_id) co_return std::unexpected(std::move(session_id.error()));
  const ZelqCipher cipher = challenge_response->preferred_cipher;
  const std::string complete = zelq_handshake_complete_frame(cipher, *session_id);
  if (auto sent = co_await stream.write_frame(complete, wait); !sent) {
    co_return std::unexpected(ZelqError::io(std::move(sent.error())));
  }
  co_return zelq_server_outcome(cipher, *session_id, *secrets);
}

boost::asio::awaitable<std::expected<void, ZelqIoError>> send_handshake_failure_frame(ZelqStream& stream,
                                                                                     const ZelqWait& wait) {
  // The reason is fixed and takes no argument, so the client cannot tell from it whether the
  // version, the parsing or the MAC was at fault.
  const std::string failure = zelq_failure_object(kZelqFramedFailureReason);
  auto sent = co_await stream.write_frame(failure, wait);
  co_return sent;
}

}  // namespace dravolumen::rpc
