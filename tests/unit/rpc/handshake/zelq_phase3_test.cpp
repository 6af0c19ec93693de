/*
 * Checks key derivation, frame sealing and the reading of negotiate parameters against fixed
 * values. One pinned seed gives the handshake key, that key and the nonce inputs give the session
 * keys, and those keys seal and open frames, so a change in the first step also shows in the later
 * hex texts. The sealing test opens its frames through peer_view, which swaps the two directions.
 * The negotiation test uses no keys and compares error texts and fields.
 */
#include "rpc/handshake/zelq_phase3.hpp"

#include <string>

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include "core/base/hex.hpp"
#include "rpc/handshake/zelq_server.hpp"

namespace dravolumen::rpc {
namespace zelq_phase3_test {

namespace crypto = core::crypto;

const std::string kPinnedSeed = "0123456789abcdef0123456789abcdef";

// The seed goes in as its 32 character bytes, not decoded from hex. The result is dereferenced
// unchecked, so callers rely on derivation succeeding for this seed.
crypto::Key32 pinned_handshake_key() {
  const core::Bytes seed(kPinnedSeed.begin(), kPinnedSeed.end());
  return *derive_handshake_key(seed);
}

// A different fill byte for each argument makes a mix-up of two arguments change the result.
std::array<std::uint8_t, 32> filled(std::uint8_t byte) {
  std::array<std::uint8_t, 32> out{};
  out.fill(byte);
  return out;
}

TEST(ZelqKeys, HandshakeAndSessionKeysMatchThePinnedVectors) {
  EXPECT_EQ(core::to_hex(pinned_handshake_key().view()), "4683d978fc338fb246992ae4a1d50a017d9121134fb065355e49b2d0dc0116b3");
  auto mac = zelq_expected_response(pinned_handshake_key(), filled(1), filled(2), filled(3));
  ASSERT_TRUE(mac);
  EXPECT_EQ(core::to_hex(mac->view()), "56ec640d10850d3bd6924bd0c30363b6fb6b5876e68337e857f2825e1ffba2cd");
  // The order of the transcript is part of the proof.
  EXPECT_NE(core::to_hex(zelq_expected_response(pinned_handshake_key(), filled(1), filled(3), filled(2))->view()),
            core::to_hex(mac->view()));

  // The second row has an empty client nonce: it is accepted and gives its own pair of keys, not
  // an error.
  struct Case {
    core::Bytes client_nonce;
    std::string_view c2s;
    std::string_view s2c;
  };
  const Case cases[] = {
      {core::Bytes(16, 4), "c3a56ae69454a51e8bf57ccd6e8bac9760d896ecb6b28d62f7a6b8a8bb8acc3f",
       "96902ba59de0e45cdcc7dd1d4d2ac9803268aa25fbd2db532759fe1e77b26854"},
      {core::Bytes{}, "706a341cea98b4714b14ec6f41bddba87af658a09257f4faac7ecace1e46e189",
       "4c6bd4b82081dba0bc43c29526cbe5ffe2dde87c063e58e152ade85b38cbf03a"},
  };
  for (const Case& c : cases) {
    auto keys = derive_phase3_session_keys(pinned_handshake_key(), c.client_nonce, filled(5));
    ASSERT_TRUE(keys);
    EXPECT_EQ(core::to_hex(keys->c2s_key.view()), c.c2s);
    EXPECT_EQ(core::to_hex(keys->s2c_key.view()), c.s2c);
  }
  // Seeds of any length, one byte included, key the handshake.
  EXPECT_TRUE(derive_handshake_key(core::Bytes{0x7f}));
}

// The pinned keys the way the peer holds them: it opens with s2c.
Phase3Keys peer_view(const Phase3Keys& server) {
  Phase3Keys peer;
  // Sealing and opening use opposite members, so exchanging the keys lets the same two functions
  // play the other side.
  peer.c2s_key = server.s2c_key;
  peer.s2c_key = server.c2s_key;
  return peer;
}

TEST(ZelqSealing, FramesCountTheirNonceAndAnyAlteredBitIsRefused) {
  const Phase3Keys keys = *derive_phase3_session_keys(pinned_handshake_key(), core::Bytes(16, 4), filled(5));
  std::string sealed;
  ASSERT_TRUE(phase3_encrypt_frame(keys, 0, "{}", sealed));
  // The frame is a 12-byte nonce, a ciphertext as long as the text, then a 16-byte tag: 12 + 2 +
  // 16 = 30 bytes for {}.
  EXPECT_EQ(core::to_hex(core::ByteView(reinterpret_cast<const std::uint8_t*>(sealed.data()), sealed.size())),
            "000000000000000000000000a302d1b760b11670197fb379c3fea1b5343e");

  const Phase3Keys peer = peer_view(keys);
  std::string opened;
  ASSERT_TRUE(phase3_decrypt_frame(peer, sealed, opened));
  EXPECT_EQ(opened, "{}");
  for (std::size_t bit = 0; bit < sealed.size() * 8; ++bit) {
    std::string altered = sealed;
    // The loop covers nonce, ciphertext and tag, 240 bits in all. Bit 13, for example, is in byte
    // 1 with mask 1 << 5; the XOR yields an int, hence the cast back to char.
    altered[bit / 8] = static_cast<char>(altered[bit / 8] ^ (1 << (bit % 8)));
    auto refused = phase3_decrypt_frame(peer, altered, opened);
    ASSERT_FALSE(refused) << bit;
    EXPECT_EQ(refused.error().message(), "ZELQ key derivation error: Phase 3 decrypt: authentication failed");
    // Before the first round opened still held {} from the good frame, so this shows that a
    // refusal clears the caller's text.
    EXPECT_TRUE(opened.empty());
  }

  // The n-th frame carries n; the same text twice gives two different frames.
  std::string later;
  ASSERT_TRUE(phase3_encrypt_frame(keys, 0x0102, "{}", later));
  // The counter sits big-endian at the end of the nonce: 258 ends in 01 02. The explicit length 12
  // is needed because the literal starts with a zero byte and would otherwise read as empty.
  EXPECT_EQ(later.substr(0, 12), std::string("\0\0\0\0\0\0\0\0\0\0\x01\x02", 12));
  EXPECT_NE(later, sealed);

  // 28 bytes are an empty text; 27 are too short to hold a tag.
  std::string empty;
  ASSERT_TRUE(phase3_encrypt_frame(keys, 9, "", empty));
  ASSERT_EQ(empty.size(), 28u);
  ASSERT_TRUE(phase3_decrypt_frame(peer, empty, opened));
  EXPECT_EQ(opened, "");
  EXPECT_EQ(phase3_decrypt_frame(peer, empty.substr(0, 27), opened).error().message(),
            "ZELQ key derivation error: Phase 3 frame too short: 27 bytes (need >= 28)");
  // Sealed with the wrong direction's key: refused.
  EXPECT_FALSE(phase3_decrypt_frame(keys, sealed, opened));
}

TEST(ZelqNegotiation, ParamsReadByNameOrPositionWithTheReadersTexts) {
  // Each case is the "params" member of a request line; empty: read.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {R"({"session_id":"ab","ciphers":["x","chacha20-poly1305"],"client_nonce":"","extra":5})", ""},
      {R"(["ab",["chacha20-poly1305"],""])", ""},
      {R"(null)", "invalid type: null, expected struct NegotiateParams at line 1 column 60"},
      {R"({"session_id":"ab","ciphers":[]})", "missing field `client_nonce` at line 1 column 91"},
      {R"({"ciphers":[],"client_nonce":""})", "missing field `session_id` at line 1 column 91"},
      {R"({"session_id":5,"ciphers":[],"client_nonce":""})", "invalid type: integer `5`, expected a string at line 1 column 75"},
      {R"({"session_id":"ab","ciphers":"x","client_nonce":""})",
       "invalid type: string \"x\", expected a sequence at line 1 column 91"},
      {R"({"session_id":"ab","ciphers":[1],"client_nonce":""})", "invalid type: integer `1`, expected a string at line 1 column 91"},
      {R"(["ab",[]])", "invalid length 2, expected struct NegotiateParams with 3 elements at line 1 column 68"},
      // A key given twice is refused where the second one stands, not read as the last one.
      {R"({"session_id":"ab","session_id":"cd","ciphers":[],"client_nonce":""})",
       "duplicate field `session_id` at line 1 column 90"},
      {R"({"session_id":"ab","ciphers":[],"ciphers":["chacha20-poly1305"],"client_nonce":""})",
       "duplicate field `ciphers` at line 1 column 100"},
  };
  const std::string head = R"({"id":1,"jsonrpc":"2.0","method":"zelq.negotiate","params":)";
  for (auto [params, error] : cases) {
    // Error columns count over the whole request line. head is 59 characters long, so the params
    // start at column 60, and the 32 characters lacking client_nonce end at column 91.
    const std::string line = head + std::string(params) + "}";
    auto read = read_negotiate_params(line);
    EXPECT_EQ(read ? std::string() : read.error(), error) << line;
  }
  // The request's own members are not the params': "params" left out reads as null, and a
  // second "params" is refused too.
  EXPECT_EQ(read_negotiate_params(R"({"id":1,"method":"zelq.negotiate"})").error(),
            "invalid type: null, expected struct NegotiateParams");
  EXPECT_EQ(read_negotiate_params(R"({"params":["a",[],""],"params":["b",[],""]})").error(),
            "duplicate field `params` at line 1 column 30");
  auto read = read_negotiate_params(R"({"method":"zelq.negotiate","params":["ab",["a","b"],"Zg=="]})");
  ASSERT_TRUE(read);
  EXPECT_EQ(read->session_id, "ab");
  // Cipher names are kept in the order sent, known or not, and the nonce stays as text: the reader
  // neither chooses nor decodes.
  EXPECT_EQ(read->ciphers, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(read->client_nonce, "Zg==");
}

}  // namespace zelq_phase3_test
}  // namespace dravolumen::rpc
