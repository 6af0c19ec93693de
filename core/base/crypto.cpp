/*
 * Wraps libcrypto calls in functions that report failure as std::expected text. HMAC, HKDF and the
 * cipher start from a handle fetched once and shared by the process, then run on a context made
 * for that one call, which a unique_ptr frees on every return path. Extract and expand both go
 * through crypto_hkdf, and hkdf_sha256 chains them; a key pair is random_bytes followed by
 * x25519_public_key. Library failures pass through crypto_failure, which reads and empties the
 * calling thread's OpenSSL error queue, so it has to run on the thread that failed.
 */
#include "core/base/crypto.hpp"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <climits>
#include <memory>

#include <fmt/format.h>

namespace dravolumen::core::crypto {
namespace {

// `what`, followed by the library's reason for the most recent failure when it left one; the
// thread's error queue is emptied so a later failure does not report this one.
std::string crypto_failure(std::string_view what) {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  // Nothing queued means the library gave no reason, as when random_bytes refuses a size before
  // calling it; the caller's words then stand alone.
  if (code == 0) return std::string(what);
  char reason[256];
  ERR_error_string_n(code, reason, sizeof reason);
  return fmt::format("{}: {}", what, reason);
}

// Algorithms are fetched once per process: a fetch walks the provider's tables under a lock,
// which would otherwise cost every handshake and every sealed frame. The handles are never
// changed after the fetch.
EVP_MAC* crypto_hmac_algorithm() {
  // A function-local static is initialised once even when threads race to it. A failed fetch is
  // kept too: the null stays for the life of the process, so callers test for it each time.
  static EVP_MAC* const mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  return mac;
}

EVP_KDF* crypto_hkdf_algorithm() {
  static EVP_KDF* const kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  return kdf;
}

EVP_CIPHER* crypto_chacha_algorithm() {
  static EVP_CIPHER* const cipher = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
  return cipher;
}

// Deleters for the unique_ptrs below, so that an early error return still releases the library
// object.
struct CryptoMacCtxFree {
  void operator()(EVP_MAC_CTX* ctx) const { EVP_MAC_CTX_free(ctx); }
};
struct CryptoKdfCtxFree {
  void operator()(EVP_KDF_CTX* ctx) const { EVP_KDF_CTX_free(ctx); }
};
struct CryptoCipherCtxFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
struct CryptoPkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};

// Parameters take non-const pointers; the library only reads through them.
void* crypto_param_bytes(ByteView bytes) {
  // An empty view may carry a null data(), which the library can read as "not given"; the address
  // of this one byte, paired with length 0, means "given, and empty".
  static const std::uint8_t empty = 0;
  return const_cast<std::uint8_t*>(bytes.empty() ? &empty : bytes.data());
}

char* crypto_sha256_name() { return const_cast<char*>("SHA256"); }

// One HKDF run in `mode` ("EXTRACT_ONLY" or "EXPAND_ONLY") into `out`.
std::expected<void, std::string> crypto_hkdf(const char* mode, ByteView key, ByteView salt, ByteView info,
                                             std::span<std::uint8_t> out) {
  EVP_KDF* kdf = crypto_hkdf_algorithm();
  if (kdf == nullptr) return std::unexpected(crypto_failure("HKDF unavailable"));
  std::unique_ptr<EVP_KDF_CTX, CryptoKdfCtxFree> ctx(EVP_KDF_CTX_new(kdf));
  if (!ctx) return std::unexpected(crypto_failure("HKDF context"));
  // Six slots are the most one run fills: digest, mode, key, salt, info and the end marker.
  // Another parameter needs a larger array.
  OSSL_PARAM params[6];
  std::size_t n = 0;
  // Length 0 tells the library to measure the string itself, so `mode` must be null-terminated.
  params[n++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, crypto_sha256_name(), 0);
  params[n++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_MODE, const_cast<char*>(mode), 0);
  params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, crypto_param_bytes(key), key.size());
  // Left out when empty: extract then falls back to its default salt, and expand, which passes
  // none, has no use for one.
  if (!salt.empty()) {
    params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, crypto_param_bytes(salt), salt.size());
  }
  params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, crypto_param_bytes(info), info.size());
  params[n] = OSSL_PARAM_construct_end();
  // The length of `out` is the length asked for. Extract accepts only the digest's 32 bytes, and
  // expand fails above 255 * 32 = 8160.
  if (EVP_KDF_derive(ctx.get(), out.data(), out.size(), params) != 1) {
    // A failed run may have written part of the key material.
    cleanse(out);
    return std::unexpected(crypto_failure("HKDF failed"));
  }
  return {};
}

// Feeds the associated data (none in the sealed phase) ahead of the text.
bool crypto_cipher_aad(EVP_CIPHER_CTX* ctx, ByteView aad, bool encrypt) {
  if (aad.empty()) return true;
  // The library takes lengths as int, so a larger size must be refused before the cast below.
  if (aad.size() > static_cast<std::size_t>(INT_MAX)) return false;
  int ignored = 0;
  const int length = static_cast<int>(aad.size());
  // The null output pointer is what marks these bytes as associated data: they enter the tag and
  // produce no ciphertext.
  return (encrypt ? EVP_EncryptUpdate(ctx, nullptr, &ignored, aad.data(), length)
                  : EVP_DecryptUpdate(ctx, nullptr, &ignored, aad.data(), length)) == 1;
}

}  // namespace

void cleanse(std::span<std::uint8_t> bytes) {
  if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
}

SecretBuffer& SecretBuffer::operator=(SecretBuffer&& other) noexcept {
  if (this != &other) {
    // The old bytes are wiped first because the vector's move assignment releases their storage as
    // it is. Without the self-assignment test this would erase the very value being kept.
    cleanse(bytes_);
    bytes_ = std::move(other.bytes_);
  }
  return *this;
}

std::expected<void, std::string> random_bytes(std::span<std::uint8_t> out) {
  if (out.empty()) return {};
  // The size test comes first, so the cast to int never sees a value it cannot hold.
  if (out.size() > INT_MAX || RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) {
    cleanse(out);
    return std::unexpected(crypto_failure("random generator failed"));
  }
  return {};
}

bool constant_time_equal(ByteView a, ByteView b) {
  // Returns early on unequal lengths, so the lengths themselves must not be secret.
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::expected<Sha256, std::string> hmac_sha256(ByteView key, ByteView data) {
  const ByteView pieces[] = {data};
  return hmac_sha256(key, pieces);
}

std::expected<Sha256, std::string> hmac_sha256(ByteView key, std::span<const ByteView> pieces) {
  EVP_MAC* mac = crypto_hmac_algorithm();
  if (mac == nullptr) return std::unexpected(crypto_failure("HMAC unavailable"));
  std::unique_ptr<EVP_MAC_CTX, CryptoMacCtxFree> ctx(EVP_MAC_CTX_new(mac));
  if (!ctx) return std::unexpected(crypto_failure("HMAC context"));
  const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, crypto_sha256_name(), 0),
                               OSSL_PARAM_construct_end()};
  // A non-null pointer even for the empty key: a null one would mean "keep the current key".
  if (EVP_MAC_init(ctx.get(), static_cast<const unsigned char*>(crypto_param_bytes(key)), key.size(), params) != 1) {
    return std::unexpected(crypto_failure("HMAC init"));
  }
  // Piece boundaries leave no trace in the MAC: "ab", "", "c" gives the same result as "abc".
  // Callers that need the split protected must encode lengths in the pieces.
  for (ByteView piece : pieces) {
    if (!piece.empty() && EVP_MAC_update(ctx.get(), piece.data(), piece.size()) != 1) {
      return std::unexpected(crypto_failure("HMAC update"));
    }
  }
  Sha256 out;
  std::size_t written = 0;
  if (EVP_MAC_final(ctx.get(), out.data(), &written, out.size()) != 1 || written != out.size()) {
    return std::unexpected(crypto_failure("HMAC final"));
  }
  return out;
}

std::expected<Key32, std::string> hkdf_sha256_extract(ByteView salt, ByteView ikm) {
  Key32 prk;
  // The input keying material goes in as the KDF's key, so the argument order differs from this
  // function's own.
  if (auto done = crypto_hkdf("EXTRACT_ONLY", ikm, salt, {}, prk.bytes); !done) {
    return std::unexpected(std::move(done.error()));
  }
  return prk;
}

std::expected<void, std::string> hkdf_sha256_expand(ByteView prk, ByteView info, std::span<std::uint8_t> out) {
  return crypto_hkdf("EXPAND_ONLY", prk, {}, info, out);
}

std::expected<void, std::string> hkdf_sha256(ByteView salt, ByteView ikm, ByteView info, std::span<std::uint8_t> out) {
  // The intermediate key is a Secret, wiped when this function returns, whether or not the
  // expansion succeeds.
  auto prk = hkdf_sha256_extract(salt, ikm);
  if (!prk) return std::unexpected(std::move(prk.error()));
  return hkdf_sha256_expand(prk->view(), info, out);
}

std::expected<std::array<std::uint8_t, kX25519KeyBytes>, std::string> x25519_public_key(
    const Secret<kX25519KeyBytes>& secret) {
  std::unique_ptr<EVP_PKEY, CryptoPkeyFree> key(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, secret.data(), secret.size()));
  if (!key) return std::unexpected(crypto_failure("X25519 key"));
  std::array<std::uint8_t, kX25519KeyBytes> out{};
  // Holds the room available going in and the bytes written coming out, hence the comparison after
  // the call.
  std::size_t length = out.size();
  if (EVP_PKEY_get_raw_public_key(key.get(), out.data(), &length) != 1 || length != out.size()) {
    return std::unexpected(crypto_failure("X25519 public key"));
  }
  return out;
}

std::expected<X25519KeyPair, std::string> x25519_key_pair() {
  // On either failure below, the pair's destructor wipes the private value already drawn.
  X25519KeyPair pair;
  if (auto filled = random_bytes(pair.secret.bytes); !filled) return std::unexpected(std::move(filled.error()));
  auto public_key = x25519_public_key(pair.secret);
  if (!public_key) return std::unexpected(std::move(public_key.error()));
  pair.public_key = *public_key;
  return pair;
}

std::expected<void, std::string> chacha20_poly1305_seal(ByteView key, ByteView nonce, ByteView plaintext,
                                                        std::span<std::uint8_t> out, ByteView aad) {
  // The library reads key and nonce through bare pointers, so a short view would be read past its
  // end. Uniqueness is not checked: the caller must never seal twice with the same key and nonce.
  if (key.size() != kChaChaKeyBytes || nonce.size() != kChaChaNonceBytes) {
    return std::unexpected(std::string{"invalid key or nonce length"});
  }
  if (plaintext.size() > static_cast<std::size_t>(INT_MAX)) return std::unexpected(std::string{"plaintext too long"});
  // The size must match exactly: 100 bytes of plaintext need an `out` of 116.
  if (out.size() != plaintext.size() + kChaChaTagBytes) return std::unexpected(std::string{"output size mismatch"});
  EVP_CIPHER* cipher = crypto_chacha_algorithm();
  if (cipher == nullptr) return std::unexpected(crypto_failure("ChaCha20-Poly1305 unavailable"));
  std::unique_ptr<EVP_CIPHER_CTX, CryptoCipherCtxFree> ctx(EVP_CIPHER_CTX_new());
  if (!ctx || EVP_EncryptInit_ex2(ctx.get(), cipher, key.data(), nonce.data(), nullptr) != 1) {
    return std::unexpected(crypto_failure("encrypt init"));
  }
  int written = 0;
  // Associated data must precede the text, because the tag is computed over it first.
  if (!crypto_cipher_aad(ctx.get(), aad, true)) return std::unexpected(crypto_failure("encrypt"));
  // Empty plaintext skips the update and leaves `written` at 0; the final step still yields a tag,
  // so the result is 16 bytes.
  if (!plaintext.empty() &&
      EVP_EncryptUpdate(ctx.get(), out.data(), &written, plaintext.data(), static_cast<int>(plaintext.size())) != 1) {
    return std::unexpected(crypto_failure("encrypt"));
  }
  int tail = 0;
  // The tag exists only once the final step has run, so the order of these two calls matters. It
  // lands right after the ciphertext.
  if (EVP_EncryptFinal_ex(ctx.get(), out.data() + written, &tail) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_GET_TAG, static_cast<int>(kChaChaTagBytes),
                          out.data() + plaintext.size()) != 1) {
    return std::unexpected(crypto_failure("encrypt final"));
  }
  return {};
}

std::expected<void, std::string> chacha20_poly1305_open(ByteView key, ByteView nonce, ByteView sealed,
                                                        std::span<std::uint8_t> out, ByteView aad) {
  if (key.size() != kChaChaKeyBytes || nonce.size() != kChaChaNonceBytes) {
    return std::unexpected(std::string{"invalid key or nonce length"});
  }
  // Must come before the subtraction, which would wrap for fewer than 16 bytes. Exactly 16 is
  // valid: a tag over an empty text.
  if (sealed.size() < kChaChaTagBytes) return std::unexpected(std::string{"sealed message too short"});
  const std::size_t text_size = sealed.size() - kChaChaTagBytes;
  if (text_size > static_cast<std::size_t>(INT_MAX)) return std::unexpected(std::string{"ciphertext too long"});
  if (out.size() != text_size) return std::unexpected(std::string{"output size mismatch"});
  EVP_CIPHER* cipher = crypto_chacha_algorithm();
  if (cipher == nullptr) return std::unexpected(crypto_failure("ChaCha20-Poly1305 unavailable"));
  std::unique_ptr<EVP_CIPHER_CTX, CryptoCipherCtxFree> ctx(EVP_CIPHER_CTX_new());
  if (!ctx || EVP_DecryptInit_ex2(ctx.get(), cipher, key.data(), nonce.data(), nullptr) != 1) {
    return std::unexpected(crypto_failure("decrypt init"));
  }
  int written = 0;
  if (!crypto_cipher_aad(ctx.get(), aad, false)) return std::unexpected(crypto_failure("decrypt"));
  // This writes plaintext that is not yet authenticated, so `out` must not be used until the final
  // step below has accepted the tag.
  if (text_size > 0 &&
      EVP_DecryptUpdate(ctx.get(), out.data(), &written, sealed.data(), static_cast<int>(text_size)) != 1) {
    cleanse(out);
    return std::unexpected(crypto_failure("decrypt"));
  }
  // The library wants a writable tag pointer; it only reads it.
  int tail = 0;
  // The expected tag has to be set before the final step, which compares it with the computed one.
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_TAG, static_cast<int>(kChaChaTagBytes),
                          const_cast<std::uint8_t*>(sealed.data() + text_size)) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), out.data() + written, &tail) != 1) {
    cleanse(out);
    // The fixed text bypasses crypto_failure, so the queue is emptied here to keep this rejection
    // out of a later error's message.
    ERR_clear_error();
    return std::unexpected(std::string{"authentication failed"});
  }
  return {};
}

}  // namespace dravolumen::core::crypto
