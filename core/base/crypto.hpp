#pragma once

// The cryptographic primitives of the family handshake and its sealed phase, all from OpenSSL's
// libcrypto: HMAC-SHA256, HKDF-SHA256 (extract and expand), X25519 public keys,
// ChaCha20-Poly1305, the random generator, constant-time comparison and wiping. The one module
// over libcrypto; core and rpc both go through it.
//
// Thread-safe: every call uses state of its own. Failures are values carrying the library's
// text; no secret ever appears in one.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>

#include "core/base/bytes.hpp"

namespace dravolumen::core::crypto {

inline constexpr std::size_t kSha256Bytes = 32;
inline constexpr std::size_t kX25519KeyBytes = 32;
inline constexpr std::size_t kChaChaKeyBytes = 32;
inline constexpr std::size_t kChaChaNonceBytes = 12;
inline constexpr std::size_t kChaChaTagBytes = 16;

// Overwrites `bytes` with zeros in a way the compiler cannot drop.
void cleanse(std::span<std::uint8_t> bytes);

// Fixed-size secret bytes (keys, MACs, private values), wiped when they go out of scope or are
// overwritten by an assignment.
template <std::size_t N>
struct Secret {
  std::array<std::uint8_t, N> bytes{};

  Secret() = default;
  Secret(const Secret& other) : bytes(other.bytes) {}
  Secret& operator=(const Secret& other) {
    bytes = other.bytes;
    return *this;
  }
  ~Secret() { cleanse(bytes); }

  std::uint8_t* data() { return bytes.data(); }
  const std::uint8_t* data() const { return bytes.data(); }
  static constexpr std::size_t size() { return N; }
  ByteView view() const { return ByteView(bytes.data(), N); }
};

// A growable secret buffer, wiped when released.
class SecretBuffer {
 public:
  SecretBuffer() = default;
  explicit SecretBuffer(ByteView bytes) : bytes_(bytes.begin(), bytes.end()) {}
  SecretBuffer(SecretBuffer&& other) noexcept : bytes_(std::move(other.bytes_)) {}
  SecretBuffer& operator=(SecretBuffer&& other) noexcept;
  SecretBuffer(const SecretBuffer&) = delete;
  SecretBuffer& operator=(const SecretBuffer&) = delete;
  ~SecretBuffer() { cleanse(bytes_); }

  ByteView view() const { return bytes_; }
  Bytes& bytes() { return bytes_; }

 private:
  Bytes bytes_;
};

using Sha256 = Secret<kSha256Bytes>;
using Key32 = Secret<32>;

// Fills `out` from the process's cryptographically secure generator (seeded by the operating
// system). Fails with the library's text; `out` is then wiped, never half filled.
std::expected<void, std::string> random_bytes(std::span<std::uint8_t> out);

// Whether `a` and `b` hold the same bytes, in time that depends only on their length.
bool constant_time_equal(ByteView a, ByteView b);

// HMAC-SHA256 (RFC 2104) of `data` under `key` (any length, the empty key included).
std::expected<Sha256, std::string> hmac_sha256(ByteView key, ByteView data);

// HMAC-SHA256 over several pieces read as one message, so callers need not join them.
std::expected<Sha256, std::string> hmac_sha256(ByteView key, std::span<const ByteView> pieces);

// HKDF-SHA256 (RFC 5869). Extract: the 32-byte pseudorandom key of `ikm` under `salt` (an empty
// salt means 32 zero bytes). Expand: `out.size()` bytes (at most 255 * 32) of `prk` for `info`.
std::expected<Key32, std::string> hkdf_sha256_extract(ByteView salt, ByteView ikm);
std::expected<void, std::string> hkdf_sha256_expand(ByteView prk, ByteView info, std::span<std::uint8_t> out);

// Extract then expand into `out`.
std::expected<void, std::string> hkdf_sha256(ByteView salt, ByteView ikm, ByteView info, std::span<std::uint8_t> out);

struct X25519KeyPair {
  Secret<kX25519KeyBytes> secret;
  std::array<std::uint8_t, kX25519KeyBytes> public_key{};
};

// The X25519 public key of a 32-byte private value (RFC 7748, clamped as the curve requires).
std::expected<std::array<std::uint8_t, kX25519KeyBytes>, std::string> x25519_public_key(
    const Secret<kX25519KeyBytes>& secret);

// A fresh key pair: 32 bytes from random_bytes as the private value, and its public key.
std::expected<X25519KeyPair, std::string> x25519_key_pair();

// ChaCha20-Poly1305 (RFC 8439), the tag over `aad` and the ciphertext (the sealed phase passes
// no associated data). Seal writes the ciphertext (as long as `plaintext`) then the 16-byte tag
// into `out`, which holds plaintext.size() + 16 bytes.
std::expected<void, std::string> chacha20_poly1305_seal(ByteView key, ByteView nonce, ByteView plaintext,
                                                        std::span<std::uint8_t> out, ByteView aad = {});

// Opens `sealed` (ciphertext then tag) into `out`, which holds sealed.size() - 16 bytes. A wrong
// tag fails with "authentication failed" and leaves `out` wiped.
std::expected<void, std::string> chacha20_poly1305_open(ByteView key, ByteView nonce, ByteView sealed,
                                                        std::span<std::uint8_t> out, ByteView aad = {});

}  // namespace dravolumen::core::crypto
