#pragma once

// The error of the server side of the family handshake and of its sealed phase, and the cipher
// a handshake names.

#include <cstdint>
#include <string>
#include <string_view>

#include "rpc/handshake/zelq_framing.hpp"

namespace dravolumen::rpc {

// The cipher named in HandshakeComplete: exactly the one the client preferred. Whether a
// connection is then sealed is the negotiation's decision, not this value's.
enum class ZelqCipher : std::uint8_t { ChaChaPoly, HmacPlain, Null };

// "chacha20_poly1305", "hmac_plain", "null".
std::string_view zelq_cipher_name(ZelqCipher cipher);

struct ZelqError {
  enum class Kind : std::uint8_t { Io, VersionMismatch, FamilyVerification, Serialization, KeyDerivation };
  Kind kind = Kind::Io;
  std::string detail;  // Io: the I/O text; Serialization: the reader's; KeyDerivation: the text
  ZelqIoKind io_kind = ZelqIoKind::Other;
  std::uint32_t got = 0;  // VersionMismatch: the version received (1 is expected)

  static ZelqError io(ZelqIoError error) { return {Kind::Io, std::move(error.text), error.kind}; }
  static ZelqError version_mismatch(std::uint32_t got) { return {Kind::VersionMismatch, {}, ZelqIoKind::Other, got}; }
  static ZelqError family_verification() { return {Kind::FamilyVerification}; }
  static ZelqError serialization(std::string text) { return {Kind::Serialization, std::move(text)}; }
  static ZelqError key_derivation(std::string text) { return {Kind::KeyDerivation, std::move(text)}; }

  // "ZELQ I/O error: {}", "ZELQ version mismatch: expected 1, got {}", "ZELQ handshake failed:
  // family verification", "ZELQ serialization error: {}", "ZELQ key derivation error: {}".
  // None of them carries a secret: they speak of the client's input only.
  std::string message() const;
};

}  // namespace dravolumen::rpc
