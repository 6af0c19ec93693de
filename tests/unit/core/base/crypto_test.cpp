/*
 * Holds the crypto functions to published test vectors, then to properties that a vector alone
 * does not show: split input gives the same MAC, one-call key derivation agrees with its two
 * steps, altered text is refused and buffers are wiped. Small byte builders make the inputs, and
 * results are compared as lowercase hex or as raw bytes. Output buffers belong to the caller and
 * are sized before the call, with room for the tag when sealing. The tests share no state, so
 * their order does not matter.
 */
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "core/base/crypto.hpp"
#include "core/base/hex.hpp"

namespace dravolumen::core::crypto {
namespace crypto_test {

// Dereferences the result unchecked, so it is fit only for literals known to be valid hex.
Bytes from_hex_text(std::string_view text) { return *from_hex(text); }
Bytes text_bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }
Bytes repeated(std::uint8_t byte, std::size_t count) { return Bytes(count, byte); }
// Values rise by one from first and would wrap past 0xff; the longest run here, 80 bytes from
// 0xb0, ends exactly at 0xff.
Bytes counting(std::uint8_t first, std::size_t count) {
  Bytes out(count);
  for (std::size_t i = 0; i < count; ++i) out[i] = static_cast<std::uint8_t>(first + i);
  return out;
}

TEST(Crypto, HmacSha256MatchesRfc4231) {
  struct Case {
    Bytes key;
    Bytes data;
    std::string_view mac;
  };
  const std::string long_data =
      "This is a test using a larger than block-size key and a larger than block-size data. The key needs to be "
      "hashed before being used by the HMAC algorithm.";
  // The 131-byte keys are longer than SHA-256's 64-byte block, so HMAC must hash them first, while
  // the shorter keys are padded with zeros instead.
  const Case cases[] = {
      {repeated(0x0b, 20), text_bytes("Hi There"), "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {text_bytes("Jefe"), text_bytes("what do ya want for nothing?"),
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {repeated(0xaa, 20), repeated(0xdd, 50), "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
      {counting(0x01, 25), repeated(0xcd, 50), "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
      {repeated(0xaa, 131), text_bytes("Test Using Larger Than Block-Size Key - Hash Key First"),
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {repeated(0xaa, 131), text_bytes(long_data), "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
  };
  for (const Case& c : cases) {
    auto mac = hmac_sha256(c.key, c.data);
    ASSERT_TRUE(mac) << mac.error();
    EXPECT_EQ(to_hex(mac->view()), c.mac);
    // The same message in pieces, split anywhere, gives the same MAC.
    const std::size_t half = c.data.size() / 2;
    // The empty middle piece must add nothing: "Hi There" goes in as 4, 0 and 4 bytes.
    const ByteView pieces[] = {ByteView(c.data).first(half), ByteView{}, ByteView(c.data).subspan(half)};
    EXPECT_EQ(to_hex(hmac_sha256(c.key, pieces)->view()), c.mac);
  }
  // An empty key is a key like any other.
  EXPECT_EQ(to_hex(hmac_sha256(ByteView{}, ByteView{})->view()), "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad");
}

TEST(Crypto, HkdfSha256MatchesRfc5869) {
  struct Case {
    Bytes ikm;
    Bytes salt;
    Bytes info;
    // The intermediate key is checked as well as the final output, so a failure shows whether
    // extract or expand went wrong.
    std::string_view prk;
    std::string_view okm;
  };
  // The wanted lengths are not multiples of the 32-byte hash: 42 bytes take two rounds of expand
  // and 82 take three, with the last round cut short. The third case has neither salt nor info.
  const Case cases[] = {
      {repeated(0x0b, 22), counting(0x00, 13), counting(0xf0, 10),
       "077709362c2e32df0ddc3f0dc47bba6390b6c73bb50f9c3122ec844ad7c2b3e5",
       "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
      {counting(0x00, 80), counting(0x60, 80), counting(0xb0, 80),
       "06a6b88c5853361a06104c9ceb35b45cef760014904671014a193f40c15fc244",
       "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c59045a99cac7827271cb41c65e590e09da3275600c2f"
       "09b8367793a9aca3db71cc30c58179ec3e87c14c01d5c1f3434f1d87"},
      {repeated(0x0b, 22), {}, {}, "19ef24a32c717b167f33a91d6f648bdf96596776afdb6377ac434c1c293ccb04",
       "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
  };
  for (const Case& c : cases) {
    auto prk = hkdf_sha256_extract(c.salt, c.ikm);
    ASSERT_TRUE(prk) << prk.error();
    EXPECT_EQ(to_hex(prk->view()), c.prk);
    // Two hex digits make one byte, and the size of this buffer tells expand how much to produce:
    // 84 digits ask for 42 bytes.
    Bytes okm(c.okm.size() / 2);
    ASSERT_TRUE(hkdf_sha256_expand(prk->view(), c.info, okm));
    EXPECT_EQ(to_hex(okm), c.okm);
    // The one-call form has to give the same bytes as extract followed by expand.
    Bytes direct(okm.size());
    ASSERT_TRUE(hkdf_sha256(c.salt, c.ikm, c.info, direct));
    EXPECT_EQ(direct, okm);
  }
}

TEST(Crypto, X25519PublicKeysMatchRfc7748AndFreshPairsDiffer) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a",
       "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a"},
      {"5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb",
       "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f"},
  };
  for (auto [secret_hex, public_hex] : cases) {
    Secret<32> secret;
    ASSERT_TRUE(from_hex_into(secret_hex, secret.bytes));
    auto public_key = x25519_public_key(secret);
    ASSERT_TRUE(public_key) << public_key.error();
    EXPECT_EQ(to_hex(*public_key), public_hex);
  }
  // Fresh pairs have no expected value, so they are checked against each other and, below, by
  // deriving the public key again from its secret, which shows that the two halves belong
  // together.
  auto first = x25519_key_pair();
  auto second = x25519_key_pair();
  ASSERT_TRUE(first && second);
  EXPECT_NE(first->public_key, second->public_key);
  EXPECT_EQ(*x25519_public_key(first->secret), first->public_key);
}

TEST(Crypto, ChaCha20Poly1305MatchesRfc8439AndRefusesAnyAlteredByte) {
  const Bytes key = counting(0x80, 32);
  const Bytes nonce = from_hex_text("070000004041424344454647");
  const Bytes aad = from_hex_text("50515253c0c1c2c3c4c5c6c7");
  const Bytes plaintext = text_bytes(
      "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, sunscreen would be "
      "it.");
  // The ciphertext is as long as the plaintext; the last 16 bytes, on their own line, are the tag.
  const std::string_view expected =
      "d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d63dbea45e8ca9671282fafb69da92728b1a71de0a9e060b"
      "2905d6a5b67ecd3b3692ddbd7f2d778b8c9803aee328091b58fab324e4fad675945585808b4831d7bc3ff4def08e4b7a9de576d26586ce"
      "c64b6116"
      "1ae10b594f09e26a7e902ecbd0600691";
  Bytes sealed(plaintext.size() + kChaChaTagBytes);
  ASSERT_TRUE(chacha20_poly1305_seal(key, nonce, plaintext, sealed, aad));
  EXPECT_EQ(to_hex(sealed), expected);

  Bytes opened(plaintext.size());
  ASSERT_TRUE(chacha20_poly1305_open(key, nonce, sealed, opened, aad));
  EXPECT_EQ(opened, plaintext);
  // The associated data is left out here. The tag covers it, so opening fails although key, nonce
  // and sealed text are all right.
  EXPECT_EQ(chacha20_poly1305_open(key, nonce, sealed, opened).error(), "authentication failed");

  // A step of 7 bits is shorter than a byte, so every byte, tag included, is altered at least
  // once, and the bit position shifts along the way: bit 14 is bit 6 of byte 1, bit 21 is bit 5 of
  // byte 2.
  for (std::size_t bit = 0; bit < sealed.size() * 8; bit += 7) {
    Bytes altered = sealed;
    altered[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
    // Filled with 0x55 beforehand, so the zeros expected below prove that the refused call cleared
    // the buffer and did not merely leave it alone.
    Bytes out(plaintext.size(), 0x55);
    EXPECT_FALSE(chacha20_poly1305_open(key, nonce, altered, out, aad)) << bit;
    EXPECT_EQ(out, Bytes(plaintext.size(), 0)) << "a refused text leaves nothing readable";
  }

  // No text at all: the tag alone.
  Bytes tag_only(kChaChaTagBytes);
  ASSERT_TRUE(chacha20_poly1305_seal(key, nonce, {}, tag_only));
  Bytes nothing;
  EXPECT_TRUE(chacha20_poly1305_open(key, nonce, tag_only, nothing));
}

TEST(Crypto, ComparisonRandomnessAndWiping) {
  const Bytes a = text_bytes("abcd");
  EXPECT_TRUE(constant_time_equal(a, text_bytes("abcd")));
  EXPECT_FALSE(constant_time_equal(a, text_bytes("abce")));
  // Inputs of different length compare unequal even when one is a prefix of the other.
  EXPECT_FALSE(constant_time_equal(a, text_bytes("abc")));
  EXPECT_TRUE(constant_time_equal({}, {}));

  // Both buffers start as zeros, so a call that reported success without writing would fail both
  // comparisons below. Two random 32-byte values being equal by chance is too unlikely to matter.
  Bytes first(32);
  Bytes second(32);
  ASSERT_TRUE(random_bytes(first));
  ASSERT_TRUE(random_bytes(second));
  EXPECT_NE(first, second);
  EXPECT_NE(first, Bytes(32, 0));

  Secret<4> secret;
  // Nonzero values make the wipe visible, since the array is compared with zeros afterwards.
  secret.bytes = {1, 2, 3, 4};
  cleanse(secret.bytes);
  EXPECT_EQ(secret.bytes, (std::array<std::uint8_t, 4>{}));
}

}  // namespace crypto_test
}  // namespace dravolumen::core::crypto
