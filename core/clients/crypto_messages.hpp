#pragma once

// The result records of the signing provider's "crypto.sign_ed25519" and
// "crypto.verify_ed25519", read by the flat record reader's rules (positions, duplicate fields,
// the array form in declaration order, optional texts null or left out).

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "core/base/reflect.hpp"
#include "core/codec/flat_record_reader.hpp"

namespace dravolumen::core {

struct CryptoSignResponse {
  static constexpr std::string_view kName = "CryptoSignResponse";
  std::string signature;  // Base64, standard alphabet, padded
  std::optional<std::string> key_id;
  std::optional<std::string> algorithm;
  static constexpr auto fields() {
    return std::tuple{reflect::field("signature", &CryptoSignResponse::signature),
                      reflect::field("key_id", &CryptoSignResponse::key_id),
                      reflect::field("algorithm", &CryptoSignResponse::algorithm)};
  }
  friend bool operator==(const CryptoSignResponse&, const CryptoSignResponse&) = default;
};

struct CryptoVerifyResponse {
  static constexpr std::string_view kName = "CryptoVerifyResponse";
  bool valid = false;
  std::optional<std::string> algorithm;
  static constexpr auto fields() {
    return std::tuple{reflect::field("valid", &CryptoVerifyResponse::valid),
                      reflect::field("algorithm", &CryptoVerifyResponse::algorithm)};
  }
  friend bool operator==(const CryptoVerifyResponse&, const CryptoVerifyResponse&) = default;
};

inline std::expected<CryptoSignResponse, FlatReadError> read_crypto_sign_response(std::string_view text) {
  return read_flat_record<CryptoSignResponse>(text);
}

inline std::expected<CryptoVerifyResponse, FlatReadError> read_crypto_verify_response(std::string_view text) {
  return read_flat_record<CryptoVerifyResponse>(text);
}

}  // namespace dravolumen::core
