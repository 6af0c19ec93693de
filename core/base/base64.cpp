/*
 * Converts between bytes and padded Base64 text with OpenSSL's block functions, decoding only text
 * that the encoder itself would produce. Length, padding and alphabet are checked before the
 * decode, and its result is encoded again for comparison.
 */
#include "core/base/base64.hpp"

#include <openssl/evp.h>

#include <fmt/format.h>

namespace dravolumen::core {

namespace {

bool base64_alphabet(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

}  // namespace

std::string encode_base64(ByteView bytes) {
  // Each started group of three bytes takes four characters: 4 bytes give 4 * (6 / 3) = 8.
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  if (bytes.empty()) return out;
  const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(),
                                      static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(written));
  return out;
}

std::expected<Bytes, std::string> decode_base64(std::string_view text) {
  if (text.size() % 4 != 0) return std::unexpected(fmt::format("invalid length {}", text.size()));
  // Counts two '=' at most; in "A===" the third stays in the loop's range and is refused there.
  std::size_t padding = 0;
  while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=') ++padding;
  for (std::size_t i = 0; i < text.size() - padding; ++i) {
    if (text[i] == '=') return std::unexpected(std::string("invalid padding"));
    if (!base64_alphabet(text[i])) return std::unexpected(fmt::format("invalid character '{}' at position {}", text[i], i));
  }
  if (text.empty()) return Bytes{};
  // EVP_DecodeBlock checks nothing of the padding and returns whole groups; the checks above
  // and the re-encoding below make the reading strict.
  Bytes out(3 * (text.size() / 4));
  const int decoded = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()),
                                      static_cast<int>(text.size()));
  if (decoded < 0) return std::unexpected(std::string("invalid padding"));
  // "TQ==" decodes to three bytes; taking off its padding of 2 leaves "M".
  out.resize(static_cast<std::size_t>(decoded) - padding);
  // "TR==" also decodes to "M" but encodes back as "TQ==", so it is refused.
  if (encode_base64(out) != text) return std::unexpected(std::string("non-canonical trailing bits"));
  return out;
}

}  // namespace dravolumen::core
