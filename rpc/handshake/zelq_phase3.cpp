/*
 * Switches a connection that has finished its handshake to sealed messages, or leaves it plain.
 * The negotiation reads the client's request from its raw line, settles session, cipher and nonces
 * in that order, and hands the derived keys back inside its outcome. The frame functions then take
 * those keys, sealing outgoing text under one and opening incoming payloads under the other. They
 * keep no state of their own: the caller holds the keys and supplies a sequence number for each
 * message it seals.
 */
#include "rpc/handshake/zelq_phase3.hpp"

#include <algorithm>
#include <tuple>
#include <utility>

#include <fmt/format.h>

#include "core/base/base64.hpp"
#include "core/base/log.hpp"
#include "core/codec/flat_record_reader.hpp"
#include "core/base/log_targets.hpp"
#include "core/codec/json.hpp"
#include "core/codec/json_read_error.hpp"
#include "rpc/jsonrpc/request_processing.hpp"

namespace dravolumen::rpc {
namespace {

namespace bj = boost::json;
namespace crypto = core::crypto;

// The negotiation request as the flat record reader reads it: "params" is the one member it
// declares, every other member ("method", "id", "jsonrpc", …) is skipped.
struct NegotiateParamsWire {
  // The reader's messages name the public struct, so they agree with the "struct NegotiateParams"
  // spelled out by hand in read_negotiate_params.
  static constexpr std::string_view kName = "NegotiateParams";
  std::string session_id;
  std::vector<std::string> ciphers;
  std::string client_nonce;
  // The order matters for the array form of "params", whose elements are matched by position:
  // session id, ciphers, nonce.
  static constexpr auto fields() {
    return std::tuple{core::reflect::field("session_id", &NegotiateParamsWire::session_id),
                      core::reflect::field("ciphers", &NegotiateParamsWire::ciphers),
                      core::reflect::field("client_nonce", &NegotiateParamsWire::client_nonce)};
  }
};

struct NegotiateRequestWire {
  static constexpr std::string_view kName = "NegotiateRequest";
  NegotiateParamsWire params;
  static constexpr auto fields() { return std::tuple{core::reflect::field("params", &NegotiateRequestWire::params)}; }
};

// A view, not a copy: the text must outlive whatever uses the bytes.
core::ByteView phase3_bytes(std::string_view text) {
  return core::ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

// Builds the failed result in an ordinary function, so the coroutine below only has to return it.
std::expected<void, ZelqIoError> phase3_reply_failed(ZelqIoError error) { return std::unexpected(std::move(error)); }

boost::asio::awaitable<std::expected<void, ZelqIoError>> phase3_write_reply(ZelqStream& stream, const bj::value& reply,
                                                                           const ZelqWait& wait) {
  // Held in a named local, which lives in the coroutine's frame until the write has finished.
  const std::string line = core::json::serialize(reply);
  auto written = co_await stream.write_line(line, wait);
  if (!written) co_return phase3_reply_failed(std::move(written.error()));
  co_return std::expected<void, ZelqIoError>{};
}

// The id is copied in as it came, whether number, string or null, so that the client can match the
// reply to its request.
bj::value phase3_result_reply(const bj::value& id, const NegotiateResult& result) {
  bj::object reply;
  reply["id"] = id;
  reply["jsonrpc"] = "2.0";
  reply["result"] = negotiate_result_to_value(result);
  return reply;
}

}  // namespace

std::expected<NegotiateParams, std::string> read_negotiate_params(std::string_view request_line) {
  auto read = core::read_flat_record<NegotiateRequestWire>(request_line);
  if (!read) {
    // "params" left out counts as null: the same refusal as a null given.
    if (read.error().message == core::missing_field("params").message) {
      // Tested by message because only an absent "params" takes this path. A member missing inside
      // it, such as "missing field `session_id`", has a different message and goes out through the
      // return below.
      return std::unexpected(core::invalid_type("null", "struct NegotiateParams").message);
    }
    return std::unexpected(read.error().text());
  }
  return NegotiateParams{std::move(read->params.session_id), std::move(read->params.ciphers),
                         std::move(read->params.client_nonce)};
}

bj::value negotiate_result_to_value(const NegotiateResult& result) {
  bj::object value;
  value["cipher"] = result.cipher;
  value["server_nonce"] = result.server_nonce;
  return value;
}

std::expected<Phase3Keys, ZelqError> derive_phase3_session_keys(const crypto::Key32& handshake_key,
                                                                core::ByteView client_nonce,
                                                                const std::array<std::uint8_t, 32>& server_nonce) {
  crypto::SecretBuffer salt;
  // Room for both nonces at once, so the inserts need not move the bytes. An empty client nonce
  // leaves a 32-byte salt, a 16-byte one gives 48.
  salt.bytes().reserve(client_nonce.size() + server_nonce.size());
  salt.bytes().insert(salt.bytes().end(), client_nonce.begin(), client_nonce.end());
  salt.bytes().insert(salt.bytes().end(), server_nonce.begin(), server_nonce.end());
  auto prk = crypto::hkdf_sha256_extract(salt.view(), handshake_key.view());
  if (!prk) return std::unexpected(ZelqError::key_derivation(std::move(prk.error())));
  Phase3Keys keys;
  // Both keys come from the same PRK and differ only by label. Each direction thus has its own
  // key, and equal nonces in the two directions do not meet under one key.
  if (auto c2s = crypto::hkdf_sha256_expand(prk->view(), phase3_bytes(kZelqC2sLabel), keys.c2s_key.bytes); !c2s) {
    return std::unexpected(ZelqError::key_derivation(std::move(c2s.error())));
  }
  if (auto s2c = crypto::hkdf_sha256_expand(prk->view(), phase3_bytes(kZelqS2cLabel), keys.s2c_key.bytes); !s2c) {
    return std::unexpected(ZelqError::key_derivation(std::move(s2c.error())));
  }
  return keys;
}

// The caller must not pass the same sequence twice under one set of keys, since the nonce depends
// on nothing else. The plaintext must not point into `out`, which is resized and written before
// the plaintext is read.
std::expected<void, ZelqError> phase3_encrypt_frame(const Phase3Keys& keys, std::uint64_t sequence,
                                                    std::string_view plaintext, std::string& out) {
  // Five bytes of plaintext make 33: 12 of nonce, 5 of ciphertext and 16 of tag.
  out.resize(kPhase3Overhead + plaintext.size());
  auto* bytes = reinterpret_cast<std::uint8_t*>(out.data());
  std::fill(bytes, bytes + 4, std::uint8_t{0});
  // Highest byte first, after four zero bytes. Sequence 258 puts 1 in byte 10 and 2 in byte 11,
  // with zeros before them.
  for (int i = 0; i < 8; ++i) bytes[4 + i] = static_cast<std::uint8_t>(sequence >> (56 - 8 * i));
  const core::ByteView nonce(bytes, crypto::kChaChaNonceBytes);
  // The nonce is read from the front of `out` while the sealed part is written behind it, so the
  // two ranges do not overlap.
  auto sealed = crypto::chacha20_poly1305_seal(keys.s2c_key.view(), nonce, phase3_bytes(plaintext),
                                               std::span(bytes + crypto::kChaChaNonceBytes, out.size() - crypto::kChaChaNonceBytes));
  if (!sealed) {
    // Drops the nonce already written, so a failure leaves no partial frame to send.
    out.clear();
    return std::unexpected(ZelqError::key_derivation(fmt::format("Phase 3 encrypt: {}", sealed.error())));
  }
  return {};
}

std::expected<void, ZelqError> phase3_decrypt_frame(const Phase3Keys& keys, std::string_view payload,
                                                    std::string& out) {
  // This check also keeps the subtraction below from wrapping around. A payload of exactly 28
  // bytes passes and, if its tag is right, opens to an empty message.
  if (payload.size() < kPhase3Overhead) {
    return std::unexpected(
        ZelqError::key_derivation(fmt::format("Phase 3 frame too short: {} bytes (need >= 28)", payload.size())));
  }
  const core::ByteView bytes = phase3_bytes(payload);
  out.resize(payload.size() - kPhase3Overhead);
  // The first 12 bytes are the nonce and the rest is ciphertext with its tag. The nonce is used as
  // found, with no comparison against earlier frames.
  auto opened = crypto::chacha20_poly1305_open(keys.c2s_key.view(), bytes.first(crypto::kChaChaNonceBytes),
                                               bytes.subspan(crypto::kChaChaNonceBytes),
                                               std::span(reinterpret_cast<std::uint8_t*>(out.data()), out.size()));
  if (!opened) {
    out.clear();
    return std::unexpected(ZelqError::key_derivation(fmt::format("Phase 3 decrypt: {}", opened.error())));
  }
  return {};
}

boost::asio::awaitable<NegotiateOutcome> negotiate_phase3(std::string_view line, const bj::object& request,
                                                          std::string_view expected_session_id,
                                                          const crypto::Key32& handshake_key, ZelqStream& stream,
                                                          const ZelqWait& wait) {
  auto params = read_negotiate_params(line);
  if (!params) co_return ZelqError::serialization(std::move(params.error()));
  const bj::value* id_member = request.if_contains("id");
  const bj::value id = id_member != nullptr ? *id_member : bj::value(nullptr);

  // Checked before the ciphers and the nonce, so a request for another session is answered without
  // either being looked at.
  if (params->session_id != expected_session_id) {
    // Replies are made before the co_await: GCC 12 mishandles temporaries inside one.
    const bj::value reply = jsonrpc_error_response(id, -32602, "session_id mismatch");
    auto written = co_await phase3_write_reply(stream, reply, wait);
    if (!written) co_return ZelqError::io(std::move(written.error()));
    co_return Phase3Declined{};
  }
  // The nonce is decoded only past this point: a client that does not offer the cipher gets the
  // "null" reply even if its nonce is not valid Base64.
  if (std::find(params->ciphers.begin(), params->ciphers.end(), kPhase3CipherName) == params->ciphers.end()) {
    const bj::value reply = phase3_result_reply(id, NegotiateResult{"null", ""});
    auto written = co_await phase3_write_reply(stream, reply, wait);
    if (!written) co_return ZelqError::io(std::move(written.error()));
    co_return Phase3Declined{};
  }
  auto client_nonce = core::decode_base64(params->client_nonce);
  if (!client_nonce) co_return ZelqError::key_derivation(fmt::format("client_nonce base64: {}", client_nonce.error()));
  std::array<std::uint8_t, 32> server_nonce{};
  if (!crypto::random_bytes(server_nonce)) co_return ZelqError::key_derivation("random generator failed");
  // Derived before the reply is written, so the client is not told of an accepted cipher for which
  // the server has no keys.
  auto keys = derive_phase3_session_keys(handshake_key, *client_nonce, server_nonce);
  if (!keys) co_return std::move(keys.error());
  const bj::value reply =
      phase3_result_reply(id, NegotiateResult{std::string(kPhase3CipherName), core::encode_base64(server_nonce)});
  auto written = co_await phase3_write_reply(stream, reply, wait);
  // The keys are dropped with the frame here, and the caller gets an error in place of
  // Phase3Active.
  if (!written) co_return ZelqError::io(std::move(written.error()));
  core::log::kZelqPhase3.debug("ZELQ Phase 3: ChaCha20-Poly1305 negotiated");
  co_return Phase3Active{std::move(*keys)};
}

}  // namespace dravolumen::rpc
